// Exact dot products of doubles against GMP: the accumulated value exactly
// and its rounding to double, on both kernel paths, over the whole range of
// double products (2^-2148 to 2^2048, far beyond double's own) and at the
// edges of the FMA form's range; hand-checked roundings, non-finite
// products, grouping, the checks.
//
// The oracle is written here, independent of the accumulator's layout: a
// double is an integer times 2^-1074, a product an integer times 2^-2148.
#include <gtest/gtest.h>

#include <gmp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "exact_dot_double.h"
#include "kernel_path_scope.h"
#include "objects_double.h"

namespace {

// ---------------------------------------------------------------- oracle
constexpr int UNIT = 2148; // the oracle's unit is 2^-2148

struct Mpz {
  mpz_t z;
  Mpz() { mpz_init(z); }
  ~Mpz() { mpz_clear(z); }
  Mpz(const Mpz &) = delete;
  Mpz &operator=(const Mpz &) = delete;
};

uint64_t bitsOf(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

// d * 2^1074 as an integer (exact for every finite double).
void integerOf(mpz_t z, double d) {
  int e = 0;
  const double m = std::frexp(d, &e); // d = m * 2^e, 0.5 <= |m| < 1
  mpz_set_d(z, std::ldexp(m, 53));    // an integer of 53 bits
  const int shift = e - 53 + 1074;    // >= 0: d is a multiple of 2^-1074
  if (shift >= 0)
    mpz_mul_2exp(z, z, static_cast<unsigned long>(shift));
  else
    mpz_fdiv_q_2exp(z, z, static_cast<unsigned long>(-shift)); // exact: low bits are 0
}

void exactSum(mpz_t sum, const std::vector<double> &vt, const std::vector<double> &v) {
  Mpz a, b;
  mpz_set_ui(sum, 0);
  for (std::size_t i = 0; i < v.size(); ++i) {
    integerOf(a.z, vt[i]);
    integerOf(b.z, v[i]);
    mpz_addmul(sum, a.z, b.z);
  }
}

// s * 2^-2148 to the nearest double, ties to even, infinity from 2^1024 on.
double roundToDouble(const mpz_t s) {
  if (mpz_sgn(s) == 0) return 0.0;
  Mpz a, q, r, half;
  mpz_abs(a.z, s);
  const long top = static_cast<long>(mpz_sizeinbase(a.z, 2)) - 1 - UNIT;
  long e = std::max(top - 52, -1074L); // exponent of the last bit kept
  const unsigned long shift = static_cast<unsigned long>(e + UNIT);
  mpz_fdiv_q_2exp(q.z, a.z, shift);
  mpz_fdiv_r_2exp(r.z, a.z, shift);
  mpz_set_ui(half.z, 1);
  mpz_mul_2exp(half.z, half.z, shift - 1);
  const int versus_half = mpz_cmp(r.z, half.z);
  if (versus_half > 0 || (versus_half == 0 && mpz_odd_p(q.z))) mpz_add_ui(q.z, q.z, 1);
  uint64_t significand = mpz_get_ui(q.z);
  if (significand == (uint64_t{1} << 53)) {
    significand >>= 1;
    ++e;
  }
  double magnitude = INFINITY;
  if (e + 53 <= 1024) magnitude = std::ldexp(static_cast<double>(significand), static_cast<int>(e));
  return mpz_sgn(s) < 0 ? -magnitude : magnitude;
}

double oracleDot(const std::vector<double> &vt, const std::vector<double> &v) {
  Mpz sum;
  exactSum(sum.z, vt, v);
  return roundToDouble(sum.z);
}

// The accumulator's value in the oracle's unit (the limbs' unit is the same).
void accumulatorValue(mpz_t value, const ExactAccumulatorD *acc) {
  static_assert(EXACT_D_LSB_EXPONENT == -UNIT);
  mpz_set_ui(value, 0);
  Mpz term;
  for (int i = EXACT_D_LIMBS - 1; i >= 0; --i) {
    mpz_mul_2exp(value, value, EXACT_D_LIMB_BITS);
    mpz_set_si(term.z, acc->limb[i]);
    mpz_add(value, value, term.z);
  }
}

// ---------------------------------------------------------------- fixtures
VectorD *vectorOf(const std::vector<double> &values) {
  VectorD *v = allocateVectorD(static_cast<int32_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) v->c[i] = values[i];
  return v;
}

double exactDot(const std::vector<double> &vt, const std::vector<double> &v) {
  VectorD *a = vectorOf(vt);
  VectorD *b = vectorOf(v);
  const double result = prod_vec_t_vec_exact(a, b);
  freeVector(a);
  freeVector(b);
  return result;
}

ExactAccumulatorD rangeAccumulator(const std::vector<double> &vt, const std::vector<double> &v,
                                   int32_t beg, int32_t end) {
  VectorD *a = vectorOf(vt);
  VectorD *b = vectorOf(v);
  ExactAccumulatorD acc;
  exact_acc_clear(&acc);
  prod_vec_t_vec_exact_p(&acc, a, b, beg, end - beg);
  freeVector(a);
  freeVector(b);
  return acc;
}

bool sameLimbs(const ExactAccumulatorD &x, const ExactAccumulatorD &y) {
  return std::memcmp(x.limb, y.limb, sizeof x.limb) == 0;
}

// A double of random sign and significand with exponent in [lo, hi]
// (exponents below -1022 give subnormals, with fewer bits).
double randomDouble(std::mt19937_64 &gen, int lo, int hi) {
  const double significand = 1.0 + static_cast<double>(gen() >> 12) * 0x1p-52;
  const int e = lo + static_cast<int>(gen() % static_cast<uint64_t>(hi - lo + 1));
  const double d = std::ldexp(significand, e);
  return (gen() & 1) != 0 ? -d : d;
}

struct Data {
  std::vector<double> vt, v;
};

Data randomData(std::mt19937_64 &gen, std::size_t n, int lo, int hi) {
  Data d;
  for (std::size_t i = 0; i < n; ++i) {
    d.vt.push_back(randomDouble(gen, lo, hi));
    d.v.push_back(randomDouble(gen, lo, hi));
  }
  return d;
}

// Exponents anywhere, subnormal operands too: most products overflow or
// underflow double.
Data wholeRange(std::mt19937_64 &gen, std::size_t n) { return randomData(gen, n, -1074, 1023); }

// CG-like: magnitudes within a few decades.
Data similarMagnitudes(std::mt19937_64 &gen, std::size_t n) { return randomData(gen, n, -12, 3); }

// Products of 2^-980 to 2^-910: where the FMA form's range begins (2^-916)
// and where the error of a product would no longer be a normal double
// (below about 2^-969), mixed within groups of four.
Data edgeOfTheSplit(std::mt19937_64 &gen, std::size_t n) { return randomData(gen, n, -490, -455); }

// Huge products cancelling in pairs around small terms that are the result.
Data hugeCancellation(std::mt19937_64 &gen, std::size_t n) {
  Data d;
  const std::size_t pairs = n >= 3 ? (n - 3) / 2 : 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    const double x = randomDouble(gen, 500, 1023);
    const double y = randomDouble(gen, 500, 1023);
    d.vt.push_back(x);
    d.v.push_back(y);
    d.vt.push_back(-x);
    d.v.push_back(y);
  }
  while (d.v.size() < n) {
    d.vt.push_back(randomDouble(gen, -1074, -900));
    d.v.push_back(randomDouble(gen, -30, 0));
  }
  for (std::size_t i = n; i-- > 1;) {
    const std::size_t j = gen() % (i + 1);
    std::swap(d.vt[i], d.vt[j]);
    std::swap(d.v[i], d.v[j]);
  }
  return d;
}

// Products of 2^-1100 .. 2^-1000: sums in and around double's subnormals.
Data subnormalResults(std::mt19937_64 &gen, std::size_t n) {
  return randomData(gen, n, -550, -500);
}

// Products of 2^1022 .. 2^1026: sums around the largest double.
Data nearOverflow(std::mt19937_64 &gen, std::size_t n) { return randomData(gen, n, 511, 513); }

Data withZeros(std::mt19937_64 &gen, std::size_t n) {
  Data d = similarMagnitudes(gen, n);
  for (std::size_t i = 0; i < n; ++i)
    if (gen() % 5 == 0) ((gen() & 1) != 0 ? d.vt : d.v)[i] = (gen() & 1) != 0 ? 0.0 : -0.0;
  return d;
}

struct Kind {
  const char *name;
  Data (*make)(std::mt19937_64 &, std::size_t);
};
const Kind KINDS[] = {{"whole range", wholeRange},
                      {"similar magnitudes", similarMagnitudes},
                      {"edge of the split", edgeOfTheSplit},
                      {"huge cancellation", hugeCancellation},
                      {"subnormal results", subnormalResults},
                      {"near overflow", nearOverflow},
                      {"with zeros", withZeros}};

const char *const PATHS[] = {"auto", "plain"};

} // namespace

