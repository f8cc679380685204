// Triangle storage: the block's layout, the partition by equal area, the
// triangle product's checks, its order of additions against a dense oracle,
// its fast form against the plain one bit for bit on awkward shapes, and the
// blocks of a partition summed to A x within the rounding bound. The
// product's tests run for floats and doubles alike (typed tests): one
// template serves both, and each must keep the stated order in its own fma.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel_path.h"
#include "kernel_path_scope.h"
#include "mathObject.h"
#include "objects_double.h"
#include "same_bits.h"
#include "triangle_block.h"
#include "triangle_partition.h"
#include "triangle_product.h"

namespace {

// ---------------------------------------------------------------- fixtures
// Full-mantissa values of both signs and several magnitudes, so that a
// change in the order of the additions shows in the low bits: a float, or
// for doubles a float with a second draw below its last bit.
float awkwardFloat() {
  const float magnitude[4] = {1.0f, 1e-3f, 37.0f, 1e4f};
  const int32_t r = drawRandom();
  return (static_cast<float>(r) - 16383.5f) / 777.0f * magnitude[r % 4];
}
template <class T>
T awkwardValue() {
  if constexpr (sizeof(T) == 4) {
    return awkwardFloat();
  } else {
    const double high = awkwardFloat();
    return high + high * std::ldexp(double(drawRandom()) + 0.5, -40);
  }
}

// A dense symmetric n x n matrix, row-major.
template <class T>
std::vector<T> symmetricMatrix(int32_t n) {
  std::vector<T> a(std::size_t(n) * n);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = i; j < n; ++j)
      a[std::size_t(i) * n + j] = a[std::size_t(j) * n + i] = awkwardValue<T>();
  return a;
}

// Rows f .. f+m-1 of `a` from their diagonal on, with every element the
// block holds beyond the stored values (the gaps before rows, the slack
// after the last) a NaN: a kernel that lets one into a result shows it.
template <class T>
void fillBlock(TriangleBlockOf<T> *block, const std::vector<T> &a, int32_t n, int32_t f,
               int32_t m) {
  allocateTriangleBlock(block, n, f, m);
  for (int64_t e = 0; e < block->count; ++e) block->values[std::size_t(e)] = NAN;
  for (int32_t k = 0; k < m; ++k) {
    const int32_t i = f + k;
    for (int32_t j = i; j < n; ++j) triangleRow(block, k)[j - i] = a[std::size_t(i) * n + j];
  }
}

template <class T>
VectorOf<T> *awkwardVector(int32_t n) {
  VectorOf<T> *v = allocateVectorOf<T>(n);
  for (int32_t i = 0; i < n; ++i) v->c[i] = awkwardValue<T>();
  return v;
}

// The order of additions triangle_product.h states, written from the dense
// matrix: a row's stored columns in eight lanes by column, the mirrored terms
// one chain over the block's rows; fma of the element type.
template <class T>
std::vector<T> orderedOracle(const std::vector<T> &a, int32_t n, int32_t f, int32_t m, const T *x) {
  std::vector<T> out(std::size_t(n - f));
  for (int32_t j = f; j < n; ++j) {
    T w = 0;
    for (int32_t k = f; k < f + m && k < j; ++k) w = std::fma(a[std::size_t(k) * n + j], x[k], w);
    if (j < f + m) {
      T lane[8] = {};
      for (int32_t c = j; c < n; ++c)
        lane[c % 8] = std::fma(a[std::size_t(j) * n + c], x[c], lane[c % 8]);
      w = w + (((lane[0] + lane[4]) + (lane[2] + lane[6])) +
               ((lane[1] + lane[5]) + (lane[3] + lane[7])));
    }
    out[std::size_t(j - f)] = w;
  }
  return out;
}

bool fastKernelsHere() {
  PathScope scope("auto");
  return std::strcmp(kernelPath(), "avx2-fma") == 0;
}

