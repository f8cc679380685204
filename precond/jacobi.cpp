// jacobi: M = diag(A), z_i = r_i / a_ii.
#include <climits>
#include <cmath>

#include "precond_parts.h"

std::string setUpJacobi(Preconditioner *pc, const Matrix *block, MPI_Comm comm) {
  const int32_t m = pc->rows;
  pc->diagonal.resize((size_t)m);
  int64_t fault_row = INT64_MAX;
  std::string fault;
  for (int32_t i = 0; i < m; ++i) {
    const float a = block->c[i][pc->first_row + i];
    pc->diagonal[(size_t)i] = a;
    if (fault_row == INT64_MAX && !(a > 0.0f && std::isfinite(a))) {
      fault_row = (int64_t)pc->first_row + i;
      fault = "jacobi preconditioner: the diagonal element of row " + std::to_string(fault_row) +
              " is " + formatValue(a) + ", not positive and finite: A is not positive definite";
    }
  }
  return agreedFault(fault_row, fault, comm);
}

std::string setUpJacobiFromDiagonal(Preconditioner *pc, const float *diagonal, MPI_Comm comm) {
  const int32_t m = pc->rows;
  pc->diagonal.assign(diagonal, diagonal + m);
  int64_t fault_row = INT64_MAX;
  std::string fault;
  for (int32_t i = 0; i < m && fault_row == INT64_MAX; ++i) {
    const float a = diagonal[i];
    if (a > 0.0f && std::isfinite(a)) continue;
    fault_row = (int64_t)pc->first_row + i;
    fault = "jacobi preconditioner: the diagonal element of row " + std::to_string(fault_row) +
            " is " + formatValue(a) + ", not positive and finite: A is not positive definite";
  }
  return agreedFault(fault_row, fault, comm);
}

void applyJacobi(float *z, const float *r, const Preconditioner *pc) {
  const float *d = pc->diagonal.data();
  for (int32_t i = 0; i < pc->rows; ++i) z[i] = r[i] / d[i];
}
