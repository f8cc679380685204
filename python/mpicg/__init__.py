"""mpicg: the conjugate gradient of mpicg-solve on a dense symmetric
positive-definite system whose rows the processes of an MPI job hold.

Each process of an mpi4py communicator hands the solver its own rows of A
(a NumPy array of shape (count, n)) and its slice of b; a C-contiguous
float32 array is used in place, not copied (a float64 one in double
precision). The solve is mpicg-solve's (the same library and loop, its
preconditioners and precisions, the same bits), and so is the report:

    from mpi4py import MPI
    import numpy as np
    import mpicg

    comm = MPI.COMM_WORLD
    first, count = mpicg.partition(n, comm)      # this process's rows
    A_rows = np.empty((count, n), np.float32)    # fill rows first .. first+count-1
    ...
    result = mpicg.solve(A_rows, b_rows, comm, rtol=1e-6)
    result.x            # this process's rows of x
    result["converged"] # the report's facts, as mpicg-solve --json gives them

k right-hand sides at once: b_rows of shape (count, k), the columns solved
together as mpicg-solve --rhs B solves them (each column's x the bits of
its solve alone); result.x is then (count, k) and the report's facts are
given per column (result["columns"], result["totals"]).

Run under the launcher, e.g. mpiexec -n 4 python3 script.py.

Errors: a bad argument on any process (a wrong type, dtype, shape or
setting, row counts that do not add up to n, a communicator of another size
than the rows were dealt for, a value that is NaN or infinite, A not
symmetric or with a diagonal entry that is not positive) raises the same
exception (TypeError, ValueError, MemoryError) with the same message on
every process: the processes agree on it before the solve exchanges
anything; so does a process short of memory (MemoryError). A SIGINT
during a solve raises KeyboardInterrupt on every process at the next
iteration.

Functions: partition, solve, solve_file, read_rows, draw_rows.
"""
import json as _json

from mpi4py import MPI

from . import _mpicg

__version__ = _mpicg.__version__
__all__ = ["partition", "solve", "solve_file", "read_rows", "draw_rows", "SolveResult"]


class SolveResult(dict):
    """The outcome of a solve: a dict of the report's facts under the keys of
    mpicg-solve --json (n, processes, iterations, converged, reason,
    residual_norm2, rhs_norm, true_residual, times, memory, ...), also
    readable as attributes (result.converged), and:

    x              this process's rows of the solution, a NumPy array (rows
                   first .. first+count-1 of x, those of its rows of A):
                   float32 in single precision, float64 in double and mixed;
                   of shape (count, k) for k right-hand sides, column c the
                   solution of b's column c
    block_address  solve() only: the address of the first row of A the solve
                   read, A_rows.ctypes.data when A_rows was used in place
                   (None for a process without rows)

    Every process holds the same facts (times are the slowest process's,
    memory.peak_rss_bytes the largest process's peak).
    """

    def __init__(self, x, report, block_address=None):
        super().__init__(report)
        self.x = x
        self.block_address = block_address

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __repr__(self):
        if "columns" in self:  # k right-hand sides
            totals = self["totals"]
            return (f"SolveResult(n={self['n']}, processes={self['processes']}, "
                    f"rhs_count={self['rhs_count']}, converged={self['converged']}, "
                    f"not_converged={totals['not_converged']}, "
                    f"most_iterations={totals['most_iterations']})")
        return (f"SolveResult(n={self['n']}, processes={self['processes']}, "
                f"converged={self['converged']}, iterations={self['iterations']}, "
                f"true_residual={self['true_residual']!r})")


def partition(n, comm=MPI.COMM_WORLD):
    """partition(n, comm=MPI.COMM_WORLD) -> (first, count)

    This process's rows of an n x n system in mpicg's dealing over comm:
    contiguous blocks in rank order, n // size rows each, one more for each
    of the lowest n % size ranks. Rows first .. first+count-1 are this
    process's. solve() accepts any other contiguous partition in rank order
    as well (it gathers the counts); this one is mpicg-solve's.
    """
    return _mpicg.partition(n, comm)


