// write_fully: every byte handed to a descriptor, through interrupted and
// partial writes and a descriptor left non-blocking by another program.
// Shared by the console's standard output and mpicg-solve's files, which
// differ only in what a refusal does. Inline and internal, not installed.
#ifndef MPICG_WRITE_FULLY_H
#define MPICG_WRITE_FULLY_H

#include <cerrno>
#include <cstddef>

#include <poll.h>
#include <unistd.h>

// 0 once all `count` bytes are written; otherwise the refusal's errno (EIO
// for a write that takes nothing and gives no error).
inline int writeFully(int fd, const char *bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t written = write(fd, bytes, count);
    if (written > 0) {
      bytes += written;
      count -= std::size_t(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      poll(&ready, 1, -1);
    } else {
      return written < 0 ? errno : EIO;
    }
  }
  return 0;
}

#endif
