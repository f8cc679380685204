// memory_need: the need of each process against its limits and its machine.
#include "memory_need.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>
#include <unistd.h>

#include "agreement.h"

MemoryNeed memoryNeed(const Run &run, bool rowsMapped, bool coordinateFile, int32_t columns) {
  const int64_t n = run.sizeMatrix, m = run.nb_line_proc_in_use;
  MemoryNeed need{};
  need.blockBytes = 8 * m + (rowsMapped ? 0 : 4 * m * n);
  // x_tot and p_tot of n; b, r, p, Ax and x of m; the map of the entries a
  // coordinate file has given, one bit for each place of the block.
  need.otherBytes = 8 * n + 20 * m + (coordinateFile ? (m * n + 7) / 8 : 0);
  need.rowBytes = 4 * n + 8 + 20;
  if (columns > 1) {
    // Each column: its solution, its gathered direction and the solutions
    // gathered for a check, of n; its rows of B, of the eight vectors of its
    // loop, of the directions, products and solutions in blocks, of m.
    const int64_t k = columns;
    need.otherBytes += k * (12 * n + 48 * m);
    need.rowBytes += 48 * k;
  }
  return need;
}

static std::string megabytes(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// A "Name:   N kB" line of a /proc file, in bytes; -1 when absent.
static int64_t procKilobytes(const char *path, const char *name) {
  FILE *file = std::fopen(path, "r");
  if (file == nullptr) return -1;
  char line[256];
  int64_t bytes = -1;
  const size_t length = strlen(name);
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (strncmp(line, name, length) != 0 || line[length] != ':') continue;
    long long kilobytes = 0;
    if (std::sscanf(line + length + 1, "%lld", &kilobytes) == 1)
      bytes = static_cast<int64_t>(kilobytes) * 1024;
    break;
  }
  std::fclose(file);
  return bytes;
}

// What the limit `resource` leaves beyond `used`; INT64_MAX without a limit.
static int64_t leftUnder(int resource, int64_t used) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || used < 0)
    return INT64_MAX;
  const int64_t bound = static_cast<int64_t>(limit.rlim_cur);
  return bound > used ? bound - used : 0;
}

// This process's own limits.
static std::string ownLimits(const MemoryNeed &need, const std::string &what) {
  const int64_t total = need.blockBytes + need.otherBytes;
  const int64_t addressLeft = leftUnder(RLIMIT_AS, procKilobytes("/proc/self/status", "VmSize"));
  if (total > addressLeft)
    return what + megabytes(total) + " asked, " + megabytes(addressLeft) +
           " of address space left under its limit (ulimit -v)";
  const int64_t dataLeft = leftUnder(RLIMIT_DATA, procKilobytes("/proc/self/status", "VmData"));
  if (total > dataLeft)
    return what + megabytes(total) + " asked, " + megabytes(dataLeft) +
           " of data left under its limit (ulimit -d)";
  return "";
}

// How many of the job's processes share this machine, as the launcher tells
// each process (MPICH's hydra: MPI_LOCALNRANKS; Open MPI:
// OMPI_COMM_WORLD_LOCAL_SIZE); 1 when it does not. Read from the
// environment: a communicator of the machine's processes (MPI_Comm_split_type)
// took 0.08 s to make at 8 processes, more than the rest of the set-up.
static int processesOnThisMachine() {
  for (const char *name : {"MPI_LOCALNRANKS", "OMPI_COMM_WORLD_LOCAL_SIZE"}) {
    const char *text = std::getenv(name);
    if (text != nullptr && std::atoi(text) > 0) return std::atoi(text);
  }
  return 1;
}

// The processes of this machine together against its available memory,
// each taken at the largest block (the partition's blocks differ by a row,
// or by a block of rows where they are dealt in whole blocks).
static std::string machineMemory(const Run &run, const MemoryNeed &need, const std::string &what) {
  const int processes = processesOnThisMachine();
  const int64_t mine = need.blockBytes + need.otherBytes;
  int64_t rowsMost = 0;
  for (int32_t p = 0; p < run.nbProc; ++p)
    rowsMost = std::max<int64_t>(rowsMost, run.nb_line_for_proc[p]);
  const int64_t rowMore = rowsMost - run.nb_line_proc_in_use;
  // A row more: its floats, its pointer, and its share of the vectors of m.
  const int64_t largest = mine + rowMore * need.rowBytes;
  const int64_t together = processes * largest;
  const int64_t available = procKilobytes("/proc/meminfo", "MemAvailable");
  const int64_t swap = procKilobytes("/proc/meminfo", "SwapFree");
  if (available < 0) return "";
  const int64_t memory = available + (swap > 0 ? swap : 0);
  if (together <= memory) return "";
  return what + megabytes(mine) + " asked" +
         (processes > 1 ? ", up to " + megabytes(together) + " by the " +
                              std::to_string(processes) + " processes of its machine together"
                        : std::string()) +
         ", and the machine has " + megabytes(memory) + " available (MemAvailable and SwapFree)";
}

bool fitsInMemory(const Run &run, const MemoryNeed &need, std::string *error) {
  const std::string what = "process " + std::to_string(run.rank) + " cannot hold its block of " +
                           std::to_string(run.nb_line_proc_in_use) + " x " +
                           std::to_string(run.sizeMatrix) +
                           " floats and the vectors of the solve: ";
  std::string refused = ownLimits(need, what);
  if (refused.empty()) refused = machineMemory(run, need, what);
  // The lowest process that cannot speaks for all.
  return agree(refused.empty(), refused, run.rank, run.comm, error);
}
