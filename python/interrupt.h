// interrupt: SIGINT during a solve, turned into the flag the loop polls
// (Run::interrupt). Python's own handler only notes the signal for the
// interpreter, which does not run while the solve does; in its place, for
// the solve's duration, a handler sets the flag, and the module raises
// KeyboardInterrupt on every process once the processes have agreed on it.
#ifndef MPICG_PYTHON_INTERRUPT_H
#define MPICG_PYTHON_INTERRUPT_H

#include <signal.h>

#include <csignal>

// While it lives, SIGINT sets `flag` (when installed: the caller installs
// it only where Python's handler would raise KeyboardInterrupt, i.e. the
// default one on the main thread). The previous handler comes back when it
// ends. One at a time.
struct InterruptScope {
  volatile std::sig_atomic_t flag = 0;
  bool installed = false;
  struct sigaction previous {};

  explicit InterruptScope(bool install);
  ~InterruptScope() { restore(); }
  InterruptScope(const InterruptScope &) = delete;
  InterruptScope &operator=(const InterruptScope &) = delete;
  // The previous handler back now (a signal after this is Python's again).
  void restore();
};

#endif
