#!/usr/bin/env bash
# mpicg-solve's benchmark: time to solution beside mpicg's, weak scaling,
# and the direct Cholesky peer. run_solver_bench.sh runs it at its end; it
# also runs alone:
#
# usage: bench/run_solve_bench.sh [BUILD_DIR]        (default: build)
#
# Needs a Release build with mpicg-solve, bench/bench_solver and (for the
# peer, built when OpenBLAS is installed) bench/peer_cholesky; gnuplot for
# the plot (gnuplot-nox). Installs nothing.
#
# Settings, from the environment:
#   SOLVE_SIZES     "2000 4000 8000 16000"  n of the side-by-side table
#   PROCS           "1 2 4 8"               process counts (those above the core count left out)
#   REPS            5                       kept repetitions of each command
#   WARMUP          1                       warm-up runs of each command, discarded
#   SOLVE_SEED      53                      seed of every system here (see below)
#   WEAK_BASE       5657                    weak scaling: n = WEAK_BASE * sqrt(P), rounded
#   CHOLESKY_SIZES  "4000 16000"            n of the Cholesky comparison, threads = the largest P
#   SOLVE_DOT       blocked                 mpicg-solve's --dot: blocked is the arithmetic of
#                                           mpicg's loop (like with like); exact is its default
#   MPIEXEC, RESULTS as for run_solver_bench.sh
#
# Method. Every figure is a median over REPS runs taken side by side: for
# each (n, P) the two commands alternate run by run, each a cold start (a new
# job, a first solve), so that the drift of a shared machine touches both.
#   mpicg-solve: time to solution = set-up + generation + solve, each phase
#     the maximum over the ranks as its --json reports it (MPI start-up not
#     included; set-up is the options, the partition and the allocation).
#   mpicg: generation + distribution + solve of its own phases (bench_solver
#     --reps 1, the phases timed from a barrier, maximum over ranks; its
#     generation includes the allocation). The root draws and holds it all.
#   Cholesky: allocation + generation of the whole system in one process +
#     spotrf + spotrs with P OpenBLAS threads (peer_cholesky), against
#     mpicg-solve on P processes.
# Ratios are taken run pair by run pair, then their median.
#
# The seed: the drawn systems keep row 0's drawn diagonal (in [0, 1)), and
# about a quarter of them are not positive definite; on those CG can meet
# p.Ap < 0, where mpicg-solve stops (breakdown) and spotrf fails. Seed 53
# gives a positive-definite system at every size used here (its A(0,0) is
# above 0.5 at each, the Schur complement's deficit being about 0.25).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
SOLVE_SIZES=${SOLVE_SIZES:-"2000 4000 8000 16000"}
PROCS=${PROCS:-"1 2 4 8"}
REPS=${REPS:-5}
WARMUP=${WARMUP:-1}
SOLVE_SEED=${SOLVE_SEED:-53}
WEAK_BASE=${WEAK_BASE:-5657}
CHOLESKY_SIZES=${CHOLESKY_SIZES:-"4000 16000"}
SOLVE_DOT=${SOLVE_DOT:-blocked}
cmake_launcher=$(sed -n 's/^MPIEXEC_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
MPIEXEC=${MPIEXEC:-${cmake_launcher:-mpiexec}}
RESULTS=${RESULTS:-$root/bench/results}

solve=$build/mpicg-solve
solver=$build/bench/bench_solver
cholesky=$build/bench/peer_cholesky
for program in "$solve" "$solver"; do
  [[ -x $program ]] || { echo "missing $program: build the Release targets first" >&2; exit 1; }
done
mkdir -p "$RESULTS"
cores=$(nproc)
procs=()
for p in $PROCS; do ((p <= cores)) && procs+=("$p"); done
maxp=${procs[${#procs[@]}-1]}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# One mpicg-solve run: "iterations reason setup generation solve peak_rss block".
solve_once() {
  "$MPIEXEC" -n "$1" "$solve" --size "$2" --seed "$SOLVE_SEED" --dot "$SOLVE_DOT" --json - | python3 -c '
import json, sys
r = json.load(sys.stdin)
t, m = r["times"], r["memory"]
print(r["iterations"], r["reason"], t["setup"], t["generation"], t["solve"], m["peak_rss_bytes"], m["block_bytes"])'
}

# One repetition of mpicg's phases: "k generation distribution solve".
solver_header=$("$solver" --csv-header)
mpicg_once() {
  { echo "$solver_header"; "$MPIEXEC" -n "$1" "$solver" "$2" --reps 1 --warmup 0 --seed "$SOLVE_SEED" --csv; } |
    awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i; next }
             { print $col["k"], $col["generation_med"], $col["distribution_med"], $col["solve_med"] }'
}

# ---------------------------------------------------------------- side by side
csv=$RESULTS/solve_vs_mpicg.csv
echo "n,procs,seed,reps,k_mpicg,k_solve,mpicg_generation,mpicg_distribution,mpicg_solve,mpicg_total,solve_setup,solve_generation,solve_solve,solve_total,ratio,peak_rss_mb,block_mb" > "$csv"
for n in $SOLVE_SIZES; do
  for p in "${procs[@]}"; do
    echo "mpicg-solve against mpicg n=$n P=$p ..." >&2
    for ((w = 0; w < WARMUP; ++w)); do solve_once "$p" "$n" > /dev/null; mpicg_once "$p" "$n" > /dev/null; done
    declare -a mg=() md=() ms=() mt=() ss=() sg=() sv=() st=() ratio=() rss=()
    for ((i = 0; i < REPS; ++i)); do
      read -r k_m g d s < <(mpicg_once "$p" "$n")
      read -r k_s reason su sgen ssol peak block < <(solve_once "$p" "$n")
      [[ $reason == tolerance ]] || echo "warning: mpicg-solve n=$n P=$p stopped by $reason" >&2
      mg+=("$g"); md+=("$d"); ms+=("$s"); mt+=("$(awk -v a="$g" -v b="$d" -v c="$s" 'BEGIN { print a + b + c }')")
      ss+=("$su"); sg+=("$sgen"); sv+=("$ssol"); st+=("$(awk -v a="$su" -v b="$sgen" -v c="$ssol" 'BEGIN { print a + b + c }')")
      ratio+=("$(awk -v s="${st[-1]}" -v m="${mt[-1]}" 'BEGIN { print s / m }')")
      rss+=("$peak")
    done
    med() { printf '%s\n' "$@" | median; }
    echo "$n,$p,$SOLVE_SEED,$REPS,$k_m,$k_s,$(med "${mg[@]}"),$(med "${md[@]}"),$(med "${ms[@]}"),$(med "${mt[@]}"),$(med "${ss[@]}"),$(med "${sg[@]}"),$(med "${sv[@]}"),$(med "${st[@]}"),$(med "${ratio[@]}"),$(awk -v r="$(med "${rss[@]}")" 'BEGIN { printf "%.1f", r / 1e6 }'),$(awk -v b="$block" 'BEGIN { printf "%.1f", b / 1e6 }')" >> "$csv"
  done
done

echo
echo "mpicg-solve (--dot $SOLVE_DOT) against mpicg, seed $SOLVE_SEED, $REPS runs of each alternating after $WARMUP warm-up, medians,"
echo "seconds (slowest rank per phase); 'ratio' is mpicg-solve's time to solution over mpicg's generation +"
echo "distribution + solve, the median of the run pairs' ratios; peak RSS is the largest process's."
awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i
                   printf "%6s %3s %3s %10s %8s %8s %8s %8s %8s %8s %8s %7s %9s %9s\n", "n", "P", "k", "mpicg gen",
                          "dist", "solve", "total", "setup", "gen", "solve", "total", "ratio", "peak MB", "block MB"
                   printf "%6s %3s %3s %37s %35s\n", "", "", "", "|---------------- mpicg ----------|", "|----------- mpicg-solve ---------|"; next }
  { printf "%6d %3d %3d %10.4f %8.4f %8.4f %8.4f %8.4f %8.4f %8.4f %8.4f %7.3f %9.1f %9.1f\n", $col["n"], $col["procs"],
           $col["k_solve"], $col["mpicg_generation"], $col["mpicg_distribution"], $col["mpicg_solve"], $col["mpicg_total"],
           $col["solve_setup"], $col["solve_generation"], $col["solve_solve"], $col["solve_total"], $col["ratio"],
           $col["peak_rss_mb"], $col["block_mb"] }' "$csv"
awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i; next }
  { g[$col["n"], $col["procs"]] = $col["solve_generation"]; ns[$col["n"]] = 1; if ($col["procs"] > top) top = $col["procs"] }
  END { for (n in ns) if (((n, 1) in g) && ((n, top) in g))
          printf "generation at n = %d: P = %d takes %.3f of P = 1 (%.4f s against %.4f s)\n", n, top,
                 g[n, top] / g[n, 1], g[n, top], g[n, 1] }' "$csv" | sort -n -k4
echo "CSV: ${csv#"$root"/}"

# ---------------------------------------------------------------- weak scaling
weak=$RESULTS/solve_weak.csv
echo "n,procs,seed,reps,k,block_mb,setup,generation,solve,total,peak_rss_mb" > "$weak"
for p in "${procs[@]}"; do
  n=$(awk -v b="$WEAK_BASE" -v p="$p" 'BEGIN { printf "%d", b * sqrt(p) + 0.5 }')
  echo "mpicg-solve weak scaling n=$n P=$p ..." >&2
  for ((w = 0; w < WARMUP; ++w)); do solve_once "$p" "$n" > /dev/null; done
  declare -a ss=() sg=() sv=() st=() rss=()
  for ((i = 0; i < REPS; ++i)); do
    read -r k_s reason su sgen ssol peak block < <(solve_once "$p" "$n")
    ss+=("$su"); sg+=("$sgen"); sv+=("$ssol"); rss+=("$peak")
    st+=("$(awk -v a="$su" -v b="$sgen" -v c="$ssol" 'BEGIN { print a + b + c }')")
  done
  med() { printf '%s\n' "$@" | median; }
  echo "$n,$p,$SOLVE_SEED,$REPS,$k_s,$(awk -v b="$block" 'BEGIN { printf "%.1f", b / 1e6 }'),$(med "${ss[@]}"),$(med "${sg[@]}"),$(med "${sv[@]}"),$(med "${st[@]}"),$(awk -v r="$(med "${rss[@]}")" 'BEGIN { printf "%.1f", r / 1e6 }')" >> "$weak"
done
echo
echo "Weak scaling: n = $WEAK_BASE * sqrt(P), every process holding the same block; medians of $REPS runs."
echo "Generation has no exchange and should stay flat; the solve's products do too while memory"
echo "bandwidth lasts, its gathers and sums grow with P."
awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i
                   printf "%6s %3s %3s %9s %8s %10s %8s %8s %9s\n", "n", "P", "k", "block MB", "setup", "generation", "solve", "total", "peak MB"; next }
  { printf "%6d %3d %3d %9.1f %8.4f %10.4f %8.4f %8.4f %9.1f\n", $col["n"], $col["procs"], $col["k"], $col["block_mb"],
           $col["setup"], $col["generation"], $col["solve"], $col["total"], $col["peak_rss_mb"] }' "$weak"