// n, first row, rows: one row, fewer columns than a group, a block not a
// multiple of the group of eight, blocks that end at the last row, blocks
// that start off the alignment, and larger ones.
struct Shape {
  int32_t n, f, m;
};
const Shape SHAPES[] = {{1, 0, 1},       {2, 1, 1},        {5, 0, 5},     {7, 3, 4},
                        {8, 0, 8},       {9, 0, 9},        {20, 0, 1},    {20, 19, 1},
                        {37, 5, 13},     {64, 0, 64},      {64, 8, 16},   {100, 91, 9},
                        {100, 3, 0},     {203, 17, 70},    {300, 0, 300}, {333, 7, 241},
                        {1000, 333, 77}, {1029, 1000, 29}, {517, 0, 16}};

template <class T>
class TriangleProductOf : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TriangleProductOf, ElementTypes);

} // namespace

// ---------------------------------------------------------------- storage
TYPED_TEST(TriangleProductOf, BlockRowsLieInOrderWithAlignedColumnsAndNoOverlap) {
  using T = TypeParam;
  for (const Shape &s : SHAPES) {
    SCOPED_TRACE(testing::Message() << "n " << s.n << " f " << s.f << " m " << s.m);
    TriangleBlockOf<T> block;
    allocateTriangleBlock(&block, s.n, s.f, s.m);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.values.get()) % 64, 0u);
    int64_t end = 0;
    int64_t stored = 0;
    for (int32_t k = 0; k < s.m; ++k) {
      const int32_t i = s.f + k;
      const int64_t at = block.offset[std::size_t(k)];
      EXPECT_GE(at, end) << "row " << i << " starts inside the row before";
      EXPECT_LT(at - end, TRIANGLE_ALIGN_COLUMNS) << "row " << i << ": a gap of a whole line";
      // Column j of the row lies at at + j - i: columns 16 apart start lines.
      EXPECT_EQ((at - i) % TRIANGLE_ALIGN_COLUMNS, 0) << "row " << i;
      end = at + (s.n - i);
      stored += s.n - i;
    }
    EXPECT_EQ(block.count, end + TRIANGLE_SLACK);
    EXPECT_EQ(triangleBytes(&block), block.count * int64_t(sizeof(T)));
    EXPECT_EQ(triangleStoredValues(s.n, s.f, s.m), stored);
    for (int64_t e = 0; e < block.count; ++e)
      ASSERT_TRUE(sameBits(block.values[std::size_t(e)], T(0)));
  }
}

TEST(TriangleBlockLayout, RowsOutsideTheMatrixAreRefused) {
  const Shape bad[] = {{10, -1, 2}, {10, 0, -1}, {10, 9, 2}, {0, 0, 1}};
  for (const Shape &s : bad)
    EXPECT_EXIT(
        {
          TriangleBlock block;
          allocateTriangleBlock(&block, s.n, s.f, s.m);
          std::exit(0);
        },
        ::testing::ExitedWithCode(STATUS_DIMENSION % 256), "")
        << "n " << s.n << " f " << s.f << " m " << s.m;
}

