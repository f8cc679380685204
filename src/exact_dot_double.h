// exact_dot_double: dot products of double vectors summed without error and
// rounded once, the twin of exact_dot.h for the loop's double precision.
//
// The product of two doubles has up to 106 significant bits and lies
// between 2^-2148 (the subnormal step squared) and below 2^2048, so it is
// not a double: it is summed exactly as an integer, in a fixed-point
// accumulator of 134 limbs of int64, limb i of weight 2^(32 i - 2148). A
// product spans at most five 32-bit digits; the 31 bits each limb has above
// its digit absorb the carries of 2^30 terms before the limbs need
// normalising, and the normalised limbs 0 .. 132 lie in [0, 2^32) with the
// top one holding the sign (a two's complement number in base 2^32). The
// sum does not depend on the order of the terms, on their grouping, nor on
// the kernel path; products that overflow double (up to 2^2048) or
// underflow it (down to 2^-2148) are still exact.
//
// An accumulator is a plain array of int64 words: the elementwise integer
// sum of normalised accumulators (as MPI_SUM over MPI_INT64_T gives) is the
// accumulator of all their terms, for fewer than 2^30 of them; normalise it,
// then round.
//
// Rounding: to the nearest double, ties to even, subnormal results included;
// a sum whose rounding reaches 2^1024 in magnitude is an infinity; an exact
// zero is +0. Non-finite products decide the result as for float (exact_dot.h):
// a NaN product (a NaN operand, or 0 * inf), or infinite products of both
// signs, give a NaN; infinite products of one sign give that infinity.
//
// Kernel path: the AVX2+FMA form (four products in flight, each split into
// its double and the exact error of that double by one FMA) and the plain
// form (each product formed as a 106-bit integer) follow the algebre
// kernels' choice; both give the same limbs, so the same bits.
#ifndef MPICG_EXACT_DOT_DOUBLE_H
#define MPICG_EXACT_DOT_DOUBLE_H

#include <cstdint>

#include "objects_double.h"

constexpr int EXACT_D_LIMBS = 134;
constexpr int EXACT_D_LIMB_BITS = 32;
constexpr int EXACT_D_LSB_EXPONENT = -2148; // weight of bit 0 of limb 0: 2^-2148

// ---------------------------------------------------------------- accumulator
struct ExactAccumulatorD {
  int64_t limb[EXACT_D_LIMBS]; // value = sum of limb[i] * 2^(32 i - 2148)
  int64_t nan_count;           // NaN products
  int64_t pos_inf_count;       // +inf products
  int64_t neg_inf_count;       // -inf products
  int64_t pending;             // terms added since the limbs were last normalised
};

// The number of int64 words of an accumulator, for an integer reduction.
constexpr int EXACT_D_ACCUMULATOR_WORDS = EXACT_D_LIMBS + 4;
static_assert(sizeof(ExactAccumulatorD) == EXACT_D_ACCUMULATOR_WORDS * sizeof(int64_t));

// acc = 0 (normalised, no non-finite product).
void exact_acc_clear(ExactAccumulatorD *acc);
// acc = acc + a * b, exactly. Normalises by itself when the headroom of the
// limbs requires it.
void exact_acc_add(ExactAccumulatorD *acc, double a, double b);
// acc = acc + other, exactly; other may be acc.
void exact_acc_merge(ExactAccumulatorD *acc, const ExactAccumulatorD *other);
// Carries the limbs into their normalised form; the value is unchanged.
void exact_acc_normalise(ExactAccumulatorD *acc);
// The value of acc rounded once to the nearest double, ties to even, with
// the non-finite rules above. acc is not changed and need not be normalised.
double exact_acc_round(const ExactAccumulatorD *acc);

// ---------------------------------------------------------------- dot products
// acc = acc + sum over i in beg .. beg+nbLigne-1 of vector_t[i] * vector[i],
// exactly; acc is left normalised, ready to be reduced.
// Exits 1001 unless 0 <= beg, 0 <= nbLigne and both vectors hold
// beg+nbLigne elements. t not examined.
void prod_vec_t_vec_exact_p(ExactAccumulatorD *acc, const VectorD *vector_t, const VectorD *vector,
                            int32_t beg, int32_t nbLigne);
// vector_t . vector, exactly rounded. Exits 1001 if the sizes differ.
double prod_vec_t_vec_exact(const VectorD *vector_t, const VectorD *vector);
// vector . vector exactly rounded: the squared Euclidean norm. No check.
double norm_vec_2_exact(const VectorD *vector);

#endif
