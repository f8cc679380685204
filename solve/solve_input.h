// solve_input: mpicg-solve's own system, A from --matrix and b from --rhs,
// read by every process in parallel: each process reads only its own rows.
//
//   .npy (NumPy)   2-D float32 or float64 A, 1-D (n,) or (n, 1) b, C order:
//                  each process reads its rows at their offsets (pread);
//                  float64 is rounded to float32 as it is read.
//   Matrix Market  array or coordinate, real or integer, general or
//                  symmetric: each process parses its own byte range of the
//                  file (cut at line ends), in pieces of at most 1 MiB, and
//                  the entries go to the processes owning their rows
//                  (MPI_Alltoallv), mirrored for a symmetric file.
// The format is told by the file's first bytes; the extension only chooses
// the message for a file that is neither.
//
// Every check ends in one agreed verdict: the same on every process, with
// the message of the process that found the fault (the first in the file
// where that is defined, so that it does not depend on the process count).
// Messages are one line, "'FILE': what is wrong" or "'FILE', line L: ...".
#ifndef MPICG_SOLVE_INPUT_H
#define MPICG_SOLVE_INPUT_H

#include <cstdint>
#include <string>

#include <mpi.h>

#include "main.h"
#include "matrix_market.h"
#include "npy_file.h"

enum InputFormat { INPUT_NPY, INPUT_MATRIX_MARKET };

struct InputFile {
  std::string path; // empty: no file
  int fd;           // open on every process, -1 once closed
  uint64_t size;    // bytes
  InputFormat format;
  NpyHeader npy;         // INPUT_NPY
  MmHeader mm;           // INPUT_MATRIX_MARKET
  int64_t rows, columns; // the shape as a matrix; (n,) is n x 1
};

struct SolveInput {
  InputFile matrix;
  InputFile rhs; // path empty: b = A (1, ..., 1)
  int32_t n;
  bool symmetryChecked; // A = A^T was verified, or a symmetric file implies it
  double readSeconds;   // this process: file to block and slice, nothing else
  double checkSeconds;  // this process: values, diagonal, symmetry, b = A 1
  void *mapped;         // this process's rows of a float32 .npy A, mapped; or null
  size_t mappedBytes;
};

// "npy" or "matrix-market".
const char *inputFormatName(InputFormat format);
// True when a .npy file holds float64 that is rounded to float32.
bool inputConverted(const InputFile &file);

// Collective over `comm`. Opens both files on every process, reads and
// checks their headers: A square and not empty, b of A's length. Returns ""
// with input->n set, or the agreed message (the same on every process).
std::string openSolveInput(SolveInput *input, const std::string &matrixPath,
                           const std::string &rhsPath, MPI_Comm comm);

// This process's block of A for the input, after setUpRun(run, input->n,
// ...): for a float32 .npy, whose rows are to be mapped, only the row
// references (run->A_borrows_rows set); otherwise rows allocated.
Matrix *createInputMatrix(const SolveInput &input, Run *run);

// Collective over run->comm, after setUpRun(run, input->n, ...) and with
// run->A (from createInputMatrix, or its rows x n allocated) and run->b
// allocated. Reads this process's rows of A and its slice of b (b = A (1,
// ..., 1) without an rhs file), timed from a barrier, then checks in turn:
// every value finite, every diagonal entry positive, A symmetric (exactly,
// unless checkSymmetry is false or a symmetric Matrix Market file
// implies it). Sets run->symmetric_block only when A is known symmetric.
// Returns "" or the agreed message.
std::string readSolveInput(SolveInput *input, Run *run, bool checkSymmetry);

// The same for triangle storage (run->triangle set up, no A): each process
// reads its rows from the diagonal on straight into its triangle block (a
// .npy row by row from its diagonal; a Matrix Market file's entries on and
// right of the diagonal, a symmetric file's lower ones mirrored), then the
// same checks on what the triangle holds. A is symmetric exactly unless
// checkSymmetry is false (the triangle is then taken as the matrix) or a
// symmetric file implies it: for a .npy, each process reads the columns of
// its rows below the diagonal, row by row, and compares them with its
// triangle; a general Matrix Market file is refused unless checkSymmetry is
// false (its symmetry is not checked from one triangle). b = A (1, ..., 1)
// without an rhs file: each row's sum in double, the terms left of the
// diagonal from the processes before, rounded once.
std::string readTriangleSolveInput(SolveInput *input, Run *run, bool checkSymmetry);

// Closes the files (each process its own descriptors).
void closeSolveInput(SolveInput *input);

// Unmaps the rows of A where they were mapped; after releaseRun, which frees
// only the row references of a block whose rows are mapped.
void unmapSolveInput(SolveInput *input);

#endif
