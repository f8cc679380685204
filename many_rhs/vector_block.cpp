// vector_block: the record of k interleaved vectors.
#include "vector_block.h"

#include <cstdlib>

VectorBlock *allocateVectorBlock(int32_t size, int32_t count) {
  if (size < 0 || count < 0) failWith(STATUS_ALLOCATION);
  const int64_t elements = int64_t(size) * count;
  if (elements > INT32_MAX) failWith(STATUS_ALLOCATION);
  VectorBlock *block = static_cast<VectorBlock *>(std::malloc(sizeof(VectorBlock)));
  if (block == nullptr) failWith(STATUS_ALLOCATION);
  block->size = size;
  block->count = count;
  block->c = nullptr;
  // On a cache line, as a Vector's elements.
  void *array = nullptr;
  if (elements > 0 && posix_memalign(&array, 64, std::size_t(elements) * sizeof(float)) != 0)
    failWith(STATUS_ALLOCATION);
  block->c = static_cast<float *>(array);
  return block;
}

void freeVectorBlock(VectorBlock *block) {
  std::free(block->c);
  std::free(block);
}

void setBlockColumn(VectorBlock *block, int32_t v, const Vector *vector, int32_t beg,
                    int32_t length) {
  const int32_t k = block->count;
  float *to = block->c + v;
  const float *from = vector->c + beg;
  for (int32_t i = 0; i < length; ++i) to[int64_t(i) * k] = from[i];
}

void getBlockColumn(Vector *vector, const VectorBlock *block, int32_t v, int32_t length) {
  const int32_t k = block->count;
  const float *from = block->c + v;
  for (int32_t i = 0; i < length; ++i) vector->c[i] = from[int64_t(i) * k];
}
