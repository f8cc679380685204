// pivoted_cholesky: M = L Lᵀ + ridge I, L the rank-K pivoted Cholesky factor
// of A, applied by the Woodbury identity with the K x K system
// S = ridge I + LᵀL formed from exact sums; L formed in double from float or
// double rows alike, and held in the rows' type.
#include <algorithm>
#include <climits>
#include <cmath>

#include "dense_cholesky.h"
#include "exact_double.h"
#include "precond_parts.h"

// The pair MPI_MAXLOC reduces as MPI_DOUBLE_INT: the largest value, and on
// ties the lowest index.
struct ValueAndRow {
  double value;
  int row;
};

// The largest remaining diagonal over all processes and its row. A value
// that is not finite (an infinity or a NaN, from an element of A that is not
// finite) is taken as +inf, so that it wins and is named; the rows already
// pivoted hold -inf and never win unless nothing else is left.
static ValueAndRow largestRemainingDiagonal(const std::vector<double> &d, int32_t first_row,
                                            MPI_Comm comm) {
  ValueAndRow best{-INFINITY, INT_MAX};
  for (size_t i = 0; i < d.size(); ++i) {
    const double v = std::isnan(d[i]) || d[i] == INFINITY ? INFINITY : d[i];
    if (v > best.value || best.row == INT_MAX) best = ValueAndRow{v, first_row + (int)i};
  }
  ValueAndRow global{};
  MPI_Allreduce(&best, &global, 1, MPI_DOUBLE_INT, MPI_MAXLOC, comm);
  return global;
}

template <class T>
std::string setUpPivotedCholesky(PreconditionerOf<T> *pc, const MatrixOf<T> *block,
                                 const RowLayout &layout, MPI_Comm comm) {
  const int32_t m = pc->rows;
  const int32_t first = pc->first_row;
  const int32_t K = std::min(pc->settings.rank, pc->n);
  const char *name = "pivoted-cholesky preconditioner: ";
  constexpr double STOP_RATIO = PIVOTED_CHOLESKY_STOP_RATIO; // for float and double alike

  // The remaining diagonal starts as A's own, which must be positive.
  std::vector<double> d((size_t)m);
  int64_t fault_row = INT64_MAX;
  std::string fault;
  for (int32_t i = 0; i < m; ++i) {
    const T a = block->c[i][first + i];
    d[(size_t)i] = double(a);
    if (fault_row == INT64_MAX && !(a > T(0) && std::isfinite(a))) {
      fault_row = (int64_t)first + i;
      fault = std::string(name) + "the diagonal element of row " + std::to_string(fault_row) +
              " is " + formatValue(a) + ", not positive and finite: A is not positive definite";
    }
  }
  fault = agreedFault(fault_row, fault, comm);
  if (!fault.empty()) return fault;

  // L in double while it is formed, row by row: l_ik at i * K + k.
  std::vector<double> L((size_t)m * (size_t)K, 0.0);
  std::vector<double> pivot_row((size_t)K);
  pc->pivots.clear();
  ValueAndRow pivot = largestRemainingDiagonal(d, first, comm);
  pc->first_pivot = pivot.value;
  int32_t k = 0;
  for (;; ++k) {
    if (pivot.value == INFINITY)
      return std::string(name) + "the remaining diagonal of row " + std::to_string(pivot.row) +
             " is not finite after " + std::to_string(k) +
             " columns: A holds an element that is not finite";
    if (k == K || !(pivot.value > 0.0) || pivot.value <= STOP_RATIO * pc->first_pivot) break;
    const int32_t p = pivot.row;
    const int32_t owner = ownerOfRow(layout, p);
    if (layout.rank == owner) {
      const double *own = L.data() + (size_t)(p - first) * K;
      std::copy(own, own + k, pivot_row.data());
    }
    if (k > 0) MPI_Bcast(pivot_row.data(), k, MPI_DOUBLE, owner, comm);
    const double root = std::sqrt(pivot.value);
    for (int32_t i = 0; i < m; ++i) {
      double *row = L.data() + (size_t)i * K;
      if (d[(size_t)i] == -INFINITY) continue; // pivoted before: l_ik = 0
      if (first + i == p) {
        row[k] = root;
        d[(size_t)i] = -INFINITY;
        continue;
      }
      const double l = (double(block->c[i][p]) - laneDot(row, pivot_row.data(), k)) / root;
      row[k] = l;
      d[(size_t)i] = d[(size_t)i] - l * l;
    }
    pc->pivots.push_back(p);
    pivot = largestRemainingDiagonal(d, first, comm);
  }
  pc->rank_used = k;
  pc->remaining_diagonal = pivot.value;
  const double floor_ridge = STOP_RATIO * pc->first_pivot;
  pc->ridge = pc->settings.ridge > 0.0 ? pc->settings.ridge : std::max(pivot.value, floor_ridge);

  // L in T, column by column.
  pc->columns.resize((size_t)m * (size_t)k);
  for (int32_t a = 0; a < k; ++a)
    for (int32_t i = 0; i < m; ++i)
      pc->columns[(size_t)a * m + (size_t)i] = T(L[(size_t)i * K + (size_t)a]);
  std::vector<double>().swap(L);

  // S = ridge I + LᵀL: the upper triangle's entries summed exactly over all
  // processes in one reduction, each rounded to double; S's lower triangle
  // packed for its factor.
  std::vector<AccumulatorOf<T>> acc(packedSize(k));
  for (int32_t a = 0; a < k; ++a) {
    const VectorOf<T> column_a{m, pc->columns.data() + (size_t)a * m, 0};
    for (int32_t b = 0; b <= a; ++b) {
      const VectorOf<T> column_b{m, pc->columns.data() + (size_t)b * m, 0};
      AccumulatorOf<T> *entry = &acc[packedIndex(a, b)];
      exact_acc_clear(entry);
      prod_vec_t_vec_exact_p(entry, &column_a, &column_b, 0, m);
    }
  }
  sumAccumulatorsOverProcesses(acc.data(), acc.size(), comm);
  pc->s_factor.resize(packedSize(k));
  for (int32_t a = 0; a < k; ++a)
    for (int32_t b = 0; b <= a; ++b)
      pc->s_factor[packedIndex(a, b)] =
          exactAccToDouble(&acc[packedIndex(a, b)]) + (a == b ? pc->ridge : 0.0);
  double failed_pivot = 0.0;
  const int32_t failed = choleskyFactorPacked(pc->s_factor.data(), k, &failed_pivot);
  if (failed >= 0)
    return std::string(name) + "the rank-" + std::to_string(k) +
           " system ridge I + LᵀL is not positive definite: its Cholesky factorisation meets " +
           "the pivot " + formatValue(failed_pivot) + " at column " + std::to_string(failed) +
           " (ridge " + formatValue(pc->ridge) + ")";
  return "";
}

