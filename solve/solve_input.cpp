// solve_input: opening, reading and checking mpicg-solve's --matrix and
// --rhs on every process.
#include "solve_input.h"
#include "solve_input_parts.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "algebre.h"

// Text is read and parsed in pieces of this size; a line longer than
// MM_LONGEST_LINE is refused. Matrix Market headers (comments) are read up to
// MM_LONGEST_HEADER.
constexpr size_t MM_PIECE_BYTES = size_t(1) << 20;
constexpr size_t MM_LONGEST_LINE = size_t(64) << 20;
constexpr size_t MM_LONGEST_HEADER = size_t(64) << 20;
// float64 rows and symmetry blocks pass through buffers of about this size.
constexpr size_t BUFFER_BYTES = size_t(4) << 20;

// ---------------------------------------------------------------- agreement
// The verdict of all processes: each gives its own message ("" when it
// found nothing) and a key placing it (a line, or a position in A); the
// message with the lowest key, then of the lowest rank, is every process's.
std::string agree(const std::string &message, int64_t key, MPI_Comm comm) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  struct {
    long key;
    int rank;
  } mine = {message.empty() ? LONG_MAX : long(key), rank}, first = {0, 0};
  MPI_Allreduce(&mine, &first, 1, MPI_LONG_INT, MPI_MINLOC, comm);
  if (first.key == LONG_MAX) return "";
  int length = rank == first.rank ? int(message.size()) : 0;
  MPI_Bcast(&length, 1, MPI_INT, first.rank, comm);
  std::string agreed = rank == first.rank ? message : std::string(size_t(length), ' ');
  MPI_Bcast(agreed.data(), length, MPI_CHAR, first.rank, comm);
  return agreed;
}

static std::string agree(const std::string &message, MPI_Comm comm) {
  return agree(message, 0, comm);
}

// ---------------------------------------------------------------- naming
std::string named(const InputFile &file, const std::string &what) {
  return "'" + file.path + "': " + what;
}

static std::string namedLine(const InputFile &file, int64_t line, const std::string &what) {
  if (line <= 0) return named(file, what);
  return "'" + file.path + "', line " + std::to_string(line) + ": " + what;
}

static std::string shapeText(const std::vector<int64_t> &shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + (shape.size() == 1 ? ",)" : ")");
}

