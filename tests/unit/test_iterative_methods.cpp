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
#include "same_bits.h"

namespace {

// A file of expected/, as the program wrote it.
std::string expectedText(const char *name) {
  const std::string path = std::string(MPICG_EXPECTED_DIR) + "/" + name;
  std::string text;
  FILE *file = std::fopen(path.c_str(), "rb");
  EXPECT_NE(file, nullptr) << path;
  if (file == nullptr) return text;
  char chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  std::fclose(file);
  return text;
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

// The trace of (4, 1; 1, 3) x = (1, 2) from x = 0, checked by hand: alpha
// 5/20, then p = (-0.4375, 0.375) and alpha 0.3125/0.859375; the second
// iteration meets the tolerance, is not counted and leaves p as it was.
TEST(GradConj, TwoByTwoTraceConvergesInTwoIterationsCountingOne) {
  const float A[2][2] = {{4, 1}, {1, 3}};
  const float b[2] = {1, 2};
  const float zero[2] = {0, 0};
  System2x2 s = makeSystem(A, b, zero);
  const StdoutCapture capture = beginCapture();
  grad_conj(s.b, s.A, s.x, 0.0001f);
  const std::string trace = endCapture(capture);

  EXPECT_EQ(trace, expectedText("grad_conj_2x2.out"));
  // The solution (1/11, 7/11), to the bit the fused multiply-adds give.
  EXPECT_NEAR(s.x->c[0], 1.0 / 11, 1e-6);
  EXPECT_NEAR(s.x->c[1], 7.0 / 11, 1e-6);
  EXPECT_EQ(bitsOf(s.x->c[0]), 0x3dba2e8bu);
  EXPECT_EQ(bitsOf(s.x->c[1]), 0x3f22e8bau);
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
