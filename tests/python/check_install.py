#!/usr/bin/python3
"""cmake --install puts the package where Debian's Python finds it:

  check_install.py BUILD_DIR INSTALL_PREFIX PACKAGE_DIR

PACKAGE_DIR is where the package goes, relative to the prefix. The build is
installed under a fresh prefix; PREFIX/PACKAGE_DIR for the configured
INSTALL_PREFIX must be on this Python's sys.path; the installed package,
imported from outside the build tree, solves a drawn system.
"""
import os
import subprocess
import sys
import tempfile

build, prefix, package = sys.argv[1:4]
faults = []
configured = os.path.normpath(os.path.join(prefix, package))
if configured not in map(os.path.normpath, sys.path):
    faults.append(f"{configured} is not on {sys.executable}'s sys.path")
with tempfile.TemporaryDirectory(prefix="mpicg-install-") as work:
    staged = os.path.join(work, "prefix")
    subprocess.run(["cmake", "--install", build, "--prefix", staged], check=True,
                   capture_output=True)
    where = os.path.join(staged, package)
    probe = ("import mpicg, sys\n"
             "assert mpicg.__file__.startswith(sys.argv[1]), mpicg.__file__\n"
             "A, b = mpicg.draw_rows(100, 4)\n"
             "result = mpicg.solve(A, b)\n"
             "print(mpicg.__file__, result['converged'], result.block_address == A.ctypes.data)\n")
    done = subprocess.run([sys.executable, "-c", probe, where], cwd=work, capture_output=True,
                          text=True, env=dict(os.environ, PYTHONPATH=where), timeout=120)
    print(done.stdout, done.stderr, sep="", end="")
    if done.returncode != 0 or not done.stdout.rstrip().endswith("True True"):
        faults.append(f"the installed package did not solve (status {done.returncode})")
for fault in faults:
    print(f"check_install: {fault}")
sys.exit(1 if faults else 0)
