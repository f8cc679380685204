// npy_rows: batched reads of rows of the element type held, values of the
// other type through a buffer.
#include "npy_rows.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <sys/uio.h>
#include <unistd.h>

// Values of the other type pass through a buffer of this size.
constexpr size_t CONVERSION_BUFFER_BYTES = static_cast<size_t>(4) << 20;

// `count` rows of rowBytes each, consecutive in the file from `offset`, into
// to[0 .. count-1]: preadv of up to ROWS_PER_CALL rows at a time (at n =
// 16000 one call a row would be 16000 system calls for 1 GB).
constexpr int64_t ROWS_PER_CALL = 256;

template <class T>
static bool readRowsAt(const InputFile &file, T *const *to, int64_t count, size_t rowBytes,
                       uint64_t offset, std::string *error) {
  std::vector<iovec> pieces;
  for (int64_t i = 0; i < count; i += ROWS_PER_CALL) {
    const size_t rows = static_cast<size_t>(std::min(ROWS_PER_CALL, count - i));
    pieces.resize(rows);
    for (size_t r = 0; r < rows; ++r) pieces[r] = {to[i + static_cast<int64_t>(r)], rowBytes};
    uint64_t at = offset + static_cast<uint64_t>(i) * rowBytes;
    size_t next = 0; // the first piece not yet complete
    while (next < rows) {
      const ssize_t got = preadv(file.fd, pieces.data() + next, static_cast<int>(rows - next),
                                 static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return refuseRead(file, got, error);
      at += static_cast<uint64_t>(got);
      size_t done = static_cast<size_t>(got);
      while (next < rows && done >= pieces[next].iov_len) done -= pieces[next++].iov_len;
      if (done > 0) {
        pieces[next].iov_base = static_cast<char *>(pieces[next].iov_base) + done;
        pieces[next].iov_len -= done;
      }
    }
  }
  return true;
}

// Whether the file holds elements of type T (float32 for float, float64 for
// double): they are then read straight into place.
template <class T>
static bool holds(const InputFile &file) {
  return file.npy.dtype == (sizeof(T) == 4 ? NPY_FLOAT32 : NPY_FLOAT64);
}

// `count` values from element `firstElement` of the data into to[0 ..
// count-1]: the type held straight into place, the other through a bounded
// buffer (float64 rounded to float, float32 widened to double).
template <class T>
static bool readValues(const InputFile &file, uint64_t firstElement, size_t count, T *to,
                       std::string *error) {
  const uint64_t item = file.npy.itemBytes;
  const uint64_t start = file.npy.dataOffset + item * firstElement;
  if (holds<T>(file)) return readAt(file, to, sizeof(T) * count, start, error);
  const size_t atOnce = CONVERSION_BUFFER_BYTES / item;
  std::vector<unsigned char> buffer(item * std::min(atOnce, count));
  for (size_t done = 0; done < count; done += atOnce) {
    const size_t values = std::min(atOnce, count - done);
    if (!readAt(file, buffer.data(), item * values, start + item * done, error)) return false;
    convertNpyValues(file.npy.dtype, buffer.data(), values, to + done);
  }
  return true;
}

bool readNpyValues(const InputFile &file, uint64_t firstElement, size_t count, float *to,
                   std::string *error) {
  return readValues(file, firstElement, count, to, error);
}

bool readNpyValues(const InputFile &file, uint64_t firstElement, size_t count, double *to,
                   std::string *error) {
  return readValues(file, firstElement, count, to, error);
}

template <class T>
static bool readRows(const InputFile &file, int64_t width, int64_t first, int64_t count,
                     T *const *to, std::string *error) {
  if (count == 0) return true;
  if (width == 1)
    return readValues(file, static_cast<uint64_t>(first), static_cast<size_t>(count), to[0], error);
  if (holds<T>(file))
    return readRowsAt(file, to, count, sizeof(T) * static_cast<size_t>(width),
                      file.npy.dataOffset +
                          sizeof(T) * static_cast<uint64_t>(first) * static_cast<uint64_t>(width),
                      error);
  for (int64_t i = 0; i < count; ++i)
    if (!readValues(file, static_cast<uint64_t>((first + i) * width), static_cast<size_t>(width),
                    to[i], error))
      return false;
  return true;
}

bool readNpyRows(const InputFile &file, int64_t width, int64_t first, int64_t count,
                 float *const *to, std::string *error) {
  return readRows(file, width, first, count, to, error);
}

bool readNpyRows(const InputFile &file, int64_t width, int64_t first, int64_t count,
                 double *const *to, std::string *error) {
  return readRows(file, width, first, count, to, error);
}
