#!/usr/bin/env bash
# Per product, side by side in one run: full and triangle storage
# (bench_storage, P processes), OpenBLAS's ssymv and sgemv (peer_products,
# one process with P threads), each against the full read bound (n^2 * 4
# bytes at the read probe's aggregate rate, measured by bench_storage in
# every repetition) and the half bound; then mpicg-solve's peak resident
# memory per process with either storage.
#
# usage: bench/run_storage_bench.sh [BUILD_DIR]        (default: build)
#
# Settings, from the environment:
#   SIZES    "2000 4000 8000 16000"
#   PROCS    "1 2 4 8"
#   REPS     5        kept repetitions (medians quoted), after WARMUP 1
#   MEMORY   "16000:8 16000:1"  n:P pairs whose peak memory is measured
#   MPIEXEC  mpiexec.mpich
#   RESULTS  bench/results     storage.csv, storage_peers.csv, storage_memory.csv, storage.txt
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
SIZES=${SIZES:-"2000 4000 8000 16000"}
PROCS=${PROCS:-"1 2 4 8"}
REPS=${REPS:-5}
WARMUP=${WARMUP:-1}
MEMORY=${MEMORY:-"16000:8 16000:1"}
MPIEXEC=${MPIEXEC:-mpiexec.mpich}
RESULTS=${RESULTS:-$here/results}
mkdir -p "$RESULTS"
csv=$RESULTS/storage.csv
peers=$RESULTS/storage_peers.csv
memory=$RESULTS/storage_memory.csv
flags=()
if [ "$(id -u)" = 0 ] && [[ "$MPIEXEC" == *openmpi* ]]; then flags=(--allow-run-as-root --oversubscribe); fi

"$MPIEXEC" -n 1 "${flags[@]}" "$build/bench/bench_storage" --csv-header > "$csv"
"$build/bench/peer_products" --csv-header > "$peers"
for n in $SIZES; do
  for p in $PROCS; do
    "$MPIEXEC" -n "$p" "${flags[@]}" "$build/bench/bench_storage" "$n" --reps "$REPS" --warmup "$WARMUP" --csv >> "$csv"
    "$build/bench/peer_products" "$n" "$p" --reps "$REPS" --warmup "$WARMUP" --csv >> "$peers"
  done
done

echo "n,procs,storage,peak_rss_bytes,block_bytes" > "$memory"
for pair in $MEMORY; do
  n=${pair%:*}
  p=${pair#*:}
  for storage in full triangle; do
    "$MPIEXEC" -n "$p" "${flags[@]}" "$build/mpicg-solve" --size "$n" --seed 12345 --max-iterations 3 \
      --storage "$storage" --json - |
      python3 -c "import json,sys; m=json.load(sys.stdin)['memory']; print('$n,$p,$storage,%d,%d' % (m['peak_rss_bytes'], m['block_bytes']))" >> "$memory" || true
  done
done

# The table: per product in ms, each against the full bound and the peers.
python3 - "$csv" "$peers" "$memory" > "$RESULTS/storage.txt" <<'PY'
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
peers = {(r["n"], r["threads"], r["kernel"]): float(r["s_per_product_med"]) for r in csv.DictReader(open(sys.argv[2]))}
print("per product, medians; ratios: to the full read bound (n^2*4 B at the probe's rate), to the peers")
print(f"{'n':>6} {'P':>2} {'probe GB/s':>10} {'full bd ms':>10} {'half bd ms':>10} {'full ms':>8} {'tri ms':>8} "
      f"{'ssymv ms':>8} {'sgemv ms':>8} {'full/bd':>7} {'tri/bd':>6} {'tri/ssymv':>9} {'tri/sgemv':>9} {'tri/full':>8}")
by = {}
for r in rows:
    by[(r["n"], r["procs"], r["storage"])] = r
for (n, p, s), r in sorted(by.items(), key=lambda k: (int(k[0][0]), int(k[0][1]))):
    if s != "triangle":
        continue
    f = by[(n, p, "full")]
    tri, full = float(r["s_per_product_med"]), float(f["s_per_product_med"])
    symv, gemv = peers.get((n, p, "ssymv"), float("nan")), peers.get((n, p, "sgemv"), float("nan"))
    print(f"{n:>6} {p:>2} {float(r['probe_GBps']):>10.1f} {float(r['full_bound_s'])*1e3:>10.3f} "
          f"{float(r['half_bound_s'])*1e3:>10.3f} {full*1e3:>8.3f} {tri*1e3:>8.3f} {symv*1e3:>8.3f} {gemv*1e3:>8.3f} "
          f"{float(f['ratio_full_bound']):>7.2f} {float(r['ratio_full_bound']):>6.2f} {tri/symv:>9.2f} {tri/gemv:>9.2f} {tri/full:>8.2f}")
print()
print("peak resident memory per process (mpicg-solve --json, largest process)")
for r in csv.DictReader(open(sys.argv[3])):
    print(f"n {r['n']} P {r['procs']} {r['storage']:>8}: peak {int(r['peak_rss_bytes'])/1e6:.1f} MB, block {int(r['block_bytes'])/1e6:.1f} MB")
PY
cat "$RESULTS/storage.txt"
