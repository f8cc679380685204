#!/usr/bin/python3
"""mpicg-solve end to end, through the launcher: Debian's Python with NumPy.

  check_solve.py --launcher MPIEXEC [--launcher-flag F]... --solve MPICG_SOLVE CHECK [options]

CHECK is one of
  equality  --mpicg M --reference R --fixed-clock SCRIPT LIBRARY --cases n:P,...
            mpicg under a fixed clock S and mpicg-solve --seed S --dot blocked: the same
            iteration count, x printed with %f the same; and x bit for bit
            against mpicg's own phases (solve_reference, which writes .npy).
  results   the JSON object read back by a parser, the .npy read back by NumPy
            and checked against the system rebuilt here from the generator,
            the human-readable lines, --monitor, --progress, --rtol, the cap.
  errors    bad command lines (status 2, one line on stderr, nothing else
            done) and outputs that cannot be written (status 1, named).
  memory    --mpicg M --fixed-clock SCRIPT LIBRARY --bound-kb KB --size N --procs P
            --small-size S: under a per-process address-space bound mpicg
            ends with 232 at N while mpicg-solve completes, and at S both
            report the same iteration count.
Exits 0 when every check holds, 1 with the failures listed otherwise.
"""
import argparse
import json
import os
import re
import resource
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import true_residual  # noqa: E402

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def run(command, timeout=120, bound_kb=None, stdout_to=None):
    """Runs a command; returns (status, stdout, stderr)."""
    def limit():
        if bound_kb is not None:
            resource.setrlimit(resource.RLIMIT_AS, (bound_kb * 1024, bound_kb * 1024))
    if stdout_to is not None:
        with open(stdout_to, "wb") as out:
            done = subprocess.run(command, stdout=out, stderr=subprocess.PIPE, timeout=timeout,
                                  preexec_fn=limit, stdin=subprocess.DEVNULL)
        return done.returncode, b"", done.stderr.decode(errors="replace")
    done = subprocess.run(command, capture_output=True, timeout=timeout, preexec_fn=limit,
                          stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout, done.stderr.decode(errors="replace")


def launch(args, procs, *command):
    return [args.launcher, "-n", str(procs), *args.launcher_flag, *command]


# ---------------------------------------------------------------- the system
class Lcg:
    """The project's generator: state * 1103515245 + 12345 mod 2^32."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def value(self):
        self.state = (self.state * 1103515245 + 12345) & 0xFFFFFFFF
        return np.float32((((self.state >> 16) & 32767) / 32768.0))


def drawn_system(n, seed):
    """mpicg's system for a seed: b (after one discarded draw), then the
    upper triangle row by row, mirrored, rows 1 .. n-1 raised by n."""
    lcg = Lcg(seed)
    lcg.value()
    b = np.array([lcg.value() for _ in range(n)], dtype=np.float32)
    A = np.zeros((n, n), dtype=np.float32)
    for i in range(n):
        for j in range(i, n):
            A[i, j] = A[j, i] = lcg.value()
    for i in range(1, n):
        A[i, i] = np.float32(A[i, i] + np.float32(n))
    return A, b


def mpicg_report(text):
    """k and the printed x lines of an mpicg report."""
    k = int(re.search(r"grad conj result : in (\d+) step", text).group(1))
    x_part = text.split("x result : \n", 1)[1].split("recaculating b = Ax gives : \n", 1)[0]
    # Other processes' time lines may land between the values.
    xs = [line.strip() for line in x_part.splitlines() if line and not line.startswith("time for")]
    return k, xs


def load_npy(path):
    with open(path, "rb") as f:
        raw = f.read()
    check(raw[:8] == b"\x93NUMPY\x01\x00", f"{path}: a version 1.0 .npy")
    x = np.load(path)
    check(x.dtype == np.float32 and x.ndim == 1, f"{path}: float32, 1-D (got {x.dtype}, {x.shape})")
    return x


# ---------------------------------------------------------------- checks
def reference_run(args, procs, n, seed, path, *mode):
    """mpicg's own phases: (iterations, reason, x) or None."""
    status, out, err = run(launch(args, procs, args.reference, str(n), str(seed), path, *mode))
    if not check(status == 0, f"n {n} P {procs}: solve_reference {mode} status {status}: {err}"):
        return None
    found = re.search(rb"iterations (\d+) reason (\d+)", out)
    return int(found.group(1)), int(found.group(2)), load_npy(path)


def same_bits(x, y):
    return x.shape == y.shape and np.array_equal(x.view(np.uint32), y.view(np.uint32))


def judged(what, results, A, b, x):
    """The verdict held to the true residual NumPy recomputes."""
    _, faults = true_residual.judge(results, A.astype(np.float64), b.astype(np.float64), x)
    for fault in faults:
        check(False, f"{what}: {fault}")


def check_equality(args, folder):
    """About a quarter of the drawn systems are indefinite (row 0 is not
    raised): there mpicg's loop can meet p.Ap < 0 and go on, while
    mpicg-solve stops with a breakdown. Every run equals mpicg's phases with
    that stop bit for bit; every run without a breakdown or a replacement of
    the residual by the true one equals mpicg (a replacement comes only
    where the true residual misses the tolerance, which mpicg does not look
    at: none of these cases has one). Every verdict is held to the true
    residual of the system rebuilt here."""
    breakdowns = replaced = 0
    for case in args.cases.split(","):
        n, procs = (int(v) for v in case.split(":"))
        seed = 1766000000 + 97 * n + procs
        what = f"n {n} P {procs} seed {seed}"
        status, out, err = run(launch(args, procs, *args.fixed_clock, str(seed), args.mpicg, str(n)))
        if not check(status == 0, f"{what}: mpicg status {status}: {err}"):
            continue
        k_mpicg, x_printed = mpicg_report(out.decode())
        solution = os.path.join(folder, f"x_{n}_{procs}.npy")
        report = os.path.join(folder, f"r_{n}_{procs}.json")
        status, out, err = run(launch(args, procs, args.solve, "--size", str(n), "--seed", str(seed),
                                      "--dot", "blocked", "--solution", solution, "--json", report))
        if not check(status in (0, 3) and os.path.exists(solution) and os.path.exists(report),
                     f"{what}: mpicg-solve status {status}: {err}"):
            continue
        results = json.load(open(report))
        x = load_npy(solution)
        check(status == (0 if results["converged"] else 3), f"{what}: status {status} for {results['reason']}")
        judged(what, results, *drawn_system(n, seed), x)
        if results["replacements"] > 0:
            replaced += 1
            continue
        stopped = reference_run(args, procs, n, seed, os.path.join(folder, "stop.npy"), "breakdown")
        if stopped is not None:
            reasons = {0: "tolerance", 1: "iteration_cap", 2: "breakdown"}
            check((results["iterations"], results["reason"]) == (stopped[0], reasons[stopped[1]]),
                  f"{what}: {results['iterations']} iterations ({results['reason']}), "
                  f"mpicg's phases stopping at breakdowns {stopped[0]} ({reasons[stopped[1]]})")
            check(same_bits(x, stopped[2]), f"{what}: x differs in its bits from mpicg's phases' with the same stop")
        if results["reason"] == "breakdown":
            breakdowns += 1
            check(k_mpicg >= results["iterations"], f"{what}: mpicg stopped before the breakdown")
            continue
        check(results["iterations"] == k_mpicg, f"{what}: {results['iterations']} iterations, mpicg {k_mpicg}")
        check(results["converged"] == (k_mpicg < 100), f"{what}: converged {results['converged']}")
        printed = ["%f" % v for v in x.astype(np.float64)]
        check(printed == x_printed, f"{what}: x printed with %f differs from mpicg's")
        plain = reference_run(args, procs, n, seed, os.path.join(folder, "ref.npy"))
        if plain is not None:
            check(plain[0] == k_mpicg, f"{what}: mpicg's phases {plain[0]} iterations, mpicg {k_mpicg}")
            check(same_bits(x, plain[2]), f"{what}: x differs from mpicg's in its bits")
    print(f"{breakdowns} of the cases broke down (p.Ap not positive), "
          f"{replaced} had their residual replaced by the true one")


EXPECTED_KEYS = {"n", "processes", "seed", "tolerance", "max_iterations", "iterations", "converged",
                 "reason", "residual_norm2", "true_residual", "times", "memory", "mpi", "kernels",
                 "recursive_residual", "relative_residual", "replacements", "breakdown",
                 "preconditioner"}


def check_results(args, folder):
    n, procs, seed = 60, 3, 7
    A, b = drawn_system(n, seed)
    solution = os.path.join(folder, "x.npy")
    status, out, err = run(launch(args, procs, args.solve, "--size", str(n), "--seed", str(seed),
                                  "--json", "-", "--solution", solution, "--monitor", "--progress"))
    check(status == 0, f"converging run: status {status}: {err}")
    try:
        results = json.loads(out.decode())  # standard output is the JSON object alone
    except ValueError as error:
        check(False, f"--json -: standard output is not one JSON object ({error}): {out[:300]!r}")
        return
    check(EXPECTED_KEYS <= set(results), f"keys missing: {EXPECTED_KEYS - set(results)}")
    check(set(results["times"]) >= {"setup", "generation", "solve", "output"}, f"times: {results['times']}")
    check(all(isinstance(v, float) and v >= 0 for v in results["times"].values()), "times are seconds")
    check(set(results["memory"]) >= {"peak_rss_bytes", "root_peak_rss_bytes"}, f"memory: {results['memory']}")
    check(results["memory"]["peak_rss_bytes"] >= results["memory"]["root_peak_rss_bytes"] > 0, "peak RSS")
    check(results["mpi"]["implementation"] in ("MPICH", "Open MPI") and results["mpi"]["version"],
          f"mpi: {results['mpi']}")
    check(results["kernels"] in ("avx2-fma", "plain"), f"kernels: {results['kernels']}")
    check((results["n"], results["processes"], results["seed"]) == (n, procs, seed), "n, processes, seed")
    check((results["tolerance"], results["max_iterations"]) == (0.0001, 100), "default settings")
    check(results["preconditioner"]["kind"] == "none", f"a drawn system's preconditioner: {results}")
    check(results["converged"] is True and results["reason"] == "tolerance", "converged")
    check(results["residual_norm2"] < 0.0001, f"residual_norm2 {results['residual_norm2']}")

    # The solution solves the system rebuilt here; the true residual is |b - A x|.
    x = load_npy(solution)
    check(x.shape == (n,), f"x shape {x.shape}")
    residual = np.linalg.norm(b.astype(np.float64) - A.astype(np.float64) @ x.astype(np.float64))
    check(abs(results["true_residual"] - residual) <= 1e-5 + 1e-3 * residual,
          f"true_residual {results['true_residual']} against {residual} recomputed")
    check(residual ** 2 < 0.0001, f"|b - A x|^2 = {residual ** 2}")
    judged("converging run", results, A, b, x)
    check(results["replacements"] == 0 and results["breakdown"] is None and
          results["recursive_residual"] == np.sqrt(results["residual_norm2"]) and
          abs(results["relative_residual"] - residual / np.linalg.norm(b.astype(np.float64))) <=
          1e-6 * results["relative_residual"], f"the verdict's keys: {results}")

    # --monitor: iteration 0 .. iterations + 1 on standard error, the last
    # norm the one the loop saw; --progress there too, nothing on stdout.
    lines = re.findall(r"^iteration (\d+) residual_norm (\S+) elapsed (\S+) s$", err, re.M)
    passes = results["iterations"] + 1
    check([int(i) for i, _, _ in lines] == list(range(passes + 1)), f"monitor lines: {lines}")
    if lines:
        check(abs(float(lines[-1][1]) ** 2 - results["residual_norm2"]) <= 1e-6 * results["residual_norm2"],
              "last monitored norm")
        check(float(lines[0][1]) == float(np.float32(np.sqrt(np.float64(np.dot(b, b))))) or
              abs(float(lines[0][1]) - np.linalg.norm(b)) < 1e-4 * np.linalg.norm(b), "first norm is |b|")
    check("generating" in err and "solving" in err, f"progress lines: {err}")

    # Without --json: a few lines for people on stdout, no coefficients.
    status, out, err = run(launch(args, procs, args.solve, "--size", str(n), "--seed", str(seed)))
    text = out.decode()
    check(status == 0 and f"converged after {results['iterations']} iterations" in text and
          len(text.splitlines()) <= 10 and err == "", f"human-readable report: {status} {text!r} {err!r}")

    # The cap: status 3, reason iteration_cap, the solution still written.
    cap_json = os.path.join(folder, "cap.json")
    os.remove(solution)
    status, out, err = run(launch(args, procs, args.solve, "--size", str(n), "--seed", str(seed),
                                  "--max-iterations", "1", "--json", cap_json, "--solution", solution))
    capped = json.load(open(cap_json))
    check(status == 3 and capped["converged"] is False and capped["reason"] == "iteration_cap" and
          capped["iterations"] == 1 and os.path.exists(solution), f"cap: status {status}, {capped}")
    judged("cap", capped, A, b, load_npy(solution))
    check("not converged" in out.decode(), f"cap, human lines: {out!r}")

    # Without --seed one system for the whole job: the root's clock is read
    # once and sent to all, so that processes whose clocks read different
    # seconds (fixed here, 1766000001 for the root and 1766000002 for the
    # others) still solve one system, the one the report's seed draws.
    if args.fixed_clock:
        mixed = os.path.join(folder, "mixed.npy")
        command = [args.launcher, "-n", "1", *args.launcher_flag, *args.fixed_clock, "1766000001",
                   args.solve, "--size", str(n), "--solution", mixed, "--json", "-", ":",
                   "-n", str(procs - 1), *args.fixed_clock, "1766000002", args.solve, "--size",
                   str(n), "--solution", mixed, "--json", "-"]
        status, out, err = run(command)
        seeded = os.path.join(folder, "seeded.npy")
        status_seeded, _, err_seeded = run(launch(args, procs, args.solve, "--size", str(n), "--seed",
                                                  "1766000001", "--solution", seeded))
        if check(status in (0, 3) and status_seeded in (0, 3), f"clocks apart: {status} {err} {err_seeded}"):
            check(json.loads(out.decode())["seed"] == 1766000001, "clocks apart: the root's seed reported")
            check(same_bits(load_npy(mixed), load_npy(seeded)),
                  "clocks apart: x differs from the run with the reported seed (a mix of two systems)")
        for path in (mixed, seeded):
            if os.path.exists(path):
                os.remove(path)

    # --rtol: |r| <= R |b| when it stops, and not long before.
    for rtol in (1e-2, 1e-4):
        status, out, err = run(launch(args, procs, args.solve, "--size", str(n), "--seed", str(seed),
                                      "--rtol", str(rtol), "--json", "-"))
        r = json.loads(out.decode())
        bound = (rtol * np.linalg.norm(b.astype(np.float64))) ** 2
        check(status == 0 and r["converged"] and r["residual_norm2"] <= bound * (1 + 1e-5),
              f"rtol {rtol}: status {status} {r['residual_norm2']} against {bound}")
        check(r["true_residual"] ** 2 <= bound, f"rtol {rtol}: true residual {r['true_residual']}")


def program_lines(err):
    """The lines mpicg-solve wrote on standard error. Open MPI's launcher
    adds a notice of its own after a process that ended with a non-zero
    status; MPICH's adds nothing."""
    lines = err.splitlines()
    ours = [line for line in lines if line.startswith("mpicg-solve")]
    rest = lines[len(ours):]
    if lines[:len(ours)] != ours or (rest and not any(line.startswith("-----") for line in rest)):
        return lines
    return ours


def check_errors(args, folder):
    made = os.path.join(folder, "never.npy")
    bad = [
        ([], "--size"),
        (["--size", "0"], "--size"),
        (["--size", "2147483648"], "--size"),
        (["--size", "ten"], "--size"),
        (["--size", "8", "--seed", "-1"], "--seed"),
        (["--size", "8", "--seed", "4294967296"], "--seed"),
        (["--size", "8", "--tolerance", "-1"], "--tolerance"),
        (["--size", "8", "--tolerance", "inf"], "--tolerance"),
        (["--size", "8", "--rtol", "nan"], "--rtol"),
        (["--size", "8", "--max-iterations", "0"], "--max-iterations"),
        (["--size", "8", "--dot", "fast"], "--dot"),
        (["--size", "8", "--frobnicate"], "--frobnicate"),
        (["--size", "8", "--preconditioner", "ilu"], "--preconditioner"),
        (["--size", "8", "--preconditioner", "block-jacobi", "--block-size", "0"], "--block-size"),
        (["--size", "8", "--block-size", "4"], "--block-size"),
        (["--size", "8", "--preconditioner", "jacobi", "--rank", "5"], "--rank"),
        (["--size", "8", "--preconditioner", "pivoted-cholesky", "--ridge", "-1"], "--ridge"),
    ]
    for words, named in bad:
        status, out, err = run(launch(args, 2, args.solve, *words, "--solution", made))
        check(status == 2 and out == b"" and len(program_lines(err)) == 1 and named in err and
              not os.path.exists(made), f"{words}: status {status}, stdout {out!r}, stderr {err!r}")
    status, out, err = run(launch(args, 2, args.solve, "--help"))
    check(status == 0 and b"--size" in out and err == "", f"--help: {status} {err!r}")
    status, out, err = run(launch(args, 2, args.solve, "--version"))
    check(status == 0 and re.fullmatch(rb"mpicg-solve \d+\.\d+\.\d+\n", out) is not None, f"--version: {out!r}")

    # An output that names an input or the other output: a usage error naming
    # both (status 2), before anything is read; nothing is created or removed.
    earlier = os.path.join(folder, "x.npy")
    same = [
        (["--size", "8", "--solution", earlier, "--json", os.path.join(folder, ".", "x.npy")],
         f"--json '{folder}/./x.npy' names the same file as --solution '{earlier}'"),
        (["--size", "8", "--solution", os.path.join(folder, "out.npy"), "--json",
          os.path.join(folder, ".", "out.npy")], "names the same file as --solution"),
        (["--matrix", earlier, "--solution", earlier], f"--solution '{earlier}' names the file given to --matrix"),
    ]
    for words, named in same:
        with open(earlier, "w") as f:
            f.write("an earlier run's solution")
        status, out, err = run(launch(args, 2, args.solve, *words))
        check(status == 2 and out == b"" and len(program_lines(err)) == 1 and named in err and
              os.path.exists(earlier) and open(earlier, "rb").read() == b"an earlier run's solution" and
              sorted(os.listdir(folder)) == ["x.npy"], f"{words}: status {status}, stderr {err!r}, "
              f"folder {os.listdir(folder)}")
        if os.path.exists(earlier):
            os.remove(earlier)

    # Outputs that cannot be written: status 1, the file named, found before
    # anything is drawn, and the earlier result under the other name kept as
    # it was (it is replaced only by a complete new one).
    with open(earlier, "w") as f:
        f.write("an earlier run's solution")
    missing = os.path.join(folder, "no", "such", "r.json")
    long_name = os.path.join(folder, "r" * 245 + ".json")  # legal, but its temporary is not
    too_long = os.path.join(folder, "r" * 251 + ".json")
    for target, named in ((missing, f"cannot write '{missing}': No such file or directory"),
                          (long_name, "a name of 250 bytes: the temporary it is written under"),
                          (too_long, "a name of 256 bytes, longer than the 255 its folder takes")):
        status, out, err = run(launch(args, 2, args.solve, "--size", "8", "--seed", "1", "--progress",
                                      "--solution", earlier, "--json", target))
        check(status == 1 and named in err and len(program_lines(err)) == 1 and out == b"" and
              os.path.exists(earlier) and open(earlier, "rb").read() == b"an earlier run's solution",
              f"unwritable --json {target[-40:]}: {status} {err!r}, earlier x.npy: "
              f"{open(earlier, 'rb').read()[:40] if os.path.exists(earlier) else 'removed'}")
        with open(earlier, "w") as f:
            f.write("an earlier run's solution")
    os.remove(earlier)
    status, out, err = run(launch(args, 2, args.solve, "--size", "8", "--seed", "1", "--solution", folder))
    check(status == 1 and folder in err, f"--solution a folder: {status} {err!r}")
    # A name that is not UTF-8: the JSON report shows its stray byte as
    # U+FFFD (it cannot carry it), the solution is written under the name.
    odd = os.path.join(folder, "x\udcff.npy")  # the byte 0xff, as Python names it
    status, out, err = run(launch(args, 2, args.solve, "--size", "8", "--seed", "1", "--json", "-",
                                  "--solution", odd))
    try:
        reported = json.loads(out.decode(errors="replace"))["solution"]
    except ValueError:
        reported = None
    check(status in (0, 3) and reported == os.path.join(folder, "x\ufffd.npy") and
          os.path.exists(odd),
          f"a name with the byte 0xff: status {status}, solution {reported!r}, {err!r}")
    if os.path.exists(odd):
        os.remove(odd)
    # Standard output full: a process started alone (the launcher itself
    # would fail on writing what it forwards).
    status, out, err = run([args.solve, "--size", "8", "--seed", "1"], stdout_to="/dev/full")
    check(status == 1 and "standard output" in err, f"standard output full: {status} {err!r}")
    status, out, err = run([args.solve, "--size", "8", "--seed", "1", "--json", "-"], stdout_to="/dev/full")
    check(status == 1 and "standard output" in err, f"--json - into a full stdout: {status} {err!r}")
    check(sorted(os.listdir(folder)) == [], f"files left behind: {os.listdir(folder)}")

    # Sizes past the memory, known before anything is allocated: one line
    # naming the process and the size, status 1 (not the library's 1000 of
    # the first process whose block is refused). Under a bound of the
    # machine's memory: n = 200000 (80 GB a process at P = 2), and a 68-byte
    # coordinate file announcing n = 40000 (3.2 GB a process) under 350 MB.
    memory_kb = int(re.search(r"MemTotal:\s+(\d+)", open("/proc/meminfo").read()).group(1))
    small = os.path.join(folder, "announces_40000.mtx")
    with open(small, "w") as f:
        f.write("%%MatrixMarket matrix coordinate real symmetric\n40000 40000 1\n1 1 1\n")
    cases = [(["--size", "200000"], memory_kb), (["--matrix", small], 350000)]
    if args.sanitized:
        # The address sanitizer reserves terabytes of address space at start:
        # no bound can be set, and only the size past the whole machine stays.
        cases = [(["--size", "200000"], None)]
    for words, bound in cases:
        status, out, err = run(launch(args, 2, args.solve, *words), bound_kb=bound)
        check(status == 1 and len(program_lines(err)) == 1 and
              re.search(r"process [01] cannot hold its block of 20000 x 40000 floats|"
                        r"process [01] cannot hold its block of 100000 x 200000 floats", err) and
              "MB asked" in err, f"{words} under {bound} KB: status {status}, {err!r}")
    os.remove(small)


def check_memory(args, folder):
    n, procs, small = args.size, args.procs, args.small_size
    seed = 1766123456
    status, out, err = run(launch(args, procs, *args.fixed_clock, str(seed), args.mpicg, str(n)),
                           bound_kb=args.bound_kb, stdout_to=os.devnull)
    check(status == 232, f"mpicg {n} on {procs} under {args.bound_kb} KB: status {status}, expected 232")
    status, out, err = run(launch(args, procs, args.solve, "--size", str(n), "--seed", str(seed), "--json", "-",
                                  "--dot", "blocked"), bound_kb=args.bound_kb)
    if check(status == 0, f"mpicg-solve {n} on {procs} under {args.bound_kb} KB: status {status}: {err}"):
        r = json.loads(out.decode())
        block = r["memory"]["block_bytes"]
        check(block == 4 * n * -(-n // procs), f"block bytes {block}")
        # Resident: the block, O(n) vectors, MPI's own share; the root no more.
        check(r["memory"]["peak_rss_bytes"] <= 1.2 * block + 100e6, f"peak RSS {r['memory']}")
        check(r["memory"]["root_peak_rss_bytes"] <= 1.2 * block + 100e6, f"root's peak RSS {r['memory']}")
    status, out, err = run(launch(args, procs, *args.fixed_clock, str(seed), args.mpicg, str(small)),
                           bound_kb=args.bound_kb)
    if check(status == 0, f"mpicg {small} under the bound: status {status}: {err}"):
        k, _ = mpicg_report(out.decode())
        status, out, err = run(launch(args, procs, args.solve, "--size", str(small), "--seed", str(seed),
                                      "--json", "-", "--dot", "blocked"), bound_kb=args.bound_kb)
        if check(status in (0, 3), f"mpicg-solve {small} under the bound: status {status}: {err}"):
            check(json.loads(out.decode())["iterations"] == k, f"{small}: iterations against mpicg's {k}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=["equality", "results", "errors", "memory"])
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--launcher-flag", action="append", default=[])
    parser.add_argument("--solve", required=True)
    parser.add_argument("--mpicg")
    parser.add_argument("--reference")
    parser.add_argument("--fixed-clock", nargs=2)
    parser.add_argument("--cases", default="")
    parser.add_argument("--bound-kb", type=int)
    parser.add_argument("--size", type=int)
    parser.add_argument("--procs", type=int)
    parser.add_argument("--small-size", type=int)
    parser.add_argument("--sanitized", action="store_true",
                        help="the programs are built with the address sanitizer: no address-space bound")
    args = parser.parse_args()
    checks = {"equality": check_equality, "results": check_results, "errors": check_errors,
              "memory": check_memory}
    with tempfile.TemporaryDirectory(prefix="mpicg-solve-") as folder:
        checks[args.check](args, folder)
    for failure in failures:
        print("FAILED:", failure)
    print(f"{args.check}: {'all checks hold' if not failures else f'{len(failures)} failed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
