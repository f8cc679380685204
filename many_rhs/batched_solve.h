// batched_solve: the conjugate gradient on k right-hand sides of one matrix
// at once, over all processes of a run. Each column is the iteration of
// distributedSolve on its own b, with its own scalars, stopping test (the
// verdict on the true residual where the run's settings ask for it), count
// of iterations and reason; what the columns share is the exchange and the
// reading of A:
//   - one gathering of every active column's p per step (one
//     MPI_Allgatherv of the process's rows of all of them);
//   - one pass over each row of the block for all their products
//     (prod_mat_block_p, or on a symmetric block where it pays the walk of
//     its upper triangle, prod_sym_mat_block_p: from 8 columns on one or two
//     processes; a single active column takes the single products);
//   - one reduction for all their dot products of a kind (one MPI_Allreduce
//     of k exact accumulators, or of k floats with blocked sums), and one
//     gathering and one reduction for all the true residuals checked at a
//     step.
// A column that has stopped leaves the gathering, the product and the
// reductions; its x no longer changes.
//
// With the run's preconditioner every column is the preconditioned
// conjugate gradient of distributedSolve, each column's z = M^-1 r an
// application of its own.
//
// In each precision of mpicg-solve (cg_systems.h) the columns are that
// precision's loop, one template over the element types as distributedSolve
// is:
//   single  BatchedSolve       the run's block and preconditioner;
//   double  BatchedSolveD      the DoubleSystem's block and preconditioner,
//                              every vector and the k-column product in
//                              double (from two columns on the rows whole,
//                              no walk); the true residuals of the columns
//                              checked at a step in one pass over A;
//   mixed   BatchedSolveMixed  the float iteration on A_hi (the columns'
//                              products in one pass over it), x in double,
//                              each column's reliable updates its own: its
//                              true residual formed in double from A_hi +
//                              A_lo when its float residual has fallen by
//                              the system's ratio (the columns updated at a
//                              step in one gathering, one pass over A_hi and
//                              one over A_lo, one reduction).
//
// Every column's iterates and x have the bits of that column solved alone
// by distributedSolve with the same settings and precision, on any number
// of processes: each of its values is made by the same operations in the
// same order (the k-column product gives every column the bits of the
// single product, an exact sum does not depend on what is summed beside it,
// a sum over the processes is MPI's, element by element, as for one value).
// mpicg's own loop is distributedSolve, untouched.
#ifndef MPICG_BATCHED_SOLVE_H
#define MPICG_BATCHED_SOLVE_H

#include <cstdint>

#include "cg_systems.h"
#include "main.h"
#include "vector_block.h"
#include "verdict.h"

// One right-hand side's loop: its vectors (this process's rows), its
// scalars and, once the solve is over, its results (the same fields as
// Run's for a single solve). T is the iteration's type, X the solution's.
template <class T, class X>
struct ColumnSolveOf {
  VectorOf<X> *b; // this process's slice of b (from the block the caller gave)
  VectorOf<T> *r, *p;
  VectorOf<X> *x;
  VectorOf<T> *z;  // M^-1 r with the run's preconditioner; r itself without
  VectorOf<T> *Ap; // A p; in single and double also the solution a true residual is checked on
  VectorOf<X> *b_scaled; // the verdict: 2^scale_exponent b
  VectorOf<X> *x_base;   // the verdict: the solution at the last replacement
  VectorOf<X> *r_true;   // mixed: b - A x in double, at the last reliable update
  bool active;           // still iterating: in the gathering, product and reductions
  T norm_r_2;            // the last summed squared residual norm, in the loop's units
  T rho;                 // r.z (r.r without a preconditioner)
  T updated_norm2;       // mixed: r.r at the last reliable update
  double best_true2;     // the verdict: the true residual of x_base, once replaced
  StoppingRule rule;     // the verdict's, from |b|
  int32_t pass;          // loop passes, as the monitor counts them
  bool just_replaced;    // the verdict: no step taken since the last replacement

  // results, the same on every process
  int32_t k; // iterations after which the search went on
  StopReason reason;
  double residual_norm2;      // the last squared recursive residual norm, units of b
  int32_t scale_exponent;     // the loop ran on 2^scale_exponent b
  double rhs_norm2;           // |b|^2 summed exactly (the verdict; -1 without)
  double true_residual_norm2; // |b - A x|^2 at the loop's last check; negative: none
  int32_t replacements;
  int32_t updates;      // mixed: reliable updates made
  double breakdown_pAp; // the p.Ap that ended a breakdown
};

template <class T, class X>
struct BatchedSolveOf {
  int32_t count;                // right-hand sides
  ColumnSolveOf<T, X> *columns; // count of them
  VectorBlockOf<X> *x_tot;      // the solutions, all n rows, on every process (n x count)
  int32_t products;             // steps with at least one active column (block products)
  double time_proc_in_use;      // this process's solve time, seconds
  double time_reduced;          // sum of all processes' solve times, on the root

  // the steps' work space
  VectorBlockOf<T> *p_part;  // this process's rows of the active p's (m x active)
  VectorBlockOf<T> *p_all;   // all rows of them (n x active)
  VectorBlockOf<T> *ap_part; // their products (m x active)
};

using ColumnSolve = ColumnSolveOf<float, float>;
using BatchedSolve = BatchedSolveOf<float, float>;
using BatchedSolveD = BatchedSolveOf<double, double>;
using BatchedSolveMixed = BatchedSolveOf<float, double>;

// Solves A x_c = B(:, c) for every column c of `B` (this process's rows of
// the k right-hand sides, m x k, m the run's nb_line_proc_in_use) on the
// run's block, partition and settings, from x = 0. Every process calls it
// with the same k. Leaves the solutions in solve->x_tot on every process
// and each column's results in solve->columns; prints nothing on standard
// output (the monitor writes "column C iteration I ..." lines on the
// root's standard error).
void batchedSolve(BatchedSolve *solve, const VectorBlock *B, const Run *run);
// The same in double precision on `system` (its block, its preconditioner;
// its vectors are not used), and in mixed precision on `system` (A_hi, which
// is the run's block, A_lo and the update ratio; the run's float
// preconditioner), B in double.
void batchedSolve(BatchedSolveD *solve, const VectorBlockD *B, const Run *run,
                  const DoubleSystem &system);
void batchedSolve(BatchedSolveMixed *solve, const VectorBlockD *B, const Run *run,
                  const MixedSystem &system);

// |B(:, c) - A x_c|^2 for every column, A x in double as the verdict forms
// it, each summed exactly and rounded to double, in one reduction: the true
// residuals of the x_tot the solve left, as mpicg-solve checks a single
// solve's.
void trueResidualsOfSolutions(double *norms2, const BatchedSolve *solve, const VectorBlock *B,
                              const Run *run);

// Frees every vector and block of the solve, the columns included.
void releaseBatchedSolve(BatchedSolve *solve);
void releaseBatchedSolve(BatchedSolveD *solve);
void releaseBatchedSolve(BatchedSolveMixed *solve);

#endif
