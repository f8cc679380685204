// Solves a small generated system with the installed library and checks the
// solution: exit status 0 when A*x matches b.
#include <cstdio>

#include "algebre.h"
#include "exact_dot.h"
#include "iterative_methods.h"
#include "mathObject.h"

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
  flushOutput();

  // The solver stops once its running squared residual is at most 1e-4; the
  // one recomputed from x drifts from it by rounding, well within 10 times.
  const bool solved = squared < 1e-3f && squared_exact < 1e-3f;
  printf("consumer: %d x %d system through mpicg::math, |A*x - b|^2 = %g: %s\n", n, n, squared,
         solved ? "solved" : "NOT solved");
  freeVector(residual);
  freeVector(x);
  freeVector(b);
  freeMatrix(A);
  return solved ? 0 : 1;
}
