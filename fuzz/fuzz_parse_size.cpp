// libFuzzer target for the reading of the size argument.
//
// Every input, cut at its first NUL as a command-line argument is, must read
// as atoi reads it wherever atoi is defined, and saturate at INT32_MAX or
// INT32_MIN wherever atoi would overflow. The exact value comes from strtoll,
// which reads the same syntax (white space as isspace in the C locale, an
// optional sign, decimal digits) and saturates at the limits of long long
// with ERANGE. readSize must then take the value for the size, with the size
// line, exactly when it is positive, and 3 without the line otherwise.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "main.h"

static void expectEqual(int64_t got, int64_t expected, const char *what, const std::string &text) {
  if (got == expected) return;
  fprintf(stderr, "%s of \"%s\": %lld, expected %lld\n", what, text.c_str(), (long long)got,
          (long long)expected);
  abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const char *argument = text.c_str(); // up to the first NUL, as in argv

  errno = 0;
  const long long exact = strtoll(argument, nullptr, 10);
  const bool beyondLongLong = errno == ERANGE;
  const int32_t parsed = parseSizeArgument(argument);
  if (!beyondLongLong && exact >= INT32_MIN && exact <= INT32_MAX) {
    expectEqual(parsed, atoi(argument), "parseSizeArgument against atoi", text);
    expectEqual(parsed, exact, "parseSizeArgument against strtoll", text);
  } else {
    expectEqual(parsed, exact > 0 ? INT32_MAX : INT32_MIN, "saturation", text);
  }

  char program[] = "mpicg";
  char *argv[] = {program, const_cast<char *>(argument), nullptr};
  bool fromCommandLine = true;
  const int32_t sizeMatrix = readSize(2, argv, &fromCommandLine);
  expectEqual(fromCommandLine, parsed > 0, "size line", text);
  expectEqual(sizeMatrix, parsed > 0 ? parsed : DEFAULT_SIZE, "size", text);
  return 0;
}
