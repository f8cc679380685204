// The float parts of a double matrix: hi + lo is exact in double and within
// 2^-48 of the element; an element beyond float's range is refused and named.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "split_matrix.h"

TEST(SplitIntoFloatParts, TwoFloatsHoldFortyEightBits) {
  std::mt19937_64 gen(3);
  std::vector<double> a;
  for (int k = 0; k < 4000; ++k) {
    const double significand = 1.0 + double(gen() >> 12) * 0x1p-52;
    a.push_back(std::ldexp((gen() & 1) ? significand : -significand, int(gen() % 200) - 100));
  }
  a.push_back(0.1);
  a.push_back(-0.0);
  a.push_back(FLT_MAX);                         // hi exact, lo 0
  a.push_back(double(FLT_MAX) * (1 + 0x1p-25)); // rounds down to FLT_MAX
  std::vector<float> hi(a.size()), lo(a.size());
  int32_t beyond = -1;
  ASSERT_TRUE(splitIntoFloatParts(a.data(), int32_t(a.size()), hi.data(), lo.data(), &beyond));
  for (size_t j = 0; j < a.size(); ++j) {
    const double sum = double(hi[j]) + double(lo[j]);
    EXPECT_EQ(double(hi[j]), double(float(a[j]))) << a[j]; // hi is the nearest float
    EXPECT_EQ(sum - double(hi[j]), double(lo[j])) << a[j]; // the sum is exact
    EXPECT_LE(std::fabs(a[j] - sum), 0x1p-48 * std::fabs(a[j])) << a[j];
  }
  EXPECT_EQ(hi[a.size() - 2], FLT_MAX);
  EXPECT_EQ(lo[a.size() - 2], 0.0f);
  EXPECT_EQ(hi[a.size() - 1], FLT_MAX);
}

TEST(SplitIntoFloatParts, AnElementBeyondFloatIsNamed) {
  const double a[] = {1.0, 2.0, 1e39, 3.0, -1e300};
  float hi[5], lo[5];
  int32_t beyond = -1;
  EXPECT_FALSE(splitIntoFloatParts(a, 5, hi, lo, &beyond));
  EXPECT_EQ(beyond, 2);
  EXPECT_EQ(hi[1], 2.0f);
}