// The shortest text that reads back as the same value.
std::string valueText(float value) {
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

static std::string valueText(double value) {
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// A[i, j] for .npy (0-based, as NumPy indexes), entry (i, j) for Matrix
// Market (1-based, as the file counts); b[i] or entry (i, 1) for b.
std::string elementName(const InputFile &file, bool isMatrix, int64_t i, int64_t j) {
  if (file.format == INPUT_NPY)
    return isMatrix ? "A[" + std::to_string(i) + ", " + std::to_string(j) + "]"
                    : "b[" + std::to_string(i) + "]";
  return "entry (" + std::to_string(i + 1) + ", " + std::to_string(j + 1) + ")";
}

const char *inputFormatName(InputFormat format) {
  return format == INPUT_NPY ? "npy" : "matrix-market";
}

bool inputConverted(const InputFile &file) {
  return file.format == INPUT_NPY && file.npy.dtype == NPY_FLOAT64;
}

// ---------------------------------------------------------------- file access
// count bytes at `offset` into `bytes`, through interrupted and partial
// reads; "" or what went wrong.
static std::string readAt(const InputFile &file, void *bytes, size_t count, uint64_t offset) {
  char *to = static_cast<char *>(bytes);
  while (count > 0) {
    const ssize_t got = pread(file.fd, to, count, off_t(offset));
    if (got > 0) {
      to += got;
      count -= size_t(got);
      offset += uint64_t(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return named(file, got == 0 ? "read failed: the file ended early (was it changed?)"
                                  : std::string("read failed: ") + strerror(errno));
    }
  }
  return "";
}

static bool startsWithMatrixMarket(const std::string &bytes) {
  static const char banner[] = "%%matrixmarket";
  if (bytes.size() < sizeof banner - 1) return false;
  for (size_t i = 0; i < sizeof banner - 1; ++i)
    if (tolower((unsigned char)bytes[i]) != banner[i]) return false;
  return true;
}

static bool endsWith(const std::string &text, const char *suffix) {
  const size_t length = strlen(suffix);
  if (text.size() < length) return false;
  for (size_t i = 0; i < length; ++i)
    if (tolower((unsigned char)text[text.size() - length + i]) != suffix[i]) return false;
  return true;
}

// The Matrix Market header, read in growing prefixes.
static std::string readMatrixMarketHeader(InputFile *file, std::string *bytes) {
  for (;;) {
    const bool whole = bytes->size() == file->size;
    MmError error = {0, ""};
    const MmHeaderStatus status =
        parseMatrixMarketHeader(bytes->data(), bytes->size(), whole, &file->mm, &error);
    if (status == MM_HEADER_READ) return "";
    if (status == MM_HEADER_BAD) return namedLine(*file, error.line, error.what);
    if (bytes->size() >= MM_LONGEST_HEADER)
      return named(*file, "no size line within the first " +
                              std::to_string(MM_LONGEST_HEADER >> 20) + " MiB");
    const size_t more = std::min<uint64_t>(file->size, 2 * bytes->size());
    const size_t had = bytes->size();
    bytes->resize(more);
    const std::string failed = readAt(*file, bytes->data() + had, more - had, had);
    if (!failed.empty()) return failed;
  }
}

// Opens the file, reads its header, and tells its format and shape.
static std::string openInputFile(InputFile *file) {
  file->fd = open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) {
    if (errno == ENOENT) return named(*file, "no such file");
    return named(*file, std::string("cannot be opened: ") + strerror(errno));
  }
  struct stat status;
  if (fstat(file->fd, &status) != 0) return named(*file, strerror(errno));
  if (S_ISDIR(status.st_mode)) return named(*file, "is a folder, not a file");
  if (!S_ISREG(status.st_mode)) return named(*file, "is not a regular file");
  file->size = uint64_t(status.st_size);
  if (file->size == 0) return named(*file, "empty file");

  std::string bytes(std::min<uint64_t>(file->size, NPY_MAX_HEADER_BYTES), '\0');
  const std::string failed = readAt(*file, bytes.data(), bytes.size(), 0);
  if (!failed.empty()) return failed;
  const bool npyMagic = bytes.compare(0, 6, "\x93NUMPY") == 0;
  if (npyMagic || (!startsWithMatrixMarket(bytes) && endsWith(file->path, ".npy"))) {
    file->format = INPUT_NPY;
    std::string refused = parseNpyHeader(reinterpret_cast<const unsigned char *>(bytes.data()),
                                         bytes.size(), &file->npy);
    if (refused.empty()) refused = checkNpyDataSize(file->npy, file->size);
    if (!refused.empty()) return named(*file, refused);
    const std::vector<int64_t> &shape = file->npy.shape;
    file->rows = shape.empty() ? 1 : shape[0];
    file->columns = shape.size() < 2 ? 1 : shape[1];
    return "";
  }
  if (startsWithMatrixMarket(bytes) || endsWith(file->path, ".mtx") ||
      endsWith(file->path, ".mm")) {
    file->format = INPUT_MATRIX_MARKET;
    const std::string refused = readMatrixMarketHeader(file, &bytes);
    if (!refused.empty()) return refused;
    file->rows = file->mm.rows;
    file->columns = file->mm.columns;
    return "";
  }
  return named(*file, "neither a NumPy .npy file nor a Matrix Market file (it starts with "
                      "neither \\x93NUMPY nor %%MatrixMarket)");
}

// A square, not empty, within int32 rows.
static std::string checkMatrixShape(const InputFile &file) {
  if (file.format == INPUT_NPY && file.npy.shape.size() != 2)
    return named(file, "holds an array of shape " + shapeText(file.npy.shape) +
                           "; the matrix must be 2-D, of shape (n, n)");
  if (file.rows != file.columns)
    return named(file, "holds a " + std::to_string(file.rows) + " x " +
                           std::to_string(file.columns) + " matrix; it must be square");
  if (file.rows == 0) return named(file, "holds an empty 0 x 0 matrix");
  if (file.rows > INT32_MAX)
    return named(file, "holds " + std::to_string(file.rows) + " rows, more than the " +
                           std::to_string(INT32_MAX) + " that can be held");
  return "";
}

// b: n values, (n,) or (n, 1).
static std::string checkRhsShape(const InputFile &file, int64_t n) {
  const bool npyVector =
      file.format != INPUT_NPY || file.npy.shape.size() == 1 ||
      (file.npy.shape.size() == 2 && file.npy.shape[1] == 1);
  if (!npyVector)
    return named(file, "holds an array of shape " + shapeText(file.npy.shape) +
                           "; b must be of shape (" + std::to_string(n) + ",) or (" +
                           std::to_string(n) + ", 1)");
  if (file.columns != 1)
    return named(file, "holds a " + std::to_string(file.rows) + " x " +
                           std::to_string(file.columns) + " matrix; b must be " +
                           std::to_string(n) + " x 1");
  if (file.rows != n)
    return named(file, "b has " + std::to_string(file.rows) + " values; the matrix is " +
                           std::to_string(n) + " x " + std::to_string(n));
  return "";
}

// Every process read the header itself: all must have seen the same file
// (one changed under them, or a path naming different files on different
// hosts, would give the processes different partitions).
static std::string sameEverywhere(const InputFile &file, MPI_Comm comm) {
  const int64_t seen[3] = {file.rows, file.columns, int64_t(file.size)};
  int64_t low[3], high[3];
  MPI_Allreduce(seen, low, 3, MPI_INT64_T, MPI_MIN, comm);
  MPI_Allreduce(seen, high, 3, MPI_INT64_T, MPI_MAX, comm);
  for (int i = 0; i < 3; ++i)
    if (low[i] != high[i])
      return named(file, "not the same file on every process (its size or shape differs)");
  return "";
}

std::string openSolveInput(SolveInput *input, const std::string &matrixPath,
                           const std::string &rhsPath, MPI_Comm comm) {
  input->matrix = InputFile{};
  input->rhs = InputFile{};
  input->matrix.fd = input->rhs.fd = -1;
  input->matrix.path = matrixPath;
  input->rhs.path = rhsPath;
  input->n = 0;
  input->symmetryChecked = false;
  input->readSeconds = input->checkSeconds = 0.0;
  input->mapped = nullptr;
  input->mappedBytes = 0;

  std::string refused = openInputFile(&input->matrix);
  if (refused.empty()) refused = checkMatrixShape(input->matrix);
  refused = agree(refused, comm);
  if (!refused.empty()) return refused;
  refused = sameEverywhere(input->matrix, comm);
  if (!refused.empty()) return refused;
  input->n = int32_t(input->matrix.rows);
  if (rhsPath.empty()) return "";
  refused = openInputFile(&input->rhs);
  if (refused.empty()) refused = checkRhsShape(input->rhs, input->n);
  refused = agree(refused, comm);
  if (!refused.empty()) return refused;
  return sameEverywhere(input->rhs, comm);
}

void closeSolveInput(SolveInput *input) {
  for (InputFile *file : {&input->matrix, &input->rhs}) {
    if (file->fd >= 0) close(file->fd);
    file->fd = -1;
  }
}

// ---------------------------------------------------------------- mapping
// A float32 .npy holds A's rows as they are in memory, so a process maps its
// own rows of the file instead of copying them: the page cache's pages
// become the block, with no page of fresh memory to fault in and zero (which
// is what keeps eight processes copying at once far below memory speed).
//
// A mapped file that another program cuts short turns every later read of a
// page past its new end into SIGBUS, wherever the solve happens to be. No
// call can prevent that for a shared file, so the process ends then with
// one line naming the file and status 1, and the job with it. The line is
// made before the mapping and written as it is (every process that meets
// the cut writes it). The signal comes from a load of A's rows, which only
// this program's own loops make, never an MPI or allocator call: MPI_Abort
// then interrupts no MPI state, and it alone ends the job with status 1
// (a process that merely exits leaves the launcher to kill the others,
// and its status then depends on which went first). The MPI library adds
// its own line about the abort.
static char busMessage[1024];
static size_t busMessageLength = 0;

static void endOnBusError(int) {
  const ssize_t written = write(STDERR_FILENO, busMessage, busMessageLength);
  (void)written; // nothing more can be done about standard error here
  MPI_Abort(MPI_COMM_WORLD, 1);
  _exit(1);
}

// Bytes begin .. end of the file that hold this process's rows of a float32
// .npy A, and the page boundary at or before begin; false for any file whose
// rows cannot be mapped as they are.
struct RowSpan {
  uint64_t start, begin, end;
};

static bool mappableRows(const SolveInput &input, const Run &run, RowSpan *span) {
  const InputFile &file = input.matrix;
  const uint64_t n = uint64_t(run.sizeMatrix);
  const uint64_t m = uint64_t(run.nb_line_proc_in_use);
  const uint64_t first = uint64_t(run.first_line_for_proc[run.rank]);
  if (file.format != INPUT_NPY || file.npy.dtype != NPY_FLOAT32 || n < 2 || m == 0) return false;
  span->begin = file.npy.dataOffset + 4 * first * n;
  span->end = span->begin + 4 * m * n;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || span->end > file.size || span->begin % 4 != 0) return false;
  span->start = span->begin / uint64_t(page) * uint64_t(page);
  return true;
}

Matrix *createInputMatrix(const SolveInput &input, Run *run) {
  RowSpan span{};
  const int32_t m = run->nb_line_proc_in_use;
  run->A_borrows_rows = mappableRows(input, *run, &span);
  if (!run->A_borrows_rows) return allocateMatrix(m, run->sizeMatrix);
  // Row references only: the rows are to be the mapping's. Allocating them
  // (with their huge pages collapsed) only to give them back cost 0.59 s of
  // a 1.0 s run at n = 16000 on one process.
  Matrix *matrix = allocateMatrix(m, 0);
  matrix->width = run->sizeMatrix;
  return matrix;
}

// A block made by createInputMatrix for a mapping that did not come about
// takes rows of its own.
static void takeOwnRows(Run *run) {
  if (!run->A_borrows_rows) return;
  Matrix *rows = allocateMatrix(run->A->height, run->A->width);
  for (int32_t i = 0; i < rows->height; ++i) run->A->c[i] = rows->c[i];
  freeBorrowingMatrix(rows); // the record and references; A holds the rows now
  run->A_borrows_rows = false;
}

// Maps the span read-only and private, populated now so that the read time
// covers bringing every page in, and points the block's rows into it (rows
// the block held are given back).
static bool mapRowSpan(SolveInput *input, Run *run, const RowSpan &span) {
  const InputFile &file = input->matrix;
  const uint64_t n = uint64_t(run->sizeMatrix);
  const uint64_t m = uint64_t(run->nb_line_proc_in_use);
  const std::string line = "mpicg-solve: '" + file.path + "' changed while it was being read\n";
  if (line.size() > sizeof busMessage) return false;
  memcpy(busMessage, line.data(), line.size());
  busMessageLength = line.size();
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = endOnBusError;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, nullptr) != 0) return false;

  void *mapped = mmap(nullptr, size_t(span.end - span.start), PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                      file.fd, off_t(span.start));
  if (mapped == MAP_FAILED) return false;
  if (!run->A_borrows_rows) giveBackRows(run->A);
  run->A_borrows_rows = true;
  const char *rows = static_cast<const char *>(mapped) + (span.begin - span.start);
  for (uint64_t i = 0; i < m; ++i)
    run->A->c[i] = reinterpret_cast<float *>(const_cast<char *>(rows + 4 * i * n));
  input->mapped = mapped;
  input->mappedBytes = size_t(span.end - span.start);
  return true;
}

