// exact_dot: the exact fixed-point accumulator and the exact dot products.
//
// A product p = (double)a * (double)b is never subnormal in double, so its
// bits are a sign, an exponent field f and 52 fraction bits:
// p = M * 2^(f - 1075) with M the 53-bit significand. At most 48 of those
// bits are significant (24 x 24), so m = M >> 5 loses nothing and
// p = m * 2^(off - 345) with off = f - 725, 0 <= off <= 553 for every
// non-zero finite product (2^-298 has f = 725, products below 2^256 have
// f <= 1278). m << (off % 32) spans at most 79 bits: three 32-bit digits
// added into limbs off/32 .. off/32 + 2 (at most 19).
#include "exact_dot.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "kernel_path.h"

#if defined(__x86_64__)
#define MPICG_X86_EXACT 1
#include <immintrin.h>
#define AVX2_TARGET __attribute__((target("avx2")))
#else
#define MPICG_X86_EXACT 0
#endif

namespace {
constexpr uint64_t FRACTION_MASK = (uint64_t{1} << 52) - 1;
constexpr uint64_t IMPLICIT_BIT = uint64_t{1} << 52;
constexpr uint64_t EXPONENT_FIELD_MAX = 0x7FF;
constexpr uint64_t FIELD_OF_SMALLEST = 725; // exponent field of 2^-298
constexpr uint64_t OFFSET_MAX = 553;        // of the largest product, below 2^256
constexpr int64_t DIGIT_MASK = 0xFFFFFFFF;
// A term adds less than 2^32 to a limb: 2^30 of them, and the carries of a
// normalisation, stay far below 2^63.
constexpr int64_t PENDING_MAX = int64_t{1} << 30;
// The dot kernels spread the terms over COPIES sets of limbs (term i into
// set i % COPIES), so that consecutive terms, which mostly share their
// limbs, do not wait for each other's stores. Each chunk of CHUNK terms is
// then folded into the accumulator, which stays far from its headroom.
constexpr int COPIES = 4;
constexpr int32_t CHUNK = 1 << 20;
// Fixed-point bit positions of the float grid: 2^-149 (the subnormal step)
// and 2^-126 (the smallest normal).
constexpr int BIT_OF_SUBNORMAL_STEP = -149 - EXACT_LSB_EXPONENT;
constexpr int BIT_OF_SMALLEST_NORMAL = -126 - EXACT_LSB_EXPONENT;
} // namespace

