// precision_solve: mpicg-solve's phases in double and mixed precision, on
// each process's own rows: the block made, read or drawn, solved by the
// driver's loop (distributedSolve on a DoubleSystem or MixedSystem), its
// true residual checked, the solution written in float64.
//
// Memory per element of a process's block: double 8 bytes; mixed 8 bytes for
// a float64 input (A_hi and A_lo), 4 for a float32 one or a drawn system (A
// is A_hi exactly). Reading a float64 input into mixed precision holds the
// block in double as well, until it is split (16 bytes an element at the
// peak); drawing into double draws float rows 256 at a time and widens them.
//
// With triangle storage (--storage triangle) double precision holds the
// rows from the diagonal on, in double (a TriangleRunD in place of A, 8 bytes
// a stored value), every product the triangle's in double; the triangle is
// read and drawn straight into place, as single precision's is. Mixed
// precision holds A_hi as the run's triangle of floats (run->triangle, the
// float iteration's) and, for a float64 input, A_lo as a triangle of floats
// beside it: 8 bytes a stored value, 4 for a float32 input or a drawn
// system; a file is read into a triangle of doubles first and split (16
// bytes a stored value at the peak).
#ifndef MPICG_PRECISION_SOLVE_H
#define MPICG_PRECISION_SOLVE_H

#include <cstdint>
#include <string>

#include "cg_systems.h"
#include "main.h"
#include "precision.h"
#include "preconditioner.h"
#include "solve_input.h"

// One process's system in double or mixed precision. In mixed precision
// A_hi is the run's own block (run->A, floats); the rest is here.
struct WideBlock {
  Precision precision;
  MatrixD *A;                     // double: the block; mixed: only while a file is read
  TriangleRunD *triangle;         // double, triangle storage: the rows in place of A; owned
  TriangleBlock *triangle_lo;     // mixed, triangle storage: A_lo's triangle, or null; owned
  VectorD *b;                     // this process's slice of b
  Matrix *A_lo;                   // mixed: A's float remainder; null where A is A_hi exactly
  PreconditionerD preconditioner; // double precision's M, set up on A in double
  DoubleSystem doubleSystem;
  MixedSystem mixedSystem;
};

// After setUpRun: the block's objects (double: A and b; mixed: run->A with
// rows of floats, b in double). Exits 1000 when memory cannot be had.
void createWideBlock(WideBlock *block, Precision precision, Run *run);
// The same with triangle storage, after the rows were dealt by equal area
// (double: the triangle of doubles and its exchange's buffers, b; mixed:
// the run's triangle of floats, A_hi, and b). Exits 1000 when memory cannot
// be had.
void createWideTriangle(WideBlock *block, Precision precision, Run *run);

// Collective. This process's rows of the user's files (readSolveInput into
// doubles) and their checks; in mixed precision then split into A_hi
// (run->A) and A_lo, refusing (the agreed verdict) a value beyond float's
// range. Sets the run's symmetry.
bool readWideSystem(WideBlock *block, SolveInput *input, Run *run, bool checkSymmetry,
                    std::string *error);

// This process's rows of the drawn system of `seed`, the floats mpicg draws:
// widened (double), or as A_hi itself (mixed, no A_lo). Sets the symmetry.
void drawWideSystem(WideBlock *block, Run *run, uint32_t seed);

// The loop's record (block->doubleSystem or mixedSystem) for the block's
// objects as they stand: A, b and A_lo here, A_hi the run's block (its
// vectors are the loop's to make). readWideSystem and drawWideSystem end
// with it; a caller that holds the rows itself (the Python module) makes
// the objects and calls it.
void makeWideSystems(WideBlock *block, Run *run);

// Collective. Double precision's preconditioner, any kind, set up on the
// block in double (preconditioner.h's PreconditionerD: Jacobi's diagonal,
// block Jacobi's rows and pivoted Cholesky's L held in double, z in double)
// and handed to the loop; a refusal is one agreed line, as in single
// precision. Mixed precision sets up the float preconditioner on A_hi
// instead (setUpPreconditioner on run->A), its iteration being float.
bool setUpDoublePreconditioner(WideBlock *block, const PreconditionerSettings &settings,
                               const Run &run, std::string *error);

// Collective. The loop (distributedSolve on the block's system), which
// forms |b| and judges by the true residual as in single precision.
void solveWideSystem(WideBlock *block, Run *run);

// Collective. |b - A x|^2 in double from x_tot: A itself (double), A_hi + A_lo
// (mixed), each row's products in double, summed exactly; the loop's own
// figure where it is that one (run->true_residual_final), else formed here
// (one product more, counted in the run).
double wideTrueResidual2(WideBlock *block, Run *run);

// The solution, all n values on every process.
const VectorD *wideSolution(const WideBlock &block);
// Reliable updates made (mixed precision; 0 otherwise).
int32_t wideUpdates(const WideBlock &block);
// Bytes of the largest block's matrix, the run's partition given (full
// storage; a triangle's are its own, this process's: wideTriangleBytes).
int64_t wideBlockBytes(const WideBlock &block, const Run &run);
// Bytes of this process's triangle, gaps included; 0 for full storage.
int64_t wideTriangleBytes(const WideBlock &block);

// The bytes of x as FILE.mtx, in any case (an n x 1 array, each value in the shortest
// form that reads back as the same double) or, under any other name, as a
// float64 .npy (1-D).
std::string wideSolutionBytes(const WideBlock &block, const std::string &path);

// Frees what the block holds (not run->A, which releaseRun frees).
void releaseWideBlock(WideBlock *block);

#endif
