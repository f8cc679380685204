// algebre_plain: the plain forms of the kernels and the _ref oracles that
// run them. Straight loops in increasing index order, compiled for the
// baseline instruction set, each accumulation an explicit fmaf: the plain
// kernel path and the oracles the fast forms are tested against both run
// these. Each body is a template on the element type, instantiated for
// float and double below; std::fma is fmaf for float.
#include <cmath>
#include <cstdint>

#include "algebre_kernels.h"
#include "reference.h"

// ---------------------------------------------------------------- plain forms
namespace mpicg_kernels {

// res[i] = row beg+i . x; the running sum lives in the destination element.
template <class T, class A>
void prodMatVecPlain(T *res, const MatrixOf<A> *matrix, const T *x, int32_t beg, int32_t nbLigne) {
  const int32_t width = matrix->width;
  for (int32_t i = 0; i < nbLigne; ++i) {
    const A *row = matrix->c[beg + i];
    // Zeroed before any term is added, so a row of width 0 gives 0. Were res to share elements
    // with x, this store would wipe an input still to be read.
    res[i] = 0;
    // One chain in column order, rounded once a step; splitting or reordering it could change the
    // last bits, which the two kernel paths must share.
    for (int32_t j = 0; j < width; ++j) res[i] = std::fma(T(row[j]), x[j], res[i]);
  }
}

// res[i] = column i . v, column by column, rows in order.
void prodVecMatPlain(float *res, const float *v, const Matrix *matrix) {
  for (int32_t i = 0; i < matrix->width; ++i) {
    res[i] = 0;
    // Each step moves to another row pointer at the same column i, so res[i] gathers c[0][i] *
    // v[0], then c[1][i] * v[1], and so on.
    for (int32_t j = 0; j < matrix->height; ++j) res[i] = std::fma(matrix->c[j][i], v[j], res[i]);
  }
}

template <class T, class U>
void sumAlphaPlain(T *res, const T *v1, T alpha, const U *v2, int32_t count) {
  // With res == v1, v1[0] = 1, alpha = 2 and v2[0] = 10, element 0 becomes 21 and is not read
  // again. With res == v1 + 1, step 1 would read that 21 as v1[1].
  for (int32_t i = 0; i < count; ++i) res[i] = std::fma(T(v2[i]), alpha, v1[i]);
}

template <class T>
T dotPlain(const T *vt, const T *v, int32_t beg, int32_t end) {
  T res = 0;
  // Both operands are indexed from beg, so the caller passes unshifted pointers. An empty range
  // returns 0.
  for (int32_t i = beg; i < end; ++i) res = std::fma(v[i], vt[i], res);
  return res;
}

// The walk one row after another.
template <class T>
void prodSymMatVecPlain(T *res, const MatrixOf<T> *matrix, const T *x, int32_t beg, int32_t nbLigne,
                        int32_t diag) {
  const int32_t width = matrix->width;
  // Shifted so that rows[0] is matrix row beg, which lets rows and res share the index 0 ..
  // nbLigne-1.
  T *const *rows = matrix->c + beg;
  // This pass must finish for every row before the block is walked: row 0 of the block already
  // adds to all later results, whose terms left of diag have to come first.
  for (int32_t i = 0; i < nbLigne; ++i) {
    res[i] = 0;
    for (int32_t j = 0; j < diag; ++j) res[i] = std::fma(rows[i][j], x[j], res[i]);
  }
  const T *xd = x + diag;
  for (int32_t k = 0; k < nbLigne; ++k) {
    const T *row = rows[k] + diag;
    // Starts at k + 1 so the diagonal element is not counted twice. With nbLigne = 3, k = 0 feeds
    // res[1] and res[2], then k = 1 feeds res[2], which thus holds its block terms 0 and 1 when
    // its own turn comes.
    for (int32_t j = k + 1; j < nbLigne; ++j) res[j] = std::fma(row[j], xd[k], res[j]);
    // Already holds row k's columns left of the block and its block terms 0 .. k-1, handed down by
    // the earlier rows.
    T s = res[k];
    for (int32_t j = k; j < nbLigne; ++j) s = std::fma(row[j], xd[j], s);
    // Indexed from the full row, not the shifted one, as j is a matrix column here. No later row
    // adds to row k, so its last columns can be summed now.
    for (int32_t j = diag + nbLigne; j < width; ++j) s = std::fma(rows[k][j], x[j], s);
    res[k] = s;
  }
}

// The bodies are visible only in this file, so each pair of types used from another one needs its
// instantiation here, or the program does not link.
template void prodMatVecPlain<float>(float *, const Matrix *, const float *, int32_t, int32_t);
template void prodMatVecPlain<double>(double *, const MatrixD *, const double *, int32_t, int32_t);
template void prodMatVecPlain<double, float>(double *, const Matrix *, const double *, int32_t,
                                             int32_t);
template void sumAlphaPlain<float>(float *, const float *, float, const float *, int32_t);
template void sumAlphaPlain<double>(double *, const double *, double, const double *, int32_t);
template void sumAlphaPlain<double, float>(double *, const double *, double, const float *,
                                           int32_t);
template float dotPlain<float>(const float *, const float *, int32_t, int32_t);
template double dotPlain<double>(const double *, const double *, int32_t, int32_t);
template void prodSymMatVecPlain<float>(float *, const Matrix *, const float *, int32_t, int32_t,
                                        int32_t);
template void prodSymMatVecPlain<double>(double *, const MatrixD *, const double *, int32_t,
                                         int32_t, int32_t);

} // namespace mpicg_kernels

