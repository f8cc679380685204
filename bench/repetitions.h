// The repetitions every benchmark here makes: the command-line words that
// set them, and the median, minimum and maximum of their times. One reader
// so that the programs compared side by side take the same words the same
// way.
#ifndef MPICG_BENCH_REPETITIONS_H
#define MPICG_BENCH_REPETITIONS_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

struct Repetitions {
  int reps;       // kept repetitions
  int warmup;     // discarded ones before them
  uint32_t seed;  // the drawn system's
  bool csv;       // one line of figures in place of the text
  bool csvHeader; // only the names of the csv line's fields
};

// Reads argv[i] when it is one of the shared words (--reps R, --warmup W,
// --seed S, --csv, --csv-header) and leaves i on its last word; false when
// it is none of them, or a value is missing.
inline bool readRepetitionWord(int argc, char **argv, int &i, Repetitions &r) {
  const bool hasValue = i + 1 < argc;
  if (std::strcmp(argv[i], "--reps") == 0 && hasValue) {
    r.reps = std::atoi(argv[++i]);
  } else if (std::strcmp(argv[i], "--warmup") == 0 && hasValue) {
    r.warmup = std::atoi(argv[++i]);
  } else if (std::strcmp(argv[i], "--seed") == 0 && hasValue) {
    r.seed = (uint32_t)std::strtoul(argv[++i], nullptr, 10);
  } else if (std::strcmp(argv[i], "--csv") == 0) {
    r.csv = true;
  } else if (std::strcmp(argv[i], "--csv-header") == 0) {
    r.csvHeader = true;
  } else {
    return false;
  }
  return true;
}

inline bool repetitionsValid(const Repetitions &r) { return r.reps >= 1 && r.warmup >= 0; }

[[noreturn]] inline void exitWithUsage(const char *line) {
  std::fputs(line, stderr);
  std::exit(2);
}

// The peers' command line: N THREADS and the shared words.
struct PeerOptions {
  int32_t n;
  int threads;
  Repetitions run;
};

// Anything else, or a count out of range (unless only the csv header is
// asked for), prints `usageLine` and ends with status 2.
inline PeerOptions readPeerOptions(int argc, char **argv, Repetitions defaults,
                                   const char *usageLine) {
  PeerOptions options{0, 0, defaults};
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    if (readRepetitionWord(argc, argv, i, options.run)) continue;
    if (argv[i][0] == '-' || positional == 2) exitWithUsage(usageLine);
    (positional == 0 ? options.n : options.threads) = std::atoi(argv[i]);
    ++positional;
  }
  if (!options.run.csvHeader &&
      (options.n <= 0 || options.threads <= 0 || !repetitionsValid(options.run)))
    exitWithUsage(usageLine);
  return options;
}

struct Summary {
  double median;
  double min;
  double max;
};

inline Summary summarize(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t count = values.size();
  const double median =
      count % 2 == 1 ? values[count / 2] : 0.5 * (values[count / 2 - 1] + values[count / 2]);
  return Summary{median, values.front(), values.back()};
}

#endif
