// solve_call: the settings agreed, the solve as mpicg-solve runs it, and the
// report's record.
#include "solve_call.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "algebre.h"
#include "preconditioner.h"
#include "verdict.h"

// Takes a call from its settings to its JSON report. agreeFacts settles whether a process found a
// fault or passed different settings. solveOptionsFor builds a command line from the settings and
// runs the parser on it, so defaults and refusals come from one place. solveRun puts the parsed
// settings into the Run and solves, trueResidual2 then measures the x left there, and
// collectResults and arraysReportJson form the record. Apart from largestBlockBytes, the functions
// that take a communicator or a Run are collective: every process must make the same calls in the
// same order.
bool solveOptionsFor(const CallSettings &settings, int64_t n, int64_t rhsCount,
                     SolveOptions *options, std::string *error) {
  // Every double in the shortest text that reads back as itself.
  auto exact = [](double value) {
    // A double's shortest form needs at most 24 characters, as in -2.2250738585072014e-308.
    // to_chars writes no terminating zero, so the string is built from the buffer's start and the
    // end it returns.
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
  };
  std::vector<std::string> words = {"mpicg-solve",
                                    "--size",
                                    std::to_string(n),
                                    "--max-iterations",
                                    std::to_string(settings.maxIterations),
                                    "--dot",
                                    dotModeName(settings.dot)};
  // The flag decides, not the value: no tolerance stands for "not given", and leaving the option
  // out lets the parser apply its own default.
  if (settings.toleranceGiven)
    words.insert(words.end(), {"--tolerance", exact(settings.tolerance)});
  // Zero counts as given and is passed as "--rtol 0"; only a negative value is left out.
  if (settings.rtol >= 0.0) words.insert(words.end(), {"--rtol", exact(settings.rtol)});
  if (settings.monitor) words.push_back("--monitor");
  if (rhsCount > 1) words.insert(words.end(), {"--rhs-count", std::to_string(rhsCount)});
  words.insert(words.end(), {"--precision", precisionName(settings.precision), "--preconditioner",
                             preconditionerName(settings.preconditioner)});
  if (settings.blockSize > 0)
    words.insert(words.end(), {"--block-size", std::to_string(settings.blockSize)});
  if (settings.rank > 0) words.insert(words.end(), {"--rank", std::to_string(settings.rank)});
  if (settings.ridge >= 0.0) words.insert(words.end(), {"--ridge", exact(settings.ridge)});
  std::vector<const char *> argv;
  // argv borrows the strings' storage, so words must be complete before this loop and must outlive
  // the parse: a later insertion could move the strings and leave the pointers dangling.
  for (const std::string &word : words) argv.push_back(word.c_str());
  const ParseOutcome parsed =
      parseSolveOptions(static_cast<int>(argv.size()), argv.data(), options);
  // Every status other than PARSE_RUN counts as a refusal, with the parser's text as the error.
  if (parsed.status == PARSE_RUN) return true;
  *error = parsed.text;
  return false;
}

// ---------------------------------------------------------------- agreement
// A number as Python's repr writes a float: the shortest digits that read
// back, in fixed notation for exponents from -4 to 15 (0.0001, 2.0), else
// in scientific (1e-05).
static std::string numberText(double value) {
  char text[400];
  const std::string scientific(
      text, std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr);
  // Only the exponent is read from this text: 0.0001 gives "1e-04", so -4 and fixed notation,
  // while 0.00001 gives "1e-05", which is returned as it stands.
  const int exponent = std::atoi(scientific.c_str() + scientific.find('e') + 1);
  if (exponent < -4 || exponent >= 16) return scientific;
  std::string fixed(text,
                    std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr);
  // The shortest fixed text of a whole number has no point: "2" becomes "2.0", and 1e15 becomes
  // "1000000000000000.0".
  if (fixed.find('.') == std::string::npos) fixed += ".0";
  return fixed;
}

static const char *truth(bool value) { return value ? "True" : "False"; }

// The first setting of `other` that differs from `mine`: its name and both
// values, or "" when all are the same.
static std::string differingSetting(const CallSettings &mine, const CallSettings &other,
                                    std::string *mineText, std::string *otherText) {
  // rtol is negative when not given: None, as the caller wrote it.
  auto rtolText = [](double rtol) { return rtol < 0.0 ? std::string("None") : numberText(rtol); };
  // The order of these tests is the order of reporting: when several settings differ, only the
  // first one tested is named. Doubles are compared exactly, so a difference in the last bit
  // counts.
  if (mine.tolerance != other.tolerance) {
    *mineText = numberText(mine.tolerance);
    *otherText = numberText(other.tolerance);
    return "tolerance";
  }
  if (mine.rtol != other.rtol) {
    *mineText = rtolText(mine.rtol);
    *otherText = rtolText(other.rtol);
    return "rtol";
  }
  if (mine.maxIterations != other.maxIterations) {
    *mineText = std::to_string(mine.maxIterations);
    *otherText = std::to_string(other.maxIterations);
    return "max_iterations";
  }
  if (mine.dot != other.dot) {
    *mineText = std::string("'") + dotModeName(mine.dot) + "'";
    *otherText = std::string("'") + dotModeName(other.dot) + "'";
    return "dot";
  }
  if (mine.checkSymmetry != other.checkSymmetry) {
    *mineText = truth(mine.checkSymmetry);
    *otherText = truth(other.checkSymmetry);
    return "check_symmetry";
  }
  if (mine.monitor != other.monitor) {
    *mineText = truth(mine.monitor);
    *otherText = truth(other.monitor);
    return "monitor";
  }
  auto quoted = [](const char *name) { return std::string("'") + name + "'"; };
  if (mine.precision != other.precision) {
    *mineText = quoted(precisionName(mine.precision));
    *otherText = quoted(precisionName(other.precision));
    return "precision";
  }
  if (mine.preconditioner != other.preconditioner) {
    *mineText = quoted(preconditionerName(mine.preconditioner));
    *otherText = quoted(preconditionerName(other.preconditioner));
    return "preconditioner";
  }
  // 0 (or a negative ridge) when not given: None, as the caller wrote it.
  auto countText = [](int32_t count) {
    return count > 0 ? std::to_string(count) : std::string("None");
  };
  if (mine.blockSize != other.blockSize) {
    *mineText = countText(mine.blockSize);
    *otherText = countText(other.blockSize);
    return "block_size";
  }
  if (mine.rank != other.rank) {
    *mineText = countText(mine.rank);
    *otherText = countText(other.rank);
    return "rank";
  }
  // rtolText serves the ridge too, since both use a negative value for None.
  if (mine.ridge != other.ridge) {
    *mineText = rtolText(mine.ridge);
    *otherText = rtolText(other.ridge);
    return "ridge";
  }
  return "";
}