def solve(A_rows, b_rows, comm=MPI.COMM_WORLD, *, rtol=None, tolerance=None,
          max_iterations=100, dot="exact", preconditioner="jacobi", block_size=None,
          rank=None, ridge=None, precision="single", check_symmetry=True, convert=False,
          monitor=False):
    """solve(A_rows, b_rows, comm=MPI.COMM_WORLD, *, rtol=None, tolerance=None,
          max_iterations=100, dot="exact", preconditioner="jacobi",
          block_size=None, rank=None, ridge=None, precision="single",
          check_symmetry=True, convert=False, monitor=False) -> SolveResult

    Solves A x = b, A dense, symmetric and positive definite, by the
    (preconditioned) conjugate gradient from x = 0 over the processes of
    comm (collective: every process calls it with its own rows), as
    mpicg-solve --matrix solves a file: the same library and loop, the same
    defaults, the same bits.

    A_rows   this process's rows of A, shape (count, n), rows in rank order
             (mpicg.partition(n, comm), or any contiguous partition; a
             process may hold none, shape (0, n)). Used in place, no row
             copied, when its rows are each contiguous (e.g. C-contiguous)
             and of the precision's type: float32 (single, mixed) or
             float64 (double; mixed splits float64 rows into two float32
             parts). The array must not change during the call.
    b_rows   this process's slice of b, shape (count,) or (count, 1):
             float32, or in double and mixed precision float32 or float64
             (other dtypes with convert=True, any layout: b is copied).
             Shape (count, k): k right-hand sides, one a column, solved
             together as mpicg-solve --rhs B (an n x k array) solves them:
             each row of A read once per iteration for all the columns
             still iterating, and every column's iterates, x, iteration
             count and verdict the bits of that column solved alone. k must
             be the same on every process (from 1 to 65536; (count, 1) is
             one right-hand side). k > 1 goes with what mpicg-solve takes
             with k columns (every precision: b_rows and x float64 in
             double and mixed precision, every preconditioner), and what it
             refuses is refused alike.
    comm     an mpi4py intracommunicator.
    rtol     stop once |r| <= rtol |b| (as well as by tolerance when given).
    tolerance  stop once the squared residual norm |r|^2 is below this
             (strict); default 0.0001, or 0 with rtol alone.
    max_iterations  cap on the counted iterations (the iteration that meets
             the tolerance is not counted), 1 to 2**31 - 1.
    dot      "exact": every dot product summed exactly over all processes and
             rounded once, the same x bit for bit on any number of
             processes; "blocked": float sums per process, then over them.
    preconditioner  M of the preconditioned conjugate gradient, as
             mpicg-solve --preconditioner: "jacobi" (the default, as for
             mpicg-solve --matrix: the diagonal), "none" (mpicg-solve's
             default for a drawn system), "block-jacobi" (diagonal blocks of
             block_size rows, default 128, factored by Cholesky) or
             "pivoted-cholesky" (a rank `rank` pivoted Cholesky factor L,
             default 100, M = L L^T + ridge I, the ridge chosen unless
             given). Each gives the same bits on any number of processes.
    precision  "single" (float32 throughout), "double" (float64 throughout,
             every preconditioner set up in double) or "mixed" (the iteration in
             float32, x and the true residual in double), as mpicg-solve
             --precision; x is float64 in double and mixed precision.
    check_symmetry  check that A is exactly symmetric (the columns of the
             other processes' rows are exchanged); the products then read
             half of each diagonal block. False skips the check, and the
             solve reads all of A.
    convert  False: A_rows or b_rows of another dtype (float64 in single
             precision, integers, the other byte order) or with rows that are
             not contiguous are refused with a TypeError or ValueError naming
             the fix; True: they are converted once (a copy of the rows).
    monitor  the root writes every iteration's residual norm on stderr.

    The settings must be the same on every process. The values are checked
    before the solve, as mpicg-solve checks a file's: every value finite,
    every diagonal entry positive, A symmetric (unless check_symmetry is
    False).

    Returns a SolveResult: .x, this process's rows of x, and the report's
    facts under mpicg-solve --json's keys ("seed" is None; "input" tells how
    the rows were taken, "reading": "in place" or "copied", and whether
    A's or b's values were converted from another type). Not converging
    (the cap, a breakdown: p.Ap not positive, or a stagnation) is no error:
    see result["converged"] and result["reason"]. With k right-hand sides,
    .x is (count, k), and in place of the single solve's iterations,
    reason, residuals and counts the report has, as mpicg-solve --json for
    k columns: "rhs_count", "converged" (every column converged),
    "columns" (per column: column, iterations, converged, reason,
    residual_norm2, rhs_norm, true_residual, recursive_residual,
    relative_residual, replacements, breakdown) and "totals" (columns,
    converged, not_converged, iterations, most_iterations, products: the
    passes over A).

    Raises, alike on every process: TypeError (a wrong type or dtype),
    ValueError (a wrong shape, setting, partition or value, settings or a
    number of right-hand sides k that differ between processes, k = 0, a
    preconditioner refused), MemoryError (what
    the solve needs cannot be had), KeyboardInterrupt (SIGINT on any
    process during the solve, at the next iteration).
    """
    settings = dict(rtol=rtol, tolerance=tolerance, max_iterations=max_iterations, dot=dot,
                    preconditioner=preconditioner, block_size=block_size, rank=rank,
                    ridge=ridge, precision=precision, check_symmetry=check_symmetry,
                    monitor=monitor, convert=convert)
    x, report, address = _mpicg.solve(A_rows, b_rows, comm, settings)
    return SolveResult(x, _json.loads(report), address)


