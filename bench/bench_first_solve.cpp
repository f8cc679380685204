// Why the first solve after the distribution is slower than later ones: the
// products of the solve's loop timed one by one, through several solves on
// one distributed system, with page-fault counts, after an optional action
// between the distribution and the first solve.
//
//   mpiexec -n P bench_first_solve N [--solves S] [--products K] [--before none|touch|scrub]
//
// Each "solve" here is K (default 6) iterations of the loop's exchange and
// product: p gathered in full (MPI_Allgatherv), the block's product with it
// (the symmetric walk, as the driver makes it), a summed dot product
// (MPI_Allreduce). Every product is timed with MPI_Wtime on every rank; the
// line of a solve gives the slowest rank's time of each product, and the
// minor page faults of the whole solve (the most on any rank).
//
// --before: none (default); touch, one product with the block before the
// first solve (its rows read once more); scrub, every rank reads a private
// 64 MiB buffer twice, so that the caches hold clean lines of it and none of
// what the distribution wrote.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <mpi.h>

#include "algebre.h"
#include "main.h"
#include "mathObject.h"

namespace {

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: mpiexec -n P bench_first_solve N [--solves S] [--products K] "
               "[--before none|touch|scrub]\n");
  std::exit(2);
}

volatile float sink;

} // namespace

int main(int argc, char **argv) {
  int32_t n = 0;
  int solves = 4;
  int products = 6;
  const char *before = "none";
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--solves") == 0 && hasValue) {
      solves = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--products") == 0 && hasValue) {
      products = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--before") == 0 && hasValue) {
      before = argv[++i];
    } else if (argv[i][0] != '-' && n == 0) {
      n = std::atoi(argv[i]);
    } else {
      usage();
    }
  }
  if (n <= 0 || solves < 1 || products < 1 ||
      (std::strcmp(before, "none") != 0 && std::strcmp(before, "touch") != 0 &&
       std::strcmp(before, "scrub") != 0))
    usage();

  MPI_Init(&argc, &argv);
  Run run;
  setUpRun(&run, n, false, 12345u, MPI_COMM_WORLD);
  generateAndDistribute(&run);
  const int32_t m = run.nb_line_proc_in_use;
  const int32_t first = run.first_line_for_proc[run.rank];
  Vector *p = allocateVector(m);
  Vector *p_tot = allocateVector(n);
  Vector *Ap = allocateVector(m);

  if (std::strcmp(before, "touch") == 0) {
    prod_sym_mat_vec_p(Ap, run.A, run.x_tot, 0, m, first);
  } else if (std::strcmp(before, "scrub") == 0) {
    std::vector<float> other((std::size_t(64) << 20) / sizeof(float), 1.0f);
    float s = 0;
    for (int pass = 0; pass < 2; ++pass)
      for (std::size_t i = 0; i < other.size(); i += 16) s += other[i];
    sink = s;
  }

  std::vector<double> seconds(std::size_t(solves) * products);
  std::vector<long> faults(solves);
  for (int solve = 0; solve < solves; ++solve) {
    copyVector(run.b, p);
    const long faultsBefore = minorFaults();
    MPI_Barrier(MPI_COMM_WORLD);
    for (int k = 0; k < products; ++k) {
      MPI_Allgatherv(p->c, m, MPI_FLOAT, p_tot->c, run.nb_line_for_proc, run.first_line_for_proc,
                     MPI_FLOAT, MPI_COMM_WORLD);
      const double start = MPI_Wtime();
      prod_sym_mat_vec_p(Ap, run.A, p_tot, 0, m, first);
      seconds[std::size_t(solve) * products + k] = MPI_Wtime() - start;
      float local = prod_vec_t_vec_p(p, Ap, 0, m), sum = 0;
      MPI_Allreduce(&local, &sum, 1, MPI_FLOAT, MPI_SUM, MPI_COMM_WORLD);
      // The next direction, kept small: the values do not matter here.
      sum_vec_alpha_vec_p(p, p, 1e-3f, Ap, 0, m);
      prod_vec_scal(p, p, 0.5f);
    }
    faults[solve] = minorFaults() - faultsBefore;
  }

  std::vector<double> slowest(seconds.size());
  MPI_Reduce(seconds.data(), slowest.data(), (int)seconds.size(), MPI_DOUBLE, MPI_MAX, 0,
             MPI_COMM_WORLD);
  std::vector<long> mostFaults(solves);
  MPI_Reduce(faults.data(), mostFaults.data(), solves, MPI_LONG, MPI_MAX, 0, MPI_COMM_WORLD);
  if (run.rank == 0) {
    std::printf("bench_first_solve: n = %d on %d processes, before the first solve: %s\n", n,
                run.nbProc, before);
    std::printf("per product, ms (slowest rank); mean; minor page faults of the solve\n");
    for (int solve = 0; solve < solves; ++solve) {
      double total = 0;
      std::printf("solve %d:", solve + 1);
      for (int k = 0; k < products; ++k) {
        const double t = slowest[std::size_t(solve) * products + k];
        total += t;
        std::printf(" %6.3f", t * 1e3);
      }
      std::printf("   mean %6.3f   faults %ld\n", total / products * 1e3, mostFaults[solve]);
    }
  }
  freeVector(p);
  freeVector(p_tot);
  freeVector(Ap);
  releaseRun(&run);
  MPI_Finalize();
  return 0;
}
