#!/usr/bin/python3
"""The Python module's benchmark: mpicg.solve on rows made in NumPy beside
mpicg-solve on the same system and petsc4py's KSPCG on a dense matrix of
the same rows, side by side in one run, and each process's peak memory.

  bench/python_bench.py [BUILD_DIR]      (default: build-openmpi)

Needs the module built (the openmpi preset), Debian's Python with mpi4py
and petsc4py (bash scripts/install-deps.sh --bench). Settings, from the
environment: SIZES "8000 16000", PROCS 4, BIND none (Open MPI's --bind-to
for every command alike: core pins each process, which steadies the runs
on a shared machine), REPS 9 (kept runs of each
command), WARMUP 1 (discarded), ITERATIONS 50, RESULTS bench/results.

The system: a Gaussian kernel on n points drawn uniformly in the unit cube
(seed 0), K(i, j) = exp(-|p_i - p_j|^2 / (2 * 0.1^2)) + [i = j], b = 1;
each process makes its own rows in NumPy, a few rows at a time (the
squared distances as sums of squared differences: K is exactly symmetric).
Every solve runs ITERATIONS iterations (tolerance 0, rtol and atol 0 for
PETSc), the same count everywhere, from x = 0, on P processes, one thread
each (OMP_NUM_THREADS = OPENBLAS_NUM_THREADS = 1).

Timed, each command a new job and a cold first solve, the commands
alternating run by run:
  module   mpicg.solve(A_rows, b_rows): its report's times.solve (the
           loop, slowest process); A_rows made in NumPy, used in place
  solve    mpicg-solve --matrix K.npy --rhs b.npy: its --json times.solve,
           the same loop on the same rows (the file's, mapped)
  petsc    KSPCG without preconditioner on an MPIDENSE matrix whose rows
           each process set (float64: PETSc's scalar), KSPSolve from a
           barrier to the slowest process's end
  drawn    mpicg.solve(*mpicg.draw_rows(n, 1)) beside mpicg-solve --size n
           --seed 1: the same comparison with both blocks in anonymous
           memory (a file's rows are the page cache's)
  unpolled mpicg.solve as module, SIGINT ignored: no interrupt flag, so the
           loop makes no extra reduction per iteration (the poll's cost)
Each solve also times its iterations: mpicg.solve and mpicg-solve with
their --monitor lines (the root's elapsed time at every iteration), KSPCG
with a monitor of the root's clock; the median of a run's differences is
its time per iteration, robust to a process preempted now and then on a
shared machine.
Paired in one job (PAIRED_ROUNDS, 15): after the runs above, one job per n
solves the same rows again and again, three solves a round: mpicg.solve on
the NumPy rows; solve_file on K.npy with SIGINT ignored, which is
mpicg-solve's own path (its reader, the rows mapped, the loop without the
interrupt poll); mpicg.solve without the poll; the order turning round by
round (the first solve of a round is not always the same). The rounds' ratios are
seconds apart, where a shared machine's drift between jobs does not enter.
Memory: each process's peak resident set after the solve against its block
plus 10 % plus the interpreter (its peak after importing NumPy, mpi4py and
mpicg, before the rows are made).
Ratios are taken run pair by run pair, then their median.
"""
import glob
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

LENGTH = 0.1
SHIFT = 1.0


def peak_bytes():
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def kernel_rows(n, first, count, out):
    """Rows first .. first+count-1 of K into out (count x n float32)."""
    points = np.random.default_rng(0).random((n, 3))
    for i in range(0, count, 8):
        rows = points[first + i:first + min(i + 8, count)]
        d2 = sum((points[:, k][None, :] - rows[:, k][:, None]) ** 2 for k in range(3))
        out[i:i + len(rows)] = np.exp(-d2 / (2 * LENGTH * LENGTH))
    for i in range(count):
        out[i, first + i] += SHIFT


# ---------------------------------------------------------------- workers
def write_system(n, folder):
    """Under mpiexec: K.npy and b.npy, each process writing its rows."""
    from mpi4py import MPI

    import mpicg
    comm = MPI.COMM_WORLD
    path = os.path.join(folder, "K.npy")
    if comm.rank == 0:
        np.lib.format.open_memmap(path, mode="w+", dtype=np.float32, shape=(n, n)).flush()
        np.save(os.path.join(folder, "b.npy"), np.ones(n, np.float32))
    comm.Barrier()
    first, count = mpicg.partition(n, comm)
    K = np.load(path, mmap_mode="r+")
    kernel_rows(n, first, count, K[first:first + count])
    K.flush()
    comm.Barrier()