Fault agreeFacts(const Fault &mine, const CallFacts &facts, MPI_Comm comm,
                 std::vector<CallFacts> *all) {
  int size = 0;
  MPI_Comm_size(comm, &size);
  all->assign(static_cast<size_t>(size), CallFacts{});
  // The same program on every process: the record's bytes are the same layout.
  MPI_Allgather(&facts, static_cast<int>(sizeof facts), MPI_BYTE, all->data(),
                static_cast<int>(sizeof facts), MPI_BYTE, comm);
  // After the gather every process holds the same table, so all of them take the same branch here
  // and name the same root for the broadcasts. A choice made from `mine` alone could leave some
  // processes waiting in a broadcast that others never enter.
  for (int rank = 0; rank < size; ++rank) {
    if ((*all)[static_cast<size_t>(rank)].fault == FAULT_NONE) continue;
    // The kind comes from the table, but the text starts as this process's own, which is the right
    // one only on `rank`. The broadcasts below replace it elsewhere, the length first so that
    // receivers can size their strings before the characters arrive.
    Fault agreed = {static_cast<FaultKind>((*all)[static_cast<size_t>(rank)].fault), mine.message};
    int length = static_cast<int>(agreed.message.size());
    MPI_Bcast(&length, 1, MPI_INT, rank, comm);
    agreed.message.resize(static_cast<size_t>(length));
    MPI_Bcast(agreed.message.data(), length, MPI_CHAR, rank, comm);
    return agreed;
  }
  // Comparing each process with process 0 is enough to show that all are equal. If processes 0 to
  // 3 pass ranks 8, 8, 16 and 4, the message names process 2.
  for (int rank = 1; rank < size; ++rank) {
    std::string first, other;
    const std::string name = differingSetting(
        (*all)[0].settings, (*all)[static_cast<size_t>(rank)].settings, &first, &other);
    if (name.empty()) continue;
    return {FAULT_VALUE, name + " is " + first + " on process 0 but " + other + " on process " +
                             std::to_string(rank) + ": every process must pass the same settings"};
  }
  return {FAULT_NONE, ""};
}

// ---------------------------------------------------------------- solve
double solveRun(Run *run, const SolveOptions &options) {
  // distributedSolve is given nothing but the Run, so the settings must be in it before the call.
  run->settings = options.settings;
  distributedSolve(run);
  // rhs_norm2 is the squared norm, read after the solve has formed it: 25 gives 5.
  return std::sqrt(run->rhs_norm2);
}

// The result stays squared, unlike the norm that solveRun returns.
double trueResidual2(Run *run) {
  // Converged only where the true residual of the x returned meets the rule.
  return writtenTrueResidual2(run);
}

// ---------------------------------------------------------------- report
int64_t largestBlockBytes(const Run &run, int64_t elementBytes) {
  int64_t rows = 0;
  for (int32_t p = 0; p < run.nbProc; ++p)
    if (run.nb_line_for_proc[p] > rows) rows = run.nb_line_for_proc[p];
  // The product is taken in 64 bits: 50000 rows of 50000 floats are 10^10 bytes, past the range of
  // int32_t.
  return rows * int64_t{run.sizeMatrix} * elementBytes;
}

SolveResults collectResults(const Run &run, const SolveOptions &options, const RunFacts &facts) {
  SolveResults results = collectRunResults(run, options, facts);
  // The slowest process's times and the largest peak, gathered to the root
  // as mpicg-solve gathers them, then the root's on every process.
  MPI_Bcast(&results.times, static_cast<int>(sizeof results.times), MPI_BYTE, 0, run.comm);
  MPI_Bcast(&results.peakRssMax, 1, MPI_INT64_T, 0, run.comm);
  MPI_Bcast(&results.peakRssRoot, 1, MPI_INT64_T, 0, run.comm);
  return results;
}

std::string arraysReportJson(const SolveResults &results, bool matrixCopied, bool matrixConverted,
                             bool rhsConverted) {
  // ordered_json keeps keys in insertion order, so the report's order survives the parse.
  // Assigning to a key already present replaces its value in place; a new key goes at the end.
  nlohmann::ordered_json json = nlohmann::ordered_json::parse(solveResultsJson(results));
  json["seed"] = nullptr;
  json["input"] = {{"matrix", nullptr},
                   {"matrix_format", "array"},
                   {"matrix_converted", matrixConverted},
                   {"rhs", nullptr},
                   {"rhs_format", "array"},
                   {"rhs_converted", rhsConverted},
                   {"reading", matrixCopied ? "copied" : "in place"},
                   {"symmetry_checked", results.symmetryChecked}};
  return json.dump(2) + "\n";
}
