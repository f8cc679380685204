// algebre_avx2: the AVX2+FMA forms of the kernels, on x86 only. Each function
// carries the target itself, so the file is compiled with the flags of the
// rest of the library and runs only where fastKernelPath() has found both
// extensions. The row products and the symmetric walk share the register
// blocks below, which must stay in this file to be inlined into their loops.
//
// The fast forms only change how many rows or elements are in flight; each
// destination element still sees the same fused multiply-adds in the same
// order as in the plain loops of algebre_plain.cpp.
#include "algebre_kernels.h"

#if MPICG_X86_KERNELS

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#define AVX2_FMA __attribute__((target("avx2,fma")))
#define AVX2_FMA_INLINE AVX2_FMA __attribute__((always_inline)) inline

namespace mpicg_kernels {

// Columns j .. j+3 of the eight rows row[0..7], times x[j] .. x[j+3] given
// broadcast in x0 .. x3, added into acc with lane r for row r. The 8x4 block
// is transposed in registers: rows r and r+4 share a register (low and high
// half), one unpack and one shuffle give a register per column. The four
// FMAs are one chain per lane, in increasing column order.
AVX2_FMA_INLINE static __m256 quadProduct(const float *const *row, int32_t j, __m256 x0, __m256 x1,
                                          __m256 x2, __m256 x3, __m256 acc) {
  const __m256 t0 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(row[0] + j)),
                                         _mm_loadu_ps(row[4] + j), 1);
  const __m256 t1 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(row[1] + j)),
                                         _mm_loadu_ps(row[5] + j), 1);
  const __m256 t2 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(row[2] + j)),
                                         _mm_loadu_ps(row[6] + j), 1);
  const __m256 t3 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(row[3] + j)),
                                         _mm_loadu_ps(row[7] + j), 1);
  // u0 = r0c0 r1c0 r0c1 r1c1 | r4c0 r5c0 r4c1 r5c1, u1 the same for c2, c3.
  const __m256 u0 = _mm256_unpacklo_ps(t0, t1);
  const __m256 u1 = _mm256_unpackhi_ps(t0, t1);
  const __m256 u2 = _mm256_unpacklo_ps(t2, t3);
  const __m256 u3 = _mm256_unpackhi_ps(t2, t3);
  acc = _mm256_fmadd_ps(_mm256_shuffle_ps(u0, u2, 0x44), x0, acc);
  acc = _mm256_fmadd_ps(_mm256_shuffle_ps(u0, u2, 0xEE), x1, acc);
  acc = _mm256_fmadd_ps(_mm256_shuffle_ps(u1, u3, 0x44), x2, acc);
  acc = _mm256_fmadd_ps(_mm256_shuffle_ps(u1, u3, 0xEE), x3, acc);
  return acc;
}

// The same with the four broadcasts of x[j] .. x[j+3] made here.
AVX2_FMA_INLINE static __m256 quadAt(const float *const *row, int32_t j, const float *x,
                                     __m256 acc) {
  return quadProduct(row, j, _mm256_broadcast_ss(x + j), _mm256_broadcast_ss(x + j + 1),
                     _mm256_broadcast_ss(x + j + 2), _mm256_broadcast_ss(x + j + 3), acc);
}

// Asks for the line PREFETCH_COLUMNS ahead in each of eight rows; called once
// per 16 columns, so once per line. With every core streaming its own rows
// the hardware prefetchers alone leave the product at about 85% of the read
// probe; four lines ahead it keeps up with the probe. (A prefetch past the
// end of a row is harmless: it cannot fault.) Rows that trail by ROW_LAG
// are not prefetched: with rows 4 KiB apart the lines ahead of one group lie
// in the sets the other group is reading.
constexpr int32_t PREFETCH_COLUMNS = 64;

AVX2_FMA_INLINE static void prefetchRows(const float *const *row, int32_t j) {
  for (int r = 0; r < 8; ++r)
    _mm_prefetch(reinterpret_cast<const char *>(row[r] + j + PREFETCH_COLUMNS), _MM_HINT_T0);
}

