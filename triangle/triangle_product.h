// triangle_product: the dimension-checked product of a triangle block by a
// vector, with the mirrored sums for the rows after the block; its oracle.
// MPI-free.
//
// For the rows f .. f+m-1 of an n x n symmetric matrix stored from their
// diagonal on (TriangleBlock), vector_res[j - f] for j = f .. n-1 becomes
//   j < f + m: row j's terms that the block holds: its stored columns and
//              the mirrored terms a(k, j) x(k) of the block's rows k < j;
//   j >= f + m: the mirrored terms a(k, j) x(k) of all the block's rows.
// Adding to each row the mirrored terms of the blocks before its own gives
// A x. The order of the additions is that of triangle_kernels.h: a row's
// stored columns in eight lanes by column modulo 8, summed in a fixed
// pattern, and the mirrored terms one chain in row order; the result is not
// mpicg's single chain in column order. Both kernel paths give the same bits.
// In double (TriangleBlockD, VectorD: double precision) the same order with
// fma in double, the same checks.
//
// A failed check ends the process through failWith() with the status given,
// in this order: 1004 if vector->t != 0, 1001 if n(vector) != n,
// 1005 if n(vector_res) < n - f, 1001 unless 0 <= f, 0 <= m and f + m <= n,
// then 1005 if vector_res[0 .. n-f-1] shares an element with vector or with
// the block's values.
#ifndef MPICG_TRIANGLE_PRODUCT_H
#define MPICG_TRIANGLE_PRODUCT_H

#include "mathObject.h"
#include "objects_double.h"
#include "triangle_block.h"

void prod_triangle_vec_p(Vector *vector_res, const TriangleBlock *block, const Vector *vector);
void prod_triangle_vec_p(VectorD *vector_res, const TriangleBlockD *block, const VectorD *vector);

// The products of the block by `count` vectors at once (the batched solve's
// k right-hand sides): x[c] holds xSize floats, out[c] outSize, and out[c]
// becomes what prod_triangle_vec_p makes of x[c], bit for bit. Each row is
// read from memory once for all the vectors (the fast form's group of rows
// taken from the cache for each in turn). Exits 1001 if count < 0 or
// xSize != n, 1005 if outSize < n - f, 1001 unless 0 <= f, 0 <= m and
// f + m <= n.
void prod_triangle_columns_p(float *const *out, int32_t outSize, const TriangleBlock *block,
                             const float *const *x, int32_t xSize, int32_t count);
// Its plain loop, no checks.
void prod_triangle_columns_p_ref(float *const *out, const TriangleBlock *block,
                                 const float *const *x, int32_t count);

// The plain loop of triangle_plain.cpp with no checks: the same bits as
// prod_triangle_vec_p on either kernel path.
void prod_triangle_vec_p_ref(Vector *vector_res, const TriangleBlock *block, const Vector *vector);
void prod_triangle_vec_p_ref(VectorD *vector_res, const TriangleBlockD *block,
                             const VectorD *vector);

#endif
