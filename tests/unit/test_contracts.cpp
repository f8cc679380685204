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
#include "algebre_double.h"
#include "capture_stdout.h"
#include "kernel_path.h"
#include "kernel_path_scope.h"
#include "mathObject.h"
#include "objects_double.h"
#include "same_bits.h"

namespace {

// Vectors and matrices of the cases, filled with 1s: rows of 20 so that the
// fast path takes whole blocks of sixteen rows, vectors of 40 for the ranges.
// A case's process ends inside the call, so its objects are kept where the
// leak checker sees them still referenced (plain arrays: nothing destroys
// them at exit).
constexpr int32_t N = 20;
Vector *keptVectors[8];
Matrix *keptMatrices[2];
int keptVectorCount = 0;
int keptMatrixCount = 0;

Vector *ones(int32_t size, int32_t t = 0) {
  Vector *v = allocateVector(size);
  fillVector(v, 1);
  v->t = t;
  keptVectors[keptVectorCount++ % 8] = v;
  return v;
}

Matrix *onesMatrix(int32_t height, int32_t width) {
  Matrix *m = allocateMatrix(height, width);
  for (int32_t i = 0; i < height; ++i)
    for (int32_t j = 0; j < width; ++j) m->c[i][j] = 1;
  keptMatrices[keptMatrixCount++ % 2] = m;
  return m;
}

// A vector record over elements another object owns.
Vector viewOf(float *elements, int32_t size, int32_t t = 0) { return Vector{size, elements, t}; }

// The same for the double kernels.
VectorD *keptVectorsD[8];
MatrixD *keptMatricesD[2];
int keptVectorDCount = 0;
int keptMatrixDCount = 0;

VectorD *onesD(int32_t size, int32_t t = 0) {
  VectorD *v = allocateVectorD(size);
  fillVector(v, 1.0);
  v->t = t;
  keptVectorsD[keptVectorDCount++ % 8] = v;
  return v;
}

MatrixD *onesMatrixD(int32_t height, int32_t width) {
  MatrixD *m = allocateMatrixD(height, width);
  for (int32_t i = 0; i < height; ++i)
    for (int32_t j = 0; j < width; ++j) m->c[i][j] = 1;
  keptMatricesD[keptMatrixDCount++ % 2] = m;
  return m;
}

VectorD viewOfD(double *elements, int32_t size, int32_t t = 0) {
  return VectorD{size, elements, t};
}

enum Case {
  MAT_VEC_P_NEGATIVE_BEG,
  MAT_VEC_P_PAST_LAST_ROW,
  MAT_VEC_P_NEGATIVE_COUNT,
  MAT_VEC_P_RANGE_END_OVERFLOWS,
  MAT_VEC_P_SHORT_DESTINATION_BEFORE_RANGE,
  MAT_VEC_P_INTO_ITS_VECTOR,
  MAT_VEC_P_INTO_A_ROW_OF_THE_RANGE,
  MAT_VEC_P_TRANSPOSED_BEFORE_ALIASING,
  MAT_VEC_INTO_ITS_VECTOR,
  MAT_VEC_INTO_ITS_VECTOR_SHIFTED,
  MAT_VEC_INTO_A_ROW,
  SYM_P_NEGATIVE_BEG,
  SYM_P_PAST_LAST_ROW,
  SYM_P_RANGE_END_OVERFLOWS,
  SYM_P_INTO_ITS_VECTOR,
  SYM_P_INTO_A_ROW_OF_THE_RANGE,
  SYM_P_ALIASING_BEFORE_BLOCK_COLUMNS,
  VEC_MAT_INTO_ITS_VECTOR,
  VEC_MAT_INTO_A_ROW,
  VEC_MAT_NOT_TRANSPOSED_BEFORE_ALIASING,
  SUM_P_NEGATIVE_BEG,
  SUM_P_PAST_FIRST_OPERAND,
  SUM_P_PAST_SECOND_OPERAND,
  SUM_P_NEGATIVE_COUNT,
  SUM_P_SHORT_DESTINATION_BEFORE_RANGE,
  SUM_P_DESTINATION_INSIDE_OPERAND,
  SUM_DESTINATION_INSIDE_OPERAND,
  DOT_P_NEGATIVE_BEG,
  DOT_P_NEGATIVE_COUNT,
  DOT_P_SHORT_FIRST_OPERAND,
  DOT_P_RANGE_END_OVERFLOWS,
  PRINT_SYSTEM_NO_COLUMN,
  PRINT_SYSTEM_SHORT_RIGHT_HAND_SIDE,
  ALLOCATE_NO_ROWS_NEGATIVE_WIDTH,
  ALLOCATE_ROWS_NEGATIVE_WIDTH,
  ALLOCATE_NEGATIVE_HEIGHT,
  // The double kernels, on the same edges.
  D_MAT_VEC_P_TRANSPOSED,
  D_MAT_VEC_P_NOT_THE_WIDTH,
  D_MAT_VEC_P_NEGATIVE_BEG,
  D_MAT_VEC_P_RANGE_END_OVERFLOWS,
  D_MAT_VEC_P_SHORT_DESTINATION_BEFORE_RANGE,
  D_MAT_VEC_P_INTO_ITS_VECTOR,
  D_MAT_VEC_P_INTO_A_ROW_OF_THE_RANGE,
  D_FLOAT_ROWS_P_INTO_A_ROW_OF_THE_RANGE,
  D_FLOAT_ROWS_P_NOT_THE_WIDTH,
  D_SYM_P_PAST_LAST_ROW,
  D_SYM_P_ALIASING_BEFORE_BLOCK_COLUMNS,
  D_SYM_P_BLOCK_PAST_THE_WIDTH,
  D_SUM_P_NEGATIVE_BEG,
  D_SUM_P_PAST_SECOND_OPERAND,
  D_SUM_P_SHORT_DESTINATION_BEFORE_RANGE,
  D_SUM_P_DESTINATION_INSIDE_OPERAND,
  D_DOT_P_NEGATIVE_COUNT,
  D_DOT_P_SHORT_FIRST_OPERAND,
  D_DOT_P_RANGE_END_OVERFLOWS,
  D_ALLOCATE_NEGATIVE_WIDTH,
};

struct Refused {
  const char *name;
  Case call;
  int status;
};

// Makes the objects of one case and makes its call, which is to end the
// process.
void callCase(Case call) {
  switch (call) {
    case MAT_VEC_P_NEGATIVE_BEG:
      prod_mat_vec_p(ones(N), onesMatrix(N, N), ones(N), -1, 2);
      break;
    case MAT_VEC_P_PAST_LAST_ROW:
      prod_mat_vec_p(ones(N), onesMatrix(N, N), ones(N), N - 1, 2);
      break;
    case MAT_VEC_P_NEGATIVE_COUNT:
      prod_mat_vec_p(ones(N), onesMatrix(N, N), ones(N), 0, -1);
      break;
    case MAT_VEC_P_RANGE_END_OVERFLOWS:
      prod_mat_vec_p(ones(N), onesMatrix(N, N), ones(N), INT32_MAX, 1);
      break;
    case MAT_VEC_P_SHORT_DESTINATION_BEFORE_RANGE: // both wrong: the destination decides
      prod_mat_vec_p(ones(1), onesMatrix(N, N), ones(N), -1, 2);
      break;
    case MAT_VEC_P_INTO_ITS_VECTOR: {
      Vector *x = ones(N);
      prod_mat_vec_p(x, onesMatrix(N, N), x, 0, N);
      break;
    }
    case MAT_VEC_P_INTO_A_ROW_OF_THE_RANGE: {
      Matrix *m = onesMatrix(N, N);
      Vector row = viewOf(m->c[N - 1], N);
      prod_mat_vec_p(&row, m, ones(N), 1, N - 1);
      break;
    }
    case MAT_VEC_P_TRANSPOSED_BEFORE_ALIASING: {
      Vector *x = ones(N, 1);
      prod_mat_vec_p(x, onesMatrix(N, N), x, 0, N);
      break;
    }
    case MAT_VEC_INTO_ITS_VECTOR: {
      Vector *x = ones(N);
      prod_mat_vec(x, onesMatrix(N, N), x);
      break;
    }
    case MAT_VEC_INTO_ITS_VECTOR_SHIFTED: { // two records over one array
      Vector *storage = ones(N + 1);
      Vector x = viewOf(storage->c, N);
      Vector res = viewOf(storage->c + 1, N);
      prod_mat_vec(&res, onesMatrix(N, N), &x);
      break;
    }
    case MAT_VEC_INTO_A_ROW: {
      Matrix *m = onesMatrix(N, N);
      Vector row = viewOf(m->c[3], N);
      prod_mat_vec(&row, m, ones(N));
      break;
    }
    case SYM_P_NEGATIVE_BEG:
      prod_sym_mat_vec_p(ones(N), onesMatrix(N, N), ones(N), -1, 2, 0);
      break;
    case SYM_P_PAST_LAST_ROW:
      prod_sym_mat_vec_p(ones(N), onesMatrix(N, N), ones(N), N - 1, 2, 0);
      break;
    case SYM_P_RANGE_END_OVERFLOWS:
      prod_sym_mat_vec_p(ones(N), onesMatrix(N, N), ones(N), INT32_MAX, 1, 0);
      break;
    case SYM_P_INTO_ITS_VECTOR: {
      Vector *x = ones(N);
      prod_sym_mat_vec_p(x, onesMatrix(N, N), x, 0, N, 0);
      break;
    }
    case SYM_P_INTO_A_ROW_OF_THE_RANGE: {
      Matrix *m = onesMatrix(N, N);
      Vector row = viewOf(m->c[N - 1], N);
      prod_sym_mat_vec_p(&row, m, ones(N), 1, N - 1, 1);
      break;
    }
    case SYM_P_ALIASING_BEFORE_BLOCK_COLUMNS: { // both wrong: the aliasing decides
      Vector *x = ones(N);
      prod_sym_mat_vec_p(x, onesMatrix(N, N), x, 0, 2, N);
      break;
    }
    case VEC_MAT_INTO_ITS_VECTOR: {
      Vector *x = ones(N, 1);
      prod_vec_mat(x, x, onesMatrix(N, N));
      break;
    }
    case VEC_MAT_INTO_A_ROW: {
      Matrix *m = onesMatrix(N, N);
      Vector row = viewOf(m->c[0], N);
      prod_vec_mat(&row, ones(N, 1), m);
      break;
    }
    case VEC_MAT_NOT_TRANSPOSED_BEFORE_ALIASING: {
      Vector *x = ones(N);
      prod_vec_mat(x, x, onesMatrix(N, N));
      break;
    }
    case SUM_P_NEGATIVE_BEG:
      sum_vec_alpha_vec_p(ones(2 * N), ones(2 * N), 1, ones(2 * N), -1, N);
      break;
    case SUM_P_PAST_FIRST_OPERAND:
      sum_vec_alpha_vec_p(ones(2 * N), ones(N), 1, ones(2 * N), 1, N);
      break;
    case SUM_P_PAST_SECOND_OPERAND:
      sum_vec_alpha_vec_p(ones(2 * N), ones(2 * N), 1, ones(N), 1, N);
      break;
    case SUM_P_NEGATIVE_COUNT:
      sum_vec_alpha_vec_p(ones(2 * N), ones(2 * N), 1, ones(2 * N), 0, -1);
      break;
    case SUM_P_SHORT_DESTINATION_BEFORE_RANGE:
      sum_vec_alpha_vec_p(ones(1), ones(N), 1, ones(N), -1, 2);
      break;
    case SUM_P_DESTINATION_INSIDE_OPERAND: { // writes vector1[beg+1 ..] as it reads it
      Vector *v = ones(2 * N);
      Vector res = viewOf(v->c + 4, N);
      sum_vec_alpha_vec_p(&res, v, 1, ones(2 * N), 3, N);
      break;
    }
    case SUM_DESTINATION_INSIDE_OPERAND: {
      Vector *storage = ones(N + 1);
      Vector operand = viewOf(storage->c, N);
      Vector res = viewOf(storage->c + 1, N);
      sum_vec_alpha_vec(&res, ones(N), 1, &operand);
      break;
    }
    case DOT_P_NEGATIVE_BEG:
      prod_vec_t_vec_p(ones(N), ones(N), -1, 2);
      break;
    case DOT_P_NEGATIVE_COUNT:
      prod_vec_t_vec_p(ones(N), ones(N), 0, -1);
      break;
    case DOT_P_SHORT_FIRST_OPERAND:
      prod_vec_t_vec_p(ones(N - 1), ones(N), 0, N);
      break;
    case DOT_P_RANGE_END_OVERFLOWS:
      prod_vec_t_vec_p(ones(N), ones(N), INT32_MAX, 2);
      break;
    case PRINT_SYSTEM_NO_COLUMN:
      printSystem(onesMatrix(2, 0), ones(2));
      break;
    case PRINT_SYSTEM_SHORT_RIGHT_HAND_SIDE:
      printSystem(onesMatrix(3, 3), ones(2));
      break;
    case ALLOCATE_NO_ROWS_NEGATIVE_WIDTH:
      allocateMatrix(0, -1);
      break;
    case ALLOCATE_ROWS_NEGATIVE_WIDTH:
      allocateMatrix(2, -1);
      break;
    case ALLOCATE_NEGATIVE_HEIGHT:
      allocateMatrix(-1, 0);
      break;
    case D_MAT_VEC_P_TRANSPOSED:
      prod_mat_vec_p(onesD(N), onesMatrixD(N, N), onesD(N, 1), 0, N);
      break;
    case D_MAT_VEC_P_NOT_THE_WIDTH:
      prod_mat_vec_p(onesD(N), onesMatrixD(N, N), onesD(N - 1), 0, N);
      break;
    case D_MAT_VEC_P_NEGATIVE_BEG:
      prod_mat_vec_p(onesD(N), onesMatrixD(N, N), onesD(N), -1, 2);
      break;
    case D_MAT_VEC_P_RANGE_END_OVERFLOWS:
      prod_mat_vec_p(onesD(N), onesMatrixD(N, N), onesD(N), INT32_MAX, 1);
      break;
    case D_MAT_VEC_P_SHORT_DESTINATION_BEFORE_RANGE:
      prod_mat_vec_p(onesD(1), onesMatrixD(N, N), onesD(N), -1, 2);
      break;
    case D_MAT_VEC_P_INTO_ITS_VECTOR: {
      VectorD *x = onesD(N);
      prod_mat_vec_p(x, onesMatrixD(N, N), x, 0, N);
      break;
    }
    case D_MAT_VEC_P_INTO_A_ROW_OF_THE_RANGE: {
      MatrixD *m = onesMatrixD(N, N);
      VectorD row = viewOfD(m->c[N - 1], N);
      prod_mat_vec_p(&row, m, onesD(N), 1, N - 1);
      break;
    }
    case D_FLOAT_ROWS_P_INTO_A_ROW_OF_THE_RANGE: { // a double destination over float rows
      Matrix *m = onesMatrix(N, 2 * N);
      VectorD row = viewOfD(reinterpret_cast<double *>(m->c[N - 1]), N);
      prod_mat_vec_p(&row, m, onesD(2 * N), 1, N - 1);
      break;
    }
    case D_FLOAT_ROWS_P_NOT_THE_WIDTH:
      prod_mat_vec_p(onesD(N), onesMatrix(N, N), onesD(N + 1), 0, N);
      break;
    case D_SYM_P_PAST_LAST_ROW:
      prod_sym_mat_vec_p(onesD(N), onesMatrixD(N, N), onesD(N), N - 1, 2, 0);
      break;
    case D_SYM_P_ALIASING_BEFORE_BLOCK_COLUMNS: {
      VectorD *x = onesD(N);
      prod_sym_mat_vec_p(x, onesMatrixD(N, N), x, 0, 2, N);
      break;
    }
    case D_SYM_P_BLOCK_PAST_THE_WIDTH:
      prod_sym_mat_vec_p(onesD(N), onesMatrixD(N, N), onesD(N), 0, 2, N - 1);
      break;
    case D_SUM_P_NEGATIVE_BEG:
      sum_vec_alpha_vec_p(onesD(2 * N), onesD(2 * N), 1, onesD(2 * N), -1, N);
      break;
    case D_SUM_P_PAST_SECOND_OPERAND:
      sum_vec_alpha_vec_p(onesD(2 * N), onesD(2 * N), 1, onesD(N), 1, N);
      break;
    case D_SUM_P_SHORT_DESTINATION_BEFORE_RANGE:
      sum_vec_alpha_vec_p(onesD(1), onesD(N), 1, onesD(N), -1, 2);
      break;
    case D_SUM_P_DESTINATION_INSIDE_OPERAND: {
      VectorD *v = onesD(2 * N);
      VectorD res = viewOfD(v->c + 4, N);
      sum_vec_alpha_vec_p(&res, v, 1, onesD(2 * N), 3, N);
      break;
    }
    case D_DOT_P_NEGATIVE_COUNT:
      prod_vec_t_vec_p(onesD(N), onesD(N), 0, -1);
      break;
    case D_DOT_P_SHORT_FIRST_OPERAND:
      prod_vec_t_vec_p(onesD(N - 1), onesD(N), 0, N);
      break;
    case D_DOT_P_RANGE_END_OVERFLOWS:
      prod_vec_t_vec_p(onesD(N), onesD(N), INT32_MAX, 2);
      break;
    case D_ALLOCATE_NEGATIVE_WIDTH:
      allocateMatrixD(0, -1);
      break;
  }
}

const Refused REFUSED[] = {
    {"MatVecPNegativeBeg", MAT_VEC_P_NEGATIVE_BEG, 1001},
    {"MatVecPPastLastRow", MAT_VEC_P_PAST_LAST_ROW, 1001},
    {"MatVecPNegativeCount", MAT_VEC_P_NEGATIVE_COUNT, 1001},
    {"MatVecPRangeEndOverflows", MAT_VEC_P_RANGE_END_OVERFLOWS, 1001},
    {"MatVecPShortDestinationBeforeRange", MAT_VEC_P_SHORT_DESTINATION_BEFORE_RANGE, 1005},
    {"MatVecPIntoItsVector", MAT_VEC_P_INTO_ITS_VECTOR, 1005},
    {"MatVecPIntoARowOfTheRange", MAT_VEC_P_INTO_A_ROW_OF_THE_RANGE, 1005},
    {"MatVecPTransposedBeforeAliasing", MAT_VEC_P_TRANSPOSED_BEFORE_ALIASING, 1004},
    {"MatVecIntoItsVector", MAT_VEC_INTO_ITS_VECTOR, 1005},
    {"MatVecIntoItsVectorShifted", MAT_VEC_INTO_ITS_VECTOR_SHIFTED, 1005},
    {"MatVecIntoARow", MAT_VEC_INTO_A_ROW, 1005},
    {"SymPNegativeBeg", SYM_P_NEGATIVE_BEG, 1001},
    {"SymPPastLastRow", SYM_P_PAST_LAST_ROW, 1001},
    {"SymPRangeEndOverflows", SYM_P_RANGE_END_OVERFLOWS, 1001},
    {"SymPIntoItsVector", SYM_P_INTO_ITS_VECTOR, 1005},
    {"SymPIntoARowOfTheRange", SYM_P_INTO_A_ROW_OF_THE_RANGE, 1005},
    {"SymPAliasingBeforeBlockColumns", SYM_P_ALIASING_BEFORE_BLOCK_COLUMNS, 1005},
    {"VecMatIntoItsVector", VEC_MAT_INTO_ITS_VECTOR, 1005},
    {"VecMatIntoARow", VEC_MAT_INTO_A_ROW, 1005},
    {"VecMatNotTransposedBeforeAliasing", VEC_MAT_NOT_TRANSPOSED_BEFORE_ALIASING, 1003},
    {"SumPNegativeBeg", SUM_P_NEGATIVE_BEG, 1006},
    {"SumPPastFirstOperand", SUM_P_PAST_FIRST_OPERAND, 1006},
    {"SumPPastSecondOperand", SUM_P_PAST_SECOND_OPERAND, 1006},
    {"SumPNegativeCount", SUM_P_NEGATIVE_COUNT, 1006},
    {"SumPShortDestinationBeforeRange", SUM_P_SHORT_DESTINATION_BEFORE_RANGE, 1005},
    {"SumPDestinationInsideOperand", SUM_P_DESTINATION_INSIDE_OPERAND, 1005},
    {"SumDestinationInsideOperand", SUM_DESTINATION_INSIDE_OPERAND, 1006},
    {"DotPNegativeBeg", DOT_P_NEGATIVE_BEG, 1001},
    {"DotPNegativeCount", DOT_P_NEGATIVE_COUNT, 1001},
    {"DotPShortFirstOperand", DOT_P_SHORT_FIRST_OPERAND, 1001},
    {"DotPRangeEndOverflows", DOT_P_RANGE_END_OVERFLOWS, 1001},
    {"PrintSystemNoColumn", PRINT_SYSTEM_NO_COLUMN, 1001},
    {"PrintSystemShortRightHandSide", PRINT_SYSTEM_SHORT_RIGHT_HAND_SIDE, 1001},
    {"AllocateNoRowsNegativeWidth", ALLOCATE_NO_ROWS_NEGATIVE_WIDTH, 1000},
    {"AllocateRowsNegativeWidth", ALLOCATE_ROWS_NEGATIVE_WIDTH, 1000},
    {"AllocateNegativeHeight", ALLOCATE_NEGATIVE_HEIGHT, 1000},
    {"DoubleMatVecPTransposed", D_MAT_VEC_P_TRANSPOSED, 1004},
    {"DoubleMatVecPNotTheWidth", D_MAT_VEC_P_NOT_THE_WIDTH, 1001},
    {"DoubleMatVecPNegativeBeg", D_MAT_VEC_P_NEGATIVE_BEG, 1001},
    {"DoubleMatVecPRangeEndOverflows", D_MAT_VEC_P_RANGE_END_OVERFLOWS, 1001},
    {"DoubleMatVecPShortDestinationBeforeRange", D_MAT_VEC_P_SHORT_DESTINATION_BEFORE_RANGE, 1005},
    {"DoubleMatVecPIntoItsVector", D_MAT_VEC_P_INTO_ITS_VECTOR, 1005},
    {"DoubleMatVecPIntoARowOfTheRange", D_MAT_VEC_P_INTO_A_ROW_OF_THE_RANGE, 1005},
    {"DoubleOfFloatRowsPIntoARowOfTheRange", D_FLOAT_ROWS_P_INTO_A_ROW_OF_THE_RANGE, 1005},
    {"DoubleOfFloatRowsPNotTheWidth", D_FLOAT_ROWS_P_NOT_THE_WIDTH, 1001},
    {"DoubleSymPPastLastRow", D_SYM_P_PAST_LAST_ROW, 1001},
    {"DoubleSymPAliasingBeforeBlockColumns", D_SYM_P_ALIASING_BEFORE_BLOCK_COLUMNS, 1005},
    {"DoubleSymPBlockPastTheWidth", D_SYM_P_BLOCK_PAST_THE_WIDTH, 1001},
    {"DoubleSumPNegativeBeg", D_SUM_P_NEGATIVE_BEG, 1006},
    {"DoubleSumPPastSecondOperand", D_SUM_P_PAST_SECOND_OPERAND, 1006},
    {"DoubleSumPShortDestinationBeforeRange", D_SUM_P_SHORT_DESTINATION_BEFORE_RANGE, 1005},
    {"DoubleSumPDestinationInsideOperand", D_SUM_P_DESTINATION_INSIDE_OPERAND, 1005},
    {"DoubleDotPNegativeCount", D_DOT_P_NEGATIVE_COUNT, 1001},
    {"DoubleDotPShortFirstOperand", D_DOT_P_SHORT_FIRST_OPERAND, 1001},
    {"DoubleDotPRangeEndOverflows", D_DOT_P_RANGE_END_OVERFLOWS, 1001},
    {"DoubleAllocateNegativeWidth", D_ALLOCATE_NEGATIVE_WIDTH, 1000},
};

const char *const PATHS[] = {"auto", "plain"};

class ContractEdge : public ::testing::TestWithParam<std::tuple<const char *, Refused>> {};

} // namespace

// The call ends with its status and nothing else: not a crash, not a
// sanitizer's report, not a return.
TEST_P(ContractEdge, EndsWithTheStatusOfItsNearestCheck) {
  const auto &[path, refused] = GetParam();
  PathScope scope(path);
  EXPECT_EXIT(callCase(refused.call), ::testing::ExitedWithCode(refused.status & 0xFF), "")
      << refused.name << " on the " << kernelPath() << " path";
}

INSTANTIATE_TEST_SUITE_P(Refused, ContractEdge,
                         ::testing::Combine(::testing::ValuesIn(PATHS),
                                            ::testing::ValuesIn(REFUSED)),
                         [](const ::testing::TestParamInfo<ContractEdge::ParamType> &info) {
                           return std::string(std::get<1>(info.param).name) + "_" +
                                  std::get<0>(info.param);
                         });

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
