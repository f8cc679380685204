// solve_call: the settings agreed, the solve as mpicg-solve runs it, and the
// report's record.
#include "solve_call.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "algebre.h"
#include "kernel_path.h"
#include "preconditioner.h"
#include "process_figures.h"
#include "verdict.h"

bool solveOptionsFor(const CallSettings &settings, SolveOptions *options, std::string *error) {
  // Every double in the shortest text that reads back as itself.
  auto exact = [](double value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
  };
  std::vector<std::string> words = {"mpicg-solve",
                                    "--size",
                                    "1",
                                    "--max-iterations",
                                    std::to_string(settings.maxIterations),
                                    "--dot",
                                    dotModeName(settings.dot)};
  if (settings.toleranceGiven)
    words.insert(words.end(), {"--tolerance", exact(settings.tolerance)});
  if (settings.rtol >= 0.0) words.insert(words.end(), {"--rtol", exact(settings.rtol)});
  if (settings.monitor) words.push_back("--monitor");
  std::vector<const char *> argv;
  for (const std::string &word : words) argv.push_back(word.c_str());
  const ParseOutcome parsed = parseSolveOptions(int(argv.size()), argv.data(), options);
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
  const int exponent = std::atoi(scientific.c_str() + scientific.find('e') + 1);
  if (exponent < -4 || exponent >= 16) return scientific;
  std::string fixed(text,
                    std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr);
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
  return "";
}

Fault agreeFacts(const Fault &mine, const CallFacts &facts, MPI_Comm comm,
                 std::vector<CallFacts> *all) {
  int size = 0;
  MPI_Comm_size(comm, &size);
  all->assign(size_t(size), CallFacts{});
  // The same program on every process: the record's bytes are the same layout.
  MPI_Allgather(&facts, int(sizeof facts), MPI_BYTE, all->data(), int(sizeof facts), MPI_BYTE,
                comm);
  for (int rank = 0; rank < size; ++rank) {
    if ((*all)[size_t(rank)].fault == FAULT_NONE) continue;
    Fault agreed = {FaultKind((*all)[size_t(rank)].fault), mine.message};
    int length = int(agreed.message.size());
    MPI_Bcast(&length, 1, MPI_INT, rank, comm);
    agreed.message.resize(size_t(length));
    MPI_Bcast(agreed.message.data(), length, MPI_CHAR, rank, comm);
    return agreed;
  }
  for (int rank = 1; rank < size; ++rank) {
    std::string first, other;
    const std::string name =
        differingSetting((*all)[0].settings, (*all)[size_t(rank)].settings, &first, &other);
    if (name.empty()) continue;
    return {FAULT_VALUE, name + " is " + first + " on process 0 but " + other + " on process " +
                             std::to_string(rank) + ": every process must pass the same settings"};
  }
  return {FAULT_NONE, ""};
}

// ---------------------------------------------------------------- solve
double solveRun(Run *run, const SolveOptions &options) {
  run->settings = options.settings;
  distributedSolve(run);
  return std::sqrt(run->rhs_norm2);
}

double trueResidual(Run *run) {
  // Converged only where the true residual of the x returned meets the rule.
  return std::sqrt(writtenTrueResidual2(run));
}

// ---------------------------------------------------------------- report
// The implementation's name and version from its own library text, e.g.
// "MPICH Version:\t4.0.2" or "Open MPI v4.1.4, package: ...", as
// mpicg-solve reports them (its describeMpi, which is its entry's own).
static void describeMpi(SolveResults *results) {
  char text[MPI_MAX_LIBRARY_VERSION_STRING];
  int length = 0;
  MPI_Get_library_version(text, &length);
  const std::string library(text, size_t(length));
  int major = 0, minor = 0;
  MPI_Get_version(&major, &minor);
  results->mpiStandard = std::to_string(major) + "." + std::to_string(minor);
  auto token = [&](size_t at) {
    while (at < library.size() && (library[at] == ' ' || library[at] == '\t')) ++at;
    size_t end = at;
    while (end < library.size() && library[end] != ',' && library[end] != '\n' &&
           library[end] != ' ' && library[end] != '\t')
      ++end;
    return library.substr(at, end - at);
  };
  if (library.rfind("MPICH", 0) == 0) {
    results->mpiImplementation = "MPICH";
    const size_t at = library.find("Version:");
    results->mpiVersion = at == std::string::npos ? "" : token(at + 8);
  } else if (library.rfind("Open MPI v", 0) == 0) {
    results->mpiImplementation = "Open MPI";
    results->mpiVersion = token(10);
  } else {
    results->mpiImplementation = token(0);
    results->mpiVersion = "";
  }
}

int64_t largestBlockBytes(const Run &run) {
  int64_t rows = 0;
  for (int32_t p = 0; p < run.nbProc; ++p)
    if (run.nb_line_for_proc[p] > rows) rows = run.nb_line_for_proc[p];
  return rows * int64_t(run.sizeMatrix) * int64_t(sizeof(float));
}

SolveResults collectResults(const Run &run, const SolveOptions &options, const CallTimes &times,
                            double rhsNorm, double residual) {
  SolveResults results{};
  results.n = run.sizeMatrix;
  results.processes = run.nbProc;
  results.tolerance = options.tolerance;
  results.rtol = options.rtol;
  results.maxIterations = options.settings.max_iterations;
  results.dot = options.settings.dot;
  results.iterations = run.k;
  results.reason = run.reason;
  results.residualNorm2 = run.residual_norm2;
  results.rhsNorm = rhsNorm;
  results.trueResidual = residual;
  results.replacements = run.replacements;
  if (run.reason == STOP_BREAKDOWN)
    results.breakdown = breakdownKindName(breakdownKind(run.breakdown_pAp));
  results.preconditioner = preconditionerName(PRECONDITIONER_NONE);
  // The slowest process's times and the largest peak, gathered as
  // mpicg-solve gathers them (to the root), then the root's on every process.
  ProcessFigures mine{};
  mine.times.setup = times.setup;
  mine.times.read = times.read;
  mine.times.inputCheck = times.inputCheck;
  mine.times.solve = times.solve;
  mine.times.check = times.check;
  mine.peakRssBytes = peakResidentBytes();
  ProcessFigures largest = largestOverProcesses(mine, run.comm);
  int64_t rootPeak = mine.peakRssBytes;
  MPI_Bcast(&largest, int(sizeof largest), MPI_BYTE, 0, run.comm);
  MPI_Bcast(&rootPeak, 1, MPI_INT64_T, 0, run.comm);
  results.times = largest.times;
  results.peakRssMax = largest.peakRssBytes;
  results.peakRssRoot = rootPeak;
  results.blockBytesMax = largestBlockBytes(run);
  describeMpi(&results);
  results.kernels = kernelPath();
  results.knownSolutionError = -1.0;
  return results;
}

std::string arraysReportJson(const SolveResults &results, bool matrixCopied, bool matrixConverted,
                             bool rhsConverted) {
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
