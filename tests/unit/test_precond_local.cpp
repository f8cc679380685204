// The preconditioners' pieces that need no launcher: the packed Cholesky
// factor and its solves, the exact sums rounded to double, the block
// partition.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dense_cholesky.h"
#include "exact_double.h"
#include "main.h"
#include "preconditioner.h"

namespace {

// ---------------------------------------------------------------- fixtures
// A dense n x n symmetric matrix, row-major, in double.
using Dense = std::vector<double>;

double at(const Dense &a, int32_t n, int32_t i, int32_t j) { return a[(size_t)i * n + j]; }

// G Gᵀ + shift I with G's entries a fixed pseudo-random spread in [-1, 1]:
// symmetric positive definite, condition number set by the shift.
Dense spdMatrix(int32_t n, double shift) {
  std::vector<double> g((size_t)n * n);
  uint32_t state = 12345u + (uint32_t)n;
  for (double &v : g) {
    state = state * 1103515245u + 12345u;
    v = double((state >> 8) & 0xffff) / 32767.5 - 1.0;
  }
  Dense a((size_t)n * n);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) {
      double s = i == j ? shift : 0.0;
      for (int32_t k = 0; k < n; ++k) s += g[(size_t)i * n + k] * g[(size_t)j * n + k];
      a[(size_t)i * n + j] = s;
    }
  return a;
}

std::vector<double> packedLower(const Dense &a, int32_t n) {
  std::vector<double> p(packedSize(n));
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j) p[packedIndex(i, j)] = at(a, n, i, j);
  return p;
}

double maxAbs(const Dense &a) {
  double m = 0.0;
  for (double v : a) m = std::max(m, std::fabs(v));
  return m;
}

// ---------------------------------------------------------------- Cholesky
// L Lᵀ gives A back to within the rounding of n^3/3 double operations, and
// L is lower with a positive diagonal: the Cholesky factor, which is unique.
TEST(PackedCholesky, FactorGivesTheMatrixBack) {
  for (int32_t n : {1, 2, 3, 7, 33}) {
    const Dense a = spdMatrix(n, 0.5);
    std::vector<double> l = packedLower(a, n);
    double pivot = 0.0;
    ASSERT_EQ(choleskyFactorPacked(l.data(), n, &pivot), -1) << "n = " << n;
    double worst = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_GT(l[packedIndex(i, i)], 0.0);
      for (int32_t j = 0; j <= i; ++j) {
        double s = 0.0;
        for (int32_t k = 0; k <= j; ++k) s += l[packedIndex(i, k)] * l[packedIndex(j, k)];
        worst = std::max(worst, std::fabs(s - at(a, n, i, j)));
      }
    }
    EXPECT_LE(worst, 1e-14 * n * maxAbs(a)) << "n = " << n;
  }
}

