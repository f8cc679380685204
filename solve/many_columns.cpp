// many_columns: the batched solve's check, the solution file and the
// report's columns.
#include "many_columns.h"

#include <bit>
#include <cmath>

#include "matrix_market.h"
#include "npy_file.h"
#include "verdict.h"

void checkColumns(BatchedSolve *solve, const VectorBlock *B, const Run *run,
                  std::vector<double> *trueResiduals2) {
  trueResiduals2->assign(static_cast<size_t>(solve->count), 0.0);
  trueResidualsOfSolutions(trueResiduals2->data(), solve, B, run);
  for (int32_t c = 0; c < solve->count; ++c) {
    ColumnSolve &column = solve->columns[c];
    if (column.reason == STOP_TOLERANCE && !meetsRule(stoppingRule(run->settings, column.rhs_norm2),
                                                      (*trueResiduals2)[static_cast<size_t>(c)]))
      column.reason = STOP_STAGNATION;
  }
}

std::string columnsSolutionBytes(const VectorBlock *x, bool matrixMarket) {
  const size_t n = static_cast<size_t>(x->size);
  const size_t k = static_cast<size_t>(x->count);
  std::string bytes;
  if (matrixMarket) {
    bytes = formatMatrixMarketArrayHeader(x->size, x->count);
    std::vector<float> column(n);
    for (size_t c = 0; c < k; ++c) {
      for (size_t i = 0; i < n; ++i) column[i] = x->c[i * k + c];
      appendMatrixMarketValues(&bytes, column.data(), n);
    }
    return bytes;
  }
  // The block is the (n, k) array in C order already; its floats as they
  // lie in memory are '<f4' on a little-endian machine.
  static_assert(std::endian::native == std::endian::little, "the .npy is written as '<f4'");
  bytes = formatNpyHeader({x->size, x->count});
  bytes.append(reinterpret_cast<const char *>(x->c), n * k * sizeof(float));
  return bytes;
}

std::vector<ColumnResults> columnResults(const BatchedSolve &solve,
                                         const std::vector<double> &trueResiduals2) {
  std::vector<ColumnResults> results;
  for (int32_t c = 0; c < solve.count; ++c) {
    const ColumnSolve &column = solve.columns[c];
    ColumnResults r{};
    r.iterations = column.k;
    r.reason = column.reason;
    r.residualNorm2 = column.residual_norm2;
    r.rhsNorm = std::sqrt(column.rhs_norm2);
    r.trueResidual = std::sqrt(trueResiduals2[static_cast<size_t>(c)]);
    r.replacements = column.replacements;
    if (column.reason == STOP_BREAKDOWN)
      r.breakdown = breakdownKindName(breakdownKind(column.breakdown_pAp));
    results.push_back(r);
  }
  return results;
}

bool everyColumnConverged(const BatchedSolve &solve) {
  for (int32_t c = 0; c < solve.count; ++c)
    if (solve.columns[c].reason != STOP_TOLERANCE) return false;
  return true;
}