// ---------------------------------------------------------------- oracle
// Every kind, sizes around the groups of four and past them, read at offsets
// 0 and 3: the value equals GMP's exactly, rounds to the same double, and
// both paths leave the same limbs.
TEST(ExactDotDoubleAgainstGmp, EveryKindSizeAndPath) {
  const int32_t sizes[] = {0, 1, 3, 4, 5, 8, 9, 17, 257, 3000};
  std::mt19937_64 gen(2025);
  for (const Kind &kind : KINDS) {
    for (const int32_t n : sizes) {
      for (const int32_t beg : {0, 3}) {
        SCOPED_TRACE(std::string(kind.name) + ", n = " + std::to_string(n) +
                     ", beg = " + std::to_string(beg));
        const Data d = kind.make(gen, static_cast<std::size_t>(n + beg));
        const std::vector<double> vt(d.vt.begin() + beg, d.vt.end());
        const std::vector<double> v(d.v.begin() + beg, d.v.end());
        Mpz expected;
        exactSum(expected.z, vt, v);
        ExactAccumulatorD by_path[2];
        for (int k = 0; k < 2; ++k) {
          PathScope scope(PATHS[k]);
          SCOPED_TRACE(PATHS[k]);
          by_path[k] = rangeAccumulator(d.vt, d.v, beg, n + beg);
          Mpz got;
          accumulatorValue(got.z, &by_path[k]);
          EXPECT_EQ(0, mpz_cmp(expected.z, got.z));
          EXPECT_EQ(bitsOf(roundToDouble(expected.z)), bitsOf(exact_acc_round(&by_path[k])));
          EXPECT_EQ(bitsOf(roundToDouble(expected.z)), bitsOf(exactDot(vt, v)));
        }
        EXPECT_TRUE(sameLimbs(by_path[0], by_path[1]));
      }
    }
  }
}

