// npy_rows: a process's own rows of a .npy file, read at their offsets
// (pread): float32 straight into place, many rows a call; float64 through a
// bounded buffer, rounded to float32 as it is read. Into rows of doubles
// (double precision) the other way round: float64 into place, float32
// widened exactly. MPI-free.
#ifndef MPICG_NPY_ROWS_H
#define MPICG_NPY_ROWS_H

#include <cstdint>
#include <string>

#include "input_file.h"

// Rows first .. first+count-1 of the file's C-order array of `width` columns
// into to[0 .. count-1], `width` floats each. For a width of 1 (b) the
// values are one stretch: to[0] .. to[count-1] are consecutive.
// `count` values from element `firstElement` of the data into to[0 ..
// count-1]: float32 straight into place, float64 through a bounded buffer.
bool readNpyValues(const InputFile &file, uint64_t firstElement, size_t count, float *to,
                   std::string *error);
bool readNpyValues(const InputFile &file, uint64_t firstElement, size_t count, double *to,
                   std::string *error);

bool readNpyRows(const InputFile &file, int64_t width, int64_t first, int64_t count,
                 float *const *to, std::string *error);
bool readNpyRows(const InputFile &file, int64_t width, int64_t first, int64_t count,
                 double *const *to, std::string *error);

#endif
