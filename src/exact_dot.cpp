// exact_dot: the exact fixed-point accumulators and the exact dot products,
// one template on the element type (float: exact_dot.h, double:
// exact_dot_double.h). What differs between the two is how one product
// becomes digits (a term, and the AVX2 kernel of four terms); the limbs,
// their carries, the rounding, the chunked kernels and the entries are the
// same code.
//
// Float. A product p = (double)a * (double)b is never subnormal in double,
// so its bits are a sign, an exponent field f and 52 fraction bits:
// p = M * 2^(f - 1075) with M the 53-bit significand. At most 48 of those
// bits are significant (24 x 24), so m = M >> 5 loses nothing and
// p = m * 2^(off - 345) with off = f - 725, 0 <= off <= 553 for every
// non-zero finite product (2^-298 has f = 725, products below 2^256 have
// f <= 1278). m << (off % 32) spans at most 79 bits: three 32-bit digits
// added into limbs off/32 .. off/32 + 2 (at most 19).
//
// Double. A finite double is m * 2^(e - 1075) with m = fraction | 2^52 and
// e its exponent field for a normal number, m = fraction and e = 1 for a
// subnormal one. The product of two is then ma * mb * 2^(ea + eb - 2150),
// an integer below 2^106 at bit off = ea + eb - 2 of the accumulator
// (0 <= off <= 4090); shifted by off % 32 it spans five 32-bit digits, added
// into limbs off/32 .. off/32 + 4 (at most 131).
//
// The double AVX2+FMA form takes p = a * b rounded and its error
// e = fma(a, b, -p), for which a * b = p + e exactly whenever p is finite
// and at least 2^-916: e is then a multiple of a's and b's last bits of at
// least 2^-1021, a normal double or zero. A normal double d with field f is
// M * 2^(f - 1075), M below 2^53 at bit f + 1073: three digits. Products
// outside that range, zeros and non-finite ones go the plain way. Both forms
// add the same number, so the normalised limbs are the same.
#include "exact_dot.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "exact_dot_double.h"
#include "kernel_path.h"

#if defined(__x86_64__)
#define MPICG_X86_EXACT 1
#include <immintrin.h>
#define AVX2_TARGET __attribute__((target("avx2")))
#define AVX2_FMA_TARGET __attribute__((target("avx2,fma")))
#else
#define MPICG_X86_EXACT 0
#endif

namespace {
constexpr uint64_t FRACTION_MASK = (uint64_t{1} << 52) - 1;
constexpr uint64_t IMPLICIT_BIT = uint64_t{1} << 52;
constexpr uint64_t EXPONENT_FIELD_MAX = 0x7FF;
constexpr int64_t DIGIT_MASK = 0xFFFFFFFF;
constexpr int LIMB_BITS = 32;
static_assert(EXACT_LIMB_BITS == LIMB_BITS && EXACT_D_LIMB_BITS == LIMB_BITS);
// A term adds less than 2^32 to a limb: 2^30 of them, and the carries of a
// normalisation, stay far below 2^63.
constexpr int64_t PENDING_MAX = int64_t{1} << 30;
// The dot kernels spread the terms over COPIES sets of limbs (term i into
// set i % COPIES), so that consecutive terms, which mostly share their
// limbs, do not wait for each other's stores. Each chunk of CHUNK terms is
// then folded into the accumulator, which stays far from its headroom.
constexpr int COPIES = 4;
constexpr int32_t CHUNK = 1 << 20;

// Float products: the exponent field of 2^-298, and the largest offset, of
// the largest product (below 2^256).
constexpr uint64_t FIELD_OF_SMALLEST = 725;
constexpr uint64_t OFFSET_MAX = 553;
// Double products the FMA form takes: p at least 2^-916 (field 107) and
// finite; the bit of a normal double's M << 0 in the accumulator is its
// field + 1073.
constexpr int64_t FIELD_SPLIT_MIN = 107;
constexpr int64_t FIELD_SPLIT_MAX = 2046;
constexpr int64_t BIT_OF_FIELD_ZERO = 1073;

// What the shared code needs of an element type: its accumulator, its
// vector, the accumulator's size and the weight of its bit 0.
template <class T>
struct ExactOf;
template <>
struct ExactOf<float> {
  using Accumulator = ExactAccumulator;
  using Vector = ::Vector;
  using Bits = uint32_t;
  static constexpr int LIMBS = EXACT_LIMBS;
  static constexpr int LSB_EXPONENT = EXACT_LSB_EXPONENT;
};
template <>
struct ExactOf<double> {
  using Accumulator = ExactAccumulatorD;
  using Vector = VectorD;
  using Bits = uint64_t;
  static constexpr int LIMBS = EXACT_D_LIMBS;
  static constexpr int LSB_EXPONENT = EXACT_D_LSB_EXPONENT;
};
template <class T>
using AccumulatorOf = typename ExactOf<T>::Accumulator;
} // namespace

