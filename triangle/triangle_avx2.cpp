// triangle_avx2: the AVX2+FMA form of the triangle product, on x86 only.
// The function carries the target itself and runs only where
// fastKernelPath() has found both extensions.
//
// Rows go by groups (the last ones one by one). A group's rows are read
// once, side by side, eight columns at a time: each element feeds its row's
// lane (its column modulo 8, as in the plain loop) and, times x at its row,
// the running mirrored sum of its column, the group's rows in increasing
// order. The columns left of the first multiple of 8 past the group's last
// diagonal (the group's corner) are taken row by row under masks first, so
// that each column's mirrored chain meets the rows in increasing order and
// each lane its columns in increasing order, as in the plain loop of
// triangle_plain.cpp.
//
// One template on the element type: eight columns are one register of
// floats or two of doubles (lanes 0-3 and 4-7), and the few steps that
// depend on the type -- loads, stores, masks, the fold of the eight lanes --
// are overloads on it. The fold of two double registers adds the same pairs
// in the same order as the float one: ((L0 + L4) + (L2 + L6)) + ((L1 + L5) +
// (L3 + L7)).
#include "triangle_kernels.h"

#if MPICG_X86_KERNELS

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#define AVX2_FMA MPICG_AVX2_FMA
#define AVX2_FMA_INLINE AVX2_FMA __attribute__((always_inline)) inline

// Rows a group, by element type. Floats: six rows, their lanes and their x
// values (12 registers), with x's and w's eight columns and the element
// read, fill the 16 AVX2 registers without a spill. Measured side by side,
// one kernel after the other on the same blocks (the n = 16000 and 2000
// partitions' blocks run at once, one process a core, load 7 to 12): 6 rows
// took 0.86 to 0.93 of the time of 8 in the cache (n = 2000 and 4000, P = 1
// to 4) and 0.78 to 0.93 from memory (n = 16000, P = 4 and 8, the slowest
// block); 5 and 7 lay between, 12 was slower than 8 by half. Doubles take
// two registers for a row's lanes: four rows (8 for the lanes, 4 for the x
// values, x's eight columns read straight into the FMAs). The grouping
// leaves the order of additions, and so the bits, as they are.
#ifndef TRIANGLE_GROUP_ROWS
#define TRIANGLE_GROUP_ROWS 6
#endif
#ifndef TRIANGLE_GROUP_ROWS_DOUBLE
#define TRIANGLE_GROUP_ROWS_DOUBLE 4
#endif
template <class T>
constexpr int32_t TRIANGLE_GROUP = sizeof(T) == 4 ? TRIANGLE_GROUP_ROWS
                                                  : TRIANGLE_GROUP_ROWS_DOUBLE;
// How far ahead each row of a group is prefetched, in float columns (the
// same bytes ahead for doubles: half the columns). Measured at n = 16000 on
// one process, side by side on a loaded machine (ratios to the full read
// bound, two rounds): none 0.57 and 0.53, 128 columns 0.54 and 0.53, 256
// columns 0.50 and 0.50, 512 columns 0.50 and 0.54; 64 columns (the row
// products' distance) was the slowest, 0.62 to 1.0. Built with
// -DTRIANGLE_PREFETCH_COLUMNS=0 there is none.
#ifndef TRIANGLE_PREFETCH_COLUMNS
#define TRIANGLE_PREFETCH_COLUMNS 256
#endif
template <class T>
constexpr int32_t TRIANGLE_PREFETCH = TRIANGLE_PREFETCH_COLUMNS * 4 / int32_t(sizeof(T));
// Columns of a 64-byte line: a row's next line is prefetched once a line.
template <class T>
constexpr int32_t LINE_COLUMNS = int32_t(64 / sizeof(T));

