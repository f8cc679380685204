// block_residual: the verdict's true residual r = b - A x for k columns at
// once, each row read once for all of them: for every column the bits of
// residualInDouble (verdict/true_residual.h) on that column alone. Each row's
// product in double: terms j = 0, 4, 8, ... in one running sum, 1, 5, ... in
// a second, and so on, the four added as (s0 + s1) + (s2 + s3), subtracted
// from b[i] and rounded once to float. Plain and AVX2+FMA forms, the same
// bits (a product of two floats is exact in double, so a fused multiply-add
// rounds as the plain multiply and add do).
#ifndef MPICG_BLOCK_RESIDUAL_H
#define MPICG_BLOCK_RESIDUAL_H

#include <cstdint>

#include "mathObject.h"
#include "vector_block.h"

// r[c]->c[i] = b[c]->c[i] - row i of A . column c of x, for i < rows and
// c < x->count: A's rows 0 .. rows-1 (x->size elements each); r[c] and b[c]
// hold rows elements, and r[c] may be b[c]. No check.
void residualsInDouble(Vector *const *r, const Vector *const *b, const Matrix *A,
                       const VectorBlock *x, int32_t rows);

// The plain loop, on either path: the oracle.
void residualsInDoublePlain(Vector *const *r, const Vector *const *b, const Matrix *A,
                            const VectorBlock *x, int32_t rows);

#endif
