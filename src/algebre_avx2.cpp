// algebre_avx2: the AVX2+FMA forms of the kernels, on x86 only. Each function
// carries the target itself, so the file is compiled with the flags of the
// rest of the library and runs only where fastKernelPath() has found both
// extensions. The row products and the symmetric walk share the register
// blocks below, which must stay in this file to be inlined into their loops.
//
// The fast forms only change how many rows or elements are in flight; each
// destination element still sees the same fused multiply-adds in the same
// order as in the plain loops of algebre_plain.cpp.
//
// Every form is a template on the element type T: a register holds LANES<T>
// rows (eight floats or four doubles), and the few steps that depend on the
// type -- a register's loads and FMAs, the transposition of a block of rows
// into columns -- are overloads on it. Blocks of eight and sixteen rows are
// one register or two for float, two or four for double; the columns are
// taken four at a time for both.
#include "algebre_kernels.h"

#if MPICG_X86_KERNELS

#include <immintrin.h>

#include <cmath>
#include <cstdint>

namespace mpicg_kernels {

#define AVX2_FMA MPICG_AVX2_FMA
#define AVX2_FMA_INLINE AVX2_FMA __attribute__((always_inline)) inline

// ---------------------------------------------------------------- registers
template <class T>
struct RegisterOf;
template <>
struct RegisterOf<float> {
  using type = __m256;
};
template <>
struct RegisterOf<double> {
  using type = __m256d;
};
template <class T>
using Reg = typename RegisterOf<T>::type;
// Elements a register holds: rows of a block in flight, one lane a row.
template <class T>
constexpr int LANES = static_cast<int>(32 / sizeof(T));
// Columns of a 64-byte cache line.
template <class T>
constexpr int32_t LINE_COLUMNS = static_cast<int32_t>(64 / sizeof(T));

AVX2_FMA_INLINE static __m256 load(const float *p) { return _mm256_loadu_ps(p); }
AVX2_FMA_INLINE static __m256d load(const double *p) { return _mm256_loadu_pd(p); }
AVX2_FMA_INLINE static void store(float *p, __m256 v) { _mm256_storeu_ps(p, v); }
AVX2_FMA_INLINE static void store(double *p, __m256d v) { _mm256_storeu_pd(p, v); }
AVX2_FMA_INLINE static __m256 broadcast(const float *p) { return _mm256_broadcast_ss(p); }
AVX2_FMA_INLINE static __m256d broadcast(const double *p) { return _mm256_broadcast_sd(p); }
AVX2_FMA_INLINE static __m256 splat(float a) { return _mm256_set1_ps(a); }
AVX2_FMA_INLINE static __m256d splat(double a) { return _mm256_set1_pd(a); }
AVX2_FMA_INLINE static __m256 fmadd(__m256 a, __m256 b, __m256 c) {
  return _mm256_fmadd_ps(a, b, c);
}
AVX2_FMA_INLINE static __m256d fmadd(__m256d a, __m256d b, __m256d c) {
  return _mm256_fmadd_pd(a, b, c);
}
AVX2_FMA_INLINE static __m256 select(__m256 a, __m256 b, __m256 mask) {
  return _mm256_blendv_ps(a, b, mask);
}
AVX2_FMA_INLINE static __m256d select(__m256d a, __m256d b, __m256d mask) {
  return _mm256_blendv_pd(a, b, mask);
}

// Lane r all ones where r > c: the lanes that take the mirror in column c.
template <class T>
AVX2_FMA_INLINE static Reg<T> lanesAbove(int32_t c);
template <>
AVX2_FMA_INLINE __m256 lanesAbove<float>(int32_t c) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_castsi256_ps(_mm256_cmpgt_epi32(lane, _mm256_set1_epi32(c)));
}
template <>
AVX2_FMA_INLINE __m256d lanesAbove<double>(int32_t c) {
  const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
  return _mm256_castsi256_pd(_mm256_cmpgt_epi64(lane, _mm256_set1_epi64x(c)));
}

