// cg_systems: what the driver's conjugate gradient works on, one record a
// precision. The loop (distributedSolve, main.cpp) is one template over
// these records: the same steps in the same order for each, its vectors of
// type T (the iteration's), its solution of type X.
//
//   SingleSystem  T = X = float: mpicg's loop, on the run's own objects.
//   DoubleSystem  T = X = double: the matrix, b, every vector and the
//                 preconditioner in float64.
//   MixedSystem   T = float, X = double: the iteration in float32 on A_hi;
//                 x accumulated in double (x += alpha p, p widened); the true
//                 residual b - (A_hi + A_lo) x formed in double whenever the
//                 float residual has fallen by update_ratio since the last
//                 time, which then replaces the residual (a reliable update:
//                 the search direction kept), and judged on it.
//
// Every record is plain pointers to objects its owner made (the run for the
// single system; precision/ for the others), and the loop's own vectors,
// which the loop makes (the single system's into the run, which frees them)
// and releaseLoopVectors frees. The verdict's figures (|b|, the scale, the
// true residual, replacements) are the run's, for every system. MPI-free.
#ifndef MPICG_CG_SYSTEMS_H
#define MPICG_CG_SYSTEMS_H

#include <cstdint>

#include "mathObject.h"
#include "objects_double.h"

template <class T>
struct PreconditionerOf; // precond/preconditioner.h
template <class T>
struct TriangleRunOf; // triangle/triangle_exchange.h
template <class T>
struct TriangleBlockOf; // triangle/triangle_block.h

struct SingleSystem {
  using T = float;
  using X = float;
  const Matrix *A; // this process's rows
  const Vector *b; // its slice of b
  Vector *r, *p, *p_tot, *Ax, *x, *x_tot;
  Vector *z;                 // M^-1 r (r itself without a preconditioner)
  Vector *b_scaled, *x_base; // the verdict's (see main.h's Run)
  Vector *x_scratch;         // a solution to be judged: Ax, spent by then
};

struct DoubleSystem {
  using T = double;
  using X = double;
  const MatrixD *A; // this process's rows; null with a triangle
  // The rows from the diagonal on (--storage triangle) and their exchange's
  // buffers, in place of A; null: A. Every product, the true residual's
  // too, is the triangle's in double.
  TriangleRunOf<double> *triangle;
  const VectorD *b;
  const PreconditionerOf<double> *preconditioner; // M, set up on A in double; null: none
  VectorD *r, *p, *p_tot, *Ax, *x, *x_tot;
  VectorD *z, *b_scaled, *x_base, *x_scratch;
  VectorD *Ax_true; // the true residual's product
};

struct MixedSystem {
  using T = float;
  using X = double;
  const Matrix *A;    // A_hi, the float nearest each element: the iteration's matrix
  const Matrix *A_lo; // what A_hi leaves, A = A_hi + A_lo; null: A is A_hi
  // Triangle storage: A_hi is the run's triangle of floats (the float
  // iteration's products are the run's), this its A_lo's triangle (null: A
  // is A_hi); the true residual from both in double. Null with full storage.
  const TriangleRunOf<float> *triangle;
  const TriangleBlockOf<float> *triangle_lo;
  const VectorD *b;
  double update_ratio;        // a reliable update when |r| has fallen by this since the last
  Vector *r, *p, *p_tot, *Ax; // the iteration's, float
  Vector *z;                  // M^-1 r, M the run's float preconditioner (or r itself)
  VectorD *x, *x_tot;         // the solution, double
  VectorD *b_scaled, *x_base, *x_scratch;
  VectorD *r_true, *Ax_true; // 2^e b - A x in double, and the products it is made of
  int32_t updates;           // reliable updates made
};

// The loop's vectors of this process's m rows (r, p, Ax, x, ...) and of all
// n (p_tot, x_tot), the verdict's b_scaled and x_base; x_tot zero; z where
// there is a preconditioner.
void allocateLoopVectors(DoubleSystem *s, int32_t m, int32_t n);
void allocateLoopVectors(MixedSystem *s, int32_t m, int32_t n, bool preconditioned);
// The same without ending the process, those made already kept: false when
// memory cannot be had (releaseLoopVectors frees what was made). The
// allocating forms above end the process (1000) instead.
bool tryAllocateLoopVectors(DoubleSystem *s, int32_t m, int32_t n);
bool tryAllocateLoopVectors(MixedSystem *s, int32_t m, int32_t n, bool preconditioned);
// Frees them (null ones skipped) and sets them null.
void releaseLoopVectors(DoubleSystem *s);
void releaseLoopVectors(MixedSystem *s);

#endif
