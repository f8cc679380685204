// matrix_market: the Matrix Market text format, free of MPI and of file
// access. The header (banner, comments, size line) is read from the start
// of a file; the data lines after it can then be parsed in pieces, each a
// byte range of whole lines, so that every process parses its own share of
// the file.
//
//   %%MatrixMarket matrix coordinate real symmetric
//   % comments
//   3 3 4                      rows, columns, entries (array: rows, columns)
//   1 1 4.5                    coordinate: row, column, value (1-based)
//   ...
// An array file lists its values column by column; a symmetric array only
// the lower triangle, column j holding rows j .. n-1. A symmetric
// coordinate file lists only entries with row >= column.
//
// A function that can refuse returns true on success, or false with one
// line of text in *error saying what is wrong and the line to blame in
// *errorLine (1-based, as an editor counts; 0 when no one line is); the
// caller puts the file's name in front.
#ifndef MPICG_MATRIX_MARKET_H
#define MPICG_MATRIX_MARKET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum MmFormat { MM_ARRAY, MM_COORDINATE };
enum MmField { MM_REAL, MM_INTEGER };
enum MmSymmetry { MM_GENERAL, MM_SYMMETRIC };

struct MmHeader {
  MmFormat format;
  MmField field;
  MmSymmetry symmetry;
  int64_t rows;        // 0 .. INT32_MAX
  int64_t columns;     // 0 .. INT32_MAX
  int64_t entries;     // data lines the file must hold: the size line's count
                       // (coordinate), rows*columns or n(n+1)/2 (array)
  uint64_t dataOffset; // first byte after the size line
  int64_t dataLine;    // number of the line that starts there
};

// One value of the matrix, 0-based, with the line that gave it: a float
// (MmEntry) or, for a system held in double precision, a double (MmEntryD).
template <class T>
struct MmEntryOf {
  int32_t row;
  int32_t column;
  T value;
  int64_t line;
};
using MmEntry = MmEntryOf<float>;
using MmEntryD = MmEntryOf<double>;

// ---------------------------------------------------------------- header
// Reads the banner, the comment and blank lines and the size line from the
// first `size` bytes of a file; `wholeFile` tells that the file ends there.
// Banner words are read in any case. Accepts matrix array|coordinate,
// real|integer, general|symmetric; refuses complex, pattern, hermitian and
// skew-symmetric, and a symmetric matrix that is not square. Accepted:
// *complete tells that the size line ended within the bytes given and
// *header is read; when it did not, nothing is wrong so far (call again with
// more bytes).
bool parseMatrixMarketHeader(const char *bytes, size_t size, bool wholeFile, MmHeader *header,
                             bool *complete, int64_t *errorLine, std::string *error);

// ---------------------------------------------------------------- data
// Counts in a byte range of the data: newlines, and data lines (neither
// blank nor a '%' comment). A range's first line and, for array files, the
// sequence position of its first value follow from the counts of the
// ranges before it.
struct MmCounts {
  int64_t lines;
  int64_t dataLines;
};
MmCounts countMatrixMarketLines(const char *bytes, size_t size);

// Parses the data lines of bytes[0, size): whole lines (the last may lack
// its '\n' at the end of the file), the first of which is line `firstLine`
// of the file and is preceded by `firstPosition` data lines. Appends one
// entry per data line to *entries (for array files the row and column follow
// from the position in the column-major sequence). Stops at the first bad
// line and refuses it: a line of the wrong number of fields, an index or
// value that does not parse, an index out of range, an entry above the
// diagonal of a symmetric file, more data lines than the header announces, a
// value that is NaN, infinite or beyond single precision (named by row and
// column), a hexadecimal value. An integer that float32 cannot hold exactly
// (beyond 2^24) is rounded to the nearest float and sets *roundedIntegers
// (where given), as a float64 .npy value is rounded.
bool parseMatrixMarketData(const MmHeader &header, const char *bytes, size_t size,
                           int64_t firstLine, int64_t firstPosition, std::vector<MmEntry> *entries,
                           int64_t *errorLine, std::string *error, bool *roundedIntegers = nullptr);
// The same with each value as the text gives it to the nearest double: no
// rounding to float, and no refusal of a value beyond single precision (a
// value beyond double's range is refused as beyond double precision); an
// integer beyond 2^53 rounded once to double (*roundedIntegers then set).
bool parseMatrixMarketData(const MmHeader &header, const char *bytes, size_t size,
                           int64_t firstLine, int64_t firstPosition, std::vector<MmEntryD> *entries,
                           int64_t *errorLine, std::string *error, bool *roundedIntegers = nullptr);

// ---------------------------------------------------------------- writing
// "%%MatrixMarket matrix array real general" and the size line "ROWS COLS".
std::string formatMatrixMarketArrayHeader(int64_t rows, int64_t columns);
// Appends each value on a line of its own, in the shortest form that reads
// back as the same float ("%.9g" at most).
void appendMatrixMarketValues(std::string *text, const float *values, size_t count);
// The same for doubles: the shortest form that reads back as the same double.
void appendMatrixMarketValues(std::string *text, const double *values, size_t count);

#endif
