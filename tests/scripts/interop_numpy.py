#!/usr/bin/python3
"""mpicg-solve against NumPy and SciPy: systems written by them, solutions
read back by them, and the bad files, one row each.

    interop_numpy.py good|bad --solve MPICG_SOLVE [--procs P ...] -- LAUNCHER... -n @PROCS@

Runs with Debian's /usr/bin/python3 (python3-numpy, python3-scipy).

good: an SPD system is written as float32 and float64 .npy, Matrix Market
array general and coordinate symmetric; mpicg-solve solves each at every P
given; x, read back from .npy and from .mtx, is the same array, and agrees
with numpy.linalg.solve within the bound below; without --rhs the report
gives the error against the known solution (1, ..., 1).

bad: every row of BAD_FILES is one bad input: the job must end with the
status given, one line on standard error naming the file and the fault, no
solution file, and no process left running.

verdict: every row of VERDICT_CASES is a system NumPy writes (or a matrix
of tests/data): the status, the reason and the human lines must be the
ones given, --monitor must show each replacement of the residual, and no
status 0 may have a true residual, recomputed in float64 by NumPy from the
files and the solution, that misses the rule asked (true_residual.py). The
same holds for every run of good.
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import numpy
import scipy.io
import scipy.sparse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import true_residual  # noqa: E402

N = 60  # not a multiple of 3 or 4: the blocks differ in size


def spd_system(n):
    """A symmetric positive-definite A (float64) of condition about 40, and b."""
    rng = numpy.random.default_rng(12)
    m = rng.standard_normal((n, n))
    a = m @ m.T / n + 0.5 * numpy.eye(n)
    a = (a + a.T) / 2
    b = rng.standard_normal(n)
    return a, b


def launch(args, procs, command, env=None):
    """The job's outcome; a job still running after 120 s (a hang) is stopped
    and comes back with status -1 and a line saying so."""
    launcher = [word.replace("@PROCS@", str(procs)) for word in args.launcher]
    try:
        return subprocess.run(launcher + [args.solve] + command, capture_output=True, text=True,
                              timeout=120, env=env)
    except subprocess.TimeoutExpired as hung:
        said = hung.stderr or ""
        said = said.decode(errors="replace") if isinstance(said, bytes) else said
        return subprocess.CompletedProcess(hung.cmd, -1, "", said + "[still running after 120 s]\n")


def fail(text):
    print("interop_numpy: " + text, file=sys.stderr)
    sys.exit(1)


# ---------------------------------------------------------------- good
def integer_spd(n):
    """An SPD matrix of integers beyond 2^24 (diagonally dominant), which
    float32 cannot all hold exactly."""
    rng = numpy.random.default_rng(5)
    m = rng.integers(-1000, 1000, (n, n))
    a = m + m.T
    a[numpy.arange(n), numpy.arange(n)] = 2**24 + 1 + 2 * rng.integers(0, 1000, n)
    return a


def write_forms(folder, a, b):
    """Each supported form of A, with the b it goes with and whether the
    report must say it was rounded: (name, A path, b path, converted)."""
    a32 = a.astype(numpy.float32)
    numpy.save(os.path.join(folder, "A32.npy"), a32)
    # The other spellings NumPy reads as little-endian float32 and float64.
    for descr, name, array in (("=f4", "A32eq.npy", a32), ("float64", "A64name.npy", a)):
        raw = npy_bytes(array)
        written = "'<f4'" if array.dtype == numpy.float32 else "'<f8'"
        header_end = raw.index(b"\n") + 1
        header = raw[:header_end].replace(written.encode(), repr(descr).encode())
        header = header[:header_end - 1] + b"\n"  # as long as before: fewer spaces
        with open(os.path.join(folder, name), "wb") as out:
            out.write(header + raw[header_end:])
    scipy.io.mmwrite(os.path.join(folder, "A_integer.mtx"),
                     scipy.sparse.coo_matrix(integer_spd(N)), field="integer")
    numpy.save(os.path.join(folder, "b32.npy"), b.astype(numpy.float32))
    numpy.save(os.path.join(folder, "A64.npy"), a)
    numpy.save(os.path.join(folder, "b64.npy"), b.reshape(-1, 1))  # (n, 1), float64
    scipy.io.mmwrite(os.path.join(folder, "A_array.mtx"), a32)
    scipy.io.mmwrite(os.path.join(folder, "b_array.mtx"), b.astype(numpy.float32).reshape(-1, 1))
    lower = scipy.sparse.coo_matrix(numpy.where(numpy.abs(a32) > 0.05, a32, 0))
    scipy.io.mmwrite(os.path.join(folder, "A_coordinate.mtx"), lower, symmetry="symmetric")
    return [
        ("float32 .npy", "A32.npy", "b32.npy", False),
        ("float64 .npy", "A64.npy", "b64.npy", True),
        ("float32 .npy, dtype '=f4'", "A32eq.npy", "b32.npy", False),
        ("float64 .npy, dtype 'float64'", "A64name.npy", "b32.npy", True),
        ("array general .mtx", "A_array.mtx", "b_array.mtx", False),
        ("coordinate symmetric .mtx", "A_coordinate.mtx", "b32.npy", False),
        ("integers beyond 2^24 .mtx", "A_integer.mtx", "b32.npy", True),
    ]


def as_read(folder, name):
    """A as mpicg-solve holds it: the file's values rounded to float32, in float64."""
    path = os.path.join(folder, name)
    a = numpy.load(path) if name.endswith(".npy") else scipy.io.mmread(path)
    if scipy.sparse.issparse(a):
        a = a.toarray()
    return numpy.asarray(a, dtype=numpy.float32).astype(numpy.float64)


