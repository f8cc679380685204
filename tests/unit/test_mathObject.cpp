// Tests of the objects, the generator, the buffered output with its "%f"
// formatting and the printers (the object self-tests: expected/, through
// mpicg-selftest).
#include "mathObject.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture_stdout.h"
#include "reference.h"
#include "refusal_table.h"
#include "same_bits.h"

// ---------------------------------------------------------------- write log
// The module hands its output to the system with write(1, ...). This
// definition takes the place of the C library's for the whole test binary,
// passes every call on to the kernel and, while logging is on, keeps the
// pieces written to fd 1, so that a test can see where each write ends.
static bool logStdoutWrites = false;
static std::vector<std::string> stdoutWrites;

extern "C" ssize_t write(int fd, const void *bytes, size_t count) {
  const ssize_t written = syscall(SYS_write, fd, bytes, count);
  if (logStdoutWrites && fd == STDOUT_FILENO && written > 0)
    stdoutWrites.emplace_back(static_cast<const char *>(bytes), std::size_t(written));
  return written;
}

// ---------------------------------------------------------------- helpers

static std::string printfText(const char *format, ...) __attribute__((format(printf, 1, 2)));
static std::string printfText(const char *format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (std::size_t(length) < sizeof small) return std::string(small, std::size_t(length));
  std::string text(std::size_t(length) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  text.resize(std::size_t(length));
  return text;
}

static std::string formatted(float value) {
  char text[FLOAT_TEXT_MAX];
  return std::string(text, formatFloat(text, value));
}

// The generator as its definition states it, written independently.
struct OracleLcg {
  uint32_t state;
};

static int32_t oracleDraw(OracleLcg &lcg) {
  lcg.state = uint32_t(uint64_t(lcg.state) * 1103515245u + 12345u);
  return int32_t((lcg.state / 65536u) % 32768u);
}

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
    if (size > 0) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(vector->c) % 64, 0u) << size;
    }
    fillVector(vector, 2.5f);
    for (int32_t i = 0; i < size; ++i) ASSERT_EQ(vector->c[i], 2.5f) << size << " " << i;
    freeVector(vector);
  }
}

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
  giveBackRows(block);
  EXPECT_EQ(block->height, 3);
  EXPECT_EQ(block->width, 5);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(block->c[i], nullptr) << "row " << i;
  borrowRows(block, owner, 2);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(block->c[i], owner->c[2 + i]) << "row " << i;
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
  fillVector(b, -0.0f);
  EXPECT_TRUE(std::signbit(b->c[4]));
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

INSTANTIATE_TEST_SUITE_P(Objects, ObjectsDeathTest,
                         ::testing::ValuesIn(refusalCases(OBJECT_REFUSALS, {nullptr})),
                         refusalCaseName);