// Adds columns j .. width-1 of each of `count` rows one by one into sum[r],
// in column order, and stores the row results.
AVX2_FMA_INLINE static void rowTail(float *res, const float *const *row, int32_t count, int32_t j,
                                    int32_t width, const float *x, const float *sum) {
  for (int32_t r = 0; r < count; ++r) {
    const float *line = row[r];
    float s = sum[r];
    for (int32_t jj = j; jj < width; ++jj) s = std::fma(line[jj], x[jj], s);
    res[r] = s;
  }
}

// sum[r] += row[r][jb .. je) . x[jb .. je) for r < 8, in column order.
AVX2_FMA static void rowSpan8(float *sum, const float *const *row, int32_t jb, int32_t je,
                              const float *x) {
  __m256 acc = _mm256_loadu_ps(sum);
  int32_t j = jb;
  for (; j + 4 <= je; j += 4) acc = quadAt(row, j, x, acc);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  rowTail(sum, row, 8, j, je, x, lanes);
}

// res[r] = row[r] . x for r < 8.
AVX2_FMA static void rowBlock8(float *res, const float *const *row, int32_t width, const float *x) {
  for (int32_t r = 0; r < 8; ++r) res[r] = 0;
  rowSpan8(res, row, 0, width, x);
}

// Rows whose starts differ by a multiple of 4 KiB, give or take a line, fall
// into the same sets of the 8-way first-level cache: sixteen such rows read
// at the same column evict each other before each line is used up, and the
// product runs at a third of its speed in cache (the allocator lays rows of
// 500, 1000 or 6000 floats 2 or 4 KiB apart). When rows 0 and 8 of a group
// are so placed, rows 8 to 15 trail by ROW_LAG columns, 256 bytes.
constexpr int32_t ROW_LAG = 64;
constexpr std::uintptr_t PAGE_BYTES = 4096;
constexpr std::uintptr_t NEAR_BYTES = 128;

static inline int32_t laggingColumns(const float *first, const float *second, int32_t columns) {
  const std::uintptr_t d =
      (reinterpret_cast<std::uintptr_t>(second) - reinterpret_cast<std::uintptr_t>(first)) %
      PAGE_BYTES;
  const bool same_sets = d < NEAR_BYTES || d > PAGE_BYTES - NEAR_BYTES;
  return same_sets && columns >= 4 * ROW_LAG ? ROW_LAG : 0;
}

// sum[r] += row[r][jb .. je) . x[jb .. je) for r < 16: two independent chains
// of FMAs, which the latency of one chain needs, and sixteen read streams in
// flight. Taking four columns at a time keeps the accumulators and
// broadcasts in registers. Rows 8 to 15 may trail rows 0 to 7 by `lag`
// columns (a multiple of 4); each group still takes its columns in order.
AVX2_FMA static void rowSpan16(float *sum, const float *const *row, int32_t jb, int32_t je,
                               const float *x) {
  const int32_t end = je - ((je - jb) & 3);
  const int32_t lag = laggingColumns(row[0], row[8], end - jb);
  __m256 acc0 = _mm256_loadu_ps(sum);
  __m256 acc1 = _mm256_loadu_ps(sum + 8);
  int32_t j = jb;
  for (; j < jb + lag; j += 4) acc0 = quadAt(row, j, x, acc0);
  if (lag == 0) {
    for (; j < end; j += 4) {
      if ((j - jb) % 16 == 0) {
        prefetchRows(row, j);
        prefetchRows(row + 8, j);
      }
      const __m256 x0 = _mm256_broadcast_ss(x + j);
      const __m256 x1 = _mm256_broadcast_ss(x + j + 1);
      const __m256 x2 = _mm256_broadcast_ss(x + j + 2);
      const __m256 x3 = _mm256_broadcast_ss(x + j + 3);
      acc0 = quadProduct(row, j, x0, x1, x2, x3, acc0);
      acc1 = quadProduct(row + 8, j, x0, x1, x2, x3, acc1);
    }
  } else {
    for (; j < end; j += 4) {
      acc0 = quadAt(row, j, x, acc0);
      acc1 = quadAt(row + 8, j - lag, x, acc1);
    }
    for (j = end - lag; j < end; j += 4) acc1 = quadAt(row + 8, j, x, acc1);
  }
  alignas(32) float lanes[16];
  _mm256_store_ps(lanes, acc0);
  _mm256_store_ps(lanes + 8, acc1);
  rowTail(sum, row, 16, end, je, x, lanes);
}

