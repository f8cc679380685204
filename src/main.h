// main: the parallel conjugate-gradient driver (the entry of mpicg is in
// mpicg.cpp). A run goes through five phases, each a function below so that
// the programs, the tests and the benchmarks drive them one by one:
//   set-up and row partition   readSize, setUpRun
//   generation, distribution   generateAndDistribute (createSystemObjects,
//                              generateSystem, distributeSystem)
//   solve                      distributedSolve
//   report                     printReport
//   teardown                   releaseRun
// All exchange between processes happens in this module, over the
// communicator given to setUpRun (MPI_COMM_WORLD in the program).
#ifndef MPICG_MAIN_H
#define MPICG_MAIN_H

#include <csignal>
#include <cstdint>

#include <mpi.h>

#include "cg_systems.h"
#include "exact_dot.h"
#include "exact_dot_double.h"
#include "mathObject.h"
#include "solve_settings.h"
#include "triangle_exchange.h"

template <class T>
struct PreconditionerOf; // precond/preconditioner.h
using Preconditioner = PreconditionerOf<float>;

constexpr int32_t DEFAULT_SIZE = 3;

// ---------------------------------------------------------------- set-up
// Reads a decimal integer the way atoi does: leading white space (as isspace
// in the C locale), an optional sign, digits; the rest is ignored, no digits
// gives 0. Where atoi would overflow, the value saturates at INT32_MAX or
// INT32_MIN.
int32_t parseSizeArgument(const char *text);
// The problem size: the one argument when there is exactly one and its value
// is positive, else DEFAULT_SIZE. *fromCommandLine tells which.
int32_t readSize(int argc, char *const *argv, bool *fromCommandLine);

// Deals nb_ligne_tot rows out to nbProc processes in contiguous blocks in
// rank order, the remainder one each to the lowest ranks. Both arrays hold
// nbProc entries.
void computeRowPartition(int32_t nb_ligne_tot, int32_t nbProc, int32_t *nb_line_for_proc,
                         int32_t *first_line_for_proc);

// ---------------------------------------------------------------- the run
// Everything one process knows about the run. Objects are null until the
// phase that creates them; releaseRun releases each exactly once.
struct Run {
  MPI_Comm comm;
  int32_t rank; // 0 is the root
  int32_t nbProc;
  int32_t sizeMatrix;

  // the solve's settings; setUpRun gives mpicg's fixed record, a program
  // of its own sets the whole record before the solve
  SolveSettings settings;
  // A caller's interrupt flag (the Python module's SIGINT handler sets it),
  // or null (setUpRun's default). When set, the loop polls it once per
  // iteration: one small reduction agrees the flags of all processes, and
  // where any is set every process leaves the loop, its flag set.
  volatile std::sig_atomic_t *interrupt;

  // row partition, the same on every process
  int32_t *nb_line_for_proc;
  int32_t *first_line_for_proc;
  int32_t nb_line_proc_in_use;

  // the system
  Matrix *A_tot;       // root only: the full matrix, owner of all its rows
  Vector *b_tot;       // full right-hand side (root), later the check A*x
  Vector *b;           // this process's slice of b
  Matrix *A;           // this process's block of rows
  bool A_borrows_rows; // A's rows are A_tot's first rows (the root)
  // The block's columns of its own rows form a symmetric block: the solve's
  // products then read only its upper triangle (prod_sym_mat_vec_p), with
  // the same bits. Set by setMatrixSymmetry alone.
  bool symmetric_block;
  // Triangle storage (mpicg-solve --storage triangle): this process's rows
  // from the diagonal on, dealt by equal area, and the exchange's buffers,
  // in place of A; null for full storage. Owned; releaseRun deletes it.
  TriangleRun *triangle;
  Vector *x_tot; // full solution

  // the solve
  Vector *r;
  Vector *p;
  Vector *p_tot;
  Vector *Ax;
  Vector *x;
  int32_t k; // iterations after which the search went on
  StopReason reason;
  double residual_norm2;   // the last summed squared residual norm of the loop
                           // (the recursive one), in the units of b
  double time_proc_in_use; // this process's solve time, seconds
  double time_reduced;     // sum of all processes' solve times, on the root

  // The preconditioner M of the solve, set up by the caller on the run's
  // block and partition; null (setUpRun's): none, mpicg's loop. With one
  // the loop is the preconditioned conjugate gradient (z = M^-1 r,
  // alpha = r.z / p.Ap, beta = the new r.z / the last, p = z + beta p), its
  // stopping test and verdict still on r itself.
  const Preconditioner *preconditioner;
  Vector *z; // M^-1 r, with a preconditioner

  // the verdict on the true residual (settings.true_residual_verdict)
  Vector *b_scaled;           // this process's slice of 2^scale_exponent b
  Vector *x_base;             // the solution at the last replacement (x then
                              // sums the steps taken since)
  int32_t scale_exponent;     // the loop ran on 2^scale_exponent b
  double rhs_norm2;           // |b|^2, summed exactly, rounded to double
  double true_residual_norm2; // |b - A x|^2 at the last check; negative: none
  // true_residual_norm2 is, bit for bit, what writtenTrueResidual2 would form
  // from the solution the loop left (x_tot) against b: the loop's last check
  // was of that very x, and nothing of it left the range of its type on the
  // way from the loop's scale to the user's.
  bool true_residual_final;
  int32_t replacements;   // residuals replaced by the true one
  double breakdown_pAp;   // the p.Ap that ended a breakdown
  int32_t products;       // products with A: the loop's passes, its start, the true residuals
  int32_t true_residuals; // true residuals b - A x formed (each one product of the above)
};

