#!/usr/bin/env python3
"""The library (src/ less the driver and the entries), formats/, verdict/,
drawn/ and many_rhs/'s kernels are free of MPI: none of their files may include an MPI
header, directly or through a header of the project that does. Prints each offending include and exits 1."""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
folders = ["src", "formats", "solve", "tools", "triangle", "verdict", "many_rhs", "drawn"]
# Files of src/ that belong to the MPI side: the driver, the ends of a job,
# the program's entry.
mpi_side = {"main.h", "main.cpp", "mpi_job.h", "mpi_job.cpp", "mpicg.cpp"}
include = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
mpi_headers = re.compile(r"^(mpi|mpio|mpi4py.*|pmpi)\.h$")

headers = {}
for folder in folders:
    for path in (root / folder).glob("*.h"):
        headers[path.name] = path


def includes(path):
    return [name for _, name in include.findall(path.read_text(errors="replace"))]


def reaches_mpi(name, seen):
    """The chain of includes from header `name` to an MPI header, or None."""
    if mpi_headers.match(name):
        return [name]
    if name not in headers or name in seen:
        return None
    seen.add(name)
    for inner in includes(headers[name]):
        chain = reaches_mpi(inner, seen)
        if chain:
            return [name] + chain
    return None


checked = [p for p in (root / "src").glob("*.[hc]*") if p.name not in mpi_side]
checked += list((root / "formats").glob("*.[hc]*"))
checked += list((root / "verdict").glob("*.[hc]*"))
# The drawn system, beneath every program that draws.
checked += list((root / "drawn").glob("*.[hc]*"))
# The batched solve is many_rhs/'s MPI side.
checked += [
    p for p in (root / "many_rhs").glob("*.[hc]*") if not p.name.startswith("batched_solve.")
]
# triangle/ is MPI-free but for its exchange, which the driver compiles.
checked += [p for p in (root / "triangle").glob("*.[hc]*") if not p.name.startswith("triangle_exchange.")]
faults = 0
for path in sorted(checked):
    for name in includes(path):
        chain = reaches_mpi(name, set())
        if chain:
            print(f"{path.relative_to(root)}: includes {' -> '.join(chain)}; "
                  "the library, formats/, verdict/ and drawn/ must stay free of MPI")
            faults += 1
sys.exit(1 if faults else 0)