static inline uint64_t bitsOfDouble(double d) { return std::bit_cast<uint64_t>(d); }

// ---------------------------------------------------------------- one float term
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

// Adds a * b into `limb`, or its non-finite count into acc.
static inline void addTerm(int64_t *limb, ExactAccumulator *acc, float a, float b) {
  const uint64_t bits = bitsOfDouble(static_cast<double>(a) * static_cast<double>(b));
  // Unsigned: a zero's field 0 wraps to a huge offset, as does 0x7FF.
  const uint64_t off = ((bits >> 52) & EXPONENT_FIELD_MAX) - FIELD_OF_SMALLEST;
  if (off > OFFSET_MAX) return addNonFinite(acc, bits);
  addDigits(limb, bits, off);
}

// ---------------------------------------------------------------- one double term
// The integer significand and exponent field of a finite double, the field
// of a subnormal taken as 1.
static inline void splitDouble(uint64_t bits, uint64_t *m, int64_t *field) {
  const uint64_t f = (bits >> 52) & EXPONENT_FIELD_MAX;
  *m = (bits & FRACTION_MASK) | (f != 0 ? IMPLICIT_BIT : 0);
  *field = f != 0 ? static_cast<int64_t>(f) : 1;
}

// A product with a non-finite operand: counted as IEEE multiplication gives
// it (NaN for a NaN operand or inf * 0, else an infinity of the sign).
static void addNonFinite(ExactAccumulatorD *acc, uint64_t a, uint64_t b) {
  const uint64_t magnitude_a = a & ~(uint64_t{1} << 63);
  const uint64_t magnitude_b = b & ~(uint64_t{1} << 63);
  const uint64_t inf = EXPONENT_FIELD_MAX << 52;
  if (magnitude_a > inf || magnitude_b > inf || magnitude_a == 0 || magnitude_b == 0)
    ++acc->nan_count;
  else if ((a ^ b) >> 63)
    ++acc->neg_inf_count;
  else
    ++acc->pos_inf_count;
}

// Adds a * b into `limb`, or its non-finite count into acc: the 106-bit
// product of the significands, shifted to its bit, in five digits.
static inline void addTerm(int64_t *limb, ExactAccumulatorD *acc, double a, double b) {
  const uint64_t bits_a = bitsOfDouble(a);
  const uint64_t bits_b = bitsOfDouble(b);
  if (((bits_a >> 52) & EXPONENT_FIELD_MAX) == EXPONENT_FIELD_MAX ||
      ((bits_b >> 52) & EXPONENT_FIELD_MAX) == EXPONENT_FIELD_MAX)
    return addNonFinite(acc, bits_a, bits_b);
  uint64_t ma, mb;
  int64_t ea, eb;
  splitDouble(bits_a, &ma, &ea);
  splitDouble(bits_b, &mb, &eb);
  if (ma == 0 || mb == 0) return; // a zero
  const int64_t off = ea + eb - 2;
  const unsigned shift = static_cast<unsigned>(off & 31);
  const unsigned __int128 product = static_cast<unsigned __int128>(ma) * mb;
  const unsigned __int128 low = product << shift; // bits 0 .. 127 of the shifted product
  const uint64_t high = shift == 0 ? 0 : static_cast<uint64_t>(product >> (128 - shift));
  const int64_t neg = -static_cast<int64_t>((bits_a ^ bits_b) >> 63);
  int64_t *l = limb + (off >> 5);
  l[0] += (static_cast<int64_t>(static_cast<uint64_t>(low) & DIGIT_MASK) ^ neg) - neg;
  l[1] += (static_cast<int64_t>(static_cast<uint64_t>(low >> 32) & DIGIT_MASK) ^ neg) - neg;
  l[2] += (static_cast<int64_t>(static_cast<uint64_t>(low >> 64) & DIGIT_MASK) ^ neg) - neg;
  l[3] += (static_cast<int64_t>(static_cast<uint64_t>(low >> 96)) ^ neg) - neg;
  l[4] += (static_cast<int64_t>(high) ^ neg) - neg;
}