// ---------------------------------------------------------------- a block of four columns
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

// The 4x4 block of doubles t0 .. t3 (a register a row) transposed, one unpack
// and one exchange of halves giving a register per column, and added into
// acc times x0 .. x3 in column order.
AVX2_FMA_INLINE static __m256d quadColumns(__m256d t0, __m256d t1, __m256d t2, __m256d t3,
                                           __m256d x0, __m256d x1, __m256d x2, __m256d x3,
                                           __m256d acc) {
  // u0 = r0c0 r1c0 | r0c2 r1c2, u1 = r0c1 r1c1 | r0c3 r1c3; u2, u3 rows 2, 3.
  const __m256d u0 = _mm256_unpacklo_pd(t0, t1);
  const __m256d u1 = _mm256_unpackhi_pd(t0, t1);
  const __m256d u2 = _mm256_unpacklo_pd(t2, t3);
  const __m256d u3 = _mm256_unpackhi_pd(t2, t3);
  acc = _mm256_fmadd_pd(_mm256_permute2f128_pd(u0, u2, 0x20), x0, acc);
  acc = _mm256_fmadd_pd(_mm256_permute2f128_pd(u1, u3, 0x20), x1, acc);
  acc = _mm256_fmadd_pd(_mm256_permute2f128_pd(u0, u2, 0x31), x2, acc);
  acc = _mm256_fmadd_pd(_mm256_permute2f128_pd(u1, u3, 0x31), x3, acc);
  return acc;
}

// The same for the four rows row[0..3] of doubles.
AVX2_FMA_INLINE static __m256d quadProduct(const double *const *row, int32_t j, __m256d x0,
                                           __m256d x1, __m256d x2, __m256d x3, __m256d acc) {
  return quadColumns(_mm256_loadu_pd(row[0] + j), _mm256_loadu_pd(row[1] + j),
                     _mm256_loadu_pd(row[2] + j), _mm256_loadu_pd(row[3] + j), x0, x1, x2, x3, acc);
}

// And for four rows of floats summed in double: each element widened
// (exactly) as it is loaded.
AVX2_FMA_INLINE static __m256d quadProduct(const float *const *row, int32_t j, __m256d x0,
                                           __m256d x1, __m256d x2, __m256d x3, __m256d acc) {
  return quadColumns(_mm256_cvtps_pd(_mm_loadu_ps(row[0] + j)),
                     _mm256_cvtps_pd(_mm_loadu_ps(row[1] + j)),
                     _mm256_cvtps_pd(_mm_loadu_ps(row[2] + j)),
                     _mm256_cvtps_pd(_mm_loadu_ps(row[3] + j)), x0, x1, x2, x3, acc);
}

// Columns j .. j+3 of the eight rows row[0..7] added into acc[0 .. 8/LANES-1],
// the four broadcasts of x[j] .. x[j+3] made here. The rows' elements are
// of type A, the sums of type T (A is T, or float summed in double).
template <class A, class T>
AVX2_FMA_INLINE static void quadAt(const A *const *row, int32_t j, const T *x, Reg<T> *acc) {
  const Reg<T> x0 = broadcast(x + j);
  const Reg<T> x1 = broadcast(x + j + 1);
  const Reg<T> x2 = broadcast(x + j + 2);
  const Reg<T> x3 = broadcast(x + j + 3);
#pragma GCC unroll 2
  for (int h = 0; h < 8 / LANES<T>; ++h)
    acc[h] = quadProduct(row + LANES<T> * h, j, x0, x1, x2, x3, acc[h]);
}

// Asks for the line PREFETCH_BYTES ahead in each of eight rows; called once
// per line of columns. With every core streaming its own rows the hardware
// prefetchers alone leave the product at about 85% of the read probe; four
// lines ahead it keeps up with the probe. (A prefetch past the end of a row
// is harmless: it cannot fault.) Rows that trail by ROW_LAG_BYTES are not
// prefetched: with rows 4 KiB apart the lines ahead of one group lie in the
// sets the other group is reading.
constexpr int32_t PREFETCH_BYTES = 256;

