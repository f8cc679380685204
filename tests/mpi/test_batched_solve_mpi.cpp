// The batched solve under mpiexec: every column's x, iterations, reason and
// norms are those of the column solved alone by distributedSolve with the
// same settings and precision (single, double, mixed), bit for bit, at every
// process count; and so are its iterates (the x left by every cap).
//
// Every rank runs every test; checks are non-fatal, and the ranks' failures
// are brought to rank 0 at the end of each test (mpi_verdict.h).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "batched_solve.h"
#include "cg_systems.h"
#include "main.h"
#include "mpi_verdict.h"
#include "precision.h"
#include "preconditioner.h"
#include "same_bits.h"
#include "split_matrix.h"
#include "vector_block.h"
#include "verdict.h"

namespace {

class BatchedSolveMpi : public ::testing::Test {
 protected:
  void TearDown() override { gatherRankFailures(); }
};

// A system every process holds whole: A (n x n) and k right-hand sides
// (column c of B at B[i * k + c]); in double and mixed precision A64 and
// B64 where given (values beyond float's), else A and B widened.
struct Batch {
  int32_t n, k;
  std::vector<float> A, B;
  std::vector<double> A64 = {}, B64 = {};
  double a(size_t q) const { return A64.empty() ? double(A[q]) : A64[q]; }
  double b(size_t q) const { return B64.empty() ? double(B[q]) : B64[q]; }
};

// The run's block of A's rows on this process, as the distribution leaves
// it (no A_tot: the block owns its rows).
void setUpBlock(::Run *run, const Batch &s, const SolveSettings &settings) {
  setUpRun(run, s.n, false, 1, MPI_COMM_WORLD);
  run->settings = settings;
  const int32_t m = run->nb_line_proc_in_use;
  const int32_t first = run->first_line_for_proc[run->rank];
  run->A = allocateMatrix(m, s.n);
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j < s.n; ++j) run->A->c[i][j] = s.A[size_t(first + i) * s.n + j];
  run->x_tot = allocateVector(s.n);
  fillVector(run->x_tot, 0.0f);
  bool symmetric = true;
  for (int32_t i = 0; i < s.n; ++i)
    for (int32_t j = 0; j < s.n; ++j)
      symmetric = symmetric && sameBits(s.A[size_t(i) * s.n + j], s.A[size_t(j) * s.n + i]);
  setMatrixSymmetry(run, symmetric);
}

// The preconditioner of a test (kind none: no preconditioner), set up on
// the run's block; in double on the double block.
struct HeldPreconditioner {
  PreconditionerSettings settings = defaultPreconditionerSettings(PRECONDITIONER_NONE);
  Preconditioner pc{};
  PreconditionerD pcD{};
};

// A test's system in double or mixed precision on the run's partition, as
// precision/ makes it: the double block, or A_hi (the run's block) and
// A_lo; b in double (column c of the batch, or none).
struct WideSystem {
  MatrixD *A = nullptr;
  Matrix *A_lo = nullptr;
  VectorD *b = nullptr;
  DoubleSystem doubleSystem{};
  MixedSystem mixedSystem{};
};

