// The true residual of k columns at once: every column the bits of
// residualInDouble on that column alone, on every kernel path (the 512-bit
// form, the 256-bit one, the plain loop), over the
// shapes the fast forms split on (register blocks of 4 rows and 3 columns
// or 4 pairs of columns,
// panels of 32 rows, tiles of 512 columns, groups of 4).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "block_residual.h"
#include "kernel_path.h"
#include "kernel_path_scope.h"
#include "mathObject.h"
#include "same_bits.h"
#include "true_residual.h"
#include "vector_block.h"

namespace {

// Full-mantissa values of both signs and many magnitudes: a change in the
// order of the double sums shows in the rounded float.
float awkwardValue() {
  const float magnitude[4] = {1.0f, 1e-3f, 37.0f, 1e4f};
  const int32_t r = drawRandom();
  return (static_cast<float>(r) - 16383.5f) / 777.0f * magnitude[r % 4];
}

} // namespace

TEST(BlockResidual, EveryColumnHasTheBitsOfItsResidualAlone) {
  seedRandom(31);
  for (const char *path : {"auto", "avx2", "plain"}) {
    PathScope scope(path);
    for (int32_t rows : {0, 1, 3, 4, 7, 33, 38})
      for (int32_t n : {1, 3, 4, 9, 515, 1030})
        for (int32_t k : {1, 2, 3, 4, 5, 7, 16}) {
          SCOPED_TRACE(testing::Message() << kernelPath() << " " << rows << "x" << n << " k " << k);
          Matrix *A = allocateMatrix(rows, n);
          for (int32_t i = 0; i < rows; ++i)
            for (int32_t j = 0; j < n; ++j) A->c[i][j] = awkwardValue();
          VectorBlock *x = allocateVectorBlock(n, k);
          for (int32_t q = 0; q < n * k; ++q) x->c[q] = awkwardValue();
          std::vector<Vector *> b(k), r(k);
          for (int32_t c = 0; c < k; ++c) {
            b[c] = allocateVector(rows);
            r[c] = allocateVector(rows);
            for (int32_t i = 0; i < rows; ++i) b[c]->c[i] = awkwardValue() * 1e3f;
            fillVector(r[c], NAN);
          }
          residualsInDouble(r.data(), b.data(), A, x, rows);
          Vector *column = allocateVector(n);
          Vector *alone = allocateVector(rows);
          for (int32_t c = 0; c < k; ++c) {
            getBlockColumn(column, x, c, n);
            residualInDouble(alone, b[c], A, column, rows);
            for (int32_t i = 0; i < rows; ++i)
              ASSERT_EQ(bitsOf(r[c]->c[i]), bitsOf(alone->c[i])) << "row " << i << " column " << c;
          }
          // In place: r the same vectors as b.
          residualsInDouble(b.data(), b.data(), A, x, rows);
          for (int32_t c = 0; c < k; ++c)
            for (int32_t i = 0; i < rows; ++i)
              ASSERT_EQ(bitsOf(b[c]->c[i]), bitsOf(r[c]->c[i])) << "in place, row " << i;
          freeVector(alone);
          freeVector(column);
          for (int32_t c = 0; c < k; ++c) {
            freeVector(b[c]);
            freeVector(r[c]);
          }
          freeVectorBlock(x);
          freeMatrix(A);
        }
  }
}