def module_run(n, iterations, drawn, poll=True):
    import signal

    from mpi4py import MPI

    import mpicg
    comm = MPI.COMM_WORLD
    if not poll:  # SIGINT not Python's to raise: the solve has no flag to poll
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    interpreter = peak_bytes()
    first, count = mpicg.partition(n, comm)
    started = time.monotonic()
    if drawn:
        A_rows, b_rows = mpicg.draw_rows(n, 1, comm)
    else:
        A_rows = np.empty((count, n), dtype=np.float32)
        kernel_rows(n, first, count, A_rows)
        b_rows = np.ones(count, np.float32)
    made = time.monotonic() - started
    # No preconditioner, as mpicg-solve --preconditioner none and KSPCG with PCNONE.
    result = mpicg.solve(A_rows, b_rows, comm, tolerance=0.0, max_iterations=iterations,
                         preconditioner="none", monitor=True)
    memory = comm.gather({"interpreter": interpreter, "peak": peak_bytes(), "block": A_rows.nbytes,
                          "in_place": result.block_address == A_rows.ctypes.data})
    made = comm.reduce(made, op=MPI.MAX)
    if comm.rank == 0:
        print(json.dumps({"solve": result["times"]["solve"], "check": result["times"]["input_check"],
                          "made": made, "iterations": result["iterations"],
                          "true_residual": result["true_residual"], "memory": memory}))


def paired_run(n, iterations, rounds, folder):
    """Under mpiexec, one job: rounds of three solves of the same system side
    by side, seconds apart: mpicg.solve on rows made in NumPy (with its
    interrupt poll); mpicg.solve_file on K.npy with SIGINT ignored, i.e.
    mpicg-solve's own path (the rows mapped from the file, no poll); and
    mpicg.solve on the NumPy rows without the poll; the order turning round
    by round."""
    import signal

    from mpi4py import MPI

    import mpicg
    comm = MPI.COMM_WORLD
    first, count = mpicg.partition(n, comm)
    A_rows = np.empty((count, n), dtype=np.float32)
    kernel_rows(n, first, count, A_rows)
    b_rows = np.ones(count, np.float32)
    settings = {"tolerance": 0.0, "max_iterations": iterations, "preconditioner": "none"}
    seconds = []

    def polled():
        signal.signal(signal.SIGINT, signal.default_int_handler)
        done = mpicg.solve(A_rows, b_rows, comm, **settings)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        return done

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    solves = {"module": polled,
              "file": lambda: mpicg.solve_file(f"{folder}/K.npy", f"{folder}/b.npy", comm, **settings),
              "unpolled": lambda: mpicg.solve(A_rows, b_rows, comm, **settings)}
    order = list(solves)
    for r in range(rounds):
        # The order turns round by round: whichever solve runs first in a
        # round is not always the same one.
        done = {name: solves[name]() for name in order[r % 3:] + order[:r % 3]}
        module, from_file, unpolled = done["module"], done["file"], done["unpolled"]
        if module.x.tobytes() != from_file.x.tobytes():
            raise SystemExit("python_bench: solve and solve_file gave different x")
        seconds.append({"module": module["times"]["solve"], "file": from_file["times"]["solve"],
                        "unpolled": unpolled["times"]["solve"]})
    if comm.rank == 0:
        print(json.dumps(seconds))


