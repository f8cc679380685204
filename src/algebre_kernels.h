// algebre_kernels: the unchecked bodies of the row-range kernels, between
// the files that check the operands and pick a form per call (algebre.cpp
// for float, algebre_double.cpp for double) and the two files that hold the
// forms: the plain loops (algebre_plain.cpp, which the _ref oracles run too)
// and their AVX2+FMA forms (algebre_avx2.cpp, on x86 only, to be called only
// where fastKernelPath() says so). The two forms of a body give the same
// bits. Internal, not installed.
//
// The bodies are templates on the element type T, float or double, each
// instantiated for both in its file: one loop, one register blocking, for
// the two precisions. Every body works on bare arrays and the rows of a
// MatrixOf<T>; the caller guarantees every range it is given lies inside its
// operands. The bodies are in namespace mpicg_kernels, so that a program
// linking the library keeps these names for its own.
#ifndef MPICG_ALGEBRE_KERNELS_H
#define MPICG_ALGEBRE_KERNELS_H

#include <cstdint>

#include "kernel_path.h"
#include "mathObject.h"
#include "objects_double.h"

#if defined(__x86_64__) || defined(__i386__)
#define MPICG_X86_KERNELS 1
#else
#define MPICG_X86_KERNELS 0
#endif

namespace mpicg_kernels {

// ---------------------------------------------------------------- plain forms
// res[i] = row beg+i of matrix . x, for i < nbLigne. The row products also
// take a float matrix (A = float) by a double vector, each element widened
// exactly and the sums in double.
template <class T, class A = T>
void prodMatVecPlain(T *res, const MatrixOf<A> *matrix, const T *x, int32_t beg, int32_t nbLigne);
// res[i] = column i of matrix . v, rows in order, for i < width.
void prodVecMatPlain(float *res, const float *v, const Matrix *matrix);
// res[i] = fma(v2[i], alpha, v1[i]) for i < count; each element is read
// before it is written, so res may be v1 or v2. v2 may also be of floats
// with T double, each widened exactly (mixed precision's x += alpha p).
template <class T, class U = T>
void sumAlphaPlain(T *res, const T *v1, T alpha, const U *v2, int32_t count);
// The sum over i in beg .. end-1 of v[i] * vt[i], one chain in index order.
template <class T>
T dotPlain(const T *vt, const T *v, int32_t beg, int32_t end);
// res[i] = row beg+i of matrix . x, for i < nbLigne, for rows whose columns
// diag .. diag+nbLigne-1 form a symmetric block, of which only the upper
// triangle is read.
//
// Such a block equals its transpose, so A(k, diag+j) serves row k as its
// term diag+j and row j as its term diag+k. Each row's terms still come in
// increasing column order: the columns left of the block for every row
// first; then the block's upper triangle row by row, where row k adds its
// own terms k .. nbLigne-1 and hands A(k, diag+j) * x(diag+k) to every later
// row j as that row's term k (after that row's terms before k, before its
// own); the columns right of the block last.
template <class T>
void prodSymMatVecPlain(T *res, const MatrixOf<T> *matrix, const T *x, int32_t beg, int32_t nbLigne,
                        int32_t diag);

// ---------------------------------------------------------------- AVX2 + FMA
// The templates carry their target in the declaration too: the compiler
// takes a template's target from its first declaration.
#if MPICG_X86_KERNELS
#define MPICG_AVX2_FMA __attribute__((target("avx2,fma")))
template <class T, class A = T>
MPICG_AVX2_FMA void prodMatVecAvx2(T *res, const MatrixOf<A> *matrix, const T *x, int32_t beg,
                                   int32_t nbLigne);
void prodVecMatAvx2(float *res, const float *v, const Matrix *matrix);
template <class T, class U = T>
MPICG_AVX2_FMA void sumAlphaAvx2(T *res, const T *v1, T alpha, const U *v2, int32_t count);
template <class T>
MPICG_AVX2_FMA T dotAvx2(const T *vt, const T *v, int32_t beg, int32_t end);
template <class T>
MPICG_AVX2_FMA void prodSymMatVecAvx2(T *res, const MatrixOf<T> *matrix, const T *x, int32_t beg,
                                      int32_t nbLigne, int32_t diag);
#endif

// ---------------------------------------------------------------- dispatch
// The form of the kernel path in use.
template <class T, class A = T>
inline void prodMatVecRows(T *res, const MatrixOf<A> *matrix, const T *x, int32_t beg,
                           int32_t nbLigne) {
#if MPICG_X86_KERNELS
  if (fastKernelPath()) return prodMatVecAvx2<T, A>(res, matrix, x, beg, nbLigne);
#endif
  prodMatVecPlain<T, A>(res, matrix, x, beg, nbLigne);
}

template <class T, class U = T>
inline void sumAlphaRange(T *res, const T *v1, T alpha, const U *v2, int32_t count) {
#if MPICG_X86_KERNELS
  if (fastKernelPath()) return sumAlphaAvx2<T, U>(res, v1, alpha, v2, count);
#endif
  sumAlphaPlain<T, U>(res, v1, alpha, v2, count);
}

template <class T>
inline T dotRange(const T *vt, const T *v, int32_t beg, int32_t end) {
#if MPICG_X86_KERNELS
  if (fastKernelPath()) return dotAvx2<T>(vt, v, beg, end);
#endif
  return dotPlain<T>(vt, v, beg, end);
}

template <class T>
inline void prodSymMatVecRows(T *res, const MatrixOf<T> *matrix, const T *x, int32_t beg,
                              int32_t nbLigne, int32_t diag) {
#if MPICG_X86_KERNELS
  if (fastKernelPath()) return prodSymMatVecAvx2<T>(res, matrix, x, beg, nbLigne, diag);
#endif
  prodSymMatVecPlain<T>(res, matrix, x, beg, nbLigne, diag);
}

} // namespace mpicg_kernels

#endif
