// verdict: how mpicg-solve's loop judges a solve by its true residual
// b - A x rather than by the residual its recursion carries, which in
// single precision drifts away from the true one on hard systems. MPI-free:
// the driver's loop (distributedSolve) asks these rules, and so do the tests.
//
// The rule is on squared norms in double, in the user's units, formed from
// exact sums (exact_acc_round_double): no finite system's norm overflows or
// underflows there. The loop itself runs on b scaled by a power of two,
// which changes no bit of its float arithmetic but the range it works in.
#ifndef MPICG_VERDICT_H
#define MPICG_VERDICT_H

#include <cstdint>

#include "solve_settings.h"

// The exponent e of the scale 2^e that brings |b| into [1, 2): the loop
// solves A (2^e x) = 2^e b, exactly the same iteration wherever no value
// leaves the normal range of float, and far from its ends for any b.
// 0 for b = 0 (or a norm that is not a finite number).
int32_t rhsScaleExponent(double rhs_norm2);

// The stopping rule on a squared norm in the user's units: strictly below
// epsilon, or at or below bound2 (negative: no such test). An exact zero
// meets it whatever it says: x is then an exact solution.
struct StoppingRule {
  double epsilon;
  double bound2;
};

// The run's rule: epsilon and stop_norm2 as they are, and with rtol >= 0
// the bound (rtol |b|)^2 as well, the larger bound winning.
StoppingRule stoppingRule(const SolveSettings &settings, double rhs_norm2);

// A not-a-number meets no rule.
bool meetsRule(const StoppingRule &rule, double norm2);

// Whether a replacement whose true residual has squared norm true_norm2
// stops the solve: when it is not below ratio^2 times best_norm2, the least
// squared true residual of the replacements before it (negative: none yet,
// and the first replacement always goes on). A not-a-number stagnates.
bool replacementStagnates(double true_norm2, double best_norm2, double ratio);

// mpicg-solve's ratio: each replacement must halve the true residual's norm.
constexpr double STAGNATION_RATIO = 0.5;

// What a p.Ap that ends the iteration was. p.Ap must be positive and finite:
// an infinite p.Ap would make alpha 0 (or, with r.r infinite too, NaN).
enum BreakdownKind {
  BREAKDOWN_NONE, // positive and finite: the iteration goes on
  BREAKDOWN_NEGATIVE,
  BREAKDOWN_ZERO,
  BREAKDOWN_INFINITE,
  BREAKDOWN_NOT_A_NUMBER,
};

BreakdownKind breakdownKind(double pAp); // of a float or double p.Ap

// "negative", "zero", "infinite", "not_a_number" ("" for none), as the
// report gives them.
const char *breakdownKindName(BreakdownKind kind);

#endif
