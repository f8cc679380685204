// objects_double: double-precision vectors and matrices, the twins of
// mathObject's Vector and Matrix (the same fields, the same row layout and
// memory), and the map from an element type to its objects, for the code
// that serves both precisions.
//
// Failures end the process through failWith() as mathObject's do: 1000 when
// memory cannot be had (or at once for a negative height or width), 1005
// when the sizes of a copy differ.
#ifndef MPICG_OBJECTS_DOUBLE_H
#define MPICG_OBJECTS_DOUBLE_H

#include <cstdint>

#include "mathObject.h"

// ---------------------------------------------------------------- objects
struct VectorD {
  int32_t size; // number of elements
  double *c;    // elements 0 .. size-1
  int32_t t;    // orientation: 0 ordinary (column), 1 transposed (row)
};

// `height` separately allocated rows of `width` doubles: element (i, j) is
// c[i][j].
struct MatrixD {
  int32_t width;  // number of columns
  int32_t height; // number of rows
  double **c;     // height row references
};

// A new vector of `size` uninitialised elements with t = 0; size 0 is a
// valid empty vector.
VectorD *allocateVectorD(int32_t size);
// A new height x width matrix, rows allocated one by one; 0 rows is valid.
MatrixD *allocateMatrixD(int32_t height, int32_t width);
// The same without ending the process: null when memory cannot be had.
VectorD *tryAllocateVectorD(int32_t size);
MatrixD *tryAllocateMatrixD(int32_t height, int32_t width);
void freeVector(VectorD *vector);
void freeMatrix(MatrixD *matrix);
// Every element set to `val`; t untouched.
void fillVector(VectorD *vector, double val);
// vec_copy = vec_original; exits 1005 unless the sizes are equal. The two may
// be the same vector; t of neither is touched.
void copyVector(const VectorD *vec_original, VectorD *vec_copy);

// ---------------------------------------------------------------- widening
// wide = narrow element by element, exactly (every float is a double).
// Exits 1005 unless the sizes are equal. t untouched.
void widenVector(VectorD *wide, const Vector *narrow);
// wide = narrow element by element, exactly. Exits 1005 unless the shapes
// are equal.
void widenMatrix(MatrixD *wide, const Matrix *narrow);

// ---------------------------------------------------------------- by element type
// ObjectsOf<T>::Vector and ::Matrix: Vector and Matrix for float, VectorD
// and MatrixD for double.
template <class T>
struct ObjectsOf;
template <>
struct ObjectsOf<float> {
  using Vector = ::Vector;
  using Matrix = ::Matrix;
};
template <>
struct ObjectsOf<double> {
  using Vector = VectorD;
  using Matrix = MatrixD;
};
template <class T>
using VectorOf = typename ObjectsOf<T>::Vector;
template <class T>
using MatrixOf = typename ObjectsOf<T>::Matrix;

template <class T>
VectorOf<T> *allocateVectorOf(int32_t size);
template <>
inline Vector *allocateVectorOf<float>(int32_t size) {
  return allocateVector(size);
}
template <>
inline VectorD *allocateVectorOf<double>(int32_t size) {
  return allocateVectorD(size);
}
template <class T>
VectorOf<T> *tryAllocateVectorOf(int32_t size);
template <>
inline Vector *tryAllocateVectorOf<float>(int32_t size) {
  return tryAllocateVector(size);
}
template <>
inline VectorD *tryAllocateVectorOf<double>(int32_t size) {
  return tryAllocateVectorD(size);
}
template <class T>
MatrixOf<T> *allocateMatrixOf(int32_t height, int32_t width);
template <>
inline Matrix *allocateMatrixOf<float>(int32_t height, int32_t width) {
  return allocateMatrix(height, width);
}
template <>
inline MatrixD *allocateMatrixOf<double>(int32_t height, int32_t width) {
  return allocateMatrixD(height, width);
}

#endif
