// drawn_system: the system mpicg draws for a seed, each process drawing only
// its own rows of it, in every storage mpicg-solve holds: full rows, the
// rows of the upper triangle, and k right-hand-side columns side by side.
//
// mpicg's root seeds the generator, draws b (one discarded draw, then n
// values), then the upper triangle of A with its diagonal row by row, mirrors
// it, and raises the diagonal of rows 1 .. n-1 by n. Counting the draws after
// seeding from 0, b[i] is draw 1 + i and A(i, j) = A(j, i) for j >= i is draw
//   n + 1 + i*n - i*(i-1)/2 + (j - i),
// so a process reaches any stretch of the sequence by one jump of the
// generator (skipRandom). Its rows f .. f+m-1 need:
//   - columns j >= f: the upper parts of its own rows, one contiguous stretch;
//   - columns j < f: column stretch f .. f+m-1 of the upper part of every row
//     j < f above it, one jump and m draws each.
// Nothing of another process's rows is drawn: every draw is an element of
// one of its own rows. The values have the same bits as mpicg's.
//
// The drawn columns: column 0 is mpicg's b for the seed S; column c is the b
// mpicg draws for the seed S + c (mod 2^32): one discarded draw, then n
// values in [0, 1), each process drawing only its own rows of each column
// (one jump of the generator per column).
#ifndef MPICG_DRAWN_SYSTEM_H
#define MPICG_DRAWN_SYSTEM_H

#include <cstdint>

#include "mathObject.h"
#include "triangle_block.h"
#include "vector_block.h"

// Rows first .. first + block->height - 1 of the n x n system of `seed` into
// `block` (height x n) and the same slice of the right-hand side into `b`
// (block->height elements). Leaves the generator somewhere in the sequence.
// The caller guarantees 0 <= first, first + height <= n, and the shapes.
void drawSystemRows(Matrix *block, Vector *b, int32_t n, int32_t first, uint32_t seed);

// The same rows from their diagonal on into the triangle block (rows
// block->first .. of its n x n matrix) and their slice of b: the upper parts
// of the block's own rows, one stretch of the sequence, and nothing else.
// Leaves the generator somewhere in the sequence.
void drawTriangleRows(TriangleBlock *block, Vector *b, uint32_t seed);

// Rows first .. first + B->size - 1 of the B->count drawn columns of the
// system of `seed` into B.
void drawRhsColumns(VectorBlock *B, int32_t first, uint32_t seed);
// The drawn columns in double: those floats, widened exactly (as the
// drawn b is in double and mixed precision).
void drawRhsColumns(VectorBlockD *B, int32_t first, uint32_t seed);

// The number of draws after seeding that come before A(i, j), j >= i.
uint64_t drawIndexOfUpper(int32_t n, int32_t i, int32_t j);

#endif