// res[r] = row[r] . x for r < 16.
AVX2_FMA static void rowBlock16(float *res, const float *const *row, int32_t width,
                                const float *x) {
  for (int32_t r = 0; r < 16; ++r) res[r] = 0;
  rowSpan16(res, row, 0, width, x);
}

// Rows beg .. beg+nbLigne-1 by sixteen, then by eight; a last group of fewer
// than eight rows repeats its last row in the unused lanes and keeps only the
// lanes it needs.
AVX2_FMA void prodMatVecAvx2(float *res, const Matrix *matrix, const float *x, int32_t beg,
                             int32_t nbLigne) {
  const int32_t width = matrix->width;
  float *const *rows = matrix->c + beg;
  int32_t i = 0;
  for (; i + 16 <= nbLigne; i += 16) rowBlock16(res + i, rows + i, width, x);
  if (i + 8 <= nbLigne) {
    rowBlock8(res + i, rows + i, width, x);
    i += 8;
  }
  if (i < nbLigne) {
    const int32_t left = nbLigne - i;
    const float *row[8];
    for (int32_t r = 0; r < 8; ++r) row[r] = rows[i + (r < left ? r : left - 1)];
    float sum[8];
    rowBlock8(sum, row, width, x);
    for (int32_t r = 0; r < left; ++r) res[i + r] = sum[r];
  }
}

// res[i] = sum over rows j of matrix(j, i) * v[j]: the rows are streamed four
// at a time through the destination, which holds each column's running sum.
AVX2_FMA void prodVecMatAvx2(float *res, const float *v, const Matrix *matrix) {
  const int32_t width = matrix->width;
  const int32_t height = matrix->height;
  for (int32_t i = 0; i < width; ++i) res[i] = 0;
  int32_t j = 0;
  for (; j + 4 <= height; j += 4) {
    const float *r0 = matrix->c[j];
    const float *r1 = matrix->c[j + 1];
    const float *r2 = matrix->c[j + 2];
    const float *r3 = matrix->c[j + 3];
    const __m256 b0 = _mm256_broadcast_ss(v + j);
    const __m256 b1 = _mm256_broadcast_ss(v + j + 1);
    const __m256 b2 = _mm256_broadcast_ss(v + j + 2);
    const __m256 b3 = _mm256_broadcast_ss(v + j + 3);
    int32_t i = 0;
    for (; i + 8 <= width; i += 8) {
      __m256 s = _mm256_loadu_ps(res + i);
      s = _mm256_fmadd_ps(_mm256_loadu_ps(r0 + i), b0, s);
      s = _mm256_fmadd_ps(_mm256_loadu_ps(r1 + i), b1, s);
      s = _mm256_fmadd_ps(_mm256_loadu_ps(r2 + i), b2, s);
      s = _mm256_fmadd_ps(_mm256_loadu_ps(r3 + i), b3, s);
      _mm256_storeu_ps(res + i, s);
    }
    for (; i < width; ++i) {
      float s = res[i];
      s = std::fma(r0[i], v[j], s);
      s = std::fma(r1[i], v[j + 1], s);
      s = std::fma(r2[i], v[j + 2], s);
      s = std::fma(r3[i], v[j + 3], s);
      res[i] = s;
    }
  }
  for (; j < height; ++j) {
    const float *r0 = matrix->c[j];
    const __m256 b0 = _mm256_broadcast_ss(v + j);
    int32_t i = 0;
    for (; i + 8 <= width; i += 8)
      _mm256_storeu_ps(res + i,
                       _mm256_fmadd_ps(_mm256_loadu_ps(r0 + i), b0, _mm256_loadu_ps(res + i)));
    for (; i < width; ++i) res[i] = std::fma(r0[i], v[j], res[i]);
  }
}

