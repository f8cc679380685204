#!/usr/bin/env bash
# Solver benchmark across sizes and process counts, and the end-to-end
# measure against the launcher's forwarding of the same output.
#
# usage: bench/run_solver_bench.sh [BUILD_DIR]        (default: build)
#
# Needs a Release build with the targets mpicg, bench_solver and
# forward_writer, an MPI launcher, and gnuplot for the plot (Debian package
# gnuplot-nox; without it the CSV and the tables are still written). The
# peer, peer_sgemv_cg (built when OpenBLAS is installed), runs beside each
# (n, P) when it is there. The script installs nothing.
#
# Settings, from the environment:
#   SIZES     "2000 4000 8000 16000"   problem sizes n
#   PROCS     "1 2 4 8"                process counts; those above the core count are left out
#   REPS      5                        kept repetitions per (n, P), three times as many below n = 8000,
#                                      where a solve lasts milliseconds
#   WARMUP    1                        warm-up repetitions, discarded
#   SEED      12345                    generator seed, the same for every run
#   E2E_RUNS  7                        runs of each end-to-end command
#   MPIEXEC   the launcher CMake found (MPIEXEC_EXECUTABLE in BUILD_DIR), else mpiexec
#   RESULTS   bench/results            where solver.csv, end_to_end.csv, solver.png go
#   PLOT_ONLY (unset)                  set: only redraw solver.png from an existing solver.csv
#   ROW_PRODUCT 1                      1: also time the program with the row product (bench_solver
#                                      --row-product) beside each (n, P), into rows.csv; 0: not
#
# Peer: the same conjugate-gradient loop on OpenBLAS's cblas_sgemv, one
# process with P threads, on the same system (generator and seed), timed as
# bench_solver times the program: each repetition draws the system afresh,
# then times a first solve and a warm repeat; the same repetitions and
# warm-up. It runs right after bench_solver for each (n, P), so that both
# meet the same load. Its table puts the program's first and warm solves
# per product beside the peer's.
#
# Method: bench_solver times every phase from an MPI_Barrier with MPI_Wtime,
# takes the maximum over ranks, discards the warm-up and reports the median,
# minimum and maximum of the kept repetitions. The bandwidth limit is a read
# probe run by the same processes over buffers of their block sizes, as many
# passes as the solve makes matrix-vector products; the fraction of the limit
# is the median of the repetitions' own probe/solve pairs. End to end, the commands
# alternate run by run, so that drift of a shared machine touches all alike;
# their medians are compared.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
SIZES=${SIZES:-"2000 4000 8000 16000"}
PROCS=${PROCS:-"1 2 4 8"}
REPS=${REPS:-5}
WARMUP=${WARMUP:-1}
SEED=${SEED:-12345}
E2E_RUNS=${E2E_RUNS:-7}
cmake_launcher=$(sed -n 's/^MPIEXEC_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
MPIEXEC=${MPIEXEC:-${cmake_launcher:-mpiexec}}
RESULTS=${RESULTS:-$root/bench/results}

solver=$build/bench/bench_solver
peer=$build/bench/peer_sgemv_cg
writer=$build/bench/forward_writer
mpicg=$build/mpicg
for program in "$solver" "$writer" "$mpicg"; do
  [[ -x $program ]] || { echo "missing $program: build the Release targets first" >&2; exit 1; }
done
mkdir -p "$RESULTS"
cores=$(nproc)
procs=()
for p in $PROCS; do ((p <= cores)) && procs+=("$p"); done

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# ---------------------------------------------------------------- solver
# Each row gets the speed-up of its solve over the same n on one process
# (when measured) and the machine's 1-minute load average when it started.
csv=$RESULTS/solver.csv
peer_csv=$RESULTS/peer.csv
rows_csv=$RESULTS/rows.csv
ROW_PRODUCT=${ROW_PRODUCT:-1}
if [[ -z ${PLOT_ONLY:-} ]]; then
  raw=$(mktemp)
  echo "$("$solver" --csv-header),load1" > "$raw"
  [[ -x $peer ]] && echo "$("$peer" --csv-header),load1" > "$peer_csv"
  ((ROW_PRODUCT)) && echo "$("$solver" --csv-header),load1" > "$rows_csv"
  for n in $SIZES; do
    for p in "${procs[@]}"; do
      echo "bench_solver n=$n P=$p ..." >&2
      reps=$REPS
      ((n < 8000)) && reps=$((3 * REPS))
      load=$(cut -d' ' -f1 /proc/loadavg)
      row=$("$MPIEXEC" -n "$p" "$solver" "$n" --reps "$reps" --warmup "$WARMUP" --seed "$SEED" --csv)
      echo "$row,$load" >> "$raw"
      if ((ROW_PRODUCT)); then
        echo "bench_solver --row-product n=$n P=$p ..." >&2
        load=$(cut -d' ' -f1 /proc/loadavg)
        row=$("$MPIEXEC" -n "$p" "$solver" "$n" --reps "$reps" --warmup "$WARMUP" --seed "$SEED" \
          --row-product --csv)
        echo "$row,$load" >> "$rows_csv"
      fi
      if [[ -x $peer ]]; then
        echo "peer_sgemv_cg n=$n threads=$p ..." >&2
        load=$(cut -d' ' -f1 /proc/loadavg)
        row=$("$peer" "$n" "$p" --reps "$reps" --warmup "$WARMUP" --seed "$SEED" --csv)
        echo "$row,$load" >> "$peer_csv"
      fi
    done
  done
  awk -F, -v OFS=, '
    NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i; print $0, "speedup"; next }
    { row[NR] = $0; n[NR] = $col["n"]; P[NR] = $col["procs"]; t[NR] = $col["solve_med"]
      if (P[NR] == 1) one[n[NR]] = t[NR] }
    END { for (r = 2; r <= NR; ++r) print row[r], (n[r] in one) ? sprintf("%.3f", one[n[r]] / t[r]) : "" }
  ' "$raw" > "$csv"
  rm -f "$raw"
