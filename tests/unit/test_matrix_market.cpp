// Matrix Market: the header, the data lines (whole and cut into ranges as
// the processes cut them), every refusal with its line, and the writer.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "matrix_market.h"

namespace {

// A reader's refusal: the line it blames and what it says.
struct Refusal {
  // 1-based line in the file. It is 0 when the complaint is about the file as a whole, such as an
  // empty file or one that ends before its size line.
  int64_t line;
  std::string what;
};

// What the header reader made of a text.
enum HeaderOutcome { HEADER_READ, HEADER_NEEDS_MORE, HEADER_REFUSED };

// Folds the reader's two results into one outcome: a false return is a refusal, and a true return
// with `complete` still false means the bytes stop before the header does. With `wholeFile` false
// the text is taken as a prefix that may go on, so a cut header is not yet an error; the default
// treats its end as the end of the file.
HeaderOutcome parseHeader(const std::string &text, MmHeader *header, Refusal *error,
                          bool wholeFile = true) {
  bool complete = false;
  if (!parseMatrixMarketHeader(text.data(), text.size(), wholeFile, header, &complete, &error->line,
                               &error->what))
    return HEADER_REFUSED;
  return complete ? HEADER_READ : HEADER_NEEDS_MORE;
}

// Parses one range of data lines. `firstLine` is the file line number of the first byte and
// `firstPosition` the number of data lines before it; an array value has no indices of its own, so
// its place in the matrix follows from that position. Entries are appended to the vector, which
// lets ranges be joined by parsing them in order, and obliges a caller that reuses a vector to
// clear it.
bool parseData(const MmHeader &header, const char *bytes, size_t size, int64_t firstLine,
               int64_t firstPosition, std::vector<MmEntry> *entries, Refusal *error) {
  return parseMatrixMarketData(header, bytes, size, firstLine, firstPosition, entries, &error->line,
                               &error->what);
}

// Header and all the data of a whole file; false with *error on refusal.
bool parseFile(const std::string &text, MmHeader *header, std::vector<MmEntry> *entries,
               Refusal *error) {
  // Anything short of a complete header stops here, since `dataOffset` and `dataLine` are used
  // below to find the data.
  if (parseHeader(text, header, error) != HEADER_READ) return false;
  // The whole data part is one range, so it starts at the header's `dataLine` with position 0.
  return parseData(*header, text.data() + header->dataOffset, text.size() - header->dataOffset,
                   header->dataLine, 0, entries, error);
}

struct Expected {
  int32_t row, column; // 0-based
  float value;
  // 1-based line in the file; comments, blank lines and the header count too.
  int64_t line;
};

// Compares entries in order as well as in content. The text is printed on failure because the line
// numbers mean little without it.
void expectEntries(const std::vector<MmEntry> &entries, const std::vector<Expected> &expected,
                   const std::string &text) {
  // The loop indexes `entries` by the size of `expected`, so a different count has to stop here.
  // In a helper, ASSERT returns from the helper alone; the calling test carries on.
  ASSERT_EQ(entries.size(), expected.size()) << text;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i].row, expected[i].row) << i << '\n' << text;
    EXPECT_EQ(entries[i].column, expected[i].column) << i << '\n' << text;
    EXPECT_EQ(entries[i].value, expected[i].value) << i << '\n' << text;
    EXPECT_EQ(entries[i].line, expected[i].line) << i << '\n' << text;
  }
}

