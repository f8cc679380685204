// caller_rows: the partition from the processes' row counts, the block's
// references into the caller's rows, and the checks of the system's values.
#include "caller_rows.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "value_scans.h"

// ---------------------------------------------------------------- partition
// The process count Q > P (P = counts.size()) for which mpicg's dealing of n
// rows gives the first P processes exactly these counts; 0 if there is none
// up to 2^16 processes.
static int64_t dealtForMoreProcesses(int64_t n, const std::vector<int64_t> &counts) {
  const int64_t P = static_cast<int64_t>(counts.size());
  for (int64_t Q = P + 1; Q <= std::min<int64_t>(n, int64_t{1} << 16); ++Q) {
    bool dealt = true;
    for (int64_t r = 0; r < P && dealt; ++r)
      dealt = counts[static_cast<size_t>(r)] == n / Q + (r < n % Q ? 1 : 0);
    if (dealt) return Q;
  }
  return 0;
}

Fault checkPartition(int64_t n, const std::vector<int64_t> &counts) {
  int64_t total = 0;
  for (const int64_t count : counts) total += count;
  if (total == n) return {FAULT_NONE, ""};
  const size_t P = counts.size();
  std::string each;
  if (P <= 8) {
    for (size_t r = 0; r < P; ++r) each += (r ? ", " : " (") + std::to_string(counts[r]);
    each += ")";
  }
  std::string line = "the rows of the " + std::to_string(P) + (P == 1 ? " process" : " processes") +
                     " of comm add up to " + std::to_string(total) + each + ", but the rows are " +
                     std::to_string(n) + " long (n = " + std::to_string(n) + "): ";
  const int64_t Q = dealtForMoreProcesses(n, counts);
  if (Q > 0)
    line += "the counts are those of mpicg.partition(" + std::to_string(n) + ", comm) over " +
            std::to_string(Q) + " processes, and comm has " + std::to_string(P) +
            " — pass the communicator the rows were dealt for";
  else
    line +=
        "together the processes must hold every row of A once, each its own contiguous "
        "rows in rank order, as mpicg.partition(n, comm) deals them";
  return {FAULT_VALUE, line};
}

void setUpRunWithCounts(Run *run, int32_t n, const std::vector<int64_t> &counts, MPI_Comm comm) {
  setUpRun(run, n, false, 0u, comm);
  int32_t first = 0;
  for (int32_t p = 0; p < run->nbProc; ++p) {
    run->nb_line_for_proc[p] = static_cast<int32_t>(counts[static_cast<size_t>(p)]);
    run->first_line_for_proc[p] = first;
    first += run->nb_line_for_proc[p];
  }
  run->nb_line_proc_in_use = run->nb_line_for_proc[run->rank];
}

// ---------------------------------------------------------------- objects
template <class T>
MatrixOf<T> *newBorrowingMatrix(int32_t height, int32_t width) {
  MatrixOf<T> *matrix = static_cast<MatrixOf<T> *>(std::malloc(sizeof(MatrixOf<T>)));
  if (matrix == nullptr) return nullptr;
  matrix->height = height;
  matrix->width = width;
  matrix->c = nullptr;
  if (height > 0) {
    matrix->c = static_cast<T **>(std::calloc(static_cast<size_t>(height), sizeof(T *)));
    if (matrix->c == nullptr) {
      std::free(matrix);
      return nullptr;
    }
  }
  return matrix;
}

template <class T>
void freeBorrowing(MatrixOf<T> *matrix) {
  std::free(matrix->c);
  std::free(matrix);
}

template <class T>
void pointRowsAt(MatrixOf<T> *block, const T *first, int64_t stride) {
  for (int32_t i = 0; i < block->height; ++i)
    block->c[i] = const_cast<T *>(first + int64_t{i} * stride); // the solve only reads A
}

template Matrix *newBorrowingMatrix<float>(int32_t, int32_t);
template MatrixD *newBorrowingMatrix<double>(int32_t, int32_t);
template void freeBorrowing<float>(Matrix *);
template void freeBorrowing<double>(MatrixD *);
template void pointRowsAt<float>(Matrix *, const float *, int64_t);
template void pointRowsAt<double>(MatrixD *, const double *, int64_t);

bool memoryAvailable(uint64_t bytes) {
  if (bytes == 0) return true;
  void *trial = std::malloc(static_cast<size_t>(bytes));
  std::free(trial);
  return trial != nullptr;
}

