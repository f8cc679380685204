// solve_report: the JSON object and the human-readable lines.
#include "solve_report.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "quoted_text.h"
#include "solve_options.h"

// Turns a finished SolveResults into a JSON object or into lines for a reader, returning a string
// in both cases and writing nothing itself. The two forms branch on the same marks in the record:
// an empty columns list means a single solve, an empty matrixPath a drawn system, and a negative
// rtol or knownSolutionError a value that does not exist. The text form is put together from small
// helpers for formatting, the verdict and rounding notes, while the JSON form writes most absent
// values as null.
const char *stopReasonName(StopReason reason) {
  switch (reason) {
    case STOP_TOLERANCE:
      return "tolerance";
    case STOP_CAP:
      return "iteration_cap";
    case STOP_BREAKDOWN:
      return "breakdown";
    case STOP_STAGNATION:
      return "stagnation";
  }
  return "unknown";
}

// ordered_json keeps keys in the order of insertion, so the order of the statements is the order
// in the report. Infinities are written as null as well as NaN. dump is told to replace malformed
// UTF-8, where its default handler would throw.
std::string solveResultsJson(const SolveResults &r) {
  // A value that is not a number (a solve that broke down on one) is
  // written as null: JSON has no NaN.
  nlohmann::ordered_json json;
  json["n"] = r.n;
  json["processes"] = r.processes;
  // Both branches are wrapped in ordered_json because a number and nullptr have no common type for
  // the conditional operator. The same pattern recurs wherever a value can be absent.
  json["seed"] =
      r.matrixPath.empty() ? nlohmann::ordered_json(r.seed) : nlohmann::ordered_json(nullptr);
  json["tolerance"] = r.tolerance;
  json["rtol"] = r.rtol >= 0.0 ? nlohmann::ordered_json(r.rtol) : nlohmann::ordered_json(nullptr);
  json["precision"] = r.precision;
  json["max_iterations"] = r.maxIterations;
  json["dot"] = dotModeName(r.dot);
  // The two branches give different shapes: a single solve has its iterations, reason and
  // residuals at the top level, several right-hand sides have them per column. A reader of the
  // JSON can tell them apart by the key columns.
  if (r.columns.empty()) {
    json["iterations"] = r.iterations;
    // Convergence is not stored separately; it follows from the stop reason alone, here and in the
    // columns.
    json["converged"] = r.reason == STOP_TOLERANCE;
    json["reason"] = stopReasonName(r.reason);
    json["residual_norm2"] = r.residualNorm2;
    if (r.precision == "mixed") json["reliable_updates"] = r.reliableUpdates;
    json["rhs_norm"] = r.rhsNorm;
    json["true_residual"] = r.trueResidual;
    // The verdict: both residuals, |b - A x| / |b| (null for b = 0), the
    // replacements, and what p.Ap was at a breakdown.
    json["recursive_residual"] = std::sqrt(r.residualNorm2);
    // The comparison is false for a NaN norm as well as for 0, so no division by either takes
    // place and null is written.
    json["relative_residual"] = r.rhsNorm > 0.0 ? nlohmann::ordered_json(r.trueResidual / r.rhsNorm)
                                                : nlohmann::ordered_json(nullptr);
    json["replacements"] = r.replacements;
    json["true_residuals"] = r.trueResiduals;
    json["matrix_products"] = r.matrixProducts;
    json["breakdown"] =
        r.breakdown.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.breakdown);
    // The same test turns both the negative mark and a NaN into null.
    json["known_solution_error"] = r.knownSolutionError >= 0.0
                                       ? nlohmann::ordered_json(r.knownSolutionError)
                                       : nlohmann::ordered_json(nullptr);
  } else {
    // k right-hand sides: the same facts column by column, and the totals.
    int32_t converged = 0, iterations = 0, most = 0;
    nlohmann::ordered_json columns = nlohmann::ordered_json::array();
    for (std::size_t c = 0; c < r.columns.size(); ++c) {
      const ColumnResults &column = r.columns[c];
      // The comparison adds 0 or 1. For three columns with 12, 30 and 7 iterations, the sums below
      // come to 49 iterations and a most of 30.
      converged += column.reason == STOP_TOLERANCE;
      iterations += column.iterations;
      most = column.iterations > most ? column.iterations : most;
      nlohmann::ordered_json entry;
      // Columns are numbered from 0, as in the text report.
      entry["column"] = c;
      entry["iterations"] = column.iterations;
      entry["converged"] = column.reason == STOP_TOLERANCE;
      entry["reason"] = stopReasonName(column.reason);
      entry["residual_norm2"] = column.residualNorm2;
      if (r.precision == "mixed") entry["reliable_updates"] = column.reliableUpdates;
      entry["rhs_norm"] = column.rhsNorm;
      entry["true_residual"] = column.trueResidual;
      entry["recursive_residual"] = std::sqrt(column.residualNorm2);
      entry["relative_residual"] =
          column.rhsNorm > 0.0 ? nlohmann::ordered_json(column.trueResidual / column.rhsNorm)
                               : nlohmann::ordered_json(nullptr);
      entry["replacements"] = column.replacements;
      entry["breakdown"] = column.breakdown.empty() ? nlohmann::ordered_json(nullptr)
                                                    : nlohmann::ordered_json(column.breakdown);
      columns.push_back(entry);
    }
    const int32_t k = static_cast<int32_t>(r.columns.size());
    json["rhs_count"] = k;
    // True only when every column converged; one that stopped for another reason makes the whole
    // solve count as not converged.
    json["converged"] = converged == k;
    json["columns"] = columns;
    // nlohmann reads a list of pairs whose first members are strings as an object. products comes
    // from the record and not from the sum of iterations, since the columns are solved together
    // and can share a pass over A.
    json["totals"] = {{"columns", k},
                      {"converged", converged},
                      {"not_converged", k - converged},
                      {"iterations", iterations},
                      {"most_iterations", most},
                      {"products", r.products}};
  }
  json["times"] = {{"startup", r.times.startup},
                   {"setup", r.times.setup},
                   {"generation", r.times.generation},
                   {"read", r.times.read},
                   {"input_check", r.times.inputCheck},
                   {"preconditioner", r.times.preconditioner},
                   {"solve", r.times.solve},
                   {"check", r.times.check},
                   {"output", r.times.output}};
  // The preconditioner and its settings (those of its kind; the others null).
  const bool blocks = r.preconditioner == "block-jacobi";
  const bool lowRank = r.preconditioner == "pivoted-cholesky";
  // The keys are the same for each kind of preconditioner. With jacobi, say, block_size and the
  // rank and ridge entries are all null and only kind carries a value.
  json["preconditioner"] = {
      {"kind", r.preconditioner},
      {"block_size",
       blocks ? nlohmann::ordered_json(r.blockSize) : nlohmann::ordered_json(nullptr)},
      {"rank", lowRank ? nlohmann::ordered_json(r.rank) : nlohmann::ordered_json(nullptr)},
      {"rank_used", lowRank ? nlohmann::ordered_json(r.rankUsed) : nlohmann::ordered_json(nullptr)},
      {"ridge", lowRank ? nlohmann::ordered_json(r.ridge) : nlohmann::ordered_json(nullptr)},
      {"ridge_chosen",
       lowRank ? nlohmann::ordered_json(r.ridgeChosen) : nlohmann::ordered_json(nullptr)}};
  // A drawn system has no input files, so the whole entry is null instead of an object of nulls.
  if (r.matrixPath.empty()) {
    json["input"] = nullptr;
  } else {
    // Every process reads its own rows: .npy at their offsets, Matrix
    // Market by its own byte range with the entries exchanged.
    json["input"] = {{"matrix", r.matrixPath},
                     {"matrix_format", r.matrixFormat},
                     {"matrix_converted", r.matrixConverted},
                     {"rhs", r.rhsPath.empty() ? nlohmann::ordered_json(nullptr)
                                               : nlohmann::ordered_json(r.rhsPath)},
                     {"rhs_format", r.rhsPath.empty() ? nlohmann::ordered_json(nullptr)
                                                      : nlohmann::ordered_json(r.rhsFormat)},
                     {"rhs_converted", r.rhsConverted},
                     {"reading", "parallel"},
                     {"symmetry_checked", r.symmetryChecked}};
  }
  json["memory"] = {{"peak_rss_bytes", r.peakRssMax},
                    {"root_peak_rss_bytes", r.peakRssRoot},
                    {"block_bytes", r.blockBytesMax},
                    {"storage", r.storage}};
  json["mpi"] = {{"implementation", r.mpiImplementation},
                 {"version", r.mpiVersion},
                 {"standard", r.mpiStandard}};
  json["kernels"] = r.kernels;
  json["solution"] = r.solutionPath.empty() ? nlohmann::ordered_json(nullptr)
                                            : nlohmann::ordered_json(r.solutionPath);
  // A name that is not UTF-8 (a byte 0xff) has its stray bytes shown as
  // U+FFFD: JSON has no way to carry them, and the report must not be lost.
  return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The attribute lets the compiler check the arguments from the second on against the pattern, as
