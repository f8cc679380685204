#!/usr/bin/python3
"""The preconditioners side by side: bench_precond (float32, exact dots,
MPICH) beside SciPy's scipy.sparse.linalg.cg with the same preconditioner
(float32 and float64, one process with P BLAS threads) and PETSc's KSPCG
with Jacobi and block Jacobi (petsc4py, double, Open MPI, P processes), on
the shared matrices, the digits kernel and the generated n = 16000 system
(bench/precond_systems.py says what each is).

  /usr/bin/python3 bench/run_precond_bench.py --build build-release [--procs 4] [--reps 3]
      [--systems 494_bus,LFAT5,digits,spd16000] [--work DIR] [--out bench/results/precond_side_by_side]

Every solver reads the same float32 files (A.npy, b.npy in --work; the
generated system is made once and kept there) and is asked for the same
relative tolerance on |b - A x| / |b| and the same cap of 5000 iterations;
every solution is written to a file
and its true relative residual recomputed here in float64 by NumPy from the
files, which is the figure printed. A run that says it converged and whose
recomputed residual exceeds the tolerance is marked "OVER". Times: set-up
(the preconditioner made), solve, and their sum, the time to solution;
medians of --reps runs for bench_precond and PETSc, one run for SciPy on the
n = 16000 system (its float64 products take about 0.1 s each). SciPy's cg
tests its own recursive residual, PETSc's the unpreconditioned recursive
residual, bench_precond the true residual (see bench_precond.cpp).
"""
import argparse
import csv
import io
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import precond_systems as ps  # noqa: E402

PETSC_DIR = "/usr/lib/petscdir/petsc3.18/x86_64-linux-gnu-real"
CAP = 5000  # iterations, for every solver

# system: (relative tolerance, our preconditioners); PETSc runs the jacobi
# and block-jacobi of these, SciPy all.
PLAN = {
    "494_bus": (1e-6, ["none", "jacobi", "block-jacobi:128", "pivoted-cholesky:100"]),
    "LFAT5": (1e-6, ["none", "jacobi", "block-jacobi:128"]),
    # float32's floor on this kernel: the solution rounded to float32 leaves
    # 1.1e-5 of |b|, float32 residuals 2.5e-3 (bench_precond forms the true
    # residual exactly); 1e-3 is within reach of every solver here.
    "digits": (1e-3, ["none", "jacobi", "block-jacobi:128", "pivoted-cholesky:100",
                      "pivoted-cholesky:200"]),
    "spd16000": (1e-6, ["none", "jacobi", "block-jacobi:128", "pivoted-cholesky:100"]),
}


def ensure_files(name, work):
    A_path = os.path.join(work, name + "_A.npy")
    b_path = os.path.join(work, name + "_b.npy")
    if not (os.path.exists(A_path) and os.path.exists(b_path)):
        if name == "spd16000":
            A, b = ps.generated_spd()
        else:
            A, b = ps.SMALL_SYSTEMS[name]()
        np.save(A_path, np.ascontiguousarray(A, dtype=np.float32))
        np.save(b_path, np.asarray(b, dtype=np.float32))
    return A_path, b_path


def true_relative(A_path, b_path, x):
    A = np.load(A_path, mmap_mode="r")
    b = np.load(b_path).astype(np.float64)
    x = np.asarray(x, dtype=np.float64)
    r = b.copy()
    for s in range(0, A.shape[0], 2000):
        r[s : s + 2000] -= np.asarray(A[s : s + 2000], dtype=np.float64) @ x
    return float(np.linalg.norm(r) / np.linalg.norm(b))


def kind_settings(item):
    parts = item.split(":")
    kind = parts[0]
    settings = {}
    if kind == "block-jacobi":
        settings["block_size"] = int(parts[1]) if len(parts) > 1 else 128
    if kind == "pivoted-cholesky":
        settings["rank"] = int(parts[1]) if len(parts) > 1 else 100
    return kind, settings


def label(item):
    kind, settings = kind_settings(item)
    return kind + "".join("-%d" % v for v in settings.values())


