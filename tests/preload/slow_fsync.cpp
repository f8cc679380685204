// slow_fsync: a preloaded fsync() that waits SLOW_FSYNC_SECONDS (default 30)
// before it syncs, so that a test can signal a process while its output
// file is being written (check_kill.sh --wait-for "mpicg-solve: writing the
// solution"). A signal that comes during the wait is handled as at any
// other moment.
//
//   mpiexec -n 3 tests/preload/with_preload.sh build/tests/libslow_fsync.so build/mpicg-solve ...
#include <cstdlib>
#include <ctime>

#include <sys/syscall.h>
#include <unistd.h>

extern "C" int fsync(int fd) {
  const char *text = getenv("SLOW_FSYNC_SECONDS");
  timespec wait{text != nullptr ? atol(text) : 30, 0};
  while (nanosleep(&wait, &wait) != 0) {
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}
