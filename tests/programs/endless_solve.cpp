// Solves one generated system over and over, for the tests that kill a
// process in the middle of a distributed solve (check_kill.sh):
//
//   mpiexec -n P endless_solve SECONDS
//
// Nearly all of the time goes into distributedSolve, so a process killed at
// any moment after rank 0 has printed "solving" dies inside a solve, most
// likely waiting in one of its collectives. After SECONDS (rank 0's clock,
// handed to every process after each solve) the processes stop by
// themselves and the run ends with status 0, so that a job no signal reached
// does not run on.
#include <cstdlib>

#include "main.h"

// The vectors distributedSolve creates, given back before the next solve.
static void releaseSolveVectors(Run *run) {
  Vector **vectors[] = {&run->r, &run->p, &run->p_tot, &run->Ax, &run->x};
  for (Vector **vector : vectors) {
    freeVector(*vector);
    *vector = nullptr;
  }
}

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  const double seconds = argc > 1 ? atof(argv[1]) : 60.0;
  Run run;
  // 600 rows: a solve of a few iterations takes well under a millisecond,
  // so the processes keep meeting in the solve's collectives.
  setUpRun(&run, 600, false, 1u, MPI_COMM_WORLD);
  generateAndDistribute(&run);
  const double start = MPI_Wtime();
  int goOn = 1;
  for (int round = 0; goOn != 0; ++round) {
    distributedSolve(&run);
    releaseSolveVectors(&run);
    // Every process has finished a first solve once the root's reduce of the
    // times has returned.
    if (round == 0 && run.rank == 0) {
      outputText("solving\n");
      flushOutput();
    }
    goOn = MPI_Wtime() - start < seconds ? 1 : 0;
    MPI_Bcast(&goOn, 1, MPI_INT, 0, MPI_COMM_WORLD);
  }
  releaseRun(&run);
  flushOutput();
  MPI_Finalize();
  return 0;
}