def good(args):
    folder = tempfile.mkdtemp(prefix="mpicg-interop-")
    try:
        a, b = spd_system(N)
        tolerance = 1e-8
        bounds = {}
        for label, matrix, rhs, converted in write_forms(folder, a, b):
            a_read = as_read(folder, matrix)
            b_read = as_read(folder, rhs).reshape(-1)
            exact = numpy.linalg.solve(a_read, b_read)
            eigenvalues = numpy.linalg.eigvalsh(a_read)
            # CG stops once |r|^2 < tolerance, so |x - exact| <= |r| / lambda_min; float32
            # arithmetic adds about n * 2^-24 * cond(A) * |exact| more; twice their sum is allowed.
            bound = 2 * (numpy.sqrt(tolerance) / eigenvalues[0] +
                         N * 2.0**-24 * eigenvalues[-1] / eigenvalues[0] * numpy.linalg.norm(exact))
            bounds[matrix] = bound
            for procs in args.procs:
                solutions = {}
                # The extension in any case tells the format: x.MTX is Matrix Market.
                for extension in ("npy", "mtx", "MTX"):
                    x_path = os.path.join(folder, "x.%s" % extension)
                    run = launch(args, procs, ["--matrix", os.path.join(folder, matrix), "--rhs",
                                               os.path.join(folder, rhs), "--tolerance",
                                               str(tolerance), "--max-iterations", "1000",
                                               "--solution", x_path, "--json", "-"])
                    if run.returncode != 0:
                        fail("%s at P = %d: status %d, %s" % (label, procs, run.returncode,
                                                              run.stderr.strip()))
                    report = json.loads(run.stdout)
                    if report["input"]["matrix_converted"] != converted:
                        fail("%s: the report says converted = %s" %
                             (label, report["input"]["matrix_converted"]))
                    if extension == "npy":
                        x = numpy.load(x_path)
                    else:
                        x = scipy.io.mmread(x_path).reshape(-1)
                    if x.shape != (N,) or (extension == "npy" and x.dtype != numpy.float32):
                        fail("%s: x of shape %s, dtype %s" % (label, x.shape, x.dtype))
                    solutions[extension] = numpy.asarray(x, dtype=numpy.float32)
                    os.remove(x_path)
                    _, faults = true_residual.judge(report, a_read, b_read, solutions[extension])
                    if faults:
                        fail("%s at P = %d: %s" % (label, procs, "; ".join(faults)))
                if not (numpy.array_equal(solutions["npy"], solutions["mtx"]) and
                        numpy.array_equal(solutions["npy"], solutions["MTX"])):
                    fail("%s at P = %d: x differs between .npy, .mtx and .MTX" % (label, procs))
                error = numpy.linalg.norm(solutions["npy"].astype(numpy.float64) - exact)
                if not error <= bound:
                    fail("%s at P = %d: |x - numpy.linalg.solve| = %.3e, more than %.3e" %
                         (label, procs, error, bound))
                print("%-26s P = %d: |x - numpy.linalg.solve(A, b)| = %.2e (bound %.2e)" %
                      (label, procs, error, bound))

        # --no-symmetry-check: the same solve through the plain row product (the
        # symmetric block product is only for a matrix known symmetric), the same bits.
        x_path = os.path.join(folder, "x.npy")
        xs = []
        for extra in ([], ["--no-symmetry-check"]):
            run = launch(args, args.procs[-1], ["--matrix", os.path.join(folder, "A32.npy"), "--rhs",
                                                os.path.join(folder, "b32.npy"), "--tolerance",
                                                str(tolerance), "--max-iterations", "1000",
                                                "--solution", x_path, "--json", "-"] + extra)
            if run.returncode != 0:
                fail("%s: status %d, %s" % (extra, run.returncode, run.stderr.strip()))
            if json.loads(run.stdout)["input"]["symmetry_checked"] != (extra == []):
                fail("%s: the report's symmetry_checked is wrong" % extra)
            xs.append(numpy.load(x_path))
        if not numpy.array_equal(xs[0], xs[1]):
            fail("--no-symmetry-check gives another x")
        print("--no-symmetry-check        P = %d: the same x, bit for bit" % args.procs[-1])

        # Without --rhs: b = A (1, ..., 1), and the error against that known x.
        run = launch(args, args.procs[-1], ["--matrix", os.path.join(folder, "A32.npy"),
                                            "--tolerance", str(tolerance), "--max-iterations",
                                            "1000", "--json", "-"])
        if run.returncode != 0:
            fail("without --rhs: status %d, %s" % (run.returncode, run.stderr.strip()))
        report = json.loads(run.stdout)
        known = report["known_solution_error"]
        if known is None or not known <= bounds["A32.npy"]:
            fail("without --rhs: known-solution error %s, bound %.3e" % (known, bounds["A32.npy"]))
        print("without --rhs             P = %d: max |x - 1| = %.2e" % (args.procs[-1], known))
    finally:
        shutil.rmtree(folder)


# ---------------------------------------------------------------- bad
def npy_bytes(array):
    import io
    out = io.BytesIO()
    numpy.save(out, array)
    return out.getvalue()