static inline uint64_t bitsOfDouble(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

// ---------------------------------------------------------------- one term
// A zero, an infinity or a NaN (off out of range): counted, or nothing.
static void addNonFinite(ExactAccumulator *acc, uint64_t bits) {
  if (((bits >> 52) & EXPONENT_FIELD_MAX) != EXPONENT_FIELD_MAX) return; // a zero
  if ((bits & FRACTION_MASK) != 0)
    ++acc->nan_count;
  else if (bits >> 63)
    ++acc->neg_inf_count;
  else
    ++acc->pos_inf_count;
}

// Adds the finite non-zero product with bits `bits` and offset `off` into
// `limb`: the digits of m << (off % 32), negated for a negative product
// (neg is 0 or -1: (d ^ neg) - neg is d or -d).
static inline void addDigits(int64_t *limb, uint64_t bits, uint64_t off) {
  const uint64_t m = ((bits & FRACTION_MASK) | IMPLICIT_BIT) >> 5;
  const unsigned shift = static_cast<unsigned>(off & 31);
  const int64_t neg = -static_cast<int64_t>(bits >> 63);
  const int64_t d0 = static_cast<int64_t>(m << shift) & DIGIT_MASK;
  const uint64_t high = m >> (32 - shift); // bits 32 and up of m << shift
  const int64_t d1 = static_cast<int64_t>(high) & DIGIT_MASK;
  const int64_t d2 = static_cast<int64_t>(high >> 32);
  int64_t *l = limb + (off >> 5);
  l[0] += (d0 ^ neg) - neg;
  l[1] += (d1 ^ neg) - neg;
  l[2] += (d2 ^ neg) - neg;
}

// Adds the product into `limb`, or its non-finite count into acc.
static inline void addProduct(int64_t *limb, ExactAccumulator *acc, double product) {
  const uint64_t bits = bitsOfDouble(product);
  // Unsigned: a zero's field 0 wraps to a huge offset, as does 0x7FF.
  const uint64_t off = ((bits >> 52) & EXPONENT_FIELD_MAX) - FIELD_OF_SMALLEST;
  if (off > OFFSET_MAX) return addNonFinite(acc, bits);
  addDigits(limb, bits, off);
}

// ---------------------------------------------------------------- limbs
static void carryLimbs(int64_t *limb) {
  for (int i = 0; i + 1 < EXACT_LIMBS; ++i) {
    limb[i + 1] += limb[i] >> EXACT_LIMB_BITS; // floor division by 2^32
    limb[i] &= DIGIT_MASK;                     // the remainder, in [0, 2^32)
  }
}

// ---------------------------------------------------------------- accumulator
void exact_acc_clear(ExactAccumulator *acc) { *acc = ExactAccumulator{}; }

void exact_acc_add(ExactAccumulator *acc, float a, float b) {
  if (acc->pending >= PENDING_MAX) exact_acc_normalise(acc);
  addProduct(acc->limb, acc, static_cast<double>(a) * static_cast<double>(b));
  ++acc->pending;
}

void exact_acc_merge(ExactAccumulator *acc, const ExactAccumulator *other) {
  // Read before written, so that other may be acc. A normalised operand
  // counts as one term in the headroom.
  const int64_t pending = acc->pending + other->pending + 1;
  for (int i = 0; i < EXACT_LIMBS; ++i) acc->limb[i] += other->limb[i];
  acc->nan_count += other->nan_count;
  acc->pos_inf_count += other->pos_inf_count;
  acc->neg_inf_count += other->neg_inf_count;
  acc->pending = pending;
  if (acc->pending >= PENDING_MAX) exact_acc_normalise(acc);
}

void exact_acc_normalise(ExactAccumulator *acc) {
  carryLimbs(acc->limb);
  acc->pending = 0;
}

// ---------------------------------------------------------------- rounding
// Bit `pos` of the magnitude held in 32-bit digits.
static inline uint32_t bitAt(const uint32_t *digit, int pos) {
  return (digit[pos >> 5] >> (pos & 31)) & 1u;
}

// Whether any bit below `pos` is set.
static bool anyBelow(const uint32_t *digit, int pos) {
  for (int i = 0; i < (pos >> 5); ++i)
    if (digit[i] != 0) return true;
  const uint32_t partial = (pos & 31) == 0 ? 0u : digit[pos >> 5] & ((1u << (pos & 31)) - 1u);
  return partial != 0;
}

// Bits lsb .. lsb+23 of the magnitude as an integer (lsb >= 0).
static uint32_t bitsFrom(const uint32_t *digit, int lsb) {
  const uint64_t pair =
      static_cast<uint64_t>(digit[lsb >> 5]) | (static_cast<uint64_t>(digit[(lsb >> 5) + 1]) << 32);
  return static_cast<uint32_t>((pair >> (lsb & 31)) & 0xFFFFFF);
}

// The magnitude of acc in 32-bit digits (DIGITS of them, the top one zero so
// that bitsFrom may read one digit past the highest), its sign, and the
// position of its highest set bit; -1 for a zero.
constexpr int DIGITS = EXACT_LIMBS + 2;

static int magnitudeDigits(const ExactAccumulator *acc, uint32_t *digit, bool *negative) {
  int64_t limb[EXACT_LIMBS];
  std::memcpy(limb, acc->limb, sizeof limb);
  carryLimbs(limb);
  *negative = limb[EXACT_LIMBS - 1] < 0;
  if (*negative) {
    for (int64_t &l : limb) l = -l;
    carryLimbs(limb);
  }
  // The top limb's magnitude takes two digits.
  for (int i = 0; i + 1 < EXACT_LIMBS; ++i) digit[i] = static_cast<uint32_t>(limb[i]);
  const uint64_t top = static_cast<uint64_t>(limb[EXACT_LIMBS - 1]);
  digit[EXACT_LIMBS - 1] = static_cast<uint32_t>(top);
  digit[EXACT_LIMBS] = static_cast<uint32_t>(top >> 32);
  digit[EXACT_LIMBS + 1] = 0;
  int highest = DIGITS - 1;
  while (highest >= 0 && digit[highest] == 0) --highest;
  if (highest < 0) return -1;
  return 32 * highest + 31 - __builtin_clz(digit[highest]);
}

float exact_acc_round(const ExactAccumulator *acc) {
  if (acc->nan_count > 0 || (acc->pos_inf_count > 0 && acc->neg_inf_count > 0))
    return std::numeric_limits<float>::quiet_NaN();
  if (acc->pos_inf_count > 0) return std::numeric_limits<float>::infinity();
  if (acc->neg_inf_count > 0) return -std::numeric_limits<float>::infinity();

  uint32_t digit[DIGITS];
  bool negative = false;
  const int h = magnitudeDigits(acc, digit, &negative);
  if (h < 0) return 0.0f;

  // The last bit kept: 23 below the top for a normal result, the subnormal
  // step below that. The significand with its implicit bit then continues
  // into the exponent field: float bits = ((lsb - bit of 2^-149) << 23) +
  // significand, for subnormals (significand < 2^23) as for normals, and a
  // rounding carry to 2^24 moves into the exponent by itself.
  const int lsb = h >= BIT_OF_SMALLEST_NORMAL ? h - 23 : BIT_OF_SUBNORMAL_STEP;
  uint64_t significand = bitsFrom(digit, lsb);
  const bool half = bitAt(digit, lsb - 1) != 0;
  if (half && (anyBelow(digit, lsb - 1) || (significand & 1u) != 0)) ++significand;
  const uint64_t magnitude =
      (static_cast<uint64_t>(lsb - BIT_OF_SUBNORMAL_STEP) << 23) + significand;
  uint32_t bits = magnitude >= 0x7F800000u ? 0x7F800000u : static_cast<uint32_t>(magnitude);
  if (negative) bits |= 0x80000000u;
  float result;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

double exact_acc_round_double(const ExactAccumulator *acc) {
  if (acc->nan_count > 0 || (acc->pos_inf_count > 0 && acc->neg_inf_count > 0))
    return std::numeric_limits<double>::quiet_NaN();
  if (acc->pos_inf_count > 0) return std::numeric_limits<double>::infinity();
  if (acc->neg_inf_count > 0) return -std::numeric_limits<double>::infinity();

  uint32_t digit[DIGITS];
  bool negative = false;
  const int h = magnitudeDigits(acc, digit, &negative);
  if (h < 0) return 0.0;

  // Every value the limbs hold, 2^-345 to below 2^295, is a normal double:
  // 53 bits from the top (all of them when there are fewer), rounded to the
  // nearest, ties to even, then scaled by the weight of the last bit kept.
  const int lsb = h >= 52 ? h - 52 : 0;
  uint64_t significand = 0;
  for (int bit = 52; bit >= 0; --bit) {
    if (lsb + bit > h) continue;
    significand = (significand << 1) | bitAt(digit, lsb + bit);
  }
  if (lsb > 0) {
    const bool half = bitAt(digit, lsb - 1) != 0;
    if (half && (anyBelow(digit, lsb - 1) || (significand & 1u) != 0)) ++significand;
  }
  const double magnitude = std::ldexp(static_cast<double>(significand), lsb + EXACT_LSB_EXPONENT);
  return negative ? -magnitude : magnitude;
}

// ---------------------------------------------------------------- kernels
// Each adds the products vt[i] * v[i], beg <= i < end, into the COPIES sets
// of `limb` (set c at limb + c * EXACT_LIMBS), term i into set (i - beg) % 4.

static inline void dotExactPlain(int64_t *limb, ExactAccumulator *acc, const float *vt,
                                 const float *v, int32_t beg, int32_t end) {
  int32_t i = beg;
  for (; i + COPIES <= end; i += COPIES)
    for (int c = 0; c < COPIES; ++c)
      addProduct(limb + c * EXACT_LIMBS, acc,
                 static_cast<double>(vt[i + c]) * static_cast<double>(v[i + c]));
  for (int c = 0; i < end; ++i, ++c)
    addProduct(limb + c * EXACT_LIMBS, acc, static_cast<double>(vt[i]) * static_cast<double>(v[i]));
}

#if MPICG_X86_EXACT
// The digits of two lanes into the limbs at their indices.
AVX2_TARGET __attribute__((always_inline)) static inline void addLanes(int64_t *limb, __m128i index,
                                                                       __m128i d0, __m128i d1,
                                                                       __m128i d2) {
  int64_t *l = limb + _mm_cvtsi128_si64(index);
  l[0] += _mm_cvtsi128_si64(d0);
  l[1] += _mm_cvtsi128_si64(d1);
  l[2] += _mm_cvtsi128_si64(d2);
  l = limb + _mm_extract_epi64(index, 1);
  l[0] += _mm_extract_epi64(d0, 1);
  l[1] += _mm_extract_epi64(d1, 1);
  l[2] += _mm_extract_epi64(d2, 1);
}

// Four products at a time: the conversions, products, offsets and digits in
// vector registers, then the twelve limb additions one by one (AVX2 has no
// scatter). A group holding a zero or a non-finite product goes the plain way.
AVX2_TARGET static void dotExactAvx2(int64_t *limb, ExactAccumulator *acc, const float *vt,
                                     const float *v, int32_t beg, int32_t end) {
  const __m256i fraction = _mm256_set1_epi64x(static_cast<int64_t>(FRACTION_MASK));
  const __m256i implicit = _mm256_set1_epi64x(static_cast<int64_t>(IMPLICIT_BIT));
  const __m256i field_mask = _mm256_set1_epi64x(static_cast<int64_t>(EXPONENT_FIELD_MAX));
  const __m256i smallest = _mm256_set1_epi64x(static_cast<int64_t>(FIELD_OF_SMALLEST));
  const __m256i offset_max = _mm256_set1_epi64x(static_cast<int64_t>(OFFSET_MAX));
  const __m256i digit_mask = _mm256_set1_epi64x(DIGIT_MASK);
  const __m256i low5 = _mm256_set1_epi64x(31);
  const __m256i thirty_two = _mm256_set1_epi64x(32);
  const __m256i zero = _mm256_setzero_si256();
  // Lane c adds into set c: its limbs start at c * EXACT_LIMBS.
  const __m256i set_base = _mm256_setr_epi64x(0, EXACT_LIMBS, 2 * EXACT_LIMBS, 3 * EXACT_LIMBS);
  int32_t i = beg;
  for (; i + 4 <= end; i += 4) {
    const __m256d p =
        _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(vt + i)), _mm256_cvtps_pd(_mm_loadu_ps(v + i)));
    const __m256i bits = _mm256_castpd_si256(p);
    const __m256i off =
        _mm256_sub_epi64(_mm256_and_si256(_mm256_srli_epi64(bits, 52), field_mask), smallest);
    // off < 0 (a zero) or off > OFFSET_MAX (an infinity or a NaN).
    const __m256i outside =
        _mm256_or_si256(_mm256_cmpgt_epi64(zero, off), _mm256_cmpgt_epi64(off, offset_max));
    if (!_mm256_testz_si256(outside, outside)) {
      for (int c = 0; c < 4; ++c)
        addProduct(limb + c * EXACT_LIMBS, acc,
                   static_cast<double>(vt[i + c]) * static_cast<double>(v[i + c]));
      continue;
    }
    const __m256i m =
        _mm256_srli_epi64(_mm256_or_si256(_mm256_and_si256(bits, fraction), implicit), 5);
    const __m256i shift = _mm256_and_si256(off, low5);
    const __m256i neg = _mm256_cmpgt_epi64(zero, bits); // -1 for a negative product
    const __m256i high = _mm256_srlv_epi64(m, _mm256_sub_epi64(thirty_two, shift));
    __m256i e0 = _mm256_and_si256(_mm256_sllv_epi64(m, shift), digit_mask);
    __m256i e1 = _mm256_and_si256(high, digit_mask);
    __m256i e2 = _mm256_srli_epi64(high, 32);
    e0 = _mm256_sub_epi64(_mm256_xor_si256(e0, neg), neg);
    e1 = _mm256_sub_epi64(_mm256_xor_si256(e1, neg), neg);
    e2 = _mm256_sub_epi64(_mm256_xor_si256(e2, neg), neg);
    const __m256i index = _mm256_add_epi64(_mm256_srli_epi64(off, 5), set_base);
    addLanes(limb, _mm256_castsi256_si128(index), _mm256_castsi256_si128(e0),
             _mm256_castsi256_si128(e1), _mm256_castsi256_si128(e2));
    addLanes(limb, _mm256_extracti128_si256(index, 1), _mm256_extracti128_si256(e0, 1),
             _mm256_extracti128_si256(e1, 1), _mm256_extracti128_si256(e2, 1));
  }
  for (int c = 0; i < end; ++i, ++c)
    addProduct(limb + c * EXACT_LIMBS, acc, static_cast<double>(vt[i]) * static_cast<double>(v[i]));
}
#endif

