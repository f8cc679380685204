// block_residual: the plain loop and the AVX2+FMA form of the k-column true
// residual.
//
// The fast form holds four rows' sums for three columns in twelve registers
// (a register the four running sums of one row and one column), takes A in
// panels of PANEL_ROWS rows and TILE_COLUMNS columns, so that a panel's tile
// of A and the columns' tile of x stay in the first caches while every
// column passes over them, and keeps each row's sums in memory between
// tiles. Every sum still takes its terms in increasing j.
#include "block_residual.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "kernel_path.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define MPICG_X86_BLOCK_RESIDUAL 1
#else
#define MPICG_X86_BLOCK_RESIDUAL 0
#endif

namespace {

// x column by column in double: column c at xd[c * n]. Exact.
std::vector<double> columnsInDouble(const VectorBlock *x) {
  const int64_t n = x->size, k = x->count;
  std::vector<double> xd(static_cast<size_t>(n * k));
  for (int64_t j = 0; j < n; ++j)
    for (int64_t c = 0; c < k; ++c) xd[static_cast<size_t>(c * n + j)] = double(x->c[j * k + c]);
  return xd;
}

// The four sums of one row and one column carried on from s (s[0 .. 3]) over
// the groups g0 .. g1-1 of four columns.
void fourSumsPlain(const float *row, const double *xs, int64_t g0, int64_t g1, double *s) {
  double s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
  for (int64_t g = g0; g < g1; ++g) {
    const int64_t j = 4 * g;
    s0 += double(row[j]) * xs[j];
    s1 += double(row[j + 1]) * xs[j + 1];
    s2 += double(row[j + 2]) * xs[j + 2];
    s3 += double(row[j + 3]) * xs[j + 3];
  }
  s[0] = s0;
  s[1] = s1;
  s[2] = s2;
  s[3] = s3;
}

// The columns past the last whole group, then the result: sums s of row i's
// column c.
float finishRow(const float *row, const double *xs, int64_t n, double *s, float b) {
  for (int64_t j = n / 4 * 4; j < n; ++j) s[j % 4] += double(row[j]) * xs[j];
  return float(double(b) - ((s[0] + s[1]) + (s[2] + s[3])));
}

#if MPICG_X86_BLOCK_RESIDUAL
#define AVX2_FMA __attribute__((target("avx2,fma")))

constexpr int32_t PANEL_ROWS = 32;
constexpr int64_t TILE_GROUPS = 128; // 512 columns of A: 2 KiB of each row, 4 KiB of each x
constexpr int ROWS = 4;              // rows of a register block
constexpr int COLUMNS = 3;           // columns of x of a register block

// Groups g0 .. g1-1 of rows row[0 .. R-1] for columns xs[0 .. C-1] (each a
// column of x in double), sums at sums[r][c] (four doubles each, carried on).
template <int R, int C>
AVX2_FMA void groupSums(const float *const *row, const double *const *xs, int64_t g0, int64_t g1,
                        double *const *sums) {
  __m256d acc[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) acc[r][c] = _mm256_loadu_pd(sums[r * C + c]);
  for (int64_t g = g0; g < g1; ++g) {
    __m256d a[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) a[r] = _mm256_cvtps_pd(_mm_loadu_ps(row[r] + 4 * g));
#pragma GCC unroll 3
    for (int c = 0; c < C; ++c) {
      const __m256d v = _mm256_loadu_pd(xs[c] + 4 * g);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) acc[r][c] = _mm256_fmadd_pd(a[r], v, acc[r][c]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) _mm256_storeu_pd(sums[r * C + c], acc[r][c]);
}

// One panel of `count` rows (from `first`): sums[(i * k + c) * 4 ..] for its
// row i and column c, every tile for every column, whole groups only.
AVX2_FMA void panelSums(const Matrix *A, int32_t first, int32_t count, const double *xd,
                        int64_t n, int32_t k, double *sums) {
  const int64_t groups = n / 4;
  for (int64_t t = 0; t < groups; t += TILE_GROUPS) {
    const int64_t end = t + TILE_GROUPS < groups ? t + TILE_GROUPS : groups;
    for (int32_t c0 = 0; c0 < k; c0 += COLUMNS) {
      const int32_t columns = k - c0 < COLUMNS ? k - c0 : COLUMNS;
      const double *xs[COLUMNS];
      for (int32_t c = 0; c < columns; ++c) xs[c] = xd + (c0 + c) * n;
      for (int32_t i = 0; i < count; i += ROWS) {
        const int32_t rows = count - i < ROWS ? count - i : ROWS;
        const float *row[ROWS];
        double *at[ROWS * COLUMNS];
        for (int32_t r = 0; r < rows; ++r) {
          row[r] = A->c[first + i + r];
          for (int32_t c = 0; c < columns; ++c)
            at[r * columns + c] = sums + (int64_t(i + r) * k + c0 + c) * 4;
        }
        if (rows == ROWS && columns == COLUMNS) {
          groupSums<ROWS, COLUMNS>(row, xs, t, end, at);
          continue;
        }
        // The panel's last rows or columns, one sum at a time.
        for (int32_t r = 0; r < rows; ++r)
          for (int32_t c = 0; c < columns; ++c) groupSums<1, 1>(row + r, xs + c, t, end, at + r * columns + c);
      }
    }
  }
}

void residualsAvx2(Vector *const *r, const Vector *const *b, const Matrix *A,
                   const VectorBlock *x, int32_t rows) {
  const int64_t n = x->size;
  const int32_t k = x->count;
  const std::vector<double> xd = columnsInDouble(x);
  std::vector<double> sums(static_cast<size_t>(PANEL_ROWS) * k * 4);
  for (int32_t first = 0; first < rows; first += PANEL_ROWS) {
    const int32_t count = rows - first < PANEL_ROWS ? rows - first : PANEL_ROWS;
    std::fill(sums.begin(), sums.end(), 0.0);
    panelSums(A, first, count, xd.data(), n, k, sums.data());
    for (int32_t i = 0; i < count; ++i)
      for (int32_t c = 0; c < k; ++c)
        r[c]->c[first + i] = finishRow(A->c[first + i], xd.data() + int64_t(c) * n, n,
                                       sums.data() + (int64_t(i) * k + c) * 4, b[c]->c[first + i]);
  }
}
#endif

} // namespace

void residualsInDoublePlain(Vector *const *r, const Vector *const *b, const Matrix *A,
                            const VectorBlock *x, int32_t rows) {
  const int64_t n = x->size;
  const int32_t k = x->count;
  const std::vector<double> xd = columnsInDouble(x);
  for (int32_t i = 0; i < rows; ++i)
    for (int32_t c = 0; c < k; ++c) {
      double s[4] = {0.0, 0.0, 0.0, 0.0};
      const double *xs = xd.data() + int64_t(c) * n;
      fourSumsPlain(A->c[i], xs, 0, n / 4, s);
      r[c]->c[i] = finishRow(A->c[i], xs, n, s, b[c]->c[i]);
    }
}

void residualsInDouble(Vector *const *r, const Vector *const *b, const Matrix *A,
                       const VectorBlock *x, int32_t rows) {
#if MPICG_X86_BLOCK_RESIDUAL
  if (fastKernelPath()) return residualsAvx2(r, b, A, x, rows);
#endif
  residualsInDoublePlain(r, b, A, x, rows);
}
