// Kernels of both precisions: checks and their statuses, the arithmetic
// convention (one rounding per term), rows read from beg and written from 0,
// the fast forms against the plain ones bit for bit over the shapes and row
// layouts the register blocks split on. The range kernels that float and
// double share are one typed suite; the float-only forms (whole vectors,
// column sums) and the double product of float rows have tests of their
// own. The double kernels' refusals are in test_contracts.cpp. The
// self-test's output is checked against expected/ through mpicg-selftest.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "algebre.h"
#include "algebre_double.h"
#include "element_types.h"
#include "kernel_path.h"
#include "kernel_path_scope.h"
#include "mathObject.h"
#include "objects_double.h"
#include "reference.h"
#include "refusal_table.h"
#include "same_bits.h"

namespace {

// ---------------------------------------------------------------- fixtures
template <class T = float>
VectorOf<T> *vectorOf(const std::vector<T> &values, int32_t t = 0) {
  VectorOf<T> *v = allocateVectorOf<T>(static_cast<int32_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) v->c[i] = values[i];
  v->t = t;
  return v;
}

template <class T = float>
MatrixOf<T> *matrixOf(const std::vector<std::vector<T>> &rows, int32_t width) {
  MatrixOf<T> *m = allocateMatrixOf<T>(static_cast<int32_t>(rows.size()), width);
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (int32_t j = 0; j < width; ++j) m->c[i][j] = rows[i][j];
  return m;
}

template <class Vec>
auto elements(const Vec *v) {
  using T = std::remove_pointer_t<decltype(v->c)>;
  return std::vector<T>(v->c, v->c + v->size);
}

// Full-significand values of both signs over several decades, so that any
// change in the order or rounding of the additions shows in the low bits.
std::mt19937_64 generator(1);
template <class T>
T awkwardValue() {
  const double magnitude[4] = {1.0, 1e-3, 37.0, 1e4};
  const uint64_t r = generator();
  const double unit = static_cast<double>(r >> 11) * 0x1p-53 - 0.5;
  return static_cast<T>(unit * magnitude[r % 4]);
}

template <class Vec>
void fillAwkward(Vec *v) {
  using T = std::remove_pointer_t<decltype(v->c)>;
  for (int32_t i = 0; i < v->size; ++i) v->c[i] = awkwardValue<T>();
}

// The fast kernels run only on a processor with AVX2 and FMA; elsewhere both
// paths are the plain loops, and a comparison of the two would compare a
// loop with itself.
bool fastKernelsHere() {
  PathScope scope("auto");
  return std::strcmp(kernelPath(), "avx2-fma") == 0;
}
constexpr const char *NO_FAST_KERNELS =
    "no AVX2 and FMA on this processor: the fast kernels do not run here";

const char *const PATHS[] = {"auto", "plain"};

} // namespace

