// block_avx2: the AVX2+FMA form of the k-column row product, on x86 only.
// Each function carries the target itself, as in algebre_avx2.cpp.
//
// The symmetric walk (prodSymMatBlockAvx2) takes every span in column lanes,
// the mirrored sums of the later rows in the destination.
//
// Every lane of every register is one (row, column) chain of block_kernels.h:
// the forms below change only which chains are in flight together, never the
// order of a chain's terms. The columns of X are taken sixteen at a time, in
// one pass over the rows for each sixteen (one pass for k <= 16), in one of
// two layouts:
//   - row lanes, for a span of 1 to 7 columns: a register holds eight rows
//     at one column of A (an 8x4 tile transposed in registers), times the
//     broadcast X(j, c), one register of sums per column c of the span;
//   - column lanes, for 8 to 16 columns: a register holds X(j, c .. c+7),
//     times the broadcast A(i, j), one or two registers of sums per row.
// Row lanes waste no lane on a narrow span; column lanes need no
// transposition and load X once for all the rows of a group. Where the
// processor has AVX-512F, spans of 9 to 16 columns take one 512-bit
// register a row (block_avx512.cpp), padded to sixteen columns.
#include "block_kernels.h"

#if MPICG_X86_KERNELS

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <vector>

#define AVX2_FMA __attribute__((target("avx2,fma")))
#define AVX2_FMA_INLINE AVX2_FMA __attribute__((always_inline)) inline

namespace mpicg_kernels {

namespace {

// Columns of X taken in one pass over the rows.
constexpr int32_t SPAN_COLUMNS = 16;
// How far ahead of the column in use each row is asked for, in floats: four
// lines, as the single product does.
constexpr int32_t PREFETCH_COLUMNS = 64;

AVX2_FMA_INLINE void prefetchRow(const float *row, int32_t j) {
  _mm_prefetch(reinterpret_cast<const char *>(row + j + PREFETCH_COLUMNS), _MM_HINT_T0);
}

// ---------------------------------------------------------------- row lanes
// t[q], lane r = row[r][j + q], for q < 4: rows r and r+4 share a register
// (low and high half), one unpack and one shuffle give a register per column.
AVX2_FMA_INLINE void transposeQuad(const float *const *row, int32_t j, __m256 *t) {
  const __m256 t0 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(row[0] + j)),
                                         _mm_loadu_ps(row[4] + j), 1);
  const __m256 t1 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(row[1] + j)),
                                         _mm_loadu_ps(row[5] + j), 1);
  const __m256 t2 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(row[2] + j)),
                                         _mm_loadu_ps(row[6] + j), 1);
  const __m256 t3 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(row[3] + j)),
                                         _mm_loadu_ps(row[7] + j), 1);
  const __m256 u0 = _mm256_unpacklo_ps(t0, t1);
  const __m256 u1 = _mm256_unpackhi_ps(t0, t1);
  const __m256 u2 = _mm256_unpacklo_ps(t2, t3);
  const __m256 u3 = _mm256_unpackhi_ps(t2, t3);
  t[0] = _mm256_shuffle_ps(u0, u2, 0x44);
  t[1] = _mm256_shuffle_ps(u0, u2, 0xEE);
  t[2] = _mm256_shuffle_ps(u1, u3, 0x44);
  t[3] = _mm256_shuffle_ps(u1, u3, 0xEE);
}

