// Tests of the objects and their refusals, the generator and the printers
// (the console they print into: test_console.cpp; the object self-tests:
// expected/, through mpicg-selftest).
#include "mathObject.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "capture_stdout.h"
#include "printf_text.h"
#include "reference.h"
#include "refusal_table.h"
#include "same_bits.h"

// ---------------------------------------------------------------- helpers

// The generator as its definition states it, written independently.
struct OracleLcg {
  // The whole state of the generator. Each case starts it with the seed given to seedRandom, so
  // that oracle and generator step side by side.
  uint32_t state;
};

// Steps the state modulo 2^32, then returns its bits 16 to 30, a number from 0 to 32767. From seed
// 0 the state becomes 12345 and the draw is 0. The low 16 bits of the state never show in the draw
// itself.
static int32_t oracleDraw(OracleLcg &lcg) {
  // The product is formed in 64 bits, where it can't overflow, and the cast to 32 bits takes the
  // modulus.
  lcg.state = uint32_t(uint64_t(lcg.state) * 1103515245u + 12345u);
  return int32_t((lcg.state / 65536u) % 32768u);
}

// Takes exactly one draw, whatever the maximum. A draw has 15 bits and the maximum at most 31, so
// the double arithmetic is exact and the one rounding is the final cast to float. With draw 16838
// and maximum 10 the value is about 5.13855. A draw of 0 with a negative maximum gives -0.0, which
// a comparison of bits tells from +0.0.
static float oracleValue(OracleLcg &lcg, int32_t max_value) {
  return float((double(oracleDraw(lcg)) / 32768.0) * double(max_value));
}

// ---------------------------------------------------------------- objects

TEST(Objects, VectorsOfEverySizeAreUsableAlignedAndUnmarked) {
  for (const int32_t size : {0, 1, 7, 1000, 1 << 21}) { // 2^21 floats: the huge-page path
    Vector *vector = allocateVector(size);
    ASSERT_NE(vector, nullptr);
    EXPECT_EQ(vector->size, size);
    EXPECT_EQ(vector->t, 0);
    // An empty vector must still be a valid object with its size and orientation set, but nothing
    // is asked of its element pointer.
    if (size > 0) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(vector->c) % 64, 0u) << size;
    }
    fillVector(vector, 2.5f);
    // ASSERT rather than EXPECT ends the test at the first wrong element instead of reporting up
    // to two million of them.
    for (int32_t i = 0; i < size; ++i) ASSERT_EQ(vector->c[i], 2.5f) << size << " " << i;
    freeVector(vector);
  }
}

// All rows are written before any is read back, so that a row running into another shows as
// overwritten values. The largest value stored is 299 * 7 + 65535 = 67628, which a float holds
// exactly.
TEST(Objects, MatrixHasHeightRowsOfWidthSeparateAlignedFloats) {
  struct Shape {
    int32_t height, width;
  };
  // The last shape is large enough for the huge-page advice on its rows.
  for (const Shape shape :
       {Shape{5, 8}, Shape{0, 8}, Shape{3, 0}, Shape{1, 1}, Shape{300, 65536}}) {
    Matrix *matrix = allocateMatrix(shape.height, shape.width);
    ASSERT_NE(matrix, nullptr);
    EXPECT_EQ(matrix->height, shape.height);
    EXPECT_EQ(matrix->width, shape.width);
    for (int32_t i = 0; i < shape.height; ++i) {
      if (shape.width > 0) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(matrix->c[i]) % 64, 0u);
        // Compares the row's pointer with those of all earlier rows, so every pair is checked
        // once. It stays inside the width test because rows without elements are not required to
        // have distinct pointers.
        for (int32_t k = 0; k < i; ++k) EXPECT_NE(matrix->c[k], matrix->c[i]);
      }
      for (int32_t j = 0; j < shape.width; ++j) matrix->c[i][j] = float(i * 7 + j);
    }
    for (int32_t i = 0; i < shape.height; ++i)
      for (int32_t j = 0; j < shape.width; ++j) ASSERT_EQ(matrix->c[i][j], float(i * 7 + j));
    freeMatrix(matrix);
  }
}