// ---------------------------------------------------------------- reference

using namespace mpicg_kernels;
void prod_mat_vec_p_ref(Vector *vector_res, const Matrix *matrix, const Vector *vector, int32_t beg,
                        int32_t nbLigne) {
  // Calls the plain form directly, not through the dispatch, so the result does not depend on the
  // kernel path in use. Nothing is checked: the caller must keep the ranges inside the operands.
  prodMatVecPlain(vector_res->c, matrix, vector->c, beg, nbLigne);
}

void prod_vec_mat_ref(Vector *vector_res, const Vector *vector, const Matrix *matrix) {
  // Marks the result as a row vector; the checked row products refuse a vector whose t is not 0.
  vector_res->t = 1;
  prodVecMatPlain(vector_res->c, vector->c, matrix);
}

float prod_vec_t_vec_p_ref(const Vector *vector_t, const Vector *vector, int32_t beg,
                           int32_t nbLigne) {
  return dotPlain(vector_t->c, vector->c, beg, beg + nbLigne);
}

void sum_vec_alpha_vec_p_ref(Vector *vector_res, const Vector *vector1, float alpha,
                             const Vector *vector2, int32_t beg, int32_t nbLigne) {
  // The operands are shifted by beg here because the body counts from 0, unlike dotPlain, which
  // takes beg and an end index.
  sumAlphaPlain(vector_res->c, vector1->c + beg, alpha, vector2->c + beg, nbLigne);
}

void prod_sym_mat_vec_p_ref(Vector *vector_res, const Matrix *matrix, const Vector *vector,
                            int32_t beg, int32_t nbLigne, int32_t diag_beg) {
  // The block's lower triangle is never read. For the block rows {1, 2} and {9, 4} with x = {1, 1}
  // this gives 3 and 6, where the full product gives 3 and 13.
  prodSymMatVecPlain(vector_res->c, matrix, vector->c, beg, nbLigne, diag_beg);
}

void prod_mat_vec_p_ref(VectorD *vector_res, const MatrixD *matrix, const VectorD *vector,
                        int32_t beg, int32_t nbLigne) {
  prodMatVecPlain(vector_res->c, matrix, vector->c, beg, nbLigne);
}

double prod_vec_t_vec_p_ref(const VectorD *vector_t, const VectorD *vector, int32_t beg,
                            int32_t nbLigne) {
  return dotPlain(vector_t->c, vector->c, beg, beg + nbLigne);
}

void sum_vec_alpha_vec_p_ref(VectorD *vector_res, const VectorD *vector1, double alpha,
                             const VectorD *vector2, int32_t beg, int32_t nbLigne) {
  sumAlphaPlain(vector_res->c, vector1->c + beg, alpha, vector2->c + beg, nbLigne);
}

void prod_sym_mat_vec_p_ref(VectorD *vector_res, const MatrixD *matrix, const VectorD *vector,
                            int32_t beg, int32_t nbLigne, int32_t diag_beg) {
  prodSymMatVecPlain(vector_res->c, matrix, vector->c, beg, nbLigne, diag_beg);
}

void prod_mat_vec_p_ref(VectorD *vector_res, const Matrix *matrix, const VectorD *vector,
                        int32_t beg, int32_t nbLigne) {
  // A is float and T double, so each matrix element is widened before it is multiplied and no
  // partial sum is rounded to float.
  prodMatVecPlain<double, float>(vector_res->c, matrix, vector->c, beg, nbLigne);
}

void sum_vec_alpha_vec_p_ref(VectorD *vector_res, const VectorD *vector1, double alpha,
                             const Vector *vector2, int32_t beg, int32_t nbLigne) {
  sumAlphaPlain<double, float>(vector_res->c, vector1->c + beg, alpha, vector2->c + beg, nbLigne);
}
