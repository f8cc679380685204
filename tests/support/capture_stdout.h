// Standard output redirected to a temporary file between beginCapture and
// endCapture, which hands back what was written. The output module writes to
// fd 1 through its own buffer, flushed at both ends.
#ifndef MPICG_TESTS_CAPTURE_STDOUT_H
#define MPICG_TESTS_CAPTURE_STDOUT_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "mathObject.h"

struct StdoutCapture {
  int saved_fd;
  int file_fd;
};

inline StdoutCapture beginCapture() {
  flushOutput();
  std::fflush(stdout);
  char path[] = "/tmp/mpicg_capture_XXXXXX";
  const int file_fd = mkstemp(path);
  EXPECT_GE(file_fd, 0);
  unlink(path);
  const int saved_fd = dup(STDOUT_FILENO);
  dup2(file_fd, STDOUT_FILENO);
  return StdoutCapture{saved_fd, file_fd};
}

inline std::string endCapture(const StdoutCapture &capture) {
  flushOutput();
  std::fflush(stdout);
  dup2(capture.saved_fd, STDOUT_FILENO);
  close(capture.saved_fd);
  std::string text;
  char chunk[1 << 16];
  lseek(capture.file_fd, 0, SEEK_SET);
  ssize_t got;
  while ((got = read(capture.file_fd, chunk, sizeof chunk)) > 0)
    text.append(chunk, std::size_t(got));
  close(capture.file_fd);
  return text;
}

#endif