// A block whose rows are another matrix's, as the root's block is: its own
// rows given back, the owner's borrowed from a given row on, each row freed
// once, by the owner (the sanitizers see a leak, a double free or a read of a
// freed row). A block given back and released before borrowing holds nothing.
TEST(Objects, BorrowedRowsAreTheOwnersAndAreFreedOnceByIt) {
  Matrix *owner = allocateMatrix(6, 5);
  for (int32_t i = 0; i < 6; ++i)
    for (int32_t j = 0; j < 5; ++j) owner->c[i][j] = float(i * 10 + j);
  Matrix *block = allocateMatrix(3, 5);
  // Only the row pointers go: the block keeps its dimensions, and these still say how many rows
  // borrowRows has to fill in.
  giveBackRows(block);
  EXPECT_EQ(block->height, 3);
  EXPECT_EQ(block->width, 5);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(block->c[i], nullptr) << "row " << i;
  // Three rows from row 2 on, so the block sees the owner's rows 2, 3 and 4. The pointers
  // themselves are compared below, because equal values could also come from a copy.
  borrowRows(block, owner, 2);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(block->c[i], owner->c[2 + i]) << "row " << i;
  // The borrower goes before the owner, whose elements are then read again to show that its rows
  // outlived the block.
  freeBorrowingMatrix(block);
  for (int32_t i = 0; i < 6; ++i)
    for (int32_t j = 0; j < 5; ++j) ASSERT_EQ(owner->c[i][j], float(i * 10 + j));
  freeMatrix(owner);

  Matrix *unused = allocateMatrix(4, 1 << 20); // rows large enough for huge pages
  giveBackRows(unused);
  freeBorrowingMatrix(unused);
}

TEST(Objects, FillAndCopyKeepOrientationAndWorkOnEmptyVectors) {
  Vector *a = allocateVector(5);
  Vector *b = allocateVector(5);
  a->t = 1;
  b->t = 0;
  for (int32_t i = 0; i < 5; ++i) a->c[i] = float(i) - 1.5f;
  // Negative zero compares equal to zero, so the sign bit is what shows that the fill stored the
  // value unchanged.
  fillVector(b, -0.0f);
  EXPECT_TRUE(std::signbit(b->c[4]));
  // The source comes first and the destination second. Only the elements move: the two
  // orientations were set to differ beforehand so that a copied one would be noticed.
  copyVector(a, b);
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(b->c[i], float(i) - 1.5f);
  EXPECT_EQ(a->t, 1);
  EXPECT_EQ(b->t, 0);
  copyVector(a, a); // onto itself: unchanged
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(a->c[i], float(i) - 1.5f);
  fillVector(a, 3.0f);
  EXPECT_EQ(a->t, 1);
  freeVector(a);
  freeVector(b);

  Vector *empty1 = allocateVector(0);
  Vector *empty2 = allocateVector(0);
  fillVector(empty1, 1.0f);
  copyVector(empty1, empty2);
  EXPECT_EQ(empty2->size, 0);
  freeVector(empty1);
  freeVector(empty2);
}

// One object call that must end the process, and the status it ends with.
namespace {

// clang-format off
const Refusal OBJECT_REFUSALS[] = {
    // {what, {matrix, res, a}, call, status[, capped]}
    {"copy of 3 into 4", {{}, {4}, {3}}, COPY_VECTOR, 1005},
    {"copy of 4 into 3", {{}, {3}, {4}}, COPY_VECTOR, 1005},
    {"vector of -1", {{}, {}, {-1}}, ALLOCATE_VECTOR, 1000},
    {"matrix of -1 rows", {{-1, 3}}, ALLOCATE_MATRIX, 1000},
    {"matrix of -5 columns", {{2, -5}}, ALLOCATE_MATRIX, 1000},
    {"vector of 2147483647 under the cap", {{}, {}, {INT32_MAX}}, ALLOCATE_VECTOR, 1000, true},
    {"rows of 2147483647 under the cap", {{2, INT32_MAX}}, ALLOCATE_MATRIX, 1000, true},
    {"symmetric 5x8", {{5, 8}}, SYMMETRIC, 1002},
    {"symmetric 8x5", {{8, 5}}, SYMMETRIC, 1002},
    {"reference symmetric 5x8", {{5, 8}}, SYMMETRIC_REFERENCE, 1002},
};
// clang-format on

class ObjectsDeathTest : public RefusalTest {};

} // namespace

TEST_P(ObjectsDeathTest, EachRefusalEndsWithItsStatus) { expectRefusal(GetParam()); }

