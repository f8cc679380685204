// algebre_checks: the operand checks of the kernels and the checked
// row-range kernels, templates on the element type, which algebre.cpp (float)
// and algebre_double.cpp (double) turn into the functions of algebre.h and
// algebre_double.h: the same checks, in the same order, with the same
// statuses, for both precisions. Internal, not installed.
#ifndef MPICG_ALGEBRE_CHECKS_H
#define MPICG_ALGEBRE_CHECKS_H

#include <cstdint>

#include "algebre_kernels.h"
#include "mathObject.h"
#include "objects_double.h"

namespace mpicg_kernels {

// ---------------------------------------------------------------- contract checks
// Whether count_a elements from a and count_b elements from b share a byte.
template <class T, class U>
inline bool overlaps(const T *a, int64_t count_a, const U *b, int64_t count_b) {
  if (count_a <= 0 || count_b <= 0) return false;
  const auto start_a = reinterpret_cast<std::uintptr_t>(a);
  const auto start_b = reinterpret_cast<std::uintptr_t>(b);
  return start_a < start_b + std::uintptr_t(count_b) * sizeof(U) &&
         start_b < start_a + std::uintptr_t(count_a) * sizeof(T);
}

// Whether a product writing `count` elements at res reads any of them: in
// the vector it multiplies (`read` elements) or in rows first ..
// first+rows-1 of the matrix (`width` elements each). Either would make the
// result depend on the order in which the kernel path writes.
template <class T, class A = T>
inline bool productWritesItsOperands(const T *res, int32_t count, const T *vector, int32_t read,
                                     const MatrixOf<A> *matrix, int32_t first, int32_t rows) {
  if (count <= 0) return false;
  if (overlaps(res, count, vector, read)) return true;
  for (int32_t i = first; i < first + rows; ++i)
    if (overlaps(res, count, matrix->c[i], matrix->width)) return true;
  return false;
}

// Whether an element-wise update writing `count` elements at res reads some
// of them after writing them: res may be the operand read at `operand` or
// start before it (each element is read before any write reaches it), but
// not start inside it. An operand of floats under a destination of doubles
// may share no byte with it: a double written covers floats read later.
template <class T, class U>
inline bool updateReadsItsResults(const T *res, const U *operand, int32_t count) {
  if (sizeof(T) != sizeof(U)) return overlaps(res, count, operand, count);
  return reinterpret_cast<std::uintptr_t>(res) > reinterpret_cast<std::uintptr_t>(operand) &&
         overlaps(res, count, operand, count);
}

// Whether beg .. beg+count-1 is a range of `size` elements or rows.
inline bool rangeOutside(int32_t beg, int32_t count, int32_t size) {
  return beg < 0 || count < 0 || int64_t(beg) + count > size;
}

// The checks of a product of rows beg .. beg+nbLigne-1 of matrix by vector
// into vector_res[0 .. nbLigne-1], in the order algebre.h gives for
// prod_mat_vec_p; the symmetric block product makes them too.
template <class T, class A = T>
inline void checkRowRangeProduct(const VectorOf<T> *vector_res, const MatrixOf<A> *matrix,
                                 const VectorOf<T> *vector, int32_t beg, int32_t nbLigne) {
  if (vector->t != 0) failWith(STATUS_TRANSPOSED);
  if (matrix->width != vector->size) failWith(STATUS_DIMENSION);
  if (vector_res->size < nbLigne) failWith(STATUS_DESTINATION);
  if (rangeOutside(beg, nbLigne, matrix->height)) failWith(STATUS_DIMENSION);
  if (productWritesItsOperands<T, A>(vector_res->c, nbLigne, vector->c, vector->size, matrix, beg,
                                     nbLigne))
    failWith(STATUS_DESTINATION);
}

// ---------------------------------------------------------------- row-range kernels
template <class T, class A = T>
inline void checkedProdMatVecP(VectorOf<T> *vector_res, const MatrixOf<A> *matrix,
                               const VectorOf<T> *vector, int32_t beg, int32_t nbLigne) {
  checkRowRangeProduct<T, A>(vector_res, matrix, vector, beg, nbLigne);
  prodMatVecRows<T, A>(vector_res->c, matrix, vector->c, beg, nbLigne);
}

template <class T, class U = T>
inline void checkedSumVecAlphaVecP(VectorOf<T> *vector_res, const VectorOf<T> *vector1, T alpha,
                                   const VectorOf<U> *vector2, int32_t beg, int32_t nbLigne) {
  if (vector_res->size < nbLigne) failWith(STATUS_DESTINATION);
  if (rangeOutside(beg, nbLigne, vector1->size) || rangeOutside(beg, nbLigne, vector2->size))
    failWith(STATUS_SUM_SIZES);
  if (updateReadsItsResults(vector_res->c, vector1->c + beg, nbLigne) ||
      updateReadsItsResults(vector_res->c, vector2->c + beg, nbLigne))
    failWith(STATUS_DESTINATION);
  sumAlphaRange<T, U>(vector_res->c, vector1->c + beg, alpha, vector2->c + beg, nbLigne);
}

template <class T>
inline T checkedProdVecTVecP(const VectorOf<T> *vector_t, const VectorOf<T> *vector, int32_t beg,
                             int32_t nbLigne) {
  if (static_cast<int64_t>(vector->size) < static_cast<int64_t>(beg) + nbLigne)
    failWith(STATUS_DIMENSION);
  if (rangeOutside(beg, nbLigne, vector->size) || rangeOutside(beg, nbLigne, vector_t->size))
    failWith(STATUS_DIMENSION);
  return dotRange<T>(vector_t->c, vector->c, beg, beg + nbLigne);
}

template <class T>
inline void checkedProdSymMatVecP(VectorOf<T> *vector_res, const MatrixOf<T> *matrix,
                                  const VectorOf<T> *vector, int32_t beg, int32_t nbLigne,
                                  int32_t diag_beg) {
  checkRowRangeProduct<T>(vector_res, matrix, vector, beg, nbLigne);
  // The block's columns lie within the width.
  if (rangeOutside(diag_beg, nbLigne, matrix->width)) failWith(STATUS_DIMENSION);
  prodSymMatVecRows<T>(vector_res->c, matrix, vector->c, beg, nbLigne, diag_beg);
}

} // namespace mpicg_kernels

#endif
