// triangle_avx2: the AVX2+FMA form of the triangle product, on x86 only.
// The function carries the target itself and runs only where
// fastKernelPath() has found both extensions.
//
// Rows go by groups of TRIANGLE_GROUP (the last ones one by one). A group's
// rows are read once, side by side, eight columns at a time: each element
// feeds its row's lane (its column modulo 8, as in the plain loop) and,
// times x at its row, the running mirrored sum of its column, the group's
// rows in increasing order. The columns left of the first multiple of 8 past
// the group's last diagonal (the group's corner) are taken row by row under
// masks first, so that each column's mirrored chain meets the rows in
// increasing order and each lane its columns in increasing order, as in the
// plain loop of triangle_plain.cpp.
#include "triangle_kernels.h"

#if MPICG_X86_KERNELS

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#define AVX2_FMA __attribute__((target("avx2,fma")))
#define AVX2_FMA_INLINE AVX2_FMA __attribute__((always_inline)) inline

// Six rows a group: their lanes and their x values (12 registers), with x's
// and w's eight columns and the element read, fill the 16 AVX2 registers
// without a spill. Measured side by side, one kernel after the other on the
// same blocks (the n = 16000 and 2000 partitions' blocks run at once, one
// process a core, load 7 to 12): 6 rows took 0.86 to 0.93 of the time of 8 in
// the cache (n = 2000 and 4000, P = 1 to 4) and 0.78 to 0.93 from memory
// (n = 16000, P = 4 and 8, the slowest block); 5 and 7 lay between, 12 was
// slower than 8 by half. The grouping leaves the order of additions, and so
// the bits, as they are.
#ifndef TRIANGLE_GROUP_ROWS
#define TRIANGLE_GROUP_ROWS 6
#endif
constexpr int32_t TRIANGLE_GROUP = TRIANGLE_GROUP_ROWS;
// How far ahead each row of a group is prefetched, in columns. Measured at
// n = 16000 on one process, side by side on a loaded machine (ratios to the
// full read bound, two rounds): none 0.57 and 0.53, 128 columns 0.54 and
// 0.53, 256 columns 0.50 and 0.50, 512 columns 0.50 and 0.54; 64 columns
// (the row products' distance) was the slowest, 0.62 to 1.0. Built with
// -DTRIANGLE_PREFETCH_COLUMNS=0 there is none.
#ifndef TRIANGLE_PREFETCH_COLUMNS
#define TRIANGLE_PREFETCH_COLUMNS 256
#endif
constexpr int32_t TRIANGLE_PREFETCH = TRIANGLE_PREFETCH_COLUMNS;