def spd(n=6):
    return spd_system(n)[0].astype(numpy.float32)


def with_value(i, j, value, symmetric=False):
    a = spd()
    a[i, j] = value
    if symmetric:
        a[j, i] = value
    return a


def mtx_text(banner, size, lines):
    return "%%%%MatrixMarket matrix %s\n%s\n%s" % (banner, size, "".join(l + "\n" for l in lines))


def diagonal_lines(n=3, value="4"):
    return ["%d %d %s" % (i, i, value) for i in range(1, n + 1)]


def indefinite():
    """Symmetric with a positive diagonal but eigenvalues of both signs."""
    a = numpy.full((4, 4), 3.0, dtype=numpy.float32)
    numpy.fill_diagonal(a, 1.0)
    return a


def npy_with_shape(shape_text):
    """A float32 .npy header announcing a shape NumPy refuses, and a few bytes."""
    dictionary = "{'descr': '<f4', 'fortran_order': False, 'shape': %s, }" % shape_text
    header = dictionary + " " * (64 - (10 + len(dictionary) + 1) % 64) + "\n"
    return (b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header.encode() +
            bytes(64))


# Files that are not regular: made by the check itself.
FIFO, SOCKET, DEVICE = "a named pipe", "a socket", "a link to /dev/zero"

# name, files {name: bytes, text or one of the kinds above}, arguments (FOLDER/
# prefixed by {}; --solution FOLDER/x.npy and --json - are added unless given),
# status, what standard error must hold (besides the file's name).
BAD_FILES = [
    ("missing file", {}, ["--matrix", "{}/none.npy"], 1, "'{}/none.npy': no such file"),
    ("a folder", {"dir.npy/x": "x"}, ["--matrix", "{}/dir.npy"], 1, "is a folder"),
    ("unreadable", {"A.npy": b"unreadable"}, ["--matrix", "{}/A.npy"], 1,
     "cannot be opened: Permission denied"),
    ("a newline in the name", {}, ["--matrix", "{}/new\nline.npy"], 1,
     "'{}/new\\x0aline.npy': no such file"),
    ("a named pipe", {"A.npy": FIFO}, ["--matrix", "{}/A.npy"], 1,
     "'{}/A.npy': is a named pipe (FIFO), not a regular file"),
    ("a named pipe as b", {"A.npy": npy_bytes(spd()), "b.npy": FIFO},
     ["--matrix", "{}/A.npy", "--rhs", "{}/b.npy"], 1, "'{}/b.npy': is a named pipe (FIFO)"),
    ("a device", {"A.npy": DEVICE}, ["--matrix", "{}/A.npy"], 1,
     "'{}/A.npy': is a device, not a regular file"),
    ("a socket", {"A.mtx": SOCKET}, ["--matrix", "{}/A.mtx"], 1,
     "'{}/A.mtx': is a socket, not a regular file"),
    ("--solution is --matrix", {"A.npy": npy_bytes(spd())},
     ["--matrix", "{}/A.npy", "--solution", "{}/A.npy"], 2,
     "--solution '{}/A.npy' names the file given to --matrix '{}/A.npy'"),
    ("--json is --rhs", {"A.npy": npy_bytes(spd()), "b.npy": npy_bytes(numpy.ones(6))},
     ["--matrix", "{}/A.npy", "--rhs", "{}/b.npy", "--json", "{}/./b.npy"], 2,
     "--json '{}/./b.npy' names the file given to --rhs '{}/b.npy'"),
    ("shape past 2^64", {"A.npy": npy_with_shape("(18446744073709551620, 18446744073709551620)")},
     ["--matrix", "{}/A.npy"], 1, ".npy shape too large for any file: a length beyond"),
    ("element count past 2^63", {"A.npy": npy_with_shape("(3037000500, 3037000500)")},
     ["--matrix", "{}/A.npy"], 1,
     "(3037000500, 3037000500) holds more than 9223372036854775807 elements"),
    ("hexadecimal value",
     {"A.mtx": mtx_text("coordinate real general", "3 3 3", ["1 1 4", "2 2 0x1.4p1", "3 3 4"])},
     ["--matrix", "{}/A.mtx"], 1, "line 4: entry (2, 2): '0x1.4p1' is not a number (hexadecimal"),
    ("empty .npy", {"A.npy": b""}, ["--matrix", "{}/A.npy"], 1, "'{}/A.npy': empty file"),
    ("empty .mtx", {"A.mtx": ""}, ["--matrix", "{}/A.mtx"], 1, "'{}/A.mtx': empty file"),
    ("truncated data", {"A.npy": npy_bytes(spd())[:-3]}, ["--matrix", "{}/A.npy"], 1,
     "truncated data: the shape needs 144 bytes after the 128-byte header, the file has 141"),
    ("truncated header", {"A.npy": npy_bytes(spd())[:50]}, ["--matrix", "{}/A.npy"], 1,
     "truncated .npy header"),
    ("wrong magic", {"A.npy": "just text\n"}, ["--matrix", "{}/A.npy"], 1,
     "not a NumPy .npy file"),
    ("neither format", {"A.dat": "1 2 3\n"}, ["--matrix", "{}/A.dat"], 1,
     "neither a NumPy .npy file nor a Matrix Market file"),
    ("npy version 4.0", {"A.npy": b"\x93NUMPY\x04\x00" + npy_bytes(spd())[8:]},
     ["--matrix", "{}/A.npy"], 1, "version 4.0 not supported"),
    ("int32 dtype", {"A.npy": npy_bytes(spd().astype(numpy.int32))}, ["--matrix", "{}/A.npy"], 1,
     "int32 data of dtype '<i4' not supported"),
    ("complex64 dtype", {"A.npy": npy_bytes(spd().astype(numpy.complex64))},
     ["--matrix", "{}/A.npy"], 1, "complex64 data"),
    ("big-endian", {"A.npy": npy_bytes(spd().astype(">f4"))}, ["--matrix", "{}/A.npy"], 1,
     "big-endian float32 data of dtype '>f4' not supported"),
    ("Fortran order", {"A.npy": npy_bytes(numpy.asfortranarray(spd()))},
     ["--matrix", "{}/A.npy"], 1, "Fortran (column-major) order not supported"),
    ("1-D matrix", {"A.npy": npy_bytes(numpy.ones(6, numpy.float32))}, ["--matrix", "{}/A.npy"],
     1, "holds an array of shape (6,); the matrix must be 2-D"),
    ("3-D matrix", {"A.npy": npy_bytes(numpy.ones((2, 2, 2), numpy.float32))},
     ["--matrix", "{}/A.npy"], 1, "of shape (2, 2, 2)"),
    ("not square .npy", {"A.npy": npy_bytes(numpy.ones((3, 4), numpy.float32))},
     ["--matrix", "{}/A.npy"], 1, "holds a 3 x 4 matrix; it must be square"),
    ("b of another length", {"A.npy": npy_bytes(spd()), "b.npy": npy_bytes(numpy.ones(5))},
     ["--matrix", "{}/A.npy", "--rhs", "{}/b.npy"], 1, "'{}/b.npy': b has 5 values; the matrix is 6 x 6"),
    ("b of shape (6, 2)", {"A.npy": npy_bytes(spd()), "b.npy": npy_bytes(numpy.ones((6, 2)))},
     ["--matrix", "{}/A.npy", "--rhs", "{}/b.npy"], 1, "b must be of shape (6,) or (6, 1)"),
    ("b .mtx of another length", {"A.npy": npy_bytes(spd()),
                                  "b.mtx": mtx_text("array real general", "5 1", ["1"] * 5)},
     ["--matrix", "{}/A.npy", "--rhs", "{}/b.mtx"], 1, "b has 5 values"),
    ("complex .mtx", {"A.mtx": mtx_text("coordinate complex general", "3 3 0", [])},
     ["--matrix", "{}/A.mtx"], 1, "line 1: complex values not supported"),
    ("pattern .mtx", {"A.mtx": mtx_text("coordinate pattern symmetric", "3 3 0", [])},
     ["--matrix", "{}/A.mtx"], 1, "pattern matrix (no values) not supported"),
    ("hermitian .mtx", {"A.mtx": mtx_text("coordinate real hermitian", "3 3 0", [])},
     ["--matrix", "{}/A.mtx"], 1, "'hermitian' matrix not supported"),
    ("skew-symmetric .mtx", {"A.mtx": mtx_text("array real skew-symmetric", "3 3", [])},
     ["--matrix", "{}/A.mtx"], 1, "'skew-symmetric' matrix not supported"),
    ("not square .mtx", {"A.mtx": mtx_text("array real general", "2 3", ["1"] * 6)},
     ["--matrix", "{}/A.mtx"], 1, "holds a 2 x 3 matrix; it must be square"),
    ("fewer entries than announced",
     {"A.mtx": mtx_text("coordinate real general", "3 3 4", diagonal_lines())},
     ["--matrix", "{}/A.mtx"], 1, "the file ends after 3 of the 4 entries its size line (line 2)"),
    ("more entries than announced",
     {"A.mtx": mtx_text("coordinate real general", "3 3 2", diagonal_lines())},
     ["--matrix", "{}/A.mtx"], 1, "line 5: more data lines than the 2 the size line announces"),
    ("index out of range",
     {"A.mtx": mtx_text("coordinate real general", "3 3 4", diagonal_lines() + ["4 1 1"])},
     ["--matrix", "{}/A.mtx"], 1, "line 6: row index 4 out of range 1..3"),
    ("value that does not parse",
     {"A.mtx": mtx_text("coordinate real general", "3 3 3", ["1 1 4", "2 2 4,5", "3 3 4"])},
     ["--matrix", "{}/A.mtx"], 1, "line 4: entry (2, 2): '4,5' is not a number"),
    ("NaN in .mtx", {"A.mtx": mtx_text("array real symmetric", "2 2", ["4", "nan", "4"])},
     ["--matrix", "{}/A.mtx"], 1, "line 4: entry (2, 1) is NaN"),
    ("infinity in .mtx",
     {"A.mtx": mtx_text("coordinate real symmetric", "3 3 3", ["1 1 4", "3 2 -inf", "3 3 4"])},
     ["--matrix", "{}/A.mtx"], 1, "line 4: entry (3, 2) is infinite"),
    ("entry given twice",
     {"A.mtx": mtx_text("coordinate real general", "3 3 4", diagonal_lines() + ["2 2 1"])},
     ["--matrix", "{}/A.mtx"], 1, "line 6: entry (2, 2) given a second time"),
    ("NaN in .npy", {"A.npy": npy_bytes(with_value(4, 1, numpy.nan))}, ["--matrix", "{}/A.npy"],
     1, "A[4, 1] is NaN"),
    ("infinity in b", {"A.npy": npy_bytes(spd()),
                       "b.npy": npy_bytes(numpy.array([1, 2, numpy.inf, 4, 5, 6], numpy.float32))},
     ["--matrix", "{}/A.npy", "--rhs", "{}/b.npy"], 1, "'{}/b.npy': b[2] is infinite"),
    ("b = A 1 beyond single precision",
     {"A.npy": npy_bytes(numpy.array([[3e38, 2e38], [2e38, 3e38]], numpy.float32))},
     ["--matrix", "{}/A.npy"], 1,
     "b = A (1, ..., 1) is beyond single precision: A[0, :] sums to 5e+38 (give b with --rhs)"),
    ("float64 beyond single precision",
     {"A.npy": npy_bytes(numpy.where(numpy.eye(6) > 0, 1e300, 0.0))}, ["--matrix", "{}/A.npy"], 1,
     "A[0, 0] = 1e+300 is beyond single precision"),
    ("not symmetric .npy", {"A.npy": npy_bytes(with_value(1, 4, 9.5))}, ["--matrix", "{}/A.npy"],
     1, "not symmetric: A[1, 4] = 9.5 but A[4, 1] = "),
    ("not symmetric .mtx",
     {"A.mtx": mtx_text("coordinate real general", "3 3 4", diagonal_lines() + ["1 3 0.5"])},
     ["--matrix", "{}/A.mtx"], 1, "not symmetric: entry (1, 3) = 0.5 but entry (3, 1) = 0"),
    ("diagonal not positive", {"A.npy": npy_bytes(with_value(3, 3, 0.0))},
     ["--matrix", "{}/A.npy"], 1, "diagonal A[3, 3] = 0 is not positive"),
    # b . A b < 0: the first step breaks down
    ("symmetric, not positive definite",
     {"A.npy": npy_bytes(indefinite()), "b.npy": npy_bytes(numpy.array([1, -1, 0, 0], numpy.float32))},
     ["--matrix", "{}/A.npy", "--rhs", "{}/b.npy"], 3, None),
]


