#!/usr/bin/python3
"""Float64 models of the preconditioned conjugate gradient: the iteration
counts each preconditioner of precond/ should give, in exact-enough
arithmetic, on the shared matrices and the digits kernel (and, with
--generated, the n = 16000 system; minutes and 4 GB).

  /usr/bin/python3 bench/precond_model.py [--rtol 1e-6] [--generated]

The iteration: x0 = 0, r = b, z = M^-1 r, p = z; per iteration
alpha = r.z / p.Ap, x += alpha p, r -= alpha Ap, then the stop when the TRUE
relative residual |b - A x| / |b| (recomputed) is at most rtol; else
z = M^-1 r, beta = r.z_new / r.z, p = z + beta p. An iteration count is the
number of products A p made.
"""
import argparse
import sys
import time

import numpy as np

import precond_systems as ps


def pcg(A, b, apply_m, rtol, cap):
    x = np.zeros_like(b)
    r = b.copy()
    z = apply_m(r)
    p = z.copy()
    rz = r @ z
    norm_b = np.linalg.norm(b)
    for k in range(1, cap + 1):
        Ap = A @ p
        alpha = rz / (p @ Ap)
        x += alpha * p
        r -= alpha * Ap
        true = np.linalg.norm(b - A @ x) / norm_b
        if true <= rtol:
            return k, true
        z = apply_m(r)
        rz_next = r @ z
        p = z + (rz_next / rz) * p
        rz = rz_next
    return -1, np.linalg.norm(b - A @ x) / norm_b


CASES = [
    ("494_bus", "none", {}),
    ("494_bus", "jacobi", {}),
    ("494_bus", "block-jacobi", {"block_size": 64}),
    ("494_bus", "block-jacobi", {"block_size": 128}),
    ("494_bus", "pivoted-cholesky", {"rank": 100}),
    ("LFAT5", "none", {}),
    ("LFAT5", "jacobi", {}),
    ("LFAT5", "block-jacobi", {"block_size": 128}),
    ("digits", "none", {}),
    ("digits", "jacobi", {}),
    ("digits", "block-jacobi", {"block_size": 128}),
    ("digits", "pivoted-cholesky", {"rank": 100}),
    ("digits", "pivoted-cholesky", {"rank": 200}),
    ("digits", "pivoted-cholesky", {"rank": 100, "ridge": 1e-4}),
    ("digits", "pivoted-cholesky", {"rank": 200, "ridge": 1e-4}),
]
GENERATED_CASES = [
    ("spd16000", "none", {}),
    ("spd16000", "jacobi", {}),
    ("spd16000", "block-jacobi", {"block_size": 128}),
    ("spd16000", "pivoted-cholesky", {"rank": 100}),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rtol", type=float, default=1e-6)
    parser.add_argument("--cap", type=int, default=20000)
    parser.add_argument("--generated", action="store_true", help="also the n = 16000 system")
    args = parser.parse_args()
    systems = dict(ps.SMALL_SYSTEMS)
    cases = list(CASES)
    if args.generated:
        systems["spd16000"] = lambda: (lambda A, b: (A.astype(np.float64), b))(*ps.generated_spd())
        cases += GENERATED_CASES
    loaded = {}
    print("float64 PCG to a true relative residual of %g (cap %d)" % (args.rtol, args.cap))
    print("%-9s %-17s %-32s %10s %12s %8s" % ("system", "preconditioner", "settings", "iterations", "true rel.", "seconds"))
    for name, kind, settings in cases:
        if name not in loaded:
            loaded[name] = systems[name]()
        A, b = loaded[name]
        start = time.perf_counter()
        apply_m, note = ps.preconditioner(A, kind, **settings)
        k, true = pcg(A, b, apply_m, args.rtol, args.cap)
        print("%-9s %-17s %-32s %10s %12.3e %8.2f" % (name, kind, note, k if k > 0 else "cap", true,
                                                     time.perf_counter() - start))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
