// mpicg-solve: the conjugate-gradient solve at scale. Every process draws and
// holds only its own rows of the system mpicg draws for a seed, and the
// solve is mpicg's loop with the settings of the command line.
//
//   mpiexec -n P mpicg-solve --size N [--seed S] [--tolerance T] [--rtol R]
//       [--max-iterations K] [--dot exact|blocked] [--monitor] [--progress]
//       [--solution FILE] [--json FILE|-]
//   mpiexec -n P mpicg-solve --matrix FILE [--rhs FILE] [--no-symmetry-check] ...
//   either with [--storage full|triangle]
//   k right-hand sides at once: --rhs with an n x k array, or --rhs-count K
//   with --size (many_columns.h).
//
// Phases, as in mpicg, each a function below that main calls in turn:
// set-up (the command line, the outputs' names, the input files opened, the
// partition and the block), generation (each process its own rows, no
// exchange) or reading (each process its own rows of the user's files,
// checked), solve, check (|b - A x| in parallel), output (the solution, the
// report's figures collected, the report), teardown.
#include <strings.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "algebre.h"
#include "drawn_system.h"
#include "main.h"
#include "many_columns.h"
#include "matrix_market.h"
#include "memory_need.h"
#include "mpi_job.h"
#include "npy_file.h"
#include "output_file.h"
#include "output_names.h"
#include "precision_solve.h"
#include "quoted_text.h"
#include "preconditioner.h"
#include "preconditioning.h"
#include "run_report.h"
#include "signals.h"
#include "solve_input.h"
#include "solve_options.h"
#include "solve_report.h"
#include "triangle_input.h"
#include "triangle_partition.h"
#include "verdict.h"

// Exit statuses of mpicg-solve (the library's 1000 .. 1006 stay as they are).
constexpr int EXIT_CONVERGED = 0;
constexpr int EXIT_OUTPUT_FAILED = 1;
constexpr int EXIT_BAD_INPUT = 1; // --matrix or --rhs refused
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NOT_CONVERGED = 3;

// ---------------------------------------------------------------- the job
// What the phases of one run share, on every process.
struct SolveJob {
  MPI_Comm comm;
  int rank;
  int status;          // the status to end with so far, the same on every process
  double setupStarted; // MPI_Wtime when MPI had started
  SolveOptions options;
  uint32_t seed; // of the drawn system
  bool fromFile; // --matrix: the user's system
  SolveInput input;
  Run run;
  PhaseTimes times;                       // this process's
  PreconditionerSettings preconditioning; // from the command line
  Preconditioner preconditioner;          // set up on the block
  double rhsNorm;                         // |b|
  double trueResidual2;                   // |b - A x|^2 of the x written
  bool wide;                              // double or mixed precision: the block's system
  WideBlock block;                        // the system in double or mixed precision
  // k > 1 right-hand sides (--rhs of k columns, --rhs-count K): solved
  // together (many_columns.h); 1: the single solve above.
  int32_t rhsCount;
  VectorBlock *columns;      // this process's rows of them, m x k (single precision)
  VectorBlockD *wideColumns; // the same in double (double and mixed precision)
  BatchedSolve batch;
  BatchedSolveD batchDouble;
  BatchedSolveMixed batchMixed;
  std::vector<double> columnTrue2; // |b - A x|^2 of each x written
};

// The root's status, on every process.
static int rootsStatus(int status, MPI_Comm comm) {
  MPI_Bcast(&status, 1, MPI_INT, 0, comm);
  return status;
}

static void progress(const SolveJob &job, const char *text) {
  if (job.options.progress && job.rank == 0) std::fprintf(stderr, "mpicg-solve: %s\n", text);
}

// The drawn system's seed: --seed, or else the clock in seconds, as mpicg
// takes it: the root's, for every process draws its own rows of the one
// system. A file's system draws nothing.
static uint32_t drawingSeed(const SolveOptions &options, MPI_Comm comm) {
  if (options.seedGiven || !options.matrixPath.empty()) return options.seed;
  uint32_t seed = static_cast<uint32_t>(time(nullptr));
  MPI_Bcast(&seed, 1, MPI_UINT32_T, 0, comm);
  return seed;
}

