// The exact dot product by GMP, independent of the library's accumulator: a
// float f is the integer f * 2^149 times 2^-149, so a sum of products of
// floats is an integer multiple of 2^-298, held in an mpz and rounded to
// float by integer division (to nearest, ties to even, infinity from 2^128);
// likewise a sum of products of doubles is a multiple of 2^-2148. Finite
// operands only.
#ifndef MPICG_TESTS_GMP_ORACLE_H
#define MPICG_TESTS_GMP_ORACLE_H

#include <gmp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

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

// s * 2^-unit to the nearest T, ties to even, subnormal results included,
// infinity from 2^max_exponent on; no bit below 2^-unit is kept (a sum of
// products of floats has none, and needs none to reach double's grid).
template <class T>
inline T roundToNearest(const mpz_t s, int unit) {
  using Limits = std::numeric_limits<T>;
  if (mpz_sgn(s) == 0) return T(0);
  Mpz a, q, r, half;
  mpz_abs(a.z, s);
  const long top = static_cast<long>(mpz_sizeinbase(a.z, 2)) - 1 - unit;
  // The exponent of the last bit kept.
  long e = std::max({top - (Limits::digits - 1),
                     static_cast<long>(Limits::min_exponent - Limits::digits),
                     -static_cast<long>(unit)});
  const unsigned long shift = static_cast<unsigned long>(e + unit);
  mpz_fdiv_q_2exp(q.z, a.z, shift);
  if (shift > 0) {
    mpz_fdiv_r_2exp(r.z, a.z, shift);
    mpz_set_ui(half.z, 1);
    mpz_mul_2exp(half.z, half.z, shift - 1);
    const int versus_half = mpz_cmp(r.z, half.z);
    if (versus_half > 0 || (versus_half == 0 && mpz_odd_p(q.z))) mpz_add_ui(q.z, q.z, 1);
  }
  uint64_t significand = mpz_get_ui(q.z);
  if (significand == (uint64_t{1} << Limits::digits)) {
    significand >>= 1;
    ++e;
  }
  T magnitude = Limits::infinity();
  if (e + Limits::digits <= Limits::max_exponent)
    magnitude = static_cast<T>(std::ldexp(static_cast<double>(significand), static_cast<int>(e)));
  return mpz_sgn(s) < 0 ? -magnitude : magnitude;
}

// s * 2^-298 to the nearest float, ties to even, infinity from 2^128 on.
inline float roundToFloat(const mpz_t s) { return roundToNearest<float>(s, ORACLE_SCALE); }

// s * 2^-298 to the nearest double, ties to even (every such sum of float
// products is a normal double or zero).
inline double roundToDouble(const mpz_t s) { return roundToNearest<double>(s, ORACLE_SCALE); }

// ---------------------------------------------------------------- doubles
// A double is an integer times 2^-1074, a product of two an integer times
// 2^-2148.
constexpr int ORACLE_SCALE_D = 2148;

// d * 2^1074 as an integer (exact for every finite double).
inline void integerOf(mpz_t z, double d) {
  int e = 0;
  const double m = std::frexp(d, &e); // d = m * 2^e, 0.5 <= |m| < 1
  mpz_set_d(z, std::ldexp(m, 53));    // an integer of 53 bits
  const int shift = e - 53 + 1074;
  if (shift >= 0)
    mpz_mul_2exp(z, z, static_cast<unsigned long>(shift));
  else
    mpz_fdiv_q_2exp(z, z, static_cast<unsigned long>(-shift)); // exact: low bits are 0
}

// sum = vt[0] * v[0] + ... + vt[n-1] * v[n-1], exactly, in units of 2^-2148.
inline void exactSum(mpz_t sum, const double *vt, const double *v, std::size_t n) {
  Mpz a, b;
  mpz_set_ui(sum, 0);
  for (std::size_t i = 0; i < n; ++i) {
    integerOf(a.z, vt[i]);
    integerOf(b.z, v[i]);
    mpz_addmul(sum, a.z, b.z);
  }
}

// The unit of exactSum for T's products, and its sum rounded to T.
template <class T>
constexpr int oracleScale() {
  return sizeof(T) == sizeof(float) ? ORACLE_SCALE : ORACLE_SCALE_D;
}
template <class T>
inline T oracleRound(const mpz_t s) {
  return roundToNearest<T>(s, oracleScale<T>());
}

// The exactly rounded dot product of n terms.
template <class T>
inline T gmpDot(const T *vt, const T *v, std::size_t n) {
  Mpz sum;
  exactSum(sum.z, vt, v, n);
  return oracleRound<T>(sum.z);
}

#endif