def program_lines(stderr):
    """The program's lines of standard error: Open MPI's launcher adds a block
    of its own, opened by a line of dashes, when a process exits non-zero,
    and its daemon's diagnostics come as lines headed [HOST:PID] (seen after
    an MPI_Abort: "[vm:08732] [[20194,0],0] ORTE_ERROR_LOG: ...")."""
    lines = []
    for line in stderr.splitlines():
        if len(line) >= 20 and set(line) == {"-"}:
            break
        if re.match(r"\[[^\]\s]+:\d+\] ", line):
            continue
        lines.append(line)
    return lines


def job_left(mark):
    left = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as environ:
                if ("MPICG_JOB_MARK=" + mark).encode() in environ.read().split(b"\0"):
                    left.append(entry)
        except OSError:
            pass
    return left


def bad(args):
    failures = 0
    for procs in args.procs:
        for name, files, arguments, status, expected in BAD_FILES:
            folder = tempfile.mkdtemp(prefix="mpicg-bad-")
            try:
                listening = None
                for path, content in files.items():
                    full = os.path.join(folder, path)
                    os.makedirs(os.path.dirname(full), exist_ok=True)
                    if content is FIFO:
                        os.mkfifo(full)
                    elif content is SOCKET:
                        listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                        listening.bind(full)
                        listening.listen(1)
                    elif content is DEVICE:
                        os.symlink("/dev/zero", full)
                    else:
                        with open(full, "wb" if isinstance(content, bytes) else "w") as out:
                            out.write(content)
                if name == "unreadable":
                    if os.geteuid() == 0:
                        print("P = %d  %-32s skipped: root reads every file" % (procs, name))
                        continue
                    os.chmod(os.path.join(folder, "A.npy"), 0)
                solution = os.path.join(folder, "x.npy")
                mark = "mpicg-bad-%d-%d" % (os.getpid(), time.monotonic_ns())
                env = dict(os.environ, MPICG_JOB_MARK=mark)
                command = [a.replace("{}", folder) for a in arguments]
                if "--solution" not in arguments:
                    command += ["--solution", solution]
                if "--json" not in arguments:
                    command += ["--json", "-"]
                run = launch(args, procs, command, env)
                lines = program_lines(run.stderr)
                problems = []
                reason = None
                if run.returncode != status:
                    problems.append("status %d, expected %d" % (run.returncode, status))
                if expected is not None:
                    wanted = expected.replace("{}", folder)
                    if len(lines) != 1 or wanted not in lines[0] or folder not in lines[0]:
                        problems.append("standard error %r, expected one line with %r" %
                                        (run.stderr, wanted))
                else:
                    reason = json.loads(run.stdout)["reason"] if run.stdout else None
                    if reason != "breakdown":
                        problems.append("reason %r, expected breakdown" % reason)
                if status != 0 and status != 3 and os.path.exists(solution):
                    problems.append("a solution file was left")
                # The inputs are never touched.
                for path, content in files.items():
                    if content not in (FIFO, SOCKET, DEVICE):
                        full = os.path.join(folder, path)
                        kept = open(full, "rb").read() if os.path.isfile(full) else None
                        if kept != (content if isinstance(content, bytes) else content.encode()):
                            problems.append("%s was %s" % (path, "changed" if kept else "removed"))
                if listening is not None:
                    listening.close()
                left = job_left(mark)
                if left:
                    problems.append("processes left: %s" % " ".join(left))
                shown = lines[0] if expected is not None and lines else "reason " + str(reason)
                print("P = %d  %-32s status %d  %s" % (procs, name, run.returncode,
                                                       shown.replace(folder, "DIR")))
                for problem in problems:
                    print("    FAILED: " + problem)
                failures += len(problems) > 0
            finally:
                shutil.rmtree(folder)
    # The same path naming different files for different processes (here
    # through their working folders; on a cluster, files local to each host).
    folder = tempfile.mkdtemp(prefix="mpicg-bad-")
    try:
        for name, n in (("one", 4), ("other", 5)):
            os.mkdir(os.path.join(folder, name))
            numpy.save(os.path.join(folder, name, "A.npy"), spd(n))
        launcher = [word.replace("@PROCS@", "1") for word in args.launcher]
        run = subprocess.run(launcher + ["-wdir", os.path.join(folder, "one"), args.solve,
                                         "--matrix", "A.npy", ":", "-n", "2", "-wdir",
                                         os.path.join(folder, "other"), args.solve, "--matrix",
                                         "A.npy"], capture_output=True, text=True, timeout=120)
        lines = program_lines(run.stderr)
        print("P = 3  %-32s status %d  %s" % ("other files on other processes", run.returncode,
                                               lines[0] if lines else ""))
        if run.returncode != 1 or lines != ["mpicg-solve: 'A.npy': not the same file on every "
                                            "process (its size or shape differs)"]:
            print("    FAILED: status %d, standard error %r" % (run.returncode, run.stderr))
            failures += 1
    finally:
        shutil.rmtree(folder)
    failures += cut_while_mapped(args)
    if failures:
        fail("%d bad inputs not refused as expected" % failures)