namespace {

// ---------------------------------------------------------------- eight columns
template <class T>
struct Oct;
template <>
struct Oct<float> {
  __m256 v;
};
template <>
struct Oct<double> {
  __m256d lo, hi; // columns c .. c+3 and c+4 .. c+7
};
// Lanes of eight columns, all ones or zero: the 32-bit form for floats, the
// same widened to 64 bits for the two halves of doubles.
template <class T>
struct Mask;
template <>
struct Mask<float> {
  __m256i m;
};
template <>
struct Mask<double> {
  __m256i lo, hi;
};

// Lanes l with lo <= c + l < hi all ones.
template <class T>
AVX2_FMA_INLINE Mask<T> lanesWithin(int32_t c, int32_t lo, int32_t hi);
AVX2_FMA_INLINE __m256i lanesWithin32(int32_t c, int32_t lo, int32_t hi) {
  const __m256i column =
      _mm256_add_epi32(_mm256_set1_epi32(c), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i fromLo = _mm256_cmpgt_epi32(column, _mm256_set1_epi32(lo - 1));
  const __m256i belowHi = _mm256_cmpgt_epi32(_mm256_set1_epi32(hi), column);
  return _mm256_and_si256(fromLo, belowHi);
}
template <>
AVX2_FMA_INLINE Mask<float> lanesWithin<float>(int32_t c, int32_t lo, int32_t hi) {
  return {lanesWithin32(c, lo, hi)};
}
template <>
AVX2_FMA_INLINE Mask<double> lanesWithin<double>(int32_t c, int32_t lo, int32_t hi) {
  const __m256i m = lanesWithin32(c, lo, hi);
  return {_mm256_cvtepi32_epi64(_mm256_castsi256_si128(m)),
          _mm256_cvtepi32_epi64(_mm256_extracti128_si256(m, 1))};
}

template <class T>
AVX2_FMA_INLINE Oct<T> zero();
template <>
AVX2_FMA_INLINE Oct<float> zero<float>() {
  return {_mm256_setzero_ps()};
}
template <>
AVX2_FMA_INLINE Oct<double> zero<double>() {
  return {_mm256_setzero_pd(), _mm256_setzero_pd()};
}

// Eight columns from an address aligned to a group of eight (32 bytes of
// floats, 64 of doubles).
AVX2_FMA_INLINE Oct<float> loadAligned(const float *p) { return {_mm256_load_ps(p)}; }
AVX2_FMA_INLINE Oct<double> loadAligned(const double *p) {
  return {_mm256_load_pd(p), _mm256_load_pd(p + 4)};
}
AVX2_FMA_INLINE Oct<float> loadUnaligned(const float *p) { return {_mm256_loadu_ps(p)}; }
AVX2_FMA_INLINE Oct<double> loadUnaligned(const double *p) {
  return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)};
}
AVX2_FMA_INLINE void storeUnaligned(float *p, Oct<float> v) { _mm256_storeu_ps(p, v.v); }
AVX2_FMA_INLINE void storeUnaligned(double *p, Oct<double> v) {
  _mm256_storeu_pd(p, v.lo);
  _mm256_storeu_pd(p + 4, v.hi);
}
// Only the lanes of the mask are read or written.
AVX2_FMA_INLINE Oct<float> maskLoad(const float *p, Mask<float> m) {
  return {_mm256_maskload_ps(p, m.m)};
}
AVX2_FMA_INLINE Oct<double> maskLoad(const double *p, Mask<double> m) {
  return {_mm256_maskload_pd(p, m.lo), _mm256_maskload_pd(p + 4, m.hi)};
}
AVX2_FMA_INLINE void maskStore(float *p, Mask<float> m, Oct<float> v) {
  _mm256_maskstore_ps(p, m.m, v.v);
}
AVX2_FMA_INLINE void maskStore(double *p, Mask<double> m, Oct<double> v) {
  _mm256_maskstore_pd(p, m.lo, v.lo);
  _mm256_maskstore_pd(p + 4, m.hi, v.hi);
}
AVX2_FMA_INLINE Oct<float> broadcast(const float *p) { return {_mm256_broadcast_ss(p)}; }
AVX2_FMA_INLINE Oct<double> broadcast(const double *p) {
  const __m256d v = _mm256_broadcast_sd(p);
  return {v, v};
}
AVX2_FMA_INLINE Oct<float> fmadd(Oct<float> a, Oct<float> b, Oct<float> c) {
  return {_mm256_fmadd_ps(a.v, b.v, c.v)};
}
AVX2_FMA_INLINE Oct<double> fmadd(Oct<double> a, Oct<double> b, Oct<double> c) {
  return {_mm256_fmadd_pd(a.lo, b.lo, c.lo), _mm256_fmadd_pd(a.hi, b.hi, c.hi)};
}
// b in the mask's lanes, a elsewhere.
AVX2_FMA_INLINE Oct<float> select(Oct<float> a, Oct<float> b, Mask<float> m) {
  return {_mm256_blendv_ps(a.v, b.v, _mm256_castsi256_ps(m.m))};
}
AVX2_FMA_INLINE Oct<double> select(Oct<double> a, Oct<double> b, Mask<double> m) {
  return {_mm256_blendv_pd(a.lo, b.lo, _mm256_castsi256_pd(m.lo)),
          _mm256_blendv_pd(a.hi, b.hi, _mm256_castsi256_pd(m.hi))};
}