// it does for printf; a plain variadic function would get no such check.
static std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));
static std::string format(const char *pattern, ...) {
  // The result is cut to 1023 characters without an error. Text of unbounded length, such as a
  // file name, is therefore joined with + by the callers and not passed through here.
  char line[1024];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(line, sizeof line, pattern, args);
  va_end(args);
  return line;
}

// The verdict at the head of the line on the iterations.
static std::string verdictText(const SolveResults &r) {
  // Each reason but a breakdown returns at once. A breakdown leaves the switch and is told apart
  // by the text in r.breakdown.
  switch (r.reason) {
    case STOP_TOLERANCE:
      return "converged";
    case STOP_CAP:
      return "not converged: iteration cap reached";
    case STOP_STAGNATION:
      return "not converged: stagnation";
    case STOP_BREAKDOWN:
      break;
  }
  if (r.breakdown == "negative")
    return "not converged: breakdown (p.Ap negative: A is not positive definite)";
  if (r.breakdown == "zero") return "not converged: breakdown (p.Ap zero)";
  if (r.breakdown == "infinite")
    return "not converged: breakdown (p.Ap infinite: beyond single precision)";
  if (r.breakdown == "not_a_number") return "not converged: breakdown (p.Ap not a number)";
  // Catches a breakdown text that matches none of the above, including an empty one.
  return "not converged: breakdown (p.Ap not positive)";
}