// Past several chunks of 2^20 terms, every product the largest there is
// (DBL_MAX squared, near 2^2048) and of one sign: the most any limb is asked
// to hold. The value is checked; the double is +inf.
TEST(ExactDotDoubleAgainstGmp, LongVectorsOfTheLargestProducts) {
  for (const char *path : PATHS) {
    PathScope scope(path);
    SCOPED_TRACE(path);
    const std::size_t n = (std::size_t{3} << 20) + 5;
    const std::vector<double> largest(n, DBL_MAX);
    Mpz expected, got;
    exactSum(expected.z, largest, largest);
    const ExactAccumulatorD acc = rangeAccumulator(largest, largest, 0, static_cast<int32_t>(n));
    accumulatorValue(got.z, &acc);
    EXPECT_EQ(0, mpz_cmp(expected.z, got.z));
    EXPECT_EQ(INFINITY, exact_acc_round(&acc));
  }
}

// ---------------------------------------------------------------- rounding
// Hand-checked sums, which hold the oracle to account too.
TEST(ExactDotDoubleRounding, HandCheckedSums) {
  struct Case {
    const char *what;
    std::vector<double> vt, v;
    double expected;
  };
  const double tiny = 0x1p-1074;
  const Case cases[] = {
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
      {"far beyond any double, then back", {DBL_MAX, 1.0, -DBL_MAX}, {DBL_MAX, 1.0, DBL_MAX}, 1.0},
      {"largest double plus less than half its step", {DBL_MAX, 0x1p969}, {1.0, 1.0}, DBL_MAX},
      {"largest double plus half its step", {DBL_MAX, 0x1p970}, {1.0, 1.0}, INFINITY},
      {"negative overflow", {-DBL_MAX, -0x1p970}, {1.0, 1.0}, -INFINITY},
      {"negative zeros give +0", {-0.0, 0.0}, {1.0, -1.0}, 0.0},
      {"exact cancellation gives +0", {-3.0, 3.0}, {5.0, 5.0}, 0.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bitsOf(c.expected), bitsOf(oracleDot(c.vt, c.v)));
    for (const char *path : PATHS) {
      PathScope scope(path);
      EXPECT_EQ(bitsOf(c.expected), bitsOf(exactDot(c.vt, c.v))) << path;
    }
  }
}