def cut_while_mapped(args):
    """A float32 .npy is mapped, not copied: cut short once the solve has
    begun, the file's rows are gone from under the processes. The job must end
    with status 1 and the one message (once from each process that meets the
    cut, with the MPI library's line about the abort), no crash report, nothing
    left running. The cut comes as soon as the solve says it is solving,
    and the solve must still be running then: with tolerance 0 it goes on
    until its recursive residual underflows to 0 (then the true residual is
    checked, the residual replaced by it, and on until the replacements
    stagnate, status 3). A well-conditioned system gets there in a few dozen
    iterations, a few milliseconds, which can end before the launcher has
    even forwarded the line (seen under Open MPI); with eigenvalues spread
    from 1 to 10^4 and no preconditioner (Jacobi would make this diagonal
    system all but the identity) each iteration shrinks the residual by
    about (100 - 1) / (100 + 1), so some 5000 iterations, a good part of a
    second, lie ahead of the cut."""
    folder = tempfile.mkdtemp(prefix="mpicg-bad-")
    try:
        n = 2048
        a = numpy.full((n, n), 1.0 / n, dtype=numpy.float32)
        a[numpy.arange(n), numpy.arange(n)] += numpy.linspace(1.0, 1.0e4, n, dtype=numpy.float32)
        path = os.path.join(folder, "A.npy")
        numpy.save(path, a)
        mark = "mpicg-bad-%d-%d" % (os.getpid(), time.monotonic_ns())
        launcher = [word.replace("@PROCS@", "3") for word in args.launcher]
        job = subprocess.Popen(launcher + [args.solve, "--matrix", path, "--tolerance", "0",
                                           "--preconditioner", "none",
                                           "--max-iterations", "1000000000", "--progress"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, MPICG_JOB_MARK=mark))
        before = []
        for line in job.stderr:
            if line == "mpicg-solve: solving\n":
                os.truncate(path, 4096)
                break
            before.append(line)
        try:
            _, rest = job.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            job.kill()
            job.communicate()
            print("    FAILED: the job still ran 60 s after the cut")
            return 1
        lines = program_lines(rest)
        wanted = "mpicg-solve: '%s' changed while it was being read" % path
        problems = []
        if job.returncode != 1:
            problems.append("status %d, expected 1" % job.returncode)
        ours = [line for line in lines if "MPI_Abort(MPI_COMM_WORLD, 1)" not in line]
        if not ours or any(line != wanted for line in ours):
            problems.append("standard error %r, expected only %r" % (before + [rest], wanted))
        # An aborted job's processes may still be ending as the launcher returns.
        deadline = time.monotonic() + 10
        while job_left(mark) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = job_left(mark)
        if left:
            problems.append("processes left 10 s after the job ended: %s" % " ".join(left))
        print("P = 3  %-32s status %d  %s" % ("cut short while mapped", job.returncode,
                                               lines[0].replace(folder, "DIR") if lines else ""))
        for problem in problems:
            print("    FAILED: " + problem)
        return len(problems) > 0
    finally:
        shutil.rmtree(folder)