template <class T>
AVX2_FMA_INLINE static void prefetchRows(const T *const *row, int32_t j) {
  constexpr int32_t ahead = PREFETCH_BYTES / static_cast<int32_t>(sizeof(T));
  for (int r = 0; r < 8; ++r)
    _mm_prefetch(reinterpret_cast<const char *>(row[r] + j + ahead), _MM_HINT_T0);
}

// ---------------------------------------------------------------- row products
// Adds columns j .. width-1 of each of `count` rows one by one into sum[r],
// in column order, and stores the row results.
template <class A, class T>
AVX2_FMA_INLINE static void rowTail(T *res, const A *const *row, int32_t count, int32_t j,
                                    int32_t width, const T *x, const T *sum) {
  for (int32_t r = 0; r < count; ++r) {
    const A *line = row[r];
    T s = sum[r];
    for (int32_t jj = j; jj < width; ++jj) s = std::fma(T(line[jj]), x[jj], s);
    res[r] = s;
  }
}

// sum[r] += row[r][jb .. je) . x[jb .. je) for r < 8, in column order.
template <class A, class T>
AVX2_FMA static void rowSpan8(T *sum, const A *const *row, int32_t jb, int32_t je, const T *x) {
  constexpr int H = 8 / LANES<T>;
  Reg<T> acc[H];
#pragma GCC unroll 2
  for (int h = 0; h < H; ++h) acc[h] = load(sum + LANES<T> * h);
  int32_t j = jb;
  for (; j + 4 <= je; j += 4) quadAt(row, j, x, acc);
  alignas(32) T lanes[8];
#pragma GCC unroll 2
  for (int h = 0; h < H; ++h) store(lanes + LANES<T> * h, acc[h]);
  rowTail(sum, row, 8, j, je, x, lanes);
}

// res[r] = row[r] . x for r < 8.
template <class A, class T>
AVX2_FMA static void rowBlock8(T *res, const A *const *row, int32_t width, const T *x) {
  for (int32_t r = 0; r < 8; ++r) res[r] = 0;
  rowSpan8(res, row, 0, width, x);
}

// Rows whose starts differ by a multiple of 4 KiB, give or take a line, fall
// into the same sets of the 8-way first-level cache: sixteen such rows read
// at the same column evict each other before each line is used up, and the
// product runs at a third of its speed in cache (the allocator lays rows of
// 500, 1000 or 6000 floats 2 or 4 KiB apart). When rows 0 and 8 of a group
// are so placed, rows 8 to 15 trail by ROW_LAG_BYTES, 64 floats or 32
// doubles (a multiple of 32 columns for both).
constexpr int32_t ROW_LAG_BYTES = 256;
constexpr std::uintptr_t PAGE_BYTES = 4096;
constexpr std::uintptr_t NEAR_BYTES = 128;

template <class T>
constexpr int32_t ROW_LAG = ROW_LAG_BYTES / static_cast<int32_t>(sizeof(T));

template <class A>
static inline int32_t laggingColumns(const A *first, const A *second, int32_t columns) {
  const std::uintptr_t d =
      (reinterpret_cast<std::uintptr_t>(second) - reinterpret_cast<std::uintptr_t>(first)) %
      PAGE_BYTES;
  const bool same_sets = d < NEAR_BYTES || d > PAGE_BYTES - NEAR_BYTES;
  return same_sets && columns >= 4 * ROW_LAG<A> ? ROW_LAG<A> : 0;
}

