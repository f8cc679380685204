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
