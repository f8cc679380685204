// Per product, full storage beside triangle storage, on the drawn system of
// mpicg-solve, with the read probe of the same processes: the product as the
// solve runs it (blockProduct: the row product or the symmetric walk for
// full storage; the triangle product and its exchange for triangle storage),
// repeated K times between two barriers, the slowest process's time divided
// by K. R repetitions (after W discarded), median, minimum and maximum.
//
//   mpiexec -n P bench_storage N [--products K] [--reps R] [--warmup W] [--seed S]
//       [--exchange alltoall|reduce-scatter|point-to-point] [--phases] [--csv | --csv-header]
//
// --phases: the triangle's product taken apart, in the same repetitions:
// the kernel alone on every process (the slowest process's time and the
// fastest's), and the exchange alone (its messages and additions after a
// barrier). The rest of a product is the wait for the slowest kernel.
//
// The read probe streams, on every process at once, a buffer of separately
// allocated rows of n / P rows of n floats (16 rows at a time with prefetch,
// the fastest probe of bench_solver); its aggregate rate gives the full read
// bound, n^2 * 4 bytes at that rate, and the half bound, half of it. Each
// repetition runs the probe and then both storages' products, and each
// product's ratio to the full bound is taken against its own repetition's
// probe (the median of these ratios is printed).
#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drawn_system.h"
#include "main.h"
#include "read_probe.h"
#include "repetitions.h"
#include "triangle_partition.h"
#include "triangle_product.h"

