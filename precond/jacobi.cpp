// jacobi: M = diag(A), z_i = r_i / a_ii.
#include <climits>
#include <cmath>

#include "precond_parts.h"

// Divides the residual by a stored copy of the diagonal, each process working on its own rows.
// Set-up from a matrix gathers the diagonal and hands it to the set-up from an array, which checks
// it and agrees on the verdict across processes. Set-up is therefore collective, while applying
// needs no communication.
template <class T>
std::string setUpJacobi(PreconditionerOf<T> *pc, const MatrixOf<T> *block, MPI_Comm comm) {
  std::vector<T> diagonal((size_t)pc->rows);
  // The row index is local but the column index is global: with first_row 4, local row 1 reads
  // column 5.
  for (int32_t i = 0; i < pc->rows; ++i) diagonal[(size_t)i] = block->c[i][pc->first_row + i];
  return setUpJacobiFromDiagonal(pc, diagonal.data(), comm);
}

template <class T>
std::string setUpJacobiFromDiagonal(PreconditionerOf<T> *pc, const T *diagonal, MPI_Comm comm) {
  const int32_t m = pc->rows;
  pc->diagonal.assign(diagonal, diagonal + m);
  int64_t fault_row = INT64_MAX;
  std::string fault;
  for (int32_t i = 0; i < m && fault_row == INT64_MAX; ++i) {
    const T a = diagonal[i];
    // A NaN fails the first comparison, so it is refused along with zeros, negatives and
    // infinities.
    if (a > T(0) && std::isfinite(a)) continue;
    fault_row = (int64_t)pc->first_row + i;
    fault = "jacobi preconditioner: the diagonal element of row " + std::to_string(fault_row) +
            " is " + formatValue(a) + ", not positive and finite: A is not positive definite";
  }
  // Reached with or without a local fault, since every process must join the reductions inside.
  return agreedFault(fault_row, fault, comm);
}

template <class T>
void applyJacobi(T *z, const T *r, const PreconditionerOf<T> *pc) {
  const T *d = pc->diagonal.data();
  for (int32_t i = 0; i < pc->rows; ++i) z[i] = r[i] / d[i];
}

template std::string setUpJacobi(Preconditioner *, const Matrix *, MPI_Comm);
template std::string setUpJacobiFromDiagonal(Preconditioner *, const float *, MPI_Comm);
template std::string setUpJacobiFromDiagonal(PreconditionerD *, const double *, MPI_Comm);
template std::string setUpJacobi(PreconditionerD *, const MatrixD *, MPI_Comm);
template void applyJacobi(float *, const float *, const Preconditioner *);
template void applyJacobi(double *, const double *, const PreconditionerD *);
