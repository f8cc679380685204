// caller_rows: a run whose block is rows the caller holds. The block's row
// references point into the caller's memory (a NumPy array's rows): no row
// is copied, and the run owns none of them. Any contiguous partition in
// rank order is taken, as the processes' row counts give it.
#ifndef MPICG_PYTHON_CALLER_ROWS_H
#define MPICG_PYTHON_CALLER_ROWS_H

#include <cstdint>
#include <vector>

#include <mpi.h>

#include "agreed_fault.h"
#include "main.h"
#include "objects_double.h"

// Whether every process's row count, in rank order, makes a partition of
// the n rows; the ValueError's line otherwise (the same on every process,
// which all hold the same counts). Where the counts are mpicg's dealing for
// another number of processes, the line says so.
Fault checkPartition(int64_t n, const std::vector<int64_t> &counts);

// setUpRun over comm for n, then the given counts (which checkPartition
// accepted) in place of mpicg's dealing.
void setUpRunWithCounts(Run *run, int32_t n, const std::vector<int64_t> &counts, MPI_Comm comm);

// A height x width matrix record (float: Matrix, double: MatrixD) whose
// rows are to be someone else's (no row allocated, references null), or
// null when memory cannot be had. Freed by freeBorrowing.
template <class T>
MatrixOf<T> *newBorrowingMatrix(int32_t height, int32_t width);
template <class T>
void freeBorrowing(MatrixOf<T> *matrix);

// Points the block's references at the caller's rows: row i at
// first + i * stride elements.
template <class T>
void pointRowsAt(MatrixOf<T> *block, const T *first, int64_t stride);

// Whether `bytes` can be had now (taken and given back at once): for what
// the library allocates inside a collective step of its own (a
// preconditioner's set-up, the reading of a file), where a failure would
// end the process; what the module can allocate itself beforehand it
// allocates, and agrees.
bool memoryAvailable(uint64_t bytes);

// Collective over run->comm; the block A (this process's rows, floats or
// doubles) and its slice b are in place (`columns` values a row: k right-hand
// sides, row i's at b[i * k], named B[i, c]). The system's values checked as
// mpicg-solve checks a file's: every value of A and b finite, every
// diagonal entry of A positive, then (with checkSymmetry) A exactly
// symmetric, the columns of every other process's rows exchanged in stripes
// of a few megabytes at most. Names A[i, j] by its place in A, and the
// process's own row. Agreed: the first fault in A, then b, then the
// diagonal, row-major. Marks the matrix symmetric (setMatrixSymmetry) when
// it was found so.
template <class TA, class TB>
Fault checkCallerSystem(Run *run, const MatrixOf<TA> *A, const VectorOf<TB> *b, bool checkSymmetry,
                        int32_t columns = 1);

#endif
