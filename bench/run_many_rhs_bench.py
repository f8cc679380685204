#!/usr/bin/python3
"""k right-hand sides at once, side by side in one run: mpicg-solve's batched
solve, k separate mpicg-solve solves, SciPy's cg column by column and the
batched OpenBLAS peer (peer_sgemm_cg), for every k and process count.

    bench/run_many_rhs_bench.py BUILD [--n 16000] [--seed 15] [--procs 1 2 4 8]
                                [--ks 1 2 4 8 16] [--reps 5] [--out bench/results]
    bench/run_many_rhs_bench.py BUILD --summarize RUN1/many_rhs.csv RUN2/many_rhs.csv ...

BUILD is a build tree with mpicg-solve, bench/write_drawn_system and
bench/peer_sgemm_cg (a Release build: cmake --preset release). The system
is the one mpicg-solve draws for the seed (write_drawn_system: A.npy and the
right-hand sides of --rhs-count, B.npy), written once into a temporary
folder, so that every program solves the same values; the default seed 15
draws a positive-definite A (mpicg's row 0 keeps its drawn diagonal, which
for some seeds, 12345 among them, leaves A indefinite and the verdict stops
on a breakdown). Every program runs plain CG from x = 0 with mpicg's
tolerance (squared residual norm below 1e-4) and cap (100): mpicg-solve
with --preconditioner none.

In every repetition, for every P in turn, each of these runs once (in this
order, so that the machine's moods fall on all of them alike):
  - mpicg-solve --matrix A.npy --rhs Bk.npy on P processes for every k (k =
    1: the 1-D b of column 0, the single solve);
  - mpicg-solve on P processes for each of the columns alone: k separate
    solves are the first k of them;
  - peer_sgemm_cg with P threads for every k (one solve after one warm-up);
  - scipy_cg_columns.py on all columns with OPENBLAS_NUM_THREADS=P: SciPy
    for k columns is the sum of its first k.
Time to solution is the solve's own time: mpicg-solve's times.solve (the
loop, from the first residual to x gathered on every process, its verdict's
checks included, the slowest process), the peers' own clocks around their
solves; reading the files is left out everywhere. Time per iteration is
that time over the passes over A (mpicg-solve's products, the peer's sgemm
calls, SciPy's iterations plus its first residual). Medians over the
repetitions are written to OUT/many_rhs.md, every measurement to
OUT/many_rhs.csv. Every mpicg-solve run must end with status 0 (each column
converged by its true residual), the peers' true relative residuals are
written beside their times.
"""
import argparse
import csv
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy


def run(command, env=None):
    started = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=1800)
    return done, time.perf_counter() - started


def fail(text):
    print("run_many_rhs_bench: " + text, file=sys.stderr)
    sys.exit(1)


def mpicg_solve(args, procs, rhs, folder):
    command = [args.mpiexec, "-n", str(procs), args.solve, "--matrix", os.path.join(folder, "A.npy"),
               "--rhs", os.path.join(folder, rhs), "--preconditioner", "none", "--json", "-"]
    done, wall = run(command)
    if done.returncode != 0:
        fail("%s: status %d, %s" % (" ".join(command), done.returncode, done.stderr.strip()))
    report = json.loads(done.stdout)
    if "columns" in report:
        passes = report["totals"]["products"]
        iterations = report["totals"]["most_iterations"]
    else:
        passes = report["iterations"] + 1
        iterations = report["iterations"]
    return {"seconds": report["times"]["solve"], "passes": passes, "iterations": iterations,
            "wall": wall, "residual": None}


def peer_sgemm(args, procs, k, folder):
    command = [args.peer, os.path.join(folder, "A.npy"), os.path.join(folder, "B.npy"), str(k),
               str(procs), "--reps", "1", "--warmup", "1", "--csv"]
    done, wall = run(command)
    if done.returncode != 0:
        fail("%s: status %d, %s" % (" ".join(command), done.returncode, done.stderr.strip()))
    fields = done.stdout.strip().split(",")
    return {"seconds": float(fields[6]), "passes": int(fields[4]), "iterations": int(fields[5]),
            "wall": wall, "residual": float(fields[10])}


