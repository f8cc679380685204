// Solver benchmark: the driver's phases on a fixed system, timed phase by
// phase, beside a memory read probe run by the same processes.
//
//   mpiexec -n P bench_solver N [--reps R] [--warmup W] [--seed S] [--row-product]
//                             [--csv | --csv-header]
//
// --row-product: the solve's products by prod_mat_vec_p, as on a block not
// known to be symmetric, in place of the symmetric walk, for comparison.
//
// Method (as STREAM reports it): W warm-up repetitions (default 1) are run
// and discarded, then R (default 5). In each repetition every phase starts
// from an MPI_Barrier and is timed with MPI_Wtime on every rank; the phase's
// time is the maximum over the ranks. Median, minimum and maximum over the R
// repetitions are printed. The seed is fixed, so every repetition solves the
// same system in the same number of iterations.
//
// Phases: generation (objects and the root's draws), distribution (rows and
// the scatter of b), solve (the first, right after the distribution, as the
// program makes it), solve_warm (the same solve again from x = 0 on the same
// distributed system, with the solve's vectors made anew), report (the
// root's full report written to
// /dev/null: standard output is pointed there, and this program's own
// results go to the original standard output).
//
// Byte model: the solve reads the whole matrix once per matrix-vector
// product, n^2 * 4 bytes, and makes one product for the first residual and
// one per loop pass; the vectors (a few n floats) are noise beside it. The
// read probe streams a buffer of each rank's block size, made of separate
// rows like the block, on all ranks at once, as many passes as the solve
// makes products, once row after row and once sixteen rows at a time; the
// faster of the two is the bandwidth limit. The fraction of the limit is
// taken in each repetition from its own solve and probe passes, and the
// median of those fractions is reported. Both read from memory when the
// blocks together are several times the 32 MiB last-level cache (n = 8000
// is 256 MB); smaller systems partly stay in the cache, for both alike.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <mpi.h>

#include "algebre.h"
#include "kernel_path.h"
#include "main.h"
#include "mathObject.h"
#include "read_probe.h"

namespace {

enum Phase {
  GENERATION,
  DISTRIBUTION,
  SOLVE,
  SOLVE_WARM,
  REPORT,
  PROBE_ROWS,
  PROBE_ROWS16,
  PHASE_COUNT
};
const char *const PHASE_NAMES[PHASE_COUNT] = {"generation", "distribution", "solve",
                                              "solve_warm", "report",       "probe_rows",
                                              "probe_rows16"};

struct Options {
  int32_t n;
  int reps;
  int warmup;
  uint32_t seed;
  bool csv;
  bool csvHeader;
  bool rowProduct; // the solve's products by the row product even on the symmetric block
};

struct Summary {
  double median;
  double min;
  double max;
};

// What every repetition must agree on, and the times of the kept ones.
struct Results {
  int32_t k;        // iterations reported by the solve
  int32_t passes;   // loop passes: k + 1 when it converged, else the cap
  int32_t products; // matrix-vector products: passes + the first residual's
  std::vector<double> seconds[PHASE_COUNT];
};

} // namespace

static void usage() {
  std::fprintf(stderr,
               "usage: mpiexec -n P bench_solver N [--reps R] [--warmup W] [--seed S] "
               "[--row-product] [--csv | --csv-header]\n");
  std::exit(2);
}

static Options readOptions(int argc, char **argv) {
  Options options{0, 5, 1, 12345u, false, false, false};
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--reps") == 0 && hasValue) {
      options.reps = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--warmup") == 0 && hasValue) {
      options.warmup = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--seed") == 0 && hasValue) {
      options.seed = (uint32_t)std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--csv") == 0) {
      options.csv = true;
    } else if (std::strcmp(argv[i], "--csv-header") == 0) {
      options.csvHeader = true;
    } else if (std::strcmp(argv[i], "--row-product") == 0) {
      options.rowProduct = true;
    } else if (argv[i][0] != '-' && options.n == 0) {
      options.n = std::atoi(argv[i]);
    } else {
      usage();
    }
  }
  if (!options.csvHeader && (options.n <= 0 || options.reps < 1 || options.warmup < 0)) usage();
  return options;
}

// ---------------------------------------------------------------- timing
static double startPhase(MPI_Comm comm) {
  MPI_Barrier(comm);
  return MPI_Wtime();
}

// The phase's time: the slowest rank's.
static double endPhase(double start, MPI_Comm comm) {
  const double local = MPI_Wtime() - start;
  double slowest = 0.0;
  MPI_Allreduce(&local, &slowest, 1, MPI_DOUBLE, MPI_MAX, comm);
  return slowest;
}

static Summary summarize(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t count = values.size();
  const double median =
      count % 2 == 1 ? values[count / 2] : 0.5 * (values[count / 2 - 1] + values[count / 2]);
  return Summary{median, values.front(), values.back()};
}

