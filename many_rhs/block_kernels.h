// block_kernels: the unchecked bodies of the k-column row product, between
// block_product.cpp, which checks the operands and picks a form per call,
// and the files that hold the forms: the plain loop (block_plain.cpp, which
// the oracle runs too) and its AVX2+FMA form (block_avx2.cpp, on x86 only,
// to be called only where fastKernelPath() says so). Both give the same
// bits. Internal, not installed.
//
// Y[i * k + c] = row beg+i of matrix . column c of X, where column c of X is
// X[j * k + c] for j < width: for every row and every column one chain of
// fused multiply-adds in increasing j from +0, the chain prodMatVecPlain
// forms for that row and that column alone (in float, in double, or in
// double on the rows of a float matrix, each element widened exactly).
#ifndef MPICG_BLOCK_KERNELS_H
#define MPICG_BLOCK_KERNELS_H

#include <cstdint>

#include "algebre_kernels.h"

namespace mpicg_kernels {

// One loop for every element type, instantiated for float, double, and
// double vectors by a float matrix (A = float).
template <class T, class A = T>
void prodMatBlockPlain(T *Y, const MatrixOf<A> *matrix, const T *X, int32_t k, int32_t beg,
                       int32_t nbLigne);
// The same products for rows whose columns diag .. diag+nbLigne-1 form a
// symmetric block, of which only the upper triangle is read: the walk of
// prodSymMatVecPlain (algebre_kernels.h) with k sums for each row, each
// element of the block's upper triangle serving its own row and, as the
// term of its mirror, the later row, every sum still in increasing column
// order (the columns left of the block, the block's columns, those right of
// it).
void prodSymMatBlockPlain(float *Y, const Matrix *matrix, const float *X, int32_t k, int32_t beg,
                          int32_t nbLigne, int32_t diag);

#if MPICG_X86_KERNELS
void prodMatBlockAvx2(float *Y, const Matrix *matrix, const float *X, int32_t k, int32_t beg,
                      int32_t nbLigne);
void prodSymMatBlockAvx2(float *Y, const Matrix *matrix, const float *X, int32_t k, int32_t beg,
                         int32_t nbLigne, int32_t diag);
// The double row product (block_avx2_double.cpp): four columns a register,
// the same chains; of a double matrix, or of a float one widened.
void prodMatBlockAvx2(double *Y, const MatrixD *matrix, const double *X, int32_t k, int32_t beg,
                      int32_t nbLigne);
void prodMatBlockAvx2(double *Y, const Matrix *matrix, const double *X, int32_t k, int32_t beg,
                      int32_t nbLigne);

// Spans of sixteen columns in 512-bit registers (block_avx512.cpp), for the
// AVX2 forms to call where wideBlockKernels() is true: AVX-512F on this
// processor and MPICG_KERNELS is not "avx2" (which keeps the 256-bit
// forms, to compare them). X(j, c) at x[j * ldx + c] and the sums at
// y[i * ldy + c] for c < 16; the same bits as the plain loops.
bool wideBlockKernels();
void productSpan16Avx512(float *y, int32_t ldy, const float *const *rows, int32_t count,
                         int32_t width, const float *x, int32_t ldx);
void symmetricSpan16Avx512(float *y, int32_t ldy, const float *const *rows, int32_t m,
                           int32_t width, const float *x, int32_t ldx, int32_t diag);
#endif

} // namespace mpicg_kernels

#endif
