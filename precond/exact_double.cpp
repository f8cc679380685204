// exact_double: an exact sum rounded to double through three float roundings.
#include "exact_double.h"

#include <cmath>

double exactAccToDouble(const ExactAccumulator *acc) {
  ExactAccumulator rest = *acc;
  const float v1 = exact_acc_round(&rest);
  if (!std::isfinite(v1)) return double(v1);
  exact_acc_add(&rest, -v1, 1.0f); // rest = value - v1, exactly
  const float v2 = exact_acc_round(&rest);
  exact_acc_add(&rest, -v2, 1.0f);
  const float v3 = exact_acc_round(&rest);
  return (double(v1) + double(v2)) + double(v3);
}
