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
// Byte model: the solve makes one matrix-vector product for the first
// residual and one per loop pass, and each product reads what its kernel
// reads: the whole block (n^2 * 4 bytes over all ranks) by the row product;
// by the symmetric walk the block less the lower triangle of its diagonal
// part, m*(n - m) + m*(m + 1)/2 floats on a rank of m rows (about half the
// matrix on one process). The vectors (a few n floats) are noise beside it.
// The read probe streams a buffer of each rank's block size, made of
// separate rows like the block, on all ranks at once, as many passes as the
// solve makes products, three ways: row after row, sixteen rows at a time,
// and sixteen rows with the products' software prefetch; the fastest gives
// the rate, and the bound is the products' bytes at that rate. The fraction
// of the bound is taken in each repetition from its own solve and probe
// passes, and the median of those fractions is reported. Both read from
// memory when the blocks together are several times the 32 MiB last-level
// cache (n = 8000 is 256 MB); smaller systems partly stay in the cache, for
// both alike.
//
// Self-checks, as STREAM validates its arrays and states its clock: the x of
// every timed solve is checked, |b - Ax| over all rows in double against
// the tolerance plus the rounding drift of the iterations, and the second
// solve's x must be the first's bit for bit; a failed check is printed and
// the program exits with status 1. The clock's resolution is measured and
// printed beside the number of its steps the shortest timed phase spans.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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
#include "repetitions.h"

namespace {

enum Phase {
  GENERATION,
  DISTRIBUTION,
  SOLVE,
  SOLVE_WARM,
  REPORT,
  PROBE_ROWS,
  PROBE_ROWS16,
  PROBE_ROWS16_PREFETCH,
  PHASE_COUNT
};
const char *const PHASE_NAMES[PHASE_COUNT] = {
    "generation", "distribution", "solve",        "solve_warm",
    "report",     "probe_rows",   "probe_rows16", "probe_rows16_prefetch"};

struct Options {
  int32_t n;
  Repetitions run;
  bool rowProduct; // the solve's products by the row product even on the symmetric block
};

// What every repetition must agree on, and the times of the kept ones.
struct Results {
  int32_t k;        // iterations reported by the solve
  int32_t passes;   // loop passes: k + 1 when it converged, else the cap
  int32_t products; // matrix-vector products: passes + the first residual's
  std::vector<double> seconds[PHASE_COUNT];
  double worstResidual; // the largest |b - Ax| of the timed solves
  double residualBound; // what a converged solve may leave
  bool residualsHold;   // every timed solve within the bound
  bool repeatsAgree;    // the second solve's x equal to the first's, bit for bit
  bool symmetric;       // the products took the symmetric walk
  double productBytes;  // bytes one product reads, all ranks together
  double probeBytes;    // bytes one probe pass reads, all ranks together
  double clockStep;     // the clock's measured resolution, seconds
};

} // namespace

