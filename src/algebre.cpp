// algebre: dimension-checked single-precision kernels and their self-test.
//
// Every accumulation is written as an explicit fmaf: the build forbids the
// compiler to contract a*b+c, and the order of the terms is part of the
// result. Each kernel checks its operands (the checks of algebre_checks.h,
// which the double kernels share), then runs the body of the kernel path in
// use: the plain loops of algebre_plain.cpp, or their AVX2+FMA forms of
// algebre_avx2.cpp, which give the same bits.
#include "algebre.h"

#include <cstdint>

#include "algebre_checks.h"
#include "algebre_kernels.h"
#include "kernel_path.h"

using namespace mpicg_kernels;

// The form of the column sums, which have no double twin.
static void prodVecMatColumns(float *res, const float *v, const Matrix *matrix) {
#if MPICG_X86_KERNELS
  if (fastKernelPath()) return prodVecMatAvx2(res, v, matrix);
#endif
  prodVecMatPlain(res, v, matrix);
}

// ---------------------------------------------------------------- whole-vector
void prod_mat_vec(Vector *vector_res, const Matrix *matrix, const Vector *vector) {
  // The flag t is 0 for a column and 1 for a row, and A v takes a column. A 5 x 8 matrix needs 8
  // elements in and gives 5, as in testAlgebric.
  if (vector->t != 0) failWith(STATUS_TRANSPOSED);
  if (matrix->width != vector->size) failWith(STATUS_DIMENSION);
  if (vector_res->size != matrix->height) failWith(STATUS_DESTINATION);
  // The destination may not overlap the vector or the matrix: a result stored for one row would
  // change what later rows read.
  if (productWritesItsOperands<float>(vector_res->c, matrix->height, vector->c, vector->size,
                                      matrix, 0, matrix->height))
    failWith(STATUS_DESTINATION);
  prodMatVecRows<float>(vector_res->c, matrix, vector->c, 0, matrix->height);
}

void prod_vec_mat(Vector *vector_res, const Vector *vector, const Matrix *matrix) {
  if (vector->t != 1) failWith(STATUS_NOT_TRANSPOSED);
  if (matrix->height != vector->size) failWith(STATUS_DIMENSION);
  if (vector_res->size != matrix->width) failWith(STATUS_DESTINATION);
  if (productWritesItsOperands<float>(vector_res->c, matrix->width, vector->c, vector->size, matrix,
                                      0, matrix->height))
    failWith(STATUS_DESTINATION);
  // A row times a matrix is again a row. prod_mat_vec refuses this result as its operand until t
  // is set back to 0.
  vector_res->t = 1;
  prodVecMatColumns(vector_res->c, vector->c, matrix);
}

void sum_vec_alpha_vec(Vector *vector_res, const Vector *vector1, float alpha,
                       const Vector *vector2) {
  if (vector_res->size != vector1->size || vector1->size != vector2->size)
    failWith(STATUS_SUM_SIZES);
  // Element i of the result needs only element i of each operand, so writing exactly over an
  // operand works, as testAlgebric does; an overlap shifted by some elements would read values
  // already replaced.
  if (updateReadsItsResults(vector_res->c, vector1->c, vector_res->size) ||
      updateReadsItsResults(vector_res->c, vector2->c, vector_res->size))
    failWith(STATUS_SUM_SIZES);
  sumAlphaRange<float>(vector_res->c, vector1->c, alpha, vector2->c, vector_res->size);
}

void prod_vec_scal(Vector *vector_res, const Vector *vector, float scal) {
  if (vector_res->size != vector->size) failWith(STATUS_DESTINATION);
  float *res = vector_res->c;
  const float *v = vector->c;
  // One multiplication per element and no accumulation, so there is no fmaf and no choice of
  // kernel path here. Each element is read before it is written, so res may be v itself.
  for (int32_t i = 0; i < vector->size; ++i) res[i] = v[i] * scal;
}

float prod_vec_t_vec(const Vector *vector_t, const Vector *vector) {
  // Only the sizes are compared; t is not looked at, so either operand may be marked as a row or a
  // column.
  if (vector->size != vector_t->size) failWith(STATUS_DIMENSION);
  return dotRange<float>(vector_t->c, vector->c, 0, vector->size);
}

