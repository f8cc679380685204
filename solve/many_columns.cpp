// many_columns: the batched solve's check, the solution file and the
// report's columns.
#include "many_columns.h"

#include <bit>
#include <cmath>

#include "matrix_market.h"
#include "npy_file.h"
#include "verdict.h"

// A column that met the rule in the loop but whose figure does not:
// stagnation, as holdVerdictTo judges a single solve.
template <class T, class X>
static void holdColumnsTo(BatchedSolveOf<T, X> *solve, const std::vector<double> &trueResiduals2,
                          const Run *run) {
  for (int32_t c = 0; c < solve->count; ++c) {
    ColumnSolveOf<T, X> &column = solve->columns[c];
    // Only a column that stopped on tolerance is judged again, against the rule for its own
    // right-hand side; the others keep their reason, so this step can withdraw a success but not
    // grant one.
    if (column.reason == STOP_TOLERANCE && !meetsRule(stoppingRule(run->settings, column.rhs_norm2),
                                                      trueResiduals2[static_cast<size_t>(c)]))
      column.reason = STOP_STAGNATION;
  }
}

template <class T, class X>
static void checkWideColumns(BatchedSolveOf<T, X> *solve, const Run *run,
                             std::vector<double> *trueResiduals2) {
  // Sized to one entry per column, in column order, as holdColumnsTo and columnResults index it.
  trueResiduals2->assign(static_cast<size_t>(solve->count), 0.0);
  for (int32_t c = 0; c < solve->count; ++c)
    (*trueResiduals2)[static_cast<size_t>(c)] = solve->columns[c].true_residual_norm2;
  holdColumnsTo(solve, *trueResiduals2, run);
}

void checkColumns(BatchedSolveD *solve, const Run *run, std::vector<double> *trueResiduals2) {
  checkWideColumns(solve, run, trueResiduals2);
}

void checkColumns(BatchedSolveMixed *solve, const Run *run, std::vector<double> *trueResiduals2) {
  checkWideColumns(solve, run, trueResiduals2);
}

void checkColumns(BatchedSolve *solve, const VectorBlock *B, const Run *run,
                  std::vector<double> *trueResiduals2) {
  // The vector must have its full length before trueResidualsOfSolutions gets the bare pointer,
  // and must be filled before holdColumnsTo judges by it.
  trueResiduals2->assign(static_cast<size_t>(solve->count), 0.0);
  trueResidualsOfSolutions(trueResiduals2->data(), solve, B, run);
  holdColumnsTo(solve, *trueResiduals2, run);
}

// The file's bytes for elements of type T (float: '<f4', double: '<f8').
template <class T>
static std::string solutionBytesOf(const VectorBlockOf<T> *x, bool matrixMarket) {
  // Widened to size_t so that the index i * k + c and the byte count below are not formed in a
  // narrower type.
  const size_t n = static_cast<size_t>(x->size);
  const size_t k = static_cast<size_t>(x->count);
  std::string bytes;
  if (matrixMarket) {
    bytes = formatMatrixMarketArrayHeader(x->size, x->count);
    std::vector<T> column(n);
    for (size_t c = 0; c < k; ++c) {
      // The block lies row by row, so a column is gathered with stride k: for k = 3, column 1
      // takes elements 1, 4, 7 and so on.
      for (size_t i = 0; i < n; ++i) column[i] = x->c[i * k + c];
      appendMatrixMarketValues(&bytes, column.data(), n);
    }
    return bytes;
  }
  // The block is the (n, k) array in C order already; its values as they
  // lie in memory are little-endian, as the .npy's dtype says.
  static_assert(std::endian::native == std::endian::little, "the .npy is written little-endian");
  // The element size alone picks the dtype, so T has to be float or double; another type would be
  // labelled wrongly.
  bytes =
      formatNpyHeader({x->size, x->count}, sizeof(T) == sizeof(float) ? NPY_FLOAT32 : NPY_FLOAT64);
  // The values follow the header in one piece: 4 rows of 3 floats add 48 bytes.
  bytes.append(reinterpret_cast<const char *>(x->c), n * k * sizeof(T));
  return bytes;
}

std::string columnsSolutionBytes(const VectorBlock *x, bool matrixMarket) {
  return solutionBytesOf(x, matrixMarket);
}

std::string columnsSolutionBytes(const VectorBlockD *x, bool matrixMarket) {
  return solutionBytesOf(x, matrixMarket);
}

template <class T, class X>
std::vector<ColumnResults> columnResults(const BatchedSolveOf<T, X> &solve,
                                         const std::vector<double> &trueResiduals2) {
  // Call after checkColumns, which fills trueResiduals2 and may turn a reason into stagnation.
  std::vector<ColumnResults> results;
  for (int32_t c = 0; c < solve.count; ++c) {
    const ColumnSolveOf<T, X> &column = solve.columns[c];
    ColumnResults r{};
    r.iterations = column.k;
    r.reason = column.reason;
    r.residualNorm2 = column.residual_norm2;
    // The solve keeps squared norms. The report takes roots of these two, while residualNorm2
    // above stays squared.
    r.rhsNorm = std::sqrt(column.rhs_norm2);
    r.trueResidual = std::sqrt(trueResiduals2[static_cast<size_t>(c)]);
    r.replacements = column.replacements;
    r.reliableUpdates = column.updates;
    // For another reason breakdown keeps the default that r{} gave it, as the kind is derived from
    // the breakdown's own pAp.
    if (column.reason == STOP_BREAKDOWN)
      r.breakdown = breakdownKindName(breakdownKind(column.breakdown_pAp));
    results.push_back(r);
  }
  return results;
}

// Reads the reasons as they stand, so it too belongs after checkColumns; before it, a column yet
// to be marked as stagnation would count as converged.
template <class T, class X>
bool everyColumnConverged(const BatchedSolveOf<T, X> &solve) {
  for (int32_t c = 0; c < solve.count; ++c)
    if (solve.columns[c].reason != STOP_TOLERANCE) return false;
  return true;
}

// The header only declares these two templates, so other files link against the instantiations
// here; a new pair of T and X needs its own lines or the link fails.
template std::vector<ColumnResults> columnResults(const BatchedSolve &,
                                                  const std::vector<double> &);
template std::vector<ColumnResults> columnResults(const BatchedSolveD &,
                                                  const std::vector<double> &);
template std::vector<ColumnResults> columnResults(const BatchedSolveMixed &,
                                                  const std::vector<double> &);
template bool everyColumnConverged(const BatchedSolve &);
template bool everyColumnConverged(const BatchedSolveD &);
template bool everyColumnConverged(const BatchedSolveMixed &);
