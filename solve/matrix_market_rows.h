// matrix_market_rows: a Matrix Market file's data into every process's own
// rows, read in parallel. Each process parses its own byte range of the file
// (cut at line ends) in pieces of at most 1 MiB, and the entries go to the
// processes owning their rows (MPI_Alltoallv), mirrored for a symmetric
// file; the owner of a row finds a coordinate entry given twice.
#ifndef MPICG_MATRIX_MARKET_ROWS_H
#define MPICG_MATRIX_MARKET_ROWS_H

#include <cstdint>
#include <string>

#include "input_file.h"
#include "main.h"
#include "triangle_block.h"

// Collective over run.comm. The whole file's data into this process's rows
// of the run's partition: to[i] holds `width` floats of row first+i (zeroed
// first: a coordinate file lists only the entries that are not zero). The
// agreed verdict: a fault is the first in the file, named by its line; an
// entry given twice is named at its second copy in the file (see
// duplicate_entries.h). *roundedIntegers: some process rounded an integer
// float32 cannot hold.
// With `triangle` (its values zero; `to` unused) the entries on and right of
// the diagonal go there instead, a symmetric file's lower ones mirrored, a
// general file's lower ones left out.
bool readMatrixMarketRows(const InputFile &file, int64_t width, float *const *to, const Run &run,
                          bool *roundedIntegers, std::string *error,
                          TriangleBlock *triangle = nullptr);
// The same into rows of doubles, each value as the text gives it to the
// nearest double (*roundedIntegers: an integer beyond 2^53).
bool readMatrixMarketRows(const InputFile &file, int64_t width, double *const *to, const Run &run,
                          bool *roundedIntegers, std::string *error,
                          TriangleBlockD *triangle = nullptr);

#endif