// ---------------------------------------------------------------- partition
TEST(TrianglePartition, BlocksCoverTheRowsWithNearlyEqualArea) {
  struct Case {
    int32_t n, procs;
  };
  const Case cases[] = {{1, 1},     {3, 8},     {10, 3},   {16000, 1},
                        {16000, 2}, {16000, 8}, {2001, 7}, {100000, 13}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " on " << c.procs);
    std::vector<int32_t> count(static_cast<std::size_t>(c.procs));
    std::vector<int32_t> first(static_cast<std::size_t>(c.procs));
    computeTrianglePartition(c.n, c.procs, count.data(), first.data());
    const double mean = double(triangleValuesBefore(c.n, c.n)) / c.procs;
    int32_t next = 0;
    for (int32_t q = 0; q < c.procs; ++q) {
      EXPECT_EQ(first[std::size_t(q)], next) << "block " << q << " does not follow the one before";
      EXPECT_GE(count[std::size_t(q)], 0);
      next += count[std::size_t(q)];
      // Each start lies within half a row of its share, so each block's area
      // lies within one row (at most n values) of the mean.
      const double area =
          double(triangleStoredValues(c.n, first[std::size_t(q)], count[std::size_t(q)]));
      EXPECT_LE(std::fabs(area - mean), double(c.n)) << "block " << q;
    }
    EXPECT_EQ(next, c.n);
  }
  // Equal area is not equal rows: at 8 processes the first block has about
  // 1 - sqrt(7/8) of the rows, the last 1/sqrt(8).
  std::vector<int32_t> count(8), first(8);
  computeTrianglePartition(16000, 8, count.data(), first.data());
  EXPECT_NEAR(count[0], 16000 * (1 - std::sqrt(7.0 / 8)), 2);
  EXPECT_NEAR(count[7], 16000 / std::sqrt(8.0), 2);
}

// ---------------------------------------------------------------- checks
namespace {
struct CheckCase {
  const char *what;
  int32_t n, f, m;   // the block
  int32_t xSize, xT; // the vector
  int32_t resSize;
  int status;
};
} // namespace

TYPED_TEST(TriangleProductOf, EachMismatchEndsWithItsStatusInTheDocumentedOrder) {
  using T = TypeParam;
  const CheckCase cases[] = {
      {"transposed operand, all wrong: the orientation decides", 10, 2, 3, 9, 1, 3, 1004},
      {"operand not of order n", 10, 2, 3, 9, 0, 8, 1001},
      {"destination shorter than n - f", 10, 2, 3, 10, 0, 7, 1005},
  };
  for (const CheckCase &c : cases) {
    TriangleBlockOf<T> block;
    allocateTriangleBlock(&block, c.n, c.f, c.m);
    VectorOf<T> *x = allocateVectorOf<T>(c.xSize);
    fillVector(x, T(1));
    x->t = c.xT;
    VectorOf<T> *res = allocateVectorOf<T>(c.resSize);
    EXPECT_EXIT(
        {
          prod_triangle_vec_p(res, &block, x);
          std::exit(0);
        },
        ::testing::ExitedWithCode(c.status % 256), "")
        << c.what;
    freeVector(res);
    freeVector(x);
  }
  // A block whose rows were changed to lie past the matrix; a destination
  // that is the operand or lies in the block's values.
  TriangleBlockOf<T> block;
  allocateTriangleBlock(&block, 10, 2, 3);
  VectorOf<T> *x = allocateVectorOf<T>(10);
  fillVector(x, T(1));
  VectorOf<T> *res = allocateVectorOf<T>(8);
  EXPECT_EXIT(
      {
        block.rows = 9;
        prod_triangle_vec_p(res, &block, x);
        std::exit(0);
      },
      ::testing::ExitedWithCode(STATUS_DIMENSION % 256), "");
  EXPECT_EXIT(
      {
        prod_triangle_vec_p(x, &block, x);
        std::exit(0);
      },
      ::testing::ExitedWithCode(STATUS_DESTINATION % 256), "");
  VectorOf<T> inValues = *res;
  inValues.c = block.values.get() + 4;
  EXPECT_EXIT(
      {
        prod_triangle_vec_p(&inValues, &block, x);
        std::exit(0);
      },
      ::testing::ExitedWithCode(STATUS_DESTINATION % 256), "");
  freeVector(res);
  freeVector(x);
}

