// split_matrix: the two float parts of each element.
#include "split_matrix.h"

#include <cmath>

// Splits each element in one pass, testing the high part before either store; a NaN is not
// infinite and passes into both.
bool splitIntoFloatParts(const double *a, int32_t count, float *hi, float *lo, int32_t *beyond) {
  for (int32_t j = 0; j < count; ++j) {
    const float high = static_cast<float>(a[j]);
    if (std::isinf(high)) {
      *beyond = j;
      return false;
    }
    hi[j] = high;
    lo[j] = static_cast<float>(a[j] - static_cast<double>(high));
  }
  return true;
}
