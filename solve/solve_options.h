// solve_options: mpicg-solve's command line, read with CLI11 into a
// SolveOptions record. MPI-free: every process reads the same argv, and the
// caller decides who prints what parseSolveOptions hands back.
#ifndef MPICG_SOLVE_OPTIONS_H
#define MPICG_SOLVE_OPTIONS_H

#include <cstdint>
#include <string>

#include "precision.h"
#include "solve_settings.h"

// How each process holds its rows of A: whole (full), or from the diagonal
// on (triangle: half the memory and half the bytes per product, other bits).
enum StorageKind { STORAGE_FULL, STORAGE_TRIANGLE };

struct SolveOptions {
  int32_t size;  // --size N, 1 .. 2^31 - 1
  uint32_t seed; // --seed S; 0 when not given (the run then takes the clock, as mpicg)
  bool seedGiven;
  double tolerance; // --tolerance T on the squared residual norm (strict, as mpicg),
                    // as written: 0.0001 by default, 0 with --rtol alone
  bool toleranceGiven;
  double rtol; // --rtol R: stop when |r| <= R |b|; negative: not given
  // The loop's record, made once from the command line and handed whole to
  // the run: epsilon from --tolerance, rtol from --rtol, the cap from
  // --max-iterations K (at least 1, default 100), --dot exact (default) or
  // blocked, --monitor; it stops on a breakdown and judges by the true
  // residual (stagnation ratio STAGNATION_RATIO). stop_norm2 is -1: the
  // loop forms the bound of --rtol from |b|, which it sums in double.
  SolveSettings settings;
  bool progress;            // --progress
  std::string solutionPath; // --solution FILE (.mtx: Matrix Market, else .npy), empty: none
  std::string jsonPath;     // --json FILE or "-", empty: none
  std::string matrixPath;   // --matrix FILE in place of --size: the user's A
  std::string rhsPath;      // --rhs FILE, with --matrix; empty: b = A (1, ..., 1)
  bool noSymmetryCheck;     // --no-symmetry-check, with --matrix
  Precision precision;      // --precision single (default), double or mixed
  // --preconditioner none|jacobi|block-jacobi|pivoted-cholesky (default
  // jacobi for --matrix, none for a drawn system, which stays mpicg's), as
  // precond/preconditioner.h names them; --block-size B (block-jacobi),
  // --rank K (pivoted-cholesky), 0 when not given: precond/'s defaults;
  // --ridge L (pivoted-cholesky; 0, the default: chosen at set-up).
  std::string preconditioner;
  int32_t blockSize;
  int32_t rank;
  double ridge;
  StorageKind storage; // --storage full (default) or triangle
};

// What parsing came to.
enum ParseStatus {
  PARSE_RUN,         // the options are read: run
  PARSE_ANSWERED,    // help or the version was asked for: text for standard output
  PARSE_USAGE_ERROR, // text is the one line for standard error
};

struct ParseOutcome {
  ParseStatus status;
  std::string text; // PARSE_RUN: empty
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
