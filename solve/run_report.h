// run_report: the report's record of a finished solve, collected as
// mpicg-solve collects it: the run's facts and settings, each column's where
// k right-hand sides were solved together, the preconditioner, the slowest
// process's times and the largest peak, the MPI library and the kernels.
// What only one caller knows (the seed, the solution file, the input's
// names) it adds to the record itself.
#ifndef MPICG_RUN_REPORT_H
#define MPICG_RUN_REPORT_H

#include <cstdint>
#include <vector>

#include "main.h"
#include "objects_double.h"
#include "preconditioner.h"
#include "solve_input.h"
#include "solve_options.h"
#include "solve_report.h"

// What the record takes beside the run and the options.
struct RunFacts {
  PhaseTimes times;        // this process's
  double rhsNorm;          // |b| of the single solve
  double trueResidual2;    // |b - A x|^2 of the x the single solve left
  int32_t reliableUpdates; // mixed precision's
  int64_t blockBytes;      // the largest block, as the caller counts it
  PreconditionerSettings preconditioning;
  int32_t rankUsed; // the preconditioner as set up: pivoted Cholesky's rank formed
  double ridge;     // and its ridge
  // k > 1 right-hand sides: each column's facts (many_columns.h's
  // columnResults) and the batched solve's passes over A; none for a single
  // solve.
  std::vector<ColumnResults> columns;
  int32_t products;
};

// Collective over run.comm (one reduction): the record. The times and the
// largest peak are the root's to know (zeros elsewhere), root_peak_rss the
// calling process's own; knownSolutionError is negative (none known).
SolveResults collectRunResults(const Run &run, const SolveOptions &options, const RunFacts &facts);

// The input's facts of a system read from files (solve_input.h): the
// names, formats, whether values were rounded to float32 (never in double
// and mixed precision, `wide`, which read them as they are), the symmetry.
void fileInputResults(SolveResults *results, const SolveInput &input, bool wide);

// b = A (1, ..., 1): max |x_i - 1|. NaN (a breakdown) is kept, where fmax
// would drop it.
double knownSolutionError(const Vector *x);
double knownSolutionError(const VectorD *x);

#endif