// Maps this process's rows of a float32 .npy A and points the block's rows
// into the mapping. False, with rows of the block's own, for any other file
// or when the system refuses: the rows are then read into the block.
static bool mapRows(SolveInput *input, Run *run) {
  RowSpan span{};
  const bool mapped = mappableRows(*input, *run, &span) && mapRowSpan(input, run, span);
  if (!mapped) takeOwnRows(run);
  return mapped;
}

void unmapSolveInput(SolveInput *input) {
  if (input->mapped != nullptr) munmap(input->mapped, input->mappedBytes);
  input->mapped = nullptr;
  input->mappedBytes = 0;
}

// ---------------------------------------------------------------- .npy values
// `count` rows of rowBytes each, consecutive in the file from `offset`, into
// to[0 .. count-1]: preadv of up to ROWS_PER_CALL rows at a time (at n =
// 16000 one call a row would be 16000 system calls for 1 GB).
constexpr int64_t ROWS_PER_CALL = 256;

static std::string readRowsAt(const InputFile &file, float *const *to, int64_t count,
                              size_t rowBytes, uint64_t offset) {
  std::vector<iovec> pieces;
  for (int64_t i = 0; i < count; i += ROWS_PER_CALL) {
    const size_t rows = size_t(std::min(ROWS_PER_CALL, count - i));
    pieces.resize(rows);
    for (size_t r = 0; r < rows; ++r) pieces[r] = {to[i + int64_t(r)], rowBytes};
    uint64_t at = offset + uint64_t(i) * rowBytes;
    size_t next = 0; // the first piece not yet complete
    while (next < rows) {
      const ssize_t got = preadv(file.fd, pieces.data() + next, int(rows - next), off_t(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0)
        return named(file, got == 0 ? "read failed: the file ended early (was it changed?)"
                                    : std::string("read failed: ") + strerror(errno));
      at += uint64_t(got);
      size_t done = size_t(got);
      while (next < rows && done >= pieces[next].iov_len) done -= pieces[next++].iov_len;
      if (done > 0) {
        pieces[next].iov_base = static_cast<char *>(pieces[next].iov_base) + done;
        pieces[next].iov_len -= done;
      }
    }
  }
  return "";
}

// `count` values from element `firstElement` of the data into to[0 ..
// count-1]: float32 straight into place, float64 through a bounded buffer.
std::string readNpyValues(const InputFile &file, uint64_t firstElement, size_t count, float *to) {
  const uint64_t item = file.npy.itemBytes;
  const uint64_t start = file.npy.dataOffset + item * firstElement;
  if (file.npy.dtype == NPY_FLOAT32) return readAt(file, to, 4 * count, start);
  const size_t atOnce = BUFFER_BYTES / 8;
  std::vector<unsigned char> buffer(8 * std::min(atOnce, count));
  for (size_t done = 0; done < count; done += atOnce) {
    const size_t values = std::min(atOnce, count - done);
    const std::string failed = readAt(file, buffer.data(), 8 * values, start + 8 * done);
    if (!failed.empty()) return failed;
    convertNpyValues(NPY_FLOAT64, buffer.data(), values, to + done);
  }
  return "";
}

// ---------------------------------------------------------------- Matrix Market
// Whole lines of a byte range, piece by piece: each piece ends at the last
// line end within MM_PIECE_BYTES (or at the range's end), the rest of its
// last line carried into the next.
struct LineReader {
  const InputFile *file;
  uint64_t next; // first byte not yet read
  uint64_t end;
  std::vector<char> buffer;
  size_t kept;    // bytes of the buffer still to hand out, from `from`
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
static std::string nextLines(LineReader *reader, const char **lines, size_t *size) {
  std::vector<char> &buffer = reader->buffer;
  memmove(buffer.data(), buffer.data() + reader->from, reader->kept);
  reader->from = 0;
  for (;;) {
    const size_t room = buffer.size() - reader->kept;
    const size_t wanted = size_t(std::min<uint64_t>(room, reader->end - reader->next));
    if (wanted > 0) {
      const std::string failed =
          readAt(*reader->file, buffer.data() + reader->kept, wanted, reader->next);
      if (!failed.empty()) return failed;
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
      return "";
    }
    if (buffer.size() >= MM_LONGEST_LINE)
      return named(*reader->file, "a line longer than " + std::to_string(MM_LONGEST_LINE >> 20) +
                                      " MiB");
    buffer.resize(2 * buffer.size());
  }
}

// The first line start at or after `offset` (offset itself when a line ends
// just before it).
static std::string lineStartFrom(const InputFile &file, uint64_t offset, uint64_t *start) {
  char window[4096];
  for (uint64_t at = offset - 1; at < file.size; at += sizeof window) {
    const size_t count = size_t(std::min<uint64_t>(sizeof window, file.size - at));
    const std::string failed = readAt(file, window, count, at);
    if (!failed.empty()) return failed;
    const void *newline = memchr(window, '\n', count);
    if (newline) {
      *start = at + uint64_t(static_cast<const char *>(newline) - window) + 1;
      return "";
    }
  }
  *start = file.size;
  return "";
}

// A triangle's entries: a symmetric file's lower ones mirrored into the
// upper triangle, a general file's lower ones dropped.
static void upperEntries(std::vector<MmEntry> *entries, bool mirror) {
  size_t kept = 0;
  for (const MmEntry &e : *entries) {
    if (e.row <= e.column)
      (*entries)[kept++] = e;
    else if (mirror)
      (*entries)[kept++] = {e.column, e.row, e.value, e.line};
  }
  entries->resize(kept);
}

static int32_t ownerOf(int64_t row, const Run &run) {
  const int32_t *firsts = run.first_line_for_proc;
  return int32_t(std::upper_bound(firsts, firsts + run.nbProc, row) - firsts) - 1;
}

// The whole file's data into this process's rows: to[i] holds `width`
// floats of row first+i (zeroed first: a coordinate file lists only the
// entries that are not zero). Collective. *key places the message in the
// file (its line). With `triangle` (its values zero), the entries on and
// right of the diagonal go there instead, a symmetric file's lower ones
// mirrored, a general file's lower ones left out.
std::string readMatrixMarketRows(const InputFile &file, int64_t width, float *const *to,
                                 const Run &run, int64_t *key, TriangleBlock *triangle) {
  const MmHeader &header = file.mm;
  const MPI_Comm comm = run.comm;
  const int32_t P = run.nbProc;
  const int64_t first = run.first_line_for_proc[run.rank];
  const int64_t count = run.nb_line_for_proc[run.rank];
  for (int64_t i = 0; triangle == nullptr && i < count; ++i) std::fill(to[i], to[i] + width, 0.0f);
  *key = 0;

  // This process's byte range: from the first line start at or after its
  // share of the data to the next process's start.
  const uint64_t data = header.dataOffset, bytes = file.size - header.dataOffset;
  uint64_t begin = data;
  std::string failed;
  if (run.rank > 0)
    failed = lineStartFrom(file, data + bytes * uint64_t(run.rank) / uint64_t(P), &begin);
  failed = agree(failed, comm);
  if (!failed.empty()) return failed;
  std::vector<uint64_t> begins(size_t(P) + 1, file.size);
  MPI_Allgather(&begin, 1, MPI_UINT64_T, begins.data(), 1, MPI_UINT64_T, comm);
  const uint64_t end = begins[size_t(run.rank) + 1];

  // Counting: the range's lines place its first line and first value in the
  // file, its pieces give the number of exchange rounds.
  LineReader reader;
  startLines(&reader, file, begin, end);
  int64_t counts[3] = {0, 0, 0}; // lines, data lines, pieces
  for (;;) {
    const char *lines;
    size_t size;
    failed = nextLines(&reader, &lines, &size);
    if (!failed.empty() || size == 0) break;
    const MmCounts piece = countMatrixMarketLines(lines, size);
    counts[0] += piece.lines;
    counts[1] += piece.dataLines;
    ++counts[2];
  }
  failed = agree(failed, comm);
  if (!failed.empty()) return failed;
  int64_t before[2] = {0, 0}, total[3] = {0, 0, 0};
  MPI_Exscan(counts, before, 2, MPI_INT64_T, MPI_SUM, comm);
  if (run.rank == 0) before[0] = before[1] = 0; // MPI_Exscan leaves rank 0's undefined
  MPI_Allreduce(counts, total, 2, MPI_INT64_T, MPI_SUM, comm);
  MPI_Allreduce(&counts[2], &total[2], 1, MPI_INT64_T, MPI_MAX, comm);
  if (total[1] < header.entries)
    return named(file, "the file ends after " + std::to_string(total[1]) + " of the " +
                           std::to_string(header.entries) + " entries its size line (line " +
                           std::to_string(header.dataLine - 1) + ") announces");

  // Parsing and exchange, round by round: every process parses one piece
  // (after its first bad line, none), sends each entry to its row's owner,
  // and places what it receives. Duplicates of a coordinate entry are
  // found by the owner.
  const bool coordinate = header.format == MM_COORDINATE;
  const bool mirror = header.symmetry == MM_SYMMETRIC;
  std::vector<uint64_t> seen(coordinate ? size_t((count * width + 63) / 64) : 0, 0);
  std::string fault;
  int64_t faultKey = INT64_MAX; // the fault's line; 0 for a failed read
  int64_t line = header.dataLine + before[0], position = before[1];
  startLines(&reader, file, begin, end);
  std::vector<MmEntry> parsed, outgoing, incoming;
  const size_t procs = size_t(P);
  std::vector<int> sendCounts(procs), sendOffsets(procs), receiveCounts(procs),
      receiveOffsets(procs);
  MPI_Datatype entryType; // counts in entries, each sizeof(MmEntry) bytes
  MPI_Type_contiguous(int(sizeof(MmEntry)), MPI_BYTE, &entryType);
  MPI_Type_commit(&entryType);
  for (int64_t round = 0; round < total[2]; ++round) {
    parsed.clear();
    if (fault.empty()) {
      const char *lines;
      size_t size = 0;
      fault = nextLines(&reader, &lines, &size);
      if (!fault.empty()) faultKey = 0;
      if (fault.empty() && size > 0) {
        MmError error = {0, ""};
        if (!parseMatrixMarketData(header, lines, size, line, position, &parsed, &error)) {
          fault = namedLine(file, error.line, error.what);
          faultKey = error.line;
        }
        const MmCounts piece = countMatrixMarketLines(lines, size);
        line += piece.lines;
        position += piece.dataLines;
      }
    }
    // Entries by destination, the mirror of an entry off the diagonal too;
    // for a triangle, each entry where it lies in the triangle.
    if (triangle != nullptr) upperEntries(&parsed, mirror);
    std::fill(sendCounts.begin(), sendCounts.end(), 0);
    for (const MmEntry &e : parsed) {
      ++sendCounts[size_t(ownerOf(e.row, run))];
      if (mirror && triangle == nullptr && e.row != e.column)
        ++sendCounts[size_t(ownerOf(e.column, run))];
    }
    int offset = 0;
    for (int32_t p = 0; p < P; ++p) {
      sendOffsets[size_t(p)] = offset;
      offset += sendCounts[size_t(p)];
    }
    outgoing.resize(size_t(offset));
    std::vector<int> placed = sendOffsets;
    for (const MmEntry &e : parsed) {
      outgoing[size_t(placed[size_t(ownerOf(e.row, run))]++)] = e;
      if (mirror && triangle == nullptr && e.row != e.column) {
        const MmEntry swapped = {e.column, e.row, e.value, e.line};
        outgoing[size_t(placed[size_t(ownerOf(e.column, run))]++)] = swapped;
      }
    }
    MPI_Alltoall(sendCounts.data(), 1, MPI_INT, receiveCounts.data(), 1, MPI_INT, comm);
    offset = 0;
    for (int32_t p = 0; p < P; ++p) {
      receiveOffsets[size_t(p)] = offset;
      offset += receiveCounts[size_t(p)];
    }
    incoming.resize(size_t(offset));
    MPI_Alltoallv(outgoing.data(), sendCounts.data(), sendOffsets.data(), entryType,
                  incoming.data(), receiveCounts.data(), receiveOffsets.data(), entryType, comm);
    for (const MmEntry &e : incoming) {
      const int64_t local = e.row - first;
      if (triangle != nullptr)
        triangleRow(triangle, int32_t(local))[e.column - e.row] = e.value;
      else
        to[local][e.column] = e.value;
      if (!coordinate) continue;
      const uint64_t bit = uint64_t(local * width + e.column);
      if (seen[bit / 64] & (uint64_t(1) << (bit % 64))) {
        if (e.line < faultKey) {
          const int64_t row = mirror ? std::max(e.row, e.column) : e.row;
          const int64_t column = mirror ? std::min(e.row, e.column) : e.column;
          fault = namedLine(file, e.line,
                            "entry (" + std::to_string(row + 1) + ", " +
                                std::to_string(column + 1) + ") given a second time");
          faultKey = e.line;
        }
      }
      seen[bit / 64] |= uint64_t(1) << (bit % 64);
    }
  }
  MPI_Type_free(&entryType);
  *key = faultKey;
  return fault;
}

// ---------------------------------------------------------------- reading
// One file's rows into to[0 .. count-1] (width floats each); collective. A
// .npy b is one stretch of values (the slice's pointers are consecutive).
// `mapped`: this process's rows are in place already (each process maps or
// not on its own, so every process still joins the verdict).
std::string readRows(const InputFile &file, int64_t width, float *const *to, const Run &run,
                     bool mapped) {
  const int64_t first = run.first_line_for_proc[run.rank];
  const int64_t count = run.nb_line_for_proc[run.rank];
  if (file.format == INPUT_NPY) {
    std::string failed;
    if (width == 1 && count > 0) failed = readNpyValues(file, uint64_t(first), size_t(count), to[0]);
    if (width > 1 && file.npy.dtype == NPY_FLOAT32 && !mapped)
      failed = readRowsAt(file, to, count, 4 * size_t(width),
                          file.npy.dataOffset + 4 * uint64_t(first) * uint64_t(width));
    for (int64_t i = 0; width > 1 && file.npy.dtype == NPY_FLOAT64 && i < count && failed.empty();
         ++i)
      failed = readNpyValues(file, uint64_t((first + i) * width), size_t(width), to[i]);
    return agree(failed, run.comm);
  }
  int64_t key = 0;
  const std::string fault = readMatrixMarketRows(file, width, to, run, &key);
  return agree(fault, key, run.comm);
}

// ---------------------------------------------------------------- checks
// No NaN or infinity among values[0 .. count-1]: the exponent bits all set
// in none, tested without a branch so that the loop runs at memory speed.
static bool allFinite(const float *values, int64_t count) {
  uint32_t special = 0;
  for (int64_t j = 0; j < count; ++j) {
    uint32_t bits;
    memcpy(&bits, values + j, sizeof bits);
    special |= uint32_t((bits & 0x7f800000u) == 0x7f800000u);
  }
  return special == 0;
}

// The first value that is NaN or infinite, in row-major order; a float64
// .npy value that was finite is named beyond single precision.
static std::string checkFinite(const InputFile &file, bool isMatrix, int64_t width,
                               const float *const *rows, const Run &run) {
  const int64_t first = run.first_line_for_proc[run.rank];
  const int64_t count = run.nb_line_for_proc[run.rank];
  std::string fault;
  int64_t key = 0;
  for (int64_t i = 0; i < count && fault.empty(); ++i) {
    if (allFinite(rows[i], width)) continue;
    for (int64_t j = 0; j < width; ++j) {
      const float value = rows[i][j];
      if (std::isfinite(value)) continue;
      const int64_t row = first + i;
      const std::string name = elementName(file, isMatrix, row, j);
      fault = named(file, name + (std::isnan(value) ? " is NaN" : " is infinite"));
      if (inputConverted(file)) {
        double wide = 0.0;
        const uint64_t at = file.npy.dataOffset + 8 * uint64_t(row * width + j);
        if (readAt(file, &wide, sizeof wide, at).empty() && std::isfinite(wide))
          fault = named(file, name + " = " + valueText(wide) + " is beyond single precision");
      }
      key = row * width + j;
      break;
    }
  }
  return agree(fault, key, run.comm);
}

// The first diagonal entry that is not positive.
static std::string checkDiagonal(const InputFile &file, const Run &run) {
  const int64_t first = run.first_line_for_proc[run.rank];
  std::string fault;
  int64_t key = 0;
  for (int32_t i = 0; i < run.nb_line_proc_in_use; ++i) {
    const float value = run.A->c[i][first + i];
    if (value > 0.0f) continue;
    fault = named(file, "diagonal " + elementName(file, true, first + i, first + i) + " = " +
                            valueText(value) +
                            " is not positive: the matrix is not positive definite");
    key = first + i;
    break;
  }
  return agree(fault, key, run.comm);
}

// The first pair (i, j) in row-major order with A[i][j] != A[j][i].
struct Asymmetry {
  int64_t key; // i*n + j, INT64_MAX when none
  float ij, ji;
};

static void noteAsymmetry(Asymmetry *found, int64_t n, int64_t i, int64_t j, float ij, float ji) {
  if (i * n + j >= found->key) return;
  *found = {i * n + j, ij, ji};
}

constexpr int64_t TILE = 64; // 64 x 64 floats of each side stay in the L1 cache

// A[i][j] == A[j][i] for every i, j, exactly. The block of A's columns
// owned by process q is sent to q, which compares it with the transpose of
// its own; in round s process p sends to p+s and receives from p-s (modulo
// P), in stripes of at most BUFFER_BYTES. The comparisons go tile by tile.
static std::string checkSymmetric(const InputFile &file, const Run &run) {
  const int32_t P = run.nbProc, me = run.rank;
  const int64_t n = run.sizeMatrix;
  const int64_t first = run.first_line_for_proc[me];
  const int64_t m = run.nb_line_for_proc[me];
  float *const *A = run.A->c;
  Asymmetry found = {INT64_MAX, 0.0f, 0.0f};
  for (int64_t ib = 0; ib < m; ib += TILE)
    for (int64_t jb = ib; jb < m; jb += TILE)
      for (int64_t i = ib; i < std::min(ib + TILE, m); ++i)
        for (int64_t j = std::max(jb, i + 1); j < std::min(jb + TILE, m); ++j)
          if (A[i][first + j] != A[j][first + i])
            noteAsymmetry(&found, n, first + i, first + j, A[i][first + j], A[j][first + i]);

  const int64_t stripeFloats = int64_t(BUFFER_BYTES / sizeof(float));
  std::vector<float> sending, receiving;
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
      sending.resize(size_t(sendCount * toCount));
      for (int64_t i = 0; i < sendCount; ++i)
        std::copy(A[sendFrom + i] + toFirst, A[sendFrom + i] + toFirst + toCount,
                  sending.begin() + i * toCount);
      const int64_t receiveFrom = stripe * receiveRows;
      const int64_t receiveCount =
          stripe < receiveStripes ? std::min(receiveRows, fromCount - receiveFrom) : 0;
      receiving.resize(size_t(receiveCount * m));
      MPI_Sendrecv(sending.data(), int(sending.size()), MPI_FLOAT,
                   sendCount > 0 ? to : MPI_PROC_NULL, 0, receiving.data(), int(receiving.size()),
                   MPI_FLOAT, receiveCount > 0 ? from : MPI_PROC_NULL, 0, run.comm,
                   MPI_STATUS_IGNORE);
      // receiving[r*m + i] is A[j][first + i] for j = fromFirst + receiveFrom + r.
      const int64_t j0 = fromFirst + receiveFrom;
      for (int64_t ib = 0; ib < m; ib += TILE)
        for (int64_t rb = 0; rb < receiveCount; rb += TILE)
          for (int64_t i = ib; i < std::min(ib + TILE, m); ++i)
            for (int64_t r = rb; r < std::min(rb + TILE, receiveCount); ++r)
              if (A[i][j0 + r] != receiving[size_t(r * m + i)])
                noteAsymmetry(&found, n, first + i, j0 + r, A[i][j0 + r],
                              receiving[size_t(r * m + i)]);
    }
  }
  std::string fault;
  if (found.key != INT64_MAX) {
    const int64_t i = found.key / n, j = found.key % n;
    fault = named(file, "not symmetric: " + elementName(file, true, i, j) + " = " +
                            valueText(found.ij) + " but " + elementName(file, true, j, i) + " = " +
                            valueText(found.ji) + " (--no-symmetry-check skips this check)");
  }
  return agree(fault, found.key, run.comm);
}

