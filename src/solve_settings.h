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
  STOP_TOLERANCE, // the residual met the tolerance
  STOP_CAP,       // max_iterations counted iterations
  STOP_BREAKDOWN, // p.Ap not positive or not a number (with stop_on_breakdown)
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
};

// mpicg's solve: the squared residual below 0.0001, at most 100 counted
// iterations, blocked sums, on to the cap through a breakdown, silent.
constexpr SolveSettings MPICG_SETTINGS = {EPSILON, -1.0, MAX_ITERATION_MAIN, DOT_BLOCKED, false, false};

#endif
