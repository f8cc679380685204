// many_columns: mpicg-solve's phases for k > 1 right-hand sides solved
// together (--rhs with an n x k array, or --rhs-count K): the batched
// solve's check, the n x k solution file and the report's columns (the
// drawn columns are drawn_system.h's). A single right-hand side keeps the
// single solve (distributedSolve), its files and its report as they are.
#ifndef MPICG_MANY_COLUMNS_H
#define MPICG_MANY_COLUMNS_H

#include <cstdint>
#include <string>
#include <vector>

#include "batched_solve.h"
#include "main.h"
#include "solve_report.h"
#include "vector_block.h"

// After batchedSolve on B (this process's rows): the true residual of every
// x it left, each |b - A x|^2 into (*trueResiduals2)[c]: a column that met
// the rule in the loop but whose x written does not is reported as
// stagnation, as a single solve is. Collective.
void checkColumns(BatchedSolve *solve, const VectorBlock *B, const Run *run,
                  std::vector<double> *trueResiduals2);
// In double and mixed precision each column's loop formed its last true
// residual of the very x written, at the user's scale, as the single solve
// does (wideTrueResidual2): that figure, held to the rule the same way.
void checkColumns(BatchedSolveD *solve, const Run *run, std::vector<double> *trueResiduals2);
void checkColumns(BatchedSolveMixed *solve, const Run *run, std::vector<double> *trueResiduals2);

// The file of the n x k solutions: as a NumPy .npy of shape (n, k), float32,
// C order (row i holds x_0[i] .. x_{k-1}[i]); under a name ending in .mtx as
// a Matrix Market n x k array (column by column, as the format lists it).
std::string columnsSolutionBytes(const VectorBlock *x, bool matrixMarket);
// The same in float64 (double and mixed precision): '<f8', or each value
// in the shortest form that reads back as the same double.
std::string columnsSolutionBytes(const VectorBlockD *x, bool matrixMarket);

// The report's columns, from the solve and the true residuals.
template <class T, class X>
std::vector<ColumnResults> columnResults(const BatchedSolveOf<T, X> &solve,
                                         const std::vector<double> &trueResiduals2);

// Whether every column converged.
template <class T, class X>
bool everyColumnConverged(const BatchedSolveOf<T, X> &solve);

#endif
