#!/usr/bin/python3
"""The README's Python example, run as the README shows it:

  run_readme_example.py README.md SOURCE_DIR PACKAGE_DIR

takes the command line of section "From Python" that runs
python/examples/digits.py, runs it with bash in SOURCE_DIR (PACKAGE_DIR in
place of build-openmpi/python where the build tree lies elsewhere), and
requires status 0, every digit's solve verified by its true residual, and
an accuracy on the test images of at least 0.95.
"""
import os
import re
import subprocess
import sys

readme, source, package = sys.argv[1:4]
text = open(readme).read()
section = text.split("\n## From Python\n", 1)[1].split("\n## ", 1)[0]
lines = [line for line in section.splitlines() if "python/examples/digits.py" in line
         and "mpiexec" in line]
if len(lines) != 1:
    print(f"run_readme_example: {len(lines)} command lines for the example in the README")
    sys.exit(1)
command = lines[0]
if os.path.realpath(os.path.join(source, "build-openmpi/python")) != os.path.realpath(package):
    command = command.replace("build-openmpi/python", package)
print(f"run_readme_example: {command}")
done = subprocess.run(["bash", "-c", command], cwd=source, capture_output=True, text=True,
                      timeout=300)
print(done.stdout, done.stderr, sep="")
solved = re.findall(r"^digit \d: solved in \d+ iterations", done.stdout, re.M)
accuracy = re.search(r"training images on 4 processes; accuracy on \d+ test images: ([0-9.]+)",
                     done.stdout)
faults = []
if done.returncode != 0:
    faults.append(f"status {done.returncode}")
if len(solved) != 10:
    faults.append(f"{len(solved)} of the 10 solves verified")
if not accuracy or float(accuracy.group(1)) < 0.95:
    faults.append("no accuracy of at least 0.95 on 4 processes")
for fault in faults:
    print(f"run_readme_example: {fault}")
sys.exit(1 if faults else 0)