static Options readOptions(int argc, char **argv) {
  const char *const usageLine =
      "usage: mpiexec -n P bench_solver N [--reps R] [--warmup W] "
      "[--seed S] [--row-product] [--csv | --csv-header]\n";
  Options options{0, Repetitions{5, 1, 12345u, false, false}, false};
  for (int i = 1; i < argc; ++i) {
    if (readRepetitionWord(argc, argv, i, options.run)) continue;
    if (std::strcmp(argv[i], "--row-product") == 0)
      options.rowProduct = true;
    else if (argv[i][0] != '-' && options.n == 0)
      options.n = std::atoi(argv[i]);
    else
      exitWithUsage(usageLine);
  }
  if (!options.run.csvHeader && (options.n <= 0 || !repetitionsValid(options.run)))
    exitWithUsage(usageLine);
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

// ---------------------------------------------------------------- probe
// A buffer of this rank's block size, rows allocated one by one as the
// block's are, every element written once so that its pages are present.
static Matrix *allocateProbeBlock(int32_t rows, int32_t width) {
  Matrix *block = allocateMatrix(rows, width);
  for (int32_t i = 0; i < rows; ++i) std::fill(block->c[i], block->c[i] + width, 1.0f);
  return block;
}

static volatile float probeSink;

static double timeProbe(const Matrix *block, int32_t passes, Phase probe, MPI_Comm comm) {
  const double start = startPhase(comm);
  float sum = 0.0f;
  for (int32_t pass = 0; pass < passes; ++pass) {
    if (probe == PROBE_ROWS)
      sum += readProbeRows(block);
    else if (probe == PROBE_ROWS16)
      sum += readProbeRows16(block);
    else
      sum += readProbeRows16Prefetch(block);
  }
  probeSink = sum;
  return endPhase(start, comm);
}

// Floats one product reads on a process of `rows` rows: the whole block, or
// by the symmetric walk the block less the diagonal part's lower triangle.
static double floatsPerProduct(double rows, double n, bool symmetric) {
  return symmetric ? rows * (n - rows) + rows * (rows + 1) / 2 : rows * n;
}

// ---------------------------------------------------------------- checks
// The smallest step of MPI_Wtime seen between two readings, as STREAM
// measures its clock: the least of 20 observed steps.
static double clockResolution() {
  double least = 1.0;
  for (int sample = 0; sample < 20; ++sample) {
    const double t0 = MPI_Wtime();
    double t1 = MPI_Wtime();
    while (t1 <= t0) t1 = MPI_Wtime();
    least = std::min(least, t1 - t0);
  }
  return least;
}

// |b - Ax| over all rows of the distributed system in double, and the bound
// a converged solve keeps to: its recurrence stopped below sqrt(epsilon),
// and the true residual of the x it left strays from that by the rounding
// of (k + 2) products and updates of n terms each, relative to |A||x|.
struct ResidualCheck {
  double residual;
  double bound;
};

static ResidualCheck checkResidual(const Run *run) {
  const int32_t n = run->sizeMatrix;
  double sums[2] = {0.0, 0.0}; // squared residual, squared magnitude of |A||x|
  for (int32_t i = 0; i < run->nb_line_proc_in_use; ++i) {
    const float *row = run->A->c[i];
    double ax = 0.0;
    double magnitude = 0.0;
    for (int32_t j = 0; j < n; ++j) {
      ax += double(row[j]) * double(run->x_tot->c[j]);
      magnitude += std::fabs(double(row[j]) * double(run->x_tot->c[j]));
    }
    sums[0] += (double(run->b->c[i]) - ax) * (double(run->b->c[i]) - ax);
    sums[1] += magnitude * magnitude;
  }
  double total[2];
  MPI_Allreduce(sums, total, 2, MPI_DOUBLE, MPI_SUM, run->comm);
  const double drift = (run->k + 2.0) * n * 0x1p-24 * std::sqrt(total[1]);
  return ResidualCheck{std::sqrt(total[0]), std::sqrt(double(run->settings.epsilon)) + drift};
}

static bool everywhere(bool holds, MPI_Comm comm) {
  int local = holds ? 1 : 0;
  int all = 0;
  MPI_Allreduce(&local, &all, 1, MPI_INT, MPI_MIN, comm);
  return all == 1;
}

// The vectors distributedSolve makes, given back so that it can run again.
static void releaseSolveVectors(Run *run) {
  for (Vector **v : {&run->r, &run->p, &run->p_tot, &run->Ax, &run->x}) {
    freeVector(*v);
    *v = nullptr;
  }
}

// ---------------------------------------------------------------- one repetition
// What one repetition found beside its times.
struct Repetition {
  int32_t k;
  int32_t products;
  bool symmetric;      // the products took the symmetric walk
  ResidualCheck check; // of the first solve's x
  bool repeatAgrees;   // the second solve's x is the first's
};

// The driver's phases in the program's order, each timed; the checks run
// between the timed phases; the run's objects are released before the
// probe passes.
static Repetition runOnce(const Options &options, const Matrix *probeBlock, MPI_Comm comm,
                          double seconds[PHASE_COUNT]) {
  Repetition found{};
  Run run;
  setUpRun(&run, options.n, false, options.run.seed, comm);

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
  found.check = checkResidual(&run);
  const std::vector<float> first(run.x_tot->c, run.x_tot->c + run.x_tot->size);

  releaseSolveVectors(&run);
  fillVector(run.x_tot, 0.0f);
  start = startPhase(comm);
  distributedSolve(&run);
  seconds[SOLVE_WARM] = endPhase(start, comm);
  found.repeatAgrees = everywhere(
      first.empty() || std::memcmp(first.data(), run.x_tot->c, first.size() * sizeof(float)) == 0,
      comm);

  start = startPhase(comm);
  printReport(&run);
  flushOutput();
  seconds[REPORT] = endPhase(start, comm);

  found.k = run.k;
  const int32_t passes = run.k < MAX_ITERATION_MAIN ? run.k + 1 : run.k;
  found.products = passes + 1;
  // The walk runs where the driver finds that it pays, else the row product.
  found.symmetric = run.symmetric_block && symmetricWalkPays(run.sizeMatrix, run.nbProc);
  releaseRun(&run);

  for (Phase probe : {PROBE_ROWS, PROBE_ROWS16, PROBE_ROWS16_PREFETCH})
    seconds[probe] = timeProbe(probeBlock, found.products, probe, comm);
  return found;
}

// ---------------------------------------------------------------- output
static void printCsvHeader(FILE *out) {
  std::fprintf(out, "n,procs,seed,reps,warmup,kernels,k,passes,products");
  for (const char *name : PHASE_NAMES) std::fprintf(out, ",%s_med,%s_min,%s_max", name, name, name);
  std::fprintf(out,
               ",s_per_product,s_per_pass,bytes_per_product,solve_GBps,probe_GBps,"
               "fraction_of_probe,bound_ratio_per_product,bound_ratio_per_pass,"
               "warm_s_per_product,product,residual,residual_bound,clock_s\n");
}

static void printResults(FILE *out, const Options &options, int nbProc, const Results &results) {
  Summary summary[PHASE_COUNT];
  for (int phase = 0; phase < PHASE_COUNT; ++phase)
    summary[phase] = summarize(results.seconds[phase]);

  const double bytesPerProduct = results.productBytes;
  const double solve = summary[SOLVE].median;
  const double probe = std::min({summary[PROBE_ROWS].median, summary[PROBE_ROWS16].median,
                                 summary[PROBE_ROWS16_PREFETCH].median});
  const double solveRate = results.products * bytesPerProduct / solve;
  const double probeRate = results.products * results.probeBytes / probe;
  const double perProduct = solve / results.products;
  const double perPass = solve / results.passes;
  // The fraction of the limit from each repetition's own pair (its solve and
  // the probe passes right after it), then the median: drift of a shared
  // machine between repetitions then cancels in the pair. The bound is the
  // products' bytes at the fastest probe's rate.
  std::vector<double> pairFractions;
  for (std::size_t rep = 0; rep < results.seconds[SOLVE].size(); ++rep) {
    const double fastest =
        std::min({results.seconds[PROBE_ROWS][rep], results.seconds[PROBE_ROWS16][rep],
                  results.seconds[PROBE_ROWS16_PREFETCH][rep]});
    pairFractions.push_back(fastest * (bytesPerProduct / results.probeBytes) /
                            results.seconds[SOLVE][rep]);
  }
  const double fraction = summarize(pairFractions).median;
  const double perProductBound = 1.0 / fraction; // solve time over the probe's, per product
  const double perPassBound = perProductBound * results.products / results.passes;

  if (options.run.csv) {
    std::fprintf(out, "%d,%d,%u,%d,%d,%s,%d,%d,%d", options.n, nbProc, options.run.seed,
                 options.run.reps, options.run.warmup, kernelPath(), results.k, results.passes,
                 results.products);
    for (const Summary &s : summary) std::fprintf(out, ",%.6f,%.6f,%.6f", s.median, s.min, s.max);
    std::fprintf(out, ",%.6g,%.6g,%.0f,%.4f,%.4f,%.4f,%.4f,%.4f,%.6g,%s,%.4g,%.4g,%.3g\n",
                 perProduct, perPass, bytesPerProduct, solveRate * 1e-9, probeRate * 1e-9, fraction,
                 perProductBound, perPassBound, summary[SOLVE_WARM].median / results.products,
                 results.symmetric ? "symmetric" : "rows", results.worstResidual,
                 results.residualBound, results.clockStep);
    return;
  }

  std::fprintf(out, "bench_solver: n = %d on %d process%s, seed %u, kernels %s, %s product\n",
               options.n, nbProc, nbProc == 1 ? "" : "es", options.run.seed, kernelPath(),
               results.symmetric ? "symmetric" : "row");
  std::fprintf(out,
               "method: %d repetition%s after %d warm-up discarded; each phase timed with "
               "MPI_Wtime from an MPI_Barrier,\n        the maximum over ranks; median, min and "
               "max over the repetitions\n",
               options.run.reps, options.run.reps == 1 ? "" : "s", options.run.warmup);
  std::fprintf(out, "%-34s %12s %12s %12s\n", "phase", "median s", "min s", "max s");
  const char *const labels[PHASE_COUNT] = {"generation",
                                           "distribution",
                                           "solve",
                                           "solve again (warm)",
                                           "report (into /dev/null)",
                                           "read probe, row after row",
                                           "read probe, 16 rows at a time",
                                           "read probe, 16 rows, prefetch"};
  for (int phase = 0; phase < PHASE_COUNT; ++phase)
    std::fprintf(out, "%-34s %12.6f %12.6f %12.6f\n", labels[phase], summary[phase].median,
                 summary[phase].min, summary[phase].max);
  std::fprintf(out,
               "iterations: %d reported, %d loop passes, %d matrix-vector products (the first "
               "residual's included)\n",
               results.k, results.passes, results.products);
  std::fprintf(out, "byte model: %.0f bytes per product (%s), %.0f per probe pass (n^2*4)\n",
               bytesPerProduct,
               results.symmetric ? "the diagonal blocks' lower triangles not read" : "n^2*4",
               results.probeBytes);
  std::fprintf(out, "solve: %.6f s per product, %.6f s per loop pass, %.2f GB/s\n", perProduct,
               perPass, solveRate * 1e-9);
  std::fprintf(out, "solve again (warm): %.6f s per product\n",
               summary[SOLVE_WARM].median / results.products);
  std::fprintf(out,
               "read probe: %.2f GB/s aggregate (%d passes over separate-row blocks, all ranks "
               "at once, the fastest probe)\n",
               probeRate * 1e-9, results.products);
  std::fprintf(out,
               "solve at %.1f %% of the probe (median of the repetitions' probe/solve pairs): "
               "%.3fx the bandwidth\n        bound per product, %.3fx per loop pass\n",
               100.0 * fraction, perProductBound, perPassBound);
  std::fprintf(out,
               "check: |b - Ax| of the timed x at most %.3g over all rows, bound %.3g (tolerance "
               "plus rounding drift): %s;\n       the second solve's x %s the first's\n",
               results.worstResidual, results.residualBound,
               results.residualsHold ? "verified" : "FAILED",
               results.repeatsAgree ? "equals" : "DIFFERS FROM");
  // STREAM asks for at least 20 clock steps per timed test.
  const double shortest =
      std::min({summary[SOLVE].min, summary[SOLVE_WARM].min, summary[PROBE_ROWS].min,
                summary[PROBE_ROWS16].min, summary[PROBE_ROWS16_PREFETCH].min});
  std::fprintf(out,
               "clock: MPI_Wtime in steps of %.3g s (MPI_Wtick %.3g s); the shortest solve or "
               "probe took %.0f steps%s\n",
               results.clockStep, MPI_Wtick(), shortest / results.clockStep,
               shortest < 20 * results.clockStep ? ": too few, take a larger n" : "");
}

// ---------------------------------------------------------------- entry
int main(int argc, char **argv) {
  const Options options = readOptions(argc, argv);
  if (options.run.csvHeader) {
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
  results.residualsHold = true;
  results.repeatsAgree = true;
  results.clockStep = clockResolution();
  for (int rep = 0; rep < options.run.warmup + options.run.reps; ++rep) {
    double seconds[PHASE_COUNT];
    const Repetition found = runOnce(options, probeBlock, comm, seconds);
    if (rep == 0) {
      results.k = found.k;
      results.products = found.products;
      results.passes = found.products - 1;
      results.symmetric = found.symmetric;
      results.residualBound = found.check.bound;
    } else if (found.k != results.k) {
      if (rank == 0) std::fprintf(stderr, "bench_solver: repetitions disagree on k\n");
      MPI_Abort(comm, 1);
    }
    // Every repetition's solves are checked, the warm-up's included.
    const bool converged = found.k < MAX_ITERATION_MAIN;
    results.worstResidual = std::max(results.worstResidual, found.check.residual);
    results.residualBound = std::max(results.residualBound, found.check.bound);
    if (!converged || !(found.check.residual <= found.check.bound)) results.residualsHold = false;
    if (!found.repeatAgrees) results.repeatsAgree = false;
    if (rep < options.run.warmup) continue;
    for (int phase = 0; phase < PHASE_COUNT; ++phase)
      results.seconds[phase].push_back(seconds[phase]);
  }
  for (int32_t r = 0; r < nbProc; ++r) {
    results.productBytes += 4.0 * floatsPerProduct(counts[r], options.n, results.symmetric);
    results.probeBytes += 4.0 * double(counts[r]) * options.n;
  }

  const bool verified = results.residualsHold && results.repeatsAgree;
  if (rank == 0) {
    printResults(out, options, nbProc, results);
    if (!verified)
      std::fprintf(stderr,
                   "bench_solver: the timed solve's result did not verify (|b - Ax| %.3g, bound "
                   "%.3g, k %d%s)\n",
                   results.worstResidual, results.residualBound, results.k,
                   results.repeatsAgree ? "" : ", the second solve's x differs");
  }
  std::fclose(out);
  freeMatrix(probeBlock);
  MPI_Finalize();
  return verified ? 0 : 1;
}
