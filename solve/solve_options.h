// solve_options: mpicg-solve's command line, read with CLI11 into a
// SolveOptions record. MPI-free: every process reads the same argv, and the
// caller decides who prints what parseSolveOptions hands back.
#ifndef MPICG_SOLVE_OPTIONS_H
#define MPICG_SOLVE_OPTIONS_H

#include <cstdint>
#include <string>

#include "solve_settings.h"

// How each process holds its rows of A: whole (full), or from the diagonal
// on (triangle: half the memory and half the bytes per product, other bits).
enum StorageKind { STORAGE_FULL, STORAGE_TRIANGLE };

struct SolveOptions {
  int32_t size;          // --size N, 1 .. 2^31 - 1
  uint32_t seed;         // --seed S; without it the clock in seconds, as mpicg
  bool seedGiven;
  double tolerance;      // --tolerance T on the squared residual norm (strict, as mpicg)
  bool toleranceGiven;
  double rtol;           // --rtol R: stop when |r| <= R |b|; negative: not given
  // The loop's record: epsilon from --tolerance, the cap from
  // --max-iterations K (at least 1), --dot exact (default) or blocked,
  // --monitor; it stops on a breakdown. stop_norm2 is -1 here: --rtol
  // gives it once |b| is known.
  SolveSettings settings;
  bool progress;         // --progress
  std::string solutionPath; // --solution FILE (.mtx: Matrix Market, else .npy), empty: none
  std::string jsonPath;     // --json FILE or "-", empty: none
  std::string matrixPath;   // --matrix FILE in place of --size: the user's A
  std::string rhsPath;      // --rhs FILE, with --matrix; empty: b = A (1, ..., 1)
  bool noSymmetryCheck;     // --no-symmetry-check, with --matrix
  StorageKind storage;      // --storage full (default) or triangle
};

// What parsing came to.
struct ParseOutcome {
  int status;       // -1: run; 0: help or version was asked; 2: a usage error
  std::string text; // status 0: for standard output; 2: the one line for standard error
};

// Reads argv into *options (defaults for what is not given). Nothing is
// printed here.
ParseOutcome parseSolveOptions(int argc, const char *const *argv, SolveOptions *options);

// The program's name and version, as --version prints it (no newline).
std::string solveVersionText();

// The name of a storage, as --storage takes it.
const char *storageName(StorageKind storage);

// The name of a dot-product mode, as --dot takes it.
const char *dotModeName(DotMode mode);

#endif
