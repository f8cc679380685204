// Memory read probes over a matrix of separately allocated rows: the rate at
// which one core streams rows that lie where the kernels find them, with no
// dependency chain and no store. The result is returned so that the reads
// cannot be dropped.
#ifndef MPICG_BENCH_READ_PROBE_H
#define MPICG_BENCH_READ_PROBE_H

#include <cstdint>

#include "mathObject.h"

// Without AVX2: eight accumulators in turn, which a compiler may vectorise.
inline float readProbePlain(const Matrix *matrix) {
  float s[8] = {};
  for (int32_t i = 0; i < matrix->height; ++i) {
    const float *row = matrix->c[i];
    for (int32_t j = 0; j < matrix->width; ++j) s[j % 8] += row[j];
  }
  return s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7];
}

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// The eight accumulators' sum, added to what the tails summed.
__attribute__((target("avx2"), always_inline)) inline float foldProbe(const __m256 *s, float tail) {
  const __m256 sum =
      _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s[0], s[1]), _mm256_add_ps(s[2], s[3])),
                    _mm256_add_ps(_mm256_add_ps(s[4], s[5]), _mm256_add_ps(s[6], s[7])));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, sum);
  for (const float lane : lanes) tail += lane;
  return tail;
}

// Every element, row after row, into eight independent accumulators.
__attribute__((target("avx2"))) inline float readProbeRowsAvx2(const Matrix *matrix) {
  __m256 s[8];
  for (__m256 &acc : s) acc = _mm256_setzero_ps();
  float tail = 0;
  const int32_t width = matrix->width;
  for (int32_t i = 0; i < matrix->height; ++i) {
    const float *row = matrix->c[i];
    int32_t j = 0;
    for (; j + 64 <= width; j += 64)
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) s[k] = _mm256_add_ps(s[k], _mm256_loadu_ps(row + j + 8 * k));
    for (; j < width; ++j) tail += row[j];
  }
  return foldProbe(s, tail);
}

// The same sum sixteen rows at a time, eight columns per step: sixteen read
// streams in flight, the access pattern of the row products. Rows past the
// last multiple of sixteen are summed one after the other. With PREFETCH,
// what the row products add to it: a software prefetch of the line 256
// bytes ahead in each of the sixteen rows, once per line. Without it a probe
// is no ceiling: the products prefetch so, and beat the plain probes by up
// to a tenth where every core streams its own rows.
template <bool PREFETCH>
__attribute__((target("avx2"))) inline float readProbeRows16Avx2(const Matrix *matrix) {
  constexpr int32_t AHEAD = 64;               // columns, as the products ask
  constexpr int32_t STEP = PREFETCH ? 16 : 8; // columns between prefetches: a line
  __m256 s[8];
  for (__m256 &acc : s) acc = _mm256_setzero_ps();
  float tail = 0;
  const int32_t width = matrix->width;
  int32_t i = 0;
  for (; i + 16 <= matrix->height; i += 16) {
    const float *const *row = matrix->c + i;
    int32_t j = 0;
    for (; j + STEP <= width; j += STEP) {
      if constexpr (PREFETCH)
        for (int32_t r = 0; r < 16; ++r)
          _mm_prefetch(reinterpret_cast<const char *>(row[r] + j + AHEAD), _MM_HINT_T0);
#pragma GCC unroll 2
      for (int32_t h = j; h < j + STEP; h += 8)
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k)
          s[k] = _mm256_add_ps(
              s[k], _mm256_add_ps(_mm256_loadu_ps(row[k] + h), _mm256_loadu_ps(row[k + 8] + h)));
    }
    for (int32_t r = 0; r < 16; ++r)
      for (int32_t jj = j; jj < width; ++jj) tail += row[r][jj];
  }
  for (; i < matrix->height; ++i)
    for (int32_t j = 0; j < width; ++j) tail += matrix->c[i][j];
  return foldProbe(s, tail);
}

inline float readProbeRows(const Matrix *matrix) {
  return __builtin_cpu_supports("avx2") ? readProbeRowsAvx2(matrix) : readProbePlain(matrix);
}
inline float readProbeRows16(const Matrix *matrix) {
  return __builtin_cpu_supports("avx2") ? readProbeRows16Avx2<false>(matrix)
                                        : readProbePlain(matrix);
}
inline float readProbeRows16Prefetch(const Matrix *matrix) {
  return __builtin_cpu_supports("avx2") ? readProbeRows16Avx2<true>(matrix)
                                        : readProbePlain(matrix);
}
#else
inline float readProbeRows(const Matrix *matrix) { return readProbePlain(matrix); }
inline float readProbeRows16(const Matrix *matrix) { return readProbePlain(matrix); }
inline float readProbeRows16Prefetch(const Matrix *matrix) { return readProbePlain(matrix); }
#endif

#endif
