// triangle_plain: the triangle product one row after another, the plain
// form of the kernel and the oracle of its fast form.
#include <cmath>

#include "triangle_kernels.h"

// Row i (row k of the block, its diagonal at `row`): its own sum and its
// mirrored terms into out.
template <class T>
static void plainRow(T *out, const T *row, int32_t i, int32_t n, int32_t f, const T *x) {
  T lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int32_t j = i; j < n; ++j) lane[j % 8] = std::fma(row[j - i], x[j], lane[j % 8]);
  for (int32_t j = i + 1; j < n; ++j) out[j - f] = std::fma(row[j - i], x[i], out[j - f]);
  const T d =
      ((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7]));
  out[i - f] = out[i - f] + d;
}

template <class T>
void mpicg_kernels::prodTriangleVecPlain(T *out, const TriangleBlockOf<T> *block, const T *x) {
  const int32_t n = block->n;
  const int32_t f = block->first;
  for (int32_t j = f; j < n; ++j) out[j - f] = 0;
  for (int32_t k = 0; k < block->rows; ++k) plainRow(out, triangleRow(block, k), f + k, n, f, x);
}

void mpicg_kernels::prodTriangleColumnsPlain(float *const *out, const TriangleBlock *block,
                                             const float *const *x, int32_t count) {
  const int32_t n = block->n;
  const int32_t f = block->first;
  for (int32_t c = 0; c < count; ++c)
    for (int32_t j = f; j < n; ++j) out[c][j - f] = 0;
  for (int32_t k = 0; k < block->rows; ++k)
    for (int32_t c = 0; c < count; ++c) plainRow(out[c], triangleRow(block, k), f + k, n, f, x[c]);
}

template void mpicg_kernels::prodTriangleVecPlain<float>(float *, const TriangleBlock *,
                                                         const float *);
template void mpicg_kernels::prodTriangleVecPlain<double>(double *, const TriangleBlockD *,
                                                          const double *);
