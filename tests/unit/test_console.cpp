// Tests of the console (console.h): the buffered output, its "%f" text of a
// float, its writes in whole lines and their pacing into a pipe, and the text
// of a process that ends.
#include "console.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture_stdout.h"
#include "mathObject.h"
#include "printf_text.h"
#include "same_bits.h"

// ---------------------------------------------------------------- write log
// The module hands its output to the system with write(1, ...). This
// definition takes the place of the C library's for the whole test binary,
// passes every call on to the kernel and, while logging is on, keeps the
// pieces written to fd 1, so that a test can see where each write ends.
static bool logStdoutWrites = false;
static std::vector<std::string> stdoutWrites;

extern "C" ssize_t write(int fd, const void *bytes, size_t count) {
  const ssize_t written = syscall(SYS_write, fd, bytes, count);
  if (logStdoutWrites && fd == STDOUT_FILENO && written > 0)
    stdoutWrites.emplace_back(static_cast<const char *>(bytes), std::size_t(written));
  return written;
}

// ---------------------------------------------------------------- helpers
static std::string formatted(float value) {
  char text[FLOAT_TEXT_MAX];
  return std::string(text, formatFloat(text, value));
}

// ---------------------------------------------------------------- float text

TEST(FormatFloat, MatchesPrintfOnChosenValues) {
  const float values[] = {
      0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 0.1f, 0.2f, 1.0f / 3.0f, 2.0f / 3.0f, 123456.789f,
      // exact ties at the sixth decimal are the odd multiples of 2^-7
      0.0078125f, 0.0234375f, 0.0390625f, -0.0234375f, 1000.0078125f, 65537.0f / 128.0f,
      std::nextafter(0.0078125f, 0.0f), std::nextafter(0.0078125f, 1.0f),
      // around half a millionth: rounds to 0 or to 0.000001
      5e-7f, 4.9999997e-7f, 5.0000003e-7f, 4.76837158203125e-7f, 9.5367431640625e-7f, 1.5e-6f,
      2.5e-6f, -5e-7f, -1e-10f, -4e-7f, // negatives that round to zero keep their sign
      9.999999e-7f, 0.9999995f, 0.99999946f, 0.99999994f, 9.9999995f, 999999.94f, 8388607.5f,
      8388608.0f, 16777215.0f, 16777216.0f, 16777218.0f, 1e10f, 1e20f, 1e30f, 3.4e38f, FLT_MAX,
      -FLT_MAX, FLT_MIN, -FLT_MIN, FLT_TRUE_MIN, -FLT_TRUE_MIN, 1e-40f,
      std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
      std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
      floatFromBits(0x7F800001u), floatFromBits(0xFFC00001u), // signalling and payload NaNs
  };
  for (const float v : values) EXPECT_EQ(formatted(v), printfText("%f", double(v))) << v;
}

// Every bit pattern in [first, last) stepping by `stride`, against snprintf;
// the mismatches counted, the first kept.
struct FormatSweep {
  uint64_t first, last, stride;
  uint64_t mismatches;
  uint32_t first_mismatch;
};

static void runSweep(FormatSweep *sweep) {
  char expected[128];
  char got[FLOAT_TEXT_MAX];
  for (uint64_t b = sweep->first; b < sweep->last; b += sweep->stride) {
    const float v = floatFromBits(uint32_t(b));
    const int n = std::snprintf(expected, sizeof expected, "%f", double(v));
    const std::size_t m = formatFloat(got, v);
    if (std::size_t(n) != m || std::memcmp(expected, got, m) != 0) {
      if (sweep->mismatches++ == 0) sweep->first_mismatch = uint32_t(b);
    }
  }
}

static void expectSweepsClean(std::vector<FormatSweep> &sweeps) {
  std::vector<std::thread> threads;
  for (FormatSweep &sweep : sweeps) threads.emplace_back(runSweep, &sweep);
  for (std::thread &thread : threads) thread.join();
  for (const FormatSweep &sweep : sweeps)
    EXPECT_EQ(sweep.mismatches, 0u) << "first at bits 0x" << std::hex << sweep.first_mismatch
                                    << ": " << formatted(floatFromBits(sweep.first_mismatch));
}