// Without this instantiation the parameterised test above would have no cases to run. Each case
// built from the table becomes a test of its own, so a further refusal of a known call needs only
// a new row there.
INSTANTIATE_TEST_SUITE_P(Objects, ObjectsDeathTest,
                         ::testing::ValuesIn(refusalCases(OBJECT_REFUSALS, {nullptr})),
                         refusalCaseName);

TEST(Objects, CIntAddsATenThousandthOfAPercentThenTruncates) {
  struct Case {
    float a;
    int32_t expected;
  };
  // The pairs just below an integer pin down the precision of the addition. 2.99999f is really 3 -
  // 42 * 2^-22, about 0.000010014 below 3, so adding 0.00001 in double stays under 3 and truncates
  // to 2. A sum rounded to float would reach 3.0 and give 3; 0.99999f separates 0 from 1 in the
  // same way. 2.999995f is only about 0.000005 below 3 and passes it.
  const Case cases[] = {
      {2.999995f, 3},
      {2.99999f, 2},
      {2.5f, 2},
      {-0.5f, 0},
      {-2.999995f, -2},
      {0.0f, 0},
      {7.0f, 7},
      {-7.0f, -6}, // -7 + 0.00001 truncates toward zero
      {1000000.0f, 1000000},
      {-0.0f, 0},
      {0.99999f, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(cInt(c.a), c.expected) << c.a;
}

// ---------------------------------------------------------------- generator

TEST(Generator, DrawsFollowTheLcgFromTheSeed) {
  // One draw worked out by hand comes first, so that the generator is not judged by the oracle
  // alone.
  seedRandom(1);
  EXPECT_EQ(drawRandom(), 16838); // 1103515245 + 12345 = 1103527590, / 65536 mod 32768
  for (const uint32_t seed : {0u, 1u, 42u, 0xFFFFFFFFu, 2147483648u}) {
    seedRandom(seed);
    OracleLcg oracle{seed};
    for (int k = 0; k < 1000; ++k) ASSERT_EQ(drawRandom(), oracleDraw(oracle)) << seed << " " << k;
  }
}

// A jump of d draws leaves the generator where d single draws leave it, for
// jumps across the bits of the squaring and across the period of 2^32.
TEST(Generator, SkipMovesOnAsManySingleDraws) {
  for (const uint64_t draws :
       {0ull, 1ull, 2ull, 3ull, 7ull, 8ull, 9ull, 64ull, 1000ull, 123457ull, (1ull << 20) + 1}) {
    for (const uint32_t seed : {0u, 12345u, 0xFFFFFFFFu}) {
      seedRandom(seed);
      skipRandom(draws);
      OracleLcg oracle{seed};
      for (uint64_t k = 0; k < draws; ++k) oracleDraw(oracle);
      // A single draw shows 15 of the state's 32 bits. Further draws bring the hidden low bits
      // into play, so a state that is wrong only there is likely to be caught.
      for (int k = 0; k < 3; ++k)
        ASSERT_EQ(drawRandom(), oracleDraw(oracle)) << "seed " << seed << " skip " << draws;
    }
  }
  // The generator's period is 2^32: one draw short of it, the next draw
  // brings the state back to the seed.
  for (const uint32_t seed : {1u, 987654321u}) {
    seedRandom(seed);
    // The skip and the draw after it make 2^32 steps together, so the draw compared below must be
    // the first one from the seed. The oracle need not walk the period.
    skipRandom((1ull << 32) - 1);
    drawRandom();
    OracleLcg oracle{seed};
    EXPECT_EQ(drawRandom(), oracleDraw(oracle)) << "seed " << seed;
    seedRandom(seed);
    // 2^40 steps are 256 full periods, which leaves 77 for the oracle to make singly.
    skipRandom((1ull << 40) + 77); // 2^40 is a multiple of the period
    OracleLcg shifted{seed};
    for (int k = 0; k < 77; ++k) oracleDraw(shifted);
    EXPECT_EQ(drawRandom(), oracleDraw(shifted)) << "seed " << seed;
  }
}

// The eight- and sixteen-way forms of the value draws, over counts around
// their groups, and scales up to the largest the vector form takes (2^24)
// and past it.
TEST(Generator, DrawnValuesAreThoseOfSingleDraws) {
  // Counts 0 to 40 give every remainder after groups of eight and of sixteen, with no, one or two
  // full groups of sixteen before it.
  std::vector<int32_t> counts;
  for (int32_t count = 0; count <= 40; ++count) counts.push_back(count);
  counts.push_back(1000);
  // 16777217 is the first positive integer a float can't hold: converted to float before scaling
  // it would become 16777216. Zero and a negative maximum must still use up their draws and give
  // the oracle's zeros, sign included.
  for (const int32_t max_value : {1, 10, 0, -3, 16777216, 16777217, 2147483647}) {
    for (const int32_t count : counts) {
      seedRandom(31u + uint32_t(count));
      OracleLcg oracle{31u + uint32_t(count)};
      // One element more than needed, so that a count of 0 still passes a pointer to real storage.
      std::vector<float> values(std::size_t(count) + 1);
      drawRandomValues(values.data(), count, max_value);
      for (int32_t k = 0; k < count; ++k)
        ASSERT_TRUE(sameBits(values[k], oracleValue(oracle, max_value)))
            << "max " << max_value << " count " << count << " at " << k;
      // Equal values don't show how far the generator moved. The next draw does: a group form that
      // drew too many or too few would put everything generated afterwards out of step.
      EXPECT_EQ(drawRandom(), oracleDraw(oracle)) << "count draws for count " << count;
    }
  }
}

TEST(Generator, RandomValuesAreScaledDrawsBelowTheMaximum) {
  for (const int32_t max_value : {1, 10, 0, 1000000}) {
    seedRandom(7);
    OracleLcg oracle{7};
    for (int k = 0; k < 2000; ++k) {
      const float v = randomValue(max_value);
      ASSERT_TRUE(sameBits(v, oracleValue(oracle, max_value)));
      ASSERT_GE(v, 0.0f);
      // With a maximum of 0 every value is 0, which is not below the maximum, so the strict bound
      // applies to positive ones only. There the largest value is 32767/32768 of the maximum,
      // about 999969.5 for 1000000, too far below it for the rounding to float to reach it.
      if (max_value > 0) {
        ASSERT_LT(v, float(max_value));
      }
    }
  }
}

TEST(Generator, VectorDiscardsOneDrawThenFillsInOrder) {
  for (const int32_t size : {0, 1, 3, 7, 8, 9, 16, 17, 100}) {
    seedRandom(99);
    OracleLcg oracle{99};
    Vector *vector = allocateVector(size);
    // Set before the fill so that the check at the end can tell whether initProbVector leaves the
    // orientation alone.
    vector->t = 1;
    initProbVector(vector, 10);
    // Matches the draw that initProbVector throws away before the first element. It is spent for
    // an empty vector too, so size 0 still moves the generator by one.
    oracleDraw(oracle);
    for (int32_t i = 0; i < size; ++i)
      ASSERT_TRUE(sameBits(vector->c[i], oracleValue(oracle, 10))) << size << " " << i;
    EXPECT_EQ(drawRandom(), oracleDraw(oracle)) << "size + 1 draws for size " << size;
    EXPECT_EQ(vector->t, 1);
    freeVector(vector);
  }
}

// Unlike the vector fill, no draw is discarded here: the first one lands in element (0, 0). The
// shapes without elements must leave the generator at its seed.
TEST(Generator, MatrixIsFilledRowByRow) {
  struct Shape {
    int32_t height, width;
  };
  for (const Shape shape :
       {Shape{0, 0}, Shape{1, 1}, Shape{3, 5}, Shape{5, 8}, Shape{9, 17}, Shape{2, 0}}) {
    seedRandom(2024);
    OracleLcg oracle{2024};
    Matrix *matrix = allocateMatrix(shape.height, shape.width);
    initProbMatrix(matrix, 1);
    for (int32_t i = 0; i < shape.height; ++i)
      for (int32_t j = 0; j < shape.width; ++j)
        ASSERT_TRUE(sameBits(matrix->c[i][j], oracleValue(oracle, 1))) << i << " " << j;
    EXPECT_EQ(drawRandom(), oracleDraw(oracle)) << "height * width draws";
    freeMatrix(matrix);
  }
}

TEST(Generator, SymmetricReferenceDrawsTheUpperTriangleRowByRow) {
  for (const int32_t n : {1, 5}) { // 1 and 15 draws
    seedRandom(5);
    OracleLcg oracle{5};
    Matrix *matrix = allocateMatrix(n, n);
    initProbMatrixSymetric_ref(matrix, 10);
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = i; j < n; ++j) {
        // Drawn once and kept, because each call moves the oracle on: calling it inside both
        // assertions would compare the mirrored elements with two different draws. For n = 5 the
        // loops make 5 + 4 + 3 + 2 + 1 = 15 draws.
        const float v = oracleValue(oracle, 10);
        ASSERT_TRUE(sameBits(matrix->c[i][j], v));
        ASSERT_TRUE(sameBits(matrix->c[j][i], v));
      }
    EXPECT_EQ(drawRandom(), oracleDraw(oracle));
    freeMatrix(matrix);
  }
}

// The fast form may fill the matrix in any order as long as each element gets the draw the
// reference gives it. The sizes include both sides of 64 and one past 128, and the empty matrix.
TEST(Generator, SymmetricFastFormEqualsReferenceBitForBit) {
  for (const uint32_t seed : {1u, 42u, 123456789u}) {
    for (const int32_t n : {0, 1, 2, 3, 7, 63, 64, 65, 129, 300}) {
      Matrix *fast = allocateMatrix(n, n);
      Matrix *ref = allocateMatrix(n, n);
      seedRandom(seed);
      initProbMatrixSymetric(fast, 10);
      // Taken before the generator is seeded again for the reference, since that would lose the
      // position the fast form left it in.
      const int32_t next_fast = drawRandom();
      seedRandom(seed);
      initProbMatrixSymetric_ref(ref, 10);
      EXPECT_EQ(next_fast, drawRandom()) << "same number of draws, n = " << n;
      for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) {
          ASSERT_TRUE(sameBits(fast->c[i][j], ref->c[i][j]))
              << seed << " n=" << n << " " << i << "," << j;
          ASSERT_TRUE(sameBits(fast->c[i][j], fast->c[j][i]));
        }
      freeMatrix(fast);
      freeMatrix(ref);
    }
  }
}

