// exact_dot_double: the wide fixed-point accumulator and the exact dot
// products of doubles.
//
// A finite double is m * 2^(e - 1075) with m = fraction | 2^52 and e its
// exponent field for a normal number, m = fraction and e = 1 for a
// subnormal one. The product of two is then ma * mb * 2^(ea + eb - 2150),
// an integer below 2^106 at bit off = ea + eb - 2 of the accumulator
// (0 <= off <= 4090); shifted by off % 32 it spans five 32-bit digits, added
// into limbs off/32 .. off/32 + 4 (at most 131).
//
// The AVX2+FMA form takes p = a * b rounded and its error e = fma(a, b, -p),
// for which a * b = p + e exactly whenever p is finite and at least 2^-916:
// e is then a multiple of a's and b's last bits of at least 2^-1021, a
// normal double or zero. A normal double d with field f is M * 2^(f - 1075),
// M below 2^53 at bit f + 1073: three digits. Products outside that range,
// zeros and non-finite ones go the plain way. Both forms add the same
// number, so the normalised limbs are the same.
#include "exact_dot_double.h"

#include <cstring>
#include <limits>

#include "kernel_path.h"

#if defined(__x86_64__)
#define MPICG_X86_EXACT_D 1
#include <immintrin.h>
#define AVX2_FMA_TARGET __attribute__((target("avx2,fma")))
#else
#define MPICG_X86_EXACT_D 0
#endif

namespace {
constexpr uint64_t FRACTION_MASK = (uint64_t{1} << 52) - 1;
constexpr uint64_t IMPLICIT_BIT = uint64_t{1} << 52;
constexpr uint64_t EXPONENT_FIELD_MAX = 0x7FF;
constexpr int64_t DIGIT_MASK = 0xFFFFFFFF;
// A term adds less than 2^32 to a limb: 2^30 of them, and the carries of a
// normalisation, stay far below 2^63.
constexpr int64_t PENDING_MAX = int64_t{1} << 30;
// As in exact_dot.cpp: the dot kernels spread the terms over COPIES sets of
// limbs and fold each chunk of CHUNK terms into the accumulator.
constexpr int COPIES = 4;
constexpr int32_t CHUNK = 1 << 20;
// The fields of the products the FMA form takes: p at least 2^-916 (field
// 107) and finite.
constexpr int64_t FIELD_SPLIT_MIN = 107;
constexpr int64_t FIELD_SPLIT_MAX = 2046;
// Bit of a normal double's M << 0 in the accumulator: field + 1073.
constexpr int64_t BIT_OF_FIELD_ZERO = 1073;
// Fixed-point bit positions of the double grid: 2^-1074 (the subnormal step)
// and 2^-1022 (the smallest normal).
constexpr int BIT_OF_SUBNORMAL_STEP = -1074 - EXACT_D_LSB_EXPONENT;
constexpr int BIT_OF_SMALLEST_NORMAL = -1022 - EXACT_D_LSB_EXPONENT;
} // namespace

