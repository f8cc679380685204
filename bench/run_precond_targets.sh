#!/usr/bin/env bash
# The preconditioners' figures against their targets, in one run, one
# measurement after the other (run it under the machine's benchmark lock:
# flock /tmp/bench.lock bench/run_precond_targets.sh):
#   1. iterations to a true residual on 494_bus (rtol 1e-6: Jacobi, block
#      Jacobi of 128 rows) and on the digits kernel (rtol 1e-3 and 1e-4:
#      Jacobi, pivoted Cholesky of rank 100 with the ridge chosen and with
#      the kernel's own 1e-4), by bench_precond and by mpicg-solve;
#   2. the cost of an iteration at n = 16000, P = 4: none, Jacobi and block
#      Jacobi interleaved in each repetition, 30 fixed iterations each, and
#      block Jacobi's set-up (bench_precond);
#   3. the time to solution on the n = 16000 system beside PETSc's KSPCG with
#      the same preconditioner, bench_precond, mpicg-solve and PETSc taking
#      turns (run_precond_bench.py --pairs).
#
# usage: bench/run_precond_targets.sh [BUILD_DIR]        (default: build-release)
#
# Needs a Release build (bench_precond, mpicg-solve), Debian's
# /usr/bin/python3 with NumPy, SciPy and scikit-learn, and for PETSc
# python3-petsc4py under Open MPI. The systems' files are made once in
# BUILD_DIR/precond-bench (bench/precond_systems.py). Settings, from the
# environment: PROCS (4), REPS (15, per-iteration repetitions), TURNS (5),
# OUT (bench/results/precond_targets.txt; the turns go to
# bench/results/precond_vs_petsc.md).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build-release}" && pwd)
PROCS=${PROCS:-4}
REPS=${REPS:-15}
TURNS=${TURNS:-5}
OUT=${OUT:-$root/bench/results/precond_targets.txt}
python=/usr/bin/python3
work=$build/precond-bench
mkdir -p "$work"
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1

"$python" -c "import sys; sys.path.insert(0, '$here'); import run_precond_bench as r
for name in ('494_bus', 'digits', 'spd16000'): r.ensure_files(name, '$work')"

shown() { # the command, then its output
  echo "\$ $*" | sed "s|$root/||g"
  "$@"
}

# mpicg-solve's lines that carry the figures.
solve() {
  local status=0
  echo "\$ mpiexec.mpich -n $PROCS $build/mpicg-solve $*" | sed "s|$root/||g"
  mpiexec.mpich -n "$PROCS" "$build/mpicg-solve" "$@" > "$work/solve.out" || status=$?
  grep -E '^(preconditioner|converged|not converged|true residual)' "$work/solve.out" || true
  echo "(status $status)"
}

bench_precond=$build/bench/bench_precond
{
  echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(uptime | sed 's/.*load/load/')"
  echo
  echo "## 1. Iterations"
  shown mpiexec.mpich -n "$PROCS" "$bench_precond" --matrix "$work/494_bus_A.npy" --rhs "$work/494_bus_b.npy" \
    --preconditioner jacobi,block-jacobi:128 --rtol 1e-6 --max-iterations 5000 --reps 1 --warmup 0 --name 494_bus
  for pc in jacobi "block-jacobi --block-size 128"; do
    # shellcheck disable=SC2086
    solve --matrix "$work/494_bus_A.npy" --rhs "$work/494_bus_b.npy" --rtol 1e-6 --max-iterations 5000 \
      --preconditioner $pc
  done
  for rtol in 1e-3 1e-4; do
    shown mpiexec.mpich -n "$PROCS" "$bench_precond" --matrix "$work/digits_A.npy" --rhs "$work/digits_b.npy" \
      --preconditioner jacobi,pivoted-cholesky:100 --rtol "$rtol" --max-iterations 20000 --reps 1 --warmup 0 \
      --name digits
    for pc in jacobi "pivoted-cholesky --rank 100" "pivoted-cholesky --rank 100 --ridge 1e-4"; do
      # shellcheck disable=SC2086
      solve --matrix "$work/digits_A.npy" --rhs "$work/digits_b.npy" --rtol "$rtol" --max-iterations 20000 \
        --preconditioner $pc
    done
  done
  echo
  echo "## 2. Per iteration, n = 16000, P = $PROCS"
  shown mpiexec.mpich -n "$PROCS" "$bench_precond" --matrix "$work/spd16000_A.npy" --rhs "$work/spd16000_b.npy" \
    --preconditioner none,jacobi,block-jacobi:128 --fixed-iterations 30 --reps "$REPS" --warmup 1 --name spd16000
  echo
  echo "## 3. Time to solution beside PETSc (turns in $root/bench/results/precond_vs_petsc.md)" | sed "s|$root/||g"
  shown "$python" "$here/run_precond_bench.py" --build "$build" --procs "$PROCS" --pairs "$TURNS" \
    --out "$root/bench/results/precond_vs_petsc" | tail -n 6
  echo "# done $(date -u '+%H:%M UTC'), $(uptime | sed 's/.*load/load/')"
} 2>&1 | tee "$OUT"
