// objects_double: the double-precision objects, allocated as the float ones.
#include "objects_double.h"

#include <cstdlib>
#include <cstring>

#include "object_memory.h"

// Builds, fills, copies and frees vectors and matrices of doubles. An object is a malloc'd header
// that owns its element memory: one array for a vector, an array of row pointers plus one block
// per row for a matrix. The try forms undo what they had obtained and return null on failure,
// while the others end the process through failWith. Elements start uninitialised, so a fill, copy
// or widening into an equally sized destination has to come before any read.
VectorD *tryAllocateVectorD(int32_t size) {
  if (size < 0) return nullptr;
  VectorD *vector = static_cast<VectorD *>(std::malloc(sizeof(VectorD)));
  if (vector == nullptr) return nullptr;
  vector->size = size;
  vector->t = 0;
  void *elements = nullptr;
  if (!tryAllocateElementBytes(std::size_t(size) * sizeof(double), &elements)) {
    std::free(vector);
    return nullptr;
  }
  vector->c = static_cast<double *>(elements);
  return vector;
}

// A negative size ends here too, since the try form answers it with null just as it does a failed
// request.
VectorD *allocateVectorD(int32_t size) {
  VectorD *vector = tryAllocateVectorD(size);
  if (vector == nullptr) failWith(STATUS_ALLOCATION);
  return vector;
}

MatrixD *tryAllocateMatrixD(int32_t height, int32_t width) {
  if (height < 0 || width < 0) return nullptr;
  MatrixD *matrix = static_cast<MatrixD *>(std::malloc(sizeof(MatrixD)));
  if (matrix == nullptr) return nullptr;
  matrix->height = height;
  matrix->width = width;
  // With 0 rows this stays null, which freeMatrix can pass to free after a loop that runs no
  // turns.
  matrix->c = nullptr;
  if (height > 0) {
    matrix->c = static_cast<double **>(std::malloc(std::size_t(height) * sizeof(double *)));
    if (matrix->c == nullptr) {
      std::free(matrix);
      return nullptr;
    }
  }
  for (int32_t i = 0; i < height; ++i) {
    void *row = nullptr;
    if (!tryAllocateElementBytes(std::size_t(width) * sizeof(double), &row)) {
      // The rows had so far only: the references past them were never set
      // (and a huge block's would be pages never touched).
      for (int32_t j = 0; j < i; ++j) std::free(matrix->c[j]);
      std::free(matrix->c);
      std::free(matrix);
      return nullptr;
    }
    matrix->c[i] = static_cast<double *>(row);
  }
  // Comes after the loop because it reads every row pointer. For example, 4000 x 4000 doubles take
  // 128,000,000 bytes, above the 64 MiB threshold, and get the advice; 2000 x 2000 take 32,000,000
  // and do not.
  adviseHugeRows(matrix->c, height, width);
  return matrix;
}

// Ends the process at the first request that fails, freeing nothing: a
// huge block's rows given back one by one would cost more than the exit
// (under the address sanitizer, which poisons what is freed, minutes).
MatrixD *allocateMatrixD(int32_t height, int32_t width) {
  // Checked before the casts to size_t below, which would turn a negative width into an enormous
  // byte count.
  if (height < 0 || width < 0) failWith(STATUS_ALLOCATION);
  MatrixD *matrix = static_cast<MatrixD *>(std::malloc(sizeof(MatrixD)));
  if (matrix == nullptr) failWith(STATUS_ALLOCATION);
  matrix->height = height;
  matrix->width = width;
  matrix->c = nullptr;
  if (height > 0) {
    matrix->c = static_cast<double **>(std::malloc(std::size_t(height) * sizeof(double *)));
    if (matrix->c == nullptr) failWith(STATUS_ALLOCATION);
  }
  for (int32_t i = 0; i < height; ++i)
    matrix->c[i] = static_cast<double *>(allocateElementBytes(std::size_t(width) * sizeof(double)));
  adviseHugeRows(matrix->c, height, width);
  return matrix;
}

void freeVector(VectorD *vector) {
  std::free(vector->c);
  std::free(vector);
}

// Trusts height to find the rows, so height must still be the allocated one.
void freeMatrix(MatrixD *matrix) {
  for (int32_t i = 0; i < matrix->height; ++i) std::free(matrix->c[i]);
  std::free(matrix->c);
  std::free(matrix);
}

void fillVector(VectorD *vector, double val) {
  for (int32_t i = 0; i < vector->size; ++i) vector->c[i] = val;
}

void copyVector(const VectorD *vec_original, VectorD *vec_copy) {
  if (vec_original->size != vec_copy->size) failWith(STATUS_DESTINATION);
  // An empty vector's c is null, which memmove must not be given even for 0 bytes.
  if (vec_original == vec_copy || vec_original->size == 0) return;
  std::memmove(vec_copy->c, vec_original->c, std::size_t(vec_original->size) * sizeof(double));
}

void widenVector(VectorD *wide, const Vector *narrow) {
  if (wide->size != narrow->size) failWith(STATUS_DESTINATION);
  for (int32_t i = 0; i < narrow->size; ++i) wide->c[i] = narrow->c[i];
}

void widenMatrix(MatrixD *wide, const Matrix *narrow) {
  // Both dimensions must match, not just the element count: 2 x 6 and 3 x 4 both hold 12 elements,
  // yet their rows differ.
  if (wide->height != narrow->height || wide->width != narrow->width) failWith(STATUS_DESTINATION);
  for (int32_t i = 0; i < narrow->height; ++i)
    for (int32_t j = 0; j < narrow->width; ++j) wide->c[i][j] = narrow->c[i][j];
}
