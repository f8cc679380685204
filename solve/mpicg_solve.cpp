// mpicg-solve: the conjugate-gradient solve at scale. Every process draws and
// holds only its own rows of the system mpicg draws for a seed, and the
// solve is mpicg's loop with the settings of the command line.
//
//   mpiexec -n P mpicg-solve --size N [--seed S] [--tolerance T] [--rtol R]
//       [--max-iterations K] [--dot exact|blocked] [--monitor] [--progress]
//       [--solution FILE] [--json FILE|-]
//   mpiexec -n P mpicg-solve --matrix FILE [--rhs FILE] [--no-symmetry-check] ...
//   either with [--storage full|triangle]
//
// Phases, as in mpicg: set-up and partition, generation (each process its
// own rows, no exchange) or reading (each process its own rows of the
// user's files, checked), solve, check (|b - A x| in parallel), output
// (solution, report), teardown.
#include <sys/resource.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "algebre.h"
#include "drawn_system.h"
#include "kernel_path.h"
#include "main.h"
#include "matrix_market.h"
#include "mpi_job.h"
#include "npy_file.h"
#include "output_file.h"
#include "solve_options.h"
#include "solve_input.h"
#include "solve_report.h"
#include "triangle_partition.h"

// Exit statuses of mpicg-solve (the library's 1000 .. 1006 stay as they are).
constexpr int EXIT_CONVERGED = 0;
constexpr int EXIT_OUTPUT_FAILED = 1;
constexpr int EXIT_BAD_INPUT = 1; // --matrix or --rhs refused
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NOT_CONVERGED = 3;

// ---------------------------------------------------------------- exchange
static int rootsStatus(int status, MPI_Comm comm) {
  MPI_Bcast(&status, 1, MPI_INT, 0, comm);
  return status;
}

static double maxOverProcesses(double value, MPI_Comm comm) {
  double result = 0.0;
  MPI_Reduce(&value, &result, 1, MPI_DOUBLE, MPI_MAX, 0, comm);
  return result;
}

static int64_t maxOverProcesses(int64_t value, MPI_Comm comm) {
  int64_t result = 0;
  MPI_Reduce(&value, &result, 1, MPI_INT64_T, MPI_MAX, 0, comm);
  return result;
}

// ---------------------------------------------------------------- facts
static int64_t peakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return int64_t(usage.ru_maxrss) * 1024; // kilobytes on Linux
}

