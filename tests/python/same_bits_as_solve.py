#!/usr/bin/python3
"""The module and mpicg-solve on the same systems at the same process count:
the same x bit for bit, the same facts in the report, the same keys.

  same_bits_as_solve.py check --solve MPICG_SOLVE --make-system MAKE_SPD_SYSTEM
      -- MPIEXEC -n P [FLAGS...] PYTHON same_bits_as_solve.py solve @WORK@

check writes the systems into a fresh folder, runs mpicg-solve through the
launcher (its part of the command line up to PYTHON) for every case with
--solution and --json, then the command itself, whose processes ("solve")
solve every case with the module and write x (gathered) and the report,
and compares. Cases (a table below): the drawn system with blocked sums
(which depend on the partition), with exact sums down to a breakdown, and
in double precision; SPD .npy systems (float32, and float64 beyond what
float32 holds) with b, stopped by rtol, their rows taken in place from a
NumPy memory map and by solve_file, under each preconditioner and
precision; and without b (b = A 1, its known solution); k right-hand sides
(an (n, 3) B of float32 or float64, and drawn columns), each column also
solved alone by the module, which must give that column's x and facts bit
for bit. Rows are in place except mixed precision's float64 rows, split
into two float32 parts.
Exits 0 when every case agrees, 1 with the differences listed.
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

# name: (mpicg-solve's options, the module's call). "drawn": the rows of
# draw_rows (float64 in double precision); "rows": the rows of the .npy by a
# NumPy memory map, in place; "file": solve_file. The module's keywords are
# those of mpicg-solve's options, its defaults the same (Jacobi for a
# user's system, none for a drawn one).
A32 = ["--matrix", "@WORK@/A.npy", "--rhs", "@WORK@/b.npy"]
A64 = ["--matrix", "@WORK@/A64.npy", "--rhs", "@WORK@/b64.npy"]
CASES = {
    "drawn_blocked": (["--size", "300", "--seed", "2", "--dot", "blocked"], "drawn"),
    "drawn_to_breakdown": (["--size", "300", "--seed", "2", "--tolerance", "0",
                            "--max-iterations", "40"], "drawn"),
    "drawn_double": (["--size", "300", "--seed", "2", "--rtol", "1e-12",
                      "--precision", "double"], "drawn"),
    "npy_rows_none": (A32 + ["--rtol", "0.001", "--dot", "blocked", "--preconditioner", "none"],
                      "rows"),
    "npy_rows_jacobi": (A32 + ["--rtol", "1e-5"], "rows"),
    "npy_rows_block_jacobi": (A32 + ["--rtol", "1e-5", "--preconditioner", "block-jacobi",
                                     "--block-size", "16"], "rows"),
    "npy_rows_pivoted": (A32 + ["--rtol", "1e-5", "--preconditioner", "pivoted-cholesky",
                                "--rank", "12"], "rows"),
    "npy64_rows_double": (A64 + ["--rtol", "1e-12", "--precision", "double"], "rows"),
    "npy64_rows_double_block_jacobi": (A64 + ["--rtol", "1e-12", "--precision", "double",
                                              "--preconditioner", "block-jacobi",
                                              "--block-size", "8"], "rows"),
    "npy64_file_double_pivoted": (A64 + ["--rtol", "1e-12", "--precision", "double",
                                         "--preconditioner", "pivoted-cholesky", "--rank", "8"],
                                  "file"),
    "npy64_rows_mixed": (A64 + ["--rtol", "1e-10", "--precision", "mixed",
                                "--preconditioner", "block-jacobi", "--block-size", "8"], "rows"),
    "npy_rows_mixed": (A32 + ["--rtol", "1e-9", "--precision", "mixed"], "rows"),
    "npy_file_rtol": (A32 + ["--rtol", "0.001", "--dot", "blocked", "--preconditioner", "none"],
                      "file"),
    "npy_file_ones": (["--matrix", "@WORK@/A.npy", "--tolerance", "0", "--max-iterations", "60",
                       "--preconditioner", "none"], "file"),
    "npy_file_block_jacobi": (A32 + ["--rtol", "1e-5", "--preconditioner", "block-jacobi",
                                     "--block-size", "10"], "file"),
    "npy64_file_double": (A64 + ["--rtol", "1e-12", "--precision", "double"], "file"),
    "npy64_file_mixed": (A64 + ["--rtol", "1e-10", "--precision", "mixed",
                                "--preconditioner", "pivoted-cholesky", "--rank", "8"], "file"),
    # k right-hand sides: B's columns (b first), float32 and float64 (the
    # module converting b_rows as mpicg-solve's reader rounds B), drawn.
    "npy_rows_columns": (["--matrix", "@WORK@/A.npy", "--rhs", "@WORK@/B.npy", "--rtol", "1e-5",
                          "--dot", "blocked"], "rows"),
    "npy_rows_columns64": (["--matrix", "@WORK@/A.npy", "--rhs", "@WORK@/B64.npy", "--rtol",
                            "1e-4", "--preconditioner", "block-jacobi", "--block-size", "16"],
                           "rows"),
    "npy_file_columns": (["--matrix", "@WORK@/A.npy", "--rhs", "@WORK@/B.npy", "--rtol", "1e-5",
                          "--preconditioner", "pivoted-cholesky", "--rank", "12"], "file"),
    "drawn_columns": (["--size", "300", "--seed", "2", "--rhs-count", "4", "--tolerance", "0",
                       "--max-iterations", "40"], "drawn"),
    # ... and in double and mixed precision: float64 columns of the float64
    # system, and the drawn columns widened.
    "npy64_rows_columns_double": (["--matrix", "@WORK@/A64.npy", "--rhs", "@WORK@/B64w.npy",
                                   "--rtol", "1e-12", "--precision", "double"], "rows"),
    "npy64_rows_columns_mixed": (["--matrix", "@WORK@/A64.npy", "--rhs", "@WORK@/B64w.npy",
                                  "--rtol", "1e-10", "--precision", "mixed",
                                  "--preconditioner", "block-jacobi", "--block-size", "8"], "rows"),
    "npy64_file_columns_mixed": (["--matrix", "@WORK@/A64.npy", "--rhs", "@WORK@/B64w.npy",
                                  "--rtol", "1e-10", "--precision", "mixed"], "file"),
    "drawn_columns_double": (["--size", "300", "--seed", "2", "--rhs-count", "3", "--rtol",
                              "1e-12", "--precision", "double"], "drawn"),
}
# The single solve's facts that each column's entry repeats.
COLUMN_FACTS = ("iterations", "converged", "reason", "residual_norm2", "rhs_norm",
                "true_residual", "recursive_residual", "relative_residual", "replacements",
                "breakdown")
# Facts of the system and the settings, which both must report alike; the
# times, the memory and the solution file belong to the run.
SAME = ("n", "processes", "tolerance", "rtol", "precision", "max_iterations", "dot",
        "iterations", "converged", "reason", "residual_norm2", "reliable_updates", "rhs_norm",
        "true_residual", "replacements", "true_residuals", "matrix_products",
        "known_solution_error", "preconditioner", "mpi", "kernels", "rhs_count", "columns",
        "totals")


def options(case, work):
    return [word.replace("@WORK@", work) for word in CASES[case][0]]


def settings_of(words):
    """The module's keywords for mpicg-solve's settings."""
    keys = {"--tolerance": ("tolerance", float), "--rtol": ("rtol", float),
            "--max-iterations": ("max_iterations", int), "--dot": ("dot", str),
            "--preconditioner": ("preconditioner", str), "--block-size": ("block_size", int),
            "--rank": ("rank", int), "--precision": ("precision", str)}
    settings = {keys[w][0]: keys[w][1](v) for w, v in zip(words, words[1:]) if w in keys}
    if words[0] == "--size":
        settings.setdefault("preconditioner", "none")  # mpicg-solve's default for a drawn system
    return settings


def alone(mpicg, comm, result, A_rows, b_rows, settings):
    """Each column of a solve of k right-hand sides solved alone by the
    module: the differences of its x and facts from the column's, or []."""
    from mpi4py import MPI
    differences = []
    for c in range(b_rows.shape[1]):
        single = mpicg.solve(A_rows, b_rows[:, c], comm, **settings)
        same_x = comm.allreduce(single.x.tobytes() == result.x[:, c].tobytes(), op=MPI.LAND)
        if not same_x:
            differences.append(f"column {c}: x differs from its solve alone")
        column = result["columns"][c]
        differences += [f"column {c}: {key} {column[key]!r}, alone {single[key]!r}"
                        for key in COLUMN_FACTS if column[key] != single[key]]
    return differences


