// signals: SIGINT, SIGTERM and SIGHUP during a run of mpicg-solve. MPI's
// launchers pass SIGINT and SIGTERM on to every process of the job; a user
// or a batch system may also signal one process alone.
//
// The handler removes the temporary output (temporary_file.h) whose name was
// recorded, writes one line ("mpicg-solve: stopped by SIGINT (process R)"),
// and ends the whole job with status 128 + the signal's number (see
// signals.cpp for how, and docs/trust-inputs.md for what each launcher then
// reports).
#ifndef MPICG_SIGNALS_H
#define MPICG_SIGNALS_H

// Before MPI_Init: the three signals blocked, so that the threads MPI
// starts never take them.
void blockStopSignals();
// After MPI_Init: the handlers for SIGINT, SIGTERM and SIGHUP, and the
// signals unblocked in the main thread.
void installStopSignals();

// Before MPI_Finalize, the job's work done: the signals' course as the
// process was started with it.
// A launcher that ends the other processes of a job one of which has exited
// with a failure (Open MPI sends them SIGTERM) then ends them quietly, not
// with a "stopped by" line each.
void releaseStopSignals();

// The path of a temporary output that may exist from now on, for the
// handler to remove (up to 4095 bytes; a longer one is not recorded). Not
// reentrant: one temporary at a time.
void recordTemporaryName(const char *path);
// The temporary has its final name, or is gone.
void forgetTemporaryName();

#endif
