// Kernel throughput beside a memory read probe, in one binary, so that the
// fraction of the read bandwidth a kernel reaches can be read off one run.
//
// The byte model is the data each call must read (and write): n^2 * 4 bytes
// for a matrix product, 8 n for a dot product, 12 n for a scaled sum. A block
// is "beyond the cache" when it is several times the 32 MiB last-level cache:
// n = 4000 is 64 MB, n = 8000 256 MB, n = 16000 1 GB.
//
// Suggested run (medians of five repetitions):
//   bench_kernels --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// All cores at once, one copy per core (8000: 256 MB per copy):
//   for i in $(seq 8); do taskset -c $i bench_kernels --benchmark_min_time=2
//     --benchmark_filter=vs_probe/8000 --benchmark_repetitions=5
//     --benchmark_report_aggregates_only=true & done; wait
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "algebre.h"
#include "algebre_double.h"
#include "kernel_path.h"
#include "mathObject.h"
#include "objects_double.h"
#include "reference.h"
#include "read_probe.h"

// ---------------------------------------------------------------- fixtures
// One matrix and vector per size, built on first use and kept for the run, so
// that the kernels and the probe of one size read the same rows.
namespace {
struct Problem {
  int32_t n;
  Matrix *A;
  Vector *x;
  Vector *xt; // transposed copy of x for the vector-matrix product
  Vector *y;
};
constexpr int MAX_PROBLEMS = 8;
Problem problems[MAX_PROBLEMS];
int problem_count = 0;
} // namespace

static const Problem &problemOfSize(int32_t n) {
  for (int k = 0; k < problem_count; ++k)
    if (problems[k].n == n) return problems[k];
  Problem &p = problems[problem_count++];
  p.n = n;
  seedRandom(12345);
  p.A = allocateMatrix(n, n);
  initProbMatrix(p.A, 1);
  p.x = allocateVector(n);
  initProbVector(p.x, 1);
  p.xt = allocateVector(n);
  copyVector(p.x, p.xt);
  p.xt->t = 1;
  p.y = allocateVector(n);
  return p;
}

static void matrixBytes(benchmark::State &state, int32_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * n *
                          static_cast<int64_t>(sizeof(float)));
}

// ---------------------------------------------------------------- read probe
// readProbeRows sums the matrix row after row with eight independent
// accumulators; readProbeRows16 takes sixteen rows at a time, the access
// pattern of the row products, and readProbeRows16Prefetch adds their
// software prefetch. The fastest of the three is the bound.

