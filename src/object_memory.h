// object_memory: the memory under the objects' element arrays, float and
// double alike. Internal, not installed.
//
// Rows and element arrays start on a cache line, so that the vector kernels
// load whole lines. Arrays of 4 MiB and more are aligned to and padded to
// 2 MiB and marked for transparent huge pages before anything touches them:
// a 2 MiB page covers 512 of the 4 KiB pages a streaming read would
// otherwise walk through the TLB one by one.
#ifndef MPICG_OBJECT_MEMORY_H
#define MPICG_OBJECT_MEMORY_H

#include <cstddef>
#include <cstdint>

// `bytes` of memory for elements, or no array at all (null) for 0 bytes: an
// empty request cannot fail. Released with free. Exits 1000 when memory
// cannot be had.
void *allocateElementBytes(std::size_t bytes);
// The same into *array; false (and *array null) when memory cannot be had.
bool tryAllocateElementBytes(std::size_t bytes, void **array);

// The rows rows[0 .. height-1] of `width` elements each, allocated one by
// one, as one matrix: when together they hold 64 MiB or more (and each less
// than 4 MiB, which allocateElementBytes has already advised), their pages
// are marked for huge pages and what is present collapsed into them. Advice
// only: failures are ignored.
void adviseHugeRows(float *const *rows, int32_t height, int32_t width);
void adviseHugeRows(double *const *rows, int32_t height, int32_t width);

#endif
