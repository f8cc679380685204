// iterative_methods: the sequential conjugate-gradient solver with its trace.
#include "iterative_methods.h"

#include "algebre.h"

// Solves A x = b from the given x. The iteration in which the squared residual
// norm falls to epsilon or below is not counted, and in it r and p are left
// as they were: the trace then shows the unchanged p.
void grad_conj(const Vector *b, const Matrix *A, Vector *x, float epsilon) {
  const int32_t size_vec = b->size;
  Vector *r = allocateVector(size_vec);
  Vector *r_next = allocateVector(size_vec);
  Vector *p = allocateVector(size_vec);
  Vector *Ax = allocateVector(size_vec);
  int32_t k = 0;

  prod_mat_vec(Ax, A, x);          // Ax = A x
  sum_vec_alpha_vec(r, b, -1, Ax); // r = b - A x
  copyVector(r, p);                // p = r
  float norm_r = norm_vec_2(r);    // |r|^2

  while (norm_r > epsilon && k < MAX_ITERATION_SEQUENTIAL) {
    const float alpha = norm_r / prod_vec_t_mat_vec(p, A); // |r|^2 / p^T A p
    outputPrintf("alpha : %f\n", static_cast<double>(alpha));

    sum_vec_alpha_vec(x, x, alpha, p); // x = x + alpha p
    outputText("x : \n");
    printVector(x);

    prod_mat_vec(Ax, A, p); // Ax = A p
    outputText("Ax : \n");
    printVector(Ax);

    sum_vec_alpha_vec(r_next, r, -alpha, Ax); // r_next = r - alpha A p
    outputText("r_next : \n");
    printVector(r_next);

    const float norm_r_next = norm_vec_2(r_next);
    if (norm_r_next > epsilon) {
      const float beta = norm_r_next / norm_r;
      copyVector(r_next, r);            // r = r_next
      sum_vec_alpha_vec(p, r, beta, p); // p = r + beta p
      ++k;
    }
    norm_r = norm_r_next;

    outputText("p : \n");
    printVector(p);
  }

  if (k >= MAX_ITERATION_SEQUENTIAL)
    outputPrintf("Solution has not reached the asked precision : %f in %d step.",
                 static_cast<double>(epsilon), MAX_ITERATION_SEQUENTIAL);
  else
    outputPrintf("Solution found with %d steps.\n", k);

  freeVector(r);
  freeVector(r_next);
  freeVector(p);
  freeVector(Ax);
}
