// The preconditioners under mpiexec: the same bits on every number of
// processes, each against a sequential model in double, and the refusals
// agreed on every process; each for float rows (single precision and mixed
// precision's iteration) and double rows (double precision), the double
// systems holding values no float does.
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
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "dense_cholesky.h"
#include "main.h"
#include "mpi_verdict.h"
#include "objects_double.h"
#include "preconditioner.h"
#include "same_bits.h"

namespace {

class PrecondMpi : public ::testing::Test {
 protected:
  void TearDown() override { gatherRankFailures(); }
};

// ---------------------------------------------------------------- element types
template <class T>
MPI_Datatype mpiType();
template <>
MPI_Datatype mpiType<float>() {
  return MPI_FLOAT;
}
template <>
MPI_Datatype mpiType<double>() {
  return MPI_DOUBLE;
}
// The bits of T's significand with the hidden one: its rounding is 2^-BITS
// of a value.
template <class T>
constexpr int SIGNIFICAND_BITS = std::numeric_limits<T>::digits;

// ---------------------------------------------------------------- systems
// A system held whole on every rank, row-major.
template <class T>
struct SystemOf {
  int32_t n;
  std::vector<T> a;
  T &at(int32_t i, int32_t j) { return a[(size_t)i * n + j]; }
  T at(int32_t i, int32_t j) const { return a[(size_t)i * n + j]; }
};
using System = SystemOf<float>;

// D C D with C_ij = 0.5^|i-j| (positive definite) and a diagonal D that
// varies from row to row, so that Jacobi and the blocks have work to do:
// D_ii = 1 + 0.75 (i mod 5) in float (the refusals below count on its
// diagonals), 1 + 0.7 (i mod 5) in double, whose products no float holds.
template <class T = float>
SystemOf<T> scaledSystem(int32_t n) {
  SystemOf<T> s{n, std::vector<T>((size_t)n * n)};
  const double step = std::is_same_v<T, float> ? 0.75 : 0.7;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) {
      const double di = 1.0 + step * (i % 5), dj = 1.0 + step * (j % 5);
      s.at(i, j) = T(di * dj * std::pow(0.5, std::abs(i - j)));
    }
  return s;
}

// A Gaussian kernel of points in the unit square plus ridge I: every
// diagonal element is the same, so the first pivot is a tie of all rows.
template <class T = float>
SystemOf<T> kernelSystem(int32_t n, double ridge) {
  std::vector<double> x((size_t)n), y((size_t)n);
  for (int32_t i = 0; i < n; ++i) {
    x[(size_t)i] = std::fmod(0.6180339887 * (i + 1), 1.0);
    y[(size_t)i] = std::fmod(0.4142135624 * (i + 1) * (i + 1), 1.0);
  }
  SystemOf<T> s{n, std::vector<T>((size_t)n * n)};
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) {
      const double dx = x[(size_t)i] - x[(size_t)j], dy = y[(size_t)i] - y[(size_t)j];
      s.at(i, j) = T(std::exp(-(dx * dx + dy * dy) / (2.0 * 0.3 * 0.3)));
    }
  for (int32_t i = 0; i < n; ++i) s.at(i, i) = s.at(i, i) + T(ridge);
  return s;
}

template <class T = float>
std::vector<T> rightHandSide(int32_t n) {
  std::vector<T> r((size_t)n);
  for (int32_t i = 0; i < n; ++i) r[(size_t)i] = T(std::sin(0.7 * i) + 0.1 * (i % 3) + 0.05);
  return r;
}

PreconditionerSettings settingsOf(PreconditionerKind kind, int32_t block_size, int32_t rank,
                                  double ridge) {
  return PreconditionerSettings{kind, block_size, rank, ridge};
}

// ---------------------------------------------------------------- one run
enum Partition { MPICG_ROWS, WHOLE_BLOCKS };
const char *partitionName(Partition p) { return p == MPICG_ROWS ? "mpicg's rows" : "whole blocks"; }