// ---------------------------------------------------------------- printers

TEST(Printers, VectorPrintsOneValuePerLineThenItsOrientation) {
  struct Case {
    std::vector<float> values;
    int32_t t;
    std::string expected;
  };
  // Any orientation other than 0 prints as transposed, hence the 5. 0.0078125 is 2^-7, exactly
  // halfway between 0.007812 and 0.007813, and must go to the even last digit as printf does it.
  const Case cases[] = {
      {{}, 0, ""},
      {{}, 1, "is transposed\n"},
      {{1.5f, -2.0f}, 0, "1.500000 \n-2.000000 \n"},
      {{0.0078125f}, 5, "0.007812 \nis transposed\n"},
  };
  for (const Case &c : cases) {
    Vector *vector = allocateVector(int32_t(c.values.size()));
    for (std::size_t i = 0; i < c.values.size(); ++i) vector->c[i] = c.values[i];
    vector->t = c.t;
    const StdoutCapture capture = beginCapture();
    printVector(vector);
    EXPECT_EQ(endCapture(capture), c.expected);
    freeVector(vector);
  }
}

TEST(Printers, VectorOfAMillionRandomValuesMatchesPrintf) {
  Vector *vector = allocateVector(1000000);
  seedRandom(3);
  initProbVector(vector, 4001);
  // The random values here are never negative, so this element is the only one to exercise the
  // minus sign, and it does so on a zero: "-0.000000".
  vector->c[10] = -0.0f;
  std::string expected;
  for (int32_t i = 0; i < vector->size; ++i) expected += printfText("%f \n", double(vector->c[i]));
  const StdoutCapture capture = beginCapture();
  printVector(vector);
  EXPECT_EQ(endCapture(capture), expected);
  freeVector(vector);
}

