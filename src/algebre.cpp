// algebre: dimension-checked single-precision kernels and their self-test.
//
// Every accumulation is written as an explicit fmaf: the build forbids the
// compiler to contract a*b+c, and the order of the terms is part of the
// result. Each kernel checks its operands here, then runs the body of the
// kernel path in use: the plain loops of algebre_plain.cpp, or their AVX2+FMA
// forms of algebre_avx2.cpp, which give the same bits.
#include "algebre.h"

#include <cstdint>

#include "algebre_kernels.h"
#include "kernel_path.h"

static inline bool fastKernels() { return fastKernelPath(); }

// ---------------------------------------------------------------- dispatch
static void prodMatVecRows(float *res, const Matrix *matrix, const float *x, int32_t beg,
                           int32_t nbLigne) {
#if MPICG_X86_KERNELS
  if (fastKernels()) return mpicg_kernels::prodMatVecAvx2(res, matrix, x, beg, nbLigne);
#endif
  mpicg_kernels::prodMatVecPlain(res, matrix, x, beg, nbLigne);
}

static void prodVecMatColumns(float *res, const float *v, const Matrix *matrix) {
#if MPICG_X86_KERNELS
  if (fastKernels()) return mpicg_kernels::prodVecMatAvx2(res, v, matrix);
#endif
  mpicg_kernels::prodVecMatPlain(res, v, matrix);
}

static void sumAlphaRange(float *res, const float *v1, float alpha, const float *v2,
                          int32_t count) {
#if MPICG_X86_KERNELS
  if (fastKernels()) return mpicg_kernels::sumAlphaAvx2(res, v1, alpha, v2, count);
#endif
  mpicg_kernels::sumAlphaPlain(res, v1, alpha, v2, count);
}

static float dotRange(const float *vt, const float *v, int32_t beg, int32_t end) {
#if MPICG_X86_KERNELS
  if (fastKernels()) return mpicg_kernels::dotAvx2(vt, v, beg, end);
#endif
  return mpicg_kernels::dotPlain(vt, v, beg, end);
}

static void prodSymMatVecRows(float *res, const Matrix *matrix, const float *x, int32_t beg,
                              int32_t nbLigne, int32_t diag) {
#if MPICG_X86_KERNELS
  if (fastKernels()) return mpicg_kernels::prodSymMatVecAvx2(res, matrix, x, beg, nbLigne, diag);
#endif
  mpicg_kernels::prodSymMatVecPlain(res, matrix, x, beg, nbLigne, diag);
}

// ---------------------------------------------------------------- contract checks
// Whether count_a floats from a and count_b floats from b share an element.
static bool overlaps(const float *a, int64_t count_a, const float *b, int64_t count_b) {
  if (count_a <= 0 || count_b <= 0) return false;
  const auto start_a = reinterpret_cast<std::uintptr_t>(a);
  const auto start_b = reinterpret_cast<std::uintptr_t>(b);
  return start_a < start_b + std::uintptr_t(count_b) * sizeof(float) &&
         start_b < start_a + std::uintptr_t(count_a) * sizeof(float);
}

// Whether a product writing `count` floats at res reads any of them: in the
// vector it multiplies (`read` floats) or in rows first .. first+rows-1 of the
// matrix (`width` floats each). Either would make the result depend on the
// order in which the kernel path writes.
static bool productWritesItsOperands(const float *res, int32_t count, const float *vector,
                                     int32_t read, const Matrix *matrix, int32_t first,
                                     int32_t rows) {
  if (count <= 0) return false;
  if (overlaps(res, count, vector, read)) return true;
  for (int32_t i = first; i < first + rows; ++i)
    if (overlaps(res, count, matrix->c[i], matrix->width)) return true;
  return false;
}

// Whether an element-wise update writing `count` floats at res reads some of
// them after writing them: res may be the operand read at `operand` or start
// before it (each element is read before any write reaches it), but not start
// inside it.
static bool updateReadsItsResults(const float *res, const float *operand, int32_t count) {
  return reinterpret_cast<std::uintptr_t>(res) > reinterpret_cast<std::uintptr_t>(operand) &&
         overlaps(res, count, operand, count);
}

// Whether beg .. beg+count-1 is a range of `size` elements or rows.
static bool rangeOutside(int32_t beg, int32_t count, int32_t size) {
  return beg < 0 || count < 0 || int64_t(beg) + count > size;
}

// The checks of a product of rows beg .. beg+nbLigne-1 of matrix by vector
// into vector_res[0 .. nbLigne-1], in the order algebre.h gives for
// prod_mat_vec_p; the symmetric block product makes them too.
static void checkRowRangeProduct(const Vector *vector_res, const Matrix *matrix,
                                 const Vector *vector, int32_t beg, int32_t nbLigne) {
  if (vector->t != 0) failWith(STATUS_TRANSPOSED);
  if (matrix->width != vector->size) failWith(STATUS_DIMENSION);
  if (vector_res->size < nbLigne) failWith(STATUS_DESTINATION);
  if (rangeOutside(beg, nbLigne, matrix->height)) failWith(STATUS_DIMENSION);
  if (productWritesItsOperands(vector_res->c, nbLigne, vector->c, vector->size, matrix, beg,
                               nbLigne))
    failWith(STATUS_DESTINATION);
}

