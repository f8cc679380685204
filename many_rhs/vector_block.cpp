// vector_block: the record of k interleaved vectors.
#include "vector_block.h"

#include <cstdlib>

template <class T>
VectorBlockOf<T> *allocateVectorBlockOf(int32_t size, int32_t count) {
  if (size < 0 || count < 0) failWith(STATUS_ALLOCATION);
  // The product is taken in 64 bits so the limit test sees its true value: 70000 vectors' elements
  // times 40000 is 2800000000, which an int32_t could not hold, and it is refused on the next
  // line.
  const int64_t elements = int64_t(size) * count;
  if (elements > INT32_MAX) failWith(STATUS_ALLOCATION);
  auto *block = static_cast<VectorBlockOf<T> *>(std::malloc(sizeof(VectorBlockOf<T>)));
  if (block == nullptr) failWith(STATUS_ALLOCATION);
  block->size = size;
  block->count = count;
  block->c = nullptr;
  // On a cache line, as a Vector's elements.
  void *array = nullptr;
  // An empty block skips the allocation and keeps c null, which std::free accepts, so it is
  // released like any other.
  if (elements > 0 && posix_memalign(&array, 64, std::size_t(elements) * sizeof(T)) != 0)
    failWith(STATUS_ALLOCATION);
  block->c = static_cast<T *>(array);
  return block;
}
// The template's body is visible only in this source file, so the two element types other units
// link against are instantiated here; a third type needs its own line.
template VectorBlock *allocateVectorBlockOf<float>(int32_t, int32_t);
template VectorBlockD *allocateVectorBlockOf<double>(int32_t, int32_t);

VectorBlock *allocateVectorBlock(int32_t size, int32_t count) {
  return allocateVectorBlockOf<float>(size, count);
}

VectorBlockD *allocateVectorBlockD(int32_t size, int32_t count) {
  return allocateVectorBlockOf<double>(size, count);
}

template <class T>
static void freeBlock(VectorBlockOf<T> *block) {
  // The array goes first because its address is read from the record. The block itself must not be
  // null.
  std::free(block->c);
  std::free(block);
}

void freeVectorBlock(VectorBlock *block) { freeBlock(block); }
void freeVectorBlock(VectorBlockD *block) { freeBlock(block); }

template <class T>
static void setColumn(VectorBlockOf<T> *block, int32_t v, const VectorOf<T> *vector, int32_t beg,
                      int32_t length) {
  // The stride is the block's count: with count 3 and v 1, from[0], from[1], from[2] land in c[1],
  // c[4], c[7], and the neighbouring vectors stay untouched.
  const int32_t k = block->count;
  T *to = block->c + v;
  const T *from = vector->c + beg;
  for (int32_t i = 0; i < length; ++i) to[int64_t(i) * k] = from[i];
}

template <class T>
static void getColumn(VectorOf<T> *vector, const VectorBlockOf<T> *block, int32_t v,
                      int32_t length) {
  // The inverse stride of setColumn, but without an offset: the values always land from element 0
  // of the vector on.
  const int32_t k = block->count;
  const T *from = block->c + v;
  for (int32_t i = 0; i < length; ++i) vector->c[i] = from[int64_t(i) * k];
}

void setBlockColumn(VectorBlock *block, int32_t v, const Vector *vector, int32_t beg,
                    int32_t length) {
  setColumn<float>(block, v, vector, beg, length);
}

void getBlockColumn(Vector *vector, const VectorBlock *block, int32_t v, int32_t length) {
  getColumn<float>(vector, block, v, length);
}

void setBlockColumn(VectorBlockD *block, int32_t v, const VectorD *vector, int32_t beg,
                    int32_t length) {
  setColumn<double>(block, v, vector, beg, length);
}

void getBlockColumn(VectorD *vector, const VectorBlockD *block, int32_t v, int32_t length) {
  getColumn<double>(vector, block, v, length);
}
