// The batched peer of the many-right-hand-sides benchmark: the conjugate
// gradient on k columns at once on OpenBLAS, one process with T threads.
// Every iteration forms A P for the active columns by one cblas_sgemm; each
// column has its own scalars (cblas_sdot, cblas_saxpy) and stops on its own
// once its squared residual norm is below the tolerance, as peer_sgemv_cg
// stops one column.
//
//   peer_sgemm_cg A.npy B.npy K THREADS [--tolerance T] [--max-iterations M]
//                 [--reps R] [--warmup W] [--csv | --csv-header]
//
// A.npy: n x n float32, symmetric (write_drawn_system writes the drawn
// system); B.npy: n x k0 float32, k0 >= K, of which columns 0 .. K-1 are
// solved. A symmetric, its row-major array is also its column-major one:
// the product is sgemm in column-major order on the active p's as the
// columns of an n x K array, the fastest of the layouts tried at n = 16000
// (row-major A with row-major P took 1.4x its time, and with the p's
// transposed 1.2x to 1.7x). Each repetition solves from x = 0 on the same
// data; W (default 1) are discarded, R (default 5) kept, the median printed
// with its range, and per product (sgemm call). Every column's true
// residual |b - A x| is recomputed in double after the last solve.
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "npy_file.h"
#include "repetitions.h"

extern "C" void openblas_set_num_threads(int num_threads);

namespace {

constexpr const char *USAGE =
    "usage: peer_sgemm_cg A.npy B.npy K THREADS [--tolerance T] [--max-iterations M] [--reps R] "
    "[--warmup W] [--csv | --csv-header]\n";

struct Array {
  std::vector<int64_t> shape;
  std::vector<float> values;
};

// A float32 C-order .npy, whole.
Array readNpy(const char *path) {
  std::FILE *file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "peer_sgemm_cg: cannot open %s\n", path);
    std::exit(1);
  }
  std::vector<unsigned char> head(NPY_MAX_HEADER_BYTES);
  const size_t got = std::fread(head.data(), 1, head.size(), file);
  NpyHeader header{};
  std::string error;
  if (!parseNpyHeader(head.data(), got, &header, &error) || header.dtype != NPY_FLOAT32) {
    std::fprintf(stderr, "peer_sgemm_cg: %s: %s\n", path,
                 error.empty() ? "not float32" : error.c_str());
    std::exit(1);
  }
  Array array{header.shape, std::vector<float>(header.dataBytes / 4)};
  if (std::fseek(file, long(header.dataOffset), SEEK_SET) != 0 ||
      std::fread(array.values.data(), 4, array.values.size(), file) != array.values.size()) {
    std::fprintf(stderr, "peer_sgemm_cg: %s: cannot read its data\n", path);
    std::exit(1);
  }
  std::fclose(file);
  return array;
}

struct Solve {
  int32_t products;                // sgemm calls
  std::vector<int32_t> iterations; // per column
  double seconds;
  std::vector<float> x; // n x k, column c at c * n
};

// The k columns in step from x = 0.
Solve solve(const Array &A, const std::vector<float> &B, int32_t n, int32_t k, float tolerance,
            int32_t cap) {
  const size_t N = size_t(n);
  std::vector<float> x(N * k, 0.0f), r(B), p(B), P(N * k), AP(N * k);
  std::vector<float> rr(k);
  std::vector<int32_t> iterations(k, 0);
  std::vector<int32_t> active;
  const auto start = std::chrono::steady_clock::now();
  for (int32_t c = 0; c < k; ++c) {
    rr[c] = cblas_sdot(n, &r[c * N], 1, &r[c * N], 1);
    active.push_back(c);
  }
  int32_t products = 0;
  while (!active.empty()) {
    const int32_t ka = int32_t(active.size());
    for (int32_t a = 0; a < ka; ++a) std::memcpy(&P[a * N], &p[active[a] * N], N * sizeof(float));
    cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, n, ka, n, 1.0f, A.values.data(), n,
                P.data(), n, 0.0f, AP.data(), n);
    ++products;
    std::vector<int32_t> goingOn;
    for (int32_t a = 0; a < ka; ++a) {
      const int32_t c = active[a];
      float *xc = &x[c * N], *rc = &r[c * N], *pc = &p[c * N];
      const float *apc = &AP[a * N];
      const float alpha = rr[c] / cblas_sdot(n, pc, 1, apc, 1);
      cblas_saxpy(n, alpha, pc, 1, xc, 1);
      cblas_saxpy(n, -alpha, apc, 1, rc, 1);
      const float next = cblas_sdot(n, rc, 1, rc, 1);
      if (tolerance > next) continue;
      cblas_sscal(n, next / rr[c], pc, 1);
      cblas_saxpy(n, 1.0f, rc, 1, pc, 1);
      rr[c] = next;
      if (++iterations[c] < cap) goingOn.push_back(c);
    }
    active = goingOn;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return Solve{products, iterations, seconds, x};
}

} // namespace

