// input_file: opening an input file, telling its format, reading its header.
#include "input_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quoted_text.h"

// Matrix Market headers (comments) are read up to this many bytes.
constexpr size_t MM_LONGEST_HEADER = static_cast<size_t>(64) << 20;

// A value other than INPUT_NPY reads as "matrix-market", so a third format would need a branch of
// its own.
const char *inputFormatName(InputFormat format) {
  return format == INPUT_NPY ? "npy" : "matrix-market";
}

bool inputConverted(const InputFile &file) {
  return (file.format == INPUT_NPY && file.npy.dtype == NPY_FLOAT64) || file.roundedIntegers;
}

// ---------------------------------------------------------------- messages
// Each line is appended to a string of its own: GCC 12 warns (-Wrestrict, a
// false alarm) on a literal prefixed to a temporary string in Release builds.
std::string named(const InputFile &file, const std::string &what) {
  std::string line = "'";
  line += shownName(file.path);
  line += "': ";
  line += what;
  return line;
}

std::string namedLine(const InputFile &file, int64_t line, const std::string &what) {
  // readMatrixMarketHeader starts its line number at 0, so a parser refusal that sets none is
  // shown without one.
  if (line <= 0) return named(file, what);
  std::string text = "'";
  text += shownName(file.path);
  text += "', line ";
  text += std::to_string(line);
  text += ": ";
  text += what;
  return text;
}

// The false lets a caller store the message and fail in one statement, return refuse(...). error
// must point to a string.
bool refuse(std::string *error, const std::string &message) {
  *error = message;
  return false;
}

// Written as Python writes a tuple: {5, 3} gives "(5, 3)", {5} gives "(5,)" and an empty shape
// "()".
static std::string shapeText(const std::vector<int64_t> &shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + (shape.size() == 1 ? ",)" : ")");
}

// ---------------------------------------------------------------- reading
bool refuseRead(const InputFile &file, ssize_t got, std::string *error) {
  // errno is read only for a negative got, since a return of 0 sets none. Call this straight after
  // the failed read, before another call can change errno.
  return refuse(error, named(file, got == 0 ? "read failed: the file ended early (was it changed?)"
                                            : std::string("read failed: ") + strerror(errno)));
}

// pread leaves the descriptor's own position alone, so calls do not depend on their order. A count
// of 0 succeeds without a read; after a failure the buffer may be partly filled.
bool readAt(const InputFile &file, void *bytes, size_t count, uint64_t offset, std::string *error) {
  char *to = static_cast<char *>(bytes);
  while (count > 0) {
    const ssize_t got = pread(file.fd, to, count, static_cast<off_t>(offset));
    // Of 100 bytes wanted at offset 0, a read of 60 leaves 40 to fetch at offset 60.
    if (got > 0) {
      to += got;
      count -= static_cast<size_t>(got);
      offset += static_cast<uint64_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      // Zero bytes while some are still wanted means the end of the file; retrying would loop for
      // ever.
      return refuseRead(file, got, error);
    }
  }
  return true;
}

// ---------------------------------------------------------------- the file
static bool startsWithMatrixMarket(const std::string &bytes) {
  // In lower case because the file's bytes are lowered before the comparison. sizeof counts the
  // closing zero byte, hence the - 1, which leaves 14 characters.
  static const char banner[] = "%%matrixmarket";
  if (bytes.size() < sizeof banner - 1) return false;
  for (size_t i = 0; i < sizeof banner - 1; ++i)
    if (tolower(static_cast<unsigned char>(bytes[i])) != banner[i]) return false;
  return true;
}

// suffix must be in lower case, as only text is lowered: "A.MTX" matches ".mtx".
static bool endsWith(const std::string &text, const char *suffix) {
  const size_t length = strlen(suffix);
  if (text.size() < length) return false;
  for (size_t i = 0; i < length; ++i)
    if (tolower(static_cast<unsigned char>(text[text.size() - length + i])) != suffix[i])
      return false;
  return true;
}

// The Matrix Market header, read in growing prefixes.
static bool readMatrixMarketHeader(InputFile *file, std::string *bytes, std::string *error) {
  // Each pass parses the prefix again from its first byte. Once whole is true the parser must
  // finish or refuse, because the prefix can grow no further.
  for (;;) {
    const bool whole = bytes->size() == file->size;
    bool complete = false;
    int64_t line = 0;
    std::string what;
    if (!parseMatrixMarketHeader(bytes->data(), bytes->size(), whole, &file->mm, &complete, &line,
                                 &what))
      return refuse(error, namedLine(*file, line, what));
    if (complete) return true;
    if (bytes->size() >= MM_LONGEST_HEADER)
      return refuse(error, named(*file, "no size line within the first " +
                                            std::to_string(MM_LONGEST_HEADER >> 20) + " MiB"));
    // Doubling keeps the passes few under long comments. It relies on a prefix that is not empty,
    // which openInputFile ensures by refusing a file of 0 bytes.
    const size_t more = std::min<uint64_t>(file->size, 2 * bytes->size());
    const size_t had = bytes->size();
    bytes->resize(more);
    // Only the new tail is read; data() is taken after resize, which may move the buffer.
    if (!readAt(*file, bytes->data() + had, more - had, had, error)) return false;
  }
}

