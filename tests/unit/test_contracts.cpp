// The library's contract at its edges: every call that would read or write
// outside its arrays, or whose result would depend on the kernel path, ends
// with the status of its nearest check instead, on both kernel paths; the
// calls on those edges that are defined give the same bits on both. The
// double kernels share the float kernels' rows.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algebre.h"
#include "capture_stdout.h"
#include "kernel_path.h"
#include "kernel_path_scope.h"
#include "mathObject.h"
#include "refusal_table.h"
#include "same_bits.h"

namespace {

// Operands filled with 1s: rows of 20 so that the fast path takes whole
// blocks of sixteen rows, vectors of 40 for the ranges.
constexpr int32_t N = 20;

Vector *ones(int32_t size) {
  Vector *v = allocateVector(size);
  fillVector(v, 1);
  return v;
}

Matrix *onesMatrix(int32_t height, int32_t width) {
  Matrix *m = allocateMatrix(height, width);
  for (int32_t i = 0; i < height; ++i)
    for (int32_t j = 0; j < width; ++j) m->c[i][j] = 1;
  return m;
}

constexpr Shape SQUARE{N, N};
constexpr Operand VEC{N};
constexpr Operand LONG{2 * N};

// clang-format off
const Refusal REFUSED[] = {
    // {what, {matrix, res, a, b, beg, count, diag}, call, status}
    {"MatVecPNegativeBeg", {SQUARE, VEC, VEC, {}, -1, 2}, PROD_MAT_VEC_P, 1001},
    {"MatVecPPastLastRow", {SQUARE, VEC, VEC, {}, N - 1, 2}, PROD_MAT_VEC_P, 1001},
    {"MatVecPNegativeCount", {SQUARE, VEC, VEC, {}, 0, -1}, PROD_MAT_VEC_P, 1001},
    {"MatVecPRangeEndOverflows", {SQUARE, VEC, VEC, {}, INT32_MAX, 1}, PROD_MAT_VEC_P, 1001},
    // Both wrong: the destination decides.
    {"MatVecPShortDestinationBeforeRange", {SQUARE, {1}, VEC, {}, -1, 2}, PROD_MAT_VEC_P, 1005},
    {"MatVecPIntoItsVector", {SQUARE, ITSELF, VEC, {}, 0, N}, PROD_MAT_VEC_P, 1005},
    {"MatVecPIntoARowOfTheRange", {SQUARE, rowOfMatrix(N - 1, N), VEC, {}, 1, N - 1}, PROD_MAT_VEC_P, 1005},
    {"MatVecPTransposedBeforeAliasing", {SQUARE, ITSELF, {N, 1}, {}, 0, N}, PROD_MAT_VEC_P, 1004},
    {"MatVecIntoItsVector", {SQUARE, ITSELF, VEC}, PROD_MAT_VEC, 1005},
    // Two records over one array, the destination one element on.
    {"MatVecIntoItsVectorShifted", {SQUARE, insideA(1, N), withSpare(N, 1)}, PROD_MAT_VEC, 1005},
    {"MatVecIntoARow", {SQUARE, rowOfMatrix(3, N), VEC}, PROD_MAT_VEC, 1005},
    {"SymPNegativeBeg", {SQUARE, VEC, VEC, {}, -1, 2}, PROD_SYM_MAT_VEC_P, 1001},
    {"SymPPastLastRow", {SQUARE, VEC, VEC, {}, N - 1, 2}, PROD_SYM_MAT_VEC_P, 1001},
    {"SymPRangeEndOverflows", {SQUARE, VEC, VEC, {}, INT32_MAX, 1}, PROD_SYM_MAT_VEC_P, 1001},
    {"SymPIntoItsVector", {SQUARE, ITSELF, VEC, {}, 0, N}, PROD_SYM_MAT_VEC_P, 1005},
    {"SymPIntoARowOfTheRange", {SQUARE, rowOfMatrix(N - 1, N), VEC, {}, 1, N - 1, 1}, PROD_SYM_MAT_VEC_P, 1005},
    // Both wrong: the aliasing decides.
    {"SymPAliasingBeforeBlockColumns", {SQUARE, ITSELF, VEC, {}, 0, 2, N}, PROD_SYM_MAT_VEC_P, 1005},
    {"VecMatIntoItsVector", {SQUARE, ITSELF, {N, 1}}, PROD_VEC_MAT, 1005},
    {"VecMatIntoARow", {SQUARE, rowOfMatrix(0, N), {N, 1}}, PROD_VEC_MAT, 1005},
    {"VecMatNotTransposedBeforeAliasing", {SQUARE, ITSELF, VEC}, PROD_VEC_MAT, 1003},
    {"SumPNegativeBeg", {{}, LONG, LONG, LONG, -1, N}, SUM_VEC_ALPHA_VEC_P, 1006},
    {"SumPPastFirstOperand", {{}, LONG, VEC, LONG, 1, N}, SUM_VEC_ALPHA_VEC_P, 1006},
    {"SumPPastSecondOperand", {{}, LONG, LONG, VEC, 1, N}, SUM_VEC_ALPHA_VEC_P, 1006},
    {"SumPNegativeCount", {{}, LONG, LONG, LONG, 0, -1}, SUM_VEC_ALPHA_VEC_P, 1006},
    {"SumPShortDestinationBeforeRange", {{}, {1}, VEC, VEC, -1, 2}, SUM_VEC_ALPHA_VEC_P, 1005},
    // Writes a[beg+1 ..] as it reads it.
    {"SumPDestinationInsideOperand", {{}, insideA(4, N), LONG, LONG, 3, N}, SUM_VEC_ALPHA_VEC_P, 1005},
    // The destination one element into the second operand's array.
    {"SumDestinationInsideOperand", {{}, insideB(1, N), VEC, withSpare(N, 1)}, SUM_VEC_ALPHA_VEC, 1006},
    {"DotPNegativeBeg", {{}, {}, VEC, VEC, -1, 2}, PROD_VEC_T_VEC_P, 1001},
    {"DotPNegativeCount", {{}, {}, VEC, VEC, 0, -1}, PROD_VEC_T_VEC_P, 1001},
    {"DotPShortFirstOperand", {{}, {}, {N - 1}, VEC, 0, N}, PROD_VEC_T_VEC_P, 1001},
    {"DotPRangeEndOverflows", {{}, {}, VEC, VEC, INT32_MAX, 2}, PROD_VEC_T_VEC_P, 1001},
    {"PrintSystemNoColumn", {{2, 0}, {}, {2}}, PRINT_SYSTEM, 1001},
    {"PrintSystemShortRightHandSide", {{3, 3}, {}, {2}}, PRINT_SYSTEM, 1001},
    {"AllocateNoRowsNegativeWidth", {{0, -1}}, ALLOCATE_MATRIX, 1000},
    {"AllocateRowsNegativeWidth", {{2, -1}}, ALLOCATE_MATRIX, 1000},
    {"AllocateNegativeHeight", {{-1, 0}}, ALLOCATE_MATRIX, 1000},
    // The double kernels on the same edges, with the same statuses.
    {"DoubleMatVecPTransposed", {SQUARE, VEC, {N, 1}, {}, 0, N}, PROD_MAT_VEC_P_D, 1004},
    {"DoubleMatVecPNotTheWidth", {SQUARE, VEC, {N - 1}, {}, 0, N}, PROD_MAT_VEC_P_D, 1001},
    {"DoubleMatVecPNegativeBeg", {SQUARE, VEC, VEC, {}, -1, 2}, PROD_MAT_VEC_P_D, 1001},
    {"DoubleMatVecPRangeEndOverflows", {SQUARE, VEC, VEC, {}, INT32_MAX, 1}, PROD_MAT_VEC_P_D, 1001},
    {"DoubleMatVecPShortDestinationBeforeRange", {SQUARE, {1}, VEC, {}, -1, 2}, PROD_MAT_VEC_P_D, 1005},
    {"DoubleMatVecPIntoItsVector", {SQUARE, ITSELF, VEC, {}, 0, N}, PROD_MAT_VEC_P_D, 1005},
    {"DoubleMatVecPIntoARowOfTheRange", {SQUARE, rowOfMatrix(N - 1, N), VEC, {}, 1, N - 1}, PROD_MAT_VEC_P_D, 1005},
    // A double destination over the float rows it reads.
    {"DoubleOfFloatRowsPIntoARowOfTheRange", {{N, 2 * N}, rowOfMatrix(N - 1, N), LONG, {}, 1, N - 1}, PROD_MAT_VEC_P_FLOAT_ROWS_D, 1005},
    {"DoubleOfFloatRowsPNotTheWidth", {SQUARE, VEC, {N + 1}, {}, 0, N}, PROD_MAT_VEC_P_FLOAT_ROWS_D, 1001},
    {"DoubleSymPPastLastRow", {SQUARE, VEC, VEC, {}, N - 1, 2}, PROD_SYM_MAT_VEC_P_D, 1001},
    {"DoubleSymPAliasingBeforeBlockColumns", {SQUARE, ITSELF, VEC, {}, 0, 2, N}, PROD_SYM_MAT_VEC_P_D, 1005},
    {"DoubleSymPBlockPastTheWidth", {SQUARE, VEC, VEC, {}, 0, 2, N - 1}, PROD_SYM_MAT_VEC_P_D, 1001},
    {"DoubleSumPNegativeBeg", {{}, LONG, LONG, LONG, -1, N}, SUM_VEC_ALPHA_VEC_P_D, 1006},
    {"DoubleSumPPastSecondOperand", {{}, LONG, LONG, VEC, 1, N}, SUM_VEC_ALPHA_VEC_P_D, 1006},
    {"DoubleSumPShortDestinationBeforeRange", {{}, {1}, VEC, VEC, -1, 2}, SUM_VEC_ALPHA_VEC_P_D, 1005},
    {"DoubleSumPDestinationInsideOperand", {{}, insideA(4, N), LONG, LONG, 3, N}, SUM_VEC_ALPHA_VEC_P_D, 1005},
    // Floats into doubles: a destination over the floats is refused even
    // where it starts with them (each double written covers floats read later).
    {"DoubleSumOfFloatsIntoTheFloats", {{}, insideB(0, N), LONG, LONG, 0, N}, SUM_FLOATS_INTO_DOUBLE_P_D, 1005},
    {"DoubleSumOfFloatsPastSecondOperand", {{}, LONG, LONG, VEC, 1, N}, SUM_FLOATS_INTO_DOUBLE_P_D, 1006},
    {"DoubleDotPNegativeCount", {{}, {}, VEC, VEC, 0, -1}, PROD_VEC_T_VEC_P_D, 1001},
    {"DoubleDotPShortFirstOperand", {{}, {}, {N - 1}, VEC, 0, N}, PROD_VEC_T_VEC_P_D, 1001},
    {"DoubleDotPRangeEndOverflows", {{}, {}, VEC, VEC, INT32_MAX, 2}, PROD_VEC_T_VEC_P_D, 1001},
    {"DoubleAllocateNegativeWidth", {{0, -1}}, ALLOCATE_MATRIX_D, 1000},
};
// clang-format on

const char *const PATHS[] = {"auto", "plain"};

class ContractEdge : public RefusalTest {};

} // namespace

