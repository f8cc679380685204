#!/usr/bin/python3
"""Writes a dense symmetric positive-definite system as float32 .npy files:

  make_spd_system.py N SEED A.npy B.npy [float64]
  make_spd_system.py --stagnating N A.npy

A = Q diag(d) Q^T with eigenvalues d spread from 1 to 1000 (so the
conjugate gradient takes tens of iterations, not four), symmetrised exactly
in float32; b with entries of both signs and several magnitudes. With
float64: A and b in float64, A symmetrised exactly in float64 (values that
float32 does not hold).

--stagnating: A with 1/N everywhere and 1 to 10^4 added along the diagonal.
Solved from b = A (1, ..., 1) with tolerance 0 and no preconditioner
(Jacobi makes it all but the identity), its float32 residual stagnates
instead of reaching 0: the solve runs to its cap (a test stops it).
"""
import sys

import numpy as np

if sys.argv[1] == "--stagnating":
    n = int(sys.argv[2])
    a = np.full((n, n), 1.0 / n, dtype=np.float32)
    a[np.arange(n), np.arange(n)] += np.linspace(1.0, 1.0e4, n, dtype=np.float32)
    np.save(sys.argv[3], a)
    sys.exit(0)
n, seed = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(seed)
q, _ = np.linalg.qr(rng.standard_normal((n, n)))
a = (q * np.geomspace(1.0, 1000.0, n)) @ q.T
dtype = np.float64 if sys.argv[5:] == ["float64"] else np.float32
a = ((a + a.T) / 2).astype(dtype)
a = np.triu(a) + np.triu(a, 1).T  # the upper triangle mirrored: exactly symmetric
b = (rng.standard_normal(n) * 10.0 ** rng.integers(-3, 3, n)).astype(dtype)
np.save(sys.argv[3], a)
np.save(sys.argv[4], b)