def scipy_columns(args, procs, k, folder):
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(procs), OMP_NUM_THREADS=str(procs))
    command = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                            "scipy_cg_columns.py"),
               os.path.join(folder, "A.npy"), os.path.join(folder, "B.npy"), str(k)]
    done, _ = run(command, env)
    if done.returncode != 0:
        fail("scipy_cg_columns.py: status %d, %s" % (done.returncode, done.stderr.strip()))
    return json.loads(done.stdout)["columns"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--n", type=int, default=16000)
    parser.add_argument("--seed", type=int, default=15)
    parser.add_argument("--procs", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--ks", type=int, nargs="+", default=[1, 2, 4, 8, 16])
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      "results"))
    parser.add_argument("--mpiexec", default="mpiexec.mpich")
    parser.add_argument("--summarize", nargs="+", metavar="CSV",
                        help="no runs: the summary of the CSV files of earlier runs (one each P, "
                        "say, each run short), into OUT/many_rhs.md")
    args = parser.parse_args()
    if args.summarize:
        return summarize(args)
    args.solve = os.path.join(args.build, "mpicg-solve")
    args.peer = os.path.join(args.build, "bench", "peer_sgemm_cg")
    writer = os.path.join(args.build, "bench", "write_drawn_system")
    kmax = max(args.ks)

    folder = tempfile.mkdtemp(prefix="mpicg-many-rhs-bench-")
    rows = []
    try:
        done, _ = run([writer, str(args.n), str(args.seed), str(kmax), folder])
        if done.returncode != 0:
            fail("write_drawn_system: %s" % done.stderr.strip())
        B = numpy.load(os.path.join(folder, "B.npy"))
        for k in args.ks:
            numpy.save(os.path.join(folder, "B%d.npy" % k), B[:, :k] if k > 1 else B[:, 0])
        for c in range(kmax):
            numpy.save(os.path.join(folder, "b%d.npy" % c), B[:, c])
        for rep in range(args.reps):
            for procs in args.procs:
                for k in args.ks:
                    r = mpicg_solve(args, procs, "B%d.npy" % k, folder)
                    rows.append(dict(r, procs=procs, k=k, rep=rep, program="mpicg-solve batched"))
                alone = [mpicg_solve(args, procs, "b%d.npy" % c, folder) for c in range(kmax)]
                for k in args.ks:
                    rows.append({"procs": procs, "k": k, "rep": rep,
                                 "program": "mpicg-solve separate",
                                 "seconds": sum(a["seconds"] for a in alone[:k]),
                                 "passes": sum(a["passes"] for a in alone[:k]),
                                 "iterations": max(a["iterations"] for a in alone[:k]),
                                 "wall": sum(a["wall"] for a in alone[:k]), "residual": None})
                for k in args.ks:
                    r = peer_sgemm(args, procs, k, folder)
                    rows.append(dict(r, procs=procs, k=k, rep=rep, program="OpenBLAS sgemm batched"))
                columns = scipy_columns(args, procs, kmax, folder)
                for k in args.ks:
                    rows.append({"procs": procs, "k": k, "rep": rep, "program": "SciPy cg columns",
                                 "seconds": sum(c["seconds"] for c in columns[:k]),
                                 "passes": sum(c["iterations"] + 1 for c in columns[:k]),
                                 "iterations": max(c["iterations"] for c in columns[:k]),
                                 "wall": None,
                                 "residual": max(c["relative_residual"] for c in columns[:k])})
                print("rep %d P %d done" % (rep + 1, procs), flush=True)
    finally:
        shutil.rmtree(folder)

    os.makedirs(args.out, exist_ok=True)
    fields = ["procs", "k", "rep", "program", "seconds", "passes", "iterations", "wall", "residual"]
    with open(os.path.join(args.out, "many_rhs.csv"), "w", newline="") as f:
        writer_csv = csv.DictWriter(f, fieldnames=fields)
        writer_csv.writeheader()
        for row in rows:
            writer_csv.writerow({key: row[key] for key in fields})
    write_summary(args, rows)


