// value_scans: the scans of a system's values that the checks of a file's
// rows (input_checks) and of rows a caller holds in memory (the Python
// module) share: the first value that is NaN or infinite in a row, and the
// first pair of A that is not symmetric over all processes' rows. Each
// check names what it finds in its own terms and agrees it itself.
#ifndef MPICG_VALUE_SCANS_H
#define MPICG_VALUE_SCANS_H

#include <cstdint>

#include "main.h"

// The index of the first NaN or infinity among values[0 .. count-1], or -1.
// A row without one is told at memory speed (no branch on each value).
int64_t firstNonFinite(const float *values, int64_t count);
int64_t firstNonFinite(const double *values, int64_t count);

// The first pair (i, j) in row-major order with A[i, j] != A[j, i].
template <class T>
struct Asymmetry {
  int64_t key; // i*n + j, INT64_MAX when none
  T ij, ji;    // A[i, j] and A[j, i]
};

// Collective over run.comm: the first asymmetric pair of which this
// process's rows A[0 .. m-1] (of the run's partition) hold A[i, j]; the
// lowest key over the processes is the first of A. The block of A's
// columns owned by process q is sent to q, which compares it with the
// transpose of its own: in round s process p sends to p+s and receives from
// p-s (modulo P), in stripes of whole rows of at most `stripeElements`
// elements (the same on every process); the comparisons go tile by tile.
template <class T>
Asymmetry<T> firstAsymmetry(const T *const *A, const Run &run, int64_t stripeElements);

#endif