// ---------------------------------------------------------------- probe
// A buffer of this rank's block size, rows allocated one by one as the
// block's are, every element written once so that its pages are present.
static Matrix *allocateProbeBlock(int32_t rows, int32_t width) {
  Matrix *block = allocateMatrix(rows, width);
  for (int32_t i = 0; i < rows; ++i) std::fill(block->c[i], block->c[i] + width, 1.0f);
  return block;
}

static volatile float probeSink;

static double timeProbe(const Matrix *block, int32_t passes, bool sixteenRows, MPI_Comm comm) {
  const double start = startPhase(comm);
  float sum = 0.0f;
  for (int32_t pass = 0; pass < passes; ++pass)
    sum += sixteenRows ? readProbeRows16(block) : readProbeRows(block);
  probeSink = sum;
  return endPhase(start, comm);
}

// The vectors distributedSolve makes, given back so that it can run again.
static void releaseSolveVectors(Run *run) {
  for (Vector **v : {&run->r, &run->p, &run->p_tot, &run->Ax, &run->x}) {
    freeVector(*v);
    *v = nullptr;
  }
}

// ---------------------------------------------------------------- one repetition
// The driver's phases in the program's order, each timed; the run's objects
// are released before the probe passes.
static void runOnce(const Options &options, const Matrix *probeBlock, MPI_Comm comm,
                    double seconds[PHASE_COUNT], int32_t *k, int32_t *products) {
  Run run;
  setUpRun(&run, options.n, false, options.seed, comm);

  double start = startPhase(comm);
  createSystemObjects(&run);
  generateSystem(&run);
  if (options.rowProduct) run.symmetric_block = false;
  seconds[GENERATION] = endPhase(start, comm);

  start = startPhase(comm);
  distributeSystem(&run);
  seconds[DISTRIBUTION] = endPhase(start, comm);

  start = startPhase(comm);
  distributedSolve(&run);
  seconds[SOLVE] = endPhase(start, comm);

  releaseSolveVectors(&run);
  fillVector(run.x_tot, 0.0f);
  start = startPhase(comm);
  distributedSolve(&run);
  seconds[SOLVE_WARM] = endPhase(start, comm);

  start = startPhase(comm);
  printReport(&run);
  flushOutput();
  seconds[REPORT] = endPhase(start, comm);

  *k = run.k;
  const int32_t passes = run.k < MAX_ITERATION_MAIN ? run.k + 1 : run.k;
  *products = passes + 1;
  releaseRun(&run);

  seconds[PROBE_ROWS] = timeProbe(probeBlock, *products, false, comm);
  seconds[PROBE_ROWS16] = timeProbe(probeBlock, *products, true, comm);
}

// ---------------------------------------------------------------- output
static void printCsvHeader(FILE *out) {
  std::fprintf(out, "n,procs,seed,reps,warmup,kernels,k,passes,products");
  for (const char *name : PHASE_NAMES) std::fprintf(out, ",%s_med,%s_min,%s_max", name, name, name);
  std::fprintf(out,
               ",s_per_product,s_per_pass,bytes_per_product,solve_GBps,probe_GBps,"
               "fraction_of_probe,bound_ratio_per_product,bound_ratio_per_pass,"
               "warm_s_per_product,product\n");
}

