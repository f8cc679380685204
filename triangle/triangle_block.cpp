// triangle_block: one allocation for the rows of a triangle.
#include "triangle_block.h"

#include <cstring>

#include "mathObject.h"
#include "object_memory.h"

int64_t triangleStoredValues(int32_t n, int32_t first, int32_t rows) {
  // Rows i = first .. first+rows-1 hold n - i values each.
  const int64_t a = int64_t(n) - first;      // the first row's length
  const int64_t b = a - (int64_t(rows) - 1); // the last row's length
  return rows <= 0 ? 0 : (a + b) * int64_t(rows) / 2;
}

template <class T>
static void allocateBlock(TriangleBlockOf<T> *block, int32_t n, int32_t first, int32_t rows) {
  if (first < 0 || rows < 0 || int64_t(first) + rows > n) failWith(STATUS_DIMENSION);
  block->first = first;
  block->rows = rows;
  block->n = n;
  block->offset.assign(std::size_t(rows), 0);
  // Row i's diagonal lies at an offset congruent to i modulo the alignment,
  // past the end of the row before.
  const int64_t align = TRIANGLE_ALIGN_COLUMNS;
  int64_t end = 0;
  for (int32_t k = 0; k < rows; ++k) {
    const int64_t i = int64_t(first) + k;
    int64_t at = end - end % align + i % align;
    if (at < end) at += align;
    block->offset[std::size_t(k)] = at;
    end = at + (int64_t(n) - i);
  }
  block->count = end + TRIANGLE_SLACK;
  // Exits 1000 itself when the memory cannot be had.
  T *values = static_cast<T *>(allocateElementBytes(std::size_t(block->count) * sizeof(T)));
  block->values.reset(values);
  std::memset(values, 0, std::size_t(block->count) * sizeof(T));
}

void allocateTriangleBlock(TriangleBlock *block, int32_t n, int32_t first, int32_t rows) {
  allocateBlock(block, n, first, rows);
}

void allocateTriangleBlock(TriangleBlockD *block, int32_t n, int32_t first, int32_t rows) {
  allocateBlock(block, n, first, rows);
}