// Whole binades: 2^-21 (where values start rounding to 0.000001), 2^3 (its
// 512 exact ties and their neighbours) and 2^23 (the first with no fraction
// bits), each split over four threads.
TEST(FormatFloat, MatchesPrintfOnWholeBinades) {
  std::vector<FormatSweep> sweeps;
  for (const uint64_t biased : {106u, 130u, 150u}) {
    const uint64_t begin = biased << 23;
    const uint64_t quarter = uint64_t(1) << 21;
    for (uint64_t k = 0; k < 4; ++k)
      sweeps.push_back(FormatSweep{begin + k * quarter, begin + (k + 1) * quarter, 1, 0, 0});
  }
  expectSweepsClean(sweeps);
}

// [0, 1), where values print as "0.dddddd" but for the top ones, which round
// to "1.000000": the binade below 1, the first one with exact ties (2^-7),
// and two million patterns spread over the rest, with their negatives.
TEST(FormatFloat, MatchesPrintfBetweenZeroAndOne) {
  std::vector<FormatSweep> sweeps;
  for (const uint64_t biased : {126u, 120u}) {
    const uint64_t begin = biased << 23;
    const uint64_t half = uint64_t(1) << 22;
    for (uint64_t k = 0; k < 2; ++k)
      sweeps.push_back(FormatSweep{begin + k * half, begin + (k + 1) * half, 1, 0, 0});
  }
  const uint64_t one = 0x3F800000u;
  const uint64_t stride = 1021; // odd, about 2^30 / 1 000 000
  for (const uint64_t sign : {uint64_t(0), uint64_t(1) << 31})
    sweeps.push_back(FormatSweep{sign, sign + one, stride, 0, 0});
  expectSweepsClean(sweeps);
}

// Two million patterns spread over all signs, exponents and fractions.
TEST(FormatFloat, MatchesPrintfOnARandomSample) {
  std::vector<FormatSweep> sweeps;
  const uint64_t stride = 2147; // odd, about 2^32 / 2 000 000
  for (uint64_t k = 0; k < 4; ++k) {
    const uint64_t begin = k * (uint64_t(1) << 30) + k * 7;
    sweeps.push_back(FormatSweep{begin, (k + 1) * (uint64_t(1) << 30), stride, 0, 0});
  }
  expectSweepsClean(sweeps);
}

// ---------------------------------------------------------------- output

TEST(Output, PiecesKeepTheirOrder) {
  const StdoutCapture capture = beginCapture();
  outputText("a");
  outputInt(-12);
  outputBytes("b\0c", 3);
  outputFloat(0.25f);
  outputPrintf("[%d %s %.2f]", 7, "x", 1.005);
  outputPrintf("%s", "");
  outputText("\n");
  EXPECT_EQ(endCapture(capture), std::string("a-12b\0c", 7) + "0.250000[7 x 1.00]\n");
}

TEST(Output, IntegersMatchPrintf) {
  for (const int32_t value :
       {INT32_MIN, -1000000, -1, 0, 9, 10, 99, 100, 9999, 10000, 123456789, INT32_MAX}) {
    const StdoutCapture capture = beginCapture();
    outputInt(value);
    EXPECT_EQ(endCapture(capture), printfText("%d", value));
  }
}

TEST(Output, LongPrintfTextIsWrittenWhole) {
  const std::string long_text(100000, 'q');
  const StdoutCapture capture = beginCapture();
  outputPrintf("<%s>", long_text.c_str());
  EXPECT_EQ(endCapture(capture), "<" + long_text + ">");
}

// Lines of varied lengths adding up to several buffers' worth: each write
// must end a line, and the text must arrive whole and in order.
TEST(Output, SystemWritesEndAtLineEnds) {
  std::string expected;
  const StdoutCapture capture = beginCapture();
  logStdoutWrites = true;
  stdoutWrites.clear();
  for (int line = 0; expected.size() < (std::size_t(5) << 20); ++line) {
    if (line % 3 == 0) {
      const std::string text =
          std::string(std::size_t(line * 37 % 5000), char('a' + line % 26)) + "\n";
      outputText(text.c_str());
      expected += text;
    } else {
      for (int k = 0; k < line % 300; ++k) {
        outputFloat(float(k) * 0.5f);
        expected += printfText("%f", double(float(k) * 0.5f));
      }
      outputText("\n");
      expected += "\n";
    }
  }
  const std::string text = endCapture(capture);
  logStdoutWrites = false;
  EXPECT_EQ(text, expected);
  EXPECT_GE(stdoutWrites.size(), 5u);
  for (std::size_t k = 0; k < stdoutWrites.size(); ++k) {
    ASSERT_FALSE(stdoutWrites[k].empty());
    EXPECT_EQ(stdoutWrites[k].back(), '\n') << "write " << k << " of " << stdoutWrites.size();
  }
}