// Lanes l with lo <= c + l < hi all ones.
AVX2_FMA_INLINE static __m256i lanesWithin(int32_t c, int32_t lo, int32_t hi) {
  const __m256i column =
      _mm256_add_epi32(_mm256_set1_epi32(c), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i fromLo = _mm256_cmpgt_epi32(column, _mm256_set1_epi32(lo - 1));
  const __m256i belowHi = _mm256_cmpgt_epi32(_mm256_set1_epi32(hi), column);
  return _mm256_and_si256(fromLo, belowHi);
}

// ((L0 + L4) + (L2 + L6)) + ((L1 + L5) + (L3 + L7)).
AVX2_FMA_INLINE static float laneSum(__m256 acc) {
  const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
  return _mm_cvtss_f32(_mm_add_ss(s2, _mm_movehdup_ps(s2)));
}

// Row i (its diagonal at `row`) over the columns from i to `end`, eight
// aligned columns at a time under masks: its lanes into acc, its mirrors
// into w (w[j] for global column j lies at out[j - f]).
AVX2_FMA_INLINE static __m256 cornerRow(const float *row, int32_t i, int32_t end, int32_t n,
                                        int32_t f, const float *x, float *out, __m256 acc) {
  const __m256 xi = _mm256_broadcast_ss(x + i);
  for (int32_t c = i & ~7; c < end; c += 8) {
    const __m256i own = lanesWithin(c, i, n);
    const __m256i mirror = lanesWithin(c, i + 1, n);
    // Within own's lanes every address lies in the row; x and w are read
    // only where their lanes are.
    const __m256 a = _mm256_load_ps(row + (c - i));
    const __m256 xv = _mm256_maskload_ps(x + c, own);
    acc = _mm256_blendv_ps(acc, _mm256_fmadd_ps(a, xv, acc), _mm256_castsi256_ps(own));
    float *w = out + (c - f);
    const __m256 wv = _mm256_maskload_ps(w, mirror);
    _mm256_maskstore_ps(w, mirror, _mm256_fmadd_ps(a, xi, wv));
  }
  return acc;
}

// Rows g .. g+R-1 (their diagonals at row[0 .. R-1]).
template <int R>
AVX2_FMA_INLINE static void triangleGroup(const float *const *row, int32_t g, int32_t n, int32_t f,
                                          const float *x, float *out) {
  const int32_t corner = (g + R + 7) & ~7; // every row's diagonal lies left of it
  __m256 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
  for (int r = 0; r < R; ++r)
    acc[r] = cornerRow(row[r], g + r, corner < n ? corner : n, n, f, x, out, acc[r]);
  const float *at[R]; // column corner + t of row r at at[r] + t
  __m256 xr[R];
  for (int r = 0; r < R; ++r) {
    at[r] = row[r] + (corner - g - r);
    xr[r] = _mm256_broadcast_ss(x + g + r);
  }
  int32_t c = corner;
  for (; c + 8 <= n; c += 8) {
    // Once a line (16 columns), the line TRIANGLE_PREFETCH columns ahead in
    // every row of the group (past a row's end harmless: it cannot fault).
    if (TRIANGLE_PREFETCH > 0 && c % 16 == 0)
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r)
        _mm_prefetch(reinterpret_cast<const char *>(at[r] + (c - corner) + TRIANGLE_PREFETCH),
                     _MM_HINT_T0);
    const __m256 xv = _mm256_loadu_ps(x + c);
    float *w = out + (c - f);
    __m256 wv = _mm256_loadu_ps(w);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 a = _mm256_load_ps(at[r] + (c - corner));
      acc[r] = _mm256_fmadd_ps(a, xv, acc[r]);
      wv = _mm256_fmadd_ps(a, xr[r], wv);
    }
    _mm256_storeu_ps(w, wv);
  }
  if (c < n) {
    const __m256i within = lanesWithin(c, c, n);
    const __m256 keep = _mm256_castsi256_ps(within);
    const __m256 xv = _mm256_maskload_ps(x + c, within);
    float *w = out + (c - f);
    __m256 wv = _mm256_maskload_ps(w, within);
    for (int r = 0; r < R; ++r) {
      const __m256 a = _mm256_load_ps(at[r] + (c - corner));
      acc[r] = _mm256_blendv_ps(acc[r], _mm256_fmadd_ps(a, xv, acc[r]), keep);
      wv = _mm256_fmadd_ps(a, xr[r], wv);
    }
    _mm256_maskstore_ps(w, within, wv);
  }
  for (int r = 0; r < R; ++r) out[g + r - f] = out[g + r - f] + laneSum(acc[r]);
}

AVX2_FMA void mpicg_kernels::prodTriangleVecAvx2(float *out, const TriangleBlock *block,
                                                 const float *x) {
  const int32_t n = block->n;
  const int32_t f = block->first;
  for (int32_t j = f; j < n; ++j) out[j - f] = 0;
  const float *row[TRIANGLE_GROUP];
  int32_t k = 0;
  for (; k + TRIANGLE_GROUP <= block->rows; k += TRIANGLE_GROUP) {
    for (int r = 0; r < TRIANGLE_GROUP; ++r) row[r] = triangleRow(block, k + r);
    triangleGroup<TRIANGLE_GROUP>(row, f + k, n, f, x, out);
  }
  for (; k < block->rows; ++k) {
    row[0] = triangleRow(block, k);
    triangleGroup<1>(row, f + k, n, f, x, out);
  }
}

#endif