// ---------------------------------------------------------------- checks
// One kernel call on operands of the given shapes (every element 1) and the
// status it must end the process with; where several checks fail, the one
// tested first decides.
namespace {

constexpr Operand VEC3{3};
constexpr Operand ROW3{3, 1};

// clang-format off
const Refusal DIMENSION_CASES[] = {
    // {what, {matrix, res, a, b, beg, count, diag}, call, status}
    // prod_mat_vec on a 2x3 matrix: orientation, then width, then destination.
    {"transposed operand", {{2, 3}, {2}, ROW3}, PROD_MAT_VEC, 1004},
    {"t 2: only 0 passes", {{2, 3}, {2}, {3, 2}}, PROD_MAT_VEC, 1004},
    {"row product, all three wrong: the orientation decides", {{2, 3}, {5}, {4, 1}}, PROD_MAT_VEC, 1004},
    {"width and destination wrong: the width decides", {{2, 3}, {5}, {4}}, PROD_MAT_VEC, 1001},
    {"destination longer than the height", {{2, 3}, {5}, VEC3}, PROD_MAT_VEC, 1005},
    {"destination one longer: sizes must be equal", {{2, 3}, {3}, VEC3}, PROD_MAT_VEC, 1005},
    // prod_vec_mat on a 2x3 matrix: orientation, then height, then destination.
    {"ordinary operand", {{2, 3}, {3}, {2}}, PROD_VEC_MAT, 1003},
    {"column product, all three wrong: the orientation decides", {{2, 3}, {5}, {4}}, PROD_VEC_MAT, 1003},
    {"t 2: only 1 passes", {{2, 3}, {3}, {2, 2}}, PROD_VEC_MAT, 1003},
    {"height and destination wrong: the height decides", {{2, 3}, {5}, {4, 1}}, PROD_VEC_MAT, 1001},
    {"destination not the width", {{2, 3}, {5}, {2, 1}}, PROD_VEC_MAT, 1005},
    // Whole-vector kernels, sizes 3 against 4.
    {"sum into a longer destination", {{}, {4}, VEC3, VEC3}, SUM_VEC_ALPHA_VEC, 1006},
    {"sum of a longer first operand", {{}, VEC3, {4}, VEC3}, SUM_VEC_ALPHA_VEC, 1006},
    {"sum of a longer second operand", {{}, VEC3, VEC3, {4}}, SUM_VEC_ALPHA_VEC, 1006},
    {"scaling into a longer destination", {{}, {4}, VEC3}, PROD_VEC_SCAL, 1005},
    {"scaling into a shorter destination", {{}, VEC3, {4}}, PROD_VEC_SCAL, 1005},
    {"dot of 3 with 4", {{}, {}, VEC3, {4}}, PROD_VEC_T_VEC, 1001},
    {"dot of 4 with 3", {{}, {}, {4}, VEC3}, PROD_VEC_T_VEC, 1001},
    // The quadratic form needs a square matrix of the vector's size.
    {"5x8 matrix, vector of its width", {{5, 8}, {}, {8}}, PROD_VEC_T_MAT_VEC, 1001},
    {"5x8 matrix, vector of its height: the product passes, the dot refuses", {{5, 8}, {}, {5}}, PROD_VEC_T_MAT_VEC, 1001},
    {"8x5 matrix, vector of its height", {{8, 5}, {}, {8}}, PROD_VEC_T_MAT_VEC, 1001},
    // Row-range kernels on a 5x3 matrix.
    {"range product, all three wrong: the orientation decides", {{5, 3}, {2}, {4, 1}, {}, 0, 3}, PROD_MAT_VEC_P, 1004},
    {"range product, operand not the width", {{5, 3}, {2}, {4}, {}, 0, 3}, PROD_MAT_VEC_P, 1001},
    {"range product, destination shorter than the range", {{5, 3}, {2}, VEC3, {}, 2, 3}, PROD_MAT_VEC_P, 1005},
    {"range sum, destination shorter than the range", {{}, {2}, {4}, {4}, 0, 3}, SUM_VEC_ALPHA_VEC_P, 1005},
    {"range dot, second operand shorter than the range's end", {{}, {}, VEC3, {2}, 1, 2}, PROD_VEC_T_VEC_P, 1001},
    // The symmetric block product on a 5x4 matrix checks as the row
    // product does, then that the block's columns lie within the width.
    {"symmetric, all wrong: the orientation decides", {{5, 4}, {2}, {5, 1}, {}, 0, 3, 9}, PROD_SYM_MAT_VEC_P, 1004},
    {"symmetric, operand not the width", {{5, 4}, {2}, {5}, {}, 0, 3, 9}, PROD_SYM_MAT_VEC_P, 1001},
    {"symmetric, destination shorter than the range", {{5, 4}, {2}, {4}, {}, 0, 3, 9}, PROD_SYM_MAT_VEC_P, 1005},
    {"symmetric block from column -1", {{5, 4}, {2}, {4}, {}, 0, 2, -1}, PROD_SYM_MAT_VEC_P, 1001},
    {"symmetric block to column 5 of 4", {{5, 4}, {2}, {4}, {}, 0, 2, 3}, PROD_SYM_MAT_VEC_P, 1001},
    {"symmetric block past the width", {{5, 4}, {2}, {4}, {}, 0, 2, 9}, PROD_SYM_MAT_VEC_P, 1001},
};
// clang-format on

class AlgebreChecks : public RefusalTest {};

} // namespace