// ---------------------------------------------------------------- whole-vector
void prod_mat_vec(Vector *vector_res, const Matrix *matrix, const Vector *vector) {
  if (vector->t != 0) failWith(STATUS_TRANSPOSED);
  if (matrix->width != vector->size) failWith(STATUS_DIMENSION);
  if (vector_res->size != matrix->height) failWith(STATUS_DESTINATION);
  if (productWritesItsOperands(vector_res->c, matrix->height, vector->c, vector->size, matrix, 0,
                               matrix->height))
    failWith(STATUS_DESTINATION);
  prodMatVecRows(vector_res->c, matrix, vector->c, 0, matrix->height);
}

void prod_vec_mat(Vector *vector_res, const Vector *vector, const Matrix *matrix) {
  if (vector->t != 1) failWith(STATUS_NOT_TRANSPOSED);
  if (matrix->height != vector->size) failWith(STATUS_DIMENSION);
  if (vector_res->size != matrix->width) failWith(STATUS_DESTINATION);
  if (productWritesItsOperands(vector_res->c, matrix->width, vector->c, vector->size, matrix, 0,
                               matrix->height))
    failWith(STATUS_DESTINATION);
  vector_res->t = 1;
  prodVecMatColumns(vector_res->c, vector->c, matrix);
}

void sum_vec_alpha_vec(Vector *vector_res, const Vector *vector1, float alpha,
                       const Vector *vector2) {
  if (vector_res->size != vector1->size || vector1->size != vector2->size)
    failWith(STATUS_SUM_SIZES);
  if (updateReadsItsResults(vector_res->c, vector1->c, vector_res->size) ||
      updateReadsItsResults(vector_res->c, vector2->c, vector_res->size))
    failWith(STATUS_SUM_SIZES);
  sumAlphaRange(vector_res->c, vector1->c, alpha, vector2->c, vector_res->size);
}

void prod_vec_scal(Vector *vector_res, const Vector *vector, float scal) {
  if (vector_res->size != vector->size) failWith(STATUS_DESTINATION);
  float *res = vector_res->c;
  const float *v = vector->c;
  for (int32_t i = 0; i < vector->size; ++i) res[i] = v[i] * scal;
}

float prod_vec_t_vec(const Vector *vector_t, const Vector *vector) {
  if (vector->size != vector_t->size) failWith(STATUS_DIMENSION);
  return dotRange(vector_t->c, vector->c, 0, vector->size);
}

float norm_vec_2(const Vector *vector) { return dotRange(vector->c, vector->c, 0, vector->size); }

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
  checkRowRangeProduct(vector_res, matrix, vector, beg, nbLigne);
  prodMatVecRows(vector_res->c, matrix, vector->c, beg, nbLigne);
}

void sum_vec_alpha_vec_p(Vector *vector_res, const Vector *vector1, float alpha,
                         const Vector *vector2, int32_t beg, int32_t nbLigne) {
  if (vector_res->size < nbLigne) failWith(STATUS_DESTINATION);
  if (rangeOutside(beg, nbLigne, vector1->size) || rangeOutside(beg, nbLigne, vector2->size))
    failWith(STATUS_SUM_SIZES);
  if (updateReadsItsResults(vector_res->c, vector1->c + beg, nbLigne) ||
      updateReadsItsResults(vector_res->c, vector2->c + beg, nbLigne))
    failWith(STATUS_DESTINATION);
  sumAlphaRange(vector_res->c, vector1->c + beg, alpha, vector2->c + beg, nbLigne);
}

float prod_vec_t_vec_p(const Vector *vector_t, const Vector *vector, int32_t beg, int32_t nbLigne) {
  if (static_cast<int64_t>(vector->size) < static_cast<int64_t>(beg) + nbLigne)
    failWith(STATUS_DIMENSION);
  if (rangeOutside(beg, nbLigne, vector->size) || rangeOutside(beg, nbLigne, vector_t->size))
    failWith(STATUS_DIMENSION);
  return dotRange(vector_t->c, vector->c, beg, beg + nbLigne);
}

// ---------------------------------------------------------------- symmetric block
void prod_sym_mat_vec_p(Vector *vector_res, const Matrix *matrix, const Vector *vector, int32_t beg,
                        int32_t nbLigne, int32_t diag_beg) {
  checkRowRangeProduct(vector_res, matrix, vector, beg, nbLigne);
  // The block's columns lie within the width.
  if (rangeOutside(diag_beg, nbLigne, matrix->width)) failWith(STATUS_DIMENSION);
  prodSymMatVecRows(vector_res->c, matrix, vector->c, beg, nbLigne, diag_beg);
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

  vector->t = 1;
  prod_vec_mat(vector_res_8, vector, matrix2);
  outputText("prod_vec_mat : \n");
  printVector(vector_res_8);

  outputPrintf("prod_vec_t_vec : %f\n", static_cast<double>(prod_vec_t_vec(vector, vector2)));
  // Leaves vector->t at 0.
  outputPrintf("prod_vec_t_mat_vec : %f\n",
               static_cast<double>(prod_vec_t_mat_vec(vector, matrix2)));
  outputPrintf("norm_vec_2 : %f\n", static_cast<double>(norm_vec_2(vector)));

  outputText("sum_vec_alpha_vec : \n");
  sum_vec_alpha_vec(vector, vector, -1, vector); // v + (-1) v: every element 0
  printVector(vector);

  outputText("prod_vec_scal_u : \n");
  prod_vec_scal(vector_res_8, vector_res_8, 10);
  printVector(vector_res_8);

  freeVector(vector);
  freeVector(vector2);
  freeVector(vector_res_5);
  freeVector(vector_res_8);
  freeMatrix(matrix);
  freeMatrix(matrix2);
}
