// triangle_input: the user's system into triangle storage.
#include "triangle_input.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "agreement.h"
#include "input_checks.h"
#include "matrix_market_rows.h"
#include "npy_rows.h"

// This process's rows of a .npy A from their diagonal on, one read a row.
template <class T>
static bool readNpyTriangle(const InputFile &file, TriangleBlockOf<T> *t, std::string *error) {
  for (int32_t k = 0; k < t->rows; ++k) {
    const int64_t i = int64_t(t->first) + k;
    if (!readNpyValues(file, uint64_t(i * t->n + i), size_t(t->n - i), triangleRow(t, k), error))
      return false;
  }
  return true;
}

// The first stored value that is NaN or infinite, in row-major order.
template <class T>
static bool checkTriangleFinite(const InputFile &file, const TriangleBlockOf<T> *t, MPI_Comm comm,
                                std::string *error) {
  std::string fault;
  int64_t key = 0;
  for (int32_t k = 0; k < t->rows && fault.empty(); ++k) {
    const int64_t i = int64_t(t->first) + k;
    const T *row = triangleRow(t, k);
    for (int64_t j = i; j < t->n; ++j) {
      if (std::isfinite(row[j - i])) continue;
      fault = named(file, elementName(file, true, i, j) +
                              (std::isnan(row[j - i]) ? " is NaN" : " is infinite"));
      key = i * t->n + j;
      break;
    }
  }
  return agree(fault.empty(), fault, key, comm, error);
}

template <class T>
static bool checkTriangleDiagonal(const InputFile &file, const TriangleBlockOf<T> *t, MPI_Comm comm,
                                  std::string *error) {
  std::string fault;
  int64_t key = 0;
  for (int32_t k = 0; k < t->rows; ++k) {
    const T value = triangleRow(t, k)[0];
    if (value > T(0)) continue;
    const int64_t i = int64_t(t->first) + k;
    fault = named(file, "diagonal " + elementName(file, true, i, i) + " = " + valueText(value) +
                            " is not positive: the matrix is not positive definite");
    key = i;
    break;
  }
  return agree(fault.empty(), fault, key, comm, error);
}

// A[j][i] == A[i][j] for the block's rows i and every j > i: row j's columns
// first .. (the block's end or j) read from the file and compared with the
// triangle's column j. The first pair (i, j), i < j, in row-major order, with
// the message full storage gives.
template <class T>
static bool checkNpyTriangleSymmetric(const InputFile &file, const TriangleBlockOf<T> *t,
                                      MPI_Comm comm, std::string *error) {
  const int64_t n = t->n, f = t->first, end = int64_t(t->first) + t->rows;
  int64_t key = INT64_MAX;
  T ij = 0, ji = 0;
  std::vector<T> lower(size_t(t->rows));
  std::string failed;
  bool read = true;
  for (int64_t j = f + 1; j < n && read && t->rows > 0; ++j) {
    const int64_t columns = std::min(j, end) - f;
    read = readNpyValues(file, uint64_t(j * n + f), size_t(columns), lower.data(), &failed);
    for (int64_t c = 0; c < columns && read; ++c) {
      const int64_t i = f + c;
      const T upper = triangleRow(t, int32_t(c))[j - i];
      if (upper == lower[size_t(c)] || i * n + j >= key) continue;
      key = i * n + j;
      ij = upper;
      ji = lower[size_t(c)];
    }
  }
  if (!agree(read, failed, 0, comm, error)) return false;
  std::string fault;
  if (key != INT64_MAX) {
    const int64_t i = key / n, j = key % n;
    fault = named(file, "not symmetric: " + elementName(file, true, i, j) + " = " + valueText(ij) +
                            " but " + elementName(file, true, j, i) + " = " + valueText(ji) +
                            " (--no-symmetry-check skips this check)");
  }
  return agree(fault.empty(), fault, key, comm, error);
}

