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
//     processes; with triangle storage the k-vector triangle product and one
//     all-to-all, triangleBlockProductColumns; a single active column takes
//     the single products);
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
// Every column's iterates and x have the bits of that column solved alone
// by distributedSolve with the same settings, on any number of processes:
// each of its values is made by the same operations in the same order (the
// k-column product gives every column the bits of the single product, an
// exact sum does not depend on what is summed beside it, a float sum over
// the processes is MPI's, element by element, as for one value). mpicg's
// own loop is distributedSolve, untouched.
#ifndef MPICG_BATCHED_SOLVE_H
#define MPICG_BATCHED_SOLVE_H

#include <cstdint>

#include "main.h"
#include "vector_block.h"
#include "verdict.h"

// One right-hand side's loop: its vectors (this process's rows), its
// scalars and, once the solve is over, its results (the same fields as
// Run's for a single solve).
struct ColumnSolve {
  Vector *b; // this process's slice of b (from the block the caller gave)
  Vector *r, *p, *x;
  Vector *z;          // M^-1 r with the run's preconditioner; r itself without
  Vector *Ap;         // A p; also the solution a true residual is checked on
  Vector *b_scaled;   // the verdict: 2^scale_exponent b
  Vector *x_base;     // the verdict: the solution at the last replacement
  bool active;        // still iterating: in the gathering, product and reductions
  float norm_r_2;     // the last summed squared residual norm, in the loop's units
  float rho;          // r.z (r.r without a preconditioner)
  double best_true2;  // the verdict: the true residual of x_base, once replaced
  StoppingRule rule;  // the verdict's, from |b|
  int32_t pass;       // loop passes, as the monitor counts them
  bool just_replaced; // the verdict: no step taken since the last replacement

  // results, the same on every process
  int32_t k; // iterations after which the search went on
  StopReason reason;
  double residual_norm2;      // the last squared recursive residual norm, units of b
  int32_t scale_exponent;     // the loop ran on 2^scale_exponent b
  double rhs_norm2;           // |b|^2 summed exactly (the verdict; -1 without)
  double true_residual_norm2; // |b - A x|^2 at the loop's last check; negative: none
  int32_t replacements;
  float breakdown_pAp; // the p.Ap that ended a breakdown
};

struct BatchedSolve {
  int32_t count;           // right-hand sides
  ColumnSolve *columns;    // count of them
  VectorBlock *x_tot;      // the solutions, all n rows, on every process (n x count)
  int32_t products;        // steps with at least one active column (block products)
  double time_proc_in_use; // this process's solve time, seconds
  double time_reduced;     // sum of all processes' solve times, on the root

  // the steps' work space
  VectorBlock *p_part;  // this process's rows of the active p's (m x active)
  VectorBlock *p_all;   // all rows of them (n x active)
  VectorBlock *ap_part; // their products (m x active)
};

// Solves A x_c = B(:, c) for every column c of `B` (this process's rows of
// the k right-hand sides, m x k, m the run's nb_line_proc_in_use) on the
// run's block, partition and settings, from x = 0. Every process calls it
// with the same k. Leaves the solutions in solve->x_tot on every process
// and each column's results in solve->columns; prints nothing on standard
// output (the monitor writes "column C iteration I ..." lines on the
// root's standard error).
void batchedSolve(BatchedSolve *solve, const VectorBlock *B, const Run *run);

// |B(:, c) - A x_c|^2 for every column, A x in double as the verdict forms
// it, each summed exactly and rounded to double, in one reduction: the true
// residuals of the x_tot the solve left, as mpicg-solve checks a single
// solve's.
void trueResidualsOfSolutions(double *norms2, const BatchedSolve *solve, const VectorBlock *B,
                              const Run *run);

// Frees every vector and block of the solve, the columns included.
void releaseBatchedSolve(BatchedSolve *solve);

#endif
