// failed_allocation: preloaded posix_memalign() and mmap() that refuse
// chosen requests, so that a test can make one process short of memory at
// one allocation of the library's (whose element arrays come from
// posix_memalign) while the others go on. Without its variables it changes
// nothing. Read at every call, so a process may set them while it runs:
//
//   FAILED_ALLOCATION_BYTES=B  posix_memalign of exactly B bytes fails
//                              (ENOMEM), after the first
//   FAILED_ALLOCATION_SKIP=K   K such requests have succeeded (default 0);
//                              the count starts again whenever either
//                              variable's value changes.
//   FAILED_ALLOCATION_MAPS=1   every read-only private mapping of a file of
//                              at least 64 KiB fails (ENOMEM).
//
//   mpiexec -n 3 tests/preload/with_preload.sh build/tests/libfailed_allocation.so python3 ...
#include <dlfcn.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using PosixMemalign = int (*)(void **, size_t, size_t);
using Mmap = void *(*)(void *, size_t, int, int, int, off_t);

std::string seen; // the variables' values when the count last started
long matches = 0; // requests of the size since then

long number(const char *name) {
  const char *text = getenv(name);
  return text != nullptr ? atol(text) : 0;
}

} // namespace

extern "C" int posix_memalign(void **pointer, size_t alignment, size_t size) {
  static const PosixMemalign next =
      reinterpret_cast<PosixMemalign>(dlsym(RTLD_NEXT, "posix_memalign"));
  const char *bytes = getenv("FAILED_ALLOCATION_BYTES");
  if (bytes != nullptr && static_cast<size_t>(atol(bytes)) == size) {
    const char *skip = getenv("FAILED_ALLOCATION_SKIP");
    const std::string now = std::string(bytes) + ":" + (skip != nullptr ? skip : "");
    if (now != seen) {
      seen = now;
      matches = 0;
    }
    if (matches++ >= number("FAILED_ALLOCATION_SKIP")) return ENOMEM;
  }
  return next(pointer, alignment, size);
}

extern "C" void *mmap(void *address, size_t length, int protection, int flags, int fd,
                      off_t offset) {
  static const Mmap next = reinterpret_cast<Mmap>(dlsym(RTLD_NEXT, "mmap"));
  if (number("FAILED_ALLOCATION_MAPS") == 1 && fd >= 0 && protection == PROT_READ &&
      (flags & MAP_PRIVATE) != 0 && length >= (size_t{64} << 10)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return next(address, length, protection, flags, fd, offset);
}
