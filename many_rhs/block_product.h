// block_product: the row product of a block of rows with k vectors at once,
// dimension-checked, for the batched solve of k right-hand sides. Each row is
// read once for every sixteen vectors (once for all of them up to sixteen),
// and every result has the bits of the single product prod_mat_vec_p of
// that row with that vector alone (which prod_sym_mat_vec_p gives too): for
// each row and each vector one chain of fused multiply-adds in increasing
// column order from +0, whatever the kernel path and however many vectors
// are taken together.
//
// Checks end the process through failWith() with the library's statuses,
// in the order listed, as algebre.h's kernels do.
#ifndef MPICG_BLOCK_PRODUCT_H
#define MPICG_BLOCK_PRODUCT_H

#include <cstdint>

#include "mathObject.h"
#include "objects_double.h"
#include "vector_block.h"

// Y(i, c) = row beg+i of matrix . X(:, c), for i < nbLigne and c < X->count.
// Exits 1001 if width != X->size, 1005 if Y->count != X->count or
// Y->size < nbLigne, then 1001 unless 0 <= beg, 0 <= nbLigne and
// beg+nbLigne <= height, then 1005 if Y's first nbLigne rows share an
// element with X or with a row of the range.
void prod_mat_block_p(VectorBlock *Y, const Matrix *matrix, const VectorBlock *X, int32_t beg,
                      int32_t nbLigne);

// The same in double, with the same checks: every result the bits of the
// double prod_mat_vec_p (algebre_double.h) of that row with that vector
// alone. (The batched solve in double takes the rows whole: no walk.)
void prod_mat_block_p(VectorBlockD *Y, const MatrixD *matrix, const VectorBlockD *X, int32_t beg,
                      int32_t nbLigne);
// The same for the rows of a float matrix, each element widened exactly, the
// sums in double: the bits of algebre_double.h's prod_mat_vec_p of a float
// matrix by a double vector (mixed precision's true residuals).
void prod_mat_block_p(VectorBlockD *Y, const Matrix *matrix, const VectorBlockD *X, int32_t beg,
                      int32_t nbLigne);

// The same products for rows whose columns diag_beg .. diag_beg+nbLigne-1
// form a symmetric block (element (beg+i, diag_beg+j) equals element
// (beg+j, diag_beg+i) bit for bit), as prod_sym_mat_vec_p takes them: only
// the block's upper triangle is read, each element serving both of its
// rows, with the bits of prod_mat_block_p (of prod_mat_vec_p for every
// column). On a block that is not symmetric the result is that of the block
// with its lower triangle replaced by the mirror of its upper one.
// Exits as prod_mat_block_p does, then 1001 unless 0 <= diag_beg and
// diag_beg+nbLigne <= width.
void prod_sym_mat_block_p(VectorBlock *Y, const Matrix *matrix, const VectorBlock *X, int32_t beg,
                          int32_t nbLigne, int32_t diag_beg);

// The oracles: the plain loops, one row at a time (the walk row by row),
// no checks, on either path.
void prod_mat_block_p_ref(VectorBlock *Y, const Matrix *matrix, const VectorBlock *X, int32_t beg,
                          int32_t nbLigne);
void prod_sym_mat_block_p_ref(VectorBlock *Y, const Matrix *matrix, const VectorBlock *X,
                              int32_t beg, int32_t nbLigne, int32_t diag_beg);
void prod_mat_block_p_ref(VectorBlockD *Y, const MatrixD *matrix, const VectorBlockD *X,
                          int32_t beg, int32_t nbLigne);
void prod_mat_block_p_ref(VectorBlockD *Y, const Matrix *matrix, const VectorBlockD *X, int32_t beg,
                          int32_t nbLigne);

#endif
