// iterative_methods: the sequential conjugate-gradient solver.
#ifndef MPICG_ITERATIVE_METHODS_H
#define MPICG_ITERATIVE_METHODS_H

#include "mathObject.h"

constexpr int32_t MAX_ITERATION_SEQUENTIAL = 1000000;

// Solves A x = b from the x given, leaving the solution in x, and prints a
// trace of every iteration. Stops once the squared residual norm is at or
// below epsilon, or after 1000000 counted steps. x must have t = 0; A must be
// square with as many columns as x and rows as b.
void grad_conj(const Vector *b, const Matrix *A, Vector *x, float epsilon);

#endif