// ---------------------------------------------------------------- set-up
static void startJob(SolveJob *job, int *argc, char ***argv) {
  const auto started = std::chrono::steady_clock::now();
  blockStopSignals();
  MPI_Init(argc, argv);
  abortJobOnFailedExit();
  installStopSignals();
  job->times.startup =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  job->setupStarted = MPI_Wtime();
  job->comm = MPI_COMM_WORLD;
  MPI_Comm_rank(job->comm, &job->rank);
  job->status = EXIT_CONVERGED;
}

// Every process reads the same command line; the root speaks. Help, the
// version and a usage error end the job here.
static bool readCommandLine(SolveJob *job, int argc, char **argv) {
  const ParseOutcome parsed = parseSolveOptions(argc, argv, &job->options);
  if (parsed.status == PARSE_RUN) {
    job->seed = drawingSeed(job->options, job->comm);
    job->fromFile = !job->options.matrixPath.empty();
    job->rhsCount = job->options.rhsCount;
    job->preconditioning = preconditionerSettings(job->options);
    return true;
  }
  int status = parsed.status == PARSE_ANSWERED ? EXIT_CONVERGED : EXIT_USAGE;
  if (job->rank == 0 && parsed.status == PARSE_ANSWERED) {
    std::string error;
    if (!writeStandardOutput(parsed.text, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      status = EXIT_OUTPUT_FAILED;
    }
  }
  if (job->rank == 0 && parsed.status == PARSE_USAGE_ERROR)
    std::fprintf(stderr, "%s\n", parsed.text.c_str());
  job->status = rootsStatus(status, job->comm);
  return false;
}

// An output that would replace an input or the other output (a usage
// error), and outputs that cannot be written, are found now, not after the
// solve; nothing under their names is touched before the run succeeds.
static bool checkOutputNames(SolveJob *job) {
  int status = EXIT_CONVERGED;
  if (job->rank == 0) {
    const NamesVerdict names = outputNamesVerdict(job->options);
    if (names.status != 0) std::fprintf(stderr, "%s\n", names.message.c_str());
    status = names.status == 2 ? EXIT_USAGE : names.status == 1 ? EXIT_OUTPUT_FAILED : status;
  }
  job->status = rootsStatus(status, job->comm);
  return job->status == EXIT_CONVERGED;
}

// The user's system: both files opened and their headers checked on every
// process, which gives n.
static bool openInput(SolveJob *job) {
  if (!job->fromFile) return true;
  std::string refused;
  if (openSolveInput(&job->input, job->options.matrixPath, job->options.rhsPath, job->comm,
                     &refused)) {
    job->rhsCount = job->input.rhsColumns;
    if (job->rhsCount > 1 && job->options.storage == STORAGE_TRIANGLE &&
        job->options.precision != PRECISION_SINGLE) {
      if (job->rank == 0)
        std::fprintf(stderr,
                     "mpicg-solve: --rhs '%s' holds %d right-hand sides with --storage triangle "
                     "and --precision %s: k right-hand sides with triangle storage are solved "
                     "together in single precision only\n",
                     shownName(job->options.rhsPath).c_str(), job->rhsCount,
                     precisionName(job->options.precision));
      job->status = EXIT_USAGE;
      return false;
    }
    return true;
  }
  if (job->rank == 0) std::fprintf(stderr, "mpicg-solve: %s\n", refused.c_str());
  job->status = EXIT_BAD_INPUT;
  return false;
}

// Triangle storage: the rows dealt anew by equal stored area.
static void dealTriangleRows(Run *run) {
  computeTrianglePartition(run->sizeMatrix, run->nbProc, run->nb_line_for_proc,
                           run->first_line_for_proc);
  run->nb_line_proc_in_use = run->nb_line_for_proc[run->rank];
}

// This process's triangle block (every value zero) and the exchange's buffers.
static void createTriangle(Run *run) {
  run->triangle = new TriangleRun;
  setUpTriangleRun(run->triangle, run->sizeMatrix, run->rank, run->nbProc, run->nb_line_for_proc,
                   run->first_line_for_proc, EXCHANGE_ALLTOALL);
}

// The partition, the block, the slice of b and x_tot (zero): all that the
// solve needs of the system (for a file, A as createInputMatrix makes it;
// with triangle storage no A, the triangle in its place). No full matrix
// and no full b anywhere. The run takes the command line's
// settings whole. A size past what a process may hold is refused from the
// sizes alone, before the block is allocated.
static bool createBlock(SolveJob *job) {
  Run *run = &job->run;
  const int32_t n = job->fromFile ? job->input.n : job->options.size;
  setUpRun(run, n, false, job->seed, job->comm);
  run->settings = job->options.settings;
  // A user's rows are dealt in whole blocks for block Jacobi, so that no
  // block straddles two processes; a drawn system keeps mpicg's partition
  // (the preconditioner then assembles each straddling block on each of its
  // holders: the same bits, more work).
  if (job->fromFile && job->preconditioning.kind == PRECONDITIONER_BLOCK_JACOBI) {
    computeBlockRowPartition(n, run->nbProc, job->preconditioning.block_size, run->nb_line_for_proc,
                             run->first_line_for_proc);
    run->nb_line_proc_in_use = run->nb_line_for_proc[run->rank];
  }
  const bool triangle = job->options.storage == STORAGE_TRIANGLE;
  if (triangle) dealTriangleRows(run);
  const InputFile &matrix = job->input.matrix;
  const bool coordinate =
      job->fromFile && matrix.format == INPUT_MATRIX_MARKET && matrix.mm.format == MM_COORDINATE;
  std::string tooLarge;
  MemoryNeed need = memoryNeed(*run, job->input.mapRows && !triangle, coordinate, job->rhsCount);
  // In double 8 bytes a value; in mixed precision a file is read into a
  // triangle of doubles and split into two of floats (16 at the peak).
  const int64_t elementBytes = job->options.precision == PRECISION_DOUBLE                   ? 8
                               : job->options.precision == PRECISION_MIXED && job->fromFile ? 16
                                                                                            : 4;
  if (triangle) // its rows from the diagonal on, with their gaps
    need.blockBytes = elementBytes * (triangleStoredValues(n, run->first_line_for_proc[run->rank],
                                                           run->nb_line_proc_in_use) +
                                      int64_t(TRIANGLE_ALIGN_COLUMNS) * run->nb_line_proc_in_use);
  if (job->options.precision != PRECISION_SINGLE && job->rhsCount > 1) {
    // The columns' vectors in double: at most twice their bytes in float.
    const int64_t k = job->rhsCount;
    need.otherBytes += k * (12 * int64_t(n) + 48 * int64_t(run->nb_line_proc_in_use));
    need.rowBytes += 48 * k;
  }
  if (!fitsInMemory(*run, need, &tooLarge)) {
    if (job->rank == 0) std::fprintf(stderr, "mpicg-solve: %s\n", tooLarge.c_str());
    job->status = EXIT_BAD_INPUT;
    return false;
  }
  const int32_t m = run->nb_line_proc_in_use;
  job->wide = job->options.precision != PRECISION_SINGLE;
  if (job->wide && triangle) {
    createWideTriangle(&job->block, job->options.precision, run);
  } else if (job->wide) {
    createWideBlock(&job->block, job->options.precision, run);
  } else {
    run->b = allocateVector(m);
    if (triangle)
      createTriangle(run);
    else
      run->A = job->fromFile ? createInputMatrix(job->input, run) : allocateMatrix(m, n);
    run->x_tot = allocateVector(n);
    fillVector(run->x_tot, 0.0f);
  }
  if (job->rhsCount > 1 && job->wide) {
    job->wideColumns = allocateVectorBlockD(m, job->rhsCount);
    job->input.wideColumns = job->wideColumns;
  } else if (job->rhsCount > 1) {
    job->columns = allocateVectorBlock(m, job->rhsCount);
    job->input.columns = job->columns;
  }
  job->times.setup = MPI_Wtime() - job->setupStarted;
  return true;
}

// ---------------------------------------------------------------- the system
// Each process its own rows: of the files, then checked; or drawn, with no
// message. Here alone the solve learns whether A is symmetric.
static bool readOrDrawSystem(SolveJob *job) {
  Run *run = &job->run;
  if (job->wide && !job->fromFile) {
    progress(*job, "generating the system");
    const double clock = MPI_Wtime();
    drawWideSystem(&job->block, run, job->seed);
    if (job->rhsCount > 1)
      drawRhsColumns(job->wideColumns, run->first_line_for_proc[run->rank], job->seed);
    job->times.generation = MPI_Wtime() - clock;
    return true;
  }
  if (job->fromFile) {
    progress(*job, "reading the system");
    std::string refused;
    const bool checkSymmetry = !job->options.noSymmetryCheck;
    const bool read = job->wide
                          ? readWideSystem(&job->block, &job->input, run, checkSymmetry, &refused)
                      : run->triangle != nullptr
                          ? readTriangleSolveInput(&job->input, run, checkSymmetry, &refused)
                          : readSolveInput(&job->input, run, checkSymmetry, &refused);
    closeSolveInput(&job->input);
    if (!read) {
      if (job->rank == 0) std::fprintf(stderr, "mpicg-solve: %s\n", refused.c_str());
      job->status = EXIT_BAD_INPUT;
      return false;
    }
    job->times.read = job->input.readSeconds;
    job->times.inputCheck = job->input.checkSeconds;
    if (job->wide) return true; // the symmetry set as the block was read
  } else {
    progress(*job, "generating the system");
    const double clock = MPI_Wtime();
    if (run->triangle != nullptr)
      drawTriangleRows(&run->triangle->block, run->b, job->seed);
    else
      drawSystemRows(run->A, run->b, run->sizeMatrix, run->first_line_for_proc[run->rank],
                     job->seed);
    if (job->rhsCount > 1)
      drawRhsColumns(job->columns, run->first_line_for_proc[run->rank], job->seed);
    job->times.generation = MPI_Wtime() - clock;
  }
  // The drawn matrix is symmetric; a user's where that was verified or its
  // file implies it.
  setMatrixSymmetry(run, !job->fromFile || job->input.symmetryChecked);
  return true;
}

// ---------------------------------------------------------------- preconditioner
// Collective: M on the block as it stands; a refusal (a block that is not
// positive definite, a diagonal that is not positive) is one agreed line.
static bool setUpPreconditioning(SolveJob *job) {
  Run *run = &job->run;
  progress(*job, "setting up the preconditioner");
  const double clock = MPI_Wtime();
  std::string refused;
  // In double the system's own, set up on A in double (mixed precision sets
  // up the float preconditioner on A_hi, the run's block, below).
  if (job->options.precision == PRECISION_DOUBLE) {
    const bool ready = setUpDoublePreconditioner(&job->block, job->preconditioning, *run, &refused);
    if (!ready && job->rank == 0) std::fprintf(stderr, "mpicg-solve: %s\n", refused.c_str());
    if (!ready) job->status = EXIT_BAD_INPUT;
    job->times.preconditioner = MPI_Wtime() - clock;
    return ready;
  }
  bool setUp = true;
  if (run->triangle != nullptr) {
    // Each stored row begins at its diagonal (pivoted Cholesky, which reads
    // rows whole, the command line refuses).
    const TriangleBlock &t = run->triangle->block;
    std::vector<const float *> upper(static_cast<size_t>(t.rows));
    for (int32_t k = 0; k < t.rows; ++k) upper[static_cast<size_t>(k)] = triangleRow(&t, k);
    setUp = setUpPreconditionerOnUpperRows(&job->preconditioner, job->preconditioning, upper.data(),
                                           t.first, t.rows, run->sizeMatrix, job->comm, &refused);
  } else {
    setUp = setUpPreconditioner(&job->preconditioner, job->preconditioning, run->A,
                                run->first_line_for_proc[run->rank], run->sizeMatrix, job->comm,
                                &refused);
  }
  if (!setUp) {
    if (job->rank == 0) std::fprintf(stderr, "mpicg-solve: %s\n", refused.c_str());
    job->status = EXIT_BAD_INPUT;
    return false;
  }
  if (job->preconditioning.kind != PRECONDITIONER_NONE) run->preconditioner = &job->preconditioner;
  job->times.preconditioner = MPI_Wtime() - clock;
  return true;
}

// ---------------------------------------------------------------- solve
// The loop, which judges by the true residual: |b| and --rtol's bound are
// formed there, in double (settings.rtol).
static void solveSystem(SolveJob *job) {
  Run *run = &job->run;
  progress(*job, "solving");
  if (job->rhsCount > 1) {
    const Precision precision = job->options.precision;
    if (precision == PRECISION_DOUBLE) {
      batchedSolve(&job->batchDouble, job->wideColumns, run, job->block.doubleSystem);
      job->times.solve = job->batchDouble.time_proc_in_use;
    } else if (precision == PRECISION_MIXED) {
      batchedSolve(&job->batchMixed, job->wideColumns, run, job->block.mixedSystem);
      job->times.solve = job->batchMixed.time_proc_in_use;
    } else {
      batchedSolve(&job->batch, job->columns, run);
      job->times.solve = job->batch.time_proc_in_use;
    }
    return;
  }
  if (job->wide) {
    solveWideSystem(&job->block, run);
    job->rhsNorm = std::sqrt(run->rhs_norm2);
    job->times.solve = run->time_proc_in_use;
    return;
  }
  distributedSolve(run);
  job->rhsNorm = std::sqrt(run->rhs_norm2);
  job->times.solve = run->time_proc_in_use;
}

// |b - A x| of the x written, each row's product formed in double
// (verdict/true_residual.h), summed exactly, rounded to double: the loop's last
// check where that was of this very x (at the user's scale, bit for bit),
// else formed here. Converged only where it meets the rule: the loop's check
// was on its own x, 2^e times this one, which can differ only where that x
// leaves the range of single precision.
static void checkResidual(SolveJob *job) {
  Run *run = &job->run;
  progress(*job, "checking |b - A x|");
  const double clock = MPI_Wtime();
  if (job->rhsCount > 1) {
    if (job->options.precision == PRECISION_DOUBLE)
      checkColumns(&job->batchDouble, run, &job->columnTrue2);
    else if (job->options.precision == PRECISION_MIXED)
      checkColumns(&job->batchMixed, run, &job->columnTrue2);
    else
      checkColumns(&job->batch, job->columns, run, &job->columnTrue2);
    job->times.check = MPI_Wtime() - clock;
    return;
  }
  if (job->wide) {
    job->trueResidual2 = wideTrueResidual2(&job->block, run);
    holdVerdictTo(run, job->trueResidual2);
  } else {
    job->trueResidual2 = writtenTrueResidual2(run);
  }
  job->times.check = MPI_Wtime() - clock;
}

// ---------------------------------------------------------------- output
// The root writes x as FILE.mtx, in any case (an n x 1 array, each value in
// the shortest form that reads back as the same float), or under any other
// name as .npy (float32, 1-D); in double and mixed precision in float64
// (wideSolutionBytes); k > 1 right-hand sides give the n x k array of their
// solutions.
static int writeSolutionFile(const SolveJob &job, const std::string &path) {
  const Run &run = job.run;
  if (path.empty() || run.rank != 0) return EXIT_CONVERGED;
  const bool matrixMarket =
      path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".mtx") == 0;
  const size_t n = static_cast<size_t>(run.sizeMatrix);
  std::string bytes;
  if (job.rhsCount > 1) {
    const Precision precision = job.options.precision;
    bytes =
        precision == PRECISION_DOUBLE  ? columnsSolutionBytes(job.batchDouble.x_tot, matrixMarket)
        : precision == PRECISION_MIXED ? columnsSolutionBytes(job.batchMixed.x_tot, matrixMarket)
                                       : columnsSolutionBytes(job.batch.x_tot, matrixMarket);
  } else if (job.wide) {
    bytes = wideSolutionBytes(job.block, path);
  } else if (matrixMarket) {
    bytes = formatMatrixMarketArrayHeader(run.sizeMatrix, 1);
    appendMatrixMarketValues(&bytes, run.x_tot->c, n);
  } else {
    // The data are the floats as they lie in memory: '<f4' on a little-endian machine.
    static_assert(std::endian::native == std::endian::little, "the .npy is written as '<f4'");
    bytes = formatNpyHeader({run.sizeMatrix});
    bytes.append(reinterpret_cast<const char *>(run.x_tot->c), n * sizeof(float));
  }
  std::string error;
  if (writeWholeFile(path, bytes, &error)) return EXIT_CONVERGED;
  std::fprintf(stderr, "%s\n", error.c_str());
  return EXIT_OUTPUT_FAILED;
}

