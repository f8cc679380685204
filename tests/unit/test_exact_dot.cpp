// Exact dot products against GMP: the accumulated value bit for bit and its
// rounding, on random and adversarial data, on both kernel paths; the
// grouping of the terms (merges, integer sums of accumulators) changes
// nothing; hand-checked roundings and non-finite cases; the checks.
//
// The oracle (gmp_oracle.h) is independent of the accumulator's layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "exact_dot.h"
#include "kernel_path.h"
#include "kernel_path_scope.h"
#include "mathObject.h"
#include "gmp_oracle.h"
#include "same_bits.h"

namespace {

// ---------------------------------------------------------------- oracle
void exactSum(mpz_t sum, const std::vector<float> &vt, const std::vector<float> &v) {
  exactSum(sum, vt.data(), v.data(), v.size());
}

float oracleDot(const std::vector<float> &vt, const std::vector<float> &v) {
  return gmpDot(vt.data(), v.data(), v.size());
}

// The accumulator's value in the oracle's unit: sum limb[i] * 2^(32 i),
// divided by 2^47 (the limbs' unit is 2^-345). Fails the test if that
// division leaves a remainder.
void accumulatorValue(mpz_t value, const ExactAccumulator *acc) {
  mpz_set_ui(value, 0);
  Mpz term;
  for (int i = EXACT_LIMBS - 1; i >= 0; --i) {
    mpz_mul_2exp(value, value, EXACT_LIMB_BITS);
    mpz_set_si(term.z, acc->limb[i]);
    mpz_add(value, value, term.z);
  }
  const int below = -ORACLE_SCALE - EXACT_LSB_EXPONENT;
  EXPECT_NE(0, mpz_divisible_2exp_p(value, below)) << "bits below 2^-298";
  mpz_fdiv_q_2exp(value, value, below);
}

// ---------------------------------------------------------------- fixtures
Vector *vectorOf(const std::vector<float> &values) {
  Vector *v = allocateVector(static_cast<int32_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) v->c[i] = values[i];
  return v;
}

float exactDot(const std::vector<float> &vt, const std::vector<float> &v) {
  Vector *a = vectorOf(vt);
  Vector *b = vectorOf(v);
  const float result = prod_vec_t_vec_exact(a, b);
  freeVector(a);
  freeVector(b);
  return result;
}

// The accumulator of vt[beg..end) . v[beg..end) through the range kernel.
ExactAccumulator rangeAccumulator(const std::vector<float> &vt, const std::vector<float> &v,
                                  int32_t beg, int32_t end) {
  Vector *a = vectorOf(vt);
  Vector *b = vectorOf(v);
  ExactAccumulator acc;
  exact_acc_clear(&acc);
  prod_vec_t_vec_exact_p(&acc, a, b, beg, end - beg);
  freeVector(a);
  freeVector(b);
  return acc;
}

bool sameLimbs(const ExactAccumulator &x, const ExactAccumulator &y) {
  return std::memcmp(x.limb, y.limb, sizeof x.limb) == 0;
}

// A float of random sign and significand with exponent in [lo, hi]
// (exponents below -126 give subnormals, then with fewer bits).
float randomFloat(std::mt19937_64 &gen, int lo, int hi) {
  const float significand = 1.0f + static_cast<float>(gen() % (1u << 23)) * 0x1p-23f;
  const int e = lo + static_cast<int>(gen() % static_cast<uint64_t>(hi - lo + 1));
  const float f = std::ldexp(significand, e);
  return (gen() & 1) != 0 ? -f : f;
}

// Test data of one kind, both operands.
struct Data {
  std::vector<float> vt, v;
};

// n pairs of random floats with exponents from lo to hi.
Data randomData(std::mt19937_64 &gen, std::size_t n, int lo, int hi) {
  Data d;
  for (std::size_t i = 0; i < n; ++i) {
    d.vt.push_back(randomFloat(gen, lo, hi));
    d.v.push_back(randomFloat(gen, lo, hi));
  }
  return d;
}

// Exponents anywhere: products over the whole range, subnormal operands too.
Data wholeRange(std::mt19937_64 &gen, std::size_t n) { return randomData(gen, n, -149, 127); }

// CG-like: magnitudes within a few decades, both signs.
Data similarMagnitudes(std::mt19937_64 &gen, std::size_t n) { return randomData(gen, n, -12, 3); }

// Large products that cancel exactly in pairs (x*y and -x*y, the pairs
// shuffled apart), around a few small terms that are the whole result.
Data hugeCancellation(std::mt19937_64 &gen, std::size_t n) {
  Data d;
  const std::size_t pairs = n >= 3 ? (n - 3) / 2 : 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    const float x = randomFloat(gen, 60, 127);
    const float y = randomFloat(gen, 60, 127);
    d.vt.push_back(x);
    d.v.push_back(y);
    d.vt.push_back(-x);
    d.v.push_back(y);
  }
  while (d.v.size() < n) {
    d.vt.push_back(randomFloat(gen, -149, -100));
    d.v.push_back(randomFloat(gen, -30, 0));
  }
  for (std::size_t i = n; i-- > 1;) {
    const std::size_t j = gen() % (i + 1);
    std::swap(d.vt[i], d.vt[j]);
    std::swap(d.v[i], d.v[j]);
  }
  return d;
}

