// mpicg: the program. Draws a system of the size given (seeded with the
// clock), solves it over all processes and prints the report.
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <mpi.h>

#include "console.h"
#include "main.h"
#include "mpi_job.h"

int main(int argc, char **argv) {
  checkStandardOutput();
  enlargeOutputPipe();
  // Set-up and row partition. The size is read before MPI starts.
  bool sizeFromCommandLine = false;
  const int32_t sizeMatrix = readSize(argc, argv, &sizeFromCommandLine);
  MPI_Init(&argc, &argv);
  abortJobOnFailedExit();
  Run run;
  setUpRun(&run, sizeMatrix, sizeFromCommandLine, (uint32_t)time(nullptr), MPI_COMM_WORLD);

  generateAndDistribute(&run);
  distributedSolve(&run);
  // Every process says so.
  if (run.reason == STOP_CAP) outputText("failed to converge\n");
  printReport(&run);

  // Teardown: the output buffer must be out before MPI shuts down.
  releaseRun(&run);
  finalizeMpi(0);
  return 0;
}