// On the kernel path the environment chose.
TEST_P(AlgebreChecks, EachMismatchEndsWithItsStatusInTheDocumentedOrder) {
  expectRefusal(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Dimensions, AlgebreChecks,
                         ::testing::ValuesIn(refusalCases(DIMENSION_CASES, {nullptr})),
                         refusalCaseName);

// ---------------------------------------------------------------- values
TEST(AlgebreValues, WholeVectorKernelsOnSmallExactCases) {
  Matrix *m = matrixOf({{1, 2, 3}, {4, 5, 6}}, 3);
  Vector *x = vectorOf({1, -1, 2});
  Vector *y = vectorOf({NAN, NAN});
  prod_mat_vec(y, m, x);
  EXPECT_EQ(elements(y), (std::vector<float>{5, 11}));
  EXPECT_EQ(y->t, 0);

  Vector *u = vectorOf({1, 2}, 1);
  Vector *z = vectorOf({NAN, NAN, NAN});
  prod_vec_mat(z, u, m);
  EXPECT_EQ(elements(z), (std::vector<float>{9, 12, 15}));
  EXPECT_EQ(z->t, 1);

  Vector *w = vectorOf({3, 4});
  EXPECT_EQ(norm_vec_2(w), 25.0f);
  EXPECT_EQ(prod_vec_t_vec(w, u), 11.0f);
  prod_vec_scal(w, w, -0.5f);
  EXPECT_EQ(elements(w), (std::vector<float>{-1.5f, -2}));
  Vector *s = vectorOf({0, 0});
  sum_vec_alpha_vec(s, w, 2, u);
  EXPECT_EQ(elements(s), (std::vector<float>{0.5f, 2}));
  sum_vec_alpha_vec(s, s, -1, s); // one vector in all three places
  EXPECT_EQ(elements(s), (std::vector<float>{0, 0}));
  EXPECT_FALSE(std::signbit(s->c[0]));

  for (Vector *v : {x, y, u, z, w, s}) freeVector(v);
  freeMatrix(m);
}

TEST(AlgebreValues, EmptyOperands) {
  Vector *e = allocateVector(0);
  Vector *e2 = allocateVector(0);
  EXPECT_EQ(norm_vec_2(e), 0.0f);
  EXPECT_EQ(prod_vec_t_vec(e, e2), 0.0f);
  EXPECT_EQ(prod_vec_t_vec_p(e, e2, 0, 0), 0.0f);
  Matrix *no_rows = allocateMatrix(0, 3);
  Vector *x = vectorOf({1, 2, 3});
  prod_mat_vec(e, no_rows, x);
  prod_mat_vec_p(e, no_rows, x, 0, 0);
  sum_vec_alpha_vec_p(e, x, 2, x, 0, 0);
  // No columns: every row product is the empty sum 0.
  Matrix *no_columns = allocateMatrix(3, 0);
  Vector *y = vectorOf({NAN, NAN, NAN});
  prod_mat_vec(y, no_columns, e);
  EXPECT_EQ(elements(y), (std::vector<float>{0, 0, 0}));
  freeVector(y);
  freeMatrix(no_columns);
  freeVector(x);
  freeMatrix(no_rows);
  freeVector(e2);
  freeVector(e);
}

TEST(AlgebreValues, QuadraticFormLeavesTheVectorOrdinary) {
  Matrix *m = matrixOf({{2, 1}, {1, 3}}, 2);
  Vector *v = vectorOf({1, 2});
  EXPECT_EQ(prod_vec_t_mat_vec(v, m), 2.0f + 2 + 2 + 12);
  EXPECT_EQ(v->t, 0);
  v->t = 1;
  EXPECT_EQ(prod_vec_t_mat_vec(v, m), 18.0f);
  EXPECT_EQ(v->t, 0);
  EXPECT_EQ(elements(v), (std::vector<float>{1, 2}));
  freeVector(v);
  freeMatrix(m);
}

// ---------------------------------------------------------------- the typed suite
// The range kernels float and double share, on their own vectors and
// matrices.
namespace {

// A pair of products told apart by one rounding against two: c d + a b in
// one rounding is `fused`, while a b rounded first (a tie) gives less.
// Float: a = b = 1 + 2^-12, whose square 1 + 2^-11 + 2^-24 ties down to
// 1 + 2^-11, and c = d = 2^-12. Double: a = 1 + 2^-27 times b = 1 + 2^-26 is
// 1 + 3 * 2^-27 + 2^-53, a tie that rounds down, and c d = 2^-53.
template <class T>
struct OneRounding;
template <>
struct OneRounding<float> {
  static constexpr float a = 1.0f + 0x1p-12f, b = 1.0f + 0x1p-12f, c = 0x1p-12f, d = 0x1p-12f;
  static constexpr float fused = 1.0f + 0x1p-11f + 0x1p-23f;
};
template <>
struct OneRounding<double> {
  static constexpr double a = 1.0 + 0x1p-27, b = 1.0 + 0x1p-26, c = 0x1p-26, d = 0x1p-27;
  static constexpr double fused = 1.0 + 3 * 0x1p-27 + 0x1p-52;
};

// Every remainder of the row and column counts the fast forms split on (8
// and 16 rows, 4 and 8 columns).
const int32_t SHAPES[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 257};

// Row layouts: separately allocated rows; rows at odd offsets in one buffer;
// rows exactly 4 KiB apart, which the row products meet with a lag between
// their two groups of eight rows.
constexpr int LAYOUT_ALLOCATED = 0;
constexpr int LAYOUT_UNALIGNED = 1;
constexpr int LAYOUT_PAGE_APART = 2;
const char *const LAYOUT_NAMES[] = {"allocated", "unaligned", "4 KiB apart"};

// `owned`'s elements, seen through `view` in the layout's rows.
template <class T>
struct TestMatrix {
  MatrixOf<T> *owned;
  MatrixOf<T> view;
  std::vector<T *> rows;
  std::vector<T> storage;
};

template <class T>
void layOut(TestMatrix<T> &tm, int32_t height, int32_t width, int layout) {
  tm.view = *tm.owned;
  if (layout == LAYOUT_ALLOCATED) return;
  const int32_t stride =
      layout == LAYOUT_UNALIGNED ? width + 3 : static_cast<int32_t>(4096 / sizeof(T));
  tm.storage.assign(static_cast<std::size_t>(height) * stride + 1, 0);
  tm.rows.resize(height);
  for (int32_t i = 0; i < height; ++i) {
    tm.rows[i] = tm.storage.data() + static_cast<std::size_t>(i) * stride + 1;
    for (int32_t j = 0; j < width; ++j) tm.rows[i][j] = tm.owned->c[i][j];
  }
  tm.view.c = tm.rows.data();
}

template <class T>
void makeTestMatrix(TestMatrix<T> &tm, int32_t height, int32_t width, int layout) {
  tm.owned = allocateMatrixOf<T>(height, width);
  for (int32_t i = 0; i < height; ++i)
    for (int32_t j = 0; j < width; ++j) tm.owned->c[i][j] = awkwardValue<T>();
  layOut(tm, height, width, layout);
}

template <class T>
class AlgebreRanges : public ::testing::Test {};
TYPED_TEST_SUITE(AlgebreRanges, ElementTypes, ElementName);

} // namespace

TYPED_TEST(AlgebreRanges, RowRangesReadFromBegAndWriteFromZero) {
  using T = TypeParam;
  MatrixOf<T> *m = matrixOf<T>({{1, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}}, 2);
  VectorOf<T> *x = vectorOf<T>({10, 1});
  VectorOf<T> *res = vectorOf<T>({-7, -7, -7, -7, -7});
  prod_mat_vec_p(res, m, x, 2, 3); // rows 2, 3, 4
  EXPECT_EQ(elements(res), (std::vector<T>{11, 21, 31, -7, -7}));

  VectorOf<T> *a = vectorOf<T>({1, 2, 3, 4});
  VectorOf<T> *b = vectorOf<T>({10, 20, 30, 40});
  VectorOf<T> *s = vectorOf<T>({-7, -7, -7});
  sum_vec_alpha_vec_p(s, a, T(0.5), b, 1, 2);
  EXPECT_EQ(elements(s), (std::vector<T>{12, 18, -7}));
  EXPECT_EQ(prod_vec_t_vec_p(a, b, 1, 2), T(2 * 20 + 3 * 30)); // nothing shifted
  EXPECT_EQ(prod_vec_t_vec_p(a, b, 1, 0), T(0));
  EXPECT_EQ(prod_vec_t_vec_p(a, b, 4, 0), T(0));
  sum_vec_alpha_vec_p(a, a, T(-1), a, 0, 4);
  EXPECT_EQ(elements(a), (std::vector<T>{0, 0, 0, 0}));

  // The diagonal block of rows 1 .. 2 of a symmetric 3x3 matrix, its lower
  // corner not a number: never read.
  MatrixOf<T> *sym = matrixOf<T>({{4, 1, 2}, {1, 5, 3}, {2, NAN, 6}}, 3);
  VectorOf<T> *z = vectorOf<T>({1, 2, 3});
  prod_sym_mat_vec_p(res, sym, z, 1, 2, 1);
  EXPECT_EQ(res->c[0], T(1 + 10 + 9));
  EXPECT_EQ(res->c[1], T(2 + 6 + 18));

  for (VectorOf<T> *v : {x, res, a, b, s, z}) freeVector(v);
  freeMatrix(sym);
  freeMatrix(m);
}

// The pair of terms at the start of two and as the last two of 19 (where the
// fast forms take their one-by-one tail; the other terms add zeros), in
// every range kernel.
TYPED_TEST(AlgebreRanges, EveryAccumulationRoundsOncePerTerm) {
  using T = TypeParam;
  using K = OneRounding<T>;
  volatile T product = K::a * K::b;
  ASSERT_NE(bitsOf(K::fused), bitsOf(K::c * K::d + product)); // the case tells the two apart
  for (const char *path : PATHS) {
    PathScope scope(path);
    SCOPED_TRACE(kernelPath());
    for (int32_t n : {2, 19}) {
      SCOPED_TRACE(n);
      VectorOf<T> *u = allocateVectorOf<T>(n);
      VectorOf<T> *w = allocateVectorOf<T>(n);
      fillVector(u, T(0));
      fillVector(w, T(0));
      u->c[n - 2] = K::c;
      w->c[n - 2] = K::d;
      u->c[n - 1] = K::a;
      w->c[n - 1] = K::b;
      EXPECT_EQ(bitsOf(prod_vec_t_vec_p(u, w, 0, n)), bitsOf(K::fused));
      // 17 rows of u (sixteen and one); with 19 columns the first 17 are a
      // symmetric block of zeros, and the pair lies right of it.
      MatrixOf<T> *m = allocateMatrixOf<T>(17, n);
      for (int32_t i = 0; i < 17; ++i) std::memcpy(m->c[i], u->c, sizeof(T) * n);
      VectorOf<T> *y = allocateVectorOf<T>(17);
      prod_mat_vec_p(y, m, w, 0, 17);
      for (int32_t i = 0; i < 17; ++i) EXPECT_EQ(bitsOf(y->c[i]), bitsOf(K::fused)) << "row " << i;
      if (n == 19) {
        fillVector(y, T(NAN));
        prod_sym_mat_vec_p(y, m, w, 0, 17, 0);
        for (int32_t i = 0; i < 17; ++i)
          EXPECT_EQ(bitsOf(y->c[i]), bitsOf(K::fused)) << "symmetric, row " << i;
      }
      freeVector(y);
      freeMatrix(m);
      freeVector(w);
      freeVector(u);
    }
    VectorOf<T> *v1 = allocateVectorOf<T>(19);
    VectorOf<T> *v2 = allocateVectorOf<T>(19);
    fillVector(v1, K::c * K::d);
    fillVector(v2, K::a);
    sum_vec_alpha_vec_p(v1, v1, K::b, v2, 0, 19); // in place, as the loop updates x
    for (int32_t i = 0; i < 19; ++i)
      EXPECT_EQ(bitsOf(v1->c[i]), bitsOf(K::fused)) << "element " << i;
    freeVector(v2);
    freeVector(v1);
  }
}

// Row ranges starting inside the matrix, in every layout, on both paths:
// the fast form gives the plain form's bits, starts its sums from 0 and
// writes nothing past the range (for float, the whole-vector form too).
TYPED_TEST(AlgebreRanges, RowProductsMatchThePlainFormBitForBit) {
  using T = TypeParam;
  if (!fastKernelsHere()) GTEST_SKIP() << NO_FAST_KERNELS;
  generator.seed(2024);
  for (const char *path : PATHS) {
    PathScope scope(path);
    for (int layout : {LAYOUT_ALLOCATED, LAYOUT_UNALIGNED, LAYOUT_PAGE_APART})
      for (int32_t height : SHAPES)
        for (int32_t width : SHAPES) {
          TestMatrix<T> tm;
          makeTestMatrix(tm, height, width, layout);
          VectorOf<T> *x = allocateVectorOf<T>(width);
          fillAwkward(x);
          VectorOf<T> *fast = allocateVectorOf<T>(height + 1);
          VectorOf<T> *plain = allocateVectorOf<T>(height + 1);
          for (int32_t beg : {0, 1, 5}) {
            if (beg > height) continue;
            SCOPED_TRACE(testing::Message() << kernelPath() << " " << height << "x" << width
                                            << " beg " << beg << " " << LAYOUT_NAMES[layout]);
            const int32_t count = height - beg;
            fillVector(fast, T(NAN)); // the sums must start from 0, not from what is there
            fillVector(plain, T(NAN));
            prod_mat_vec_p(fast, &tm.view, x, beg, count);
            prod_mat_vec_p_ref(plain, &tm.view, x, beg, count);
            for (int32_t i = 0; i < count; ++i)
              ASSERT_EQ(bitsOf(fast->c[i]), bitsOf(plain->c[i])) << "row " << beg + i;
            EXPECT_TRUE(std::isnan(fast->c[count])) << "wrote past the range";
          }
          if constexpr (std::is_same_v<T, float>) {
            fast->size = height; // the whole-vector form wants an exact fit
            fillVector(fast, NAN);
            prod_mat_vec(fast, &tm.view, x);
            prod_mat_vec_p_ref(plain, &tm.view, x, 0, height);
            for (int32_t i = 0; i < height; ++i)
              ASSERT_EQ(bitsOf(fast->c[i]), bitsOf(plain->c[i]))
                  << kernelPath() << " " << height << "x" << width << " row " << i;
            fast->size = height + 1;
          }
          freeVector(plain);
          freeVector(fast);
          freeVector(x);
          freeMatrix(tm.owned);
        }
  }
}

// Dot products and scaled sums of ranges from 0, 1 and 6: the fast forms
// against the plain ones. For float, the whole-vector forms and the update
// in place against the same oracles; for double, the update of a double by
// floats (mixed precision's x += alpha p), which is that of the floats
// widened.
TYPED_TEST(AlgebreRanges, VectorKernelsMatchThePlainFormBitForBit) {
  using T = TypeParam;
  if (!fastKernelsHere()) GTEST_SKIP() << NO_FAST_KERNELS;
  generator.seed(31337);
  for (const char *path : PATHS) {
    PathScope scope(path);
    for (int32_t n : SHAPES) {
      VectorOf<T> *a = allocateVectorOf<T>(n + 6);
      VectorOf<T> *b = allocateVectorOf<T>(n + 6);
      fillAwkward(a);
      fillAwkward(b);
      const T alpha = awkwardValue<T>();
      VectorOf<T> *fast = allocateVectorOf<T>(n);
      VectorOf<T> *plain = allocateVectorOf<T>(n);
      Vector *narrow = allocateVector(n + 6);
      VectorD *widened = allocateVectorD(n + 6);
      for (int32_t i = 0; i < n + 6; ++i) narrow->c[i] = static_cast<float>(b->c[i]);
      widenVector(widened, narrow);
      for (int32_t beg : {0, 1, 6}) {
        SCOPED_TRACE(testing::Message() << kernelPath() << " n " << n << " beg " << beg);
        EXPECT_EQ(bitsOf(prod_vec_t_vec_p(a, b, beg, n)),
                  bitsOf(prod_vec_t_vec_p_ref(a, b, beg, n)));
        sum_vec_alpha_vec_p(fast, a, alpha, b, beg, n);
        sum_vec_alpha_vec_p_ref(plain, a, alpha, b, beg, n);
        for (int32_t i = 0; i < n; ++i)
          ASSERT_EQ(bitsOf(fast->c[i]), bitsOf(plain->c[i])) << "element " << i;
        if constexpr (std::is_same_v<T, double>) {
          sum_vec_alpha_vec_p(fast, a, alpha, narrow, beg, n);
          sum_vec_alpha_vec_p_ref(plain, a, alpha, widened, beg, n);
          for (int32_t i = 0; i < n; ++i)
            ASSERT_EQ(bitsOf(fast->c[i]), bitsOf(plain->c[i])) << "float operand, element " << i;
          sum_vec_alpha_vec_p_ref(plain, a, alpha, narrow, beg, n);
          for (int32_t i = 0; i < n; ++i)
            ASSERT_EQ(bitsOf(fast->c[i]), bitsOf(plain->c[i])) << "float operand, plain, " << i;
        }
      }
      if constexpr (std::is_same_v<T, float>) {
        a->size = n;
        b->size = n;
        EXPECT_EQ(bitsOf(prod_vec_t_vec(a, b)), bitsOf(prod_vec_t_vec_p_ref(a, b, 0, n)));
        EXPECT_EQ(bitsOf(norm_vec_2(a)), bitsOf(prod_vec_t_vec_p_ref(a, a, 0, n)));
        sum_vec_alpha_vec(fast, a, alpha, b);
        sum_vec_alpha_vec_p_ref(plain, a, alpha, b, 0, n);
        for (int32_t i = 0; i < n; ++i)
          ASSERT_EQ(bitsOf(fast->c[i]), bitsOf(plain->c[i])) << kernelPath() << " element " << i;
        // In place, the way the solver updates x and r.
        copyVector(a, fast);
        sum_vec_alpha_vec(fast, fast, alpha, b);
        for (int32_t i = 0; i < n; ++i)
          ASSERT_EQ(bitsOf(fast->c[i]), bitsOf(plain->c[i])) << kernelPath() << " in place " << i;
        a->size = n + 6;
        b->size = n + 6;
      }
      freeVector(widened);
      freeVector(narrow);
      freeVector(plain);
      freeVector(fast);
      freeVector(b);
      freeVector(a);
    }
  }
}

// A symmetric matrix, and a block of its rows [first, first+count) whose
// diagonal block has its lower triangle (j < i) overwritten with not-a-number:
// the symmetric product must give the plain product of the intact matrix bit
// for bit without ever using those elements. The block is passed both ways
// the kernel is meant for: rows of the whole matrix (beg = first), and a
// matrix of its own rows as a process holds them (beg 0, diag_beg = first).
TYPED_TEST(AlgebreRanges, SymmetricBlockMatchesThePlainProductWithoutReadingTheLowerTriangle) {
  using T = TypeParam;
  generator.seed(4242);
  const int32_t sizes[] = {0, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 33, 257, 300};
  for (const char *path : PATHS) {
    PathScope scope(path);
    for (int layout : {LAYOUT_ALLOCATED, LAYOUT_UNALIGNED, LAYOUT_PAGE_APART})
      for (int32_t n : sizes) {
        TestMatrix<T> tm;
        makeTestMatrix(tm, n, n, layout);
        for (int32_t i = 0; i < n; ++i)
          for (int32_t j = 0; j < i; ++j) tm.view.c[i][j] = tm.view.c[j][i];
        VectorOf<T> *x = allocateVectorOf<T>(n);
        fillAwkward(x);
        VectorOf<T> *plain = allocateVectorOf<T>(n);
        prod_mat_vec_p_ref(plain, &tm.view, x, 0, n);
        // Start, middle and end of the rows, the whole matrix, one row, none,
        // and the last 17 rows (a group of sixteen and a corner of one, with
        // 283 columns on their left at n = 300).
        const int32_t blocks[][2] = {{0, n},
                                     {0, n / 2},
                                     {n / 3, n / 3},
                                     {n - n / 4, n / 4},
                                     {n / 2, n > 0},
                                     {0, 0},
                                     {n - 17, n >= 17 ? 17 : 0}};
        for (const auto &block : blocks) {
          const int32_t first = block[0] < 0 ? 0 : block[0];
          const int32_t count = block[1];
          SCOPED_TRACE(testing::Message() << kernelPath() << " n " << n << " rows " << first
                                          << " + " << count << " " << LAYOUT_NAMES[layout]);
          std::vector<T> saved;
          for (int32_t i = 0; i < count; ++i)
            for (int32_t j = 0; j < i; ++j) {
              saved.push_back(tm.view.c[first + i][first + j]);
              tm.view.c[first + i][first + j] = T(NAN);
            }
          MatrixOf<T> own = tm.view;
          own.height = count;
          own.c = tm.view.c + first;
          VectorOf<T> *fast = allocateVectorOf<T>(count + 1);
          VectorOf<T> *walk = allocateVectorOf<T>(count + 1);
          for (int form = 0; form < 2; ++form) {
            fillVector(fast, T(NAN));
            fillVector(walk, T(NAN));
            if (form == 0) {
              prod_sym_mat_vec_p(fast, &tm.view, x, first, count, first);
              prod_sym_mat_vec_p_ref(walk, &tm.view, x, first, count, first);
            } else {
              prod_sym_mat_vec_p(fast, &own, x, 0, count, first);
              prod_sym_mat_vec_p_ref(walk, &own, x, 0, count, first);
            }
            for (int32_t i = 0; i < count; ++i) {
              ASSERT_EQ(bitsOf(fast->c[i]), bitsOf(plain->c[first + i]))
                  << "row " << first + i << (form == 0 ? " of the whole" : " of its own rows");
              ASSERT_EQ(bitsOf(walk->c[i]), bitsOf(plain->c[first + i])) << "plain walk";
            }
            EXPECT_TRUE(std::isnan(fast->c[count])) << "wrote past the range";
          }
          std::size_t next = 0;
          for (int32_t i = 0; i < count; ++i)
            for (int32_t j = 0; j < i; ++j) tm.view.c[first + i][first + j] = saved[next++];
          freeVector(walk);
          freeVector(fast);
        }
        freeVector(plain);
        freeVector(x);
        freeMatrix(tm.owned);
      }
  }
}

// ---------------------------------------------------------------- float only
// The whole-vector forms: the pair of one-rounding terms at the start, and
// as the last two of 19; the double sum of the two terms is exact, so it is
// the one-rounding result.
TEST(AlgebreFusedMultiplyAdd, WholeVectorFormsRoundOncePerTerm) {
  using K = OneRounding<float>;
  const float small = K::c;
  const float a = K::a;
  ASSERT_EQ(K::fused,
            static_cast<float>(static_cast<double>(small) * small + static_cast<double>(a) * a));
  for (const char *path : PATHS) {
    PathScope scope(path);
    SCOPED_TRACE(kernelPath());
    for (int32_t n : {2, 19}) {
      SCOPED_TRACE(n);
      Vector *v = allocateVector(n);
      fillVector(v, 0);
      v->c[n - 2] = small;
      v->c[n - 1] = a;
      EXPECT_EQ(bitsOf(norm_vec_2(v)), bitsOf(K::fused));
      EXPECT_EQ(bitsOf(prod_vec_t_vec(v, v)), bitsOf(K::fused));

      // 17 rows (two full groups of eight and a remainder), each row v.
      Matrix *m = allocateMatrix(17, n);
      for (int32_t i = 0; i < 17; ++i) std::memcpy(m->c[i], v->c, sizeof(float) * n);
      Vector *y = allocateVector(17);
      prod_mat_vec(y, m, v);
      for (int32_t i = 0; i < 17; ++i) EXPECT_EQ(bitsOf(y->c[i]), bitsOf(K::fused)) << "row " << i;

      // Column sums: the transposed layout, the pair in the last two rows.
      Matrix *mt = allocateMatrix(n, 17);
      for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < 17; ++i) mt->c[j][i] = v->c[j];
      v->t = 1;
      prod_vec_mat(y, v, mt);
      for (int32_t i = 0; i < 17; ++i)
        EXPECT_EQ(bitsOf(y->c[i]), bitsOf(K::fused)) << "column " << i;

      freeMatrix(mt);
      freeVector(y);
      freeMatrix(m);
      freeVector(v);
    }
    // Scaled sum: a * a + 2^-24 in one rounding, on 19 elements (tail included).
    Vector *v1 = allocateVector(19);
    Vector *v2 = allocateVector(19);
    Vector *res = allocateVector(19);
    fillVector(v1, small * small);
    fillVector(v2, a);
    sum_vec_alpha_vec(res, v1, a, v2);
    for (int32_t i = 0; i < 19; ++i)
      EXPECT_EQ(bitsOf(res->c[i]), bitsOf(K::fused)) << "element " << i;
    freeVector(res);
    freeVector(v2);
    freeVector(v1);
  }
}