// The squared norm, with no root taken: (3, 4) gives 25, not 5.
float norm_vec_2(const Vector *vector) {
  return dotRange<float>(vector->c, vector->c, 0, vector->size);
}

// v^T A v, formed as (v^T A) v. A must be square, since prod_vec_mat ties v's size to the height
// and the dot product ties it to the width. The vector is marked as a row for the first step and
// ends with t = 0, whatever it held on entry.
float prod_vec_t_mat_vec(Vector *vector, const Matrix *matrix) {
  vector->t = 1;
  Vector *subVec = allocateVector(matrix->width);
  prod_vec_mat(subVec, vector, matrix);
  vector->t = 0;
  const float res = prod_vec_t_vec(subVec, vector);
  freeVector(subVec);
  return res;
}

// ---------------------------------------------------------------- row-range
void prod_mat_vec_p(Vector *vector_res, const Matrix *matrix, const Vector *vector, int32_t beg,
                    int32_t nbLigne) {
  // The range forms only hand their arguments to the shared templates at float; no check is
  // written here, unlike in the whole-vector forms above.
  checkedProdMatVecP<float>(vector_res, matrix, vector, beg, nbLigne);
}

void sum_vec_alpha_vec_p(Vector *vector_res, const Vector *vector1, float alpha,
                         const Vector *vector2, int32_t beg, int32_t nbLigne) {
  checkedSumVecAlphaVecP<float>(vector_res, vector1, alpha, vector2, beg, nbLigne);
}

float prod_vec_t_vec_p(const Vector *vector_t, const Vector *vector, int32_t beg, int32_t nbLigne) {
  return checkedProdVecTVecP<float>(vector_t, vector, beg, nbLigne);
}

// ---------------------------------------------------------------- symmetric block
void prod_sym_mat_vec_p(Vector *vector_res, const Matrix *matrix, const Vector *vector, int32_t beg,
                        int32_t nbLigne, int32_t diag_beg) {
  checkedProdSymMatVecP<float>(vector_res, matrix, vector, beg, nbLigne, diag_beg);
}

// ---------------------------------------------------------------- self-test
void testAlgebric() {
  Vector *vector = allocateVector(8);
  Vector *vector2 = allocateVector(8);
  Vector *vector_res_5 = allocateVector(5);
  Vector *vector_res_8 = allocateVector(8);
  Matrix *matrix = allocateMatrix(5, 8);
  Matrix *matrix2 = allocateMatrix(8, 8);

  initProbVector(vector, 10);
  initProbMatrix(matrix, 10);
  initProbVector(vector2, 10);
  initProbMatrix(matrix2, 10);

  prod_mat_vec(vector_res_5, matrix, vector);
  outputText("prod_mat_vec : \n");
  printVector(vector_res_5);

  // prod_vec_mat takes only a row, while prod_mat_vec above needed the same vector as a column.
  vector->t = 1;
  prod_vec_mat(vector_res_8, vector, matrix2);
  outputText("prod_vec_mat : \n");
  printVector(vector_res_8);

  outputPrintf("prod_vec_t_vec : %f\n", static_cast<double>(prod_vec_t_vec(vector, vector2)));
  // Leaves vector->t at 0.
  outputPrintf("prod_vec_t_mat_vec : %f\n",
               static_cast<double>(prod_vec_t_mat_vec(vector, matrix2)));
  // Taken before the next step, which overwrites vector with zeros.
  outputPrintf("norm_vec_2 : %f\n", static_cast<double>(norm_vec_2(vector)));

  outputText("sum_vec_alpha_vec : \n");
  sum_vec_alpha_vec(vector, vector, -1, vector); // v + (-1) v: every element 0
  printVector(vector);

  outputText("prod_vec_scal_u : \n");
  // Scaled in place: vector_res_8 still holds the prod_vec_mat result, so the values printed are
  // ten times those printed above.
  prod_vec_scal(vector_res_8, vector_res_8, 10);
  printVector(vector_res_8);

  freeVector(vector);
  freeVector(vector2);
  freeVector(vector_res_5);
  freeVector(vector_res_8);
  freeMatrix(matrix);
  freeMatrix(matrix2);
}
