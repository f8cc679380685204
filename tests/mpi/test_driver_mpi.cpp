// The driver's generation, distribution and solve phases, run under mpiexec
// at several process counts.
//
// Every rank runs every test. Checks are non-fatal (EXPECT_*) only: a rank
// that left a test early would leave the others waiting in a collective. At
// the end of each test the ranks' failures are brought to rank 0, which alone
// prints, and the exit status is the agreed verdict.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "algebre.h"
#include "capture_stdout.h"
#include "exact_dot.h"
#include "main.h"
#include "mpi_verdict.h"
#include "same_bits.h"
#include "verdict.h"

namespace {

// Inside its tests the driver's Run is spelt ::Run (gtest's Test has a Run).
// Every test agrees on its verdict in TearDown: the other ranks' failure
// texts are gathered on rank 0 and reported there.
class DriverMpi : public ::testing::Test {
 protected:
  void TearDown() override { gatherRankFailures(); }
};

// ---------------------------------------------------------------- helpers
int32_t minOverRanks(int32_t value) {
  int32_t result = 0;
  MPI_Allreduce(&value, &result, 1, MPI_INT32_T, MPI_MIN, MPI_COMM_WORLD);
  return result;
}

int32_t maxOverRanks(int32_t value) {
  int32_t result = 0;
  MPI_Allreduce(&value, &result, 1, MPI_INT32_T, MPI_MAX, MPI_COMM_WORLD);
  return result;
}

// FNV-1a over the bytes of a vector: equal on every rank iff (almost surely)
// the bits are equal.
int32_t bitsHash(const Vector *v) {
  uint32_t h = 2166136261u;
  const unsigned char *bytes = (const unsigned char *)v->c;
  for (size_t i = 0; i < (size_t)v->size * sizeof(float); ++i) h = (h ^ bytes[i]) * 16777619u;
  return (int32_t)(h & 0x7fffffff);
}

// The system the root generates, drawn again here from the same seed.
struct FullSystem {
  Matrix *A;
  Vector *b;
};

FullSystem drawSystem(int32_t n, uint32_t seed) {
  FullSystem s{allocateMatrix(n, n), allocateVector(n)};
  seedRandom(seed);
  initProbVector(s.b, 1);
  initProbMatrixSymetric(s.A, 1);
  return s;
}

void releaseSystem(FullSystem s) {
  freeMatrix(s.A);
  freeVector(s.b);
}

// A run on a system given element by element: every process takes its block
// of rows and its slice of b straight from the functions, as the distribution
// would leave them. No A_tot: every block owns its rows.
template <typename MatrixAt, typename RightAt>
void setUpHandMadeRun(Run *run, int32_t n, MatrixAt a, RightAt rhs) {
  setUpRun(run, n, false, 1, MPI_COMM_WORLD);
  const int32_t m = run->nb_line_proc_in_use;
  const int32_t first = run->first_line_for_proc[run->rank];
  run->b_tot = allocateVector(n);
  run->b = allocateVector(m);
  run->A = allocateMatrix(m, n);
  run->x_tot = allocateVector(n);
  fillVector(run->x_tot, 0.0f);
  for (int32_t i = 0; i < n; ++i) run->b_tot->c[i] = rhs(i);
  for (int32_t i = 0; i < m; ++i) {
    run->b->c[i] = rhs(first + i);
    for (int32_t j = 0; j < n; ++j) run->A->c[i][j] = a(first + i, j);
  }
}

// ---------------------------------------------------------------- exact sums
// Each process adds the terms of its block of rows; the exact sum over the
// processes is, on every process, the library's exact dot of the whole
// vectors bit for bit: for terms of every magnitude, for products that
// cancel across blocks (each one's negative two blocks away) down to one
// tiny term, and for a NaN or an infinity that one process alone holds.
TEST_F(DriverMpi, ExactSumOverProcessesIsTheWholeExactDot) {
  const int size = worldSize();
  const int rank = worldRank();
  for (const int32_t n : {5, 1000}) {
    std::vector<int32_t> counts(size), firsts(size);
    computeRowPartition(n, size, counts.data(), firsts.data());
    for (int kind = 0; kind < 4; ++kind) {
      Vector *vt = allocateVector(n);
      Vector *v = allocateVector(n);
      seedRandom(77);
      for (int32_t i = 0; i < n; ++i) {
        vt->c[i] = std::ldexp(randomValue(2) - 1.0f, drawRandom() % 200 - 100);
        v->c[i] = std::ldexp(randomValue(2) - 1.0f, drawRandom() % 200 - 100);
      }
      if (kind == 1) { // the second half cancels the first; the last term stays
        for (int32_t i = 0; i < n / 2; ++i) {
          vt->c[n - 1 - i] = -vt->c[i];
          v->c[n - 1 - i] = v->c[i];
        }
        vt->c[n / 2] = 0x1p-140f;
      }
      if (kind == 2) vt->c[n - 1] = NAN;
      if (kind == 3) v->c[0] = -INFINITY;
      ExactAccumulator acc;
      exact_acc_clear(&acc);
      prod_vec_t_vec_exact_p(&acc, vt, v, firsts[rank], counts[rank]);
      const float sum = exactSumOverProcesses(&acc, MPI_COMM_WORLD);
      const float whole = prod_vec_t_vec_exact(vt, v);
      EXPECT_EQ(bitsOf(whole), bitsOf(sum)) << "n " << n << " kind " << kind;
      EXPECT_EQ(bitsOf(whole), bitsOf(exact_acc_round(&acc))) << "n " << n << " kind " << kind;
      if (kind == 2) {
        EXPECT_TRUE(std::isnan(sum));
      }
      if (kind == 3) {
        EXPECT_EQ(-INFINITY, sum);
      }
      freeVector(vt);
      freeVector(v);
    }
  }
}

// ---------------------------------------------------------------- generation

// Each block row is the generated row bit for bit, each b slice the right
// elements, with the other processes' generators seeded differently: only
// the root's draws may count.
TEST_F(DriverMpi, EveryProcessHoldsItsRowsOfTheRootsSystem) {
  for (int32_t n : {1, 2, 3, 5, 10, 17}) {
    for (uint32_t seed : {1u, 1766000000u}) {
      ::Run run;
      setUpRun(&run, n, false, worldRank() == 0 ? seed : seed + 7919u * worldRank(),
               MPI_COMM_WORLD);
      generateAndDistribute(&run);
      const int32_t m = run.nb_line_proc_in_use;
      const int32_t first = run.first_line_for_proc[run.rank];
      const FullSystem drawn = drawSystem(n, seed);

      EXPECT_EQ(run.A->height, m);
      EXPECT_EQ(run.A->width, n);
      EXPECT_EQ(run.b->size, m);
      int32_t mismatches = 0;
      for (int32_t i = 0; i < m; ++i) {
        const int32_t g = first + i;
        for (int32_t j = 0; j < n; ++j) {
          // The diagonal of rows 1 .. n-1 is raised by n, exactly at these sizes.
          const float expected = (g == j && g > 0) ? drawn.A->c[g][j] + (float)n : drawn.A->c[g][j];
          mismatches += !sameBits(run.A->c[i][j], expected);
        }
        mismatches += !sameBits(run.b->c[i], drawn.b->c[g]);
      }
      EXPECT_EQ(mismatches, 0) << "n " << n << " seed " << seed;
      for (int32_t j = 0; j < n; ++j) EXPECT_EQ(run.x_tot->c[j], 0.0f);

      if (run.rank == 0) {
        // The root's block is A_tot's first rows themselves, not copies.
        for (int32_t i = 0; i < m; ++i) EXPECT_EQ(run.A->c[i], run.A_tot->c[i]) << "row " << i;
        EXPECT_GE(run.A_tot->c[0][0], 0.0f);
        EXPECT_LT(run.A_tot->c[0][0], 1.0f);
        for (int32_t i = 1; i < n; ++i) {
          EXPECT_GE(run.A_tot->c[i][i], (float)n);
          EXPECT_LT(run.A_tot->c[i][i], (float)n + 1.0f);
        }
        for (int32_t i = 0; i < n; ++i) {
          EXPECT_TRUE(sameBits(run.b_tot->c[i], drawn.b->c[i]));
          for (int32_t j = 0; j < i; ++j)
            EXPECT_TRUE(sameBits(run.A_tot->c[i][j], run.A_tot->c[j][i]));
        }
      } else {
        EXPECT_EQ(run.A_tot, nullptr);
      }
      releaseSystem(drawn);
      releaseRun(&run);
    }
  }
}

// ---------------------------------------------------------------- solve

// A the identity, b with squared norm 0.5: alpha is 1, x = b exactly, the
// residual is zero after one iteration, and that iteration is not counted.
TEST_F(DriverMpi, IdentitySystemIsSolvedByItsFirstIteration) {
  for (int32_t n : {2, 3, 5, 10}) {
    ::Run run;
    setUpHandMadeRun(
        &run, n, [](int32_t i, int32_t j) { return i == j ? 1.0f : 0.0f; },
        [](int32_t i) { return i < 2 ? 0.5f : 0.0f; });
    const StdoutCapture capture = beginCapture();
    distributedSolve(&run);
    const std::string printed = endCapture(capture);

    EXPECT_EQ(printed, "") << "n " << n;
    EXPECT_EQ(run.k, 0) << "n " << n;
    for (int32_t i = 0; i < n; ++i)
      EXPECT_TRUE(sameBits(run.x_tot->c[i], run.b_tot->c[i])) << "n " << n << " x" << i;
    EXPECT_EQ(minOverRanks(run.k), maxOverRanks(run.k));
    releaseRun(&run);
  }
}

// b = 0: the first iteration divides 0 by 0, every later value is NaN, the
// stopping test never holds, and every process stops at the cap (mpicg then
// prints its line; the loop itself prints nothing).
TEST_F(DriverMpi, ZeroRightHandSideRunsToTheCapOnEveryProcess) {
  for (int32_t n : {1, 3, 8}) {
    ::Run run;
    setUpHandMadeRun(
        &run, n, [](int32_t i, int32_t j) { return i == j ? 2.0f : 0.25f; },
        [](int32_t) { return 0.0f; });
    const StdoutCapture capture = beginCapture();
    distributedSolve(&run);
    const std::string printed = endCapture(capture);

    EXPECT_EQ(printed, "") << "n " << n;
    EXPECT_EQ(run.k, 100);
    EXPECT_EQ(run.reason, STOP_CAP);
    EXPECT_TRUE(std::isnan(run.residual_norm2));
    for (int32_t i = 0; i < n; ++i) EXPECT_TRUE(std::isnan(run.x_tot->c[i])) << "x" << i;
    releaseRun(&run);
  }
}

// The distributed loop written out sequentially with fmaf, the arithmetic the
// kernels promise: each row product adds its terms in increasing index
// order, one rounding per term. The dot products likewise (DOT_BLOCKED), or
// each the exact sum of its terms added one by one into an accumulator and
// rounded once (DOT_EXACT). Returns k; x receives the solution.
int32_t referenceSolve(const Matrix *A, const Vector *b, float epsilon, std::vector<float> &x,
                       DotMode dot = DOT_BLOCKED) {
  const int32_t n = b->size;
  std::vector<float> r(n), p(n), Ap(n);
  const auto dotOf = [&](const std::vector<float> &u, const std::vector<float> &v) {
    float blocked = 0.0f;
    ExactAccumulator acc;
    exact_acc_clear(&acc);
    for (int32_t i = 0; i < n; ++i) {
      blocked = fmaf(u[i], v[i], blocked);
      exact_acc_add(&acc, u[i], v[i]);
    }
    return dot == DOT_EXACT ? exact_acc_round(&acc) : blocked;
  };
  x.assign(n, 0.0f);
  for (int32_t i = 0; i < n; ++i) {
    r[i] = fmaf(0.0f, -1.0f, b->c[i]); // r = b - A*0
    p[i] = r[i];
  }
  float rr = dotOf(r, r);
  int32_t k = 0;
  bool done = false;
  while (!done && k < MAX_ITERATION_MAIN) {
    for (int32_t i = 0; i < n; ++i) {
      float s = 0.0f;
      for (int32_t j = 0; j < n; ++j) s = fmaf(A->c[i][j], p[j], s);
      Ap[i] = s;
    }
    const float alpha = rr / dotOf(Ap, p);
    for (int32_t i = 0; i < n; ++i) {
      x[i] = fmaf(p[i], alpha, x[i]);
      r[i] = fmaf(Ap[i], -alpha, r[i]);
    }
    const float rrNext = dotOf(r, r);
    if (epsilon > rrNext) {
      done = true;
    } else {
      const float beta = rrNext / rr;
      for (int32_t i = 0; i < n; ++i) p[i] = fmaf(p[i], beta, r[i]);
      rr = rrNext;
      ++k;
    }
  }
  return k;
}

// On one process the solve is the plain method on the whole system: its k
// and every bit of x are those of the reference loop, for stopping points
// early and late. On more processes the blocked partial sums are grouped by
// block, so the bits may differ; the result must still be the same solution,
// and the same on every process. With exact dot products nothing depends on
// the grouping: every process count gives the reference's k and bits.
TEST_F(DriverMpi, SolveFollowsTheReferenceArithmetic) {
  struct Case {
    int32_t n;
    uint32_t seed; // 0: the 1-D Laplacian (2 on the diagonal, -1 beside it), b all ones
    float epsilon;
  };
  const Case cases[] = {{1, 3, EPSILON},  {4, 3, EPSILON},  {7, 11, EPSILON}, {7, 11, 1e-1f},
                        {7, 11, 1e6f},    {13, 5, EPSILON}, {13, 5, 1e-9f},   {30, 17, EPSILON},
                        {24, 0, EPSILON}, {24, 0, 1.0f}};
  for (const DotMode dot : {DOT_BLOCKED, DOT_EXACT}) {
    for (const Case &c : cases) {
      // Either the generated system with its diagonal raised on every row, row
      // 0 included, so that it is positive definite and converges in a few
      // steps; or the Laplacian, which takes about n steps.
      FullSystem s = drawSystem(c.n, c.seed == 0 ? 1 : c.seed);
      for (int32_t i = 0; i < c.n; ++i) {
        for (int32_t j = 0; j < c.n; ++j) {
          if (c.seed != 0) {
            if (i == j) s.A->c[i][j] = s.A->c[i][j] + (float)c.n;
          } else {
            s.A->c[i][j] = i == j ? 2.0f : (i - j == 1 || j - i == 1) ? -1.0f : 0.0f;
          }
        }
        if (c.seed == 0) s.b->c[i] = 1.0f;
      }
      ::Run run;
      setUpHandMadeRun(
          &run, c.n, [&](int32_t i, int32_t j) { return s.A->c[i][j]; },
          [&](int32_t i) { return s.b->c[i]; });
      run.settings.epsilon = c.epsilon;
      run.settings.dot = dot;
      const StdoutCapture capture = beginCapture();
      distributedSolve(&run);
      const std::string printed = endCapture(capture);
      std::vector<float> x;
      const int32_t k = referenceSolve(s.A, s.b, c.epsilon, x, dot);
      EXPECT_LT(k, MAX_ITERATION_MAIN) << "the reference must converge on n " << c.n;

      const std::string what = std::string(dot == DOT_EXACT ? "exact" : "blocked") + " n " +
                               std::to_string(c.n) + " seed " + std::to_string(c.seed) +
                               " epsilon " + std::to_string(c.epsilon);
      EXPECT_EQ(printed, "") << what;
      EXPECT_EQ(minOverRanks(run.k), maxOverRanks(run.k)) << what;
      EXPECT_EQ(minOverRanks(bitsHash(run.x_tot)), maxOverRanks(bitsHash(run.x_tot))) << what;
      if (run.nbProc == 1 || dot == DOT_EXACT) {
        EXPECT_EQ(run.k, k) << what;
        int32_t mismatches = 0;
        for (int32_t i = 0; i < c.n; ++i) mismatches += !sameBits(run.x_tot->c[i], x[i]);
        EXPECT_EQ(mismatches, 0) << what;
      } else {
        // Grouping the sums differently moves each value by a few units in the
        // last place, and the iteration carries such differences along: allow
        // one step more or less, and 1e-5 relative on x for these well-
        // conditioned systems.
        EXPECT_LE(std::abs(run.k - k), 1) << what;
        for (int32_t i = 0; i < c.n; ++i)
          EXPECT_NEAR(run.x_tot->c[i], x[i], 1e-5f * (1.0f + std::fabs(x[i]))) << what << " x" << i;
      }
      // Each process's own part of the solution is its slice of x_tot.
      const int32_t first = run.first_line_for_proc[run.rank];
      for (int32_t i = 0; i < run.nb_line_proc_in_use; ++i)
        EXPECT_TRUE(sameBits(run.x->c[i], run.x_tot->c[first + i])) << what;
      releaseRun(&run);
      releaseSystem(s);
    }
  }
}

// The drawn system's blocks are marked symmetric, and the solve's products
// then read half of each diagonal block where that pays: every process must
// end with the same k, the same printed lines and the same bits of x as with
// the row product, at sizes with fewer rows than processes, a few rows each,
// and blocks of several groups of sixteen with a remainder; n = 3000 is past
// the size where the walk is left to one or two processes.
TEST_F(DriverMpi, SymmetricProductGivesTheSolveTheSameBits) {
  EXPECT_TRUE(symmetricWalkPays(3000, worldSize())) << "the walk must run at this size";
  for (int32_t n : {2, 5, 37, 300, 3000}) {
    ::Run run[2];
    std::string printed[2];
    for (int form = 0; form < 2; ++form) {
      setUpRun(&run[form], n, false, 20261222u, MPI_COMM_WORLD);
      generateAndDistribute(&run[form]);
      EXPECT_TRUE(run[form].symmetric_block) << "n " << n;
      run[form].symmetric_block = form == 0;
      const StdoutCapture capture = beginCapture();
      distributedSolve(&run[form]);
      printed[form] = endCapture(capture);
    }
    EXPECT_EQ(run[0].k, run[1].k) << "n " << n;
    EXPECT_EQ(printed[0], printed[1]) << "n " << n;
    int32_t mismatches = 0;
    for (int32_t i = 0; i < n; ++i) mismatches += !sameBits(run[0].x_tot->c[i], run[1].x_tot->c[i]);
    EXPECT_EQ(mismatches, 0) << "n " << n;
    releaseRun(&run[0]);
    releaseRun(&run[1]);
  }
}

// The settings the run hands the loop: cap, tolerances, breakdowns. The 1-D
// Laplacian of 24 rows (b all ones) needs 11 iterations at mpicg's
// tolerance; -I breaks down at once (p.Ap < 0), a NaN matrix at once
// (p.Ap NaN), b = 0 has its solution x = 0 at once.
TEST_F(DriverMpi, LoopStopsByTheRunsSettings) {
  enum Kind { LAPLACIAN, MINUS_IDENTITY, NAN_MATRIX, ZERO_RHS };
  struct Case {
    const char *what;
    Kind kind;
    int32_t cap;
    float epsilon;
    double stop_norm2;
    bool stop_on_breakdown;
    StopReason reason;
    int32_t k; // -1: below the cap, whatever it is
  };
  const Case cases[] = {
      {"cap below the iterations needed", LAPLACIAN, 3, EPSILON, -1.0, true, STOP_CAP, 3},
      {"cap of one", LAPLACIAN, 1, EPSILON, -1.0, true, STOP_CAP, 1},
      {"mpicg's tolerance", LAPLACIAN, 100, EPSILON, -1.0, true, STOP_TOLERANCE, -1},
      {"tolerance 0 never met: the cap", LAPLACIAN, 40, 0.0f, -1.0, false, STOP_CAP, 40},
      {"a norm at or below a bound", LAPLACIAN, 100, 0.0f, 1e-2, true, STOP_TOLERANCE, -1},
      {"indefinite: breakdown", MINUS_IDENTITY, 100, EPSILON, -1.0, true, STOP_BREAKDOWN, 0},
      {"indefinite, as mpicg", MINUS_IDENTITY, 100, EPSILON, -1.0, false, STOP_TOLERANCE, 0},
      {"not a number: breakdown", NAN_MATRIX, 100, EPSILON, -1.0, true, STOP_BREAKDOWN, 0},
      {"not a number, as mpicg: the cap", NAN_MATRIX, 7, EPSILON, -1.0, false, STOP_CAP, 7},
      {"b = 0: solved by x = 0", ZERO_RHS, 100, EPSILON, -1.0, true, STOP_TOLERANCE, 0},
  };
  const int32_t n = 24;
  for (const Case &c : cases) {
    ::Run run;
    setUpHandMadeRun(
        &run, n,
        [&](int32_t i, int32_t j) {
          if (c.kind == NAN_MATRIX) return std::nanf("");
          if (c.kind == MINUS_IDENTITY) return i == j ? -1.0f : 0.0f;
          return i == j ? 2.0f : (i - j == 1 || j - i == 1) ? -1.0f : 0.0f;
        },
        [&](int32_t) { return c.kind == ZERO_RHS ? 0.0f : 1.0f; });
    run.settings.max_iterations = c.cap;
    run.settings.epsilon = c.epsilon;
    run.settings.stop_norm2 = c.stop_norm2;
    run.settings.stop_on_breakdown = c.stop_on_breakdown;
    distributedSolve(&run);
    EXPECT_EQ(run.reason, c.reason) << c.what;
    if (c.k >= 0) {
      EXPECT_EQ(run.k, c.k) << c.what;
    } else {
      EXPECT_LT(run.k, c.cap) << c.what;
    }
    if (c.reason == STOP_TOLERANCE && c.kind == LAPLACIAN) {
      // The last norm the loop saw is the one that met the test.
      EXPECT_TRUE(c.epsilon > run.residual_norm2 || run.residual_norm2 <= c.stop_norm2) << c.what;
    }
    if (c.reason == STOP_BREAKDOWN || c.kind == ZERO_RHS) {
      for (int32_t i = 0; i < n; ++i) EXPECT_EQ(run.x_tot->c[i], 0.0f) << c.what << " x" << i;
    }
    EXPECT_EQ(minOverRanks(run.k), maxOverRanks(run.k)) << c.what;
    EXPECT_EQ(minOverRanks(run.reason), maxOverRanks(run.reason)) << c.what;
    releaseRun(&run);
  }
}

// ---------------------------------------------------------------- verdict
// mpicg-solve's record: the loop's own settings with the verdict on the
// true residual.
SolveSettings verdictSettings(DotMode dot, float epsilon, double rtol, int32_t cap) {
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

// |b - A x|^2 of the run's x_tot on the whole system, in long double.
long double wholeResidual2(int32_t n, const std::vector<float> &A, const std::vector<float> &b,
                           const Vector *x) {
  long double sum = 0.0L;
  for (int32_t i = 0; i < n; ++i) {
    long double ri = b[i];
    for (int32_t j = 0; j < n; ++j) ri -= (long double)A[size_t(i) * n + j] * x->c[j];
    sum += ri * ri;
  }
  return sum;
}

// A system held whole by every process, and its run.
struct HeldSystem {
  int32_t n;
  std::vector<float> A, b;
};

void runOn(::Run *run, const HeldSystem &s, const SolveSettings &settings, float bScale = 1.0f) {
  setUpHandMadeRun(
      run, s.n, [&](int32_t i, int32_t j) { return s.A[size_t(i) * s.n + j]; },
      [&](int32_t i) { return s.b[i] * bScale; });
  run->settings = settings;
  distributedSolve(run);
}

// The 1-D Laplacian (2 on the diagonal, -1 beside it), b_i = 1 / (i + 1):
// condition number about 0.4 n^2.
HeldSystem laplacian(int32_t n) {
  HeldSystem s{n, std::vector<float>(size_t(n) * n, 0.0f), std::vector<float>(n)};
  for (int32_t i = 0; i < n; ++i) {
    s.A[size_t(i) * n + i] = 2.0f;
    if (i > 0) s.A[size_t(i) * n + i - 1] = -1.0f;
    if (i + 1 < n) s.A[size_t(i) * n + i + 1] = -1.0f;
    s.b[i] = 1.0f / float(i + 1);
  }
  return s;
}

// The drawn system with every diagonal entry raised by n: converges in a few
// iterations, with true residuals far inside the tolerance.
HeldSystem raisedDrawn(int32_t n, uint32_t seed) {
  FullSystem d = drawSystem(n, seed);
  HeldSystem s{n, std::vector<float>(size_t(n) * n), std::vector<float>(n)};
  for (int32_t i = 0; i < n; ++i) {
    s.b[i] = d.b->c[i];
    for (int32_t j = 0; j < n; ++j)
      s.A[size_t(i) * n + j] = i == j ? d.A->c[i][j] + (float)n : d.A->c[i][j];
  }
  releaseSystem(d);
  return s;
}

// Where the true residual meets the rule at the first check, the verdict
// changes nothing: the same k, every bit of x and the same last norm as
// mpicg's loop, in both dot modes, on every process count; it reports the
// check it made and no replacement.
TEST_F(DriverMpi, VerdictKeepsTheLoopWhereTheTrueResidualMeetsTheRule) {
  const HeldSystem systems[] = {raisedDrawn(30, 17), raisedDrawn(13, 5), laplacian(24)};
  for (const DotMode dot : {DOT_BLOCKED, DOT_EXACT}) {
    for (const HeldSystem &s : systems) {
      ::Run plain, judged;
      SolveSettings settings = MPICG_SETTINGS;
      settings.dot = dot;
      settings.stop_on_breakdown = true;
      runOn(&plain, s, settings);
      runOn(&judged, s, verdictSettings(dot, EPSILON, -1.0, 100));
      const std::string what =
          std::string(dot == DOT_EXACT ? "exact" : "blocked") + " n " + std::to_string(s.n);
      EXPECT_EQ(plain.reason, STOP_TOLERANCE) << what;
      EXPECT_EQ(judged.reason, STOP_TOLERANCE) << what;
      EXPECT_EQ(judged.k, plain.k) << what;
      EXPECT_EQ(judged.replacements, 0) << what;
      EXPECT_EQ(judged.residual_norm2, plain.residual_norm2) << what;
      int32_t mismatches = 0;
      for (int32_t i = 0; i < s.n; ++i)
        mismatches += !sameBits(judged.x_tot->c[i], plain.x_tot->c[i]);
      EXPECT_EQ(mismatches, 0) << what;
      const long double true2 = wholeResidual2(s.n, s.A, s.b, judged.x_tot);
      EXPECT_LT(true2, (long double)EPSILON) << what;
      EXPECT_NEAR(judged.true_residual_norm2, (double)true2, 1e-6 * (double)true2) << what;
      releaseRun(&plain);
      releaseRun(&judged);
    }
  }
}

// The loop runs on b scaled to a norm in [1, 2): b times 2^90 or 2^-100
// (whose |b|^2 no float holds) gives the same iterations and x times the
// same power of two, bit for bit, and the norms times its square.
TEST_F(DriverMpi, VerdictDoesNotDependOnTheScaleOfB) {
  const HeldSystem s = laplacian(24);
  for (const DotMode dot : {DOT_BLOCKED, DOT_EXACT}) {
    ::Run unit;
    runOn(&unit, s, verdictSettings(dot, 0.0f, 1e-5, 100));
    EXPECT_EQ(unit.reason, STOP_TOLERANCE);
    for (const int power : {90, -100}) {
      ::Run scaled;
      runOn(&scaled, s, verdictSettings(dot, 0.0f, 1e-5, 100), std::ldexp(1.0f, power));
      const std::string what =
          std::string(dot == DOT_EXACT ? "exact" : "blocked") + " 2^" + std::to_string(power);
      EXPECT_EQ(scaled.reason, unit.reason) << what;
      EXPECT_EQ(scaled.k, unit.k) << what;
      EXPECT_EQ(scaled.replacements, unit.replacements) << what;
      EXPECT_EQ(scaled.rhs_norm2, std::ldexp(unit.rhs_norm2, 2 * power)) << what;
      EXPECT_EQ(scaled.residual_norm2, std::ldexp(unit.residual_norm2, 2 * power)) << what;
      int32_t mismatches = 0;
      for (int32_t i = 0; i < s.n; ++i)
        mismatches += !sameBits(scaled.x_tot->c[i], std::ldexp(unit.x_tot->c[i], power));
      EXPECT_EQ(mismatches, 0) << what;
      releaseRun(&scaled);
    }
    releaseRun(&unit);
  }
}

// The check after the solve takes the loop's last true residual where that
// was of the x left and holds at the user's scale (true_residual_final):
// then it is, bit for bit, the one the check forms itself. Far inside
// float's range (b times 1, 2^90, 2^-100) it always is; with b times 2^-120
// or 2^-130 the residual's elements fall below float's normal range at the
// user's scale, and the check may have to form its own. At the cap (the
// last iterate judged in the loop) as well as at the tolerance.
TEST_F(DriverMpi, VerdictFigureIsTheWrittenSolutions) {
  const HeldSystem systems[] = {laplacian(24), raisedDrawn(13, 5)};
  for (const HeldSystem &s : systems) {
    for (const int32_t cap : {100, 3}) {
      for (const int power : {0, 90, -100, -120, -130}) {
        ::Run run;
        runOn(&run, s, verdictSettings(DOT_EXACT, 0.0f, 1e-5, cap), std::ldexp(1.0f, power));
        const std::string what = "n " + std::to_string(s.n) + " cap " + std::to_string(cap) +
                                 " 2^" + std::to_string(power);
        EXPECT_EQ(run.reason, cap == 3 ? STOP_CAP : STOP_TOLERANCE) << what;
        if (power >= -100) {
          EXPECT_TRUE(run.true_residual_final) << what;
        }
        const bool taken = run.true_residual_final;
        const int32_t formed = run.true_residuals;
        const double figure = writtenTrueResidual2(&run);
        EXPECT_EQ(run.true_residuals, formed + (taken ? 0 : 1)) << what;
        run.true_residual_final = false;
        const double own = writtenTrueResidual2(&run);
        EXPECT_TRUE(sameBits(figure, own)) << what << ": " << figure << " against " << own;
        releaseRun(&run);
      }
    }
  }
}

// Past what single precision reaches (the Laplacian of 48 rows, condition
// about 1000, asked for a relative residual of 1e-9): the residual is
// replaced by the true one, the rounds stop once one no longer halves it,
// and the x left is the better of the last two, whose true residual the run
// reports and the whole system confirms; the same k, reason and x on every
// process. An exact solution (x = 0 for b = 0) converges at once under any
// rule, and a p.Ap that is not positive and finite is a breakdown with x
// left as it was.
TEST_F(DriverMpi, VerdictOnTheTrueResidual) {
  for (const DotMode dot : {DOT_BLOCKED, DOT_EXACT}) {
    const HeldSystem s = laplacian(48);
    ::Run run;
    runOn(&run, s, verdictSettings(dot, 0.0f, 1e-9, 1000));
    const double rhs2 = run.rhs_norm2;
    EXPECT_EQ(run.reason, STOP_STAGNATION);
    EXPECT_GE(run.replacements, 1);
    EXPECT_LT(run.k, 1000);
    const long double true2 = wholeResidual2(s.n, s.A, s.b, run.x_tot);
    EXPECT_GT(true2, 1e-18L * rhs2); // above the rule
    EXPECT_LT(true2, 1e-10L * rhs2); // yet far below where the recursion met it first
    EXPECT_NEAR(run.true_residual_norm2, (double)true2, 1e-5 * (double)true2);
    EXPECT_EQ(minOverRanks(run.k), maxOverRanks(run.k));
    EXPECT_EQ(minOverRanks(run.replacements), maxOverRanks(run.replacements));
    EXPECT_EQ(minOverRanks(bitsHash(run.x_tot)), maxOverRanks(bitsHash(run.x_tot)));
    releaseRun(&run);
  }

  enum Kind { ZERO_RHS, MINUS_IDENTITY, NAN_MATRIX, HUGE_DIAGONAL, HUGE_RHS };
  struct Case {
    const char *what;
    Kind kind;
    StopReason reason;
    BreakdownKind breakdown; // at a breakdown
  };
  const Case cases[] = {
      {"b = 0, tolerance 0: x = 0 exactly", ZERO_RHS, STOP_TOLERANCE, BREAKDOWN_NONE},
      {"-I: p.Ap negative", MINUS_IDENTITY, STOP_BREAKDOWN, BREAKDOWN_NEGATIVE},
      {"NaN matrix: p.Ap not a number", NAN_MATRIX, STOP_BREAKDOWN, BREAKDOWN_NOT_A_NUMBER},
      {"3e38 I: p.Ap infinite", HUGE_DIAGONAL, STOP_BREAKDOWN, BREAKDOWN_INFINITE},
      {"I with b = 1e20: x = b exactly", HUGE_RHS, STOP_TOLERANCE, BREAKDOWN_NONE},
  };
  const int32_t n = 6;
  for (const DotMode dot : {DOT_BLOCKED, DOT_EXACT}) {
    for (const Case &c : cases) {
      ::Run run;
      setUpHandMadeRun(
          &run, n,
          [&](int32_t i, int32_t j) {
            if (c.kind == NAN_MATRIX) return std::nanf("");
            if (i != j) return 0.0f;
            return c.kind == MINUS_IDENTITY ? -1.0f : c.kind == HUGE_DIAGONAL ? 3e38f : 1.0f;
          },
          [&](int32_t) { return c.kind == ZERO_RHS   ? 0.0f
                                : c.kind == HUGE_RHS ? 1e20f
                                                     : 1.0f; });
      run.settings = verdictSettings(dot, 0.0f, -1.0, 100);
      distributedSolve(&run);
      EXPECT_EQ(run.reason, c.reason) << c.what;
      EXPECT_EQ(run.k, 0) << c.what;
      if (c.reason == STOP_BREAKDOWN) {
        EXPECT_EQ(breakdownKind(run.breakdown_pAp), c.breakdown) << c.what;
      }
      for (int32_t i = 0; i < n; ++i) {
        const float expected = c.kind == HUGE_RHS ? 1e20f : 0.0f;
        EXPECT_TRUE(sameBits(run.x_tot->c[i], expected)) << c.what << " x" << i;
      }
      releaseRun(&run);
    }
  }
}

// Every process reports its own time; the root holds their sum.
TEST_F(DriverMpi, RootHoldsTheSumOfTheSolveTimes) {
  ::Run run;
  setUpHandMadeRun(
      &run, 6, [](int32_t i, int32_t j) { return i == j ? 4.0f : 1.0f; },
      [](int32_t i) { return 1.0f + (float)i; });
  distributedSolve(&run);
  EXPECT_GE(run.time_proc_in_use, 0.0);
  std::vector<double> times(run.nbProc);
  MPI_Gather(&run.time_proc_in_use, 1, MPI_DOUBLE, times.data(), 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  if (run.rank == 0) {
    double sum = 0.0;
    for (double t : times) sum += t;
    EXPECT_NEAR(run.time_reduced, sum, 1e-12 * (1.0 + sum));
  }
  releaseRun(&run);
}

} // namespace

int main(int argc, char **argv) {
  startMpiTests(argc, argv);
  const int anyFailed = agreedVerdict(RUN_ALL_TESTS());
  flushOutput();
  MPI_Finalize();
  return anyFailed;
}