// Products of 2^-160 .. 2^-120: results in and around the subnormal range.
Data subnormalResults(std::mt19937_64 &gen, std::size_t n) {
  Data d;
  for (std::size_t i = 0; i < n; ++i) {
    d.vt.push_back(randomFloat(gen, -80, -60));
    d.v.push_back(randomFloat(gen, -80, -60));
  }
  return d;
}

// Products of 2^126 .. 2^130 of both signs: sums around the largest float.
Data nearOverflow(std::mt19937_64 &gen, std::size_t n) {
  Data d;
  for (std::size_t i = 0; i < n; ++i) {
    d.vt.push_back(randomFloat(gen, 63, 65));
    d.v.push_back(randomFloat(gen, 63, 65));
  }
  return d;
}

// Zeros among similar magnitudes, so that groups of four take the
// non-finite way of the vector path.
Data withZeros(std::mt19937_64 &gen, std::size_t n) {
  Data d = similarMagnitudes(gen, n);
  for (std::size_t i = 0; i < n; ++i)
    if (gen() % 5 == 0) ((gen() & 1) != 0 ? d.vt : d.v)[i] = (gen() & 1) != 0 ? 0.0f : -0.0f;
  return d;
}

struct Kind {
  const char *name;
  Data (*make)(std::mt19937_64 &, std::size_t);
};
const Kind KINDS[] = {{"whole range", wholeRange},
                      {"similar magnitudes", similarMagnitudes},
                      {"huge cancellation", hugeCancellation},
                      {"subnormal results", subnormalResults},
                      {"near overflow", nearOverflow},
                      {"with zeros", withZeros}};

const char *const PATHS[] = {"auto", "plain"};

constexpr int exitCode(int status) { return status & 0xFF; }

} // namespace