// sum[r] += row[r][jb .. je) . x[jb .. je) for r < 16: independent chains
// of FMAs (two for float, four for double), which the latency of one chain
// needs, and sixteen read streams in flight. Taking four columns at a time
// keeps the accumulators and broadcasts in registers. Rows 8 to 15 may trail
// rows 0 to 7 by `lag` columns (a multiple of 4); each group still takes its
// columns in order.
template <class A, class T>
AVX2_FMA static void rowSpan16(T *sum, const A *const *row, int32_t jb, int32_t je, const T *x) {
  constexpr int H = 8 / LANES<T>; // registers of eight rows
  const int32_t end = je - ((je - jb) & 3);
  const int32_t lag = laggingColumns(row[0], row[8], end - jb);
  Reg<T> acc[2 * H];
#pragma GCC unroll 4
  for (int h = 0; h < 2 * H; ++h) acc[h] = load(sum + LANES<T> * h);
  int32_t j = jb;
  for (; j < jb + lag; j += 4) quadAt(row, j, x, acc);
  if (lag == 0) {
    for (; j < end; j += 4) {
      if ((j - jb) % LINE_COLUMNS<A> == 0) {
        prefetchRows(row, j);
        prefetchRows(row + 8, j);
      }
      const Reg<T> x0 = broadcast(x + j);
      const Reg<T> x1 = broadcast(x + j + 1);
      const Reg<T> x2 = broadcast(x + j + 2);
      const Reg<T> x3 = broadcast(x + j + 3);
#pragma GCC unroll 4
      for (int h = 0; h < 2 * H; ++h)
        acc[h] = quadProduct(row + LANES<T> * h, j, x0, x1, x2, x3, acc[h]);
    }
  } else {
    for (; j < end; j += 4) {
      quadAt(row, j, x, acc);
      quadAt(row + 8, j - lag, x, acc + H);
    }
    for (j = end - lag; j < end; j += 4) quadAt(row + 8, j, x, acc + H);
  }
  alignas(32) T lanes[16];
#pragma GCC unroll 4
  for (int h = 0; h < 2 * H; ++h) store(lanes + LANES<T> * h, acc[h]);
  rowTail(sum, row, 16, end, je, x, lanes);
}

// res[r] = row[r] . x for r < 16.
template <class A, class T>
AVX2_FMA static void rowBlock16(T *res, const A *const *row, int32_t width, const T *x) {
  for (int32_t r = 0; r < 16; ++r) res[r] = 0;
  rowSpan16(res, row, 0, width, x);
}

// Rows beg .. beg+nbLigne-1 by sixteen, then by eight; a last group of fewer
// than eight rows repeats its last row in the unused lanes and keeps only the
// lanes it needs.
template <class T, class A>
AVX2_FMA void prodMatVecAvx2(T *res, const MatrixOf<A> *matrix, const T *x, int32_t beg,
                             int32_t nbLigne) {
  const int32_t width = matrix->width;
  A *const *rows = matrix->c + beg;
  int32_t i = 0;
  for (; i + 16 <= nbLigne; i += 16) rowBlock16(res + i, rows + i, width, x);
  if (i + 8 <= nbLigne) {
    rowBlock8(res + i, rows + i, width, x);
    i += 8;
  }
  if (i < nbLigne) {
    const int32_t left = nbLigne - i;
    const A *row[8];
    for (int32_t r = 0; r < 8; ++r) row[r] = rows[i + (r < left ? r : left - 1)];
    T sum[8];
    rowBlock8(sum, row, width, x);
    for (int32_t r = 0; r < left; ++r) res[i + r] = sum[r];
  }
}

// ---------------------------------------------------------------- column sums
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

// ---------------------------------------------------------------- vector kernels
// A register of the type of `like` from elements of U: loaded as they are,
// or four floats widened to doubles.
AVX2_FMA_INLINE static __m256 loadLike(__m256, const float *p) { return load(p); }
AVX2_FMA_INLINE static __m256d loadLike(__m256d, const double *p) { return load(p); }
AVX2_FMA_INLINE static __m256d loadLike(__m256d, const float *p) {
  return _mm256_cvtps_pd(_mm_loadu_ps(p));
}

