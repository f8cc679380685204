// vector_block: k vectors of one length held side by side, the operand and
// result of the k-column row product (block_product.h) and of the batched
// solve. Element i of vector c lies at c[i * count + c]: the k values of one
// index are adjacent, so that a row of the matrix meets all k vectors at
// once and one process's rows of all k vectors are one contiguous stretch.
// One record for either element type: VectorBlock of floats, VectorBlockD of
// doubles (double precision's, and mixed precision's solutions).
#ifndef MPICG_VECTOR_BLOCK_H
#define MPICG_VECTOR_BLOCK_H

#include <cstdint>

#include "mathObject.h"
#include "objects_double.h"

template <class T>
struct VectorBlockOf {
  int32_t size;  // elements per vector
  int32_t count; // vectors
  T *c;          // size * count elements, element i of vector v at c[i * count + v]
};
using VectorBlock = VectorBlockOf<float>;
using VectorBlockD = VectorBlockOf<double>;

// A new block of `count` vectors of `size` uninitialised elements; an empty
// block (either 0) is valid. Exits 1000 when memory cannot be had or when
// size * count is negative or does not fit an int32_t.
VectorBlock *allocateVectorBlock(int32_t size, int32_t count);
VectorBlockD *allocateVectorBlockD(int32_t size, int32_t count);
template <class T>
VectorBlockOf<T> *allocateVectorBlockOf(int32_t size, int32_t count);
void freeVectorBlock(VectorBlock *block);
void freeVectorBlock(VectorBlockD *block);

// Vector v of the block from elements beg .. beg+length-1 of `vector`
// (into elements 0 .. length-1 of the block's vector), and back. The caller
// guarantees the ranges; no check.
void setBlockColumn(VectorBlock *block, int32_t v, const Vector *vector, int32_t beg,
                    int32_t length);
void getBlockColumn(Vector *vector, const VectorBlock *block, int32_t v, int32_t length);
void setBlockColumn(VectorBlockD *block, int32_t v, const VectorD *vector, int32_t beg,
                    int32_t length);
void getBlockColumn(VectorD *vector, const VectorBlockD *block, int32_t v, int32_t length);

#endif
