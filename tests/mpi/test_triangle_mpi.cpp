// Triangle storage under mpiexec: each process's drawn triangle is the upper
// part of its full rows bit for bit, and the distributed product is, bit for
// bit, the arithmetic docs/storage.md states for the process count: every
// block's triangle product, the mirrored sums added to each row in rank
// order. This process recomputes all blocks of the partition alone and
// compares: the bits depend on the process count only, not on the MPI or
// the timing. The same for the triangle of doubles (double precision),
// drawn as the floats widened. The true residual in double against the full
// rows.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "drawn_system.h"
#include "main.h"
#include "mpi_verdict.h"
#include "same_bits.h"
#include "triangle_partition.h"
#include "triangle_product.h"

namespace {

class TriangleMpi : public ::testing::Test {
 protected:
  void TearDown() override { gatherRankFailures(); }
};

// A run of triangle storage on the drawn system of (n, seed).
void setUpTriangle(::Run *run, int32_t n, uint32_t seed,
                   TriangleExchange exchange = EXCHANGE_ALLTOALL) {
  setUpRun(run, n, false, seed, MPI_COMM_WORLD);
  computeTrianglePartition(n, run->nbProc, run->nb_line_for_proc, run->first_line_for_proc);
  run->nb_line_proc_in_use = run->nb_line_for_proc[run->rank];
  run->b = allocateVector(run->nb_line_proc_in_use);
  run->triangle = new TriangleRun;
  setUpTriangleRun(run->triangle, n, run->rank, run->nbProc, run->nb_line_for_proc,
                   run->first_line_for_proc, exchange);
  drawTriangleRows(&run->triangle->block, run->b, seed);
}

const int32_t SIZES[] = {1, 7, 64, 203, 1000};

} // namespace

TEST_F(TriangleMpi, DrawnTriangleIsTheUpperPartOfTheFullRows) {
  for (int32_t n : SIZES) {
    ::Run run;
    setUpTriangle(&run, n, 99);
    const TriangleBlock &t = run.triangle->block;
    Matrix *rows = allocateMatrix(t.rows, n);
    Vector *b = allocateVector(t.rows);
    drawSystemRows(rows, b, n, t.first, 99);
    for (int32_t k = 0; k < t.rows; ++k) {
      EXPECT_TRUE(sameBits(run.b->c[k], b->c[k])) << "n " << n << " b[" << t.first + k << "]";
      for (int32_t j = t.first + k; j < n; ++j)
        if (!sameBits(triangleRow(&t, k)[j - t.first - k], rows->c[k][j])) {
          ADD_FAILURE() << "n " << n << ": A(" << t.first + k << ", " << j << ") differs";
          break;
        }
    }
    freeVector(b);
    freeMatrix(rows);
    releaseRun(&run);
  }
}

// The triangle of doubles of the drawn system (n, seed), and its exchange.
void setUpTriangleD(const ::Run &run, TriangleRunD *t, VectorD *b, int32_t n, uint32_t seed,
                    TriangleExchange exchange) {
  setUpTriangleRun(t, n, run.rank, run.nbProc, run.nb_line_for_proc, run.first_line_for_proc,
                   exchange);
  drawTriangleRows(&t->block, b, seed);
}

// The product of the run's triangle, in floats (the run's own) or doubles.
void productOf(Vector *Ax, const Vector *x, ::Run *run, TriangleRun *) { blockProduct(Ax, x, run); }
void productOf(VectorD *Ax, const VectorD *x, ::Run *run, TriangleRunD *t) {
  triangleBlockProduct(Ax, x, t, run->comm);
}

// Either exchange that keeps the program's order (the all-to-all and the
// point-to-point messages), for floats and doubles: every block drawn and
// multiplied here, its sums added to this process's rows in rank order.
template <class T>
void checkStatedSum(TriangleExchange exchange, int32_t n) {
  ::Run run;
  setUpTriangle(&run, n, 5, exchange);
  TriangleRunD wide;
  VectorD *bWide = allocateVectorD(run.nb_line_proc_in_use);
  if constexpr (sizeof(T) == 8) setUpTriangleD(run, &wide, bWide, n, 5, exchange);
  Vector *x32 = allocateVector(n);
  seedRandom(17);
  initProbVector(x32, 100);
  VectorOf<T> *x = allocateVectorOf<T>(n);
  for (int32_t j = 0; j < n; ++j) x->c[j] = T(x32->c[j]) * (T(1) + T(j % 7) / T(3));
  VectorOf<T> *Ax = allocateVectorOf<T>(run.nb_line_proc_in_use + 1);
  TriangleRunOf<T> *own = nullptr;
  if constexpr (sizeof(T) == 8) own = &wide;
  productOf(Ax, x, &run, own);
  std::vector<std::vector<T>> parts;
  for (int32_t q = 0; q < run.nbProc; ++q) {
    TriangleBlockOf<T> block;
    const int32_t f = run.first_line_for_proc[q];
    allocateTriangleBlock(&block, n, f, run.nb_line_for_proc[q]);
    VectorOf<T> *b = allocateVectorOf<T>(block.rows + 1);
    drawTriangleRows(&block, b, 5);
    VectorOf<T> *part = allocateVectorOf<T>(n - f);
    prod_triangle_vec_p_ref(part, &block, x);
    parts.emplace_back(part->c, part->c + part->size);
    freeVector(part);
    freeVector(b);
  }
  const int32_t me = run.rank;
  const int32_t f = run.first_line_for_proc[me];
  for (int32_t k = 0; k < run.nb_line_proc_in_use; ++k) {
    const int32_t i = f + k;
    T y = parts[static_cast<std::size_t>(me)][static_cast<std::size_t>(k)];
    for (int32_t p = 0; p < me; ++p)
      y = y + parts[static_cast<std::size_t>(p)]
                   [static_cast<std::size_t>(i - run.first_line_for_proc[p])];
    if (!sameBits(Ax->c[k], y)) {
      ADD_FAILURE() << sizeof(T) * 8 << "-bit, exchange " << exchange << ", n " << n << " on "
                    << run.nbProc << ": row " << i << " is " << Ax->c[k] << ", the stated sum "
                    << y;
      break;
    }
  }
  freeVector(Ax);
  freeVector(x);
  freeVector(x32);
  freeVector(bWide);
  releaseRun(&run);
}

