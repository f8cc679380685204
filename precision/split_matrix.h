// split_matrix: a double matrix held in mixed precision as two float parts,
// A = A_hi + A_lo: A_hi the float nearest each element, A_lo the float
// nearest what A_hi leaves. The pair takes the 8 bytes an element a double
// takes and holds about 48 significant bits of it: A_hi + A_lo is exact in
// double and within 2^-48 of the element relatively (A_lo's own rounding),
// unless A_lo falls below float's normal range. The mixed-precision loop
// iterates on A_hi alone and forms its true residual from both parts.
//
// MPI-free.
#ifndef MPICG_SPLIT_MATRIX_H
#define MPICG_SPLIT_MATRIX_H

#include <cstdint>

#include "mathObject.h"
#include "objects_double.h"

// hi[j] = (float) a[j], lo[j] = (float) (a[j] - hi[j]) for j < count (the
// difference exact in double). False when some element is beyond float's
// range (its hi infinite): *beyond is then the first such j, and hi, lo are
// left as they are from it on.
bool splitIntoFloatParts(const double *a, int32_t count, float *hi, float *lo, int32_t *beyond);

#endif
