// mpi_job: the ends of an MPI job.
#include "mpi_job.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <mpi.h>
#include <time.h>
#include <unistd.h>

#include "console.h"

// MPICH 4.0 and 4.1 over UCX (Debian 12: MPICH 4.0.2, UCX 1.13.1) can hang in
// MPI_Finalize when the processes talk over TCP, i.e. across hosts. Each
// process disconnects its UCX endpoints there, and an endpoint that carried
// messages is flushed first, which needs the peer's answer; a process whose
// own disconnects are done waits in the launcher's closing barrier without
// driving UCX any more, so a peer's later flush request is never answered and
// both wait for ever. Across four test hosts of two processes each (3 CPUs)
// 10 runs of 10 hung; with a message between every pair of processes and a
// barrier before MPI_Finalize still 7 of 10. MPICH 4.2 moved that closing
// barrier before the disconnects.
//
// By then the job is done: every process has passed the barrier below, so
// every one has finished its work and handed all its output to the system.
// What is left is MPI's own shutdown, which takes milliseconds when it does
// not hang. So a process still inside MPI_Finalize FINALIZE_WAIT_SECONDS
// after the barrier stops there and, FINALIZE_GRACE_SECONDS later, ends with
// the status it has earned. The grace matters: a process must not end while
// another may still move on inside MPI_Finalize, or the launcher's closing
// barrier can complete just as the first one's host has gone, and the launcher
// then fails the job (status 255, once in 10 runs at 4 hosts x 2 without the
// grace). All processes left the barrier within milliseconds of each other,
// so when the first one ends, every other is already waiting in its handler.
//
// Measured across four test hosts of two processes each, on 3 CPUs: 196 of
// 200 runs ended complete with status 0 (172 of them through this bound), the
// other 4 within 5 s with status 255 from the launcher (its proxy on a host
// loses a process that had not told it it was done); none hung.
#define MPICG_BOUND_FINALIZE 0
#if defined(MPICH_NUMVERSION) && defined(MPICH_CALC_VERSION)
#if MPICH_NUMVERSION < MPICH_CALC_VERSION(4, 2, 0, 0, 0)
#undef MPICG_BOUND_FINALIZE
#define MPICG_BOUND_FINALIZE 1
#endif
#endif

#if MPICG_BOUND_FINALIZE
static volatile std::sig_atomic_t finalizeStatus = 0;

// Whether the job's processes are on more than one host: MPICH's launcher
// tells each process how many of them share its host (MPI_LOCALNRANKS). On
// one host the processes talk through shared memory and the shutdown does
// not hang, so nothing is added there, not even the barrier.
static bool jobSpansHosts() {
  const char *local = std::getenv("MPI_LOCALNRANKS");
  if (local == nullptr) return false;
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return std::atoi(local) < size;
}

static void endWithoutFinalize(int) {
  const timespec grace{FINALIZE_GRACE_SECONDS, 0};
  nanosleep(&grace, nullptr);
  _exit(finalizeStatus);
}
#endif

void finalizeMpi(int earned_status) {
  flushOutput();
  std::fflush(nullptr);
#if MPICG_BOUND_FINALIZE
  if (!jobSpansHosts()) {
    MPI_Finalize();
    return;
  }
  MPI_Barrier(MPI_COMM_WORLD);
  finalizeStatus = earned_status;
  struct sigaction action = {};
  action.sa_handler = endWithoutFinalize;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  alarm(FINALIZE_WAIT_SECONDS);
  MPI_Finalize();
  alarm(0);
#else
  (void)earned_status;
  MPI_Finalize();
#endif
}

// ---------------------------------------------------------------- exit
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

void abortJobOnFailedExit() {
#ifdef MPICH
  on_exit(abortJobOnFailure, nullptr);
#endif
}
