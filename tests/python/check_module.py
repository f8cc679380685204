#!/usr/bin/python3
"""The Python module mpicg under mpiexec; every process runs every check:

  mpiexec -n P python3 check_module.py

  memory      A_rows used in place: the block's first row is the array's
              data, and the peak resident memory grows by the block and
              less than 10 % more; rows given as columns and converted
              grow it by the copy (the measure sees a copy).
  partitions  mpicg's dealing, counts reversed, all rows on one process, a
              process without rows: the same x bit for bit (exact dots),
              with one right-hand side and with k of them.
  refusals    each bad argument, given on the last process only (or on
              all), raises the same exception with the same message on
              every process, before anything else is exchanged; the module
              solves as before afterwards.
  memory short  the last process short of memory at each allocation of
              a size in turn (a preloaded posix_memalign, and file mappings):
              MemoryError with the same message on every process, never a
              process ended, and then the same solve.
  interrupt   SIGINT to one process during a long solve, of one column and of
              three: KeyboardInterrupt
              on every process at the next iteration, Python's handler back.
  files       read_rows maps a float32 .npy (the array lives in the file's
              mapping until it is dropped) and reads a float64 one;
              solve_file against solve on the same rows.
Exits 0 when every check holds on every process; rank 0 lists the failures.
"""
import gc
import os
import resource
import shutil
import signal
import tempfile
import threading
import time

import numpy as np
from mpi4py import MPI

import mpicg

comm = MPI.COMM_WORLD
rank, size = comm.rank, comm.size
last = size - 1
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def peak_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def gathered(x):
    return np.concatenate(comm.allgather(x))


# ---------------------------------------------------------------- memory
def check_memory():
    """First, while the peak is still that of the interpreter with NumPy,
    mpi4py and the module (and one small solve's MPI buffers)."""
    a, b = mpicg.draw_rows(64, 1, comm)
    mpicg.solve(a, b, comm)
    base = peak_bytes()
    A, b = mpicg.draw_rows(4000, 3, comm)
    result = mpicg.solve(A, b, comm)
    grown = peak_bytes() - base
    check(result.block_address == A.ctypes.data,
          f"memory: the block's first row at {result.block_address}, A_rows at {A.ctypes.data}")
    check(result["input"]["reading"] == "in place", f"memory: input {result['input']}")
    check(A.nbytes <= grown <= 1.10 * A.nbytes,
          f"memory: in place, the peak grew by {grown} bytes for a block of {A.nbytes}")
    # Converted: the same rows as columns, and their copy in rows; the peak
    # grows by the copy.
    columns = np.asfortranarray(A)
    base = peak_bytes()
    converted = mpicg.solve(columns, b, comm, convert=True)
    grown = peak_bytes() - base
    check(converted["input"]["reading"] == "copied" and not converted["input"]["matrix_converted"],
          f"memory: converted input {converted['input']}")
    check(converted.x.tobytes() == result.x.tobytes(), "memory: the converted solve's x differs")
    check(grown >= 0.9 * A.nbytes,
          f"memory: converted, the peak grew by only {grown} bytes for a copy of {A.nbytes}")