TEST(AlgebreFastForms, ColumnSumsMatchThePlainFormBitForBit) {
  if (!fastKernelsHere()) GTEST_SKIP() << NO_FAST_KERNELS;
  generator.seed(77);
  for (const char *path : PATHS) {
    PathScope scope(path);
    for (int layout : {LAYOUT_ALLOCATED, LAYOUT_UNALIGNED, LAYOUT_PAGE_APART})
      for (int32_t height : SHAPES)
        for (int32_t width : SHAPES) {
          SCOPED_TRACE(testing::Message() << kernelPath() << " " << height << "x" << width << " "
                                          << LAYOUT_NAMES[layout]);
          TestMatrix<float> tm;
          makeTestMatrix(tm, height, width, layout);
          Vector *v = allocateVector(height);
          fillAwkward(v);
          v->t = 1;
          Vector *fast = allocateVector(width);
          Vector *plain = allocateVector(width);
          fillVector(fast, NAN);
          fillVector(plain, NAN);
          prod_vec_mat(fast, v, &tm.view);
          prod_vec_mat_ref(plain, v, &tm.view);
          EXPECT_EQ(fast->t, 1);
          for (int32_t i = 0; i < width; ++i)
            ASSERT_EQ(bitsOf(fast->c[i]), bitsOf(plain->c[i])) << "column " << i;
          freeVector(plain);
          freeVector(fast);
          freeVector(v);
          freeMatrix(tm.owned);
        }
  }
}