# ---------------------------------------------------------------- verdict
def spd_of_condition(n, condition, seed):
    """Q diag(1 .. condition, geometric) Q^T, exactly symmetric in float32, and b."""
    rng = numpy.random.default_rng(seed)
    q, _ = numpy.linalg.qr(rng.standard_normal((n, n)))
    a = ((q * numpy.geomspace(1.0, condition, n)) @ q.T).astype(numpy.float32)
    a = numpy.triu(a) + numpy.triu(a, 1).T
    return a, rng.standard_normal(n)


def readme_example():
    """The README's system: 500 x 500, M M^T / 500 + I."""
    rng = numpy.random.default_rng(0)
    m = rng.standard_normal((500, 500))
    return m @ m.T / 500 + numpy.eye(500), rng.standard_normal(500)


DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")

# name, (A, b) to write (b None: none, b = A 1) or a file of tests/data,
# arguments, status, the reasons allowed, what the human lines must hold.
# A case without --preconditioner runs with none: the verdict on the loop
# itself.
VERDICT_CASES = [
    # The true residual meets the rule: status 0, NumPy agrees.
    ("condition 40, rtol 1e-6", lambda: spd_system(N), ["--rtol", "1e-6"], 0, {"tolerance"}, None),
    # The recursion meets 1e-7 after 17 iterations while the true residual is
    # 5e-7; two replacements bring it to 6e-8.
    ("README's example, rtol 1e-7", readme_example, ["--rtol", "1e-7", "--max-iterations", "1000"],
     0, {"tolerance"}, "replacements of the residual by the true one"),
    # The cap after the first replacement (x the sum of the round's steps and
    # the replacement's solution), and right at the second (x that solution):
    # the true residual reported is the written x's, at most the last
    # replacement's.
    ("README's example, capped after a replacement", readme_example,
     ["--rtol", "1e-7", "--max-iterations", "18"], 3, {"iteration_cap"}, "iteration cap reached"),
    ("README's example, capped at a replacement", readme_example,
     ["--rtol", "1e-7", "--max-iterations", "19"], 3, {"iteration_cap"}, "iteration cap reached"),
    ("494_bus, rtol 1e-6", "494_bus.mtx", ["--rtol", "1e-6", "--max-iterations", "5000"], 0,
     {"tolerance"}, None),
    ("LFAT5, rtol 1e-6", "LFAT5.mtx", ["--rtol", "1e-6", "--max-iterations", "5000"], 0,
     {"tolerance"}, None),
    # Preconditioned, the verdict on r itself: 494_bus to a true 1e-6.
    ("494_bus, jacobi", "494_bus.mtx", ["--rtol", "1e-6", "--max-iterations", "5000",
                                        "--preconditioner", "jacobi"], 0, {"tolerance"},
     "preconditioner jacobi"),
    ("494_bus, block-jacobi of 128 rows", "494_bus.mtx",
     ["--rtol", "1e-6", "--max-iterations", "5000", "--preconditioner", "block-jacobi"], 0,
     {"tolerance"}, "preconditioner block-jacobi, diagonal blocks of 128 rows"),
    ("494_bus, pivoted-cholesky of rank 100", "494_bus.mtx",
     ["--rtol", "1e-6", "--max-iterations", "5000", "--preconditioner", "pivoted-cholesky"], 0,
     {"tolerance"}, "preconditioner pivoted-cholesky, rank 100"),
    ("LFAT5, jacobi", "LFAT5.mtx", ["--rtol", "1e-6", "--preconditioner", "jacobi"], 0,
     {"tolerance"}, None),
    # Past what a float x can reach (rounding the exact solution to float32
    # leaves 1.2e-4 at condition 1e5): the rounds stop, status 3.
    ("condition 1e5, rtol 1e-5", lambda: spd_of_condition(200, 1e5, 5),
     ["--rtol", "1e-5", "--max-iterations", "5000"], 3, {"stagnation"},
     "is as far as single precision reaches on this system"),
    ("condition 1e7, rtol 1e-5", lambda: spd_of_condition(200, 1e7, 6),
     ["--rtol", "1e-5", "--max-iterations", "3000"], 3, {"stagnation", "iteration_cap"}, None),
    # Scale: |b|^2 overflows float (b an eigenvector of eigenvalue -1: A is
    # indefinite), a system of size 1e-25 whose |b|^2 underflows it.
    ("|b|^2 beyond float, A indefinite",
     lambda: (numpy.array([[1.0, 2.0], [2.0, 1.0]]), numpy.array([1e20, -1e20])), ["--rtol", "1e-5"],
     3, {"breakdown"}, "breakdown (p.Ap negative: A is not positive definite)"),
    ("A = 1e-25 (condition 100), b = A 1",
     lambda: (1e-25 * spd_of_condition(50, 100.0, 7)[0].astype(numpy.float64), None),
     ["--rtol", "1e-6"], 0, {"tolerance"}, None),
    ("A = I, b = (1e20, 1e20), tolerance 0", lambda: (numpy.eye(2), numpy.array([1e20, 1e20])),
     ["--tolerance", "0"], 0, {"tolerance"}, "converged after 0 iterations"),
    # An exact solution converges under any rule.
    ("b = 0, tolerance 0", lambda: (spd_system(N)[0], numpy.zeros(N)), ["--tolerance", "0"], 0,
     {"tolerance"}, "converged after 0 iterations"),
    ("b = 0, rtol 1e-6", lambda: (spd_system(N)[0], numpy.zeros(N)), ["--rtol", "1e-6"], 0,
     {"tolerance"}, None),
    # p.Ap beyond float, or not a number (0 * inf in p.Ap), is named.
    ("p.Ap infinite", lambda: (3e38 * numpy.eye(2), numpy.ones(2)), [], 3, {"breakdown"},
     "breakdown (p.Ap infinite: beyond single precision)"),
    ("p.Ap not a number",
     lambda: (numpy.array([[3e38, 2e38, 2e38], [2e38, 3e38, 2e38], [2e38, 2e38, 3e38]]),
              numpy.array([0.0, 1.0, 1.0])), [], 3, {"breakdown"}, "breakdown (p.Ap not a number)"),
]