// ---------------------------------------------------------------- limbs
template <int LIMBS>
static void carryLimbs(int64_t *limb) {
  for (int i = 0; i + 1 < LIMBS; ++i) {
    limb[i + 1] += limb[i] >> LIMB_BITS; // floor division by 2^32
    limb[i] &= DIGIT_MASK;               // the remainder, in [0, 2^32)
  }
}

// ---------------------------------------------------------------- accumulator
template <class T>
static void normalise(AccumulatorOf<T> *acc) {
  carryLimbs<ExactOf<T>::LIMBS>(acc->limb);
  acc->pending = 0;
}

template <class T>
static void addOne(AccumulatorOf<T> *acc, T a, T b) {
  if (acc->pending >= PENDING_MAX) normalise<T>(acc);
  addTerm(acc->limb, acc, a, b);
  ++acc->pending;
}

template <class T>
static void merge(AccumulatorOf<T> *acc, const AccumulatorOf<T> *other) {
  // Read before written, so that other may be acc. A normalised operand
  // counts as one term in the headroom.
  const int64_t pending = acc->pending + other->pending + 1;
  for (int i = 0; i < ExactOf<T>::LIMBS; ++i) acc->limb[i] += other->limb[i];
  acc->nan_count += other->nan_count;
  acc->pos_inf_count += other->pos_inf_count;
  acc->neg_inf_count += other->neg_inf_count;
  acc->pending = pending;
  if (acc->pending >= PENDING_MAX) normalise<T>(acc);
}

void exact_acc_clear(ExactAccumulator *acc) { *acc = ExactAccumulator{}; }
void exact_acc_clear(ExactAccumulatorD *acc) { *acc = ExactAccumulatorD{}; }
void exact_acc_add(ExactAccumulator *acc, float a, float b) { addOne<float>(acc, a, b); }
void exact_acc_add(ExactAccumulatorD *acc, double a, double b) { addOne<double>(acc, a, b); }
void exact_acc_merge(ExactAccumulator *acc, const ExactAccumulator *other) {
  merge<float>(acc, other);
}
void exact_acc_merge(ExactAccumulatorD *acc, const ExactAccumulatorD *other) {
  merge<double>(acc, other);
}
void exact_acc_normalise(ExactAccumulator *acc) { normalise<float>(acc); }
void exact_acc_normalise(ExactAccumulatorD *acc) { normalise<double>(acc); }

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

// Bits lsb .. lsb+count-1 of the magnitude as an integer (lsb >= 0,
// count <= 64): read from the three digits that hold them.
static uint64_t bitsFrom(const uint32_t *digit, int lsb, int count) {
  const int k = lsb >> 5;
  const unsigned __int128 three = static_cast<unsigned __int128>(digit[k]) |
                                  (static_cast<unsigned __int128>(digit[k + 1]) << 32) |
                                  (static_cast<unsigned __int128>(digit[k + 2]) << 64);
  return static_cast<uint64_t>(three >> (lsb & 31)) & (~uint64_t{0} >> (64 - count));
}

// The magnitude in 32-bit digits: the top limb's in two, and two zero digits
// above so that a read of three digits from any bit stays inside.
template <int LIMBS>
constexpr int DIGITS = LIMBS + 3;

// The magnitude of acc in DIGITS digits, its sign, and the position of its
// highest set bit; -1 for a zero.
template <class T>
static int magnitudeDigits(const AccumulatorOf<T> *acc, uint32_t *digit, bool *negative) {
  constexpr int LIMBS = ExactOf<T>::LIMBS;
  int64_t limb[LIMBS];
  std::memcpy(limb, acc->limb, sizeof limb);
  carryLimbs<LIMBS>(limb);
  *negative = limb[LIMBS - 1] < 0;
  if (*negative) {
    for (int64_t &l : limb) l = -l;
    carryLimbs<LIMBS>(limb);
  }
  for (int i = 0; i + 1 < LIMBS; ++i) digit[i] = static_cast<uint32_t>(limb[i]);
  const uint64_t top = static_cast<uint64_t>(limb[LIMBS - 1]);
  digit[LIMBS - 1] = static_cast<uint32_t>(top);
  digit[LIMBS] = static_cast<uint32_t>(top >> 32);
  for (int i = LIMBS + 1; i < DIGITS<LIMBS>; ++i) digit[i] = 0;
  int highest = DIGITS<LIMBS> - 1;
  while (highest >= 0 && digit[highest] == 0) --highest;
  if (highest < 0) return -1;
  return 32 * highest + 31 - __builtin_clz(digit[highest]);
}

