// run_report: the record of a finished solve.
#include "run_report.h"

#include <cmath>
#include <string>

#include "kernel_path.h"
#include "process_figures.h"
#include "verdict.h"

// The implementation's name and version from its own library text, e.g.
// "MPICH Version:\t4.0.2" or "Open MPI v4.1.4, package: ...".
static void describeMpi(SolveResults *results) {
  char text[MPI_MAX_LIBRARY_VERSION_STRING];
  int length = 0;
  MPI_Get_library_version(text, &length);
  const std::string library(text, static_cast<size_t>(length));
  int major = 0, minor = 0;
  MPI_Get_version(&major, &minor);
  results->mpiStandard = std::to_string(major) + "." + std::to_string(minor);
  // Takes the word found from `at` on: leading blanks and tabs are skipped, and a comma, newline,
  // blank or tab ends it. With nothing left in the text it gives an empty string.
  auto token = [&](size_t at) {
    while (at < library.size() && (library[at] == ' ' || library[at] == '\t')) ++at;
    size_t end = at;
    while (end < library.size() && library[end] != ',' && library[end] != '\n' &&
           library[end] != ' ' && library[end] != '\t')
      ++end;
    return library.substr(at, end - at);
  };
  if (library.rfind("MPICH", 0) == 0) {
    results->mpiImplementation = "MPICH";
    // In "MPICH Version:\t4.0.2" the label is found at 6, so the token is sought from 14, past its
    // eight characters; the tab is skipped and 4.0.2 returned.
    const size_t at = library.find("Version:");
    results->mpiVersion = at == std::string::npos ? "" : token(at + 8);
  } else if (library.rfind("Open MPI v", 0) == 0) {
    results->mpiImplementation = "Open MPI";
    // "Open MPI v" is ten characters long, so the token begins at the digits and ends at the
    // comma: 4.1.4.
    results->mpiVersion = token(10);
  } else {
    results->mpiImplementation = token(0);
    results->mpiVersion = "";
  }
}

SolveResults collectRunResults(const Run &run, const SolveOptions &options, const RunFacts &facts) {
  const int64_t peakRss = peakResidentBytes();
  // A reduction over run.comm, so every process has to make this call, not the root alone. peakRss
  // is taken once and serves both the maximum and this process's own figure.
  const ProcessFigures largest = largestOverProcesses({facts.times, peakRss}, run.comm);
  SolveResults results{};
  results.n = run.sizeMatrix;
  results.processes = run.nbProc;
  results.tolerance = options.tolerance;
  results.rtol = options.rtol;
  results.maxIterations = run.settings.max_iterations;
  results.dot = run.settings.dot;
  results.iterations = run.k;
  results.reason = run.reason;
  results.residualNorm2 = run.residual_norm2;
  results.precision = precisionName(options.precision);
  results.reliableUpdates = facts.reliableUpdates;
  results.rhsNorm = facts.rhsNorm;
  // The fact is a squared norm and the record holds the norm: 1e-12 becomes 1e-6.
  results.trueResidual = std::sqrt(facts.trueResidual2);
  results.replacements = run.replacements;
  results.matrixProducts = run.products;
  results.trueResiduals = run.true_residuals;
  // breakdown_pAp is interpreted only when the solve stopped by breakdown; otherwise the field
  // keeps its initial value.
  if (run.reason == STOP_BREAKDOWN)
    results.breakdown = breakdownKindName(breakdownKind(run.breakdown_pAp));
  results.times = largest.times;
  results.peakRssMax = largest.peakRssBytes;
  results.peakRssRoot = peakRss;
  results.blockBytesMax = facts.blockBytes;
  results.storage = storageName(options.storage);
  describeMpi(&results);
  results.kernels = kernelPath();
  results.columns = facts.columns;
  results.products = facts.products;
  results.knownSolutionError = -1.0;
  results.preconditioner = preconditionerName(facts.preconditioning.kind);
  results.blockSize = facts.preconditioning.block_size;
  results.rank = facts.preconditioning.rank;
  results.rankUsed = facts.rankUsed;
  results.ridge = facts.ridge;
  // Judged by the settings, not by the ridge recorded above: a setting of 0 counts as chosen,
  // whatever ridge the set-up ended with.
  results.ridgeChosen = !(facts.preconditioning.ridge > 0.0);
  return results;
}

void fileInputResults(SolveResults *results, const SolveInput &input, bool wide) {
  // An empty path marks a run without a right-hand side file; its format is then left empty and
  // inputConverted is not called for it.
  const bool givenRhs = !input.rhs.path.empty();
  results->matrixPath = input.matrix.path;
  results->matrixFormat = inputFormatName(input.matrix.format);
  results->matrixConverted = !wide && inputConverted(input.matrix);
  results->rhsPath = input.rhs.path;
  results->rhsFormat = givenRhs ? inputFormatName(input.rhs.format) : "";
  results->rhsConverted = !wide && givenRhs && inputConverted(input.rhs);
  results->symmetryChecked = input.symmetryChecked;
}

template <class V>
static double largestErrorFromOne(const V *x) {
  double largest = 0.0;
  for (int32_t i = 0; i < x->size; ++i) {
    // The distance is absolute, so 0.75 and 1.25 both count as 0.25; an empty vector leaves the
    // result at 0.
    const double error = std::fabs(static_cast<double>(x->c[i]) - 1.0);
    if (!(error <= largest)) largest = error;
  }
  return largest;
}

double knownSolutionError(const Vector *x) { return largestErrorFromOne(x); }
double knownSolutionError(const VectorD *x) { return largestErrorFromOne(x); }