// ---------------------------------------------------------------- oracle
// Random data of every kind, sizes around the vector path's groups of four
// and past them, read at offsets 0 and 3: the accumulated value equals
// GMP's exactly and rounds to the same float, on both paths.
TEST(ExactDotAgainstGmp, EveryKindSizeAndPath) {
  const int32_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 17, 257, 4000};
  for (const char *path : PATHS) {
    PathScope scope(path);
    std::mt19937_64 gen(2024);
    for (const Kind &kind : KINDS) {
      for (const int32_t n : sizes) {
        for (const int32_t beg : {0, 3}) {
          SCOPED_TRACE(std::string(path) + ", " + kind.name + ", n = " + std::to_string(n) +
                       ", beg = " + std::to_string(beg));
          const Data d = kind.make(gen, static_cast<std::size_t>(n + beg));
          const std::vector<float> vt(d.vt.begin() + beg, d.vt.end());
          const std::vector<float> v(d.v.begin() + beg, d.v.end());
          Mpz expected, got;
          exactSum(expected.z, vt, v);
          const ExactAccumulator acc = rangeAccumulator(d.vt, d.v, beg, n + beg);
          accumulatorValue(got.z, &acc);
          EXPECT_EQ(0, mpz_cmp(expected.z, got.z));
          EXPECT_EQ(bitsOf(roundToFloat(expected.z)), bitsOf(exact_acc_round(&acc)));
          EXPECT_EQ(bitsOf(roundToFloat(expected.z)), bitsOf(exactDot(vt, v)));
          EXPECT_EQ(roundToDouble(expected.z), exact_acc_round_double(&acc));
        }
      }
    }
  }
}

// Past several of the kernel's chunks of 2^20 terms, with every product as
// large as a float product gets and of one sign: the most any limb is asked
// to hold. The value is checked, as the float is +inf.
TEST(ExactDotAgainstGmp, LongVectorsOfTheLargestProducts) {
  for (const char *path : PATHS) {
    PathScope scope(path);
    SCOPED_TRACE(path);
    const std::size_t n = (std::size_t{3} << 20) + 5;
    const std::vector<float> largest(n, FLT_MAX);
    Mpz expected, got;
    exactSum(expected.z, largest, largest);
    const ExactAccumulator acc = rangeAccumulator(largest, largest, 0, static_cast<int32_t>(n));
    accumulatorValue(got.z, &acc);
    EXPECT_EQ(0, mpz_cmp(expected.z, got.z));
    EXPECT_EQ(INFINITY, exact_acc_round(&acc));
    EXPECT_EQ(roundToDouble(expected.z), exact_acc_round_double(&acc));

    std::mt19937_64 gen(7);
    const Data d = similarMagnitudes(gen, n);
    EXPECT_EQ(bitsOf(oracleDot(d.vt, d.v)), bitsOf(exactDot(d.vt, d.v)));
  }
}

// ---------------------------------------------------------------- rounding
// Hand-checked sums, which hold the oracle to account as well: ties either
// way, a tie broken by a tiny term, subnormal steps, the edge of overflow,
// an intermediate sum far beyond any float, signed zeros.
TEST(ExactDotRounding, HandCheckedSums) {
  struct Case {
    const char *what;
    std::vector<float> vt, v;
    float expected;
  };
  const float tiny = 0x1p-149f;
  const Case cases[] = {
      {"empty", {}, {}, 0.0f},
      {"tie to even, down", {1.0f, 0x1p-24f}, {1.0f, 1.0f}, 1.0f},
      {"tie to even, up", {1.0f + 0x1p-23f, 0x1p-24f}, {1.0f, 1.0f}, 1.0f + 0x1p-22f},
      {"tie broken by 2^-298", {1.0f, 0x1p-24f, tiny}, {1.0f, 1.0f, tiny}, 1.0f + 0x1p-23f},
      {"just below a tie", {1.0f, 0x1p-24f, -tiny}, {1.0f, 1.0f, tiny}, 1.0f},
      {"negative tie", {-1.0f, -0x1p-24f}, {1.0f, 1.0f}, -1.0f},
      {"2^-150 ties to 0", {0x1p-75f}, {0x1p-75f}, 0.0f},
      {"3 * 2^-150 ties to 2^-148", {3 * 0x1p-75f}, {0x1p-75f}, 0x1p-148f},
      {"2^-150 and a bit rounds up", {0x1p-75f, tiny}, {0x1p-75f, tiny}, tiny},
      {"smallest normal reached by rounding",
       {0x1p-126f - tiny, 0x1p-75f},
       {1.0f, 0x1p-75f},
       0x1p-126f},
      {"cancelled but for the smallest step",
       {0x1p127f, -0x1p127f, tiny},
       {0x1p127f, 0x1p127f, 1.0f},
       tiny},
      {"far beyond any float, then back",
       {FLT_MAX, 1.0f, -FLT_MAX},
       {FLT_MAX, 1.0f, FLT_MAX},
       1.0f},
      {"largest float plus less than half its step", {FLT_MAX, 0x1p102f}, {1.0f, 1.0f}, FLT_MAX},
      {"largest float plus half its step", {FLT_MAX, 0x1p103f}, {1.0f, 1.0f}, INFINITY},
      {"negative overflow", {-FLT_MAX, -0x1p103f}, {1.0f, 1.0f}, -INFINITY},
      {"negative zeros give +0", {-0.0f, 0.0f}, {1.0f, -1.0f}, 0.0f},
      {"exact cancellation gives +0", {-3.0f, 3.0f}, {5.0f, 5.0f}, 0.0f},
      {"signs", {-1.0f, 0.5f}, {1.0f, 0.5f}, -0.75f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bitsOf(c.expected), bitsOf(oracleDot(c.vt, c.v)));
    EXPECT_EQ(bitsOf(c.expected), bitsOf(exactDot(c.vt, c.v)));
  }
}

