// triangle_block: the storage of one process's rows of a symmetric matrix
// when only the triangle on and right of the diagonal is kept. Rows
// first .. first+rows-1 of an n x n matrix; row i holds columns i .. n-1,
// n - i values, all rows in one allocation. One template on the element
// type: TriangleBlock holds floats (single and mixed precision),
// TriangleBlockD doubles (double precision), in the same layout. MPI-free.
//
// Layout: row k (global row i = first + k) starts at values + offset[k],
// the element of column i; column j of the row is at offset[k] + (j - i).
// Rows lie in order, each start placed so that the columns that are
// multiples of TRIANGLE_ALIGN_COLUMNS fall on 64-byte boundaries (floats) or
// alternate 64-byte boundaries (doubles, 128 bytes apart): the gap before a
// row is at most TRIANGLE_ALIGN_COLUMNS - 1 elements, set to zero, and
// TRIANGLE_SLACK zero elements follow the last row, so that a kernel may read
// whole aligned groups of eight columns at either end of a row. Gaps and
// slack are never part of a result. The allocation is the library's element
// array (object_memory.h): from 4 MiB on it lies on huge pages, as full
// storage's rows do, so that the group's row streams do not walk the TLB
// every 4 KiB.
#ifndef MPICG_TRIANGLE_BLOCK_H
#define MPICG_TRIANGLE_BLOCK_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

constexpr int32_t TRIANGLE_ALIGN_COLUMNS = 16; // 64 bytes of floats, 128 of doubles
constexpr int64_t TRIANGLE_SLACK = 16;

template <class T>
struct AlignedElementsDelete {
  void operator()(T *p) const { std::free(p); }
};
template <class T>
using AlignedElements = std::unique_ptr<T[], AlignedElementsDelete<T>>;

template <class T>
struct TriangleBlockOf {
  int32_t first = 0; // global index of the first row
  int32_t rows = 0;
  int32_t n = 0;               // the matrix's order
  std::vector<int64_t> offset; // rows entries: where each row's diagonal lies
  int64_t count = 0;           // elements in values, gaps and slack included
  AlignedElements<T> values;
};
using TriangleBlock = TriangleBlockOf<float>;
using TriangleBlockD = TriangleBlockOf<double>;

// The number of stored values (gaps and slack not counted) of rows
// first .. first+rows-1 of an n x n triangle.
int64_t triangleStoredValues(int32_t n, int32_t first, int32_t rows);

// A block of rows first .. first+rows-1 of an n x n triangle with every value
// zero. Ends the process with status 1000 if the memory cannot be had, 1001
// unless 0 <= first, 0 <= rows and first + rows <= n.
void allocateTriangleBlock(TriangleBlock *block, int32_t n, int32_t first, int32_t rows);
void allocateTriangleBlock(TriangleBlockD *block, int32_t n, int32_t first, int32_t rows);

// Row k of the block from its diagonal: element (first+k, j) is row[j - first - k].
template <class T>
inline T *triangleRow(TriangleBlockOf<T> *block, int32_t k) {
  return block->values.get() + block->offset[std::size_t(k)];
}
template <class T>
inline const T *triangleRow(const TriangleBlockOf<T> *block, int32_t k) {
  return block->values.get() + block->offset[std::size_t(k)];
}

// Element (i, j), j >= i, of a row the block holds.
template <class T>
inline T triangleAt(const TriangleBlockOf<T> *block, int32_t i, int32_t j) {
  return triangleRow(block, i - block->first)[j - i];
}

// Bytes the block's allocation takes, gaps and slack included.
template <class T>
inline int64_t triangleBytes(const TriangleBlockOf<T> *block) {
  return block->count * int64_t(sizeof(T));
}

#endif