# ---------------------------------------------------------------- ours
def run_ours(args, name, A_path, b_path, rtol, kinds):
    prefix = os.path.join(args.work, "x_ours_%s_" % name)
    command = ["mpiexec.mpich", "-n", str(args.procs), os.path.join(args.build, "bench", "bench_precond"),
               "--matrix", A_path, "--rhs", b_path, "--rtol", str(rtol), "--name", name,
               "--preconditioner", ",".join(kinds), "--reps", str(args.reps), "--warmup", "1",
               "--max-iterations", str(CAP), "--csv", "--solution-prefix", prefix]
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    out = subprocess.run(command, check=True, capture_output=True, text=True, env=env).stdout
    rows = []
    for row in csv.DictReader(io.StringIO(out)):
        x = np.load(prefix + row["preconditioner"] + ".npy")
        rows.append({
            "solver": "bench_precond", "precision": "float32", "procs": args.procs,
            "preconditioner": row["preconditioner"], "status": row["status"],
            "iterations": int(row["iterations"]), "true_relative": true_relative(A_path, b_path, x),
            "setup": float(row["setup_med"]), "solve": float(row["solve_med"]),
            "note": "rank %s ridge %s" % (row["rank_used"], row["ridge"]) if row["rank_used"] != "0" else "",
        })
    return rows


# ---------------------------------------------------------------- mpicg-solve
def run_solve(args, name, A_path, b_path, rtol, item, storage="full"):
    """mpicg-solve itself (single precision, MPICH) on the same files, with
    full or triangle storage: its report's iterations, and as set-up and
    solve its preconditioner's time and its solve plus check (the true
    residual of the x written)."""
    kind, settings = kind_settings(item)
    x_path = os.path.join(args.work, "x_solve_%s_%s_%s.npy" % (name, label(item), storage))
    json_path = os.path.join(args.work, "solve_%s_%s_%s.json" % (name, label(item), storage))
    command = ["mpiexec.mpich", "-n", str(args.procs), os.path.join(args.build, "mpicg-solve"),
               "--matrix", A_path, "--rhs", b_path, "--rtol", str(rtol), "--max-iterations", str(CAP),
               "--preconditioner", kind, "--storage", storage, "--solution", x_path, "--json", json_path]
    if kind == "block-jacobi":
        command += ["--block-size", str(settings["block_size"])]
    if kind == "pivoted-cholesky":
        command += ["--rank", str(settings["rank"])]
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    run = subprocess.run(command, capture_output=True, text=True, env=env)
    if run.returncode not in (0, 3):
        raise RuntimeError("mpicg-solve: status %d: %s" % (run.returncode, run.stderr))
    with open(json_path) as f:
        report = json.load(f)
    times = report["times"]
    return {
        "solver": "mpicg-solve" if storage == "full" else "mpicg-solve --storage " + storage,
        "precision": "float32", "procs": args.procs,
        "preconditioner": label(item), "status": "converged" if report["converged"] else report["reason"],
        "iterations": report["iterations"], "true_relative": true_relative(A_path, b_path, np.load(x_path)),
        "setup": times["preconditioner"], "solve": times["solve"] + times["check"], "note": "",
    }


# ---------------------------------------------------------------- SciPy
def scipy_worker(A_path, b_path, rtol, item, dtype, x_path):
    """One SciPy cg run in this process; prints one csv line."""
    import scipy.sparse.linalg as sla

    A32 = np.load(A_path)
    b = np.load(b_path).astype(dtype)
    A = A32.astype(dtype) if dtype != np.float32 else A32
    del A32
    kind, settings = kind_settings(item)
    start = time.perf_counter()
    apply_m, note = ps.preconditioner(A, kind, **settings)
    setup = time.perf_counter() - start
    n = A.shape[0]
    M = None
    if kind != "none":
        M = sla.LinearOperator((n, n), matvec=lambda r: apply_m(np.asarray(r, dtype=np.float64).ravel()).astype(dtype),
                               dtype=dtype)
    count = [0]

    def counter(_):
        count[0] += 1

    start = time.perf_counter()
    x, info = sla.cg(A, b, tol=rtol, atol=0.0, maxiter=CAP, M=M, callback=counter)
    solve = time.perf_counter() - start
    np.save(x_path, x)
    status = "converged" if info == 0 else ("cap" if info > 0 else "breakdown")
    if not np.all(np.isfinite(x)):
        status += " (not finite)"
    print("%s,%d,%.6e,%.6e,%s" % (status, count[0], setup, solve, note.replace(",", ";")))


