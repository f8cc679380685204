#!/usr/bin/python3
"""mpicg-solve --storage triangle end to end, through the launcher.

  check_storage.py --launcher MPIEXEC [--launcher-flag F]... --solve MPICG_SOLVE CHECK

CHECK is one of
  agreement  on the drawn system and on a system given as .npy (float32 and
             float64), Matrix Market array, symmetric and general coordinate
             files, at 1 to 8 processes: full and triangle storage both
             converge (the true residual's verdict, Jacobi preconditioned for
             the files, the default), the reported true residual is NumPy's,
             and |x_triangle - x_full| <= (|b - A x_triangle| +
             |b - A x_full|) / lambda_min(A), the residuals in double from the
             float32 A and b (docs/storage.md); block Jacobi (blocks of 16
             rows) on the .npy likewise. Every file holding the same A
             gives the triangle the same x bit for bit at a given process
             count (each reader fills the triangle with the same values), and
             a run repeated gives the same bytes. A = s I, solved exactly in
             one step at three scales s, converges to x = 1.
  memory     drawn, n = 4000 on 2 processes: the largest process's peak
             resident memory with the triangle is below the full storage's
             less 0.4 of its largest block (the triangle holds about half).
  errors     --storage of an unknown kind, and pivoted Cholesky (which reads
             A's rows whole), and double or mixed precision, with the
             triangle (status 2, one line); a general
             Matrix Market file without --no-symmetry-check and a .npy that
             is not symmetric (status 1, one line naming the file).
Exits 0 when every check holds, 1 with the failures listed otherwise.
"""
import argparse
import json
import os
import sys
import tempfile

import numpy as np
import scipy.io
import scipy.sparse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_solve import (check, drawn_system, failures, launch, load_npy, program_lines,  # noqa: E402
                         run, same_bits)


def solve(args, procs, folder, storage, *system):
    """(status, report, x) of one run."""
    x_path = os.path.join(folder, f"x_{storage}_{procs}.npy")
    status, out, err = run(launch(args, procs, args.solve, *system, "--storage", storage,
                                  "--solution", x_path, "--json", "-"))
    if not check(status == 0, f"{system} {storage} P {procs}: status {status}: {err.strip()}"):
        return status, None, None
    return status, json.loads(out), load_npy(x_path)


def agreement_bound(A, b, x_t, x_f):
    """(|x_t - x_f|, (|b - A x_t| + |b - A x_f|) / lambda_min) in double."""
    A64, b64 = A.astype(np.float64), b.astype(np.float64)
    lam = np.linalg.eigvalsh(A64)[0]
    r_t = np.linalg.norm(b64 - A64 @ x_t.astype(np.float64))
    r_f = np.linalg.norm(b64 - A64 @ x_f.astype(np.float64))
    return np.linalg.norm(x_t.astype(np.float64) - x_f.astype(np.float64)), (r_t + r_f) / lam


def check_pair(what, A, b, full, triangle):
    if full[1] is None or triangle[1] is None:
        return
    check(triangle[1]["memory"]["storage"] == "triangle", f"{what}: the report names the storage")
    check(triangle[1]["reason"] == "tolerance", f"{what}: triangle storage stopped by {triangle[1]['reason']}")
    difference, bound = agreement_bound(A, b, triangle[2], full[2])
    check(difference <= bound * (1 + 1e-6),
          f"{what}: |x_triangle - x_full| = {difference:.3e} beyond the bound {bound:.3e}")
    # The verdict's true residual, formed from the triangle in double, is
    # NumPy's |b - A x| of the same x, each element rounded once to float.
    x64 = triangle[2].astype(np.float64)
    numpy_residual = np.linalg.norm(b.astype(np.float64) - A.astype(np.float64) @ x64)
    reported = triangle[1]["true_residual"]
    check(abs(reported - numpy_residual) <= 1e-6 * numpy_residual + 1e-30,
          f"{what}: the report's true residual {reported:.9e}, NumPy's {numpy_residual:.9e}")


