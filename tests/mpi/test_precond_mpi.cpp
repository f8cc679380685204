// The preconditioners under mpiexec: the same bits on every number of
// processes, each against a sequential model in double, and the refusals
// agreed on every process.
//
// Every rank runs every test, with non-fatal checks only (a rank leaving a
// test early would leave the others in a collective); TearDown brings the
// ranks' failures to rank 0. Within one run of P processes each case is set
// up and applied on the first q ranks for every q from 1 to P, rows dealt
// mpicg's way (blocks straddle processes) and in whole blocks, and compared
// with the same case on one process.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dense_cholesky.h"
#include "main.h"
#include "mpi_verdict.h"
#include "preconditioner.h"
#include "same_bits.h"

namespace {

class PrecondMpi : public ::testing::Test {
 protected:
  void TearDown() override { gatherRankFailures(); }
};

// ---------------------------------------------------------------- systems
// A system held whole on every rank, row-major.
struct System {
  int32_t n;
  std::vector<float> a;
  float &at(int32_t i, int32_t j) { return a[(size_t)i * n + j]; }
  float at(int32_t i, int32_t j) const { return a[(size_t)i * n + j]; }
};

// D C D with C_ij = 0.5^|i-j| (positive definite) and a diagonal D that
// varies from row to row, so that Jacobi and the blocks have work to do.
System scaledSystem(int32_t n) {
  System s{n, std::vector<float>((size_t)n * n)};
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) {
      const double di = 1.0 + 0.75 * (i % 5), dj = 1.0 + 0.75 * (j % 5);
      s.at(i, j) = float(di * dj * std::pow(0.5, std::abs(i - j)));
    }
  return s;
}

// A Gaussian kernel of points in the unit square plus ridge I: every
// diagonal element is the same, so the first pivot is a tie of all rows.
System kernelSystem(int32_t n, float ridge) {
  std::vector<double> x((size_t)n), y((size_t)n);
  for (int32_t i = 0; i < n; ++i) {
    x[(size_t)i] = std::fmod(0.6180339887 * (i + 1), 1.0);
    y[(size_t)i] = std::fmod(0.4142135624 * (i + 1) * (i + 1), 1.0);
  }
  System s{n, std::vector<float>((size_t)n * n)};
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) {
      const double dx = x[(size_t)i] - x[(size_t)j], dy = y[(size_t)i] - y[(size_t)j];
      s.at(i, j) = float(std::exp(-(dx * dx + dy * dy) / (2.0 * 0.3 * 0.3)));
    }
  for (int32_t i = 0; i < n; ++i) s.at(i, i) = s.at(i, i) + ridge;
  return s;
}

std::vector<float> rightHandSide(int32_t n) {
  std::vector<float> r((size_t)n);
  for (int32_t i = 0; i < n; ++i) r[(size_t)i] = float(std::sin(0.7 * i) + 0.1 * (i % 3) + 0.05);
  return r;
}

PreconditionerSettings settingsOf(PreconditionerKind kind, int32_t block_size, int32_t rank,
                                  double ridge) {
  return PreconditionerSettings{kind, block_size, rank, ridge};
}

// ---------------------------------------------------------------- one run
enum Partition { MPICG_ROWS, WHOLE_BLOCKS };
const char *partitionName(Partition p) { return p == MPICG_ROWS ? "mpicg's rows" : "whole blocks"; }

// What a set-up and one application over a communicator give, gathered
// whole on every member.
struct Applied {
  bool ok = false;
  std::string error;
  std::vector<float> z;          // n elements
  std::vector<float> z_in_place; // z from r's own storage
  int32_t rank_used = 0;
  double ridge = 0.0;
  std::vector<int32_t> pivots;
  std::string description;
  std::vector<float> L; // n x rank_used, row-major
};

