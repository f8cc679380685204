#!/usr/bin/python3
"""Writes the precision benchmark's system as float64 .npy files:

  make_precision_system.py N SEED CONDITION A.npy B.npy

A = Q diag(d) Q^T, Q the orthogonal factor of a Gaussian matrix, d spread
geometrically from 1 to CONDITION (the condition number of A); formed as
(Q D^1/2)(Q D^1/2)^T by one symmetric rank-k update, so that A is positive
definite to the last bit, and mirrored from its upper triangle: exactly
symmetric. b Gaussian. Made in place (LAPACK's geqrf and orgqr, BLAS's syrk
on the one array), about 4 n^2 doubles at the peak: 8 GB at n = 16000.
"""
import sys

import numpy as np
from scipy.linalg import blas, lapack

n, seed, condition = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
rng = np.random.default_rng(seed)
g = rng.standard_normal((n, n)).T  # Fortran order: LAPACK works in place
qr, tau, _, info = lapack.dgeqrf(g, overwrite_a=1)
assert info == 0
del g
q, _, info = lapack.dorgqr(qr, tau, overwrite_a=1)
assert info == 0
del qr
q *= np.sqrt(np.geomspace(1.0, condition, n))  # column j scaled by sqrt(d_j)
upper = blas.dsyrk(1.0, q)  # Fortran order, the upper triangle of q q^T
del q
a = upper.T  # C order, the lower triangle filled
block = 1024
for i0 in range(0, n, block):  # the lower triangle mirrored into the upper
    i1 = min(i0 + block, n)
    a[i0:i1, i1:] = a[i1:, i0:i1].T
    for i in range(i0, i1):
        a[i, i + 1:i1] = a[i + 1:i1, i]
np.save(sys.argv[4], a)
np.save(sys.argv[5], rng.standard_normal(n))