def solve(work):
    """Under mpiexec: every case with the module."""
    from mpi4py import MPI

    import mpicg
    comm = MPI.COMM_WORLD
    for case, (_, how) in CASES.items():
        words = options(case, work)
        settings = settings_of(words)
        columns = []
        if how == "drawn":
            k = int(words[words.index("--rhs-count") + 1]) if "--rhs-count" in words else 1
            A_rows, b_rows = mpicg.draw_rows(int(words[1]), int(words[3]), comm, rhs_count=k)
            if settings.get("precision") == "double":
                A_rows = A_rows.astype(np.float64)  # exactly, as mpicg-solve widens them
            result = mpicg.solve(A_rows, b_rows, comm, **settings)
            in_place = result.block_address == A_rows.ctypes.data
        elif how == "rows":
            first, count = mpicg.partition(np.load(words[1], mmap_mode="r").shape[0], comm)
            A_rows = np.load(words[1], mmap_mode="r")[first:first + count]
            b_rows = np.load(words[3], mmap_mode="r")[first:first + count]
            if b_rows.dtype == np.float64 and settings.get("precision", "single") == "single":
                settings["convert"] = True  # b_rows rounded to float32, as the reader does
            result = mpicg.solve(A_rows, b_rows, comm, **settings)
            split = settings.get("precision") == "mixed" and A_rows.dtype == np.float64
            in_place = (result.block_address == A_rows.ctypes.data) != split
        else:
            rhs = words[3] if words[2] == "--rhs" else None
            result = mpicg.solve_file(words[1], rhs, comm, **settings)
            in_place = True
        if how != "file" and b_rows.ndim == 2:
            columns = alone(mpicg, comm, result, A_rows, b_rows, settings)
        pieces = comm.gather(result.x)
        if comm.rank == 0:
            np.save(os.path.join(work, f"module_{case}.npy"), np.concatenate(pieces))
            report = dict(result, in_place=in_place, alone=columns)
            with open(os.path.join(work, f"module_{case}.json"), "w") as out:
                json.dump(report, out)
    return 0


