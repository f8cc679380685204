#!/usr/bin/env bash
# What the exact dot products cost the solve: mpicg-solve --dot exact beside
# --dot blocked on the same system, run by run.
#
# usage: bench/run_exact_cost.sh [BUILD_DIR]        (default: build-release)
#
# Needs mpicg-solve in BUILD_DIR (a Release build: cmake --workflow --preset
# release, or cmake --preset release && cmake --build --preset release) and
# Debian's /usr/bin/python3 for reading the JSON. Installs nothing.
#
# Settings, from the environment:
#   CASES    "16000:4 2000:8"  n:P pairs
#   RUNS     11                kept runs of each mode per case
#   WARMUP   1                 warm-up runs of each mode, discarded
#   SEED     53                seed of every system (positive definite at these sizes:
#                              see run_solve_bench.sh)
#   MPIEXEC  the launcher CMake found (MPIEXEC_EXECUTABLE in BUILD_DIR), else mpiexec
#   RESULTS  bench/results     where exact_cost.csv goes
#
# Method: each run is a new job and a first solve (what a user gets). The
# two modes alternate run by run, the first of each pair swapped every run,
# so that the drift of a shared machine touches both alike. The figure is
# the solve time of --json (times.solve: the first residual, the iterations
# and the gathering of x, the maximum over the processes); the ratio is
# taken pair by pair, and the medians are reported with the iteration
# counts (equal here, so the ratio is a ratio per iteration too).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build-release}" && pwd)
CASES=${CASES:-"16000:4 2000:8"}
RUNS=${RUNS:-11}
WARMUP=${WARMUP:-1}
SEED=${SEED:-53}
cmake_launcher=$(sed -n 's/^MPIEXEC_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
MPIEXEC=${MPIEXEC:-${cmake_launcher:-mpiexec}}
RESULTS=${RESULTS:-$root/bench/results}
python=/usr/bin/python3
solve=$build/mpicg-solve
[[ -x $solve ]] || { echo "missing $solve: build the release preset first" >&2; exit 1; }
mkdir -p "$RESULTS"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run: prints "solve_seconds iterations" of its JSON report.
one_run() {
  local n=$1 p=$2 mode=$3
  "$MPIEXEC" -n "$p" "$solve" --size "$n" --seed "$SEED" --dot "$mode" --json "$work/r.json" >/dev/null
  "$python" -c 'import json, sys; r = json.load(open(sys.argv[1])); print(r["times"]["solve"], r["iterations"])' \
    "$work/r.json"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

csv=$RESULTS/exact_cost.csv
echo "n,procs,seed,runs,exact_solve_med,exact_solve_min,exact_solve_max,blocked_solve_med,blocked_solve_min,blocked_solve_max,ratio_med,ratio_min,ratio_max,exact_iterations,blocked_iterations" >"$csv"
printf '%-7s %-3s %-24s %-24s %-22s %s\n' n P "exact solve s (med)" "blocked solve s (med)" "exact/blocked (med)" iterations
for case in $CASES; do
  n=${case%:*}
  p=${case#*:}
  for ((w = 0; w < WARMUP; ++w)); do
    one_run "$n" "$p" exact >/dev/null
    one_run "$n" "$p" blocked >/dev/null
  done
  : >"$work/exact" >"$work/blocked" >"$work/ratio"
  for ((r = 0; r < RUNS; ++r)); do
    if ((r % 2 == 0)); then
      read -r te ke < <(one_run "$n" "$p" exact)
      read -r tb kb < <(one_run "$n" "$p" blocked)
    else
      read -r tb kb < <(one_run "$n" "$p" blocked)
      read -r te ke < <(one_run "$n" "$p" exact)
    fi
    echo "$te" >>"$work/exact"
    echo "$tb" >>"$work/blocked"
    awk -v a="$te" -v b="$tb" 'BEGIN {printf "%.6f\n", a / b}' >>"$work/ratio"
  done
  stats() { echo "$(median <"$1"),$(sort -g "$1" | head -1),$(sort -g "$1" | tail -1)"; }
  echo "$n,$p,$SEED,$RUNS,$(stats "$work/exact"),$(stats "$work/blocked"),$(stats "$work/ratio"),$ke,$kb" >>"$csv"
  printf '%-7s %-3s %-24s %-24s %-22s %s\n' "$n" "$p" "$(median <"$work/exact")" "$(median <"$work/blocked")" \
    "$(median <"$work/ratio") ($(sort -g "$work/ratio" | head -1)-$(sort -g "$work/ratio" | tail -1))" "$ke / $kb"
done
echo "written: $csv"