// ---------------------------------------------------------------- header
TEST(MatrixMarketHeader, ReadsTheKindsItSupports) {
  struct Case {
    std::string text;
    MmFormat format;
    MmField field;
    MmSymmetry symmetry;
    int64_t rows, columns, entries, dataLine;
    std::string data; // what follows the size line
  };
  const Case cases[] = {
      {"%%MatrixMarket matrix array real general\n2 3\n1\n", MM_ARRAY, MM_REAL, MM_GENERAL, 2, 3, 6,
       3, "1\n"},
      {"%%MatrixMarket matrix array real symmetric\n4 4\n", MM_ARRAY, MM_REAL, MM_SYMMETRIC, 4, 4,
       10, 3, ""},
      // comments, blank lines, any case, CRLF line ends, tabs
      {"%%matrixmarket MATRIX Coordinate Integer SYMMETRIC\r\n% written by hand\r\n\r\n  "
       "%indented comment\n\t3\t3  2 \r\n3 1 7\n",
       MM_COORDINATE, MM_INTEGER, MM_SYMMETRIC, 3, 3, 2, 6, "3 1 7\n"},
      // "double" for real, as some writers put it; the file ends with the size line
      {"%%MatrixMarket matrix coordinate double general\n5 1 0", MM_COORDINATE, MM_REAL, MM_GENERAL,
       5, 1, 0, 3, ""},
  };
  for (const Case &c : cases) {
    MmHeader header = {};
    Refusal error = {};
    ASSERT_EQ(parseHeader(c.text, &header, &error), HEADER_READ) << c.text << error.what;
    EXPECT_EQ(header.format, c.format) << c.text;
    EXPECT_EQ(header.field, c.field) << c.text;
    EXPECT_EQ(header.symmetry, c.symmetry) << c.text;
    EXPECT_EQ(header.rows, c.rows) << c.text;
    EXPECT_EQ(header.columns, c.columns) << c.text;
    EXPECT_EQ(header.entries, c.entries) << c.text;
    EXPECT_EQ(header.dataLine, c.dataLine) << c.text;
    // Checks the offset through the text it leaves. An offset equal to the size gives the empty
    // string, as the cases without data need; a larger one would make substr throw.
    EXPECT_EQ(c.text.substr(header.dataOffset), c.data) << c.text;
  }
}

TEST(MatrixMarketHeader, RefusesWithTheLineAndTheReason) {
  struct Case {
    std::string text;
    int64_t line;
    std::string message; // a part of it
  };
  const std::string banner = "%%MatrixMarket matrix coordinate real general\n";
  // The limits are taken just past their edge. 2147483648 is one more than a signed 32-bit index
  // can hold. 99999999999999999999 does not fit in 64 bits and is refused as not being a count at
  // all. Seven entries are one too many both for 2 x 3 general (6 places) and for 3 x 3 symmetric
  // (3 * 4 / 2 = 6 places).
  const Case cases[] = {
      {"", 0, "empty file"},
      {"\x93NUMPY\x01\x00", 1, "not a Matrix Market file"},
      {"%%MatrixMarketmatrix array real general\n2 2\n", 1, "not a Matrix Market file"},
      {"%%MatrixMarket matrix array real\n2 2\n", 1, "incomplete banner"},
      {"%%MatrixMarket matrix array real general extra\n", 1, "unexpected 'extra'"},
      {"%%MatrixMarket vector array real general\n", 1, "object 'vector' not supported"},
      {"%%MatrixMarket matrix dense real general\n", 1, "format 'dense' not known"},
      {"%%MatrixMarket matrix coordinate complex general\n", 1, "complex values not supported"},
      {"%%MatrixMarket matrix coordinate pattern symmetric\n", 1, "pattern matrix"},
      {"%%MatrixMarket matrix coordinate real hermitian\n", 1, "'hermitian' matrix not supported"},
      {"%%MatrixMarket matrix array real Skew-Symmetric\n", 1,
       "'Skew-Symmetric' matrix not supported"},
      {"%%MatrixMarket matrix array float general\n", 1, "field 'float' not known"},
      {"%%MatrixMarket matrix array real upper\n", 1, "symmetry 'upper' not known"},
      {"%%MatrixMarket matrix array real symmetric\n% c\n3 4\n", 3, "not square"},
      {banner + "3 3\n", 2, "size line: expected ROWS COLUMNS ENTRIES"},
      {"%%MatrixMarket matrix array real general\n3 3 9\n", 2, "unexpected '9'"},
      {banner + "3 3.0 2\n", 2, "'3.0' is not a count"},
      {banner + "3 -3 2\n", 2, "'-3' is not a count"},
      {banner + "2147483648 1 1\n", 2, "2147483648 rows, more than"},
      {banner + "1 99999999999999999999 1\n", 2, "not a count"},
      {banner + "2 3 7\n", 2, "7 entries, more than the matrix has places for (6)"},
      {"%%MatrixMarket matrix coordinate real symmetric\n3 3 7\n", 2, "places for (6)"},
      {banner + "% only comments\n\n", 0, "ends before the size line"},
      {"%%MatrixMarket matrix array real general", 0, "ends before the size line"},
  };
  for (const Case &c : cases) {
    MmHeader header = {};
    Refusal error = {};
    ASSERT_EQ(parseHeader(c.text, &header, &error), HEADER_REFUSED) << c.text;
    EXPECT_EQ(error.line, c.line) << c.text;
    EXPECT_NE(error.what.find(c.message), std::string::npos)
        << "message \"" << error.what << "\", expected \"" << c.message << '"';
    // A message has to stay on one line, also when it quotes text from the file.
    EXPECT_EQ(error.what.find('\n'), std::string::npos) << error.what;
  }
}

