#!/usr/bin/env bash
# Installs what building and testing mpicg and mpicg-solve need on Debian (run as root, or
# with sudo; bash scripts/install-deps.sh --bench adds the benchmarks' Python peer): the compiler, CMake, GoogleTest, Google Benchmark, MPICH, Open MPI
# (the second MPI the project is built and tested with) and iproute2 (the
# test hosts of the multi-host test). Packages already present are left as
# they are.
set -euo pipefail

packages=(g++ cmake make libgtest-dev libgmock-dev libbenchmark-dev mpich libmpich-dev)
packages+=(openmpi-bin libopenmpi-dev iproute2)
# valgrind for the memcheck tests; clang with its runtimes (libFuzzer, the
# sanitizers), which Debian only recommends, for the fuzz target; clang-format
# for the format check.
packages+=(valgrind clang libclang-rt-dev clang-format)
# mpicg-solve: its command line (CLI11) and its JSON report (nlohmann-json);
# OpenBLAS for the benchmarks' peers (LAPACK Cholesky, sgemv); NumPy and
# SciPy for the interoperability tests; GMP as the exact oracle of the
# exact dot product's tests.
packages+=(libcli11-dev nlohmann-json3-dev libopenblas-dev python3-numpy python3-scipy libgmp-dev)
# The Python module (pybind11, mpi4py on Open MPI, Python's headers) and its
# example's scikit-learn. With --bench, also petsc4py, the Python
# benchmark's peer (PETSc is large, and CI runs no benchmark).
packages+=(pybind11-dev python3-mpi4py python3-dev python3-sklearn)
if [[ ${1:-} == --bench ]]; then
  packages+=(python3-petsc4py)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  echo "install-deps: everything is installed"
  exit 0
fi

SUDO=
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

# Installing Open MPI points the plain mpicc/mpicxx/mpiexec names at it (its
# priority is higher). The project's default build names MPICH outright, but
# plain `mpiexec -n 4 build/mpicg` would then start four one-process jobs of
# an MPICH program: keep MPICH the machine's default MPI when Open MPI was
# installed just now.
if [[ " ${missing[*]} " == *" openmpi-bin "* || " ${missing[*]} " == *" libopenmpi-dev "* ]]; then
  for group in $(update-alternatives --get-selections | awk '$1 ~ /^mpi(run)?(-.*)?$/ {print $1}'); do
    mpich_choice=$(update-alternatives --list "$group" | grep -m1 mpich || true)
    if [[ -n $mpich_choice ]]; then
      $SUDO update-alternatives --quiet --set "$group" "$mpich_choice"
    fi
  done
  echo "install-deps: MPICH stays the default MPI (mpiexec, mpicxx); Open MPI is mpiexec.openmpi, mpicxx.openmpi"
fi