// The implementation's name and version from its own library text, e.g.
// "MPICH Version:\t4.0.2" or "Open MPI v4.1.4, package: ...".
static void describeMpi(SolveResults *results) {
  char text[MPI_MAX_LIBRARY_VERSION_STRING];
  int length = 0;
  MPI_Get_library_version(text, &length);
  const std::string library(text, std::size_t(length));
  int major = 0, minor = 0;
  MPI_Get_version(&major, &minor);
  results->mpiStandard = std::to_string(major) + "." + std::to_string(minor);
  auto token = [&](std::size_t at) {
    while (at < library.size() && (library[at] == ' ' || library[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < library.size() && library[end] != ',' && library[end] != '\n' &&
           library[end] != ' ' && library[end] != '\t')
      ++end;
    return library.substr(at, end - at);
  };
  if (library.rfind("MPICH", 0) == 0) {
    results->mpiImplementation = "MPICH";
    const std::size_t at = library.find("Version:");
    results->mpiVersion = at == std::string::npos ? "" : token(at + 8);
  } else if (library.rfind("Open MPI v", 0) == 0) {
    results->mpiImplementation = "Open MPI";
    results->mpiVersion = token(10);
  } else {
    results->mpiImplementation = token(0);
    results->mpiVersion = "";
  }
}

static void progress(const Run &run, bool on, const char *text) {
  if (on && run.rank == 0) std::fprintf(stderr, "mpicg-solve: %s\n", text);
}

// ---------------------------------------------------------------- phases
// Triangle storage: the rows dealt anew by equal stored area, and this
// process's triangle block (every value zero) with the exchange's buffers.
static void useTriangleStorage(Run *run) {
  computeTrianglePartition(run->sizeMatrix, run->nbProc, run->nb_line_for_proc,
                           run->first_line_for_proc);
  run->nb_line_proc_in_use = run->nb_line_for_proc[run->rank];
  run->triangle = new TriangleRun;
  setUpTriangleRun(run->triangle, run->sizeMatrix, run->rank, run->nbProc, run->nb_line_for_proc,
                   run->first_line_for_proc, EXCHANGE_ALLTOALL);
}

// The block, the slice of b and x_tot (zero): all that the solve needs of
// the system (for a file, A as createInputMatrix makes it; with triangle
// storage no A, the triangle in its place). No full matrix and no full b
// anywhere.
static void createBlockObjects(Run *run, const SolveInput *input) {
  run->b = allocateVector(run->nb_line_proc_in_use);
  if (run->triangle != nullptr)
    run->A = nullptr;
  else
    run->A = input != nullptr ? createInputMatrix(*input, run)
                              : allocateMatrix(run->nb_line_proc_in_use, run->sizeMatrix);
  run->x_tot = allocateVector(run->sizeMatrix);
  fillVector(run->x_tot, 0.0f);
}

// |b - A x| from x_tot, each process its rows: r and Ax of the solve are
// reused for A x and the difference.
static double trueResidual(Run *run) {
  const int32_t m = run->nb_line_proc_in_use;
  blockProduct(run->Ax, run->x_tot, run);                    // Ax = A x
  sum_vec_alpha_vec_p(run->r, run->b, -1.0f, run->Ax, 0, m); // r = b - Ax
  return std::sqrt(double(summedDot(run->r, run->r, run)));
}

// x as FILE.mtx (an n x 1 array, each value in the shortest form that reads
// back as the same float), or under any other name as .npy (float32, 1-D).
static int writeSolution(const Run &run, const SolveOptions &options) {
  if (options.solutionPath.empty() || run.rank != 0) return EXIT_CONVERGED;
  const std::string &path = options.solutionPath;
  const bool matrixMarket = path.size() > 4 && path.compare(path.size() - 4, 4, ".mtx") == 0;
  std::string bytes;
  if (matrixMarket) {
    bytes = formatMatrixMarketArrayHeader(run.sizeMatrix, 1);
    appendMatrixMarketValues(&bytes, run.x_tot->c, std::size_t(run.sizeMatrix));
  } else {
    // The data are the floats as they lie in memory: '<f4' on a little-endian machine.
    static_assert(std::endian::native == std::endian::little, "the .npy is written as '<f4'");
    bytes = formatNpyHeader({run.sizeMatrix});
    bytes.append(reinterpret_cast<const char *>(run.x_tot->c),
                 std::size_t(run.sizeMatrix) * sizeof(float));
  }
  std::string error;
  if (writeWholeFile(options.solutionPath, bytes, &error)) return EXIT_CONVERGED;
  std::fprintf(stderr, "%s\n", error.c_str());
  return EXIT_OUTPUT_FAILED;
}

static int writeReport(const SolveResults &results, const SolveOptions &options) {
  std::string error;
  bool ok = true;
  if (options.jsonPath == "-") {
    ok = writeStandardOutput(solveResultsJson(results), &error);
  } else {
    if (!options.jsonPath.empty())
      ok = writeWholeFile(options.jsonPath, solveResultsJson(results), &error);
    if (ok) ok = writeStandardOutput(solveResultsText(results), &error);
  }
  if (ok) return EXIT_CONVERGED;
  std::fprintf(stderr, "%s\n", error.c_str());
  return EXIT_OUTPUT_FAILED;
}

// ---------------------------------------------------------------- entry
// Every process ends with the status the root decided.
static int finish(int status) {
  finalizeMpi(status);
  return status;
}

int main(int argc, char **argv) {
  const auto started = std::chrono::steady_clock::now();
  MPI_Init(&argc, &argv);
  abortJobOnFailedExit();
  const double startup =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const MPI_Comm comm = MPI_COMM_WORLD;
  double clock = MPI_Wtime();
  int rank = 0;
  MPI_Comm_rank(comm, &rank);

  // Set-up: every process reads the same command line; the root speaks.
  SolveOptions options;
  const ParseOutcome parsed = parseSolveOptions(argc, argv, &options);
  if (parsed.status >= 0) {
    int status = parsed.status;
    if (rank == 0 && status == 0) {
      std::string error;
      if (!writeStandardOutput(parsed.text, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        status = EXIT_OUTPUT_FAILED;
      }
    }
    if (rank == 0 && status == EXIT_USAGE) std::fprintf(stderr, "%s\n", parsed.text.c_str());
    return finish(rootsStatus(status, comm));
  }
  if (!options.seedGiven) options.seed = uint32_t(time(nullptr));
  // Outputs that cannot be written are found now, not after the solve.
  int status = EXIT_CONVERGED;
  if (rank == 0) {
    std::string error;
    for (const std::string *path : {&options.solutionPath, &options.jsonPath}) {
      if (path->empty() || *path == "-" || status != EXIT_CONVERGED) continue;
      if (!prepareOutputFile(*path, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        status = EXIT_OUTPUT_FAILED;
      }
    }
  }
  status = rootsStatus(status, comm);
  if (status != EXIT_CONVERGED) return finish(status);

  // The user's system: both files opened and their headers checked on
  // every process, which gives n.
  const bool fromFile = !options.matrixPath.empty();
  SolveInput input{};
  int32_t n = options.size;
  if (fromFile) {
    const std::string refused = openSolveInput(&input, options.matrixPath, options.rhsPath, comm);
    if (!refused.empty()) {
      if (rank == 0) std::fprintf(stderr, "mpicg-solve: %s\n", refused.c_str());
      closeSolveInput(&input);
      return finish(EXIT_BAD_INPUT);
    }
    n = input.n;
  }

  Run run;
  setUpRun(&run, n, false, options.seed, comm);
  run.settings = options.settings;
  if (options.storage == STORAGE_TRIANGLE) useTriangleStorage(&run);
  createBlockObjects(&run, fromFile ? &input : nullptr);
  PhaseTimes times{};
  times.startup = startup;
  times.setup = MPI_Wtime() - clock;

  if (fromFile) {
    // Reading: each process its own rows of the files, then the checks.
    // The symmetric block product only where A is known symmetric.
    progress(run, options.progress, "reading the system");
    const std::string refused =
        run.triangle != nullptr ? readTriangleSolveInput(&input, &run, !options.noSymmetryCheck)
                                : readSolveInput(&input, &run, !options.noSymmetryCheck);
    closeSolveInput(&input);
    if (!refused.empty()) {
      if (rank == 0) std::fprintf(stderr, "mpicg-solve: %s\n", refused.c_str());
      releaseRun(&run);
      unmapSolveInput(&input);
      return finish(EXIT_BAD_INPUT);
    }
    times.read = input.readSeconds;
    times.inputCheck = input.checkSeconds;
  } else {
    // Generation: each process its own rows, no message.
    progress(run, options.progress, "generating the system");
    clock = MPI_Wtime();
    if (run.triangle != nullptr) {
      drawTriangleRows(&run.triangle->block, run.b, options.seed);
    } else {
      drawSystemRows(run.A, run.b, run.sizeMatrix, run.first_line_for_proc[run.rank], options.seed);
      run.symmetric_block = true; // its diagonal part is a block of a symmetric matrix
    }
    times.generation = MPI_Wtime() - clock;
  }

  // Solve.
  progress(run, options.progress, "solving");
  const double rhsNorm = std::sqrt(double(summedDot(run.b, run.b, &run)));
  if (options.rtol >= 0.0) run.settings.stop_norm2 = (options.rtol * rhsNorm) * (options.rtol * rhsNorm);
  distributedSolve(&run);
  times.solve = run.time_proc_in_use;

  progress(run, options.progress, "checking |b - A x|");
  clock = MPI_Wtime();
  const double residual = trueResidual(&run);
  times.check = MPI_Wtime() - clock;

  // Output.
  if (!options.solutionPath.empty()) progress(run, options.progress, "writing the solution");
  clock = MPI_Wtime();
  status = rootsStatus(writeSolution(run, options), comm);
  times.output = MPI_Wtime() - clock;

  SolveResults results{};
  results.n = run.sizeMatrix;
  results.processes = run.nbProc;
  results.seed = options.seed;
  results.tolerance = options.tolerance;
  results.rtol = options.rtol;
  results.maxIterations = options.settings.max_iterations;
  results.dot = options.settings.dot;
  results.iterations = run.k;
  results.reason = run.reason;
  results.residualNorm2 = run.residual_norm2;
  results.rhsNorm = rhsNorm;
  results.trueResidual = residual;
  results.times.startup = maxOverProcesses(times.startup, comm);
  results.times.setup = maxOverProcesses(times.setup, comm);
  results.times.generation = maxOverProcesses(times.generation, comm);
  results.times.read = maxOverProcesses(times.read, comm);
  results.times.inputCheck = maxOverProcesses(times.inputCheck, comm);
  results.times.solve = maxOverProcesses(times.solve, comm);
  results.times.check = maxOverProcesses(times.check, comm);
  results.times.output = maxOverProcesses(times.output, comm);
  results.peakRssRoot = peakResidentBytes();
  results.peakRssMax = maxOverProcesses(results.peakRssRoot, comm);
  results.blockBytesMax =
      run.triangle != nullptr
          ? maxOverProcesses(triangleBytes(&run.triangle->block), comm)
          : int64_t(run.nb_line_for_proc[0]) * run.sizeMatrix * int64_t(sizeof(float));
  results.storage = storageName(options.storage);
  describeMpi(&results);
  results.kernels = kernelPath();
  if (status == EXIT_CONVERGED) results.solutionPath = options.solutionPath;
  results.knownSolutionError = -1.0;
  if (fromFile) {
    results.matrixPath = options.matrixPath;
    results.matrixFormat = inputFormatName(input.matrix.format);
    results.matrixConverted = inputConverted(input.matrix);
    results.rhsPath = options.rhsPath;
    results.rhsFormat = options.rhsPath.empty() ? "" : inputFormatName(input.rhs.format);
    results.rhsConverted = !options.rhsPath.empty() && inputConverted(input.rhs);
    results.symmetryChecked = input.symmetryChecked;
    if (options.rhsPath.empty()) {
      double largest = 0.0; // NaN (a breakdown) is kept: fmax would drop it
      for (int32_t i = 0; i < run.sizeMatrix; ++i) {
        const double error = std::fabs(double(run.x_tot->c[i]) - 1.0);
        if (!(error <= largest)) largest = error;
      }
      results.knownSolutionError = largest;
    }
  }

  if (rank == 0 && status == EXIT_CONVERGED) status = writeReport(results, options);
  if (status == EXIT_CONVERGED && run.reason != STOP_TOLERANCE) status = EXIT_NOT_CONVERGED;
  status = rootsStatus(status, comm);
  releaseRun(&run);
  unmapSolveInput(&input); // after the block, whose rows may lie in it
  return finish(status);
}