// A NaN or an infinity of type R where the non-finite products decide the
// sum; else 0 with *decided false.
template <class R, class Accumulator>
static R nonFiniteSum(const Accumulator *acc, bool *decided) {
  *decided = true;
  if (acc->nan_count > 0 || (acc->pos_inf_count > 0 && acc->neg_inf_count > 0))
    return std::numeric_limits<R>::quiet_NaN();
  if (acc->pos_inf_count > 0) return std::numeric_limits<R>::infinity();
  if (acc->neg_inf_count > 0) return -std::numeric_limits<R>::infinity();
  *decided = false;
  return 0;
}

// The value of acc rounded once to the nearest T, ties to even.
template <class T>
static T roundTo(const AccumulatorOf<T> *acc) {
  bool decided = false;
  const T non_finite = nonFiniteSum<T>(acc, &decided);
  if (decided) return non_finite;

  using Bits = typename ExactOf<T>::Bits;
  // The significand's bits with the implicit one (24, 53), and the
  // fixed-point bit positions of the grid: the subnormal step (2^-149,
  // 2^-1074) and the smallest normal (2^-126, 2^-1022).
  constexpr int PRECISION = std::numeric_limits<T>::digits;
  constexpr int MIN_EXPONENT = std::numeric_limits<T>::min_exponent;
  constexpr int BIT_OF_SUBNORMAL_STEP = MIN_EXPONENT - PRECISION - ExactOf<T>::LSB_EXPONENT;
  constexpr int BIT_OF_SMALLEST_NORMAL = MIN_EXPONENT - 1 - ExactOf<T>::LSB_EXPONENT;
  constexpr Bits INFINITY_BITS = std::bit_cast<Bits>(std::numeric_limits<T>::infinity());
  constexpr Bits SIGN_BIT = Bits{1} << (8 * sizeof(Bits) - 1);

  uint32_t digit[DIGITS<ExactOf<T>::LIMBS>];
  bool negative = false;
  const int h = magnitudeDigits<T>(acc, digit, &negative);
  if (h < 0) return 0;

  // The last bit kept: PRECISION - 1 below the top for a normal result, the
  // subnormal step below that. The significand with its implicit bit then
  // continues into the exponent field: bits = ((lsb - bit of the subnormal
  // step) << (PRECISION - 1)) + significand, for subnormals as for normals,
  // and a rounding carry to 2^PRECISION moves into the exponent by itself.
  // Every bit below the subnormal step (double products of subnormals)
  // rounds into it.
  const int lsb = h >= BIT_OF_SMALLEST_NORMAL ? h - (PRECISION - 1) : BIT_OF_SUBNORMAL_STEP;
  uint64_t significand = bitsFrom(digit, lsb, PRECISION);
  const bool half = bitAt(digit, lsb - 1) != 0;
  if (half && (anyBelow(digit, lsb - 1) || (significand & 1u) != 0)) ++significand;
  const uint64_t magnitude =
      (static_cast<uint64_t>(lsb - BIT_OF_SUBNORMAL_STEP) << (PRECISION - 1)) + significand;
  Bits bits = magnitude >= INFINITY_BITS ? INFINITY_BITS : static_cast<Bits>(magnitude);
  if (negative) bits |= SIGN_BIT;
  return std::bit_cast<T>(bits);
}

float exact_acc_round(const ExactAccumulator *acc) { return roundTo<float>(acc); }
double exact_acc_round(const ExactAccumulatorD *acc) { return roundTo<double>(acc); }

double exact_acc_round_double(const ExactAccumulator *acc) {
  bool decided = false;
  const double non_finite = nonFiniteSum<double>(acc, &decided);
  if (decided) return non_finite;

  uint32_t digit[DIGITS<EXACT_LIMBS>];
  bool negative = false;
  const int h = magnitudeDigits<float>(acc, digit, &negative);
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
// of `limb` (set c at limb + c * LIMBS), term i into set (i - beg) % 4.

template <class T>
static inline void dotExactPlain(int64_t *limb, AccumulatorOf<T> *acc, const T *vt, const T *v,
                                 int32_t beg, int32_t end) {
  constexpr int LIMBS = ExactOf<T>::LIMBS;
  int32_t i = beg;
  for (; i + COPIES <= end; i += COPIES)
    for (int c = 0; c < COPIES; ++c) addTerm(limb + c * LIMBS, acc, vt[i + c], v[i + c]);
  for (int c = 0; i < end; ++i, ++c) addTerm(limb + c * LIMBS, acc, vt[i], v[i]);
}

#if MPICG_X86_EXACT
// The digits of two float lanes into the limbs at their indices.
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

// Four float products at a time: the conversions, products, offsets and
// digits in vector registers, then the twelve limb additions one by one
// (AVX2 has no scatter). A group holding a zero or a non-finite product goes
// the plain way.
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
      for (int c = 0; c < 4; ++c) addTerm(limb + c * EXACT_LIMBS, acc, vt[i + c], v[i + c]);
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
  for (int c = 0; i < end; ++i, ++c) addTerm(limb + c * EXACT_LIMBS, acc, vt[i], v[i]);
}

