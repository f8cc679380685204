// The text printf writes, to check the console's own formatting against:
// printfText for one format, systemWithPrintf for printSystem's equations.
#ifndef MPICG_TESTS_PRINTF_TEXT_H
#define MPICG_TESTS_PRINTF_TEXT_H

#include <cstdarg>
#include <cstdio>
#include <string>

#include "mathObject.h"

// Declared apart from its definition because GCC takes no attribute after a definition's
// declarator; with it, arguments are checked against the format.
inline std::string printfText(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline std::string printfText(const char *format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  // The length leaves out the terminator, so 511 characters still fit and 512 take the second
  // pass.
  if (std::size_t(length) < sizeof small) return std::string(small, std::size_t(length));
  std::string text(std::size_t(length) + 1, '\0');
  // The first pass used up the argument list, so it is started again.
  va_start(args, format);
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  // Drops the terminator's byte.
  text.resize(std::size_t(length));
  return text;
}

inline std::string systemWithPrintf(const Matrix *A, const Vector *b) {
  std::string text;
  for (int32_t i = 0; i < A->height; ++i) {
    // The last column is left to the closing format: coefficients 1 and 2 with right side 3 give
    // "x1*1.000000 + x2*2.000000 = 3.000000,". Needs a width of at least 1.
    for (int32_t j = 0; j < A->width - 1; ++j)
      text += printfText("x%d*%f + ", j + 1, double(A->c[i][j]));
    text += printfText("x%d*%f = %f,\n", A->width, double(A->c[i][A->width - 1]), double(b->c[i]));
  }
  return text;
}

#endif
