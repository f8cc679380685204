// matrix_market: the header, the data lines of a byte range, the writer.
#include "matrix_market.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quoted_text.h"

// ---------------------------------------------------------------- helpers
// A piece of a line: [begin, end).
struct Field {
  const char *begin;
  const char *end;
};

static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// End of the line starting at `at`: its '\n', or `end`.
static const char *lineEnd(const char *at, const char *end) {
  if (at == end) return end; // memchr must not see the null pointer of an empty range
  const void *newline = memchr(at, '\n', static_cast<size_t>(end - at));
  return newline ? static_cast<const char *>(newline) : end;
}

// Start of the line after the one ending at `stop`.
static const char *nextLine(const char *stop, const char *end) {
  return stop < end ? stop + 1 : end;
}

// The next white-space separated field of [*at, end); false when none is left.
static bool nextField(const char **at, const char *end, Field *field) {
  const char *c = *at;
  while (c < end && isBlank(*c)) ++c;
  if (c == end) return false;
  field->begin = c;
  while (c < end && !isBlank(*c)) ++c;
  field->end = c;
  *at = c;
  return true;
}

// A line that is neither blank nor a '%' comment.
static bool isDataLine(const char *begin, const char *end) {
  while (begin < end && isBlank(*begin)) ++begin;
  return begin < end && *begin != '%';
}

// Built by appending: "'" + text + "'" draws a false -Wrestrict from GCC 12 at -O3.
static std::string quoted(const Field &field) {
  std::string text = "'";
  text += quotedText(field.begin, static_cast<size_t>(field.end - field.begin));
  text += '\'';
  return text;
}

static bool sameWord(const Field &field, const char *word) {
  const size_t length = strlen(word);
  if (static_cast<size_t>(field.end - field.begin) != length) return false;
  for (size_t i = 0; i < length; ++i)
    if (tolower(static_cast<unsigned char>(field.begin[i])) != word[i]) return false;
  return true;
}

// A decimal integer with an optional sign, the whole field; false when it
// is not one or lies beyond int64_t.
static bool readInteger(const Field &field, int64_t *value) {
  const char *c = field.begin;
  if (c < field.end && *c == '+') { // from_chars takes '-' only
    ++c;
    if (c < field.end && *c == '-') return false;
  }
  const std::from_chars_result read = std::from_chars(c, field.end, *value);
  return read.ec == std::errc() && read.ptr == field.end;
}

// The whole field as strtod reads it, but decimal only: a hexadecimal
// value (0x1.4p1) is no Matrix Market number, and SciPy refuses it too.
// from_chars reads the same numbers the same way (correctly rounded) but no
// leading '+' and no out-of-range value: those go to strtod, on a copy when
// the field ends the buffer (strtod needs a terminator after it).
static bool isHexadecimal(const Field &field) {
  const char *digits = field.begin;
  if (digits < field.end && (*digits == '+' || *digits == '-')) ++digits;
  return field.end - digits >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
}

static bool readReal(const Field &field, double *value) {
  const std::from_chars_result read = std::from_chars(field.begin, field.end, *value);
  if (read.ec == std::errc() && read.ptr == field.end) return true;
  if (isHexadecimal(field)) return false;
  const std::string copy(field.begin, field.end);
  char *after;
  *value = strtod(copy.c_str(), &after);
  return after == copy.c_str() + copy.size();
}

// Position p of the column-major sequence as (row, column): general files
// hold every row of each column, symmetric ones rows j .. n-1 of column j,
// which starts at position j*n - j*(j-1)/2.
static void positionToEntry(const MmHeader &header, int64_t p, int64_t *row, int64_t *column) {
  if (header.symmetry == MM_GENERAL) {
    *column = p / header.rows;
    *row = p % header.rows;
    return;
  }
  const int64_t n = header.rows;
  int64_t low = 0, high = n - 1; // the last column starting at or before p
  while (low < high) {
    const int64_t j = low + (high - low + 1) / 2;
    if (j * n - j * (j - 1) / 2 <= p)
      low = j;
    else
      high = j - 1;
  }
  *column = low;
  *row = low + (p - (low * n - low * (low - 1) / 2));
}

static std::string entryName(int64_t row, int64_t column) {
  return "entry (" + std::to_string(row + 1) + ", " + std::to_string(column + 1) + ")";
}

static bool fail(std::string *error, const std::string &what) {
  *error = what;
  return false;
}

