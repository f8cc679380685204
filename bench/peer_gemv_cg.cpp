// The benchmark's peers: the same conjugate-gradient loop as the driver's
// solve on OpenBLAS, in one process with T threads, on the same system. One
// source, built twice (bench/CMakeLists.txt):
//
//   peer_sgemv_cg N THREADS [--reps R] [--warmup W] [--seed S] [--csv | --csv-header]
//   peer_dgemv_cg N THREADS [--symmetric] [--reps R] [--warmup W] [--seed S]
//                 [--csv | --csv-header]
//
// peer_sgemv_cg runs in float on cblas_sgemv and its level-1 routines;
// peer_dgemv_cg (PEER_DOUBLE) in double on cblas_dgemv, or with --symmetric
// on cblas_dsymv on the upper triangle, which reads half the matrix, on the
// drawn system widened exactly to double.
//
// Timed the way bench_solver times the program: in every repetition the
// system is drawn afresh (the driver's generator and seed: b, the symmetric
// A, the diagonal of rows 1 .. n-1 raised by n) into a newly allocated
// row-major n x n array, and then solved twice from x = 0: the first solve
// right after this set-up, and a warm repeat on the same data. W warm-up
// repetitions (default 1) are discarded; median, minimum and maximum over
// the R kept ones (default 5) are printed, per solve and per product. The
// stopping rule is the driver's: squared residual norm below 0.0001, at most
// 100 counted iterations; one product for the first residual and one per
// loop pass.
#include <cblas.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "aligned_array.h"
#include "mathObject.h"
#include "repetitions.h"

extern "C" void openblas_set_num_threads(int num_threads);

namespace {

#if PEER_DOUBLE
using Element = double;
#else
using Element = float;
#endif

// What differs between the two peers: the BLAS routines of the element
// type, the program's name, its own words and the csv line's fields.
template <class T>
struct Peer;
template <>
struct Peer<float> {
  static constexpr const char *NAME = "peer_sgemv_cg";
  static constexpr const char *USAGE =
      "usage: peer_sgemv_cg N THREADS [--reps R] [--warmup W] [--seed S] [--csv | --csv-header]\n";
  static constexpr const char *CSV_FIELDS =
      "n,threads,seed,reps,warmup,k,products,first_med,first_min,first_max,warm_med,"
      "warm_min,warm_max,first_s_per_product,warm_s_per_product\n";
  static constexpr bool HAS_SYMMETRIC = false;
  static void product(bool, int32_t n, const float *A, const float *v, float *Av) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, n, n, 1.0f, A, n, v, 1, 0.0f, Av, 1);
  }
  static void copy(int32_t n, const float *x, float *y) { cblas_scopy(n, x, 1, y, 1); }
  static float dot(int32_t n, const float *x, const float *y) { return cblas_sdot(n, x, 1, y, 1); }
  static void axpy(int32_t n, float alpha, const float *x, float *y) {
    cblas_saxpy(n, alpha, x, 1, y, 1);
  }
  static void scal(int32_t n, float alpha, float *x) { cblas_sscal(n, alpha, x, 1); }
};
template <>
struct Peer<double> {
  static constexpr const char *NAME = "peer_dgemv_cg";
  static constexpr const char *USAGE =
      "usage: peer_dgemv_cg N THREADS [--symmetric] [--reps R] [--warmup W] "
      "[--seed S] [--csv | --csv-header]\n";
  static constexpr const char *CSV_FIELDS =
      "n,threads,routine,seed,reps,warmup,k,products,first_med,first_min,first_max,warm_med,"
      "warm_min,warm_max,first_s_per_product,warm_s_per_product\n";
  static constexpr bool HAS_SYMMETRIC = true;
  static void product(bool symmetric, int32_t n, const double *A, const double *v, double *Av) {
    if (symmetric)
      cblas_dsymv(CblasRowMajor, CblasUpper, n, 1.0, A, n, v, 1, 0.0, Av, 1);
    else
      cblas_dgemv(CblasRowMajor, CblasNoTrans, n, n, 1.0, A, n, v, 1, 0.0, Av, 1);
  }
  static void copy(int32_t n, const double *x, double *y) { cblas_dcopy(n, x, 1, y, 1); }
  static double dot(int32_t n, const double *x, const double *y) {
    return cblas_ddot(n, x, 1, y, 1);
  }
  static void axpy(int32_t n, double alpha, const double *x, double *y) {
    cblas_daxpy(n, alpha, x, 1, y, 1);
  }
  static void scal(int32_t n, double alpha, double *x) { cblas_dscal(n, alpha, x, 1); }
};

using Blas = Peer<Element>;

