// The benchmark's peer: the same conjugate-gradient loop as the driver's
// solve, on OpenBLAS's cblas_sgemv (and its level-1 routines for the
// vectors), in one process with T threads, on the same system.
//
//   peer_sgemv_cg N THREADS [--reps R] [--warmup W] [--seed S] [--csv | --csv-header]
//
// Timed the way bench_solver times the program: in every repetition the
// system is drawn afresh (the driver's generator and seed: b, the symmetric
// A, the diagonal of rows 1 .. n-1 raised by n) into a newly allocated
// row-major n x n array, and then solved twice from x = 0: the first solve
// right after this set-up, and a warm repeat on the same data. W warm-up
// repetitions (default 1) are discarded; median, minimum and maximum over
// the R kept ones (default 5) are printed. The stopping rule is the
// driver's: squared residual norm below 0.0001, at most 100 counted
// iterations; one product for the first residual and one per loop pass.
#include <cblas.h>

#include <algorithm>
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

constexpr float EPSILON = 0.0001f;
constexpr int32_t MAX_ITERATION = 100;

struct FreeDeleter {
  void operator()(float *p) const { std::free(p); }
};
using FloatArray = std::unique_ptr<float[], FreeDeleter>;

// An array of count floats on a cache line; its pages are not touched here.
FloatArray allocateArray(std::size_t count) {
  void *p = nullptr;
  if (posix_memalign(&p, 64, count * sizeof(float)) != 0) {
    std::fprintf(stderr, "peer_sgemv_cg: cannot allocate %zu floats\n", count);
    std::exit(1);
  }
  return FloatArray(static_cast<float *>(p));
}

struct System {
  int32_t n;
  FloatArray A; // row-major, lda = n
  FloatArray b;
};

// The driver's system for `seed`, drawn by the library's generator into its
// own objects and laid out row after row in one array.
System drawSystem(int32_t n, uint32_t seed) {
  System s{n, allocateArray(std::size_t(n) * n), allocateArray(n)};
  seedRandom(seed);
  Vector *b = allocateVector(n);
  Matrix *A = allocateMatrix(n, n);
  initProbVector(b, 1);
  initProbMatrixSymetric(A, 1);
  for (int32_t i = 1; i < n; ++i) A->c[i][i] = A->c[i][i] + (float)n;
  for (int32_t i = 0; i < n; ++i)
    std::memcpy(s.A.get() + std::size_t(i) * n, A->c[i], std::size_t(n) * sizeof(float));
  std::memcpy(s.b.get(), b->c, std::size_t(n) * sizeof(float));
  freeMatrix(A);
  freeVector(b);
  return s;
}

struct Solve {
  int32_t k;
  int32_t products;
  double seconds;
};

// The driver's loop: x = 0, r = b - A x, p = r, then alpha, x, r, the test
// on the squared norm, beta and p, with the products on sgemv.
Solve solve(const System &s) {
  const int32_t n = s.n;
  std::vector<float> x(n, 0.0f), r(n), p(n), Ap(n);
  const auto start = std::chrono::steady_clock::now();
  cblas_sgemv(CblasRowMajor, CblasNoTrans, n, n, 1.0f, s.A.get(), n, x.data(), 1, 0.0f, Ap.data(),
              1);
  int32_t products = 1;
  for (int32_t i = 0; i < n; ++i) r[i] = s.b[i] - Ap[i];
  cblas_scopy(n, r.data(), 1, p.data(), 1);
  float rr = cblas_sdot(n, r.data(), 1, r.data(), 1);
  int32_t k = 0;
  bool done = false;
  while (!done && k < MAX_ITERATION) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, n, n, 1.0f, s.A.get(), n, p.data(), 1, 0.0f, Ap.data(),
                1);
    ++products;
    const float alpha = rr / cblas_sdot(n, p.data(), 1, Ap.data(), 1);
    cblas_saxpy(n, alpha, p.data(), 1, x.data(), 1);
    cblas_saxpy(n, -alpha, Ap.data(), 1, r.data(), 1);
    const float rrNext = cblas_sdot(n, r.data(), 1, r.data(), 1);
    if (EPSILON > rrNext) {
      done = true;
    } else {
      const float beta = rrNext / rr;
      cblas_sscal(n, beta, p.data(), 1);
      cblas_saxpy(n, 1.0f, r.data(), 1, p.data(), 1);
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
  const PeerOptions options = readPeerOptions(
      argc, argv, Repetitions{5, 1, 12345u, false, false},
      "usage: peer_sgemv_cg N THREADS [--reps R] [--warmup W] [--seed S] [--csv | --csv-header]\n");
  if (options.run.csvHeader) {
    std::printf(
        "n,threads,seed,reps,warmup,k,products,first_med,first_min,first_max,warm_med,"
        "warm_min,warm_max,first_s_per_product,warm_s_per_product\n");
    return 0;
  }
  openblas_set_num_threads(options.threads);
  std::vector<double> first, warm;
  int32_t k = -1;
  int32_t products = 0;
  for (int rep = 0; rep < options.run.warmup + options.run.reps; ++rep) {
    const System s = drawSystem(options.n, options.run.seed);
    const Solve one = solve(s);
    const Solve two = solve(s);
    if ((k >= 0 && one.k != k) || two.k != one.k) {
      std::fprintf(stderr, "peer_sgemv_cg: repetitions disagree on k\n");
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
  if (options.run.csv) {
    std::printf("%d,%d,%u,%d,%d,%d,%d,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6g,%.6g\n", options.n,
                options.threads, options.run.seed, options.run.reps, options.run.warmup, k,
                products, f.median, f.min, f.max, w.median, w.min, w.max, f.median / products,
                w.median / products);
    return 0;
  }
  std::printf("peer_sgemv_cg: n = %d, %d thread%s, seed %u; %d repetition%s after %d warm-up\n",
              options.n, options.threads, options.threads == 1 ? "" : "s", options.run.seed,
              options.run.reps, options.run.reps == 1 ? "" : "s", options.run.warmup);
  std::printf("iterations: %d reported, %d matrix-vector products\n", k, products);
  std::printf("first solve after set-up: median %.6f s (min %.6f, max %.6f), %.6f s per product\n",
              f.median, f.min, f.max, f.median / products);
  std::printf("warm repeat:              median %.6f s (min %.6f, max %.6f), %.6f s per product\n",
              w.median, w.min, w.max, w.median / products);
  return 0;
}
