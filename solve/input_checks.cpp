// input_checks: finite values, a positive diagonal, exact symmetry.
#include "input_checks.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "agreement.h"
#include "value_scans.h"

// The symmetry check's blocks pass through stripes of about this size.
constexpr size_t SYMMETRY_STRIPE_BYTES = static_cast<size_t>(4) << 20;

// ---------------------------------------------------------------- naming
// The shortest text that reads back as the same value.
std::string valueText(float value) {
  // 32 characters are ample for the shortest form of a float. The end returned by to_chars bounds
  // the string, as no terminating zero is written.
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
  // The same element, i = 2 and j = 0, is "A[2, 0]" in an .npy file and "entry (3, 1)" in Matrix
  // Market. A single .npy right-hand side has one index, "b[2]".
  if (file.format == INPUT_NPY) {
    if (!isMatrix && file.columns == 1) return "b[" + std::to_string(i) + "]";
    return std::string(isMatrix ? "A[" : "B[") + std::to_string(i) + ", " + std::to_string(j) + "]";
  }
  return "entry (" + std::to_string(i + 1) + ", " + std::to_string(j + 1) + ")";
}

// ---------------------------------------------------------------- finite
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
  // Rows are scanned in order and the loop ends at the first fault, so each process offers its
  // lowest key, as agree needs to pick the first fault of the whole file.
  for (int64_t i = 0; i < count && finite; ++i) {
    const int64_t j = firstNonFinite(rows[i], width);
    if (j < 0) continue;
    const T value = rows[i][j];
    const int64_t row = first + i;
    const std::string name = elementName(file, isMatrix, row, j);
    finite = false;
    fault = named(file, name + (std::isnan(value) ? " is NaN" : " is infinite"));
    // A finite float64 value can become infinite when narrowed to float, so the original is read
    // back from the file before the input is blamed for an infinity. Rows kept in double need no
    // such second look.
    if (sizeof(T) == sizeof(float) && inputConverted(file)) {
      double wide = 0.0;
      // The offset counts 8-byte values in row-major order from the start of the data: with width
      // 5, row 2 and j = 3 is value 13, 104 bytes in.
      const uint64_t at = file.npy.dataOffset + 8 * static_cast<uint64_t>(row * width + j);
      std::string unread; // the value is then named as it was read
      // If the read fails, or the file's own value is not finite either, the message set above
      // stands.
      if (readAt(file, &wide, sizeof wide, at, &unread) && std::isfinite(wide))
        fault = named(file, name + " = " + valueText(wide) + " is beyond single precision");
    }
    // The key uses the global row, not the local one, so that keys from different processes
    // compare as positions in the whole array.
    key = row * width + j;
  }
  // Reached with or without a local fault: agree is collective, and a process that returned early
  // would leave the others waiting.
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
    // Rows are local but columns are global, so local row i has its diagonal at column first + i:
    // with first = 4, row 1 holds A[5, 5] at index 5.
    const T value = rows[i][first + i];
    // Written as "greater than zero, go on" so that NaN, which fails every comparison, is reported
    // along with zero and negative values.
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
template <class T>
static bool checkSymmetricOf(const InputFile &file, const T *const *A, const Run &run,
                             std::string *error) {
  const int64_t n = run.sizeMatrix;
  // The stripe is passed as a number of elements, so its size in bytes is the same for both
  // precisions: 1048576 floats or 524288 doubles.
  const Asymmetry<T> found =
      firstAsymmetry(A, run, static_cast<int64_t>(SYMMETRY_STRIPE_BYTES / sizeof(T)));
  // INT64_MAX is the key for "no asymmetry found"; the pair's values are read only when the key is
  // a real position.
  const bool symmetric = found.key == INT64_MAX;
  std::string fault;
  if (!symmetric) {
    // The key is i * n + j, undone by division and remainder: with n = 5, key 13 is i = 2, j = 3.
    // Both elements of the pair are then named, each with its value.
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
    // b is tested rather than the row, so the row is summed again only for the one that failed.
    if (std::isfinite(b[i])) continue;
    // The sum is taken in double so that the message can show a total that float cannot hold: two
    // entries of 3e38 overflow a float but print here as 6e+38. For a double block the total may
    // itself print as inf.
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
    // One key per row is enough, since the fault belongs to the whole row; the lowest global row
    // is the one reported.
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