def petsc_run(n, iterations):
    import petsc4py
    petsc4py.init([])
    from mpi4py import MPI
    from petsc4py import PETSc

    import mpicg
    comm = MPI.COMM_WORLD
    interpreter = peak_bytes()
    first, count = mpicg.partition(n, comm)
    A_rows = np.empty((count, n), dtype=np.float32)
    kernel_rows(n, first, count, A_rows)
    A = PETSc.Mat().createDense(size=((count, n), (count, n)), comm=comm)
    A.setUp()
    columns = np.arange(n, dtype=PETSc.IntType)
    for i in range(0, count, 256):
        rows = np.arange(first + i, first + min(i + 256, count), dtype=PETSc.IntType)
        A.setValues(rows, columns, A_rows[i:i + len(rows)].astype(PETSc.ScalarType))
    A.assemble()
    del A_rows
    x, b = A.createVecs()
    b.set(1.0)
    x.set(0.0)
    ksp = PETSc.KSP().create(comm)
    ksp.setOperators(A)
    ksp.setType(PETSc.KSP.Type.CG)
    ksp.getPC().setType(PETSc.PC.Type.NONE)
    ksp.setTolerances(rtol=0.0, atol=0.0, divtol=1e300, max_it=iterations)
    ksp.setInitialGuessNonzero(False)
    ksp.setUp()
    passes = []  # the root's clock at every iteration's residual norm
    ksp.setMonitor(lambda ksp, its, rnorm: passes.append(MPI.Wtime()))
    comm.Barrier()
    started = MPI.Wtime()
    ksp.solve(b, x)
    seconds = comm.reduce(MPI.Wtime() - started, op=MPI.MAX)
    r = b.duplicate()
    A.mult(x, r)
    r.aypx(-1.0, b)
    residual = r.norm()
    memory = comm.gather({"interpreter": interpreter, "peak": peak_bytes(), "block": count * n * 4})
    if comm.rank == 0:
        print(json.dumps({"solve": seconds, "per_iteration": float(np.median(np.diff(passes))),
                          "iterations": ksp.getIterationNumber(),
                          "true_residual": residual, "memory": memory}))


# ---------------------------------------------------------------- driver
def launch(procs, *command):
    bind = os.environ.get("BIND", "none")
    return ["mpiexec.openmpi", "--allow-run-as-root", "--bind-to", bind, "-n", str(procs), *command]


def run_json(command, environment):
    """Runs a job; its standard output, with the median seconds between the
    root's monitor lines (one per iteration) as "per_iteration" where it
    printed them, or the JSON it printed with that added."""
    done = subprocess.run(command, capture_output=True, text=True, env=environment, timeout=900)
    if done.returncode not in (0, 3):
        raise SystemExit(f"python_bench: {' '.join(command)} ended with {done.returncode}:\n"
                         f"{done.stdout}{done.stderr}")
    elapsed = [float(t) for t in re.findall(r"^iteration \d+ residual_norm \S+ elapsed ([0-9.]+) s$",
                                            done.stderr, re.M)]
    if len(elapsed) < 2 or not done.stdout.startswith("{"):
        return done.stdout
    figures = json.loads(done.stdout)
    figures["per_iteration"] = float(np.median(np.diff(elapsed)))
    return json.dumps(figures)