# ---------------------------------------------------------------- partitions
def check_partitions():
    n, seed = 37, 7
    dealt = [n // size + (r < n % size) for r in range(size)]
    first, count = mpicg.partition(n, comm)
    check((first, count) == (sum(dealt[:rank]), dealt[rank]),
          f"partition: ({first}, {count}) for n = {n}")
    partitions = {"mpicg's dealing": dealt, "counts reversed": dealt[::-1],
                  "all on the last process": [0] * last + [n]}
    answers, column_answers = {}, {}
    for name, counts in partitions.items():
        rows = (sum(counts[:rank]), counts[rank])
        A, b = mpicg.draw_rows(n, seed, comm, rows=rows)
        result = mpicg.solve(A, b, comm)
        x = gathered(result.x)
        answers[name] = (x.tobytes(), result["iterations"], result["reason"])
        check(result.x.shape == (rows[1],), f"partitions, {name}: x of shape {result.x.shape}")
        # Three right-hand sides, the first of them b: a process without
        # rows holds b_rows and x of shape (0, 3).
        A, B = mpicg.draw_rows(n, seed, comm, rows=rows, rhs_count=3)
        check(B.shape == (rows[1], 3) and B[:, 0].tobytes() == b.tobytes(),
              f"partitions, {name}: drawn columns of shape {B.shape}, the first not b")
        columns = mpicg.solve(A, B, comm)
        check(columns.x.shape == (rows[1], 3), f"partitions, {name}: x of shape {columns.x.shape}")
        check(gathered(columns.x)[:, 0].tobytes() == x.tobytes(),
              f"partitions, {name}: column 0's x is not the single solve's")
        column_answers[name] = (gathered(columns.x).tobytes(), repr(columns))
    check(len(set(answers.values())) == 1, f"partitions: the answers differ: {list(answers)}")
    check(len(set(column_answers.values())) == 1,
          f"partitions: the answers for three right-hand sides differ: {column_answers}")
    # More processes than rows: those without rows take part with none.
    small = max(1, size - 1)
    A, b = mpicg.draw_rows(small, 2, comm)
    result = mpicg.solve(A, b, comm)
    check(result["converged"] and len(gathered(result.x)) == small,
          f"partitions: n = {small} on {size} processes: {result!r}")
    if A.shape[0] == 0:
        check(result.block_address is None, "partitions: an address for a process without rows")


# ---------------------------------------------------------------- refusals
N, SEED = 37, 7
FULL = mpicg.draw_rows(N, SEED, comm, rows=(0, N))[0]
FIRST, COUNT = mpicg.partition(N, comm)
LAST_FIRST = N - N // size  # the last process's first row


def on_last(bad, good):
    return bad if rank == last else good


def system():
    return mpicg.draw_rows(N, SEED, comm)


def with_value(at, value):
    """A copy of this process's rows with A[at] = value where it holds at."""
    A, b = system()
    i, j = at
    if FIRST <= i < FIRST + COUNT:
        A[i - FIRST, j] = value
    return A, b


def nan_in_a_and_inf_in_b():
    A, b = with_value((LAST_FIRST + 1, 5), np.nan)
    if rank == 0:
        b[0] = np.inf  # later in the order of the checks than any value of A
    return mpicg.solve(A, b, comm)


def beyond_float():
    """float64 rows with A[LAST_FIRST, 2] = 1e300, which no float holds."""
    A, b = system()
    A = A.astype(np.float64)
    if rank == last:
        A[0, 2] = 1e300
    return A, b


def asymmetric():
    A, b = with_value((LAST_FIRST, 1), FULL[LAST_FIRST, 1] + 1)
    return mpicg.solve(A, b, comm)


def asymmetry_message():
    changed = FULL.copy()
    changed[LAST_FIRST, 1] += 1
    i, j = (1, LAST_FIRST) if N + LAST_FIRST < LAST_FIRST * N + 1 else (LAST_FIRST, 1)
    return (f"A is not symmetric: A[{i}, {j}] = {changed[i, j]!r} but A[{j}, {i}] = "
            f"{changed[j, i]!r} (check_symmetry=False skips this check)")


def dealt_for_one_more():
    q = size + 1
    counts = [N // q + (r < N % q) for r in range(q)]
    A, b = mpicg.draw_rows(N, SEED, comm, rows=(sum(counts[:rank]), counts[rank]))
    return mpicg.solve(A, b, comm)


def last_count():
    return N // size


def columns(k=3):
    """This process's rows of k drawn right-hand sides of the system."""
    return mpicg.draw_rows(N, SEED, comm, rhs_count=k)[1]


def nan_in_a_column():
    B = columns()
    if rank == last:
        B[1, 2] = np.nan
    return mpicg.solve(system()[0], B, comm)


# (name, call, exception, message or None for "any", least process count)
REFUSALS = [
    ("float64 rows", lambda: mpicg.solve(on_last(system()[0].astype(np.float64), system()[0]),
                                         system()[1], comm),
     TypeError, "A_rows is float64, not float32: pass A_rows.astype(numpy.float32), or "
                "convert=True to have it converted (a float32 copy)", 1),
    ("rows of the other byte order",
     lambda: mpicg.solve(on_last(system()[0].astype(">f4"), system()[0]), system()[1], comm),
     TypeError, "A_rows is float32 of the other byte order (>f4): pass "
                "A_rows.astype(numpy.float32), or convert=True to have it converted", 1),
    ("a list", lambda: mpicg.solve(on_last(system()[0].tolist(), system()[0]), system()[1], comm),
     TypeError, "A_rows must be a NumPy array, not list: pass numpy.asarray(A_rows, "
                "dtype=numpy.float32), or convert=True", 1),
    ("complex rows, even converted",
     lambda: mpicg.solve(on_last(system()[0].astype(np.complex64), system()[0]), system()[1], comm,
                         convert=True),
     TypeError, "A_rows is complex64: the system must be real", 1),
    ("1-D rows", lambda: mpicg.solve(on_last(system()[0].ravel(), system()[0]), system()[1], comm),
     ValueError, f"A_rows must be 2-D, of shape (count, n): this process's count rows of the n x "
                 f"n matrix; its shape is ({last_count() * N},)", 1),
    ("columns, not rows", lambda: mpicg.solve(on_last(np.asfortranarray(system()[0]), system()[0]),
                                              system()[1], comm),
     ValueError, f"A_rows's rows are not contiguous (strides (4, {4 * last_count()})): pass "
                 f"numpy.ascontiguousarray(A_rows), or convert=True to have them copied", 1),
    ("b one short", lambda: mpicg.solve(system()[0], on_last(system()[1][:-1], system()[1]), comm),
     ValueError, f"b_rows is of shape ({last_count() - 1},), but A_rows holds {last_count()} rows: "
                 f"b_rows must be of shape ({last_count()},), or ({last_count()}, k) for k "
                 f"right-hand sides, this process's rows of b", 1),
    ("columns one row short", lambda: mpicg.solve(system()[0], on_last(columns()[:-1], columns()),
                                                  comm),
     ValueError, f"b_rows is of shape ({last_count() - 1}, 3), but A_rows holds {last_count()} "
                 f"rows: b_rows must be of shape ({last_count()},), or ({last_count()}, k) for k "
                 f"right-hand sides, this process's rows of b", 1),
    ("no column", lambda: mpicg.solve(system()[0], on_last(columns()[:, :0], columns()), comm),
     ValueError, f"b_rows is of shape ({last_count()}, 0): it holds no right-hand side (k = 0 "
                 f"columns)", 1),
    ("k not the same", lambda: mpicg.solve(system()[0], on_last(columns()[:, :2], columns()), comm),
     ValueError, f"b_rows has 3 columns on process 0 but 2 columns on process {last}: every "
                 f"process must give the same k right-hand sides", 2),
    ("one column and three", lambda: mpicg.solve(system()[0], on_last(system()[1], columns()),
                                                 comm),
     ValueError, f"b_rows has 3 columns on process 0 but 1 column on process {last}: every "
                 f"process must give the same k right-hand sides", 2),
    ("NaN in a column", nan_in_a_column,
     ValueError, f"B[{LAST_FIRST + 1}, 2] is NaN (b_rows[1, 2] on process {last}): column 2 of b",
     1),
    ("float64 columns", lambda: mpicg.solve(system()[0], on_last(columns().astype(np.float64),
                                                                 columns()), comm),
     TypeError, "b_rows is float64, not float32: pass b_rows.astype(numpy.float32), or "
                "convert=True to have it converted (a float32 copy)", 1),
    ("more drawn columns than --rhs-count takes",
     lambda: mpicg.draw_rows(N, SEED, comm, rhs_count=65537),
     ValueError, "rhs_count must be an integer from 1 to 65536, not 65537", 1),
    ("rows one column short",
     lambda: mpicg.solve(on_last(system()[0][:, :-1], system()[0]), system()[1], comm),
     ValueError, f"A_rows's rows are {N} long on process 0 but {N - 1} on process {last}: every "
                 f"process's rows must be of the same length n", 2),
    ("a row missing", lambda: mpicg.solve(on_last(system()[0][:-1], system()[0]),
                                          on_last(system()[1][:-1], system()[1]), comm),
     ValueError, None, 1),
    ("rows dealt for one process more", dealt_for_one_more,
     ValueError, None, 1),
    ("tolerance not the same",
     lambda: mpicg.solve(*system(), comm, tolerance=on_last(0.001, 0.0001)),
     ValueError, f"tolerance is 0.0001 on process 0 but 0.001 on process {last}: every process "
                 f"must pass the same settings", 2),
    ("no such dot", lambda: mpicg.solve(*system(), comm, dot=on_last("fast", "exact")),
     ValueError, "dot must be 'exact' or 'blocked', not 'fast'", 1),
    ("a negative rtol", lambda: mpicg.solve(*system(), comm, rtol=on_last(-1.0, 0.5)),
     ValueError, "rtol must be a finite number of at least 0 or None, not -1.0", 1),
    ("max_iterations a float",
     lambda: mpicg.solve(*system(), comm, max_iterations=on_last(10.0, 10)),
     TypeError, "max_iterations must be an integer from 1 to 2147483647, not float", 1),
    ("float32 rows in double precision",
     lambda: mpicg.solve(on_last(system()[0], system()[0].astype(np.float64)), system()[1], comm,
                         precision="double"),
     TypeError, "A_rows is float32, not float64 (precision='double'): pass "
                "A_rows.astype(numpy.float64), or convert=True to have it converted (a float64 "
                "copy)", 1),
    ("no such precision", lambda: mpicg.solve(*system(), comm, precision=on_last("half", "single")),
     ValueError, "precision must be one of 'single', 'double', 'mixed', not 'half'", 1),
    ("no such preconditioner",
     lambda: mpicg.solve(*system(), comm, preconditioner=on_last("ilu", "jacobi")),
     ValueError, "preconditioner must be one of 'none', 'jacobi', 'block-jacobi', "
                 "'pivoted-cholesky', not 'ilu'", 1),
    ("block_size without block Jacobi", lambda: mpicg.solve(*system(), comm,
                                                             block_size=on_last(8, None)),
     ValueError, "block_size goes with preconditioner='block-jacobi', not 'jacobi'", 1),
    ("a rank of 0", lambda: mpicg.solve(*system(), comm, preconditioner="pivoted-cholesky",
                                        rank=on_last(0, 5)),
     ValueError, "rank must be an integer from 1 to 2147483647, not 0", 1),
    ("precision not the same",
     lambda: mpicg.solve(system()[0], system()[1], comm, precision=on_last("mixed", "single")),
     ValueError, f"precision is 'single' on process 0 but 'mixed' on process {last}: every process "
                 f"must pass the same settings", 2),
    ("mixed precision past float's range",
     lambda: mpicg.solve(*beyond_float(), comm, precision="mixed", check_symmetry=False),
     ValueError, f"A[{LAST_FIRST}, 2] = 1e+300 is beyond single precision: precision='mixed' holds "
                 f"A in two float32 parts (precision='double' holds it whole)", 1),
    ("NaN in A, infinity in b", nan_in_a_and_inf_in_b,
     ValueError, f"A[{LAST_FIRST + 1}, 5] is NaN (A_rows[1, 5] on process {last})", 1),
    ("a diagonal entry of -1", lambda: mpicg.solve(*with_value((LAST_FIRST, LAST_FIRST), -1.0), comm),
     ValueError, f"A[{LAST_FIRST}, {LAST_FIRST}] = -1 is not positive (A_rows[0, {LAST_FIRST}] on "
                 f"process {last}): A is not positive definite", 1),
    ("not symmetric", asymmetric, ValueError, asymmetry_message(), 1),
    ("comm not a communicator", lambda: mpicg.solve(*system(), 0),
     TypeError, "comm must be an mpi4py communicator (mpi4py.MPI.Comm), not int", 1),
    ("no such file", lambda: mpicg.solve_file(on_last("/nonexistent/A.npy", "/nonexistent/B.npy"),
                                              comm=comm),
     ValueError, f"'/nonexistent/{'B' if size > 1 else 'A'}.npy': no such file", 1),
]


def check_refusals():
    for name, call, kind, message, least in REFUSALS:
        if size < least:
            continue
        try:
            call()
            raised = ("nothing", "")
        except Exception as error:  # every exception is compared
            raised = (type(error).__name__, str(error))
        everywhere = comm.allgather(raised)
        if not check(len(set(everywhere)) == 1, f"refusals, {name}: not alike: {everywhere}"):
            continue
        check(raised[0] == kind.__name__ and (message is None or raised[1] == message),
              f"refusals, {name}: {raised[0]}: {raised[1]!r}, expected {kind.__name__}: {message!r}")
    # A row missing, and rows dealt for more processes: the line names the cause.
    for name, needle in (("a row missing", f"add up to {N - 1}"),
                         ("rows dealt for one process more",
                          f"over {size + 1} processes, and comm has {size}")):
        call = next(case[1] for case in REFUSALS if case[0] == name)
        try:
            call()
            text = ""
        except ValueError as error:
            text = str(error)
        check(needle in text, f"refusals, {name}: {text!r} does not say {needle!r}")
    # The module, and every process, are still there.
    result = mpicg.solve(*system(), comm)
    check(result["converged"], f"refusals: the solve after them: {result!r}")


# ---------------------------------------------------------------- memory short
SHORT_N = 347  # 1388-byte rows and vectors: a size no one else asks posix_memalign for


def short_of_memory(what, call, size_bytes, maps=False):
    """call() with the last process's posix_memalign of size_bytes failing
    (tests/preload/failed_allocation.cpp) at its first such request, then at
    its second, ... its sixteenth, then at the 32nd, 64th, ... (a block's
    rows are as many requests of one place) until a call succeeds: every call that fails must raise
    MemoryError with the same message on every process, and none may end a
    process. The messages of the calls that failed, and the result."""
    names = ("FAILED_ALLOCATION_BYTES", "FAILED_ALLOCATION_SKIP", "FAILED_ALLOCATION_MAPS")
    messages = []
    for skip in list(range(16)) + [2 ** k for k in range(4, 13)]:
        if rank == last:
            os.environ.update(FAILED_ALLOCATION_BYTES=str(size_bytes),
                              FAILED_ALLOCATION_SKIP=str(skip))
            if maps:
                os.environ["FAILED_ALLOCATION_MAPS"] = "1"
        try:
            result, raised = call(), ("nothing", "")
        except Exception as error:  # every exception is compared
            result, raised = None, (type(error).__name__, str(error))
        finally:
            for name in names:
                os.environ.pop(name, None)
        everywhere = comm.allgather(raised)
        if not check(len(set(everywhere)) == 1, f"memory short, {what}: not alike: {everywhere}"):
            return messages, None
        if raised[0] == "nothing":
            return messages, result
        if not check(raised[0] == "MemoryError", f"memory short, {what}: {raised}"):
            return messages, None
        messages.append(raised[1])
    check(False, f"memory short, {what}: no solve after {len(messages)} failed allocations")
    return messages, None


def check_short_of_memory(folder):
    n = SHORT_N
    A, b = mpicg.draw_rows(n, 5, comm)
    path = os.path.join(folder, "short.npy")
    if rank == 0:
        np.save(path, mpicg.draw_rows(n, 5, comm, rows=(0, n))[0])
    comm.Barrier()
    A64 = A.astype(np.float64)
    cases = [
        ("single precision", lambda: mpicg.solve(A, b, comm), 4 * n, False, "the solve's vectors"),
        ("double precision", lambda: mpicg.solve(A64, b, comm, precision="double"), 8 * n, False,
         "the solve's vectors"),
        ("mixed precision's two parts",
         lambda: mpicg.solve(A64, b, comm, precision="mixed", preconditioner="block-jacobi"),
         4 * n, False, "two float parts"),
        ("a file's rows neither mapped nor had", lambda: mpicg.solve_file(path, comm=comm),
         4 * n, True, "can be neither mapped nor had in memory"),
    ]
    for what, call, size_bytes, maps, needle in cases:
        reference = call()
        messages, result = short_of_memory(what, call, size_bytes, maps)
        if result is None:
            continue
        check(any(needle in text for text in messages),
              f"memory short, {what}: no refusal says {needle!r}: {messages}")
        check(result.x.tobytes() == reference.x.tobytes(),
              f"memory short, {what}: the solve after {len(messages)} refusals differs")


# ---------------------------------------------------------------- interrupt
def stagnating_rows(n):
    """Rows of an SPD system with eigenvalues from 1 to 10^4: in single
    precision its residual stagnates instead of reaching 0, so that a solve
    with tolerance 0 runs on (at n = 1000 for minutes here, at every
    process count of the tests)."""
    a = None
    if rank == 0:  # made once: the processes' rows must be of one matrix
        q, _ = np.linalg.qr(np.random.default_rng(5).standard_normal((n, n)))
        a = ((q * np.geomspace(1.0, 1e4, n)) @ q.T).astype(np.float32)
        a = np.triu(a) + np.triu(a, 1).T
    a = comm.bcast(a)
    first, count = mpicg.partition(n, comm)
    return np.ascontiguousarray(a[first:first + count]), np.ones(count, np.float32)


def check_interrupt():
    A, b = stagnating_rows(1000)
    # One right-hand side, and three solved together (the batched loop).
    for what, rhs in (("one column", b), ("three columns", np.stack([b, 2 * b, -b], axis=1))):
        comm.Barrier()
        if rank == last:
            threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        started = time.monotonic()
        try:
            result = mpicg.solve(A, rhs, comm, tolerance=0.0, max_iterations=2**31 - 1)
            outcome = f"returned ({result['converged']})"
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        elapsed = time.monotonic() - started
        everywhere = comm.allgather(outcome)
        check(everywhere == ["KeyboardInterrupt"] * size, f"interrupt, {what}: {everywhere}")
        check(0.45 <= elapsed <= 10.0,
              f"interrupt, {what}: raised after {elapsed:.2f} s (SIGINT at 0.5 s)")
        check(signal.getsignal(signal.SIGINT) is signal.default_int_handler,
              f"interrupt, {what}: SIGINT's handler afterwards: {signal.getsignal(signal.SIGINT)}")
    result = mpicg.solve(A, b, comm, max_iterations=5)
    check(result["iterations"] == 5, f"interrupt: the solve after it: {result!r}")


# ---------------------------------------------------------------- files
def mapped_paths():
    with open("/proc/self/maps") as maps:
        return {line.split(maxsplit=5)[-1].strip() for line in maps if "/" in line}


def check_files(folder):
    n = N
    a32, b = os.path.join(folder, "A32.npy"), os.path.join(folder, "b.npy")
    a64 = os.path.join(folder, "A64.npy")
    full_b = mpicg.draw_rows(n, SEED, comm, rows=(0, n))[1]
    if rank == 0:
        np.save(a32, FULL)
        np.save(a64, FULL.astype(np.float64) * (1 + 1e-9))  # not all float32 values
        np.save(b, full_b)
    comm.Barrier()
    first, count = mpicg.partition(n, comm)

    rows = mpicg.read_rows(a32, comm)
    check(rows.dtype == np.float32 and rows.shape == (count, n) and not rows.flags.writeable,
          f"files: float32 rows {rows.dtype} {rows.shape} writeable={rows.flags.writeable}")
    check(np.array_equal(rows, FULL[first:first + count]), "files: float32 rows differ")
    check(a32 in mapped_paths(), "files: the float32 rows are not the file's mapping")
    result = mpicg.solve(rows, full_b[first:first + count], comm)
    check(result.block_address == rows.ctypes.data, "files: the mapped rows were not used in place")
    from_file = mpicg.solve_file(a32, b, comm)
    check(from_file.x.tobytes() == result.x.tobytes(), "files: solve_file's x differs from solve's")
    for key in ("iterations", "reason", "residual_norm2", "rhs_norm", "true_residual"):
        check(from_file[key] == result[key], f"files: {key} {from_file[key]} against {result[key]}")
    check(from_file["input"]["matrix"] == a32 and from_file["known_solution_error"] is None,
          f"files: solve_file's input {from_file['input']}")
    ones = mpicg.solve_file(a32, comm=comm, tolerance=0.0, max_iterations=60)
    check(ones["input"]["rhs"] is None and ones["known_solution_error"] is not None,
          f"files: b = A 1: {ones['input']}, {ones['known_solution_error']}")
    del rows, result
    gc.collect()
    check(a32 not in mapped_paths(), "files: the mapping outlived the rows")

    rows = mpicg.read_rows(a64, comm)
    wide = np.load(a64)[first:first + count]
    check(rows.dtype == np.float32 and rows.flags.writeable and
          np.array_equal(rows, wide.astype(np.float32)), "files: float64 rows not rounded to float32")


def main():
    folder = tempfile.mkdtemp(prefix="mpicg-python-") if rank == 0 else None
    folder = comm.bcast(folder)
    try:
        for name, run in (("memory", check_memory), ("partitions", check_partitions),
                          ("refusals", check_refusals),
                          ("memory short", lambda: check_short_of_memory(folder)),
                          ("interrupt", check_interrupt),
                          ("files", lambda: check_files(folder))):
            try:
                run()
            except Exception as error:  # a check that raised is a failure, not a hang
                failures.append(f"{name}: raised {type(error).__name__}: {error}")
    finally:
        comm.Barrier()
        if rank == 0:
            shutil.rmtree(folder, ignore_errors=True)
    everywhere = comm.gather(failures)
    if rank == 0:
        for r, texts in enumerate(everywhere):
            for text in texts:
                print(f"process {r}: {text}")
        print(f"check_module: {sum(map(len, everywhere))} failures on {size} processes")
    return 1 if comm.allreduce(len(failures)) else 0


if __name__ == "__main__":
    raise SystemExit(main())
