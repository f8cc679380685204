// mathObject: vector and matrix objects, the test-data generator, the
// printers and the object self-tests.
#include "mathObject.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "console_buffer.h"
#include "kernel_path.h"
#include "format_float.h"
#include "object_memory.h"
#include "reference.h"

// ---------------------------------------------------------------- objects

Vector *tryAllocateVector(int32_t size) {
  if (size < 0) return nullptr;
  Vector *vector = static_cast<Vector *>(std::malloc(sizeof(Vector)));
  if (vector == nullptr) return nullptr;
  vector->size = size;
  vector->t = 0;
  void *elements = nullptr;
  if (!tryAllocateElementBytes(std::size_t(size) * sizeof(float), &elements)) {
    std::free(vector);
    return nullptr;
  }
  vector->c = static_cast<float *>(elements);
  return vector;
}

Vector *allocateVector(int32_t size) {
  Vector *vector = tryAllocateVector(size);
  if (vector == nullptr) failWith(STATUS_ALLOCATION);
  return vector;
}

Matrix *tryAllocateMatrix(int32_t height, int32_t width) {
  if (height < 0 || width < 0) return nullptr;
  Matrix *matrix = static_cast<Matrix *>(std::malloc(sizeof(Matrix)));
  if (matrix == nullptr) return nullptr;
  matrix->height = height;
  matrix->width = width;
  matrix->c = nullptr;
  if (height > 0) {
    matrix->c = static_cast<float **>(std::malloc(std::size_t(height) * sizeof(float *)));
    if (matrix->c == nullptr) {
      std::free(matrix);
      return nullptr;
    }
  }
  for (int32_t i = 0; i < height; ++i) {
    void *row = nullptr;
    if (!tryAllocateElementBytes(std::size_t(width) * sizeof(float), &row)) {
      // The rows had so far only: the references past them were never set
      // (and a huge block's would be pages never touched).
      for (int32_t j = 0; j < i; ++j) std::free(matrix->c[j]);
      std::free(matrix->c);
      std::free(matrix);
      return nullptr;
    }
    matrix->c[i] = static_cast<float *>(row);
  }
  adviseHugeRows(matrix->c, height, width);
  return matrix;
}