def run_scipy(args, name, A_path, b_path, rtol, kinds):
    rows = []
    for item in kinds:
        for dtype in ("float32", "float64"):
            x_path = os.path.join(args.work, "x_scipy_%s_%s_%s.npy" % (name, label(item), dtype))
            env = dict(os.environ, OMP_NUM_THREADS=str(args.procs), OPENBLAS_NUM_THREADS=str(args.procs))
            command = [sys.executable, os.path.abspath(__file__), "--scipy-worker", A_path, b_path, str(rtol),
                       item, dtype, x_path]
            out = subprocess.run(command, check=True, capture_output=True, text=True, env=env).stdout
            status, iterations, setup, solve, note = out.strip().split(",", 4)
            rows.append({
                "solver": "scipy cg", "precision": dtype, "procs": "1 (%d threads)" % args.procs,
                "preconditioner": label(item), "status": status, "iterations": int(iterations),
                "true_relative": true_relative(A_path, b_path, np.load(x_path)),
                "setup": float(setup), "solve": float(solve), "note": "",
            })
    return rows


# ---------------------------------------------------------------- PETSc
def run_petsc(args, name, A_path, b_path, rtol, kinds):
    rows = []
    for item in kinds:
        kind, settings = kind_settings(item)
        if kind not in ("jacobi", "block-jacobi"):
            continue
        x_path = os.path.join(args.work, "x_petsc_%s_%s.npy" % (name, label(item)))
        command = ["mpiexec.openmpi", "--allow-run-as-root", "--oversubscribe", "-quiet", "-n", str(args.procs),
                   "/usr/bin/python3", os.path.join(HERE, "petsc_cg.py"), A_path, b_path,
                   "--pc", "jacobi" if kind == "jacobi" else "bjacobi",
                   "--block-size", str(settings.get("block_size", 128)), "--rtol", str(rtol),
                   "--reps", str(args.reps), "--max-iterations", str(CAP), "--solution", x_path]
        env = dict(os.environ, PETSC_DIR=PETSC_DIR, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
        out = subprocess.run(command, check=True, capture_output=True, text=True, env=env, timeout=3600).stdout
        line = [ln for ln in out.splitlines() if ln.startswith("iterations=")][-1]
        fields = dict(kv.split("=") for kv in line.split())
        reason = int(fields["reason"])
        rows.append({
            "solver": "PETSc KSPCG", "precision": "float64", "procs": args.procs,
            "preconditioner": label(item), "status": "converged" if reason > 0 else "reason %d" % reason,
            "iterations": int(fields["iterations"]),
            "true_relative": true_relative(A_path, b_path, np.load(x_path)),
            "setup": float(fields["setup_med"]), "solve": float(fields["solve_med"]), "note": "",
        })
    return rows


# ---------------------------------------------------------------- pairs
def pairs(args):
    """bench_precond, mpicg-solve (full and triangle storage) and PETSc
    alternating on the n = 16000 system, Jacobi and block Jacobi (B = 128),
    one solve each a turn: the ratios of the times to solution of each turn,
    so that all four meet the machine's load alike."""
    name = "spd16000"
    rtol = PLAN[name][0]
    A_path, b_path = ensure_files(name, args.work)
    kinds = ["jacobi", "block-jacobi:128"]
    solvers = ("bench_precond", "mpicg-solve", "mpicg-solve triangle", "PETSc KSPCG")
    ours = solvers[:3]
    ratios = {(s, k): [] for s in ours for k in kinds}
    times = {(s, k): [] for s in solvers for k in kinds}
    lines = ["# bench_precond and mpicg-solve beside PETSc's KSPCG, alternating", "",
             "`%s` (P = %d, %d turns; %s, load average %.1f at the start)" % (
                 " ".join(["bench/run_precond_bench.py"] + sys.argv[1:]), args.procs, args.pairs,
                 time.strftime("%Y-%m-%d %H:%M"), os.getloadavg()[0]), "",
             "Times to solution (set-up and solve; mpicg-solve's with its check of the x written).", "",
             "| turn | preconditioner | bench_precond s | it. | true rel. | mpicg-solve s | it. | true rel. "
             "| mpicg-solve triangle s | it. | true rel. "
             "| PETSc s | it. | true rel. | bench_precond / PETSc | mpicg-solve / PETSc "
             "| mpicg-solve triangle / PETSc |",
             "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    one = argparse.Namespace(**vars(args))
    one.reps = 1
    for i in range(args.pairs):
        for item in kinds:
            rows = {"bench_precond": run_ours(one, name, A_path, b_path, rtol, [item])[0],
                    "mpicg-solve": run_solve(one, name, A_path, b_path, rtol, item),
                    "mpicg-solve triangle": run_solve(one, name, A_path, b_path, rtol, item, "triangle"),
                    "PETSc KSPCG": run_petsc(one, name, A_path, b_path, rtol, [item])[0]}
            t = {s: rows[s]["setup"] + rows[s]["solve"] for s in solvers}
            for s in solvers:
                times[(s, item)].append(t[s])
            for s in ours:
                ratios[(s, item)].append(t[s] / t["PETSc KSPCG"])
            cells = "".join(" %.3f | %d | %.2e |" % (t[s], rows[s]["iterations"], rows[s]["true_relative"])
                            for s in solvers)
            lines.append("| %d | %s |%s%s" % (i + 1, label(item), cells,
                                              "".join(" %.3f |" % (t[s] / t["PETSc KSPCG"]) for s in ours)))
            print(lines[-1], flush=True)
    lines.append("")
    for item in kinds:
        lines.append("%s: median time to solution %s; median ratio to PETSc of the turns %s" % (
            label(item), ", ".join("%s %.3f s" % (s, statistics.median(times[(s, item)])) for s in solvers),
            ", ".join("%s %.3f (min %.3f, max %.3f)" % (s, statistics.median(ratios[(s, item)]),
                                                         min(ratios[(s, item)]), max(ratios[(s, item)]))
                      for s in ours)))
    lines.append("")
    lines.append("Load average %.1f at the end." % os.getloadavg()[0])
    text = "\n".join(lines) + "\n"
    print(text)
    with open(args.out + ".md", "w") as f:
        f.write(text)


# ---------------------------------------------------------------- report
def table(name, rtol, rows):
    lines = ["### %s, rtol %g" % (name, rtol), "",
             "| solver | precision | processes | preconditioner | status | iterations | true rel. residual | set-up s | solve s | to solution s |",
             "|---|---|---|---|---|---:|---:|---:|---:|---:|"]
    for r in rows:
        over = " OVER" if r["status"] == "converged" and r["true_relative"] > rtol else ""
        lines.append("| %s | %s | %s | %s | %s%s | %d | %.2e | %.4f | %.4f | %.4f |" % (
            r["solver"], r["precision"], r["procs"], r["preconditioner"] + (" (" + r["note"] + ")" if r["note"] else ""),
            r["status"], over, r["iterations"], r["true_relative"], r["setup"], r["solve"], r["setup"] + r["solve"]))
    return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--scipy-worker":
        A_path, b_path, rtol, item, dtype, x_path = sys.argv[2:8]
        scipy_worker(A_path, b_path, float(rtol), item, np.dtype(dtype).type, x_path)
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build-release"))
    parser.add_argument("--procs", type=int, default=4)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--systems", default="494_bus,LFAT5,digits,spd16000")
    parser.add_argument("--work", default="")
    parser.add_argument("--out", default=os.path.join(HERE, "results", "precond_side_by_side"))
    parser.add_argument("--skip-scipy-large", action="store_true", help="no SciPy run on spd16000")
    parser.add_argument("--pairs", type=int, default=0,
                        help="only bench_precond, mpicg-solve and PETSc on spd16000, alternating, this many turns")
    args = parser.parse_args()
    if not args.work:
        args.work = os.path.join(args.build, "precond-bench")
    os.makedirs(args.work, exist_ok=True)
    if args.pairs:
        pairs(args)
        return
    report = ["# Preconditioners side by side", "",
              "`%s` (P = %d, reps %d; %s, load average %.1f at the start)" % (
                  " ".join(["bench/run_precond_bench.py"] + sys.argv[1:]), args.procs, args.reps,
                  time.strftime("%Y-%m-%d %H:%M"), os.getloadavg()[0]), ""]
    all_rows = []
    for name in args.systems.split(","):
        rtol, kinds = PLAN[name]
        A_path, b_path = ensure_files(name, args.work)
        rows = run_ours(args, name, A_path, b_path, rtol, kinds)
        rows += run_petsc(args, name, A_path, b_path, rtol, kinds)
        if not (name == "spd16000" and args.skip_scipy_large):
            rows += run_scipy(args, name, A_path, b_path, rtol, kinds)
        text = table(name, rtol, rows)
        print(text, flush=True)
        report.append(text)
        for r in rows:
            all_rows.append(dict(r, system=name, rtol=rtol))
    report.append("Load average %.1f at the end.\n" % os.getloadavg()[0])
    with open(args.out + ".md", "w") as f:
        f.write("\n".join(report))
    with open(args.out + ".csv", "w", newline="") as f:
        fields = ["system", "rtol", "solver", "precision", "procs", "preconditioner", "note", "status",
                  "iterations", "true_relative", "setup", "solve"]
        w = csv.DictWriter(f, fieldnames=fields)
        w.writeheader()
        for r in all_rows:
            w.writerow({k: r[k] for k in fields})


if __name__ == "__main__":
    main()
