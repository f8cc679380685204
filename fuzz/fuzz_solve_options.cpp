// mpicg-solve's command line: the input is argv, its words apart by NUL
// bytes. Whatever the words, parsing ends in one of its three outcomes; a
// usage error is one line that starts with the program's name; a command
// line accepted holds only values in their ranges.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "solve_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> words{"mpicg-solve"};
  std::string word;
  for (size_t i = 0; i < size && words.size() < 40; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(char(data[i]));
    }
  }
  if (!word.empty()) words.push_back(word);
  std::vector<const char *> argv;
  for (const std::string &w : words) argv.push_back(w.c_str());

  SolveOptions o;
  const ParseOutcome outcome = parseSolveOptions(int(argv.size()), argv.data(), &o);
  if (outcome.status == PARSE_USAGE_ERROR) {
    if (outcome.text.rfind("mpicg-solve: ", 0) != 0) std::abort();
    if (outcome.text.find('\n') != std::string::npos) std::abort();
  } else if (outcome.status == PARSE_RUN) {
    if (o.matrixPath.empty() && o.size < 1) std::abort();
    if (o.settings.max_iterations < 1) std::abort();
    if (!(o.tolerance >= 0.0) || !std::isfinite(float(o.tolerance))) std::abort();
    if (!(o.rtol < 0.0 || (o.rtol >= 0.0 && std::isfinite(o.rtol)))) std::abort();
    if (o.settings.dot != DOT_BLOCKED && o.settings.dot != DOT_EXACT) std::abort();
  } else if (outcome.status != PARSE_ANSWERED) {
    std::abort();
  }
  return 0;
}
