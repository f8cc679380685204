// Exact dot products of floats and of doubles against GMP: the accumulated
// value exactly and its rounding, on random and adversarial data over the
// whole range of products (for doubles far beyond double's own, and at the
// edges of the FMA form's range), on both kernel paths; the grouping of the
// terms (merges, integer sums of accumulators) changes nothing; hand-checked
// roundings, non-finite products, the checks. One typed suite serves both
// element types; the float accumulator's rounding to double has tests of
// its own.
//
// The oracle (gmp_oracle.h) is independent of the accumulator's layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "element_types.h"
#include "exact_dot.h"
#include "exact_dot_double.h"
#include "gmp_oracle.h"
#include "kernel_path.h"
#include "kernel_path_scope.h"
#include "mathObject.h"
#include "objects_double.h"
#include "same_bits.h"

namespace {

// ---------------------------------------------------------------- test data
template <class T>
struct Data {
  std::vector<T> vt, v;
};

// How a kind of data is made: operands of random sign and significand with
// exponents lo .. hi; CANCELLING: pairs of such products that cancel exactly
// (x*y and -x*y, shuffled apart) around three small terms, operands of
// exponents small_lo .. small_hi times -30 .. 0, that are the whole result;
// WITH_ZEROS: a fifth of the operands signed zeros, so that groups of four
// take the vector path's way round.
enum Shape { RANDOM, CANCELLING, WITH_ZEROS };
struct Kind {
  const char *name;
  Shape shape;
  int lo, hi;
  int small_lo = 0, small_hi = 0;
};

// What differs between float and double: the accumulator, its layout, the
// kinds of data, the hand-checked sums.
template <class T>
struct Exact;

template <class T>
struct HandCase {
  const char *what;
  std::vector<T> vt, v;
  T expected;
};

template <>
struct Exact<float> {
  using Accumulator = ExactAccumulator;
  static constexpr int LIMBS = EXACT_LIMBS;
  static constexpr int WORDS = EXACT_ACCUMULATOR_WORDS;
  static constexpr int LIMB_BITS = EXACT_LIMB_BITS;
  static constexpr int LSB_EXPONENT = EXACT_LSB_EXPONENT;
  static constexpr int32_t LONG_SIZE = 4000;
  static std::vector<Kind> kinds() {
    return {{"whole range", RANDOM, -149, 127},
            {"similar magnitudes", RANDOM, -12, 3}, // CG-like
            {"huge cancellation", CANCELLING, 60, 127, -149, -100},
            // Products of 2^-160 .. 2^-120: results in and around the subnormals.
            {"subnormal results", RANDOM, -80, -60},
            // Products of 2^126 .. 2^130: sums around the largest float.
            {"near overflow", RANDOM, 63, 65},
            {"with zeros", WITH_ZEROS, -12, 3}};
  }
  // Ties either way, a tie broken by a tiny term, subnormal steps, the edge
  // of overflow, an intermediate sum far beyond any float, signed zeros.
  static std::vector<HandCase<float>> handChecked() {
    const float tiny = 0x1p-149f;
    return {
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
  }
};

template <>
struct Exact<double> {
  using Accumulator = ExactAccumulatorD;
  static constexpr int LIMBS = EXACT_D_LIMBS;
  static constexpr int WORDS = EXACT_D_ACCUMULATOR_WORDS;
  static constexpr int LIMB_BITS = EXACT_D_LIMB_BITS;
  static constexpr int LSB_EXPONENT = EXACT_D_LSB_EXPONENT;
  static constexpr int32_t LONG_SIZE = 3000;
  static std::vector<Kind> kinds() {
    // Most products of the whole range overflow or underflow double.
    return {{"whole range", RANDOM, -1074, 1023},
            {"similar magnitudes", RANDOM, -12, 3},
            // Products of 2^-980 to 2^-910: where the FMA form's range begins
            // (2^-916) and where the error of a product would no longer be a
            // normal double (below about 2^-969), mixed within groups of four.
            {"edge of the split", RANDOM, -490, -455},
            {"huge cancellation", CANCELLING, 500, 1023, -1074, -900},
            // Products of 2^-1100 .. 2^-1000: sums in and around the subnormals.
            {"subnormal results", RANDOM, -550, -500},
            // Products of 2^1022 .. 2^1026: sums around the largest double.
            {"near overflow", RANDOM, 511, 513},
            {"with zeros", WITH_ZEROS, -12, 3}};
  }
  // As for float, and a product's rounding error that decides the sum.
  static std::vector<HandCase<double>> handChecked() {
    const double tiny = 0x1p-1074;
    return {
        {"empty", {}, {}, 0.0},
        {"tie to even, down", {1.0, 0x1p-53}, {1.0, 1.0}, 1.0},
        {"tie to even, up", {1.0 + 0x1p-52, 0x1p-53}, {1.0, 1.0}, 1.0 + 0x1p-51},
        {"tie broken by 2^-2148", {1.0, 0x1p-53, tiny}, {1.0, 1.0, tiny}, 1.0 + 0x1p-52},
        {"just below a tie", {1.0, 0x1p-53, -tiny}, {1.0, 1.0, tiny}, 1.0},
        {"the error of a product kept",
         {1.0 + 0x1p-52, -1.0 - 0x1p-51},
         {1.0 + 0x1p-52, 1.0},
         0x1p-104},
        {"a product's error decides a sum",
         {1.0 + 0x1p-52, -1.0},
         {1.0 - 0x1p-53, 1.0},
         0x1p-52 - 0x1p-53 - 0x1p-105},
        {"2^-1075 ties to 0", {0x1p-600}, {0x1p-475}, 0.0},
        {"3 * 2^-1075 ties to 2^-1073", {3 * 0x1p-600}, {0x1p-475}, 0x1p-1073},
        {"2^-1075 and a bit rounds up", {0x1p-600, tiny}, {0x1p-475, tiny}, tiny},
        {"subnormal squared rounds to +0", {tiny}, {tiny}, 0.0},
        {"and negative to -0", {-tiny}, {tiny}, -0.0},
        {"far beyond any double, then back",
         {DBL_MAX, 1.0, -DBL_MAX},
         {DBL_MAX, 1.0, DBL_MAX},
         1.0},
        {"largest double plus less than half its step", {DBL_MAX, 0x1p969}, {1.0, 1.0}, DBL_MAX},
        {"largest double plus half its step", {DBL_MAX, 0x1p970}, {1.0, 1.0}, INFINITY},
        {"negative overflow", {-DBL_MAX, -0x1p970}, {1.0, 1.0}, -INFINITY},
        {"negative zeros give +0", {-0.0, 0.0}, {1.0, -1.0}, 0.0},
        {"exact cancellation gives +0", {-3.0, 3.0}, {5.0, 5.0}, 0.0},
    };
  }
};

template <class T>
using AccumulatorOf = typename Exact<T>::Accumulator;

// A T of random sign and significand with exponent in [lo, hi] (exponents
// below the smallest normal give subnormals, with fewer bits).
template <class T>
T randomOf(std::mt19937_64 &gen, int lo, int hi) {
  constexpr int FRACTION_BITS = std::numeric_limits<T>::digits - 1;
  const T significand =
      T(1) + static_cast<T>(gen() >> (64 - FRACTION_BITS)) * std::ldexp(T(1), -FRACTION_BITS);
  const int e = lo + static_cast<int>(gen() % static_cast<uint64_t>(hi - lo + 1));
  const T x = std::ldexp(significand, e);
  return (gen() & 1) != 0 ? -x : x;
}

template <class T>
Data<T> makeData(const Kind &kind, std::mt19937_64 &gen, std::size_t n) {
  Data<T> d;
  if (kind.shape == CANCELLING) {
    const std::size_t pairs = n >= 3 ? (n - 3) / 2 : 0;
    for (std::size_t i = 0; i < pairs; ++i) {
      const T x = randomOf<T>(gen, kind.lo, kind.hi);
      const T y = randomOf<T>(gen, kind.lo, kind.hi);
      d.vt.insert(d.vt.end(), {x, -x});
      d.v.insert(d.v.end(), {y, y});
    }
    while (d.v.size() < n) {
      d.vt.push_back(randomOf<T>(gen, kind.small_lo, kind.small_hi));
      d.v.push_back(randomOf<T>(gen, -30, 0));
    }
    for (std::size_t i = n; i-- > 1;) {
      const std::size_t j = gen() % (i + 1);
      std::swap(d.vt[i], d.vt[j]);
      std::swap(d.v[i], d.v[j]);
    }
    return d;
  }
  for (std::size_t i = 0; i < n; ++i) {
    d.vt.push_back(randomOf<T>(gen, kind.lo, kind.hi));
    d.v.push_back(randomOf<T>(gen, kind.lo, kind.hi));
  }
  if (kind.shape == WITH_ZEROS)
    for (std::size_t i = 0; i < n; ++i)
      if (gen() % 5 == 0) ((gen() & 1) != 0 ? d.vt : d.v)[i] = (gen() & 1) != 0 ? T(0) : -T(0);
  return d;
}

const char *const PATHS[] = {"auto", "plain"};

constexpr int exitCode(int status) { return status & 0xFF; }

// ---------------------------------------------------------------- oracle and fixtures
template <class T>
void exactSum(mpz_t sum, const std::vector<T> &vt, const std::vector<T> &v) {
  exactSum(sum, vt.data(), v.data(), v.size());
}

template <class T>
T oracleDot(const std::vector<T> &vt, const std::vector<T> &v) {
  return gmpDot(vt.data(), v.data(), v.size());
}

// The accumulator's value in the oracle's unit: sum limb[i] * 2^(32 i),
// divided by what lies between the limbs' unit and the oracle's (for float
// 2^-345 and 2^-298). Fails the test if that division leaves a remainder.
template <class T>
void accumulatorValue(mpz_t value, const AccumulatorOf<T> *acc) {
  mpz_set_ui(value, 0);
  Mpz term;
  for (int i = Exact<T>::LIMBS - 1; i >= 0; --i) {
    mpz_mul_2exp(value, value, Exact<T>::LIMB_BITS);
    mpz_set_si(term.z, acc->limb[i]);
    mpz_add(value, value, term.z);
  }
  const int below = -oracleScale<T>() - Exact<T>::LSB_EXPONENT;
  EXPECT_NE(0, mpz_divisible_2exp_p(value, below)) << "bits below the oracle's unit";
  mpz_fdiv_q_2exp(value, value, below);
}

template <class T>
VectorOf<T> *vectorOf(const std::vector<T> &values) {
  VectorOf<T> *v = allocateVectorOf<T>(static_cast<int32_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) v->c[i] = values[i];
  return v;
}

template <class T>
T exactDot(const std::vector<T> &vt, const std::vector<T> &v) {
  VectorOf<T> *a = vectorOf(vt);
  VectorOf<T> *b = vectorOf(v);
  const T result = prod_vec_t_vec_exact(a, b);
  freeVector(a);
  freeVector(b);
  return result;
}

// The accumulator of vt[beg..end) . v[beg..end) through the range kernel.
template <class T>
AccumulatorOf<T> rangeAccumulator(const std::vector<T> &vt, const std::vector<T> &v, int32_t beg,
                                  int32_t end) {
  VectorOf<T> *a = vectorOf(vt);
  VectorOf<T> *b = vectorOf(v);
  AccumulatorOf<T> acc;
  exact_acc_clear(&acc);
  prod_vec_t_vec_exact_p(&acc, a, b, beg, end - beg);
  freeVector(a);
  freeVector(b);
  return acc;
}

template <class Accumulator>
bool sameLimbs(const Accumulator &x, const Accumulator &y) {
  return std::memcmp(x.limb, y.limb, sizeof x.limb) == 0;
}

// ---------------------------------------------------------------- the typed suite
template <class T>
class ExactDot : public ::testing::Test {};
TYPED_TEST_SUITE(ExactDot, ElementTypes, ElementName);

} // namespace

// ---------------------------------------------------------------- oracle
// Every kind, sizes around the vector path's groups of four and past them,
// read at offsets 0 and 3: the accumulated value equals GMP's exactly and
// rounds to the same value, and both paths leave the same limbs. The float
// accumulator rounded to double is held to GMP's double too.
TYPED_TEST(ExactDot, AgainstGmpOnEveryKindSizeAndPath) {
  using T = TypeParam;
  const int32_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 17, 257, Exact<T>::LONG_SIZE};
  std::mt19937_64 gen(2024);
  for (const Kind &kind : Exact<T>::kinds()) {
    for (const int32_t n : sizes) {
      for (const int32_t beg : {0, 3}) {
        SCOPED_TRACE(std::string(kind.name) + ", n = " + std::to_string(n) +
                     ", beg = " + std::to_string(beg));
        const Data<T> d = makeData<T>(kind, gen, static_cast<std::size_t>(n + beg));
        const std::vector<T> vt(d.vt.begin() + beg, d.vt.end());
        const std::vector<T> v(d.v.begin() + beg, d.v.end());
        Mpz expected;
        exactSum(expected.z, vt, v);
        const T rounded = oracleRound<T>(expected.z);
        AccumulatorOf<T> by_path[2];
        for (int k = 0; k < 2; ++k) {
          PathScope scope(PATHS[k]);
          SCOPED_TRACE(PATHS[k]);
          by_path[k] = rangeAccumulator(d.vt, d.v, beg, n + beg);
          Mpz got;
          accumulatorValue<T>(got.z, &by_path[k]);
          EXPECT_EQ(0, mpz_cmp(expected.z, got.z));
          EXPECT_EQ(bitsOf(rounded), bitsOf(exact_acc_round(&by_path[k])));
          EXPECT_EQ(bitsOf(rounded), bitsOf(exactDot(vt, v)));
          if constexpr (std::is_same_v<T, float>) {
            EXPECT_EQ(roundToDouble(expected.z), exact_acc_round_double(&by_path[k]));
          }
        }
        EXPECT_TRUE(sameLimbs(by_path[0], by_path[1]));
      }
    }
  }
}

