#!/usr/bin/python3
"""Writes a dense symmetric positive-definite system as float32 .npy files:

  make_spd_system.py N SEED A.npy B.npy

A = Q diag(d) Q^T with eigenvalues d spread from 1 to 1000 (so the
conjugate gradient takes tens of iterations, not four), symmetrised exactly
in float32; b with entries of both signs and several magnitudes.
"""
import sys

import numpy as np

n, seed = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(seed)
q, _ = np.linalg.qr(rng.standard_normal((n, n)))
a = (q * np.geomspace(1.0, 1000.0, n)) @ q.T
a = ((a + a.T) / 2).astype(np.float32)
a = np.triu(a) + np.triu(a, 1).T  # the float32 upper triangle mirrored: exactly symmetric
b = (rng.standard_normal(n) * 10.0 ** rng.integers(-3, 3, n)).astype(np.float32)
np.save(sys.argv[3], a)
np.save(sys.argv[4], b)
