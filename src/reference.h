// reference: the plain forms of the library's fast kernels and of the fast
// symmetric generation, the oracles these are tested and measured against
// bit for bit. Internal, not installed.
#ifndef MPICG_REFERENCE_H
#define MPICG_REFERENCE_H

#include "mathObject.h"
#include "objects_double.h"

// ---------------------------------------------------------------- generator
// The plain form of initProbMatrixSymetric, with its check: each value stored
// at (i, j) and (j, i) as it is drawn. The fast form, which mirrors the lower
// triangle in cache-sized tiles, gives the same bits.
void initProbMatrixSymetric_ref(Matrix *matrix, int32_t max_value);

// ---------------------------------------------------------------- kernels
// Plain increasing-index loops with no checks, compiled for the baseline
// instruction set: the same bits as prod_mat_vec_p, prod_vec_mat,
// prod_vec_t_vec_p and sum_vec_alpha_vec_p on either kernel path.
void prod_mat_vec_p_ref(Vector *vector_res, const Matrix *matrix, const Vector *vector, int32_t beg,
                        int32_t nbLigne);
void prod_vec_mat_ref(Vector *vector_res, const Vector *vector, const Matrix *matrix);
float prod_vec_t_vec_p_ref(const Vector *vector_t, const Vector *vector, int32_t beg,
                           int32_t nbLigne);
void sum_vec_alpha_vec_p_ref(Vector *vector_res, const Vector *vector1, float alpha,
                             const Vector *vector2, int32_t beg, int32_t nbLigne);
// The walk of prod_sym_mat_vec_p one row after another: the columns left of
// the block, then row by row the block's upper triangle, each element added
// to its own row and to its mirror's, then the columns right of the block.
// Only the upper triangle of the block is read.
void prod_sym_mat_vec_p_ref(Vector *vector_res, const Matrix *matrix, const Vector *vector,
                            int32_t beg, int32_t nbLigne, int32_t diag_beg);

// The same oracles for the double kernels of algebre_double.h.
void prod_mat_vec_p_ref(VectorD *vector_res, const MatrixD *matrix, const VectorD *vector,
                        int32_t beg, int32_t nbLigne);
void prod_mat_vec_p_ref(VectorD *vector_res, const Matrix *matrix, const VectorD *vector,
                        int32_t beg, int32_t nbLigne);
double prod_vec_t_vec_p_ref(const VectorD *vector_t, const VectorD *vector, int32_t beg,
                            int32_t nbLigne);
void sum_vec_alpha_vec_p_ref(VectorD *vector_res, const VectorD *vector1, double alpha,
                             const VectorD *vector2, int32_t beg, int32_t nbLigne);
void sum_vec_alpha_vec_p_ref(VectorD *vector_res, const VectorD *vector1, double alpha,
                             const Vector *vector2, int32_t beg, int32_t nbLigne);
void prod_sym_mat_vec_p_ref(VectorD *vector_res, const MatrixD *matrix, const VectorD *vector,
                            int32_t beg, int32_t nbLigne, int32_t diag_beg);

#endif