static inline uint64_t bitsOfDouble(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

// ---------------------------------------------------------------- one term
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
static inline void addProduct(int64_t *limb, ExactAccumulatorD *acc, double a, double b) {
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
static void carryLimbs(int64_t *limb) {
  for (int i = 0; i + 1 < EXACT_D_LIMBS; ++i) {
    limb[i + 1] += limb[i] >> EXACT_D_LIMB_BITS; // floor division by 2^32
    limb[i] &= DIGIT_MASK;                       // the remainder, in [0, 2^32)
  }
}

// ---------------------------------------------------------------- accumulator
void exact_acc_clear(ExactAccumulatorD *acc) { *acc = ExactAccumulatorD{}; }

void exact_acc_add(ExactAccumulatorD *acc, double a, double b) {
  if (acc->pending >= PENDING_MAX) exact_acc_normalise(acc);
  addProduct(acc->limb, acc, a, b);
  ++acc->pending;
}

void exact_acc_merge(ExactAccumulatorD *acc, const ExactAccumulatorD *other) {
  // Read before written, so that other may be acc. A normalised operand
  // counts as one term in the headroom.
  const int64_t pending = acc->pending + other->pending + 1;
  for (int i = 0; i < EXACT_D_LIMBS; ++i) acc->limb[i] += other->limb[i];
  acc->nan_count += other->nan_count;
  acc->pos_inf_count += other->pos_inf_count;
  acc->neg_inf_count += other->neg_inf_count;
  acc->pending = pending;
  if (acc->pending >= PENDING_MAX) exact_acc_normalise(acc);
}

void exact_acc_normalise(ExactAccumulatorD *acc) {
  carryLimbs(acc->limb);
  acc->pending = 0;
}

// ---------------------------------------------------------------- rounding
// The magnitude in 32-bit digits: the top limb's in two, and two zero digits
// above so that a read of three digits from any bit stays inside.
constexpr int DIGITS = EXACT_D_LIMBS + 3;

static inline uint32_t bitAt(const uint32_t *digit, int pos) {
  return (digit[pos >> 5] >> (pos & 31)) & 1u;
}

static bool anyBelow(const uint32_t *digit, int pos) {
  for (int i = 0; i < (pos >> 5); ++i)
    if (digit[i] != 0) return true;
  const uint32_t partial = (pos & 31) == 0 ? 0u : digit[pos >> 5] & ((1u << (pos & 31)) - 1u);
  return partial != 0;
}

// Bits lsb .. lsb+52 of the magnitude as an integer.
static uint64_t bitsFrom(const uint32_t *digit, int lsb) {
  const int k = lsb >> 5;
  const unsigned __int128 three = static_cast<unsigned __int128>(digit[k]) |
                                  (static_cast<unsigned __int128>(digit[k + 1]) << 32) |
                                  (static_cast<unsigned __int128>(digit[k + 2]) << 64);
  return static_cast<uint64_t>(three >> (lsb & 31)) & ((uint64_t{1} << 53) - 1);
}

double exact_acc_round(const ExactAccumulatorD *acc) {
  if (acc->nan_count > 0 || (acc->pos_inf_count > 0 && acc->neg_inf_count > 0))
    return std::numeric_limits<double>::quiet_NaN();
  if (acc->pos_inf_count > 0) return std::numeric_limits<double>::infinity();
  if (acc->neg_inf_count > 0) return -std::numeric_limits<double>::infinity();

  int64_t limb[EXACT_D_LIMBS];
  std::memcpy(limb, acc->limb, sizeof limb);
  carryLimbs(limb);
  const bool negative = limb[EXACT_D_LIMBS - 1] < 0;
  if (negative) {
    for (int64_t &l : limb) l = -l;
    carryLimbs(limb);
  }
  uint32_t digit[DIGITS];
  for (int i = 0; i + 1 < EXACT_D_LIMBS; ++i) digit[i] = static_cast<uint32_t>(limb[i]);
  const uint64_t top = static_cast<uint64_t>(limb[EXACT_D_LIMBS - 1]);
  digit[EXACT_D_LIMBS - 1] = static_cast<uint32_t>(top);
  digit[EXACT_D_LIMBS] = static_cast<uint32_t>(top >> 32);
  digit[EXACT_D_LIMBS + 1] = 0;
  digit[EXACT_D_LIMBS + 2] = 0;

  int highest = DIGITS - 1;
  while (highest >= 0 && digit[highest] == 0) --highest;
  if (highest < 0) return 0.0;
  const int h = 32 * highest + 31 - __builtin_clz(digit[highest]);

  // The last bit kept: 52 below the top for a normal result, the subnormal
  // step below that. As for float, the significand with its implicit bit
  // continues into the exponent field: double bits = ((lsb - bit of 2^-1074)
  // << 52) + significand, and a rounding carry to 2^53 moves into the
  // exponent by itself. Every bit below the subnormal step (products of
  // subnormals) rounds into it.
  const int lsb = h >= BIT_OF_SMALLEST_NORMAL ? h - 52 : BIT_OF_SUBNORMAL_STEP;
  uint64_t significand = bitsFrom(digit, lsb);
  const bool half = bitAt(digit, lsb - 1) != 0;
  if (half && (anyBelow(digit, lsb - 1) || (significand & 1u) != 0)) ++significand;
  const uint64_t magnitude =
      (static_cast<uint64_t>(lsb - BIT_OF_SUBNORMAL_STEP) << 52) + significand;
  const uint64_t inf = EXPONENT_FIELD_MAX << 52;
  uint64_t bits = magnitude >= inf ? inf : magnitude;
  if (negative) bits |= uint64_t{1} << 63;
  double result;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

// ---------------------------------------------------------------- kernels
// Each adds the products vt[i] * v[i], beg <= i < end, into the COPIES sets
// of `limb` (set c at limb + c * EXACT_D_LIMBS), term i into set (i - beg) % 4.

static void dotExactPlain(int64_t *limb, ExactAccumulatorD *acc, const double *vt, const double *v,
                          int32_t beg, int32_t end) {
  int32_t i = beg;
  for (; i + COPIES <= end; i += COPIES)
    for (int c = 0; c < COPIES; ++c) addProduct(limb + c * EXACT_D_LIMBS, acc, vt[i + c], v[i + c]);
  for (int c = 0; i < end; ++i, ++c) addProduct(limb + c * EXACT_D_LIMBS, acc, vt[i], v[i]);
}

#if MPICG_X86_EXACT_D
// The three digits of the normal doubles of two lanes (bits `bits`, fields
// `field`) into the limbs at their indices, negated for a negative double;
// a lane whose `keep` is 0 adds nothing (a zero error).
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

// Four products at a time: p and its error by one multiplication and one
// FMA, both split into digits in vector registers, then the limb additions
// one by one (AVX2 has no scatter). A group holding a product outside the
// split's range goes the plain way.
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
      for (int c = 0; c < 4; ++c) addProduct(limb + c * EXACT_D_LIMBS, acc, vt[i + c], v[i + c]);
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
  for (int c = 0; i < end; ++i, ++c) addProduct(limb + c * EXACT_D_LIMBS, acc, vt[i], v[i]);
}
#endif

static void dotExactRange(ExactAccumulatorD *acc, const double *vt, const double *v, int32_t beg,
                          int32_t end) {
#if MPICG_X86_EXACT_D
  const bool fast = fastKernelPath();
#endif
  int64_t limb[COPIES * EXACT_D_LIMBS];
  for (int32_t first = beg; first < end; first += CHUNK) {
    const int32_t last = end - first > CHUNK ? first + CHUNK : end;
    std::memset(limb, 0, sizeof limb);
#if MPICG_X86_EXACT_D
    if (fast)
      dotExactAvx2(limb, acc, vt, v, first, last);
    else
#endif
      dotExactPlain(limb, acc, vt, v, first, last);
    for (int c = 0; c < COPIES; ++c)
      for (int i = 0; i < EXACT_D_LIMBS; ++i) acc->limb[i] += limb[c * EXACT_D_LIMBS + i];
    exact_acc_normalise(acc);
  }
  exact_acc_normalise(acc);
}

// ---------------------------------------------------------------- dot products
void prod_vec_t_vec_exact_p(ExactAccumulatorD *acc, const VectorD *vector_t, const VectorD *vector,
                            int32_t beg, int32_t nbLigne) {
  const int64_t end = static_cast<int64_t>(beg) + nbLigne;
  if (beg < 0 || nbLigne < 0 || vector_t->size < end || vector->size < end)
    failWith(STATUS_DIMENSION);
  if (acc->pending > 0) exact_acc_normalise(acc);
  dotExactRange(acc, vector_t->c, vector->c, beg, static_cast<int32_t>(end));
}

double prod_vec_t_vec_exact(const VectorD *vector_t, const VectorD *vector) {
  if (vector->size != vector_t->size) failWith(STATUS_DIMENSION);
  ExactAccumulatorD acc;
  exact_acc_clear(&acc);
  dotExactRange(&acc, vector_t->c, vector->c, 0, vector->size);
  return exact_acc_round(&acc);
}

double norm_vec_2_exact(const VectorD *vector) {
  ExactAccumulatorD acc;
  exact_acc_clear(&acc);
  dotExactRange(&acc, vector->c, vector->c, 0, vector->size);
  return exact_acc_round(&acc);
}