def products_problems(report, monitor, procs):
    """What the products counted in the report say against --monitor's
    lines: one product a pass of the loop (the pass of a breakdown has no
    line) and one a true residual; a converged solve forms one true residual
    a replacement and one that meets the rule, none after the loop (its x is
    the one judged last); elsewhere the x left is the best whose true
    residual is known: no larger than the last replacement's."""
    problems = []
    passes = [int(p) for p in re.findall(r"^iteration (\d+) residual_norm", monitor, re.M)]
    true_norms = [float(t) for t in re.findall(r"^replacement \d+ after iteration \d+ "
                                               r"recursive_residual_norm \S+ true_residual_norm (\S+)",
                                               monitor, re.M)]
    last_pass = max(passes) if passes else 0
    expected = last_pass + (report["reason"] == "breakdown") + report["true_residuals"]
    if report["matrix_products"] != expected:
        problems.append("%d products counted; %d passes and %d true residuals make %d" %
                        (report["matrix_products"], last_pass, report["true_residuals"], expected))
    if report["converged"] and report["rhs_norm"] > 0:
        if report["true_residuals"] != report["replacements"] + 1:
            problems.append("converged after %d replacements with %d true residuals formed" %
                            (report["replacements"], report["true_residuals"]))
    if not report["converged"] and true_norms and not report["true_residual"] <= true_norms[-1] * (1 + 1e-8):
        problems.append("true residual %.9e left, above the last replacement's %.9e" %
                        (report["true_residual"], true_norms[-1]))
    return problems


