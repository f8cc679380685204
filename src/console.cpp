// console: the buffered standard output, its pacing into a launcher's pipe,
// the pipe's size, flushing, and the end of a failing process.
#include "console.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "console_buffer.h"
#include "format_float.h"
#include "write_fully.h"

// ---------------------------------------------------------------- failure

// The status of a process already failing, while its output is flushed.
static int failingStatus = 0;
// Set while the exit handlers run: a failure there ends the process at once.
static bool exitHandlersRunning = false;

void failWith(int status) {
  failingStatus = status;
  flushOutput();
  std::exit(status);
}

// ---------------------------------------------------------------- buffer

// The pending text: outputBuffer[outputHanded .. outputUsed) is not handed
// to the system yet. It is handed over in whole lines wherever a line fits,
// the unfinished last line kept back: an MPI launcher forwards each process's
// output in the pieces it reads, and a piece that ends mid-line lets another
// process's line land inside this one's.
char outputBuffer[OUTPUT_CAPACITY];
static std::size_t outputHanded = 0;
std::size_t outputUsed = 0;
static bool flushAtExitRegistered = false;
bool outputKindKnown = false;

// Into a pipe, the launcher's reads are what it forwards: MPICH's reads a
// pipe up to 64 KiB at a time, so with more than that in the pipe, or a
// write of more than that, a read ends at an arbitrary byte. Into a pipe the
// text therefore goes in pieces of whole lines of at most 64 KiB (a longer
// line alone), each written once the pipe is empty. Between pieces the
// printers look whether the pipe has been drained, every 16 KiB of text, so
// that formatting goes on while the launcher forwards. Measured under
// MPICH's mpiexec with 4 processes, the root printing a 1500-column system
// ten times while the others print 600 short lines: with 1 MiB writes about
// 250 of them land inside the root's lines, with these pieces none. Lines
// longer than 64 KiB (a system of more than about 3800 columns) can still be
// cut by the launcher, and are written without waits.
static constexpr std::size_t PIPE_PIECE = std::size_t(64) << 10;
static constexpr std::size_t PIPE_LOOK_INTERVAL = std::size_t(16) << 10;
bool outputToPipe = false;
std::size_t nextPipeLook = 0;

// Standard output refused a write with `error`: the text still pending is
// dropped (nothing may write it at exit), one line names the cause on
// standard error, and the process ends.
[[noreturn]] static void failOutput(int error) {
  outputHanded = outputUsed = 0;
  char line[512];
  const int length = std::snprintf(line, sizeof line, "%s: cannot write the report: %s\n",
                                   program_invocation_short_name, std::strerror(error));
  if (length > 0) {
    const std::size_t count =
        std::size_t(length) < sizeof line ? std::size_t(length) : sizeof line - 1;
    if (write(STDERR_FILENO, line, count) < 0) {
      // Nowhere left to say it; the status still tells.
    }
  }
  // Into a launcher's pipe, the line is given up to a tenth of a second to be
  // read before the exit handlers may end the job (MPI_Abort): a launcher
  // that ends the job first can drop it (1 run in 20 at 3 processes).
  struct stat error_file;
  const bool error_pipe = fstat(STDERR_FILENO, &error_file) == 0 && S_ISFIFO(error_file.st_mode);
  int pending = 0;
  for (int waited_ms = 0; error_pipe && waited_ms < 100; ++waited_ms) {
    if (ioctl(STDERR_FILENO, FIONREAD, &pending) != 0 || pending == 0) break;
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  const int status = failingStatus != 0 ? failingStatus : STATUS_OUTPUT;
  if (exitHandlersRunning) _exit(status);
  std::exit(status);
}

void checkStandardOutput() {
  const int flags = fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0) failOutput(errno);
  if ((flags & O_ACCMODE) == O_RDONLY) failOutput(EBADF);
}

