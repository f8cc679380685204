// algebre_double: the double-precision twins of algebre.h's row-range
// kernels, overloads of the same names on VectorD and MatrixD, for the loop
// of mpicg-solve's double precision.
//
// The arithmetic is algebre.h's in double: every accumulation step is a
// double fused multiply-add, acc = fma(a, b, acc), terms in increasing index
// order from 0; a scaled sum is fma(v2, alpha, v1). The forms are the float
// kernels' own (one template serves both element types), so the AVX2+FMA
// path and the plain one (MPICG_KERNELS=plain) give the same bits.
//
// The checks, their order and their statuses are those of the float kernel
// of the same name in algebre.h: a failed check ends the process through
// failWith(), printing nothing.
#ifndef MPICG_ALGEBRE_DOUBLE_H
#define MPICG_ALGEBRE_DOUBLE_H

#include <cstdint>

#include "objects_double.h"

// vector_res[i] = row beg+i of matrix . vector, for i < nbLigne.
// Exits 1004 if vector->t != 0, 1001 if width != n(vector),
// 1005 if n(vector_res) < nbLigne, then 1001 unless 0 <= beg, 0 <= nbLigne
// and beg+nbLigne <= height, then 1005 if vector_res[0 .. nbLigne-1] shares an
// element with vector or with a row of the range.
void prod_mat_vec_p(VectorD *vector_res, const MatrixD *matrix, const VectorD *vector, int32_t beg,
                    int32_t nbLigne);
// The same for the rows of a float matrix: each element widened exactly to
// double, the sums in double, with the same checks (mixed precision's
// products in double from its float parts).
void prod_mat_vec_p(VectorD *vector_res, const Matrix *matrix, const VectorD *vector, int32_t beg,
                    int32_t nbLigne);
// vector_res[i] = vector1[beg+i] + alpha * vector2[beg+i], for i < nbLigne.
// Exits 1005 if n(vector_res) < nbLigne, then 1006 unless 0 <= beg,
// 0 <= nbLigne and vector1 and vector2 both hold beg+nbLigne elements, then
// 1005 if vector_res starts inside vector1[beg ..] or vector2[beg ..].
void sum_vec_alpha_vec_p(VectorD *vector_res, const VectorD *vector1, double alpha,
                         const VectorD *vector2, int32_t beg, int32_t nbLigne);
// The same with vector2 of floats, each widened exactly: mixed precision's
// x += alpha p, x in double. The same checks, and 1005 if vector_res shares
// any byte with vector2[beg ..].
void sum_vec_alpha_vec_p(VectorD *vector_res, const VectorD *vector1, double alpha,
                         const Vector *vector2, int32_t beg, int32_t nbLigne);
// Sum over i in beg .. beg+nbLigne-1 of vector[i] * vector_t[i].
// Exits 1001 if n(vector) < beg+nbLigne, then 1001 if beg < 0, nbLigne < 0
// or n(vector_t) < beg+nbLigne.
double prod_vec_t_vec_p(const VectorD *vector_t, const VectorD *vector, int32_t beg,
                        int32_t nbLigne);
// prod_mat_vec_p's result for rows whose columns diag_beg ..
// diag_beg+nbLigne-1 form a symmetric block, of which only the upper
// triangle is read (see algebre.h). Exits as prod_mat_vec_p does, then 1001
// unless 0 <= diag_beg and diag_beg+nbLigne <= width.
void prod_sym_mat_vec_p(VectorD *vector_res, const MatrixD *matrix, const VectorD *vector,
                        int32_t beg, int32_t nbLigne, int32_t diag_beg);

#endif
