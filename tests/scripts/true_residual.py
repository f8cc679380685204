#!/usr/bin/python3
"""The true residual of a solution mpicg-solve wrote, recomputed in float64
by NumPy from the system's files (or the drawn system rebuilt from its seed),
and the verdict held to it: a run that says converged (status 0) must have
a true residual that meets the rule it was asked, |b - A x| <= rtol |b| or
|b - A x|^2 < tolerance (or zero).

  true_residual.py --report REPORT.json --solution X.npy (--matrix A [--rhs B] | --drawn N SEED)

Prints the true relative residual; exits 1 naming the fault when a
converged report's does not meet its rule, or when the report's own
true_residual is not the recomputed one. As a module: system, judge.
Runs with Debian's /usr/bin/python3 (python3-numpy; python3-scipy for .mtx).
"""
import argparse
import json
import sys

import numpy


def load_matrix(path):
    """A file's matrix as mpicg-solve holds it: float32 values, in float64."""
    if path.endswith(".npy"):
        a = numpy.load(path)
    else:
        import scipy.io
        a = scipy.io.mmread(path)
        if hasattr(a, "toarray"):
            a = a.toarray()
    return numpy.asarray(a, dtype=numpy.float32).astype(numpy.float64)


def system(matrix, rhs=None):
    """(A, b) in float64 from the files; without rhs b = A 1 rounded to
    float32, as mpicg-solve forms it."""
    a = load_matrix(matrix)
    if rhs is None:
        b = (a @ numpy.ones(a.shape[0])).astype(numpy.float32).astype(numpy.float64)
    else:
        b = load_matrix(rhs).reshape(-1)
    return a, b


def judge(report, a, b, x):
    """(true relative residual or None for b = 0, [faults])."""
    x = numpy.asarray(x, dtype=numpy.float64)
    residual = numpy.linalg.norm(b - a @ x)
    norm_b = numpy.linalg.norm(b)
    relative = residual / norm_b if norm_b > 0 else None
    faults = []
    if report["converged"]:
        rtol, tolerance = report["rtol"], report["tolerance"]
        met = residual == 0 or residual ** 2 < tolerance or (rtol is not None and residual <= rtol * norm_b)
        if not met:
            faults.append("converged, but the true residual recomputed by NumPy is %.6e (relative "
                          "%s): it meets neither tolerance %g nor rtol %s" %
                          (residual, relative, tolerance, rtol))
    reported = report["true_residual"]
    # The report's residual is each component rounded to float32 once.
    if reported is None or abs(reported - residual) > 1e-6 * residual + 1e-30:
        faults.append("the report's true_residual %s, recomputed %.9e" % (reported, residual))
    return relative, faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--report", required=True)
    parser.add_argument("--solution", required=True)
    parser.add_argument("--matrix")
    parser.add_argument("--rhs")
    parser.add_argument("--drawn", nargs=2, type=int)
    args = parser.parse_args()
    report = json.load(open(args.report))
    if args.drawn:
        sys.path.insert(0, __file__.rsplit("/", 1)[0])
        from check_solve import drawn_system
        a32, b32 = drawn_system(*args.drawn)
        a, b = a32.astype(numpy.float64), b32.astype(numpy.float64)
    else:
        a, b = system(args.matrix, args.rhs)
    relative, faults = judge(report, a, b, numpy.load(args.solution))
    print("true_residual: %s, true relative residual %s (NumPy, float64)" % (report["reason"], relative))
    for fault in faults:
        print("true_residual: FAILED: " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
