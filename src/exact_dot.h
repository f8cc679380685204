// exact_dot: dot products summed without error and rounded once.
//
// The product of two floats has at most 48 significant bits and lies between
// 2^-298 and 2^256 in magnitude, so it is exact in double. Such products are
// summed exactly in a fixed-point integer: 20 limbs of int64, limb i of
// weight 2^(32 i - 345), each product split into three 32-bit digits. The
// 31 bits each limb has above its digit absorb the carries of 2^30 terms
// before the limbs need normalising; the limbs are then carried so that
// limbs 0 .. 18 lie in [0, 2^32) and the top limb holds the sign (a two's
// complement number in base 2^32). The sum does not depend on the order of
// the terms, nor on how they were grouped, nor on the kernel path.
//
// An accumulator is a plain array of int64 words: the elementwise integer
// sum of normalised accumulators (as MPI_SUM over MPI_INT64_T gives) is the
// accumulator of all their terms, for fewer than 2^30 of them; normalise it,
// then round.
//
// Rounding: to the nearest float, ties to even, subnormal results included
// (or once to the nearest double, for sums that must not overflow);
// a sum whose rounding reaches 2^128 in magnitude is an infinity; an exact
// zero is +0. Non-finite products decide the result as IEEE additions in any
// order would: any NaN product (a NaN operand, or 0 * inf), or infinite
// products of both signs, give a NaN; otherwise infinite products of one
// sign give that infinity.
//
// Kernel path: the AVX2 form (four products in flight) and the plain form
// follow the algebre kernels' choice (MPICG_KERNELS=plain forces the plain
// form); every path gives the same limbs, so the same bits.
#ifndef MPICG_EXACT_DOT_H
#define MPICG_EXACT_DOT_H

#include <cstdint>

#include "mathObject.h"

constexpr int EXACT_LIMBS = 20;
constexpr int EXACT_LIMB_BITS = 32;
constexpr int EXACT_LSB_EXPONENT = -345; // weight of bit 0 of limb 0: 2^-345

// ---------------------------------------------------------------- accumulator
struct ExactAccumulator {
  int64_t limb[EXACT_LIMBS]; // value = sum of limb[i] * 2^(32 i - 345)
  int64_t nan_count;         // NaN products
  int64_t pos_inf_count;     // +inf products
  int64_t neg_inf_count;     // -inf products
  int64_t pending;           // terms added since the limbs were last normalised
};

// The number of int64 words of an accumulator, for an integer reduction.
constexpr int EXACT_ACCUMULATOR_WORDS = EXACT_LIMBS + 4;
static_assert(sizeof(ExactAccumulator) == EXACT_ACCUMULATOR_WORDS * sizeof(int64_t));

// acc = 0 (normalised, no non-finite product).
void exact_acc_clear(ExactAccumulator *acc);
// acc = acc + a * b, exactly. Normalises by itself when the headroom of the
// limbs requires it.
void exact_acc_add(ExactAccumulator *acc, float a, float b);
// acc = acc + other, exactly; other may be acc.
void exact_acc_merge(ExactAccumulator *acc, const ExactAccumulator *other);
// Carries the limbs into their normalised form; the value is unchanged.
void exact_acc_normalise(ExactAccumulator *acc);
// The value of acc rounded once to the nearest float, ties to even, with the
// non-finite rules above. acc is not changed and need not be normalised.
float exact_acc_round(const ExactAccumulator *acc);
// The value of acc rounded once to the nearest double, ties to even: every
// finite sum of float products is in double's normal range, so this never
// overflows nor underflows (the squared norm of any finite float vector).
// The same non-finite rules; acc is not changed.
double exact_acc_round_double(const ExactAccumulator *acc);

// ---------------------------------------------------------------- dot products
// acc = acc + sum over i in beg .. beg+nbLigne-1 of vector_t[i] * vector[i],
// exactly; acc is left normalised, ready to be reduced.
// Exits 1001 unless 0 <= beg, 0 <= nbLigne and both vectors hold
// beg+nbLigne elements. t not examined.
void prod_vec_t_vec_exact_p(ExactAccumulator *acc, const Vector *vector_t, const Vector *vector,
                            int32_t beg, int32_t nbLigne);
// vector_t . vector, exactly rounded. Exits 1001 if the sizes differ.
// t not examined.
float prod_vec_t_vec_exact(const Vector *vector_t, const Vector *vector);
// vector . vector exactly rounded: the squared Euclidean norm. No check.
float norm_vec_2_exact(const Vector *vector);

#endif