// res[i] = v1[i] + v2[i] * alpha; each element is read before it is written,
// so res may be v1 or v2.
template <class T, class U>
AVX2_FMA void sumAlphaAvx2(T *res, const T *v1, T alpha, const U *v2, int32_t count) {
  const Reg<T> a = splat(alpha);
  int32_t i = 0;
  for (; i + LANES<T> <= count; i += LANES<T>)
    store(res + i, fmadd(loadLike(a, v2 + i), a, load(v1 + i)));
  for (; i < count; ++i) res[i] = std::fma(T(v2[i]), alpha, v1[i]);
}

// One chain of dependent FMAs: the order cannot change, but with the target
// enabled each step is one hardware instruction instead of a library call.
template <class T>
AVX2_FMA T dotAvx2(const T *vt, const T *v, int32_t beg, int32_t end) {
  T res = 0;
  for (int32_t i = beg; i < end; ++i) res = std::fma(v[i], vt[i], res);
  return res;
}

// ---------------------------------------------------------------- symmetric block
// The rows v[0..7] of an 8x8 tile of floats become its eight columns, lane r
// of v[c] holding row r's element c.
AVX2_FMA_INLINE static void transpose(__m256 *v) {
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

// The same for the rows v[0..3] of a 4x4 tile of doubles.
AVX2_FMA_INLINE static void transpose(__m256d *v) {
  const __m256d t0 = _mm256_unpacklo_pd(v[0], v[1]);
  const __m256d t1 = _mm256_unpackhi_pd(v[0], v[1]);
  const __m256d t2 = _mm256_unpacklo_pd(v[2], v[3]);
  const __m256d t3 = _mm256_unpackhi_pd(v[2], v[3]);
  v[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  v[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  v[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  v[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// The 16x16 tile on the diagonal, columns d .. d+15 of rows row[0..15],
// added into acc[g] (rows g*LANES .. g*LANES+LANES-1, a lane a row) column by
// column. Row r's term in column c is its own element where r <= c, else row
// c's element r: the lower half is never used. The tile is G x G blocks of
// LANES x LANES: block (g, b) above the diagonal gives its rows' terms
// through its transpose, a block below it is read as the rows of the
// columns', and a block on the diagonal takes each lane from one or the
// other.
template <class T>
AVX2_FMA static void diagonalTile16(const T *const *row, int32_t d, const T *x, Reg<T> *acc) {
  constexpr int L = LANES<T>;
  constexpr int G = 16 / L;
  Reg<T> v[16][G]; // v[r][g]: row r, columns d + g*L ..
  for (int r = 0; r < 16; ++r)
    for (int g = 0; g < G; ++g) v[r][g] = load(row[r] + d + g * L);
  for (int b = 0; b < G; ++b) {
    Reg<T> t[G][L]; // t[g][c]: column b*L + c of rows g*L .., for g <= b
    for (int g = 0; g <= b; ++g) {
      for (int c = 0; c < L; ++c) t[g][c] = v[g * L + c][b];
      transpose(t[g]);
    }
    for (int c = 0; c < L; ++c) {
      const Reg<T> xc = broadcast(x + d + b * L + c);
      for (int g = 0; g < G; ++g) {
        const Reg<T> mirror = v[b * L + c][g]; // row b*L+c's elements at rows g*L ..
        const Reg<T> term = g < b    ? t[g][c]
                            : g == b ? select(t[g][c], mirror, lanesAbove<T>(c))
                                     : mirror;
        acc[g] = fmadd(term, xc, acc[g]);
      }
    }
  }
}

// Columns j .. j+COLUMNS-1 of ROWS rows (8 or 16): their own terms into
// acc[0 .. ROWS/LANES-1], a lane per row, four columns at a time; and their
// mirrors into mirror[0 .. COLUMNS-1], the running sums of the later rows
// whose terms these are, rows 0 to ROWS-1 in order (xd[r] is x at the
// diagonal of row r). Every step of four columns also advances the mirror
// chains by a share of the rows, so that neither kind of chain waits for the
// other to drain. The mirror's second reading of the tile is served by the
// first-level cache. Eight rows at a time serve a group whose rows fall into
// the same cache sets: its rows 8 to 15 take their steps ROW_LAG columns
// behind rows 0 to 7 (a column's mirror sums then meet rows 0 to 7 first, as
// they must).
template <class T, int ROWS, int COLUMNS>
AVX2_FMA_INLINE static void walkTile(const T *const *row, int32_t j, const T *x, const T *xd,
                                     T *mirror, Reg<T> *acc) {
  constexpr int L = LANES<T>;
  constexpr int SUMS = COLUMNS / L;
  constexpr int ROWS_PER_STEP = ROWS / (COLUMNS / 4);
  Reg<T> m[SUMS];
#pragma GCC unroll 8
  for (int s = 0; s < SUMS; ++s) m[s] = load(mirror + L * s);
#pragma GCC unroll 8
  for (int q = 0; q < COLUMNS; q += 4) {
    const Reg<T> x0 = broadcast(x + j + q);
    const Reg<T> x1 = broadcast(x + j + q + 1);
    const Reg<T> x2 = broadcast(x + j + q + 2);
    const Reg<T> x3 = broadcast(x + j + q + 3);
#pragma GCC unroll 4
    for (int h = 0; h < ROWS / L; ++h)
      acc[h] = quadProduct(row + L * h, j + q, x0, x1, x2, x3, acc[h]);
#pragma GCC unroll 8
    for (int step = 0; step < ROWS_PER_STEP; ++step) {
      const int r = q / 4 * ROWS_PER_STEP + step;
      const Reg<T> xr = broadcast(xd + r);
#pragma GCC unroll 8
      for (int s = 0; s < SUMS; ++s) m[s] = fmadd(load(row[r] + j + L * s), xr, m[s]);
    }
  }
#pragma GCC unroll 8
  for (int s = 0; s < SUMS; ++s) store(mirror + L * s, m[s]);
}

// Columns of the block a step of the walk takes: for float 32 (four
// registers of mirror sums, two of rows' sums), for double 16 (four and
// four), so that the sums and broadcasts stay in the sixteen registers.
template <class T>
constexpr int32_t WALK_COLUMNS = sizeof(T) == 4 ? 32 : 16;

// Rows g .. g+15 of the block (row[0..15]) from their diagonal on: the tile
// on the diagonal, the rest of the block's columns with their mirrors into
// res[g+16 ..], then the columns right of the block. res[g .. g+15] holds
// the rows' sums so far and receives their results.
template <class T>
AVX2_FMA static void symmetricGroup16(T *res, const T *const *row, int32_t g, int32_t nbLigne,
                                      int32_t diag, int32_t width, const T *x) {
  constexpr int L = LANES<T>;
  constexpr int H = 8 / L; // registers of eight rows
  Reg<T> acc[2 * H];
#pragma GCC unroll 4
  for (int h = 0; h < 2 * H; ++h) acc[h] = load(res + g + L * h);
  diagonalTile16(row, diag + g, x, acc);
  const int32_t blockEnd = diag + nbLigne;
  const T *xd = x + diag + g;
  // Column j of the block is the term of the block's row j - diag; the
  // block's columns go WALK_COLUMNS at a time, then by halves.
  constexpr int32_t W = WALK_COLUMNS<T>;
  int32_t j = diag + g + 16;
  const int32_t steps = (blockEnd - j) / W * W;
  if (laggingColumns(row[0], row[8], steps) != 0) {
    constexpr int32_t lag = ROW_LAG<T>;
    for (int32_t t = 0; t < steps + lag; t += W) {
      if (t < steps) walkTile<T, 8, W>(row, j + t, x, xd, res + (j + t - diag), acc);
      if (t >= lag)
        walkTile<T, 8, W>(row + 8, j + t - lag, x, xd + 8, res + (j + t - lag - diag), acc + H);
    }
    j += steps;
  }
  for (; j + W <= blockEnd; j += W) {
#pragma GCC unroll 4
    for (int32_t q = 0; q < W; q += LINE_COLUMNS<T>) {
      prefetchRows(row, j + q);
      prefetchRows(row + 8, j + q);
    }
    walkTile<T, 16, W>(row, j, x, xd, res + (j - diag), acc);
  }
  if constexpr (W > 16) {
    if (j + 16 <= blockEnd) {
      walkTile<T, 16, 16>(row, j, x, xd, res + (j - diag), acc);
      j += 16;
    }
  }
  if constexpr (W > 8) {
    if (j + 8 <= blockEnd) {
      walkTile<T, 16, 8>(row, j, x, xd, res + (j - diag), acc);
      j += 8;
    }
  }
  alignas(32) T sum[16];
#pragma GCC unroll 4
  for (int h = 0; h < 2 * H; ++h) store(sum + L * h, acc[h]);
  for (; j < blockEnd; ++j) {
    T m = res[j - diag];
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
template <class T>
AVX2_FMA static void rowSpans(T *sum, const T *const *rows, int32_t count, int32_t jb, int32_t je,
                              const T *x) {
  int32_t i = 0;
  for (; i + 16 <= count; i += 16) rowSpan16(sum + i, rows + i, jb, je, x);
  if (i + 8 <= count) {
    rowSpan8(sum + i, rows + i, jb, je, x);
    i += 8;
  }
  if (i < count) {
    const int32_t left = count - i;
    const T *row[8];
    T lanes[8];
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
template <class T>
AVX2_FMA void prodSymMatVecAvx2(T *res, const MatrixOf<T> *matrix, const T *x, int32_t beg,
                                int32_t nbLigne, int32_t diag) {
  const int32_t width = matrix->width;
  T *const *rows = matrix->c + beg;
  for (int32_t i = 0; i < nbLigne; ++i) res[i] = 0;
  rowSpans(res, rows, nbLigne, 0, diag, x);
  int32_t g = 0;
  for (; g + 16 <= nbLigne; g += 16) symmetricGroup16(res, rows + g, g, nbLigne, diag, width, x);
  const T *xd = x + diag;
  for (int32_t k = g; k < nbLigne; ++k) {
    const T *row = rows[k] + diag;
    for (int32_t j = k + 1; j < nbLigne; ++j) res[j] = std::fma(row[j], xd[k], res[j]);
    T s = res[k];
    for (int32_t j = k; j < nbLigne; ++j) s = std::fma(row[j], xd[j], s);
    res[k] = s;
  }
  rowSpans(res + g, rows + g, nbLigne - g, diag + nbLigne, width, x);
}

// ---------------------------------------------------------------- instances
template void prodMatVecAvx2<float>(float *, const Matrix *, const float *, int32_t, int32_t);
template void prodMatVecAvx2<double>(double *, const MatrixD *, const double *, int32_t, int32_t);
template void prodMatVecAvx2<double, float>(double *, const Matrix *, const double *, int32_t,
                                            int32_t);
template void sumAlphaAvx2<float>(float *, const float *, float, const float *, int32_t);
template void sumAlphaAvx2<double>(double *, const double *, double, const double *, int32_t);
template void sumAlphaAvx2<double, float>(double *, const double *, double, const float *, int32_t);
template float dotAvx2<float>(const float *, const float *, int32_t, int32_t);
template double dotAvx2<double>(const double *, const double *, int32_t, int32_t);
template void prodSymMatVecAvx2<float>(float *, const Matrix *, const float *, int32_t, int32_t,
                                       int32_t);
template void prodSymMatVecAvx2<double>(double *, const MatrixD *, const double *, int32_t, int32_t,
                                        int32_t);

} // namespace mpicg_kernels

#endif
