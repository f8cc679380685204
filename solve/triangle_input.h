// triangle_input: mpicg-solve's own system read into triangle storage
// (--storage triangle): each process reads its rows from the diagonal on
// straight into its triangle block, never its whole block.
#ifndef MPICG_TRIANGLE_INPUT_H
#define MPICG_TRIANGLE_INPUT_H

#include <string>

#include "solve_input.h"

// Collective over run->comm, after openSolveInput and with run->triangle set
// up (no A) and run->b allocated; readSolveInput's counterpart. A .npy is
// read row by row from each diagonal; a Matrix Market file's entries on and
// right of the diagonal go to their rows' owners, a symmetric file's lower
// ones mirrored. Then the checks on what the triangle holds: every value
// finite, every diagonal entry positive, and A symmetric exactly unless
// checkSymmetry is false (the upper triangle is then taken as the matrix) or
// a symmetric file implies it: for a .npy each process reads its rows'
// columns below the diagonal, row by row, and compares them with its
// triangle; a general Matrix Market file is refused unless checkSymmetry is
// false (its symmetry is not checked from one triangle). b = A (1, ..., 1)
// without an rhs file: each row's sum in double, the terms left of its
// diagonal from the processes before it, rounded once.
bool readTriangleSolveInput(SolveInput *input, Run *run, bool checkSymmetry, std::string *error);
// The same into a triangle of doubles and b in double (double precision):
// a float64 .npy and Matrix Market text as they give the values, a float32
// .npy widened exactly; b = A 1 left in double.
bool readTriangleSolveInput(SolveInput *input, Run *run, TriangleRunD *triangle, VectorD *b,
                            bool checkSymmetry, std::string *error);

#endif