// A NaN operand, 0 * inf and opposite infinities give a NaN; infinities of
// one sign win over any finite sum, in the groups of four and in the tail.
TEST(ExactDotDoubleRounding, NonFiniteProducts) {
  const double inf = INFINITY;
  const double nan = NAN;
  struct Case {
    const char *what;
    std::vector<double> vt, v;
    double expected; // NaN: any NaN
  };
  const Case cases[] = {
      {"NaN operand", {1.0, nan, 2.0}, {1.0, 1.0, 2.0}, nan},
      {"0 * inf", {0.0, 1.0}, {inf, 1.0}, nan},
      {"inf * 0", {inf, 1.0}, {-0.0, 1.0}, nan},
      {"inf - inf", {inf, 1.0, -inf}, {1.0, 1.0, 1.0}, nan},
      {"inf * -inf then -inf * inf", {inf, -inf}, {-inf, inf}, -inf},
      {"inf times a subnormal", {inf}, {0x1p-1074}, inf},
      {"inf beats a finite overflow", {inf, -DBL_MAX}, {1.0, DBL_MAX}, inf},
      {"-inf", {-inf, 5.0}, {2.0, 3.0}, -inf},
  };
  for (const Case &c : cases) {
    for (const std::size_t length : {std::size_t{0}, std::size_t{5}}) {
      SCOPED_TRACE(std::string(c.what) + " after " + std::to_string(length) + " terms");
      std::vector<double> vt(length, 1.5), v(length, -2.5);
      vt.insert(vt.end(), c.vt.begin(), c.vt.end());
      v.insert(v.end(), c.v.begin(), c.v.end());
      for (const char *path : PATHS) {
        PathScope scope(path);
        const double got = exactDot(vt, v);
        if (std::isnan(c.expected))
          EXPECT_TRUE(std::isnan(got)) << path << " " << got;
        else
          EXPECT_EQ(c.expected, got) << path;
      }
    }
  }
}

