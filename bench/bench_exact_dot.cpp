// The exact dot product beside the plain one (one chain of fused
// multiply-adds), both kernel paths, at the lengths a process sees in the
// solver: m = n / P rows, 250 at n = 2000 on 8 processes, 4000 at n = 16000
// on 4, and a long vector. The exact figure includes what a process does
// besides the terms: clearing the accumulator, normalising it, and the one
// rounding (here of its own sum, in the solver after the reduction).
//
// Byte model: 8 bytes per term (two floats), 16 for the double form. Data:
// CG-like values, both signs, magnitudes within a few decades.
//
// Suggested run:
//   bench_exact_dot --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "algebre.h"
#include "exact_dot.h"
#include "exact_dot_double.h"
#include "kernel_path.h"
#include "mathObject.h"
#include "objects_double.h"

namespace {
struct Operands {
  Vector *vt;
  Vector *v;
};

Operands operandsOfSize(int32_t n) {
  seedRandom(4242);
  Operands o{allocateVector(n), allocateVector(n)};
  for (int32_t i = 0; i < n; ++i) {
    o.vt->c[i] = randomValue(2) - 1.0f;
    o.v->c[i] = (randomValue(2) - 1.0f) * 1e-3f;
  }
  return o;
}

void releaseOperands(Operands o) {
  freeVector(o.vt);
  freeVector(o.v);
}

// The same values widened to double.
struct OperandsD {
  VectorD *vt;
  VectorD *v;
};

OperandsD widened(Operands f) {
  OperandsD o{allocateVectorD(f.vt->size), allocateVectorD(f.v->size)};
  widenVector(o.vt, f.vt);
  widenVector(o.v, f.v);
  return o;
}

// MPICG_KERNELS set for the benchmark's duration ("plain") or not ("auto").
void choosePath(bool plain) {
  if (plain)
    setenv("MPICG_KERNELS", "plain", 1);
  else
    unsetenv("MPICG_KERNELS");
  selectKernels();
}

void bytes(benchmark::State &state, int32_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * 8);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
} // namespace

static void BM_DotFma(benchmark::State &state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  choosePath(state.range(1) != 0);
  const Operands o = operandsOfSize(n);
  for (auto _ : state) benchmark::DoNotOptimize(prod_vec_t_vec_p(o.vt, o.v, 0, n));
  bytes(state, n);
  state.SetLabel(kernelPath());
  releaseOperands(o);
}

// The exact dot product of the operands, accumulator cleared and rounded.
template <class Accumulator, class Vec>
void dotExact(benchmark::State &state, const Vec *vt, const Vec *v, int32_t n) {
  for (auto _ : state) {
    Accumulator acc;
    exact_acc_clear(&acc);
    prod_vec_t_vec_exact_p(&acc, vt, v, 0, n);
    benchmark::DoNotOptimize(exact_acc_round(&acc));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * 2 *
                          static_cast<int64_t>(sizeof(*vt->c)));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.SetLabel(kernelPath());
}

static void BM_DotExact(benchmark::State &state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  choosePath(state.range(1) != 0);
  const Operands o = operandsOfSize(n);
  dotExact<ExactAccumulator>(state, o.vt, o.v, n);
  releaseOperands(o);
}

static void BM_DotExactDouble(benchmark::State &state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  choosePath(state.range(1) != 0);
  const Operands f = operandsOfSize(n);
  const OperandsD o = widened(f);
  releaseOperands(f);
  dotExact<ExactAccumulatorD>(state, o.vt, o.v, n);
  freeVector(o.vt);
  freeVector(o.v);
}

// What the solver does once per dot product after the reduction.
static void BM_ExactNormaliseAndRound(benchmark::State &state) {
  const Operands o = operandsOfSize(1000);
  ExactAccumulator acc;
  exact_acc_clear(&acc);
  prod_vec_t_vec_exact_p(&acc, o.vt, o.v, 0, 1000);
  for (auto _ : state) {
    ExactAccumulator copy = acc;
    benchmark::DoNotOptimize(copy.limb);
    exact_acc_normalise(&copy);
    benchmark::DoNotOptimize(exact_acc_round(&copy));
  }
  releaseOperands(o);
}

// Second argument: 0 the path the processor allows, 1 the plain path.
static void sizesAndPaths(benchmark::internal::Benchmark *b) {
  for (const int64_t plain : {0, 1})
    for (const int64_t n : {8, 250, 4000, 1 << 20}) b->Args({n, plain});
}

BENCHMARK(BM_DotFma)->Apply(sizesAndPaths);
BENCHMARK(BM_DotExact)->Apply(sizesAndPaths);
BENCHMARK(BM_DotExactDouble)->Apply(sizesAndPaths);
BENCHMARK(BM_ExactNormaliseAndRound);

BENCHMARK_MAIN();