fi
[[ -f $csv ]] || { echo "no $csv" >&2; exit 1; }
loads=$(awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i; next }
  { v = $col["load1"]; if (NR == 2 || v < lo) lo = v; if (NR == 2 || v > hi) hi = v }
  END { print lo " to " hi }' "$csv")

echo
echo "Launcher: $MPIEXEC; kernels: $(awk -F, 'NR == 2 { print $6 }' "$csv"); 1-minute load average $loads on $cores cores"
echo "Solver benchmark: $REPS repetitions ($((3 * REPS)) below n = 8000) after $WARMUP warm-up discarded, seed $SEED;"
echo "each phase timed from an MPI_Barrier with MPI_Wtime, maximum over ranks, median of the repetitions."
echo "Byte model: the bytes each product's kernel reads (n^2*4 by the row product; the symmetric walk leaves out"
echo "the lower triangle of each rank's diagonal block); one product per loop pass plus the first residual's."
echo "Limit: those bytes at the rate of the fastest of three read probes (row after row, 16 rows, 16 rows with the"
echo "products' prefetch) over each rank's block-sized buffer of separate rows, all ranks at once, same passes;"
echo "'of probe' is the median over the repetitions of bound time / solve time, each pair run back to back;"
echo "'x bound' is its inverse, per product and per loop pass. Every timed solve's |b - Ax| is checked."
awk -F, '
  NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i
            printf "%6s %3s %3s %10s %12s %9s %10s %9s %8s %8s %8s %9s\n", "n", "P", "k", "solve s",
                   "s/product", "GB/s", "probe GB/s", "of probe", "x bound", "per pass", "speed-up",
                   "|b - Ax|"; next }
  { printf "%6d %3d %3d %10.4f %12.6f %9.2f %10.2f %8.1f%% %8.3f %8.3f %8s %9.2e\n", $col["n"],
           $col["procs"], $col["k"], $col["solve_med"], $col["s_per_product"], $col["solve_GBps"],
           $col["probe_GBps"], 100 * $col["fraction_of_probe"], $col["bound_ratio_per_product"],
           $col["bound_ratio_per_pass"], $col["speedup"], $col["residual"] }
' "$csv"
echo "Other phases (median s):"
awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i
                   printf "%6s %3s %10s %12s %12s\n", "n", "P", "generation", "distribution", "report"; next }
  { printf "%6d %3d %10.4f %12.4f %12.4f\n", $col["n"], $col["procs"], $col["generation_med"],
           $col["distribution_med"], $col["report_med"] }' "$csv"
