// solve_settings: how the conjugate-gradient loop of the driver stops and
// sums, as one record handed whole to the loop. MPI-free: mpicg-solve's
// option parser produces it; mpicg passes its fixed record, MPICG_SETTINGS.
#ifndef MPICG_SOLVE_SETTINGS_H
#define MPICG_SOLVE_SETTINGS_H

#include <cstdint>

constexpr float EPSILON = 0.0001f;          // tolerance on the squared residual norm
constexpr int32_t MAX_ITERATION_MAIN = 100; // cap on the counted iterations

// How the solve's dot products and squared norms are summed over the
// processes (summedDot).
enum DotMode {
  DOT_BLOCKED, // each process's partial sum as the row-range kernel forms it,
               // then the float sum of the partial sums over the processes
  DOT_EXACT,   // every term summed exactly over all processes, rounded once
               // (exactSumOverProcesses): the same bits for any process count
};

// Why the solve stopped.
enum StopReason {
  STOP_TOLERANCE,  // the residual met the tolerance
  STOP_CAP,        // max_iterations counted iterations
  STOP_BREAKDOWN,  // p.Ap not positive or not a number (with stop_on_breakdown),
                   // or infinite (with true_residual_verdict)
  STOP_STAGNATION, // with true_residual_verdict: the replacements of the
                   // residual by the true one stopped reducing it
};

struct SolveSettings {
  float epsilon;          // stop once the squared residual norm is below this
  double stop_norm2;      // ... or at or below this; negative: no such test
  int32_t max_iterations; // cap on the counted iterations
  DotMode dot;
  bool stop_on_breakdown; // stop when p.Ap is not positive or not a number;
                          // without it such a solve goes on to the cap
  bool monitor;           // the root writes every iteration's residual norm
                          // on standard error
  // The verdict on the true residual (verdict/verdict.h). With it the loop
  // forms |b| exactly in double, runs on b scaled by a power of two, and
  // stops on the tolerance only where the true residual b - A x meets the
  // rule too; where the recursive residual meets it and the true one does
  // not, the residual is replaced by the true one and the iteration goes
  // on, until a replacement no longer brings the true residual's norm below
  // stagnation_ratio times the least one before (STOP_STAGNATION). An exact
  // zero residual then meets any rule, and an infinite p.Ap is a breakdown.
  bool true_residual_verdict;
  double rtol;             // with the verdict: also stop once |r| <= rtol |b|,
                           // |b| as the loop forms it; negative: no such test
  double stagnation_ratio; // in (0, 1]
};

// mpicg's solve: the squared residual below 0.0001, at most 100 counted
// iterations, blocked sums, on to the cap through a breakdown, silent, no
// verdict on the true residual.
constexpr SolveSettings MPICG_SETTINGS = {
    EPSILON, -1.0, MAX_ITERATION_MAIN, DOT_BLOCKED, false, false, false, -1.0, 1.0};

#endif