static void writeSolution(SolveJob *job) {
  if (!job->options.solutionPath.empty()) progress(*job, "writing the solution");
  const double clock = MPI_Wtime();
  job->status = rootsStatus(writeSolutionFile(*job, job->options.solutionPath), job->comm);
  job->times.output = MPI_Wtime() - clock;
}

// Collective: the report's facts, the processes' figures gathered in one
// reduction (valid on the root).
static SolveResults collectReport(const SolveJob &job) {
  const Run &run = job.run;
  const SolveOptions &options = job.options;
  const bool inDouble = job.options.precision == PRECISION_DOUBLE;
  const bool batched = job.rhsCount > 1;
  RunFacts facts{};
  facts.times = job.times;
  facts.rhsNorm = job.rhsNorm;
  facts.trueResidual2 = job.trueResidual2;
  facts.reliableUpdates = wideUpdates(job.block);
  facts.blockBytes = job.wide ? wideBlockBytes(job.block, run)
                              : static_cast<int64_t>(run.nb_line_for_proc[0]) * run.sizeMatrix *
                                    static_cast<int64_t>(sizeof(float));
  facts.preconditioning = job.preconditioning;
  facts.rankUsed = inDouble ? job.block.preconditioner.rank_used : job.preconditioner.rank_used;
  facts.ridge = inDouble ? job.block.preconditioner.ridge : job.preconditioner.ridge;
  if (batched && options.precision == PRECISION_DOUBLE) {
    facts.columns = columnResults(job.batchDouble, job.columnTrue2);
    facts.products = job.batchDouble.products;
  } else if (batched && options.precision == PRECISION_MIXED) {
    facts.columns = columnResults(job.batchMixed, job.columnTrue2);
    facts.products = job.batchMixed.products;
  } else if (batched) {
    facts.columns = columnResults(job.batch, job.columnTrue2);
    facts.products = job.batch.products;
  }
  SolveResults results = collectRunResults(run, options, facts);
  results.seed = job.seed;
  if (options.storage == STORAGE_TRIANGLE) { // the largest triangle block, gaps included
    const int64_t bytes = (run.triangle != nullptr ? triangleBytes(&run.triangle->block) : 0) +
                          wideTriangleBytes(job.block);
    MPI_Reduce(&bytes, &results.blockBytesMax, 1, MPI_INT64_T, MPI_MAX, 0, job.comm);
  }
  if (job.status == EXIT_CONVERGED) results.solutionPath = options.solutionPath;
  const bool solutionKnown = job.fromFile && options.rhsPath.empty();
  if (solutionKnown)
    results.knownSolutionError =
        job.wide ? knownSolutionError(wideSolution(job.block)) : knownSolutionError(run.x_tot);
  if (job.fromFile) fileInputResults(&results, job.input, job.wide);
  return results;
}

