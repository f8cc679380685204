// matrix_market_rows: each process's byte range parsed piece by piece, the
// entries exchanged round by round.
#include "matrix_market_rows.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "agreement.h"
#include "duplicate_entries.h"

// Text is read and parsed in pieces of this size; a line longer than
// MM_LONGEST_LINE is refused.
constexpr size_t MM_PIECE_BYTES = static_cast<size_t>(1) << 20;
constexpr size_t MM_LONGEST_LINE = static_cast<size_t>(64) << 20;

// ---------------------------------------------------------------- lines
// Whole lines of a byte range, piece by piece: each piece ends at the last
// line end within MM_PIECE_BYTES (or at the range's end), the rest of its
// last line carried into the next.
struct LineReader {
  const InputFile *file;
  uint64_t next; // first byte not yet read
  uint64_t end;
  std::vector<char> buffer;
  size_t kept; // bytes of the buffer still to hand out, from `from`
  size_t from;
};

static void startLines(LineReader *reader, const InputFile &file, uint64_t begin, uint64_t end) {
  reader->file = &file;
  reader->next = begin;
  reader->end = end;
  reader->buffer.assign(MM_PIECE_BYTES, '\0');
  reader->kept = 0;
  reader->from = 0;
}

// The next piece in [*lines, *lines + *size); *size 0 at the range's end.
static bool nextLines(LineReader *reader, const char **lines, size_t *size, std::string *error) {
  std::vector<char> &buffer = reader->buffer;
  memmove(buffer.data(), buffer.data() + reader->from, reader->kept);
  reader->from = 0;
  for (;;) {
    const size_t room = buffer.size() - reader->kept;
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(room, reader->end - reader->next));
    if (wanted > 0) {
      if (!readAt(*reader->file, buffer.data() + reader->kept, wanted, reader->next, error))
        return false;
      reader->next += wanted;
      reader->kept += wanted;
    }
    const bool atEnd = reader->next == reader->end;
    size_t cut = reader->kept;
    if (!atEnd) {
      while (cut > 0 && buffer[cut - 1] != '\n') --cut;
    }
    if (cut > 0 || atEnd) {
      *lines = buffer.data();
      *size = cut;
      reader->kept -= cut;
      reader->from = cut;
      return true;
    }
    if (buffer.size() >= MM_LONGEST_LINE)
      return refuse(error,
                    named(*reader->file,
                          "a line longer than " + std::to_string(MM_LONGEST_LINE >> 20) + " MiB"));
    buffer.resize(2 * buffer.size());
  }
}

// The first line start at or after `offset` (offset itself when a line ends
// just before it).
static bool lineStartFrom(const InputFile &file, uint64_t offset, uint64_t *start,
                          std::string *error) {
  char window[4096];
  for (uint64_t at = offset - 1; at < file.size; at += sizeof window) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(sizeof window, file.size - at));
    if (!readAt(file, window, count, at, error)) return false;
    const void *newline = memchr(window, '\n', count);
    if (newline) {
      *start = at + static_cast<uint64_t>(static_cast<const char *>(newline) - window) + 1;
      return true;
    }
  }
  *start = file.size;
  return true;
}

// ---------------------------------------------------------------- rows
static int32_t ownerOf(int64_t row, const Run &run) {
  const int32_t *firsts = run.first_line_for_proc;
  return static_cast<int32_t>(std::upper_bound(firsts, firsts + run.nbProc, row) - firsts) - 1;
}

// A triangle's entries: a symmetric file's lower ones mirrored into the
// upper triangle, a general file's lower ones dropped.
template <class T>
static void upperEntries(std::vector<MmEntryOf<T>> *entries, bool mirror) {
  size_t kept = 0;
  for (const MmEntryOf<T> &e : *entries) {
    if (e.row <= e.column)
      (*entries)[kept++] = e;
    else if (mirror)
      (*entries)[kept++] = {e.column, e.row, e.value, e.line};
  }
  entries->resize(kept);
}

