// block_avx512: the spans of sixteen columns of the k-column row product and
// of its symmetric walk in 512-bit registers, on a processor with AVX-512F,
// inside the fast path (block_avx2.cpp calls them where wideBlockKernels()
// says so). One register holds X(j, c .. c+15) or a row's sixteen sums: the
// column lanes of block_avx2.cpp twice as wide, each lane still one (row,
// column) chain in increasing column order, so the bits are the plain
// loop's. The caller pads a span of fewer than sixteen columns to sixteen.
#include "block_kernels.h"

#if MPICG_X86_KERNELS

#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#define AVX512 __attribute__((target("avx512f")))
#define AVX512_INLINE AVX512 __attribute__((always_inline)) inline

namespace mpicg_kernels {

bool wideBlockKernels() {
  if (!__builtin_cpu_supports("avx512f")) return false;
  const char *forced = std::getenv("MPICG_KERNELS");
  return forced == nullptr || std::strcmp(forced, "avx2") != 0;
}

namespace {

constexpr int32_t PREFETCH_COLUMNS = 64;
constexpr int PRODUCT_ROWS = 12; // rows of a group of the product
constexpr int WALK_ROWS = 8;     // rows of a group of the walk

AVX512_INLINE void prefetchRow(const float *row, int32_t j) {
  _mm_prefetch(reinterpret_cast<const char *>(row + j + PREFETCH_COLUMNS), _MM_HINT_T0);
}

// acc[r] += row[r][jb .. je) . X(jb .. je), r < R.
template <int R>
AVX512_INLINE void span(__m512 (&acc)[R], const float *const *row, int32_t jb, int32_t je,
                        const float *x, int32_t ldx) {
  for (int32_t j = jb; j < je; ++j) {
    if ((j - jb) % 16 == 0)
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) prefetchRow(row[r], j);
    const __m512 xj = _mm512_loadu_ps(x + int64_t(j) * ldx);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) acc[r] = _mm512_fmadd_ps(_mm512_set1_ps(row[r][j]), xj, acc[r]);
  }
}

template <int R>
AVX512 void productGroup(float *y, int32_t ldy, const float *const *row, int32_t width,
                         const float *x, int32_t ldx) {
  __m512 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  span<R>(acc, row, 0, width, x, ldx);
  for (int r = 0; r < R; ++r) _mm512_storeu_ps(y + int64_t(r) * ldy, acc[r]);
}

// The walk of block_avx2.cpp (symmetricColumnLanes), sixteen lanes.
constexpr int32_t WALK_TILE = 256;

template <int R>
AVX512_INLINE void walkColumns(__m512 (&acc)[R], const float *const *row, int32_t g, int32_t jb,
                               int32_t je, float *y, int32_t ldy, const float *xd, int32_t ldx,
                               int32_t diag) {
  for (int32_t j = jb; j < je; ++j) {
    if ((j - jb) % 16 == 0)
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) prefetchRow(row[r], diag + j);
    const __m512 xj = _mm512_loadu_ps(xd + int64_t(j) * ldx);
    float *yj = y + int64_t(j) * ldy;
    __m512 mirror = _mm512_loadu_ps(yj);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 a = _mm512_set1_ps(row[r][diag + j]);
      acc[r] = _mm512_fmadd_ps(a, xj, acc[r]);
      mirror = _mm512_fmadd_ps(a, _mm512_loadu_ps(xd + int64_t(g + r) * ldx), mirror);
    }
    _mm512_storeu_ps(yj, mirror);
  }
}

template <int R>
AVX512 void diagonalGroup(float *y, int32_t ldy, const float *const *rows, int32_t g, int32_t te,
                          const float *xd, int32_t ldx, int32_t diag) {
  const float *const *row = rows + g;
  __m512 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm512_loadu_ps(y + int64_t(g + r) * ldy);
  for (int r = 0; r < R; ++r)
    for (int j = r; j < R; ++j) {
      const __m512 a = _mm512_set1_ps(row[r][diag + g + j]);
      acc[r] = _mm512_fmadd_ps(a, _mm512_loadu_ps(xd + int64_t(g + j) * ldx), acc[r]);
      if (j > r) acc[j] = _mm512_fmadd_ps(a, _mm512_loadu_ps(xd + int64_t(g + r) * ldx), acc[j]);
    }
  walkColumns<R>(acc, row, g, g + R, te, y, ldy, xd, ldx, diag);
  for (int r = 0; r < R; ++r) _mm512_storeu_ps(y + int64_t(g + r) * ldy, acc[r]);
}