int main(int argc, char **argv) {
  Repetitions run{5, 1, 0, false, false};
  std::vector<const char *> positional;
  float tolerance = 1e-4f;
  int32_t cap = 100;
  for (int i = 1; i < argc; ++i) {
    if (readRepetitionWord(argc, argv, i, run)) continue;
    if (std::strcmp(argv[i], "--tolerance") == 0 && i + 1 < argc) {
      tolerance = std::strtof(argv[++i], nullptr);
    } else if (std::strcmp(argv[i], "--max-iterations") == 0 && i + 1 < argc) {
      cap = std::atoi(argv[++i]);
    } else if (argv[i][0] != '-') {
      positional.push_back(argv[i]);
    } else {
      exitWithUsage(USAGE);
    }
  }
  if (run.csvHeader) {
    std::printf(
        "n,threads,k,reps,products,most_iterations,solve_med,solve_min,solve_max,"
        "per_product_med,worst_relative_residual\n");
    return 0;
  }
  if (positional.size() != 4 || !repetitionsValid(run)) exitWithUsage(USAGE);
  const int32_t k = std::atoi(positional[2]);
  const int threads = std::atoi(positional[3]);
  const Array A = readNpy(positional[0]);
  const Array Bfile = readNpy(positional[1]);
  if (A.shape.size() != 2 || A.shape[0] != A.shape[1] || Bfile.shape.size() != 2 ||
      Bfile.shape[0] != A.shape[0] || k < 1 || k > Bfile.shape[1] || threads < 1)
    exitWithUsage(USAGE);
  const int32_t n = int32_t(A.shape[0]);
  const int64_t k0 = Bfile.shape[1];
  std::vector<float> B(size_t(n) * k); // column by column
  for (int32_t i = 0; i < n; ++i)
    for (int32_t c = 0; c < k; ++c) B[size_t(c) * n + i] = Bfile.values[size_t(i) * k0 + c];
  openblas_set_num_threads(threads);

  std::vector<double> times;
  Solve last{};
  for (int rep = 0; rep < run.warmup + run.reps; ++rep) {
    last = solve(A, B, n, k, tolerance, cap);
    if (rep >= run.warmup) times.push_back(last.seconds);
  }
  // The true residuals in double, every row read once for all columns.
  std::vector<double> residual2(k, 0.0), b2(k, 0.0), ri(k);
  for (int32_t i = 0; i < n; ++i) {
    const float *row = &A.values[size_t(i) * n];
    for (int32_t c = 0; c < k; ++c) ri[c] = B[size_t(c) * n + i];
    for (int32_t j = 0; j < n; ++j)
      for (int32_t c = 0; c < k; ++c) ri[c] -= double(row[j]) * double(last.x[size_t(c) * n + j]);
    for (int32_t c = 0; c < k; ++c) {
      const double b = B[size_t(c) * n + i];
      b2[c] += b * b;
      residual2[c] += ri[c] * ri[c];
    }
  }
  double worst = 0.0;
  for (int32_t c = 0; c < k; ++c) worst = std::max(worst, std::sqrt(residual2[c] / b2[c]));
  const int32_t most = *std::max_element(last.iterations.begin(), last.iterations.end());
  const Summary t = summarize(times);
  if (run.csv) {
    std::printf("%d,%d,%d,%d,%d,%d,%.6f,%.6f,%.6f,%.6g,%.3e\n", n, threads, k, run.reps,
                last.products, most, t.median, t.min, t.max, t.median / last.products, worst);
    return 0;
  }
  std::printf("peer_sgemm_cg: n = %d, %d columns, %d thread%s; %d repetitions after %d warm-up\n",
              n, k, threads, threads == 1 ? "" : "s", run.reps, run.warmup);
  std::printf("%d products (sgemm calls), at most %d iterations a column\n", last.products, most);
  std::printf(
      "solve: median %.6f s (min %.6f, max %.6f), %.6f s per product; largest true "
      "relative residual %.3e\n",
      t.median, t.min, t.max, t.median / last.products, worst);
  return 0;
}
