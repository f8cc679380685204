// The k-column row product, in float, in double and in double on a float
// matrix: every column the bits of the single product of its vector alone,
// on both kernel paths, over the shapes the fast form splits on; its
// refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "block_product.h"
#include "kernel_path.h"
#include "kernel_path_scope.h"
#include "mathObject.h"
#include "objects_double.h"
#include "reference.h"
#include "same_bits.h"
#include "vector_block.h"

namespace {

// Full-mantissa values of both signs and several magnitudes: any change in
// the order or rounding of a chain shows in the low bits.
float awkwardValue() {
  const float magnitude[4] = {1.0f, 1e-3f, 37.0f, 1e4f};
  const int32_t r = drawRandom();
  return (static_cast<float>(r) - 16383.5f) / 777.0f * magnitude[r % 4];
}

// In double, values whose mantissas go past a float's.
template <class T>
T awkward() {
  if constexpr (std::is_same_v<T, float>) return awkwardValue();
  const double scale = awkwardValue();
  return scale * (1.0 + double(awkwardValue()) * 1e-9);
}

// Rows allocated one by one, or at odd element offsets in one buffer.
template <class T = float>
struct Rows {
  MatrixOf<T> *owned;
  MatrixOf<T> view;
  std::vector<T *> pointers;
  std::vector<T> storage;
};

template <class T>
void makeRows(Rows<T> &rows, int32_t height, int32_t width, bool unaligned) {
  rows.owned = allocateMatrixOf<T>(height, width);
  for (int32_t i = 0; i < height; ++i)
    for (int32_t j = 0; j < width; ++j) rows.owned->c[i][j] = awkward<T>();
  rows.view = *rows.owned;
  if (!unaligned) return;
  const int32_t stride = width + 3;
  rows.storage.assign(std::size_t(height) * stride + 1, 0);
  rows.pointers.resize(height);
  for (int32_t i = 0; i < height; ++i) {
    rows.pointers[i] = rows.storage.data() + std::size_t(i) * stride + 1;
    if (width > 0) std::memcpy(rows.pointers[i], rows.owned->c[i], std::size_t(width) * sizeof(T));
  }
  rows.view.c = rows.pointers.data();
}

// The row counts around the groups of the fast form (6, 8, 12 and 16 rows),
// the widths around its steps of 4 and 16 columns, and every k from 1 to 16
// with spans of sixteen beyond.
const int32_t HEIGHTS[] = {0, 1, 5, 7, 8, 13, 17, 26};
const int32_t WIDTHS[] = {0, 1, 3, 4, 21, 67};
const int32_t COUNTS[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 15, 16, 17, 20, 24, 31, 33};

// The vectors' element type T and the matrix's A.
template <class V, class M = V>
struct Elements {
  using T = V;
  using A = M;
};

// The row product and the single product, in float, in double, and of a
// float matrix by double vectors.
template <class E>
class BlockProductOf : public ::testing::Test {};
using ElementTypes = ::testing::Types<Elements<float>, Elements<double>, Elements<double, float>>;
TYPED_TEST_SUITE(BlockProductOf, ElementTypes);

} // namespace

TYPED_TEST(BlockProductOf, EveryColumnHasTheBitsOfItsSingleProduct) {
  using T = typename TypeParam::T;
  using A = typename TypeParam::A;
  seedRandom(77);
  for (const char *path : {"auto", "avx2", "plain"}) {
    PathScope scope(path);
    for (bool unaligned : {false, true})
      for (int32_t height : HEIGHTS)
        for (int32_t width : WIDTHS)
          for (int32_t k : COUNTS) {
            Rows<A> rows;
            makeRows(rows, height, width, unaligned);
            VectorBlockOf<T> *X = allocateVectorBlockOf<T>(width, k);
            for (int32_t q = 0; q < width * k; ++q) X->c[q] = awkward<T>();
            // One row more than the range: it must stay as it was.
            VectorBlockOf<T> *Y = allocateVectorBlockOf<T>(height + 1, k);
            VectorOf<T> *column = allocateVectorOf<T>(width);
            VectorOf<T> *single = allocateVectorOf<T>(height);
            for (int32_t beg : {0, 1}) {
              if (beg > height) continue;
              const int32_t count = height - beg;
              SCOPED_TRACE(testing::Message()
                           << kernelPath() << " " << height << "x" << width << " k " << k << " beg "
                           << beg << (unaligned ? " unaligned" : ""));
              // The sums start from 0, not from what is there.
              for (int32_t q = 0; q < (height + 1) * k; ++q) Y->c[q] = NAN;
              prod_mat_block_p(Y, &rows.view, X, beg, count);
              for (int32_t c = 0; c < k; ++c) {
                getBlockColumn(column, X, c, width);
                prod_mat_vec_p_ref(single, &rows.view, column, beg, count);
                for (int32_t i = 0; i < count; ++i)
                  ASSERT_TRUE(sameBits(Y->c[i * k + c], single->c[i]))
                      << "row " << beg + i << " column " << c << ": " << Y->c[i * k + c]
                      << " against " << single->c[i];
              }
              for (int32_t q = count * k; q < (height + 1) * k; ++q)
                ASSERT_TRUE(std::isnan(Y->c[q])) << "wrote past the range at " << q;
            }
            freeVector(single);
            freeVector(column);
            freeVectorBlock(Y);
            freeVectorBlock(X);
            freeMatrix(rows.owned);
          }
  }
}