def summarize(args):
    rows = []
    for run_index, path in enumerate(args.summarize):
        with open(path, newline="") as f:
            for row in csv.DictReader(f):
                for key in ("procs", "k", "rep", "passes", "iterations"):
                    row[key] = int(row[key])
                row["seconds"] = float(row["seconds"])
                row["rep"] += 1000 * run_index  # the repetitions of each run apart
                rows.append(row)
    args.procs = sorted({r["procs"] for r in rows})
    args.ks = sorted({r["k"] for r in rows})
    counts = sorted({len({r["rep"] for r in rows if r["procs"] == p}) for p in args.procs})
    args.reps = counts[0] if len(counts) == 1 else "%d to %d" % (counts[0], counts[-1])
    args.sources = args.summarize
    os.makedirs(args.out, exist_ok=True)
    write_summary(args, rows)


def paired_ratio(rows, procs, k):
    """The median over the repetitions of the batched k columns' time over
    the one column's of the same repetition (run seconds apart)."""
    batched = {r["rep"]: r["seconds"] for r in rows if r["procs"] == procs and r["k"] == k
               and r["program"] == "mpicg-solve batched"}
    one = {r["rep"]: r["seconds"] for r in rows if r["procs"] == procs and r["k"] == 1
           and r["program"] == "mpicg-solve batched"}
    return statistics.median(batched[rep] / one[rep] for rep in batched if rep in one)


def median_of(rows, procs, k, program, key):
    values = [r[key] for r in rows if r["procs"] == procs and r["k"] == k and r["program"] == program]
    return statistics.median(values)


def write_summary(args, rows):
    programs = ["mpicg-solve batched", "mpicg-solve separate", "OpenBLAS sgemm batched",
                "SciPy cg columns"]
    if getattr(args, "sources", None):
        made = "the summary of `%s`" % " ".join(args.sources)
    else:
        made = "`bench/run_many_rhs_bench.py %s --n %d --seed %d --procs %s --ks %s --reps %d`" % (
            args.build, args.n, args.seed, " ".join(map(str, args.procs)),
            " ".join(map(str, args.ks)), args.reps)
    lines = ["# k right-hand sides at once: medians of %s repetitions" % args.reps, "",
             "n = %d, the drawn system of seed %d and its --rhs-count columns; %s." %
             (args.n, args.seed, made), ""]
    lines += ["Time to solution (seconds) and per pass over A (milliseconds):", ""]
    lines.append("| P | k | " + " | ".join("%s s (ms/pass)" % p for p in programs) +
                 " | batched / one column | the same, paired | per pass, batched / OpenBLAS |")
    lines.append("|---" * (len(programs) + 5) + "|")
    for procs in args.procs:
        one = median_of(rows, procs, 1, "mpicg-solve batched", "seconds")
        for k in args.ks:
            cells = []
            per = {}
            for p in programs:
                seconds = median_of(rows, procs, k, p, "seconds")
                passes = median_of(rows, procs, k, p, "passes")
                per[p] = seconds / passes
                cells.append("%.3f (%.1f)" % (seconds, 1e3 * per[p]))
            batched = median_of(rows, procs, k, "mpicg-solve batched", "seconds")
            lines.append("| %d | %d | %s | %.2f | %.2f | %.2f |" %
                         (procs, k, " | ".join(cells), batched / one, paired_ratio(rows, procs, k),
                          per["mpicg-solve batched"] / per["OpenBLAS sgemm batched"]))
    with open(os.path.join(args.out, "many_rhs.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