constexpr Element EPSILON = Element(0.0001);
constexpr int32_t MAX_ITERATION = 100;

using Array = AlignedArray<Element>;

Array allocateArray(std::size_t count) { return allocateAligned<Element>(count, Blas::NAME); }

struct System {
  int32_t n;
  Array A; // row-major, lda = n
  Array b;
};

// The driver's system for `seed`, drawn by the library's generator into its
// own objects and laid out row after row in one array (widened exactly for
// double).
System drawSystem(int32_t n, uint32_t seed) {
  System s{n, allocateArray(std::size_t(n) * n), allocateArray(n)};
  seedRandom(seed);
  Vector *b = allocateVector(n);
  Matrix *A = allocateMatrix(n, n);
  initProbVector(b, 1);
  initProbMatrixSymetric(A, 1);
  for (int32_t i = 1; i < n; ++i) A->c[i][i] = A->c[i][i] + (float)n;
  for (int32_t i = 0; i < n; ++i) {
    Element *row = s.A.get() + std::size_t(i) * n;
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

// The driver's loop: x = 0, r = b - A x, p = r, then alpha, x, r, the test
// on the squared norm, beta and p, with the products on the BLAS.
Solve solve(const System &s, bool symmetric) {
  const int32_t n = s.n;
  std::vector<Element> x(n, Element(0)), r(n), p(n), Ap(n);
  const auto start = std::chrono::steady_clock::now();
  Blas::product(symmetric, n, s.A.get(), x.data(), Ap.data());
  int32_t products = 1;
  for (int32_t i = 0; i < n; ++i) r[i] = s.b[i] - Ap[i];
  Blas::copy(n, r.data(), p.data());
  Element rr = Blas::dot(n, r.data(), r.data());
  int32_t k = 0;
  bool done = false;
  while (!done && k < MAX_ITERATION) {
    Blas::product(symmetric, n, s.A.get(), p.data(), Ap.data());
    ++products;
    const Element alpha = rr / Blas::dot(n, p.data(), Ap.data());
    Blas::axpy(n, alpha, p.data(), x.data());
    Blas::axpy(n, -alpha, Ap.data(), r.data());
    const Element rrNext = Blas::dot(n, r.data(), r.data());
    if (EPSILON > rrNext) {
      done = true;
    } else {
      const Element beta = rrNext / rr;
      Blas::scal(n, beta, p.data());
      Blas::axpy(n, Element(1), r.data(), p.data());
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
  // --symmetric is peer_dgemv_cg's own word; the rest are the peers' shared ones.
  bool symmetric = false;
  std::vector<char *> args;
  for (int i = 0; i < argc; ++i) {
    if (Blas::HAS_SYMMETRIC && i > 0 && std::strcmp(argv[i], "--symmetric") == 0)
      symmetric = true;
    else
      args.push_back(argv[i]);
  }
  const PeerOptions options = readPeerOptions(static_cast<int>(args.size()), args.data(),
                                              Repetitions{5, 1, 12345u, false, false}, Blas::USAGE);
  if (options.run.csvHeader) {
    std::printf("%s", Blas::CSV_FIELDS);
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
      std::fprintf(stderr, "%s: repetitions disagree on k\n", Blas::NAME);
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
  // The double peer names its product routine in both forms of the result.
  const char *routine = symmetric ? "dsymv" : "dgemv";
  if (options.run.csv) {
    if (Blas::HAS_SYMMETRIC)
      std::printf("%d,%d,%s,", options.n, options.threads, routine);
    else
      std::printf("%d,%d,", options.n, options.threads);
    std::printf("%u,%d,%d,%d,%d,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6g,%.6g\n", options.run.seed,
                options.run.reps, options.run.warmup, k, products, f.median, f.min, f.max, w.median,
                w.min, w.max, f.median / products, w.median / products);
    return 0;
  }
  if (Blas::HAS_SYMMETRIC)
    std::printf("%s (%s): ", Blas::NAME, routine);
  else
    std::printf("%s: ", Blas::NAME);
  std::printf("n = %d, %d thread%s, seed %u; %d repetition%s after %d warm-up\n", options.n,
              options.threads, options.threads == 1 ? "" : "s", options.run.seed, options.run.reps,
              options.run.reps == 1 ? "" : "s", options.run.warmup);
  std::printf("iterations: %d reported, %d matrix-vector products\n", k, products);
  std::printf("first solve after set-up: median %.6f s (min %.6f, max %.6f), %.6f s per product\n",
              f.median, f.min, f.max, f.median / products);
  std::printf("warm repeat:              median %.6f s (min %.6f, max %.6f), %.6f s per product\n",
              w.median, w.min, w.max, w.median / products);
  return 0;
}
