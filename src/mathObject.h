// mathObject: single-precision vector and matrix objects, the test-data
// generator, the console printers and the object self-tests. The output they
// print into is console.h's, included here.
//
// The library reports no errors to its callers: a failed memory request or a
// dimension mismatch ends the process through failWith() with one of the
// statuses below, printing nothing (text printed before still reaches stdout).
#ifndef MPICG_MATHOBJECT_H
#define MPICG_MATHOBJECT_H

#include <cstddef>
#include <cstdint>

#include "console.h" // failWith and the output the printers write into

// ---------------------------------------------------------------- statuses
// On Linux a parent sees these modulo 256: 1000 arrives as 232, 1006 as 238.
constexpr int STATUS_ALLOCATION = 1000;     // a memory request failed
constexpr int STATUS_DIMENSION = 1001;      // matrix vs vector, or dot operands
constexpr int STATUS_NOT_SQUARE = 1002;     // symmetric generation, not square
constexpr int STATUS_NOT_TRANSPOSED = 1003; // vector * matrix with t != 1
constexpr int STATUS_TRANSPOSED = 1004;     // matrix * vector with t != 0
constexpr int STATUS_DESTINATION = 1005;    // destination does not fit, copy/scale sizes
constexpr int STATUS_SUM_SIZES = 1006;      // scaled sum of vectors of different sizes

// ---------------------------------------------------------------- objects
typedef struct vector {
  int32_t size; // number of elements
  float *c;     // elements 0 .. size-1
  int32_t t;    // orientation: 0 ordinary (column), 1 transposed (row)
} Vector;

// A dense matrix held as `height` separately allocated rows of `width`
// floats: element (i, j) is c[i][j]. A row reference may point at a row
// owned by another matrix; the owner then stays the other matrix.
typedef struct matrix {
  int32_t width;  // number of columns
  int32_t height; // number of rows
  float **c;      // height row references
} Matrix;

// A new vector of `size` uninitialised elements with t = 0. Exits 1000 when
// memory cannot be had; size 0 is a valid empty vector.
Vector *allocateVector(int32_t size);
// A new height x width matrix (rows first), rows allocated one by one.
// Exits 1000 when memory cannot be had, and at once for a negative height or
// width (even with no rows to allocate); 0 rows is a valid empty matrix.
Matrix *allocateMatrix(int32_t height, int32_t width);
// The same without ending the process: null when memory cannot be had or a
// size is negative (nothing is then held). For a caller that must answer a
// failure itself (the Python module, which agrees it across its processes).
Vector *tryAllocateVector(int32_t size);
Matrix *tryAllocateMatrix(int32_t height, int32_t width);
void freeVector(Vector *vector);
// Releases rows 0 .. height-1, the row references, then the record.
void freeMatrix(Matrix *matrix);
// A matrix whose rows are to be another matrix's: releases rows 0 ..
// height-1 and leaves null row references, the record and its height kept
// for borrowRows. Given back before the owner is made, the rows are never
// held twice.
void giveBackRows(Matrix *matrix);
// Points row references 0 .. height-1 at rows first .. first+height-1 of
// `owner`, which must hold them; the matrix then owns no row.
void borrowRows(Matrix *matrix, const Matrix *owner, int32_t first);
// Releases the row references, then the record of a matrix whose rows belong
// to another matrix (or were given back); the rows themselves stay.
void freeBorrowingMatrix(Matrix *matrix);
// Every element set to `val`; t untouched.
void fillVector(Vector *vector, float val);
// vec_copy = vec_original element by element; exits 1005 unless the sizes
// are equal. The two may be the same vector; t of neither is touched.
void copyVector(const Vector *vec_original, Vector *vec_copy);
// (int32_t)(a + 0.00001), truncating toward zero; a value beyond the int32_t
// range gives INT32_MAX or INT32_MIN, a not-a-number 0.
int32_t cInt(float a);

// ---------------------------------------------------------------- generator
// The project's own linear congruential generator, the same on every
// platform: state = state * 1103515245 + 12345 (mod 2^32); a draw yields
// (state / 65536) mod 32768. Never seeded by the library itself.
constexpr int32_t RANDOM_RANGE = 32768;
void seedRandom(uint32_t seed);
// Next integer in 0 .. 32767.
int32_t drawRandom();
// One random value: (float)((draw / 32768.0) * max_value), in [0, max_value).
float randomValue(int32_t max_value);
// Moves the generator on by `draws` draws at once, as that many drawRandom
// calls would, in O(log draws) steps: d steps of the generator are one affine
// map state -> M_d * state + C_d (mod 2^32), and M_d, C_d are made by
// squaring. The period is 2^32, so a jump of 2^32 draws leaves the state.
void skipRandom(uint64_t draws);
// values[0 .. count-1] = the next count random values, in draw order, as
// count calls of randomValue(max_value) would give them.
void drawRandomValues(float *values, int32_t count, int32_t max_value);

// One discarded draw, then elements 0 .. size-1 in order: size + 1 draws.
void initProbVector(Vector *vector, int32_t max_value);
// Row by row, column by column: height * width draws.
void initProbMatrix(Matrix *matrix, int32_t max_value);
// Exits 1002 unless square. Draws the upper triangle with its diagonal row by
// row, (i, j) for j >= i, and mirrors each value to (j, i): n(n+1)/2 draws.
void initProbMatrixSymetric(Matrix *matrix, int32_t max_value);

// ---------------------------------------------------------------- printers
// "%f \n" per element, then the line "is transposed" if t is non-zero.
void printVector(const Vector *vector);
// Each row as "%f, " per element, then a newline.
void printMatrix(const Matrix *matrix);
// One equation per row: "x%d*%f + " per column but the last, then
// "x%d*%f = %f,\n". Exits 1001, printing nothing, if A has rows but no
// column, or b holds fewer than height elements.
void printSystem(const Matrix *A, const Vector *b);

// ---------------------------------------------------------------- self-tests
void testVector();
void testMatrix();

#endif