// What was rounded to float32 as the file was read: float64 values of a
// .npy, or integers of a Matrix Market file beyond float32's 2^24.
static std::string roundedText(const std::string &format, bool converted) {
  // Empty when nothing was rounded, so callers can append the result without a test.
  if (!converted) return "";
  // float32 holds each integer up to 2^24 = 16777216 exactly; 16777217 is the first that has no
  // float of its own and has to be rounded. The parameter hides the function format within this
  // body.
  return format == "npy" ? ", float64 rounded to float32"
                         : ", integers beyond 2^24 rounded to float32";
}

// The lines of a single solve: its verdict, iterations and residuals.
static std::string solveLines(const SolveResults &r) {
  std::string text;
  // The parenthesis is left open so that the rtol can follow when there is one; it is closed after
  // that.
  text +=
      format("%s after %d iterations (cap %d); squared residual norm %.6e (tolerance %g",
             verdictText(r).c_str(), r.iterations, r.maxIterations, r.residualNorm2, r.tolerance);
  if (r.rtol >= 0.0) text += format(", rtol %g", r.rtol);
  text += ")\n";
  text += format("true residual |b - A x| = %.6e, |b| = %.6e", r.trueResidual, r.rhsNorm);
  // Left out for b = 0, where the ratio has no meaning; the absolute residual before it still
  // stands.
  if (r.rhsNorm > 0.0) text += format(", relative %.3e", r.trueResidual / r.rhsNorm);
  if (r.replacements > 0)
    text += format("; %d replacement%s of the residual by the true one", r.replacements,
                   r.replacements == 1 ? "" : "s");
  text += "\n";
  if (r.reason == STOP_STAGNATION) {
    // The wording falls back to the absolute residual when |b| is 0, so a stagnated solve always
    // has a figure to show.
    const std::string reached =
        r.rhsNorm > 0.0 ? format("a true relative residual of %.3e", r.trueResidual / r.rhsNorm)
                        : format("a true residual of %.3e", r.trueResidual);
    text += "stagnation: " + reached +
            " is as far as single precision reaches on this system; the replacements of the "
            "residual by the true one stopped reducing it\n";
  }
  if (r.knownSolutionError >= 0.0)
    text += format("error against the known solution (1, ..., 1): max |x_i - 1| = %.6e\n",
                   r.knownSolutionError);
  return text;
}

