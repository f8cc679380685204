// The peers' arrays: count elements on a cache line, freed with free(), their
// pages not touched until the caller writes them.
#ifndef MPICG_BENCH_ALIGNED_ARRAY_H
#define MPICG_BENCH_ALIGNED_ARRAY_H

#include <cstdio>
#include <cstdlib>
#include <memory>

template <class T>
struct FreeDeleter {
  void operator()(T *p) const { std::free(p); }
};
template <class T>
using AlignedArray = std::unique_ptr<T[], FreeDeleter<T>>;

// Ends the program with status 1 and a line naming `program` when the memory
// cannot be had.
template <class T>
AlignedArray<T> allocateAligned(std::size_t count, const char *program) {
  void *p = nullptr;
  if (posix_memalign(&p, 64, count * sizeof(T)) != 0) {
    std::fprintf(stderr, "%s: cannot allocate %zu %s\n", program, count,
                 sizeof(T) == sizeof(float) ? "floats" : "doubles");
    std::exit(1);
  }
  return AlignedArray<T>(static_cast<T *>(p));
}

#endif
