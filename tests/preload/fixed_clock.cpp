// fixed_clock: a preloaded time() that returns FIXED_CLOCK_SECONDS, so that a
// program seeding its generator with the calendar time draws the data of a
// chosen seed.
//
//   FIXED_CLOCK_SECONDS=42 LD_PRELOAD=build/tests/libfixed_clock.so mpiexec.mpich -n 4 build/mpicg
//   10
//
// MPICH's launcher hands its whole environment to the processes; Open MPI's
// forwards only what -x names (-x LD_PRELOAD -x FIXED_CLOCK_SECONDS). Under
// AddressSanitizer the preloaded library comes before the sanitizer's
// runtime: add verify_asan_link_order=0 to ASAN_OPTIONS. The tests put it in
// front of the program itself (see tests/CMakeLists.txt), so that only the
// job's processes see the fixed clock, not the launcher.
//
// Without FIXED_CLOCK_SECONDS the clock is the real one. A value that is not
// a whole number of seconds ends the process with status 125 and a message:
// a test that meant to fix the data must not run on other data.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <unistd.h>

extern "C" time_t time(time_t *result) {
  const char *text = getenv("FIXED_CLOCK_SECONDS");
  time_t now = 0;
  if (text == nullptr) {
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    now = real.tv_sec;
  } else {
    char *end = nullptr;
    errno = 0;
    const long long seconds = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || seconds < 0) {
      fprintf(stderr, "fixed_clock: FIXED_CLOCK_SECONDS is not a number of seconds: \"%s\"\n",
              text);
      _exit(125);
    }
    now = (time_t)seconds;
  }
  if (result != nullptr) *result = now;
  return now;
}
