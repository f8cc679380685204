// Sequential conjugate gradient: the trace byte for byte, the counting of
// steps, the two final lines and the failures it inherits from the kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "iterative_methods.h"
#include "mathObject.h"
#include "capture_stdout.h"

namespace {

std::string printed(const float *v, int n) {
  std::string text;
  char line[128];
  for (int i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "%f \n", static_cast<double>(v[i]));
    text += line;
  }
  return text;
}

// The method on a 2x2 system written out with scalar fused multiply-adds,
// in the kernels' order, producing the trace it should print.
std::string expectedTrace2x2(const float A[2][2], const float b[2], float x[2], float epsilon) {
  auto rowTimes = [&](const float v[2], float out[2]) {
    for (int i = 0; i < 2; ++i) out[i] = std::fma(A[i][1], v[1], std::fma(A[i][0], v[0], 0.0f));
  };
  auto norm = [](const float v[2]) { return std::fma(v[1], v[1], std::fma(v[0], v[0], 0.0f)); };
  std::string text;
  char line[128];
  float Ax[2], r[2], r_next[2], p[2];
  rowTimes(x, Ax);
  for (int i = 0; i < 2; ++i) r[i] = std::fma(Ax[i], -1.0f, b[i]);
  std::memcpy(p, r, sizeof p);
  float norm_r = norm(r);
  int k = 0;
  while (norm_r > epsilon) {
    float column[2]; // p^T A, then (p^T A) p
    for (int i = 0; i < 2; ++i) column[i] = std::fma(A[1][i], p[1], std::fma(A[0][i], p[0], 0.0f));
    const float pAp = std::fma(p[1], column[1], std::fma(p[0], column[0], 0.0f));
    const float alpha = norm_r / pAp;
    std::snprintf(line, sizeof line, "alpha : %f\n", static_cast<double>(alpha));
    text += line;
    for (int i = 0; i < 2; ++i) x[i] = std::fma(p[i], alpha, x[i]);
    text += "x : \n" + printed(x, 2);
    rowTimes(p, Ax);
    text += "Ax : \n" + printed(Ax, 2);
    for (int i = 0; i < 2; ++i) r_next[i] = std::fma(Ax[i], -alpha, r[i]);
    text += "r_next : \n" + printed(r_next, 2);
    const float norm_r_next = norm(r_next);
    if (norm_r_next > epsilon) {
      const float beta = norm_r_next / norm_r;
      std::memcpy(r, r_next, sizeof r);
      for (int i = 0; i < 2; ++i) p[i] = std::fma(p[i], beta, r[i]);
      ++k;
    }
    norm_r = norm_r_next;
    text += "p : \n" + printed(p, 2);
  }
  std::snprintf(line, sizeof line, "Solution found with %d steps.\n", k);
  return text + line;
}

struct System2x2 {
  Matrix *A;
  Vector *b;
  Vector *x;
};

System2x2 makeSystem(const float A[2][2], const float b[2], const float x[2]) {
  System2x2 s{allocateMatrix(2, 2), allocateVector(2), allocateVector(2)};
  for (int i = 0; i < 2; ++i) {
    s.A->c[i][0] = A[i][0];
    s.A->c[i][1] = A[i][1];
    s.b->c[i] = b[i];
    s.x->c[i] = x[i];
  }
  return s;
}

void freeSystem(System2x2 &s) {
  freeVector(s.x);
  freeVector(s.b);
  freeMatrix(s.A);
}

} // namespace

TEST(GradConj, TwoByTwoTraceConvergesInTwoIterationsCountingOne) {
  const float A[2][2] = {{4, 1}, {1, 3}};
  const float b[2] = {1, 2};
  const float zero[2] = {0, 0};
  float x_expected[2] = {0, 0};
  const std::string expected = expectedTrace2x2(A, b, x_expected, 0.0001f);

  System2x2 s = makeSystem(A, b, zero);
  const StdoutCapture capture = beginCapture();
  grad_conj(s.b, s.A, s.x, 0.0001f);
  const std::string trace = endCapture(capture);

  EXPECT_EQ(trace, expected);
  // What the trace must show, independently of the rebuilt text.
  EXPECT_EQ(trace.substr(0, 15), "alpha : 0.25000");
  std::size_t alphas = 0;
  for (std::size_t at = trace.find("alpha : "); at != std::string::npos;
       at = trace.find("alpha : ", at + 1))
    ++alphas;
  EXPECT_EQ(alphas, 2u);
  EXPECT_NE(trace.find("p : \n-0.437500 \n0.375000 \nalpha"), std::string::npos);
  // The last iteration leaves p as it was.
  const std::string tail = "p : \n-0.437500 \n0.375000 \nSolution found with 1 steps.\n";
  ASSERT_GE(trace.size(), tail.size());
  EXPECT_EQ(trace.substr(trace.size() - tail.size()), tail);
  // The solution of (4, 1; 1, 3) x = (1, 2) is (1/11, 7/11).
  EXPECT_NEAR(s.x->c[0], 1.0 / 11, 1e-6);
  EXPECT_NEAR(s.x->c[1], 7.0 / 11, 1e-6);
  EXPECT_EQ(s.x->c[0], x_expected[0]);
  EXPECT_EQ(s.x->c[1], x_expected[1]);
  freeSystem(s);
}