// A line longer than the buffer cannot be kept whole; it still arrives intact.
TEST(Output, LineLongerThanTheBufferArrivesIntact) {
  std::string expected = "head\n";
  const StdoutCapture capture = beginCapture();
  outputText("head\n");
  for (int k = 0; k < 300000; ++k) {
    outputFloat(float(k));
    expected += printfText("%f", double(float(k)));
  }
  outputText("\ntail\n");
  expected += "\ntail\n";
  EXPECT_EQ(endCapture(capture), expected);
}

// How a child that printed `text` and then ended in one of three ways
// appears to its parent: its standard output, and its exit status.
struct ChildEnding {
  int how; // 0 std::exit(0), 1 failWith(1006), 2 a refused allocation
  int expected_status;
};

static std::string runChild(const ChildEnding &ending, const char *text, int *status) {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  flushOutput();
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    dup2(pipe_fds[1], STDOUT_FILENO);
    outputText(text);
    outputFloat(-0.0f);
    if (ending.how == 0) std::exit(0);
    if (ending.how == 1) failWith(STATUS_SUM_SIZES);
    allocateVector(-1);
    _exit(99);
  }
  close(pipe_fds[1]);
  std::string received;
  char chunk[4096];
  ssize_t got;
  while ((got = read(pipe_fds[0], chunk, sizeof chunk)) > 0)
    received.append(chunk, std::size_t(got));
  close(pipe_fds[0]);
  waitpid(child, status, 0);
  return received;
}

TEST(Output, TextBeforeTheEndOfTheProcessReachesStdout) {
  const ChildEnding endings[] = {{0, 0}, {1, 1006 % 256}, {2, 1000 % 256}};
  for (const ChildEnding &ending : endings) {
    int status = 0;
    const std::string received = runChild(ending, "Allocation : ", &status);
    EXPECT_EQ(received, "Allocation : -0.000000") << "ending " << ending.how;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ending.expected_status);
  }
}

// An MPI launcher reads each process's pipe 64 KiB at a time and forwards
// each read as it is. A child prints a system whose lines are about 50 KB,
// then short lines, into a pipe; the parent reads it the same way, a little
// slower than the child writes. Every read must end a line, and the text
// must arrive whole.
TEST(Output, IntoAPipeEveryLauncherSizedReadEndsALine) {
  Matrix *A = allocateMatrix(60, 3000);
  Vector *b = allocateVector(60);
  seedRandom(31);
  initProbMatrix(A, 1);
  initProbVector(b, 1);
  Vector *x = allocateVector(20000);
  initProbVector(x, 100);
  std::string expected = systemWithPrintf(A, b);
  for (int32_t i = 0; i < x->size; ++i) expected += printfText("%f \n", double(x->c[i]));

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  flushOutput();
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    dup2(pipe_fds[1], STDOUT_FILENO);
    printSystem(A, b);
    printVector(x);
    flushOutput();
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string received;
  std::vector<char> chunk(std::size_t(64) << 10);
  std::size_t reads = 0, reads_ending_mid_line = 0;
  ssize_t got;
  while ((got = read(pipe_fds[0], chunk.data(), chunk.size())) > 0) {
    received.append(chunk.data(), std::size_t(got));
    ++reads;
    if (chunk[std::size_t(got) - 1] != '\n') ++reads_ending_mid_line;
    usleep(200);
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(received, expected);
  EXPECT_GT(reads, 40u);
  EXPECT_EQ(reads_ending_mid_line, 0u) << "of " << reads << " reads";
  freeMatrix(A);
  freeVector(b);
  freeVector(x);
}