// Rows row[0 .. 8G-1] times columns 0 .. K-1 of X (X(j, c) at x[j * ldx + c])
// into y[r * ldy + c]. G groups of eight rows, K registers of sums each.
template <int K, int G>
AVX2_FMA void rowLaneGroup(float *y, int32_t ldy, const float *const *row, int32_t width,
                           const float *x, int32_t ldx) {
  __m256 acc[G][K];
#pragma GCC unroll 2
  for (int g = 0; g < G; ++g)
#pragma GCC unroll 8
    for (int c = 0; c < K; ++c) acc[g][c] = _mm256_setzero_ps();
  int32_t j = 0;
  for (; j + 4 <= width; j += 4) {
    if (j % 16 == 0)
      for (int r = 0; r < 8 * G; ++r) prefetchRow(row[r], j);
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) {
      __m256 t[4];
      transposeQuad(row + 8 * g, j, t);
#pragma GCC unroll 4
      for (int q = 0; q < 4; ++q) {
        const float *xj = x + int64_t(j + q) * ldx;
#pragma GCC unroll 8
        for (int c = 0; c < K; ++c)
          acc[g][c] = _mm256_fmadd_ps(t[q], _mm256_broadcast_ss(xj + c), acc[g][c]);
      }
    }
  }
  alignas(32) float lanes[8];
  for (int g = 0; g < G; ++g)
    for (int c = 0; c < K; ++c) {
      _mm256_store_ps(lanes, acc[g][c]);
      for (int r = 0; r < 8; ++r) {
        const float *line = row[8 * g + r];
        float s = lanes[r];
        for (int32_t jj = j; jj < width; ++jj) s = std::fma(line[jj], x[int64_t(jj) * ldx + c], s);
        y[int64_t(8 * g + r) * ldy + c] = s;
      }
    }
}

// All `count` rows by groups of 8G, then of eight; a last group of fewer
// than eight repeats its last row in the unused lanes and keeps the lanes it
// needs.
template <int K>
AVX2_FMA void rowLaneRows(float *y, int32_t ldy, const float *const *rows, int32_t count,
                          int32_t width, const float *x, int32_t ldx) {
  // Two groups while their sums and the tile fit the sixteen registers.
  constexpr int G = K <= 5 ? 2 : 1;
  int32_t i = 0;
  for (; i + 8 * G <= count; i += 8 * G)
    rowLaneGroup<K, G>(y + int64_t(i) * ldy, ldy, rows + i, width, x, ldx);
  for (; i + 8 <= count; i += 8)
    rowLaneGroup<K, 1>(y + int64_t(i) * ldy, ldy, rows + i, width, x, ldx);
  if (i < count) {
    const int32_t left = count - i;
    const float *row[8];
    for (int32_t r = 0; r < 8; ++r) row[r] = rows[i + (r < left ? r : left - 1)];
    float part[8 * K];
    rowLaneGroup<K, 1>(part, K, row, width, x, ldx);
    for (int32_t r = 0; r < left; ++r)
      for (int c = 0; c < K; ++c) y[int64_t(i + r) * ldy + c] = part[r * K + c];
  }
}

// ---------------------------------------------------------------- column lanes
// Rows row[0 .. R-1] times columns 0 .. 8W-1 of X into y[r * ldy + c]; with
// PARTIAL the last register holds only the lanes `mask` selects, loaded and
// stored under it (X's and Y's other elements are neither read nor written).
template <int R, int W, bool PARTIAL>
AVX2_FMA void columnLaneGroup(float *y, int32_t ldy, const float *const *row, int32_t width,
                              const float *x, int32_t ldx, __m256i mask) {
  __m256 acc[R][W];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int w = 0; w < W; ++w) acc[r][w] = _mm256_setzero_ps();
  for (int32_t j = 0; j < width; ++j) {
    if (j % 16 == 0)
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) prefetchRow(row[r], j);
    const float *xj = x + int64_t(j) * ldx;
    __m256 xs[W];
#pragma GCC unroll 2
    for (int w = 0; w < W; ++w)
      xs[w] = PARTIAL && w == W - 1 ? _mm256_maskload_ps(xj + 8 * w, mask)
                                    : _mm256_loadu_ps(xj + 8 * w);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const __m256 a = _mm256_broadcast_ss(row[r] + j);