TEST(GradConj, StartAtTheSolutionPrintsOnlyTheFinalLine) {
  const float A[2][2] = {{4, 1}, {1, 3}};
  const float b[2] = {5, 4}; // A (1, 1)
  const float one[2] = {1, 1};
  System2x2 s = makeSystem(A, b, one);
  const StdoutCapture capture = beginCapture();
  grad_conj(s.b, s.A, s.x, 0.0001f);
  EXPECT_EQ(endCapture(capture), "Solution found with 0 steps.\n");
  EXPECT_EQ(s.x->c[0], 1.0f);
  EXPECT_EQ(s.x->c[1], 1.0f);
  freeSystem(s);
}

TEST(GradConj, ResidualEqualToEpsilonStops) {
  // r = b - A x = (0.5, 0): squared norm 0.25, not above an epsilon of 0.25.
  const float A[2][2] = {{1, 0}, {0, 1}};
  const float b[2] = {0.5f, 0};
  const float zero[2] = {0, 0};
  System2x2 s = makeSystem(A, b, zero);
  const StdoutCapture capture = beginCapture();
  grad_conj(s.b, s.A, s.x, 0.25f);
  EXPECT_EQ(endCapture(capture), "Solution found with 0 steps.\n");
  freeSystem(s);
}

// An empty system with a negative epsilon never stops: its squared norm 0 is
// always above -1 and never a NaN (0/0 only reaches alpha and beta, which
// touch no element). So the cap ends it, with the line that has no newline.
TEST(GradConj, StepCapEndsWithTheLineWithoutNewline) {
  Matrix *A = allocateMatrix(0, 0);
  Vector *b = allocateVector(0);
  Vector *x = allocateVector(0);
  const StdoutCapture capture = beginCapture();
  grad_conj(b, A, x, -1.0f);
  const std::string trace = endCapture(capture);
  volatile float zero = 0; // 0/0 as the solver forms it, sign of the NaN included
  char alpha[64];
  std::snprintf(alpha, sizeof alpha, "alpha : %f\n", static_cast<double>(zero / zero));
  const std::string iteration = std::string(alpha) + "x : \nAx : \nr_next : \np : \n";
  const std::string last =
      "Solution has not reached the asked precision : -1.000000 in 1000000 step.";
  ASSERT_EQ(trace.size(), iteration.size() * 1000000 + last.size());
  EXPECT_EQ(trace.substr(0, iteration.size()), iteration);
  EXPECT_EQ(trace.substr(trace.size() - last.size()), last);
  freeVector(x);
  freeVector(b);
  freeMatrix(A);
}

TEST(GradConj, FailsThroughTheKernelsChecks) {
  const float A[2][2] = {{4, 1}, {1, 3}};
  const float b[2] = {1, 2};
  const float zero[2] = {0, 0};
  System2x2 s = makeSystem(A, b, zero);
  s.x->t = 1;
  EXPECT_EXIT(grad_conj(s.b, s.A, s.x, 0.0001f), ::testing::ExitedWithCode(1004 & 0xFF), "");
  s.x->t = 0;
  // A 2x3 matrix: A x and b - A x pass, the quadratic form p^T A p does not.
  Matrix *wide = allocateMatrix(2, 3);
  Vector *x3 = allocateVector(3);
  fillVector(x3, 0);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) wide->c[i][j] = 1;
  EXPECT_EXIT(grad_conj(s.b, wide, x3, 0.0001f), ::testing::ExitedWithCode(1001 & 0xFF), "");
  freeVector(x3);
  freeMatrix(wide);
  freeSystem(s);
}