// Rounded to double, where no float sum stops: squared norms far beyond the
// largest float and far below its smallest step, and ties at double's own
// last bit (1 + 2^-53, as the products 1 * 1 and 2^-27 * 2^-26).
TEST(ExactDotRounding, RoundedToDouble) {
  struct Case {
    const char *what;
    std::vector<float> vt, v;
    double expected;
  };
  const float tiny = 0x1p-149f;
  const Case cases[] = {
      {"|(1e20, 1e20)|^2", {1e20f, 1e20f}, {1e20f, 1e20f}, 2.0 * double(1e20f) * double(1e20f)},
      {"the largest products, summed",
       {FLT_MAX, FLT_MAX},
       {FLT_MAX, FLT_MAX},
       2.0 * double(FLT_MAX) * double(FLT_MAX)},
      {"the smallest product", {tiny}, {tiny}, 0x1p-298},
      {"tie to even, down", {1.0f, 0x1p-27f}, {1.0f, 0x1p-26f}, 1.0},
      {"tie to even, up", {1.0f, 0x1p-52f, 0x1p-27f}, {1.0f, 1.0f, 0x1p-26f}, 1.0 + 0x1p-51},
      {"tie broken by 2^-298", {1.0f, 0x1p-27f, tiny}, {1.0f, 0x1p-26f, tiny}, 1.0 + 0x1p-52},
      {"negative", {-3.0f, 0x1p-27f}, {1.0f, -0x1p-26f}, -3.0},
      {"cancelled to +0", {FLT_MAX, -FLT_MAX}, {FLT_MAX, FLT_MAX}, 0.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Mpz expected;
    exactSum(expected.z, c.vt, c.v);
    const ExactAccumulator acc = rangeAccumulator(c.vt, c.v, 0, static_cast<int32_t>(c.vt.size()));
    EXPECT_EQ(c.expected, roundToDouble(expected.z));
    EXPECT_EQ(c.expected, exact_acc_round_double(&acc));
    if (c.expected == 0.0) {
      EXPECT_FALSE(std::signbit(exact_acc_round_double(&acc)));
    }
  }
  ExactAccumulator acc;
  exact_acc_clear(&acc);
  exact_acc_add(&acc, INFINITY, 1.0f);
  EXPECT_EQ(INFINITY, exact_acc_round_double(&acc));
  exact_acc_add(&acc, -INFINITY, 1.0f);
  EXPECT_TRUE(std::isnan(exact_acc_round_double(&acc)));
}

// Every float of a few binades times one, plus half its step, with a
// sticky bit below or not: each tie and near-tie rounds the oracle's way.
TEST(ExactDotRounding, TiesAcrossTheRange) {
  std::mt19937_64 gen(99);
  for (int k = 0; k < 3000; ++k) {
    const float f = randomFloat(gen, -149, 126);
    const float step = std::nextafter(std::fabs(f), INFINITY) - std::fabs(f);
    // The half step as a product, exact also below the subnormal step.
    const std::vector<float> vt = {f, std::copysign(step, f), 0x1p-149f};
    const std::vector<float> v = {1.0f, 0.5f, (gen() % 3 == 0) ? 0x1p-149f : 0.0f};
    EXPECT_EQ(bitsOf(oracleDot(vt, v)), bitsOf(exactDot(vt, v))) << f;
  }
}

// A NaN operand, 0 * inf and opposite infinities give a NaN; infinities of
// one sign win over any finite sum. The same in the vector path's groups
// (eight terms) and in its tail (one or three).
TEST(ExactDotRounding, NonFiniteProducts) {
  const float inf = INFINITY;
  const float nan = NAN;
  struct Case {
    const char *what;
    std::vector<float> vt, v;
    float expected; // NaN: any NaN
  };
  const Case cases[] = {
      {"NaN operand", {1.0f, nan, 2.0f}, {1.0f, 1.0f, 2.0f}, nan},
      {"0 * inf", {0.0f, 1.0f}, {inf, 1.0f}, nan},
      {"inf - inf", {inf, 1.0f, -inf}, {1.0f, 1.0f, 1.0f}, nan},
      {"inf * -inf then -inf * inf", {inf, -inf}, {-inf, inf}, -inf},
      {"inf beats a finite overflow", {inf, -FLT_MAX}, {1.0f, FLT_MAX}, inf},
      {"-inf", {-inf, 5.0f}, {2.0f, 3.0f}, -inf},
  };
  for (const Case &c : cases) {
    for (const std::size_t length : {std::size_t{0}, std::size_t{5}}) {
      SCOPED_TRACE(std::string(c.what) + " after " + std::to_string(length) + " terms");
      std::vector<float> vt(length, 1.5f), v(length, -2.5f);
      vt.insert(vt.end(), c.vt.begin(), c.vt.end());
      v.insert(v.end(), c.v.begin(), c.v.end());
      const float got = exactDot(vt, v);
      if (std::isnan(c.expected))
        EXPECT_TRUE(std::isnan(got)) << got;
      else
        EXPECT_EQ(c.expected, got);
    }
  }
}

// ---------------------------------------------------------------- grouping
// Cut into pieces, the terms give the same normalised limbs whether the
// pieces are merged, summed limb by limb as an integer reduction does (then
// normalised), or added one term at a time; the reduction over 1000 such
// accumulators (more than any limb's digit can hold) equals 1000 times the
// exact sum.
TEST(ExactDotGrouping, PiecesMergedOrSummedEqualTheWhole) {
  for (const char *path : PATHS) {
    PathScope scope(path);
    std::mt19937_64 gen(5);
    for (const Kind &kind : KINDS) {
      SCOPED_TRACE(std::string(path) + ", " + kind.name);
      const int32_t n = 1001;
      const Data d = kind.make(gen, static_cast<std::size_t>(n));
      const ExactAccumulator whole = rangeAccumulator(d.vt, d.v, 0, n);

      std::vector<int32_t> cuts = {0, n};
      for (int k = 0; k < 6; ++k) cuts.push_back(static_cast<int32_t>(gen() % (n + 1)));
      std::sort(cuts.begin(), cuts.end());
      ExactAccumulator merged, summed;
      exact_acc_clear(&merged);
      exact_acc_clear(&summed);
      for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
        const ExactAccumulator piece = rangeAccumulator(d.vt, d.v, cuts[k], cuts[k + 1]);
        exact_acc_merge(&merged, &piece);
        const int64_t *words = &piece.limb[0];
        int64_t *into = &summed.limb[0];
        for (int w = 0; w < EXACT_ACCUMULATOR_WORDS; ++w) into[w] += words[w];
      }
      exact_acc_normalise(&merged);
      exact_acc_normalise(&summed);
      ExactAccumulator one_by_one;
      exact_acc_clear(&one_by_one);
      for (int32_t i = n - 1; i >= 0; --i) exact_acc_add(&one_by_one, d.vt[i], d.v[i]);
      exact_acc_normalise(&one_by_one);
      EXPECT_TRUE(sameLimbs(whole, merged));
      EXPECT_TRUE(sameLimbs(whole, summed));
      EXPECT_TRUE(sameLimbs(whole, one_by_one));
      EXPECT_EQ(bitsOf(exact_acc_round(&whole)), bitsOf(exact_acc_round(&merged)));

      ExactAccumulator reduced;
      exact_acc_clear(&reduced);
      for (int p = 0; p < 1000; ++p)
        for (int i = 0; i < EXACT_LIMBS; ++i) reduced.limb[i] += whole.limb[i];
      exact_acc_normalise(&reduced);
      Mpz expected, got;
      exactSum(expected.z, d.vt, d.v);
      mpz_mul_ui(expected.z, expected.z, 1000);
      accumulatorValue(got.z, &reduced);
      EXPECT_EQ(0, mpz_cmp(expected.z, got.z));
    }
  }
}