// The oracle is the plain loop whatever the path; the fast forms (with and
// without the 512-bit spans) agree with it on a block large enough for the
// prefetch distance and the long steady loops (every span kind once).
TYPED_TEST(BlockProductOf, FastFormMatchesTheOracleOnALargerBlock) {
  using T = typename TypeParam::T;
  using A = typename TypeParam::A;
  seedRandom(5);
  Rows<A> rows;
  makeRows(rows, 61, 1000, false);
  for (int32_t k : {2, 7, 8, 13, 16, 40}) {
    VectorBlockOf<T> *X = allocateVectorBlockOf<T>(1000, k);
    for (int32_t q = 0; q < 1000 * k; ++q) X->c[q] = awkward<T>();
    VectorBlockOf<T> *fast = allocateVectorBlockOf<T>(61, k);
    VectorBlockOf<T> *plain = allocateVectorBlockOf<T>(61, k);
    prod_mat_block_p_ref(plain, &rows.view, X, 0, 61);
    for (const char *path : {"auto", "avx2"}) {
      PathScope scope(path);
      prod_mat_block_p(fast, &rows.view, X, 0, 61);
      for (int32_t q = 0; q < 61 * k; ++q)
        ASSERT_TRUE(sameBits(fast->c[q], plain->c[q])) << path << " k " << k << " element " << q;
    }
    freeVectorBlock(plain);
    freeVectorBlock(fast);
    freeVectorBlock(X);
  }
  freeMatrix(rows.owned);
}

// The symmetric walk: rows beg .. beg+count-1 whose columns diag ..
// diag+count-1 are made a symmetric block; with the block's lower triangle
// then spoiled by NaNs (which it must not read), every column has the bits
// of the single product on the symmetric rows, for the group sizes of the
// fast walk (8 rows a register for up to 8 columns, 4 rows of two
// registers beyond), blocks at the left, inside and at the right edge.
TEST(BlockProduct, SymmetricWalkHasTheBitsOfTheSingleProductWithoutTheLowerTriangle) {
  seedRandom(123);
  struct Placement {
    int32_t height, width, beg, count, diag;
  };
  const Placement placements[] = {
      {1, 1, 0, 1, 0},      {9, 9, 0, 9, 0},     {13, 40, 2, 11, 0},
      {30, 61, 3, 27, 17},  {40, 77, 0, 35, 42}, {21, 21, 0, 21, 0},
      {17, 100, 0, 17, 83}, {50, 70, 5, 45, 1},  {600, 700, 10, 530, 60}};
  for (const char *path : {"auto", "avx2", "plain"}) {
    PathScope scope(path);
    for (const Placement &p : placements)
      for (int32_t k : {1, 2, 5, 8, 9, 13, 16, 17, 24}) {
        SCOPED_TRACE(testing::Message()
                     << kernelPath() << " rows " << p.beg << "+" << p.count << " of " << p.height
                     << "x" << p.width << ", block at " << p.diag << ", k " << k);
        Rows<> rows;
        makeRows(rows, p.height, p.width, false);
        Matrix &A = rows.view;
        for (int32_t i = 0; i < p.count; ++i)
          for (int32_t j = 0; j < i; ++j) A.c[p.beg + i][p.diag + j] = A.c[p.beg + j][p.diag + i];
        VectorBlock *X = allocateVectorBlock(p.width, k);
        for (int32_t q = 0; q < p.width * k; ++q) X->c[q] = awkwardValue();
        std::vector<std::vector<float>> expected(k);
        Vector *column = allocateVector(p.width);
        Vector *single = allocateVector(p.count);
        for (int32_t c = 0; c < k; ++c) {
          getBlockColumn(column, X, c, p.width);
          prod_mat_vec_p_ref(single, &A, column, p.beg, p.count);
          expected[c].assign(single->c, single->c + p.count);
        }
        for (int32_t i = 0; i < p.count; ++i)
          for (int32_t j = 0; j < i; ++j) A.c[p.beg + i][p.diag + j] = NAN;
        VectorBlock *Y = allocateVectorBlock(p.count, k);
        for (int32_t q = 0; q < p.count * k; ++q) Y->c[q] = NAN;
        prod_sym_mat_block_p(Y, &A, X, p.beg, p.count, p.diag);
        for (int32_t c = 0; c < k; ++c)
          for (int32_t i = 0; i < p.count; ++i)
            ASSERT_EQ(bitsOf(Y->c[i * k + c]), bitsOf(expected[c][i]))
                << "row " << i << " column " << c;
        freeVectorBlock(Y);
        freeVector(single);
        freeVector(column);
        freeVectorBlock(X);
        freeMatrix(rows.owned);
      }
  }
}