#pragma GCC unroll 2
      for (int w = 0; w < W; ++w) acc[r][w] = _mm256_fmadd_ps(a, xs[w], acc[r][w]);
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int w = 0; w < W; ++w) {
      float *to = y + int64_t(r) * ldy + 8 * w;
      if (PARTIAL && w == W - 1)
        _mm256_maskstore_ps(to, mask, acc[r][w]);
      else
        _mm256_storeu_ps(to, acc[r][w]);
    }
}

// All `count` rows by groups of R; a last group of fewer repeats its last
// row and keeps the rows it needs. `columns` (8W - 7 .. 8W) is the span's width.
template <int R, int W, bool PARTIAL>
AVX2_FMA void columnLaneRows(float *y, int32_t ldy, const float *const *rows, int32_t count,
                             int32_t width, const float *x, int32_t ldx, int32_t columns) {
  const int32_t inLast = columns - 8 * (W - 1);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(inLast), lane);
  int32_t i = 0;
  for (; i + R <= count; i += R)
    columnLaneGroup<R, W, PARTIAL>(y + int64_t(i) * ldy, ldy, rows + i, width, x, ldx, mask);
  if (i < count) {
    const int32_t left = count - i;
    const float *row[R];
    for (int32_t r = 0; r < R; ++r) row[r] = rows[i + (r < left ? r : left - 1)];
    float part[R * 8 * W];
    columnLaneGroup<R, W, PARTIAL>(part, 8 * W, row, width, x, ldx, mask);
    for (int32_t r = 0; r < left; ++r)
      for (int32_t c = 0; c < columns; ++c) y[int64_t(i + r) * ldy + c] = part[r * 8 * W + c];
  }
}

// ---------------------------------------------------------------- symmetric walk
// The walk in column lanes, for a span of 8W columns (padded by the caller
// to whole registers). Every row's sums: the columns left of the block
// first; then the block's columns, in tiles of WALK_TILE rows and columns
// of its upper triangle, tile rows in order and in each the tile on the
// diagonal before those right of it; then the columns right of the block.
// In a tile each element A(i, j) is row i's own term j and, added into the
// sums of row j (kept in the destination), row j's term i. A row's own terms
// then come in increasing column order (the tiles of its tile row left to
// right), and the terms handed to it too (the tile rows above it in order,
// each tile's rows in order), all of them before its own: the bits of the
// row product. A tile's columns of X and of the sums stay in the first
// cache while the tile's rows pass over them.
constexpr int32_t WALK_TILE = 256;

// X's row j, or row j of the sums, in W registers.
template <int W>
AVX2_FMA_INLINE void loadRow(__m256 *v, const float *p) {
#pragma GCC unroll 2
  for (int w = 0; w < W; ++w) v[w] = _mm256_loadu_ps(p + 8 * w);
}

template <int W>
AVX2_FMA_INLINE void storeRow(float *p, const __m256 *v) {
#pragma GCC unroll 2
  for (int w = 0; w < W; ++w) _mm256_storeu_ps(p + 8 * w, v[w]);
}

// acc[r] += row[r][jb .. je) . X(jb .. je), r < R.
template <int R, int W>
AVX2_FMA_INLINE void columnLaneSpan(__m256 (&acc)[R][W], const float *const *row, int32_t jb,
                                    int32_t je, const float *x, int32_t ldx) {
  for (int32_t j = jb; j < je; ++j) {
    if ((j - jb) % 16 == 0)
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) prefetchRow(row[r], j);
    __m256 xs[W];
    loadRow<W>(xs, x + int64_t(j) * ldx);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const __m256 a = _mm256_broadcast_ss(row[r] + j);
#pragma GCC unroll 2
      for (int w = 0; w < W; ++w) acc[r][w] = _mm256_fmadd_ps(a, xs[w], acc[r][w]);
    }
  }
}

