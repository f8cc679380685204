// The exact dot product by GMP, independent of the library's accumulator: a
// float f is the integer f * 2^149 times 2^-149, so a sum of products of
// floats is an integer multiple of 2^-298, held in an mpz and rounded to
// float by integer division (to nearest, ties to even, infinity from 2^128).
// Finite operands only.
#ifndef MPICG_TESTS_GMP_ORACLE_H
#define MPICG_TESTS_GMP_ORACLE_H

#include <gmp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

constexpr int ORACLE_SCALE = 298; // the oracle's unit is 2^-298

// An mpz that cleans up after itself.
struct Mpz {
  mpz_t z;
  Mpz() { mpz_init(z); }
  ~Mpz() { mpz_clear(z); }
  Mpz(const Mpz &) = delete;
  Mpz &operator=(const Mpz &) = delete;
};

// sum += a * b, in units of 2^-298; ia and ib are scratch.
inline void addExactProduct(mpz_t sum, float a, float b, mpz_t ia, mpz_t ib) {
  mpz_set_d(ia, std::ldexp(static_cast<double>(a), 149)); // exact integers
  mpz_set_d(ib, std::ldexp(static_cast<double>(b), 149));
  mpz_addmul(sum, ia, ib);
}

// sum = vt[0] * v[0] + ... + vt[n-1] * v[n-1], exactly, in units of 2^-298.
// The scratch integers are made once: no allocation per term.
inline void exactSum(mpz_t sum, const float *vt, const float *v, std::size_t n) {
  Mpz ia, ib;
  mpz_set_ui(sum, 0);
  for (std::size_t i = 0; i < n; ++i) addExactProduct(sum, vt[i], v[i], ia.z, ib.z);
}

// s * 2^-298 to the nearest float, ties to even, infinity from 2^128 on.
inline float roundToFloat(const mpz_t s) {
  if (mpz_sgn(s) == 0) return 0.0f;
  Mpz a, q, r, half;
  mpz_abs(a.z, s);
  const long top = static_cast<long>(mpz_sizeinbase(a.z, 2)) - 1 - ORACLE_SCALE;
  long e = std::max(top - 23, -149L); // exponent of the last bit kept
  const unsigned long shift = static_cast<unsigned long>(e + ORACLE_SCALE);
  mpz_fdiv_q_2exp(q.z, a.z, shift);
  mpz_fdiv_r_2exp(r.z, a.z, shift);
  mpz_set_ui(half.z, 1);
  mpz_mul_2exp(half.z, half.z, shift - 1);
  const int versus_half = mpz_cmp(r.z, half.z);
  if (versus_half > 0 || (versus_half == 0 && mpz_odd_p(q.z))) mpz_add_ui(q.z, q.z, 1);
  uint64_t significand = mpz_get_ui(q.z);
  if (significand == (uint64_t{1} << 24)) {
    significand >>= 1;
    ++e;
  }
  float magnitude = INFINITY;
  if (e + 24 <= 128)
    magnitude = static_cast<float>(std::ldexp(static_cast<double>(significand), e));
  return mpz_sgn(s) < 0 ? -magnitude : magnitude;
}

// s * 2^-298 to the nearest double, ties to even (every such sum of float
// products is a normal double or zero).
inline double roundToDouble(const mpz_t s) {
  if (mpz_sgn(s) == 0) return 0.0;
  Mpz a, q, r, half;
  mpz_abs(a.z, s);
  const long top = static_cast<long>(mpz_sizeinbase(a.z, 2)) - 1 - ORACLE_SCALE;
  const long e = std::max(top - 52, -static_cast<long>(ORACLE_SCALE)); // the last bit kept
  const unsigned long shift = static_cast<unsigned long>(e + ORACLE_SCALE);
  mpz_fdiv_q_2exp(q.z, a.z, shift);
  mpz_fdiv_r_2exp(r.z, a.z, shift);
  if (shift > 0) {
    mpz_set_ui(half.z, 1);
    mpz_mul_2exp(half.z, half.z, shift - 1);
    const int versus_half = mpz_cmp(r.z, half.z);
    if (versus_half > 0 || (versus_half == 0 && mpz_odd_p(q.z))) mpz_add_ui(q.z, q.z, 1);
  }
  // q < 2^54: exact in a double, and ldexp scales it exactly.
  const double magnitude = std::ldexp(static_cast<double>(mpz_get_ui(q.z)), static_cast<int>(e));
  return mpz_sgn(s) < 0 ? -magnitude : magnitude;
}

// The exactly rounded dot product of n terms.
inline float gmpDot(const float *vt, const float *v, std::size_t n) {
  Mpz sum;
  exactSum(sum.z, vt, v, n);
  return roundToFloat(sum.z);
}

#endif