void setUpWide(WideSystem *w, ::Run *run, const Batch &s, Precision precision, int32_t c,
               const SolveSettings &settings, HeldPreconditioner *held) {
  setUpRun(run, s.n, false, 1, MPI_COMM_WORLD);
  run->settings = settings;
  const int32_t m = run->nb_line_proc_in_use;
  const int32_t first = run->first_line_for_proc[run->rank];
  MatrixD *A = allocateMatrixD(m, s.n);
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j < s.n; ++j) A->c[i][j] = s.a(size_t(first + i) * s.n + j);
  bool symmetric = true;
  for (int32_t i = 0; i < s.n; ++i)
    for (int32_t j = 0; j < s.n; ++j)
      symmetric = symmetric && sameBits(s.a(size_t(i) * s.n + j), s.a(size_t(j) * s.n + i));
  setMatrixSymmetry(run, symmetric);
  w->b = allocateVectorD(m);
  for (int32_t i = 0; i < m; ++i) w->b->c[i] = c < 0 ? 0.0 : s.b(size_t(first + i) * s.k + c);
  std::string error;
  if (precision == PRECISION_DOUBLE) {
    w->A = A;
    w->doubleSystem.A = A;
    w->doubleSystem.b = w->b;
    if (held->settings.kind != PRECONDITIONER_NONE) {
      EXPECT_TRUE(setUpPreconditioner(&held->pcD, held->settings, A, first, s.n, run->comm, &error))
          << error;
      w->doubleSystem.preconditioner = &held->pcD;
    }
    return;
  }
  run->A = allocateMatrix(m, s.n);
  if (!s.A64.empty()) w->A_lo = allocateMatrix(m, s.n);
  for (int32_t i = 0; i < m; ++i) {
    int32_t beyond = 0;
    std::vector<float> lo(size_t(s.n) + 1);
    EXPECT_TRUE(splitIntoFloatParts(A->c[i], s.n, run->A->c[i],
                                    w->A_lo != nullptr ? w->A_lo->c[i] : lo.data(), &beyond));
  }
  freeMatrix(A);
  w->mixedSystem.A = run->A;
  w->mixedSystem.A_lo = w->A_lo;
  w->mixedSystem.b = w->b;
  w->mixedSystem.update_ratio = MIXED_UPDATE_RATIO;
  if (held->settings.kind != PRECONDITIONER_NONE) {
    EXPECT_TRUE(
        setUpPreconditioner(&held->pc, held->settings, run->A, first, s.n, run->comm, &error))
        << error;
    run->preconditioner = &held->pc;
  }
}

void releaseWide(WideSystem *w) {
  releaseLoopVectors(&w->doubleSystem);
  releaseLoopVectors(&w->mixedSystem);
  if (w->A != nullptr) freeMatrix(w->A);
  if (w->A_lo != nullptr) freeMatrix(w->A_lo);
  if (w->b != nullptr) freeVector(w->b);
  *w = WideSystem{};
}

// B's rows of this process in double.
VectorBlockD *wideColumns(const Batch &s, const ::Run &run) {
  const int32_t m = run.nb_line_proc_in_use;
  const int32_t first = run.first_line_for_proc[run.rank];
  VectorBlockD *B = allocateVectorBlockD(m, s.k);
  for (int32_t i = 0; i < m * s.k; ++i) B->c[i] = s.b(size_t(first) * s.k + i);
  return B;
}

void attachPreconditioner(::Run *run, HeldPreconditioner *held) {
  if (held->settings.kind == PRECONDITIONER_NONE) return;
  std::string error;
  const bool ready =
      setUpPreconditioner(&held->pc, held->settings, run->A, run->first_line_for_proc[run->rank],
                          run->sizeMatrix, run->comm, &error);
  EXPECT_TRUE(ready) << error;
  run->preconditioner = &held->pc;
}

// Column c alone through distributedSolve.
void solveAlone(::Run *run, const Batch &s, int32_t c, const SolveSettings &settings,
                HeldPreconditioner *held) {
  setUpBlock(run, s, settings);
  attachPreconditioner(run, held);
  const int32_t m = run->nb_line_proc_in_use;
  const int32_t first = run->first_line_for_proc[run->rank];
  run->b = allocateVector(m);
  for (int32_t i = 0; i < m; ++i) run->b->c[i] = s.B[size_t(first + i) * s.k + c];
  distributedSolve(run);
}