template <int R>
AVX512 void offDiagonalGroup(float *y, int32_t ldy, const float *const *rows, int32_t g, int32_t jb,
                             int32_t je, const float *xd, int32_t ldx, int32_t diag) {
  __m512 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm512_loadu_ps(y + int64_t(g + r) * ldy);
  walkColumns<R>(acc, rows + g, g, jb, je, y, ldy, xd, ldx, diag);
  for (int r = 0; r < R; ++r) _mm512_storeu_ps(y + int64_t(g + r) * ldy, acc[r]);
}

// acc of rows i .. i+R-1 from y (or 0), += their columns jb .. je-1, to y.
template <int R>
AVX512 void rowsOverColumns(float *y, int32_t ldy, const float *const *rows, int32_t i, int32_t jb,
                            int32_t je, const float *x, int32_t ldx, bool fromZero) {
  __m512 acc[R];
  for (int r = 0; r < R; ++r)
    acc[r] = fromZero ? _mm512_setzero_ps() : _mm512_loadu_ps(y + int64_t(i + r) * ldy);
  span<R>(acc, rows + i, jb, je, x, ldx);
  for (int r = 0; r < R; ++r) _mm512_storeu_ps(y + int64_t(i + r) * ldy, acc[r]);
}

} // namespace

AVX512 void productSpan16Avx512(float *y, int32_t ldy, const float *const *rows, int32_t count,
                                int32_t width, const float *x, int32_t ldx) {
  int32_t i = 0;
  for (; i + PRODUCT_ROWS <= count; i += PRODUCT_ROWS)
    productGroup<PRODUCT_ROWS>(y + int64_t(i) * ldy, ldy, rows + i, width, x, ldx);
  for (; i < count; ++i) productGroup<1>(y + int64_t(i) * ldy, ldy, rows + i, width, x, ldx);
}

AVX512 void symmetricSpan16Avx512(float *y, int32_t ldy, const float *const *rows, int32_t m,
                                  int32_t width, const float *x, int32_t ldx, int32_t diag) {
  constexpr int R = WALK_ROWS;
  const float *xd = x + int64_t(diag) * ldx;
  int32_t i = 0;
  for (; i + R <= m; i += R) rowsOverColumns<R>(y, ldy, rows, i, 0, diag, x, ldx, true);
  for (; i < m; ++i) rowsOverColumns<1>(y, ldy, rows, i, 0, diag, x, ldx, true);
  for (int32_t t0 = 0; t0 < m; t0 += WALK_TILE) {
    const int32_t t1 = t0 + WALK_TILE < m ? t0 + WALK_TILE : m;
    int32_t g = t0;
    for (; g + R <= t1; g += R) diagonalGroup<R>(y, ldy, rows, g, t1, xd, ldx, diag);
    for (; g < t1; ++g) diagonalGroup<1>(y, ldy, rows, g, t1, xd, ldx, diag);
    for (int32_t u0 = t1; u0 < m; u0 += WALK_TILE) {
      const int32_t u1 = u0 + WALK_TILE < m ? u0 + WALK_TILE : m;
      g = t0;
      for (; g + R <= t1; g += R) offDiagonalGroup<R>(y, ldy, rows, g, u0, u1, xd, ldx, diag);
      for (; g < t1; ++g) offDiagonalGroup<1>(y, ldy, rows, g, u0, u1, xd, ldx, diag);
    }
  }
  i = 0;
  for (; i + R <= m; i += R) rowsOverColumns<R>(y, ldy, rows, i, diag + m, width, x, ldx, false);
  for (; i < m; ++i) rowsOverColumns<1>(y, ldy, rows, i, diag + m, width, x, ldx, false);
}

} // namespace mpicg_kernels

#endif