// ---------------------------------------------------------------- values
// The scans are mpicg-solve's (value_scans.h). Its input_checks name a
// file's elements and options; these name the caller's arrays and keywords,
// and the symmetry check's stripes follow the block's size (1/128 of it), so
// that the peak memory stays within the block plus a few per cent.
template <class T>
static std::string valueText(T value) {
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

static std::string at(int64_t i, int64_t j) {
  return "[" + std::to_string(i) + ", " + std::to_string(j) + "]";
}

template <class T>
static const char *whatIsWrong(T value) {
  return std::isnan(value) ? " is NaN" : " is infinite";
}

// The first fault of this process's values, keyed by its place: A's
// elements row-major, then b's (k values a row), then the diagonal's.
template <class TA, class TB>
static Fault firstValueFault(const Run &run, const MatrixOf<TA> *A, const VectorOf<TB> *b,
                             int32_t k, int64_t *key) {
  const int64_t n = run.sizeMatrix, m = run.nb_line_proc_in_use;
  const int64_t first = run.first_line_for_proc[run.rank];
  const std::string process = " on process " + std::to_string(run.rank) + ")";
  for (int64_t i = 0; i < m; ++i) {
    const int64_t j = firstNonFinite(A->c[i], n);
    if (j < 0) continue;
    *key = (first + i) * n + j;
    return {FAULT_VALUE,
            "A" + at(first + i, j) + whatIsWrong(A->c[i][j]) + " (A_rows" + at(i, j) + process};
  }
  for (int64_t e = 0; e < m * k; ++e) {
    if (std::isfinite(b->c[e])) continue;
    const int64_t i = e / k, c = e % k;
    *key = n * n + (first + i) * k + c;
    if (k == 1)
      return {FAULT_VALUE, "b[" + std::to_string(first + i) + "]" + whatIsWrong(b->c[e]) +
                               " (b_rows[" + std::to_string(i) + "]" + process};
    return {FAULT_VALUE, "B" + at(first + i, c) + whatIsWrong(b->c[e]) + " (b_rows" + at(i, c) +
                             process + ": column " + std::to_string(c) + " of b"};
  }
  for (int64_t i = 0; i < m; ++i) {
    const TA value = A->c[i][first + i];
    if (value > TA{0}) continue;
    *key = n * n + n * k + first + i;
    return {FAULT_VALUE, "A" + at(first + i, first + i) + " = " + valueText(value) +
                             " is not positive (A_rows" + at(i, first + i) + process +
                             ": A is not positive definite"};
  }
  return {FAULT_NONE, ""};
}

static int64_t largestRows(const Run &run) {
  int64_t rows = 0;
  for (int32_t p = 0; p < run.nbProc; ++p) rows = std::max<int64_t>(rows, run.nb_line_for_proc[p]);
  return rows;
}

// Stripes of about 1/128 of the largest block, from 64 KiB to 4 MiB: the
// same on every process, whose stripes must match.
template <class T>
static int64_t stripeElements(const Run &run) {
  const int64_t elementBytes = sizeof(T);
  const int64_t bytes = std::clamp<int64_t>(largestRows(run) * run.sizeMatrix * elementBytes / 128,
                                            int64_t{64} << 10, int64_t{4} << 20);
  return bytes / elementBytes;
}

// A[i, j] == A[j, i] for every i, j, exactly (value_scans.h), in stripes of
// stripeElements.
template <class T>
static Fault checkSymmetric(const Run &run, const MatrixOf<T> *block, int64_t *key) {
  const int64_t n = run.sizeMatrix;
  const Asymmetry<T> found = firstAsymmetry<T>(block->c, run, stripeElements<T>(run));
  *key = found.key;
  if (found.key == INT64_MAX) return {FAULT_NONE, ""};
  const int64_t i = found.key / n, j = found.key % n;
  return {FAULT_VALUE, "A is not symmetric: A" + at(i, j) + " = " + valueText(found.ij) + " but A" +
                           at(j, i) + " = " + valueText(found.ji) +
                           " (check_symmetry=False skips this check)"};
}

template <class TA, class TB>
Fault checkCallerSystem(Run *run, const MatrixOf<TA> *A, const VectorOf<TB> *b, bool checkSymmetry,
                        int32_t columns) {
  setMatrixSymmetry(run, false);
  int64_t key = 0;
  Fault fault = firstValueFault<TA, TB>(*run, A, b, columns, &key);
  fault = agreeFault(fault, key, run->comm);
  if (faulty(fault) || !checkSymmetry) return fault;
  fault = checkSymmetric<TA>(*run, A, &key);
  fault = agreeFault(fault, key, run->comm);
  setMatrixSymmetry(run, !faulty(fault));
  return fault;
}

template Fault checkCallerSystem<float, float>(Run *, const Matrix *, const Vector *, bool,
                                               int32_t);
template Fault checkCallerSystem<float, double>(Run *, const Matrix *, const VectorD *, bool,
                                                int32_t);
template Fault checkCallerSystem<double, double>(Run *, const MatrixD *, const VectorD *, bool,
                                                 int32_t);
