// libFuzzer target for the Matrix Market reading: the input is a whole file.
//
// The header read from a growing prefix either asks for more or gives the
// same answer as from the whole file. The data, parsed whole and parsed in
// two ranges cut at a line end (the second placed by the counts of the
// first, as the processes place theirs), give the same entries or the same
// first error. Every entry lies inside the matrix (the lower triangle for a
// symmetric file) with a finite value, and there are no more entries than
// the header announces. Every message is one non-empty line.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "matrix_market.h"

// A reader's refusal: the line it blames and what it says.
struct Refusal {
  int64_t line;
  std::string what;
};

static void check(bool condition, const char *what, const Refusal &error) {
  if (condition) return;
  fprintf(stderr, "%s (line %lld, message \"%s\")\n", what, (long long)error.line,
          error.what.c_str());
  abort();
}

// What the header reader made of the bytes.
enum HeaderOutcome { HEADER_READ, HEADER_NEEDS_MORE, HEADER_REFUSED };

static HeaderOutcome parseHeader(const char *bytes, size_t size, bool wholeFile, MmHeader *header,
                                 Refusal *error) {
  bool complete = false;
  if (!parseMatrixMarketHeader(bytes, size, wholeFile, header, &complete, &error->line,
                               &error->what))
    return HEADER_REFUSED;
  return complete ? HEADER_READ : HEADER_NEEDS_MORE;
}

static bool parseData(const MmHeader &header, const char *bytes, size_t size, int64_t firstLine,
                      int64_t firstPosition, std::vector<MmEntry> *entries, Refusal *error) {
  return parseMatrixMarketData(header, bytes, size, firstLine, firstPosition, entries, &error->line,
                               &error->what);
}

static bool sameHeader(const MmHeader &a, const MmHeader &b) {
  return a.format == b.format && a.field == b.field && a.symmetry == b.symmetry &&
         a.rows == b.rows && a.columns == b.columns && a.entries == b.entries &&
         a.dataOffset == b.dataOffset && a.dataLine == b.dataLine;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<char> file(data, data + size); // exact bounds for ASan
  MmHeader header = {};
  Refusal error = {};
  const HeaderOutcome status = parseHeader(file.data(), size, true, &header, &error);
  check(status != HEADER_NEEDS_MORE, "whole file needs more", error);
  if (status == HEADER_REFUSED)
    check(!error.what.empty() && error.what.find('\n') == std::string::npos, "header message",
          error);

  // A prefix, as the root reads it block by block.
  const size_t prefixSize = size / 2;
  const std::vector<char> prefix(data, data + prefixSize);
  MmHeader early = {};
  Refusal earlyError = {};
  const HeaderOutcome earlyStatus =
      parseHeader(prefix.data(), prefixSize, false, &early, &earlyError);
  if (earlyStatus == HEADER_READ)
    check(status == HEADER_READ && sameHeader(early, header), "prefix header differs", error);
  if (earlyStatus == HEADER_REFUSED)
    check(
        status == HEADER_REFUSED && earlyError.what == error.what && earlyError.line == error.line,
        "prefix refusal differs", earlyError);
  if (status != HEADER_READ) return 0;
  check(header.dataOffset <= size && header.dataLine >= 2, "data placement", error);

  const char *body = file.data() + header.dataOffset;
  const size_t bodySize = size - header.dataOffset;
  std::vector<MmEntry> whole;
  Refusal wholeError = {};
  const bool wholeRead = parseData(header, body, bodySize, header.dataLine, 0, &whole, &wholeError);
  if (!wholeRead)
    check(!wholeError.what.empty() && wholeError.what.find('\n') == std::string::npos &&
              wholeError.line >= header.dataLine,
          "data message", wholeError);
  check((int64_t)whole.size() <= header.entries, "more entries than announced", wholeError);
  for (const MmEntry &e : whole) {
    check(e.row >= 0 && e.row < header.rows && e.column >= 0 && e.column < header.columns,
          "entry outside the matrix", wholeError);
    check(header.symmetry == MM_GENERAL || e.row >= e.column, "entry above the diagonal",
          wholeError);
    check(std::isfinite(e.value), "value not finite", wholeError);
  }

  // Two ranges cut after the line end nearest the middle.
  const void *newline = memchr(body + bodySize / 2, '\n', bodySize - bodySize / 2);
  const size_t cut = newline ? (size_t)(static_cast<const char *>(newline) - body) + 1 : bodySize;
  const MmCounts before = countMatrixMarketLines(body, cut);
  std::vector<MmEntry> pieces;
  Refusal piecesError = {};
  bool piecesRead = parseData(header, body, cut, header.dataLine, 0, &pieces, &piecesError);
  if (piecesRead)
    piecesRead = parseData(header, body + cut, bodySize - cut, header.dataLine + before.lines,
                           before.dataLines, &pieces, &piecesError);
  check(piecesRead == wholeRead, "ranges and whole disagree", piecesError);
  if (!wholeRead) {
    check(piecesError.line == wholeError.line && piecesError.what == wholeError.what,
          "ranges give another first error", piecesError);
    return 0;
  }
  check(pieces.size() == whole.size(), "ranges give another count", piecesError);
  for (size_t i = 0; i < whole.size(); ++i)
    check(pieces[i].row == whole[i].row && pieces[i].column == whole[i].column &&
              memcmp(&pieces[i].value, &whole[i].value, sizeof(float)) == 0 &&
              pieces[i].line == whole[i].line,
          "ranges give another entry", piecesError);
  return 0;
}
