// solve_options: the command line of mpicg-solve through CLI11.
#include "solve_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <CLI/CLI.hpp>

#include "verdict.h"

#ifndef MPICG_VERSION
// Turns argv into a SolveOptions record in stages. CLI11 first collects most values as text and
// runs a validator on each; a chain of checks then refuses options that do not go together; last,
// the texts are converted and defaults fill the gaps. The validators and the final conversion
// share the same readers, so the conversion can ignore their results. Help, the version and usage
// errors go back to the caller as text, and the record is complete only when the status is
// PARSE_RUN.
#define MPICG_VERSION "unknown"
#endif

std::string solveVersionText() { return std::string("mpicg-solve ") + MPICG_VERSION; }

const char *storageName(StorageKind storage) {
  return storage == STORAGE_TRIANGLE ? "triangle" : "full";
}

const char *dotModeName(DotMode mode) {
  switch (mode) {
    case DOT_BLOCKED:
      return "blocked";
    case DOT_EXACT:
      return "exact";
  }
  // Reached only by a value outside the two enumerators; the caller still gets a printable string.
  return "unknown";
}

// Plain decimal digits only: no sign, no blanks, no base prefix (CLI11's own
// integer reading takes 0x10 and 0b10).
static bool readDecimal(const std::string &text, uint64_t limit, uint64_t *value) {
  // Twenty digits are the length of 2^64 - 1, the largest value the result can hold. Leading zeros
  // count towards the length but are otherwise accepted: 007 reads as 7.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never passes limit or wraps. With limit 2147483647 and v =
    // 214748364, a digit 7 gives (limit - 7) / 10 = 214748364 and is taken, while a digit 8 gives
    // 214748363 and is refused. The subtraction is unsigned, so limit has to be at least 9.
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

// A whole text that strtod reads, finite and not negative (and finite as a
// float too where it is to be one).
static bool readNonNegative(const std::string &text, bool asFloat, double *value) {
  if (text.empty()) return false;
  // strtod sets errno on a range error but never clears it, so a stale ERANGE from an earlier call
  // would refuse a good number.
  errno = 0;
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Comparing end with the text's full length refuses trailing characters such as the x of 1.5x.
  // strtod also reads inf and nan, which isfinite turns away.
  if (end != text.c_str() + text.size() || !std::isfinite(v) || v < 0.0) return false;
  if (errno == ERANGE && v != 0.0) return false; // overflow (underflow to a tiny value is fine)
  // 1e39 is an ordinary double but lies beyond the largest float, about 3.4e38, so it is refused
  // when the value is later narrowed.
  if (asFloat && !std::isfinite(static_cast<float>(v))) return false;
  *value = v;
  return true;
}

// Builds a CLI11 validator, for which an empty string means accepted and any other text is the
// error message. high serves as readDecimal's limit and low is compared afterwards: for a range
// from 1, the text 0 reads well and is then refused. The captures are copies because the validator
// outlives this call.
static CLI::Validator integerFrom(uint64_t low, uint64_t high, const std::string &what) {
  return CLI::Validator(
      [low, high, what](std::string &text) -> std::string {
        uint64_t value = 0;
        if (readDecimal(text, high, &value) && value >= low) return "";
        return "'" + text + "' is not " + what;
      },
      "", "");
}

// Only judges the text: the number read here is dropped, and parseSolveOptions reads the text
// again once all checks have passed.
static CLI::Validator nonNegativeNumber(bool asFloat) {
  return CLI::Validator(
      [asFloat](std::string &text) -> std::string {
        double value = 0.0;
        if (readNonNegative(text, asFloat, &value)) return "";
        return "'" + text + "' is not a finite number of at least 0" +
               (asFloat ? " (in single precision)" : "");
      },
      "", "");
}

// The result of readDecimal is ignored because the text has either passed an integerFrom validator
// or is empty. An empty text leaves value at 0, which is how an option not given becomes 0.
static uint64_t decimalValue(const std::string &text) {
  uint64_t value = 0;
  readDecimal(text, std::numeric_limits<uint64_t>::max(), &value);
  return value;
}

// The one line of a usage error.
static ParseOutcome usageError(const std::string &what) {
  return {PARSE_USAGE_ERROR, "mpicg-solve: " + what};
}

// The record is reset first, so nothing from an earlier call survives. On a usage error or an
// answered request it may be partly filled, since some options are bound directly to its fields;
// it is to be used only with PARSE_RUN.
ParseOutcome parseSolveOptions(int argc, const char *const *argv, SolveOptions *options) {
  *options = SolveOptions{};
  // Numbers are bound to strings so that the readers above see exactly what was typed. Empty means
  // not given, which cannot be confused with an empty argument because the validators refuse one.
  // dot, precision and storage start at their defaults and so can be compared without asking
  // whether they were given.
  std::string size, seed, tolerance, rtol, maxIterations, rhsCount, dot = "exact",
                                                                    precision = "single";
  std::string storage = "full";
  std::string blockSize, rank, ridge;
  bool monitor = false;
  CLI::App app{
      "Solves a dense symmetric positive-definite system A x = b by the conjugate "
      "gradient over MPI. Every process draws and holds only its own rows of the "
      "system mpicg draws for a seed.\n\n"
      "Converged means that the true residual |b - A x|, recomputed after the "
      "solve, meets the tolerance.\n\n"
      "Exit status: 0 converged, 3 iteration cap, breakdown or stagnation (single "
      "precision reaches no further), 2 usage error, 1 an input was refused or an "
      "output could not be written.",
      "mpicg-solve"};
  app.set_version_flag("--version", solveVersionText(), "Print the version and exit");
  // Not marked as required, because --matrix can take its place; the check after parsing demands
  // exactly one of the two.
  app.add_option("--size", size, "Number of equations n, 1 to 2147483647, of the drawn system")
      ->type_name("N")
      ->check(integerFrom(1, INT32_MAX, "an integer from 1 to 2147483647"));
  // The upper bound is what lets the later cast to uint32_t keep the value unchanged.
  app.add_option(
         "--seed", seed,
         "Generator seed (an unsigned 32-bit integer); default: the clock in seconds, as mpicg")
      ->type_name("S")
      ->check(integerFrom(0, UINT32_MAX, "an unsigned 32-bit integer (0 to 4294967295)"));
  // Checked in single precision because the value ends up in the float epsilon of the settings.
  // --rtol stays a double there, so its validator asks only for a finite double.
  app.add_option("--tolerance", tolerance,
                 "Stop once the squared residual norm |r|^2 is below T (default 0.0001; "
                 "0 with --rtol alone)")
      ->type_name("T")
      ->check(nonNegativeNumber(true));
  app.add_option("--rtol", rtol, "Stop once |r| <= R |b| (as well as by --tolerance when given)")
      ->type_name("R")
      ->check(nonNegativeNumber(false));
  app.add_option("--max-iterations", maxIterations, "Cap on the counted iterations (default 100)")
      ->type_name("K")
      ->check(integerFrom(1, INT32_MAX, "an integer from 1 to 2147483647"));
  app.add_option("--dot", dot,
                 "How dot products are summed over the processes: exact (default: every "
                 "term summed exactly, rounded once, the same bits on any number of "
                 "processes) or blocked (each process's float partial sum, as mpicg)")
      ->type_name("MODE")
      ->check(CLI::Validator(
          [](std::string &text) -> std::string {
            return text == "exact" || text == "blocked"
                       ? ""
                       : "'" + text + "' is not a mode (exact, blocked)";
          },
          "", ""));
  app.add_option("--precision", precision,
                 "The arithmetic of the system and the loop: single (default: float32, as "
                 "mpicg; a float64 input rounded as it is read), double (float64 throughout) "
                 "or mixed (the loop in float32 on A's nearest floats, x and the true "
                 "residual in double from A's two float parts, the verdict on it)")
      ->type_name("P")
      ->check(CLI::Validator(
          [](std::string &text) -> std::string {
            // p is thrown away: the call only tests the name, so that precisionFromName alone
            // decides which names exist. The same call converts the text at the end.
            Precision p;
            return precisionFromName(text, &p)
                       ? ""
                       : "'" + text + "' is not a precision (single, double, mixed)";
          },
          "", ""));
  app.add_option("--storage", storage,
                 "How each process holds its rows of A: full (default) or triangle (only the "
                 "part on and right of the diagonal: half the memory and half the bytes read "
                 "per product; x's bits then depend on the process count, see docs/storage.md)")
      ->type_name("KIND")
      ->check(CLI::Validator(
          [](std::string &text) -> std::string {
            return text == "full" || text == "triangle"
                       ? ""
                       : "'" + text + "' is not a storage (full, triangle)";
          },
          "", ""));
  // Bound straight to the record, where empty means no choice was made. The default has to wait
  // until it is known whether --matrix was given.
  app.add_option("--preconditioner", options->preconditioner,
                 "M of the preconditioned conjugate gradient: none, jacobi (the diagonal), "
                 "block-jacobi (diagonal blocks of --block-size rows, factored by Cholesky) or "
                 "pivoted-cholesky (a rank --rank pivoted Cholesky factor L, M = L L^T + ridge I); "
                 "each the same bits on any number of processes, in float64 with --precision "
                 "double and in float32 on the float iteration otherwise. Default: jacobi for "
                 "--matrix, none for a drawn system")
      ->type_name("KIND")
      ->check(CLI::Validator(
          [](std::string &text) -> std::string {
            for (const char *kind : {"none", "jacobi", "block-jacobi", "pivoted-cholesky"})
              if (text == kind) return "";
            return "'" + text +
                   "' is not a preconditioner (none, jacobi, block-jacobi, "
                   "pivoted-cholesky)";
          },
          "", ""));
  // The range starts at 1, which leaves 0 free to mean not given in the record. The same holds for
  // --rank.
  app.add_option("--block-size", blockSize,
                 "Rows of block Jacobi's diagonal blocks, fixed in global rows (default 128)")
      ->type_name("B")
      ->check(integerFrom(1, INT32_MAX, "an integer from 1 to 2147483647"));
  app.add_option("--rank", rank, "Columns of the pivoted Cholesky factor (default 100)")
      ->type_name("K")
      ->check(integerFrom(1, INT32_MAX, "an integer from 1 to 2147483647"));
  app.add_option("--ridge", ridge,
                 "The ridge of pivoted Cholesky's M = L L^T + ridge I (default 0: chosen at "
                 "set-up, the largest diagonal L leaves; for a kernel system K + lambda I leave "
                 "it so)")
      ->type_name("L")
      ->check(nonNegativeNumber(false));
  // disable_flag_override makes CLI11 refuse a value attached to the flag, such as
  // --monitor=false, instead of letting it switch the flag off.
  app.add_flag("--monitor", monitor,
               "One line per iteration on standard error: iteration, |r|, elapsed seconds")
      ->disable_flag_override();
  app.add_flag("--progress", options->progress, "Progress of the long phases on standard error")
      ->disable_flag_override();
  app.add_option("--matrix", options->matrixPath,
                 "Solve with A from FILE in place of a drawn system: a NumPy .npy (2-D float32 "
                 "or float64, C order) or a Matrix Market file (array or coordinate, real or "
                 "integer, general or symmetric)")
      ->type_name("FILE");
  app.add_option("--rhs", options->rhsPath,
                 "b from FILE (.npy of shape (n,) or (n, 1), or an n x 1 Matrix Market file), or "
                 "k right-hand sides solved together as the columns of an (n, k) .npy (C order) "
                 "or an n x k Matrix Market file; default: b = A (1, ..., 1), whose solution is "
                 "known")
      ->type_name("FILE");
  // Both the bound and the message are formed from MAX_RHS_COUNT, so they change together.
  app.add_option("--rhs-count", rhsCount,
                 "Solve K drawn right-hand sides together (default 1): the first mpicg's b, "
                 "column c the b mpicg draws for the seed S + c")
      ->type_name("K")
      ->check(
          integerFrom(1, MAX_RHS_COUNT, "an integer from 1 to " + std::to_string(MAX_RHS_COUNT)));
  app.add_flag("--no-symmetry-check", options->noSymmetryCheck,
               "Do not check that A from --matrix is symmetric (the solve then reads all of A)")
      ->disable_flag_override();
  app.add_option("--solution", options->solutionPath,
                 "Write x to FILE: a name ending in .mtx (in any case) as a Matrix Market n x 1 "
                 "array, any other as a NumPy .npy (1-D: float32, or float64 in double and mixed "
                 "precision); k right-hand sides give n x k")
      ->type_name("FILE");
  app.add_option("--json", options->jsonPath,
                 "Write the results as one JSON object to FILE (- : standard output)")
      ->type_name("FILE");

  // Help or the version asked for anywhere wins over what else is wrong.
  for (int i = 1; i < argc; ++i) {
    // Words are compared whole and before CLI11 sees any of them, so --size abc --help prints the
    // help instead of complaining about abc.
    const std::string word = argv[i];
    if (word == "--help" || word == "-h") return {PARSE_ANSWERED, app.help()};
    if (word == "--version") return {PARSE_ANSWERED, solveVersionText() + "\n"};
  }
  try {
    // CLI11 derives CallForHelp and CallForVersion from ParseError, so their handlers have to come
    // before the general one; otherwise a request for help would be reported as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    return {PARSE_ANSWERED, app.help()};
  } catch (const CLI::CallForVersion &) {
    return {PARSE_ANSWERED, solveVersionText() + "\n"};
  } catch (const CLI::ParseError &error) {
    std::string text = error.what();
    // CLI11's message may span several lines, while the caller is promised a single one.
    for (char &c : text)
      if (c == '\n') c = ' ';
    return usageError(text);
  }
  // An empty path in the record means that no file was asked for, so only app.count can tell an
  // explicit empty name from a missing option. Without this check the request would be dropped
  // silently.
  if (options->solutionPath.empty() && app.count("--solution") > 0)
    return usageError("--solution: the file name is empty");
  if (options->jsonPath.empty() && app.count("--json") > 0)
    return usageError("--json: the file name is empty");
  if (options->solutionPath == "-")
    return usageError("--solution: '-' is not a file name (the .npy is binary)");
  const bool fromFile = app.count("--matrix") > 0;
  if (fromFile && options->matrixPath.empty())
    return usageError("--matrix: the file name is empty");
  if (app.count("--rhs") > 0 && options->rhsPath.empty())
    return usageError("--rhs: the file name is empty");
  // Equality refuses both bad cases at once: with both options true == true, with neither false ==
  // false. Only one of them given makes the sides differ.
  if (fromFile == (app.count("--size") > 0))
    return usageError("give either --size N (a drawn system) or --matrix FILE (your own)");
  if (fromFile && app.count("--seed") > 0)
    return usageError("--seed draws a system: it does not go with --matrix");
  if (!fromFile && app.count("--rhs") > 0) return usageError("--rhs goes with --matrix");
  if (fromFile && app.count("--rhs-count") > 0)
    return usageError(
        "--rhs-count draws right-hand sides: it goes with --size (with --matrix "
        "the columns of --rhs are the right-hand sides)");
  if (!fromFile && options->noSymmetryCheck)
    return usageError("--no-symmetry-check goes with --matrix (a drawn system is symmetric)");

  // A preconditioner not given is still empty here and fails the comparison, so --block-size on
  // its own is refused too.
  if (!blockSize.empty() && options->preconditioner != "block-jacobi")
    return usageError("--block-size goes with --preconditioner block-jacobi");
  // When both options are given, the message names --rank.
  if ((!rank.empty() || !ridge.empty()) && options->preconditioner != "pivoted-cholesky")
    return usageError(std::string(rank.empty() ? "--ridge" : "--rank") +
                      " goes with --preconditioner pivoted-cholesky");
  // --rhs-count 1 may stay, since it asks for the same single right-hand side as leaving the
  // option out.
  if (storage == "triangle" && !rhsCount.empty() && rhsCount != "1")
    return usageError("--rhs-count " + rhsCount +
                      " with --storage triangle: k right-hand sides are solved together with "
                      "full storage only");
  if (storage == "triangle" && precision != "single")
    return usageError("--storage triangle is single precision: it does not go with --precision " +
                      precision);
  if (storage == "triangle" && options->preconditioner == "pivoted-cholesky")
    return usageError(
        "--preconditioner pivoted-cholesky reads A's rows whole: with --storage "
        "triangle take jacobi, block-jacobi or none");

  // Each value once, from what was given or its default.
  if (options->preconditioner.empty()) options->preconditioner = fromFile ? "jacobi" : "none";
  // The casts here and below lose nothing, because the validators capped these texts at 2147483647
  // or lower.
  options->blockSize = static_cast<int32_t>(decimalValue(blockSize)); // 0 when not given
  options->rank = static_cast<int32_t>(decimalValue(rank));
  options->ridge = 0.0;
  if (!ridge.empty()) readNonNegative(ridge, false, &options->ridge);
  // Stays 0 with --matrix, where no size is given on the command line.
  options->size = static_cast<int32_t>(decimalValue(size));
  options->rhsCount = rhsCount.empty() ? 1 : static_cast<int32_t>(decimalValue(rhsCount));
  // The product is formed in 64 bits because it can pass int32_t: 1500000000 equations with 2
  // right-hand sides make 3000000000 values. With --matrix the size is 0 and the test passes.
  if (int64_t(options->size) * options->rhsCount > INT32_MAX)
    return usageError("--size " + size + " with --rhs-count " + rhsCount +
                      ": more than 2147483647 values of x in all");
  // Kept apart from the value, since a typed --seed 0 and no seed both store 0.
  options->seedGiven = !seed.empty();
  options->seed = static_cast<uint32_t>(decimalValue(seed));
  // A typed value is never negative, so -1 can stand for not given.
  if (rtol.empty())
    options->rtol = -1.0;
  else
    readNonNegative(rtol, false, &options->rtol);
  // Has to follow rtol, on which the default depends. With neither option the tolerance is 0.0001,
  // with --rtol 1e-6 alone it is 0, and with both the typed one stands. --rtol 0 counts as given.
  options->toleranceGiven = !tolerance.empty();
  if (options->toleranceGiven)
    readNonNegative(tolerance, true, &options->tolerance);
  else // EPSILON as written, not as the float holds it; --rtol alone stops by |b| only
    options->tolerance = options->rtol >= 0.0 ? 0.0 : 0.0001;
  const int32_t cap = maxIterations.empty() ? MAX_ITERATION_MAIN
                                            : static_cast<int32_t>(decimalValue(maxIterations));
  precisionFromName(precision, &options->precision);
  // The values are matched to SolveSettings by position, so this list must follow the order of its
  // fields. The cast stays finite thanks to the validator, but a tiny tolerance such as 1e-50
  // becomes 0 as a float, while options->tolerance keeps it.
  options->settings = {static_cast<float>(options->tolerance),
                       -1.0,
                       cap,
                       dot == "blocked" ? DOT_BLOCKED : DOT_EXACT,
                       true,
                       monitor,
                       true,
                       options->rtol,
                       STAGNATION_RATIO};
  options->storage = storage == "triangle" ? STORAGE_TRIANGLE : STORAGE_FULL;
  return {PARSE_RUN, ""};
}
