// precond_parts: what the preconditioners' files share, internal to precond/:
// the row layout every process agrees on, the agreed verdict, the sum of
// exact accumulators over the processes, what goes with each element type,
// and each kind's set-up and application (templates on the element type T,
// float or double, defined and instantiated in each kind's file).
#ifndef MPICG_PRECOND_PARTS_H
#define MPICG_PRECOND_PARTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <mpi.h>

#include "exact_dot.h"
#include "exact_dot_double.h"
#include "mathObject.h"
#include "objects_double.h"
#include "preconditioner.h"

// Every process's rows, gathered at set-up: the same on every process.
struct RowLayout {
  int32_t rank;   // this process in comm
  int32_t nbProc; // processes in comm
  std::vector<int32_t> firsts;
  std::vector<int32_t> counts;
};

// Gathers every process's first row and rows (one MPI_Allgather). "" when
// they cover rows 0 .. n-1 consecutively in rank order, else the fault, the
// same text on every process.
std::string gatherRowLayout(RowLayout *layout, int32_t first_row, int32_t rows, int32_t n,
                            MPI_Comm comm);
// The rank whose rows hold `row` (0 <= row < n).
int32_t ownerOfRow(const RowLayout &layout, int32_t row);

// The verdict of a fault each process may have found on its own: `row` the
// global row it concerns (INT64_MAX: none on this process), `text` its line.
// Returns "" when no process found one, else the text of the lowest row's
// fault (from the lowest rank among those reporting that row), on every
// process. Collective: three reductions, and a broadcast when there is a
// fault.
std::string agreedFault(int64_t row, const std::string &text, MPI_Comm comm);

// The elementwise sum over the processes of `count` normalised accumulators
// (one MPI_Allreduce of 24 count int64 words; 138 count for double's), each
// normalised after.
void sumAccumulatorsOverProcesses(ExactAccumulator *acc, size_t count, MPI_Comm comm);
void sumAccumulatorsOverProcesses(ExactAccumulatorD *acc, size_t count, MPI_Comm comm);

// ---------------------------------------------------------------- by element type
// The MPI type of T's elements, and the exact accumulator of products of two
// of them.
template <class T>
MPI_Datatype mpiTypeOf();
template <>
inline MPI_Datatype mpiTypeOf<float>() {
  return MPI_FLOAT;
}
template <>
inline MPI_Datatype mpiTypeOf<double>() {
  return MPI_DOUBLE;
}
template <class T>
struct AccumulatorOfType;
template <>
struct AccumulatorOfType<float> {
  using Type = ExactAccumulator;
};
template <>
struct AccumulatorOfType<double> {
  using Type = ExactAccumulatorD;
};
template <class T>
using AccumulatorOf = typename AccumulatorOfType<T>::Type;

// "%.9g" of a value, for the error lines.
std::string formatValue(double value);

// Each kind's set-up on a pc whose n, first_row, rows and settings are set:
// collective, returns "" or the agreed fault.
template <class T>
std::string setUpJacobi(PreconditionerOf<T> *pc, const MatrixOf<T> *block, MPI_Comm comm);
// Jacobi from this process's diagonal elements, given.
template <class T>
std::string setUpJacobiFromDiagonal(PreconditionerOf<T> *pc, const T *diagonal, MPI_Comm comm);

// What block Jacobi's set-up reads of this process's rows, one of the two:
// the full rows (block, n wide), or with block null each row from its
// diagonal element on (upper[i] points at a_ii of row first_row + i; null
// for a process without rows).
template <class T>
struct BlockRowsOf {
  const MatrixOf<T> *block;
  const T *const *upper;
};
template <class T>
std::string setUpBlockJacobi(PreconditionerOf<T> *pc, const BlockRowsOf<T> &rows,
                             const RowLayout &layout, MPI_Comm comm);
template <class T>
std::string setUpPivotedCholesky(PreconditionerOf<T> *pc, const MatrixOf<T> *block,
                                 const RowLayout &layout, MPI_Comm comm);

template <class T>
void applyJacobi(T *z, const T *r, const PreconditionerOf<T> *pc);
template <class T>
void applyBlockJacobi(T *z, const T *r, const PreconditionerOf<T> *pc, MPI_Comm comm);
template <class T>
void applyPivotedCholesky(T *z, const T *r, const PreconditionerOf<T> *pc, MPI_Comm comm);

#endif