// ---------------------------------------------------------------- header
// The banner's words after %%MatrixMarket, checked in order.
static bool readBanner(const char *at, const char *end, MmHeader *header, std::string *error) {
  Field word;
  const std::string expected = "%%MatrixMarket matrix FORMAT FIELD SYMMETRY";
  if (!nextField(&at, end, &word) || !sameWord(word, "%%matrixmarket"))
    return fail(error, "not a Matrix Market file (it does not start with %%MatrixMarket)");
  Field words[4];
  for (Field &w : words)
    if (!nextField(&at, end, &w)) return fail(error, "incomplete banner: expected " + expected);
  if (nextField(&at, end, &word))
    return fail(error, "unexpected " + quoted(word) + " after the banner's symmetry");
  if (!sameWord(words[0], "matrix"))
    return fail(error, "object " + quoted(words[0]) + " not supported (matrix is)");

  if (sameWord(words[1], "array"))
    header->format = MM_ARRAY;
  else if (sameWord(words[1], "coordinate"))
    header->format = MM_COORDINATE;
  else
    return fail(error, "format " + quoted(words[1]) + " not known (array or coordinate)");

  if (sameWord(words[2], "real") || sameWord(words[2], "double"))
    header->field = MM_REAL;
  else if (sameWord(words[2], "integer"))
    header->field = MM_INTEGER;
  else if (sameWord(words[2], "complex"))
    return fail(error, "complex values not supported (real or integer are)");
  else if (sameWord(words[2], "pattern"))
    return fail(error, "pattern matrix (no values) not supported (real or integer are)");
  else
    return fail(error, "field " + quoted(words[2]) + " not known (real or integer)");

  if (sameWord(words[3], "general"))
    header->symmetry = MM_GENERAL;
  else if (sameWord(words[3], "symmetric"))
    header->symmetry = MM_SYMMETRIC;
  else if (sameWord(words[3], "hermitian") || sameWord(words[3], "skew-symmetric"))
    return fail(error, quoted(words[3]) + " matrix not supported (general or symmetric are)");
  else
    return fail(error, "symmetry " + quoted(words[3]) + " not known (general or symmetric)");
  return true;
}

// The size line's ROWS COLUMNS [ENTRIES], checked against each other.
static bool readSizeLine(const char *at, const char *end, MmHeader *header, std::string *error) {
  const bool coordinate = header->format == MM_COORDINATE;
  const std::string expected =
      coordinate ? "ROWS COLUMNS ENTRIES (coordinate)" : "ROWS COLUMNS (array)";
  int64_t values[3] = {0, 0, 0};
  const int count = coordinate ? 3 : 2;
  Field field;
  for (int i = 0; i < count; ++i) {
    if (!nextField(&at, end, &field)) return fail(error, "size line: expected " + expected);
    if (!readInteger(field, &values[i]) || values[i] < 0)
      return fail(error,
                  "size line: " + quoted(field) + " is not a count (expected " + expected + ")");
  }
  if (nextField(&at, end, &field))
    return fail(error, "size line: unexpected " + quoted(field) + " after " + expected);
  const char *names[2] = {"rows", "columns"};
  for (int i = 0; i < 2; ++i)
    if (values[i] > INT32_MAX)
      return fail(error, "size line: " + std::to_string(values[i]) + " " + names[i] +
                             ", more than the 2147483647 that can be held");
  header->rows = values[0];
  header->columns = values[1];
  if (header->symmetry == MM_SYMMETRIC && header->rows != header->columns)
    return fail(error, "symmetric matrix of " + std::to_string(header->rows) + " rows and " +
                           std::to_string(header->columns) + " columns (not square)");
  const int64_t places = header->symmetry == MM_SYMMETRIC ? header->rows * (header->rows + 1) / 2
                                                          : header->rows * header->columns;
  header->entries = coordinate ? values[2] : places;
  if (header->entries > places)
    return fail(error, "size line: " + std::to_string(header->entries) +
                           " entries, more than the matrix has places for (" +
                           std::to_string(places) + ")");
  return true;
}

