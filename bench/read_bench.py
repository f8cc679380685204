#!/usr/bin/python3
"""How fast mpicg-solve reads its input, beside reading the same bytes with cat.

    bench/read_bench.py --solve build-release/mpicg-solve [--folder /tmp] [--rounds 7]
                        [--procs 1 2 4 8] [--launcher mpiexec.mpich] [--mtx]
                        [--against OTHER-mpicg-solve]

A 16000 x 16000 float32 .npy (1 GB) is written once into the folder (kept
for later runs), read once to bring it into the page cache, then each round
times, one after the other: `cat FILE > /dev/null`, and mpicg-solve
--matrix FILE at every process count (one iteration, no symmetry check: only
the read matters here). mpicg-solve's figure is its "read" time from --json
(the slowest process, from a barrier after its set-up to its last row in place); cat's
is the whole command. Medians over the rounds, the first round included
(the file is in the page cache before it).

With --against, another build of mpicg-solve is timed too, right after
this one at every process count of every round (a change side by side).

With --mtx, the same for the 4000 x 4000 Matrix Market files SciPy writes
(array general, and symmetric), at 1 and 4 processes.

With --mtx-memory, the peak resident memory of reading a 4000 x 4000
symmetric coordinate file (its lower triangle, column by column as SciPy
writes it; 195 MB) at every process count: the report's largest process,
against its block and against a run of n = 6 at the same count (what MPI
and the program hold without a system). Medians over the rounds.
"""
import argparse
import json
import os
import statistics
import subprocess
import time

import numpy


def write_npy(path, n):
    """Symmetric, diagonally dominant, written block by block (no n x n float64)."""
    if os.path.exists(path):
        return
    m = numpy.lib.format.open_memmap(path + ".part", mode="w+", dtype=numpy.float32,
                                     shape=(n, n))
    j = numpy.arange(n)
    for start in range(0, n, 1000):
        i = numpy.arange(start, min(start + 1000, n))[:, None]
        block = ((i * j) % 97).astype(numpy.float32) / numpy.float32(97 * n)
        block[numpy.arange(len(i)), i[:, 0]] += 1.0
        m[start:start + len(i)] = block
    m.flush()
    del m
    os.rename(path + ".part", path)


def write_mtx(folder, n):
    import scipy.io
    general, symmetric = (os.path.join(folder, "mpicg-read-%d-%s.mtx" % (n, kind))
                          for kind in ("general", "symmetric"))
    if not (os.path.exists(general) and os.path.exists(symmetric)):
        rng = numpy.random.default_rng(1)
        a = rng.random((n, n), dtype=numpy.float32)
        a = (a + a.T) / 2
        a[numpy.arange(n), numpy.arange(n)] += n
        scipy.io.mmwrite(general, a, symmetry="general")
        scipy.io.mmwrite(symmetric, a, symmetry="symmetric")
    return general, symmetric


