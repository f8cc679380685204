// caller_rows: the partition from the processes' row counts, the block's
// references into the caller's rows, and the checks of the system's values.
#include "caller_rows.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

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
// mpicg-solve's input_checks name a file's elements and options; these name
// the caller's arrays and keywords, and the symmetry check's stripes follow
// the block's size (1/128 of it), so that the peak memory stays within the
// block plus a few per cent.
template <class T>
static std::string valueText(T value) {
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

static std::string at(int64_t i, int64_t j) {
  return "[" + std::to_string(i) + ", " + std::to_string(j) + "]";
}

// No NaN or infinity among values[0 .. count-1], tested without a branch so
// that the scan runs at memory speed: an exponent of all ones.
static bool allFinite(const float *values, int64_t count) {
  uint32_t special = 0;
  for (int64_t j = 0; j < count; ++j) {
    uint32_t bits;
    std::memcpy(&bits, values + j, sizeof bits);
    special |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return special == 0;
}

static bool allFinite(const double *values, int64_t count) {
  uint64_t special = 0;
  for (int64_t j = 0; j < count; ++j) {
    uint64_t bits;
    std::memcpy(&bits, values + j, sizeof bits);
    special |= static_cast<uint64_t>((bits & 0x7ff0000000000000u) == 0x7ff0000000000000u);
  }
  return special == 0;
}

template <class T>
static const char *whatIsWrong(T value) {
  return std::isnan(value) ? " is NaN" : " is infinite";
}

// The first fault of this process's values, keyed by its place: A's
// elements row-major, then b's, then the diagonal's.
template <class TA, class TB>
static Fault firstValueFault(const Run &run, const MatrixOf<TA> *A, const VectorOf<TB> *b,
                             int64_t *key) {
  const int64_t n = run.sizeMatrix, m = run.nb_line_proc_in_use;
  const int64_t first = run.first_line_for_proc[run.rank];
  const std::string process = " on process " + std::to_string(run.rank) + ")";
  for (int64_t i = 0; i < m; ++i) {
    if (allFinite(A->c[i], n)) continue;
    for (int64_t j = 0; j < n; ++j) {
      if (std::isfinite(A->c[i][j])) continue;
      *key = (first + i) * n + j;
      return {FAULT_VALUE,
              "A" + at(first + i, j) + whatIsWrong(A->c[i][j]) + " (A_rows" + at(i, j) + process};
    }
  }
  for (int64_t i = 0; i < m; ++i) {
    if (std::isfinite(b->c[i])) continue;
    *key = n * n + first + i;
    return {FAULT_VALUE, "b[" + std::to_string(first + i) + "]" + whatIsWrong(b->c[i]) +
                             " (b_rows[" + std::to_string(i) + "]" + process};
  }
  for (int64_t i = 0; i < m; ++i) {
    const TA value = A->c[i][first + i];
    if (value > TA{0}) continue;
    *key = n * n + n + first + i;
    return {FAULT_VALUE, "A" + at(first + i, first + i) + " = " + valueText(value) +
                             " is not positive (A_rows" + at(i, first + i) + process +
                             ": A is not positive definite"};
  }
  return {FAULT_NONE, ""};
}

// The first pair (i, j) in row-major order with A[i, j] != A[j, i].
template <class T>
struct Asymmetry {
  int64_t key; // i*n + j, INT64_MAX when none
  T ij, ji;
};

template <class T>
static void noteAsymmetry(Asymmetry<T> *found, int64_t n, int64_t i, int64_t j, T ij, T ji) {
  if (i * n + j < found->key) *found = {i * n + j, ij, ji};
}

constexpr int64_t TILE = 64; // 64 x 64 elements of each side stay in the L1 cache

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

template <class T>
static MPI_Datatype mpiType();
template <>
MPI_Datatype mpiType<float>() {
  return MPI_FLOAT;
}
template <>
MPI_Datatype mpiType<double>() {
  return MPI_DOUBLE;
}

// A[i, j] == A[j, i] for every i, j, exactly. The block of A's columns
// owned by process q is sent to q, which compares it with the transpose of
// its own; in round s process p sends to p+s and receives from p-s (modulo
// P), in stripes of whole rows. The comparisons go tile by tile.
template <class T>
static Fault checkSymmetric(const Run &run, const MatrixOf<T> *block, int64_t *key) {
  const int32_t P = run.nbProc, me = run.rank;
  const int64_t n = run.sizeMatrix;
  const int64_t first = run.first_line_for_proc[me];
  const int64_t m = run.nb_line_for_proc[me];
  T *const *A = block->c;
  Asymmetry<T> found = {INT64_MAX, T{0}, T{0}};
  for (int64_t ib = 0; ib < m; ib += TILE)
    for (int64_t jb = ib; jb < m; jb += TILE)
      for (int64_t i = ib; i < std::min(ib + TILE, m); ++i)
        for (int64_t j = std::max(jb, i + 1); j < std::min(jb + TILE, m); ++j)
          if (A[i][first + j] != A[j][first + i])
            noteAsymmetry(&found, n, first + i, first + j, A[i][first + j], A[j][first + i]);

  const int64_t stripe = stripeElements<T>(run);
  std::vector<T> sending, receiving;
  for (int32_t s = 1; s < P; ++s) {
    const int32_t to = (me + s) % P, from = (me - s + P) % P;
    const int64_t toFirst = run.first_line_for_proc[to], toCount = run.nb_line_for_proc[to];
    const int64_t fromFirst = run.first_line_for_proc[from];
    const int64_t fromCount = run.nb_line_for_proc[from];
    const int64_t sendRows = std::max<int64_t>(1, stripe / std::max<int64_t>(toCount, 1));
    const int64_t receiveRows = std::max<int64_t>(1, stripe / std::max<int64_t>(m, 1));
    const int64_t sendStripes = toCount == 0 ? 0 : (m + sendRows - 1) / sendRows;
    const int64_t receiveStripes = m == 0 ? 0 : (fromCount + receiveRows - 1) / receiveRows;
    for (int64_t k = 0; k < std::max(sendStripes, receiveStripes); ++k) {
      const int64_t sendFrom = k * sendRows;
      const int64_t sendCount = k < sendStripes ? std::min(sendRows, m - sendFrom) : 0;
      sending.resize(static_cast<size_t>(sendCount * toCount));
      for (int64_t i = 0; i < sendCount; ++i)
        std::copy(A[sendFrom + i] + toFirst, A[sendFrom + i] + toFirst + toCount,
                  sending.begin() + i * toCount);
      const int64_t receiveFrom = k * receiveRows;
      const int64_t receiveCount =
          k < receiveStripes ? std::min(receiveRows, fromCount - receiveFrom) : 0;
      receiving.resize(static_cast<size_t>(receiveCount * m));
      MPI_Sendrecv(sending.data(), static_cast<int>(sending.size()), mpiType<T>(),
                   sendCount > 0 ? to : MPI_PROC_NULL, 0, receiving.data(),
                   static_cast<int>(receiving.size()), mpiType<T>(),
                   receiveCount > 0 ? from : MPI_PROC_NULL, 0, run.comm, MPI_STATUS_IGNORE);
      // receiving[r*m + i] is A[j, first + i] for j = fromFirst + receiveFrom + r.
      const int64_t j0 = fromFirst + receiveFrom;
      for (int64_t ib = 0; ib < m; ib += TILE)
        for (int64_t rb = 0; rb < receiveCount; rb += TILE)
          for (int64_t i = ib; i < std::min(ib + TILE, m); ++i)
            for (int64_t r = rb; r < std::min(rb + TILE, receiveCount); ++r)
              if (A[i][j0 + r] != receiving[static_cast<size_t>(r * m + i)])
                noteAsymmetry(&found, n, first + i, j0 + r, A[i][j0 + r],
                              receiving[static_cast<size_t>(r * m + i)]);
    }
  }
  *key = found.key;
  if (found.key == INT64_MAX) return {FAULT_NONE, ""};
  const int64_t i = found.key / n, j = found.key % n;
  return {FAULT_VALUE, "A is not symmetric: A" + at(i, j) + " = " + valueText(found.ij) + " but A" +
                           at(j, i) + " = " + valueText(found.ji) +
                           " (check_symmetry=False skips this check)"};
}

template <class TA, class TB>
Fault checkCallerSystem(Run *run, const MatrixOf<TA> *A, const VectorOf<TB> *b,
                        bool checkSymmetry) {
  setMatrixSymmetry(run, false);
  int64_t key = 0;
  Fault fault = firstValueFault<TA, TB>(*run, A, b, &key);
  fault = agreeFault(fault, key, run->comm);
  if (faulty(fault) || !checkSymmetry) return fault;
  fault = checkSymmetric<TA>(*run, A, &key);
  fault = agreeFault(fault, key, run->comm);
  setMatrixSymmetry(run, !faulty(fault));
  return fault;
}

template Fault checkCallerSystem<float, float>(Run *, const Matrix *, const Vector *, bool);
template Fault checkCallerSystem<float, double>(Run *, const Matrix *, const VectorD *, bool);
template Fault checkCallerSystem<double, double>(Run *, const MatrixD *, const VectorD *, bool);