// The first row whose pivot is not positive is named, with the pivot.
TEST(PackedCholesky, NamesTheFirstPivotThatIsNotPositive) {
  struct Case {
    const char *name;
    Dense a; // 3 x 3
    int32_t row;
    double pivot; // NaN: a NaN pivot
  };
  const Case cases[] = {
      {"negative first diagonal", {-1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, -1.0},
      {"singular at row 1", {4, 2, 0, 2, 1, 0, 0, 0, 1}, 1, 0.0},
      {"indefinite at row 2", {1, 0, 2, 0, 1, 0, 2, 0, 1}, 2, -3.0},
      {"a NaN in row 2", {1, 0, NAN, 0, 1, 0, NAN, 0, 1}, 2, NAN},
      {"an infinite diagonal", {1, 0, 0, 0, INFINITY, 0, 0, 0, 1}, 1, INFINITY},
  };
  for (const Case &c : cases) {
    std::vector<double> l = packedLower(c.a, 3);
    double pivot = 123.0;
    EXPECT_EQ(choleskyFactorPacked(l.data(), 3, &pivot), c.row) << c.name;
    if (std::isnan(c.pivot))
      EXPECT_TRUE(std::isnan(pivot)) << c.name;
    else
      EXPECT_EQ(pivot, c.pivot) << c.name;
  }
}

// Forward then back gives A^-1 b: checked against an x chosen first, on a
// matrix of condition number about 1e4, within cond * n * eps.
TEST(PackedCholesky, SolvesGiveTheSolution) {
  for (int32_t n : {1, 5, 64, 129}) {
    const Dense a = spdMatrix(n, 1e-3 * n);
    std::vector<double> l = packedLower(a, n);
    double pivot = 0.0;
    ASSERT_EQ(choleskyFactorPacked(l.data(), n, &pivot), -1);
    std::vector<double> x_true((size_t)n), x((size_t)n, 0.0);
    for (int32_t i = 0; i < n; ++i) x_true[(size_t)i] = 1.0 + 0.25 * (i % 7) - 0.5 * (i % 3);
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j < n; ++j) x[(size_t)i] += at(a, n, i, j) * x_true[(size_t)j];
    // The forward solve alone: L y = b.
    std::vector<double> y = x;
    forwardSolvePacked(l.data(), n, y.data());
    double worst_forward = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (int32_t k = 0; k <= i; ++k) s += l[packedIndex(i, k)] * y[(size_t)k];
      worst_forward = std::max(worst_forward, std::fabs(s - x[(size_t)i]));
    }
    EXPECT_LE(worst_forward, 1e-13 * n * maxAbs(x)) << "n = " << n;
    backSolvePacked(l.data(), n, y.data());
    double worst = 0.0;
    for (int32_t i = 0; i < n; ++i)
      worst = std::max(worst, std::fabs(y[(size_t)i] - x_true[(size_t)i]));
    EXPECT_LE(worst, 1e4 * n * 2.2e-16 * 4.0) << "n = " << n;
  }
}

// ---------------------------------------------------------------- exact sums to double
// Sums whose value a double holds and a float does not come out exact: a
// tail below float's precision, two such tails, a cancellation that leaves
// only the smallest term, and a negative sum.
TEST(ExactAccToDouble, KeepsWhatAFloatWouldRoundAway) {
  struct Case {
    const char *name;
    std::vector<std::pair<float, float>> terms;
    double value;
  };
  const float t20 = std::ldexp(1.0f, -20), t26 = std::ldexp(1.0f, -26), t15 = std::ldexp(1.0f, -15);
  const float big = std::ldexp(1.0f, 30);
  const Case cases[] = {
      {"1 + 2^-40", {{1.0f, 1.0f}, {t20, t20}}, 1.0 + std::ldexp(1.0, -40)},
      {"1 + 2^-30 + 2^-52",
       {{1.0f, 1.0f}, {t15, t15}, {t26, t26}},
       1.0 + std::ldexp(1.0, -30) + std::ldexp(1.0, -52)},
      {"cancellation", {{big, big}, {t20, t20}, {-big, big}}, std::ldexp(1.0, -40)},
      {"negative", {{-1.0f, 3.0f}, {-t20, t20}}, -3.0 - std::ldexp(1.0, -40)},
      {"zero", {{big, 2.0f}, {-2.0f, big}}, 0.0},
  };
  for (const Case &c : cases) {
    ExactAccumulator acc;
    exact_acc_clear(&acc);
    for (auto [u, v] : c.terms) exact_acc_add(&acc, u, v);
    EXPECT_EQ(exactAccToDouble(&acc), c.value) << c.name;
  }
}

// Beyond what a double holds the result is within one ulp of the exact sum
// (summed in __float128, whose 113 bits hold these terms' sum exactly).
TEST(ExactAccToDouble, WithinOneUlpOfManyTerms) {
  ExactAccumulator acc;
  exact_acc_clear(&acc);
  __float128 exact = 0;
  for (int32_t i = 1; i <= 200; ++i) {
    const float u = 1.0f / (float)i, v = (float)(i % 13) - 6.5f;
    exact_acc_add(&acc, u, v);
    exact += (__float128)u * (__float128)v;
  }
  const double value = exactAccToDouble(&acc);
  const double ulp = std::ldexp(1.0, std::ilogb((double)exact) - 52);
  const __float128 error = (__float128)value - exact;
  EXPECT_TRUE(error <= (__float128)ulp && -error <= (__float128)ulp)
      << "value " << value << ", exact about " << (double)exact;
}