TEST(Objects, CIntAddsATenThousandthOfAPercentThenTruncates) {
  struct Case {
    float a;
    int32_t expected;
  };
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
  for (const uint64_t draws : {0ull, 1ull, 2ull, 3ull, 7ull, 8ull, 9ull, 64ull, 1000ull, 123457ull,
                               (1ull << 20) + 1}) {
    for (const uint32_t seed : {0u, 12345u, 0xFFFFFFFFu}) {
      seedRandom(seed);
      skipRandom(draws);
      OracleLcg oracle{seed};
      for (uint64_t k = 0; k < draws; ++k) oracleDraw(oracle);
      for (int k = 0; k < 3; ++k)
        ASSERT_EQ(drawRandom(), oracleDraw(oracle)) << "seed " << seed << " skip " << draws;
    }
  }
  // The generator's period is 2^32: one draw short of it, the next draw
  // brings the state back to the seed.
  for (const uint32_t seed : {1u, 987654321u}) {
    seedRandom(seed);
    skipRandom((1ull << 32) - 1);
    drawRandom();
    OracleLcg oracle{seed};
    EXPECT_EQ(drawRandom(), oracleDraw(oracle)) << "seed " << seed;
    seedRandom(seed);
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
  std::vector<int32_t> counts;
  for (int32_t count = 0; count <= 40; ++count) counts.push_back(count);
  counts.push_back(1000);
  for (const int32_t max_value : {1, 10, 0, -3, 16777216, 16777217, 2147483647}) {
    for (const int32_t count : counts) {
      seedRandom(31u + uint32_t(count));
      OracleLcg oracle{31u + uint32_t(count)};
      std::vector<float> values(std::size_t(count) + 1);
      drawRandomValues(values.data(), count, max_value);
      for (int32_t k = 0; k < count; ++k)
        ASSERT_TRUE(sameBits(values[k], oracleValue(oracle, max_value)))
            << "max " << max_value << " count " << count << " at " << k;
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
    vector->t = 1;
    initProbVector(vector, 10);
    oracleDraw(oracle);
    for (int32_t i = 0; i < size; ++i)
      ASSERT_TRUE(sameBits(vector->c[i], oracleValue(oracle, 10))) << size << " " << i;
    EXPECT_EQ(drawRandom(), oracleDraw(oracle)) << "size + 1 draws for size " << size;
    EXPECT_EQ(vector->t, 1);
    freeVector(vector);
  }
}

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
        const float v = oracleValue(oracle, 10);
        ASSERT_TRUE(sameBits(matrix->c[i][j], v));
        ASSERT_TRUE(sameBits(matrix->c[j][i], v));
      }
    EXPECT_EQ(drawRandom(), oracleDraw(oracle));
    freeMatrix(matrix);
  }
}

