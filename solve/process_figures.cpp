// process_figures: the figures packed into one array of doubles and back.
#include "process_figures.h"

#include <sys/resource.h>

#include <iterator>

// Measures a process's peak memory and brings it, with the phase times, to rank 0 as element-wise
// maxima, so the figures in one result may come from different processes.
int64_t peakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<int64_t>(usage.ru_maxrss) * 1024; // kilobytes on Linux
}

ProcessFigures largestOverProcesses(const ProcessFigures &mine, MPI_Comm comm) {
  const PhaseTimes &t = mine.times;
  // Packing and unpacking share this order: the nine times at 0 to 8, then the peak at 9.
  const double figures[] = {
      t.startup, t.setup, t.generation, t.read,           t.inputCheck,
      t.solve,   t.check, t.output,     t.preconditioner, static_cast<double>(mine.peakRssBytes)};
  double largest[std::size(figures)] = {};
  MPI_Reduce(figures, largest, static_cast<int>(std::size(figures)), MPI_DOUBLE, MPI_MAX, 0, comm);
  ProcessFigures result{};
  result.times = {largest[0], largest[1], largest[2], largest[3], largest[4],
                  largest[5], largest[6], largest[7], largest[8]};
  result.peakRssBytes = static_cast<int64_t>(largest[9]);
  return result;
}
