// algebre_plain: the plain forms of the kernels and the _ref oracles that
// run them. Straight loops in increasing index order, compiled for the
// baseline instruction set, each accumulation an explicit fmaf: the plain
// kernel path and the oracles the fast forms are tested against both run
// these.
#include <cmath>
#include <cstdint>

#include "algebre_kernels.h"
#include "reference.h"

// ---------------------------------------------------------------- plain forms
namespace mpicg_kernels {

// res[i] = row beg+i . x; the running sum lives in the destination element.
void prodMatVecPlain(float *res, const Matrix *matrix, const float *x, int32_t beg,
                     int32_t nbLigne) {
  const int32_t width = matrix->width;
  for (int32_t i = 0; i < nbLigne; ++i) {
    const float *row = matrix->c[beg + i];
    res[i] = 0;
    for (int32_t j = 0; j < width; ++j) res[i] = std::fma(row[j], x[j], res[i]);
  }
}

// res[i] = column i . v, column by column, rows in order.
void prodVecMatPlain(float *res, const float *v, const Matrix *matrix) {
  for (int32_t i = 0; i < matrix->width; ++i) {
    res[i] = 0;
    for (int32_t j = 0; j < matrix->height; ++j) res[i] = std::fma(matrix->c[j][i], v[j], res[i]);
  }
}

void sumAlphaPlain(float *res, const float *v1, float alpha, const float *v2, int32_t count) {
  for (int32_t i = 0; i < count; ++i) res[i] = std::fma(v2[i], alpha, v1[i]);
}

float dotPlain(const float *vt, const float *v, int32_t beg, int32_t end) {
  float res = 0;
  for (int32_t i = beg; i < end; ++i) res = std::fma(v[i], vt[i], res);
  return res;
}

// The walk one row after another.
void prodSymMatVecPlain(float *res, const Matrix *matrix, const float *x, int32_t beg,
                        int32_t nbLigne, int32_t diag) {
  const int32_t width = matrix->width;
  float *const *rows = matrix->c + beg;
  for (int32_t i = 0; i < nbLigne; ++i) {
    res[i] = 0;
    for (int32_t j = 0; j < diag; ++j) res[i] = std::fma(rows[i][j], x[j], res[i]);
  }
  const float *xd = x + diag;
  for (int32_t k = 0; k < nbLigne; ++k) {
    const float *row = rows[k] + diag;
    for (int32_t j = k + 1; j < nbLigne; ++j) res[j] = std::fma(row[j], xd[k], res[j]);
    float s = res[k];
    for (int32_t j = k; j < nbLigne; ++j) s = std::fma(row[j], xd[j], s);
    for (int32_t j = diag + nbLigne; j < width; ++j) s = std::fma(rows[k][j], x[j], s);
    res[k] = s;
  }
}

} // namespace mpicg_kernels

// ---------------------------------------------------------------- reference
void prod_mat_vec_p_ref(Vector *vector_res, const Matrix *matrix, const Vector *vector, int32_t beg,
                        int32_t nbLigne) {
  mpicg_kernels::prodMatVecPlain(vector_res->c, matrix, vector->c, beg, nbLigne);
}

void prod_vec_mat_ref(Vector *vector_res, const Vector *vector, const Matrix *matrix) {
  vector_res->t = 1;
  mpicg_kernels::prodVecMatPlain(vector_res->c, vector->c, matrix);
}

float prod_vec_t_vec_p_ref(const Vector *vector_t, const Vector *vector, int32_t beg,
                           int32_t nbLigne) {
  return mpicg_kernels::dotPlain(vector_t->c, vector->c, beg, beg + nbLigne);
}

void sum_vec_alpha_vec_p_ref(Vector *vector_res, const Vector *vector1, float alpha,
                             const Vector *vector2, int32_t beg, int32_t nbLigne) {
  mpicg_kernels::sumAlphaPlain(vector_res->c, vector1->c + beg, alpha, vector2->c + beg, nbLigne);
}

void prod_sym_mat_vec_p_ref(Vector *vector_res, const Matrix *matrix, const Vector *vector,
                            int32_t beg, int32_t nbLigne, int32_t diag_beg) {
  mpicg_kernels::prodSymMatVecPlain(vector_res->c, matrix, vector->c, beg, nbLigne, diag_beg);
}