TEST_F(TriangleMpi, ProductIsTheStatedSumOfTheBlocksInRankOrder) {
  for (TriangleExchange exchange : {EXCHANGE_ALLTOALL, EXCHANGE_POINT_TO_POINT})
    for (int32_t n : SIZES) {
      checkStatedSum<float>(exchange, n);
      checkStatedSum<double>(exchange, n);
    }
}

// k vectors at once: every column the bits of the single distributed
// product of that vector, with one all-to-all for all of them.
TEST_F(TriangleMpi, ProductOfKVectorsGivesEachColumnItsSingleProduct) {
  for (int32_t n : SIZES)
    for (int32_t count : {2, 5, 16}) {
      ::Run run;
      setUpTriangle(&run, n, 6);
      const int32_t m = run.nb_line_proc_in_use;
      seedRandom(40 + uint32_t(count));
      std::vector<Vector *> xs;
      std::vector<float> X(std::size_t(n) * count), Y(std::size_t(m) * count + 1);
      for (int32_t c = 0; c < count; ++c) {
        xs.push_back(allocateVector(n));
        initProbVector(xs.back(), 100);
        for (int32_t j = 0; j < n; ++j) X[std::size_t(j) * count + c] = xs.back()->c[j];
      }
      triangleBlockProductColumns(Y.data(), X.data(), count, run.triangle, run.comm);
      Vector *single = allocateVector(m + 1);
      for (int32_t c = 0; c < count; ++c) {
        blockProduct(single, xs[std::size_t(c)], &run);
        for (int32_t i = 0; i < m; ++i)
          if (!sameBits(Y[std::size_t(i) * count + c], single->c[i])) {
            ADD_FAILURE() << "n " << n << ", " << count << " vectors on " << run.nbProc
                          << ": column " << c << " row " << run.first_line_for_proc[run.rank] + i;
            break;
          }
      }
      freeVector(single);
      for (Vector *v : xs) freeVector(v);
      releaseRun(&run);
    }
}

// The triangle of doubles holds the floats of the drawn triangle, widened.
TEST_F(TriangleMpi, DrawnDoubleTriangleIsTheFloatOneWidened) {
  for (int32_t n : SIZES) {
    ::Run run;
    setUpTriangle(&run, n, 99);
    TriangleRunD wide;
    VectorD *b = allocateVectorD(run.nb_line_proc_in_use);
    setUpTriangleD(run, &wide, b, n, 99, EXCHANGE_ALLTOALL);
    const TriangleBlock &t = run.triangle->block;
    for (int32_t k = 0; k < t.rows; ++k) {
      EXPECT_TRUE(sameBits(b->c[k], double(run.b->c[k]))) << "n " << n;
      for (int32_t j = t.first + k; j < n; ++j)
        if (!sameBits(triangleAt(&wide.block, t.first + k, j),
                      double(triangleAt(&t, t.first + k, j)))) {
          ADD_FAILURE() << "n " << n << ": A(" << t.first + k << ", " << j << ") differs";
          break;
        }
    }
    freeVector(b);
    releaseRun(&run);
  }
}

// The residual in double against each row's product from the full rows in
// double: both are within n 2^-52 sum |a x| of the exact one, and the float
// of each lies within a rounding of it.
TEST_F(TriangleMpi, ResidualInDoubleIsTheNearestFloatUpToTheDoubleSums) {
  for (int32_t n : SIZES) {
    ::Run run;
    setUpTriangle(&run, n, 8);
    const TriangleBlock &t = run.triangle->block;
    Vector *x = allocateVector(n);
    seedRandom(3);
    initProbVector(x, 1);
    Vector *r = allocateVector(t.rows + 1);
    triangleResidualInDouble(r, run.b, x, run.triangle, run.comm);
    Matrix *rows = allocateMatrix(t.rows, n);
    Vector *b = allocateVector(t.rows + 1);
    drawSystemRows(rows, b, n, t.first, 8);
    for (int32_t k = 0; k < t.rows; ++k) {
      double y = 0.0, magnitude = 0.0;
      for (int32_t j = 0; j < n; ++j) {
        y += double(rows->c[k][j]) * double(x->c[j]);
        magnitude += std::fabs(double(rows->c[k][j]) * double(x->c[j]));
      }
      const double exact = double(b->c[k]) - y;
      const double slack = 2.0 * n * std::ldexp(magnitude, -52) + std::ldexp(std::fabs(exact), -23);
      if (std::fabs(double(r->c[k]) - exact) > slack) {
        ADD_FAILURE() << "n " << n << ": row " << t.first + k << " residual " << r->c[k]
                      << ", from the full rows " << exact;
        break;
      }
    }
    freeVector(b);
    freeMatrix(rows);
    freeVector(r);
    freeVector(x);
    releaseRun(&run);
  }
}

int main(int argc, char **argv) {
  startMpiTests(argc, argv);
  const int anyFailed = agreedVerdict(RUN_ALL_TESTS());
  flushOutput();
  MPI_Finalize();
  return anyFailed;
}
