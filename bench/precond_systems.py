"""The systems the preconditioner benchmarks solve, and the preconditioners
as NumPy operators: shared by bench/precond_model.py (float64 models of
the iteration counts) and bench/run_precond_bench.py (the side-by-side run).

Systems (A, b, a name):
  494_bus, LFAT5   tests/data/*.mtx (SuiteSparse, CC BY 4.0), b = A 1
  digits           Gaussian kernel of scikit-learn's digits data set
                   (1797 points, 64 features scaled to [0, 1] by dividing
                   by 16), exp(-|xi - xj|^2 / (2 * 3^2)) + 1e-4 I,
                   b = 1 where the digit is 1, else 0
  spd16000         D C D, C = G Gᵀ / n + 0.04 I (G: n x n standard normal,
                   so G Gᵀ/n spreads over Marchenko-Pastur's [0, 4] and
                   cond(C) is about 100), D = diag(10^u), u uniform in
                   [0, 1] (so Jacobi has a scaling of 1 to 100 to undo):
                   condition number about 1e4; b = A 1. Made in float32
                   (the matrix the float32 solvers read) with seed 19.

Preconditioners (the same M as precond/preconditioner.h, in NumPy):
  jacobi            r / diag(A)
  block-jacobi B    Cholesky of each diagonal block of B rows (the last
                    shorter), fixed in global rows
  pivoted-cholesky  rank K, pivots by the largest remaining diagonal (ties to
                    the lowest row), M = L Lᵀ + ridge I by Woodbury; the
                    ridge chosen as the library chooses it (the largest
                    remaining diagonal, at least 2^-23 times the first pivot)
                    unless given
"""
import os

import numpy as np
import scipy.io
import scipy.linalg

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")
STOP_RATIO = 2.0 ** -23  # PIVOTED_CHOLESKY_STOP_RATIO


def matrix_market(name):
    A = scipy.io.mmread(os.path.join(DATA, name + ".mtx")).toarray().astype(np.float64)
    return A, A @ np.ones(A.shape[0])


def digits_kernel(length_scale=3.0, ridge=1e-4, digit=1):
    from sklearn.datasets import load_digits

    data = load_digits()
    X = data.data / 16.0
    sq = (X * X).sum(axis=1)
    D2 = np.maximum(sq[:, None] + sq[None, :] - 2.0 * X @ X.T, 0.0)
    A = np.exp(-D2 / (2.0 * length_scale**2)) + ridge * np.eye(X.shape[0])
    b = (data.target == digit).astype(np.float64)
    return A, b


def generated_spd(n=16000, seed=19, shift=0.04):
    """float32 A (C-order) and b = A 1 (float64 sum of the float32 rows)."""
    rng = np.random.default_rng(seed)
    G = rng.standard_normal((n, n), dtype=np.float32)
    A = G @ G.T
    del G
    A *= np.float32(1.0 / n)
    A[np.diag_indices(n)] += np.float32(shift)
    d = (10.0 ** rng.uniform(0.0, 1.0, n)).astype(np.float32)
    A *= d[:, None]
    A *= d[None, :]
    # G Gᵀ is symmetric in exact arithmetic; make the float32 matrix so bit
    # for bit, the lower triangle from the upper, a slab of rows at a time.
    for s in range(0, n, 1000):
        e = min(s + 1000, n)
        A[s:e, :s] = A[:s, s:e].T
        square = A[s:e, s:e]
        lower = np.tril_indices(e - s, -1)
        square[lower] = square.T[lower]
    b = A.astype(np.float64) @ np.ones(n) if n <= 4000 else sum_rows(A)
    return A, b


def sum_rows(A, rows=1000):
    """A 1 in float64, a slab of rows at a time (A float32, possibly large)."""
    b = np.empty(A.shape[0])
    for s in range(0, A.shape[0], rows):
        b[s : s + rows] = A[s : s + rows].astype(np.float64).sum(axis=1)
    return b


SMALL_SYSTEMS = {
    "494_bus": lambda: matrix_market("494_bus"),
    "LFAT5": lambda: matrix_market("LFAT5"),
    "digits": digits_kernel,
}


# ---------------------------------------------------------------- preconditioners
def jacobi(A):
    d = np.diag(A).astype(np.float64).copy()
    return lambda r: r / d


def block_jacobi(A, B):
    n = A.shape[0]
    factors = [(s, scipy.linalg.cho_factor(np.asarray(A[s : s + B, s : s + B], dtype=np.float64), lower=True))
               for s in range(0, n, B)]

    def apply(r):
        z = np.empty(n)
        for s, c in factors:
            z[s : s + B] = scipy.linalg.cho_solve(c, r[s : s + B], check_finite=False)
        return z

    return apply


def pivoted_cholesky(A, K, stop_ratio=STOP_RATIO):
    """L (n x k), the pivots, the first pivot and the largest remaining diagonal."""
    n = A.shape[0]
    K = min(K, n)
    d = np.diag(A).astype(np.float64).copy()
    L = np.zeros((n, K))
    pivots = []
    first = float(d.max())
    remaining = first
    for k in range(K + 1):
        p = int(np.argmax(d))  # ties: the first
        remaining = float(d[p])
        if k == K or not remaining > 0.0 or remaining <= stop_ratio * first:
            break
        column = (np.asarray(A[:, p], dtype=np.float64) - L[:, :k] @ L[p, :k]) / np.sqrt(remaining)
        column[pivots] = 0.0
        column[p] = np.sqrt(remaining)
        L[:, k] = column
        d -= column * column
        d[p] = -np.inf
        pivots.append(p)
    return L[:, : len(pivots)], pivots, first, remaining


def woodbury(L, ridge):
    S = ridge * np.eye(L.shape[1]) + L.T @ L
    c = scipy.linalg.cho_factor(S, lower=True)
    return lambda r: (r - L @ scipy.linalg.cho_solve(c, L.T @ r, check_finite=False)) / ridge


def chosen_ridge(first, remaining):
    return max(remaining, STOP_RATIO * first)


def preconditioner(A, kind, block_size=128, rank=100, ridge=0.0):
    """The NumPy operator r -> M^-1 r, and a note of its settings."""
    if kind == "none":
        return (lambda r: r), ""
    if kind == "jacobi":
        return jacobi(A), ""
    if kind == "block-jacobi":
        return block_jacobi(A, block_size), "B=%d" % block_size
    if kind == "pivoted-cholesky":
        L, pivots, first, remaining = pivoted_cholesky(A, rank)
        used = ridge if ridge > 0.0 else chosen_ridge(first, remaining)
        return woodbury(L, used), "K=%d (used %d) ridge=%.3g" % (rank, L.shape[1], used)
    raise ValueError("unknown preconditioner " + kind)