Applied applyOver(const System &s, const PreconditionerSettings &settings, Partition partition,
                  MPI_Comm comm, const std::vector<float> &r) {
  int rank = 0, size = 0;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);
  std::vector<int32_t> counts((size_t)size), firsts((size_t)size);
  if (partition == MPICG_ROWS)
    computeRowPartition(s.n, size, counts.data(), firsts.data());
  else
    computeBlockRowPartition(s.n, size, settings.block_size, counts.data(), firsts.data());
  const int32_t first = firsts[(size_t)rank], m = counts[(size_t)rank];
  Matrix *block = allocateMatrix(m, s.n);
  for (int32_t i = 0; i < m; ++i)
    std::memcpy(block->c[i], &s.a[(size_t)(first + i) * s.n], (size_t)s.n * sizeof(float));

  Applied out;
  Preconditioner pc;
  out.ok = setUpPreconditioner(&pc, settings, block, first, s.n, comm, &out.error);
  if (out.ok) {
    Vector *rv = allocateVector(m);
    Vector *zv = allocateVector(m);
    std::copy(r.begin() + first, r.begin() + first + m, rv->c);
    applyPreconditioner(zv, rv, &pc, comm);
    out.z.resize((size_t)s.n);
    MPI_Allgatherv(zv->c, m, MPI_FLOAT, out.z.data(), counts.data(), firsts.data(), MPI_FLOAT,
                   comm);
    applyPreconditioner(rv, rv, &pc, comm); // in place
    out.z_in_place.resize((size_t)s.n);
    MPI_Allgatherv(rv->c, m, MPI_FLOAT, out.z_in_place.data(), counts.data(), firsts.data(),
                   MPI_FLOAT, comm);
    freeVector(rv);
    freeVector(zv);
    out.rank_used = pc.rank_used;
    out.ridge = pc.ridge;
    out.pivots = pc.pivots;
    out.description = preconditionerDescription(&pc);
    // L column by column from every process, then row-major.
    const int32_t k = pc.rank_used;
    std::vector<float> column((size_t)s.n);
    out.L.resize((size_t)s.n * k);
    for (int32_t a = 0; a < k; ++a) {
      MPI_Allgatherv(pc.columns.data() + (size_t)a * m, m, MPI_FLOAT, column.data(), counts.data(),
                     firsts.data(), MPI_FLOAT, comm);
      for (int32_t i = 0; i < s.n; ++i) out.L[(size_t)i * k + a] = column[(size_t)i];
    }
  }
  releasePreconditioner(&pc);
  freeMatrix(block);
  return out;
}

// The first q ranks of the world, or MPI_COMM_NULL on the others.
MPI_Comm firstRanks(int q) {
  MPI_Comm comm = MPI_COMM_NULL;
  MPI_Comm_split(MPI_COMM_WORLD, worldRank() < q ? 0 : MPI_UNDEFINED, worldRank(), &comm);
  return comm;
}

// The index of the first element whose bits differ, or -1.
int32_t firstDifference(const std::vector<float> &u, const std::vector<float> &v) {
  if (u.size() != v.size()) return 0;
  for (size_t i = 0; i < u.size(); ++i)
    if (!sameBits(u[i], v[i])) return (int32_t)i;
  return -1;
}

struct Case {
  const char *name;
  System system;
  PreconditionerSettings settings;
};

std::vector<Case> everyKind() {
  return {
      {"none", scaledSystem(37), settingsOf(PRECONDITIONER_NONE, 8, 1, 0.0)},
      {"jacobi", scaledSystem(37), settingsOf(PRECONDITIONER_JACOBI, 8, 1, 0.0)},
      {"block-jacobi B=8", scaledSystem(37), settingsOf(PRECONDITIONER_BLOCK_JACOBI, 8, 1, 0.0)},
      // At 7 processes of 5 or 6 rows a block of 16 spans three of them.
      {"block-jacobi B=16", scaledSystem(37), settingsOf(PRECONDITIONER_BLOCK_JACOBI, 16, 1, 0.0)},
      {"block-jacobi B=40 n=150", scaledSystem(150),
       settingsOf(PRECONDITIONER_BLOCK_JACOBI, 40, 1, 0.0)},
      {"pivoted-cholesky K=12, ridge chosen", kernelSystem(37, 1e-3f),
       settingsOf(PRECONDITIONER_PIVOTED_CHOLESKY, 8, 12, 0.0)},
      {"pivoted-cholesky K=12, ridge 0.01", kernelSystem(37, 1e-3f),
       settingsOf(PRECONDITIONER_PIVOTED_CHOLESKY, 8, 12, 0.01)},
      {"pivoted-cholesky K=30 n=150", kernelSystem(150, 1e-2f),
       settingsOf(PRECONDITIONER_PIVOTED_CHOLESKY, 8, 30, 0.0)},
  };
}