def check_agreement(args, folder):
    procs_list = [1, 2, 3, 4, 5, 8]
    # The drawn system, rebuilt here from the generator.
    n, seed = 150, 42
    A, b = drawn_system(n, seed)
    for procs in procs_list:
        drawn = ["--size", str(n), "--seed", str(seed), "--rtol", "1e-6"]
        full = solve(args, procs, folder, "full", *drawn)
        triangle = solve(args, procs, folder, "triangle", *drawn)
        check_pair(f"drawn n {n} P {procs}", A, b, full, triangle)

    # A system of one's own, with a spread of eigenvalues, in every format.
    n = 203
    rng = np.random.default_rng(23)
    q, _ = np.linalg.qr(rng.standard_normal((n, n)))
    a = (q * np.geomspace(1.0, 300.0, n)) @ q.T
    a = np.triu(a.astype(np.float32))
    A = a + np.triu(a, 1).T  # exactly symmetric in float32
    b = rng.standard_normal(n).astype(np.float32)
    files = {
        "npy": os.path.join(folder, "A.npy"),
        "npy64": os.path.join(folder, "A64.npy"),
        "array": os.path.join(folder, "A_array.mtx"),
        "symmetric": os.path.join(folder, "A_sym.mtx"),
        "general": os.path.join(folder, "A_gen.mtx"),
    }
    np.save(files["npy"], A)
    np.save(files["npy64"], A.astype(np.float64))
    scipy.io.mmwrite(files["array"], A, precision=9)
    scipy.io.mmwrite(files["symmetric"], scipy.sparse.coo_matrix(A), symmetry="symmetric", precision=9)
    scipy.io.mmwrite(files["general"], scipy.sparse.coo_matrix(A), symmetry="general", precision=9)
    rhs = os.path.join(folder, "b.npy")
    np.save(rhs, b)
    for procs in procs_list:
        xs = {}
        for name, path in files.items():
            system = ["--matrix", path, "--rhs", rhs, "--rtol", "1e-6", "--max-iterations", "2000"]
            if name == "general":
                system.append("--no-symmetry-check")  # the triangle takes the upper one
            full = solve(args, procs, folder, "full", *system)
            triangle = solve(args, procs, folder, "triangle", *system)
            check_pair(f"{name} P {procs}", A, b, full, triangle)
            if triangle[2] is not None:
                xs[name] = triangle[2]
        # Block Jacobi on the triangle: the blocks' upper triangles, blocks
        # straddling the equal-area dealing assembled from their holders.
        system = ["--matrix", files["npy"], "--rhs", rhs, "--rtol", "1e-6", "--max-iterations", "2000",
                  "--preconditioner", "block-jacobi", "--block-size", "16"]
        full = solve(args, procs, folder, "full", *system)
        triangle = solve(args, procs, folder, "triangle", *system)
        check_pair(f"block-jacobi P {procs}", A, b, full, triangle)
        first = xs.get("npy")
        for name, x in xs.items():
            check(first is not None and same_bits(x, first),
                  f"P {procs}: the triangle from the {name} file gives other bits than from the .npy")
        again = solve(args, procs, folder, "triangle", "--matrix", files["symmetric"], "--rhs", rhs,
                      "--rtol", "1e-6", "--max-iterations", "2000")
        check(again[2] is not None and first is not None and same_bits(again[2], first),
              f"P {procs}: a repeated triangle run gives other bits")

    # Solved exactly in one step (A = s I, b = A 1): every row's residual is
    # zero, at scales that put the loop's b above, at and below the user's;
    # the written x is judged from the triangle, x = 1 exactly.
    for scale in [4e-6, 4.0, 4e6]:
        path = os.path.join(folder, f"diagonal_{scale}.npy")
        np.save(path, (np.eye(12) * scale).astype(np.float32))
        status, report, x = solve(args, 3, folder, "triangle", "--matrix", path)
        check(report is not None and report["reason"] == "tolerance" and np.all(x == 1.0),
              f"A = {scale} I, triangle: status {status}, x {x}")


