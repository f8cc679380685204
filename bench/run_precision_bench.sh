#!/usr/bin/env bash
# The precision benchmark: per product in double against its read bound and
# the OpenBLAS peers, and time to a true relative residual of 1e-10 in
# double and mixed precision beside SciPy and PETSc.
#
# usage: bench/run_precision_bench.sh [BUILD_DIR]        (default: build-release)
#
# Needs a Release build (mpicg-solve, bench/bench_read_bound, and with
# OpenBLAS bench/peer_sgemv_cg and bench/peer_dgemv_cg), Debian's python3
# with NumPy and SciPy, python3-petsc4py and Open MPI's mpiexec for PETSc.
#
# Settings, from the environment:
#   N            16000          the generated system's size
#   CONDITION    1e4            its condition number
#   SYSTEM_DIR   /tmp/mpicg-precision  where A.npy and b.npy are made once (2 GB)
#   PROCS        "1 2 4 8"      process counts of the per-product part
#   TIME_PROCS   "1 4 8"        process counts of the time-to-solution part
#   REPS         3              repetitions, taken side by side (see below)
#   ITERATIONS   30             counted iterations of the per-product runs
#   PRECONDITIONER none         none or jacobi, for every solver of the time-to-solution part
#   PARTS        "products time" which parts to run
#   PRECISIONS   "single double mixed"  the per-product part's precisions (full storage)
#   TRIANGLE     yes            the per-product part also in double with --storage triangle
#   PEERS        "peer_sgemv_cg peer_dgemv_cg peer_dgemv_cg --symmetric", comma-separated
#   MATRIX, RHS  (the generated system)  other .npy files for the per-product
#                               part: any SPD system that does not converge in
#                               ITERATIONS (bench/make_shifted_system.py makes
#                               a float32 one in seconds, widened in double)
#   MPIEXEC      mpiexec.mpich  the launcher of mpicg-solve and the probe
#   PETSC_MPIEXEC "mpiexec.openmpi --allow-run-as-root --oversubscribe"
#   RESULTS      bench/results/precision
#   LOCK         (none)         a lock file taken (flock) around each timed
#                               command, so that on a shared machine one
#                               benchmark times at a time and no command holds
#                               the lock for the whole run
#
# Method. Every figure is a median over REPS runs, the commands of one (P,
# repetition) run one after the other, so that the drift of a shared machine
# touches all of them alike.
#   Per product: mpicg-solve on the generated system in single, double and
#     mixed precision, ITERATIONS counted iterations (--rtol 1e-10 is not met
#     so soon): the solve's time (the slowest process's, from its --json)
#     over its products (one per iteration and the first residual); mixed's
#     reliable updates add products in double that this does not count, so
#     its figure is per iteration. With TRIANGLE, double precision again
#     with --storage triangle (one triangle of A in double, n^2/(2P) values
#     read per product on each process). The peers: peer_sgemv_cg and peer_dgemv_cg
#     (dgemv, and dsymv with --symmetric) on the drawn system of that n with P
#     OpenBLAS threads, first solve and warm repeat, per product. The bound:
#     bench_read_bound's fastest probe over every process's block at once,
#     the bytes of one product at that rate (the row product's n^2 elements;
#     the symmetric walk's, which is what the solve takes here, less the
#     lower triangles of the diagonal blocks).
#   Time to solution: mpicg-solve --rtol 1e-10 in double and mixed (the
#     solve's time), SciPy's cg (P BLAS threads) and PETSc's KSPCG (P
#     processes), each with PRECONDITIONER, their true relative residual
#     measured by NumPy (SciPy, PETSc) or the report's (mpicg-solve, whose
#     --json gives |b - A x| from exact sums in double).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build-release}" && pwd)
N=${N:-16000}
CONDITION=${CONDITION:-1e4}
SYSTEM_DIR=${SYSTEM_DIR:-/tmp/mpicg-precision}
PROCS=${PROCS:-"1 2 4 8"}
TIME_PROCS=${TIME_PROCS:-"1 4 8"}
REPS=${REPS:-3}
ITERATIONS=${ITERATIONS:-30}
PRECONDITIONER=${PRECONDITIONER:-none}
PARTS=${PARTS:-"products time"}
PRECISIONS=${PRECISIONS:-"single double mixed"}
TRIANGLE=${TRIANGLE:-yes}
PEERS=${PEERS:-"peer_sgemv_cg,peer_dgemv_cg,peer_dgemv_cg --symmetric"}
MPIEXEC=${MPIEXEC:-mpiexec.mpich}
PETSC_MPIEXEC=${PETSC_MPIEXEC:-"mpiexec.openmpi --allow-run-as-root --oversubscribe"}
RESULTS=${RESULTS:-$root/bench/results/precision}
LOCK=${LOCK:-}
python=/usr/bin/python3
export PETSC_DIR=${PETSC_DIR:-$(ls -d /usr/lib/petscdir/petsc*/x86_64-linux-gnu-real 2>/dev/null | head -1)}

mkdir -p "$RESULTS" "$SYSTEM_DIR"
A=${MATRIX:-$SYSTEM_DIR/A$N.npy}
B=${RHS:-$SYSTEM_DIR/b$N.npy}
if [[ ! -f $A || ! -f $B ]]; then
  echo "making the system: n = $N, condition $CONDITION" >&2
  "$python" "$here/make_precision_system.py" "$N" 2026 "$CONDITION" "$A" "$B"
