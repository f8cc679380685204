// objects_double: the double-precision objects, allocated as the float ones.
#include "objects_double.h"

#include <cstdlib>
#include <cstring>

#include "object_memory.h"

static double *allocateDoubles(int32_t count) {
  if (count < 0) failWith(STATUS_ALLOCATION);
  return static_cast<double *>(allocateElementBytes(std::size_t(count) * sizeof(double)));
}

VectorD *allocateVectorD(int32_t size) {
  VectorD *vector = static_cast<VectorD *>(std::malloc(sizeof(VectorD)));
  if (vector == nullptr) failWith(STATUS_ALLOCATION);
  vector->size = size;
  vector->t = 0;
  vector->c = allocateDoubles(size);
  return vector;
}

MatrixD *allocateMatrixD(int32_t height, int32_t width) {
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
  for (int32_t i = 0; i < height; ++i) matrix->c[i] = allocateDoubles(width);
  adviseHugeRows(matrix->c, height, width);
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
