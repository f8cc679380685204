// The double-precision peer: the conjugate-gradient loop of peer_sgemv_cg in
// double, on OpenBLAS's cblas_dgemv (or, with --symmetric, cblas_dsymv on
// the upper triangle, which reads half the matrix) and its level-1 routines,
// in one process with T threads, on the drawn system widened exactly to
// double.
//
//   peer_dgemv_cg N THREADS [--symmetric] [--reps R] [--warmup W] [--seed S]
//                 [--csv | --csv-header]
//
// Timed as peer_sgemv_cg times its loop: in every repetition the system is
// drawn afresh (the driver's generator and seed) into a newly allocated
// row-major n x n array of doubles, then solved twice from x = 0, the first
// solve right after this set-up and a warm repeat on the same data; W
// warm-up repetitions are discarded, and the median, minimum and maximum
// over the R kept ones printed, per solve and per product. The stopping
// rule is peer_sgemv_cg's: squared residual norm below 0.0001, at most 100
// counted iterations; one product for the first residual and one per pass.
#include <cblas.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "mathObject.h"
#include "repetitions.h"

extern "C" void openblas_set_num_threads(int num_threads);

namespace {

constexpr double EPSILON = 0.0001;
constexpr int32_t MAX_ITERATION = 100;

struct FreeDeleter {
  void operator()(double *p) const { std::free(p); }
};
using DoubleArray = std::unique_ptr<double[], FreeDeleter>;

// An array of count doubles on a cache line; its pages are not touched here.
DoubleArray allocateArray(std::size_t count) {
  void *p = nullptr;
  if (posix_memalign(&p, 64, count * sizeof(double)) != 0) {
    std::fprintf(stderr, "peer_dgemv_cg: cannot allocate %zu doubles\n", count);
    std::exit(1);
  }
  return DoubleArray(static_cast<double *>(p));
}

struct System {
  int32_t n;
  DoubleArray A; // row-major, lda = n
  DoubleArray b;
};

// The driver's system for `seed`, drawn by the library's generator in float
// and widened element by element (exactly) into one array.
System drawSystem(int32_t n, uint32_t seed) {
  System s{n, allocateArray(std::size_t(n) * n), allocateArray(n)};
  seedRandom(seed);
  Vector *b = allocateVector(n);
  Matrix *A = allocateMatrix(n, n);
  initProbVector(b, 1);
  initProbMatrixSymetric(A, 1);
  for (int32_t i = 1; i < n; ++i) A->c[i][i] = A->c[i][i] + (float)n;
  for (int32_t i = 0; i < n; ++i) {
    double *row = s.A.get() + std::size_t(i) * n;
    for (int32_t j = 0; j < n; ++j) row[j] = A->c[i][j];
    s.b[i] = b->c[i];
  }
  freeMatrix(A);
  freeVector(b);
  return s;
}

struct Solve {
  int32_t k;
  int32_t products;
  double seconds;
};

void product(const System &s, bool symmetric, const double *v, double *Av) {
  const int32_t n = s.n;
  if (symmetric)
    cblas_dsymv(CblasRowMajor, CblasUpper, n, 1.0, s.A.get(), n, v, 1, 0.0, Av, 1);
  else
    cblas_dgemv(CblasRowMajor, CblasNoTrans, n, n, 1.0, s.A.get(), n, v, 1, 0.0, Av, 1);
}

// peer_sgemv_cg's loop in double.
Solve solve(const System &s, bool symmetric) {
  const int32_t n = s.n;
  std::vector<double> x(n, 0.0), r(n), p(n), Ap(n);
  const auto start = std::chrono::steady_clock::now();
  product(s, symmetric, x.data(), Ap.data());
  int32_t products = 1;
  for (int32_t i = 0; i < n; ++i) r[i] = s.b[i] - Ap[i];
  cblas_dcopy(n, r.data(), 1, p.data(), 1);
  double rr = cblas_ddot(n, r.data(), 1, r.data(), 1);
  int32_t k = 0;
  bool done = false;
  while (!done && k < MAX_ITERATION) {
    product(s, symmetric, p.data(), Ap.data());
    ++products;
    const double alpha = rr / cblas_ddot(n, p.data(), 1, Ap.data(), 1);
    cblas_daxpy(n, alpha, p.data(), 1, x.data(), 1);
    cblas_daxpy(n, -alpha, Ap.data(), 1, r.data(), 1);
    const double rrNext = cblas_ddot(n, r.data(), 1, r.data(), 1);
    if (EPSILON > rrNext) {
      done = true;
    } else {
      const double beta = rrNext / rr;
      cblas_dscal(n, beta, p.data(), 1);
      cblas_daxpy(n, 1.0, r.data(), 1, p.data(), 1);
      rr = rrNext;
      ++k;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return Solve{k, products, seconds};
}

} // namespace

int main(int argc, char **argv) {
  // --symmetric is this peer's own word; the rest are the peers' shared ones.
  bool symmetric = false;
  std::vector<char *> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--symmetric") == 0)
      symmetric = true;
    else
      args.push_back(argv[i]);
  }
  const PeerOptions options = readPeerOptions(
      static_cast<int>(args.size()), args.data(), Repetitions{5, 1, 12345u, false, false},
      "usage: peer_dgemv_cg N THREADS [--symmetric] [--reps R] [--warmup W] "
      "[--seed S] [--csv | --csv-header]\n");
  if (options.run.csvHeader) {
    std::printf(
        "n,threads,routine,seed,reps,warmup,k,products,first_med,first_min,first_max,warm_med,"
        "warm_min,warm_max,first_s_per_product,warm_s_per_product\n");
    return 0;
  }
  openblas_set_num_threads(options.threads);
  std::vector<double> first, warm;
  int32_t k = -1;
  int32_t products = 0;
  for (int rep = 0; rep < options.run.warmup + options.run.reps; ++rep) {
    const System s = drawSystem(options.n, options.run.seed);
    const Solve one = solve(s, symmetric);
    const Solve two = solve(s, symmetric);
    if ((k >= 0 && one.k != k) || two.k != one.k) {
      std::fprintf(stderr, "peer_dgemv_cg: repetitions disagree on k\n");
      return 1;
    }
    k = one.k;
    products = one.products;
    if (rep < options.run.warmup) continue;
    first.push_back(one.seconds);
    warm.push_back(two.seconds);
  }
  const Summary f = summarize(first);
  const Summary w = summarize(warm);
  const char *routine = symmetric ? "dsymv" : "dgemv";
  if (options.run.csv) {
    std::printf("%d,%d,%s,%u,%d,%d,%d,%d,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6g,%.6g\n", options.n,
                options.threads, routine, options.run.seed, options.run.reps, options.run.warmup, k,
                products, f.median, f.min, f.max, w.median, w.min, w.max, f.median / products,
                w.median / products);
    return 0;
  }
  std::printf(
      "peer_dgemv_cg (%s): n = %d, %d thread%s, seed %u; %d repetition%s after %d warm-up\n",
      routine, options.n, options.threads, options.threads == 1 ? "" : "s", options.run.seed,
      options.run.reps, options.run.reps == 1 ? "" : "s", options.run.warmup);
  std::printf("iterations: %d reported, %d matrix-vector products\n", k, products);
  std::printf("first solve after set-up: median %.6f s (min %.6f, max %.6f), %.6f s per product\n",
              f.median, f.min, f.max, f.median / products);
  std::printf("warm repeat:              median %.6f s (min %.6f, max %.6f), %.6f s per product\n",
              w.median, w.min, w.max, w.median / products);
  return 0;
}
