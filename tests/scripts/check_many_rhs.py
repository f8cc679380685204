#!/usr/bin/python3
"""mpicg-solve with k right-hand sides at once, end to end.

    check_many_rhs.py files|drawn|preconditioners|usage|memory --solve MPICG_SOLVE [--procs P ...] -- LAUNCHER... -n @PROCS@

Runs with Debian's /usr/bin/python3 (python3-numpy, python3-scipy).

files: NumPy writes an SPD A and an n x k B whose columns take the loop down
its paths (converged, b = 0, stagnation after replacements, the cap) as
float32 and float64 .npy and as a Matrix Market array; at every P given,
--rhs B gives an (n, k) float32 .npy (and the same values as an n x k .mtx)
whose column c has the bits of the solution mpicg-solve writes for column c
alone, the report's column c the facts of that solve's report, the status 0
only where every column converged (3 otherwise), and every converged
column's true residual, recomputed by NumPy, within its rule. A 1-D b, and
an (n, 1) array, stay one column: the single solve's report and a 1-D x.

In double and mixed precision (rows of the same table) X is float64, each
column the bits of its solve alone in that precision: B as float64 (.npy and
a Matrix Market array of every double's digits) and float32 (widened
exactly).

drawn: --size N --seed S --rhs-count K, in each precision: column 0 is the
single solve of the seed S bit for bit; column c solves A x = b with A of
the seed S and b the one mpicg draws for the seed S + c (rebuilt here from
the generator), its true residual within the rule; the same bytes at every P.

preconditioners: nine columns under none, jacobi, block-jacobi and
pivoted-cholesky, in single precision on a float32 A and in double and
mixed precision on a float64 A and B (mixed precision's A_lo not zero); at
every P given, each column the bits and the report of its solve alone at
the first P.

usage: the refusals of the new options, one line each, status 2.

memory: k columns past a bound of the address space refused from the sizes
alone, one line, status 1; one column of the same size solved.
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile

import numpy
import scipy.io

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import true_residual  # noqa: E402
from check_solve import Lcg, drawn_system  # noqa: E402

N = 60  # not a multiple of 3 or 4: the blocks differ in size

# The facts a column's entry shares with the single solve's report.
COLUMN_KEYS = ["iterations", "converged", "reason", "residual_norm2", "rhs_norm", "true_residual",
               "recursive_residual", "relative_residual", "replacements", "breakdown"]


def launch(args, procs, command):
    launcher = [word.replace("@PROCS@", str(procs)) for word in args.launcher]
    return subprocess.run(launcher + [args.solve] + command, capture_output=True, text=True,
                          timeout=300)


def fail(text):
    print("check_many_rhs: " + text, file=sys.stderr)
    sys.exit(1)


def solved(args, procs, command, statuses=(0, 3)):
    run = launch(args, procs, command + ["--json", "-"])
    if run.returncode not in statuses:
        fail("%s at P = %d: status %d, %s" % (" ".join(command), procs, run.returncode,
                                              run.stderr.strip()))
    return run.returncode, json.loads(run.stdout)


def bits(x):
    """The bits of x as it is: float64 as uint64, anything else as float32."""
    if numpy.asarray(x).dtype == numpy.float64:
        return numpy.ascontiguousarray(x).view(numpy.uint64)
    return numpy.ascontiguousarray(x, dtype=numpy.float32).view(numpy.uint32)


def judge(column, report, a, b, x):
    """true_residual.judge on a float32 x; on a float64 one (double and mixed
    precision) the residual recomputed in long double, and taken as met or
    as the report's within what the solve's own double products may round
    (n ulps of |A| |x| in every row)."""
    column = dict(column, rtol=report["rtol"], tolerance=report["tolerance"])
    if x.dtype != numpy.float64:
        return true_residual.judge(column, a, b, x)[1]
    wide = numpy.longdouble
    residual = float(numpy.linalg.norm((b.astype(wide) - a.astype(wide) @ x.astype(wide))
                                       .astype(numpy.float64)))
    slack = a.shape[0] * numpy.finfo(numpy.float64).eps * float(
        numpy.linalg.norm(numpy.abs(a) @ numpy.abs(x)))
    norm_b = numpy.linalg.norm(b)
    faults = []
    rtol, tolerance = column["rtol"], column["tolerance"]
    if column["converged"] and not (residual ** 2 < tolerance or
                                    (rtol is not None and residual <= rtol * norm_b + slack)):
        faults.append("converged, but the true residual recomputed is %.6e against |b| %.6e" %
                      (residual, norm_b))
    if abs(column["true_residual"] - residual) > 1e-6 * residual + slack:
        faults.append("the report's true_residual %s, recomputed %.9e" %
                      (column["true_residual"], residual))
    return faults


def solution_dtype(precision):
    return numpy.float32 if precision == "single" else numpy.float64


def spd_of_condition(n, condition, seed):
    """Q diag(1 .. condition, geometric) Q^T, exactly symmetric in float32."""
    rng = numpy.random.default_rng(seed)
    q, _ = numpy.linalg.qr(rng.standard_normal((n, n)))
    a = ((q * numpy.geomspace(1.0, condition, n)) @ q.T).astype(numpy.float32)
    return numpy.triu(a) + numpy.triu(a, 1).T


def right_hand_sides(a, seed):
    """Columns of several kinds: random, zero, A 1, huge, tiny, a unit vector."""
    rng = numpy.random.default_rng(seed)
    n = a.shape[0]
    b = numpy.empty((n, 6))
    b[:, 0] = rng.standard_normal(n)
    b[:, 1] = 0.0
    b[:, 2] = a.astype(numpy.float64) @ numpy.ones(n)
    b[:, 3] = rng.standard_normal(n) * 1e30
    b[:, 4] = rng.standard_normal(n) * 1e-30
    b[:, 5] = numpy.eye(n)[7]
    return b


# ---------------------------------------------------------------- files
def files(args):
    folder = tempfile.mkdtemp(prefix="mpicg-many-rhs-")
    try:
        path = lambda name: os.path.join(folder, name)  # noqa: E731
        # Condition 1e5 at rtol 1e-5: some columns stop on stagnation after
        # replacements, others converge; the cap of 60 stops others early;
        # at rtol 1e-3 every column converges.
        a = spd_of_condition(N, 1e5, 4)
        numpy.save(path("A.npy"), a)
        b = right_hand_sides(a, 5)
        k = b.shape[1]
        numpy.save(path("B64.npy"), b)
        b32 = b.astype(numpy.float32)
        numpy.save(path("B32.npy"), b32)
        scipy.io.mmwrite(path("B.mtx"), b32)
        # Every double's digits: the file reads back as B64 itself.
        scipy.io.mmwrite(path("B64.mtx"), b, precision=17)
        for c in range(k):
            numpy.save(path("b%d.npy" % c), b32[:, c])
            numpy.save(path("b64_%d.npy" % c), b[:, c])
        a64 = a.astype(numpy.float64)
        # Each column alone from the file of its values: float32 for B32 and
        # B.mtx (whose text reads back as those floats), float64 for B64.
        alone_file = {"B32.npy": "b%d.npy", "B.mtx": "b%d.npy", "B64.npy": "b64_%d.npy",
                      "B64.mtx": "b64_%d.npy"}
        for settings, forms in ((["--rtol", "1e-5", "--max-iterations", "5000"],
                                 ("B32.npy", "B64.npy", "B.mtx")),
                                (["--rtol", "1e-5", "--max-iterations", "60"], ("B32.npy",)),
                                (["--rtol", "1e-3"], ("B32.npy",)),
                                (["--tolerance", "1e-8", "--dot", "blocked"], ("B32.npy",)),
                                (["--precision", "double", "--rtol", "1e-10", "--max-iterations",
                                  "5000"], ("B64.npy", "B64.mtx", "B32.npy")),
                                (["--precision", "double", "--rtol", "1e-12", "--max-iterations",
                                  "25", "--dot", "blocked"], ("B64.npy",)),
                                (["--precision", "mixed", "--rtol", "1e-10", "--max-iterations",
                                  "5000"], ("B64.npy", "B32.npy")),
                                (["--precision", "mixed", "--rtol", "1e-12", "--max-iterations",
                                  "40"], ("B64.npy",))):
            what = " ".join(settings)
            precision = settings[1] if settings[0] == "--precision" else "single"
            for procs in args.procs:
                # Blocked sums depend on the process count: each column alone
                # at the same count.
                alone = {}
                for pattern in sorted(set(alone_file[rhs] for rhs in forms)):
                    alone[pattern] = []
                    for c in range(k):
                        status, report = solved(args, procs,
                                                ["--matrix", path("A.npy"), "--rhs",
                                                 path(pattern % c), "--solution",
                                                 path("x%d.npy" % c)] + settings)
                        alone[pattern].append((status, report, numpy.load(path("x%d.npy" % c))))
                for rhs in forms:
                    alone_rhs = alone[alone_file[rhs]]
                    reasons = [report["reason"] for _, report, _ in alone_rhs]
                    # Single precision rounds a float64 B to float32 as it reads it.
                    wide_b = rhs.startswith("B64") and precision != "single"
                    b_rhs = b if wide_b else b32.astype(numpy.float64)
                    case = "%s, %s at P = %d" % (rhs, what, procs)
                    status, report = solved(args, procs, ["--matrix", path("A.npy"), "--rhs",
                                                          path(rhs), "--solution", path("X.npy")]
                                            + settings)
                    x = numpy.load(path("X.npy"))
                    if x.shape != (N, k) or x.dtype != solution_dtype(precision):
                        fail("%s: X of shape %s, dtype %s" % (case, x.shape, x.dtype))
                    if report["rhs_count"] != k or len(report["columns"]) != k:
                        fail("%s: the report holds %s columns" % (case, report.get("rhs_count")))
                    if report["precision"] != precision:
                        fail("%s: the report's precision is %s" % (case, report["precision"]))
                    converted = rhs == "B64.npy" and precision == "single"
                    if report["input"]["rhs_converted"] != converted:
                        fail("%s: rhs_converted %s" % (case, report["input"]["rhs_converted"]))
                    for c in range(k):
                        _, single, xc = alone_rhs[c]
                        column = report["columns"][c]
                        if not numpy.array_equal(bits(x[:, c]), bits(xc)):
                            fail("%s: column %d differs from its solve alone in %d elements" %
                                 (case, c, int(numpy.sum(bits(x[:, c]) != bits(xc)))))
                        for key in COLUMN_KEYS + (["reliable_updates"] if precision == "mixed"
                                                  else []):
                            if column[key] != single[key]:
                                fail("%s: column %d's %s is %s, alone %s" %
                                     (case, c, key, column[key], single[key]))
                        faults = judge(column, report, a64, b_rhs[:, c], x[:, c])
                        if faults:
                            fail("%s: column %d: %s" % (case, c, "; ".join(faults)))
                    every = all(column["converged"] for column in report["columns"])
                    if status != (0 if every else 3) or report["converged"] != every:
                        fail("%s: status %d, converged %s, with columns %s" %
                             (case, status, report["converged"], reasons))
                    if report["totals"]["converged"] != sum(r == "tolerance" for r in reasons):
                        fail("%s: totals %s" % (case, report["totals"]))
                    mtx = launch(args, procs, ["--matrix", path("A.npy"), "--rhs", path(rhs),
                                               "--solution", path("X.mtx")] + settings)
                    if mtx.returncode != status:
                        fail("%s: status %d with X.mtx" % (case, mtx.returncode))
                    if not numpy.array_equal(bits(scipy.io.mmread(path("X.mtx")).astype(x.dtype)), bits(x)):
                        fail("%s: X.mtx holds other values than X.npy" % case)
            print("%-44s columns %s: each the bits and the report of its solve alone at P = %s" %
                  (what, reasons, args.procs))

        # One column stays the single solve: a 1-D b and an (n, 1) array.
        numpy.save(path("b_column.npy"), b32[:, :1])
        for rhs in ("b0.npy", "b_column.npy"):
            status, report = solved(args, args.procs[-1], ["--matrix", path("A.npy"), "--rhs",
                                                          path(rhs), "--solution", path("x.npy"),
                                                          "--rtol", "1e-5"])
            if "columns" in report or "iterations" not in report:
                fail("%s: one right-hand side gave the report of several" % rhs)
            if numpy.load(path("x.npy")).shape != (N,):
                fail("%s: x of shape %s" % (rhs, numpy.load(path("x.npy")).shape))
        print("a 1-D b and an (n, 1) b: one column, the single solve's report and a 1-D x")
    finally:
        shutil.rmtree(folder)


# ---------------------------------------------------------------- preconditioners
# Each kind with settings that make it change the iteration on N rows:
# blocks of 7 rows (straddling the processes), a rank below N.
PRECONDITIONERS = [["none"], ["jacobi"], ["block-jacobi", "--block-size", "7"],
                   ["pivoted-cholesky", "--rank", "20"]]


def preconditioners(args):
    """Nine columns (from 8 on one or two processes the products walk the
    symmetric block) under every preconditioner: each column of the batched
    X at every P has the bits and the report of its solve alone at the first
    P, and its true residual, recomputed, within its rule; in single
    precision from float32 files, in double and mixed from float64 ones."""
    folder = tempfile.mkdtemp(prefix="mpicg-many-rhs-")
    try:
        path = lambda name: os.path.join(folder, name)  # noqa: E731
        a = spd_of_condition(N, 1e3, 6)
        # A varied diagonal, so that Jacobi is not a multiple of the identity.
        a[numpy.diag_indices(N)] *= numpy.float32(1) + numpy.arange(N, dtype=numpy.float32) % 5
        numpy.save(path("A.npy"), a)
        b64 = numpy.hstack([right_hand_sides(a, 7),
                            numpy.random.default_rng(8).standard_normal((N, 3))])
        b = b64.astype(numpy.float32)
        k = b.shape[1]
        numpy.save(path("B.npy"), b)
        numpy.save(path("B64.npy"), b64)
        # The same matrix in float64 with the values float32 cannot hold: a
        # tiny symmetric term beside the rounded one.
        a_wide = a.astype(numpy.float64) + 1e-9 * numpy.add.outer(numpy.arange(N), numpy.arange(N))
        numpy.save(path("A64.npy"), a_wide)
        for c in range(k):
            numpy.save(path("b%d.npy" % c), b[:, c])
            numpy.save(path("b64_%d.npy" % c), b64[:, c])
        rows = [("single", "A.npy", "B.npy", "b%d.npy", a.astype(numpy.float64),
                 b.astype(numpy.float64), ["--rtol", "1e-7", "--max-iterations", "400"]),
                ("double", "A64.npy", "B64.npy", "b64_%d.npy", a_wide, b64,
                 ["--precision", "double", "--rtol", "1e-11", "--max-iterations", "400"]),
                ("mixed", "A64.npy", "B64.npy", "b64_%d.npy", a_wide, b64,
                 ["--precision", "mixed", "--rtol", "1e-11", "--max-iterations", "400"])]
        for (precision, matrix, rhs, column_file, a64, b_all, settings), kind in (
                (row, kind) for row in rows for kind in PRECONDITIONERS):
            options = settings + ["--preconditioner"] + kind
            alone = []
            for c in range(k):
                _, report = solved(args, args.procs[0], ["--matrix", path(matrix), "--rhs",
                                                         path(column_file % c), "--solution",
                                                         path("x%d.npy" % c)] + options)
                alone.append((report, numpy.load(path("x%d.npy" % c))))
            for procs in args.procs:
                case = "%s --preconditioner %s at P = %d" % (precision, " ".join(kind), procs)
                status, report = solved(args, procs, ["--matrix", path(matrix), "--rhs",
                                                      path(rhs), "--solution", path("X.npy")]
                                        + options)
                x = numpy.load(path("X.npy"))
                if x.dtype != solution_dtype(precision):
                    fail("%s: X of dtype %s" % (case, x.dtype))
                if report["preconditioner"]["kind"] != kind[0]:
                    fail("%s: the report's preconditioner is %s" % (case, report["preconditioner"]))
                for c in range(k):
                    single, xc = alone[c]
                    if not numpy.array_equal(bits(x[:, c]), bits(xc)):
                        fail("%s: column %d differs from its solve alone at P = %d in %d elements" %
                             (case, c, args.procs[0], int(numpy.sum(bits(x[:, c]) != bits(xc)))))
                    for key in COLUMN_KEYS + (["reliable_updates"] if precision == "mixed" else []):
                        if report["columns"][c][key] != single[key]:
                            fail("%s: column %d's %s is %s, alone %s" %
                                 (case, c, key, report["columns"][c][key], single[key]))
                    faults = judge(report["columns"][c], report, a64, b_all[:, c], x[:, c])
                    if faults:
                        fail("%s: column %d: %s" % (case, c, "; ".join(faults)))
                if status != (0 if report["converged"] else 3):
                    fail("%s: status %d, converged %s" % (case, status, report["converged"]))
            print("%s --preconditioner %-26s %d columns %s: each the bits and the report of its "
                  "solve alone, at P = %s" % (precision, " ".join(kind), k,
                                        [report["columns"][c]["reason"] for c in range(k)],
                                        args.procs))
    finally:
        shutil.rmtree(folder)


# ---------------------------------------------------------------- drawn
def drawn_b(n, seed):
    """The b mpicg draws for a seed: one discarded draw, then n values."""
    lcg = Lcg(seed % 2**32)
    lcg.value()
    return numpy.array([lcg.value() for _ in range(n)], dtype=numpy.float32)


def drawn(args):
    folder = tempfile.mkdtemp(prefix="mpicg-many-rhs-")
    try:
        path = lambda name: os.path.join(folder, name)  # noqa: E731
        for n, seed, k, precision in ((100, 8, 5, "single"), (257, 4294967294, 4, "single"),
                                      (1, 3, 3, "single"), (100, 8, 5, "double"),
                                      (257, 4294967294, 4, "mixed"), (1, 3, 3, "double")):
            a, b0 = drawn_system(n, seed)
            a64 = a.astype(numpy.float64)
            given = ["--precision", precision, "--rtol", "1e-12"] if precision != "single" else []
            status0, single = solved(args, args.procs[0], ["--size", str(n), "--seed", str(seed),
                                                           "--solution", path("x.npy")] + given)
            x0 = numpy.load(path("x.npy"))
            first = None
            for procs in args.procs:
                case = "%s n %d seed %d K %d at P = %d" % (precision, n, seed, k, procs)
                status, report = solved(args, procs, ["--size", str(n), "--seed", str(seed),
                                                      "--rhs-count", str(k), "--solution",
                                                      path("X.npy")] + given)
                x = numpy.load(path("X.npy"))
                if x.shape != (n, k) or x.dtype != solution_dtype(precision):
                    fail("%s: X of shape %s, dtype %s" % (case, x.shape, x.dtype))
                if not numpy.array_equal(bits(x[:, 0]), bits(x0)):
                    fail("%s: column 0 is not the single solve of the seed" % case)
                for key in COLUMN_KEYS + (["reliable_updates"] if precision == "mixed" else []):
                    if report["columns"][0][key] != single[key]:
                        fail("%s: column 0's %s differs from the single solve's" % (case, key))
                for c in range(k):
                    b = drawn_b(n, seed + c)
                    norm = numpy.linalg.norm(b.astype(numpy.float64))
                    if abs(report["columns"][c]["rhs_norm"] - norm) > 1e-12 * norm:
                        fail("%s: column %d's |b| is %s, mpicg's b of seed %d has %s" %
                             (case, c, report["columns"][c]["rhs_norm"], seed + c, norm))
                    faults = judge(report["columns"][c], report, a64, b.astype(numpy.float64),
                                   x[:, c])
                    if faults:
                        fail("%s: column %d against mpicg's b of seed %d: %s" %
                             (case, c, seed + c, "; ".join(faults)))
                if first is None:
                    first = bits(x)
                elif not numpy.array_equal(first, bits(x)):
                    fail("%s: X differs from the one at P = %d" % (case, args.procs[0]))
                if status != (0 if report["converged"] else 3):
                    fail("%s: status %d" % (case, status))
            print("%s drawn n %d seed %d, %d columns: column 0 the single solve, column c mpicg's "
                  "b of seed %d + c, the same X at P = %s" % (precision, n, seed, k, seed,
                                                             args.procs))
    finally:
        shutil.rmtree(folder)


# ---------------------------------------------------------------- usage
USAGE_CASES = [
    (["--matrix", "A.npy", "--rhs-count", "2"], "--rhs-count draws right-hand sides: it goes with --size"),
    (["--size", "10", "--rhs-count", "0"], "'0' is not an integer from 1 to 65536"),
    (["--size", "10", "--rhs-count", "65537"], "'65537' is not an integer from 1 to 65536"),
    (["--size", "10", "--rhs-count", "two"], "'two' is not an integer from 1 to 65536"),
    (["--size", "2000000000", "--rhs-count", "2"],
     "--size 2000000000 with --rhs-count 2: more than 2147483647 values of x in all"),
    (["--size", "10", "--rhs-count", "3", "--storage", "triangle"],
     "--rhs-count 3 with --storage triangle: k right-hand sides are solved together with full "
     "storage only"),
]


def usage(args):
    folder = tempfile.mkdtemp(prefix="mpicg-many-rhs-")
    try:
        numpy.save(os.path.join(folder, "A.npy"), numpy.eye(4, dtype=numpy.float32))
        numpy.save(os.path.join(folder, "b.npy"), numpy.ones((4, 1), dtype=numpy.float32))
        refused(args, USAGE_CASES)
        # One right-hand side stays every precision's.
        for command in (["--matrix", os.path.join(folder, "A.npy"), "--rhs",
                         os.path.join(folder, "b.npy"), "--precision", "mixed"],
                        ["--size", "10", "--seed", "15", "--rhs-count", "1", "--precision",
                         "double"]):
            status, report = solved(args, args.procs[-1], command, statuses=(0,))
            if "columns" in report:
                fail("%s: the report of several right-hand sides" % " ".join(command))
    finally:
        shutil.rmtree(folder)
    print("usage: %d refusals, one line each, status 2; one column in double and mixed" %
          len(USAGE_CASES))


def memory(args):
    """Under 350 MB of address space a process cannot hold 60000 columns of
    1000 rows (the solutions and the gathered directions alone 480 MB),
    while one column of them solves: refused from the sizes before anything
    is allocated, one line naming the process, status 1."""
    bound = 350000 * 1024

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (bound, bound))

    for procs in args.procs:
        launcher = [word.replace("@PROCS@", str(procs)) for word in args.launcher]
        for count, status in (("1", 0), ("60000", 1)):
            command = launcher + [args.solve, "--size", "1000", "--seed", "3", "--rhs-count", count]
            run = subprocess.run(command, capture_output=True, text=True, timeout=300,
                                 preexec_fn=limit)
            lines = [line for line in run.stderr.splitlines() if line.startswith("mpicg-solve")]
            if run.returncode != status or (status == 1 and (
                    len(lines) != 1 or "cannot hold its block of" not in lines[0]
                    or "MB asked" not in lines[0])):
                fail("--rhs-count %s under 350 MB at P = %d: status %d, standard error %r" %
                     (count, procs, run.returncode, run.stderr))
    print("memory: 60000 columns of 1000 rows refused under 350 MB before the solve, one line, "
          "status 1, at P = %s" % args.procs)


def refused(args, cases):
    for command, message in cases:
        run = launch(args, args.procs[-1], command)
        # mpicg-solve's own lines (Open MPI's launcher adds a notice of its own).
        lines = [line for line in run.stderr.splitlines() if line.startswith("mpicg-solve")]
        if run.returncode != 2 or len(lines) != 1 or message not in lines[0]:
            fail("%s: status %d, standard error %r; expected status 2 and %r" %
                 (" ".join(command), run.returncode, run.stderr, message))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("part", choices=["files", "drawn", "preconditioners", "usage", "memory"])
    parser.add_argument("--solve", required=True)
    parser.add_argument("--procs", type=int, nargs="+", default=[1, 3, 4])
    parser.add_argument("launcher", nargs="+")
    args = parser.parse_args()
    args.solve = os.path.abspath(args.solve)
    {"files": files, "drawn": drawn, "preconditioners": preconditioners, "usage": usage,
     "memory": memory}[args.part](args)


if __name__ == "__main__":
    main()