// All columns through batchedSolve; `run` keeps the block.
void solveBatched(BatchedSolve *solve, ::Run *run, const Batch &s, const SolveSettings &settings,
                  HeldPreconditioner *held) {
  setUpBlock(run, s, settings);
  attachPreconditioner(run, held);
  const int32_t m = run->nb_line_proc_in_use;
  const int32_t first = run->first_line_for_proc[run->rank];
  VectorBlock *B = allocateVectorBlock(m, s.k);
  for (int32_t i = 0; i < m * s.k; ++i) B->c[i] = s.B[size_t(first) * s.k + i];
  batchedSolve(solve, B, run);
  freeVectorBlock(B);
}

bool sameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every result of column c against its solve alone (its x over all n rows,
// float or double; its reliable updates in mixed precision).
template <class T, class X, class V>
void expectColumnIsItsSolveAlone(const BatchedSolveOf<T, X> &solve, const Batch &s, int32_t c,
                                 const ::Run &alone, const V *aloneX, int32_t aloneUpdates,
                                 const std::string &what) {
  const ColumnSolveOf<T, X> &column = solve.columns[c];
  const std::string where = what + " column " + std::to_string(c);
  EXPECT_EQ(column.k, alone.k) << where;
  EXPECT_EQ(column.reason, alone.reason) << where;
  EXPECT_TRUE(sameDouble(column.residual_norm2, alone.residual_norm2))
      << where << ": " << column.residual_norm2 << " against " << alone.residual_norm2;
  EXPECT_TRUE(sameDouble(column.true_residual_norm2, alone.true_residual_norm2)) << where;
  EXPECT_TRUE(sameDouble(column.rhs_norm2, alone.rhs_norm2)) << where;
  EXPECT_EQ(column.replacements, alone.replacements) << where;
  EXPECT_EQ(column.scale_exponent, alone.scale_exponent) << where;
  EXPECT_TRUE(sameBits(double(column.breakdown_pAp), alone.breakdown_pAp)) << where;
  EXPECT_EQ(column.updates, aloneUpdates) << where;
  int32_t mismatches = 0;
  for (int32_t i = 0; i < s.n; ++i)
    mismatches += !sameBits(solve.x_tot->c[size_t(i) * s.k + c], aloneX->c[i]);
  EXPECT_EQ(mismatches, 0) << where << ": elements of x differ";
}

// Double or mixed precision: the batch on `system`'s kind, each column
// alone through distributedSolve on its own system.
template <class T, class X>
void expectWideBatchIsItsSolvesAlone(const Batch &s, const SolveSettings &settings,
                                     const std::string &what, Precision precision,
                                     HeldPreconditioner *held) {
  BatchedSolveOf<T, X> solve;
  ::Run batchRun;
  WideSystem batchSystem;
  setUpWide(&batchSystem, &batchRun, s, precision, -1, settings, held);
  VectorBlockD *B = wideColumns(s, batchRun);
  if constexpr (std::is_same_v<T, X>)
    batchedSolve(&solve, B, &batchRun, batchSystem.doubleSystem);
  else
    batchedSolve(&solve, B, &batchRun, batchSystem.mixedSystem);
  freeVectorBlock(B);
  for (int32_t c = 0; c < s.k; ++c) {
    ::Run alone;
    WideSystem system;
    HeldPreconditioner own;
    own.settings = held->settings;
    setUpWide(&system, &alone, s, precision, c, settings, &own);
    if (precision == PRECISION_DOUBLE)
      distributedSolve(&alone, &system.doubleSystem);
    else
      distributedSolve(&alone, &system.mixedSystem);
    const VectorD *x =
        precision == PRECISION_DOUBLE ? system.doubleSystem.x_tot : system.mixedSystem.x_tot;
    expectColumnIsItsSolveAlone(solve, s, c, alone, x, system.mixedSystem.updates,
                                what + " " + precisionName(precision));
    releaseWide(&system);
    releaseRun(&alone);
    releasePreconditioner(&own.pc);
    releasePreconditioner(&own.pcD);
  }
  releaseBatchedSolve(&solve);
  releaseWide(&batchSystem);
  releaseRun(&batchRun);
}

const Precision PRECISIONS[] = {PRECISION_SINGLE, PRECISION_DOUBLE, PRECISION_MIXED};

void expectBatchIsItsSolvesAlone(const Batch &s, const SolveSettings &settings,
                                 const std::string &what,
                                 PreconditionerKind kind = PRECONDITIONER_NONE,
                                 int32_t blockSize = DEFAULT_BLOCK_SIZE,
                                 Precision precision = PRECISION_SINGLE) {
  HeldPreconditioner held;
  held.settings = defaultPreconditionerSettings(kind);
  held.settings.block_size = blockSize;
  held.settings.rank = 7;
  if (precision != PRECISION_SINGLE) {
    if (precision == PRECISION_DOUBLE)
      expectWideBatchIsItsSolvesAlone<double, double>(s, settings, what, precision, &held);
    else
      expectWideBatchIsItsSolvesAlone<float, double>(s, settings, what, precision, &held);
    releasePreconditioner(&held.pc);
    releasePreconditioner(&held.pcD);
    return;
  }
  BatchedSolve solve;
  ::Run batchRun;
  solveBatched(&solve, &batchRun, s, settings, &held);
  for (int32_t c = 0; c < s.k; ++c) {
    ::Run alone;
    solveAlone(&alone, s, c, settings, &held);
    expectColumnIsItsSolveAlone(solve, s, c, alone, alone.x_tot, 0, what);
    releaseRun(&alone);
  }
  releaseBatchedSolve(&solve);
  releaseRun(&batchRun);
  releasePreconditioner(&held.pc);
}

// ---------------------------------------------------------------- systems
// The 1-D Laplacian (2 on the diagonal, -1 beside it): condition about
// 0.4 n^2, hard enough in single precision for the verdict to replace the
// residual and to stop on stagnation at a tight rtol.
std::vector<float> laplacian(int32_t n) {
  std::vector<float> A(size_t(n) * n, 0.0f);
  for (int32_t i = 0; i < n; ++i) {
    A[size_t(i) * n + i] = 2.0f;
    if (i > 0) A[size_t(i) * n + i - 1] = -1.0f;
    if (i + 1 < n) A[size_t(i) * n + i + 1] = -1.0f;
  }
  return A;
}

// mpicg's drawn system of `seed` (b, then the symmetric A, rows 1 .. n-1
// raised by n); its b is column 0.
std::vector<float> drawnMatrix(int32_t n, uint32_t seed, std::vector<float> *b) {
  seedRandom(seed);
  Vector *bv = allocateVector(n);
  Matrix *A = allocateMatrix(n, n);
  initProbVector(bv, 1);
  initProbMatrixSymetric(A, 1);
  std::vector<float> full(size_t(n) * n);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j)
      full[size_t(i) * n + j] = A->c[i][j] + (i == j && i > 0 ? float(n) : 0.0f);
  b->assign(bv->c, bv->c + n);
  freeMatrix(A);
  freeVector(bv);
  return full;
}