// Only a regular file is read. It is opened without blocking (a named pipe
// would otherwise wait in open() for a writer, for ever) and the flag is
// cleared once the file is known to be regular.
bool openInputFile(InputFile *file, std::string *error) {
  file->fd = open(file->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat status;
  if (file->fd < 0) {
    // Saved because the stat() below may overwrite errno before strerror needs it.
    const int code = errno;
    if (code == ENOENT) return refuse(error, named(*file, "no such file"));
    if (code == ENXIO && stat(file->path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode))
      return refuse(error, named(*file, "is a socket, not a regular file"));
    return refuse(error, named(*file, std::string("cannot be opened: ") + strerror(code)));
  }
  // The descriptor is asked, not the path, so kind and size belong to the file that was opened
  // even if the path is replaced meanwhile. A refusal from here on leaves the descriptor for
  // closeInputFile.
  if (fstat(file->fd, &status) != 0) return refuse(error, named(*file, strerror(errno)));
  if (S_ISDIR(status.st_mode)) return refuse(error, named(*file, "is a folder, not a file"));
  if (S_ISFIFO(status.st_mode))
    return refuse(error, named(*file, "is a named pipe (FIFO), not a regular file"));
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
    return refuse(error, named(*file, "is a device, not a regular file"));
  if (!S_ISREG(status.st_mode)) return refuse(error, named(*file, "is not a regular file"));
  const int flags = fcntl(file->fd, F_GETFL);
  if (flags < 0 || fcntl(file->fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return refuse(error, named(*file, strerror(errno)));
  file->size = static_cast<uint64_t>(status.st_size);
  if (file->size == 0) return refuse(error, named(*file, "empty file"));

  // One read serves both formats: the .npy parser takes this prefix as it is, and
  // readMatrixMarketHeader extends it as needed.
  std::string bytes(std::min<uint64_t>(file->size, NPY_MAX_HEADER_BYTES), '\0');
  if (!readAt(*file, bytes.data(), bytes.size(), 0, error)) return false;
  const bool npyMagic = bytes.compare(0, 6, "\x93NUMPY") == 0;
  // Without the magic bytes, a name ending in .npy still goes to the .npy parser unless the
  // content begins as Matrix Market; such a file goes on to the branch below.
  if (npyMagic || (!startsWithMatrixMarket(bytes) && endsWith(file->path, ".npy"))) {
    file->format = INPUT_NPY;
    std::string refused;
    // The size check uses the header that parsing fills in, so it must come second.
    if (!parseNpyHeader(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                        &file->npy, &refused) ||
        !checkNpyDataSize(file->npy, file->size, &refused))
      return refuse(error, named(*file, refused));
    const std::vector<int64_t> &shape = file->npy.shape;
    // Shape () becomes 1 x 1, (5,) 5 x 1 and (5, 3) 5 x 3. Of (5, 1, 4) only 5 x 1 is kept, so the
    // shape checks count the dimensions themselves.
    file->rows = shape.empty() ? 1 : shape[0];
    file->columns = shape.size() < 2 ? 1 : shape[1];
    return true;
  }
  if (startsWithMatrixMarket(bytes) || endsWith(file->path, ".mtx") ||
      endsWith(file->path, ".mm")) {
    file->format = INPUT_MATRIX_MARKET;
    if (!readMatrixMarketHeader(file, &bytes, error)) return false;
    file->rows = file->mm.rows;
    file->columns = file->mm.columns;
    return true;
  }
  return refuse(error, named(*file,
                             "neither a NumPy .npy file nor a Matrix Market file (it "
                             "starts with neither \\x93NUMPY nor %%MatrixMarket)"));
}

bool checkMatrixShape(const InputFile &file, std::string *error) {
  // Must not rest on rows and columns alone: shape (1,) has become 1 x 1, which the square test
  // would accept.
  if (file.format == INPUT_NPY && file.npy.shape.size() != 2)
    return refuse(error, named(file, "holds an array of shape " + shapeText(file.npy.shape) +
                                         "; the matrix must be 2-D, of shape (n, n)"));
  if (file.rows != file.columns)
    return refuse(error,
                  named(file, "holds a " + std::to_string(file.rows) + " x " +
                                  std::to_string(file.columns) + " matrix; it must be square"));
  // 0 x 0 is square and passes the test above, so it needs its own refusal.
  if (file.rows == 0) return refuse(error, named(file, "holds an empty 0 x 0 matrix"));
  if (file.rows > INT32_MAX)
    return refuse(error,
                  named(file, "holds " + std::to_string(file.rows) + " rows, more than the " +
                                  std::to_string(INT32_MAX) + " that can be held"));
  return true;
}

bool checkRhsShape(const InputFile &file, int64_t n, std::string *error) {
  const bool npyShape =
      file.format != INPUT_NPY || file.npy.shape.size() == 1 || file.npy.shape.size() == 2;
  if (!npyShape)
    return refuse(error, named(file, "holds an array of shape " + shapeText(file.npy.shape) +
                                         "; b must be of shape (" + std::to_string(n) + ",), or (" +
                                         std::to_string(n) + ", k) for k right-hand sides"));
  if (file.rows != n)
    return refuse(
        error, named(file, (file.columns == 1 ? "b has " + std::to_string(file.rows) + " values"
                                              : "the right-hand sides have " +
                                                    std::to_string(file.rows) + " rows") +
                               "; the matrix is " + std::to_string(n) + " x " + std::to_string(n)));
  // An n x 0 file has a product of 0, which the limit below would let through.
  if (file.columns == 0)
    return refuse(error,
                  named(file, "holds no right-hand side (" + std::to_string(file.rows) + " x 0)"));
  // The product is formed in 64 bits: 50000 x 50000 gives 2500000000 and is refused, where 32 bits
  // could not hold it.
  if (file.rows * file.columns > INT32_MAX)
    return refuse(error, named(file, "holds " + std::to_string(file.rows) + " x " +
                                         std::to_string(file.columns) +
                                         " values, more than the 2147483647 that can be held"));
  return true;
}

void closeInputFile(InputFile *file) {
  if (file->fd >= 0) close(file->fd);
  // With -1 stored, a second call does nothing; otherwise it could close a descriptor that has
  // since been given the same number.
  file->fd = -1;
}