def solve_json(command, report, environment):
    """mpicg-solve's report, with "per_iteration" from its monitor lines."""
    done = subprocess.run(command, capture_output=True, text=True, env=environment, timeout=900)
    if done.returncode not in (0, 3):
        raise SystemExit(f"python_bench: {' '.join(command)} ended with {done.returncode}:\n"
                         f"{done.stdout}{done.stderr}")
    figures = json.load(open(report))
    elapsed = [float(t) for t in re.findall(r"^iteration \d+ residual_norm \S+ elapsed ([0-9.]+) s$",
                                            done.stderr, re.M)]
    figures["per_iteration"] = float(np.median(np.diff(elapsed)))
    return figures


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-openmpi")
    here = os.path.dirname(os.path.abspath(__file__))
    sizes = [int(s) for s in os.environ.get("SIZES", "8000 16000").split()]
    procs = int(os.environ.get("PROCS", "4"))
    reps, warmup = int(os.environ.get("REPS", "9")), int(os.environ.get("WARMUP", "1"))
    iterations = int(os.environ.get("ITERATIONS", "50"))
    results = os.environ.get("RESULTS", os.path.join(here, "results"))
    environment = dict(os.environ, PYTHONPATH=os.path.join(build, "python"), OMP_NUM_THREADS="1",
                       OPENBLAS_NUM_THREADS="1")
    # Debian points /usr/lib/petsc at the installed PETSc through its
    # alternatives; where that link is missing, petsc4py is found by PETSC_DIR.
    if "PETSC_DIR" not in environment and not os.path.exists("/usr/lib/petsc"):
        builds = sorted(glob.glob("/usr/lib/petscdir/petsc*/x86_64-linux-gnu-real"))
        if builds:
            environment["PETSC_DIR"] = builds[-1]
    python, me, solver = sys.executable, os.path.abspath(__file__), os.path.join(build, "mpicg-solve")
    rows, paired = [], {}
    with tempfile.TemporaryDirectory(prefix="mpicg-python-bench-", dir="/tmp") as folder:
        for n in sizes:
            run_json(launch(procs, python, me, "write", str(n), folder), environment)
            report = os.path.join(folder, "report.json")
            settings = ["--tolerance", "0", "--max-iterations", str(iterations), "--monitor",
                        "--json", report]
            for rep in range(warmup + reps):
                solve = solve_json(launch(procs, solver, "--matrix", f"{folder}/K.npy", "--rhs",
                                          f"{folder}/b.npy", "--preconditioner", "none", *settings),
                                   report, environment)
                module = json.loads(run_json(launch(procs, python, me, "module", str(n),
                                                    str(iterations)), environment))
                petsc = json.loads(run_json(launch(procs, python, me, "petsc", str(n),
                                                   str(iterations)), environment))
                solve_drawn = solve_json(launch(procs, solver, "--size", str(n), "--seed", "1",
                                                *settings), report, environment)
                drawn = json.loads(run_json(launch(procs, python, me, "drawn", str(n),
                                                   str(iterations)), environment))
                unpolled = json.loads(run_json(launch(procs, python, me, "module-unpolled", str(n),
                                                      str(iterations)), environment))
                if rep < warmup:
                    continue
                load = os.getloadavg()[0]
                for memory in module["memory"]:
                    if not memory["in_place"]:
                        raise SystemExit("python_bench: the module copied the rows")
                worst = max((m["peak"] - m["interpreter"]) / m["block"] for m in module["memory"])
                row = {"n": n, "procs": procs, "rep": rep - warmup, "iterations": iterations,
                       "module_solve": module["solve"], "solve_solve": solve["times"]["solve"],
                       "petsc_solve": petsc["solve"], "drawn_module_solve": drawn["solve"],
                       "drawn_solve_solve": solve_drawn["times"]["solve"],
                       "unpolled_module_solve": unpolled["solve"],
                       "module_per_iteration": module["per_iteration"],
                       "solve_per_iteration": solve["per_iteration"],
                       "petsc_per_iteration": petsc["per_iteration"],
                       "drawn_module_per_iteration": drawn["per_iteration"],
                       "drawn_solve_per_iteration": solve_drawn["per_iteration"],
                       "unpolled_module_per_iteration": unpolled["per_iteration"],
                       "module_check": module["check"], "solve_check": solve["times"]["input_check"],
                       "module_rows_made": module["made"],
                       "module_true_residual": module["true_residual"],
                       "solve_true_residual": solve["true_residual"],
                       "petsc_true_residual": petsc["true_residual"],
                       "k_module": module["iterations"], "k_solve": solve["iterations"],
                       "k_petsc": petsc["iterations"],
                       "block_mb": max(m["block"] for m in module["memory"]) / 1e6,
                       "interpreter_mb": max(m["interpreter"] for m in module["memory"]) / 1e6,
                       "module_peak_mb": max(m["peak"] for m in module["memory"]) / 1e6,
                       "module_growth_over_block": worst,
                       "petsc_peak_mb": max(m["peak"] for m in petsc["memory"]) / 1e6,
                       "load": load}
                rows.append(row)
                print(json.dumps(row), flush=True)
            rounds = int(os.environ.get("PAIRED_ROUNDS", "15"))
            paired[n] = json.loads(run_json(launch(procs, python, me, "paired", str(n), str(iterations),
                                                   str(rounds), folder), environment))
            print(json.dumps({"n": n, "paired": paired[n]}), flush=True)
    os.makedirs(results, exist_ok=True)
    keys = list(rows[0])
    with open(os.path.join(results, "python.csv"), "w") as out:
        out.write(",".join(keys) + "\n")
        for row in rows:
            out.write(",".join(str(row[k]) for k in keys) + "\n")
    summary = []
    for n in sizes:
        mine = [r for r in rows if r["n"] == n]
        med = lambda f: statistics.median(f(r) for r in mine)  # noqa: E731
        summary.append(
            f"n = {n}, P = {procs}, {iterations} iterations, {len(mine)} runs (medians):\n"
            f"  mpicg.solve {med(lambda r: r['module_solve']):.4f} s, mpicg-solve "
            f"{med(lambda r: r['solve_solve']):.4f} s, ratio "
            f"{med(lambda r: r['module_solve'] / r['solve_solve']):.3f}\n"
            f"  petsc4py KSPCG (MPIDENSE, float64) {med(lambda r: r['petsc_solve']):.4f} s, "
            f"mpicg.solve / KSPCG {med(lambda r: r['module_solve'] / r['petsc_solve']):.3f}\n"
            f"  per iteration (the root's monitor lines, median in each run, then over runs): "
            f"mpicg.solve {1e3 * med(lambda r: r['module_per_iteration']):.2f} ms, mpicg-solve "
            f"{1e3 * med(lambda r: r['solve_per_iteration']):.2f} ms, ratio "
            f"{med(lambda r: r['module_per_iteration'] / r['solve_per_iteration']):.3f}; KSPCG "
            f"{1e3 * med(lambda r: r['petsc_per_iteration']):.2f} ms, ratio "
            f"{med(lambda r: r['module_per_iteration'] / r['petsc_per_iteration']):.3f}; drawn "
            f"{med(lambda r: r['drawn_module_per_iteration'] / r['drawn_solve_per_iteration']):.3f}; "
            f"poll {med(lambda r: r['module_per_iteration'] / r['unpolled_module_per_iteration']):.3f}\n"
            f"  in one job, {len(paired[n])} rounds seconds apart: mpicg.solve "
            f"{statistics.median(p['module'] for p in paired[n]):.4f} s, solve_file (mpicg-solve's "
            f"path, no poll) {statistics.median(p['file'] for p in paired[n]):.4f} s, ratio "
            f"{statistics.median(p['module'] / p['file'] for p in paired[n]):.3f}; without the poll "
            f"{statistics.median(p['unpolled'] for p in paired[n]):.4f} s, with / without "
            f"{statistics.median(p['module'] / p['unpolled'] for p in paired[n]):.3f}\n"
            f"  drawn system: mpicg.solve {med(lambda r: r['drawn_module_solve']):.4f} s, "
            f"mpicg-solve {med(lambda r: r['drawn_solve_solve']):.4f} s, ratio "
            f"{med(lambda r: r['drawn_module_solve'] / r['drawn_solve_solve']):.3f}\n"
            f"  the interrupt poll: mpicg.solve without it {med(lambda r: r['unpolled_module_solve']):.4f} s, "
            f"with / without {med(lambda r: r['module_solve'] / r['unpolled_module_solve']):.3f}\n"
            f"  symmetry and value checks: mpicg.solve {med(lambda r: r['module_check']):.4f} s, "
            f"mpicg-solve {med(lambda r: r['solve_check']):.4f} s\n"
            f"  memory per process: block {mine[0]['block_mb']:.1f} MB, interpreter "
            f"{med(lambda r: r['interpreter_mb']):.1f} MB, peak {med(lambda r: r['module_peak_mb']):.1f} MB"
            f" (largest growth over the interpreter {max(r['module_growth_over_block'] for r in mine):.3f}"
            f" x the block; KSPCG's peak {med(lambda r: r['petsc_peak_mb']):.1f} MB)\n"
            f"  true residuals: mpicg.solve {mine[0]['module_true_residual']:.3e}, mpicg-solve "
            f"{mine[0]['solve_true_residual']:.3e}, KSPCG {mine[0]['petsc_true_residual']:.3e}; "
            f"1-minute load {min(r['load'] for r in mine):.1f} to {max(r['load'] for r in mine):.1f}")
    text = "\n".join(summary) + "\n"
    with open(os.path.join(results, "python_paired.json"), "w") as out:
        json.dump(paired, out)
    with open(os.path.join(results, "python.txt"), "w") as out:
        out.write(text)
    print(text, end="")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "write":
        write_system(int(sys.argv[2]), sys.argv[3])
    elif len(sys.argv) > 1 and sys.argv[1] in ("module", "drawn", "module-unpolled"):
        module_run(int(sys.argv[2]), int(sys.argv[3]), sys.argv[1] == "drawn",
                   sys.argv[1] != "module-unpolled")
    elif len(sys.argv) > 1 and sys.argv[1] == "paired":
        paired_run(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    elif len(sys.argv) > 1 and sys.argv[1] == "petsc":
        petsc_run(int(sys.argv[2]), int(sys.argv[3]))
    else:
        main()