// Full-mantissa values of both signs.
float awkwardValue() {
  const int32_t r = drawRandom();
  return (static_cast<float>(r) - 16383.5f) / 777.0f;
}

// Columns of kinds that take the loop down its different paths on one
// matrix: set column c to `values(i)` for every row.
template <typename Values>
void setColumn(Batch *s, int32_t c, Values values) {
  for (int32_t i = 0; i < s->n; ++i) s->B[size_t(i) * s->k + c] = values(i);
}

SolveSettings solveSettings(DotMode dot, float epsilon, double rtol, int32_t cap) {
  SolveSettings settings = MPICG_SETTINGS;
  settings.epsilon = epsilon;
  settings.max_iterations = cap;
  settings.dot = dot;
  settings.stop_on_breakdown = true;
  settings.true_residual_verdict = true;
  settings.rtol = rtol;
  settings.stagnation_ratio = STAGNATION_RATIO;
  return settings;
}

const char *dotName(DotMode dot) { return dot == DOT_EXACT ? "exact" : "blocked"; }

} // namespace

// The Laplacian of 40 rows with columns that stagnate after replacements
// (1 / (i + 1) at rtol 1e-9), that are solved at once (b = 0), that are the
// first scaled by 2^90 and 2^-100 (the loop's scale), a unit vector and
// awkward values (nine columns: on one or two processes the products walk
// the symmetric block): mpicg-solve's settings in both dot modes, and a cap
// that stops some columns before others.
TEST_F(BatchedSolveMpi, EveryColumnIsItsSolveAloneUnderTheVerdict) {
  Batch s{40, 9, laplacian(40), {}};
  s.B.assign(size_t(s.n) * s.k, 0.0f);
  seedRandom(11);
  setColumn(&s, 0, [](int32_t i) { return 1.0f / float(i + 1); });
  setColumn(&s, 1, [](int32_t) { return 0.0f; });
  setColumn(&s, 2, [](int32_t i) { return std::ldexp(1.0f / float(i + 1), 90); });
  setColumn(&s, 3, [](int32_t i) { return i == 5 ? 1.0f : 0.0f; });
  setColumn(&s, 4, [](int32_t) { return awkwardValue(); });
  setColumn(&s, 5, [](int32_t i) { return std::ldexp(1.0f / float(i + 1), -100); });
  setColumn(&s, 6, [](int32_t i) { return float(i % 3) - 1.0f; });
  setColumn(&s, 7, [](int32_t) { return awkwardValue(); });
  setColumn(&s, 8, [](int32_t i) { return i < 20 ? 1.0f : 0.0f; });
  for (const Precision precision : PRECISIONS)
    for (const DotMode dot : {DOT_EXACT, DOT_BLOCKED}) {
      const int32_t none = PRECONDITIONER_NONE, block = DEFAULT_BLOCK_SIZE;
      const double rtol = precision == PRECISION_SINGLE ? 1e-9 : 1e-14;
      expectBatchIsItsSolvesAlone(s, solveSettings(dot, 0.0f, rtol, 1000),
                                  std::string(dotName(dot)) + " tight rtol",
                                  PreconditionerKind(none), block, precision);
      expectBatchIsItsSolvesAlone(s, solveSettings(dot, 1e-4f, -1.0, 100),
                                  std::string(dotName(dot)) + " tolerance 1e-4",
                                  PreconditionerKind(none), block, precision);
      expectBatchIsItsSolvesAlone(s, solveSettings(dot, 0.0f, 1e-6, 13),
                                  std::string(dotName(dot)) + " cap 13", PreconditionerKind(none),
                                  block, precision);
    }
}