// Past several of the kernel's chunks of 2^20 terms, every product the
// largest there is and of one sign: the most any limb is asked to hold. The
// value is checked, as the rounded sum is +inf; then as many CG-like terms
// against the oracle's rounding.
TYPED_TEST(ExactDot, AgainstGmpOnLongVectorsOfTheLargestProducts) {
  using T = TypeParam;
  const std::size_t n = (std::size_t{3} << 20) + 5;
  const std::vector<T> largest(n, std::numeric_limits<T>::max());
  Mpz expected;
  exactSum(expected.z, largest, largest);
  std::mt19937_64 gen(7);
  const Data<T> d = makeData<T>({"similar magnitudes", RANDOM, -12, 3}, gen, n);
  const T similar = oracleDot(d.vt, d.v);
  for (const char *path : PATHS) {
    PathScope scope(path);
    SCOPED_TRACE(path);
    const AccumulatorOf<T> acc = rangeAccumulator(largest, largest, 0, static_cast<int32_t>(n));
    Mpz got;
    accumulatorValue<T>(got.z, &acc);
    EXPECT_EQ(0, mpz_cmp(expected.z, got.z));
    EXPECT_EQ(INFINITY, exact_acc_round(&acc));
    if constexpr (std::is_same_v<T, float>) {
      EXPECT_EQ(roundToDouble(expected.z), exact_acc_round_double(&acc));
    }
    EXPECT_EQ(bitsOf(similar), bitsOf(exactDot(d.vt, d.v)));
  }
}

