// npy_file: the NumPy .npy format, free of MPI and of file access. The
// header is read from the bytes at the start of a file and checked; the
// data that follow it are found by offset, so that each process can read
// only its own rows of a C-order matrix (row i of an (n, m) float32 array
// starts at dataOffset + 4*m*i).
//
// A .npy file: the magic "\x93NUMPY", a major and a minor version byte
// (1.0, 2.0 or 3.0), the header length as a little-endian uint16 (1.0) or
// uint32 (2.0, 3.0), then the header: a Python dict literal such as
//   {'descr': '<f4', 'fortran_order': False, 'shape': (300, 300), }
// padded with spaces and ended by '\n'. The raw data follow at once.
//
// A function that can refuse returns true on success, or false with one
// line of text in *error saying what is wrong and, where a user can mend it,
// how; the caller puts the file's name in front.
#ifndef MPICG_NPY_FILE_H
#define MPICG_NPY_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The bytes that always hold a whole header of the arrays accepted here
// (a 2-D shape needs fewer than 128); a longer header is refused.
constexpr size_t NPY_MAX_HEADER_BYTES = 65536;

enum NpyDtype { NPY_FLOAT32, NPY_FLOAT64 };

struct NpyHeader {
  int major;                  // format version 1, 2 or 3
  NpyDtype dtype;             // little-endian float32 or float64
  std::vector<int64_t> shape; // () scalar, (n,) 1-D, (n, m) 2-D, ...
  uint64_t dataOffset;        // first byte of the data from the start of the file
  uint64_t itemBytes;         // 4 or 8
  uint64_t dataBytes;         // product of the shape times itemBytes
};

// ---------------------------------------------------------------- reading
// Reads and checks the header from the first `size` bytes of a file (the
// whole file when shorter than NPY_MAX_HEADER_BYTES, else at least that
// many). Keys in any order, single or double quotes, a trailing comma,
// padding. Accepts little-endian float32 and float64 in C order, in each
// form NumPy reads as such ('<f4', '=f4', '|f4', 'f4', 'float32', 'single';
// '<f8', '=f8', '|f8', 'f8', 'd', 'float64', 'double'); refuses every other
// dtype, big-endian data and Fortran order with a message that says how to
// convert. The shape is not judged here (any rank, zero lengths), except
// that a length, the element count or the byte count beyond INT64_MAX is
// refused. Fills *header, or refuses with the reason.
bool parseNpyHeader(const unsigned char *bytes, size_t size, NpyHeader *header, std::string *error);
// True when a file of `fileSize` bytes holds all the data the header
// announces, else a message giving both sizes (truncated data). Bytes past
// the data are allowed, as NumPy allows them.
bool checkNpyDataSize(const NpyHeader &header, uint64_t fileSize, std::string *error);

// values[i] = the little-endian float32 or float64 at bytes + itemBytes*i,
// i < count; float64 rounded to the nearest float32 (beyond float32's range
// it becomes an infinity, which the caller's check of values catches).
void convertNpyValues(NpyDtype dtype, const unsigned char *bytes, size_t count, float *values);
// The same into doubles: float64 as it is, float32 widened exactly.
void convertNpyValues(NpyDtype dtype, const unsigned char *bytes, size_t count, double *values);

// ---------------------------------------------------------------- writing
// The header bytes (magic to '\n') of a little-endian float32 (or, with
// NPY_FLOAT64, float64) C-order array of the given shape, as numpy.save
// writes them: version 1.0, the dict {'descr': '<f4', 'fortran_order':
// False, 'shape': (n,), } padded so that the data start at a multiple of 64
// bytes. Write the values right after it. Lengths must be non-negative.
std::string formatNpyHeader(const std::vector<int64_t> &shape, NpyDtype dtype = NPY_FLOAT32);

#endif