// Double and mixed precision on a matrix and right-hand sides beyond
// float's (A_lo not zero: mixed precision's true residuals read it), the
// Laplacian with a varied diagonal plus 1e-9 (i + j) off it, under every
// preconditioner: each column the loop of its solve alone, its reliable
// updates too.
TEST_F(BatchedSolveMpi, WideColumnsAreTheirSolvesAlone) {
  const int32_t n = 29;
  Batch s{n, 5, laplacian(n), {}};
  s.A64.assign(size_t(n) * n, 0.0);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j)
      s.A64[size_t(i) * n + j] =
          double(s.A[size_t(i) * n + j]) + (i == j ? double(i % 5) : 1e-9 * double(i + j));
  s.B64.assign(size_t(n) * s.k, 0.0);
  seedRandom(17);
  for (int32_t i = 0; i < n; ++i) {
    s.B64[size_t(i) * s.k + 0] = 1.0 / double(i + 1);
    s.B64[size_t(i) * s.k + 1] = double(awkwardValue()) * (1.0 + 1e-10 * double(awkwardValue()));
    s.B64[size_t(i) * s.k + 2] = 0.0;
    s.B64[size_t(i) * s.k + 3] = std::ldexp(1.0 / 3.0, 200) * double(i % 4);
    s.B64[size_t(i) * s.k + 4] = i == 11 ? 1.0 : 0.0;
  }
  const PreconditionerKind kinds[] = {PRECONDITIONER_NONE, PRECONDITIONER_JACOBI,
                                      PRECONDITIONER_BLOCK_JACOBI, PRECONDITIONER_PIVOTED_CHOLESKY};
  for (const Precision precision : {PRECISION_DOUBLE, PRECISION_MIXED})
    for (const PreconditionerKind kind : kinds) {
      const std::string what = std::string(preconditionerName(kind));
      expectBatchIsItsSolvesAlone(s, solveSettings(DOT_EXACT, 0.0f, 1e-12, 300), what, kind, 4,
                                  precision);
      expectBatchIsItsSolvesAlone(s, solveSettings(DOT_BLOCKED, 0.0f, 1e-10, 9), what + " cap 9",
                                  kind, 4, precision);
    }
}