// Rows g .. g+R-1 of the block (row[0 .. R-1]) over the block's columns
// jb .. je-1 (all right of the rows' diagonals): each element its row's own
// term into acc and, into y's sums of row j, row j's term g+r in r order.
// xd: X's rows of the block's columns.
template <int R, int W>
AVX2_FMA_INLINE void walkColumns(__m256 (&acc)[R][W], const float *const *row, int32_t g,
                                 int32_t jb, int32_t je, float *y, int32_t ldy, const float *xd,
                                 int32_t ldx, int32_t diag) {
  for (int32_t j = jb; j < je; ++j) {
    if ((j - jb) % 16 == 0)
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) prefetchRow(row[r], diag + j);
    float *yj = y + int64_t(j) * ldy;
    __m256 xs[W], mirror[W];
    loadRow<W>(xs, xd + int64_t(j) * ldx);
    loadRow<W>(mirror, yj);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 a = _mm256_broadcast_ss(row[r] + diag + j);
      const float *xr = xd + int64_t(g + r) * ldx;
#pragma GCC unroll 2
      for (int w = 0; w < W; ++w) {
        acc[r][w] = _mm256_fmadd_ps(a, xs[w], acc[r][w]);
        mirror[w] = _mm256_fmadd_ps(a, _mm256_loadu_ps(xr + 8 * w), mirror[w]);
      }
    }
    storeRow<W>(yj, mirror);
  }
}

// Rows g .. g+R-1 in the tile on the diagonal that ends at column te (of
// the block): the R x R triangle, where row g+r adds its own terms g+r ..
// g+R-1 and hands each to the later rows of the group as their term g+r;
// then the tile's columns right of the group.
template <int R, int W>
AVX2_FMA void diagonalGroup(float *y, int32_t ldy, const float *const *rows, int32_t g, int32_t te,
                            const float *xd, int32_t ldx, int32_t diag) {
  const float *const *row = rows + g;
  __m256 acc[R][W];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) loadRow<W>(acc[r], y + int64_t(g + r) * ldy);
  for (int r = 0; r < R; ++r)
    for (int j = r; j < R; ++j) {
      const __m256 a = _mm256_broadcast_ss(row[r] + diag + g + j);
#pragma GCC unroll 2
      for (int w = 0; w < W; ++w) {
        acc[r][w] =
            _mm256_fmadd_ps(a, _mm256_loadu_ps(xd + int64_t(g + j) * ldx + 8 * w), acc[r][w]);
        if (j > r)
          acc[j][w] =
              _mm256_fmadd_ps(a, _mm256_loadu_ps(xd + int64_t(g + r) * ldx + 8 * w), acc[j][w]);
      }
    }
  walkColumns<R, W>(acc, row, g, g + R, te, y, ldy, xd, ldx, diag);
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) storeRow<W>(y + int64_t(g + r) * ldy, acc[r]);
}

// Rows g .. g+R-1 in a tile right of the diagonal, columns jb .. je-1.
template <int R, int W>
AVX2_FMA void offDiagonalGroup(float *y, int32_t ldy, const float *const *rows, int32_t g,
                               int32_t jb, int32_t je, const float *xd, int32_t ldx, int32_t diag) {
  __m256 acc[R][W];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) loadRow<W>(acc[r], y + int64_t(g + r) * ldy);
  walkColumns<R, W>(acc, rows + g, g, jb, je, y, ldy, xd, ldx, diag);
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) storeRow<W>(y + int64_t(g + r) * ldy, acc[r]);
}

// acc of rows i .. i+R-1 from y (or 0), += their columns jb .. je-1, to y.
template <int R, int W>
AVX2_FMA void rowsOverColumns(float *y, int32_t ldy, const float *const *rows, int32_t i,
                              int32_t jb, int32_t je, const float *x, int32_t ldx, bool fromZero) {
  __m256 acc[R][W];
  for (int r = 0; r < R; ++r) {
    if (fromZero)
      for (int w = 0; w < W; ++w) acc[r][w] = _mm256_setzero_ps();
    else
      loadRow<W>(acc[r], y + int64_t(i + r) * ldy);
  }
  columnLaneSpan<R, W>(acc, rows + i, jb, je, x, ldx);
  for (int r = 0; r < R; ++r) storeRow<W>(y + int64_t(i + r) * ldy, acc[r]);
}