echo "CSV: ${csv#"$root"/}"

# ---------------------------------------------------------------- peer
# The program's solves beside the peer's, per matrix-vector product, first
# and warm alike; "first x" and "warm x" are the program's time over the
# peer's. With rows.csv, the program with the row product in place of the
# symmetric walk, and "sym/rows", the walk's first solve over the row
# product's.
if [[ -f $peer_csv ]]; then
  [[ -f $rows_csv ]] || rows_csv=/dev/null
  echo
  echo "Against the peer, CG on OpenBLAS cblas_sgemv (one process, P threads), seconds per product"
  echo "(medians; first = the solve right after set-up, warm = the same solve repeated):"
  awk -F, '
    FNR == 1 { for (i = 1; i <= NF; ++i) col[FILENAME, $i] = i; next }
    FILENAME == ARGV[1] { key = $col[ARGV[1], "n"] " " $col[ARGV[1], "threads"]
                          pk[key] = $col[ARGV[1], "k"]
                          pf[key] = $col[ARGV[1], "first_s_per_product"]
                          pw[key] = $col[ARGV[1], "warm_s_per_product"]; next }
    FILENAME == ARGV[2] { key = $col[ARGV[2], "n"] " " $col[ARGV[2], "procs"]
                          rf[key] = $col[ARGV[2], "s_per_product"]
                          rw[key] = $col[ARGV[2], "warm_s_per_product"]; next }
    { n = $col[ARGV[3], "n"]; P = $col[ARGV[3], "procs"]; key = n " " P
      if (!(key in pf)) next
      if (!header++) printf "%6s %3s %4s %10s %10s %7s %10s %10s %8s %8s %10s %10s %8s\n", "n", "P",
                            "k", "first", "warm", "peer k", "peer first", "peer warm", "first x",
                            "warm x", "rows first", "rows warm", "sym/rows"
      f = $col[ARGV[3], "s_per_product"]; w = $col[ARGV[3], "warm_s_per_product"]
      printf "%6d %3d %4d %10.6f %10.6f %7d %10.6f %10.6f %8.3f %8.3f", n, P, $col[ARGV[3], "k"],
             f, w, pk[key], pf[key], pw[key], f / pf[key], w / pw[key]
      if (key in rf) printf " %10.6f %10.6f %8.3f\n", rf[key], rw[key], f / rf[key]
      else printf "\n" }
  ' "$peer_csv" "$rows_csv" "$csv"
  echo "CSV: ${peer_csv#"$root"/}"
fi

