// exact_double: an exact sum (exact_dot.h's accumulator) rounded to double,
// for the small systems of the preconditioners, whose entries a float would
// round too coarsely. MPI-free.
#ifndef MPICG_EXACT_DOUBLE_H
#define MPICG_EXACT_DOUBLE_H

#include "exact_dot.h"
#include "exact_dot_double.h"

// The accumulator's value in double, from three roundings to float: v1 the
// value rounded, v2 the rest (value - v1, exact in the accumulator) rounded,
// v3 the rest after v2 rounded; the result is (v1 + v2) + v3 in double.
// Within one ulp of double of the exact value wherever
// v3 is a normal float (values from about 2^-54 to float's largest); below,
// to float's subnormal grain; a value beyond float's range, and the
// non-finite cases, as exact_acc_round gives them (an infinity or a NaN).
// A function of the value alone: every process holding the same sum gets
// the same bits. acc is not changed and need not be normalised.
double exactAccToDouble(const ExactAccumulator *acc);
// The same for an accumulator of products of doubles: its value rounded once
// to double (exact_acc_round), the same code serving both element types.
inline double exactAccToDouble(const ExactAccumulatorD *acc) { return exact_acc_round(acc); }

#endif