TEST(ExactAccToDouble, NonFiniteSumsStayNonFinite) {
  ExactAccumulator acc;
  exact_acc_clear(&acc);
  exact_acc_add(&acc, INFINITY, 2.0f);
  EXPECT_EQ(exactAccToDouble(&acc), INFINITY);
  exact_acc_add(&acc, -INFINITY, 1.0f);
  EXPECT_TRUE(std::isnan(exactAccToDouble(&acc)));
}

// ---------------------------------------------------------------- block partition
TEST(BlockRowPartition, DealsWholeBlocks) {
  struct Case {
    int32_t n, procs, block;
    std::vector<int32_t> counts;
  };
  const Case cases[] = {
      {10, 3, 4, {4, 4, 2}},    // 3 blocks, the last short
      {10, 4, 4, {4, 4, 2, 0}}, // more processes than blocks
      {37, 3, 8, {16, 16, 5}},  // 5 blocks: two, two, one
      {5, 2, 128, {5, 0}},      // one block shorter than B
      {0, 2, 4, {0, 0}},        // no rows
      {12, 2, 3, {6, 6}},       // blocks that divide evenly
  };
  for (const Case &c : cases) {
    std::vector<int32_t> counts((size_t)c.procs), firsts((size_t)c.procs);
    computeBlockRowPartition(c.n, c.procs, c.block, counts.data(), firsts.data());
    EXPECT_EQ(counts, c.counts) << c.n << " rows, " << c.procs << " processes, B = " << c.block;
    int32_t next = 0;
    for (int32_t q = 0; q < c.procs; ++q) {
      EXPECT_EQ(firsts[(size_t)q], next);
      next += counts[(size_t)q];
    }
  }
}

// Blocks of one row deal the rows as mpicg does.
TEST(BlockRowPartition, BlocksOfOneRowAreMpicgsPartition) {
  for (int32_t n : {1, 7, 100})
    for (int32_t procs : {1, 3, 8}) {
      std::vector<int32_t> counts((size_t)procs), firsts((size_t)procs);
      std::vector<int32_t> mpicg_counts((size_t)procs), mpicg_firsts((size_t)procs);
      computeBlockRowPartition(n, procs, 1, counts.data(), firsts.data());
      computeRowPartition(n, procs, mpicg_counts.data(), mpicg_firsts.data());
      EXPECT_EQ(counts, mpicg_counts) << n << " rows, " << procs << " processes";
      EXPECT_EQ(firsts, mpicg_firsts) << n << " rows, " << procs << " processes";
    }
}

TEST(PreconditionerNames, RoundTrip) {
  for (PreconditionerKind kind : {PRECONDITIONER_NONE, PRECONDITIONER_JACOBI,
                                  PRECONDITIONER_BLOCK_JACOBI, PRECONDITIONER_PIVOTED_CHOLESKY}) {
    PreconditionerKind back = PRECONDITIONER_NONE;
    ASSERT_TRUE(preconditionerFromName(preconditionerName(kind), &back));
    EXPECT_EQ(back, kind);
  }
  PreconditionerKind unchanged = PRECONDITIONER_JACOBI;
  EXPECT_FALSE(preconditionerFromName("Jacobi", &unchanged));
  EXPECT_FALSE(preconditionerFromName("", &unchanged));
  EXPECT_EQ(unchanged, PRECONDITIONER_JACOBI);
  EXPECT_STREQ(preconditionerName(PRECONDITIONER_BLOCK_JACOBI), "block-jacobi");
  EXPECT_STREQ(preconditionerName(PRECONDITIONER_PIVOTED_CHOLESKY), "pivoted-cholesky");
}

} // namespace