// A header cut anywhere before its size line ends asks for more bytes, and
// is refused once the cut is the end of the file.
TEST(MatrixMarketHeader, AsksForMoreUntilTheSizeLineEnds) {
  const std::string text = "%%MatrixMarket matrix array real general\n% comment\n\n2 2\n1\n";
  const size_t sizeLineEnd = text.find("2 2\n") + 4;
  // The full length is included, so the loop also covers cuts after the header: lengths 56 to 58
  // must all read.
  for (size_t length = 0; length <= text.size(); ++length) {
    MmHeader header = {};
    Refusal error = {};
    const std::string cut = text.substr(0, length);
    // At length 55 the text ends in "2 2" with no newline. More bytes could still turn that into
    // "2 25", so the reader has to ask for them, although the same bytes are a finished header
    // when the file ends there.
    const HeaderOutcome more = parseHeader(cut, &header, &error, false);
    EXPECT_EQ(more, length < sizeLineEnd ? HEADER_NEEDS_MORE : HEADER_READ) << length;
    const HeaderOutcome whole = parseHeader(cut, &header, &error, true);
    // "2 2" without its '\n' is a complete size line when the file ends there
    EXPECT_EQ(whole, length < sizeLineEnd - 1 ? HEADER_REFUSED : HEADER_READ) << length;
  }
  // bytes that cannot start a banner are refused without waiting for the line's end
  MmHeader header = {};
  Refusal error = {};
  // It departs from "%%MatrixMarket" at the 13th character, 'u' against 'e'. No further bytes
  // could mend that, so asking for more would be pointless.
  EXPECT_EQ(parseHeader("%%MatrixMarkup", &header, &error, false), HEADER_REFUSED);
}

// ---------------------------------------------------------------- data
// Array files: the column-major sequence, and for symmetric files the lower
// triangle column by column.
TEST(MatrixMarketData, PlacesArrayValuesColumnByColumn) {
  // The values spell out their own place, 1-based row then column: 21 belongs at row 2, column 1,
  // which is {1, 0} in the expected entries.
  MmHeader header = {};
  Refusal error = {};
  std::vector<MmEntry> entries;
  const std::string general =
      "%%MatrixMarket matrix array real general\n2 3\n11\n21\n% a comment\n12\n\n22\n13\n23\n";
  ASSERT_TRUE(parseFile(general, &header, &entries, &error)) << error.what;
  expectEntries(
      entries,
      {{0, 0, 11, 3}, {1, 0, 21, 4}, {0, 1, 12, 6}, {1, 1, 22, 8}, {0, 2, 13, 9}, {1, 2, 23, 10}},
      general);

  // The parser appends, so the entries of the first file have to go before the vector is used
  // again.
  entries.clear();
  // The columns shrink by one each time: 3, 2, then 1 values. Position 3 is therefore the diagonal
  // (1, 1), and position 4 is (2, 1).
  const std::string symmetric =
      "%%MatrixMarket matrix array integer symmetric\n3 3\n11\n21\n31\n22\n32\n33\n";
  ASSERT_TRUE(parseFile(symmetric, &header, &entries, &error)) << error.what;
  expectEntries(
      entries,
      {{0, 0, 11, 3}, {1, 0, 21, 4}, {2, 0, 31, 5}, {1, 1, 22, 6}, {2, 1, 32, 7}, {2, 2, 33, 8}},
      symmetric);
}

