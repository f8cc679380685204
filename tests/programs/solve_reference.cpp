// mpicg's own phases for a seed, with the solution written out as .npy, for
// comparing mpicg-solve's solution with mpicg's bit for bit (mpicg prints x
// rounded to six decimals only):
//
//   mpiexec -n P solve_reference N SEED OUT.npy [breakdown]
//
// The root draws the whole system, deals the rows out, and the loop runs with
// mpicg's fixed settings; with "breakdown" it stops where p.Ap is not
// positive or not a number, as mpicg-solve's does. The root writes x and
// prints "iterations K reason R" (R: 0 tolerance, 1 cap, 2 breakdown).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "main.h"
#include "npy_file.h"

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "breakdown")) {
    std::fprintf(stderr, "usage: mpiexec -n P solve_reference N SEED OUT.npy [breakdown]\n");
    MPI_Finalize();
    return 2;
  }
  Run run;
  setUpRun(&run, int32_t(std::atol(argv[1])), false, uint32_t(std::strtoul(argv[2], nullptr, 10)),
           MPI_COMM_WORLD);
  run.settings.stop_on_breakdown = argc == 5;
  generateAndDistribute(&run);
  distributedSolve(&run);
  int status = 0;
  if (run.rank == 0) {
    const std::string header = formatNpyHeader({run.sizeMatrix});
    FILE *out = std::fopen(argv[3], "wb");
    status = out == nullptr ? 1 : 0;
    if (out != nullptr) {
      std::fwrite(header.data(), 1, header.size(), out);
      std::fwrite(run.x_tot->c, sizeof(float), size_t(run.sizeMatrix), out);
      status = std::fclose(out) == 0 ? 0 : 1;
    }
    std::printf("iterations %d reason %d\n", run.k, int(run.reason));
  }
  releaseRun(&run);
  MPI_Finalize();
  return status;
}
