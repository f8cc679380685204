// The element types a typed suite runs over, float and double, named so in
// the tests' names (Suite/float.Case, Suite/double.Case).
#ifndef MPICG_TESTS_ELEMENT_TYPES_H
#define MPICG_TESTS_ELEMENT_TYPES_H

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

struct ElementName {
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, float> ? "float" : "double";
  }
};
using ElementTypes = ::testing::Types<float, double>;

#endif