# ---------------------------------------------------------------- plot
if command -v gnuplot > /dev/null; then
  png=$RESULTS/solver.png
  plotcsv=$(mktemp)
  # One block per n (two blank lines apart) for gnuplot's index.
  awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i; next }
    { if (NR > 2 && $col["n"] != last) printf "\n\n"; last = $col["n"]
      print $col["n"], $col["procs"], $col["solve_med"], $col["speedup"], $col["fraction_of_probe"] }' \
    "$csv" > "$plotcsv"
  blocks=$(awk -F, 'NR > 1 { print $1 }' "$csv" | uniq | wc -l)
  labels=$(awk -F, 'NR > 1 { print $1 }' "$csv" | uniq | tr '\n' ' ')
  maxp=${procs[${#procs[@]}-1]}
  xtics=$(IFS=,; echo "${procs[*]}")
  gnuplot <<EOF
set terminal pngcairo size 1500,480 font ",10"
set output "$png"
set datafile separator " "
set multiplot layout 1,3 title "mpicg solve: medians of $REPS repetitions ($((3 * REPS)) below n = 8000), warm-up discarded, seed $SEED, $(nproc)-core machine shared (1-min load $loads)"
set key top left
set grid
set xlabel "processes P"
set xtics ($xtics)
set logscale x 2
set xrange [0.9:$maxp * 1.1]
labels = "$labels"
set title "solve time"
set ylabel "seconds"
set key top right
set logscale y
plot for [b=0:$blocks-1] "$plotcsv" index b using 2:3 with linespoints lw 2 title sprintf("n = %s", word(labels, b+1))
unset logscale y
set key top left
set title "speed-up of the solve over P = 1"
set ylabel "speed-up"
set logscale y 2
plot for [b=0:$blocks-1] "$plotcsv" index b using 2:4 with linespoints lw 2 title sprintf("n = %s", word(labels, b+1)), \
     [1:$maxp] x with lines dt 2 lc "gray" title "ideal"
unset logscale y
set title "fraction of the bandwidth limit per matrix-vector product"
set ylabel "bound time / solve time"
set yrange [0:1.2]
set key bottom left
plot for [b=0:$blocks-1] "$plotcsv" index b using 2:5 with linespoints lw 2 title sprintf("n = %s", word(labels, b+1)), \
     1/1.3 with lines dt 2 lc "red" title "1/1.3"
unset multiplot
EOF
  rm -f "$plotcsv"
  echo "plot: ${png#"$root"/}"
else
  echo "gnuplot not found (Debian package gnuplot-nox): no plot" >&2
fi

# ---------------------------------------------------------------- end to end
[[ -n ${PLOT_ONLY:-} ]] && exit 0
# The program's whole run on 4 processes into /dev/null, against the launcher
# forwarding as many bytes in lines of the same length from one process, and
# against the launch alone (size 1: MPI start-up and shutdown).
e2e_n=4000
e2e_p=4
if ((e2e_p <= cores)); then
  bytes=$("$MPIEXEC" -n $e2e_p "$mpicg" $e2e_n | wc -c)
  line=$((bytes / e2e_n))
  clock=$(mktemp)
  timed() { /usr/bin/time -f "%e" -o "$clock" "$@" > /dev/null; cat "$clock"; }
  declare -a t_run t_fwd t_launch
  for ((i = 0; i < E2E_RUNS; ++i)); do
    t_run+=("$(timed "$MPIEXEC" -n $e2e_p "$mpicg" $e2e_n)")
    t_fwd+=("$(timed "$MPIEXEC" -n 1 "$writer" "$bytes" "$line")")
    t_launch+=("$(timed "$MPIEXEC" -n $e2e_p "$mpicg" 1)")
  done
  m_run=$(printf '%s\n' "${t_run[@]}" | median)
  m_fwd=$(printf '%s\n' "${t_fwd[@]}" | median)
  m_launch=$(printf '%s\n' "${t_launch[@]}" | median)
  e2e=$RESULTS/end_to_end.csv
  {
    echo "command,runs,median_s,all_s"
    echo "mpiexec -n $e2e_p mpicg $e2e_n,$E2E_RUNS,$m_run,${t_run[*]}"
    echo "mpiexec -n 1 forward_writer $bytes $line,$E2E_RUNS,$m_fwd,${t_fwd[*]}"
    echo "mpiexec -n $e2e_p mpicg 1,$E2E_RUNS,$m_launch,${t_launch[*]}"
  } > "$e2e"
  echo
  echo "End to end: $E2E_RUNS runs of each command, alternating, /usr/bin/time wall clock (10 ms steps), median"
  printf "%-52s %8s s\n" "mpiexec -n $e2e_p mpicg $e2e_n > /dev/null ($bytes bytes)" "$m_run"
  printf "%-52s %8s s\n" "mpiexec -n 1 forward_writer $bytes $line > /dev/null" "$m_fwd"
  printf "%-52s %8s s\n" "mpiexec -n $e2e_p mpicg 1 > /dev/null (launch, MPI start-up)" "$m_launch"
  awk -v r="$m_run" -v f="$m_fwd" -v l="$m_launch" 'BEGIN {
    printf "ratio run / forwarding: %.2f (target 1.5); without the launch: (run - launch) / forwarding = %.2f\n",
           r / f, (r - l) / f }'
  echo "CSV: ${e2e#"$root"/}"
  rm -f "$clock"
fi

# ---------------------------------------------------------------- mpicg-solve
# Its rows beside mpicg's (time to solution against generation + distribution
# + solve), weak scaling and the Cholesky peer: run_solve_bench.sh, which
# also runs alone.
if [[ -x $build/mpicg-solve ]]; then
  MPIEXEC=$MPIEXEC RESULTS=$RESULTS PROCS=$PROCS REPS=$REPS WARMUP=$WARMUP "$here/run_solve_bench.sh" "$build"
fi
