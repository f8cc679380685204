// mpi_finalize: the end of an MPI job, once a process owes nothing more.
#ifndef MPICG_MPI_FINALIZE_H
#define MPICG_MPI_FINALIZE_H

// Flushes standard output, then shuts MPI down on MPI_COMM_WORLD and returns.
// `earned_status` is the status the process has earned by then (0 for a run
// that did its work). With an MPI library whose shutdown can hang across
// hosts (MPICH before 4.2, see mpi_finalize.cpp) and a job on several hosts,
// every process first passes a barrier, and a process still inside
// MPI_Finalize FINALIZE_WAIT_SECONDS later ends with that status,
// FINALIZE_GRACE_SECONDS after that.
void finalizeMpi(int earned_status);

constexpr unsigned FINALIZE_WAIT_SECONDS = 3;
constexpr unsigned FINALIZE_GRACE_SECONDS = 1;

#endif
