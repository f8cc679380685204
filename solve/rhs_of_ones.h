// rhs_of_ones: b = A (1, ..., 1) for a process's own rows, the right-hand
// side whose solution is known, when the user gives no --rhs. MPI-free.
#ifndef MPICG_RHS_OF_ONES_H
#define MPICG_RHS_OF_ONES_H

#include "mathObject.h"
#include "objects_double.h"

// b[i] = the sum of block row i (block->height rows of block->width
// values): each row's sum in double, four running sums (j modulo 4) added at
// the end, rounded once.
void rhsOfOnes(const Matrix *block, Vector *b);
// The same for a block of doubles, rounded once to double.
void rhsOfOnes(const MatrixD *block, VectorD *b);

#endif