TEST(Printers, MatrixRowsEndInCommaSpaceNewline) {
  Matrix *small = allocateMatrix(2, 2);
  small->c[0][0] = 1;
  small->c[0][1] = 2;
  small->c[1][0] = 3;
  small->c[1][1] = 4;
  StdoutCapture capture = beginCapture();
  printMatrix(small);
  EXPECT_EQ(endCapture(capture), "1.000000, 2.000000, \n3.000000, 4.000000, \n");
  freeMatrix(small);

  // Both go into one capture. A newline ends each row even when it holds nothing, so the two empty
  // rows account for the two newlines and the matrix without rows adds none.
  Matrix *no_rows = allocateMatrix(0, 4);
  Matrix *no_columns = allocateMatrix(2, 0);
  capture = beginCapture();
  printMatrix(no_rows);
  printMatrix(no_columns);
  EXPECT_EQ(endCapture(capture), "\n\n");
  freeMatrix(no_rows);
  freeMatrix(no_columns);

  Matrix *random = allocateMatrix(7, 9);
  seedRandom(11);
  initProbMatrix(random, 1000);
  std::string expected;
  for (int32_t i = 0; i < 7; ++i) {
    for (int32_t j = 0; j < 9; ++j) expected += printfText("%f, ", double(random->c[i][j]));
    expected += "\n";
  }
  capture = beginCapture();
  printMatrix(random);
  EXPECT_EQ(endCapture(capture), expected);
  freeMatrix(random);
}

