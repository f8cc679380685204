#!/usr/bin/python3
"""Writes a symmetric positive definite float32 system as .npy files, quickly
and in bounded memory, for per-product runs at fixed iteration counts:

  make_shifted_system.py N SEED A.npy B.npy

A = W + s I: W symmetric with entries uniform in [-1, 1) (tiles of 1024
rows drawn once and mirrored, so A is exactly symmetric), s = 1.05 times
the edge of W's spectrum (2 sqrt(n/3)): A's eigenvalues lie near
[0.05, 4.05] times sqrt(n/3), a condition number of about 80, so that the
conjugate gradient runs some 100 iterations to 1e-10 and a 30-iteration
run is never cut short. b uniform in [-1, 1). float32 (8 bytes a value in
double precision, widened exactly).
"""
import math
import sys

import numpy as np

n, seed = int(sys.argv[1]), int(sys.argv[2])
tile = 1024
shift = np.float32(1.05 * 2.0 * math.sqrt(n / 3.0))
a = np.lib.format.open_memmap(sys.argv[3], mode="w+", dtype=np.float32, shape=(n, n))
for i0 in range(0, n, tile):
    i1 = min(i0 + tile, n)
    for j0 in range(i0, n, tile):
        j1 = min(j0 + tile, n)
        rng = np.random.default_rng([seed, i0, j0])
        t = rng.uniform(-1.0, 1.0, (i1 - i0, j1 - j0)).astype(np.float32)
        if j0 == i0:
            t = np.triu(t) + np.triu(t, 1).T
            t[np.diag_indices(i1 - i0)] += shift
        a[i0:i1, j0:j1] = t
        if j0 != i0:
            a[j0:j1, i0:i1] = t.T
a.flush()
del a
np.save(sys.argv[4], np.random.default_rng([seed, n]).uniform(-1.0, 1.0, n).astype(np.float32))
