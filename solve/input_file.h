// input_file: one of mpicg-solve's input files as one process sees it:
// opened, its format told by its first bytes (the extension only chooses the
// message for a file that is neither), its header read and its shape
// checked; bytes read at offsets; the messages that name it. MPI-free: every
// process opens its own descriptor and reads the header itself.
//
// A refusal is one line, "'FILE': what is wrong" or "'FILE', line L: ...".
#ifndef MPICG_INPUT_FILE_H
#define MPICG_INPUT_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "matrix_market.h"
#include "npy_file.h"

enum InputFormat { INPUT_NPY, INPUT_MATRIX_MARKET };

struct InputFile {
  std::string path;  // empty: no file
  int fd = -1;       // open on every process, -1 once closed
  uint64_t size = 0; // bytes
  InputFormat format = INPUT_NPY;
  NpyHeader npy{};               // INPUT_NPY
  MmHeader mm{};                 // INPUT_MATRIX_MARKET
  int64_t rows = 0, columns = 0; // the shape as a matrix; (n,) is n x 1
  bool roundedIntegers = false;  // Matrix Market: an integer float32 cannot hold was rounded
};

// "npy" or "matrix-market".
const char *inputFormatName(InputFormat format);
// True when a .npy file holds float64 that is rounded to float32, or a
// Matrix Market file integers that float32 cannot hold exactly (known once
// the file has been read).
bool inputConverted(const InputFile &file);

// ---------------------------------------------------------------- messages
// "'FILE': what".
std::string named(const InputFile &file, const std::string &what);
// "'FILE', line L: what"; for a line of 0 or less, as named.
std::string namedLine(const InputFile &file, int64_t line, const std::string &what);
// Every refusal's last step: *error = message, false.
bool refuse(std::string *error, const std::string &message);

// ---------------------------------------------------------------- the file
// Opens file->path, reads its header, and tells its format and shape.
bool openInputFile(InputFile *file, std::string *error);
// A: a square matrix (2-D for a .npy), not empty, within int32 rows.
bool checkMatrixShape(const InputFile &file, std::string *error);
// b: n values, of shape (n,) or (n, 1); or k right-hand sides, the columns
// of an (n, k) .npy or an n x k Matrix Market file (n k values at most
// 2^31 - 1).
bool checkRhsShape(const InputFile &file, int64_t n, std::string *error);
// Closes the descriptor, if open.
void closeInputFile(InputFile *file);

// ---------------------------------------------------------------- reading
// `count` bytes at `offset` into `bytes`, through interrupted and partial
// reads.
bool readAt(const InputFile &file, void *bytes, size_t count, uint64_t offset, std::string *error);
// The refusal of a read that returned `got` (0: the file ended early; less
// than 0: errno says why).
bool refuseRead(const InputFile &file, ssize_t got, std::string *error);

#endif