// Every call ends with the status of its nearest check, on both paths.
TEST_P(ContractEdge, EndsWithTheStatusOfItsNearestCheck) { expectRefusal(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Refused, ContractEdge,
                         ::testing::ValuesIn(refusalCases(REFUSED, {"auto", "plain"})),
                         refusalCaseName);

// A destination that starts at or before the elements an update reads is
// read ahead of every write: the result is that of the update on copies, and
// the same bits on both paths.
TEST(ContractDefined, UpdatesIntoADestinationStartingAtOrBeforeTheirOperand) {
  for (const char *path : PATHS) {
    PathScope scope(path);
    SCOPED_TRACE(kernelPath());
    for (int32_t beg : {0, 1, 3, 8, 21}) {
      Vector *v = allocateVector(60);
      Vector *w = allocateVector(60);
      for (int32_t i = 0; i < 60; ++i) {
        v->c[i] = std::ldexp(float(i) + 0.3f, i % 7);
        w->c[i] = std::ldexp(float(60 - i) - 0.7f, -(i % 5));
      }
      const std::vector<float> before(v->c, v->c + 60);
      const int32_t count = 37;
      sum_vec_alpha_vec_p(v, v, 0.375f, w, beg, count); // writes v[0 ..], reads v[beg ..]
      for (int32_t i = 0; i < count; ++i)
        ASSERT_EQ(bitsOf(v->c[i]), bitsOf(std::fma(w->c[beg + i], 0.375f, before[beg + i])))
            << "beg " << beg << " element " << i;
      // The whole-vector form through a record that starts before its operand.
      std::memcpy(v->c, before.data(), sizeof(float) * 60);
      Vector operand = Vector{count, v->c + beg, 0};
      Vector res = Vector{count, v->c, 0};
      Vector second = Vector{count, w->c, 0};
      sum_vec_alpha_vec(&res, &operand, -2.0f, &second);
      for (int32_t i = 0; i < count; ++i)
        ASSERT_EQ(bitsOf(v->c[i]), bitsOf(std::fma(w->c[i], -2.0f, before[beg + i])))
            << "beg " << beg << " element " << i;
      freeVector(w);
      freeVector(v);
    }
  }
}

TEST(ContractDefined, EdgesThatStayValid) {
  // A range ending at the last row, and empty ranges anywhere inside.
  Matrix *m = onesMatrix(N, N);
  Vector *x = ones(N);
  Vector *res = allocateVector(N);
  prod_mat_vec_p(res, m, x, N - 1, 1);
  EXPECT_EQ(res->c[0], float(N));
  prod_mat_vec_p(res, m, x, N, 0);
  res->c[0] = 0;
  prod_sym_mat_vec_p(res, m, x, N - 1, 1, N - 1); // and its block at the last column
  EXPECT_EQ(res->c[0], float(N));
  prod_sym_mat_vec_p(res, m, x, N, 0, N);
  EXPECT_EQ(prod_vec_t_vec_p(x, x, N, 0), 0.0f);
  sum_vec_alpha_vec_p(res, x, 1, x, N, 0);
  // No rows and no columns: nothing to print.
  Matrix *empty = allocateMatrix(0, 0);
  Vector *no_b = allocateVector(0);
  const StdoutCapture capture = beginCapture();
  printSystem(empty, no_b);
  EXPECT_EQ(endCapture(capture), "");
  freeVector(no_b);
  freeMatrix(empty);
  freeVector(res);
  freeVector(x);
  freeMatrix(m);
}

// cInt of a value past the int32_t range saturates, of a not-a-number is 0
// (the conversion alone would be undefined).
TEST(ContractDefined, IntegerConversionSaturates) {
  EXPECT_EQ(cInt(3e9f), INT32_MAX);
  EXPECT_EQ(cInt(INFINITY), INT32_MAX);
  EXPECT_EQ(cInt(2147483520.0f), 2147483520);   // the largest float below 2^31
  EXPECT_EQ(cInt(-2147483648.0f), -2147483647); // shifted by 0.00001 toward zero
  EXPECT_EQ(cInt(-2147483904.0f), INT32_MIN);
  EXPECT_EQ(cInt(-3e9f), INT32_MIN);
  EXPECT_EQ(cInt(-INFINITY), INT32_MIN);
  EXPECT_EQ(cInt(NAN), 0);
  EXPECT_EQ(cInt(2.999995f), 3);
}
