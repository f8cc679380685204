// algebre_double: the double kernels, the float kernels' checks and forms
// instantiated for double.
#include "algebre_double.h"

#include "algebre_checks.h"

using namespace mpicg_kernels;

void prod_mat_vec_p(VectorD *vector_res, const MatrixD *matrix, const VectorD *vector, int32_t beg,
                    int32_t nbLigne) {
  // A failed check ends the process before vector_res is written.
  checkedProdMatVecP<double>(vector_res, matrix, vector, beg, nbLigne);
}

void prod_mat_vec_p(VectorD *vector_res, const Matrix *matrix, const VectorD *vector, int32_t beg,
                    int32_t nbLigne) {
  checkedProdMatVecP<double, float>(vector_res, matrix, vector, beg, nbLigne);
}

void sum_vec_alpha_vec_p(VectorD *vector_res, const VectorD *vector1, double alpha,
                         const VectorD *vector2, int32_t beg, int32_t nbLigne) {
  // Results land from element 0 while the operands are read from beg: beg = 4 with nbLigne = 3
  // reads elements 4 .. 6 and writes 0 .. 2.
  checkedSumVecAlphaVecP<double>(vector_res, vector1, alpha, vector2, beg, nbLigne);
}

void sum_vec_alpha_vec_p(VectorD *vector_res, const VectorD *vector1, double alpha,
                         const Vector *vector2, int32_t beg, int32_t nbLigne) {
  // The element sizes differ, so vector2 may not even start at vector_res, as vector1 + beg may.
  checkedSumVecAlphaVecP<double, float>(vector_res, vector1, alpha, vector2, beg, nbLigne);
}

double prod_vec_t_vec_p(const VectorD *vector_t, const VectorD *vector, int32_t beg,
                        int32_t nbLigne) {
  // The range checks add in 64 bits and come first, so the int32_t end index beg + nbLigne cannot
  // overflow.
  return checkedProdVecTVecP<double>(vector_t, vector, beg, nbLigne);
}

void prod_sym_mat_vec_p(VectorD *vector_res, const MatrixD *matrix, const VectorD *vector,
                        int32_t beg, int32_t nbLigne, int32_t diag_beg) {
  // nbLigne bounds the block both ways, rows from beg and columns from diag_beg.
  checkedProdSymMatVecP<double>(vector_res, matrix, vector, beg, nbLigne, diag_beg);
}
