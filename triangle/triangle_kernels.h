// triangle_kernels: the unchecked bodies of the triangle product, between
// triangle_product.cpp, which checks the operands and picks a form, and the
// files that hold the forms: the plain loop (triangle_plain.cpp, which the
// oracle runs too) and its AVX2+FMA form (triangle_avx2.cpp, on x86 only, to
// be called only where fastKernelPath() says so). Both give the same bits.
// Each is a template on the element type T, float or double, instantiated
// for both: the same order of additions, fma of the element type.
// Internal, not installed.
//
// The product of rows f .. f+m-1 (row i stored from column i to n-1) by x,
// into out[0 .. n-f-1], out[j - f] for global index j:
//   own sum of row i: eight lanes, lane l the chain of fma over the stored
//     columns j >= i with j % 8 == l in increasing j, from +0; the row's sum
//     d(i) = ((L0 + L4) + (L2 + L6)) + ((L1 + L5) + (L3 + L7));
//   mirrored sums: w(j) = the chain of fma(a(k, j), x(k), .) over the block's
//     rows k < j in increasing k, from +0 (every stored a(k, j) with j > k
//     serves row j as its term k);
//   out[i - f] = w(i) + d(i) for the block's rows, out[j - f] = w(j) for the
//     rows j >= f + m of the processes after it.
// Lanes are fixed by the global column, and the mirrored chains by the
// global row, so the bits depend on f and m only through which rows the
// block holds.
#ifndef MPICG_TRIANGLE_KERNELS_H
#define MPICG_TRIANGLE_KERNELS_H

#include <cstdint>

#include "algebre_kernels.h"
#include "triangle_block.h"

// In namespace mpicg_kernels, with the library's other bodies.
namespace mpicg_kernels {

template <class T>
void prodTriangleVecPlain(T *out, const TriangleBlockOf<T> *block, const T *x);
// The same for `count` vectors x[0 .. count-1] into out[0 .. count-1], each
// the bits of the single product on it: each row (a group of rows in the
// fast form) read from memory once and taken from the cache for every
// vector in turn.
void prodTriangleColumnsPlain(float *const *out, const TriangleBlock *block, const float *const *x,
                              int32_t count);

#if MPICG_X86_KERNELS
template <class T>
MPICG_AVX2_FMA void prodTriangleVecAvx2(T *out, const TriangleBlockOf<T> *block, const T *x);
MPICG_AVX2_FMA void prodTriangleColumnsAvx2(float *const *out, const TriangleBlock *block,
                                            const float *const *x, int32_t count);
#endif

} // namespace mpicg_kernels

#endif
