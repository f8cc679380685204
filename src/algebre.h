// algebre: dimension-checked single-precision kernels, whole-vector and
// row-range (suffix _p) forms, and the kernel self-test.
//
// Arithmetic: every accumulation step is a single-precision fused
// multiply-add, acc = fmaf(a, b, acc) -- the exact product added and the sum
// rounded once -- with terms in increasing index order from 0. A scaled sum is
// fmaf(v2, alpha, v1), one rounding per element. The optimised kernels give
// the same bits as plain loops in increasing index order.
//
// A failed check ends the process through failWith() with the status given,
// printing nothing; checks are made in the order listed. Beyond the operand
// sizes, every kernel refuses what would make it read or write outside its
// arrays, or give a result that depends on the kernel path: a row range
// outside its operands, and a destination whose elements the kernel still
// reads after writing some of them. Such a call ends with the status of the
// nearest check, as each entry says.
//
// On an x86-64 processor with AVX2 and FMA the kernels use those
// instructions; MPICG_KERNELS=plain in the environment forces the plain
// loops. Both give the same bits.
#ifndef MPICG_ALGEBRE_H
#define MPICG_ALGEBRE_H

#include "mathObject.h"

// ---------------------------------------------------------------- whole-vector
// vector_res = matrix * vector.
// Exits 1004 if vector->t != 0, 1001 if width != n(vector),
// 1005 if n(vector_res) != height, then 1005 if vector_res shares an element
// with vector or with a row of matrix. vector_res->t untouched.
void prod_mat_vec(Vector *vector_res, const Matrix *matrix, const Vector *vector);
// vector_res = vector^T * matrix, marked transposed (t = 1).
// Exits 1003 if vector->t != 1, 1001 if height != n(vector),
// 1005 if n(vector_res) != width, then 1005 if vector_res shares an element
// with vector or with a row of matrix.
void prod_vec_mat(Vector *vector_res, const Vector *vector, const Matrix *matrix);
// vector_res = vector1 + alpha * vector2; any two may be the same vector.
// Exits 1006 unless all three sizes are equal, then 1006 if vector_res starts
// inside the elements of vector1 or vector2 (element i would be read after
// element 0 had overwritten it); starting at or before them is fine. No t
// read or written.
void sum_vec_alpha_vec(Vector *vector_res, const Vector *vector1, float alpha,
                       const Vector *vector2);
// vector_res = scal * vector; the two may be the same vector.
// Exits 1005 if the sizes differ. t untouched.
void prod_vec_scal(Vector *vector_res, const Vector *vector, float scal);
// vector_t . vector. Exits 1001 if the sizes differ. t not examined.
float prod_vec_t_vec(const Vector *vector_t, const Vector *vector);
// vector . vector, the squared Euclidean norm (no square root). No check.
float norm_vec_2(const Vector *vector);
// vector^T * matrix * vector, through one scratch vector. Exits 1001 unless
// matrix is square with width n(vector). Leaves vector->t at 0.
float prod_vec_t_mat_vec(Vector *vector, const Matrix *matrix);

// ---------------------------------------------------------------- row-range
// Inputs are read at beg .. beg+nbLigne-1; vector results are written at
// 0 .. nbLigne-1. The caller guarantees every operand not checked holds the
// range it is read at.

// vector_res[i] = row beg+i of matrix . vector, for i < nbLigne.
// Exits 1004 if vector->t != 0, 1001 if width != n(vector),
// 1005 if n(vector_res) < nbLigne, then 1001 unless 0 <= beg, 0 <= nbLigne
// and beg+nbLigne <= height, then 1005 if vector_res[0 .. nbLigne-1] shares an
// element with vector or with a row of the range.
void prod_mat_vec_p(Vector *vector_res, const Matrix *matrix, const Vector *vector, int32_t beg,
                    int32_t nbLigne);
// vector_res[i] = vector1[beg+i] + alpha * vector2[beg+i], for i < nbLigne.
// Exits 1005 if n(vector_res) < nbLigne, then 1006 unless 0 <= beg,
// 0 <= nbLigne and vector1 and vector2 both hold beg+nbLigne elements, then
// 1005 if vector_res starts inside vector1[beg ..] or vector2[beg ..] (at or
// before is fine: with beg 0 any may be the same vector).
void sum_vec_alpha_vec_p(Vector *vector_res, const Vector *vector1, float alpha,
                         const Vector *vector2, int32_t beg, int32_t nbLigne);
// Sum over i in beg .. beg+nbLigne-1 of vector[i] * vector_t[i].
// Exits 1001 if n(vector) < beg+nbLigne, then 1001 if beg < 0, nbLigne < 0
// or n(vector_t) < beg+nbLigne.
float prod_vec_t_vec_p(const Vector *vector_t, const Vector *vector, int32_t beg, int32_t nbLigne);

// ---------------------------------------------------------------- symmetric block
// vector_res[i] = row beg+i of matrix . vector, for i < nbLigne, as
// prod_mat_vec_p gives it, for rows whose columns diag_beg ..
// diag_beg+nbLigne-1 form a symmetric block: element (beg+i, diag_beg+j)
// equals element (beg+j, diag_beg+i) bit for bit. Only the block's upper
// triangle (j >= i) is read, each element serving both of its rows, so the
// diagonal block costs half its bytes. On a block that is not
// symmetric the result is that of the block with its lower triangle
// replaced by the mirror of its upper one.
// Exits as prod_mat_vec_p does: 1004 if vector->t != 0, 1001 if width !=
// n(vector), 1005 if n(vector_res) < nbLigne, then 1001 unless 0 <= beg,
// 0 <= nbLigne and beg+nbLigne <= height, then 1005 if
// vector_res[0 .. nbLigne-1] shares an element with vector or with a row of
// the range; then 1001 unless 0 <= diag_beg and diag_beg+nbLigne <= width.
void prod_sym_mat_vec_p(Vector *vector_res, const Matrix *matrix, const Vector *vector, int32_t beg,
                        int32_t nbLigne, int32_t diag_beg);

// ---------------------------------------------------------------- self-test
void testAlgebric();

#endif