// ---------------------------------------------------------------- same bits
TEST_F(PrecondMpi, SameBitsOnEveryNumberOfProcesses) {
  for (const Case &c : everyKind()) {
    const std::vector<float> r = rightHandSide(c.system.n);
    const Applied alone = applyOver(c.system, c.settings, WHOLE_BLOCKS, MPI_COMM_SELF, r);
    EXPECT_TRUE(alone.ok) << c.name << ": " << alone.error;
    if (!alone.ok) continue;
    for (int q = 1; q <= worldSize(); ++q) {
      MPI_Comm comm = firstRanks(q);
      if (comm == MPI_COMM_NULL) continue;
      for (Partition partition : {MPICG_ROWS, WHOLE_BLOCKS}) {
        const Applied got = applyOver(c.system, c.settings, partition, comm, r);
        const std::string where = std::string(c.name) + " on " + std::to_string(q) +
                                  " processes, " + partitionName(partition);
        EXPECT_TRUE(got.ok) << where << ": " << got.error;
        EXPECT_EQ(firstDifference(got.z, alone.z), -1) << where << ": z";
        EXPECT_EQ(firstDifference(got.z_in_place, alone.z), -1) << where << ": z in place";
        EXPECT_EQ(got.pivots, alone.pivots) << where;
        EXPECT_EQ(got.rank_used, alone.rank_used) << where;
        EXPECT_EQ(firstDifference(got.L, alone.L), -1) << where << ": L";
        EXPECT_TRUE(std::memcmp(&got.ridge, &alone.ridge, sizeof(double)) == 0) << where;
      }
      MPI_Comm_free(&comm);
    }
  }
}

// ---------------------------------------------------------------- against a model
// Dense double solve of the system m (n x n, row-major) by Gaussian
// elimination with partial pivoting: an algorithm of its own beside the
// library's Cholesky.
std::vector<double> denseSolve(std::vector<double> m, std::vector<double> b, int32_t n) {
  for (int32_t c = 0; c < n; ++c) {
    int32_t p = c;
    for (int32_t i = c + 1; i < n; ++i)
      if (std::fabs(m[(size_t)i * n + c]) > std::fabs(m[(size_t)p * n + c])) p = i;
    for (int32_t j = 0; j < n; ++j) std::swap(m[(size_t)c * n + j], m[(size_t)p * n + j]);
    std::swap(b[(size_t)c], b[(size_t)p]);
    for (int32_t i = c + 1; i < n; ++i) {
      const double f = m[(size_t)i * n + c] / m[(size_t)c * n + c];
      for (int32_t j = c; j < n; ++j) m[(size_t)i * n + j] -= f * m[(size_t)c * n + j];
      b[(size_t)i] -= f * b[(size_t)c];
    }
  }
  for (int32_t i = n - 1; i >= 0; --i) {
    double s = b[(size_t)i];
    for (int32_t j = i + 1; j < n; ++j) s -= m[(size_t)i * n + j] * b[(size_t)j];
    b[(size_t)i] = s / m[(size_t)i * n + i];
  }
  return b;
}

