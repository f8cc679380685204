// solve_report: what mpicg-solve reports of a run, as one JSON object
// (nlohmann-json) or as a few lines for people. No MPI call: the driver fills
// the record with values already reduced over the processes.
#ifndef MPICG_SOLVE_REPORT_H
#define MPICG_SOLVE_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "solve_settings.h"

// Seconds per phase, each the maximum over the processes.
struct PhaseTimes {
  double startup;        // MPI_Init
  double setup;          // options, partition, the block's and vectors' allocation
  double generation;     // drawing the process's rows and slice of b
  double read;           // --matrix and --rhs: this process's rows from the files
  double inputCheck;     // their values, diagonal and symmetry checked, b = A 1 without --rhs
  double solve;          // distributedSolve (first residual, iterations, gathering x)
  double check;          // |b - A x| recomputed
  double output;         // writing the solution file
  double preconditioner; // setting up the preconditioner on the process's rows
};

// One right-hand side's solve, where k > 1 of them are solved together: the
// fields SolveResults has for a single one.
struct ColumnResults {
  int32_t iterations;
  StopReason reason;
  double residualNorm2; // the last squared recursive residual norm
  double rhsNorm;       // |b|
  double trueResidual;  // |b - A x|, recomputed after the solve
  int32_t replacements;
  int32_t reliableUpdates; // mixed precision's
  std::string breakdown;   // breakdownKindName, or ""
};

struct SolveResults {
  int32_t n;
  int32_t processes;
  uint32_t seed;
  double tolerance; // on the squared residual norm (strict)
  double rtol;      // negative: not given
  int32_t maxIterations;
  DotMode dot;
  int32_t iterations; // counted as mpicg counts them: the iteration that meets the tolerance is not
  StopReason reason;
  double residualNorm2;   // the last squared residual norm the loop saw (its recursive one)
  double rhsNorm;         // |b|
  double trueResidual;    // |b - A x|, recomputed after the solve
  int32_t replacements;   // residuals replaced by the true one in the loop
  int32_t trueResiduals;  // true residuals b - A x formed, in the loop and after it
  int32_t matrixProducts; // products with A: the iterations', the true residuals'
  std::string breakdown;  // breakdownKindName of the p.Ap that ended a breakdown, or ""
  PhaseTimes times;
  int64_t peakRssMax;    // bytes, the largest over the processes
  int64_t peakRssRoot;   // bytes, the root's
  int64_t blockBytesMax; // the largest block, 4 n m bytes
  std::string mpiImplementation;
  std::string mpiVersion;
  std::string mpiStandard; // "3.1"
  std::string kernels;
  std::string storage;      // "full" or "triangle"
  std::string solutionPath; // empty: none written
  // The user's system (--matrix); matrixPath empty: the drawn system.
  std::string matrixPath;
  std::string matrixFormat; // "npy" or "matrix-market"
  bool matrixConverted;     // rounded to float32: float64 (.npy), integers beyond 2^24 (.mtx)
  std::string rhsPath;      // empty: b = A (1, ..., 1)
  std::string rhsFormat;
  bool rhsConverted;
  bool symmetryChecked;      // A = A^T verified (or implied by a symmetric file)
  double knownSolutionError; // b = A (1, ..., 1): max |x_i - 1|; negative: no known solution
  std::string precision;     // "single", "double" or "mixed"
  int32_t reliableUpdates;   // mixed: the residual replaced by the true one in double
  // The preconditioner: its name (preconditionerName) and settings.
  std::string preconditioner;
  int32_t blockSize; // block-jacobi
  int32_t rank;      // pivoted-cholesky: asked, and formed
  int32_t rankUsed;
  double ridge; // pivoted-cholesky: the ridge of M, given or chosen
  bool ridgeChosen;
  // k > 1 right-hand sides solved together: one entry each, in place of the
  // single solve's fields above (iterations to breakdown); empty for one.
  std::vector<ColumnResults> columns;
  int32_t products; // with columns: the steps of the batched solve (passes over A)
};

// "tolerance", "iteration_cap", "breakdown" or "stagnation".
const char *stopReasonName(StopReason reason);

// The JSON object, indented, with a final newline.
std::string solveResultsJson(const SolveResults &results);

// A few lines with the same facts, for a person.
std::string solveResultsText(const SolveResults &results);

#endif
