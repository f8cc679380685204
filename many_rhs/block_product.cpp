// block_product: the checks of the k-column row product and the choice of
// its form.
#include "block_product.h"

#include <cstdint>

#include "block_kernels.h"
#include "kernel_path.h"

// Whether count_a elements from a and count_b from b share a byte.
template <class T, class U>
static bool overlaps(const T *a, int64_t count_a, const U *b, int64_t count_b) {
  if (count_a <= 0 || count_b <= 0) return false;
  const auto start_a = reinterpret_cast<std::uintptr_t>(a);
  const auto start_b = reinterpret_cast<std::uintptr_t>(b);
  return start_a < start_b + std::uintptr_t(count_b) * sizeof(U) &&
         start_b < start_a + std::uintptr_t(count_a) * sizeof(T);
}

// The checks of prod_mat_block_p, in block_product.h's order, for every
// element type.
template <class T, class M>
static void checkBlockProduct(const VectorBlockOf<T> *Y, const M *matrix, const VectorBlockOf<T> *X,
                              int32_t beg, int32_t nbLigne) {
  if (matrix->width != X->size) failWith(STATUS_DIMENSION);
  if (Y->count != X->count || Y->size < nbLigne) failWith(STATUS_DESTINATION);
  if (beg < 0 || nbLigne < 0 || int64_t(beg) + nbLigne > matrix->height) failWith(STATUS_DIMENSION);
  const int64_t written = int64_t(nbLigne) * Y->count;
  if (overlaps(Y->c, written, X->c, int64_t(X->size) * X->count)) failWith(STATUS_DESTINATION);
  for (int32_t i = beg; i < beg + nbLigne; ++i)
    if (overlaps(Y->c, written, matrix->c[i], matrix->width)) failWith(STATUS_DESTINATION);
}

// The checks, then the AVX2 form where the processor has it, else the plain
// loop: T the vectors' elements, A the matrix's (T, or float rows under
// double vectors).
template <class T, class A>
static void blockProduct(VectorBlockOf<T> *Y, const MatrixOf<A> *matrix, const VectorBlockOf<T> *X,
                         int32_t beg, int32_t nbLigne) {
  checkBlockProduct(Y, matrix, X, beg, nbLigne);
  if (X->count == 0) return;
#if MPICG_X86_KERNELS
  if (fastKernelPath())
    return mpicg_kernels::prodMatBlockAvx2(Y->c, matrix, X->c, X->count, beg, nbLigne);
#endif
  mpicg_kernels::prodMatBlockPlain<T, A>(Y->c, matrix, X->c, X->count, beg, nbLigne);
}

void prod_mat_block_p(VectorBlock *Y, const Matrix *matrix, const VectorBlock *X, int32_t beg,
                      int32_t nbLigne) {
  blockProduct<float, float>(Y, matrix, X, beg, nbLigne);
}

void prod_mat_block_p(VectorBlockD *Y, const MatrixD *matrix, const VectorBlockD *X, int32_t beg,
                      int32_t nbLigne) {
  blockProduct<double, double>(Y, matrix, X, beg, nbLigne);
}

void prod_mat_block_p(VectorBlockD *Y, const Matrix *matrix, const VectorBlockD *X, int32_t beg,
                      int32_t nbLigne) {
  blockProduct<double, float>(Y, matrix, X, beg, nbLigne);
}

void prod_sym_mat_block_p(VectorBlock *Y, const Matrix *matrix, const VectorBlock *X, int32_t beg,
                          int32_t nbLigne, int32_t diag_beg) {
  checkBlockProduct(Y, matrix, X, beg, nbLigne);
  if (diag_beg < 0 || int64_t(diag_beg) + nbLigne > matrix->width) failWith(STATUS_DIMENSION);
  if (X->count == 0) return;
#if MPICG_X86_KERNELS
  if (fastKernelPath())
    return mpicg_kernels::prodSymMatBlockAvx2(Y->c, matrix, X->c, X->count, beg, nbLigne, diag_beg);
#endif
  mpicg_kernels::prodSymMatBlockPlain(Y->c, matrix, X->c, X->count, beg, nbLigne, diag_beg);
}