// |z_i - model_i| within float's rounding of model_i plus `slack` times the
// largest |model_i|; the first element outside, or -1.
int32_t firstOutside(const std::vector<float> &z, const std::vector<double> &model, double slack) {
  double largest = 0.0;
  for (double v : model) largest = std::max(largest, std::fabs(v));
  for (size_t i = 0; i < model.size(); ++i) {
    const double bound = std::ldexp(std::fabs(model[i]), -24) * 1.000001 + slack * largest;
    if (!(std::fabs(double(z[i]) - model[i]) <= bound)) return (int32_t)i;
  }
  return -1;
}

TEST_F(PrecondMpi, JacobiIsTheCorrectlyRoundedQuotient) {
  const System s = scaledSystem(37);
  const std::vector<float> r = rightHandSide(s.n);
  for (Partition partition : {MPICG_ROWS, WHOLE_BLOCKS}) {
    const Applied got =
        applyOver(s, settingsOf(PRECONDITIONER_JACOBI, 8, 1, 0.0), partition, MPI_COMM_WORLD, r);
    EXPECT_TRUE(got.ok) << got.error;
    if (!got.ok) continue;
    for (int32_t i = 0; i < s.n; ++i)
      EXPECT_TRUE(sameBits(got.z[(size_t)i], float(double(r[(size_t)i]) / double(s.at(i, i)))))
          << "row " << i;
  }
}

// Each diagonal block solved on its own in double by elimination: z within
// float's rounding of it.
TEST_F(PrecondMpi, BlockJacobiSolvesEachBlock) {
  for (int32_t B : {1, 8, 16, 37, 64}) {
    const System s = scaledSystem(37);
    const std::vector<float> r = rightHandSide(s.n);
    std::vector<double> model((size_t)s.n);
    for (int32_t first = 0; first < s.n; first += B) {
      const int32_t size = std::min(B, s.n - first);
      std::vector<double> m((size_t)size * size), rb((size_t)size);
      for (int32_t i = 0; i < size; ++i) {
        rb[(size_t)i] = r[(size_t)(first + i)];
        for (int32_t j = 0; j < size; ++j) m[(size_t)i * size + j] = s.at(first + i, first + j);
      }
      const std::vector<double> x = denseSolve(m, rb, size);
      std::copy(x.begin(), x.end(), model.begin() + first);
    }
    for (Partition partition : {MPICG_ROWS, WHOLE_BLOCKS}) {
      const Applied got = applyOver(s, settingsOf(PRECONDITIONER_BLOCK_JACOBI, B, 1, 0.0),
                                    partition, MPI_COMM_WORLD, r);
      EXPECT_TRUE(got.ok) << got.error;
      if (!got.ok) continue;
      EXPECT_EQ(firstOutside(got.z, model, 1e-12), -1)
          << "B = " << B << ", " << partitionName(partition);
    }
  }
}

// The pivoted Cholesky factor of the model, in double, by the rule of the
// library (largest remaining diagonal, first row on ties): its pivots, its
// columns, its last remaining diagonal.
struct ModelFactor {
  std::vector<int32_t> pivots;
  std::vector<double> L; // n x K row-major (only the first pivots.size() columns formed)
  double remaining;
};

ModelFactor modelPivotedCholesky(const System &s, int32_t K) {
  const int32_t n = s.n;
  ModelFactor f{{}, std::vector<double>((size_t)n * K, 0.0), 0.0};
  std::vector<double> d((size_t)n);
  std::vector<bool> done((size_t)n, false);
  for (int32_t i = 0; i < n; ++i) d[(size_t)i] = s.at(i, i);
  const double first = *std::max_element(d.begin(), d.end());
  for (int32_t k = 0;; ++k) {
    int32_t p = -1;
    for (int32_t i = 0; i < n; ++i)
      if (!done[(size_t)i] && (p < 0 || d[(size_t)i] > d[(size_t)p])) p = i;
    f.remaining = p < 0 ? -INFINITY : d[(size_t)p];
    if (k == K || p < 0 || f.remaining <= PIVOTED_CHOLESKY_STOP_RATIO * first) break;
    const double root = std::sqrt(d[(size_t)p]);
    for (int32_t i = 0; i < n; ++i) {
      if (done[(size_t)i]) continue;
      double v = s.at(i, p);
      for (int32_t j = 0; j < k; ++j) v -= f.L[(size_t)i * K + j] * f.L[(size_t)p * K + j];
      f.L[(size_t)i * K + k] = i == p ? root : v / root;
      d[(size_t)i] -= f.L[(size_t)i * K + k] * f.L[(size_t)i * K + k];
    }
    done[(size_t)p] = true;
    f.pivots.push_back(p);
  }
  return f;
}