TEST(Generator, SymmetricFastFormEqualsReferenceBitForBit) {
  for (const uint32_t seed : {1u, 42u, 123456789u}) {
    for (const int32_t n : {0, 1, 2, 3, 7, 63, 64, 65, 129, 300}) {
      Matrix *fast = allocateMatrix(n, n);
      Matrix *ref = allocateMatrix(n, n);
      seedRandom(seed);
      initProbMatrixSymetric(fast, 10);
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

// ---------------------------------------------------------------- float text

TEST(FormatFloat, MatchesPrintfOnChosenValues) {
  const float values[] = {
      0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 0.1f, 0.2f, 1.0f / 3.0f, 2.0f / 3.0f, 123456.789f,
      // exact ties at the sixth decimal are the odd multiples of 2^-7
      0.0078125f, 0.0234375f, 0.0390625f, -0.0234375f, 1000.0078125f, 65537.0f / 128.0f,
      std::nextafter(0.0078125f, 0.0f), std::nextafter(0.0078125f, 1.0f),
      // around half a millionth: rounds to 0 or to 0.000001
      5e-7f, 4.9999997e-7f, 5.0000003e-7f, 4.76837158203125e-7f, 9.5367431640625e-7f, 1.5e-6f,
      2.5e-6f, -5e-7f, -1e-10f, -4e-7f, // negatives that round to zero keep their sign
      9.999999e-7f, 0.9999995f, 0.99999946f, 0.99999994f, 9.9999995f, 999999.94f, 8388607.5f,
      8388608.0f, 16777215.0f, 16777216.0f, 16777218.0f, 1e10f, 1e20f, 1e30f, 3.4e38f, FLT_MAX,
      -FLT_MAX, FLT_MIN, -FLT_MIN, FLT_TRUE_MIN, -FLT_TRUE_MIN, 1e-40f,
      std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
      std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
      floatFromBits(0x7F800001u), floatFromBits(0xFFC00001u), // signalling and payload NaNs
  };
  for (const float v : values) EXPECT_EQ(formatted(v), printfText("%f", double(v))) << v;
}

// Every bit pattern in [first, last) stepping by `stride`, against snprintf;
// the mismatches counted, the first kept.
struct FormatSweep {
  uint64_t first, last, stride;
  uint64_t mismatches;
  uint32_t first_mismatch;
};

static void runSweep(FormatSweep *sweep) {
  char expected[128];
  char got[FLOAT_TEXT_MAX];
  for (uint64_t b = sweep->first; b < sweep->last; b += sweep->stride) {
    const float v = floatFromBits(uint32_t(b));
    const int n = std::snprintf(expected, sizeof expected, "%f", double(v));
    const std::size_t m = formatFloat(got, v);
    if (std::size_t(n) != m || std::memcmp(expected, got, m) != 0) {
      if (sweep->mismatches++ == 0) sweep->first_mismatch = uint32_t(b);
    }
  }
}

static void expectSweepsClean(std::vector<FormatSweep> &sweeps) {
  std::vector<std::thread> threads;
  for (FormatSweep &sweep : sweeps) threads.emplace_back(runSweep, &sweep);
  for (std::thread &thread : threads) thread.join();
  for (const FormatSweep &sweep : sweeps)
    EXPECT_EQ(sweep.mismatches, 0u) << "first at bits 0x" << std::hex << sweep.first_mismatch
                                    << ": " << formatted(floatFromBits(sweep.first_mismatch));
}

// Whole binades: 2^-21 (where values start rounding to 0.000001), 2^3 (its
// 512 exact ties and their neighbours) and 2^23 (the first with no fraction
// bits), each split over four threads.
TEST(FormatFloat, MatchesPrintfOnWholeBinades) {
  std::vector<FormatSweep> sweeps;
  for (const uint64_t biased : {106u, 130u, 150u}) {
    const uint64_t begin = biased << 23;
    const uint64_t quarter = uint64_t(1) << 21;
    for (uint64_t k = 0; k < 4; ++k)
      sweeps.push_back(FormatSweep{begin + k * quarter, begin + (k + 1) * quarter, 1, 0, 0});
  }
  expectSweepsClean(sweeps);
}

// [0, 1), where values print as "0.dddddd" but for the top ones, which round
// to "1.000000": the binade below 1, the first one with exact ties (2^-7),
// and two million patterns spread over the rest, with their negatives.
TEST(FormatFloat, MatchesPrintfBetweenZeroAndOne) {
  std::vector<FormatSweep> sweeps;
  for (const uint64_t biased : {126u, 120u}) {
    const uint64_t begin = biased << 23;
    const uint64_t half = uint64_t(1) << 22;
    for (uint64_t k = 0; k < 2; ++k)
      sweeps.push_back(FormatSweep{begin + k * half, begin + (k + 1) * half, 1, 0, 0});
  }
  const uint64_t one = 0x3F800000u;
  const uint64_t stride = 1021; // odd, about 2^30 / 1 000 000
  for (const uint64_t sign : {uint64_t(0), uint64_t(1) << 31})
    sweeps.push_back(FormatSweep{sign, sign + one, stride, 0, 0});
  expectSweepsClean(sweeps);
}

// Two million patterns spread over all signs, exponents and fractions.
TEST(FormatFloat, MatchesPrintfOnARandomSample) {
  std::vector<FormatSweep> sweeps;
  const uint64_t stride = 2147; // odd, about 2^32 / 2 000 000
  for (uint64_t k = 0; k < 4; ++k) {
    const uint64_t begin = k * (uint64_t(1) << 30) + k * 7;
    sweeps.push_back(FormatSweep{begin, (k + 1) * (uint64_t(1) << 30), stride, 0, 0});
  }
  expectSweepsClean(sweeps);
}

// ---------------------------------------------------------------- output

TEST(Output, PiecesKeepTheirOrder) {
  const StdoutCapture capture = beginCapture();
  outputText("a");
  outputInt(-12);
  outputBytes("b\0c", 3);
  outputFloat(0.25f);
  outputPrintf("[%d %s %.2f]", 7, "x", 1.005);
  outputPrintf("%s", "");
  outputText("\n");
  EXPECT_EQ(endCapture(capture), std::string("a-12b\0c", 7) + "0.250000[7 x 1.00]\n");
}

TEST(Output, IntegersMatchPrintf) {
  for (const int32_t value :
       {INT32_MIN, -1000000, -1, 0, 9, 10, 99, 100, 9999, 10000, 123456789, INT32_MAX}) {
    const StdoutCapture capture = beginCapture();
    outputInt(value);
    EXPECT_EQ(endCapture(capture), printfText("%d", value));
  }
}

TEST(Output, LongPrintfTextIsWrittenWhole) {
  const std::string long_text(100000, 'q');
  const StdoutCapture capture = beginCapture();
  outputPrintf("<%s>", long_text.c_str());
  EXPECT_EQ(endCapture(capture), "<" + long_text + ">");
}

// Lines of varied lengths adding up to several buffers' worth: each write
// must end a line, and the text must arrive whole and in order.
TEST(Output, SystemWritesEndAtLineEnds) {
  std::string expected;
  const StdoutCapture capture = beginCapture();
  logStdoutWrites = true;
  stdoutWrites.clear();
  for (int line = 0; expected.size() < (std::size_t(5) << 20); ++line) {
    if (line % 3 == 0) {
      const std::string text =
          std::string(std::size_t(line * 37 % 5000), char('a' + line % 26)) + "\n";
      outputText(text.c_str());
      expected += text;
    } else {
      for (int k = 0; k < line % 300; ++k) {
        outputFloat(float(k) * 0.5f);
        expected += printfText("%f", double(float(k) * 0.5f));
      }
      outputText("\n");
      expected += "\n";
    }
  }
  const std::string text = endCapture(capture);
  logStdoutWrites = false;
  EXPECT_EQ(text, expected);
  EXPECT_GE(stdoutWrites.size(), 5u);
  for (std::size_t k = 0; k < stdoutWrites.size(); ++k) {
    ASSERT_FALSE(stdoutWrites[k].empty());
    EXPECT_EQ(stdoutWrites[k].back(), '\n') << "write " << k << " of " << stdoutWrites.size();
  }
}

// A line longer than the buffer cannot be kept whole; it still arrives intact.
TEST(Output, LineLongerThanTheBufferArrivesIntact) {
  std::string expected = "head\n";
  const StdoutCapture capture = beginCapture();
  outputText("head\n");
  for (int k = 0; k < 300000; ++k) {
    outputFloat(float(k));
    expected += printfText("%f", double(float(k)));
  }
  outputText("\ntail\n");
  expected += "\ntail\n";
  EXPECT_EQ(endCapture(capture), expected);
}

// How a child that printed `text` and then ended in one of three ways
// appears to its parent: its standard output, and its exit status.
struct ChildEnding {
  int how; // 0 std::exit(0), 1 failWith(1006), 2 a refused allocation
  int expected_status;
};

static std::string runChild(const ChildEnding &ending, const char *text, int *status) {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  flushOutput();
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    dup2(pipe_fds[1], STDOUT_FILENO);
    outputText(text);
    outputFloat(-0.0f);
    if (ending.how == 0) std::exit(0);
    if (ending.how == 1) failWith(STATUS_SUM_SIZES);
    allocateVector(-1);
    _exit(99);
  }
  close(pipe_fds[1]);
  std::string received;
  char chunk[4096];
  ssize_t got;
  while ((got = read(pipe_fds[0], chunk, sizeof chunk)) > 0)
    received.append(chunk, std::size_t(got));
  close(pipe_fds[0]);
  waitpid(child, status, 0);
  return received;
}

TEST(Output, TextBeforeTheEndOfTheProcessReachesStdout) {
  const ChildEnding endings[] = {{0, 0}, {1, 1006 % 256}, {2, 1000 % 256}};
  for (const ChildEnding &ending : endings) {
    int status = 0;
    const std::string received = runChild(ending, "Allocation : ", &status);
    EXPECT_EQ(received, "Allocation : -0.000000") << "ending " << ending.how;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ending.expected_status);
  }
}

// ---------------------------------------------------------------- printers

TEST(Printers, VectorPrintsOneValuePerLineThenItsOrientation) {
  struct Case {
    std::vector<float> values;
    int32_t t;
    std::string expected;
  };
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

static std::string systemWithPrintf(const Matrix *A, const Vector *b) {
  std::string text;
  for (int32_t i = 0; i < A->height; ++i) {
    for (int32_t j = 0; j < A->width - 1; ++j)
      text += printfText("x%d*%f + ", j + 1, double(A->c[i][j]));
    text += printfText("x%d*%f = %f,\n", A->width, double(A->c[i][A->width - 1]), double(b->c[i]));
  }
  return text;
}

TEST(Printers, SystemNumbersUnknownsFromOneBeforeTheirCoefficients) {
  Matrix *one_column = allocateMatrix(2, 1);
  Vector *b = allocateVector(2);
  one_column->c[0][0] = 0.5f;
  one_column->c[1][0] = -3.0f;
  b->c[0] = 1.0f;
  b->c[1] = 0.0078125f;
  StdoutCapture capture = beginCapture();
  printSystem(one_column, b);
  EXPECT_EQ(endCapture(capture), "x1*0.500000 = 1.000000,\nx1*-3.000000 = 0.007812,\n");
  freeMatrix(one_column);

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
  for (int32_t i = 1; i < height; ++i) A->c[i][i] += float(width);
  initProbVector(b, 1);
  const std::string expected = systemWithPrintf(A, b);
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
  const float odd[] = {0.9999995f, 0.99999994f, -0.25f, 4000.5f, 0.0f, -0.0f, 1e-7f, 0.0078125f};
  for (int32_t j = 0; j < width; j += 997) A->c[j % height][j] = odd[(j / 997) % 8];
  A->c[1][65535] = 0.9999996f; // the last tabled column, then the first counted one
  A->c[1][65536] = -1.5f;
  const std::string expected = systemWithPrintf(A, b);
  const StdoutCapture capture = beginCapture();
  printSystem(A, b);
  EXPECT_EQ(endCapture(capture), expected);
  freeMatrix(A);
  freeVector(b);
}

// An MPI launcher reads each process's pipe 64 KiB at a time and forwards
// each read as it is. A child prints a system whose lines are about 50 KB,
// then short lines, into a pipe; the parent reads it the same way, a little
// slower than the child writes. Every read must end a line, and the text
// must arrive whole.
TEST(Printers, IntoAPipeEveryLauncherSizedReadEndsALine) {
  Matrix *A = allocateMatrix(60, 3000);
  Vector *b = allocateVector(60);
  seedRandom(31);
  initProbMatrix(A, 1);
  initProbVector(b, 1);
  Vector *x = allocateVector(20000);
  initProbVector(x, 100);
  std::string expected = systemWithPrintf(A, b);
  for (int32_t i = 0; i < x->size; ++i) expected += printfText("%f \n", double(x->c[i]));

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  flushOutput();
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    dup2(pipe_fds[1], STDOUT_FILENO);
    printSystem(A, b);
    printVector(x);
    flushOutput();
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string received;
  std::vector<char> chunk(std::size_t(64) << 10);
  std::size_t reads = 0, reads_ending_mid_line = 0;
  ssize_t got;
  while ((got = read(pipe_fds[0], chunk.data(), chunk.size())) > 0) {
    received.append(chunk.data(), std::size_t(got));
    ++reads;
    if (chunk[std::size_t(got) - 1] != '\n') ++reads_ending_mid_line;
    usleep(200);
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(received, expected);
  EXPECT_GT(reads, 40u);
  EXPECT_EQ(reads_ending_mid_line, 0u) << "of " << reads << " reads";
  freeMatrix(A);
  freeVector(b);
  freeVector(x);
}
