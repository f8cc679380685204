// The verdict's rules (verdict/verdict.h) and the true residual's rows
// (verdict/true_residual.h), without MPI.
#include <cfloat>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_path_scope.h"
#include "mathObject.h"
#include "true_residual.h"
#include "verdict.h"

namespace {

// 2^e |b| lands in [1, 2] for norms over the whole range of double that
// float vectors reach; no scale where there is nothing to scale.
TEST(Verdict, ScaleBringsTheNormOfBToOne) {
  for (const double norm :
       {1.0, 1.5, 1.999, 2.0, 3.0, 26.08, 1.4142135e20, 2.4e-23, 1e-45, double(FLT_MAX) * 4e3}) {
    const int32_t e = rhsScaleExponent(norm * norm);
    const double scaled = std::ldexp(norm, e);
    EXPECT_GE(scaled, 1.0) << norm;
    EXPECT_LE(scaled, 2.0) << norm;
  }
  EXPECT_EQ(rhsScaleExponent(1.0), 0);
  EXPECT_EQ(rhsScaleExponent(16.0), -2);
  EXPECT_EQ(rhsScaleExponent(0.0), 0);
  EXPECT_EQ(rhsScaleExponent(INFINITY), 0);
  EXPECT_EQ(rhsScaleExponent(NAN), 0);
}

// The tolerance strict, the bound of rtol inclusive, the larger bound
// winning, an exact zero meeting any rule, a NaN none.
TEST(Verdict, StoppingRule) {
  SolveSettings settings = MPICG_SETTINGS;
  settings.epsilon = 0.0001f;
  const StoppingRule tolerance = stoppingRule(settings, 4.0);
  EXPECT_TRUE(meetsRule(tolerance, 0.99 * double(0.0001f)));
  EXPECT_FALSE(meetsRule(tolerance, double(0.0001f)));
  EXPECT_FALSE(meetsRule(tolerance, NAN));

  settings.epsilon = 0.0f;
  settings.rtol = 1e-3; // |b| = 2: |r| <= 2e-3
  const StoppingRule relative = stoppingRule(settings, 4.0);
  EXPECT_TRUE(meetsRule(relative, relative.bound2));
  EXPECT_NEAR(relative.bound2, 4e-6, 1e-20);
  EXPECT_FALSE(meetsRule(relative, 4.0001e-6));
  settings.stop_norm2 = 1.0; // a wider bound wins
  EXPECT_TRUE(meetsRule(stoppingRule(settings, 4.0), 0.5));

  settings = MPICG_SETTINGS;
  settings.epsilon = 0.0f;
  EXPECT_TRUE(meetsRule(stoppingRule(settings, 4.0), 0.0)); // --tolerance 0: exact only
  EXPECT_FALSE(meetsRule(stoppingRule(settings, 4.0), 0x1p-1000));
}

// The first replacement goes on; a later one only where it halves the
// true residual's norm (a quarter of its square); a NaN stops.
TEST(Verdict, ReplacementsStopWhenTheyNoLongerHalveTheResidual) {
  EXPECT_FALSE(replacementStagnates(1e10, -1.0, 0.5));
  EXPECT_FALSE(replacementStagnates(0.24, 1.0, 0.5));
  EXPECT_TRUE(replacementStagnates(0.25, 1.0, 0.5));
  EXPECT_TRUE(replacementStagnates(2.0, 1.0, 0.5));
  EXPECT_TRUE(replacementStagnates(NAN, -1.0, 0.5));
  EXPECT_TRUE(replacementStagnates(NAN, 1.0, 0.5));
}

TEST(Verdict, BreakdownKinds) {
  struct Case {
    float pAp;
    BreakdownKind kind;
    const char *name;
  };
  const Case cases[] = {{1.0f, BREAKDOWN_NONE, ""},
                        {FLT_MAX, BREAKDOWN_NONE, ""},
                        {0x1p-149f, BREAKDOWN_NONE, ""},
                        {-1.0f, BREAKDOWN_NEGATIVE, "negative"},
                        {0.0f, BREAKDOWN_ZERO, "zero"},
                        {-0.0f, BREAKDOWN_ZERO, "zero"},
                        {INFINITY, BREAKDOWN_INFINITE, "infinite"},
                        {-INFINITY, BREAKDOWN_INFINITE, "infinite"},
                        {NAN, BREAKDOWN_NOT_A_NUMBER, "not_a_number"}};
  for (const Case &c : cases) {
    EXPECT_EQ(breakdownKind(c.pAp), c.kind) << c.pAp;
    EXPECT_STREQ(breakdownKindName(breakdownKind(c.pAp)), c.name) << c.pAp;
  }
}

// Each component is the float nearest b - A x summed in double, where the
// float row product loses it to cancellation: rows whose terms cancel down
// to a remainder far below their size, lengths around the four running
// sums; the same bits from a block of rows as from the whole matrix, and on
// both kernel paths.
TEST(TrueResidual, EachRowInDoubleRoundedOnce) {
  for (const char *path : {"auto", "plain"})
    for (const int32_t n : {1, 2, 3, 4, 5, 7, 8, 13}) {
      PathScope scope(path);
      SCOPED_TRACE(path);
      Matrix *A = allocateMatrix(n, n);
      Vector *x = allocateVector(n);
      Vector *b = allocateVector(n);
      Vector *r = allocateVector(n);
      // Every bit of the significand set apart: the products need 48 bits and
      // their sums up to 51, which double holds exactly and float does not.
      for (int32_t j = 0; j < n; ++j) x->c[j] = 1.0f + 0x1p-23f * float(2 * j + 1);
      for (int32_t i = 0; i < n; ++i) {
        double exact = 0.0; // exact: at most 13 terms below 2^2 of 48 bits each
        for (int32_t j = 0; j < n; ++j) {
          A->c[i][j] = (i + j) % 2 == 0 ? 3.0f : -3.0f;
          exact += double(A->c[i][j]) * double(x->c[j]);
        }
        b->c[i] = float(exact) + 0x1p-22f; // the residual: 2^-22 beside terms of about 3
      }
      residualInDouble(r, b, A, x, n);
      for (int32_t i = 0; i < n; ++i) {
        double exact = double(b->c[i]);
        for (int32_t j = 0; j < n; ++j) exact -= double(A->c[i][j]) * double(x->c[j]);
        EXPECT_EQ(r->c[i], float(exact)) << "n " << n << " row " << i;
      }
      // The last rows alone: the same bits.
      if (n > 2) {
        Matrix *tail = allocateMatrix(n - 2, n);
        Vector *bTail = allocateVector(n - 2);
        Vector *rTail = allocateVector(n - 2);
        for (int32_t i = 2; i < n; ++i) {
          for (int32_t j = 0; j < n; ++j) tail->c[i - 2][j] = A->c[i][j];
          bTail->c[i - 2] = b->c[i];
        }
        residualInDouble(rTail, bTail, tail, x, n - 2);
        for (int32_t i = 2; i < n; ++i) EXPECT_EQ(rTail->c[i - 2], r->c[i]) << "n " << n;
        freeMatrix(tail);
        freeVector(bTail);
        freeVector(rTail);
      }
      freeMatrix(A);
      freeVector(x);
      freeVector(b);
      freeVector(r);
    }
}

// Rows long enough for rounding in the sums themselves, of both signs and
// many magnitudes: the AVX2 lanes add as the plain sums do, bit for bit.
TEST(TrueResidual, BothPathsGiveTheSameBits) {
  const int32_t rows = 5, n = 1003;
  Matrix *A = allocateMatrix(rows, n);
  Vector *x = allocateVector(n);
  Vector *b = allocateVector(rows);
  Vector *r[2] = {allocateVector(rows), allocateVector(rows)};
  seedRandom(31);
  for (int32_t j = 0; j < n; ++j)
    x->c[j] = std::ldexp(randomValue(2) - 1.0f, int(drawRandom() % 40) - 20);
  for (int32_t i = 0; i < rows; ++i) {
    b->c[i] = randomValue(2) - 1.0f;
    for (int32_t j = 0; j < n; ++j)
      A->c[i][j] = std::ldexp(randomValue(2) - 1.0f, int(drawRandom() % 40) - 20);
  }
  const char *paths[] = {"auto", "plain"};
  for (int k = 0; k < 2; ++k) {
    PathScope scope(paths[k]);
    residualInDouble(r[k], b, A, x, rows);
  }
  for (int32_t i = 0; i < rows; ++i) EXPECT_EQ(r[0]->c[i], r[1]->c[i]) << "row " << i;
  freeMatrix(A);
  freeVector(x);
  freeVector(b);
  freeVector(r[0]);
  freeVector(r[1]);
}

} // namespace