TEST(Printers, SystemNumbersUnknownsFromOneBeforeTheirCoefficients) {
  Matrix *one_column = allocateMatrix(2, 1);
  Vector *b = allocateVector(2);
  one_column->c[0][0] = 0.5f;
  one_column->c[1][0] = -3.0f;
  b->c[0] = 1.0f;
  b->c[1] = 0.0078125f;
  StdoutCapture capture = beginCapture();
  // A negative coefficient keeps its sign right after the star, without parentheses, and every
  // equation, the last one too, ends in a comma and a newline.
  printSystem(one_column, b);
  EXPECT_EQ(endCapture(capture), "x1*0.500000 = 1.000000,\nx1*-3.000000 = 0.007812,\n");
  freeMatrix(one_column);

  // One row against the b of two elements used above: only b's first element may appear in the
  // output.
  Matrix *A = allocateMatrix(1, 3);
  A->c[0][0] = 0.513245f;
  A->c[0][1] = 0.25f;
  A->c[0][2] = 3.77124f;
  b->c[0] = 0.655385f;
  capture = beginCapture();
  printSystem(A, b);
  EXPECT_EQ(endCapture(capture), "x1*0.513245 + x2*0.250000 + x3*3.771240 = 0.655385,\n");
  freeMatrix(A);
  freeVector(b);
}

// Several buffers' worth of equations, with a b longer than the matrix.
TEST(Printers, LargeSystemMatchesPrintf) {
  const int32_t height = 150, width = 1200;
  Matrix *A = allocateMatrix(height, width);
  Vector *b = allocateVector(height + 3);
  seedRandom(77);
  initProbMatrix(A, 1);
  // Raises the diagonal to 1200 and more, so that long numbers fall among values below 1. Row 0 is
  // left out and keeps only small ones.
  for (int32_t i = 1; i < height; ++i) A->c[i][i] += float(width);
  initProbVector(b, 1);
  const std::string expected = systemWithPrintf(A, b);
  // Guards the test's own premise: if the dimensions were reduced, the output might no longer span
  // several buffers. The 180000 terms take about 16 characters each, some 2.9 million in all
  // against the 2097152 asked for.
  ASSERT_GT(expected.size(), std::size_t(2) << 20);
  const StdoutCapture capture = beginCapture();
  printSystem(A, b);
  EXPECT_EQ(endCapture(capture), expected);
  freeMatrix(A);
  freeVector(b);
}

// Rows wider than the printer's table of column labels (65536 columns): the
// labels past it are counted up, through 99999 -> 100000. The values mix the
// short "0.dddddd" form with values that round up to 1, negatives and large
// ones.
TEST(Printers, SystemWiderThanTheLabelTableMatchesPrintf) {
  const int32_t height = 2, width = 100005;
  Matrix *A = allocateMatrix(height, width);
  Vector *b = allocateVector(height);
  seedRandom(5);
  initProbMatrix(A, 1);
  initProbVector(b, 1);
  // The first two are below 1 but print as 1.000000, which a form that always writes a leading
  // "0." would get wrong. 1e-7f prints as zero, -0.0f keeps its sign, and 0.0078125f is a tie in
  // the sixth decimal.
  const float odd[] = {0.9999995f, 0.99999994f, -0.25f, 4000.5f, 0.0f, -0.0f, 1e-7f, 0.0078125f};
  // The step is odd, so the writes alternate between the two rows while the values cycle: column
  // 997 gets the second value in row 1, column 1994 the third in row 0.
  for (int32_t j = 0; j < width; j += 997) A->c[j % height][j] = odd[(j / 997) % 8];
  // Labels count from one, so these two columns are printed as x65536 and x65537.
  A->c[1][65535] = 0.9999996f; // the last tabled column, then the first counted one
  A->c[1][65536] = -1.5f;
  const std::string expected = systemWithPrintf(A, b);
  const StdoutCapture capture = beginCapture();
  printSystem(A, b);
  EXPECT_EQ(endCapture(capture), expected);
  freeMatrix(A);
  freeVector(b);
}
