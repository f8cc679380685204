// One summed dot product of the solve, exact beside blocked, in one job:
// each process's terms plus the reduction over the processes (summedDot),
// at the slice length the solve gives each process.
//
//   mpiexec -n P bench_dot_reduction N [--calls C] [--blocks B]
//
// Method: B blocks of C calls of each mode, the modes alternating block by
// block; a block starts from an MPI_Barrier and its time is the maximum over
// the ranks, divided by C. Printed: the median, minimum and maximum per call
// of each mode, and the median of the block pairs' differences (what the
// exact sum adds to each dot product). The solve makes two such dot
// products per iteration (p.Ap and r.r).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "main.h"

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// C calls of summedDot in the run's mode: seconds per call, the maximum
// over the ranks.
static double timeBlock(const Vector *u, const Vector *v, const Run *run, int calls) {
  MPI_Barrier(run->comm);
  const double start = MPI_Wtime();
  volatile float sink = 0.0f;
  for (int c = 0; c < calls; ++c) sink = sink + summedDot(u, v, run);
  double elapsed = (MPI_Wtime() - start) / calls;
  MPI_Allreduce(MPI_IN_PLACE, &elapsed, 1, MPI_DOUBLE, MPI_MAX, run->comm);
  return elapsed;
}

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: mpiexec -n P bench_dot_reduction N [--calls C] [--blocks B]\n");
    MPI_Finalize();
    return 2;
  }
  const int32_t n = std::atoi(argv[1]);
  int calls = 1000;
  int blocks = 21;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--blocks") == 0) blocks = std::atoi(argv[i + 1]);
  }
  Run run;
  setUpRun(&run, n, false, 12345u, MPI_COMM_WORLD);
  const int32_t m = run.nb_line_proc_in_use;
  Vector *u = allocateVector(m);
  Vector *v = allocateVector(m);
  for (int32_t i = 0; i < m; ++i) {
    u->c[i] = randomValue(2) - 1.0f;
    v->c[i] = (randomValue(2) - 1.0f) * 1e-3f;
  }
  std::vector<double> exact, blocked, added;
  run.settings.dot = DOT_EXACT;
  timeBlock(u, v, &run, calls); // warm-up
  run.settings.dot = DOT_BLOCKED;
  timeBlock(u, v, &run, calls);
  for (int b = 0; b < blocks; ++b) {
    run.settings.dot = DOT_EXACT;
    const double e = timeBlock(u, v, &run, calls);
    run.settings.dot = DOT_BLOCKED;
    const double k = timeBlock(u, v, &run, calls);
    exact.push_back(e);
    blocked.push_back(k);
    added.push_back(e - k);
  }
  if (run.rank == 0) {
    std::printf("n %d, P %d, m %d on the first process, %d blocks of %d calls\n", n, run.nbProc, m,
                blocks, calls);
    std::printf("exact   %8.3f us per dot product (min %.3f, max %.3f)\n", 1e6 * median(exact),
                1e6 * *std::min_element(exact.begin(), exact.end()),
                1e6 * *std::max_element(exact.begin(), exact.end()));
    std::printf("blocked %8.3f us per dot product (min %.3f, max %.3f)\n", 1e6 * median(blocked),
                1e6 * *std::min_element(blocked.begin(), blocked.end()),
                1e6 * *std::max_element(blocked.begin(), blocked.end()));
    std::printf("added   %8.3f us per dot product (median of the block pairs)\n",
                1e6 * median(added));
  }
  freeVector(u);
  freeVector(v);
  releaseRun(&run);
  MPI_Finalize();
  return 0;
}