// An accumulator merged into itself doubles; merging keeps the non-finite
// counts, so that a NaN on one process is a NaN everywhere.
TEST(ExactDotGrouping, MergeIntoItselfAndNonFiniteCounts) {
  ExactAccumulator acc;
  exact_acc_clear(&acc);
  exact_acc_add(&acc, 3.0f, 0.5f);
  exact_acc_merge(&acc, &acc);
  EXPECT_EQ(3.0f, exact_acc_round(&acc));

  ExactAccumulator other;
  exact_acc_clear(&other);
  exact_acc_add(&other, INFINITY, 1.0f);
  exact_acc_merge(&acc, &other);
  EXPECT_EQ(INFINITY, exact_acc_round(&acc));
  exact_acc_add(&other, -INFINITY, 1.0f);
  exact_acc_merge(&acc, &other);
  EXPECT_TRUE(std::isnan(exact_acc_round(&acc)));
}

// ---------------------------------------------------------------- checks
TEST(ExactDotChecks, RangesAndSizes) {
  Vector *a = allocateVector(4);
  Vector *b = allocateVector(4);
  Vector *c = allocateVector(5);
  fillVector(a, 1.0f);
  fillVector(b, 1.0f);
  fillVector(c, 1.0f);
  ExactAccumulator acc;
  exact_acc_clear(&acc);
  EXPECT_EXIT(prod_vec_t_vec_exact(a, c), ::testing::ExitedWithCode(exitCode(1001)), "");
  EXPECT_EXIT(prod_vec_t_vec_exact_p(&acc, a, c, 1, 4), ::testing::ExitedWithCode(exitCode(1001)),
              "");
  EXPECT_EXIT(prod_vec_t_vec_exact_p(&acc, c, a, 1, 4), ::testing::ExitedWithCode(exitCode(1001)),
              "");
  EXPECT_EXIT(prod_vec_t_vec_exact_p(&acc, a, b, -1, 2), ::testing::ExitedWithCode(exitCode(1001)),
              "");
  EXPECT_EXIT(prod_vec_t_vec_exact_p(&acc, a, b, 0, -1), ::testing::ExitedWithCode(exitCode(1001)),
              "");
  prod_vec_t_vec_exact_p(&acc, a, c, 0, 4); // the common range suffices
  prod_vec_t_vec_exact_p(&acc, c, a, 1, 3); // and adds to what is there
  EXPECT_EQ(7.0f, exact_acc_round(&acc));
  EXPECT_EQ(4.0f, norm_vec_2_exact(a));
  freeVector(a);
  freeVector(b);
  freeVector(c);
}
