#!/usr/bin/python3
"""PETSc's KSPCG on a dense .npy system, the peer of bench_precond in
bench/run_precond_bench.py. Run under Open MPI's launcher (Debian's PETSc
and petsc4py are built on Open MPI), with PETSC_DIR set to the real build:

  PETSC_DIR=/usr/lib/petscdir/petsc3.18/x86_64-linux-gnu-real \\
  mpiexec.openmpi -n P /usr/bin/python3 bench/petsc_cg.py A.npy b.npy \\
      --pc jacobi|bjacobi [--block-size B] --rtol R [--reps N] [--solution x.npy]

The matrix is a MATDENSE (MPIDENSE on several processes) in double, each
process holding the rows bench_precond's block partition gives it (whole
blocks of B rows, as computeBlockRowPartition deals them), read from the
float32 file and widened. KSPCG with the unpreconditioned residual norm, so
that the stopping test |r| <= rtol |b| is the one bench_precond applies;
bjacobi with ceil(rows / B) blocks on each process (-pc_bjacobi_local_blocks:
PETSc splits a process's rows evenly among them, which are B rows each
wherever a process's rows are a multiple of B) and a Cholesky factor per
block (sub_pc_type cholesky, LAPACK). Each repetition builds the KSP anew:
set-up (KSPSetUp, the factors included) and solve are timed apart, from a
collective (a norm), the maximum over the processes; the medians are printed as one
line of key=value pairs, with the iterations, PETSc's converged reason and
|b - A x| / |b| computed by PETSc.
"""
import argparse
import statistics
import sys
import time

import numpy as np


def block_partition(n, procs, B):
    blocks = (n + B - 1) // B
    per, rem = divmod(blocks, procs)
    counts, firsts, nxt = [], [], 0
    for q in range(procs):
        taken = per + (1 if q < rem else 0)
        first = min(nxt * B, n)
        end = min((nxt + taken) * B, n)
        counts.append(end - first)
        firsts.append(first)
        nxt += taken
    return counts, firsts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("matrix")
    parser.add_argument("rhs")
    parser.add_argument("--pc", choices=["jacobi", "bjacobi", "none"], default="jacobi")
    parser.add_argument("--block-size", type=int, default=128)
    parser.add_argument("--rtol", type=float, default=1e-6)
    parser.add_argument("--max-iterations", type=int, default=20000)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--solution", default="")
    args, petsc_args = parser.parse_known_args()

    import petsc4py

    petsc4py.init([sys.argv[0]] + petsc_args)
    from petsc4py import PETSc

    comm = PETSc.COMM_WORLD
    rank, procs = comm.getRank(), comm.getSize()
    A_file = np.load(args.matrix, mmap_mode="r")
    b_file = np.load(args.rhs, mmap_mode="r")
    n = A_file.shape[0]
    counts, firsts = block_partition(n, procs, args.block_size)
    m, first = counts[rank], firsts[rank]

    A = PETSc.Mat().createDense([(m, n), (m, n)], comm=comm)
    A.setUp()
    local = A.getDenseArray()
    local[:, :] = np.asarray(A_file[first : first + m, :], dtype=np.float64)
    A.assemble()
    b, x = A.createVecLeft(), A.createVecRight()
    b.setArray(np.asarray(b_file[first : first + m], dtype=np.float64))

    setups, solves = [], []
    iterations = reason = None
    for _ in range(args.reps):
        x.set(0.0)
        ksp = PETSc.KSP().create(comm)
        ksp.setOperators(A)
        ksp.setType("cg")
        ksp.setNormType(PETSc.KSP.NormType.UNPRECONDITIONED)
        ksp.setTolerances(rtol=args.rtol, atol=0.0, max_it=args.max_iterations)
        pc = ksp.getPC()
        pc.setType(args.pc)
        opts = PETSc.Options()
        if args.pc == "bjacobi":
            opts["pc_bjacobi_local_blocks"] = max(1, (m + args.block_size - 1) // args.block_size)
            opts["sub_pc_type"] = "cholesky"
            opts["sub_ksp_type"] = "preonly"
        ksp.setFromOptions()
        b.norm()  # a collective: the processes start together
        start = time.perf_counter()
        ksp.setUp()
        setups.append(max_over(comm, time.perf_counter() - start))
        b.norm()
        start = time.perf_counter()
        ksp.solve(b, x)
        solves.append(max_over(comm, time.perf_counter() - start))
        iterations, reason = ksp.getIterationNumber(), ksp.getConvergedReason()
        ksp.destroy()
        for key in ("pc_bjacobi_local_blocks", "sub_pc_type", "sub_ksp_type"):
            opts.delValue(key)

    r = A.createVecLeft()
    A.mult(x, r)
    r.aypx(-1.0, b)
    relative = r.norm() / b.norm()
    setup_max = statistics.median(setups)  # of the maxima over the processes
    solve_max = statistics.median(solves)
    if args.solution:
        gathered = gather_whole(comm, x, counts, firsts, n)
        if rank == 0:
            np.save(args.solution, gathered.astype(np.float64))
    if rank == 0:
        print("iterations=%d reason=%d true_relative=%.6e setup_med=%.6e solve_med=%.6e procs=%d"
              % (iterations, reason, relative, setup_max, solve_max, procs), flush=True)
    for obj in (r, x, b, A):
        obj.destroy()


def max_over(comm, value):
    from petsc4py import PETSc

    v = PETSc.Vec().createMPI((1, None), comm=comm)
    v.setArray(np.array([value]))
    result = v.max()[1]
    v.destroy()
    return result


def gather_whole(comm, x, counts, firsts, n):
    from petsc4py import PETSc

    scatter, whole = PETSc.Scatter.toZero(x)
    scatter.scatter(x, whole, PETSc.InsertMode.INSERT_VALUES, PETSc.ScatterMode.FORWARD)
    out = whole.getArray().copy() if comm.getRank() == 0 else None
    scatter.destroy()
    whole.destroy()
    return out


if __name__ == "__main__":
    main()
