// Solves a small generated system with the installed library and checks the
// solution: exit status 0 when A*x matches b. It has functions of its own
// named as the library's internal ones, as a user's program may.
#include <cstdio>

#include "algebre.h"
#include "exact_dot.h"
#include "iterative_methods.h"
#include "mathObject.h"

// The user's own functions, named as two of the library's internal kernel
// bodies are (inside the library they are in namespace mpicg_kernels): the
// program links without a second definition of either, and each side calls
// its own. Here in double, for a second look at the residual.
float dotPlain(const float *vt, const float *v, int32_t beg, int32_t end) {
  double sum = 0;
  for (int32_t i = beg; i < end; ++i) sum += double(vt[i]) * double(v[i]);
  return float(sum);
}

void prodMatVecAvx2(float *res, const Matrix *matrix, const float *x, int32_t beg,
                    int32_t nbLigne) {
  for (int32_t i = 0; i < nbLigne; ++i) {
    double sum = 0;
    for (int32_t j = 0; j < matrix->width; ++j) sum += double(matrix->c[beg + i][j]) * double(x[j]);
    res[i] = float(sum);
  }
}

int main() {
  const int32_t n = 8;
  seedRandom(7);
  Matrix *A = allocateMatrix(n, n);
  initProbMatrixSymetric(A, 1);
  for (int32_t i = 0; i < n; ++i) A->c[i][i] += n; // diagonally dominant
  Vector *b = allocateVector(n);
  initProbVector(b, 1);
  Vector *x = allocateVector(n);
  fillVector(x, 0);
  grad_conj(b, A, x, 0.0001f);

  Vector *residual = allocateVector(n);
  prod_mat_vec(residual, A, x);
  sum_vec_alpha_vec(residual, residual, -1.0f, b); // A*x - b
  const float squared = prod_vec_t_vec(residual, residual);
  // The exactly rounded square of the same residual: the installed exact dot.
  const float squared_exact = norm_vec_2_exact(residual);
  // And through the user's functions of the same names as the kernels'.
  Vector *own = allocateVector(n);
  prodMatVecAvx2(own->c, A, x->c, 0, n);
  for (int32_t i = 0; i < n; ++i) own->c[i] -= b->c[i];
  const float squared_own = dotPlain(own->c, own->c, 0, n);
  freeVector(own);
  flushOutput();

  // The solver stops once its running squared residual is at most 1e-4; the
  // one recomputed from x drifts from it by rounding, well within 10 times.
  const bool solved = squared < 1e-3f && squared_exact < 1e-3f && squared_own < 1e-3f;
  printf("consumer: %d x %d system through mpicg::math, |A*x - b|^2 = %g: %s\n", n, n, squared,
         solved ? "solved" : "NOT solved");
  freeVector(residual);
  freeVector(x);
  freeVector(b);
  freeMatrix(A);
  return solved ? 0 : 1;
}
