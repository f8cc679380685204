// Memory read probes over a matrix of separately allocated rows: the rate at
// which one core streams rows that lie where the kernels find them, with no
// dependency chain and no store, for matrices of floats and of doubles. The
// result is returned so that the reads cannot be dropped.
#ifndef MPICG_BENCH_READ_PROBE_H
#define MPICG_BENCH_READ_PROBE_H

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "mathObject.h"
#include "objects_double.h"

// Without AVX2: eight accumulators in turn, which a compiler may vectorise.
template <class M>
inline double readProbePlain(const M *matrix) {
  using T = std::remove_pointer_t<std::remove_pointer_t<decltype(matrix->c)>>;
  T s[8] = {};
  for (int32_t i = 0; i < matrix->height; ++i) {
    const T *row = matrix->c[i];
    for (int32_t j = 0; j < matrix->width; ++j) s[j % 8] += row[j];
  }
  return double(s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7]);
}

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// The registers of the probes: eight floats or four doubles.
#define PROBE_AVX2 __attribute__((target("avx2"), always_inline)) inline
PROBE_AVX2 __m256 probeZero(float) { return _mm256_setzero_ps(); }
PROBE_AVX2 __m256d probeZero(double) { return _mm256_setzero_pd(); }
PROBE_AVX2 __m256 probeLoad(const float *p) { return _mm256_loadu_ps(p); }
PROBE_AVX2 __m256d probeLoad(const double *p) { return _mm256_loadu_pd(p); }
PROBE_AVX2 __m256 probeAdd(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
PROBE_AVX2 __m256d probeAdd(__m256d a, __m256d b) { return _mm256_add_pd(a, b); }

// The eight accumulators' sum, added to what the tails summed.
template <class R, class T>
PROBE_AVX2 double foldProbe(const R *s, T tail) {
  const R sum = probeAdd(probeAdd(probeAdd(s[0], s[1]), probeAdd(s[2], s[3])),
                         probeAdd(probeAdd(s[4], s[5]), probeAdd(s[6], s[7])));
  alignas(32) T lanes[32 / sizeof(T)];
  std::memcpy(lanes, &sum, sizeof sum);
  for (const T lane : lanes) tail += lane;
  return double(tail);
}

// Every element, row after row, into eight independent accumulators.
template <class M>
__attribute__((target("avx2"))) inline double readProbeRowsAvx2(const M *matrix) {
  using T = std::remove_pointer_t<std::remove_pointer_t<decltype(matrix->c)>>;
  constexpr int32_t LANES = 32 / sizeof(T);
  decltype(probeZero(T())) s[8];
  for (auto &acc : s) acc = probeZero(T());
  T tail = 0;
  const int32_t width = matrix->width;
  for (int32_t i = 0; i < matrix->height; ++i) {
    const T *row = matrix->c[i];
    int32_t j = 0;
    for (; j + 8 * LANES <= width; j += 8 * LANES)
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) s[k] = probeAdd(s[k], probeLoad(row + j + LANES * k));
    for (; j < width; ++j) tail += row[j];
  }
  return foldProbe(s, tail);
}

// The same sum sixteen rows at a time, a register's columns per step:
// sixteen read streams in flight, the access pattern of the row products.
// Rows past the last multiple of sixteen are summed one after the other.
// With PREFETCH, what the row products add to it: a software prefetch of
// the line 256 bytes ahead in each of the sixteen rows, once per line.
// Without it a probe is no ceiling: the products prefetch so, and beat the
// plain probes by up to a tenth where every core streams its own rows.
template <bool PREFETCH, class M>
__attribute__((target("avx2"))) inline double readProbeRows16Avx2(const M *matrix) {
  using T = std::remove_pointer_t<std::remove_pointer_t<decltype(matrix->c)>>;
  constexpr int32_t LANES = 32 / sizeof(T);
  constexpr int32_t AHEAD = 256 / sizeof(T);                  // columns, as the products ask
  constexpr int32_t STEP = PREFETCH ? 64 / sizeof(T) : LANES; // columns between prefetches: a line
  decltype(probeZero(T())) s[8];
  for (auto &acc : s) acc = probeZero(T());
  T tail = 0;
  const int32_t width = matrix->width;
  int32_t i = 0;
  for (; i + 16 <= matrix->height; i += 16) {
    const T *const *row = matrix->c + i;
    int32_t j = 0;
    for (; j + STEP <= width; j += STEP) {
      if constexpr (PREFETCH)
        for (int32_t r = 0; r < 16; ++r)
          _mm_prefetch(reinterpret_cast<const char *>(row[r] + j + AHEAD), _MM_HINT_T0);
#pragma GCC unroll 2
      for (int32_t h = j; h < j + STEP; h += LANES)
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k)
          s[k] = probeAdd(s[k], probeAdd(probeLoad(row[k] + h), probeLoad(row[k + 8] + h)));
    }
    for (int32_t r = 0; r < 16; ++r)
      for (int32_t jj = j; jj < width; ++jj) tail += row[r][jj];
  }
  for (; i < matrix->height; ++i)
    for (int32_t j = 0; j < width; ++j) tail += matrix->c[i][j];
  return foldProbe(s, tail);
}

// Each for a Matrix (floats) or a MatrixD (doubles).
template <class M>
inline double readProbeRows(const M *matrix) {
  return __builtin_cpu_supports("avx2") ? readProbeRowsAvx2(matrix) : readProbePlain(matrix);
}
template <class M>
inline double readProbeRows16(const M *matrix) {
  return __builtin_cpu_supports("avx2") ? readProbeRows16Avx2<false>(matrix)
                                        : readProbePlain(matrix);
}
template <class M>
inline double readProbeRows16Prefetch(const M *matrix) {
  return __builtin_cpu_supports("avx2") ? readProbeRows16Avx2<true>(matrix)
                                        : readProbePlain(matrix);
}
#else
template <class M>
inline double readProbeRows(const M *matrix) {
  return readProbePlain(matrix);
}
template <class M>
inline double readProbeRows16(const M *matrix) {
  return readProbePlain(matrix);
}
template <class M>
inline double readProbeRows16Prefetch(const M *matrix) {
  return readProbePlain(matrix);
}
#endif

#endif