// ---------------------------------------------------------------- rounding
// Hand-checked sums, which hold the oracle to account as well.
TYPED_TEST(ExactDot, HandCheckedSums) {
  for (const HandCase<TypeParam> &c : Exact<TypeParam>::handChecked()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bitsOf(c.expected), bitsOf(oracleDot(c.vt, c.v)));
    for (const char *path : PATHS) {
      PathScope scope(path);
      EXPECT_EQ(bitsOf(c.expected), bitsOf(exactDot(c.vt, c.v))) << path;
    }
  }
}

// A NaN operand, 0 * inf and opposite infinities give a NaN; infinities of
// one sign win over any finite sum. The same in the vector path's groups
// (eight terms) and in its tail (one or three).
TYPED_TEST(ExactDot, NonFiniteProducts) {
  using T = TypeParam;
  const T inf = std::numeric_limits<T>::infinity();
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const T max = std::numeric_limits<T>::max();
  const struct {
    const char *what;
    std::vector<T> vt, v;
    T expected; // NaN: any NaN
  } cases[] = {
      {"NaN operand", {1, nan, 2}, {1, 1, 2}, nan},
      {"0 * inf", {0, 1}, {inf, 1}, nan},
      {"inf * 0", {inf, 1}, {-T(0), 1}, nan},
      {"inf - inf", {inf, 1, -inf}, {1, 1, 1}, nan},
      {"inf * -inf then -inf * inf", {inf, -inf}, {-inf, inf}, -inf},
      {"inf times a subnormal", {inf}, {std::numeric_limits<T>::denorm_min()}, inf},
      {"inf beats a finite overflow", {inf, -max}, {1, max}, inf},
      {"-inf", {-inf, 5}, {2, 3}, -inf},
  };
  for (const auto &c : cases) {
    for (const std::size_t length : {std::size_t{0}, std::size_t{5}}) {
      SCOPED_TRACE(std::string(c.what) + " after " + std::to_string(length) + " terms");
      std::vector<T> vt(length, T(1.5)), v(length, T(-2.5));
      vt.insert(vt.end(), c.vt.begin(), c.vt.end());
      v.insert(v.end(), c.v.begin(), c.v.end());
      for (const char *path : PATHS) {
        PathScope scope(path);
        const T got = exactDot(vt, v);
        if (std::isnan(c.expected))
          EXPECT_TRUE(std::isnan(got)) << path << " " << got;
        else
          EXPECT_EQ(c.expected, got) << path;
      }
    }
  }
}

