#!/usr/bin/python3
"""mpicg-solve's double and mixed precisions end to end, judged by NumPy in
float64 from the files and the written solution.

  check_precision.py --launcher MPIEXEC [--launcher-flag F]... --solve MPICG_SOLVE
      --data DIR CHECK

CHECK is one of
  model     small float64 systems (n = 60, condition 1e3; n = 97, 1e5):
            double and mixed to --rtol 1e-10 with every preconditioner
            (none, Jacobi, block Jacobi of 16 rows, pivoted Cholesky of
            rank 20), against a sequential NumPy float64 model of the same
            preconditioned conjugate gradient (iterations, solution), the
            true relative residual within 1e-10, x written as float64, the
            report's precision, reliable updates and preconditioner.
  rounding  a float64 system (n = 40, condition 1e7) whose rounding to
            float32 changes the answer: single, double and mixed side by
            side; double and mixed within 1e-10 of b and near the true x,
            single's x off by the rounding.
  shared    the shared matrices (DIR/494_bus.mtx, DIR/LFAT5.mtx), b = A 1:
            double and mixed to a true relative residual of 1e-10 with every
            preconditioner (block Jacobi of 64 rows, pivoted Cholesky of
            rank 100); single, unpreconditioned and with Jacobi, says
            stagnation on 494_bus, and nowhere converged beyond 1e-10.
Exits 0 when every check holds, 1 with the failures listed otherwise.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def spd(n, condition, seed):
    """Q diag(d) Q^T, d from 1 to `condition`, exactly symmetric in float64."""
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.standard_normal((n, n)))
    a = (q * np.geomspace(1.0, condition, n)) @ q.T
    return np.triu(a) + np.triu(a, 1).T


# mpicg-solve's pivoted Cholesky stops, and floors its chosen ridge, at this
# times the first pivot (2^-23).
PIVOTED_STOP_RATIO = 2.0 ** -23


def pivoted_cholesky(a, rank):
    """The rank-`rank` pivoted Cholesky factor of a, by mpicg-solve's rule
    (the largest remaining diagonal, the first row on ties; stopping early
    when it is at most PIVOTED_STOP_RATIO times the first pivot), and the
    chosen ridge: the largest remaining diagonal, at least that ratio times
    the first pivot."""
    n = a.shape[0]
    d = np.diag(a).copy()
    done = np.zeros(n, dtype=bool)
    columns = []
    first = d.max()
    while True:
        remaining = np.where(done, -np.inf, d)
        p = int(np.argmax(remaining))
        if len(columns) == rank or not remaining[p] > PIVOTED_STOP_RATIO * first:
            break
        column = a[:, p] - sum(c * c[p] for c in columns) if columns else a[:, p].copy()
        column = np.where(done, 0.0, column / np.sqrt(d[p]))
        d -= column * column
        done[p] = True
        columns.append(column)
    ridge = max(float(np.max(np.where(done, -np.inf, d))) if not done.all() else -np.inf,
                PIVOTED_STOP_RATIO * first)
    return np.array(columns).T, ridge


def model_preconditioner(a, kind):
    """z = M^-1 r for mpicg-solve's preconditioner `kind` ("none", "jacobi",
    "block-jacobi:B", "pivoted-cholesky:K"), in float64."""
    name, _, size = kind.partition(":")
    if name == "none":
        return lambda r: r.copy()
    if name == "jacobi":
        d = np.diag(a).copy()
        return lambda r: r / d
    if name == "block-jacobi":
        blocks = [(lo, min(lo + int(size), a.shape[0]))
                  for lo in range(0, a.shape[0], int(size))]
        return lambda r: np.concatenate([np.linalg.solve(a[lo:hi, lo:hi], r[lo:hi])
                                         for lo, hi in blocks])
    L, ridge = pivoted_cholesky(a, int(size))
    m = L @ L.T + ridge * np.eye(a.shape[0])
    return lambda r: np.linalg.solve(m, r)


def preconditioner_arguments(kind):
    name, _, size = kind.partition(":")
    extra = {"block-jacobi": ["--block-size", size], "pivoted-cholesky": ["--rank", size]}
    return ["--preconditioner", name, *extra.get(name, [])]


def model_cg(a, b, rtol, cap, kind):
    """The loop in float64, preconditioned by `kind` (model_preconditioner):
    x = 0, r = b, p = z; stops once |r| <= rtol |b| after an update (the
    iteration that meets it is not counted)."""
    precondition = model_preconditioner(a, kind)
    x = np.zeros_like(b)
    r = b.copy()
    z = precondition(r)
    p = z.copy()
    rz = r @ z
    bound = (rtol * np.linalg.norm(b)) ** 2
    k = 0
    while k < cap:
        ap = a @ p
        alpha = rz / (p @ ap)
        x += alpha * p
        r -= alpha * ap
        if r @ r <= bound:
            break
        z = precondition(r)
        rz_next = r @ z
        p = z + (rz_next / rz) * p
        rz = rz_next
        k += 1
    return x, k


def relative_residual(a, b, x):
    return float(np.linalg.norm(b - a @ x) / np.linalg.norm(b))


class Solver:
    def __init__(self, args, work):
        self.args = args
        self.work = work

    def run(self, matrix, rhs, precision, extra, procs=3, solution="x.npy"):
        """Solves; returns (status, report, x or None)."""
        x_path = os.path.join(self.work, solution)
        json_path = os.path.join(self.work, "report.json")
        for path in (x_path, json_path):
            if os.path.exists(path):
                os.remove(path)
        command = [self.args.launcher, "-n", str(procs), *self.args.launcher_flag,
                   self.args.solve, "--matrix", matrix, "--precision", precision,
                   "--solution", x_path, "--json", json_path, *extra]
        if rhs is not None:
            command += ["--rhs", rhs]
        done = subprocess.run(command, capture_output=True, timeout=600,
                              stdin=subprocess.DEVNULL)
        report = json.load(open(json_path)) if os.path.exists(json_path) else {}
        x = None
        if os.path.exists(x_path):
            if solution.endswith(".npy"):
                x = np.load(x_path)
            else:
                import scipy.io
                x = np.asarray(scipy.io.mmread(x_path)).ravel()
        if done.returncode not in (0, 3):
            failures.append(f"{precision} on {matrix}: status {done.returncode}: "
                            f"{done.stderr.decode(errors='replace').strip()}")
        return done.returncode, report, x


def model_check(solver, work):
    for n, condition, seed in ((60, 1e3, 1), (97, 1e5, 2)):
        a = spd(n, condition, seed)
        b = np.random.default_rng(seed + 10).standard_normal(n)
        a_path, b_path = os.path.join(work, "A.npy"), os.path.join(work, "b.npy")
        np.save(a_path, a)
        np.save(b_path, b)
        x_exact = np.linalg.solve(a, b)
        error_bound = 10 * condition * 1e-10  # relative error from a relative residual of 1e-10
        for preconditioner in ("none", "jacobi", "block-jacobi:16", "pivoted-cholesky:20"):
            x_model, k_model = model_cg(a, b, 1e-10, 20000, preconditioner)
            for precision in ("double", "mixed"):
                what = f"n = {n}, condition {condition:g}, preconditioner {preconditioner}"
                status, report, x = solver.run(a_path, b_path, precision,
                                               ["--rtol", "1e-10", "--max-iterations", "20000",
                                                *preconditioner_arguments(preconditioner)])
                check_model_run(what, precision, preconditioner, status, report, x,
                                (a, b, x_exact, error_bound, x_model, k_model))
    # The single precision report names its precision too.
    _, report, _ = solver.run(a_path, b_path, "single", ["--rtol", "1e-3"])
    check(report.get("precision") == "single", f"single: report's precision {report.get('precision')}")


def check_model_run(what, precision, preconditioner, status, report, x, system):
    """One run of the model check against NumPy: converged to 1e-10 in
    truth, near the exact x; double in the model's iterations and near its
    x; mixed by its reliable updates, in at most a few times the model's
    iterations (its float iteration rounds the preconditioned residual)."""
    a, b, x_exact, error_bound, x_model, k_model = system
    if not check(x is not None, f"{what}, {precision}: no solution written"):
        return
    check(x.dtype == np.float64, f"{what}, {precision}: x written as {x.dtype}")
    check(status == 0 and report.get("converged") is True,
          f"{what}, {precision}: not converged ({report.get('reason')})")
    check(report.get("precision") == precision,
          f"{what}, {precision}: report's precision {report.get('precision')}")
    kind = preconditioner.partition(":")[0]
    check(report.get("preconditioner", {}).get("kind") == kind,
          f"{what}, {precision}: report's preconditioner {report.get('preconditioner')}")
    residual = relative_residual(a, b, x)
    check(residual <= 1e-10, f"{what}, {precision}: true relative residual {residual:.3e}")
    # The loop's last true residual was of the x written, at the user's
    # scale: the report's is that one, and no product was made again.
    checks = report.get("reliable_updates") if precision == "mixed" else \
        report.get("replacements", -1) + 1
    check(report.get("true_residuals") == checks,
          f"{what}, {precision}: {report.get('true_residuals')} true residuals formed, "
          f"the loop's checks {checks}")
    # Formed in double both, of A itself or of its two float parts: they
    # differ by the rounding of the products, about 2^-45 |A| |x|.
    absolute = float(np.linalg.norm(b - a @ x))
    rounding = 1e-13 * float(np.linalg.norm(np.abs(a) @ np.abs(x)))
    check(abs(report.get("true_residual", -1.0) - absolute) <= rounding,
          f"{what}, {precision}: the report's true residual {report.get('true_residual')}, "
          f"NumPy's {absolute:.9e}")
    error = np.linalg.norm(x - x_exact) / np.linalg.norm(x_exact)
    check(error <= error_bound, f"{what}, {precision}: error {error:.3e} against solve")
    k = report.get("iterations", -1)
    print(f"{what}, {precision}: {k} iterations (the float64 model {k_model}), "
          f"true relative residual {residual:.2e}")
    if precision == "double":
        # The model's iteration counts and solution, but for rounding.
        check(abs(k - k_model) <= max(2, k_model // 50),
              f"{what}: double took {k} iterations, the float64 model {k_model}")
        gap = np.linalg.norm(x - x_model) / np.linalg.norm(x_model)
        check(gap <= error_bound, f"{what}: double's x {gap:.3e} from the model's")
    else:
        check(report.get("reliable_updates", 0) >= 1,
              f"{what}: mixed made no reliable update")
        check(k <= 3 * k_model + 20,
              f"{what}: mixed took {k} iterations, the float64 model {k_model}")


def rounding_check(solver, work):
    n, condition = 40, 1e7
    a = spd(n, condition, 7)
    x_true = np.random.default_rng(8).standard_normal(n)
    b = a @ x_true
    a_path, b_path = os.path.join(work, "A.npy"), os.path.join(work, "b.npy")
    np.save(a_path, a)
    np.save(b_path, b)
    # The float32 system NumPy would solve: the rounding alone moves x.
    a32, b32 = a.astype(np.float32).astype(np.float64), b.astype(np.float32).astype(np.float64)
    x32 = np.linalg.solve(a32, b32)
    rounded = np.linalg.norm(x32 - x_true) / np.linalg.norm(x_true)
    check(rounded > 5e-3, f"the float32 rounding moves x by {rounded:.3e} only")
    rows = []
    for precision in ("single", "double", "mixed"):
        status, report, x = solver.run(a_path, b_path, precision,
                                       ["--rtol", "1e-10", "--max-iterations", "5000"])
        if x is None:
            failures.append(f"rounding, {precision}: no solution")
            continue
        error = np.linalg.norm(x - x_true) / np.linalg.norm(x_true)
        residual = relative_residual(a, b, x)
        rows.append(f"  {precision:6} status {status} {report.get('reason', '?'):14} "
                    f"iterations {report.get('iterations', -1):5} "
                    f"true relative residual {residual:.2e}  error against x {error:.2e}")
        if precision == "single":
            check(error > 1e-3, f"rounding: single's x within {error:.3e} of the float64 x")
        else:
            check(status == 0 and residual <= 1e-10,
                  f"rounding, {precision}: status {status}, true relative residual {residual:.3e}")
            check(error <= 10 * condition * 1e-10, f"rounding, {precision}: error {error:.3e}")
    print(f"a float64 system of condition {condition:g} whose float32 rounding moves x by "
          f"{rounded:.2e}:")
    print("\n".join(rows))


def shared_check(solver, work, data):
    import scipy.io

    for name in ("494_bus.mtx", "LFAT5.mtx"):
        path = os.path.join(data, name)
        a = np.asarray(scipy.io.mmread(path).todense(), dtype=np.float64)
        b = a @ np.ones(a.shape[0])
        for preconditioner in ("none", "jacobi", "block-jacobi:64", "pivoted-cholesky:100"):
            for precision, solution in (("single", "x.npy"), ("double", "x.mtx"),
                                        ("mixed", "x.npy")):
                if precision == "single" and ":" in preconditioner:
                    continue  # single precision's stop is shown without them
                status, report, x = solver.run(
                    path, None, precision, ["--rtol", "1e-10", "--max-iterations", "50000",
                                            *preconditioner_arguments(preconditioner)],
                    procs=3, solution=solution)
                if x is None:
                    failures.append(f"{name}, {precision}, {preconditioner}: no solution")
                    continue
                residual = relative_residual(a, b, x)
                what = f"{name} {precision} ({preconditioner})"
                print(f"{what}: {report.get('reason')} after {report.get('iterations')} "
                      f"iterations, true relative residual {residual:.2e} (NumPy)")
                # No success the true residual does not bear out.
                if status == 0:
                    check(residual <= 1e-10, f"{what}: converged at {residual:.3e}")
                if precision == "single":
                    if name == "494_bus.mtx":  # beyond single precision's reach
                        check(status == 3 and report.get("reason") == "stagnation",
                              f"{what}: status {status}, {report.get('reason')}")
                    continue
                check(status == 0 and report.get("converged") is True,
                      f"{what}: status {status}, {report.get('reason')}")
                check(residual <= 1e-10, f"{what}: true relative residual {residual:.3e}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--launcher-flag", action="append", default=[])
    parser.add_argument("--solve", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("check", choices=("model", "rounding", "shared"))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        solver = Solver(args, work)
        if args.check == "model":
            model_check(solver, work)
        elif args.check == "rounding":
            rounding_check(solver, work)
        else:
            shared_check(solver, work, args.data)
    for failure in failures:
        print("FAILED:", failure, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
