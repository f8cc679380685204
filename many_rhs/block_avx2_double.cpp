// block_avx2_double: the AVX2+FMA form of the k-column row product in
// double, on x86 only. Column lanes as the float form's from eight columns
// on: a register holds X(j, c .. c+3), times the broadcast A(i, j), one to
// four registers of sums per row; the columns of X are taken sixteen at a
// time, in one pass over the rows for each sixteen. Every lane of every
// register is one (row, column) chain of block_kernels.h, the plain loop's.
// The matrix's elements are doubles, or floats (A = float), each widened
// exactly as it is broadcast.
#include "block_kernels.h"

#if MPICG_X86_KERNELS

#include <immintrin.h>

#include <cstdint>

#define AVX2_FMA __attribute__((target("avx2,fma")))

namespace mpicg_kernels {

namespace {

constexpr int32_t SPAN_COLUMNS = 16;
// How far ahead of the column in use each row is asked for: four lines.
constexpr int32_t PREFETCH_BYTES = 256;

// A(i, j) in every lane, in double.
AVX2_FMA inline __m256d broadcastElement(const double *a) { return _mm256_broadcast_sd(a); }
AVX2_FMA inline __m256d broadcastElement(const float *a) { return _mm256_set1_pd(double(*a)); }

// Rows row[0 .. R-1] times columns 0 .. 4W-1 of X into y[r * ldy + c]; with
// PARTIAL the last register holds only the lanes `mask` selects, loaded and
// stored under it.
template <class A, int R, int W, bool PARTIAL>
AVX2_FMA void columnLaneGroup(double *y, int32_t ldy, const A *const *row, int32_t width,
                              const double *x, int32_t ldx, __m256i mask) {
  __m256d acc[R][W];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int w = 0; w < W; ++w) acc[r][w] = _mm256_setzero_pd();
  for (int32_t j = 0; j < width; ++j) {
    if (j % int32_t(64 / sizeof(A)) == 0)
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r)
        _mm_prefetch(reinterpret_cast<const char *>(row[r] + j) + PREFETCH_BYTES, _MM_HINT_T0);
    const double *xj = x + int64_t(j) * ldx;
    __m256d xs[W];
#pragma GCC unroll 4
    for (int w = 0; w < W; ++w)
      xs[w] = PARTIAL && w == W - 1 ? _mm256_maskload_pd(xj + 4 * w, mask)
                                    : _mm256_loadu_pd(xj + 4 * w);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256d a = broadcastElement(row[r] + j);
#pragma GCC unroll 4
      for (int w = 0; w < W; ++w) acc[r][w] = _mm256_fmadd_pd(a, xs[w], acc[r][w]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int w = 0; w < W; ++w) {
      double *to = y + int64_t(r) * ldy + 4 * w;
      if (PARTIAL && w == W - 1)
        _mm256_maskstore_pd(to, mask, acc[r][w]);
      else
        _mm256_storeu_pd(to, acc[r][w]);
    }
}

// All `count` rows by groups of R; a last group of fewer repeats its last
// row and keeps the rows it needs. `columns` (4W - 3 .. 4W) is the span's width.
template <class A, int R, int W, bool PARTIAL>
AVX2_FMA void columnLaneRows(double *y, int32_t ldy, const A *const *rows, int32_t count,
                             int32_t width, const double *x, int32_t ldx, int32_t columns) {
  const int64_t inLast = columns - 4 * (W - 1);
  const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
  const __m256i mask = _mm256_cmpgt_epi64(_mm256_set1_epi64x(inLast), lane);
  int32_t i = 0;
  for (; i + R <= count; i += R)
    columnLaneGroup<A, R, W, PARTIAL>(y + int64_t(i) * ldy, ldy, rows + i, width, x, ldx, mask);
  if (i < count) {
    const int32_t left = count - i;
    const A *row[R];
    for (int32_t r = 0; r < R; ++r) row[r] = rows[i + (r < left ? r : left - 1)];
    double part[R * 4 * W];
    columnLaneGroup<A, R, W, PARTIAL>(part, 4 * W, row, width, x, ldx, mask);
    for (int32_t r = 0; r < left; ++r)
      for (int32_t c = 0; c < columns; ++c) y[int64_t(i + r) * ldy + c] = part[r * 4 * W + c];
  }
}

// Rows a group while the sums, X's registers and the broadcast fit the
// sixteen registers.
template <class A, int W, bool PARTIAL>
AVX2_FMA void spanOf(double *y, int32_t ldy, const A *const *rows, int32_t count, int32_t width,
                     const double *x, int32_t ldx, int32_t columns) {
  constexpr int R = W == 1 ? 8 : W == 2 ? 6 : W == 3 ? 3 : 2;
  columnLaneRows<A, R, W, PARTIAL>(y, ldy, rows, count, width, x, ldx, columns);
}

template <class A, int W>
AVX2_FMA void spanOfWidth(double *y, int32_t ldy, const A *const *rows, int32_t count,
                          int32_t width, const double *x, int32_t ldx, int32_t columns) {
  if (columns == 4 * W) return spanOf<A, W, false>(y, ldy, rows, count, width, x, ldx, columns);
  spanOf<A, W, true>(y, ldy, rows, count, width, x, ldx, columns);
}

template <class A>
AVX2_FMA void productSpan(double *y, int32_t ldy, const A *const *rows, int32_t count,
                          int32_t width, const double *x, int32_t ldx, int32_t columns) {
  switch ((columns + 3) / 4) {
    case 1:
      return spanOfWidth<A, 1>(y, ldy, rows, count, width, x, ldx, columns);
    case 2:
      return spanOfWidth<A, 2>(y, ldy, rows, count, width, x, ldx, columns);
    case 3:
      return spanOfWidth<A, 3>(y, ldy, rows, count, width, x, ldx, columns);
    default:
      return spanOfWidth<A, 4>(y, ldy, rows, count, width, x, ldx, columns);
  }
}

template <class A>
AVX2_FMA void productOfRows(double *Y, const MatrixOf<A> *matrix, const double *X, int32_t k,
                            int32_t beg, int32_t nbLigne) {
  // One vector lies as a plain vector: the single product's own form.
  if (k == 1) return prodMatVecAvx2<double, A>(Y, matrix, X, beg, nbLigne);
  const A *const *rows = matrix->c + beg;
  for (int32_t c = 0; c < k; c += SPAN_COLUMNS) {
    const int32_t columns = k - c < SPAN_COLUMNS ? k - c : SPAN_COLUMNS;
    productSpan<A>(Y + c, k, rows, nbLigne, matrix->width, X + c, k, columns);
  }
}

} // namespace

AVX2_FMA void prodMatBlockAvx2(double *Y, const MatrixD *matrix, const double *X, int32_t k,
                               int32_t beg, int32_t nbLigne) {
  productOfRows<double>(Y, matrix, X, k, beg, nbLigne);
}

AVX2_FMA void prodMatBlockAvx2(double *Y, const Matrix *matrix, const double *X, int32_t k,
                               int32_t beg, int32_t nbLigne) {
  productOfRows<float>(Y, matrix, X, k, beg, nbLigne);
}

} // namespace mpicg_kernels

#endif