// Cut into two ranges at every line end, with each range's first line and
// position taken from the counts of the range before it, the data give the
// same entries as in one piece: the way every process parses its share.
TEST(MatrixMarketData, RangesCutAtLineEndsGiveTheSameEntries) {
  // The first file has comments and blank lines among its data and no newline at its end; the
  // second gives explicit indices, so both ways of placing an entry are cut.
  const std::string files[] = {
      "%%MatrixMarket matrix array real symmetric\n% c\n4 4\n1\n2\n3\n\n4\n5\n% c\n6\n7\n8\n9\n10",
      "%%MatrixMarket matrix coordinate real general\n3 3 4\n1 1 1\n\n3 2 -2\n% c\n2 3 3\n1 3 4\n",
  };
  for (const std::string &text : files) {
    MmHeader header = {};
    Refusal error = {};
    std::vector<MmEntry> whole;
    ASSERT_TRUE(parseFile(text, &header, &whole, &error)) << error.what;
    // The size line's count must be met in full; otherwise the comparison below could pass on two
    // equally short results.
    ASSERT_EQ((int64_t)whole.size(), header.entries);
    const char *data = text.data() + header.dataOffset;
    const size_t size = text.size() - header.dataOffset;
    for (size_t cut = 0; cut <= size; ++cut) {
      // Keeps cuts that fall just after a newline, plus both ends, where one of the two ranges is
      // empty. A cut inside a line would split a number in two.
      if (cut > 0 && cut < size && data[cut - 1] != '\n') continue;
      const MmCounts before = countMatrixMarketLines(data, cut);
      std::vector<MmEntry> pieces;
      // A range usually holds fewer entries than the header announces, and that must not be
      // refused: the data reader cannot tell a share from a file that is too short.
      ASSERT_TRUE(parseData(header, data, cut, header.dataLine, 0, &pieces, &error));
      ASSERT_TRUE(parseData(header, data + cut, size - cut, header.dataLine + before.lines,
                            before.dataLines, &pieces, &error))
          << error.what;
      ASSERT_EQ(pieces.size(), whole.size()) << cut;
      for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(pieces[i].row, whole[i].row) << cut;
        EXPECT_EQ(pieces[i].column, whole[i].column) << cut;
        EXPECT_EQ(pieces[i].value, whole[i].value) << cut;
        EXPECT_EQ(pieces[i].line, whole[i].line) << cut;
      }
    }
  }
}

// Values read as strtod reads them, rounded once to single precision.
TEST(MatrixMarketData, ReadsValuesAsStrtod) {
  // Includes values at the edges of the float range: 3.4028235e38 is the largest float, while
  // 1e-50 and 1e-400 are too small and become zero without being refused. 16777217 is 2^24 + 1,
  // halfway between two floats, and goes to the even one, 16777216.
  const char *values[] = {"1",
                          "-2.5",
                          "3e-7",
                          "1.5E+02",
                          "+4",
                          ".5",
                          "5.",
                          "1e-50",
                          "-0",
                          "0.1",
                          "3.4028235e38",
                          "1e-400",
                          "16777217",
                          "0.3333333333333333333333333333333333333"};
  // One column of 20 rows, one entry per row. The list may not outgrow 20 values, since a row
  // index or an entry count beyond that is refused.
  std::string text = "%%MatrixMarket matrix coordinate real general\n20 1 " +
                     std::to_string(std::size(values)) + "\n";
  for (size_t i = 0; i < std::size(values); ++i)
    text += std::to_string(i + 1) + " 1 " + values[i] + "\n";
  MmHeader header = {};
  Refusal error = {};
  std::vector<MmEntry> entries;
  ASSERT_TRUE(parseFile(text, &header, &entries, &error)) << error.what;
  ASSERT_EQ(entries.size(), std::size(values));
  for (size_t i = 0; i < std::size(values); ++i) {
    const float expected = (float)strtod(values[i], nullptr);
    // Compares bits, because == would accept 0 in place of -0.
    EXPECT_EQ(memcmp(&entries[i].value, &expected, sizeof expected), 0) << values[i];
  }
}