// ---------------------------------------------------------------- values
TYPED_TEST(TriangleProductOf, EachPathFollowsTheStatedOrderBitForBit) {
  using T = TypeParam;
  seedRandom(23);
  for (const char *path : {"plain", "auto"}) {
    PathScope scope(path);
    for (const Shape &s : SHAPES) {
      SCOPED_TRACE(testing::Message()
                   << kernelPath() << " n " << s.n << " f " << s.f << " m " << s.m);
      const std::vector<T> a = symmetricMatrix<T>(s.n);
      TriangleBlockOf<T> block;
      fillBlock(&block, a, s.n, s.f, s.m);
      VectorOf<T> *x = awkwardVector<T>(s.n);
      VectorOf<T> *res = allocateVectorOf<T>(s.n - s.f + 1);
      fillVector(res, T(NAN)); // the sums start from 0, not from what is there
      prod_triangle_vec_p(res, &block, x);
      const std::vector<T> expected = orderedOracle(a, s.n, s.f, s.m, x->c);
      for (int32_t j = s.f; j < s.n; ++j)
        ASSERT_TRUE(sameBits(res->c[j - s.f], expected[std::size_t(j - s.f)])) << "row " << j;
      EXPECT_TRUE(std::isnan(res->c[s.n - s.f])) << "wrote past n - f";
      freeVector(res);
      freeVector(x);
    }
  }
}