echo "CSV: ${weak#"$root"/}"

# ---------------------------------------------------------------- Cholesky
chol=$RESULTS/solve_cholesky.csv
if [[ -x $cholesky ]]; then
  echo "n,threads,seed,reps,chol_setup,chol_generation,chol_factor,chol_solve,chol_total,chol_residual,solve_total,ratio" > "$chol"
  for n in $CHOLESKY_SIZES; do
    echo "peer_cholesky n=$n threads=$maxp against mpicg-solve P=$maxp ..." >&2
    chol_once() {
      "$cholesky" "$n" "$maxp" --reps 1 --warmup 0 --seed "$SOLVE_SEED" --csv
    }
    for ((w = 0; w < WARMUP; ++w)); do chol_once > /dev/null; solve_once "$maxp" "$n" > /dev/null; done
    declare -a cs=() cg=() cf=() cv=() ct=() st=() ratio=()
    residual=
    for ((i = 0; i < REPS; ++i)); do
      IFS=, read -r _ _ _ _ _ _ residual su _ _ gen _ _ fac _ _ sol _ _ tot _ _ < <(chol_once)
      cs+=("$su"); cg+=("$gen"); cf+=("$fac"); cv+=("$sol"); ct+=("$tot")
      read -r k_s reason ssu sgen ssol peak block < <(solve_once "$maxp" "$n")
      st+=("$(awk -v a="$ssu" -v b="$sgen" -v c="$ssol" 'BEGIN { print a + b + c }')")
      ratio+=("$(awk -v c="$tot" -v s="${st[-1]}" 'BEGIN { print c / s }')")
    done
    med() { printf '%s\n' "$@" | median; }
    echo "$n,$maxp,$SOLVE_SEED,$REPS,$(med "${cs[@]}"),$(med "${cg[@]}"),$(med "${cf[@]}"),$(med "${cv[@]}"),$(med "${ct[@]}"),$residual,$(med "${st[@]}"),$(med "${ratio[@]}")" >> "$chol"
  done
  echo
  echo "Direct peer: single-precision Cholesky (LAPACK spotrf + spotrs, OpenBLAS, one process, $maxp threads)"
  echo "against mpicg-solve on $maxp processes, the same system; time to solution, medians of $REPS alternating runs;"
  echo "'Cholesky / CG' is the median of the run pairs' ratios."
  awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i
                     printf "%6s %3s %10s %8s %8s %10s %12s %11s %14s\n", "n", "T", "generation", "spotrf", "spotrs",
                            "Cholesky", "mpicg-solve", "Cholesky/CG", "Chol |b-Ax|"; next }
    { printf "%6d %3d %10.4f %8.4f %8.4f %10.4f %12.4f %11.1f %14.3g\n", $col["n"], $col["threads"],
             $col["chol_generation"], $col["chol_factor"], $col["chol_solve"], $col["chol_total"], $col["solve_total"],
             $col["ratio"], $col["chol_residual"] }' "$chol"
  echo "CSV: ${chol#"$root"/}"