// ---------------------------------------------------------------- refusals
namespace {

enum Fault {
  WIDTH_NOT_X_SIZE,
  COUNTS_DIFFER,
  DESTINATION_TOO_SHORT,
  NEGATIVE_BEG,
  RANGE_PAST_HEIGHT,
  NEGATIVE_COUNT,
  Y_OVER_X,
  Y_OVER_A_ROW,
  BLOCK_PAST_THE_WIDTH,
  NEGATIVE_DIAGONAL,
};

struct RefusalRow {
  const char *what;
  Fault fault;
  int status;
  int form = 0; // 0 float; 1 double; 2 double vectors by a float matrix (neither has a walk)
};

const RefusalRow REFUSALS[] = {
    {"WidthIsNotXsSize", WIDTH_NOT_X_SIZE, STATUS_DIMENSION},
    {"YAndXHoldDifferentCounts", COUNTS_DIFFER, STATUS_DESTINATION},
    {"YHoldsFewerRowsThanTheRange", DESTINATION_TOO_SHORT, STATUS_DESTINATION},
    {"NegativeBeg", NEGATIVE_BEG, STATUS_DIMENSION},
    {"RangePastTheHeight", RANGE_PAST_HEIGHT, STATUS_DIMENSION},
    {"NegativeRowCount", NEGATIVE_COUNT, STATUS_DIMENSION},
    {"YLiesOverX", Y_OVER_X, STATUS_DESTINATION},
    {"YLiesOverARowOfTheRange", Y_OVER_A_ROW, STATUS_DESTINATION},
    {"SymmetricBlockPastTheWidth", BLOCK_PAST_THE_WIDTH, STATUS_DIMENSION},
    {"SymmetricBlockBeforeColumn0", NEGATIVE_DIAGONAL, STATUS_DIMENSION},
};

// The operands of a refusal, held while the call ends the process (volatile:
// the stores stay, and the leak checker sees them still referenced).
void *volatile heldMatrix = nullptr;
void *volatile heldX = nullptr;
void *volatile heldY = nullptr;

// A 4 x 6 matrix, X of 6 x 3, Y of 4 x 3 in their own arrays; then the one
// fault of the row.
template <class T, class M = T>
[[noreturn]] void callWith(Fault fault) {
  MatrixOf<M> *A = allocateMatrixOf<M>(4, 6);
  heldMatrix = A;
  for (int32_t i = 0; i < 4; ++i)
    for (int32_t j = 0; j < 6; ++j) A->c[i][j] = 1;
  VectorBlockOf<T> *X = allocateVectorBlockOf<T>(6, 3);
  VectorBlockOf<T> *Y = allocateVectorBlockOf<T>(4, 3);
  heldX = X;
  heldY = Y;
  for (int32_t q = 0; q < 18; ++q) X->c[q] = 1;
  int32_t beg = 0, count = 4;
  VectorBlockOf<T> over = *Y;
  switch (fault) {
    case WIDTH_NOT_X_SIZE:
      X->size = 5;
      break;
    case COUNTS_DIFFER:
      Y->count = 2;
      break;
    case DESTINATION_TOO_SHORT:
      Y->size = 3;
      break;
    case NEGATIVE_BEG:
      beg = -1;
      count = 2;
      break;
    case RANGE_PAST_HEIGHT:
      beg = 1;
      break;
    case NEGATIVE_COUNT:
      count = -1;
      break;
    case Y_OVER_X:
      over.c = X->c + 5;
      over.size = 1;
      count = 1;
      Y = &over;
      break;
    case Y_OVER_A_ROW:
      // rows 0 .. 2 would write 9 elements from row 2's first byte on
      over.c = reinterpret_cast<T *>(A->c[2]);
      over.size = 3;
      count = 3;
      Y = &over;
      break;
    case BLOCK_PAST_THE_WIDTH: // columns 3 .. 6 of a 6-wide matrix
      if constexpr (std::is_same_v<T, float>) prod_sym_mat_block_p(Y, A, X, 0, 4, 3);
      break;
    case NEGATIVE_DIAGONAL:
      if constexpr (std::is_same_v<T, float>) prod_sym_mat_block_p(Y, A, X, 0, 4, -1);
      break;
  }
  prod_mat_block_p(Y, A, X, beg, count);
  std::exit(0);
}

const char *const FORM_NAMES[] = {"", "InDouble", "InDoubleOfFloats"};

// Each refusal of the float product, and of the double ones but for the
// walk's.
std::vector<RefusalRow> refusalRows() {
  std::vector<RefusalRow> rows;
  for (const RefusalRow &row : REFUSALS) {
    rows.push_back(row);
    if (row.fault != BLOCK_PAST_THE_WIDTH && row.fault != NEGATIVE_DIAGONAL)
      for (int form : {1, 2}) rows.push_back({row.what, row.fault, row.status, form});
  }
  return rows;
}

void PrintTo(const RefusalRow &row, std::ostream *out) { *out << row.what << FORM_NAMES[row.form]; }

class BlockProductRefusal : public ::testing::TestWithParam<RefusalRow> {};

} // namespace