// What the set-up is given of each row: the whole row, or only the part
// from its diagonal on (one triangle stored), the rest of the block then
// not a number so that a read of it shows.
enum Storage { FULL_ROWS, UPPER_ROWS };
const char *storageName(Storage s) { return s == FULL_ROWS ? "full rows" : "upper rows"; }

// What a set-up and one application over a communicator give, gathered
// whole on every member.
template <class T>
struct Applied {
  bool ok = false;
  std::string error;
  std::vector<T> z;          // n elements
  std::vector<T> z_in_place; // z from r's own storage
  int32_t rank_used = 0;
  double ridge = 0.0;
  std::vector<int32_t> pivots;
  std::string description;
  std::vector<T> L; // n x rank_used, row-major
};

template <class T>
Applied<T> applyOver(const SystemOf<T> &s, const PreconditionerSettings &settings,
                     Partition partition, MPI_Comm comm, const std::vector<T> &r,
                     Storage storage = FULL_ROWS) {
  int rank = 0, size = 0;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);
  std::vector<int32_t> counts((size_t)size), firsts((size_t)size);
  if (partition == MPICG_ROWS)
    computeRowPartition(s.n, size, counts.data(), firsts.data());
  else
    computeBlockRowPartition(s.n, size, settings.block_size, counts.data(), firsts.data());
  const int32_t first = firsts[(size_t)rank], m = counts[(size_t)rank];
  MatrixOf<T> *block = allocateMatrixOf<T>(m, s.n);
  for (int32_t i = 0; i < m; ++i)
    std::memcpy(block->c[i], &s.a[(size_t)(first + i) * s.n], (size_t)s.n * sizeof(T));

  Applied<T> out;
  PreconditionerOf<T> pc;
  if (storage == FULL_ROWS) {
    out.ok = setUpPreconditioner(&pc, settings, block, first, s.n, comm, &out.error);
  } else {
    std::vector<const T *> upper((size_t)m);
    for (int32_t i = 0; i < m; ++i) {
      std::fill(block->c[i], block->c[i] + first + i, std::numeric_limits<T>::quiet_NaN());
      upper[(size_t)i] = block->c[i] + first + i;
    }
    out.ok = setUpPreconditionerOnUpperRows(&pc, settings, upper.data(), first, m, s.n, comm,
                                            &out.error);
  }
  if (out.ok) {
    VectorOf<T> *rv = allocateVectorOf<T>(m);
    VectorOf<T> *zv = allocateVectorOf<T>(m);
    std::copy(r.begin() + first, r.begin() + first + m, rv->c);
    applyPreconditioner(zv, rv, &pc, comm);
    out.z.resize((size_t)s.n);
    MPI_Allgatherv(zv->c, m, mpiType<T>(), out.z.data(), counts.data(), firsts.data(), mpiType<T>(),
                   comm);
    applyPreconditioner(rv, rv, &pc, comm); // in place
    out.z_in_place.resize((size_t)s.n);
    MPI_Allgatherv(rv->c, m, mpiType<T>(), out.z_in_place.data(), counts.data(), firsts.data(),
                   mpiType<T>(), comm);
    freeVector(rv);
    freeVector(zv);
    out.rank_used = pc.rank_used;
    out.ridge = pc.ridge;
    out.pivots = pc.pivots;
    out.description = preconditionerDescription(&pc);
    // L column by column from every process, then row-major.
    const int32_t k = pc.rank_used;
    std::vector<T> column((size_t)s.n);
    out.L.resize((size_t)s.n * k);
    for (int32_t a = 0; a < k; ++a) {
      MPI_Allgatherv(pc.columns.data() + (size_t)a * m, m, mpiType<T>(), column.data(),
                     counts.data(), firsts.data(), mpiType<T>(), comm);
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
template <class T>
int32_t firstDifference(const std::vector<T> &u, const std::vector<T> &v) {
  if (u.size() != v.size()) return 0;
  for (size_t i = 0; i < u.size(); ++i)
    if (!sameBits(u[i], v[i])) return (int32_t)i;
  return -1;
}

template <class T>
struct Case {
  const char *name;
  SystemOf<T> system;
  PreconditionerSettings settings;
};

template <class T>
std::vector<Case<T>> everyKind() {
  return {
      {"none", scaledSystem<T>(37), settingsOf(PRECONDITIONER_NONE, 8, 1, 0.0)},
      {"jacobi", scaledSystem<T>(37), settingsOf(PRECONDITIONER_JACOBI, 8, 1, 0.0)},
      {"block-jacobi B=8", scaledSystem<T>(37), settingsOf(PRECONDITIONER_BLOCK_JACOBI, 8, 1, 0.0)},
      // At 7 processes of 5 or 6 rows a block of 16 spans three of them.
      {"block-jacobi B=16", scaledSystem<T>(37),
       settingsOf(PRECONDITIONER_BLOCK_JACOBI, 16, 1, 0.0)},
      {"block-jacobi B=40 n=150", scaledSystem<T>(150),
       settingsOf(PRECONDITIONER_BLOCK_JACOBI, 40, 1, 0.0)},
      {"pivoted-cholesky K=12, ridge chosen", kernelSystem<T>(37, 1e-3),
       settingsOf(PRECONDITIONER_PIVOTED_CHOLESKY, 8, 12, 0.0)},
      {"pivoted-cholesky K=12, ridge 0.01", kernelSystem<T>(37, 1e-3),
       settingsOf(PRECONDITIONER_PIVOTED_CHOLESKY, 8, 12, 0.01)},
      {"pivoted-cholesky K=30 n=150", kernelSystem<T>(150, 1e-2),
       settingsOf(PRECONDITIONER_PIVOTED_CHOLESKY, 8, 30, 0.0)},
  };
}

template <class T>
const char *typeName() {
  return sizeof(T) == sizeof(float) ? "float" : "double";
}

// ---------------------------------------------------------------- same bits
template <class T>
void expectSameBitsOnEveryNumberOfProcesses() {
  for (const Case<T> &c : everyKind<T>()) {
    const std::vector<T> r = rightHandSide<T>(c.system.n);
    const Applied<T> alone = applyOver(c.system, c.settings, WHOLE_BLOCKS, MPI_COMM_SELF, r);
    EXPECT_TRUE(alone.ok) << c.name << ": " << alone.error;
    if (!alone.ok) continue;
    for (int q = 1; q <= worldSize(); ++q) {
      MPI_Comm comm = firstRanks(q);
      if (comm == MPI_COMM_NULL) continue;
      for (Partition partition : {MPICG_ROWS, WHOLE_BLOCKS})
        for (Storage storage : {FULL_ROWS, UPPER_ROWS}) {
          const Applied<T> got = applyOver(c.system, c.settings, partition, comm, r, storage);
          const std::string where = std::string(typeName<T>()) + " " + c.name + " on " +
                                    std::to_string(q) + " processes, " + partitionName(partition) +
                                    ", " + storageName(storage);
          if (storage == UPPER_ROWS && c.settings.kind == PRECONDITIONER_PIVOTED_CHOLESKY) {
            // It reads rows whole: refused alike on every process.
            EXPECT_FALSE(got.ok) << where;
            EXPECT_NE(got.error.find("pivoted-cholesky preconditioner: it reads A's rows whole"),
                      std::string::npos)
                << where << ": " << got.error;
            continue;
          }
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

TEST_F(PrecondMpi, SameBitsOnEveryNumberOfProcesses) {
  expectSameBitsOnEveryNumberOfProcesses<float>();
  expectSameBitsOnEveryNumberOfProcesses<double>();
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

// |z_i - model_i| within T's rounding of model_i plus `slack` times the
// largest |model_i|; the first element outside, or -1.
template <class T>
int32_t firstOutside(const std::vector<T> &z, const std::vector<double> &model, double slack) {
  double largest = 0.0;
  for (double v : model) largest = std::max(largest, std::fabs(v));
  for (size_t i = 0; i < model.size(); ++i) {
    const double bound =
        std::ldexp(std::fabs(model[i]), -SIGNIFICAND_BITS<T>) * 1.000001 + slack * largest;
    if (!(std::fabs(double(z[i]) - model[i]) <= bound)) return (int32_t)i;
  }
  return -1;
}

// In float the quotient in double rounded to float is the correctly rounded
// float quotient; in double the division itself.
template <class T>
void expectJacobiQuotient() {
  const SystemOf<T> s = scaledSystem<T>(37);
  const std::vector<T> r = rightHandSide<T>(s.n);
  for (Partition partition : {MPICG_ROWS, WHOLE_BLOCKS}) {
    const Applied<T> got =
        applyOver(s, settingsOf(PRECONDITIONER_JACOBI, 8, 1, 0.0), partition, MPI_COMM_WORLD, r);
    EXPECT_TRUE(got.ok) << got.error;
    if (!got.ok) continue;
    for (int32_t i = 0; i < s.n; ++i)
      EXPECT_TRUE(sameBits(got.z[(size_t)i], T(double(r[(size_t)i]) / double(s.at(i, i)))))
          << typeName<T>() << ", row " << i;
  }
}

TEST_F(PrecondMpi, JacobiIsTheCorrectlyRoundedQuotient) {
  expectJacobiQuotient<float>();
  expectJacobiQuotient<double>();
}

// Each diagonal block solved on its own in double by elimination: z within
// T's rounding of it (in double, within double's: no float rounding left).
template <class T>
void expectBlockJacobiSolvesEachBlock() {
  for (int32_t B : {1, 8, 16, 37, 64}) {
    const SystemOf<T> s = scaledSystem<T>(37);
    const std::vector<T> r = rightHandSide<T>(s.n);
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
      const Applied<T> got = applyOver(s, settingsOf(PRECONDITIONER_BLOCK_JACOBI, B, 1, 0.0),
                                       partition, MPI_COMM_WORLD, r);
      EXPECT_TRUE(got.ok) << got.error;
      if (!got.ok) continue;
      EXPECT_EQ(firstOutside(got.z, model, 1e-14), -1)
          << typeName<T>() << ", B = " << B << ", " << partitionName(partition);
    }
  }
}

TEST_F(PrecondMpi, BlockJacobiSolvesEachBlock) {
  expectBlockJacobiSolvesEachBlock<float>();
  expectBlockJacobiSolvesEachBlock<double>();
}

// The pivoted Cholesky factor of the model, in double, by the rule of the
// library (largest remaining diagonal, first row on ties): its pivots, its
// columns, its last remaining diagonal.
struct ModelFactor {
  std::vector<int32_t> pivots;
  std::vector<double> L; // n x K row-major (only the first pivots.size() columns formed)
  double remaining;
};

template <class T>
ModelFactor modelPivotedCholesky(const SystemOf<T> &s, int32_t K) {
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

// The library's pivots and rank are the model's, its L of T is the model's
// L rounded (within the rounding of a different order of sums), its chosen
// ridge the model's last remaining diagonal, and z = M^-1 r for
// M = L Lᵀ + ridge I made of the library's own L, solved densely: within
// T's rounding and, beyond it, what the Woodbury form in double loses
// (`slack`, about first pivot / ridge times double's rounding).
template <class T>
void expectPivotedCholeskyModel(double slack) {
  struct PivotedCase {
    const char *name;
    SystemOf<T> system;
    int32_t rank;
    double ridge;
  };
  const PivotedCase cases[] = {
      {"kernel n=37 K=12, ridge chosen", kernelSystem<T>(37, 1e-3), 12, 0.0},
      {"kernel n=37 K=12, ridge 0.01", kernelSystem<T>(37, 1e-3), 12, 0.01},
      {"kernel n=60 K=20, ridge 0.05", kernelSystem<T>(60, 1e-3), 20, 0.05},
      {"kernel n=150 K=30, ridge chosen", kernelSystem<T>(150, 1e-2), 30, 0.0},
  };
  for (const PivotedCase &c : cases) {
    const int32_t n = c.system.n;
    const std::vector<T> r = rightHandSide<T>(n);
    const ModelFactor model = modelPivotedCholesky(c.system, c.rank);
    const int32_t k = (int32_t)model.pivots.size();
    for (Partition partition : {MPICG_ROWS, WHOLE_BLOCKS}) {
      const std::string where =
          std::string(typeName<T>()) + " " + c.name + ", " + partitionName(partition);
      const Applied<T> got =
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
                    std::ldexp(std::fabs(m), -SIGNIFICAND_BITS<T>) * 1.000001 + 1e-12 * largest)
              << where << ": L(" << i << ", " << a << ")";
        }
      const double ridge = c.ridge > 0.0 ? c.ridge : model.remaining;
      EXPECT_NEAR(got.ridge, ridge, 1e-10 * ridge) << where;
      // M from the library's L, in double.
      std::vector<double> M((size_t)n * n, 0.0);
      for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) {
          double v = i == j ? got.ridge : 0.0;
          for (int32_t a = 0; a < k; ++a)
            v += double(got.L[(size_t)i * k + a]) * double(got.L[(size_t)j * k + a]);
          M[(size_t)i * n + j] = v;
        }
      const std::vector<double> zm = denseSolve(M, std::vector<double>(r.begin(), r.end()), n);
      EXPECT_EQ(firstOutside(got.z, zm, slack), -1) << where;
    }
  }
}

TEST_F(PrecondMpi, PivotedCholeskyIsTheModelsWoodbury) {
  expectPivotedCholeskyModel<float>(1e-9);
  expectPivotedCholeskyModel<double>(1e-12);
}

// Stopping early: a diagonal A with three elements well above the others
// gives three columns of the six asked, the chosen ridge the floor (the
// rest, 1e-9, lies below it), and M = diag(d_p + ridge on the pivots, ridge
// elsewhere). A rank above n gives n columns. The same stop in double.
template <class T>
void expectPivotedCholeskyStop() {
  SystemOf<T> s{10, std::vector<T>(100, T(0))};
  for (int32_t i = 0; i < 10; ++i) s.at(i, i) = T(1e-9);
  s.at(7, 7) = T(4);
  s.at(2, 2) = T(3);
  s.at(9, 9) = T(2);
  const std::vector<T> r = rightHandSide<T>(10);
  for (Partition partition : {MPICG_ROWS, WHOLE_BLOCKS}) {
    const Applied<T> got = applyOver(s, settingsOf(PRECONDITIONER_PIVOTED_CHOLESKY, 8, 6, 0.0),
                                     partition, MPI_COMM_WORLD, r);
    EXPECT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.pivots, (std::vector<int32_t>{7, 2, 9}));
    EXPECT_EQ(got.description, "pivoted-cholesky (rank 3 of 6, ridge 4.76837e-07 chosen)");
    if (!got.ok) continue;
    EXPECT_EQ(got.ridge, 4.0 * PIVOTED_CHOLESKY_STOP_RATIO);
    // On a pivot l = sqrt(d_p) rounded to T, and M_pp = l^2 + ridge.
    std::vector<double> model(10);
    for (int32_t i = 0; i < 10; ++i) {
      const bool pivot = i == 7 || i == 2 || i == 9;
      const double l = pivot ? double(T(std::sqrt(double(s.at(i, i))))) : 0.0;
      model[(size_t)i] = double(r[(size_t)i]) / (l * l + got.ridge);
    }
    EXPECT_EQ(firstOutside(got.z, model, 1e-14), -1)
        << typeName<T>() << ", " << partitionName(partition);
  }
  const SystemOf<T> small = scaledSystem<T>(5);
  const Applied<T> all = applyOver(small, settingsOf(PRECONDITIONER_PIVOTED_CHOLESKY, 8, 10, 0.0),
                                   WHOLE_BLOCKS, MPI_COMM_WORLD, rightHandSide<T>(5));
  EXPECT_TRUE(all.ok) << all.error;
  EXPECT_EQ(all.rank_used, 5);
}

TEST_F(PrecondMpi, PivotedCholeskyStopsWhenLittleRemains) {
  expectPivotedCholeskyStop<float>();
  expectPivotedCholeskyStop<double>();
}

// ---------------------------------------------------------------- refusals
// Every process refuses with the same one line, naming the lowest fault, in
// float and in double.
template <class T>
void expectRefusals() {
  struct Refusal {
    const char *name;
    SystemOf<T> system;
    PreconditionerSettings settings;
    std::vector<const char *> says;
  };
  auto spoiled = [](SystemOf<T> s,
                    std::vector<std::pair<std::pair<int32_t, int32_t>, double>> changes) {
    for (auto [where, value] : changes) {
      s.at(where.first, where.second) = T(value);
      s.at(where.second, where.first) = T(value);
    }
    return s;
  };
  const PreconditionerSettings jacobi = settingsOf(PRECONDITIONER_JACOBI, 8, 1, 0.0);
  const PreconditionerSettings blocks = settingsOf(PRECONDITIONER_BLOCK_JACOBI, 8, 1, 0.0);
  const PreconditionerSettings pivoted = settingsOf(PRECONDITIONER_PIVOTED_CHOLESKY, 8, 12, 0.0);
  const Refusal cases[] = {
      {"jacobi, a zero diagonal",
       spoiled(scaledSystem<T>(37), {{{20, 20}, 0.0}}),
       jacobi,
       {"jacobi preconditioner:", "row 20 ", "not positive"}},
      {"jacobi, the lowest of two",
       spoiled(scaledSystem<T>(37), {{{30, 30}, -1.0}, {{5, 5}, -2.0}}),
       jacobi,
       {"row 5 ", "-2"}},
      // Rows 9 and 10 (diagonals 16 and 1) joined by 10: the block of rows
      // 8 to 15 is indefinite, its factor failing at row 10.
      {"block-jacobi, one block",
       spoiled(scaledSystem<T>(37), {{{9, 10}, 10.0}}),
       blocks,
       {"block-jacobi preconditioner:", "rows 8 to 15 ", "not positive definite", "at row 10"}},
      {"block-jacobi, the lowest of two",
       spoiled(scaledSystem<T>(37), {{{26, 27}, 50.0}, {{9, 10}, 10.0}}),
       blocks,
       {"rows 8 to 15 "}},
      {"block-jacobi, the short last block",
       spoiled(scaledSystem<T>(37), {{{36, 36}, -1.0}}),
       blocks,
       {"rows 32 to 36 ", "at row 36"}},
      {"pivoted-cholesky, a zero diagonal",
       spoiled(kernelSystem<T>(37, 1e-3), {{{3, 3}, 0.0}}),
       pivoted,
       {"pivoted-cholesky preconditioner:", "row 3 ", "not positive"}},
      // The first pivot is row 0 (all diagonals tie): its column meets the NaN.
      {"pivoted-cholesky, a NaN in the first column",
       spoiled(kernelSystem<T>(37, 1e-3), {{{5, 0}, NAN}}),
       pivoted,
       {"row 5 ", "not finite after 1 columns"}},
      {"block size 0",
       scaledSystem<T>(37),
       settingsOf(PRECONDITIONER_BLOCK_JACOBI, 0, 1, 0.0),
       {"block size must be at least 1 (given 0)"}},
      {"rank 0",
       scaledSystem<T>(37),
       settingsOf(PRECONDITIONER_PIVOTED_CHOLESKY, 8, 0, 0.0),
       {"rank must be at least 1 (given 0)"}},
      {"ridge NaN",
       scaledSystem<T>(37),
       settingsOf(PRECONDITIONER_PIVOTED_CHOLESKY, 8, 4, NAN),
       {"ridge must be a finite number"}},
  };
  for (const Refusal &c : cases) {
    for (Partition partition : {MPICG_ROWS, WHOLE_BLOCKS}) {
      const std::string where =
          std::string(typeName<T>()) + " " + c.name + ", " + partitionName(partition);
      const Applied<T> got =
          applyOver(c.system, c.settings, partition, MPI_COMM_WORLD, rightHandSide<T>(c.system.n));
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

TEST_F(PrecondMpi, RefusalsAreTheSameLineOnEveryProcess) {
  expectRefusals<float>();
  expectRefusals<double>();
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
