#!/usr/bin/python3
"""SciPy's conjugate gradient on K right-hand sides, column by column: the
peer of mpicg-solve's batched solve in the many-right-hand-sides benchmark.

    OPENBLAS_NUM_THREADS=P scipy_cg_columns.py A.npy B.npy K [--tolerance T] [--max-iterations M]

A (float32, as mpicg-solve holds it) and the columns 0 .. K-1 of B are read
once; each column is solved by scipy.sparse.linalg.cg from x = 0 on the
float32 array, whose products NumPy hands to its BLAS (sgemv, with the
threads the environment gives it), stopping once |r| <= sqrt(T) (atol, with
tol 0: the squared norm below T as mpicg-solve's --tolerance) or at M
iterations. Prints one JSON object: each column's seconds (time.perf_counter
around the call), iterations (the callback's count) and true relative
residual |b - A x| / |b| recomputed in float64, and the total seconds.
Runs with Debian's /usr/bin/python3 (python3-numpy, python3-scipy).
"""
import argparse
import json
import time

import numpy
import scipy.sparse.linalg


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("matrix")
    parser.add_argument("rhs")
    parser.add_argument("count", type=int)
    parser.add_argument("--tolerance", type=float, default=1e-4)
    parser.add_argument("--max-iterations", type=int, default=100)
    args = parser.parse_args()
    a = numpy.load(args.matrix)
    b_all = numpy.load(args.rhs)
    columns, solutions = [], []
    for c in range(args.count):
        b = numpy.ascontiguousarray(b_all[:, c], dtype=numpy.float32)
        count = [0]

        def step(_x, count=count):
            count[0] += 1

        start = time.perf_counter()
        x, info = scipy.sparse.linalg.cg(a, b, tol=0.0, atol=float(numpy.sqrt(args.tolerance)),
                                         maxiter=args.max_iterations, callback=step)
        seconds = time.perf_counter() - start
        solutions.append(x)
        columns.append({"seconds": seconds, "iterations": count[0], "info": int(info)})
    # The true residuals of all columns in one pass over A in float64, a
    # thousand rows at a time.
    b64 = b_all[:, :args.count].astype(numpy.float64)
    x64 = numpy.stack(solutions, axis=1).astype(numpy.float64)
    residual = numpy.concatenate([b64[i:i + 1000] - a[i:i + 1000].astype(numpy.float64) @ x64
                                  for i in range(0, a.shape[0], 1000)])
    relative = numpy.linalg.norm(residual, axis=0) / numpy.linalg.norm(b64, axis=0)
    for column, value in zip(columns, relative):
        column["relative_residual"] = float(value)
    print(json.dumps({"columns": columns, "seconds": sum(c["seconds"] for c in columns)}))


if __name__ == "__main__":
    main()