// Read for a system held in double: every value as strtod gives it, beyond
// single precision too; refused only beyond double's range.
TEST(MatrixMarketData, ReadsDoublesWithoutRounding) {
  // 1e39 and -3.4028236e38 overflow a float, and 16777217 and 0.1 would lose digits in one, so a
  // detour through single precision would show. 4.9e-324 is the smallest double above zero; 1e-400
  // is below it and reads as zero.
  const char *values[] = {"0.1",      "1e39",     "-3.4028236e38", "1e-50",
                          "16777217", "4.9e-324", "1e-400"};
  std::string text = "%%MatrixMarket matrix coordinate real general\n20 1 " +
                     std::to_string(std::size(values)) + "\n";
  for (size_t i = 0; i < std::size(values); ++i)
    text += std::to_string(i + 1) + " 1 " + values[i] + "\n";
  MmHeader header = {};
  Refusal error = {};
  bool complete = false;
  // Calls the reader directly because `parseFile` collects `MmEntry`, whose values are floats. The
  // element type of the vector passed below selects the double precision reading.
  ASSERT_TRUE(parseMatrixMarketHeader(text.data(), text.size(), true, &header, &complete,
                                      &error.line, &error.what));
  std::vector<MmEntryD> entries;
  ASSERT_TRUE(parseMatrixMarketData(header, text.data() + header.dataOffset,
                                    text.size() - header.dataOffset, header.dataLine, 0, &entries,
                                    &error.line, &error.what))
      << error.what;
  ASSERT_EQ(entries.size(), std::size(values));
  for (size_t i = 0; i < std::size(values); ++i) {
    const double expected = strtod(values[i], nullptr);
    EXPECT_EQ(memcmp(&entries[i].value, &expected, sizeof expected), 0) << values[i];
  }
  const std::string beyond = "%%MatrixMarket matrix array real general\n1 1\n-1e309\n";
  ASSERT_TRUE(parseMatrixMarketHeader(beyond.data(), beyond.size(), true, &header, &complete,
                                      &error.line, &error.what));
  entries.clear();
  EXPECT_FALSE(parseMatrixMarketData(header, beyond.data() + header.dataOffset,
                                     beyond.size() - header.dataOffset, header.dataLine, 0,
                                     &entries, &error.line, &error.what));
  EXPECT_EQ(error.line, 3);
  // Messages give 1-based indices, as the file does, while the entries themselves are 0-based.
  EXPECT_EQ(error.what, "entry (1, 1): '-1e309' is beyond double precision");
}

// An integer is rounded to float32 once, from the integer (through a double
// first, 2^54 + 2^30 + 1 would land on a tie and go down to 2^54); one that
// float32 cannot hold exactly is said to be rounded.
TEST(MatrixMarketData, IntegersAreRoundedOnceAndTheRoundingIsTold) {
  struct Case {
    // Kept as text so that the test itself cannot round it before the parser sees it.
    const char *integer;
    float value;
    bool rounded;
  };
  // Above 2^24 floats are 2 apart, so -16777219 is a tie between -16777218 and -16777220 and goes
  // to the latter, whose significand is even. At 2^54 they are 2^31 apart: 2^54 + 2^30 + 1 is just
  // past the midpoint and goes up to 2^54 + 2^31 = 18014400656965632. The last two are the ends of
  // the 64-bit range: 2^63 - 1 has to round up to 2^63, while -2^63 is a power of two and exact.
  const Case cases[] = {
      {"16777216", 16777216.0f, false},
      {"-16777216", -16777216.0f, false},
      {"16777217", 16777216.0f, true},
      {"-16777219", -16777220.0f, true},
      {"33554436", 33554436.0f, false}, // beyond 2^24 but a multiple of the spacing, 4
      {"18014399583223809", 18014400656965632.0f, true},
      {"9223372036854775807", 9223372036854775808.0f, true},
      {"-9223372036854775808", -9223372036854775808.0f, false},
  };
  for (const Case &c : cases) {
    const std::string text = std::string(
                                 "%%MatrixMarket matrix coordinate integer general\n"
                                 "1 1 1\n1 1 ") +
                             c.integer + "\n";
    MmHeader header = {};
    Refusal error = {};
    std::vector<MmEntry> entries;
    ASSERT_EQ(parseHeader(text, &header, &error), HEADER_READ) << error.what;
    // Declared anew for each case, so a true from an earlier case cannot pass for this one's
    // result.
    bool rounded = false;
    ASSERT_TRUE(parseMatrixMarketData(header, text.data() + header.dataOffset,
                                      text.size() - header.dataOffset, header.dataLine, 0, &entries,
                                      &error.line, &error.what, &rounded))
        << error.what;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].value, c.value) << c.integer;
    EXPECT_EQ(rounded, c.rounded) << c.integer;
  }
}

