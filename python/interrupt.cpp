// interrupt: the handler sets the flag of the scope that installed it.
#include "interrupt.h"

#include <cstring>

static volatile std::sig_atomic_t *interruptFlag = nullptr;

static void noteInterrupt(int) {
  if (interruptFlag != nullptr) *interruptFlag = 1;
}

InterruptScope::InterruptScope(bool install) {
  if (!install) return;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = noteInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART; // MPI's and the system's calls go on
  interruptFlag = &flag;
  installed = sigaction(SIGINT, &action, &previous) == 0;
  if (!installed) interruptFlag = nullptr;
}

void InterruptScope::restore() {
  if (!installed) return;
  sigaction(SIGINT, &previous, nullptr);
  installed = false;
  interruptFlag = nullptr;
}
