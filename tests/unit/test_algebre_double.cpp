// The double kernels: one rounding per term, rows read from beg and written
// from 0, and the fast forms against the plain ones bit for bit over the
// shapes and row layouts the register blocks split on (the float kernels'
// own tests, test_algebre.cpp, hold the same for float). Their refusals are
// in test_contracts.cpp beside the float kernels'.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algebre_double.h"
#include "kernel_path.h"
#include "kernel_path_scope.h"
#include "mathObject.h"
#include "objects_double.h"
#include "reference.h"

namespace {

uint64_t bitsOf(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

VectorD *vectorOf(const std::vector<double> &values) {
  VectorD *v = allocateVectorD(static_cast<int32_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) v->c[i] = values[i];
  return v;
}

std::vector<double> elements(const VectorD *v) { return {v->c, v->c + v->size}; }

// Full-significand values of both signs over several decades, so that any
// change in the order or rounding of the additions shows in the low bits.
std::mt19937_64 generator(1);
double awkwardValue() {
  const double magnitude[4] = {1.0, 1e-3, 37.0, 1e4};
  const uint64_t r = generator();
  const double unit = static_cast<double>(r >> 11) * 0x1p-53 - 0.5;
  return unit * magnitude[r % 4];
}

void fillAwkward(VectorD *v) {
  for (int32_t i = 0; i < v->size; ++i) v->c[i] = awkwardValue();
}

bool fastKernelsHere() {
  PathScope scope("auto");
  return std::strcmp(kernelPath(), "avx2-fma") == 0;
}
constexpr const char *NO_FAST_KERNELS =
    "no AVX2 and FMA on this processor: the fast kernels do not run here";

const int32_t SHAPES[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 257};

// Row layouts: rows allocated one by one; rows at odd offsets in one buffer;
// rows exactly 4 KiB apart (512 doubles), which the row products meet with a
// lag between their two groups of eight rows.
constexpr int LAYOUT_ALLOCATED = 0;
constexpr int LAYOUT_UNALIGNED = 1;
constexpr int LAYOUT_PAGE_APART = 2;
const char *const LAYOUT_NAMES[] = {"allocated", "unaligned", "4 KiB apart"};

struct TestMatrix {
  MatrixD *owned;
  MatrixD view;
  std::vector<double *> rows;
  std::vector<double> storage;
};

void makeTestMatrix(TestMatrix &tm, int32_t height, int32_t width, int layout) {
  tm.owned = allocateMatrixD(height, width);
  for (int32_t i = 0; i < height; ++i)
    for (int32_t j = 0; j < width; ++j) tm.owned->c[i][j] = awkwardValue();
  tm.view = *tm.owned;
  if (layout != LAYOUT_ALLOCATED) {
    const int32_t stride = layout == LAYOUT_UNALIGNED ? width + 3 : 512;
    tm.storage.assign(static_cast<std::size_t>(height) * stride + 1, 0);
    tm.rows.resize(height);
    for (int32_t i = 0; i < height; ++i) {
      tm.rows[i] = tm.storage.data() + static_cast<std::size_t>(i) * stride + 1;
      for (int32_t j = 0; j < width; ++j) tm.rows[i][j] = tm.owned->c[i][j];
    }
    tm.view.c = tm.rows.data();
  }
}

} // namespace

// ---------------------------------------------------------------- values
// a = 1 + 2^-27 times b = 1 + 2^-26 is 1 + 3 * 2^-27 + 2^-53, a tie in
// double that rounds down to 1 + 3 * 2^-27; added to 2^-26 * 2^-27 in one
// rounding it is 1 + 3 * 2^-27 + 2^-52 exactly. The pair of terms at the
// start of two and at the end of 19 (the fast forms' one-by-one tail), in
// every kernel.
TEST(AlgebreDoubleValues, EveryAccumulationRoundsOncePerTerm) {
  const double a = 1.0 + 0x1p-27, b = 1.0 + 0x1p-26;
  const double c = 0x1p-26, d = 0x1p-27;
  const double fused = 1.0 + 3 * 0x1p-27 + 0x1p-52;
  volatile double product = a * b;
  ASSERT_NE(bitsOf(fused), bitsOf(c * d + product)); // the case tells the two apart
  for (const char *path : {"auto", "plain"}) {
    PathScope scope(path);
    SCOPED_TRACE(kernelPath());
    for (int32_t n : {2, 19}) {
      SCOPED_TRACE(n);
      VectorD *u = allocateVectorD(n);
      VectorD *w = allocateVectorD(n);
      fillVector(u, 0.0);
      fillVector(w, 0.0);
      u->c[n - 2] = c;
      w->c[n - 2] = d;
      u->c[n - 1] = a;
      w->c[n - 1] = b;
      EXPECT_EQ(bitsOf(prod_vec_t_vec_p(u, w, 0, n)), bitsOf(fused));
      // 17 rows of u (sixteen and one); with 19 columns the first 17 are a
      // symmetric block of zeros, and the pair lies right of it.
      MatrixD *m = allocateMatrixD(17, n);
      for (int32_t i = 0; i < 17; ++i) std::memcpy(m->c[i], u->c, sizeof(double) * n);
      VectorD *y = allocateVectorD(17);
      prod_mat_vec_p(y, m, w, 0, 17);
      for (int32_t i = 0; i < 17; ++i) EXPECT_EQ(bitsOf(y->c[i]), bitsOf(fused)) << "row " << i;
      if (n == 19) {
        fillVector(y, NAN);
        prod_sym_mat_vec_p(y, m, w, 0, 17, 0);
        for (int32_t i = 0; i < 17; ++i)
          EXPECT_EQ(bitsOf(y->c[i]), bitsOf(fused)) << "symmetric, row " << i;
      }
      freeVector(y);
      freeMatrix(m);
      freeVector(w);
      freeVector(u);
    }
    VectorD *v1 = allocateVectorD(19);
    VectorD *v2 = allocateVectorD(19);
    fillVector(v1, c * d);
    fillVector(v2, a);
    sum_vec_alpha_vec_p(v1, v1, b, v2, 0, 19); // in place, as the loop updates x
    for (int32_t i = 0; i < 19; ++i) EXPECT_EQ(bitsOf(v1->c[i]), bitsOf(fused)) << "element " << i;
    freeVector(v2);
    freeVector(v1);
  }
}

TEST(AlgebreDoubleValues, RowRangesReadFromBegAndWriteFromZero) {
  MatrixD *m = allocateMatrixD(5, 2);
  const double rows[5][2] = {{1, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}};
  for (int i = 0; i < 5; ++i) std::memcpy(m->c[i], rows[i], sizeof rows[i]);
  VectorD *x = vectorOf({10, 1});
  VectorD *res = vectorOf({-7, -7, -7, -7, -7});
  prod_mat_vec_p(res, m, x, 2, 3); // rows 2, 3, 4
  EXPECT_EQ(elements(res), (std::vector<double>{11, 21, 31, -7, -7}));

  VectorD *a = vectorOf({1, 2, 3, 4});
  VectorD *b = vectorOf({10, 20, 30, 40});
  VectorD *s = vectorOf({-7, -7, -7});
  sum_vec_alpha_vec_p(s, a, 0.5, b, 1, 2);
  EXPECT_EQ(elements(s), (std::vector<double>{12, 18, -7}));
  EXPECT_EQ(prod_vec_t_vec_p(a, b, 1, 2), 2.0 * 20 + 3.0 * 30);
  EXPECT_EQ(prod_vec_t_vec_p(a, b, 4, 0), 0.0);

  // The diagonal block of rows 1 .. 2 of a symmetric 3x3 matrix, its lower
  // corner not a number: never read.
  MatrixD *sym = allocateMatrixD(3, 3);
  const double srows[3][3] = {{4, 1, 2}, {1, 5, 3}, {2, NAN, 6}};
  for (int i = 0; i < 3; ++i) std::memcpy(sym->c[i], srows[i], sizeof srows[i]);
  VectorD *z = vectorOf({1, 2, 3});
  prod_sym_mat_vec_p(res, sym, z, 1, 2, 1);
  EXPECT_EQ(res->c[0], 1 + 10 + 9.0);
  EXPECT_EQ(res->c[1], 2 + 6 + 18.0);

  for (VectorD *v : {x, res, a, b, s, z}) freeVector(v);
  freeMatrix(sym);
  freeMatrix(m);
}

// ---------------------------------------------------------------- fast against plain
TEST(AlgebreDoubleFastForms, RowProductsMatchThePlainFormBitForBit) {
  if (!fastKernelsHere()) GTEST_SKIP() << NO_FAST_KERNELS;
  generator.seed(2024);
  for (int layout : {LAYOUT_ALLOCATED, LAYOUT_UNALIGNED, LAYOUT_PAGE_APART})
    for (int32_t height : SHAPES)
      for (int32_t width : SHAPES) {
        TestMatrix tm;
        makeTestMatrix(tm, height, width, layout);
        VectorD *x = allocateVectorD(width);
        fillAwkward(x);
        VectorD *fast = allocateVectorD(height + 1);
        VectorD *plain = allocateVectorD(height + 1);
        for (int32_t beg : {0, 1, 5}) {
          if (beg > height) continue;
          SCOPED_TRACE(testing::Message()
                       << height << "x" << width << " beg " << beg << " " << LAYOUT_NAMES[layout]);
          const int32_t count = height - beg;
          fillVector(fast, NAN); // the sums must start from 0, not from what is there
          fillVector(plain, NAN);
          prod_mat_vec_p(fast, &tm.view, x, beg, count);
          prod_mat_vec_p_ref(plain, &tm.view, x, beg, count);
          for (int32_t i = 0; i < count; ++i)
            ASSERT_EQ(bitsOf(fast->c[i]), bitsOf(plain->c[i])) << "row " << beg + i;
          EXPECT_TRUE(std::isnan(fast->c[count])) << "wrote past the range";
          {
            PathScope scope("plain");
            prod_mat_vec_p(fast, &tm.view, x, beg, count);
            for (int32_t i = 0; i < count; ++i)
              ASSERT_EQ(bitsOf(fast->c[i]), bitsOf(plain->c[i])) << "plain path, row " << beg + i;
          }
        }
        freeVector(plain);
        freeVector(fast);
        freeVector(x);
        freeMatrix(tm.owned);
      }
}

// The rows of a float matrix times a double vector: each element widened
// exactly, so the same bits as the double product of the widened rows, on
// both paths, for rows allocated, unaligned and 4 KiB (1024 floats) apart.
TEST(AlgebreDoubleFastForms, FloatRowsInDoubleAreTheWidenedRowsProduct) {
  generator.seed(99);
  for (const char *path : {"auto", "plain"}) {
    PathScope scope(path);
    for (int layout : {LAYOUT_ALLOCATED, LAYOUT_UNALIGNED, LAYOUT_PAGE_APART})
      for (int32_t height : {1, 7, 8, 17, 33})
        for (int32_t width : {0, 3, 9, 16, 257, 300}) {
          SCOPED_TRACE(testing::Message() << kernelPath() << " " << height << "x" << width << " "
                                          << LAYOUT_NAMES[layout]);
          Matrix *owned = allocateMatrix(height, width);
          std::vector<float> storage;
          std::vector<float *> rows(height);
          Matrix view = *owned;
          if (layout != LAYOUT_ALLOCATED) {
            const int32_t stride = layout == LAYOUT_UNALIGNED ? width + 3 : 1024;
            storage.assign(static_cast<std::size_t>(height) * stride + 1, 0);
            for (int32_t i = 0; i < height; ++i)
              rows[i] = storage.data() + static_cast<std::size_t>(i) * stride + 1;
            view.c = rows.data();
          }
          MatrixD *wide = allocateMatrixD(height, width);
          for (int32_t i = 0; i < height; ++i)
            for (int32_t j = 0; j < width; ++j) view.c[i][j] = static_cast<float>(awkwardValue());
          widenMatrix(wide, &view);
          VectorD *x = allocateVectorD(width);
          fillAwkward(x);
          VectorD *got = allocateVectorD(height);
          VectorD *oracle = allocateVectorD(height);
          VectorD *plain = allocateVectorD(height);
          fillVector(got, NAN);
          prod_mat_vec_p(got, &view, x, 0, height);
          prod_mat_vec_p_ref(oracle, wide, x, 0, height);
          prod_mat_vec_p_ref(plain, &view, x, 0, height);
          for (int32_t i = 0; i < height; ++i) {
            ASSERT_EQ(bitsOf(got->c[i]), bitsOf(oracle->c[i])) << "row " << i;
            ASSERT_EQ(bitsOf(plain->c[i]), bitsOf(oracle->c[i])) << "plain, row " << i;
          }
          for (VectorD *v : {x, got, oracle, plain}) freeVector(v);
          freeMatrix(wide);
          freeMatrix(owned);
        }
  }
}

// A symmetric matrix, and blocks of its rows whose diagonal block has its
// lower triangle overwritten with not-a-number: the symmetric product gives
// the plain product of the intact matrix bit for bit without reading those
// elements, passed as rows of the whole matrix and as a process's own rows.
TEST(AlgebreDoubleSymmetricBlock, MatchesThePlainProductWithoutReadingTheLowerTriangle) {
  generator.seed(4242);
  const int32_t sizes[] = {0, 1, 2, 3, 5, 8, 9, 16, 17, 31, 33, 257, 300};
  for (const char *path : {"auto", "plain"}) {
    PathScope scope(path);
    for (int layout : {LAYOUT_ALLOCATED, LAYOUT_UNALIGNED, LAYOUT_PAGE_APART})
      for (int32_t n : sizes) {
        TestMatrix tm;
        makeTestMatrix(tm, n, n, layout);
        for (int32_t i = 0; i < n; ++i)
          for (int32_t j = 0; j < i; ++j) tm.view.c[i][j] = tm.view.c[j][i];
        VectorD *x = allocateVectorD(n);
        fillAwkward(x);
        VectorD *plain = allocateVectorD(n);
        prod_mat_vec_p_ref(plain, &tm.view, x, 0, n);
        const int32_t blocks[][2] = {{0, n},         {0, n / 2},
                                     {n / 3, n / 3}, {n - n / 4, n / 4},
                                     {n / 2, n > 0}, {n - 17, n >= 17 ? 17 : 0}};
        for (const auto &block : blocks) {
          const int32_t first = block[0] < 0 ? 0 : block[0];
          const int32_t count = block[1];
          SCOPED_TRACE(testing::Message() << kernelPath() << " n " << n << " rows " << first
                                          << " + " << count << " " << LAYOUT_NAMES[layout]);
          std::vector<double> saved;
          for (int32_t i = 0; i < count; ++i)
            for (int32_t j = 0; j < i; ++j) {
              saved.push_back(tm.view.c[first + i][first + j]);
              tm.view.c[first + i][first + j] = NAN;
            }
          MatrixD own = tm.view;
          own.height = count;
          own.c = tm.view.c + first;
          VectorD *fast = allocateVectorD(count + 1);
          VectorD *walk = allocateVectorD(count + 1);
          for (int form = 0; form < 2; ++form) {
            fillVector(fast, NAN);
            fillVector(walk, NAN);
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

TEST(AlgebreDoubleFastForms, VectorKernelsMatchThePlainFormBitForBit) {
  if (!fastKernelsHere()) GTEST_SKIP() << NO_FAST_KERNELS;
  generator.seed(31337);
  for (int32_t n : SHAPES) {
    VectorD *a = allocateVectorD(n + 6);
    VectorD *b = allocateVectorD(n + 6);
    fillAwkward(a);
    fillAwkward(b);
    const double alpha = awkwardValue();
    VectorD *fast = allocateVectorD(n);
    VectorD *plain = allocateVectorD(n);
    // b rounded to floats: the update of a double by floats (mixed
    // precision's x += alpha p) is that of the floats widened.
    Vector *narrow = allocateVector(n + 6);
    VectorD *widened = allocateVectorD(n + 6);
    for (int32_t i = 0; i < n + 6; ++i) narrow->c[i] = static_cast<float>(b->c[i]);
    widenVector(widened, narrow);
    for (int32_t beg : {0, 1, 6}) {
      SCOPED_TRACE(testing::Message() << "n " << n << " beg " << beg);
      EXPECT_EQ(bitsOf(prod_vec_t_vec_p(a, b, beg, n)), bitsOf(prod_vec_t_vec_p_ref(a, b, beg, n)));
      sum_vec_alpha_vec_p(fast, a, alpha, b, beg, n);
      sum_vec_alpha_vec_p_ref(plain, a, alpha, b, beg, n);
      for (int32_t i = 0; i < n; ++i)
        ASSERT_EQ(bitsOf(fast->c[i]), bitsOf(plain->c[i])) << "element " << i;
      sum_vec_alpha_vec_p(fast, a, alpha, narrow, beg, n);
      sum_vec_alpha_vec_p_ref(plain, a, alpha, widened, beg, n);
      for (int32_t i = 0; i < n; ++i)
        ASSERT_EQ(bitsOf(fast->c[i]), bitsOf(plain->c[i])) << "float operand, element " << i;
      sum_vec_alpha_vec_p_ref(plain, a, alpha, narrow, beg, n);
      for (int32_t i = 0; i < n; ++i)
        ASSERT_EQ(bitsOf(fast->c[i]), bitsOf(plain->c[i])) << "float operand, plain, " << i;
    }
    freeVector(widened);
    freeVector(narrow);
    freeVector(plain);
    freeVector(fast);
    freeVector(b);
    freeVector(a);
  }
}