static int writeReportText(const SolveResults &results, const SolveOptions &options) {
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

// The root writes the report, where the solution was written; then the
// verdict: a solve that did not converge ends with EXIT_NOT_CONVERGED.
static void writeReport(SolveJob *job, const SolveResults &results) {
  int status = job->status;
  if (job->rank == 0 && status == EXIT_CONVERGED) status = writeReportText(results, job->options);
  const Precision precision = job->options.precision;
  const bool converged = job->rhsCount == 1              ? job->run.reason == STOP_TOLERANCE
                         : precision == PRECISION_DOUBLE ? everyColumnConverged(job->batchDouble)
                         : precision == PRECISION_MIXED  ? everyColumnConverged(job->batchMixed)
                                                         : everyColumnConverged(job->batch);
  if (status == EXIT_CONVERGED && !converged) status = EXIT_NOT_CONVERGED;
  job->status = rootsStatus(status, job->comm);
}

// ---------------------------------------------------------------- teardown
// Whatever phase the job ended in: the run's objects, the input's mapping
// and files, in releaseSolveRun's order; every process ends with the status
// the root decided.
static int endJob(SolveJob *job) {
  releaseWideBlock(&job->block);
  releaseBatchedSolve(&job->batch);
  releaseBatchedSolve(&job->batchDouble);
  releaseBatchedSolve(&job->batchMixed);
  if (job->columns != nullptr) freeVectorBlock(job->columns);
  job->columns = nullptr;
  if (job->wideColumns != nullptr) freeVectorBlock(job->wideColumns);
  job->wideColumns = nullptr;
  releasePreconditioner(&job->preconditioner);
  releaseSolveRun(&job->run, &job->input);
  releaseStopSignals();
  finalizeMpi(job->status);
  return job->status;
}

// ---------------------------------------------------------------- entry
int main(int argc, char **argv) {
  SolveJob job{};
  startJob(&job, &argc, &argv);
  if (readCommandLine(&job, argc, argv) && checkOutputNames(&job) && openInput(&job) &&
      createBlock(&job) && readOrDrawSystem(&job) && setUpPreconditioning(&job)) {
    solveSystem(&job);
    checkResidual(&job);
    writeSolution(&job);
    writeReport(&job, collectReport(job));
  }
  return endJob(&job);
}
