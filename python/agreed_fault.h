// agreed_fault: one verdict for all processes of a call. Every check of the
// module ends here before the call's next collective: each process gives
// the fault it found (none, or a kind and one line), and every process
// leaves with the same fault, so that all raise the same exception with the
// same message, or none does, and no process is left waiting in a
// collective the others will not reach.
#ifndef MPICG_PYTHON_AGREED_FAULT_H
#define MPICG_PYTHON_AGREED_FAULT_H

#include <cstdint>
#include <string>

#include <mpi.h>

// The Python exception a fault is raised as.
enum FaultKind {
  FAULT_NONE,
  FAULT_TYPE,      // TypeError: an argument of the wrong type or dtype
  FAULT_VALUE,     // ValueError: a wrong shape, value, file or partition
  FAULT_MEMORY,    // MemoryError: what the call needs cannot be had
  FAULT_INTERRUPT, // KeyboardInterrupt: SIGINT during the solve
};

struct Fault {
  FaultKind kind;
  std::string message; // one line; empty for FAULT_NONE and FAULT_INTERRUPT
};

inline bool faulty(const Fault &fault) { return fault.kind != FAULT_NONE; }

// Collective over comm: the fault with the lowest key, then of the lowest
// rank (keys place a fault where that makes the message independent of the
// process count, e.g. its position in A; 0 otherwise).
Fault agreeFault(const Fault &mine, int64_t key, MPI_Comm comm);

// Collective over comm: the fault of the lowest rank that found one.
inline Fault agreeFault(const Fault &mine, MPI_Comm comm) { return agreeFault(mine, 0, comm); }

#endif
