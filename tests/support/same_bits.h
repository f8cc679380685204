// Floats (and doubles) compared by their bits: results defined bit for bit are equal only
// when every bit is, and EXPECT_EQ on floats would take -0 for +0 and would
// never take a NaN for itself.
#ifndef MPICG_TESTS_SAME_BITS_H
#define MPICG_TESTS_SAME_BITS_H

#include <cstdint>
#include <cstring>

inline uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline uint64_t bitsOf(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline float floatFromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline bool sameBits(float a, float b) { return bitsOf(a) == bitsOf(b); }

inline bool sameBits(double a, double b) { return bitsOf(a) == bitsOf(b); }

#endif
