// input_checks: finite values, a positive diagonal, exact symmetry.
#include "input_checks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "agreement.h"

// The symmetry check's blocks pass through stripes of about this size.
constexpr size_t SYMMETRY_STRIPE_BYTES = static_cast<size_t>(4) << 20;

// ---------------------------------------------------------------- naming
// The shortest text that reads back as the same value.
std::string valueText(float value) {
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

std::string valueText(double value) {
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// A[i, j] for .npy (0-based, as NumPy indexes), entry (i, j) for Matrix
// Market (1-based, as the file counts); b[i] or entry (i, 1) for b, B[i, j]
// or entry (i, j) for k right-hand sides.
std::string elementName(const InputFile &file, bool isMatrix, int64_t i, int64_t j) {
  if (file.format == INPUT_NPY) {
    if (!isMatrix && file.columns == 1) return "b[" + std::to_string(i) + "]";
    return std::string(isMatrix ? "A[" : "B[") + std::to_string(i) + ", " + std::to_string(j) + "]";
  }
  return "entry (" + std::to_string(i + 1) + ", " + std::to_string(j + 1) + ")";
}

// ---------------------------------------------------------------- finite
// No NaN or infinity among values[0 .. count-1]: the exponent bits all set
// in none, tested without a branch so that the loop runs at memory speed.
static bool allFinite(const float *values, int64_t count) {
  uint32_t special = 0;
  for (int64_t j = 0; j < count; ++j) {
    uint32_t bits;
    memcpy(&bits, values + j, sizeof bits);
    special |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return special == 0;
}

static bool allFinite(const double *values, int64_t count) {
  uint64_t special = 0;
  for (int64_t j = 0; j < count; ++j) {
    uint64_t bits;
    memcpy(&bits, values + j, sizeof bits);
    special |= static_cast<uint64_t>((bits & 0x7ff0000000000000u) == 0x7ff0000000000000u);
  }
  return special == 0;
}

// The first value that is NaN or infinite, in row-major order. Rows of
// floats from a float64 file name a value that was finite in the file as
// beyond single precision.
template <class T>
static bool checkFiniteRows(const InputFile &file, bool isMatrix, int64_t width,
                            const T *const *rows, const Run &run, std::string *error) {
  const int64_t first = run.first_line_for_proc[run.rank];
  const int64_t count = run.nb_line_for_proc[run.rank];
  bool finite = true;
  std::string fault;
  int64_t key = 0;
  for (int64_t i = 0; i < count && finite; ++i) {
    if (allFinite(rows[i], width)) continue;
    for (int64_t j = 0; j < width; ++j) {
      const T value = rows[i][j];
      if (std::isfinite(value)) continue;
      const int64_t row = first + i;
      const std::string name = elementName(file, isMatrix, row, j);
      finite = false;
      fault = named(file, name + (std::isnan(value) ? " is NaN" : " is infinite"));
      if (sizeof(T) == sizeof(float) && inputConverted(file)) {
        double wide = 0.0;
        const uint64_t at = file.npy.dataOffset + 8 * static_cast<uint64_t>(row * width + j);
        std::string unread; // the value is then named as it was read
        if (readAt(file, &wide, sizeof wide, at, &unread) && std::isfinite(wide))
          fault = named(file, name + " = " + valueText(wide) + " is beyond single precision");
      }
      key = row * width + j;
      break;
    }
  }
  return agree(finite, fault, key, run.comm, error);
}

bool checkFinite(const InputFile &file, bool isMatrix, int64_t width, const float *const *rows,
                 const Run &run, std::string *error) {
  return checkFiniteRows(file, isMatrix, width, rows, run, error);
}

bool checkFinite(const InputFile &file, bool isMatrix, int64_t width, const double *const *rows,
                 const Run &run, std::string *error) {
  return checkFiniteRows(file, isMatrix, width, rows, run, error);
}

// ---------------------------------------------------------------- diagonal
// The first diagonal entry that is not positive.
template <class T>
static bool checkDiagonalOf(const InputFile &file, const T *const *rows, const Run &run,
                            std::string *error) {
  const int64_t first = run.first_line_for_proc[run.rank];
  bool positive = true;
  std::string fault;
  int64_t key = 0;
  for (int32_t i = 0; i < run.nb_line_proc_in_use; ++i) {
    const T value = rows[i][first + i];
    if (value > 0) continue;
    positive = false;
    fault =
        named(file, "diagonal " + elementName(file, true, first + i, first + i) + " = " +
                        valueText(value) + " is not positive: the matrix is not positive definite");
    key = first + i;
    break;
  }
  return agree(positive, fault, key, run.comm, error);
}

bool checkDiagonal(const InputFile &file, const Run &run, std::string *error) {
  return checkDiagonalOf(file, run.A->c, run, error);
}

bool checkDiagonal(const InputFile &file, const Matrix *block, const Run &run, std::string *error) {
  return checkDiagonalOf(file, block->c, run, error);
}

bool checkDiagonal(const InputFile &file, const MatrixD *block, const Run &run,
                   std::string *error) {
  return checkDiagonalOf(file, block->c, run, error);
}

// ---------------------------------------------------------------- symmetry
// The first pair (i, j) in row-major order with A[i][j] != A[j][i].
template <class T>
struct Asymmetry {
  int64_t key; // i*n + j, INT64_MAX when none
  T ij, ji;
};

template <class T>
static void noteAsymmetry(Asymmetry<T> *found, int64_t n, int64_t i, int64_t j, T ij, T ji) {
  if (i * n + j >= found->key) return;
  *found = {i * n + j, ij, ji};
}

static MPI_Datatype mpiTypeOf(float) { return MPI_FLOAT; }
static MPI_Datatype mpiTypeOf(double) { return MPI_DOUBLE; }

constexpr int64_t TILE = 64; // 64 x 64 floats of each side stay in the L1 cache

// In round s process p sends to p+s and receives from p-s (modulo P), in
// stripes of at most SYMMETRY_STRIPE_BYTES. The comparisons go tile by tile.
template <class T>
static bool checkSymmetricOf(const InputFile &file, const T *const *A, const Run &run,
                             std::string *error) {
  const int32_t P = run.nbProc, me = run.rank;
  const int64_t n = run.sizeMatrix;
  const int64_t first = run.first_line_for_proc[me];
  const int64_t m = run.nb_line_for_proc[me];
  Asymmetry<T> found = {INT64_MAX, T(0), T(0)};
  for (int64_t ib = 0; ib < m; ib += TILE)
    for (int64_t jb = ib; jb < m; jb += TILE)
      for (int64_t i = ib; i < std::min(ib + TILE, m); ++i)
        for (int64_t j = std::max(jb, i + 1); j < std::min(jb + TILE, m); ++j)
          if (A[i][first + j] != A[j][first + i])
            noteAsymmetry(&found, n, first + i, first + j, A[i][first + j], A[j][first + i]);

  const int64_t stripeFloats = static_cast<int64_t>(SYMMETRY_STRIPE_BYTES / sizeof(T));
  std::vector<T> sending, receiving;
  for (int32_t s = 1; s < P; ++s) {
    const int32_t to = (me + s) % P, from = (me - s + P) % P;
    const int64_t toFirst = run.first_line_for_proc[to], toCount = run.nb_line_for_proc[to];
    const int64_t fromFirst = run.first_line_for_proc[from];
    const int64_t fromCount = run.nb_line_for_proc[from];
    // Stripes of whole rows of the sender's block, as many as the receiver's width allows.
    const int64_t sendRows = std::max<int64_t>(1, stripeFloats / std::max<int64_t>(toCount, 1));
    const int64_t receiveRows = std::max<int64_t>(1, stripeFloats / std::max<int64_t>(m, 1));
    const int64_t sendStripes = toCount == 0 ? 0 : (m + sendRows - 1) / sendRows;
    const int64_t receiveStripes = m == 0 ? 0 : (fromCount + receiveRows - 1) / receiveRows;
    for (int64_t stripe = 0; stripe < std::max(sendStripes, receiveStripes); ++stripe) {
      const int64_t sendFrom = stripe * sendRows;
      const int64_t sendCount = stripe < sendStripes ? std::min(sendRows, m - sendFrom) : 0;
      sending.resize(static_cast<size_t>(sendCount * toCount));
      for (int64_t i = 0; i < sendCount; ++i)
        std::copy(A[sendFrom + i] + toFirst, A[sendFrom + i] + toFirst + toCount,
                  sending.begin() + i * toCount);
      const int64_t receiveFrom = stripe * receiveRows;
      const int64_t receiveCount =
          stripe < receiveStripes ? std::min(receiveRows, fromCount - receiveFrom) : 0;
      receiving.resize(static_cast<size_t>(receiveCount * m));
      MPI_Sendrecv(sending.data(), static_cast<int>(sending.size()), mpiTypeOf(T(0)),
                   sendCount > 0 ? to : MPI_PROC_NULL, 0, receiving.data(),
                   static_cast<int>(receiving.size()), mpiTypeOf(T(0)),
                   receiveCount > 0 ? from : MPI_PROC_NULL, 0, run.comm, MPI_STATUS_IGNORE);
      // receiving[r*m + i] is A[j][first + i] for j = fromFirst + receiveFrom + r.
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
  const bool symmetric = found.key == INT64_MAX;
  std::string fault;
  if (!symmetric) {
    const int64_t i = found.key / n, j = found.key % n;
    fault = named(file, "not symmetric: " + elementName(file, true, i, j) + " = " +
                            valueText(found.ij) + " but " + elementName(file, true, j, i) + " = " +
                            valueText(found.ji) + " (--no-symmetry-check skips this check)");
  }
  return agree(symmetric, fault, found.key, run.comm, error);
}

bool checkSymmetric(const InputFile &file, const Run &run, std::string *error) {
  return checkSymmetricOf(file, run.A->c, run, error);
}

bool checkSymmetric(const InputFile &file, const Matrix *block, const Run &run,
                    std::string *error) {
  return checkSymmetricOf(file, block->c, run, error);
}

bool checkSymmetric(const InputFile &file, const MatrixD *block, const Run &run,
                    std::string *error) {
  return checkSymmetricOf(file, block->c, run, error);
}

// The first row whose b = A 1 is not finite, in the block's precision.
template <class T>
static bool checkRhsOfOnesOf(const InputFile &file, const T *const *rows, const T *b,
                             const Run &run, std::string *error) {
  const int64_t first = run.first_line_for_proc[run.rank];
  bool finite = true;
  std::string fault;
  int64_t key = 0;
  for (int32_t i = 0; i < run.nb_line_proc_in_use; ++i) {
    if (std::isfinite(b[i])) continue;
    double sum = 0.0;
    for (int32_t j = 0; j < run.sizeMatrix; ++j) sum += static_cast<double>(rows[i][j]);
    const std::string row = file.format == INPUT_NPY ? "A[" + std::to_string(first + i) + ", :]"
                                                     : "row " + std::to_string(first + i + 1);
    char total[32];
    std::snprintf(total, sizeof total, "%.6g", sum);
    finite = false;
    fault = named(file, std::string("b = A (1, ..., 1) is beyond ") +
                            (sizeof(T) == sizeof(float) ? "single" : "double") +
                            " precision: " + row + " sums to " + total + " (give b with --rhs)");
    key = first + i;
    break;
  }
  return agree(finite, fault, key, run.comm, error);
}

bool checkRhsOfOnes(const InputFile &file, const Run &run, std::string *error) {
  return checkRhsOfOnesOf(file, run.A->c, run.b->c, run, error);
}

bool checkRhsOfOnes(const InputFile &file, const Matrix *block, const Vector *b, const Run &run,
                    std::string *error) {
  return checkRhsOfOnesOf(file, block->c, b->c, run, error);
}

bool checkRhsOfOnes(const InputFile &file, const MatrixD *block, const VectorD *b, const Run &run,
                    std::string *error) {
  return checkRhsOfOnesOf(file, block->c, b->c, run, error);
}
