// mpi_job: the ends of an MPI job: how a process that fails hands its status
// to the job, and how a process that owes nothing more shuts MPI down.
#ifndef MPICG_MPI_JOB_H
#define MPICG_MPI_JOB_H

// ---------------------------------------------------------------- failure
// After MPI_Init: from then on a process that ends through exit() with a
// status other than 0 before MPI_Finalize (a failed check of the library)
// hands that status to MPI_Abort, so that the launcher ends the job with it
// (MPICH; Open MPI's launcher already does).
void abortJobOnFailedExit();

// ---------------------------------------------------------------- shutdown
// Flushes standard output, then shuts MPI down on MPI_COMM_WORLD and returns.
// `earned_status` is the status the process has earned by then (0 for a run
// that did its work). With an MPI library whose shutdown can hang across
// hosts (MPICH before 4.2, see mpi_job.cpp) and a job on several hosts,
// every process first passes a barrier, and a process still inside
// MPI_Finalize FINALIZE_WAIT_SECONDS later ends with that status,
// FINALIZE_GRACE_SECONDS after that.
void finalizeMpi(int earned_status);

constexpr unsigned FINALIZE_WAIT_SECONDS = 3;
constexpr unsigned FINALIZE_GRACE_SECONDS = 1;

#endif
