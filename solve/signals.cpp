// signals: the handler of SIGINT, SIGTERM and SIGHUP.
//
// The status has to reach the launcher from whichever process the signal
// met. MPICH's hydra does not take it from a process that merely exits with
// it: signalled itself, hydra passes SIGINT or SIGTERM on and then returns 0
// in most runs whatever its processes exit with, and a process that exits
// alone has the others killed (SIGKILL) and its status OR-ed with theirs
// (130 | 9 = 139; today's "status 11, Segmentation fault" after SIGINT to
// one process is 2 | 9). MPI_Abort hands the status to hydra, which ends the
// job with it. Open MPI's launcher reports the status of a process that
// exits with one (and, signalled itself, returns 1 whatever its processes
// do), so there the handler ends with _exit. Measured: docs/trust-inputs.md.
//
// MPI_Abort is not async-signal-safe. What makes it usable here: the
// signals are blocked before MPI_Init (blockStopSignals), so the threads
// MPI and UCX start inherit the block and only the main thread takes them;
// the handler first does what is safe (removing the temporary output,
// writing its line), and arms an alarm: should MPI_Abort not return within
// ABORT_WAIT_SECONDS (a lock held by the interrupted code), the process
// ends with the status by _exit all the same, and the launcher ends the
// job. A second stop signal ends the process at once.
#include "signals.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <iterator>

#include <mpi.h>
#include <unistd.h>

constexpr unsigned ABORT_WAIT_SECONDS = 10;

static char temporaryName[4096];
static volatile std::sig_atomic_t temporaryNamed = 0;
static volatile std::sig_atomic_t stopping = 0; // the signal being handled, 0 before

static const int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
static struct sigaction formerActions[3]; // as the process was started with them

#ifdef MPICH
static void endNow(int) { _exit(128 + stopping); }
#endif

static int processRank = -1; // in MPI_COMM_WORLD, once known

static size_t append(char *line, size_t length, size_t room, const char *text) {
  for (; *text != '\0' && length + 1 < room; ++text) line[length++] = *text;
  return length;
}

// The line for standard error, made without the allocator: "mpicg-solve:
// stopped by SIGINT (process 3)\n".
static size_t stopLine(int signal, char *line, size_t room) {
  const char *name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
  size_t length = append(line, 0, room, "mpicg-solve: stopped by ");
  length = append(line, length, room, name);
  if (processRank >= 0) {
    char digits[12] = {};
    int count = 0;
    for (unsigned value = static_cast<unsigned>(processRank); count == 0 || value > 0; value /= 10)
      digits[count++] = static_cast<char>('0' + value % 10);
    char reversed[12] = {};
    for (int i = 0; i < count; ++i) reversed[i] = digits[count - 1 - i];
    length = append(line, length, room, " (process ");
    length = append(line, length, room, reversed);
    length = append(line, length, room, ")");
  }
  return append(line, length, room, "\n");
}

static void onStopSignal(int signal) {
  if (stopping != 0) _exit(128 + stopping);
  stopping = signal;
  if (temporaryNamed != 0) unlink(temporaryName);
  char line[96];
  const ssize_t written = write(STDERR_FILENO, line, stopLine(signal, line, sizeof line));
  (void)written; // nothing more can be done about standard error here

#ifdef MPICH
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = endNow;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  alarm(ABORT_WAIT_SECONDS);
  int initialized = 0, finalized = 0;
  MPI_Initialized(&initialized);
  MPI_Finalized(&finalized);
  if (initialized != 0 && finalized == 0) MPI_Abort(MPI_COMM_WORLD, 128 + signal);
#endif
  _exit(128 + signal);
}

void blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : STOP_SIGNALS) sigaddset(&set, signal);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void installStopSignals() {
  int initialized = 0;
  MPI_Initialized(&initialized);
  if (initialized != 0) MPI_Comm_rank(MPI_COMM_WORLD, &processRank);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = onStopSignal;
  action.sa_flags = SA_NODEFER; // a second signal comes in and ends the process at once
  sigemptyset(&action.sa_mask);
  sigset_t set;
  sigemptyset(&set);
  for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i) {
    sigaction(STOP_SIGNALS[i], &action, &formerActions[i]);
    sigaddset(&set, STOP_SIGNALS[i]);
  }
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void releaseStopSignals() {
  for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i)
    sigaction(STOP_SIGNALS[i], &formerActions[i], nullptr);
}

void recordTemporaryName(const char *path) {
  temporaryNamed = 0;
  const size_t length = strlen(path);
  if (length >= sizeof temporaryName) return;
  memcpy(temporaryName, path, length + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst); // the name before the mark
  temporaryNamed = 1;
}

void forgetTemporaryName() { temporaryNamed = 0; }
