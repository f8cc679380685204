// memory_need: whether each process can hold what the solve needs, found
// from the sizes alone (--size, or the file's header) before the block is
// allocated: a size past the memory is one line and status 1, not MPI's
// Abort(1000) after every process has asked for its block, nor the
// out-of-memory killer after the block has been touched.
#ifndef MPICG_MEMORY_NEED_H
#define MPICG_MEMORY_NEED_H

#include <cstdint>
#include <string>

#include "main.h"

// What a process will hold for the solve of n equations on its m rows.
struct MemoryNeed {
  int64_t blockBytes; // its rows of A (0 where they are mapped from the file) and their pointers
  int64_t otherBytes; // the vectors of the solve, and a coordinate file's entry map
  int64_t rowBytes;   // what one row more of the block would add
};

// `columns` right-hand sides: 1 the single solve; k > 1 the batched solve's
// blocks of k columns beside it (all n rows of the solutions and of the
// gathered directions on every process).
MemoryNeed memoryNeed(const Run &run, bool rowsMapped, bool coordinateFile, int32_t columns = 1);

// Collective over run.comm, after setUpRun. Each process compares its need
// with what its limits leave (RLIMIT_AS, RLIMIT_DATA, less what it holds
// already), and the needs of its machine's processes together (their count
// as the launcher tells it) with the machine's available memory
// (MemAvailable and SwapFree). True when every process can hold its part;
// else false with the message of the lowest process that cannot, the same
// everywhere: "process R cannot hold its block of M x N floats ...".
bool fitsInMemory(const Run &run, const MemoryNeed &need, std::string *error);

#endif
