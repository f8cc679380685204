// bench_print: the printers against the same text written with printf, both
// into /dev/null, so that only the formatting and the buffer are measured.
//
//   build/bench/bench_print --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// The system is the driver's at n = 4000 (symmetric, entries in [0, 1),
// diagonal raised by n): 16 million terms, about 270 MB of text. Compare the
// medians of the two forms of one printer, measured in the same run.
#include "mathObject.h"

#include <benchmark/benchmark.h>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

static constexpr int32_t SYSTEM_SIZE = 4000;
static constexpr int32_t VECTOR_SIZE = 1000000;

struct PrintData {
  Matrix *A;
  Vector *b;
  Vector *x;
  int64_t system_bytes;
  int64_t vector_bytes;
};

// The text's length, counted with formatFloat and snprintf("%d").
static int64_t systemBytes(const Matrix *A, const Vector *b) {
  char text[FLOAT_TEXT_MAX];
  char number[16];
  int64_t bytes = 0;
  for (int32_t i = 0; i < A->height; ++i) {
    for (int32_t j = 0; j < A->width; ++j)
      bytes += 1 + std::snprintf(number, sizeof number, "%d", j + 1) + 1 +
               int64_t(formatFloat(text, A->c[i][j])) +
               3;                                     // "x", column, "*", value, " + " or " = "
    bytes += int64_t(formatFloat(text, b->c[i])) + 2; // b[i] ",\n"
  }
  return bytes;
}

static const PrintData &printData() {
  static PrintData data{};
  if (data.A != nullptr) return data;
  seedRandom(20240101);
  data.A = allocateMatrix(SYSTEM_SIZE, SYSTEM_SIZE);
  initProbMatrixSymetric(data.A, 1);
  for (int32_t i = 1; i < SYSTEM_SIZE; ++i) data.A->c[i][i] += float(SYSTEM_SIZE);
  data.b = allocateVector(SYSTEM_SIZE);
  initProbVector(data.b, 1);
  data.x = allocateVector(VECTOR_SIZE);
  initProbVector(data.x, 1);
  data.system_bytes = systemBytes(data.A, data.b);
  char text[FLOAT_TEXT_MAX];
  for (int32_t i = 0; i < VECTOR_SIZE; ++i)
    data.vector_bytes += int64_t(formatFloat(text, data.x->c[i])) + 2;
  return data;
}

// Standard output goes to /dev/null while a benchmark runs; the report
// printed between runs is not affected.
static int muteStdout() {
  flushOutput();
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  close(null_fd);
  return saved;
}

static void restoreStdout(int saved) {
  flushOutput();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
}

static void BM_printSystem(benchmark::State &state) {
  const PrintData &data = printData();
  const int saved = muteStdout();
  for (auto _ : state) {
    printSystem(data.A, data.b);
    flushOutput();
  }
  restoreStdout(saved);
  state.SetBytesProcessed(int64_t(state.iterations()) * data.system_bytes);
}

static void BM_printSystem_printf(benchmark::State &state) {
  const PrintData &data = printData();
  const Matrix *A = data.A;
  const int saved = muteStdout();
  for (auto _ : state) {
    for (int32_t i = 0; i < A->height; ++i) {
      for (int32_t j = 0; j < A->width - 1; ++j)
        std::printf("x%d*%f + ", j + 1, double(A->c[i][j]));
      std::printf("x%d*%f = %f,\n", A->width, double(A->c[i][A->width - 1]), double(data.b->c[i]));
    }
    std::fflush(stdout);
  }
  restoreStdout(saved);
  state.SetBytesProcessed(int64_t(state.iterations()) * data.system_bytes);
}

static void BM_printVector(benchmark::State &state) {
  const PrintData &data = printData();
  const int saved = muteStdout();
  for (auto _ : state) {
    printVector(data.x);
    flushOutput();
  }
  restoreStdout(saved);
  state.SetBytesProcessed(int64_t(state.iterations()) * data.vector_bytes);
}

static void BM_printVector_printf(benchmark::State &state) {
  const PrintData &data = printData();
  const int saved = muteStdout();
  for (auto _ : state) {
    for (int32_t i = 0; i < data.x->size; ++i) std::printf("%f \n", double(data.x->c[i]));
    std::fflush(stdout);
  }
  restoreStdout(saved);
  state.SetBytesProcessed(int64_t(state.iterations()) * data.vector_bytes);
}

BENCHMARK(BM_printSystem)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_printSystem_printf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_printVector)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_printVector_printf)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