// The library's pivots and rank are the model's, its float L is the model's
// L rounded (within the rounding of a different order of sums), its chosen
// ridge the model's last remaining diagonal, and z = M^-1 r for
// M = L Lᵀ + ridge I made of the library's own float L, solved densely.
TEST_F(PrecondMpi, PivotedCholeskyIsTheModelsWoodbury) {
  struct PivotedCase {
    const char *name;
    System system;
    int32_t rank;
    double ridge;
  };
  const PivotedCase cases[] = {
      {"kernel n=37 K=12, ridge chosen", kernelSystem(37, 1e-3f), 12, 0.0},
      {"kernel n=37 K=12, ridge 0.01", kernelSystem(37, 1e-3f), 12, 0.01},
      {"kernel n=60 K=20, ridge 0.05", kernelSystem(60, 1e-3f), 20, 0.05},
      {"kernel n=150 K=30, ridge chosen", kernelSystem(150, 1e-2f), 30, 0.0},
  };
  for (const PivotedCase &c : cases) {
    const int32_t n = c.system.n;
    const std::vector<float> r = rightHandSide(n);
    const ModelFactor model = modelPivotedCholesky(c.system, c.rank);
    const int32_t k = (int32_t)model.pivots.size();
    for (Partition partition : {MPICG_ROWS, WHOLE_BLOCKS}) {
      const std::string where = std::string(c.name) + ", " + partitionName(partition);
      const Applied got =
          applyOver(c.system, settingsOf(PRECONDITIONER_PIVOTED_CHOLESKY, 8, c.rank, c.ridge),
                    partition, MPI_COMM_WORLD, r);
      EXPECT_TRUE(got.ok) << where << ": " << got.error;
      EXPECT_EQ(got.pivots, model.pivots) << where;
      EXPECT_EQ(got.rank_used, k) << where;
      if (!got.ok || got.rank_used != k) continue;
      double largest = 0.0;
      for (double v : model.L) largest = std::max(largest, std::fabs(v));
      for (int32_t i = 0; i < n; ++i)
        for (int32_t a = 0; a < k; ++a) {
          const double m = model.L[(size_t)i * c.rank + a];
          EXPECT_LE(std::fabs(double(got.L[(size_t)i * k + a]) - m),
                    std::ldexp(std::fabs(m), -24) * 1.000001 + 1e-12 * largest)
              << where << ": L(" << i << ", " << a << ")";
        }
      const double ridge = c.ridge > 0.0 ? c.ridge : model.remaining;
      EXPECT_NEAR(got.ridge, ridge, 1e-10 * ridge) << where;
      // M from the library's float L, in double.
      std::vector<double> M((size_t)n * n, 0.0);
      for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) {
          double v = i == j ? got.ridge : 0.0;
          for (int32_t a = 0; a < k; ++a)
            v += double(got.L[(size_t)i * k + a]) * double(got.L[(size_t)j * k + a]);
          M[(size_t)i * n + j] = v;
        }
      const std::vector<double> zm = denseSolve(M, std::vector<double>(r.begin(), r.end()), n);
      EXPECT_EQ(firstOutside(got.z, zm, 1e-9), -1) << where;
    }
  }
}

