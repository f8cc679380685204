// value_scans: the first non-finite value of a row, the first asymmetric pair.
#include "value_scans.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

// ---------------------------------------------------------------- finite
// No NaN or infinity among values[0 .. count-1]: the exponent bits (the
// type's `exponent` mask) all set in none, tested without a branch so that
// the loop runs at memory speed.
template <class Bits, class T>
static bool allFinite(const T *values, int64_t count, Bits exponent) {
  static_assert(sizeof(Bits) == sizeof(T), "the bits of one value");
  Bits special = 0;
  for (int64_t j = 0; j < count; ++j) {
    Bits bits;
    memcpy(&bits, values + j, sizeof bits);
    // A finite value has at least one exponent bit clear: 1.0f is 0x3f800000, which the float mask
    // leaves as it is, unequal to 0x7f800000, so it adds 0. An infinity or NaN adds 1, and the OR
    // keeps it to the end.
    special |= static_cast<Bits>((bits & exponent) == exponent);
  }
  return special == 0;
}

template <class Bits, class T>
static int64_t firstNonFiniteOf(const T *values, int64_t count, Bits exponent) {
  // A row of finite values costs one branchless pass and gives -1, as does an empty row; the
  // slower loop runs only when an index has to be found.
  if (allFinite(values, count, exponent)) return -1;
  for (int64_t j = 0; j < count; ++j)
    if (!std::isfinite(values[j])) return j;
  return -1;
}

int64_t firstNonFinite(const float *values, int64_t count) {
  // The mask leaves out the sign and the fraction, so infinities of both signs and every NaN match
  // it.
  return firstNonFiniteOf<uint32_t>(values, count, 0x7f800000u);
}

int64_t firstNonFinite(const double *values, int64_t count) {
  return firstNonFiniteOf<uint64_t>(values, count, 0x7ff0000000000000u);
}

// ---------------------------------------------------------------- symmetry
template <class T>
static void noteAsymmetry(Asymmetry<T> *found, int64_t n, int64_t i, int64_t j, T ij, T ji) {
  // The tiles do not visit the pairs in row-major order, so the lowest key decides, not the first
  // find. With n = 100 on one process, (1, 2) with key 102 turns up in the first tile, then (0,
  // 70) with key 70 in the second, which replaces it.
  if (i * n + j >= found->key) return;
  *found = {i * n + j, ij, ji};
}

static MPI_Datatype mpiTypeOf(float) { return MPI_FLOAT; }
static MPI_Datatype mpiTypeOf(double) { return MPI_DOUBLE; }

constexpr int64_t TILE = 64; // 64 x 64 elements of each side stay in the L1 cache

template <class T>
Asymmetry<T> firstAsymmetry(const T *const *A, const Run &run, int64_t stripeElements) {
  const int32_t P = run.nbProc, me = run.rank;
  const int64_t n = run.sizeMatrix;
  const int64_t first = run.first_line_for_proc[me];
  const int64_t m = run.nb_line_for_proc[me];
  Asymmetry<T> found = {INT64_MAX, T(0), T(0)};
  // The process's own diagonal block needs no message. Starting j at i + 1 skips the diagonal and
  // compares each pair once, as (i, j) with i < j, the lower of its two keys.
  for (int64_t ib = 0; ib < m; ib += TILE)
    for (int64_t jb = ib; jb < m; jb += TILE)
      for (int64_t i = ib; i < std::min(ib + TILE, m); ++i)
        for (int64_t j = std::max(jb, i + 1); j < std::min(jb + TILE, m); ++j)
          if (A[i][first + j] != A[j][first + i])
            noteAsymmetry(&found, n, first + i, first + j, A[i][first + j], A[j][first + i]);

  std::vector<T> sending, receiving;
  for (int32_t s = 1; s < P; ++s) {
    const int32_t to = (me + s) % P, from = (me - s + P) % P;
    const int64_t toFirst = run.first_line_for_proc[to], toCount = run.nb_line_for_proc[to];
    const int64_t fromFirst = run.first_line_for_proc[from];
    const int64_t fromCount = run.nb_line_for_proc[from];
    // Stripes of whole rows of the sender's block, as many as the receiver's width allows.
    const int64_t sendRows = std::max<int64_t>(1, stripeElements / std::max<int64_t>(toCount, 1));
    // This must equal the stripe height the sender computes: both divide stripeElements by the
    // receiver's row count. With 1000 elements and 300 receiver rows a stripe has 3 rows, so a
    // sender's 10 rows go in 4 stripes, the last of one row.
    const int64_t receiveRows = std::max<int64_t>(1, stripeElements / std::max<int64_t>(m, 1));
    const int64_t sendStripes = toCount == 0 ? 0 : (m + sendRows - 1) / sendRows;
    const int64_t receiveStripes = m == 0 ? 0 : (fromCount + receiveRows - 1) / receiveRows;
    // Sending and receiving may need different numbers of stripes; the side that has finished gets
    // a count of 0 and MPI_PROC_NULL, which makes its half of the exchange do nothing.
    for (int64_t stripe = 0; stripe < std::max(sendStripes, receiveStripes); ++stripe) {
      const int64_t sendFrom = stripe * sendRows;
      const int64_t sendCount = stripe < sendStripes ? std::min(sendRows, m - sendFrom) : 0;
      sending.resize(static_cast<size_t>(sendCount * toCount));
      for (int64_t i = 0; i < sendCount; ++i)
        std::copy(A[sendFrom + i] + toFirst, A[sendFrom + i] + toFirst + toCount,
                  sending.begin() + i * toCount);
      const int64_t receiveFrom = stripe * receiveRows;
      const int64_t receiveCount =
          stripe < receiveStripes ? std::min(receiveRows, fromCount - receiveFrom) : 0;
      receiving.resize(static_cast<size_t>(receiveCount * m));
      MPI_Sendrecv(sending.data(), static_cast<int>(sending.size()), mpiTypeOf(T(0)),
                   sendCount > 0 ? to : MPI_PROC_NULL, 0, receiving.data(),
                   static_cast<int>(receiving.size()), mpiTypeOf(T(0)),
                   receiveCount > 0 ? from : MPI_PROC_NULL, 0, run.comm, MPI_STATUS_IGNORE);
      // receiving[r*m + i] is A[j][first + i] for j = fromFirst + receiveFrom + r.
      const int64_t j0 = fromFirst + receiveFrom;
      for (int64_t ib = 0; ib < m; ib += TILE)
        for (int64_t rb = 0; rb < receiveCount; rb += TILE)
          for (int64_t i = ib; i < std::min(ib + TILE, m); ++i)
            for (int64_t r = rb; r < std::min(rb + TILE, receiveCount); ++r)
              if (A[i][j0 + r] != receiving[static_cast<size_t>(r * m + i)])
                noteAsymmetry(&found, n, first + i, j0 + r, A[i][j0 + r],
                              receiving[static_cast<size_t>(r * m + i)]);
    }
  }
  return found;
}

// The header only declares the template, so other sources can link to it for these two types
// alone.
template Asymmetry<float> firstAsymmetry<float>(const float *const *, const Run &, int64_t);
template Asymmetry<double> firstAsymmetry<double>(const double *const *, const Run &, int64_t);