// ---------------------------------------------------------------- float rows, double vector
// The rows of a float matrix times a double vector: each element widened
// exactly, so the same bits as the double product of the widened rows, on
// both paths, for rows allocated, unaligned and 4 KiB (1024 floats) apart.
TEST(AlgebreDoubleFastForms, FloatRowsInDoubleAreTheWidenedRowsProduct) {
  generator.seed(99);
  for (const char *path : PATHS) {
    PathScope scope(path);
    for (int layout : {LAYOUT_ALLOCATED, LAYOUT_UNALIGNED, LAYOUT_PAGE_APART})
      for (int32_t height : {1, 7, 8, 17, 33})
        for (int32_t width : {0, 3, 9, 16, 257, 300}) {
          SCOPED_TRACE(testing::Message() << kernelPath() << " " << height << "x" << width << " "
                                          << LAYOUT_NAMES[layout]);
          TestMatrix<float> tm;
          makeTestMatrix(tm, height, width, layout);
          MatrixD *wide = allocateMatrixD(height, width);
          widenMatrix(wide, &tm.view);
          VectorD *x = allocateVectorD(width);
          fillAwkward(x);
          VectorD *got = allocateVectorD(height);
          VectorD *oracle = allocateVectorD(height);
          VectorD *plain = allocateVectorD(height);
          fillVector(got, NAN);
          prod_mat_vec_p(got, &tm.view, x, 0, height);
          prod_mat_vec_p_ref(oracle, wide, x, 0, height);
          prod_mat_vec_p_ref(plain, &tm.view, x, 0, height);
          for (int32_t i = 0; i < height; ++i) {
            ASSERT_EQ(bitsOf(got->c[i]), bitsOf(oracle->c[i])) << "row " << i;
            ASSERT_EQ(bitsOf(plain->c[i]), bitsOf(oracle->c[i])) << "plain, row " << i;
          }
          for (VectorD *v : {x, got, oracle, plain}) freeVector(v);
          freeMatrix(wide);
          freeMatrix(tm.owned);
        }
  }
}

TEST(AlgebreFastForms, PlainPathCanBeForced) {
  {
    PathScope scope("plain");
    EXPECT_STREQ(kernelPath(), "plain");
  }
  PathScope scope("auto");
#if defined(__x86_64__) || defined(__i386__)
  const bool avx2_fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  EXPECT_STREQ(kernelPath(), avx2_fma ? "avx2-fma" : "plain");
#else
  EXPECT_STREQ(kernelPath(), "plain");
#endif
}
