// block_plain: the plain form of the k-column row product and its oracle.
// Each row is read once, element by element; element j meets the k values
// X(j, 0 .. k-1) and advances the k running sums, each in increasing j.
#include <cmath>
#include <cstdint>

#include "block_kernels.h"
#include "block_product.h"

namespace mpicg_kernels {

// The running sums live in Y itself, so Y must not overlap X or the matrix rows. Both blocks are
// stepped by k elements a row, and a width of 0 leaves zeros.
template <class T, class A>
void prodMatBlockPlain(T *Y, const MatrixOf<A> *matrix, const T *X, int32_t k, int32_t beg,
                       int32_t nbLigne) {
  const int32_t width = matrix->width;
  for (int32_t i = 0; i < nbLigne; ++i) {
    const A *row = matrix->c[beg + i];
    // Widened before multiplying: row 50000 with k = 50000 starts at 2.5e9, past int32_t.
    T *y = Y + int64_t(i) * k;
    for (int32_t c = 0; c < k; ++c) y[c] = 0;
    for (int32_t j = 0; j < width; ++j) {
      // Converted to T first, so a float element is widened exactly and each term is rounded once,
      // in the fma.
      const T a = row[j];
      const T *x = X + int64_t(j) * k;
      for (int32_t c = 0; c < k; ++c) y[c] = std::fma(a, x[c], y[c]);
    }
  }
}
// The template's body is visible in this file alone, so other files link against these
// instantiations; a further element type needs its own line.
template void prodMatBlockPlain<float>(float *, const Matrix *, const float *, int32_t, int32_t,
                                       int32_t);
template void prodMatBlockPlain<double>(double *, const MatrixD *, const double *, int32_t, int32_t,
                                        int32_t);
template void prodMatBlockPlain<double, float>(double *, const Matrix *, const double *, int32_t,
                                               int32_t, int32_t);

// The walk one row after another, k sums a row.
void prodSymMatBlockPlain(float *Y, const Matrix *matrix, const float *X, int32_t k, int32_t beg,
                          int32_t nbLigne, int32_t diag) {
  const int32_t width = matrix->width;
  float *const *rows = matrix->c + beg;
  // Every row is zeroed and given its columns left of the block before the walk starts, because
  // the walk adds to later rows ahead of reaching them.
  for (int32_t i = 0; i < nbLigne; ++i) {
    float *y = Y + int64_t(i) * k;
    for (int32_t c = 0; c < k; ++c) y[c] = 0;
    for (int32_t j = 0; j < diag; ++j) {
      const float *x = X + int64_t(j) * k;
      for (int32_t c = 0; c < k; ++c) y[c] = std::fma(rows[i][j], x[c], y[c]);
    }
  }
  for (int32_t q = 0; q < nbLigne; ++q) {
    const float *row = rows[q] + diag;
    const float *xq = X + int64_t(diag + q) * k;
    // Element (q, j) stands in for (j, q), hence the factor from X's row diag+q. Starting at q+1
    // keeps the diagonal from counting twice.
    for (int32_t j = q + 1; j < nbLigne; ++j) {
      float *y = Y + int64_t(j) * k;
      for (int32_t c = 0; c < k; ++c) y[c] = std::fma(row[j], xq[c], y[c]);
    }
    float *y = Y + int64_t(q) * k;
    // Earlier passes already gave row q its block columns 0 .. q-1. With nbLigne = 3, row 1 takes
    // column 0 during q = 0, then columns 1 and 2 here.
    for (int32_t j = q; j < nbLigne; ++j) {
      const float *x = X + int64_t(diag + j) * k;
      for (int32_t c = 0; c < k; ++c) y[c] = std::fma(row[j], x[c], y[c]);
    }
    // Only now is row q's sum complete through the block, so the columns to its right keep
    // increasing order.
    for (int32_t j = diag + nbLigne; j < width; ++j) {
      const float *x = X + int64_t(j) * k;
      for (int32_t c = 0; c < k; ++c) y[c] = std::fma(rows[q][j], x[c], y[c]);
    }
  }
}

} // namespace mpicg_kernels

void prod_sym_mat_block_p_ref(VectorBlock *Y, const Matrix *matrix, const VectorBlock *X,
                              int32_t beg, int32_t nbLigne, int32_t diag_beg) {
  // X->count is also the stride used for Y, so Y->count must equal it.
  mpicg_kernels::prodSymMatBlockPlain(Y->c, matrix, X->c, X->count, beg, nbLigne, diag_beg);
}

void prod_mat_block_p_ref(VectorBlock *Y, const Matrix *matrix, const VectorBlock *X, int32_t beg,
                          int32_t nbLigne) {
  mpicg_kernels::prodMatBlockPlain(Y->c, matrix, X->c, X->count, beg, nbLigne);
}

void prod_mat_block_p_ref(VectorBlockD *Y, const MatrixD *matrix, const VectorBlockD *X,
                          int32_t beg, int32_t nbLigne) {
  mpicg_kernels::prodMatBlockPlain(Y->c, matrix, X->c, X->count, beg, nbLigne);
}

void prod_mat_block_p_ref(VectorBlockD *Y, const Matrix *matrix, const VectorBlockD *X, int32_t beg,
                          int32_t nbLigne) {
  mpicg_kernels::prodMatBlockPlain<double, float>(Y->c, matrix, X->c, X->count, beg, nbLigne);
}