// Hands bytes to the system; a refusal ends the process (failOutput).
static void writeAll(const char *bytes, std::size_t count) {
  const int error = writeFully(STDOUT_FILENO, bytes, count);
  if (error != 0) failOutput(error);
}

static void flushAtExit() {
  exitHandlersRunning = true;
  flushOutput();
}

static void forgetPipeReads();

static void startOutput() {
  if (!flushAtExitRegistered) std::atexit(flushAtExit);
  flushAtExitRegistered = true;
  forgetPipeReads(); // standard output may be another file now
  struct stat status;
  outputToPipe = fstat(STDOUT_FILENO, &status) == 0 && S_ISFIFO(status.st_mode);
  outputKindKnown = true;
}

// True when the pipe holds nothing, or cannot be asked.
static bool pipeIsEmpty() {
  int pending = 0;
  return ioctl(STDOUT_FILENO, FIONREAD, &pending) != 0 || pending == 0;
}

// An inotify descriptor that reports every read of the pipe on standard
// output (the kernel notes an access to the pipe's inode at each read), made
// at the first wait after output starts; -1 if none could be had.
static int pipeReads = -1;
static bool pipeReadsTried = false;

static void watchPipeReads() {
  pipeReadsTried = true;
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0) return;
  if (inotify_add_watch(watch, "/proc/self/fd/1", IN_ACCESS) < 0) {
    close(watch);
    return;
  }
  pipeReads = watch;
}

static void forgetPipeReads() {
  if (pipeReads >= 0) close(pipeReads);
  pipeReads = -1;
  pipeReadsTried = false;
}

// The reads noted so far, taken off the descriptor.
static void drainPipeReads() {
  alignas(inotify_event) char events[4096];
  while (read(pipeReads, events, sizeof events) > 0) {
  }
}

// Until the reader has taken everything, or has gone (then the write that
// follows fails). Sleeps until the reader reads, looking again at least every
// WAIT_LONGEST_MS; without inotify it looks after pauses that double from
// 20 us to 1 ms. A reader that does not read for a long time (a pager left
// open, a stopped consumer) then costs no processor time worth measuring,
// where the former 20 us polling took a tenth of a core.
static constexpr int WAIT_LONGEST_MS = 100;
static constexpr long PAUSE_LONGEST_NS = 1000000;

