#!/usr/bin/python3
"""The verdict held to NumPy over the systems the tests and benchmarks
solve: mpicg-solve on each, over preconditioners, precisions, tolerances and
process counts; every solution's true residual recomputed in float64 by
NumPy from the files and the written solution (tests/scripts/true_residual.py),
and every status 0 whose true residual misses the rule it was asked listed.

  /usr/bin/python3 bench/sweep_true_residual.py --build build-release [--procs 1 4]
      [--rtols 1e-4,1e-6,1e-8,1e-10] [--large] [--work DIR] [--out FILE]

The systems, made by the tests' and benchmarks' own generators:
  interop_numpy.py    the own-system test's (n = 60, condition 40), every
                      row of its verdict table (the README's example, the
                      shared matrices, condition 1e5 and 1e7, the scale and
                      p.Ap edge cases, b = 0) with that row's own arguments
  check_precision.py  n = 60 (condition 1e3) and n = 97 (1e5) in float64,
                      the n = 40 float64 system of condition 1e7
  make_spd_system.py  the Python module's tests' system (n = 300)
  check_solve.py      drawn systems (--size, --seed) of 10, 257 and 1000
  check_kernel_system.py, precond_systems.py   the digits kernel
  make_precision_system.py   n = 2000 at condition 1e4 (the precision
                      benchmark's system, smaller), float64
  --large             the preconditioner benchmark's n = 16000 system, at
                      P = 4 only, rtol 1e-6 (1 GB, made once in --work)
Each file system runs with every preconditioner (none, jacobi,
block-jacobi of 128 rows, pivoted-cholesky of rank 100) in every precision
and storage (--storages; a combination mpicg-solve refuses is counted as
refused), at every rtol and every process count; the drawn ones unpreconditioned at their default tolerance
and the rtols. Prints a line a run and the summary; exits 1 when any status
0 misses its rule. Not a timing: it needs no lock, and takes minutes.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "tests", "scripts")
DATA = os.path.join(HERE, "..", "tests", "data")
sys.path.insert(0, SCRIPTS)
sys.path.insert(0, HERE)
import check_kernel_system  # noqa: E402
import check_precision  # noqa: E402
import interop_numpy  # noqa: E402
import true_residual  # noqa: E402

CAP = 5000
KINDS = [["--preconditioner", "none"], ["--preconditioner", "jacobi"],
         ["--preconditioner", "block-jacobi", "--block-size", "128"],
         ["--preconditioner", "pivoted-cholesky", "--rank", "100"]]


def configurations(storages):
    for storage in storages:
        for precision in ("single", "mixed", "double"):
            for kind in KINDS:
                yield ["--storage", storage, "--precision", precision] + kind


def file_systems(work):
    """(name, matrix path, rhs path or None, [argument lists of its own] or None)."""
    systems = []

    def write(name, a, b, dtype=np.float32):
        matrix = os.path.join(work, name + "_A.npy")
        np.save(matrix, np.asarray(a, dtype=dtype))
        rhs = None
        if b is not None:
            rhs = os.path.join(work, name + "_b.npy")
            np.save(rhs, np.asarray(b, dtype=dtype))
        return matrix, rhs

    a, b = interop_numpy.spd_system(interop_numpy.N)
    systems.append(("own system n=60", *write("own60", a, b), None))
    files = set()
    for i, (name, made, arguments, _status, _reasons, _text) in enumerate(interop_numpy.VERDICT_CASES):
        if name.startswith(("condition 40", "README's example, capped")):
            continue  # the own system's, the README example's again
        if isinstance(made, str):
            # tests/data: each matrix once, over the whole sweep
            if made not in files:
                files.add(made)
                systems.append(("tests/data/" + made, os.path.join(DATA, made), None, None))
            continue
        a, b = made()
        matrix, rhs = write("verdict%d" % i, a, b)
        # The edge cases with their own arguments; the others over the sweep.
        edge = name.startswith(("|b|^2", "A = I", "b = 0", "p.Ap"))
        own = [arguments + (["--preconditioner", "none"] if "--preconditioner" not in arguments else [])]
        systems.append(("verdict: " + name, matrix, rhs, own if edge else None))
    for n, condition, seed in ((60, 1e3, 1), (97, 1e5, 2)):
        a = check_precision.spd(n, condition, seed)
        b = np.random.default_rng(seed + 10).standard_normal(n)
        systems.append(("precision model n=%d cond %g" % (n, condition),
                        *write("prec%d" % n, a, b, np.float64), None))
    a = check_precision.spd(40, 1e7, 7)
    b = a @ np.random.default_rng(8).standard_normal(40)
    systems.append(("precision rounding n=40 cond 1e7", *write("round40", a, b, np.float64), None))
    matrix, rhs = os.path.join(work, "module_A.npy"), os.path.join(work, "module_b.npy")
    subprocess.run([sys.executable, os.path.join(SCRIPTS, "make_spd_system.py"), "300", "7", matrix, rhs],
                   check=True)
    systems.append(("Python module tests' n=300", matrix, rhs, None))
    a, b = check_kernel_system.kernel_system()
    systems.append(("digits kernel", *write("digits", a, b), None))
    matrix, rhs = os.path.join(work, "precision2000_A.npy"), os.path.join(work, "precision2000_b.npy")
    if not os.path.exists(rhs):
        subprocess.run([sys.executable, os.path.join(HERE, "make_precision_system.py"), "2000", "5", "1e4",
                        matrix, rhs], check=True)
    systems.append(("precision benchmark's system, n=2000", matrix, rhs, None))
    return systems


def solve(args, procs, arguments, x_path, report_path):
    for path in (x_path, report_path):
        if os.path.exists(path):
            os.remove(path)
    command = ["mpiexec.mpich", "-n", str(procs), os.path.join(args.build, "mpicg-solve")] + arguments + [
        "--solution", x_path, "--json", report_path]
    run = subprocess.run(command, capture_output=True, text=True, timeout=900)
    report = json.load(open(report_path)) if os.path.exists(report_path) else None
    return run.returncode, report


def held_system(matrix, rhs):
    """(A, b) in float64 as single precision holds them (the file's values
    rounded to float32, b = A 1 rounded to float32 without --rhs) and as
    double and mixed precision do (the file's own values, b = A 1 in
    double)."""
    def wide(path):
        if path.endswith(".npy"):
            return np.load(path).astype(np.float64)
        import scipy.io
        values = scipy.io.mmread(path)
        return np.asarray(values.toarray() if hasattr(values, "toarray") else values, dtype=np.float64)

    a = wide(matrix)
    b = a @ np.ones(a.shape[0]) if rhs is None else wide(rhs).reshape(-1)
    return {"single": true_residual.system(matrix, rhs), "wide": (a, b)}


class Tally:
    def __init__(self):
        self.runs = self.converged = self.refused = 0
        self.worst = (0.0, "")
        self.faults = []
        self.mismatches = []

    def add(self, what, status, report, systems, x):
        """One run: the rule its report asked, met or not by NumPy's true
        residual of the written x against the system that precision held."""
        self.runs += 1
        if report is None or x is None:
            self.refused += 1  # refused before solving: a bad file, a preconditioner refused
            print("%-80s status %d, no solution" % (what, status))
            return
        a, b = systems["single" if report["precision"] == "single" else "wide"]
        x = np.asarray(x, dtype=np.float64)
        residual = float(np.linalg.norm(b - a @ x))
        norm_b = float(np.linalg.norm(b))
        relative = residual / norm_b if norm_b > 0 else None
        rtol, tolerance = report["rtol"], report["tolerance"]
        met = residual == 0 or residual**2 < tolerance or (rtol is not None and residual <= rtol * norm_b)
        if status == 0:
            self.converged += 1
            if not met:
                self.faults.append("%s: status 0, true residual %.6e (relative %s), rtol %s, tolerance %g" %
                                   (what, residual, relative, rtol, tolerance))
            if rtol is not None and relative is not None and relative / rtol > self.worst[0]:
                self.worst = (relative / rtol, what)
        # The report's own true residual, of the written x: both formed in
        # double, they differ by the products' rounding (mixed: A as two floats).
        rounding = 1e-6 * residual + 1e-13 * float(np.linalg.norm(np.abs(a) @ np.abs(x)))
        if np.isfinite(residual) and not abs(report["true_residual"] - residual) <= rounding:
            self.mismatches.append("%s: the report's true residual %.9e, NumPy's %.9e" %
                                   (what, report["true_residual"], residual))
        print("%-80s status %d %-13s %5d it. true rel. %s%s" % (
            what, status, report["reason"], report["iterations"],
            "%.3e" % relative if relative is not None else "- (b = 0)",
            "  FAULT" if status == 0 and not met else ""), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build-release"))
    parser.add_argument("--procs", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--rtols", default="1e-4,1e-6,1e-8,1e-10")
    parser.add_argument("--large", action="store_true")
    parser.add_argument("--work", default="")
    parser.add_argument("--storages", default="full,triangle",
                        help="storages to run (a combination mpicg-solve refuses counts as refused)")
    args = parser.parse_args()
    storages = args.storages.split(",")
    rtols = [float(r) for r in args.rtols.split(",")]
    work = args.work or tempfile.mkdtemp(prefix="mpicg-sweep-")
    os.makedirs(work, exist_ok=True)
    x_path, report_path = os.path.join(work, "x.npy"), os.path.join(work, "r.json")
    tally = Tally()
    started = time.time()
    for name, matrix, rhs, own in file_systems(work):
        systems = held_system(matrix, rhs)
        for procs in args.procs:
            plans = own if own is not None else [
                c + ["--rtol", "%g" % r, "--max-iterations", str(CAP)] for c in configurations(storages) for r in rtols]
            for plan in plans:
                arguments = ["--matrix", matrix] + (["--rhs", rhs] if rhs else []) + plan
                status, report = solve(args, procs, arguments, x_path, report_path)
                x = np.load(x_path) if os.path.exists(x_path) and report is not None else None
                tally.add("P=%d %s [%s]" % (procs, name, " ".join(plan)), status, report, systems, x)
    from check_solve import drawn_system
    for n, seed in ((10, 42), (257, 3), (1000, 53)):
        a32, b32 = drawn_system(n, seed)
        drawn = (a32.astype(np.float64), b32.astype(np.float64))
        systems = {"single": drawn, "wide": drawn}
        for procs in args.procs:
            for storage, precision in [(s, p) for s in storages for p in ("single", "double", "mixed")]:
                for extra in [[]] + [["--rtol", "%g" % r, "--max-iterations", str(CAP)] for r in rtols]:
                    plan = ["--size", str(n), "--seed", str(seed), "--storage", storage,
                            "--precision", precision] + extra
                    status, report = solve(args, procs, plan, x_path, report_path)
                    x = np.load(x_path) if os.path.exists(x_path) and report is not None else None
                    tally.add("P=%d drawn [%s]" % (procs, " ".join(plan)), status, report, systems, x)
    if args.large:
        sys.path.insert(0, HERE)
        import run_precond_bench
        large = os.path.join(args.build, "precond-bench")
        os.makedirs(large, exist_ok=True)
        matrix, rhs = run_precond_bench.ensure_files("spd16000", large)
        systems = held_system(matrix, rhs)
        for plan in [["--precision", "single"] + k for k in KINDS] + \
                    [["--precision", "mixed", "--preconditioner", "jacobi"]] + \
                    [["--storage", "triangle", "--precision", "single"] + k for k in KINDS[1:3]]:
            plan = plan + ["--rtol", "1e-6", "--max-iterations", str(CAP)]
            status, report = solve(args, 4, ["--matrix", matrix, "--rhs", rhs] + plan, x_path, report_path)
            x = np.load(x_path) if os.path.exists(x_path) and report is not None else None
            tally.add("P=4 generated n=16000 [%s]" % " ".join(plan), status, report, systems, x)
    print()
    print("%d runs, %d status 0, %d refused before solving; %.0f s" %
          (tally.runs, tally.converged, tally.refused, time.time() - started))
    print("largest true relative residual / rtol among status 0: %.3f (%s)" % tally.worst)
    print("status 0 whose true residual misses the rule asked: %d" % len(tally.faults))
    for fault in tally.faults:
        print("  " + fault)
    print("reports whose true residual is not NumPy's of the written x: %d" % len(tally.mismatches))
    for mismatch in tally.mismatches:
        print("  " + mismatch)
    return 1 if tally.faults else 0


if __name__ == "__main__":
    sys.exit(main())
