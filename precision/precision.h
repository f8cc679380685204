// precision: mpicg-solve's three precisions and their names. MPI-free and
// header-only: the command line (solve/) reads them too.
//
//   single  the system and the loop in float32, as mpicg (a float64 input
//           rounded to float32 as it is read).
//   double  the system in float64 (a float64 .npy and Matrix Market text as
//           they give it, a float32 .npy or a drawn system widened exactly),
//           every vector and operation of the loop in double.
//   mixed   A held as two float32 parts, A_hi and (for a float64 input) its
//           remainder A_lo; the iteration in float32 on A_hi, x accumulated
//           in double, the true residual formed in double from A_hi + A_lo
//           at every reliable update and at the end, the verdict on it.
#ifndef MPICG_PRECISION_H
#define MPICG_PRECISION_H

#include <string>

enum Precision { PRECISION_SINGLE, PRECISION_DOUBLE, PRECISION_MIXED };

// "single", "double", "mixed".
inline const char *precisionName(Precision precision) {
  switch (precision) {
    case PRECISION_SINGLE:
      return "single";
    case PRECISION_DOUBLE:
      return "double";
    case PRECISION_MIXED:
      return "mixed";
  }
  return "unknown";
}

// The precision of one of those names; false for any other text.
inline bool precisionFromName(const std::string &name, Precision *precision) {
  for (Precision p : {PRECISION_SINGLE, PRECISION_DOUBLE, PRECISION_MIXED})
    if (name == precisionName(p)) {
      *precision = p;
      return true;
    }
  return false;
}

// Mixed precision's reliable updates: the true residual replaces the float
// one whenever the float residual's norm has fallen by this since the last
// update (and whenever it meets the stopping rule).
constexpr double MIXED_UPDATE_RATIO = 0.1;

#endif