// b = A (1, ..., 1), each row's sum in double (four running sums, j modulo
// 4, added at the end), rounded once.
static void rhsOfOnes(Run *run) {
  const int32_t n = run->sizeMatrix;
  for (int32_t i = 0; i < run->nb_line_proc_in_use; ++i) {
    const float *row = run->A->c[i];
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    int32_t j = 0;
    for (; j + 4 <= n; j += 4)
      for (int32_t k = 0; k < 4; ++k) sums[k] += double(row[j + k]);
    for (; j < n; ++j) sums[j % 4] += double(row[j]);
    run->b->c[i] = float((sums[0] + sums[1]) + (sums[2] + sums[3]));
  }
}

std::string readSolveInput(SolveInput *input, Run *run, bool checkSymmetry) {
  run->symmetric_block = false;
  const int32_t m = run->nb_line_proc_in_use;
  std::vector<float *> bRows(static_cast<size_t>(m));
  for (int32_t i = 0; i < m; ++i) bRows[size_t(i)] = run->b->c + i;

  // The read is timed from a common start, as the solve is: the agreements
  // inside it would otherwise make a process that finished its set-up early
  // count the others' set-up as its reading.
  MPI_Barrier(run->comm);
  double clock = MPI_Wtime();
  const bool mapped = mapRows(input, run);
  std::string fault = readRows(input->matrix, run->sizeMatrix, run->A->c, *run, mapped);
  if (fault.empty() && !input->rhs.path.empty()) fault = readRows(input->rhs, 1, bRows.data(), *run);
  input->readSeconds = MPI_Wtime() - clock;
  if (!fault.empty()) return fault;

  clock = MPI_Wtime();
  fault = checkFinite(input->matrix, true, run->sizeMatrix, run->A->c, *run);
  if (fault.empty() && !input->rhs.path.empty())
    fault = checkFinite(input->rhs, false, 1, bRows.data(), *run);
  if (fault.empty()) fault = checkDiagonal(input->matrix, *run);
  const bool symmetricFile =
      input->matrix.format == INPUT_MATRIX_MARKET && input->matrix.mm.symmetry == MM_SYMMETRIC;
  if (fault.empty() && checkSymmetry && !symmetricFile) fault = checkSymmetric(input->matrix, *run);
  input->symmetryChecked = fault.empty() && (symmetricFile || checkSymmetry);
  run->symmetric_block = input->symmetryChecked;
  if (fault.empty() && input->rhs.path.empty()) rhsOfOnes(run);
  input->checkSeconds = MPI_Wtime() - clock;
  return fault;
}