// Learns rank and process count of `comm`, prints the size line on the root
// when the size came from the command line, seeds the generator with `seed`
// and computes the row partition. Exits 1000 if the partition arrays cannot
// be had.
void setUpRun(Run *run, int32_t sizeMatrix, bool sizeFromCommandLine, uint32_t seed, MPI_Comm comm);

// ---------------------------------------------------------------- generation
// createSystemObjects, generateSystem and distributeSystem in turn.
void generateAndDistribute(Run *run);
// b_tot, b, A, x_tot (zero) on every process, then A_tot on the root.
void createSystemObjects(Run *run);
// Root only (elsewhere nothing): draws b_tot, then the symmetric A_tot, and
// raises the diagonal of rows 1 .. n-1 by n. Every process marks the matrix
// symmetric (setMatrixSymmetry).
void generateSystem(Run *run);
// The one place symmetric_block is set: `matrixSymmetric` tells that the
// whole matrix is known to be symmetric (the drawn system always is; a
// user's matrix once its symmetry is verified or its file implies it), and
// then every block's columns of its own rows are a symmetric block.
void setMatrixSymmetry(Run *run, bool matrixSymmetric);
// The root sends every other process its rows, one message per row in rank
// and row order, and points its own block at A_tot's first rows; then b is
// scattered.
void distributeSystem(Run *run);

// ---------------------------------------------------------------- exact sums
// The sum over the processes of `comm` of their accumulators, each
// normalised (as prod_vec_t_vec_exact_p leaves it), rounded once to the
// nearest float. The limbs are added by an integer MPI_SUM, exact and
// associative, so every process gets the same bits for any process count
// and any order of the reduction. acc holds the normalised total after.
float exactSumOverProcesses(ExactAccumulator *acc, MPI_Comm comm);
// The same sum rounded once to the nearest double.
double exactSumOverProcessesWide(ExactAccumulator *acc, MPI_Comm comm);
// The same for the accumulators of double products, rounded to double.
double exactSumOverProcesses(ExactAccumulatorD *acc, MPI_Comm comm);

// ---------------------------------------------------------------- solve
// Whether the solve's products walk a symmetric block (prod_sym_mat_vec_p)
// rather than take its rows whole: on one or two processes, and wherever the
// matrix is larger than the last-level cache.
bool symmetricWalkPays(int32_t sizeMatrix, int32_t nbProc);
// Ax = this process's rows times the full vector x: from the triangle and
// its exchange (collective) where the run has one, else from A, walking its
// symmetric block where that pays.
void blockProduct(Vector *Ax, const Vector *x, const Run *run);
// u . v over all processes, summed the run's way (run->settings.dot): u and v hold this
// process's nb_line_proc_in_use elements. The same bits on every process.
float summedDot(const Vector *u, const Vector *v, const Run *run);
// u . v over all processes summed exactly and rounded to double, whatever
// the run's dot mode: the verdict's norms. The same bits on every process.
double summedDotWide(const Vector *u, const Vector *v, const Run *run);
// The same for double vectors: exactly summed products of doubles rounded to
// double (DOT_EXACT, and always for the wide form), or the double partial
// sums summed in double.
double summedDot(const VectorD *u, const VectorD *v, const Run *run);
double summedDotWide(const VectorD *u, const VectorD *v, const Run *run);

// Conjugate gradient over all processes from x = 0 on the block A and slice
// b, with the run's tolerance, cap and dot products; leaves the solution in
// x_tot on every process, k, the reason it stopped, the last squared
// residual norm and the times. Prints nothing on standard output. With
// settings.true_residual_verdict it judges by the true residual (see
// solve_settings.h) and leaves the verdict's figures as well.
void distributedSolve(Run *run);

// Whether any process's interrupt flag (run->interrupt) is set: false
// without a flag; with one, one MPI_Allreduce of an int, and every
// process's flag is left set when one was. Collective when there is a flag.
bool interruptRequested(const Run *run);
// The loop's vectors of the run made before the solve, without ending the
// process: r, p, p_tot, Ax, x, z where run->preconditioner is set, and the
// verdict's b_scaled and x_base (settings.true_residual_verdict); those made
// already are kept. False when memory cannot be had (what was made is the
// run's, which releaseRun frees). distributedSolve makes whatever is still
// missing, ending the process (1000) where it cannot.
bool tryAllocateSolveVectors(Run *run);
// The same loop on a system in double or mixed precision (cg_systems.h),
// with the run's partition, symmetry, settings, preconditioner (mixed: the
// float one, set up on A_hi; double: the system's own Jacobi diagonal) and
// figures; its loop vectors made here and freed by releaseLoopVectors; x_tot
// left in the system.
void distributedSolve(Run *run, DoubleSystem *system);
void distributedSolve(Run *run, MixedSystem *system);

// Collective, after distributedSolve with the verdict: |b - A x_tot|^2 of the
// solution left, in the units of b, each row's product formed in double
// (true_residual.h), summed exactly; the loop's own figure where it is that
// one (true_residual_final), else formed here into r (one more product,
// counted). A tolerance the figure does not bear out becomes
// STOP_STAGNATION: converged only where the x returned meets the rule.
double writtenTrueResidual2(Run *run);
// The same rule on a figure formed elsewhere (the double and mixed systems').
void holdVerdictTo(Run *run, double true_residual_norm2);

// ---------------------------------------------------------------- report
// Every process prints its time; the root prints the system, k with the
// summed time, the solution and the check A*x (which overwrites b_tot).
void printReport(Run *run);
// Releases every object of the run and the partition arrays.
void releaseRun(Run *run);

#endif
