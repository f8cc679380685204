// The read bound of a product at P processes: every process allocates its
// block of rows (mpicg's partition of n rows, the library's row allocation)
// of floats or of doubles, fills it, and streams it with the read probes of
// read_probe.h, all processes at once from a barrier, as the products read
// their blocks in a solve.
//
//   mpiexec -n P bench_read_bound N [--double] [--passes K] [--reps R]
//
// Each repetition times K passes of each probe (row after row, sixteen rows
// at a time, and sixteen with the products' prefetch), the time of a pass
// the slowest process's; the fastest probe's median over R repetitions gives
// the aggregate rate. Printed: the rate, and the bound of one product at it:
// the row product reads n^2 elements, the symmetric walk the blocks less the
// lower triangles of their diagonal parts, sum over processes of m(n - m) +
// m(m + 1)/2 elements.
#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "main.h"
#include "objects_double.h"
#include "read_probe.h"

namespace {

volatile double sink;

template <class M>
double timeProbe(const M *block, int probe, int passes) {
  MPI_Barrier(MPI_COMM_WORLD);
  const double start = MPI_Wtime();
  double sum = 0;
  for (int k = 0; k < passes; ++k) {
    if (probe == 0) sum += readProbeRows(block);
    if (probe == 1) sum += readProbeRows16(block);
    if (probe == 2) sum += readProbeRows16Prefetch(block);
  }
  sink = sum;
  double seconds = MPI_Wtime() - start, slowest = 0;
  MPI_Allreduce(&seconds, &slowest, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  return slowest / passes;
}

template <class M>
double fastestMedian(const M *block, int passes, int reps) {
  double best = 1e300;
  for (int probe = 0; probe < 3; ++probe) {
    std::vector<double> t;
    for (int r = 0; r < reps; ++r) t.push_back(timeProbe(block, probe, passes));
    std::sort(t.begin(), t.end());
    best = std::min(best, t[t.size() / 2]);
  }
  return best;
}

} // namespace

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  int rank = 0, procs = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &procs);
  int32_t n = 0;
  bool wide = false;
  int passes = 5, reps = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--double") == 0)
      wide = true;
    else if (std::strcmp(argv[i], "--passes") == 0 && i + 1 < argc)
      passes = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc)
      reps = std::atoi(argv[++i]);
    else
      n = std::atoi(argv[i]);
  }
  if (n <= 0 || passes < 1 || reps < 1) {
    if (rank == 0)
      std::fprintf(stderr, "usage: bench_read_bound N [--double] [--passes K] [--reps R]\n");
    MPI_Finalize();
    return 2;
  }
  std::vector<int32_t> counts(procs), firsts(procs);
  computeRowPartition(n, procs, counts.data(), firsts.data());
  const int32_t m = counts[rank];
  double seconds = 0;
  if (wide) {
    MatrixD *block = allocateMatrixD(m, n);
    for (int32_t i = 0; i < m; ++i)
      for (int32_t j = 0; j < n; ++j) block->c[i][j] = double((i + j) % 7);
    seconds = fastestMedian(block, passes, reps);
    freeMatrix(block);
  } else {
    Matrix *block = allocateMatrix(m, n);
    for (int32_t i = 0; i < m; ++i)
      for (int32_t j = 0; j < n; ++j) block->c[i][j] = float((i + j) % 7);
    seconds = fastestMedian(block, passes, reps);
    freeMatrix(block);
  }
  double walk = 0;
  for (int p = 0; p < procs; ++p)
    walk += double(counts[p]) * (n - counts[p]) + double(counts[p]) * (counts[p] + 1) / 2;
  const double element = wide ? 8.0 : 4.0;
  const double bytes = double(n) * n * element;
  const double rate = bytes / seconds;
  if (rank == 0)
    std::printf(
        "read_bound n=%d processes=%d element_bytes=%d probe_GBps=%.3f "
        "row_product_bound_s=%.6f symmetric_walk_bound_s=%.6f\n",
        n, procs, int(element), rate * 1e-9, bytes / rate, walk * element / rate);
  MPI_Finalize();
  return 0;
}
