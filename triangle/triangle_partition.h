// triangle_partition: rows dealt to processes by equal stored area. Row i of
// an n x n triangle holds n - i values, so equal row counts would give the
// first process about 2 - 1/P times the mean; here each process's block
// starts at the row where the values of the rows before it come nearest to
// its share of the total. MPI-free.
#ifndef MPICG_TRIANGLE_PARTITION_H
#define MPICG_TRIANGLE_PARTITION_H

#include <cstdint>

// The values rows 0 .. r-1 of an n x n triangle hold: r n - r (r - 1) / 2.
int64_t triangleValuesBefore(int32_t n, int32_t r);

// Deals the n rows to nbProc processes in contiguous blocks in rank order,
// block q starting at the row r whose triangleValuesBefore(n, r) is nearest
// to q / nbProc of the whole (the lower row on a tie). Both arrays hold
// nbProc entries; a process may get no row when n is small.
void computeTrianglePartition(int32_t n, int32_t nbProc, int32_t *nb_line_for_proc,
                              int32_t *first_line_for_proc);

#endif
