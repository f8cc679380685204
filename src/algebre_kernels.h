// algebre_kernels: the unchecked bodies of the row-range kernels, between
// algebre.cpp, which checks the operands and picks a form per call, and the
// two files that hold the forms: the plain loops (algebre_plain.cpp, which
// the _ref oracles run too) and their AVX2+FMA forms (algebre_avx2.cpp, on
// x86 only, to be called only where fastKernelPath() says so). The two forms
// of a body give the same bits. Internal, not installed.
//
// Every body works on bare arrays and the rows of a Matrix; the caller
// guarantees every range it is given lies inside its operands. The bodies are
// in namespace mpicg_kernels, so that a program linking the library keeps
// these names for its own.
#ifndef MPICG_ALGEBRE_KERNELS_H
#define MPICG_ALGEBRE_KERNELS_H

#include <cstdint>

#include "mathObject.h"

#if defined(__x86_64__) || defined(__i386__)
#define MPICG_X86_KERNELS 1
#else
#define MPICG_X86_KERNELS 0
#endif

namespace mpicg_kernels {

// ---------------------------------------------------------------- plain forms
// res[i] = row beg+i of matrix . x, for i < nbLigne.
void prodMatVecPlain(float *res, const Matrix *matrix, const float *x, int32_t beg,
                     int32_t nbLigne);
// res[i] = column i of matrix . v, rows in order, for i < width.
void prodVecMatPlain(float *res, const float *v, const Matrix *matrix);
// res[i] = fma(v2[i], alpha, v1[i]) for i < count; each element is read
// before it is written, so res may be v1 or v2.
void sumAlphaPlain(float *res, const float *v1, float alpha, const float *v2, int32_t count);
// The sum over i in beg .. end-1 of v[i] * vt[i], one chain in index order.
float dotPlain(const float *vt, const float *v, int32_t beg, int32_t end);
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
void prodSymMatVecPlain(float *res, const Matrix *matrix, const float *x, int32_t beg,
                        int32_t nbLigne, int32_t diag);

// ---------------------------------------------------------------- AVX2 + FMA
#if MPICG_X86_KERNELS
void prodMatVecAvx2(float *res, const Matrix *matrix, const float *x, int32_t beg, int32_t nbLigne);
void prodVecMatAvx2(float *res, const float *v, const Matrix *matrix);
void sumAlphaAvx2(float *res, const float *v1, float alpha, const float *v2, int32_t count);
float dotAvx2(const float *vt, const float *v, int32_t beg, int32_t end);
void prodSymMatVecAvx2(float *res, const Matrix *matrix, const float *x, int32_t beg,
                       int32_t nbLigne, int32_t diag);
#endif

} // namespace mpicg_kernels

#endif