static void waitForEmptyPipe() {
  if (pipeIsEmpty()) return;
  if (!pipeReadsTried) watchPipeReads();
  int timeout_ms = 1;
  long pause_ns = 20000;
  do {
    pollfd ready[2] = {{STDOUT_FILENO, 0, 0}, {pipeReads, POLLIN, 0}};
    if (pipeReads >= 0) {
      poll(ready, 2, timeout_ms);
      drainPipeReads();
      timeout_ms = timeout_ms * 2 < WAIT_LONGEST_MS ? timeout_ms * 2 : WAIT_LONGEST_MS;
    } else {
      poll(ready, 1, 0);
      const timespec pause{0, pause_ns};
      nanosleep(&pause, nullptr);
      pause_ns = pause_ns * 2 < PAUSE_LONGEST_NS ? pause_ns * 2 : PAUSE_LONGEST_NS;
    }
    if ((ready[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
  } while (!pipeIsEmpty());
}

// The end of the next piece from outputHanded: into a pipe the whole lines
// that fit in PIPE_PIECE bytes, or the one longer line; otherwise all whole
// lines. outputHanded when no line is complete.
static std::size_t pieceEnd() {
  const char *from = outputBuffer + outputHanded;
  const std::size_t pending = outputUsed - outputHanded;
  const std::size_t window = outputToPipe && pending > PIPE_PIECE ? PIPE_PIECE : pending;
  const char *last = static_cast<const char *>(memrchr(from, '\n', window));
  if (last == nullptr && window < pending)
    last = static_cast<const char *>(std::memchr(from + window, '\n', pending - window));
  return last != nullptr ? std::size_t(last - outputBuffer) + 1 : outputHanded;
}

// A line longer than a piece is cut by the launcher's reads whatever is
// done: it goes without waiting.
static void handOver(std::size_t end) {
  if (outputToPipe && end - outputHanded <= PIPE_PIECE) waitForEmptyPipe();
  writeAll(outputBuffer + outputHanded, end - outputHanded);
  outputHanded = end;
  if (outputHanded == outputUsed) outputHanded = outputUsed = 0;
}

// Moves the pending text to the front of the buffer.
static void compactOutput() {
  const std::size_t pending = outputUsed - outputHanded;
  std::memmove(outputBuffer, outputBuffer + outputHanded, pending);
  nextPipeLook = nextPipeLook > outputHanded ? nextPipeLook - outputHanded : 0;
  outputHanded = 0;
  outputUsed = pending;
}

// Makes room for `need` (<= OUTPUT_CAPACITY / 2) more bytes. Text already
// handed over is dropped from the front once it is half the buffer (so each
// byte is moved at most once); else the next piece goes out. A line that
// alone fills the buffer goes out as it is.
void makeRoomSlow(std::size_t need) {
  if (!outputKindKnown) startOutput();
  while (OUTPUT_CAPACITY - outputUsed < need) {
    const std::size_t end = pieceEnd();
    if (outputHanded >= OUTPUT_CAPACITY / 2 || (end == outputHanded && outputHanded > 0)) {
      compactOutput();
    } else if (end > outputHanded) {
      handOver(end);
    } else {
      handOver(outputUsed);
    }
  }
}

// Looked at every PIPE_LOOK_INTERVAL of text.
void lookAtPipe() {
  nextPipeLook = outputUsed + PIPE_LOOK_INTERVAL;
  if (!pipeIsEmpty()) return;
  const std::size_t end = pieceEnd();
  if (end > outputHanded) handOver(end);
}

// ---------------------------------------------------------------- text

std::size_t formatFloat(char *text, float value) {
  return std::size_t(writeFloat(text, value) - text);
}

// ---------------------------------------------------------------- output

void outputBytes(const char *bytes, std::size_t count) {
  const bool ends_line = count > 0 && bytes[count - 1] == '\n';
  while (count > 0) {
    std::size_t room = OUTPUT_CAPACITY - outputUsed;
    if (room == 0 || !outputKindKnown) {
      makeRoomSlow(1);
      room = OUTPUT_CAPACITY - outputUsed;
    }
    const std::size_t piece = count < room ? count : room;
    std::memcpy(outputBuffer + outputUsed, bytes, piece);
    outputUsed += piece;
    bytes += piece;
    count -= piece;
  }
  if (ends_line) lineEnded();
}

void outputText(const char *text) { outputBytes(text, std::strlen(text)); }

void outputFloat(float value) { commitOutput(writeFloat(reserveOutput(FLOAT_TEXT_MAX), value)); }

void outputInt(int32_t value) { commitOutput(writeInt(reserveOutput(16), value)); }

void outputPrintf(const char *format, ...) {
  char line[4096];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return;
  }
  if (std::size_t(length) < sizeof line) {
    outputBytes(line, std::size_t(length));
  } else {
    char *text = static_cast<char *>(std::malloc(std::size_t(length) + 1));
    if (text != nullptr) {
      std::vsnprintf(text, std::size_t(length) + 1, format, again);
      outputBytes(text, std::size_t(length));
      std::free(text);
    } else {
      outputBytes(line, sizeof line - 1); // what could be formatted
    }
  }
  va_end(again);
}

void flushOutput() {
  while (outputUsed > outputHanded) {
    const std::size_t end = pieceEnd();
    handOver(end > outputHanded ? end : outputUsed); // at last the unfinished line
  }
  outputHanded = outputUsed = 0;
  outputKindKnown = false; // standard output may be pointed elsewhere now
}

// ---------------------------------------------------------------- pipe

void enlargeOutputPipe() {
#ifdef F_SETPIPE_SZ
  fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
#endif
}
