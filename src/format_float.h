// format_float: the exact "%f" text of a float and the "%d" text of an
// integer, written straight into a buffer by integer arithmetic, without
// printf. Inline, so that the printers' loops format each element without a
// call; internal, not installed (console.h's formatFloat is the API).
#ifndef MPICG_FORMAT_FLOAT_H
#define MPICG_FORMAT_FLOAT_H

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// "00" .. "99"
static constexpr char DIGIT_PAIRS[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// "000" .. "999", four bytes apiece so that a copy of one is a single load
// and store; the fourth byte is written over by what follows.
struct DigitTriples {
  char digits[1000][4];
};
static constexpr DigitTriples makeDigitTriples() {
  DigitTriples triples{};
  for (int k = 0; k < 1000; ++k) {
    triples.digits[k][0] = char('0' + k / 100);
    triples.digits[k][1] = char('0' + k / 10 % 10);
    triples.digits[k][2] = char('0' + k % 10);
    triples.digits[k][3] = '0';
  }
  return triples;
}
static constexpr DigitTriples DIGIT_TRIPLES = makeDigitTriples();

static inline int decimalDigits(uint64_t value) {
  int digits = 1;
  while (value >= 10000) {
    value /= 10000;
    digits += 4;
  }
  if (value >= 10) ++digits;
  if (value >= 100) ++digits;
  if (value >= 1000) ++digits;
  return digits;
}

// Writes exactly `digits` decimal digits of value (leading zeros included),
// ending at text + digits.
static inline void writeDigits(char *text, uint64_t value, int digits) {
  char *end = text + digits;
  while (digits >= 2) {
    end -= 2;
    std::memcpy(end, DIGIT_PAIRS + 2 * (value % 100), 2);
    value /= 100;
    digits -= 2;
  }
  if (digits == 1) end[-1] = char('0' + value % 10);
}

static inline char *writeUnsigned(char *text, uint64_t value) {
  const int digits = decimalDigits(value);
  writeDigits(text, value, digits);
  return text + digits;
}

// Integers up to 2^128: a float of magnitude 2^24 or more is an integer.
static inline char *writeUnsigned128(char *text, unsigned __int128 value) {
  constexpr uint64_t CHUNK = 10000000000000000000ull; // 10^19, 19 digits
  if ((value >> 64) == 0) return writeUnsigned(text, uint64_t(value));
  const uint64_t low = uint64_t(value % CHUNK);
  text = writeUnsigned128(text, value / CHUNK);
  writeDigits(text, low, 19);
  return text + 19;
}

static inline char *writeInt(char *text, int32_t value) {
  if (value < 0) {
    *text++ = '-';
    return writeUnsigned(text, uint64_t(0) - uint64_t(int64_t(value)));
  }
  return writeUnsigned(text, uint64_t(value));
}

// m * 2^e for e >= 0, 2^24 and above: an integer, with no fraction to round.
// Kept out of line so that the common case inlines into the printers.
__attribute__((noinline)) static inline char *writeWholeFloat(char *text, uint64_t m, int e) {
  text = writeUnsigned128(text, static_cast<unsigned __int128>(m) << e);
  std::memcpy(text, ".000000", 7);
  return text + 7;
}

// The eight bytes "0.dddddd" for micros < 10^6, the first character in the
// lowest byte: micros split into 4 + 4 digits, each half into two pairs, each
// pair into two digits, one 32-, 16- or 8-bit lane per part; the two leading
// zeros of the eight digits become "0.".
static inline uint64_t fractionText(uint32_t micros) {
  const uint64_t high = micros / 10000;
  uint64_t v = high | (uint64_t(micros - high * 10000) << 32);
  uint64_t t = ((v * 10486) >> 20) & 0x0000007F0000007Full; // each 32-bit lane / 100
  v = t | ((v - t * 100) << 16);
  t = ((v * 103) >> 10) & 0x000F000F000F000Full; // each 16-bit lane / 10
  v = t | ((v - t * 10) << 8);
  return v + 0x3030303030302E30ull;
}

// micros = round(value * 10^6), half to even, for 0 <= value < 1; false when
// that is 10^6 or more ("1.000000") or the value is not in [0, 1). The
// product is exact in double (24 + 14 significant bits), and the conversion
// rounds in the default mode, half to even, as glibc's printf does.
static inline bool fractionMicros(float value, uint32_t *micros) {
#if defined(__SSE2__) && defined(__x86_64__)
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if (bits >= 0x3F800000u) return false; // 1 and above, negatives, -0.0, inf, nan
  const int64_t rounded = _mm_cvtsd_si64(_mm_set_sd(double(value) * 1e6));
  *micros = uint32_t(rounded);
  return rounded < 1000000;
#else
  (void)value;
  (void)micros;
  return false;
#endif
}

// The float is m * 2^e exactly; its "%f" text is m * 2^e * 10^6 rounded to an
// integer, half to even (glibc rounds the exact binary value in the default
// rounding mode), printed with six digits after the point. Values in [0, 1)
// that print as "0.dddddd", all the coefficients of a generated system but
// its diagonal, take a short path. May write one byte past the returned end
// (never past text + FLOAT_TEXT_MAX of console.h).
__attribute__((always_inline)) static inline char *writeFloat(char *text, float value) {
  uint32_t fast_micros;
  if (fractionMicros(value, &fast_micros)) {
    const uint64_t fraction = fractionText(fast_micros);
    std::memcpy(text, &fraction, 8);
    return text + 8;
  }
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if (bits >> 31) *text++ = '-'; // also -0.0, small negatives that round to 0, -nan
  const uint32_t biased = (bits >> 23) & 0xFFu;
  const uint32_t fraction = bits & 0x7FFFFFu;
  if (biased == 0xFFu) {
    std::memcpy(text, fraction != 0 ? "nan" : "inf", 3);
    return text + 3;
  }
  const uint64_t m = biased != 0 ? (fraction | 0x800000u) : fraction;
  const int e = (biased != 0 ? int(biased) : 1) - 150;
  if (e >= 0) return writeWholeFloat(text, m, e);
  const int shift = -e;                // 1 .. 149
  const uint64_t scaled = m * 1000000; // below 2^44
  uint64_t micros = 0;                 // shift > 44: below half a millionth, rounds to 0
  if (shift <= 44) {
    micros = scaled >> shift;
    const uint64_t rest = scaled & ((uint64_t(1) << shift) - 1);
    const uint64_t half = uint64_t(1) << (shift - 1);
    if (rest > half || (rest == half && (micros & 1) != 0)) ++micros;
  }
  const uint64_t whole = micros / 1000000;
  const uint32_t millionths = uint32_t(micros - whole * 1000000);
  if (whole < 10) {
    *text++ = char('0' + whole);
  } else {
    text = writeUnsigned(text, whole);
  }
  *text++ = '.';
  std::memcpy(text, DIGIT_TRIPLES.digits[millionths / 1000], 4);
  std::memcpy(text + 3, DIGIT_TRIPLES.digits[millionths % 1000], 4); // one byte past the text
  return text + 6;
}

#endif
