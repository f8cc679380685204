// process_figures: what each process measures of its own run, the seconds
// of its phases and its peak resident memory, and the largest of each over
// the processes, gathered to the root in one reduction for the report.
#ifndef MPICG_PROCESS_FIGURES_H
#define MPICG_PROCESS_FIGURES_H

#include <cstdint>

#include <mpi.h>

#include "solve_report.h"

struct ProcessFigures {
  PhaseTimes times;
  int64_t peakRssBytes;
};

// This process's peak resident memory so far, bytes.
int64_t peakResidentBytes();

// Collective over `comm`: every figure's largest value over the processes,
// on the root (elsewhere zeros), in one MPI_Reduce of doubles with MPI_MAX.
// Memory goes through a double exactly below 2^53 bytes.
ProcessFigures largestOverProcesses(const ProcessFigures &mine, MPI_Comm comm);

#endif