// The three digits of the normal doubles of four lanes (bits `bits`, fields
// `field`) into the limbs at their indices, lane c into set c, negated for a
// negative double; a lane whose `keep` is 0 adds nothing (a zero error).
AVX2_FMA_TARGET __attribute__((always_inline)) static inline void addDoubleLanes(int64_t *limb,
                                                                                 __m256i bits,
                                                                                 __m256i field,
                                                                                 __m256i keep) {
  const __m256i fraction = _mm256_set1_epi64x(static_cast<int64_t>(FRACTION_MASK));
  const __m256i implicit = _mm256_set1_epi64x(static_cast<int64_t>(IMPLICIT_BIT));
  const __m256i digit_mask = _mm256_set1_epi64x(DIGIT_MASK);
  const __m256i low5 = _mm256_set1_epi64x(31);
  const __m256i sixty_four = _mm256_set1_epi64x(64);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i m =
      _mm256_and_si256(_mm256_or_si256(_mm256_and_si256(bits, fraction), implicit), keep);
  const __m256i pos = _mm256_add_epi64(field, _mm256_set1_epi64x(BIT_OF_FIELD_ZERO));
  const __m256i shift = _mm256_and_si256(pos, low5);
  const __m256i low = _mm256_sllv_epi64(m, shift);
  // Bits 64 and up of m << shift; a shift of 0 gives a count of 64, and 0.
  const __m256i e2 = _mm256_srlv_epi64(m, _mm256_sub_epi64(sixty_four, shift));
  const __m256i neg = _mm256_cmpgt_epi64(zero, bits); // -1 for a negative double
  __m256i e0 = _mm256_and_si256(low, digit_mask);
  __m256i e1 = _mm256_srli_epi64(low, 32);
  __m256i e3 = e2;
  e0 = _mm256_sub_epi64(_mm256_xor_si256(e0, neg), neg);
  e1 = _mm256_sub_epi64(_mm256_xor_si256(e1, neg), neg);
  e3 = _mm256_sub_epi64(_mm256_xor_si256(e3, neg), neg);
  alignas(32) int64_t index[4], d0[4], d1[4], d2[4];
  _mm256_store_si256(reinterpret_cast<__m256i *>(index), _mm256_srli_epi64(pos, 5));
  _mm256_store_si256(reinterpret_cast<__m256i *>(d0), e0);
  _mm256_store_si256(reinterpret_cast<__m256i *>(d1), e1);
  _mm256_store_si256(reinterpret_cast<__m256i *>(d2), e3);
  for (int c = 0; c < 4; ++c) {
    int64_t *l = limb + c * EXACT_D_LIMBS + index[c];
    l[0] += d0[c];
    l[1] += d1[c];
    l[2] += d2[c];
  }
}

