// block_plain: the plain form of the k-column row product and its oracle.
// Each row is read once, element by element; element j meets the k values
// X(j, 0 .. k-1) and advances the k running sums, each in increasing j.
#include <cmath>
#include <cstdint>

#include "block_kernels.h"
#include "block_product.h"

namespace mpicg_kernels {

void prodMatBlockPlain(float *Y, const Matrix *matrix, const float *X, int32_t k, int32_t beg,
                       int32_t nbLigne) {
  const int32_t width = matrix->width;
  for (int32_t i = 0; i < nbLigne; ++i) {
    const float *row = matrix->c[beg + i];
    float *y = Y + int64_t(i) * k;
    for (int32_t c = 0; c < k; ++c) y[c] = 0;
    for (int32_t j = 0; j < width; ++j) {
      const float a = row[j];
      const float *x = X + int64_t(j) * k;
      for (int32_t c = 0; c < k; ++c) y[c] = std::fma(a, x[c], y[c]);
    }
  }
}

} // namespace mpicg_kernels

void prod_mat_block_p_ref(VectorBlock *Y, const Matrix *matrix, const VectorBlock *X, int32_t beg,
                          int32_t nbLigne) {
  mpicg_kernels::prodMatBlockPlain(Y->c, matrix, X->c, X->count, beg, nbLigne);
}