// ---------------------------------------------------------------- grouping
// Cut into pieces, the terms give the same normalised limbs whether the
// pieces are merged, summed word by word as an integer reduction does (then
// normalised), or added one term at a time; the reduction over 1000 such
// accumulators (more than any limb's digit can hold) equals 1000 times the
// exact sum.
TYPED_TEST(ExactDot, PiecesMergedOrSummedEqualTheWhole) {
  using T = TypeParam;
  using Accumulator = AccumulatorOf<T>;
  for (const char *path : PATHS) {
    PathScope scope(path);
    std::mt19937_64 gen(5);
    for (const Kind &kind : Exact<T>::kinds()) {
      SCOPED_TRACE(std::string(path) + ", " + kind.name);
      const int32_t n = 1001;
      const Data<T> d = makeData<T>(kind, gen, static_cast<std::size_t>(n));
      const Accumulator whole = rangeAccumulator(d.vt, d.v, 0, n);

      std::vector<int32_t> cuts = {0, n};
      for (int k = 0; k < 6; ++k) cuts.push_back(static_cast<int32_t>(gen() % (n + 1)));
      std::sort(cuts.begin(), cuts.end());
      Accumulator merged, summed, one_by_one;
      exact_acc_clear(&merged);
      exact_acc_clear(&summed);
      exact_acc_clear(&one_by_one);
      for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
        const Accumulator piece = rangeAccumulator(d.vt, d.v, cuts[k], cuts[k + 1]);
        exact_acc_merge(&merged, &piece);
        const int64_t *words = &piece.limb[0];
        int64_t *into = &summed.limb[0];
        for (int w = 0; w < Exact<T>::WORDS; ++w) into[w] += words[w];
      }
      for (int32_t i = n - 1; i >= 0; --i) exact_acc_add(&one_by_one, d.vt[i], d.v[i]);
      exact_acc_normalise(&merged);
      exact_acc_normalise(&summed);
      exact_acc_normalise(&one_by_one);
      EXPECT_TRUE(sameLimbs(whole, merged));
      EXPECT_TRUE(sameLimbs(whole, summed));
      EXPECT_TRUE(sameLimbs(whole, one_by_one));
      EXPECT_EQ(bitsOf(exact_acc_round(&whole)), bitsOf(exact_acc_round(&merged)));

      Accumulator reduced;
      exact_acc_clear(&reduced);
      for (int p = 0; p < 1000; ++p)
        for (int i = 0; i < Exact<T>::LIMBS; ++i) reduced.limb[i] += whole.limb[i];
      exact_acc_normalise(&reduced);
      Mpz expected, got;
      exactSum(expected.z, d.vt, d.v);
      mpz_mul_ui(expected.z, expected.z, 1000);
      accumulatorValue<T>(got.z, &reduced);
      EXPECT_EQ(0, mpz_cmp(expected.z, got.z));
    }
  }
}

