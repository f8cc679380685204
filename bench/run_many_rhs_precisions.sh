#!/usr/bin/env bash
# k right-hand sides in double and mixed precision: time per iteration of
# k = 8 drawn columns against one, side by side in each repetition.
#
# usage: bench/run_many_rhs_precisions.sh [BUILD_DIR] [OUT_DIR]
#        (default: build-release, /tmp/mpicg-many-rhs-precisions)
#
# Settings, from the environment: N (16000), P (4), K (8), REPS (5),
# RTOL (1e-12), MPIEXEC (mpiexec.mpich). Every repetition runs, for double
# then mixed, the drawn system of seed 15 with one right-hand side (the
# single solve) and with K (--rhs-count K), each its own mpicg-solve, the
# report's times.solve its figure; per pass is that over the passes over A
# (iterations + 1 for one column, the report's totals.products for K). The
# figures: medians over the repetitions, and the median of the ratio within
# each repetition ("paired"). Run it under flock /tmp/bench.lock on a shared
# machine.
set -euo pipefail
build=${1:-build-release}
out=${2:-/tmp/mpicg-many-rhs-precisions}
N=${N:-16000} P=${P:-4} K=${K:-8} REPS=${REPS:-5} RTOL=${RTOL:-1e-12}
MPIEXEC=${MPIEXEC:-mpiexec.mpich}
mkdir -p "$out"
for r in $(seq 1 "$REPS"); do
  for precision in double mixed; do
    for k in 1 "$K"; do
      $MPIEXEC -n "$P" "$build/mpicg-solve" --size "$N" --seed 15 --precision $precision \
        --rtol "$RTOL" --rhs-count "$k" --json "$out/${precision}_k${k}_r$r.json" > /dev/null
    done
  done
done
/usr/bin/python3 - "$out" "$K" "$REPS" <<'PY'
import json, statistics, sys
out, K, reps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
print("| precision | passes | k = 1 ms/pass | k = %d ms/pass | k = %d / k = 1 per pass (medians) | the same, paired |" % (K, K))
print("|---|---|---|---|---|---|")
for precision in ("double", "mixed"):
    per = {1: [], K: []}
    for k in (1, K):
        for r in range(1, reps + 1):
            j = json.load(open("%s/%s_k%d_r%d.json" % (out, precision, k, r)))
            if not j["converged"]:
                sys.exit("%s k %d: not converged" % (precision, k))
            passes = j["iterations"] + 1 if k == 1 else j["totals"]["products"]
            per[k].append(j["times"]["solve"] / passes)
    paired = statistics.median(per[K][i] / per[1][i] for i in range(reps))
    one, many = statistics.median(per[1]), statistics.median(per[K])
    print("| %s | %d | %.1f | %.1f | %.2f | %.2f |" % (precision, passes, 1e3 * one, 1e3 * many,
                                                       many / one, paired))
PY