static void dotExactRange(ExactAccumulator *acc, const float *vt, const float *v, int32_t beg,
                          int32_t end) {
#if MPICG_X86_EXACT
  const bool fast = fastKernelPath();
#endif
  int64_t limb[COPIES * EXACT_LIMBS];
  for (int32_t first = beg; first < end; first += CHUNK) {
    const int32_t last = end - first > CHUNK ? first + CHUNK : end;
    std::memset(limb, 0, sizeof limb);
#if MPICG_X86_EXACT
    if (fast)
      dotExactAvx2(limb, acc, vt, v, first, last);
    else
#endif
      dotExactPlain(limb, acc, vt, v, first, last);
    for (int c = 0; c < COPIES; ++c)
      for (int i = 0; i < EXACT_LIMBS; ++i) acc->limb[i] += limb[c * EXACT_LIMBS + i];
    exact_acc_normalise(acc);
  }
  exact_acc_normalise(acc);
}

// ---------------------------------------------------------------- dot products
void prod_vec_t_vec_exact_p(ExactAccumulator *acc, const Vector *vector_t, const Vector *vector,
                            int32_t beg, int32_t nbLigne) {
  const int64_t end = static_cast<int64_t>(beg) + nbLigne;
  if (beg < 0 || nbLigne < 0 || vector_t->size < end || vector->size < end)
    failWith(STATUS_DIMENSION);
  if (acc->pending > 0) exact_acc_normalise(acc);
  dotExactRange(acc, vector_t->c, vector->c, beg, static_cast<int32_t>(end));
}

float prod_vec_t_vec_exact(const Vector *vector_t, const Vector *vector) {
  if (vector->size != vector_t->size) failWith(STATUS_DIMENSION);
  ExactAccumulator acc;
  exact_acc_clear(&acc);
  dotExactRange(&acc, vector_t->c, vector->c, 0, vector->size);
  return exact_acc_round(&acc);
}

float norm_vec_2_exact(const Vector *vector) {
  ExactAccumulator acc;
  exact_acc_clear(&acc);
  dotExactRange(&acc, vector->c, vector->c, 0, vector->size);
  return exact_acc_round(&acc);
}
