// Kernel throughput beside a memory read probe, in one binary, so that the
// fraction of the read bandwidth a kernel reaches can be read off one run.
//
// The byte model is the data each call must read (and write): n^2 * 4 bytes
// for a matrix product, 8 n for a dot product, 12 n for a scaled sum. A block
// is "beyond the cache" when it is several times the 32 MiB last-level cache:
// n = 4000 is 64 MB, n = 16000 is 1 GB.
//
// Suggested run (medians of five repetitions):
//   bench_kernels --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// All cores at once, one copy per core:
//   for i in $(seq 8); do taskset -c $i bench_kernels --benchmark_filter='/4000' & done; wait
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "algebre.h"
#include "mathObject.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PROBE_AVX2 1
#else
#define PROBE_AVX2 0
#endif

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
    if (problems[k].n == n)
      return problems[k];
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

// ---------------------------------------------------------------- read probe
// Sums every element of the matrix, row after row, with eight independent
// accumulators: the fastest this core reads the rows, with no dependency
// chain and no store.
#if PROBE_AVX2
__attribute__((target("avx2"))) static float readProbe(const Matrix *matrix) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
  float tail = 0;
  const int32_t width = matrix->width;
  for (int32_t i = 0; i < matrix->height; ++i) {
    const float *row = matrix->c[i];
    int32_t j = 0;
    for (; j + 64 <= width; j += 64) {
      s0 = _mm256_add_ps(s0, _mm256_loadu_ps(row + j));
      s1 = _mm256_add_ps(s1, _mm256_loadu_ps(row + j + 8));
      s2 = _mm256_add_ps(s2, _mm256_loadu_ps(row + j + 16));
      s3 = _mm256_add_ps(s3, _mm256_loadu_ps(row + j + 24));
      s4 = _mm256_add_ps(s4, _mm256_loadu_ps(row + j + 32));
      s5 = _mm256_add_ps(s5, _mm256_loadu_ps(row + j + 40));
      s6 = _mm256_add_ps(s6, _mm256_loadu_ps(row + j + 48));
      s7 = _mm256_add_ps(s7, _mm256_loadu_ps(row + j + 56));
    }
    for (; j < width; ++j)
      tail += row[j];
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)),
                                 _mm256_add_ps(_mm256_add_ps(s4, s5), _mm256_add_ps(s6, s7)));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, s);
  for (float lane : lanes)
    tail += lane;
  return tail;
}

// The same sum over sixteen rows at a time, column block by column block:
// sixteen read streams in flight, the access pattern of the row products.
// Rows past the last multiple of 16 are summed one after the other.
__attribute__((target("avx2"))) static float readProbe16(const Matrix *matrix) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
  float tail = 0;
  const int32_t width = matrix->width;
  int32_t i = 0;
  for (; i + 16 <= matrix->height; i += 16) {
    const float *const *row = matrix->c + i;
    int32_t j = 0;
    for (; j + 8 <= width; j += 8) {
      s0 = _mm256_add_ps(s0, _mm256_add_ps(_mm256_loadu_ps(row[0] + j), _mm256_loadu_ps(row[8] + j)));
      s1 = _mm256_add_ps(s1, _mm256_add_ps(_mm256_loadu_ps(row[1] + j), _mm256_loadu_ps(row[9] + j)));
      s2 = _mm256_add_ps(s2, _mm256_add_ps(_mm256_loadu_ps(row[2] + j), _mm256_loadu_ps(row[10] + j)));
      s3 = _mm256_add_ps(s3, _mm256_add_ps(_mm256_loadu_ps(row[3] + j), _mm256_loadu_ps(row[11] + j)));
      s4 = _mm256_add_ps(s4, _mm256_add_ps(_mm256_loadu_ps(row[4] + j), _mm256_loadu_ps(row[12] + j)));
      s5 = _mm256_add_ps(s5, _mm256_add_ps(_mm256_loadu_ps(row[5] + j), _mm256_loadu_ps(row[13] + j)));
      s6 = _mm256_add_ps(s6, _mm256_add_ps(_mm256_loadu_ps(row[6] + j), _mm256_loadu_ps(row[14] + j)));
      s7 = _mm256_add_ps(s7, _mm256_add_ps(_mm256_loadu_ps(row[7] + j), _mm256_loadu_ps(row[15] + j)));
    }
    for (int32_t r = 0; r < 16; ++r)
      for (int32_t jj = j; jj < width; ++jj)
        tail += row[r][jj];
  }
  for (; i < matrix->height; ++i)
    for (int32_t j = 0; j < width; ++j)
      tail += matrix->c[i][j];
  const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)),
                                 _mm256_add_ps(_mm256_add_ps(s4, s5), _mm256_add_ps(s6, s7)));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, s);
  for (float lane : lanes)
    tail += lane;
  return tail;
}
#else
static float readProbe(const Matrix *matrix) {
  float s[8] = {};
  for (int32_t i = 0; i < matrix->height; ++i) {
    const float *row = matrix->c[i];
    for (int32_t j = 0; j < matrix->width; ++j)
      s[j % 8] += row[j];
  }
  return s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7];
}
static float readProbe16(const Matrix *matrix) { return readProbe(matrix); }
#endif