def check_memory(args, folder):
    drawn = ["--size", "4000", "--seed", "3", "--max-iterations", "3"]
    reports = {}
    for storage in ["full", "triangle"]:
        status, out, err = run(launch(args, 2, args.solve, *drawn, "--storage", storage, "--json", "-"))
        check(status in (0, 3), f"memory {storage}: status {status}: {err.strip()}")
        if status in (0, 3):
            reports[storage] = json.loads(out)["memory"]
    if len(reports) == 2:
        full, triangle = reports["full"], reports["triangle"]
        check(triangle["peak_rss_bytes"] <= full["peak_rss_bytes"] - 0.4 * full["block_bytes"],
              f"peak resident memory {triangle['peak_rss_bytes']} with the triangle, "
              f"{full['peak_rss_bytes']} full (largest block {full['block_bytes']} bytes)")
        check(triangle["block_bytes"] <= 0.55 * full["block_bytes"],
              f"triangle block {triangle['block_bytes']} bytes beside {full['block_bytes']}")


def check_errors(args, folder):
    status, out, err = run(launch(args, 2, args.solve, "--size", "10", "--storage", "upper"))
    lines = program_lines(err)
    check(status == 2 and len(lines) == 1 and "storage" in lines[0],
          f"--storage upper: status {status}, stderr {err!r}")
    status, out, err = run(launch(args, 2, args.solve, "--size", "10", "--storage", "triangle",
                                  "--preconditioner", "pivoted-cholesky"))
    lines = program_lines(err)
    check(status == 2 and len(lines) == 1 and "pivoted-cholesky" in lines[0] and "triangle" in lines[0],
          f"--preconditioner pivoted-cholesky with the triangle: status {status}, stderr {err!r}")
    for precision in ["double", "mixed"]:
        status, out, err = run(launch(args, 2, args.solve, "--size", "10", "--storage", "triangle",
                                      "--precision", precision))
        lines = program_lines(err)
        check(status == 2 and len(lines) == 1 and f"--precision {precision}" in lines[0]
              and "triangle" in lines[0],
              f"--precision {precision} with the triangle: status {status}, stderr {err!r}")
    n = 12
    A = np.eye(n, dtype=np.float32) * 4
    general = os.path.join(folder, "general.mtx")
    scipy.io.mmwrite(general, scipy.sparse.coo_matrix(A), symmetry="general")
    status, out, err = run(launch(args, 3, args.solve, "--matrix", general, "--storage", "triangle"))
    lines = program_lines(err)
    check(status == 1 and len(lines) == 1 and "general.mtx" in lines[0]
          and "--no-symmetry-check" in lines[0], f"general file, triangle: status {status}, {err!r}")
    A[2, 9] = 1.0
    bad = os.path.join(folder, "unsymmetric.npy")
    np.save(bad, A)
    messages = {}
    for storage in ["full", "triangle"]:
        status, out, err = run(launch(args, 3, args.solve, "--matrix", bad, "--storage", storage))
        lines = program_lines(err)
        check(status == 1 and len(lines) == 1, f"unsymmetric .npy, {storage}: status {status}, {err!r}")
        messages[storage] = lines[0] if lines else ""
    check(messages["full"] == messages["triangle"],
          f"unsymmetric .npy: the triangle's message {messages['triangle']!r} is not the full one's "
          f"{messages['full']!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=["agreement", "memory", "errors"])
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--launcher-flag", action="append", default=[])
    parser.add_argument("--solve", required=True)
    args = parser.parse_args()
    checks = {"agreement": check_agreement, "memory": check_memory, "errors": check_errors}
    with tempfile.TemporaryDirectory(prefix="mpicg-storage-") as folder:
        checks[args.check](args, folder)
    for failure in failures:
        print("FAILED:", failure)
    print(f"{args.check}: {'all checks hold' if not failures else f'{len(failures)} failed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