template <int R, int W>
AVX2_FMA void symmetricColumnLanes(float *y, int32_t ldy, const float *const *rows, int32_t m,
                                   int32_t width, const float *x, int32_t ldx, int32_t diag) {
  const float *xd = x + int64_t(diag) * ldx;
  int32_t i = 0;
  for (; i + R <= m; i += R) rowsOverColumns<R, W>(y, ldy, rows, i, 0, diag, x, ldx, true);
  for (; i < m; ++i) rowsOverColumns<1, W>(y, ldy, rows, i, 0, diag, x, ldx, true);
  for (int32_t t0 = 0; t0 < m; t0 += WALK_TILE) {
    const int32_t t1 = t0 + WALK_TILE < m ? t0 + WALK_TILE : m;
    int32_t g = t0;
    for (; g + R <= t1; g += R) diagonalGroup<R, W>(y, ldy, rows, g, t1, xd, ldx, diag);
    for (; g < t1; ++g) diagonalGroup<1, W>(y, ldy, rows, g, t1, xd, ldx, diag);
    for (int32_t u0 = t1; u0 < m; u0 += WALK_TILE) {
      const int32_t u1 = u0 + WALK_TILE < m ? u0 + WALK_TILE : m;
      g = t0;
      for (; g + R <= t1; g += R) offDiagonalGroup<R, W>(y, ldy, rows, g, u0, u1, xd, ldx, diag);
      for (; g < t1; ++g) offDiagonalGroup<1, W>(y, ldy, rows, g, u0, u1, xd, ldx, diag);
    }
  }
  i = 0;
  for (; i + R <= m; i += R) rowsOverColumns<R, W>(y, ldy, rows, i, diag + m, width, x, ldx, false);
  for (; i < m; ++i) rowsOverColumns<1, W>(y, ldy, rows, i, diag + m, width, x, ldx, false);
}

// X's columns 0 .. columns-1 of `rows` rows (stride ldx) in `lanes`
// columns, the others zero: a span padded to whole registers.
std::vector<float> paddedColumns(const float *x, int32_t ldx, int32_t rows, int32_t columns,
                                 int32_t lanes) {
  std::vector<float> padded(size_t(rows) * size_t(lanes), 0.0f);
  for (int32_t j = 0; j < rows; ++j)
    for (int32_t c = 0; c < columns; ++c)
      padded[size_t(j) * size_t(lanes) + size_t(c)] = x[int64_t(j) * ldx + c];
  return padded;
}

// The sums of a padded span back into y's columns 0 .. columns-1.
void keepColumns(float *y, int32_t ldy, const std::vector<float> &padded, int32_t rows,
                 int32_t columns, int32_t lanes) {
  for (int32_t i = 0; i < rows; ++i)
    for (int32_t c = 0; c < columns; ++c)
      y[int64_t(i) * ldy + c] = padded[size_t(i) * size_t(lanes) + size_t(c)];
}