// ((L0 + L4) + (L2 + L6)) + ((L1 + L5) + (L3 + L7)).
AVX2_FMA_INLINE float laneSum(Oct<float> acc) {
  const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(acc.v), _mm256_extractf128_ps(acc.v, 1));
  const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
  return _mm_cvtss_f32(_mm_add_ss(s2, _mm_movehdup_ps(s2)));
}
AVX2_FMA_INLINE double laneSum(Oct<double> acc) {
  const __m256d s4 = _mm256_add_pd(acc.lo, acc.hi); // L0+L4, L1+L5, L2+L6, L3+L7
  const __m128d s2 = _mm_add_pd(_mm256_castpd256_pd128(s4), _mm256_extractf128_pd(s4, 1));
  return _mm_cvtsd_f64(_mm_add_sd(s2, _mm_unpackhi_pd(s2, s2)));
}

// ---------------------------------------------------------------- the product
// Row i (its diagonal at `row`) over the columns from i to `end`, eight
// aligned columns at a time under masks: its lanes into acc, its mirrors
// into w (w[j] for global column j lies at out[j - f]).
template <class T>
AVX2_FMA_INLINE Oct<T> cornerRow(const T *row, int32_t i, int32_t end, int32_t n, int32_t f,
                                 const T *x, T *out, Oct<T> acc) {
  const Oct<T> xi = broadcast(x + i);
  for (int32_t c = i & ~7; c < end; c += 8) {
    const Mask<T> own = lanesWithin<T>(c, i, n);
    const Mask<T> mirror = lanesWithin<T>(c, i + 1, n);
    // Within own's lanes every address lies in the row; x and w are read
    // only where their lanes are.
    const Oct<T> a = loadAligned(row + (c - i));
    const Oct<T> xv = maskLoad(x + c, own);
    acc = select(acc, fmadd(a, xv, acc), own);
    T *w = out + (c - f);
    const Oct<T> wv = maskLoad(w, mirror);
    maskStore(w, mirror, fmadd(a, xi, wv));
  }
  return acc;
}