def verdict(args):
    folder = tempfile.mkdtemp(prefix="mpicg-verdict-")
    failures = 0
    try:
        for name, made, arguments, status, reasons, text in VERDICT_CASES:
            if isinstance(made, str):
                matrix, rhs = os.path.join(DATA, made), None
            else:
                a, b = made()
                matrix = os.path.join(folder, "A.npy")
                numpy.save(matrix, numpy.asarray(a, dtype=numpy.float32))
                rhs = None
                if b is not None:
                    rhs = os.path.join(folder, "b.npy")
                    numpy.save(rhs, numpy.asarray(b, dtype=numpy.float32))
            a_read, b_read = true_residual.system(matrix, rhs)
            for procs in args.procs:
                x_path, report_path = os.path.join(folder, "x.npy"), os.path.join(folder, "r.json")
                if "--preconditioner" not in arguments:
                    arguments = arguments + ["--preconditioner", "none"]
                run = launch(args, procs, ["--matrix", matrix] + (["--rhs", rhs] if rhs else []) +
                             arguments + ["--monitor", "--solution", x_path, "--json", report_path])
                problems = []
                if run.returncode != status:
                    problems.append("status %d, expected %d: %s" % (run.returncode, status,
                                                                   run.stderr[-300:]))
                relative = None
                if os.path.exists(report_path) and os.path.exists(x_path):
                    report = json.load(open(report_path))
                    if report["reason"] not in reasons:
                        problems.append("reason %s, expected %s" % (report["reason"], sorted(reasons)))
                    relative, faults = true_residual.judge(report, a_read, b_read, numpy.load(x_path))
                    problems += faults
                    # Iteration lines and one line per replacement.
                    replaced = re.findall(r"^replacement (\d+) after iteration \d+ "
                                          r"recursive_residual_norm \S+ true_residual_norm \S+",
                                          run.stderr, re.M)
                    if [int(r) for r in replaced] != list(range(1, report["replacements"] + 1)):
                        problems.append("%d replacement lines for %d replacements" %
                                        (len(replaced), report["replacements"]))
                    problems += products_problems(report, run.stderr, procs)
                    if text is not None and text not in run.stdout:
                        problems.append("the human lines lack %r: %r" % (text, run.stdout))
                    for key in ("recursive_residual", "relative_residual", "replacements", "breakdown"):
                        if key not in report:
                            problems.append("the report has no %s" % key)
                    shown = "%-13s %5d iterations, %d replacements, true relative residual %s" % (
                        report["reason"], report["iterations"], report["replacements"],
                        "%.3e" % relative if relative is not None else "- (b = 0)")
                else:
                    problems.append("no report or no solution written")
                    shown = ""
                print("P = %d  %-38s status %d  %s" % (procs, name, run.returncode, shown))
                for problem in problems:
                    print("    FAILED: " + problem)
                failures += len(problems) > 0
                for path in (x_path, report_path):
                    if os.path.exists(path):
                        os.remove(path)
    finally:
        shutil.rmtree(folder)
    if failures:
        fail("%d verdicts not as expected" % failures)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("part", choices=["good", "bad", "verdict"])
    parser.add_argument("--solve", required=True)
    parser.add_argument("--procs", type=int, nargs="+", default=[1, 3, 4])
    parser.add_argument("launcher", nargs="+")
    args = parser.parse_args()
    args.solve = os.path.abspath(args.solve)  # the same program from any working folder
    {"good": good, "bad": bad, "verdict": verdict}[args.part](args)


if __name__ == "__main__":
    main()
