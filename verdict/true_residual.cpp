// true_residual: each row's product in double, four running sums.
#include "true_residual.h"

void residualInDouble(Vector *r, const Vector *b, const Matrix *A, const Vector *x, int32_t rows) {
  const int32_t n = x->size;
  const float *xs = x->c;
  for (int32_t i = 0; i < rows; ++i) {
    const float *row = A->c[i];
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int32_t j = 0;
    for (; j + 4 <= n; j += 4) {
      s0 += double(row[j]) * double(xs[j]);
      s1 += double(row[j + 1]) * double(xs[j + 1]);
      s2 += double(row[j + 2]) * double(xs[j + 2]);
      s3 += double(row[j + 3]) * double(xs[j + 3]);
    }
    if (j < n) s0 += double(row[j]) * double(xs[j]);
    if (j + 1 < n) s1 += double(row[j + 1]) * double(xs[j + 1]);
    if (j + 2 < n) s2 += double(row[j + 2]) * double(xs[j + 2]);
    r->c[i] = float(double(b->c[i]) - ((s0 + s1) + (s2 + s3)));
  }
}