// An accumulator merged into itself doubles; merging keeps the non-finite
// counts, so that a NaN on one process is a NaN everywhere.
TYPED_TEST(ExactDot, MergeIntoItselfAndNonFiniteCounts) {
  using T = TypeParam;
  AccumulatorOf<T> acc;
  exact_acc_clear(&acc);
  exact_acc_add(&acc, T(3), T(0.5));
  exact_acc_merge(&acc, &acc);
  EXPECT_EQ(T(3), exact_acc_round(&acc));

  AccumulatorOf<T> other;
  exact_acc_clear(&other);
  exact_acc_add(&other, std::numeric_limits<T>::infinity(), T(1));
  exact_acc_merge(&acc, &other);
  EXPECT_EQ(INFINITY, exact_acc_round(&acc));
  exact_acc_add(&other, -std::numeric_limits<T>::infinity(), T(1));
  exact_acc_merge(&acc, &other);
  EXPECT_TRUE(std::isnan(exact_acc_round(&acc)));
}

// ---------------------------------------------------------------- checks
TYPED_TEST(ExactDot, RangesAndSizes) {
  using T = TypeParam;
  VectorOf<T> *a = allocateVectorOf<T>(4);
  VectorOf<T> *b = allocateVectorOf<T>(4);
  VectorOf<T> *c = allocateVectorOf<T>(5);
  fillVector(a, T(1));
  fillVector(b, T(1));
  fillVector(c, T(1));
  AccumulatorOf<T> acc;
  exact_acc_clear(&acc);
  const auto status = ::testing::ExitedWithCode(exitCode(1001));
  EXPECT_EXIT(prod_vec_t_vec_exact(a, c), status, "");
  EXPECT_EXIT(prod_vec_t_vec_exact_p(&acc, a, c, 1, 4), status, "");
  EXPECT_EXIT(prod_vec_t_vec_exact_p(&acc, c, a, 1, 4), status, "");
  EXPECT_EXIT(prod_vec_t_vec_exact_p(&acc, a, b, -1, 2), status, "");
  EXPECT_EXIT(prod_vec_t_vec_exact_p(&acc, a, b, 0, -1), status, "");
  EXPECT_EXIT(prod_vec_t_vec_exact_p(&acc, a, b, INT32_MAX, 2), status, "");
  prod_vec_t_vec_exact_p(&acc, a, c, 0, 4); // the common range suffices
  prod_vec_t_vec_exact_p(&acc, c, a, 1, 3); // and adds to what is there
  EXPECT_EQ(T(7), exact_acc_round(&acc));
  EXPECT_EQ(T(4), norm_vec_2_exact(a));
  freeVector(a);
  freeVector(b);
  freeVector(c);
}

// ---------------------------------------------------------------- float to double
// Rounded to double, where no float sum stops: squared norms far beyond the
// largest float and far below its smallest step, and ties at double's own
// last bit (1 + 2^-53, as the products 1 * 1 and 2^-27 * 2^-26).
TEST(ExactDotFloatToDouble, RoundedToDouble) {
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
TEST(ExactDotFloatRounding, TiesAcrossTheRange) {
  std::mt19937_64 gen(99);
  for (int k = 0; k < 3000; ++k) {
    const float f = randomOf<float>(gen, -149, 126);
    const float step = std::nextafter(std::fabs(f), INFINITY) - std::fabs(f);
    // The half step as a product, exact also below the subnormal step.
    const std::vector<float> vt = {f, std::copysign(step, f), 0x1p-149f};
    const std::vector<float> v = {1.0f, 0.5f, (gen() % 3 == 0) ? 0x1p-149f : 0.0f};
    EXPECT_EQ(bitsOf(oracleDot(vt, v)), bitsOf(exactDot(vt, v))) << f;
  }
}
