// rhs_of_ones: the row sums of a block.
#include "rhs_of_ones.h"

// Sums each row in double whatever the block's element type, so only the store into b rounds to
// it; a row of width 0 gives 0.
template <class T>
static void rowSums(const MatrixOf<T> *block, VectorOf<T> *b) {
  const int32_t n = block->width;
  for (int32_t i = 0; i < block->height; ++i) {
    const T *row = block->c[i];
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    int32_t j = 0;
    for (; j + 4 <= n; j += 4)
      for (int32_t k = 0; k < 4; ++k) sums[k] += static_cast<double>(row[j + k]);
    // With n = 6, columns 4 and 5 go to sums[0] and sums[1].
    for (; j < n; ++j) sums[j % 4] += static_cast<double>(row[j]);
    b->c[i] = static_cast<T>((sums[0] + sums[1]) + (sums[2] + sums[3]));
  }
}

void rhsOfOnes(const Matrix *block, Vector *b) { rowSums<float>(block, b); }

void rhsOfOnes(const MatrixD *block, VectorD *b) { rowSums<double>(block, b); }