bool parseMatrixMarketHeader(const char *bytes, size_t size, bool wholeFile, MmHeader *header,
                             bool *complete, int64_t *errorLine, std::string *error) {
  *complete = false;
  *errorLine = 0;
  const char *end = bytes + size;
  if (size == 0 && wholeFile) return fail(error, "empty file");
  // Refused at once when the start is no banner, however long the first line.
  static const char banner[] = "%%matrixmarket";
  for (size_t i = 0; i < size && i < sizeof banner - 1; ++i) {
    if (tolower(static_cast<unsigned char>(bytes[i])) != banner[i]) {
      *errorLine = 1;
      return fail(error, "not a Matrix Market file (it does not start with %%MatrixMarket)");
    }
  }
  const char *at = bytes;
  for (int64_t line = 1;; ++line) {
    const char *stop = lineEnd(at, end);
    if (stop == end && !wholeFile) return true; // the size line may come in more bytes
    if (line == 1) {
      if (!readBanner(at, stop, header, error)) {
        *errorLine = 1;
        return false;
      }
    } else if (isDataLine(at, stop)) {
      if (!readSizeLine(at, stop, header, error)) {
        *errorLine = line;
        return false;
      }
      header->dataOffset = static_cast<uint64_t>(stop == end ? size : stop + 1 - bytes);
      header->dataLine = line + 1;
      *complete = true;
      return true;
    }
    if (stop == end) return fail(error, "the file ends before the size line");
    at = stop + 1;
  }
}

// ---------------------------------------------------------------- data
MmCounts countMatrixMarketLines(const char *bytes, size_t size) {
  MmCounts counts = {0, 0};
  const char *end = bytes + size;
  for (const char *at = bytes; at < end;) {
    const char *stop = lineEnd(at, end);
    if (isDataLine(at, stop)) ++counts.dataLines;
    if (stop < end) ++counts.lines;
    at = nextLine(stop, end);
  }
  return counts;
}

// True when `integer` rounded to float32 (or double) is not the integer
// (beyond 2^24, or 2^53, in magnitude, and not a multiple of the spacing
// there).
template <class T>
static bool roundedIn(int64_t integer, T rounded) {
  const T limit = static_cast<T>(9223372036854775808.0); // 2^63, past INT64_MAX
  return !(rounded < limit && rounded >= -limit) || static_cast<int64_t>(rounded) != integer;
}

// The value field of the entry (row, column): a float, or a double for a
// system held in double precision, finite. An integer is rounded to the
// type once, straight from the integer; a real value is read to the nearest
// double, then rounded to float where the type is float.
template <class T>
static bool readValue(const MmHeader &header, const Field &field, int64_t row, int64_t column,
                      T *value, bool *rounded, std::string *error) {
  double wide;
  if (header.field == MM_INTEGER) {
    int64_t integer;
    if (!readInteger(field, &integer))
      return fail(error, entryName(row, column) + ": " + quoted(field) +
                             " is not an integer (the file's field is integer)");
    *value = static_cast<T>(integer);
    if (roundedIn(integer, *value)) *rounded = true;
    return true;
  } else if (!readReal(field, &wide)) {
    return fail(error, entryName(row, column) + ": " + quoted(field) + " is not a number" +
                           (isHexadecimal(field) ? " (hexadecimal values are not Matrix Market "
                                                   "numbers; write it in decimal)"
                                                 : ""));
  }
  if (std::isnan(wide)) return fail(error, entryName(row, column) + " is NaN");
  const size_t length = static_cast<size_t>(field.end - field.begin);
  const bool writtenInfinite =
      memchr(field.begin, 'i', length) != nullptr || memchr(field.begin, 'I', length) != nullptr;
  if (std::isinf(wide) && writtenInfinite)
    return fail(error, entryName(row, column) + " is infinite");
  *value = static_cast<T>(wide);
  if (std::isinf(*value))
    return fail(error, entryName(row, column) + ": " + quoted(field) +
                           (sizeof(T) == sizeof(float) ? " is beyond single precision"
                                                       : " is beyond double precision"));
  return true;
}

// A 1-based index field, 1 .. limit, as a 0-based index.
static bool readIndex(const Field &field, const char *name, int64_t limit, int64_t *index,
                      std::string *error) {
  int64_t value;
  if (!readInteger(field, &value))
    return fail(error, std::string(name) + " index " + quoted(field) + " is not an integer");
  if (value < 1 || value > limit)
    return fail(error, std::string(name) + " index " + std::to_string(value) + " out of range 1.." +
                           std::to_string(limit));
  *index = value - 1;
  return true;
}

