// triangle_kernels: the unchecked bodies of the triangle product, between
// triangle_product.cpp, which checks the operands and picks a form, and the
// files that hold the forms: the plain loop (triangle_plain.cpp, which the
// oracle runs too) and its AVX2+FMA form (triangle_avx2.cpp, on x86 only, to
// be called only where fastKernelPath() says so). Both give the same bits.
// Internal, not installed.
//
// The product of rows f .. f+m-1 (row i stored from column i to n-1) by x,
// into out[0 .. n-f-1], out[j - f] for global index j:
//   own sum of row i: eight lanes, lane l the chain of fmaf over the stored
//     columns j >= i with j % 8 == l in increasing j, from +0; the row's sum
//     d(i) = ((L0 + L4) + (L2 + L6)) + ((L1 + L5) + (L3 + L7));
//   mirrored sums: w(j) = the chain of fmaf(a(k, j), x(k), .) over the block's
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

void prodTriangleVecPlain(float *out, const TriangleBlock *block, const float *x);

#if MPICG_X86_KERNELS
void prodTriangleVecAvx2(float *out, const TriangleBlock *block, const float *x);
#endif

} // namespace mpicg_kernels

#endif
