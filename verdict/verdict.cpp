// verdict: the stopping rule, the scale of b, stagnation, breakdowns.
#include "verdict.h"

#include <cmath>

int32_t rhsScaleExponent(double rhs_norm2) {
  if (!(rhs_norm2 > 0.0) || !std::isfinite(rhs_norm2)) return 0;
  // |b| = 2^k f with f in [1, 2): e = -k. The square root may round up to
  // the next power of two, which only moves |b| 2^e to the ends of [1, 2].
  return -int32_t(std::ilogb(std::sqrt(rhs_norm2)));
}

StoppingRule stoppingRule(const SolveSettings &settings, double rhs_norm2) {
  StoppingRule rule = {double(settings.epsilon), settings.stop_norm2};
  if (settings.rtol >= 0.0) {
    const double bound = settings.rtol * std::sqrt(rhs_norm2);
    if (bound * bound > rule.bound2) rule.bound2 = bound * bound;
  }
  return rule;
}

bool meetsRule(const StoppingRule &rule, double norm2) {
  return norm2 == 0.0 || rule.epsilon > norm2 || norm2 <= rule.bound2;
}

bool replacementStagnates(double true_norm2, double best_norm2, double ratio) {
  if (std::isnan(true_norm2)) return true;
  if (best_norm2 < 0.0) return false;
  return !(true_norm2 < ratio * ratio * best_norm2);
}

BreakdownKind breakdownKind(double pAp) {
  if (std::isnan(pAp)) return BREAKDOWN_NOT_A_NUMBER;
  if (std::isinf(pAp)) return BREAKDOWN_INFINITE; // -inf as well: not a finite p.Ap
  if (pAp < 0.0) return BREAKDOWN_NEGATIVE;
  if (pAp == 0.0) return BREAKDOWN_ZERO;
  return BREAKDOWN_NONE;
}

const char *breakdownKindName(BreakdownKind kind) {
  switch (kind) {
    case BREAKDOWN_NONE:
      return "";
    case BREAKDOWN_NEGATIVE:
      return "negative";
    case BREAKDOWN_ZERO:
      return "zero";
    case BREAKDOWN_INFINITE:
      return "infinite";
    case BREAKDOWN_NOT_A_NUMBER:
      return "not_a_number";
  }
  return "";
}