namespace {

const char *const USAGE =
    "usage: bench_storage N [--products K] [--reps R] [--warmup W] [--seed S] "
    "[--exchange alltoall|reduce-scatter|point-to-point] [--phases] [--csv | --csv-header]\n";

double startPhase(MPI_Comm comm) {
  MPI_Barrier(comm);
  return MPI_Wtime();
}

double endPhase(double start, MPI_Comm comm) {
  const double local = MPI_Wtime() - start;
  double slowest = 0.0;
  MPI_Allreduce(&local, &slowest, 1, MPI_DOUBLE, MPI_MAX, comm);
  return slowest;
}

volatile float sink;

// A buffer of this process's full block size (n / P rows of n floats, rows
// allocated one by one), every element written once.
Matrix *allocateProbeBlock(int32_t n, int32_t procs, int32_t rank) {
  std::vector<int32_t> count(static_cast<std::size_t>(procs));
  std::vector<int32_t> first(static_cast<std::size_t>(procs));
  computeRowPartition(n, procs, count.data(), first.data());
  Matrix *block = allocateMatrix(count[std::size_t(rank)], n);
  for (int32_t i = 0; i < block->height; ++i) std::fill(block->c[i], block->c[i] + n, 1.0f);
  return block;
}

// The aggregate read rate of one probe pass over every process's block at
// once (enough passes for about a second of reading at 2 GB/s), bytes per second.
double probeRate(const Matrix *block, int32_t n, MPI_Comm comm) {
  const int passes = std::max(1, int(2e9 / (4.0 * n * n)));
  const double start = startPhase(comm);
  float sum = 0;
  for (int pass = 0; pass < passes; ++pass) sum += readProbeRows16Prefetch(block);
  sink = sum;
  return passes * 4.0 * n * n / endPhase(start, comm);
}

struct Options {
  int32_t n = 0;
  int32_t products = 0; // 0: about 2 GB read per repetition
  TriangleExchange exchange = EXCHANGE_ALLTOALL;
  bool phases = false;
  Repetitions run{5, 1, 12345u, false, false};
};

// Seconds per product over K products.
double timeProducts(Run *run, const Vector *x, Vector *Ax, int32_t products) {
  const double start = startPhase(run->comm);
  for (int32_t k = 0; k < products; ++k) blockProduct(Ax, x, run);
  return endPhase(start, run->comm) / products;
}

// The triangle kernel alone, K times, on this process: seconds per product
// (returned), the slowest process's into *slowest and the fastest's into
// *fastest.
double timeKernel(Run *run, const Vector *x, int32_t products, double *slowest, double *fastest) {
  TriangleRun *t = run->triangle;
  Vector partial{};
  partial.c = t->partial.data() + (t->exchange == EXCHANGE_REDUCE_SCATTER ? t->block.first : 0);
  partial.size = t->block.n - t->block.first;
  MPI_Barrier(run->comm);
  const double start = MPI_Wtime();
  for (int32_t k = 0; k < products; ++k) prod_triangle_vec_p(&partial, &t->block, x);
  const double local = (MPI_Wtime() - start) / products;
  MPI_Allreduce(&local, slowest, 1, MPI_DOUBLE, MPI_MAX, run->comm);
  MPI_Allreduce(&local, fastest, 1, MPI_DOUBLE, MPI_MIN, run->comm);
  return local;
}

// The exchange alone (triangleExchangeSums on the kernel's last output), K
// times, each after a barrier: seconds per product, the slowest process's.
double timeExchange(Run *run, Vector *Ax, int32_t products) {
  double total = 0.0;
  for (int32_t k = 0; k < products; ++k) {
    const double start = startPhase(run->comm);
    triangleExchangeSums(Ax, run->triangle, run->comm);
    total += endPhase(start, run->comm);
  }
  return total / products;
}

// The drawn system in the storage asked for.
void setUpStorage(Run *run, bool triangle, const Options &options, MPI_Comm comm) {
  const int32_t n = options.n;
  setUpRun(run, n, false, options.run.seed, comm);
  if (triangle) {
    computeTrianglePartition(n, run->nbProc, run->nb_line_for_proc, run->first_line_for_proc);
    run->nb_line_proc_in_use = run->nb_line_for_proc[run->rank];
    run->b = allocateVector(std::max(run->nb_line_proc_in_use, 1));
    run->triangle = new TriangleRun;
    setUpTriangleRun(run->triangle, n, run->rank, run->nbProc, run->nb_line_for_proc,
                     run->first_line_for_proc, options.exchange);
    drawTriangleRows(&run->triangle->block, run->b, options.run.seed);
  } else {
    const int32_t m = run->nb_line_proc_in_use;
    run->b = allocateVector(std::max(m, 1));
    run->A = allocateMatrix(m, n);
    drawSystemRows(run->A, run->b, n, run->first_line_for_proc[run->rank], options.run.seed);
    run->symmetric_block = true;
  }
}

} // namespace

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  const MPI_Comm comm = MPI_COMM_WORLD;
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (readRepetitionWord(argc, argv, i, options.run)) continue;
    if (std::strcmp(argv[i], "--products") == 0 && i + 1 < argc) {
      options.products = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--exchange") == 0 && i + 1 < argc) {
      ++i;
      if (std::strcmp(argv[i], "reduce-scatter") == 0)
        options.exchange = EXCHANGE_REDUCE_SCATTER;
      else if (std::strcmp(argv[i], "point-to-point") == 0)
        options.exchange = EXCHANGE_POINT_TO_POINT;
      else if (std::strcmp(argv[i], "alltoall") != 0)
        exitWithUsage(USAGE);
    } else if (std::strcmp(argv[i], "--phases") == 0) {
      options.phases = true;
    } else if (argv[i][0] != '-' && options.n == 0) {
      options.n = std::atoi(argv[i]);
    } else {
      exitWithUsage(USAGE);
    }
  }
  int rank = 0, procs = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &procs);
  if (options.run.csvHeader) {
    if (rank == 0)
      std::printf(
          "n,procs,storage,exchange,s_per_product_med,min,max,probe_GBps,full_bound_s,"
          "half_bound_s,ratio_full_bound\n");
    MPI_Finalize();
    return 0;
  }
  if (options.n <= 0 || !repetitionsValid(options.run)) exitWithUsage(USAGE);
  const int32_t n = options.n;
  Matrix *probe = allocateProbeBlock(n, procs, rank);
  Run runs[2];
  setUpStorage(&runs[0], false, options, comm);
  setUpStorage(&runs[1], true, options, comm);
  Vector *x = allocateVector(n);
  seedRandom(7); // the same vector on every process
  initProbVector(x, 1);
  Vector *Ax =
      allocateVector(std::max(runs[0].nb_line_proc_in_use, runs[1].nb_line_proc_in_use) + 1);
  const int32_t products =
      options.products > 0 ? options.products : std::max(4, int(2e9 / (2.0 * n * n)));
  // Each repetition: the probe, then each storage's products; each time set
  // against the probe of its own repetition, so that a shared machine's drift
  // cancels in the ratio.
  std::vector<double> rates, seconds[2], ratios[2], kernelSlowest, kernelFastest, exchange,
      kernelOwn;
  for (int rep = 0; rep < options.run.warmup + options.run.reps; ++rep) {
    const double rate = probeRate(probe, n, comm);
    for (int s = 0; s < 2; ++s) {
      const double t = timeProducts(&runs[s], x, Ax, products);
      if (rep < options.run.warmup) continue;
      seconds[s].push_back(t);
      ratios[s].push_back(t / (4.0 * n * n / rate));
    }
    if (options.phases) {
      double slowest = 0.0, fastest = 0.0;
      const double own = timeKernel(&runs[1], x, products, &slowest, &fastest);
      const double e = timeExchange(&runs[1], Ax, std::min(products, 200));
      if (rep >= options.run.warmup) {
        kernelSlowest.push_back(slowest);
        kernelFastest.push_back(fastest);
        exchange.push_back(e);
        kernelOwn.push_back(own);
      }
    }
    if (rep >= options.run.warmup) rates.push_back(rate);
  }
  const double rate = summarize(rates).median;
  const double fullBound = 4.0 * n * n / rate;
  for (int s = 0; s < 2; ++s) {
    const Summary t = summarize(seconds[s]);
    const double ratio = summarize(ratios[s]).median;
    const char *storage = s == 0 ? "full" : "triangle";
    const char *exchange = s == 0                                        ? "-"
                           : options.exchange == EXCHANGE_ALLTOALL       ? "alltoall"
                           : options.exchange == EXCHANGE_REDUCE_SCATTER ? "reduce-scatter"
                                                                         : "point-to-point";
    if (rank != 0) continue;
    if (options.run.csv)
      std::printf("%d,%d,%s,%s,%.6e,%.6e,%.6e,%.2f,%.6e,%.6e,%.3f\n", n, procs, storage, exchange,
                  t.median, t.min, t.max, rate * 1e-9, fullBound, fullBound / 2, ratio);
    else
      std::printf(
          "n %d P %d %-8s: %.3f ms per product (min %.3f, max %.3f); probe %.1f GB/s, "
          "full bound %.3f ms, half %.3f ms: %.2f of the full bound\n",
          n, procs, storage, t.median * 1e3, t.min * 1e3, t.max * 1e3, rate * 1e-9, fullBound * 1e3,
          fullBound * 0.5e3, ratio);
  }
  if (options.phases) {
    const double own = summarize(kernelOwn).median;
    std::vector<double> each(std::size_t(procs), 0.0);
    MPI_Gather(&own, 1, MPI_DOUBLE, each.data(), 1, MPI_DOUBLE, 0, comm);
    if (rank == 0) {
      std::printf(
          "n %d P %d triangle phases: kernel %.3f ms slowest process, %.3f ms fastest; "
          "exchange %.3f ms; each rank's kernel (ms):",
          n, procs, summarize(kernelSlowest).median * 1e3, summarize(kernelFastest).median * 1e3,
          summarize(exchange).median * 1e3);
      for (double t : each) std::printf(" %.3f", t * 1e3);
      std::printf("\n");
    }
  }
  std::fflush(stdout);
  freeVector(Ax);
  freeVector(x);
  releaseRun(&runs[0]);
  releaseRun(&runs[1]);
  freeMatrix(probe);
  MPI_Finalize();
  return 0;
}
