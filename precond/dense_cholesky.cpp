// dense_cholesky: the packed Cholesky factor and its solves in fixed order.
#include "dense_cholesky.h"

#include <cmath>

// Factors a packed lower triangle in place and solves with the result. The factor and the forward
// solve take their sums from laneDot over rows; the back solve needs columns of L, so it spreads
// each finished unknown along a packed row instead. Both solves divide by the diagonal, so
// choleskyFactorPacked must have returned -1 first.
double laneDot(const double *u, const double *v, int32_t count) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int32_t k = 0;
  for (; k + 4 <= count; k += 4) {
    s0 = s0 + u[k] * v[k];
    s1 = s1 + u[k + 1] * v[k + 1];
    s2 = s2 + u[k + 2] * v[k + 2];
    s3 = s3 + u[k + 3] * v[k + 3];
  }
  for (; k < count; ++k) s0 = s0 + u[k] * v[k];
  return (s0 + s1) + (s2 + s3);
}

int32_t choleskyFactorPacked(double *a, int32_t n, double *pivot) {
  for (int32_t i = 0; i < n; ++i) {
    double *row_i = a + packedIndex(i, 0);
    for (int32_t j = 0; j < i; ++j) {
      const double *row_j = a + packedIndex(j, 0);
      // Entries before j in both rows are already L's. For rows (4), (2, 5): l_00 = 2, l_10 = 2 /
      // 2 = 1, l_11 = sqrt(5 - 1) = 2.
      row_i[j] = (row_i[j] - laneDot(row_i, row_j, j)) / row_j[j];
    }
    const double s = row_i[i] - laneDot(row_i, row_i, i);
    // Not positive, or not a number: no square root to take.
    if (!(s > 0.0) || !std::isfinite(s)) {
      *pivot = s;
      return i;
    }
    row_i[i] = std::sqrt(s);
  }
  return -1;
}

void forwardSolvePacked(const double *l, int32_t n, double *x) {
  for (int32_t i = 0; i < n; ++i) {
    const double *row_i = l + packedIndex(i, 0);
    x[i] = (x[i] - laneDot(row_i, x, i)) / row_i[i];
  }
}

void backSolvePacked(const double *l, int32_t n, double *x) {
  for (int32_t i = n - 1; i >= 0; --i) {
    const double *row_i = l + packedIndex(i, 0);
    const double xi = x[i] / row_i[i];
    x[i] = xi;
    for (int32_t k = 0; k < i; ++k) x[k] = x[k] - row_i[k] * xi;
  }
}