template <class T>
void applyPivotedCholesky(T *z, const T *r, const PreconditionerOf<T> *pc, MPI_Comm comm) {
  const int32_t m = pc->rows;
  const int32_t k = pc->rank_used;
  // t = Lᵀ r, summed exactly over all processes in one reduction.
  std::vector<AccumulatorOf<T>> acc((size_t)k);
  const VectorOf<T> rv{m, const_cast<T *>(r), 0}; // the kernels only read it
  for (int32_t a = 0; a < k; ++a) {
    const VectorOf<T> column{m, const_cast<T *>(pc->columns.data()) + (size_t)a * m, 0};
    exact_acc_clear(&acc[(size_t)a]);
    prod_vec_t_vec_exact_p(&acc[(size_t)a], &column, &rv, 0, m);
  }
  sumAccumulatorsOverProcesses(acc.data(), acc.size(), comm);
  // y = S^-1 t, the same on every process.
  std::vector<double> y((size_t)k);
  for (int32_t a = 0; a < k; ++a) y[(size_t)a] = exactAccToDouble(&acc[(size_t)a]);
  forwardSolvePacked(pc->s_factor.data(), k, y.data());
  backSolvePacked(pc->s_factor.data(), k, y.data());
  // w = L y, each element's terms in increasing column order; then
  // z = (r - w) / ridge.
  std::vector<double> w((size_t)m, 0.0);
  for (int32_t a = 0; a < k; ++a) {
    const T *column = pc->columns.data() + (size_t)a * m;
    const double ya = y[(size_t)a];
    for (int32_t i = 0; i < m; ++i) w[(size_t)i] = w[(size_t)i] + double(column[i]) * ya;
  }
  for (int32_t i = 0; i < m; ++i) z[i] = T((double(r[i]) - w[(size_t)i]) / pc->ridge);
}

template std::string setUpPivotedCholesky(Preconditioner *, const Matrix *, const RowLayout &,
                                          MPI_Comm);
template std::string setUpPivotedCholesky(PreconditionerD *, const MatrixD *, const RowLayout &,
                                          MPI_Comm);
template void applyPivotedCholesky(float *, const float *, const Preconditioner *, MPI_Comm);
template void applyPivotedCholesky(double *, const double *, const PreconditionerD *, MPI_Comm);