// Four double products at a time: p and its error by one multiplication and
// one FMA, both split into digits in vector registers, then the limb
// additions one by one. A group holding a product outside the split's range
// goes the plain way.
AVX2_FMA_TARGET static void dotExactAvx2(int64_t *limb, ExactAccumulatorD *acc, const double *vt,
                                         const double *v, int32_t beg, int32_t end) {
  const __m256i field_mask = _mm256_set1_epi64x(static_cast<int64_t>(EXPONENT_FIELD_MAX));
  const __m256i lowest = _mm256_set1_epi64x(FIELD_SPLIT_MIN);
  const __m256i highest = _mm256_set1_epi64x(FIELD_SPLIT_MAX);
  const __m256i zero = _mm256_setzero_si256();
  int32_t i = beg;
  for (; i + 4 <= end; i += 4) {
    const __m256d a = _mm256_loadu_pd(vt + i);
    const __m256d b = _mm256_loadu_pd(v + i);
    const __m256d p = _mm256_mul_pd(a, b);
    const __m256d e = _mm256_fmsub_pd(a, b, p);
    const __m256i p_bits = _mm256_castpd_si256(p);
    const __m256i p_field = _mm256_and_si256(_mm256_srli_epi64(p_bits, 52), field_mask);
    const __m256i outside =
        _mm256_or_si256(_mm256_cmpgt_epi64(lowest, p_field), _mm256_cmpgt_epi64(p_field, highest));
    if (!_mm256_testz_si256(outside, outside)) {
      for (int c = 0; c < 4; ++c) addTerm(limb + c * EXACT_D_LIMBS, acc, vt[i + c], v[i + c]);
      continue;
    }
    const __m256i e_bits = _mm256_castpd_si256(e);
    const __m256i e_field = _mm256_and_si256(_mm256_srli_epi64(e_bits, 52), field_mask);
    // e is 0 (field 0 and no fraction) or normal.
    const __m256i e_keep =
        _mm256_xor_si256(_mm256_cmpeq_epi64(e_field, zero), _mm256_set1_epi64x(-1));
    addDoubleLanes(limb, p_bits, p_field, _mm256_set1_epi64x(-1));
    addDoubleLanes(limb, e_bits, e_field, e_keep);
  }
  for (int c = 0; i < end; ++i, ++c) addTerm(limb + c * EXACT_D_LIMBS, acc, vt[i], v[i]);
}
#endif

template <class T>
static void dotExactRange(AccumulatorOf<T> *acc, const T *vt, const T *v, int32_t beg,
                          int32_t end) {
  constexpr int LIMBS = ExactOf<T>::LIMBS;
#if MPICG_X86_EXACT
  const bool fast = fastKernelPath();
#endif
  int64_t limb[COPIES * LIMBS];
  for (int32_t first = beg; first < end; first += CHUNK) {
    const int32_t last = end - first > CHUNK ? first + CHUNK : end;
    std::memset(limb, 0, sizeof limb);
#if MPICG_X86_EXACT
    if (fast)
      dotExactAvx2(limb, acc, vt, v, first, last);
    else
#endif
      dotExactPlain<T>(limb, acc, vt, v, first, last);
    for (int c = 0; c < COPIES; ++c)
      for (int i = 0; i < LIMBS; ++i) acc->limb[i] += limb[c * LIMBS + i];
    normalise<T>(acc);
  }
  normalise<T>(acc);
}

// ---------------------------------------------------------------- dot products
template <class T>
static void dotPart(AccumulatorOf<T> *acc, const typename ExactOf<T>::Vector *vector_t,
                    const typename ExactOf<T>::Vector *vector, int32_t beg, int32_t nbLigne) {
  const int64_t end = static_cast<int64_t>(beg) + nbLigne;
  if (beg < 0 || nbLigne < 0 || vector_t->size < end || vector->size < end)
    failWith(STATUS_DIMENSION);
  if (acc->pending > 0) normalise<T>(acc);
  dotExactRange<T>(acc, vector_t->c, vector->c, beg, static_cast<int32_t>(end));
}

template <class T>
static T dotRounded(const T *vt, const T *v, int32_t size) {
  AccumulatorOf<T> acc{};
  dotExactRange<T>(&acc, vt, v, 0, size);
  return roundTo<T>(&acc);
}

void prod_vec_t_vec_exact_p(ExactAccumulator *acc, const Vector *vector_t, const Vector *vector,
                            int32_t beg, int32_t nbLigne) {
  dotPart<float>(acc, vector_t, vector, beg, nbLigne);
}
void prod_vec_t_vec_exact_p(ExactAccumulatorD *acc, const VectorD *vector_t, const VectorD *vector,
                            int32_t beg, int32_t nbLigne) {
  dotPart<double>(acc, vector_t, vector, beg, nbLigne);
}

float prod_vec_t_vec_exact(const Vector *vector_t, const Vector *vector) {
  if (vector->size != vector_t->size) failWith(STATUS_DIMENSION);
  return dotRounded(vector_t->c, vector->c, vector->size);
}
double prod_vec_t_vec_exact(const VectorD *vector_t, const VectorD *vector) {
  if (vector->size != vector_t->size) failWith(STATUS_DIMENSION);
  return dotRounded(vector_t->c, vector->c, vector->size);
}

float norm_vec_2_exact(const Vector *vector) {
  return dotRounded(vector->c, vector->c, vector->size);
}
double norm_vec_2_exact(const VectorD *vector) {
  return dotRounded(vector->c, vector->c, vector->size);
}