// Stopping early: a diagonal A with three elements well above the others
// gives three columns of the six asked, the chosen ridge the floor (the
// rest, 1e-9, lies below it), and M = diag(d_p + ridge on the pivots, ridge
// elsewhere). A rank above n gives n columns.
TEST_F(PrecondMpi, PivotedCholeskyStopsWhenLittleRemains) {
  System s{10, std::vector<float>(100, 0.0f)};
  for (int32_t i = 0; i < 10; ++i) s.at(i, i) = 1e-9f;
  s.at(7, 7) = 4.0f;
  s.at(2, 2) = 3.0f;
  s.at(9, 9) = 2.0f;
  const std::vector<float> r = rightHandSide(10);
  for (Partition partition : {MPICG_ROWS, WHOLE_BLOCKS}) {
    const Applied got = applyOver(s, settingsOf(PRECONDITIONER_PIVOTED_CHOLESKY, 8, 6, 0.0),
                                  partition, MPI_COMM_WORLD, r);
    EXPECT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.pivots, (std::vector<int32_t>{7, 2, 9}));
    EXPECT_EQ(got.description, "pivoted-cholesky (rank 3 of 6, ridge 4.76837e-07 chosen)");
    if (!got.ok) continue;
    EXPECT_EQ(got.ridge, 4.0 * PIVOTED_CHOLESKY_STOP_RATIO);
    // On a pivot l = sqrt(d_p) rounded to float, and M_pp = l^2 + ridge.
    std::vector<double> model(10);
    for (int32_t i = 0; i < 10; ++i) {
      const bool pivot = i == 7 || i == 2 || i == 9;
      const double l = pivot ? double(float(std::sqrt(double(s.at(i, i))))) : 0.0;
      model[(size_t)i] = double(r[(size_t)i]) / (l * l + got.ridge);
    }
    EXPECT_EQ(firstOutside(got.z, model, 1e-12), -1) << partitionName(partition);
  }
  const System small = scaledSystem(5);
  const Applied all = applyOver(small, settingsOf(PRECONDITIONER_PIVOTED_CHOLESKY, 8, 10, 0.0),
                                WHOLE_BLOCKS, MPI_COMM_WORLD, rightHandSide(5));
  EXPECT_TRUE(all.ok) << all.error;
  EXPECT_EQ(all.rank_used, 5);
}