static void printResults(FILE *out, const Options &options, int nbProc, const Results &results) {
  Summary summary[PHASE_COUNT];
  for (int phase = 0; phase < PHASE_COUNT; ++phase)
    summary[phase] = summarize(results.seconds[phase]);

  const double n = options.n;
  const double bytesPerProduct = n * n * 4.0;
  const double solve = summary[SOLVE].median;
  const double probe = std::min(summary[PROBE_ROWS].median, summary[PROBE_ROWS16].median);
  const double solveRate = results.products * bytesPerProduct / solve;
  const double probeRate = results.products * bytesPerProduct / probe;
  const double perProduct = solve / results.products;
  const double perPass = solve / results.passes;
  // The fraction of the limit from each repetition's own pair (its solve and
  // the probe passes right after it), then the median: drift of a shared
  // machine between repetitions then cancels in the pair.
  std::vector<double> pairFractions;
  for (std::size_t rep = 0; rep < results.seconds[SOLVE].size(); ++rep)
    pairFractions.push_back(
        std::min(results.seconds[PROBE_ROWS][rep], results.seconds[PROBE_ROWS16][rep]) /
        results.seconds[SOLVE][rep]);
  const double fraction = summarize(pairFractions).median;
  const double perProductBound = 1.0 / fraction; // solve time over the probe's, per product
  const double perPassBound = perProductBound * results.products / results.passes;

  if (options.csv) {
    std::fprintf(out, "%d,%d,%u,%d,%d,%s,%d,%d,%d", options.n, nbProc, options.seed, options.reps,
                 options.warmup, kernelPath(), results.k, results.passes, results.products);
    for (const Summary &s : summary) std::fprintf(out, ",%.6f,%.6f,%.6f", s.median, s.min, s.max);
    std::fprintf(out, ",%.6g,%.6g,%.0f,%.4f,%.4f,%.4f,%.4f,%.4f,%.6g,%s\n", perProduct, perPass,
                 bytesPerProduct, solveRate * 1e-9, probeRate * 1e-9, fraction, perProductBound,
                 perPassBound, summary[SOLVE_WARM].median / results.products,
                 options.rowProduct ? "rows" : "symmetric");
    return;
  }

  std::fprintf(out, "bench_solver: n = %d on %d process%s, seed %u, kernels %s, %s product\n",
               options.n, nbProc, nbProc == 1 ? "" : "es", options.seed, kernelPath(),
               options.rowProduct ? "row" : "symmetric");
  std::fprintf(out,
               "method: %d repetition%s after %d warm-up discarded; each phase timed with "
               "MPI_Wtime from an MPI_Barrier,\n        the maximum over ranks; median, min and "
               "max over the repetitions\n",
               options.reps, options.reps == 1 ? "" : "s", options.warmup);
  std::fprintf(out, "%-34s %12s %12s %12s\n", "phase", "median s", "min s", "max s");
  const char *const labels[PHASE_COUNT] = {"generation",
                                           "distribution",
                                           "solve",
                                           "solve again (warm)",
                                           "report (into /dev/null)",
                                           "read probe, row after row",
                                           "read probe, 16 rows at a time"};
  for (int phase = 0; phase < PHASE_COUNT; ++phase)
    std::fprintf(out, "%-34s %12.6f %12.6f %12.6f\n", labels[phase], summary[phase].median,
                 summary[phase].min, summary[phase].max);
  std::fprintf(out,
               "iterations: %d reported, %d loop passes, %d matrix-vector products (the first "
               "residual's included)\n",
               results.k, results.passes, results.products);
  std::fprintf(out, "byte model: n^2*4 = %.0f bytes per product\n", bytesPerProduct);
  std::fprintf(out, "solve: %.6f s per product, %.6f s per loop pass, %.2f GB/s\n", perProduct,
               perPass, solveRate * 1e-9);
  std::fprintf(out, "solve again (warm): %.6f s per product\n",
               summary[SOLVE_WARM].median / results.products);
  std::fprintf(out,
               "read probe: %.2f GB/s aggregate (%d passes over separate-row blocks, all ranks "
               "at once, the faster probe)\n",
               probeRate * 1e-9, results.products);
  std::fprintf(out,
               "solve at %.1f %% of the probe (median of the repetitions' probe/solve pairs): "
               "%.3fx the bandwidth\n        bound per product, %.3fx per loop pass\n",
               100.0 * fraction, perProductBound, perPassBound);
}

// ---------------------------------------------------------------- entry
int main(int argc, char **argv) {
  const Options options = readOptions(argc, argv);
  if (options.csvHeader) {
    printCsvHeader(stdout);
    return 0;
  }
  MPI_Init(&argc, &argv);
  const MPI_Comm comm = MPI_COMM_WORLD;
  int rank = 0;
  int nbProc = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &nbProc);

  // The driver's output goes to /dev/null; the results to the original
  // standard output, which only the root writes.
  std::fflush(stdout);
  FILE *out = fdopen(dup(STDOUT_FILENO), "w");
  const int devNull = open("/dev/null", O_WRONLY);
  if (out == nullptr || devNull < 0 || dup2(devNull, STDOUT_FILENO) < 0) {
    std::perror("bench_solver: redirecting standard output");
    MPI_Abort(comm, 1);
  }
  close(devNull);

  std::vector<int32_t> counts(nbProc), firsts(nbProc);
  computeRowPartition(options.n, nbProc, counts.data(), firsts.data());
  Matrix *probeBlock = allocateProbeBlock(counts[rank], options.n);

  Results results{};
  for (int rep = 0; rep < options.warmup + options.reps; ++rep) {
    double seconds[PHASE_COUNT];
    int32_t k = 0;
    int32_t products = 0;
    runOnce(options, probeBlock, comm, seconds, &k, &products);
    if (rep == 0) {
      results.k = k;
      results.products = products;
      results.passes = products - 1;
    } else if (k != results.k) {
      if (rank == 0) std::fprintf(stderr, "bench_solver: repetitions disagree on k\n");
      MPI_Abort(comm, 1);
    }
    if (rep < options.warmup) continue;
    for (int phase = 0; phase < PHASE_COUNT; ++phase)
      results.seconds[phase].push_back(seconds[phase]);
  }

  if (rank == 0) printResults(out, options, nbProc, results);
  std::fclose(out);
  freeMatrix(probeBlock);
  MPI_Finalize();
  return 0;
}