else
  echo "peer_cholesky not built (OpenBLAS, libopenblas-dev): no Cholesky comparison" >&2
fi

# ---------------------------------------------------------------- plot
if command -v gnuplot > /dev/null; then
  png=$RESULTS/solve.png
  side=$(mktemp)
  awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i; next }
    { if (NR > 2 && $col["n"] != last) printf "\n\n"; last = $col["n"]
      print $col["n"], $col["procs"], $col["mpicg_total"], $col["solve_total"], $col["solve_generation"] }' "$csv" > "$side"
  blocks=$(awk -F, 'NR > 1 { print $1 }' "$csv" | uniq | wc -l)
  labels=$(awk -F, 'NR > 1 { print $1 }' "$csv" | uniq | tr '\n' ' ')
  xtics=$(IFS=,; echo "${procs[*]}")
  gnuplot <<EOF
set terminal pngcairo size 1500,480 font ",10"
set output "$png"
set multiplot layout 1,3 title "mpicg-solve: medians of $REPS alternating cold runs, seed $SOLVE_SEED, $(nproc)-core machine shared"
set grid
set xlabel "processes P"
set xtics ($xtics)
set logscale x 2
set xrange [0.9:$maxp * 1.1]
set logscale y
labels = "$labels"
set title "time to solution (dashed: mpicg's generation + distribution + solve)"
set ylabel "seconds"
set key top right
plot for [b=0:$blocks-1] "$side" index b using 2:4 with linespoints lw 2 lc b+1 title sprintf("mpicg-solve n = %s", word(labels, b+1)), \
     for [b=0:$blocks-1] "$side" index b using 2:3 with linespoints dt 2 lc b+1 notitle
set title "generation (each process its own rows)"
plot for [b=0:$blocks-1] "$side" index b using 2:5 with linespoints lw 2 lc b+1 title sprintf("n = %s", word(labels, b+1))
unset logscale y
set title "weak scaling: n = $WEAK_BASE sqrt(P)"
set yrange [0:*]
set key top left
set datafile separator ","
plot "$weak" every ::1 using 2:10 with linespoints lw 2 title "time to solution", \
     "$weak" every ::1 using 2:8 with linespoints lw 2 title "generation", \
     "$weak" every ::1 using 2:9 with linespoints lw 2 title "solve"
unset multiplot
EOF
  rm -f "$side"
  echo "plot: ${png#"$root"/}"
else
  echo "gnuplot not found (Debian package gnuplot-nox): no plot" >&2
fi