// ---------------------------------------------------------------- refusals
// Every process refuses with the same one line, naming the lowest fault.
TEST_F(PrecondMpi, RefusalsAreTheSameLineOnEveryProcess) {
  struct Refusal {
    const char *name;
    System system;
    PreconditionerSettings settings;
    std::vector<const char *> says;
  };
  auto spoiled = [](System s, std::vector<std::pair<std::pair<int32_t, int32_t>, float>> changes) {
    for (auto [where, value] : changes) {
      s.at(where.first, where.second) = value;
      s.at(where.second, where.first) = value;
    }
    return s;
  };
  const PreconditionerSettings jacobi = settingsOf(PRECONDITIONER_JACOBI, 8, 1, 0.0);
  const PreconditionerSettings blocks = settingsOf(PRECONDITIONER_BLOCK_JACOBI, 8, 1, 0.0);
  const PreconditionerSettings pivoted = settingsOf(PRECONDITIONER_PIVOTED_CHOLESKY, 8, 12, 0.0);
  const Refusal cases[] = {
      {"jacobi, a zero diagonal",
       spoiled(scaledSystem(37), {{{20, 20}, 0.0f}}),
       jacobi,
       {"jacobi preconditioner:", "row 20 ", "not positive"}},
      {"jacobi, the lowest of two",
       spoiled(scaledSystem(37), {{{30, 30}, -1.0f}, {{5, 5}, -2.0f}}),
       jacobi,
       {"row 5 ", "-2"}},
      // Rows 9 and 10 (diagonals 16 and 1) joined by 10: the block of rows
      // 8 to 15 is indefinite, its factor failing at row 10.
      {"block-jacobi, one block",
       spoiled(scaledSystem(37), {{{9, 10}, 10.0f}}),
       blocks,
       {"block-jacobi preconditioner:", "rows 8 to 15 ", "not positive definite", "at row 10"}},
      {"block-jacobi, the lowest of two",
       spoiled(scaledSystem(37), {{{26, 27}, 50.0f}, {{9, 10}, 10.0f}}),
       blocks,
       {"rows 8 to 15 "}},
      {"block-jacobi, the short last block",
       spoiled(scaledSystem(37), {{{36, 36}, -1.0f}}),
       blocks,
       {"rows 32 to 36 ", "at row 36"}},
      {"pivoted-cholesky, a zero diagonal",
       spoiled(kernelSystem(37, 1e-3f), {{{3, 3}, 0.0f}}),
       pivoted,
       {"pivoted-cholesky preconditioner:", "row 3 ", "not positive"}},
      // The first pivot is row 0 (all diagonals tie): its column meets the NaN.
      {"pivoted-cholesky, a NaN in the first column",
       spoiled(kernelSystem(37, 1e-3f), {{{5, 0}, NAN}}),
       pivoted,
       {"row 5 ", "not finite after 1 columns"}},
      {"block size 0",
       scaledSystem(37),
       settingsOf(PRECONDITIONER_BLOCK_JACOBI, 0, 1, 0.0),
       {"block size must be at least 1 (given 0)"}},
      {"rank 0",
       scaledSystem(37),
       settingsOf(PRECONDITIONER_PIVOTED_CHOLESKY, 8, 0, 0.0),
       {"rank must be at least 1 (given 0)"}},
      {"ridge NaN",
       scaledSystem(37),
       settingsOf(PRECONDITIONER_PIVOTED_CHOLESKY, 8, 4, NAN),
       {"ridge must be a finite number"}},
  };
  for (const Refusal &c : cases) {
    for (Partition partition : {MPICG_ROWS, WHOLE_BLOCKS}) {
      const std::string where = std::string(c.name) + ", " + partitionName(partition);
      const Applied got =
          applyOver(c.system, c.settings, partition, MPI_COMM_WORLD, rightHandSide(c.system.n));
      EXPECT_FALSE(got.ok) << where;
      EXPECT_EQ(got.error.find('\n'), std::string::npos) << where << ": " << got.error;
      for (const char *text : c.says)
        EXPECT_NE(got.error.find(text), std::string::npos)
            << where << ": \"" << got.error << "\" should say \"" << text << "\"";
      // Rank 0's line, on every rank.
      int length = (int)got.error.size();
      MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
      std::string root = got.error;
      root.resize((size_t)length);
      MPI_Bcast(root.data(), length, MPI_CHAR, 0, MPI_COMM_WORLD);
      EXPECT_EQ(got.error, root) << where;
    }
  }
}

// Rows that do not follow each other in rank order are refused alike.
TEST_F(PrecondMpi, RefusesRowsOutOfOrder) {
  if (worldSize() < 2) GTEST_SKIP() << "needs two processes";
  const System s = scaledSystem(12);
  Matrix *block = allocateMatrix(2, 12);
  for (int32_t i = 0; i < 2; ++i)
    std::memcpy(block->c[i], &s.a[(size_t)i * 12], 12 * sizeof(float));
  Preconditioner pc;
  std::string error;
  // Every process claims rows 0 and 1.
  EXPECT_FALSE(setUpPreconditioner(&pc, settingsOf(PRECONDITIONER_JACOBI, 8, 1, 0.0), block, 0, 12,
                                   MPI_COMM_WORLD, &error));
  EXPECT_NE(error.find("do not cover rows 0 to 11 in rank order: rank 1 holds 2 rows from row 0"),
            std::string::npos)
      << error;
  releasePreconditioner(&pc);
  freeMatrix(block);
}

} // namespace

int main(int argc, char **argv) {
  startMpiTests(argc, argv);
  const int anyFailed = agreedVerdict(RUN_ALL_TESTS());
  MPI_Finalize();
  return anyFailed;
}