// The iterates: the x every cap leaves is the x that cap leaves alone, for
// each column, from the first iteration to past the last one's stop.
TEST_F(BatchedSolveMpi, EveryIterateIsTheColumnsAlone) {
  Batch s{24, 3, laplacian(24), {}};
  s.B.assign(size_t(s.n) * s.k, 0.0f);
  seedRandom(3);
  setColumn(&s, 0, [](int32_t i) { return 1.0f / float(i + 1); });
  setColumn(&s, 1, [](int32_t) { return awkwardValue(); });
  setColumn(&s, 2, [](int32_t i) { return i < 12 ? 1.0f : -0.5f; });
  for (const Precision precision : PRECISIONS)
    for (int32_t cap = 1; cap <= 40; ++cap)
      expectBatchIsItsSolvesAlone(s, solveSettings(DOT_EXACT, 0.0f, 1e-8, cap),
                                  "cap " + std::to_string(cap), PRECONDITIONER_NONE,
                                  DEFAULT_BLOCK_SIZE, precision);
}

// mpicg's own settings (blocked sums, no verdict, on through a breakdown to
// the cap), on its drawn system with its b beside drawn columns: the
// batched loop is mpicg's loop column by column; and the symmetric walk a
// single remaining column takes changes no bit.
TEST_F(BatchedSolveMpi, MpicgsLoopColumnByColumn) {
  for (const int32_t n : {10, 37}) {
    std::vector<float> b;
    Batch s{n, 5, drawnMatrix(n, 42, &b), {}};
    s.B.assign(size_t(n) * s.k, 0.0f);
    seedRandom(9);
    setColumn(&s, 0, [&](int32_t i) { return b[i]; });
    for (int32_t c = 1; c < s.k; ++c) setColumn(&s, c, [&](int32_t) { return randomValue(1); });
    expectBatchIsItsSolvesAlone(s, MPICG_SETTINGS, "mpicg n " + std::to_string(n));
    SolveSettings capped = MPICG_SETTINGS;
    capped.max_iterations = 2;
    expectBatchIsItsSolvesAlone(s, capped, "mpicg cap 2 n " + std::to_string(n));
  }
}

