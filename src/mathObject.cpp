// mathObject: vector and matrix objects, the test-data generator, the
// buffered console output with its exact "%f" formatting, the printers and
// the object self-tests.
#include "mathObject.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// ---------------------------------------------------------------- statuses

void failWith(int status) {
  flushOutput();
  std::exit(status);
}

// ---------------------------------------------------------------- objects

// Rows and element arrays start on a cache line, so that the vector kernels
// load whole lines. Arrays of 4 MiB and more are aligned to and padded to
// 2 MiB and marked for transparent huge pages before anything touches them:
// a 2 MiB page covers 512 of the 4 KiB pages a streaming read would
// otherwise walk through the TLB one by one.
static constexpr std::size_t CACHE_LINE = 64;
static constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;
static constexpr std::size_t HUGE_ARRAY_BYTES = std::size_t(4) << 20;
// A matrix whose rows together hold this much is asked to be backed by huge
// pages as a whole (its rows are smaller allocations lying side by side). On
// the development machine a streaming read of 16000 rows of 16000 floats ran
// at about 18 GB/s, against 16 GB/s on 4 KiB pages.
static constexpr std::size_t HUGE_MATRIX_BYTES = std::size_t(64) << 20;

// Linux 6.1's synchronous collapse into huge pages; older C library headers
// do not name it, and older kernels refuse it (harmlessly).
#ifdef MADV_COLLAPSE
static constexpr int ADVICE_COLLAPSE = MADV_COLLAPSE;
#else
static constexpr int ADVICE_COLLAPSE = 25;
#endif

// count floats, or no array at all for count 0 (an empty request cannot fail).
static float *allocateFloats(int32_t count) {
  if (count < 0) failWith(STATUS_ALLOCATION);
  if (count == 0) return nullptr;
  const std::size_t bytes = std::size_t(count) * sizeof(float);
  void *array = nullptr;
  if (bytes >= HUGE_ARRAY_BYTES) {
    const std::size_t padded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    if (posix_memalign(&array, HUGE_PAGE, padded) != 0) failWith(STATUS_ALLOCATION);
    madvise(array, padded, MADV_HUGEPAGE); // advice only: 4 KiB pages still work
  } else if (posix_memalign(&array, CACHE_LINE, bytes) != 0) {
    failWith(STATUS_ALLOCATION);
  }
  return static_cast<float *>(array);
}