def keys_of(value):
    """The nested keys, in order."""
    if isinstance(value, dict):
        return [(key, keys_of(inner)) for key, inner in value.items()]
    return None


def check(args, command):
    differences = []
    with tempfile.TemporaryDirectory(prefix="mpicg-same-bits-") as work:
        subprocess.run([sys.executable, args.make_system, "97", "5", f"{work}/A.npy",
                        f"{work}/b.npy"], check=True)
        subprocess.run([sys.executable, args.make_system, "61", "7", f"{work}/A64.npy",
                        f"{work}/b64.npy", "float64"], check=True)
        # Three right-hand sides of A: b, and two of values no float32 holds
        # exactly (rounded as they are read, and by the module's conversion).
        rng = np.random.default_rng(11)
        B64 = rng.standard_normal((97, 3))
        B64[:, 0] = np.load(f"{work}/b.npy")
        np.save(f"{work}/B64.npy", B64)
        np.save(f"{work}/B.npy", B64.astype(np.float32))
        B64w = rng.standard_normal((61, 3))
        B64w[:, 0] = np.load(f"{work}/b64.npy")
        np.save(f"{work}/B64w.npy", B64w)
        script = next(i for i, word in enumerate(command) if os.path.basename(word) == os.path.basename(__file__))
        launcher = command[:script - 1]
        for case in CASES:
            run = subprocess.run(launcher + [args.solve] + options(case, work) +
                                 ["--solution", f"{work}/solve_{case}.npy",
                                  "--json", f"{work}/solve_{case}.json"],
                                 capture_output=True, text=True, timeout=120)
            if run.returncode not in (0, 3):
                differences.append(f"{case}: mpicg-solve ended with {run.returncode}: {run.stderr}")
        run = subprocess.run([word.replace("@WORK@", work) for word in command],
                             capture_output=True, text=True, timeout=240)
        if run.returncode != 0:
            differences.append(f"the module's run ended with {run.returncode}: {run.stdout}{run.stderr}")
            return differences
        for case, (_, how) in CASES.items():
            theirs = np.load(f"{work}/solve_{case}.npy")
            ours = np.load(f"{work}/module_{case}.npy")
            if theirs.dtype != ours.dtype or theirs.tobytes() != ours.tobytes() or not len(ours):
                differences.append(f"{case}: x differs ({ours.dtype} {ours.shape} against "
                                   f"{theirs.dtype} {theirs.shape})")
            with open(f"{work}/solve_{case}.json") as file:
                expected = json.load(file)
            with open(f"{work}/module_{case}.json") as file:
                report = json.load(file)
            if not report.pop("in_place"):
                differences.append(f"{case}: the rows were not used in place")
            differences += [f"{case}: {line}" for line in report.pop("alone")]
            for key in SAME:
                if report.get(key, "<missing>") != expected.get(key, "<missing>"):
                    differences.append(f"{case}: {key} {report.get(key)!r} against {expected.get(key)!r}")
            if report["memory"]["storage"] != expected["memory"]["storage"]:
                differences.append(f"{case}: storage {report['memory']['storage']!r} against "
                                   f"{expected['memory']['storage']!r}")
            if how == "file":
                for key in ("seed", "input"):
                    if report[key] != expected[key]:
                        differences.append(f"{case}: {key} {report[key]!r} against {expected[key]!r}")
            # Arrays have no file: "input" holds other facts there (or is null).
            ours, theirs = keys_of(report), keys_of(expected)
            if how != "file":
                ours, theirs = [key for key, _ in ours], [key for key, _ in theirs]
            if ours != theirs:
                differences.append(f"{case}: the report's keys {ours} against {theirs}")
    return differences


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "solve":
        return solve(sys.argv[2])
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["check"])
    parser.add_argument("--solve", required=True)
    parser.add_argument("--make-system", required=True)
    split = sys.argv.index("--") if "--" in sys.argv else len(sys.argv)
    args = parser.parse_args(sys.argv[1:split])
    command = sys.argv[split + 1:]
    differences = check(args, command)
    for line in differences:
        print(line)
    print(f"same_bits_as_solve: {len(differences)} differences over {len(CASES)} cases")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
