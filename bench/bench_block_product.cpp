// The k-column row product beside the single products, per call, on the
// rows each process holds in a solve of n equations on P processes.
//
//   mpiexec -n P bench_block_product N [--ks 1,2,4,8,16] [--reps R] [--warmup W]
//                                      [--seed S] [--csv | --csv-header]
//
// Every process holds its rows of the drawn system of seed S (drawSystemRows,
// as mpicg-solve draws them) and a block of k vectors of awkward values. One
// repetition times, each from an MPI_Barrier and as the maximum over the
// processes: the single row product (prod_mat_vec_p), the single symmetric
// walk (prod_sym_mat_vec_p, which the solve takes on one or two processes
// and beyond the last-level cache), then for each k prod_mat_block_p and its
// symmetric walk prod_sym_mat_block_p. The
// cases alternate within a repetition, so that the machine's moods fall on
// all of them alike; W repetitions (default 1) are discarded, then R
// (default 7) kept; medians (min, max) are printed, and each k's time over
// the symmetric walk's (the single product the solve takes) and per column.
// The bits of every column are checked against the single row product once.
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algebre.h"
#include "block_product.h"
#include "drawn_system.h"
#include "kernel_path.h"
#include "main.h"
#include "repetitions.h"
#include "vector_block.h"

namespace {

constexpr const char *USAGE =
    "usage: mpiexec -n P bench_block_product N [--ks 1,2,4,8,16] [--reps R] [--warmup W] "
    "[--seed S] [--csv | --csv-header]\n";

std::vector<int32_t> readCounts(const char *text) {
  std::vector<int32_t> ks;
  for (const char *c = text; *c != '\0';) {
    char *end = nullptr;
    const long k = std::strtol(c, &end, 10);
    if (end == c || k < 1 || k > 1024) exitWithUsage(USAGE);
    ks.push_back(static_cast<int32_t>(k));
    c = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') exitWithUsage(USAGE);
  }
  if (ks.empty()) exitWithUsage(USAGE);
  return ks;
}

double timed(MPI_Comm comm, auto &&call) {
  MPI_Barrier(comm);
  const double start = MPI_Wtime();
  call();
  double seconds = MPI_Wtime() - start;
  MPI_Allreduce(MPI_IN_PLACE, &seconds, 1, MPI_DOUBLE, MPI_MAX, comm);
  return seconds;
}

} // namespace

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  MPI_Comm comm = MPI_COMM_WORLD;
  int rank = 0, procs = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &procs);
  Repetitions run{7, 1, 12345, false, false};
  std::vector<int32_t> ks = {1, 2, 4, 8, 16};
  int32_t n = 0;
  for (int i = 1; i < argc; ++i) {
    if (readRepetitionWord(argc, argv, i, run)) continue;
    if (std::strcmp(argv[i], "--ks") == 0 && i + 1 < argc) {
      ks = readCounts(argv[++i]);
    } else if (argv[i][0] != '-' && n == 0) {
      n = std::atoi(argv[i]);
    } else {
      exitWithUsage(USAGE);
    }
  }
  if (run.csvHeader) {
    if (rank == 0)
      std::printf(
          "n,procs,k,product_s,walk_s,single_row_s,single_sym_s,walk_over_sym,per_column_over_"
          "sym\n");
    MPI_Finalize();
    return 0;
  }
  if (n <= 0 || !repetitionsValid(run)) exitWithUsage(USAGE);

  std::vector<int32_t> counts(procs), firsts(procs);
  computeRowPartition(n, procs, counts.data(), firsts.data());
  const int32_t m = counts[rank], first = firsts[rank];
  Matrix *A = allocateMatrix(m, n);
  Vector *b = allocateVector(m);
  drawSystemRows(A, b, n, first, run.seed);
  seedRandom(run.seed + 1);
  std::vector<VectorBlock *> X, Y;
  for (int32_t k : ks) {
    X.push_back(allocateVectorBlock(n, k));
    Y.push_back(allocateVectorBlock(m, k));
    for (int32_t q = 0; q < n * k; ++q) X.back()->c[q] = randomValue(2) - 1.0f;
  }
  Vector *x = allocateVector(n);
  Vector *y = allocateVector(m);
  for (int32_t j = 0; j < n; ++j) x->c[j] = X.back()->c[int64_t(j) * ks.back()];

  // Every column once against the single row product.
  int wrong = 0;
  for (std::size_t s = 0; s < ks.size(); ++s) {
    prod_mat_block_p(Y[s], A, X[s], 0, m);
    for (int32_t c = 0; c < ks[s]; ++c) {
      for (int32_t j = 0; j < n; ++j) x->c[j] = X[s]->c[int64_t(j) * ks[s] + c];
      prod_mat_vec_p(y, A, x, 0, m);
      for (int32_t i = 0; i < m; ++i)
        if (std::memcmp(&y->c[i], &Y[s]->c[int64_t(i) * ks[s] + c], sizeof(float)) != 0) {
          ++wrong;
          break;
        }
    }
  }
  MPI_Allreduce(MPI_IN_PLACE, &wrong, 1, MPI_INT, MPI_SUM, comm);
  if (wrong != 0) {
    if (rank == 0)
      std::fprintf(stderr, "bench_block_product: %d columns differ from their single product\n",
                   wrong);
    MPI_Abort(comm, 1);
  }

  std::vector<double> rowTimes, symTimes;
  std::vector<std::vector<double>> blockTimes(ks.size()), walkTimes(ks.size());
  for (int rep = 0; rep < run.warmup + run.reps; ++rep) {
    const bool kept = rep >= run.warmup;
    const double tr = timed(comm, [&] { prod_mat_vec_p(y, A, x, 0, m); });
    const double ts = timed(comm, [&] { prod_sym_mat_vec_p(y, A, x, 0, m, first); });
    if (kept) {
      rowTimes.push_back(tr);
      symTimes.push_back(ts);
    }
    for (std::size_t s = 0; s < ks.size(); ++s) {
      const double tb = timed(comm, [&] { prod_mat_block_p(Y[s], A, X[s], 0, m); });
      const double tw = timed(comm, [&] { prod_sym_mat_block_p(Y[s], A, X[s], 0, m, first); });
      if (kept) {
        blockTimes[s].push_back(tb);
        walkTimes[s].push_back(tw);
      }
    }
  }
  if (rank == 0) {
    const Summary row = summarize(rowTimes), sym = summarize(symTimes);
    if (!run.csv) {
      std::printf("n %d, %d processes, %s kernels, %d repetitions kept (medians, min-max)\n", n,
                  procs, kernelPath(), run.reps);
      std::printf("single row product   %9.3f ms (%.3f-%.3f)\n", row.median * 1e3, row.min * 1e3,
                  row.max * 1e3);
      std::printf("single symmetric walk %8.3f ms (%.3f-%.3f)\n", sym.median * 1e3, sym.min * 1e3,
                  sym.max * 1e3);
    }
    for (std::size_t s = 0; s < ks.size(); ++s) {
      const Summary t = summarize(blockTimes[s]), w = summarize(walkTimes[s]);
      if (run.csv)
        std::printf("%d,%d,%d,%.6f,%.6f,%.6f,%.6f,%.3f,%.3f\n", n, procs, ks[s], t.median, w.median,
                    row.median, sym.median, w.median / sym.median, w.median / sym.median / ks[s]);
      else
        std::printf(
            "k %2d block product  %9.3f ms (%.3f-%.3f), walk %9.3f ms (%.3f-%.3f): the "
            "walk %.2fx the single walk, %.3fx per column\n",
            ks[s], t.median * 1e3, t.min * 1e3, t.max * 1e3, w.median * 1e3, w.min * 1e3,
            w.max * 1e3, w.median / sym.median, w.median / sym.median / ks[s]);
    }
  }
  for (std::size_t s = 0; s < ks.size(); ++s) {
    freeVectorBlock(X[s]);
    freeVectorBlock(Y[s]);
  }
  freeVector(x);
  freeVector(y);
  freeVector(b);
  freeMatrix(A);
  MPI_Finalize();
  return 0;
}
