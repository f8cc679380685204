#!/usr/bin/python3
"""The precision benchmark's peers, in double, on a float64 .npy system:

  precision_peers.py scipy A.npy B.npy RTOL THREADS [jacobi|none]
  mpiexec -n P precision_peers.py petsc A.npy B.npy RTOL [jacobi|none]

scipy: scipy.sparse.linalg.cg on the dense A (NumPy's BLAS with THREADS
threads for its products), stopped at |r| <= RTOL |b| (SciPy 1.10: tol=RTOL,
atol=0), with the Jacobi preconditioner M = diag(A) or none.
petsc: PETSc's KSPCG on a MATMPIDENSE A, each process its rows as mpicg-solve
deals them (computeRowPartition's blocks), PC jacobi or none, the relative
tolerance RTOL on the preconditioned residual's 2-norm (KSP_NORM_UNPRECONDITIONED
asked, so that the test is on |b - A x| as for the others), atol 0.

Both time the solve alone (the system is in memory before the clock starts;
NumPy's load of a .npy maps nothing here) and then measure the true
relative residual |b - A x| / |b| in float64 with NumPy. One line of
key=value pairs: peer, processes (or threads), n, iterations, seconds,
true_relative_residual.
"""
import os
import sys
import time

import numpy as np


def rows_of(n, nprocs, rank):
    """mpicg's partition: contiguous blocks, the remainder one each to the
    lowest ranks."""
    base, extra = divmod(n, nprocs)
    first = rank * base + min(rank, extra)
    return first, base + (1 if rank < extra else 0)


def true_relative_residual(a, b, x):
    return float(np.linalg.norm(b - a @ x) / np.linalg.norm(b))


def scipy_peer(a_path, b_path, rtol, threads, preconditioner):
    os.environ.setdefault("OPENBLAS_NUM_THREADS", str(threads))
    from scipy.sparse.linalg import LinearOperator, cg

    a = np.load(a_path)
    b = np.load(b_path)
    n = a.shape[0]
    m = None
    if preconditioner == "jacobi":
        d = np.diag(a).copy()
        m = LinearOperator((n, n), matvec=lambda r: r / d, dtype=np.float64)
    count = [0]

    def counted(_):
        count[0] += 1

    start = time.perf_counter()
    x, info = cg(a, b, tol=rtol, atol=0.0, maxiter=100 * n, M=m, callback=counted)
    seconds = time.perf_counter() - start
    print(f"peer=scipy-cg threads={threads} n={n} preconditioner={preconditioner} "
          f"iterations={count[0]} info={info} seconds={seconds:.6f} "
          f"true_relative_residual={true_relative_residual(a, b, x):.3e}")


def petsc_peer(a_path, b_path, rtol, preconditioner):
    import petsc4py

    petsc4py.init(sys.argv[:1])
    from petsc4py import PETSc

    comm = PETSc.COMM_WORLD
    rank, size = comm.getRank(), comm.getSize()
    whole = np.load(a_path, mmap_mode="r")
    n = whole.shape[0]
    first, count = rows_of(n, size, rank)
    own = np.ascontiguousarray(whole[first:first + count, :], dtype=np.float64)
    b_all = np.load(b_path)

    a = PETSc.Mat().createDense(((count, n), (count, n)), comm=comm)
    a.setUp()
    # A dense matrix's local array is column-major: this process's rows, all columns.
    a.getDenseArray()[:, :] = own
    a.assemble()
    b = a.createVecLeft()
    b.setArray(b_all[first:first + count])
    x = a.createVecRight()

    ksp = PETSc.KSP().create(comm=comm)
    ksp.setOperators(a)
    ksp.setType("cg")
    ksp.getPC().setType("jacobi" if preconditioner == "jacobi" else "none")
    ksp.setNormType(PETSc.KSP.NormType.UNPRECONDITIONED)
    ksp.setTolerances(rtol=rtol, atol=0.0, max_it=100 * n)
    ksp.setUp()
    comm.barrier()
    start = time.perf_counter()
    ksp.solve(b, x)
    comm.barrier()  # the slowest process's end
    seconds = time.perf_counter() - start
    scatter, gathered = PETSc.Scatter.toAll(x)
    scatter.scatter(x, gathered)
    solution = gathered.getArray().copy()
    if rank == 0:
        print(f"peer=petsc-kspcg processes={size} n={n} preconditioner={preconditioner} "
              f"iterations={ksp.getIterationNumber()} reason={ksp.getConvergedReason()} "
              f"seconds={seconds:.6f} "
              f"true_relative_residual={true_relative_residual(np.load(a_path), b_all, solution):.3e}")


if __name__ == "__main__":
    kind = sys.argv[1]
    if kind == "scipy":
        scipy_peer(sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5]),
                   sys.argv[6] if len(sys.argv) > 6 else "none")
    elif kind == "petsc":
        petsc_peer(sys.argv[2], sys.argv[3], float(sys.argv[4]),
                   sys.argv[5] if len(sys.argv) > 5 else "none")
    else:
        sys.exit("usage: precision_peers.py scipy|petsc A.npy B.npy RTOL ...")
