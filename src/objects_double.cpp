// objects_double: the double-precision objects, allocated as the float ones.
#include "objects_double.h"

#include <cstdlib>
#include <cstring>

#include "object_memory.h"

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
  matrix->c = nullptr;
  if (height > 0) {
    matrix->c = static_cast<double **>(std::calloc(std::size_t(height), sizeof(double *)));
    if (matrix->c == nullptr) {
      std::free(matrix);
      return nullptr;
    }
  }
  for (int32_t i = 0; i < height; ++i) {
    void *row = nullptr;
    if (!tryAllocateElementBytes(std::size_t(width) * sizeof(double), &row)) {
      freeMatrix(matrix); // the rows had so far (the others are null)
      return nullptr;
    }
    matrix->c[i] = static_cast<double *>(row);
  }
  adviseHugeRows(matrix->c, height, width);
  return matrix;
}

MatrixD *allocateMatrixD(int32_t height, int32_t width) {
  MatrixD *matrix = tryAllocateMatrixD(height, width);
  if (matrix == nullptr) failWith(STATUS_ALLOCATION);
  return matrix;
}

void freeVector(VectorD *vector) {
  std::free(vector->c);
  std::free(vector);
}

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
  if (vec_original == vec_copy || vec_original->size == 0) return;
  std::memmove(vec_copy->c, vec_original->c, std::size_t(vec_original->size) * sizeof(double));
}

void widenVector(VectorD *wide, const Vector *narrow) {
  if (wide->size != narrow->size) failWith(STATUS_DESTINATION);
  for (int32_t i = 0; i < narrow->size; ++i) wide->c[i] = narrow->c[i];
}

void widenMatrix(MatrixD *wide, const Matrix *narrow) {
  if (wide->height != narrow->height || wide->width != narrow->width) failWith(STATUS_DESTINATION);
  for (int32_t i = 0; i < narrow->height; ++i)
    for (int32_t j = 0; j < narrow->width; ++j) wide->c[i][j] = narrow->c[i][j];
}
