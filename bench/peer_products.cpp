// The products' peers of bench_storage: one process with T threads on
// OpenBLAS, per product of cblas_ssymv (one triangle, the upper, of the
// whole row-major n x n array read) and of cblas_sgemv (the whole array),
// on the drawn system of the solve (the driver's generator and seed: the
// symmetric A, the diagonal of rows 1 .. n-1 raised by n).
//
//   peer_products N THREADS [--products K] [--reps R] [--warmup W] [--seed S] [--csv |
//   --csv-header]
//
// Each repetition times K products of each kernel in turn (K: about 2 GB read
// per repetition); W discarded repetitions (default 1), then the median,
// minimum and maximum over R (default 5) of the seconds per product.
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
#include "aligned_array.h"
#include "repetitions.h"

extern "C" void openblas_set_num_threads(int num_threads);

namespace {

using FloatArray = AlignedArray<float>;

FloatArray allocateArray(std::size_t count) {
  return allocateAligned<float>(count, "peer_products");
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv) {
  const char *usage =
      "usage: peer_products N THREADS [--products K] [--reps R] [--warmup W] "
      "[--seed S] [--csv | --csv-header]\n";
  // --products K is read here; the rest by the peers' shared reader.
  int32_t products = 0;
  std::vector<char *> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--products") == 0 && i + 1 < argc) {
      products = std::atoi(argv[++i]);
      continue;
    }
    rest.push_back(argv[i]);
  }
  const PeerOptions options = readPeerOptions(int(rest.size()), rest.data(),
                                              Repetitions{5, 1, 12345u, false, false}, usage);
  if (options.run.csvHeader) {
    std::printf("n,threads,kernel,s_per_product_med,min,max\n");
    return 0;
  }
  const int32_t n = options.n;
  openblas_set_num_threads(options.threads);
  FloatArray A = allocateArray(std::size_t(n) * n);
  {
    seedRandom(options.run.seed);
    Vector *b = allocateVector(n);
    initProbVector(b, 1); // the draws before A's, as the solve's system has them
    Matrix *M = allocateMatrix(n, n);
    initProbMatrixSymetric(M, 1);
    for (int32_t i = 1; i < n; ++i) M->c[i][i] = M->c[i][i] + (float)n;
    for (int32_t i = 0; i < n; ++i)
      std::memcpy(A.get() + std::size_t(i) * n, M->c[i], std::size_t(n) * sizeof(float));
    freeMatrix(M);
    freeVector(b);
  }
  std::vector<float> x(static_cast<std::size_t>(n));
  std::vector<float> y(static_cast<std::size_t>(n));
  seedRandom(7);
  for (float &v : x) v = float(drawRandom() % 1000) / 1000.0f;
  if (products <= 0) products = std::max(4, int(2e9 / (2.0 * n * n)));
  std::vector<double> symv, gemv;
  for (int rep = 0; rep < options.run.warmup + options.run.reps; ++rep) {
    auto start = std::chrono::steady_clock::now();
    for (int32_t k = 0; k < products; ++k)
      cblas_ssymv(CblasRowMajor, CblasUpper, n, 1.0f, A.get(), n, x.data(), 1, 0.0f, y.data(), 1);
    const double tSymv = secondsSince(start) / products;
    start = std::chrono::steady_clock::now();
    for (int32_t k = 0; k < products; ++k)
      cblas_sgemv(CblasRowMajor, CblasNoTrans, n, n, 1.0f, A.get(), n, x.data(), 1, 0.0f, y.data(),
                  1);
    const double tGemv = secondsSince(start) / products;
    if (rep < options.run.warmup) continue;
    symv.push_back(tSymv);
    gemv.push_back(tGemv);
  }
  for (int kernel = 0; kernel < 2; ++kernel) {
    const Summary s = summarize(kernel == 0 ? symv : gemv);
    const char *name = kernel == 0 ? "ssymv" : "sgemv";
    if (options.run.csv)
      std::printf("%d,%d,%s,%.6e,%.6e,%.6e\n", n, options.threads, name, s.median, s.min, s.max);
    else
      std::printf("n %d threads %d %s: %.3f ms per product (min %.3f, max %.3f)\n", n,
                  options.threads, name, s.median * 1e3, s.min * 1e3, s.max * 1e3);
  }
  return 0;
}