// Builds the report from top to bottom: the system, the precision and preconditioner, the verdict
// for one solve or for the columns, then times, memory, libraries and the solution file. Parts
// that do not apply add nothing.
std::string solveResultsText(const SolveResults &r) {
  std::string text;
  if (r.matrixPath.empty()) {
    text += format("mpicg-solve: n = %d on %d process%s, seed %u, %s dot products\n", r.n,
                   r.processes, r.processes == 1 ? "" : "es", r.seed, dotModeName(r.dot));
    // Column c belongs to the seed plus c, so seed 5 with 3 columns prints 5 to 7. The list is
    // known not to be empty here, which keeps size() - 1 from wrapping. The sum itself is unsigned
    // and starts again at 0 after 4294967295.
    if (!r.columns.empty())
      text += format("%zu right-hand sides: mpicg's b of the seeds %u to %u\n", r.columns.size(),
                     r.seed, r.seed + static_cast<uint32_t>(r.columns.size() - 1));
  } else {
    text += format("mpicg-solve: n = %d on %d process%s, %s dot products\n", r.n, r.processes,
                   r.processes == 1 ? "" : "es", dotModeName(r.dot));
    // Joined with + because the paths can be longer than the buffer of format. Only the count of
    // right-hand sides, which is short, goes through it.
    text += "A from " + shownName(r.matrixPath) + " (" + r.matrixFormat +
            roundedText(r.matrixFormat, r.matrixConverted) +
            (r.symmetryChecked ? ", symmetric" : ", symmetry not checked") + "), " +
            (r.rhsPath.empty()
                 ? std::string("b = A (1, ..., 1)")
                 : (r.columns.empty() ? std::string("b")
                                      : format("%zu right-hand sides", r.columns.size())) +
                       " from " + shownName(r.rhsPath) + " (" + r.rhsFormat +
                       roundedText(r.rhsFormat, r.rhsConverted) + ")") +
            ", each process reading its own rows\n";
  }
  // An empty precision is treated like single, and neither gets a line of its own.
  if (r.precision != "single" && !r.precision.empty())
    text += r.precision == "double"
                ? "double precision: A, b and the loop in float64\n"
                : format(
                      "mixed precision: the loop in float32 on A's nearest floats, x and the "
                      "true residual in double (%d reliable updates)\n",
                      r.reliableUpdates);
  if (r.preconditioner == "block-jacobi")
    text += format("preconditioner block-jacobi, diagonal blocks of %d rows\n", r.blockSize);
  else if (r.preconditioner == "pivoted-cholesky")
    text += format("preconditioner pivoted-cholesky, rank %d (%d formed), ridge %g (%s)\n", r.rank,
                   r.rankUsed, r.ridge, r.ridgeChosen ? "chosen" : "given");
  else if (!r.preconditioner.empty() && r.preconditioner != "none")
    text += "preconditioner " + r.preconditioner + "\n";
  if (r.columns.empty()) {
    text += solveLines(r);
  } else {
    int32_t converged = 0, iterations = 0;
    for (const ColumnResults &column : r.columns) {
      converged += column.reason == STOP_TOLERANCE;
      iterations += column.iterations;
    }
    // The count of columns not converged is kept in size_t to match its %zu; converted never
    // exceeds the number of columns, so the difference cannot wrap.
    text += format(
        "%zu right-hand sides solved together: %d converged, %zu not; %d iterations in "
        "all, %d passes over A (cap %d; tolerance %g",
        r.columns.size(), converged, r.columns.size() - std::size_t(converged), iterations,
        r.products, r.maxIterations, r.tolerance);
    if (r.rtol >= 0.0) text += format(", rtol %g", r.rtol);
    text += ")\n";
    for (std::size_t c = 0; c < r.columns.size(); ++c) {
      const ColumnResults &column = r.columns[c];
      // verdictText takes a whole SolveResults, so the record is copied and given the column's own
      // outcome. Passing r itself would print the record's overall reason for each column. The
      // copy includes the list of columns and is made once per column.
      SolveResults one = r;
      one.iterations = column.iterations;
      one.reason = column.reason;
      one.breakdown = column.breakdown;
      text +=
          format("column %zu: %s after %d iterations; |b - A x| = %.6e, |b| = %.6e", c,
                 verdictText(one).c_str(), column.iterations, column.trueResidual, column.rhsNorm);
      if (column.rhsNorm > 0.0)
        text += format(", relative %.3e", column.trueResidual / column.rhsNorm);
      if (column.replacements > 0)
        text +=
            format("; %d replacement%s", column.replacements, column.replacements == 1 ? "" : "s");
      text += "\n";
    }
  }
  // The phase before the solve differs by source: a drawn system is generated, a file is read and
  // checked. The fragment is put into the line of times below.
  std::string input = r.matrixPath.empty()
                          ? format("generation %.3f", r.times.generation)
                          : format("read %.3f, input check %.3f", r.times.read, r.times.inputCheck);
  // Without a preconditioner its time is left out here, though the JSON report writes it in either
  // case.
  if (!r.preconditioner.empty() && r.preconditioner != "none")
    input += format(", preconditioner %.3f", r.times.preconditioner);
  text += format(
      "seconds, slowest process: setup %.3f, %s, solve %.3f, check %.3f, "
      "output %.3f (MPI start-up %.3f)\n",
      r.times.setup, input.c_str(), r.times.solve, r.times.check, r.times.output, r.times.startup);
  // MB means 10^6 bytes here, not 2^20: 123456789 bytes print as 123.5 MB.
  text += format(
      "peak resident memory: %.1f MB on the largest process, %.1f MB on the root "
      "(largest block %.1f MB, %s storage)\n",
      static_cast<double>(r.peakRssMax) / 1e6, static_cast<double>(r.peakRssRoot) / 1e6,
      static_cast<double>(r.blockBytesMax) / 1e6, r.storage.c_str());
  text += format("%s %s (MPI %s), kernels %s\n", r.mpiImplementation.c_str(), r.mpiVersion.c_str(),
                 r.mpiStandard.c_str(), r.kernels.c_str());
  // The file name is appended with + and not formatted, so a long one is not cut.
  if (!r.solutionPath.empty()) text += "solution written to " + shownName(r.solutionPath) + "\n";
  return text;
}
