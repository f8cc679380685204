"""Kernel ridge classification of scikit-learn's handwritten digits with mpicg.

Every process builds only its own rows of the Gaussian-kernel system
(K + lam I) alpha = y over the training images, row by row, and the
processes solve it together, one solve per digit (y: 1 for that digit, 0
for the others). A test image goes to the digit whose kernel expansion
scores highest; each process adds its rows' share of the scores.

    PYTHONPATH=build-openmpi/python mpiexec.openmpi -n 4 /usr/bin/python3 python/examples/digits.py

Exits 1 unless every solve's true residual |b - A x| is within 1e-4 |b|.
"""
import sys

import numpy as np
from mpi4py import MPI
from sklearn.datasets import load_digits

import mpicg

comm = MPI.COMM_WORLD
images, labels = load_digits(return_X_y=True)
images = images / 16.0  # pixels from 0 to 1
order = np.random.default_rng(0).permutation(len(labels))
train, test = order[:1500], order[1500:]
X, y = images[train], labels[train]
n = len(train)
gamma = 1.0 / (images.shape[1] * images.var())  # scikit-learn's "scale"
lam = 1e-1
rtol = 1e-5      # the loop's stop, on its recursive residual
accepted = 1e-4  # what the true residual must meet: single precision's reach

# This process's rows of K + lam I. The squared distances are sums of
# squared differences, so K comes out exactly symmetric.
first, count = mpicg.partition(n, comm)
A_rows = np.empty((count, n), dtype=np.float32)
for i in range(count):
    A_rows[i] = np.exp(-gamma * ((X - X[first + i]) ** 2).sum(axis=1))
    A_rows[i, first + i] += lam

# One solve per digit; A_rows is used in place by every one of them.
alpha = np.empty((count, 10), dtype=np.float32)
failed = 0
for digit in range(10):
    b_rows = (y[first:first + count] == digit).astype(np.float32)
    result = mpicg.solve(A_rows, b_rows, comm, rtol=rtol, max_iterations=1000)
    alpha[:, digit] = result.x
    # The loop stops on its recursive residual; the true one decides.
    relative = result.true_residual / result.rhs_norm
    solved = result.converged and relative <= accepted
    failed += not solved
    if comm.rank == 0:
        print(f"digit {digit}: {'solved' if solved else 'NOT solved'} in {result.iterations} "
              f"iterations, |b - A x| / |b| = {relative:.2e}, {result.times['solve']:.3f} s")

# Scores of the test images: each process its rows' terms, summed over all.
distances = ((images[test][:, None, :] - X[None, first:first + count, :]) ** 2).sum(axis=2)
scores = np.exp(-gamma * distances) @ alpha.astype(np.float64)
comm.Allreduce(MPI.IN_PLACE, scores, op=MPI.SUM)
accuracy = np.mean(scores.argmax(axis=1) == labels[test])
processes = f"{comm.size} process" + ("es" if comm.size > 1 else "")
if comm.rank == 0:
    print(f"{n} training images on {processes}; accuracy on {len(test)} test images: "
          f"{accuracy:.4f}")
sys.exit(1 if failed else 0)