TEST_P(BlockProductRefusal, EndsWithItsStatus) {
  for (const char *path : {"auto", "avx2", "plain"}) {
    PathScope scope(path);
    const RefusalRow &row = GetParam();
    if (row.form == 1)
      EXPECT_EXIT(callWith<double>(row.fault), ::testing::ExitedWithCode(row.status & 0xFF), "")
          << row.what << " in double on the " << kernelPath() << " path";
    else if (row.form == 2)
      EXPECT_EXIT((callWith<double, float>(row.fault)),
                  ::testing::ExitedWithCode(row.status & 0xFF), "")
          << row.what << " in double of floats on the " << kernelPath() << " path";
    else
      EXPECT_EXIT(callWith<float>(row.fault), ::testing::ExitedWithCode(row.status & 0xFF), "")
          << row.what << " on the " << kernelPath() << " path";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, BlockProductRefusal, ::testing::ValuesIn(refusalRows()),
                         [](const ::testing::TestParamInfo<RefusalRow> &info) {
                           return std::string(info.param.what) + FORM_NAMES[info.param.form];
                         });

// Zero vectors or zero rows: nothing is written, nothing is refused.
TEST(BlockProduct, EmptyOperands) {
  Matrix *A = allocateMatrix(3, 4);
  for (int32_t i = 0; i < 3; ++i)
    for (int32_t j = 0; j < 4; ++j) A->c[i][j] = 2;
  VectorBlock *X = allocateVectorBlock(4, 0);
  VectorBlock *Y = allocateVectorBlock(3, 0);
  prod_mat_block_p(Y, A, X, 0, 3);
  VectorBlock *X2 = allocateVectorBlock(4, 2);
  VectorBlock *Y2 = allocateVectorBlock(1, 2);
  Y2->c[0] = Y2->c[1] = 7;
  prod_mat_block_p(Y2, A, X2, 3, 0);
  EXPECT_EQ(Y2->c[0], 7);
  EXPECT_EQ(Y2->c[1], 7);
  freeVectorBlock(Y2);
  freeVectorBlock(X2);
  freeVectorBlock(Y);
  freeVectorBlock(X);
  freeMatrix(A);
}