static void matrixBytes(benchmark::State &state, int32_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * n *
                          static_cast<int64_t>(sizeof(float)));
}

static void BM_ReadProbe(benchmark::State &state) {
  const Problem &p = problemOfSize(static_cast<int32_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(readProbe(p.A));
  matrixBytes(state, p.n);
}

static void BM_ReadProbe16(benchmark::State &state) {
  const Problem &p = problemOfSize(static_cast<int32_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(readProbe16(p.A));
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

// The row product and both probes in turn within each iteration, each timed
// on its own: slow drift of a shared machine then touches all three alike,
// and the ratios are read from the counters (per-pass medians are not
// available here, so these are means over the iterations of one repetition).
static void BM_ProdMatVecP_vs_probe(benchmark::State &state) {
  const Problem &p = problemOfSize(static_cast<int32_t>(state.range(0)));
  double kernel_seconds = 0, probe_seconds = 0, probe16_seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(readProbe(p.A));
    auto t1 = std::chrono::steady_clock::now();
    prod_mat_vec_p(p.y, p.A, p.x, 0, p.n);
    benchmark::ClobberMemory();
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(readProbe16(p.A));
    auto t3 = std::chrono::steady_clock::now();
    probe_seconds += std::chrono::duration<double>(t1 - t0).count();
    kernel_seconds += std::chrono::duration<double>(t2 - t1).count();
    probe16_seconds += std::chrono::duration<double>(t3 - t2).count();
  }
  const double bytes = static_cast<double>(state.iterations()) * p.n * p.n * sizeof(float);
  state.counters["kernel_GBps"] = bytes / kernel_seconds * 1e-9;
  state.counters["probe_GBps"] = bytes / probe_seconds * 1e-9;
  state.counters["probe16_GBps"] = bytes / probe16_seconds * 1e-9;
  state.counters["of_best_probe"] = std::min(probe_seconds, probe16_seconds) / kernel_seconds;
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
    if (pairs[k].n == n)
      return pairs[k];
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
  for (auto _ : state)
    benchmark::DoNotOptimize(prod_vec_t_vec_p(v.a, v.b, 0, v.n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * v.n * 8);
  state.SetLabel(kernelPath());
}

static void BM_Dot_plain(benchmark::State &state) {
  const VectorPair &v = pairOfSize(static_cast<int32_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(prod_vec_t_vec_p_ref(v.a, v.b, 0, v.n));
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

#define MATRIX_SIZES Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_ReadProbe)->MATRIX_SIZES;
BENCHMARK(BM_ReadProbe16)->MATRIX_SIZES;
BENCHMARK(BM_ProdMatVecP_fast)->MATRIX_SIZES;
BENCHMARK(BM_ProdMatVecP_plain)->MATRIX_SIZES;
BENCHMARK(BM_ProdMatVecP_vs_probe)->MATRIX_SIZES;
BENCHMARK(BM_ProdVecMat_fast)->MATRIX_SIZES;
BENCHMARK(BM_ProdVecMat_plain)->MATRIX_SIZES;

#define VECTOR_SIZES Arg(1000)->Arg(16000)->Arg(4 << 20)
BENCHMARK(BM_Dot_fast)->VECTOR_SIZES;
BENCHMARK(BM_Dot_plain)->VECTOR_SIZES;
BENCHMARK(BM_ScaledSum_fast)->VECTOR_SIZES;
BENCHMARK(BM_ScaledSum_plain)->VECTOR_SIZES;

BENCHMARK_MAIN();