// Ends the process at the first request that fails, freeing nothing: a
// huge block's rows given back one by one would cost more than the exit
// (under the address sanitizer, which poisons what is freed, minutes).
Matrix *allocateMatrix(int32_t height, int32_t width) {
  if (height < 0 || width < 0) failWith(STATUS_ALLOCATION);
  Matrix *matrix = static_cast<Matrix *>(std::malloc(sizeof(Matrix)));
  if (matrix == nullptr) failWith(STATUS_ALLOCATION);
  matrix->height = height;
  matrix->width = width;
  matrix->c = nullptr;
  if (height > 0) {
    matrix->c = static_cast<float **>(std::malloc(std::size_t(height) * sizeof(float *)));
    if (matrix->c == nullptr) failWith(STATUS_ALLOCATION);
  }
  for (int32_t i = 0; i < height; ++i)
    matrix->c[i] = static_cast<float *>(allocateElementBytes(std::size_t(width) * sizeof(float)));
  adviseHugeRows(matrix->c, height, width);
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

void giveBackRows(Matrix *matrix) {
  for (int32_t i = 0; i < matrix->height; ++i) {
    std::free(matrix->c[i]);
    matrix->c[i] = nullptr;
  }
}

void borrowRows(Matrix *matrix, const Matrix *owner, int32_t first) {
  for (int32_t i = 0; i < matrix->height; ++i) matrix->c[i] = owner->c[first + i];
}

void freeBorrowingMatrix(Matrix *matrix) {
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

int32_t cInt(float a) {
  const double shifted = double(a) + 0.00001;
  if (shifted != shifted) return 0;
  if (shifted >= 2147483648.0) return INT32_MAX;
  if (shifted <= -2147483649.0) return INT32_MIN;
  return static_cast<int32_t>(shifted);
}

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

void skipRandom(uint64_t draws) {
  // jump: the draws applied so far; step: 2^bit draws. Powers of one map
  // commute, so the order in which they are applied does not matter.
  LcgJump jump{1u, 0u};
  LcgJump step{LCG_MULTIPLIER, LCG_INCREMENT};
  for (; draws != 0; draws >>= 1) {
    if ((draws & 1u) != 0) {
      jump.mul = step.mul * jump.mul;
      jump.add = step.mul * jump.add + step.add;
    }
    step.add = step.mul * step.add + step.add;
    step.mul = step.mul * step.mul;
  }
  randomState = jump.mul * randomState + jump.add;
}

#if defined(__x86_64__)
// Sixteen draws a round in two registers of eight states, each advanced by
// sixteen steps at once. The value is float(draw * max_value) * 2^-15: for
// |max_value| <= 2^24 the product is rounded once, as the double form rounds
// (draw / 32768) * max_value once, and the scaling by 2^-15 is exact; so the
// bits are the same. Returns the state after the draws made, count rounded
// down to a multiple of sixteen (*done).
static constexpr LcgJump JUMP16 = lcgJump(16);
__attribute__((target("avx2"))) static uint32_t drawValuesAvx2(float *values, int32_t count,
                                                               int32_t max_value, uint32_t state,
                                                               int32_t *done) {
  const __m256i mul_low =
      _mm256_setr_epi32(int(JUMP[0].mul), int(JUMP[1].mul), int(JUMP[2].mul), int(JUMP[3].mul),
                        int(JUMP[4].mul), int(JUMP[5].mul), int(JUMP[6].mul), int(JUMP[7].mul));
  const __m256i add_low =
      _mm256_setr_epi32(int(JUMP[0].add), int(JUMP[1].add), int(JUMP[2].add), int(JUMP[3].add),
                        int(JUMP[4].add), int(JUMP[5].add), int(JUMP[6].add), int(JUMP[7].add));
  const __m256i start = _mm256_set1_epi32(int(state));
  __m256i low = _mm256_add_epi32(_mm256_mullo_epi32(start, mul_low), add_low); // steps 1 .. 8
  const __m256i mul8 = _mm256_set1_epi32(int(JUMP[7].mul));
  const __m256i add8 = _mm256_set1_epi32(int(JUMP[7].add));
  __m256i high = _mm256_add_epi32(_mm256_mullo_epi32(low, mul8), add8); // steps 9 .. 16
  const __m256i mul16 = _mm256_set1_epi32(int(JUMP16.mul));
  const __m256i add16 = _mm256_set1_epi32(int(JUMP16.add));
  const __m256i mask = _mm256_set1_epi32(32767);
  const __m256 scale = _mm256_set1_ps(float(max_value));
  const __m256 unit = _mm256_set1_ps(1.0f / 32768.0f);
  int32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i draw_low = _mm256_and_si256(_mm256_srli_epi32(low, 16), mask);
    const __m256i draw_high = _mm256_and_si256(_mm256_srli_epi32(high, 16), mask);
    _mm256_storeu_ps(values + i,
                     _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(draw_low), scale), unit));
    _mm256_storeu_ps(values + i + 8,
                     _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(draw_high), scale), unit));
    low = _mm256_add_epi32(_mm256_mullo_epi32(low, mul16), add16);
    high = _mm256_add_epi32(_mm256_mullo_epi32(high, mul16), add16);
  }
  *done = i;
  // The state after draw i is lane 0 of `low` (state after i + 1) stepped back:
  // simpler to jump the scalar state forward by i.
  for (int32_t k = 0; k < i; k += 16) state = JUMP16.mul * state + JUMP16.add;
  return state;
}

static bool drawsInAvx2() {
  static const bool avx2 = fastKernelPath();
  return avx2;
}
#endif

// values[0 .. count-1] = the next count random values, in draw order. Eight
// states are derived from one by jumps, so the eight draws do not wait on
// each other.
static void drawValues(float *values, int32_t count, int32_t max_value) {
  const double scale = double(max_value);
  uint32_t state = randomState;
  int32_t i = 0;
#if defined(__x86_64__)
  if (count >= 16 && max_value <= (1 << 24) && max_value >= -(1 << 24) && drawsInAvx2())
    state = drawValuesAvx2(values, count, max_value, state, &i);
#endif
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

void drawRandomValues(float *values, int32_t count, int32_t max_value) {
  drawValues(values, count, max_value);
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
  if ((A->height > 0 && A->width < 1) || b->size < A->height) failWith(STATUS_DIMENSION);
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