// Breakdowns beside convergence on one matrix, diag(1, ..., 1, -1): e_0
// converges in one iteration, e_5 meets p.Ap = -1, e_0 + e_5 p.Ap = 0,
// b = 0; under the verdict and under the plain rule that stops on a
// breakdown; and a matrix holding a NaN, whose A 0 is already NaN for mpicg.
TEST_F(BatchedSolveMpi, BreakdownsStopTheirColumnsOnly) {
  const int32_t n = 6;
  Batch s{n, 4, std::vector<float>(size_t(n) * n, 0.0f), {}};
  for (int32_t i = 0; i < n; ++i) s.A[size_t(i) * n + i] = i == n - 1 ? -1.0f : 1.0f;
  s.B.assign(size_t(n) * s.k, 0.0f);
  setColumn(&s, 0, [](int32_t i) { return i == 0 ? 1.0f : 0.0f; });
  setColumn(&s, 1, [&](int32_t i) { return i == n - 1 ? 1.0f : 0.0f; });
  setColumn(&s, 2, [&](int32_t i) { return i == 0 || i == n - 1 ? 1.0f : 0.0f; });
  for (const DotMode dot : {DOT_EXACT, DOT_BLOCKED}) {
    for (const Precision precision : PRECISIONS)
      expectBatchIsItsSolvesAlone(s, solveSettings(dot, 0.0f, -1.0, 100),
                                  std::string(dotName(dot)) + " verdict", PRECONDITIONER_NONE,
                                  DEFAULT_BLOCK_SIZE, precision);
    SolveSettings plain = MPICG_SETTINGS;
    plain.dot = dot;
    plain.stop_on_breakdown = true;
    expectBatchIsItsSolvesAlone(s, plain, std::string(dotName(dot)) + " plain rule");
  }
  BatchedSolve solve;
  ::Run run;
  HeldPreconditioner none;
  solveBatched(&solve, &run, s, solveSettings(DOT_EXACT, 0.0f, -1.0, 100), &none);
  EXPECT_EQ(solve.columns[0].reason, STOP_TOLERANCE);
  EXPECT_EQ(breakdownKind(solve.columns[1].breakdown_pAp), BREAKDOWN_NEGATIVE);
  EXPECT_EQ(breakdownKind(solve.columns[2].breakdown_pAp), BREAKDOWN_ZERO);
  EXPECT_EQ(solve.columns[3].reason, STOP_TOLERANCE);
  releaseBatchedSolve(&solve);
  releaseRun(&run);

  s.A[size_t(2) * n + 3] = std::nanf("");
  expectBatchIsItsSolvesAlone(s, MPICG_SETTINGS, "NaN in A, mpicg");
}

// The preconditioned loop, column by column: Jacobi, block Jacobi with
// blocks of 5 rows (which straddle the processes under mpicg's partition),
// pivoted Cholesky of rank 7; a matrix with a varied diagonal, so that each
// changes the iteration.
TEST_F(BatchedSolveMpi, PreconditionedColumnsAreTheirSolvesAlone) {
  const int32_t n = 33;
  Batch s{n, 4, laplacian(n), {}};
  for (int32_t i = 0; i < n; ++i) s.A[size_t(i) * n + i] = 2.0f + float(i % 7);
  s.B.assign(size_t(n) * s.k, 0.0f);
  seedRandom(21);
  setColumn(&s, 0, [](int32_t i) { return 1.0f / float(i + 1); });
  setColumn(&s, 1, [](int32_t) { return awkwardValue(); });
  setColumn(&s, 2, [](int32_t) { return 0.0f; });
  setColumn(&s, 3, [](int32_t i) { return i == 9 ? 1.0f : 0.0f; });
  const PreconditionerKind kinds[] = {PRECONDITIONER_JACOBI, PRECONDITIONER_BLOCK_JACOBI,
                                      PRECONDITIONER_PIVOTED_CHOLESKY};
  for (const PreconditionerKind kind : kinds) {
    for (const Precision precision : PRECISIONS)
      for (const DotMode dot : {DOT_EXACT, DOT_BLOCKED})
        expectBatchIsItsSolvesAlone(s, solveSettings(dot, 0.0f, 1e-7, 200),
                                    std::string(preconditionerName(kind)) + " " + dotName(dot),
                                    kind, 5, precision);
  }
}

int main(int argc, char **argv) {
  startMpiTests(argc, argv);
  const int anyFailed = agreedVerdict(RUN_ALL_TESTS());
  flushOutput();
  MPI_Finalize();
  return anyFailed;
}
