// The direct peer of mpicg-solve: a single-precision Cholesky solve with
// LAPACK's spotrf and spotrs from OpenBLAS, in one process with T threads,
// on the same system (the drawn system of a seed, as mpicg-solve draws it).
//
//   peer_cholesky N THREADS [--reps R] [--warmup W] [--seed S] [--csv | --csv-header]
//
// Each repetition allocates the n x n array, draws the system into it
// (generation), factors A = L L^T (spotrf) and solves L L^T x = b (spotrs);
// the time to solution is the sum of the three, set-up (allocation)
// included. W warm-up repetitions (default 1) are discarded; medians,
// minima and maxima of the R kept ones (default 3) are printed. After the
// last repetition |b - A x| is recomputed from the system drawn again row
// block by row block, not timed. The system is symmetric, so its rows are
// its columns: the row-major array is handed to LAPACK's column-major
// routines as it is. spotrf refuses a matrix that is not positive definite
// (info > 0): about a quarter of the drawn systems are not (row 0 keeps its
// drawn diagonal); the script uses a seed whose systems are.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "algebre.h"
#include "drawn_system.h"
#include "mathObject.h"

extern "C" {
void openblas_set_num_threads(int num_threads);
void spotrf_(const char *uplo, const int *n, float *a, const int *lda, int *info);
void spotrs_(const char *uplo, const int *n, const int *nrhs, const float *a, const int *lda,
             float *b, const int *ldb, int *info);
}

namespace {

struct Options {
  int32_t n;
  int threads;
  int reps;
  int warmup;
  uint32_t seed;
  bool csv;
  bool csvHeader;
};

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

using Clock = std::chrono::steady_clock;
double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

enum Phase { SETUP, GENERATION, FACTOR, SOLVE, TOTAL, PHASES };
const char *const PHASE_NAMES[PHASES] = {"setup", "generation", "factor", "solve", "total"};

struct Repetition {
  double seconds[PHASES];
  int info;
};

// One solve from nothing: x is left in `x` (n floats).
Repetition solveOnce(const Options &o, std::vector<float> &x) {
  Repetition r{};
  const int n = o.n;
  auto start = Clock::now();
  const auto begin = start;
  void *raw = nullptr;
  if (posix_memalign(&raw, 64, std::size_t(n) * std::size_t(n) * sizeof(float)) != 0) {
    std::fprintf(stderr, "peer_cholesky: cannot allocate the %d x %d matrix\n", n, n);
    std::exit(1);
  }
  std::unique_ptr<float, FreeDeleter> a(static_cast<float *>(raw));
  // A matrix record whose rows are the array's rows, for the generator.
  std::vector<float *> rows(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) rows[std::size_t(i)] = a.get() + std::size_t(i) * std::size_t(n);
  Matrix whole{n, n, rows.data()};
  Vector b{n, x.data(), 0};
  r.seconds[SETUP] = since(start);

  start = Clock::now();
  drawSystemRows(&whole, &b, n, 0, o.seed); // b into x: spotrs overwrites it with x
  r.seconds[GENERATION] = since(start);

  start = Clock::now();
  spotrf_("L", &n, a.get(), &n, &r.info);
  r.seconds[FACTOR] = since(start);

  start = Clock::now();
  const int one = 1;
  int info = 0;
  if (r.info == 0) spotrs_("L", &n, &one, a.get(), &n, x.data(), &n, &info);
  r.seconds[SOLVE] = since(start);
  r.seconds[TOTAL] = since(begin);
  return r;
}

// |b - A x| with the system drawn again 256 rows at a time.
double trueResidual(const Options &o, const std::vector<float> &x) {
  const int32_t n = o.n;
  const int32_t rowsPerBlock = 256;
  Vector xv{n, const_cast<float *>(x.data()), 0};
  double sum = 0.0;
  for (int32_t first = 0; first < n; first += rowsPerBlock) {
    const int32_t m = std::min(rowsPerBlock, n - first);
    Matrix *block = allocateMatrix(m, n);
    Vector *b = allocateVector(m);
    Vector *Ax = allocateVector(m);
    drawSystemRows(block, b, n, first, o.seed);
    prod_mat_vec_p(Ax, block, &xv, 0, m);
    for (int32_t i = 0; i < m; ++i) {
      const double d = double(b->c[i]) - double(Ax->c[i]);
      sum += d * d;
    }
    freeMatrix(block);
    freeVector(b);
    freeVector(Ax);
  }
  return std::sqrt(sum);
}

struct Summary {
  double median;
  double min;
  double max;
};

Summary summarize(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t count = values.size();
  const double median =
      count % 2 == 1 ? values[count / 2] : 0.5 * (values[count / 2 - 1] + values[count / 2]);
  return Summary{median, values.front(), values.back()};
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: peer_cholesky N THREADS [--reps R] [--warmup W] [--seed S] "
                       "[--csv | --csv-header]\n");
  std::exit(2);
}

Options readOptions(int argc, char **argv) {
  Options options{0, 0, 3, 1, 53u, false, false};
  int positional = 0;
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
    } else if (argv[i][0] != '-' && positional == 0) {
      options.n = std::atoi(argv[i]);
      ++positional;
    } else if (argv[i][0] != '-' && positional == 1) {
      options.threads = std::atoi(argv[i]);
      ++positional;
    } else {
      usage();
    }
  }
  if (!options.csvHeader &&
      (options.n <= 0 || options.threads <= 0 || options.reps < 1 || options.warmup < 0))
    usage();
  return options;
}

} // namespace

int main(int argc, char **argv) {
  const Options o = readOptions(argc, argv);
  if (o.csvHeader) {
    std::printf("n,threads,seed,reps,warmup,info,true_residual");
    for (const char *name : PHASE_NAMES) std::printf(",%s_med,%s_min,%s_max", name, name, name);
    std::printf("\n");
    return 0;
  }
  openblas_set_num_threads(o.threads);
  std::vector<float> x(std::size_t(o.n));
  std::vector<double> seconds[PHASES];
  int info = 0;
  for (int rep = 0; rep < o.warmup + o.reps; ++rep) {
    const Repetition r = solveOnce(o, x);
    info = r.info;
    if (info != 0) break;
    if (rep < o.warmup) continue;
    for (int p = 0; p < PHASES; ++p) seconds[p].push_back(r.seconds[p]);
  }
  if (info != 0) {
    std::fprintf(stderr, "peer_cholesky: spotrf: the system of seed %u is not positive definite "
                         "(info %d)\n", o.seed, info);
    return 3;
  }
  const double residual = trueResidual(o, x);
  if (o.csv) {
    std::printf("%d,%d,%u,%d,%d,%d,%.6g", o.n, o.threads, o.seed, o.reps, o.warmup, info, residual);
    for (int p = 0; p < PHASES; ++p) {
      const Summary s = summarize(seconds[p]);
      std::printf(",%.6f,%.6f,%.6f", s.median, s.min, s.max);
    }
    std::printf("\n");
    return 0;
  }
  std::printf("peer_cholesky: n = %d, %d thread%s, seed %u; %d repetition%s after %d warm-up\n",
              o.n, o.threads, o.threads == 1 ? "" : "s", o.seed, o.reps, o.reps == 1 ? "" : "s",
              o.warmup);
  for (int p = 0; p < PHASES; ++p) {
    const Summary s = summarize(seconds[p]);
    std::printf("%-10s median %.6f s (min %.6f, max %.6f)\n", PHASE_NAMES[p], s.median, s.min, s.max);
  }
  std::printf("|b - A x| = %.6g\n", residual);
  return 0;
}