// ---------------------------------------------------------------- grouping
// Cut into pieces, the terms give the same normalised limbs merged, summed
// word by word as an integer reduction does, or added one at a time; 1000
// copies of an accumulator reduced equal 1000 times its exact sum.
TEST(ExactDotDoubleGrouping, PiecesMergedOrSummedEqualTheWhole) {
  std::mt19937_64 gen(6);
  for (const Kind &kind : KINDS) {
    SCOPED_TRACE(kind.name);
    const int32_t n = 1001;
    const Data d = kind.make(gen, static_cast<std::size_t>(n));
    const ExactAccumulatorD whole = rangeAccumulator(d.vt, d.v, 0, n);
    std::vector<int32_t> cuts = {0, n};
    for (int k = 0; k < 6; ++k) cuts.push_back(static_cast<int32_t>(gen() % (n + 1)));
    std::sort(cuts.begin(), cuts.end());
    ExactAccumulatorD merged, summed, one_by_one;
    exact_acc_clear(&merged);
    exact_acc_clear(&summed);
    exact_acc_clear(&one_by_one);
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
      const ExactAccumulatorD piece = rangeAccumulator(d.vt, d.v, cuts[k], cuts[k + 1]);
      exact_acc_merge(&merged, &piece);
      for (int w = 0; w < EXACT_D_ACCUMULATOR_WORDS; ++w)
        (&summed.limb[0])[w] += (&piece.limb[0])[w];
    }
    for (int32_t i = n - 1; i >= 0; --i) exact_acc_add(&one_by_one, d.vt[i], d.v[i]);
    exact_acc_normalise(&merged);
    exact_acc_normalise(&summed);
    exact_acc_normalise(&one_by_one);
    EXPECT_TRUE(sameLimbs(whole, merged));
    EXPECT_TRUE(sameLimbs(whole, summed));
    EXPECT_TRUE(sameLimbs(whole, one_by_one));

    ExactAccumulatorD reduced;
    exact_acc_clear(&reduced);
    for (int p = 0; p < 1000; ++p)
      for (int i = 0; i < EXACT_D_LIMBS; ++i) reduced.limb[i] += whole.limb[i];
    exact_acc_normalise(&reduced);
    Mpz expected, got;
    exactSum(expected.z, d.vt, d.v);
    mpz_mul_ui(expected.z, expected.z, 1000);
    accumulatorValue(got.z, &reduced);
    EXPECT_EQ(0, mpz_cmp(expected.z, got.z));
  }
}

TEST(ExactDotDoubleGrouping, MergeIntoItselfAndNonFiniteCounts) {
  ExactAccumulatorD acc;
  exact_acc_clear(&acc);
  exact_acc_add(&acc, 3.0, 0.5);
  exact_acc_merge(&acc, &acc);
  EXPECT_EQ(3.0, exact_acc_round(&acc));
  ExactAccumulatorD other;
  exact_acc_clear(&other);
  exact_acc_add(&other, INFINITY, 1.0);
  exact_acc_merge(&acc, &other);
  EXPECT_EQ(INFINITY, exact_acc_round(&acc));
  exact_acc_add(&other, -INFINITY, 1.0);
  exact_acc_merge(&acc, &other);
  EXPECT_TRUE(std::isnan(exact_acc_round(&acc)));
}

// ---------------------------------------------------------------- checks
TEST(ExactDotDoubleChecks, RangesAndSizes) {
  VectorD *a = allocateVectorD(4);
  VectorD *b = allocateVectorD(4);
  VectorD *c = allocateVectorD(5);
  fillVector(a, 1.0);
  fillVector(b, 1.0);
  fillVector(c, 1.0);
  ExactAccumulatorD acc;
  exact_acc_clear(&acc);
  const auto status = ::testing::ExitedWithCode(1001 & 0xFF);
  EXPECT_EXIT(prod_vec_t_vec_exact(a, c), status, "");
  EXPECT_EXIT(prod_vec_t_vec_exact_p(&acc, a, c, 1, 4), status, "");
  EXPECT_EXIT(prod_vec_t_vec_exact_p(&acc, c, a, 1, 4), status, "");
  EXPECT_EXIT(prod_vec_t_vec_exact_p(&acc, a, b, -1, 2), status, "");
  EXPECT_EXIT(prod_vec_t_vec_exact_p(&acc, a, b, 0, -1), status, "");
  EXPECT_EXIT(prod_vec_t_vec_exact_p(&acc, a, b, INT32_MAX, 2), status, "");
  prod_vec_t_vec_exact_p(&acc, a, c, 0, 4); // the common range suffices
  prod_vec_t_vec_exact_p(&acc, c, a, 1, 3); // and adds to what is there
  EXPECT_EQ(7.0, exact_acc_round(&acc));
  EXPECT_EQ(4.0, norm_vec_2_exact(a));
  freeVector(a);
  freeVector(b);
  freeVector(c);
}
