// triangle_partition: block starts by equal stored area.
#include "triangle_partition.h"

int64_t triangleValuesBefore(int32_t n, int32_t r) {
  const int64_t rows = r;
  return rows * n - rows * (rows - 1) / 2;
}

// The row r in 0 .. n whose values before it come nearest to `target`.
static int32_t rowNearest(int32_t n, __int128 target) {
  int32_t lo = 0; // the smallest r with triangleValuesBefore(n, r) >= target
  int32_t hi = n;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (triangleValuesBefore(n, mid) >= target)
      hi = mid;
    else
      lo = mid + 1;
  }
  if (lo > 0 && target - triangleValuesBefore(n, lo - 1) <= triangleValuesBefore(n, lo) - target)
    return lo - 1;
  return lo;
}

void computeTrianglePartition(int32_t n, int32_t nbProc, int32_t *nb_line_for_proc,
                              int32_t *first_line_for_proc) {
  const __int128 total = triangleValuesBefore(n, n);
  for (int32_t q = 0; q < nbProc; ++q) first_line_for_proc[q] = rowNearest(n, total * q / nbProc);
  for (int32_t q = 0; q < nbProc; ++q) {
    const int32_t end = q + 1 < nbProc ? first_line_for_proc[q + 1] : n;
    nb_line_for_proc[q] = end - first_line_for_proc[q];
  }
}