// The walk for columns 0 .. columns-1 (1 to 16) of X: one register of
// column lanes a row up to eight columns, two beyond (or one of sixteen
// lanes where wideBlockKernels()); a span that fills no whole registers is
// padded, so that the mirrored sums are loaded and stored whole.
AVX2_FMA void symmetricSpan(float *y, int32_t ldy, const float *const *rows, int32_t m,
                            int32_t width, const float *x, int32_t ldx, int32_t diag,
                            int32_t columns) {
  const bool wide = columns > 8 && wideBlockKernels();
  const int32_t lanes = wide || columns > 8 ? 16 : 8;
  if (columns != lanes) {
    const std::vector<float> xp = paddedColumns(x, ldx, width, columns, lanes);
    std::vector<float> yp(size_t(m) * size_t(lanes));
    symmetricSpan(yp.data(), lanes, rows, m, width, xp.data(), lanes, diag, lanes);
    keepColumns(y, ldy, yp, m, columns, lanes);
    return;
  }
  if (wide) return symmetricSpan16Avx512(y, ldy, rows, m, width, x, ldx, diag);
  if (columns == 8) return symmetricColumnLanes<8, 1>(y, ldy, rows, m, width, x, ldx, diag);
  return symmetricColumnLanes<4, 2>(y, ldy, rows, m, width, x, ldx, diag);
}

// Columns 0 .. columns-1 (1 to 16) of X for all rows.
AVX2_FMA void productSpan(float *y, int32_t ldy, const float *const *rows, int32_t count,
                          int32_t width, const float *x, int32_t ldx, int32_t columns) {
  switch (columns) {
    case 1:
      return rowLaneRows<1>(y, ldy, rows, count, width, x, ldx);
    case 2:
      return rowLaneRows<2>(y, ldy, rows, count, width, x, ldx);
    case 3:
      return rowLaneRows<3>(y, ldy, rows, count, width, x, ldx);
    case 4:
      return rowLaneRows<4>(y, ldy, rows, count, width, x, ldx);
    case 5:
      return rowLaneRows<5>(y, ldy, rows, count, width, x, ldx);
    case 6:
      return rowLaneRows<6>(y, ldy, rows, count, width, x, ldx);
    case 7:
      return rowLaneRows<7>(y, ldy, rows, count, width, x, ldx);
    case 8:
      return columnLaneRows<12, 1, false>(y, ldy, rows, count, width, x, ldx, columns);
  }
  if (wideBlockKernels()) {
    if (columns == 16) return productSpan16Avx512(y, ldy, rows, count, width, x, ldx);
    const std::vector<float> xp = paddedColumns(x, ldx, width, columns, 16);
    std::vector<float> yp(size_t(count) * 16);
    productSpan16Avx512(yp.data(), 16, rows, count, width, xp.data(), 16);
    return keepColumns(y, ldy, yp, count, columns, 16);
  }
  if (columns == 16)
    return columnLaneRows<6, 2, false>(y, ldy, rows, count, width, x, ldx, columns);
  return columnLaneRows<6, 2, true>(y, ldy, rows, count, width, x, ldx, columns);
}

} // namespace

AVX2_FMA void prodSymMatBlockAvx2(float *Y, const Matrix *matrix, const float *X, int32_t k,
                                  int32_t beg, int32_t nbLigne, int32_t diag) {
  if (k == 1) return prodSymMatVecAvx2(Y, matrix, X, beg, nbLigne, diag);
  const float *const *rows = matrix->c + beg;
  for (int32_t c = 0; c < k; c += SPAN_COLUMNS) {
    const int32_t columns = k - c < SPAN_COLUMNS ? k - c : SPAN_COLUMNS;
    symmetricSpan(Y + c, k, rows, nbLigne, matrix->width, X + c, k, diag, columns);
  }
}

AVX2_FMA void prodMatBlockAvx2(float *Y, const Matrix *matrix, const float *X, int32_t k,
                               int32_t beg, int32_t nbLigne) {
  // One vector lies as a plain vector: the single product's own form.
  if (k == 1) return prodMatVecAvx2(Y, matrix, X, beg, nbLigne);
  const float *const *rows = matrix->c + beg;
  for (int32_t c = 0; c < k; c += SPAN_COLUMNS) {
    const int32_t columns = k - c < SPAN_COLUMNS ? k - c : SPAN_COLUMNS;
    productSpan(Y + c, k, rows, nbLigne, matrix->width, X + c, k, columns);
  }
}

} // namespace mpicg_kernels

#endif
