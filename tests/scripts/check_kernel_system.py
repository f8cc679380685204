#!/usr/bin/python3
"""mpicg-solve on a Gaussian-kernel system, the dense SPD system of kernel
regression and Gaussian processes: scikit-learn's handwritten digits
(python3-sklearn), 1797 images of 64 pixels scaled to [0, 1], the kernel
exp(-|xi - xj|^2 / (2 * 3^2)) with the ridge 1e-4 on its diagonal, b = 1
for the images of one digit and 0 for the others; written as float32 .npy.

    check_kernel_system.py --solve MPICG_SOLVE [--procs P ...] -- LAUNCHER... -n @PROCS@

At every P, mpicg-solve solves it to rtol 1e-4 with Jacobi and with pivoted
Cholesky of rank 100, the ridge chosen and the kernel's own 1e-4 given. Each
must end with status 0 and a true residual, recomputed in float64 by NumPy
from the files and the written solution, within the rtol
(true_residual.py); pivoted Cholesky must take at most a quarter of
Jacobi's iterations (the kernel's diagonal is constant: Jacobi changes
nothing there); and each preconditioner must give the same x, bit for bit,
at every P (the diagonal's ties decide the pivots). Exits 77, which the
test takes as skipped, where scikit-learn is not installed.

Runs with Debian's /usr/bin/python3 (python3-numpy, python3-sklearn).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import true_residual  # noqa: E402

SKIPPED = 77
RTOL = 1e-4
CAP = 10000
DIGIT = 1
RUNS = [
    ("jacobi", ["--preconditioner", "jacobi"]),
    ("pivoted-cholesky, rank 100, ridge chosen", ["--preconditioner", "pivoted-cholesky", "--rank", "100"]),
    ("pivoted-cholesky, rank 100, ridge 1e-4",
     ["--preconditioner", "pivoted-cholesky", "--rank", "100", "--ridge", "1e-4"]),
]


def kernel_system(length_scale=3.0, ridge=1e-4):
    """(A, b) in float64: the digits' Gaussian kernel plus ridge I, exactly
    symmetric, and b for one digit."""
    from sklearn.datasets import load_digits

    images, labels = load_digits(return_X_y=True)
    x = images / 16.0
    squares = (x * x).sum(axis=1)
    distances2 = numpy.maximum(squares[:, None] + squares[None, :] - 2.0 * x @ x.T, 0.0)
    a = numpy.exp(-distances2 / (2.0 * length_scale**2))
    a = (a + a.T) / 2 + ridge * numpy.eye(len(labels))
    return a, (labels == DIGIT).astype(numpy.float64)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--solve", required=True)
    parser.add_argument("--procs", type=int, nargs="+", default=[2, 3, 4])
    parser.add_argument("launcher", nargs="+")
    args = parser.parse_args()
    try:
        import sklearn  # noqa: F401
    except ImportError:
        print("check_kernel_system: SKIPPED: scikit-learn is not installed (Debian: python3-sklearn, "
              "which scripts/install-deps.sh installs); the digits data set comes from it")
        return SKIPPED

    folder = tempfile.mkdtemp(prefix="mpicg-kernel-")
    failures = []
    try:
        a, b = kernel_system()
        matrix, rhs = os.path.join(folder, "A.npy"), os.path.join(folder, "b.npy")
        numpy.save(matrix, a.astype(numpy.float32))
        numpy.save(rhs, b.astype(numpy.float32))
        a_read, b_read = true_residual.system(matrix, rhs)
        bits = {}
        for procs in args.procs:
            launcher = [word.replace("@PROCS@", str(procs)) for word in args.launcher]
            iterations = {}
            for name, arguments in RUNS:
                x_path, report_path = os.path.join(folder, "x.npy"), os.path.join(folder, "r.json")
                for path in (x_path, report_path):
                    if os.path.exists(path):
                        os.remove(path)
                run = subprocess.run(launcher + [args.solve, "--matrix", matrix, "--rhs", rhs, "--rtol", str(RTOL),
                                                 "--max-iterations", str(CAP), "--solution", x_path, "--json",
                                                 report_path] + arguments,
                                     capture_output=True, text=True, timeout=300)
                what = "P = %d, %s" % (procs, name)
                if not (os.path.exists(report_path) and os.path.exists(x_path)):
                    failures.append("%s: status %d, no report or no solution: %s" %
                                    (what, run.returncode, run.stderr[-400:]))
                    continue
                report = json.load(open(report_path))
                x = numpy.load(x_path)
                relative, faults = true_residual.judge(report, a_read, b_read, x)
                failures += ["%s: %s" % (what, fault) for fault in faults]
                if run.returncode != 0 or not report["converged"]:
                    failures.append("%s: status %d, %s after %d iterations, true relative residual %.3e" %
                                    (what, run.returncode, report["reason"], report["iterations"], relative))
                iterations[name] = report["iterations"]
                bits.setdefault(name, {})[procs] = x.tobytes()
                print("P = %d  %-42s status %d  %-9s %5d iterations  true relative residual %.3e  %s" %
                      (procs, name, run.returncode, report["reason"], report["iterations"], relative,
                       "(ridge %.4g)" % report["preconditioner"]["ridge"] if report["preconditioner"]["ridge"]
                       else ""))
            for name in iterations:
                if name != "jacobi" and "jacobi" in iterations and not 4 * iterations[name] <= iterations["jacobi"]:
                    failures.append("P = %d, %s: %d iterations, more than a quarter of Jacobi's %d" %
                                    (procs, name, iterations[name], iterations["jacobi"]))
        for name, by_procs in bits.items():
            first = args.procs[0]
            for procs, x in by_procs.items():
                if first in by_procs and x != by_procs[first]:
                    failures.append("%s: x at P = %d differs from x at P = %d" % (name, procs, first))
    finally:
        shutil.rmtree(folder)
    for failure in failures:
        print("check_kernel_system: FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