TEST(MatrixMarketData, RefusesABadLineNamingItAndTheEntry) {
  struct Case {
    std::string banner; // kind and size line
    std::string data;
    int64_t line;
    std::string message; // a part of it
  };
  const std::string coordinate = "%%MatrixMarket matrix coordinate real general\n3 4 5\n";
  const std::string symmetric = "%%MatrixMarket matrix coordinate real symmetric\n3 3 5\n";
  const std::string integer = "%%MatrixMarket matrix coordinate integer general\n3 3 5\n";
  const std::string array = "%%MatrixMarket matrix array real general\n2 2\n";
  const std::string lower = "%%MatrixMarket matrix array real symmetric\n3 3\n";
  // Several of these are texts strtod itself would take, so the parser has to catch them apart:
  // nan, inf, and hexadecimal 0x1.4p1, which is 2.5. The case with a NUL byte passes its length,
  // 8, as the string would otherwise end at the NUL; the message shows that byte as \x00. For
  // arrays the entry named comes from the position: in the 3 x 3 triangle the fifth value follows
  // three of column 1 and one of column 2, so it is entry (3, 2).
  const Case cases[] = {
      {coordinate, "1 1\n", 3, "expected ROW COLUMN VALUE, found 2 field(s)"},
      {coordinate, "1 1 1 1\n", 3, "unexpected '1' after ROW COLUMN VALUE"},
      {coordinate, "1 1 1\n\n% c\n2 x 1\n", 6, "column index 'x' is not an integer"},
      {coordinate, "1.0 1 1\n", 3, "row index '1.0' is not an integer"},
      {coordinate, "+-1 1 1\n", 3, "row index '+-1' is not an integer"},
      {coordinate, "0 1 1\n", 3, "row index 0 out of range 1..3"},
      {coordinate, "4 1 1\n", 3, "row index 4 out of range 1..3"},
      {coordinate, "1 5 1\n", 3, "column index 5 out of range 1..4"},
      {coordinate, "1 -1 1\n", 3, "column index -1 out of range"},
      {coordinate, "2 3 abc\n", 3, "entry (2, 3): 'abc' is not a number"},
      {coordinate, "2 3 1.5x\n", 3, "entry (2, 3): '1.5x' is not a number"},
      {coordinate, "2 3 1,5\n", 3, "'1,5' is not a number"},
      {coordinate, "2 3 0x1.4p1\n", 3,
       "entry (2, 3): '0x1.4p1' is not a number (hexadecimal values are not Matrix Market"},
      {coordinate, "2 3 -0X1P3\n", 3, "'-0X1P3' is not a number (hexadecimal"},
      {coordinate, "2 3 nan\n", 3, "entry (2, 3) is NaN"},
      {coordinate, "2 3 -NaN(1)\n", 3, "entry (2, 3) is NaN"},
      {coordinate, "2 3 inf\n", 3, "entry (2, 3) is infinite"},
      {coordinate, "2 3 -Infinity\n", 3, "entry (2, 3) is infinite"},
      {coordinate, "2 3 1e39\n", 3, "entry (2, 3): '1e39' is beyond single precision"},
      {coordinate, "2 3 -1e400\n", 3, "'-1e400' is beyond single precision"},
      {coordinate, std::string("2 3 1\0002\n", 8), 3, "'1\\x002' is not a number"},
      {coordinate, "1 1 1\n1 2 1\n1 3 1\n1 4 1\n2 1 1\n2 2 1\n", 8,
       "more data lines than the 5 the size line announces"},
      {symmetric, "2 2 1\n2 3 1\n", 4, "entry (2, 3) above the diagonal"},
      {integer, "1 1 2.5\n", 3, "entry (1, 1): '2.5' is not an integer"},
      {integer, "1 1 99999999999999999999\n", 3, "is not an integer"},
      {array, "1\n2 3\n", 4, "unexpected '3' after the line's one value"},
      {array, "1\n2\n3\nnan\n", 6, "entry (2, 2) is NaN"},
      {array, "1\n2\n3\n4\n5\n", 7, "more data lines than the 4"},
      {lower, "1\n2\n3\n4\ninf\n", 7, "entry (3, 2) is infinite"},
  };
  for (const Case &c : cases) {
    MmHeader header = {};
    Refusal error = {};
    std::vector<MmEntry> entries;
    // `parseFile` also returns false for a bad header, so the line and the message below are what
    // prove that the data line was refused.
    ASSERT_FALSE(parseFile(c.banner + c.data, &header, &entries, &error)) << c.data;
    EXPECT_EQ(error.line, c.line) << c.data;
    EXPECT_NE(error.what.find(c.message), std::string::npos)
        << "message \"" << error.what << "\", expected \"" << c.message << '"';
    EXPECT_EQ(error.what.find('\n'), std::string::npos) << error.what;
  }
}

