// true_residual: each row's product in double, four running sums; on the
// AVX2 path the four sums are the four lanes of one register, the same
// additions in the same order (a product of two floats is exact in double,
// so a fused multiply-add rounds as the plain multiply and add do).
#include "true_residual.h"

#include "kernel_path.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define MPICG_X86_RESIDUAL 1
#else
#define MPICG_X86_RESIDUAL 0
#endif

// Row `row` . x up to the last whole group of four: the four sums.
static void fourSumsPlain(const float *row, const float *xs, int32_t groups, double *s) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (int32_t g = 0; g < groups; ++g) {
    const int32_t j = 4 * g;
    s0 += double(row[j]) * double(xs[j]);
    s1 += double(row[j + 1]) * double(xs[j + 1]);
    s2 += double(row[j + 2]) * double(xs[j + 2]);
    s3 += double(row[j + 3]) * double(xs[j + 3]);
  }
  s[0] = s0;
  s[1] = s1;
  s[2] = s2;
  s[3] = s3;
}

#if MPICG_X86_RESIDUAL
__attribute__((target("avx2,fma"))) static void fourSumsAvx2(const float *row, const float *xs,
                                                             int32_t groups, double *s) {
  __m256d sums = _mm256_setzero_pd();
  for (int32_t g = 0; g < groups; ++g) {
    const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(row + 4 * g));
    const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(xs + 4 * g));
    sums = _mm256_fmadd_pd(a, v, sums);
  }
  _mm256_storeu_pd(s, sums);
}
#endif

double rowResidualInDouble(const float *row, float b, const Vector *x) {
  const int32_t n = x->size;
  const float *xs = x->c;
  const int32_t groups = n / 4;
  double s[4];
#if MPICG_X86_RESIDUAL
  if (fastKernelPath())
    fourSumsAvx2(row, xs, groups, s);
  else
#endif
    fourSumsPlain(row, xs, groups, s);
  for (int32_t j = 4 * groups; j < n; ++j) s[j % 4] += double(row[j]) * double(xs[j]);
  return double(b) - ((s[0] + s[1]) + (s[2] + s[3]));
}

void residualInDouble(Vector *r, const Vector *b, const Matrix *A, const Vector *x, int32_t rows) {
  for (int32_t i = 0; i < rows; ++i) r->c[i] = float(rowResidualInDouble(A->c[i], b->c[i], x));
}
