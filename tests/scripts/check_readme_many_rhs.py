#!/usr/bin/python3
"""The README's example of many right-hand sides, run as the README shows it:

  check_readme_many_rhs.py README.md MPICG_SOLVE LAUNCHER...

takes the shell block of section "Many right-hand sides", runs it with bash
in an empty folder (MPICG_SOLVE in place of build/mpicg-solve and LAUNCHER
in place of mpiexec.mpich, where the build lies elsewhere or runs on
another MPI), and requires status 0, the 4 columns' report, X.npy of shape
(500, 4), and the relative residuals NumPy prints to be the ones the
README's comment gives, each within the --rtol given.
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile

readme, solve, launcher = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3:]
section = open(readme).read().split("\n### Many right-hand sides\n", 1)[1].split("\n## ", 1)[0]
blocks = re.findall(r"```sh\n(.*?)```", section, re.S)
if len(blocks) != 1:
    print(f"check_readme_many_rhs: {len(blocks)} shell blocks in the section")
    sys.exit(1)
script = blocks[0]
shown = re.search(r"^# (\[[^\]]*\]): each column within --rtol ([0-9.e-]+)$", script, re.M)
if "build/mpicg-solve" not in script or "mpiexec.mpich -n 4" not in script or not shown:
    print("check_readme_many_rhs: the block no longer runs build/mpicg-solve under "
          "mpiexec.mpich -n 4 with the residuals in a comment")
    sys.exit(1)
script = script.replace("build/mpicg-solve", shlex.quote(solve))
script = script.replace("mpiexec.mpich", " ".join(shlex.quote(word) for word in launcher))
with tempfile.TemporaryDirectory(prefix="mpicg-readme-") as folder:
    done = subprocess.run(["bash", "-e", "-c", script], cwd=folder, capture_output=True, text=True,
                          timeout=300)
    print(done.stdout, done.stderr, sep="")
    faults = []
    if done.returncode != 0:
        faults.append(f"status {done.returncode}")
    if "4 right-hand sides solved together: 4 converged, 0 not" not in done.stdout:
        faults.append("no report of 4 columns converged")
    printed = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""
    if printed != shown.group(1):
        faults.append(f"NumPy printed {printed!r}, the README shows {shown.group(1)!r}")
    elif not all(float(value) <= float(shown.group(2)) for value in printed[1:-1].split()):
        faults.append(f"a column's relative residual {printed} beyond --rtol {shown.group(2)}")
    if not os.path.exists(os.path.join(folder, "X.npy")):
        faults.append("no X.npy")
    else:
        shape = subprocess.run([sys.executable, "-c", "import numpy; print(numpy.load('X.npy').shape)"],
                               cwd=folder, capture_output=True, text=True).stdout.strip()
        if shape != "(500, 4)":
            faults.append(f"X.npy of shape {shape}")
for fault in faults:
    print(f"check_readme_many_rhs: {fault}")
sys.exit(1 if faults else 0)
