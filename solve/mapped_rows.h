// mapped_rows: a process's own rows of A mapped from a float32 .npy file
// instead of copied, and the guard that ends the job should the file be cut
// short under the mapping.
//
// A float32 .npy holds A's rows as they are in memory, so a process maps its
// own rows of the file: the page cache's pages become the block, with no
// page of fresh memory to fault in and zero (which is what keeps eight
// processes copying at once far below memory speed).
#ifndef MPICG_MAPPED_ROWS_H
#define MPICG_MAPPED_ROWS_H

#include <cstddef>

#include "input_file.h"
#include "main.h"

// A mapping of rows; address null: none.
struct MappedRows {
  void *address = nullptr;
  size_t bytes = 0;
};

// Whether the rows of the matrix file are mapped rather than read: a
// float32 .npy of at least 2 rows whose data start at a multiple of 4 bytes.
bool rowsCanBeMapped(const InputFile &matrix);

// For a matrix whose rows can be mapped, with the run set up for it and
// run->A its block (with or without rows of its own): maps this process's
// rows read-only and private, populated now so that the read's time covers
// bringing every page in, sets the guard, and points the block's rows into
// the mapping (rows the block held are given back; run->A_borrows_rows set).
// False when the process has no rows or the system refuses: the block then
// holds rows of its own (taken now where it held only references), for the
// rows to be read into; *rowsLacking is set where those rows cannot be had
// (the block then still holds references only, and nothing may be read).
bool mapRows(const InputFile &matrix, Run *run, MappedRows *mapping, bool *rowsLacking);

// Unmaps the rows, if mapped. No block may point into them any more.
void unmapRows(MappedRows *mapping);

#endif