// b = A (1, ..., 1): each row's stored values summed in double, the sums of
// the columns right of each diagonal handed to the rows' owners as the
// product hands its mirrored sums, and added in rank order; rounded once
// (to float, or left as it is in double).
template <class T>
static void triangleRhsOfOnes(const TriangleRunOf<T> *tr, VectorOf<T> *b, const Run *run) {
  const TriangleBlockOf<T> &t = tr->block;
  const int32_t f = t.first, n = t.n;
  std::vector<double> partial(size_t(n - f), 0.0);
  for (int32_t k = 0; k < t.rows; ++k) {
    const int32_t i = f + k;
    const T *row = triangleRow(&t, k);
    double own = 0.0;
    for (int32_t j = i; j < n; ++j) own += double(row[j - i]);
    for (int32_t j = i + 1; j < n; ++j) partial[size_t(j - f)] += double(row[j - i]);
    partial[size_t(k)] += own;
  }
  std::vector<double> received(tr->received.size());
  MPI_Alltoallv(partial.data(), tr->sendCounts.data(), tr->sendDispls.data(), MPI_DOUBLE,
                received.data(), tr->recvCounts.data(), tr->recvDispls.data(), MPI_DOUBLE,
                run->comm);
  for (int32_t k = 0; k < t.rows; ++k) {
    double sum = partial[size_t(k)];
    for (int32_t q = 0; q < tr->rank; ++q) sum += received[size_t(q) * size_t(t.rows) + size_t(k)];
    b->c[k] = T(sum);
  }
}

template <class T>
static bool readTriangle(SolveInput *input, Run *run, TriangleRunOf<T> *tr, VectorOf<T> *b,
                         bool checkSymmetry, std::string *error) {
  TriangleBlockOf<T> *t = &tr->block;
  const InputFile &matrix = input->matrix;
  const bool symmetricFile =
      matrix.format == INPUT_MATRIX_MARKET && matrix.mm.symmetry == MM_SYMMETRIC;
  input->symmetryChecked = false;
  if (matrix.format == INPUT_MATRIX_MARKET && !symmetricFile && checkSymmetry) // on every process
    return refuse(error, named(matrix,
                               "a general Matrix Market file's symmetry cannot be checked "
                               "from one triangle (--storage triangle): declare it "
                               "symmetric, or give --no-symmetry-check to take its "
                               "upper triangle"));
  const int32_t m = run->nb_line_proc_in_use;
  // b's rows, or the k right-hand sides' rows of k values each (single
  // precision: the batched solve's, into input->columns).
  const int64_t rhsWidth = input->rhsColumns;
  T *rhsStart = b->c;
  if constexpr (std::is_same_v<T, float>) {
    if (rhsWidth > 1) rhsStart = input->columns->c;
  } else if (rhsWidth > 1) {
    return refuse(error, "k right-hand sides are solved in single precision only");
  }
  std::vector<T *> bRows(static_cast<size_t>(m));
  for (int32_t i = 0; i < m; ++i) bRows[size_t(i)] = rhsStart + i * rhsWidth;

  // Timed from a common start, as readSolveInput times its reading.
  MPI_Barrier(run->comm);
  double clock = MPI_Wtime();
  bool ok;
  if (matrix.format == INPUT_NPY) {
    std::string failed;
    const bool read = readNpyTriangle(matrix, t, &failed);
    ok = agree(read, failed, 0, run->comm, error);
  } else {
    ok = readMatrixMarketRows(matrix, run->sizeMatrix, nullptr, *run,
                              &input->matrix.roundedIntegers, error, t);
  }
  if (ok && !input->rhs.path.empty()) {
    if (input->rhs.format == INPUT_NPY) {
      std::string failed;
      const bool read = readNpyRows(input->rhs, rhsWidth, run->first_line_for_proc[run->rank], m,
                                    bRows.data(), &failed);
      ok = agree(read, failed, 0, run->comm, error);
    } else {
      ok = readMatrixMarketRows(input->rhs, rhsWidth, bRows.data(), *run,
                                &input->rhs.roundedIntegers, error);
    }
  }
  input->readSeconds = MPI_Wtime() - clock;
  if (!ok) return false;

  clock = MPI_Wtime();
  ok = checkTriangleFinite(matrix, t, run->comm, error) &&
       (input->rhs.path.empty() ||
        checkFinite(input->rhs, false, rhsWidth, bRows.data(), *run, error)) &&
       checkTriangleDiagonal(matrix, t, run->comm, error) &&
       (!checkSymmetry || symmetricFile || checkNpyTriangleSymmetric(matrix, t, run->comm, error));
  input->symmetryChecked = ok && (symmetricFile || checkSymmetry);
  if (ok && input->rhs.path.empty()) triangleRhsOfOnes(tr, b, run);
  input->checkSeconds = MPI_Wtime() - clock;
  return ok;
}

bool readTriangleSolveInput(SolveInput *input, Run *run, bool checkSymmetry, std::string *error) {
  return readTriangle(input, run, run->triangle, run->b, checkSymmetry, error);
}

bool readTriangleSolveInput(SolveInput *input, Run *run, TriangleRunD *triangle, VectorD *b,
                            bool checkSymmetry, std::string *error) {
  return readTriangle(input, run, triangle, b, checkSymmetry, error);
}
