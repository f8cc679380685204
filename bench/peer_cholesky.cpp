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
#include "repetitions.h"

extern "C" {
void openblas_set_num_threads(int num_threads);
void spotrf_(const char *uplo, const int *n, float *a, const int *lda, int *info);
void spotrs_(const char *uplo, const int *n, const int *nrhs, const float *a, const int *lda,
             float *b, const int *ldb, int *info);
}

namespace {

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
Repetition solveOnce(const PeerOptions &o, std::vector<float> &x) {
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
  drawSystemRows(&whole, &b, n, 0, o.run.seed); // b into x: spotrs overwrites it with x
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
double trueResidual(const PeerOptions &o, const std::vector<float> &x) {
  const int32_t n = o.n;
  const int32_t rowsPerBlock = 256;
  Vector xv{n, const_cast<float *>(x.data()), 0};
  double sum = 0.0;
  for (int32_t first = 0; first < n; first += rowsPerBlock) {
    const int32_t m = std::min(rowsPerBlock, n - first);
    Matrix *block = allocateMatrix(m, n);
    Vector *b = allocateVector(m);
    Vector *Ax = allocateVector(m);
    drawSystemRows(block, b, n, first, o.run.seed);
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

} // namespace

int main(int argc, char **argv) {
  const PeerOptions o = readPeerOptions(
      argc, argv, Repetitions{3, 1, 53u, false, false},
      "usage: peer_cholesky N THREADS [--reps R] [--warmup W] [--seed S] [--csv | --csv-header]\n");
  if (o.run.csvHeader) {
    std::printf("n,threads,seed,reps,warmup,info,true_residual");
    for (const char *name : PHASE_NAMES) std::printf(",%s_med,%s_min,%s_max", name, name, name);
    std::printf("\n");
    return 0;
  }
  openblas_set_num_threads(o.threads);
  std::vector<float> x(std::size_t(o.n));
  std::vector<double> seconds[PHASES];
  int info = 0;
  for (int rep = 0; rep < o.run.warmup + o.run.reps; ++rep) {
    const Repetition r = solveOnce(o, x);
    info = r.info;
    if (info != 0) break;
    if (rep < o.run.warmup) continue;
    for (int p = 0; p < PHASES; ++p) seconds[p].push_back(r.seconds[p]);
  }
  if (info != 0) {
    std::fprintf(stderr,
                 "peer_cholesky: spotrf: the system of seed %u is not positive definite "
                 "(info %d)\n",
                 o.run.seed, info);
    return 3;
  }
  const double residual = trueResidual(o, x);
  if (o.run.csv) {
    std::printf("%d,%d,%u,%d,%d,%d,%.6g", o.n, o.threads, o.run.seed, o.run.reps, o.run.warmup,
                info, residual);
    for (int p = 0; p < PHASES; ++p) {
      const Summary s = summarize(seconds[p]);
      std::printf(",%.6f,%.6f,%.6f", s.median, s.min, s.max);
    }
    std::printf("\n");
    return 0;
  }
  std::printf("peer_cholesky: n = %d, %d thread%s, seed %u; %d repetition%s after %d warm-up\n",
              o.n, o.threads, o.threads == 1 ? "" : "s", o.run.seed, o.run.reps,
              o.run.reps == 1 ? "" : "s", o.run.warmup);
  for (int p = 0; p < PHASES; ++p) {
    const Summary s = summarize(seconds[p]);
    std::printf("%-10s median %.6f s (min %.6f, max %.6f)\n", PHASE_NAMES[p], s.median, s.min,
                s.max);
  }
  std::printf("|b - A x| = %.6g\n", residual);
  return 0;
}
