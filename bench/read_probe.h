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

// Every element, row after row, into eight independent accumulators.
__attribute__((target("avx2"))) inline float readProbeRowsAvx2(const Matrix *matrix) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
  float tail = 0;
  const int32_t width = matrix->width;
  for (int32_t i = 0; i < matrix->height; ++i) {
    const float *row = matrix->c[i];
    int32_t j = 0;
    for (; j + 64 <= width; j += 64) {
      s0 = _mm256_add_ps(s0, _mm256_loadu_ps(row + j));
      s1 = _mm256_add_ps(s1, _mm256_loadu_ps(row + j + 8));
      s2 = _mm256_add_ps(s2, _mm256_loadu_ps(row + j + 16));
      s3 = _mm256_add_ps(s3, _mm256_loadu_ps(row + j + 24));
      s4 = _mm256_add_ps(s4, _mm256_loadu_ps(row + j + 32));
      s5 = _mm256_add_ps(s5, _mm256_loadu_ps(row + j + 40));
      s6 = _mm256_add_ps(s6, _mm256_loadu_ps(row + j + 48));
      s7 = _mm256_add_ps(s7, _mm256_loadu_ps(row + j + 56));
    }
    for (; j < width; ++j) tail += row[j];
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)),
                                 _mm256_add_ps(_mm256_add_ps(s4, s5), _mm256_add_ps(s6, s7)));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, s);
  for (const float lane : lanes) tail += lane;
  return tail;
}

// The same sum sixteen rows at a time, eight columns per step: sixteen read
// streams in flight, the access pattern of the row products. Rows past the
// last multiple of sixteen are summed one after the other.
__attribute__((target("avx2"))) inline float readProbeRows16Avx2(const Matrix *matrix) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
  float tail = 0;
  const int32_t width = matrix->width;
  int32_t i = 0;
  for (; i + 16 <= matrix->height; i += 16) {
    const float *const *row = matrix->c + i;
    int32_t j = 0;
    for (; j + 8 <= width; j += 8) {
      s0 = _mm256_add_ps(s0,
                         _mm256_add_ps(_mm256_loadu_ps(row[0] + j), _mm256_loadu_ps(row[8] + j)));
      s1 = _mm256_add_ps(s1,
                         _mm256_add_ps(_mm256_loadu_ps(row[1] + j), _mm256_loadu_ps(row[9] + j)));
      s2 = _mm256_add_ps(s2,
                         _mm256_add_ps(_mm256_loadu_ps(row[2] + j), _mm256_loadu_ps(row[10] + j)));
      s3 = _mm256_add_ps(s3,
                         _mm256_add_ps(_mm256_loadu_ps(row[3] + j), _mm256_loadu_ps(row[11] + j)));
      s4 = _mm256_add_ps(s4,
                         _mm256_add_ps(_mm256_loadu_ps(row[4] + j), _mm256_loadu_ps(row[12] + j)));
      s5 = _mm256_add_ps(s5,
                         _mm256_add_ps(_mm256_loadu_ps(row[5] + j), _mm256_loadu_ps(row[13] + j)));
      s6 = _mm256_add_ps(s6,
                         _mm256_add_ps(_mm256_loadu_ps(row[6] + j), _mm256_loadu_ps(row[14] + j)));
      s7 = _mm256_add_ps(s7,
                         _mm256_add_ps(_mm256_loadu_ps(row[7] + j), _mm256_loadu_ps(row[15] + j)));
    }
    for (int32_t r = 0; r < 16; ++r)
      for (int32_t jj = j; jj < width; ++jj) tail += row[r][jj];
  }
  for (; i < matrix->height; ++i)
    for (int32_t j = 0; j < width; ++j) tail += matrix->c[i][j];
  const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)),
                                 _mm256_add_ps(_mm256_add_ps(s4, s5), _mm256_add_ps(s6, s7)));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, s);
  for (const float lane : lanes) tail += lane;
  return tail;
}

// The sixteen-row sum with what the row products add to it: a software
// prefetch of the line 256 bytes ahead in each of the sixteen rows, once per
// line. Without it a probe is no ceiling: the products prefetch so, and
// beat the plain probes by up to a tenth where every core streams its own
// rows.
__attribute__((target("avx2"))) inline float readProbeRows16PrefetchAvx2(const Matrix *matrix) {
  constexpr int32_t AHEAD = 64; // columns, as the products ask
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
  float tail = 0;
  const int32_t width = matrix->width;
  int32_t i = 0;
  for (; i + 16 <= matrix->height; i += 16) {
    const float *const *row = matrix->c + i;
    int32_t j = 0;
    for (; j + 16 <= width; j += 16) {
      for (int32_t r = 0; r < 16; ++r)
        _mm_prefetch(reinterpret_cast<const char *>(row[r] + j + AHEAD), _MM_HINT_T0);
      for (int32_t h = j; h < j + 16; h += 8) {
        s0 = _mm256_add_ps(s0,
                           _mm256_add_ps(_mm256_loadu_ps(row[0] + h), _mm256_loadu_ps(row[8] + h)));
        s1 = _mm256_add_ps(s1,
                           _mm256_add_ps(_mm256_loadu_ps(row[1] + h), _mm256_loadu_ps(row[9] + h)));
        s2 = _mm256_add_ps(
            s2, _mm256_add_ps(_mm256_loadu_ps(row[2] + h), _mm256_loadu_ps(row[10] + h)));
        s3 = _mm256_add_ps(
            s3, _mm256_add_ps(_mm256_loadu_ps(row[3] + h), _mm256_loadu_ps(row[11] + h)));
        s4 = _mm256_add_ps(
            s4, _mm256_add_ps(_mm256_loadu_ps(row[4] + h), _mm256_loadu_ps(row[12] + h)));
        s5 = _mm256_add_ps(
            s5, _mm256_add_ps(_mm256_loadu_ps(row[5] + h), _mm256_loadu_ps(row[13] + h)));
        s6 = _mm256_add_ps(
            s6, _mm256_add_ps(_mm256_loadu_ps(row[6] + h), _mm256_loadu_ps(row[14] + h)));
        s7 = _mm256_add_ps(
            s7, _mm256_add_ps(_mm256_loadu_ps(row[7] + h), _mm256_loadu_ps(row[15] + h)));
      }
    }
    for (int32_t r = 0; r < 16; ++r)
      for (int32_t jj = j; jj < width; ++jj) tail += row[r][jj];
  }
  for (; i < matrix->height; ++i)
    for (int32_t j = 0; j < width; ++j) tail += matrix->c[i][j];
  const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)),
                                 _mm256_add_ps(_mm256_add_ps(s4, s5), _mm256_add_ps(s6, s7)));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, s);
  for (const float lane : lanes) tail += lane;
  return tail;
}

inline float readProbeRows(const Matrix *matrix) {
  return __builtin_cpu_supports("avx2") ? readProbeRowsAvx2(matrix) : readProbePlain(matrix);
}
inline float readProbeRows16(const Matrix *matrix) {
  return __builtin_cpu_supports("avx2") ? readProbeRows16Avx2(matrix) : readProbePlain(matrix);
}
inline float readProbeRows16Prefetch(const Matrix *matrix) {
  return __builtin_cpu_supports("avx2") ? readProbeRows16PrefetchAvx2(matrix)
                                        : readProbePlain(matrix);
}
#else
inline float readProbeRows(const Matrix *matrix) { return readProbePlain(matrix); }
inline float readProbeRows16(const Matrix *matrix) { return readProbePlain(matrix); }
inline float readProbeRows16Prefetch(const Matrix *matrix) { return readProbePlain(matrix); }
#endif

#endif
