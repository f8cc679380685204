// mpicg: the program. Draws a system of the size given (seeded with the
// clock), solves it over all processes and prints the report.
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <mpi.h>

#include "console.h"
#include "main.h"

// A failed check ends its process through exit() with the status (1000 to
// 1006). Left at that, the launcher kills the other processes with SIGKILL,
// and its own status is what the waits it has collected by then add up to:
// with MPICH's hydra at 7 processes, 9 instead of 232 in 91 runs of 100 when
// the root fails while the others wait for rows, and in 1 or 2 of 100 even
// when all of them fail at the same call. MPI_Abort hands the status to the
// launcher, which then ends the job with it: 232 in 100 runs of 100 in both
// cases. glibc runs the exit handlers that remain when MPI_Abort calls exit()
// again. Open MPI's launcher already reports the first failing process's
// status, and its MPI_Abort needs memory that a failed allocation may have
// left none of (it then ends with 2): there the exit is left as it is.
#ifdef MPICH
static void abortJobOnFailure(int status, void *) {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (status != 0 && finalized == 0) MPI_Abort(MPI_COMM_WORLD, status);
}
#endif

int main(int argc, char **argv) {
  enlargeOutputPipe();
  // Set-up and row partition. The size is read before MPI starts.
  bool sizeFromCommandLine = false;
  const int32_t sizeMatrix = readSize(argc, argv, &sizeFromCommandLine);
  MPI_Init(&argc, &argv);
#ifdef MPICH
  on_exit(abortJobOnFailure, nullptr);
#endif
  Run run;
  setUpRun(&run, sizeMatrix, sizeFromCommandLine, (uint32_t)time(nullptr), MPI_COMM_WORLD);

  generateAndDistribute(&run);
  distributedSolve(&run);
  printReport(&run);

  // Teardown: the output buffer must be out before MPI shuts down.
  releaseRun(&run);
  flushOutput();
  MPI_Finalize();
  return 0;
}