def solve_file(matrix, rhs=None, comm=MPI.COMM_WORLD, *, rtol=None, tolerance=None,
               max_iterations=100, dot="exact", preconditioner="jacobi", block_size=None,
               rank=None, ridge=None, precision="single", check_symmetry=True, monitor=False):
    """solve_file(matrix, rhs=None, comm=MPI.COMM_WORLD, *, rtol=None,
               tolerance=None, max_iterations=100, dot="exact",
               preconditioner="jacobi", block_size=None, rank=None, ridge=None,
               precision="single", check_symmetry=True, monitor=False)
               -> SolveResult

    mpicg-solve --matrix MATRIX [--rhs RHS] from Python: every process reads
    only its own rows of the files (mpicg's dealing over comm, in whole
    blocks for block Jacobi), checks them as mpicg-solve does, and the
    solve runs on them. matrix: a NumPy .npy (2-D float32 or float64, C
    order; float32 rows are mapped, not copied, in single precision) or a
    Matrix Market file (array or coordinate, real or integer, general or
    symmetric). rhs: b as .npy of shape (n,) or (n, 1), or an n x 1 Matrix
    Market file; or k right-hand sides as the columns of an (n, k) .npy (C
    order, float32 or float64) or an n x k Matrix Market array, solved
    together as mpicg-solve --rhs B solves them (x of shape (count, k), the
    report's "columns" and "totals"); None: b = A (1, ..., 1), whose
    solution is known (the report's known_solution_error). The settings are
    solve()'s, with the same defaults as mpicg-solve --matrix.

    Returns a SolveResult with the report of mpicg-solve --json for the
    same files. A file refused raises ValueError with mpicg-solve's message
    ("'FILE': what is wrong"), alike on every process; MemoryError where
    the rows cannot be held.
    """
    settings = dict(rtol=rtol, tolerance=tolerance, max_iterations=max_iterations, dot=dot,
                    preconditioner=preconditioner, block_size=block_size, rank=rank,
                    ridge=ridge, precision=precision, check_symmetry=check_symmetry,
                    monitor=monitor)
    x, report = _mpicg.solve_file(matrix, rhs, comm, settings)
    return SolveResult(x, _json.loads(report))


def read_rows(path, comm=MPI.COMM_WORLD, *, check_symmetry=False):
    """read_rows(path, comm=MPI.COMM_WORLD, *, check_symmetry=False) -> A_rows

    This process's rows of the n x n matrix in the file (mpicg's dealing
    over comm: mpicg.partition(n, comm)), read by every process in parallel
    as mpicg-solve reads --matrix, as a float32 array of shape (count, n).
    The rows of a float32 .npy are mapped, not copied: the array is then
    read-only and the file must not change while it lives. Other files are
    read (float64 rounded to float32) into a new array.

    Checked as mpicg-solve checks a matrix: every value finite, every
    diagonal entry positive, and with check_symmetry A exactly symmetric.
    A file refused raises ValueError, alike on every process.
    """
    return _mpicg.read_rows(path, comm, check_symmetry)


def draw_rows(n, seed, comm=MPI.COMM_WORLD, *, rows=None, rhs_count=1):
    """draw_rows(n, seed, comm=MPI.COMM_WORLD, *, rows=None, rhs_count=1)
        -> (A_rows, b_rows)

    This process's rows of the n x n system that mpicg draws for a seed
    (mpicg-solve --size n --seed seed), drawn by this process alone: A_rows
    float32 of shape (count, n), b_rows float32 of shape (count,), for
    rows first .. first+count-1 of mpicg.partition(n, comm), or of
    rows=(first, count) when given. No message is exchanged.

    rhs_count=K > 1 (to 65536): b_rows of shape (count, K), the K drawn
    right-hand sides of mpicg-solve --size n --seed seed --rhs-count K:
    column 0 is mpicg's b for the seed, column c the b mpicg draws for the
    seed seed + c (mod 2**32), A staying the seed's. solve() then solves
    them together, as mpicg-solve does.
    """
    return _mpicg.draw_rows(n, seed, comm, rows, rhs_count)
