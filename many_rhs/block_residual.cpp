// block_residual: the plain loop and the AVX2+FMA form of the k-column true
// residual.
//
// The fast form holds four rows' sums for three columns in twelve registers
// (a register the four running sums of one row and one column), takes A in
// panels of PANEL_ROWS rows and TILE_GROUPS groups of columns, so that a panel's tile
// of A and the columns' tile of x stay in the first caches while every
// column passes over them, and keeps each row's sums in memory between
// tiles. Every sum still takes its terms in increasing j. With AVX-512F a
// register holds two columns' four sums.
#include "block_residual.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

constexpr int32_t PANEL_ROWS = 256;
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

// groupSums for R rows and the `columns` (1 .. COLUMNS) of a register
// block: the last columns of k take registers of their own as well, not
// one chain of fused multiply-adds each.
template <int R>
AVX2_FMA void columnSums(int32_t columns, const float *const *row, const double *const *xs,
                         int64_t g0, int64_t g1, double *const *sums) {
  static_assert(COLUMNS == 3, "one case for each width of a register block");
  if (columns == 3)
    groupSums<R, 3>(row, xs, g0, g1, sums);
  else if (columns == 2)
    groupSums<R, 2>(row, xs, g0, g1, sums);
  else
    groupSums<R, 1>(row, xs, g0, g1, sums);
}

// One panel of `count` rows (from `first`): sums[(i * k + c) * 4 ..] for its
// row i and column c, every tile for every column, whole groups only.
AVX2_FMA void panelSums(const Matrix *A, int32_t first, int32_t count, const double *xd, int64_t n,
                        int32_t k, double *sums) {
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
        if (rows == ROWS) {
          columnSums<ROWS>(columns, row, xs, t, end, at);
          continue;
        }
        // The panel's last rows, one at a time.
        for (int32_t r = 0; r < rows; ++r)
          columnSums<1>(columns, row + r, xs, t, end, at + r * columns);
      }
    }
  }
}

// ---------------------------------------------------------------- AVX-512F
// Where the processor has it (and MPICG_KERNELS is not "avx2"): a 512-bit
// register holds the four sums of one row for two columns, four rows by
// four pairs of columns in sixteen registers; x laid out for it, each group
// of four columns of A meeting the two columns' four values side by side.
#define AVX512 __attribute__((target("avx512f")))

bool wideResidualKernels() {
  if (!__builtin_cpu_supports("avx512f")) return false;
  const char *forced = std::getenv("MPICG_KERNELS");
  return forced == nullptr || std::strcmp(forced, "avx2") != 0;
}

constexpr int PAIRS = 4; // pairs of columns of a register block

// x in pairs of columns: pair q's group g at xp[(q * groups + g) * 8], the
// first column's four values, then the second's (0 past the last column).
std::vector<double> pairsInDouble(const VectorBlock *x, int64_t groups) {
  const int64_t k = x->count, pairs = (k + 1) / 2;
  std::vector<double> xp(static_cast<size_t>(pairs * groups * 8), 0.0);
  for (int64_t q = 0; q < pairs; ++q)
    for (int64_t g = 0; g < groups; ++g)
      for (int64_t h = 0; h < 2 && 2 * q + h < k; ++h)
        for (int64_t l = 0; l < 4; ++l)
          xp[static_cast<size_t>((q * groups + g) * 8 + h * 4 + l)] =
              double(x->c[(4 * g + l) * k + 2 * q + h]);
  return xp;
}

