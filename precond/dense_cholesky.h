// dense_cholesky: the Cholesky factor of a small dense symmetric positive
// definite matrix in double, and its two triangular solves, each in one
// fixed order of operations, so that any process that factors or solves the
// same matrix gets the same bits. MPI-free.
//
// A matrix of n rows is held packed, its lower triangle row by row: element
// (i, j), j <= i, at packedIndex(i, j) = i (i + 1) / 2 + j; n (n + 1) / 2
// doubles in all.
//
// Order: every sum of products is taken in four lanes, term k in lane
// k mod 4 (the terms past the last whole group of four in lane 0), each lane
// in increasing k, and the lanes added as (0 + 1) + (2 + 3); each product and
// each addition rounded on its own (the project compiles with
// -ffp-contract=off). The back solve subtracts one column at a time.
#ifndef MPICG_DENSE_CHOLESKY_H
#define MPICG_DENSE_CHOLESKY_H

#include <cstddef>
#include <cstdint>

inline size_t packedIndex(int32_t i, int32_t j) {
  return (size_t)i * (size_t)(i + 1) / 2 + (size_t)j;
}
inline size_t packedSize(int32_t n) { return (size_t)n * (size_t)(n + 1) / 2; }

// u[0] v[0] + ... + u[count-1] v[count-1] in the four lanes above.
double laneDot(const double *u, const double *v, int32_t count);

// The factor in place, row by row (Cholesky-Banachiewicz): a holds the lower
// triangle of A, and on success that of L with A = L Lᵀ:
//   s = a_ij - laneDot(row i of L, row j of L, j),
//   l_ij = s / l_jj for j < i,  l_ii = sqrt(s).
// n^3/3 multiply-adds. Returns -1 on success; else the first row i whose s at
// the diagonal is not positive or not a number (A is not positive definite,
// or holds a value that is not finite), with that s in *pivot: rows before i
// are L's, row i and after are left part-formed.
int32_t choleskyFactorPacked(double *a, int32_t n, double *pivot);

// x = L^-1 x in place (forward): x_i = (x_i - laneDot(row i of L, x, i)) / l_ii,
// i = 0 .. n-1. n^2/2 multiply-adds.
void forwardSolvePacked(const double *l, int32_t n, double *x);
// x = L^-T x in place (back), column by column: for i = n-1 .. 0,
// x_i = x_i / l_ii, then x_k = x_k - l_ik x_i for k < i. n^2/2 multiply-adds.
void backSolvePacked(const double *l, int32_t n, double *x);

#endif