// One data line, [at, stop), at `position` of the data: its row, column
// (given for array files, read for coordinate files) and value.
template <class T>
static bool readDataLine(const MmHeader &header, const char *at, const char *stop, int64_t position,
                         int64_t *row, int64_t *column, T *value, bool *rounded,
                         std::string *error) {
  const bool coordinate = header.format == MM_COORDINATE;
  if (position >= header.entries)
    return fail(error, "more data lines than the " + std::to_string(header.entries) +
                           " the size line announces");
  Field fields[3];
  const int count = coordinate ? 3 : 1;
  for (int i = 0; i < count; ++i)
    if (!nextField(&at, stop, &fields[i]))
      return fail(error, coordinate
                             ? "expected ROW COLUMN VALUE, found " + std::to_string(i) + " field(s)"
                             : "expected a value");
  Field extra;
  if (nextField(&at, stop, &extra))
    return fail(error, "unexpected " + quoted(extra) + " after " +
                           (coordinate ? "ROW COLUMN VALUE" : "the line's one value"));
  if (coordinate) {
    if (!readIndex(fields[0], "row", header.rows, row, error)) return false;
    if (!readIndex(fields[1], "column", header.columns, column, error)) return false;
    if (header.symmetry == MM_SYMMETRIC && *row < *column)
      return fail(error, entryName(*row, *column) +
                             " above the diagonal: a symmetric file holds only entries "
                             "with row >= column");
  }
  return readValue(header, fields[coordinate ? 2 : 0], *row, *column, value, rounded, error);
}

template <class T>
static bool parseData(const MmHeader &header, const char *bytes, size_t size, int64_t firstLine,
                      int64_t firstPosition, std::vector<MmEntryOf<T>> *entries, int64_t *errorLine,
                      std::string *error, bool *roundedIntegers) {
  bool rounded = false;
  const bool coordinate = header.format == MM_COORDINATE;
  const char *end = bytes + size;
  int64_t position = firstPosition;
  int64_t row = 0, column = 0; // of `position`, array files
  if (!coordinate && position < header.entries) positionToEntry(header, position, &row, &column);
  int64_t line = firstLine;
  for (const char *at = bytes; at < end; ++line) {
    const char *stop = lineEnd(at, end);
    const char *next = nextLine(stop, end);
    if (!isDataLine(at, stop)) {
      at = next;
      continue;
    }
    T value = 0;
    if (!readDataLine(header, at, stop, position, &row, &column, &value, &rounded, error)) {
      *errorLine = line;
      if (roundedIntegers != nullptr && rounded) *roundedIntegers = true;
      return false;
    }
    entries->push_back({static_cast<int32_t>(row), static_cast<int32_t>(column), value, line});
    ++position;
    if (!coordinate && ++row == header.rows) {
      ++column;
      row = header.symmetry == MM_SYMMETRIC ? column : 0;
    }
    at = next;
  }
  if (roundedIntegers != nullptr && rounded) *roundedIntegers = true;
  return true;
}

bool parseMatrixMarketData(const MmHeader &header, const char *bytes, size_t size,
                           int64_t firstLine, int64_t firstPosition, std::vector<MmEntry> *entries,
                           int64_t *errorLine, std::string *error, bool *roundedIntegers) {
  return parseData(header, bytes, size, firstLine, firstPosition, entries, errorLine, error,
                   roundedIntegers);
}

bool parseMatrixMarketData(const MmHeader &header, const char *bytes, size_t size,
                           int64_t firstLine, int64_t firstPosition, std::vector<MmEntryD> *entries,
                           int64_t *errorLine, std::string *error, bool *roundedIntegers) {
  return parseData(header, bytes, size, firstLine, firstPosition, entries, errorLine, error,
                   roundedIntegers);
}

// ---------------------------------------------------------------- writing
std::string formatMatrixMarketArrayHeader(int64_t rows, int64_t columns) {
  return "%%MatrixMarket matrix array real general\n" + std::to_string(rows) + " " +
         std::to_string(columns) + "\n";
}

template <class T>
static void appendValues(std::string *text, const T *values, size_t count) {
  char buffer[32];
  for (size_t i = 0; i < count; ++i) {
    const std::to_chars_result written = std::to_chars(buffer, buffer + sizeof buffer, values[i]);
    text->append(buffer, written.ptr);
    *text += '\n';
  }
}

void appendMatrixMarketValues(std::string *text, const float *values, size_t count) {
  appendValues(text, values, count);
}

void appendMatrixMarketValues(std::string *text, const double *values, size_t count) {
  appendValues(text, values, count);
}