template <int R, int Q>
AVX512 void pairSums(const float *const *row, const double *const *xs, int64_t g0, int64_t g1,
                     double *const *sums) {
  __m512d acc[R][Q];
  for (int r = 0; r < R; ++r)
    for (int q = 0; q < Q; ++q) acc[r][q] = _mm512_loadu_pd(sums[r * Q + q]);
  for (int64_t g = g0; g < g1; ++g) {
    __m512d a[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      a[r] = _mm512_mask_broadcast_f64x4(_mm512_setzero_pd(), 0xFF,
                                         _mm256_cvtps_pd(_mm_loadu_ps(row[r] + 4 * g)));
    }
#pragma GCC unroll 4
    for (int q = 0; q < Q; ++q) {
      const __m512d v = _mm512_loadu_pd(xs[q] + 8 * g);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) acc[r][q] = _mm512_fmadd_pd(a[r], v, acc[r][q]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int q = 0; q < Q; ++q) _mm512_storeu_pd(sums[r * Q + q], acc[r][q]);
}

// pairSums for R rows and the `pairs` (1 .. PAIRS) of a register block.
template <int R>
AVX512 void pairBlockSums(int32_t pairs, const float *const *row, const double *const *xs,
                          int64_t g0, int64_t g1, double *const *sums) {
  static_assert(PAIRS == 4, "one case for each width of a register block");
  switch (pairs) {
    case 4:
      return pairSums<R, 4>(row, xs, g0, g1, sums);
    case 3:
      return pairSums<R, 3>(row, xs, g0, g1, sums);
    case 2:
      return pairSums<R, 2>(row, xs, g0, g1, sums);
    default:
      return pairSums<R, 1>(row, xs, g0, g1, sums);
  }
}

// sums[(i * pairs + q) * 8 ..]: row i, pair q (both columns' four sums).
AVX512 void panelPairSums(const Matrix *A, int32_t first, int32_t count, const double *xp,
                          int64_t groups, int32_t pairs, double *sums) {
  for (int64_t t = 0; t < groups; t += TILE_GROUPS) {
    const int64_t end = t + TILE_GROUPS < groups ? t + TILE_GROUPS : groups;
    for (int32_t q0 = 0; q0 < pairs; q0 += PAIRS) {
      const int32_t qs = pairs - q0 < PAIRS ? pairs - q0 : PAIRS;
      const double *xs[PAIRS];
      for (int32_t q = 0; q < qs; ++q) xs[q] = xp + int64_t(q0 + q) * groups * 8;
      for (int32_t i = 0; i < count; i += ROWS) {
        const int32_t rows = count - i < ROWS ? count - i : ROWS;
        const float *row[ROWS];
        double *at[ROWS * PAIRS];
        for (int32_t r = 0; r < rows; ++r) {
          row[r] = A->c[first + i + r];
          for (int32_t q = 0; q < qs; ++q)
            at[r * qs + q] = sums + (int64_t(i + r) * pairs + q0 + q) * 8;
        }
        if (rows == ROWS) {
          pairBlockSums<ROWS>(qs, row, xs, t, end, at);
          continue;
        }
        for (int32_t r = 0; r < rows; ++r) pairBlockSums<1>(qs, row + r, xs, t, end, at + r * qs);
      }
    }
  }
}

void residualsAvx512(Vector *const *r, const Vector *const *b, const Matrix *A,
                     const VectorBlock *x, int32_t rows) {
  const int64_t n = x->size;
  const int32_t k = x->count;
  const int64_t groups = n / 4;
  const int32_t pairs = (k + 1) / 2;
  const std::vector<double> xd = columnsInDouble(x); // for the columns past the last group
  const std::vector<double> xp = pairsInDouble(x, groups);
  std::vector<double> sums(static_cast<size_t>(PANEL_ROWS) * pairs * 8);
  for (int32_t first = 0; first < rows; first += PANEL_ROWS) {
    const int32_t count = rows - first < PANEL_ROWS ? rows - first : PANEL_ROWS;
    std::fill(sums.begin(), sums.end(), 0.0);
    panelPairSums(A, first, count, xp.data(), groups, pairs, sums.data());
    for (int32_t i = 0; i < count; ++i)
      for (int32_t c = 0; c < k; ++c) {
        double *s = sums.data() + (int64_t(i) * pairs + c / 2) * 8 + (c % 2) * 4;
        r[c]->c[first + i] =
            finishRow(A->c[first + i], xd.data() + int64_t(c) * n, n, s, b[c]->c[first + i]);
      }
  }
}

void residualsAvx2(Vector *const *r, const Vector *const *b, const Matrix *A, const VectorBlock *x,
                   int32_t rows) {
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
  if (fastKernelPath() && wideResidualKernels()) return residualsAvx512(r, b, A, x, rows);
  if (fastKernelPath()) return residualsAvx2(r, b, A, x, rows);
#endif
  residualsInDoublePlain(r, b, A, x, rows);
}