// ---------------------------------------------------------------- writing
TEST(MatrixMarketWriter, ReadsBackBitForBit) {
  // Values that a short decimal form would spoil: 0.1f and 1/3 need up to nine significant digits
  // to come back unchanged. 1.4e-45f is the smallest float above zero, 1e-38f is subnormal too,
  // and 3.4028235e38f is the largest, where rounding the text upwards could push it out of range.
  const float values[] = {0.1f,     -2.5f, 1.0f / 3.0f, 3.4028235e38f,
                          1.4e-45f, -0.0f, 16777216.0f, 1e-38f};
  const size_t n = std::size(values);
  // The header is written first and the values are appended to the same string. One column of n
  // rows puts value i at row i, which the loop below relies on.
  std::string text = formatMatrixMarketArrayHeader((int64_t)n, 1);
  appendMatrixMarketValues(&text, values, n);
  EXPECT_EQ(text.substr(0, text.find('\n')), "%%MatrixMarket matrix array real general");
  MmHeader header = {};
  Refusal error = {};
  std::vector<MmEntry> entries;
  ASSERT_TRUE(parseFile(text, &header, &entries, &error)) << error.what;
  EXPECT_EQ(header.rows, (int64_t)n);
  EXPECT_EQ(header.columns, 1);
  ASSERT_EQ(entries.size(), n);
  for (size_t i = 0; i < n; ++i) {
    // Compared by bits so that losing the sign of -0.0f counts as a failure.
    EXPECT_EQ(memcmp(&entries[i].value, &values[i], sizeof(float)), 0) << values[i];
    EXPECT_EQ(entries[i].row, (int32_t)i);
  }
}

// Doubles written and read back as doubles, bit for bit.
TEST(MatrixMarketWriter, DoublesReadBackBitForBit) {
  // 1e39 does not fit in a float, so it shows that neither the writer nor the reader passes
  // through single precision. The largest double and the smallest one above zero mark the ends of
  // the range, and 0.1 and 1/3 need up to 17 significant digits.
  const double values[] = {0.1, -2.5, 1.0 / 3.0, 1.7976931348623157e308, 4.9e-324, -0.0, 1e39};
  const size_t n = std::size(values);
  std::string text = formatMatrixMarketArrayHeader((int64_t)n, 1);
  appendMatrixMarketValues(&text, values, n);
  MmHeader header = {};
  Refusal error = {};
  bool complete = false;
  ASSERT_TRUE(parseMatrixMarketHeader(text.data(), text.size(), true, &header, &complete,
                                      &error.line, &error.what));
  std::vector<MmEntryD> entries;
  ASSERT_TRUE(parseMatrixMarketData(header, text.data() + header.dataOffset,
                                    text.size() - header.dataOffset, header.dataLine, 0, &entries,
                                    &error.line, &error.what))
      << error.what;
  // Guards the loop below, which indexes `entries` up to n.
  ASSERT_EQ(entries.size(), n);
  for (size_t i = 0; i < n; ++i)
    EXPECT_EQ(memcmp(&entries[i].value, &values[i], sizeof(double)), 0) << values[i];
}

} // namespace