def write_coordinate(folder, n):
    """The lower triangle of a symmetric matrix, column by column."""
    path = os.path.join(folder, "mpicg-read-%d-coordinate.mtx" % n)
    if os.path.exists(path):
        return path
    rng = numpy.random.default_rng(1)
    with open(path + ".part", "w") as out:
        out.write("%%%%MatrixMarket matrix coordinate real symmetric\n%d %d %d\n" %
                  (n, n, n * (n + 1) // 2))
        for j in range(n):
            values = rng.random(n - j).astype(numpy.float32) / n
            values[0] += 1.0
            out.write("".join("%d %d %.9g\n" % (i + 1, j + 1, v)
                              for i, v in zip(range(j, n), values)))
    os.rename(path + ".part", path)
    return path


def memory(args, procs, words):
    run = subprocess.run([args.launcher, "-n", str(procs), args.solve, *words,
                          "--max-iterations", "1", "--json", "-"], capture_output=True, text=True)
    if run.returncode not in (0, 3):
        raise SystemExit("mpicg-solve: status %d: %s" % (run.returncode, run.stderr))
    report = json.loads(run.stdout)["memory"]
    return report["peak_rss_bytes"], report["block_bytes"]


def cat_seconds(path):
    start = time.perf_counter()
    with open(os.devnull, "wb") as sink:
        subprocess.run(["cat", path], stdout=sink, check=True)
    return time.perf_counter() - start


def read_seconds(args, procs, path, solve=None):
    run = subprocess.run([args.launcher, "-n", str(procs), solve or args.solve, "--matrix", path,
                          "--max-iterations", "1", "--no-symmetry-check", "--json", "-"],
                         capture_output=True, text=True)
    if run.returncode not in (0, 3):
        raise SystemExit("mpicg-solve: status %d: %s" % (run.returncode, run.stderr))
    return json.loads(run.stdout)["times"]["read"]


def table(title, rows, baseline):
    print(title)
    print("  %-24s %10s %10s" % ("", "median s", "ratio"))
    for name, seconds in rows:
        print("  %-24s %10.3f %10.2f" % (name, statistics.median(seconds),
                                        statistics.median(seconds) / baseline))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--solve", required=True)
    parser.add_argument("--folder", default="/tmp")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--procs", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--launcher", default="mpiexec.mpich")
    parser.add_argument("--mtx", action="store_true")
    parser.add_argument("--against")
    parser.add_argument("--mtx-memory", action="store_true")
    args = parser.parse_args()
    print("# load average %s" % " ".join("%.1f" % load for load in os.getloadavg()))

    if args.mtx_memory:
        path = write_coordinate(args.folder, 4000)
        print("4000 x 4000 symmetric coordinate file (%d bytes), %d rounds; MB" %
              (os.path.getsize(path), args.rounds))
        print("  %-6s %10s %10s %14s %22s" % ("P", "peak RSS", "block", "without system",
                                             "peak - block - without"))
        for procs in args.procs:
            peaks, bases = [], []
            for _ in range(args.rounds):
                peak, block = memory(args, procs, ["--matrix", path])
                peaks.append(peak)
                bases.append(memory(args, procs, ["--size", "6"])[0])
            peak, base = statistics.median(peaks), statistics.median(bases)
            print("  %-6d %10.1f %10.1f %14.1f %22.1f" %
                  (procs, peak / 1e6, block / 1e6, base / 1e6, (peak - block - base) / 1e6))
        return

    path = os.path.join(args.folder, "mpicg-read-16000.npy")
    write_npy(path, 16000)
    cat_seconds(path)  # into the page cache
    cat, reads, others = [], {p: [] for p in args.procs}, {p: [] for p in args.procs}
    for _ in range(args.rounds):
        cat.append(cat_seconds(path))
        for procs in args.procs:
            reads[procs].append(read_seconds(args, procs, path))
            if args.against:
                others[procs].append(read_seconds(args, procs, path, args.against))
    baseline = statistics.median(cat)
    rows = [("cat FILE > /dev/null", cat)] + [("mpicg-solve read, P = %d" % p, reads[p])
                                              for p in args.procs]
    if args.against:
        rows += [("--against, P = %d" % p, others[p]) for p in args.procs]
    table("16000 x 16000 float32 .npy (%d bytes), %d rounds; ratio to cat" %
          (os.path.getsize(path), args.rounds), rows, baseline)
    for name, times in (("", reads), ("--against ", others)):
        if 1 in times and times[1]:
            one = statistics.median(times[1])
            for procs in args.procs:
                print("  %sP = %d: %.2f of its own P = 1 time" %
                      (name, procs, statistics.median(times[procs]) / one))
    print("# load average %s" % " ".join("%.1f" % load for load in os.getloadavg()))

    if args.mtx:
        general, symmetric = write_mtx(args.folder, 4000)
        for label, mtx in (("array general", general), ("array symmetric", symmetric)):
            cat_seconds(mtx)
            cat, reads = [], {1: [], 4: []}
            for _ in range(args.rounds):
                cat.append(cat_seconds(mtx))
                for procs in (1, 4):
                    reads[procs].append(read_seconds(args, procs, mtx))
            table("4000 x 4000 Matrix Market %s (%d bytes), %d rounds; ratio to cat" %
                  (label, os.path.getsize(mtx), args.rounds),
                  [("cat FILE > /dev/null", cat)] +
                  [("mpicg-solve read, P = %d" % p, reads[p]) for p in (1, 4)],
                  statistics.median(cat))


if __name__ == "__main__":
    main()
