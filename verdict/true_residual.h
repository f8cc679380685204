// true_residual: r = b - A x over a block of rows, each row's product
// formed in double and the difference rounded once to float, for the
// verdict. A float row product loses to cancellation what the residual of a
// good solution is made of (on a system of condition 1e6 its error is of the
// size of the residual itself); in double the products of two floats are
// exact, and each component comes out as the float nearest a sum as
// accurate as NumPy's float64 A @ x.
//
// Order: row i's terms j = 0, 4, 8, ... in one running sum, 1, 5, ... in a
// second, and so on, the four sums added as (s0 + s1) + (s2 + s3), then
// subtracted from b[i]. The order is fixed by the row alone: the same bits
// whatever the partition of the rows and the kernel path.
#ifndef MPICG_TRUE_RESIDUAL_H
#define MPICG_TRUE_RESIDUAL_H

#include <cstdint>

#include "mathObject.h"

// r[i] = b[i] - row i of A . x, for i < rows: A's rows 0 .. rows-1 (each of
// x->size elements), b's and r's elements 0 .. rows-1. r may be b.
void residualInDouble(Vector *r, const Vector *b, const Matrix *A, const Vector *x, int32_t rows);

// One row's b_i - row . x in double, before the rounding to float: the value
// residualInDouble rounds, bit for bit (x->size elements).
double rowResidualInDouble(const float *row, float b, const Vector *x);

#endif