fi
if [[ $PARTS == *time* && ( ! -f $SYSTEM_DIR/A$N.npy || ! -f $SYSTEM_DIR/b$N.npy ) ]]; then
  echo "making the system: n = $N, condition $CONDITION" >&2
  "$python" "$here/make_precision_system.py" "$N" 2026 "$CONDITION" "$SYSTEM_DIR/A$N.npy" "$SYSTEM_DIR/b$N.npy"
fi

solve=$build/mpicg-solve
# One timed command, under LOCK where one is given.
timed() {
  if [[ -n $LOCK ]]; then flock "$LOCK" "$@"; else "$@"; fi
}
json=$(mktemp)
trap 'rm -f "$json"' EXIT

# key=value of a report: solve seconds, iterations, reliable updates, true residual / |b|.
report_fields() {
  "$python" -c '
import json, sys
r = json.load(open(sys.argv[1]))
print(r["times"]["solve"], r["iterations"], r.get("reliable_updates", 0),
      r["true_residual"] / r["rhs_norm"], r["converged"])' "$json"
}

products=$RESULTS/products.csv
times=$RESULTS/time_to_solution.csv
echo "rep,processes,kind,seconds_per_product,first_s_per_product,warm_s_per_product" >"$products"
runs=()
for precision in $PRECISIONS; do runs+=("$precision:full"); done
[[ $TRIANGLE == yes ]] && runs+=("double:triangle")
IFS=, read -r -a peers <<<"$PEERS"
for rep in $(seq "$REPS"); do
  [[ $PARTS == *products* ]] || break
  for P in $PROCS; do
    for run in "${runs[@]}"; do
      precision=${run%:*}
      storage=${run#*:}
      kind=mpicg-solve-$precision
      [[ $storage == triangle ]] && kind=$kind-triangle
      # Status 3: the cap, as meant.
      timed "$MPIEXEC" -n "$P" "$solve" --matrix "$A" --rhs "$B" --precision "$precision" \
        --storage "$storage" --preconditioner none --rtol 1e-10 --max-iterations "$ITERATIONS" \
        --json "$json" >/dev/null || (($? == 3))
      read -r seconds k _ _ _ < <(report_fields)
      echo "$rep,$P,$kind,$("$python" -c "print($seconds / ($k + 1))"),," >>"$products"
    done
    for bound in "" --double; do
      line=$(timed "$MPIEXEC" -n "$P" "$build/bench/bench_read_bound" "$N" $bound --reps 3)
      kind=bound-float
      [[ -n $bound ]] && kind=bound-double
      walk=$(sed -n 's/.*symmetric_walk_bound_s=\([0-9.e+-]*\).*/\1/p' <<<"$line")
      row=$(sed -n 's/.*row_product_bound_s=\([0-9.e+-]*\).*/\1/p' <<<"$line")
      echo "$rep,$P,$kind-walk,$walk,," >>"$products"
      echo "$rep,$P,$kind-row,$row,," >>"$products"
    done
    if [[ -x $build/bench/peer_dgemv_cg ]]; then
      for peer in "${peers[@]}"; do
        # n,threads,[routine,]seed,reps,warmup,k,products,...,first_s_per_product,warm_s_per_product
        line=$(timed $build/bench/$peer "$N" "$P" --reps 1 --warmup 0 --csv)
        first=$(awk -F, '{print $(NF-1)}' <<<"$line")
        warm=$(awk -F, '{print $NF}' <<<"$line")
        echo "$rep,$P,${peer// /},,$first,$warm" >>"$products"
      done
    fi
  done
done

echo "rep,processes,solver,seconds,iterations,reliable_updates,true_relative_residual" >"$times"
for rep in $(seq "$REPS"); do
  [[ $PARTS == *time* ]] || break
  for P in $TIME_PROCS; do
    for precision in double mixed; do
      timed "$MPIEXEC" -n "$P" "$solve" --matrix "$SYSTEM_DIR/A$N.npy" --rhs "$SYSTEM_DIR/b$N.npy" \
        --precision "$precision" --preconditioner "$PRECONDITIONER" --rtol 1e-10 --max-iterations 100000 --json "$json" \
        >/dev/null
      read -r seconds k updates relative converged < <(report_fields)
      echo "$rep,$P,mpicg-solve-$precision,$seconds,$k,$updates,$relative" >>"$times"
    done
    line=$(timed env OPENBLAS_NUM_THREADS=$P "$python" "$here/precision_peers.py" scipy "$SYSTEM_DIR/A$N.npy" "$SYSTEM_DIR/b$N.npy" 1e-10 "$P" "$PRECONDITIONER")
    "$python" -c '
import sys
f = dict(w.split("=") for w in sys.argv[1].split())
print(",".join([sys.argv[2], sys.argv[3], "scipy-cg", f["seconds"], f["iterations"], "0",
                f["true_relative_residual"]]))' \
      "$line" "$rep" "$P" >>"$times"
    line=$(timed env OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 $PETSC_MPIEXEC -n "$P" "$python" "$here/precision_peers.py" petsc "$SYSTEM_DIR/A$N.npy" "$SYSTEM_DIR/b$N.npy" 1e-10 "$PRECONDITIONER")
    "$python" -c '
import sys
f = dict(w.split("=") for w in sys.argv[1].split())
print(",".join([sys.argv[2], sys.argv[3], "petsc-kspcg", f["seconds"], f["iterations"], "0",
                f["true_relative_residual"]]))' \
      "$line" "$rep" "$P" >>"$times"
  done
done

"$python" "$here/precision_summary.py" "$RESULTS/products.csv" "$RESULTS/time_to_solution.csv" "$N" "$PRECONDITIONER" |
  tee "$RESULTS/summary.txt"