TYPED_TEST(TriangleProductOf, FastFormMatchesThePlainOneOnLargeBlocks) {
  using T = TypeParam;
  if (!fastKernelsHere()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
  seedRandom(7);
  const Shape large[] = {{2000, 0, 2000}, {2000, 1211, 789}, {1999, 13, 555}};
  for (const Shape &s : large) {
    const std::vector<T> a = symmetricMatrix<T>(s.n);
    TriangleBlockOf<T> block;
    fillBlock(&block, a, s.n, s.f, s.m);
    VectorOf<T> *x = awkwardVector<T>(s.n);
    VectorOf<T> *fast = allocateVectorOf<T>(s.n - s.f);
    VectorOf<T> *plain = allocateVectorOf<T>(s.n - s.f);
    {
      PathScope scope("auto");
      prod_triangle_vec_p(fast, &block, x);
    }
    prod_triangle_vec_p_ref(plain, &block, x);
    for (int32_t j = 0; j < s.n - s.f; ++j)
      ASSERT_TRUE(sameBits(fast->c[j], plain->c[j])) << "n " << s.n << " row " << s.f + j;
    freeVector(plain);
    freeVector(fast);
    freeVector(x);
  }
}

// The blocks of a partition, each block's mirrored sums added to the rows
// after it, give A x within the bound docs/storage.md states: every term of
// row i goes through at most n + P + 3 roundings, so
// |y_i - (A x)_i| <= gamma(n + P + 4) sum_j |a_ij x_j|, gamma(k) = k u / (1 - k u),
// u = 2^-24 for floats and 2^-53 for doubles. The exact sums are taken in
// long double, whose own error (64-bit significand) lies far below the bound.
TYPED_TEST(TriangleProductOf, BlocksOfAPartitionSumToAxWithinTheBound) {
  using T = TypeParam;
  seedRandom(11);
  const int32_t n = 301;
  const std::vector<T> a = symmetricMatrix<T>(n);
  VectorOf<T> *x = awkwardVector<T>(n);
  const int unitRoundoff = sizeof(T) == 4 ? -24 : -53;
  for (int32_t procs : {1, 2, 3, 8}) {
    std::vector<int32_t> count(static_cast<std::size_t>(procs));
    std::vector<int32_t> first(static_cast<std::size_t>(procs));
    computeTrianglePartition(n, procs, count.data(), first.data());
    std::vector<T> y(std::size_t(n), T(0));
    for (int32_t q = 0; q < procs; ++q) {
      const int32_t f = first[std::size_t(q)];
      TriangleBlockOf<T> block;
      fillBlock(&block, a, n, f, count[std::size_t(q)]);
      VectorOf<T> *part = allocateVectorOf<T>(n - f);
      prod_triangle_vec_p(part, &block, x);
      for (int32_t j = f; j < n; ++j) y[std::size_t(j)] = y[std::size_t(j)] + part->c[j - f];
      freeVector(part);
    }
    for (int32_t i = 0; i < n; ++i) {
      long double exact = 0, magnitude = 0;
      for (int32_t j = 0; j < n; ++j) {
        const long double term = (long double)a[std::size_t(i) * n + j] * x->c[j];
        exact += term;
        magnitude += std::fabs(term);
      }
      const long double ku = (n + procs + 4) * std::ldexp(1.0L, unitRoundoff);
      const long double bound = ku / (1 - ku) * magnitude;
      ASSERT_LE(std::fabs((long double)y[std::size_t(i)] - exact), bound)
          << procs << " blocks, row " << i;
    }
  }
  freeVector(x);
}

// ---------------------------------------------------------------- k vectors
// The product of k vectors at once gives every vector the bits of its
// single product, on either path, whatever k, with the sums starting from 0.
TEST(TriangleColumnsProduct, EachVectorHasTheBitsOfItsSingleProduct) {
  seedRandom(31);
  const Shape shapes[] = {{1, 0, 1},   {9, 0, 9},     {37, 5, 13},     {100, 91, 9},
                          {100, 3, 0}, {333, 7, 241}, {2100, 1003, 40}};
  for (const char *path : {"plain", "auto"}) {
    PathScope scope(path);
    for (const Shape &s : shapes)
      for (int32_t count : {1, 3, 8, 16}) {
        SCOPED_TRACE(testing::Message() << kernelPath() << " n " << s.n << " f " << s.f << " m "
                                        << s.m << ", " << count << " vectors");
        const std::vector<float> a = symmetricMatrix<float>(s.n);
        TriangleBlock block;
        fillBlock(&block, a, s.n, s.f, s.m);
        std::vector<Vector *> xs, outs;
        std::vector<const float *> x;
        std::vector<float *> out;
        for (int32_t c = 0; c < count; ++c) {
          xs.push_back(awkwardVector<float>(s.n));
          outs.push_back(allocateVector(s.n - s.f));
          fillVector(outs.back(), NAN);
          x.push_back(xs.back()->c);
          out.push_back(outs.back()->c);
        }
        prod_triangle_columns_p(out.data(), s.n - s.f, &block, x.data(), s.n, count);
        Vector *single = allocateVector(s.n - s.f);
        for (int32_t c = 0; c < count; ++c) {
          prod_triangle_vec_p_ref(single, &block, xs[std::size_t(c)]);
          for (int32_t j = 0; j < s.n - s.f; ++j)
            ASSERT_TRUE(sameBits(out[std::size_t(c)][j], single->c[j]))
                << "vector " << c << ", row " << s.f + j;
        }
        freeVector(single);
        for (Vector *v : xs) freeVector(v);
        for (Vector *v : outs) freeVector(v);
      }
  }
}

TEST(TriangleColumnsProduct, EachMismatchEndsWithItsStatus) {
  struct Case {
    const char *what;
    int32_t xSize, outSize, count, rows;
    int status;
  };
  const Case cases[] = {
      {"a negative count", 10, 8, -1, 3, 1001},
      {"vectors not of order n", 9, 8, 2, 3, 1001},
      {"destinations shorter than n - f", 10, 7, 2, 3, 1005},
      {"rows past the matrix", 10, 8, 2, 9, 1001},
  };
  for (const Case &c : cases) {
    TriangleBlock block;
    allocateTriangleBlock(&block, 10, 2, 3);
    std::vector<float> x(10, 1.0f), out(10, 0.0f);
    const float *xs[2] = {x.data(), x.data()};
    float *outs[2] = {out.data(), out.data()};
    EXPECT_EXIT(
        {
          block.rows = c.rows;
          prod_triangle_columns_p(outs, c.outSize, &block, xs, c.xSize, c.count);
          std::exit(0);
        },
        ::testing::ExitedWithCode(c.status % 256), "")
        << c.what;
  }
}