// Into rows `to`, or with `triangle` into its stored part.
template <class T>
static bool readRows(const InputFile &file, int64_t width, T *const *to, const Run &run,
                     bool *roundedIntegers, std::string *error, TriangleBlockOf<T> *triangle) {
  const MmHeader &header = file.mm;
  const MPI_Comm comm = run.comm;
  const int32_t P = run.nbProc;
  const int64_t first = run.first_line_for_proc[run.rank];
  const int64_t count = run.nb_line_for_proc[run.rank];
  for (int64_t i = 0; triangle == nullptr && i < count; ++i) std::fill(to[i], to[i] + width, T(0));

  // This process's byte range: from the first line start at or after its
  // share of the data to the next process's start.
  const uint64_t data = header.dataOffset, bytes = file.size - header.dataOffset;
  uint64_t begin = data;
  std::string failed;
  const bool found =
      run.rank == 0 ||
      lineStartFrom(file, data + bytes * static_cast<uint64_t>(run.rank) / static_cast<uint64_t>(P),
                    &begin, &failed);
  if (!agree(found, failed, 0, comm, error)) return false;
  std::vector<uint64_t> begins(static_cast<size_t>(P) + 1, file.size);
  MPI_Allgather(&begin, 1, MPI_UINT64_T, begins.data(), 1, MPI_UINT64_T, comm);
  const uint64_t end = begins[static_cast<size_t>(run.rank) + 1];

  // Counting: the range's lines place its first line and first value in the
  // file, its pieces give the number of exchange rounds.
  LineReader reader;
  startLines(&reader, file, begin, end);
  int64_t counts[3] = {0, 0, 0}; // lines, data lines, pieces
  bool counted = true;
  for (;;) {
    const char *lines;
    size_t size;
    counted = nextLines(&reader, &lines, &size, &failed);
    if (!counted || size == 0) break;
    const MmCounts piece = countMatrixMarketLines(lines, size);
    counts[0] += piece.lines;
    counts[1] += piece.dataLines;
    ++counts[2];
  }
  if (!agree(counted, failed, 0, comm, error)) return false;
  int64_t before[2] = {0, 0}, total[3] = {0, 0, 0};
  MPI_Exscan(counts, before, 2, MPI_INT64_T, MPI_SUM, comm);
  if (run.rank == 0) before[0] = before[1] = 0; // MPI_Exscan leaves rank 0's undefined
  MPI_Allreduce(counts, total, 2, MPI_INT64_T, MPI_SUM, comm);
  MPI_Allreduce(&counts[2], &total[2], 1, MPI_INT64_T, MPI_MAX, comm);
  if (total[1] < header.entries) // the same on every process
    return refuse(error,
                  named(file, "the file ends after " + std::to_string(total[1]) + " of the " +
                                  std::to_string(header.entries) + " entries its size line (line " +
                                  std::to_string(header.dataLine - 1) + ") announces"));

  // Parsing and exchange, round by round: every process parses one piece
  // (after its first bad line, none), sends each entry to its row's owner,
  // and places what it receives. Duplicates of a coordinate entry are
  // found by the owner: marked in the first pass, and, where any process
  // has one, named at the second copy in the file in a second pass over the
  // same rounds (see duplicate_entries.h).
  const bool coordinate = header.format == MM_COORDINATE;
  const bool mirror = header.symmetry == MM_SYMMETRIC;
  DuplicateEntries duplicates;
  startDuplicateEntries(&duplicates, coordinate ? static_cast<uint64_t>(count * width) : 0);
  bool faulty = false;
  std::string fault;
  int64_t faultKey = INT64_MAX; // the fault's line; 0 for a failed read
  bool rounded = false;         // an integer the type cannot hold, in this process's range
  std::vector<MmEntryOf<T>> parsed, outgoing, incoming;
  const size_t procs = static_cast<size_t>(P);
  std::vector<int> sendCounts(procs), sendOffsets(procs), receiveCounts(procs),
      receiveOffsets(procs);
  MPI_Datatype entryType; // counts in entries, each sizeof(MmEntryOf<T>) bytes
  MPI_Type_contiguous(static_cast<int>(sizeof(MmEntryOf<T>)), MPI_BYTE, &entryType);
  MPI_Type_commit(&entryType);
  for (int pass = 1, passes = 1; pass <= passes; ++pass) {
    int64_t line = header.dataLine + before[0], position = before[1];
    bool stopped = false; // at this process's first bad line
    startLines(&reader, file, begin, end);
    for (int64_t round = 0; round < total[2]; ++round) {
      parsed.clear();
      if (!stopped) {
        const char *lines;
        size_t size = 0;
        std::string failed;
        stopped = !nextLines(&reader, &lines, &size, &failed);
        if (stopped && pass == 1) {
          faulty = true;
          fault = failed;
          faultKey = 0;
        }
        if (!stopped && size > 0) {
          int64_t errorLine = 0;
          std::string what;
          if (!parseMatrixMarketData(header, lines, size, line, position, &parsed, &errorLine,
                                     &what, &rounded)) {
            stopped = true;
            if (pass == 1) {
              faulty = true;
              fault = namedLine(file, errorLine, what);
              faultKey = errorLine;
            }
          }
          const MmCounts piece = countMatrixMarketLines(lines, size);
          line += piece.lines;
          position += piece.dataLines;
        }
      }
      // Entries by destination, the mirror of an entry off the diagonal too;
      // for a triangle, each entry where it lies in the triangle.
      if (triangle != nullptr) upperEntries(&parsed, mirror);
      const bool mirrored = mirror && triangle == nullptr;
      std::fill(sendCounts.begin(), sendCounts.end(), 0);
      for (const MmEntryOf<T> &e : parsed) {
        ++sendCounts[static_cast<size_t>(ownerOf(e.row, run))];
        if (mirrored && e.row != e.column)
          ++sendCounts[static_cast<size_t>(ownerOf(e.column, run))];
      }
      int offset = 0;
      for (size_t p = 0; p < procs; ++p) {
        sendOffsets[p] = offset;
        offset += sendCounts[p];
      }
      outgoing.resize(static_cast<size_t>(offset));
      std::vector<int> placed = sendOffsets;
      for (const MmEntryOf<T> &e : parsed) {
        outgoing[static_cast<size_t>(placed[static_cast<size_t>(ownerOf(e.row, run))]++)] = e;
        if (mirrored && e.row != e.column) {
          const MmEntryOf<T> swapped = {e.column, e.row, e.value, e.line};
          outgoing[static_cast<size_t>(placed[static_cast<size_t>(ownerOf(e.column, run))]++)] =
              swapped;
        }
      }
      MPI_Alltoall(sendCounts.data(), 1, MPI_INT, receiveCounts.data(), 1, MPI_INT, comm);
      offset = 0;
      for (size_t p = 0; p < procs; ++p) {
        receiveOffsets[p] = offset;
        offset += receiveCounts[p];
      }
      incoming.resize(static_cast<size_t>(offset));
      MPI_Alltoallv(outgoing.data(), sendCounts.data(), sendOffsets.data(), entryType,
                    incoming.data(), receiveCounts.data(), receiveOffsets.data(), entryType, comm);
      for (const MmEntryOf<T> &e : incoming) {
        const int64_t local = e.row - first;
        const uint64_t place = static_cast<uint64_t>(local * width + e.column);
        if (pass == 1 && triangle != nullptr) {
          triangleRow(triangle, static_cast<int32_t>(local))[e.column - e.row] = e.value;
        } else if (pass == 1) {
          to[local][e.column] = e.value;
        }
        if (coordinate && pass == 1) noteEntry(&duplicates, place);
        if (pass == 2) noteCopy(&duplicates, place, e.line);
      }
    }
    if (pass == 1 && coordinate) {
      int any = anyRepeated(duplicates) ? 1 : 0;
      MPI_Allreduce(MPI_IN_PLACE, &any, 1, MPI_INT, MPI_LOR, comm);
      passes = any != 0 ? 2 : 1;
    }
  }
  if (duplicates.secondCopyLine < faultKey) {
    const uint64_t place = duplicates.secondCopyPlace;
    const int64_t rowOwned = first + static_cast<int64_t>(place / static_cast<uint64_t>(width));
    const int64_t columnOwned = static_cast<int64_t>(place % static_cast<uint64_t>(width));
    const int64_t row = mirror ? std::max(rowOwned, columnOwned) : rowOwned;
    const int64_t column = mirror ? std::min(rowOwned, columnOwned) : columnOwned;
    faulty = true;
    fault = namedLine(file, duplicates.secondCopyLine,
                      "entry (" + std::to_string(row + 1) + ", " + std::to_string(column + 1) +
                          ") given a second time");
    faultKey = duplicates.secondCopyLine;
  }
  MPI_Allreduce(&rounded, roundedIntegers, 1, MPI_CXX_BOOL, MPI_LOR, comm);
  MPI_Type_free(&entryType);
  return agree(!faulty, fault, faultKey, comm, error);
}

bool readMatrixMarketRows(const InputFile &file, int64_t width, float *const *to, const Run &run,
                          bool *roundedIntegers, std::string *error, TriangleBlock *triangle) {
  return readRows(file, width, to, run, roundedIntegers, error, triangle);
}

bool readMatrixMarketRows(const InputFile &file, int64_t width, double *const *to, const Run &run,
                          bool *roundedIntegers, std::string *error, TriangleBlockD *triangle) {
  return readRows(file, width, to, run, roundedIntegers, error, triangle);
}