// The allocator has already written its bookkeeping next to each row, so the
// pages under the rows are partly present and would stay 4 KiB pages: mark
// the page span of every row (it merges into few mappings) and collapse what
// is present into huge pages now. Both calls are advice; failures are ignored.
static void adviseHugeRows(const Matrix *matrix) {
  const std::size_t row_bytes = std::size_t(matrix->width) * sizeof(float);
  if (row_bytes == 0 || row_bytes >= HUGE_ARRAY_BYTES) return; // none, or done per row
  if (row_bytes * std::size_t(matrix->height) < HUGE_MATRIX_BYTES) return;
  const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
  for (int32_t i = 0; i < matrix->height; ++i) {
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(matrix->c[i]) / page * page;
    const std::uintptr_t end =
        (reinterpret_cast<std::uintptr_t>(matrix->c[i]) + row_bytes + page - 1) / page * page;
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
  }
  std::uintptr_t collapsed_end = 0; // rows lie in increasing addresses as a rule
  for (int32_t i = 0; i < matrix->height; ++i) {
    const std::uintptr_t row = reinterpret_cast<std::uintptr_t>(matrix->c[i]);
    std::uintptr_t begin = row / HUGE_PAGE * HUGE_PAGE;
    const std::uintptr_t end = (row + row_bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    if (begin < collapsed_end && collapsed_end <= end) begin = collapsed_end;
    if (begin < end) madvise(reinterpret_cast<void *>(begin), end - begin, ADVICE_COLLAPSE);
    collapsed_end = end;
  }
}

Vector *allocateVector(int32_t size) {
  Vector *vector = static_cast<Vector *>(std::malloc(sizeof(Vector)));
  if (vector == nullptr) failWith(STATUS_ALLOCATION);
  vector->size = size;
  vector->t = 0;
  vector->c = allocateFloats(size);
  return vector;
}

Matrix *allocateMatrix(int32_t height, int32_t width) {
  Matrix *matrix = static_cast<Matrix *>(std::malloc(sizeof(Matrix)));
  if (matrix == nullptr) failWith(STATUS_ALLOCATION);
  matrix->height = height;
  matrix->width = width;
  if (height < 0) failWith(STATUS_ALLOCATION);
  matrix->c = nullptr;
  if (height > 0) {
    matrix->c = static_cast<float **>(std::malloc(std::size_t(height) * sizeof(float *)));
    if (matrix->c == nullptr) failWith(STATUS_ALLOCATION);
  }
  for (int32_t i = 0; i < height; ++i) matrix->c[i] = allocateFloats(width);
  adviseHugeRows(matrix);
  return matrix;
}

void freeVector(Vector *vector) {
  std::free(vector->c);
  std::free(vector);
}

void freeMatrix(Matrix *matrix) {
  for (int32_t i = 0; i < matrix->height; ++i) std::free(matrix->c[i]);
  std::free(matrix->c);
  std::free(matrix);
}

void fillVector(Vector *vector, float val) {
  float *c = vector->c;
  for (int32_t i = 0; i < vector->size; ++i) c[i] = val;
}

void copyVector(const Vector *vec_original, Vector *vec_copy) {
  if (vec_original->size != vec_copy->size) failWith(STATUS_DESTINATION);
  if (vec_original == vec_copy || vec_original->size == 0) return;
  std::memmove(vec_copy->c, vec_original->c, std::size_t(vec_original->size) * sizeof(float));
}

int32_t cInt(float a) { return static_cast<int32_t>(double(a) + 0.00001); }

// ---------------------------------------------------------------- generator

static constexpr uint32_t LCG_MULTIPLIER = 1103515245u;
static constexpr uint32_t LCG_INCREMENT = 12345u;

// Before any seeding the sequence is the one of seed 1, as with rand().
static uint32_t randomState = 1;

// k steps of the generator in one: state -> JUMP[k-1].mul * state + JUMP[k-1].add.
struct LcgJump {
  uint32_t mul;
  uint32_t add;
};
static constexpr int JUMP_WAYS = 8;
static constexpr LcgJump lcgJump(int steps) {
  LcgJump jump{1u, 0u};
  for (int k = 0; k < steps; ++k) {
    jump.mul = jump.mul * LCG_MULTIPLIER;
    jump.add = jump.add * LCG_MULTIPLIER + LCG_INCREMENT;
  }
  return jump;
}
static constexpr LcgJump JUMP[JUMP_WAYS] = {lcgJump(1), lcgJump(2), lcgJump(3), lcgJump(4),
                                            lcgJump(5), lcgJump(6), lcgJump(7), lcgJump(8)};

static inline int32_t drawFromState(uint32_t state) { return int32_t((state >> 16) & 32767u); }

// r / 32768 and its product with max_value are exact in double (r * max_value
// < 2^46); the only rounding is the final one to float.
static inline float valueFromDraw(int32_t draw, double max_value) {
  return float((double(draw) / 32768.0) * max_value);
}

void seedRandom(uint32_t seed) { randomState = seed; }

int32_t drawRandom() {
  randomState = randomState * LCG_MULTIPLIER + LCG_INCREMENT;
  return drawFromState(randomState);
}

float randomValue(int32_t max_value) { return valueFromDraw(drawRandom(), double(max_value)); }

// values[0 .. count-1] = the next count random values, in draw order. Eight
// states are derived from one by jumps, so the eight draws do not wait on
// each other.
static void drawValues(float *values, int32_t count, int32_t max_value) {
  const double scale = double(max_value);
  uint32_t state = randomState;
  int32_t i = 0;
  for (; i + JUMP_WAYS <= count; i += JUMP_WAYS) {
    for (int k = 0; k < JUMP_WAYS; ++k)
      values[i + k] = valueFromDraw(drawFromState(JUMP[k].mul * state + JUMP[k].add), scale);
    state = JUMP[JUMP_WAYS - 1].mul * state + JUMP[JUMP_WAYS - 1].add;
  }
  for (; i < count; ++i) {
    state = state * LCG_MULTIPLIER + LCG_INCREMENT;
    values[i] = valueFromDraw(drawFromState(state), scale);
  }
  randomState = state;
}

void initProbVector(Vector *vector, int32_t max_value) {
  drawRandom(); // the first draw of every vector is discarded
  drawValues(vector->c, vector->size, max_value);
}

void initProbMatrix(Matrix *matrix, int32_t max_value) {
  for (int32_t i = 0; i < matrix->height; ++i) drawValues(matrix->c[i], matrix->width, max_value);
}

// Mirrors rows [band, band_end) of the upper triangle into the lower one:
// (j, i) = (i, j) for j > i. The band was just drawn and is still in cache;
// it is read in 64 x 64 tiles so that each lower row gets one contiguous run
// per tile instead of a cache miss per element.
static constexpr int32_t MIRROR_TILE = 64;
static void mirrorBand(Matrix *matrix, int32_t band, int32_t band_end) {
  const int32_t n = matrix->width;
  float *const *c = matrix->c;
  for (int32_t i = band; i < band_end; ++i) // the tile on the diagonal
    for (int32_t j = i + 1; j < band_end; ++j) c[j][i] = c[i][j];
  for (int32_t tile = band_end; tile < n; tile += MIRROR_TILE) {
    const int32_t tile_end = tile + MIRROR_TILE < n ? tile + MIRROR_TILE : n;
    for (int32_t j = tile; j < tile_end; ++j) {
      float *lower = c[j];
#if defined(__SSE2__)
      // A full band fills whole cache lines of row j, which nothing reads
      // soon: streaming stores spare the read of each line before its write.
      if (band_end - band == MIRROR_TILE &&
          reinterpret_cast<std::uintptr_t>(lower + band) % 16 == 0) {
        for (int32_t i = band; i < band_end; i += 4)
          _mm_stream_ps(lower + i, _mm_setr_ps(c[i][j], c[i + 1][j], c[i + 2][j], c[i + 3][j]));
        continue;
      }
#endif
      for (int32_t i = band; i < band_end; ++i) lower[i] = c[i][j];
    }
  }
}

void initProbMatrixSymetric(Matrix *matrix, int32_t max_value) {
  if (matrix->height != matrix->width) failWith(STATUS_NOT_SQUARE);
  const int32_t n = matrix->height;
  for (int32_t band = 0; band < n; band += MIRROR_TILE) {
    const int32_t band_end = band + MIRROR_TILE < n ? band + MIRROR_TILE : n;
    for (int32_t i = band; i < band_end; ++i) drawValues(matrix->c[i] + i, n - i, max_value);
    mirrorBand(matrix, band, band_end);
  }
#if defined(__SSE2__)
  _mm_sfence(); // the streamed rows are in memory before anyone reads them
#endif
}

void initProbMatrixSymetric_ref(Matrix *matrix, int32_t max_value) {
  if (matrix->height != matrix->width) failWith(STATUS_NOT_SQUARE);
  for (int32_t i = 0; i < matrix->height; ++i) {
    for (int32_t j = i; j < matrix->width; ++j) {
      const float v = randomValue(max_value);
      matrix->c[i][j] = v;
      if (j != i) matrix->c[j][i] = v;
    }
  }
}

// ---------------------------------------------------------------- output

// The pending text: outputBuffer[outputHanded .. outputUsed) is not handed
// to the system yet. It is handed over in whole lines wherever a line fits,
// the unfinished last line kept back: an MPI launcher forwards each process's
// output in the pieces it reads, and a piece that ends mid-line lets another
// process's line land inside this one's.
static constexpr std::size_t OUTPUT_CAPACITY = std::size_t(1) << 20;
static char outputBuffer[OUTPUT_CAPACITY];
static std::size_t outputHanded = 0;
static std::size_t outputUsed = 0;
static bool flushAtExitRegistered = false;
static bool outputKindKnown = false; // looked at on the first output after a flush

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
static bool outputToPipe = false;
static std::size_t nextPipeLook = 0; // no look at the pipe before outputUsed gets here

// Hands bytes to the system, through interrupted and partial writes. If
// standard output is gone, the text is dropped.
static void writeAll(const char *bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t written = write(STDOUT_FILENO, bytes, count);
    if (written > 0) {
      bytes += written;
      count -= std::size_t(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{STDOUT_FILENO, POLLOUT, 0};
      poll(&ready, 1, -1);
    } else {
      return;
    }
  }
}

static void startOutput() {
  if (!flushAtExitRegistered) std::atexit(flushOutput);
  flushAtExitRegistered = true;
  struct stat status;
  outputToPipe = fstat(STDOUT_FILENO, &status) == 0 && S_ISFIFO(status.st_mode);
  outputKindKnown = true;
}

// True when the pipe holds nothing, or cannot be asked.
static bool pipeIsEmpty() {
  int pending = 0;
  return ioctl(STDOUT_FILENO, FIONREAD, &pending) != 0 || pending == 0;
}

// Until the reader has taken everything, or has gone (then the write that
// follows fails and its text is dropped).
static void waitForEmptyPipe() {
  for (int round = 0; !pipeIsEmpty(); ++round) {
    pollfd state{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&state, 1, 0) > 0 && (state.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    if (round < 64) {
      sched_yield();
    } else {
      const timespec pause{0, 20000};
      nanosleep(&pause, nullptr);
    }
  }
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
static void makeRoomSlow(std::size_t need) {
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

// A line has just ended: into a pipe, hand the next piece over if the
// launcher has drained the last one (looked at every PIPE_LOOK_INTERVAL).
static void lookAtPipe() {
  nextPipeLook = outputUsed + PIPE_LOOK_INTERVAL;
  if (!pipeIsEmpty()) return;
  const std::size_t end = pieceEnd();
  if (end > outputHanded) handOver(end);
}

static inline void lineEnded() {
  if (outputToPipe && outputUsed >= nextPipeLook) lookAtPipe();
}

// The place for the next `need` bytes; advance outputUsed past what is written.
static inline char *reserveOutput(std::size_t need) {
  if (!outputKindKnown || OUTPUT_CAPACITY - outputUsed < need) makeRoomSlow(need);
  return outputBuffer + outputUsed;
}

static inline void commitOutput(const char *end) { outputUsed = std::size_t(end - outputBuffer); }

// "00" .. "99"
static constexpr char DIGIT_PAIRS[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// "000" .. "999", four bytes apiece so that a copy of one is a single load
// and store; the fourth byte is written over by what follows.
struct DigitTriples {
  char digits[1000][4];
};
static constexpr DigitTriples makeDigitTriples() {
  DigitTriples triples{};
  for (int k = 0; k < 1000; ++k) {
    triples.digits[k][0] = char('0' + k / 100);
    triples.digits[k][1] = char('0' + k / 10 % 10);
    triples.digits[k][2] = char('0' + k % 10);
    triples.digits[k][3] = '0';
  }
  return triples;
}
static constexpr DigitTriples DIGIT_TRIPLES = makeDigitTriples();

static inline int decimalDigits(uint64_t value) {
  int digits = 1;
  while (value >= 10000) {
    value /= 10000;
    digits += 4;
  }
  if (value >= 10) ++digits;
  if (value >= 100) ++digits;
  if (value >= 1000) ++digits;
  return digits;
}

// Writes exactly `digits` decimal digits of value (leading zeros included),
// ending at text + digits.
static inline void writeDigits(char *text, uint64_t value, int digits) {
  char *end = text + digits;
  while (digits >= 2) {
    end -= 2;
    std::memcpy(end, DIGIT_PAIRS + 2 * (value % 100), 2);
    value /= 100;
    digits -= 2;
  }
  if (digits == 1) end[-1] = char('0' + value % 10);
}

static inline char *writeUnsigned(char *text, uint64_t value) {
  const int digits = decimalDigits(value);
  writeDigits(text, value, digits);
  return text + digits;
}

// Integers up to 2^128: a float of magnitude 2^24 or more is an integer.
static char *writeUnsigned128(char *text, unsigned __int128 value) {
  constexpr uint64_t CHUNK = 10000000000000000000ull; // 10^19, 19 digits
  if ((value >> 64) == 0) return writeUnsigned(text, uint64_t(value));
  const uint64_t low = uint64_t(value % CHUNK);
  text = writeUnsigned128(text, value / CHUNK);
  writeDigits(text, low, 19);
  return text + 19;
}

static inline char *writeInt(char *text, int32_t value) {
  if (value < 0) {
    *text++ = '-';
    return writeUnsigned(text, uint64_t(0) - uint64_t(int64_t(value)));
  }
  return writeUnsigned(text, uint64_t(value));
}

// m * 2^e for e >= 0, 2^24 and above: an integer, with no fraction to round.
// Kept out of line so that the common case inlines into the printers.
__attribute__((noinline)) static char *writeWholeFloat(char *text, uint64_t m, int e) {
  text = writeUnsigned128(text, static_cast<unsigned __int128>(m) << e);
  std::memcpy(text, ".000000", 7);
  return text + 7;
}

// The eight bytes "0.dddddd" for micros < 10^6, the first character in the
// lowest byte: micros split into 4 + 4 digits, each half into two pairs, each
// pair into two digits, one 32-, 16- or 8-bit lane per part; the two leading
// zeros of the eight digits become "0.".
static inline uint64_t fractionText(uint32_t micros) {
  const uint64_t high = micros / 10000;
  uint64_t v = high | (uint64_t(micros - high * 10000) << 32);
  uint64_t t = ((v * 10486) >> 20) & 0x0000007F0000007Full; // each 32-bit lane / 100
  v = t | ((v - t * 100) << 16);
  t = ((v * 103) >> 10) & 0x000F000F000F000Full; // each 16-bit lane / 10
  v = t | ((v - t * 10) << 8);
  return v + 0x3030303030302E30ull;
}

// micros = round(value * 10^6), half to even, for 0 <= value < 1; false when
// that is 10^6 or more ("1.000000") or the value is not in [0, 1). The
// product is exact in double (24 + 14 significant bits), and the conversion
// rounds in the default mode, half to even, as glibc's printf does.
static inline bool fractionMicros(float value, uint32_t *micros) {
#if defined(__SSE2__) && defined(__x86_64__)
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if (bits >= 0x3F800000u) return false; // 1 and above, negatives, -0.0, inf, nan
  const int64_t rounded = _mm_cvtsd_si64(_mm_set_sd(double(value) * 1e6));
  *micros = uint32_t(rounded);
  return rounded < 1000000;
#else
  (void)value;
  (void)micros;
  return false;
#endif
}

// The float is m * 2^e exactly; its "%f" text is m * 2^e * 10^6 rounded to an
// integer, half to even (glibc rounds the exact binary value in the default
// rounding mode), printed with six digits after the point. Values in [0, 1)
// that print as "0.dddddd", all the coefficients of a generated system but
// its diagonal, take a short path. May write one byte past the returned end
// (never past text + FLOAT_TEXT_MAX).
__attribute__((always_inline)) static inline char *writeFloat(char *text, float value) {
  uint32_t fast_micros;
  if (fractionMicros(value, &fast_micros)) {
    const uint64_t fraction = fractionText(fast_micros);
    std::memcpy(text, &fraction, 8);
    return text + 8;
  }
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if (bits >> 31) *text++ = '-'; // also -0.0, small negatives that round to 0, -nan
  const uint32_t biased = (bits >> 23) & 0xFFu;
  const uint32_t fraction = bits & 0x7FFFFFu;
  if (biased == 0xFFu) {
    std::memcpy(text, fraction != 0 ? "nan" : "inf", 3);
    return text + 3;
  }
  const uint64_t m = biased != 0 ? (fraction | 0x800000u) : fraction;
  const int e = (biased != 0 ? int(biased) : 1) - 150;
  if (e >= 0) return writeWholeFloat(text, m, e);
  const int shift = -e;                // 1 .. 149
  const uint64_t scaled = m * 1000000; // below 2^44
  uint64_t micros = 0;                 // shift > 44: below half a millionth, rounds to 0
  if (shift <= 44) {
    micros = scaled >> shift;
    const uint64_t rest = scaled & ((uint64_t(1) << shift) - 1);
    const uint64_t half = uint64_t(1) << (shift - 1);
    if (rest > half || (rest == half && (micros & 1) != 0)) ++micros;
  }
  const uint64_t whole = micros / 1000000;
  const uint32_t millionths = uint32_t(micros - whole * 1000000);
  if (whole < 10) {
    *text++ = char('0' + whole);
  } else {
    text = writeUnsigned(text, whole);
  }
  *text++ = '.';
  std::memcpy(text, DIGIT_TRIPLES.digits[millionths / 1000], 4);
  std::memcpy(text + 3, DIGIT_TRIPLES.digits[millionths % 1000], 4); // one byte past the text
  return text + 6;
}

std::size_t formatFloat(char *text, float value) {
  return std::size_t(writeFloat(text, value) - text);
}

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

// ---------------------------------------------------------------- printers

// Room for one printed term: the longest float, the longest column number
// and the punctuation around them.
static constexpr std::size_t TERM_MAX = 2 * FLOAT_TEXT_MAX + 32;

void printVector(const Vector *vector) {
  const float *c = vector->c;
  for (int32_t i = 0; i < vector->size; ++i) {
    char *text = writeFloat(reserveOutput(TERM_MAX), c[i]);
    std::memcpy(text, " \n", 2);
    commitOutput(text + 2);
    lineEnded();
  }
  if (vector->t != 0) outputText("is transposed\n");
}

void printMatrix(const Matrix *matrix) {
  for (int32_t i = 0; i < matrix->height; ++i) {
    const float *row = matrix->c[i];
    for (int32_t j = 0; j < matrix->width; ++j) {
      char *text = writeFloat(reserveOutput(TERM_MAX), row[j]);
      std::memcpy(text, ", ", 2);
      commitOutput(text + 2);
    }
    char *text = reserveOutput(1);
    *text = '\n';
    commitOutput(text + 1);
    lineEnded();
  }
}

// "x<column>*" for consecutive columns, counted up in its decimal text.
struct ColumnLabel {
  char text[16]; // 'x', up to 10 digits, '*'
  int length;
};

static inline void firstColumn(ColumnLabel *label) {
  std::memcpy(label->text, "x1*", 3);
  label->length = 3;
}

static inline void nextColumn(ColumnLabel *label) {
  int k = label->length - 2; // the last digit
  while (k >= 1 && label->text[k] == '9') label->text[k--] = '0';
  if (k >= 1) {
    ++label->text[k];
    return;
  }
  std::memmove(label->text + 2, label->text + 1, std::size_t(label->length - 1)); // 99 -> 100
  label->text[1] = '1';
  ++label->length;
}

// The text after term j of an equation: " + x<j+2>*", the separator and the
// next column's label, padded to 16 bytes with its length in the last byte,
// so that one copy of 16 bytes writes it. A table of these is made once per
// call for the first LABEL_TABLE_COLUMNS columns (1 MiB); columns past them
// count their labels up as they go.
struct NextLabel {
  char text[16]; // " + x", up to 10 digits, "*"; text[15] = length
};
static constexpr int32_t LABEL_TABLE_COLUMNS = int32_t(1) << 16;
// Terms written between two checks for room in the buffer, and the room one
// takes at most: a float and a label.
static constexpr int32_t TERMS_PER_RESERVE = 1024;
static constexpr std::size_t TABLED_TERM_MAX = FLOAT_TEXT_MAX + sizeof(NextLabel);

// labels[j] for j < count; none when count is 0 or there is no memory for them.
static NextLabel *makeLabelTable(int32_t count) {
  if (count <= 0) return nullptr;
  NextLabel *labels = static_cast<NextLabel *>(std::malloc(std::size_t(count) * sizeof(NextLabel)));
  if (labels == nullptr) return nullptr;
  ColumnLabel label;
  firstColumn(&label);
  for (int32_t j = 0; j < count; ++j) {
    nextColumn(&label); // "x<j+2>*"
    NextLabel *next = &labels[j];
    std::memset(next->text, 0, sizeof next->text);
    std::memcpy(next->text, " + ", 3);
    std::memcpy(next->text + 3, label.text, std::size_t(label.length));
    next->text[15] = char(3 + label.length);
  }
  return labels;
}

void printSystem(const Matrix *A, const Vector *b) {
  const int32_t last = A->width - 1;
  int32_t tabled = last < LABEL_TABLE_COLUMNS ? last : LABEL_TABLE_COLUMNS;
  NextLabel *labels = makeLabelTable(tabled);
  if (labels == nullptr) tabled = 0;
  // The label of the first column past the table, "x<tabled+1>*".
  ColumnLabel rest_first;
  firstColumn(&rest_first);
  for (int32_t j = 0; j < tabled; ++j) nextColumn(&rest_first);

  for (int32_t i = 0; i < A->height; ++i) {
    const float *row = A->c[i];
    char *text = reserveOutput(TERM_MAX);
    std::memcpy(text, "x1*", 3);
    commitOutput(text + 3);
    for (int32_t j = 0; j < tabled;) {
      const int32_t stop = tabled - j < TERMS_PER_RESERVE ? tabled : j + TERMS_PER_RESERVE;
      text = reserveOutput(std::size_t(stop - j) * TABLED_TERM_MAX);
      for (; j < stop; ++j) {
        text = writeFloat(text, row[j]);
        std::memcpy(text, labels[j].text, sizeof labels[j].text);
        text += labels[j].text[15];
      }
      commitOutput(text);
    }
    ColumnLabel label = rest_first; // the label already written
    for (int32_t j = tabled; j < last; ++j) {
      nextColumn(&label);
      text = writeFloat(reserveOutput(TERM_MAX), row[j]);
      std::memcpy(text, " + ", 3);
      std::memcpy(text + 3, label.text, sizeof label.text);
      commitOutput(text + 3 + label.length);
    }
    text = writeFloat(reserveOutput(TERM_MAX), row[last]);
    std::memcpy(text, " = ", 3);
    text = writeFloat(text + 3, b->c[i]);
    std::memcpy(text, ",\n", 2);
    commitOutput(text + 2);
    lineEnded();
  }
  std::free(labels);
}

// ---------------------------------------------------------------- self-tests

void testVector() {
  outputText("Test of vector features :\n");
  outputText("Allocation : ");
  Vector *vector = allocateVector(8);
  outputText("OK\nInitialisation : ");
  initProbVector(vector, 10);
  outputText("OK\n");
  copyVector(vector, vector);
  outputText("Copy : OK\n");
  printVector(vector);
  outputText("Printing : OK\nFree : ");
  freeVector(vector);
  outputText("Ok\nThis is a random (from 0 to 10) 8 sized generated vector, it works well !\n");
}

void testMatrix() {
  outputText("Test of Matrix features :\n");
  outputText("Allocation : ");
  Matrix *matrix = allocateMatrix(5, 8);
  outputText("OK\nInitialisation : ");
  initProbMatrix(matrix, 10);
  outputText("OK\n");
  printMatrix(matrix);
  outputText("Printing : OK\nFree : ");
  freeMatrix(matrix);
  outputText("Ok\nThis is a random (from 0 to 10) 5x8 generated matrix, it works well !\n");
  matrix = allocateMatrix(5, 5);
  initProbMatrixSymetric(matrix, 10);
  printMatrix(matrix);
  freeMatrix(matrix);
  outputText("This is a random (from 0 to 10) 5x5 generated symetric matrix, it works well !\n");
}
