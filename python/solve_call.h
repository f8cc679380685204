// solve_call: what a call of the module shares with mpicg-solve once each
// process holds its block and its slice of b: the settings (the same
// defaults and meaning as its options), the agreement of every process's
// facts before the first collective of the solve, the solve itself (|b|,
// the bound of rtol, distributedSolve, |b - A x|) and the report's record,
// whose JSON is mpicg-solve's.
#ifndef MPICG_PYTHON_SOLVE_CALL_H
#define MPICG_PYTHON_SOLVE_CALL_H

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <mpi.h>

#include "agreed_fault.h"
#include "main.h"
#include "precision.h"
#include "preconditioner.h"
#include "run_report.h"
#include "solve_options.h"
#include "solve_report.h"

// The settings of a call as the caller gave them, checked.
struct CallSettings {
  bool toleranceGiven; // tolerance not None
  double tolerance;    // on the squared residual norm, strict, as written: 0.0001 by default, 0
                       // with rtol alone
  double rtol;         // stop once |r| <= rtol |b|; negative: not given
  int32_t maxIterations;
  DotMode dot;
  bool checkSymmetry;
  bool monitor;
  Precision precision;
  PreconditionerKind preconditioner;
  int32_t blockSize; // block Jacobi's rows a block; 0: not given (precond/'s default)
  int32_t rank;      // pivoted Cholesky's columns; 0: not given
  double ridge;      // pivoted Cholesky's ridge; negative: not given (chosen)
};

// mpicg-solve's options for the same settings, as its own parser reads
// them from the equivalent command line (--size n, and --rhs-count for
// rhsCount > 1 right-hand sides): the loop's record (run.settings) is the
// one mpicg-solve would run, defaults and all, and what it refuses with k
// right-hand sides is refused alike. False, with the parser's line in
// *error, where it refuses them (every process alike).
bool solveOptionsFor(const CallSettings &settings, int64_t n, int64_t rhsCount,
                     SolveOptions *options, std::string *error);

// Every process's facts, gathered before anything else is exchanged.
struct CallFacts {
  int32_t fault;   // the FaultKind this process's own checks found
  int64_t n;       // the length of its rows of A (0: no rows given)
  int64_t count;   // its rows
  int64_t columns; // its right-hand sides (b's columns)
  CallSettings settings;
};

// Collective: one MPI_Allgather of the facts into *all, then the fault of
// the lowest rank whose own checks found one (its message broadcast), or
// else the first setting that is not the same on every process.
Fault agreeFacts(const Fault &mine, const CallFacts &facts, MPI_Comm comm,
                 std::vector<CallFacts> *all);

// Collective over run->comm; run's block, b and x_tot are ready and
// checked. The loop's record of options, then distributedSolve (which
// forms |b| and the bound of rtol itself) with the run's interrupt flag
// (which may be null). The solve's x is then in run->x and run->x_tot.
// Returns |b|.
double solveRun(Run *run, const SolveOptions &options);

// Collective: |b - A x|^2 from x_tot, each process its rows (A x formed in
// double into the solve's r, the sum exact), as mpicg-solve checks it; a
// stop on the tolerance that the x returned does not bear out becomes a
// stagnation.
double trueResidual2(Run *run);

// Collective: mpicg-solve's record of the run (run_report.h), every
// maximum and the root's figures known to every process. The input fields
// are left for the caller.
SolveResults collectResults(const Run &run, const SolveOptions &options, const RunFacts &facts);

// mpicg-solve's JSON for the record; for a system given as arrays (no
// file, no seed) "seed" is null and "input" tells how the rows were taken:
// "reading" "in place" or "copied" (into float32 rows), and, as for a
// file, whether A's and b's values were converted from another type.
std::string arraysReportJson(const SolveResults &results, bool matrixCopied, bool matrixConverted,
                             bool rhsConverted);

// The largest block over the processes, in bytes (n m elements of
// `elementBytes` each).
int64_t largestBlockBytes(const Run &run, int64_t elementBytes);

#endif