// res[i] = v1[i] + v2[i] * alpha; each element is read before it is written,
// so res may be v1 or v2.
AVX2_FMA void sumAlphaAvx2(float *res, const float *v1, float alpha, const float *v2,
                           int32_t count) {
  const __m256 a = _mm256_set1_ps(alpha);
  int32_t i = 0;
  for (; i + 8 <= count; i += 8)
    _mm256_storeu_ps(res + i, _mm256_fmadd_ps(_mm256_loadu_ps(v2 + i), a, _mm256_loadu_ps(v1 + i)));
  for (; i < count; ++i) res[i] = std::fma(v2[i], alpha, v1[i]);
}

// One chain of dependent FMAs: the order cannot change, but with the target
// enabled each step is one hardware instruction instead of a library call.
AVX2_FMA float dotAvx2(const float *vt, const float *v, int32_t beg, int32_t end) {
  float res = 0;
  for (int32_t i = beg; i < end; ++i) res = std::fma(v[i], vt[i], res);
  return res;
}

// ---------------------------------------------------------------- symmetric block
// The eight rows v[0..7] of an 8x8 tile become its eight columns, lane r of
// v[c] holding row r's element c.
AVX2_FMA_INLINE static void transpose8(__m256 *v) {
  const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]);
  const __m256 t1 = _mm256_unpackhi_ps(v[0], v[1]);
  const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]);
  const __m256 t3 = _mm256_unpackhi_ps(v[2], v[3]);
  const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]);
  const __m256 t5 = _mm256_unpackhi_ps(v[4], v[5]);
  const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]);
  const __m256 t7 = _mm256_unpackhi_ps(v[6], v[7]);
  // s0 = column 0 of rows 0-3 | column 4 of rows 0-3, and so on.
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44);
  const __m256 s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44);
  const __m256 s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44);
  const __m256 s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44);
  const __m256 s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  v[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  v[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  v[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  v[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  v[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  v[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  v[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  v[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Lane r all ones where r > c: the lanes that take the mirror in column c.
AVX2_FMA_INLINE static __m256 lanesAbove(int32_t c) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_castsi256_ps(_mm256_cmpgt_epi32(lane, _mm256_set1_epi32(c)));
}

// The 16x16 tile on the diagonal, columns d .. d+15 of rows row[0..15],
// added into lanes acc0 (rows 0-7) and acc1 (rows 8-15) column by column.
// Row r's term in column c is its own element where r <= c, else row c's
// element r: the lower half is never used.
AVX2_FMA static void diagonalTile16(const float *const *row, int32_t d, const float *x,
                                    __m256 &acc0, __m256 &acc1) {
  __m256 lo[16], hi[16];
  for (int r = 0; r < 16; ++r) {
    lo[r] = _mm256_loadu_ps(row[r] + d);
    hi[r] = _mm256_loadu_ps(row[r] + d + 8);
  }
  __m256 upperLeft[8], upperRight[8], lowerRight[8];
  for (int r = 0; r < 8; ++r) {
    upperLeft[r] = lo[r];
    upperRight[r] = hi[r];
    lowerRight[r] = hi[8 + r];
  }
  transpose8(upperLeft);
  transpose8(upperRight);
  transpose8(lowerRight);
  for (int c = 0; c < 8; ++c) {
    const __m256 xc = _mm256_broadcast_ss(x + d + c);
    acc0 = _mm256_fmadd_ps(_mm256_blendv_ps(upperLeft[c], lo[c], lanesAbove(c)), xc, acc0);
    acc1 = _mm256_fmadd_ps(hi[c], xc, acc1);
  }
  for (int c = 0; c < 8; ++c) {
    const __m256 xc = _mm256_broadcast_ss(x + d + 8 + c);
    acc0 = _mm256_fmadd_ps(upperRight[c], xc, acc0);
    acc1 = _mm256_fmadd_ps(_mm256_blendv_ps(lowerRight[c], hi[8 + c], lanesAbove(c)), xc, acc1);
  }
}

// Columns j .. j+COLUMNS-1 of ROWS rows (8 or 16): their own terms into
// acc[0] (rows 0-7) and acc[1] (rows 8-15), a lane per row, four columns at
// a time; and their mirrors into mirror[0 .. COLUMNS-1], the running sums of
// the later rows whose terms these are, rows 0 to ROWS-1 in order (xd[r] is
// x at the diagonal of row r). Every step of four columns also advances the
// mirror chains by a share of the rows, so that neither kind of chain waits
// for the other to drain. The mirror's second reading of the tile is served
// by the first-level cache. Eight rows at a time serve a group whose rows
// fall into the same cache sets: its rows 8 to 15 take their steps ROW_LAG
// columns behind rows 0 to 7 (a column's mirror sums then meet rows 0 to 7
// first, as they must).
template <int ROWS, int COLUMNS>
AVX2_FMA_INLINE static void walkTile(const float *const *row, int32_t j, const float *x,
                                     const float *xd, float *mirror, __m256 *acc) {
  constexpr int SUMS = COLUMNS / 8;
  constexpr int ROWS_PER_STEP = ROWS / (COLUMNS / 4);
  __m256 m[SUMS];
#pragma GCC unroll 4
  for (int s = 0; s < SUMS; ++s) m[s] = _mm256_loadu_ps(mirror + 8 * s);
#pragma GCC unroll 8
  for (int q = 0; q < COLUMNS; q += 4) {
    const __m256 x0 = _mm256_broadcast_ss(x + j + q);
    const __m256 x1 = _mm256_broadcast_ss(x + j + q + 1);
    const __m256 x2 = _mm256_broadcast_ss(x + j + q + 2);
    const __m256 x3 = _mm256_broadcast_ss(x + j + q + 3);
#pragma GCC unroll 2
    for (int h = 0; h < ROWS / 8; ++h)
      acc[h] = quadProduct(row + 8 * h, j + q, x0, x1, x2, x3, acc[h]);
#pragma GCC unroll 8
    for (int step = 0; step < ROWS_PER_STEP; ++step) {
      const int r = q / 4 * ROWS_PER_STEP + step;
      const __m256 xr = _mm256_broadcast_ss(xd + r);
#pragma GCC unroll 4
      for (int s = 0; s < SUMS; ++s)
        m[s] = _mm256_fmadd_ps(_mm256_loadu_ps(row[r] + j + 8 * s), xr, m[s]);
    }
  }
#pragma GCC unroll 4
  for (int s = 0; s < SUMS; ++s) _mm256_storeu_ps(mirror + 8 * s, m[s]);
}

// Rows g .. g+15 of the block (row[0..15]) from their diagonal on: the tile
// on the diagonal, the rest of the block's columns with their mirrors into
// res[g+16 ..], then the columns right of the block. res[g .. g+15] holds
// the rows' sums so far and receives their results.
AVX2_FMA static void symmetricGroup16(float *res, const float *const *row, int32_t g,
                                      int32_t nbLigne, int32_t diag, int32_t width,
                                      const float *x) {
  __m256 acc[2] = {_mm256_loadu_ps(res + g), _mm256_loadu_ps(res + g + 8)};
  diagonalTile16(row, diag + g, x, acc[0], acc[1]);
  const int32_t blockEnd = diag + nbLigne;
  const float *xd = x + diag + g;
  // Column j of the block is the term of the block's row j - diag.
  int32_t j = diag + g + 16;
  const int32_t steps = (blockEnd - j) / 32 * 32;
  if (laggingColumns(row[0], row[8], steps) != 0) {
    for (int32_t t = 0; t < steps + ROW_LAG; t += 32) {
      if (t < steps) walkTile<8, 32>(row, j + t, x, xd, res + (j + t - diag), acc);
      if (t >= ROW_LAG)
        walkTile<8, 32>(row + 8, j + t - ROW_LAG, x, xd + 8, res + (j + t - ROW_LAG - diag),
                        acc + 1);
    }
    j += steps;
  }
  for (; j + 32 <= blockEnd; j += 32) {
    prefetchRows(row, j);
    prefetchRows(row + 8, j);
    prefetchRows(row, j + 16);
    prefetchRows(row + 8, j + 16);
    walkTile<16, 32>(row, j, x, xd, res + (j - diag), acc);
  }
  if (j + 16 <= blockEnd) {
    walkTile<16, 16>(row, j, x, xd, res + (j - diag), acc);
    j += 16;
  }
  if (j + 8 <= blockEnd) {
    walkTile<16, 8>(row, j, x, xd, res + (j - diag), acc);
    j += 8;
  }
  alignas(32) float sum[16];
  _mm256_store_ps(sum, acc[0]);
  _mm256_store_ps(sum + 8, acc[1]);
  for (; j < blockEnd; ++j) {
    float m = res[j - diag];
    for (int r = 0; r < 16; ++r) {
      sum[r] = std::fma(row[r][j], x[j], sum[r]);
      m = std::fma(row[r][j], xd[r], m);
    }
    res[j - diag] = m;
  }
  rowSpan16(sum, row, blockEnd, width, x);
  for (int r = 0; r < 16; ++r) res[g + r] = sum[r];
}

// sum[r] += rows[r][jb .. je) . x for r < count, by sixteen, then by eight,
// then the last rows with the last one repeated in the unused lanes.
AVX2_FMA static void rowSpans(float *sum, const float *const *rows, int32_t count, int32_t jb,
                              int32_t je, const float *x) {
  int32_t i = 0;
  for (; i + 16 <= count; i += 16) rowSpan16(sum + i, rows + i, jb, je, x);
  if (i + 8 <= count) {
    rowSpan8(sum + i, rows + i, jb, je, x);
    i += 8;
  }
  if (i < count) {
    const int32_t left = count - i;
    const float *row[8];
    float lanes[8];
    for (int32_t r = 0; r < 8; ++r) {
      row[r] = rows[i + (r < left ? r : left - 1)];
      lanes[r] = sum[i + (r < left ? r : left - 1)];
    }
    rowSpan8(lanes, row, jb, je, x);
    for (int32_t r = 0; r < left; ++r) sum[i + r] = lanes[r];
  }
}

// The block's rows by sixteen; the last rows (fewer than sixteen, with no row
// after them to hand mirrors to) walk their corner of the block one by one
// and then take the columns right of it together.
AVX2_FMA void prodSymMatVecAvx2(float *res, const Matrix *matrix, const float *x, int32_t beg,
                                int32_t nbLigne, int32_t diag) {
  const int32_t width = matrix->width;
  float *const *rows = matrix->c + beg;
  for (int32_t i = 0; i < nbLigne; ++i) res[i] = 0;
  rowSpans(res, rows, nbLigne, 0, diag, x);
  int32_t g = 0;
  for (; g + 16 <= nbLigne; g += 16) symmetricGroup16(res, rows + g, g, nbLigne, diag, width, x);
  const float *xd = x + diag;
  for (int32_t k = g; k < nbLigne; ++k) {
    const float *row = rows[k] + diag;
    for (int32_t j = k + 1; j < nbLigne; ++j) res[j] = std::fma(row[j], xd[k], res[j]);
    float s = res[k];
    for (int32_t j = k; j < nbLigne; ++j) s = std::fma(row[j], xd[j], s);
    res[k] = s;
  }
  rowSpans(res + g, rows + g, nbLigne - g, diag + nbLigne, width, x);
}

} // namespace mpicg_kernels

#endif
