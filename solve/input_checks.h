// input_checks: the values of the user's system, checked by every process on
// its own rows, each check ending in the agreed verdict (the first fault in
// row-major order at any process count): every value finite, every diagonal
// entry positive, A exactly symmetric, and b = A 1 finite where it is formed.
#ifndef MPICG_INPUT_CHECKS_H
#define MPICG_INPUT_CHECKS_H

#include <cstdint>
#include <string>

#include "input_file.h"
#include "main.h"
#include "objects_double.h"

// The shortest text that reads back as the same float (or double).
std::string valueText(float value);
std::string valueText(double value);
// A[i, j] for .npy (0-based, as NumPy indexes), entry (i, j) for Matrix
// Market (1-based); b[i] or entry (i, 1) for b.
std::string elementName(const InputFile &file, bool isMatrix, int64_t i, int64_t j);

// Collective over run.comm. No NaN or infinity among this process's rows of
// the file: rows[0 .. m-1], `width` values each, of the run's partition
// (isMatrix: rows of A; else b). A float64 .npy value that was finite is
// named as beyond single precision.
bool checkFinite(const InputFile &file, bool isMatrix, int64_t width, const float *const *rows,
                 const Run &run, std::string *error);
bool checkFinite(const InputFile &file, bool isMatrix, int64_t width, const double *const *rows,
                 const Run &run, std::string *error);

// Collective over run.comm. Every diagonal entry of the run's block positive.
bool checkDiagonal(const InputFile &file, const Run &run, std::string *error);
// The same on a block given in place of run.A, of floats or doubles.
bool checkDiagonal(const InputFile &file, const Matrix *block, const Run &run, std::string *error);
bool checkDiagonal(const InputFile &file, const MatrixD *block, const Run &run, std::string *error);

// Collective over run.comm. A[i][j] == A[j][i] for every i, j of the run's
// blocks, exactly: the block of A's columns owned by process q is sent to q,
// which compares it with the transpose of its own.
bool checkSymmetric(const InputFile &file, const Run &run, std::string *error);
bool checkSymmetric(const InputFile &file, const Matrix *block, const Run &run, std::string *error);
bool checkSymmetric(const InputFile &file, const MatrixD *block, const Run &run,
                    std::string *error);

// Collective over run.comm. b = A (1, ..., 1), formed without --rhs, finite
// on this process's rows: a row whose sum overflows float is named, by its
// first row in the file, as the other faults are.
bool checkRhsOfOnes(const InputFile &file, const Run &run, std::string *error);
// The same for b = A 1 formed from the given block, of floats or doubles.
bool checkRhsOfOnes(const InputFile &file, const Matrix *block, const Vector *b, const Run &run,
                    std::string *error);
bool checkRhsOfOnes(const InputFile &file, const MatrixD *block, const VectorD *b, const Run &run,
                    std::string *error);

#endif
