// solve_input: mpicg-solve's own system, A from --matrix and b from --rhs,
// read by every process in parallel, each process only its own rows: what
// mpicg-solve calls to open, read, close and release its input.
//
//   .npy (NumPy)   2-D float32 or float64 A, 1-D (n,) or (n, 1) b, C order:
//                  each process reads its rows at their offsets (npy_rows);
//                  float64 is rounded to float32 as it is read; a float32
//                  A's rows are mapped instead (mapped_rows).
//   Matrix Market  array or coordinate, real or integer, general or
//                  symmetric: each process parses its own byte range of the
//                  file and the entries go to their rows' processes
//                  (matrix_market_rows).
// The format is told by the file's first bytes (input_file).
//
// Every step ends in one agreed verdict (agreement): the same on every
// process, with the message of the process that found the fault (the first
// in the file where that is defined, so that it does not depend on the
// process count). Messages are one line, "'FILE': what is wrong" or
// "'FILE', line L: ...".
#ifndef MPICG_SOLVE_INPUT_H
#define MPICG_SOLVE_INPUT_H

#include <cstdint>
#include <string>

#include <mpi.h>

#include "input_file.h"
#include "main.h"
#include "mapped_rows.h"
#include "objects_double.h"
#include "vector_block.h"

struct SolveInput {
  InputFile matrix;
  InputFile rhs; // path empty: b = A (1, ..., 1)
  int32_t n = 0;
  int32_t rhsColumns = 1;              // right-hand sides in the rhs file: its columns
  VectorBlock *columns = nullptr;      // k > 1 of them: their rows read here (m x k), the caller's
  VectorBlockD *wideColumns = nullptr; // the same in double (double and mixed precision)
  // A's rows are mapped from the file, not read into rows of the block's
  // own: decided once, by openSolveInput (a float32 .npy).
  bool mapRows = false;
  bool symmetryChecked = false; // A = A^T was verified, or a symmetric file implies it
  double readSeconds = 0.0;     // this process: file to block and slice, nothing else
  double checkSeconds = 0.0;    // this process: values, diagonal, symmetry, b = A 1
  MappedRows mapping;           // this process's rows of A, once mapped
  // The mapping was refused on some process, which could not have the rows
  // in memory either: the read refused alike on every process.
  bool rowsLacking = false;
};

// Collective over `comm`. Opens both files on every process, reads and
// checks their headers: A square and not empty, b of A's length. Sets
// input->n and input->mapRows.
bool openSolveInput(SolveInput *input, const std::string &matrixPath, const std::string &rhsPath,
                    MPI_Comm comm, std::string *error);

// This process's block of A for the input, after setUpRun(run, input.n,
// ...): for rows to be mapped only the row references (run->A_borrows_rows
// set); otherwise rows allocated.
Matrix *createInputMatrix(const SolveInput &input, Run *run);

// Collective over run->comm, after setUpRun(run, input->n, ...) and with
// run->A (from createInputMatrix, or its rows x n allocated) and run->b
// allocated. Reads this process's rows of A and its slice of b (b = A (1,
// ..., 1) without an rhs file; an rhs file of k > 1 columns into
// input->columns, this process's m x k, in place of b), timed from a
// barrier, then checks in turn:
// every value finite, every diagonal entry positive, A symmetric (exactly,
// unless checkSymmetry is false or a symmetric Matrix Market file implies
// it); input->symmetryChecked tells whether A is known symmetric.
bool readSolveInput(SolveInput *input, Run *run, bool checkSymmetry, std::string *error);
// The same into a block of doubles (double and mixed precision): A's rows
// into `block` (this process's rows x n, allocated) and b into `b`, a
// float64 .npy and Matrix Market text as they give the values, a float32
// .npy widened exactly; nothing mapped. The same checks, b = A (1, ..., 1)
// in double; an rhs file of k > 1 columns into input->wideColumns.
bool readSolveInput(SolveInput *input, Run *run, MatrixD *block, VectorD *b, bool checkSymmetry,
                    std::string *error);

// Closes the files (each process its own descriptors); the mapping stays.
void closeSolveInput(SolveInput *input);

// Everything the run and the input hold, in the one order that is right:
// the run's objects first (the block's rows may lie in the mapping), then
// the mapping, then the files. After any phase, also after a refusal, and
// harmless a second time.
void releaseSolveRun(Run *run, SolveInput *input);

#endif