// Rows g .. g+R-1 (their diagonals at row[0 .. R-1]).
template <class T, int R>
AVX2_FMA_INLINE void triangleGroup(const T *const *row, int32_t g, int32_t n, int32_t f, const T *x,
                                   T *out) {
  const int32_t corner = (g + R + 7) & ~7; // every row's diagonal lies left of it
  Oct<T> acc[R];
  for (int r = 0; r < R; ++r) acc[r] = zero<T>();
  for (int r = 0; r < R; ++r)
    acc[r] = cornerRow(row[r], g + r, corner < n ? corner : n, n, f, x, out, acc[r]);
  const T *at[R]; // column corner + t of row r at at[r] + t
  Oct<T> xr[R];
  for (int r = 0; r < R; ++r) {
    at[r] = row[r] + (corner - g - r);
    xr[r] = broadcast(x + g + r);
  }
  int32_t c = corner;
  for (; c + 8 <= n; c += 8) {
    // Once a line, the line TRIANGLE_PREFETCH columns ahead in every row of
    // the group (past a row's end harmless: it cannot fault).
    if (TRIANGLE_PREFETCH < T >> 0 && c % LINE_COLUMNS<T> == 0)
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r)
        _mm_prefetch(reinterpret_cast<const char *>(at[r] + (c - corner) + TRIANGLE_PREFETCH<T>),
                     _MM_HINT_T0);
    const Oct<T> xv = loadUnaligned(x + c);
    T *w = out + (c - f);
    Oct<T> wv = loadUnaligned(w);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const Oct<T> a = loadAligned(at[r] + (c - corner));
      acc[r] = fmadd(a, xv, acc[r]);
      wv = fmadd(a, xr[r], wv);
    }
    storeUnaligned(w, wv);
  }
  if (c < n) {
    const Mask<T> within = lanesWithin<T>(c, c, n);
    const Oct<T> xv = maskLoad(x + c, within);
    T *w = out + (c - f);
    Oct<T> wv = maskLoad(w, within);
    for (int r = 0; r < R; ++r) {
      const Oct<T> a = loadAligned(at[r] + (c - corner));
      acc[r] = select(acc[r], fmadd(a, xv, acc[r]), within);
      wv = fmadd(a, xr[r], wv);
    }
    maskStore(w, within, wv);
  }
  for (int r = 0; r < R; ++r) out[g + r - f] = out[g + r - f] + laneSum(acc[r]);
}

} // namespace

template <class T>
AVX2_FMA void mpicg_kernels::prodTriangleVecAvx2(T *out, const TriangleBlockOf<T> *block,
                                                 const T *x) {
  constexpr int32_t GROUP = TRIANGLE_GROUP<T>;
  const int32_t n = block->n;
  const int32_t f = block->first;
  for (int32_t j = f; j < n; ++j) out[j - f] = 0;
  const T *row[GROUP];
  int32_t k = 0;
  for (; k + GROUP <= block->rows; k += GROUP) {
    for (int r = 0; r < GROUP; ++r) row[r] = triangleRow(block, k + r);
    triangleGroup<T, GROUP>(row, f + k, n, f, x, out);
  }
  for (; k < block->rows; ++k) {
    row[0] = triangleRow(block, k);
    triangleGroup<T, 1>(row, f + k, n, f, x, out);
  }
}

AVX2_FMA void mpicg_kernels::prodTriangleColumnsAvx2(float *const *out, const TriangleBlock *block,
                                                     const float *const *x, int32_t count) {
  constexpr int32_t GROUP = TRIANGLE_GROUP<float>;
  const int32_t n = block->n;
  const int32_t f = block->first;
  for (int32_t c = 0; c < count; ++c)
    for (int32_t j = f; j < n; ++j) out[c][j - f] = 0;
  const float *row[GROUP];
  int32_t k = 0;
  for (; k + GROUP <= block->rows; k += GROUP) {
    for (int r = 0; r < GROUP; ++r) row[r] = triangleRow(block, k + r);
    for (int32_t c = 0; c < count; ++c) triangleGroup<float, GROUP>(row, f + k, n, f, x[c], out[c]);
  }
  for (; k < block->rows; ++k) {
    row[0] = triangleRow(block, k);
    for (int32_t c = 0; c < count; ++c) triangleGroup<float, 1>(row, f + k, n, f, x[c], out[c]);
  }
}

template void mpicg_kernels::prodTriangleVecAvx2<float>(float *, const TriangleBlock *,
                                                        const float *);
template void mpicg_kernels::prodTriangleVecAvx2<double>(double *, const TriangleBlockD *,
                                                         const double *);

#endif