static void BM_ReadProbe(benchmark::State &state) {
  const Problem &p = problemOfSize(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(readProbeRows(p.A));
  matrixBytes(state, p.n);
}

static void BM_ReadProbe16(benchmark::State &state) {
  const Problem &p = problemOfSize(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(readProbeRows16(p.A));
  matrixBytes(state, p.n);
}

static void BM_ReadProbe16Prefetch(benchmark::State &state) {
  const Problem &p = problemOfSize(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(readProbeRows16Prefetch(p.A));
  matrixBytes(state, p.n);
}

// ---------------------------------------------------------------- matrix products
static void BM_ProdMatVecP_fast(benchmark::State &state) {
  const Problem &p = problemOfSize(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    prod_mat_vec_p(p.y, p.A, p.x, 0, p.n);
    benchmark::ClobberMemory();
  }
  matrixBytes(state, p.n);
  state.SetLabel(kernelPath());
}

static void BM_ProdMatVecP_plain(benchmark::State &state) {
  const Problem &p = problemOfSize(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    prod_mat_vec_p_ref(p.y, p.A, p.x, 0, p.n);
    benchmark::ClobberMemory();
  }
  matrixBytes(state, p.n);
}

static void BM_ProdVecMat_fast(benchmark::State &state) {
  const Problem &p = problemOfSize(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    prod_vec_mat(p.y, p.xt, p.A);
    benchmark::ClobberMemory();
  }
  matrixBytes(state, p.n);
  state.SetLabel(kernelPath());
}

static void BM_ProdVecMat_plain(benchmark::State &state) {
  const Problem &p = problemOfSize(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    prod_vec_mat_ref(p.y, p.xt, p.A);
    benchmark::ClobberMemory();
  }
  matrixBytes(state, p.n);
}

// The row product and the probes in turn within each iteration, each timed
// on its own: slow drift of a shared machine then touches all alike,
// and the ratios are read from the counters (per-pass medians are not
// available here, so these are means over the iterations of one repetition).
static void BM_ProdMatVecP_vs_probe(benchmark::State &state) {
  const Problem &p = problemOfSize(static_cast<int32_t>(state.range(0)));
  double kernel_seconds = 0, probe_seconds = 0, probe16_seconds = 0, prefetch_seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(readProbeRows(p.A));
    auto t1 = std::chrono::steady_clock::now();
    prod_mat_vec_p(p.y, p.A, p.x, 0, p.n);
    benchmark::ClobberMemory();
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(readProbeRows16(p.A));
    auto t3 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(readProbeRows16Prefetch(p.A));
    auto t4 = std::chrono::steady_clock::now();
    probe_seconds += std::chrono::duration<double>(t1 - t0).count();
    kernel_seconds += std::chrono::duration<double>(t2 - t1).count();
    probe16_seconds += std::chrono::duration<double>(t3 - t2).count();
    prefetch_seconds += std::chrono::duration<double>(t4 - t3).count();
  }
  const double bytes = static_cast<double>(state.iterations()) * p.n * p.n * sizeof(float);
  state.counters["kernel_GBps"] = bytes / kernel_seconds * 1e-9;
  state.counters["probe_GBps"] = bytes / probe_seconds * 1e-9;
  state.counters["probe16_GBps"] = bytes / probe16_seconds * 1e-9;
  state.counters["prefetch_GBps"] = bytes / prefetch_seconds * 1e-9;
  state.counters["of_best_probe"] =
      std::min({probe_seconds, probe16_seconds, prefetch_seconds}) / kernel_seconds;
  state.SetLabel(kernelPath());
}

// ---------------------------------------------------------------- symmetric block
// One process's block of rows out of `parts` (the middle one, as the driver
// deals them), by the row product and by the symmetric product, in turn in
// each iteration, beside the read probe over the same rows. The symmetric
// product reads the columns outside the diagonal block and the upper
// triangle of it: at one part half the block's bytes, at two three quarters,
// at eight 17/16 of 15/16... in general 1 - 1/(2 parts) of them. The speed
// does not depend on the values, so the problems' matrices serve as they are.
// Counters: both products' and the probe's rate over the block's n*m*4
// bytes, and sym_over_plain, the symmetric product's time over the row
// product's.
static void BM_ProdSymMatVecP_vs_plain(benchmark::State &state) {
  const Problem &p = problemOfSize(static_cast<int32_t>(state.range(0)));
  const int32_t parts = static_cast<int32_t>(state.range(1));
  const int32_t part = parts / 2;
  const int32_t first = static_cast<int32_t>(static_cast<int64_t>(p.n) * part / parts);
  const int32_t count =
      static_cast<int32_t>(static_cast<int64_t>(p.n) * (part + 1) / parts) - first;
  Matrix block = *p.A;
  block.height = count;
  block.c = p.A->c + first;
  double plain_seconds = 0, sym_seconds = 0, probe_seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    prod_mat_vec_p(p.y, &block, p.x, 0, count);
    benchmark::ClobberMemory();
    auto t1 = std::chrono::steady_clock::now();
    prod_sym_mat_vec_p(p.y, &block, p.x, 0, count, first);
    benchmark::ClobberMemory();
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(readProbeRows16(&block));
    auto t3 = std::chrono::steady_clock::now();
    plain_seconds += std::chrono::duration<double>(t1 - t0).count();
    sym_seconds += std::chrono::duration<double>(t2 - t1).count();
    probe_seconds += std::chrono::duration<double>(t3 - t2).count();
  }
  const double bytes = static_cast<double>(state.iterations()) * p.n * count * sizeof(float);
  state.counters["plain_GBps"] = bytes / plain_seconds * 1e-9;
  state.counters["sym_GBps"] = bytes / sym_seconds * 1e-9;
  state.counters["probe_GBps"] = bytes / probe_seconds * 1e-9;
  state.counters["sym_over_plain"] = sym_seconds / plain_seconds;
  state.counters["sym_over_probe"] = sym_seconds / probe_seconds;
  state.SetLabel(kernelPath());
}

static void BM_ProdSymMatVecP_plain(benchmark::State &state) {
  const Problem &p = problemOfSize(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    prod_sym_mat_vec_p_ref(p.y, p.A, p.x, 0, p.n, 0);
    benchmark::ClobberMemory();
  }
  matrixBytes(state, p.n);
}

// ---------------------------------------------------------------- double against float
// The problem of size n widened exactly to double, built on first use.
namespace {
struct ProblemD {
  int32_t n;
  MatrixD *A;
  VectorD *x;
  VectorD *y;
};
ProblemD problemsD[MAX_PROBLEMS];
int problemD_count = 0;
} // namespace

static const ProblemD &problemDOfSize(int32_t n) {
  for (int k = 0; k < problemD_count; ++k)
    if (problemsD[k].n == n) return problemsD[k];
  const Problem &p = problemOfSize(n);
  ProblemD &d = problemsD[problemD_count++];
  d.n = n;
  d.A = allocateMatrixD(n, n);
  widenMatrix(d.A, p.A);
  d.x = allocateVectorD(n);
  widenVector(d.x, p.x);
  d.y = allocateVectorD(n);
  return d;
}

// One process's block of rows out of `parts` (the middle one, as the driver
// deals them), in float and in double, in turn in each iteration: the row
// product, the symmetric walk, the read probe over the double block
// (sixteen rows at a time with the products' prefetch), and the float rows
// by a double vector in double (mixed precision's residual). Counters: each
// product's milliseconds, double over float for each, and the double
// products at the probe's rate: the row product reads the block's n*m*8
// bytes, the walk m*(n-m) + m*(m+1)/2 doubles of it; of_bound is the time
// those bytes take at the probe's rate over the product's time.
static void BM_ProductDouble_vs_float(benchmark::State &state) {
  const Problem &p = problemOfSize(static_cast<int32_t>(state.range(0)));
  const ProblemD &d = problemDOfSize(p.n);
  const int32_t parts = static_cast<int32_t>(state.range(1));
  const int32_t part = parts / 2;
  const int32_t first = static_cast<int32_t>(static_cast<int64_t>(p.n) * part / parts);
  const int32_t count =
      static_cast<int32_t>(static_cast<int64_t>(p.n) * (part + 1) / parts) - first;
  Matrix block = *p.A;
  block.height = count;
  block.c = p.A->c + first;
  MatrixD blockD = *d.A;
  blockD.height = count;
  blockD.c = d.A->c + first;
  // float row, double row, float walk, double walk, probe, float rows in double
  double seconds[6] = {0, 0, 0, 0, 0, 0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    prod_mat_vec_p(p.y, &block, p.x, 0, count);
    benchmark::ClobberMemory();
    auto t1 = std::chrono::steady_clock::now();
    prod_mat_vec_p(d.y, &blockD, d.x, 0, count);
    benchmark::ClobberMemory();
    auto t2 = std::chrono::steady_clock::now();
    prod_sym_mat_vec_p(p.y, &block, p.x, 0, count, first);
    benchmark::ClobberMemory();
    auto t3 = std::chrono::steady_clock::now();
    prod_sym_mat_vec_p(d.y, &blockD, d.x, 0, count, first);
    benchmark::ClobberMemory();
    auto t4 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(readProbeRows16Prefetch(&blockD));
    auto t5 = std::chrono::steady_clock::now();
    prod_mat_vec_p(d.y, &block, d.x, 0, count);
    benchmark::ClobberMemory();
    auto t6 = std::chrono::steady_clock::now();
    const std::chrono::steady_clock::time_point t[7] = {t0, t1, t2, t3, t4, t5, t6};
    for (int k = 0; k < 6; ++k)
      seconds[k] += std::chrono::duration<double>(t[k + 1] - t[k]).count();
  }
  const double it = static_cast<double>(state.iterations());
  const double m = count, n = p.n;
  const double walkShare = (m * (n - m) + m * (m + 1) / 2) / (m * n);
  state.counters["float_row_ms"] = seconds[0] / it * 1e3;
  state.counters["double_row_ms"] = seconds[1] / it * 1e3;
  state.counters["float_sym_ms"] = seconds[2] / it * 1e3;
  state.counters["double_sym_ms"] = seconds[3] / it * 1e3;
  state.counters["probe_GBps"] = it * m * n * 8 / seconds[4] * 1e-9;
  state.counters["float_rows_in_double_ms"] = seconds[5] / it * 1e3;
  state.counters["row_double_over_float"] = seconds[1] / seconds[0];
  state.counters["sym_double_over_float"] = seconds[3] / seconds[2];
  state.counters["row_of_bound"] = seconds[4] / seconds[1];
  state.counters["sym_of_bound"] = seconds[4] * walkShare / seconds[3];
  state.SetLabel(kernelPath());
}

// ---------------------------------------------------------------- vector kernels
// Vectors of the solver's sizes (in the first cache levels) and one of 4M
// elements, 16 MB, half the last-level cache per operand.
namespace {
struct VectorPair {
  int32_t n;
  Vector *a;
  Vector *b;
  Vector *res;
};
VectorPair pairs[MAX_PROBLEMS];
int pair_count = 0;
} // namespace

static const VectorPair &pairOfSize(int32_t n) {
  for (int k = 0; k < pair_count; ++k)
    if (pairs[k].n == n) return pairs[k];
  VectorPair &v = pairs[pair_count++];
  v.n = n;
  seedRandom(777);
  v.a = allocateVector(n);
  initProbVector(v.a, 1);
  v.b = allocateVector(n);
  initProbVector(v.b, 1);
  v.res = allocateVector(n);
  return v;
}

static void BM_Dot_fast(benchmark::State &state) {
  const VectorPair &v = pairOfSize(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(prod_vec_t_vec_p(v.a, v.b, 0, v.n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * v.n * 8);
  state.SetLabel(kernelPath());
}

static void BM_Dot_plain(benchmark::State &state) {
  const VectorPair &v = pairOfSize(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(prod_vec_t_vec_p_ref(v.a, v.b, 0, v.n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * v.n * 8);
}

static void BM_ScaledSum_fast(benchmark::State &state) {
  const VectorPair &v = pairOfSize(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    sum_vec_alpha_vec_p(v.res, v.a, 0.5f, v.b, 0, v.n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * v.n * 12);
  state.SetLabel(kernelPath());
}

static void BM_ScaledSum_plain(benchmark::State &state) {
  const VectorPair &v = pairOfSize(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    sum_vec_alpha_vec_p_ref(v.res, v.a, 0.5f, v.b, 0, v.n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * v.n * 12);
}

#define MATRIX_SIZES Arg(1000)->Arg(4000)->Arg(8000)->Arg(16000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_ReadProbe)->MATRIX_SIZES;
BENCHMARK(BM_ReadProbe16)->MATRIX_SIZES;
BENCHMARK(BM_ReadProbe16Prefetch)->MATRIX_SIZES;
BENCHMARK(BM_ProdMatVecP_fast)->MATRIX_SIZES;
BENCHMARK(BM_ProdMatVecP_plain)->MATRIX_SIZES;
BENCHMARK(BM_ProdMatVecP_vs_probe)->MATRIX_SIZES;
BENCHMARK(BM_ProdVecMat_fast)->MATRIX_SIZES;
BENCHMARK(BM_ProdSymMatVecP_vs_plain)
    ->ArgsProduct({{1000, 2000, 4000, 8000, 16000}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProdSymMatVecP_plain)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProductDouble_vs_float)
    ->ArgsProduct({{1000, 4000, 16000}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond);
// Column by column the plain form strides across every row: seconds per call
// at n = 16000, so only the smaller sizes.
BENCHMARK(BM_ProdVecMat_plain)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

#define VECTOR_SIZES Arg(1000)->Arg(16000)->Arg(4 << 20)
BENCHMARK(BM_Dot_fast)->VECTOR_SIZES;
BENCHMARK(BM_Dot_plain)->VECTOR_SIZES;
BENCHMARK(BM_ScaledSum_fast)->VECTOR_SIZES;
BENCHMARK(BM_ScaledSum_plain)->VECTOR_SIZES;

BENCHMARK_MAIN();
