// drawn_system: each process's own rows of the drawn system, by jumps of the
// generator: full rows, triangle rows and right-hand-side columns.
#include "drawn_system.h"

#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Rows are drawn, mirrored and transposed in tiles of this many rows and
// columns, so that what a tile reads is still in the cache when it is
// written elsewhere (the library's symmetric generation does the same).
static constexpr int32_t TILE = 64;

static inline int32_t lesser(int32_t a, int32_t b) { return a < b ? a : b; }

uint64_t drawIndexOfUpper(int32_t n, int32_t i, int32_t j) {
  const uint64_t row = static_cast<uint64_t>(i);
  const uint64_t size = static_cast<uint64_t>(n);
  return size + 1 + row * size - row * (row - 1) / 2 + static_cast<uint64_t>(j - i);
}

// Rows first .. first + m - 1 of mpicg's b for `seed` into `into`: the
// discarded draw, then b[0 .. first-1] jumped over.
static void drawRhsRows(float *into, int32_t m, int32_t first, uint32_t seed) {
  seedRandom(seed);
  skipRandom(1 + static_cast<uint64_t>(first));
  drawRandomValues(into, m, 1);
}

// Columns 0 .. first-1 of the block: A(i, j) for j < first is A(j, i) of row
// j's upper part, whose columns first .. first+m-1 lie side by side in the
// sequence. TILE such stretches are drawn into `tile`, then written into the
// block column by column in TILE x TILE pieces.
static void drawColumnsLeftOfBlock(Matrix *block, int32_t n, int32_t first, uint32_t seed) {
  const int32_t m = block->height;
  if (first == 0) return;
  // A block of more than 2^25 rows of as many floats cannot be held anyway.
  if (static_cast<int64_t>(TILE) * m > INT32_MAX) failWith(STATUS_ALLOCATION);
  Vector *tile = allocateVector(TILE * m);
  for (int32_t j0 = 0; j0 < first; j0 += TILE) {
    const int32_t j1 = lesser(j0 + TILE, first);
    for (int32_t j = j0; j < j1; ++j) {
      seedRandom(seed);
      skipRandom(drawIndexOfUpper(n, j, first));
      drawRandomValues(tile->c + static_cast<std::size_t>(j - j0) * static_cast<std::size_t>(m), m,
                       1);
    }
    for (int32_t k0 = 0; k0 < m; k0 += TILE) {
      const int32_t k1 = lesser(k0 + TILE, m);
      for (int32_t k = k0; k < k1; ++k) {
        float *row = block->c[k];
        const float *column = tile->c + k;
#if defined(__SSE2__)
        // A full band fills whole cache lines of the row, which nothing
        // reads before the solve: streaming stores spare reading each line
        // before it is written.
        if (j1 - j0 == TILE && reinterpret_cast<std::uintptr_t>(row + j0) % 16 == 0) {
          const std::size_t s = static_cast<std::size_t>(m);
          for (int32_t j = j0; j < j1; j += 4) {
            const float *c = column + static_cast<std::size_t>(j - j0) * s;
            _mm_stream_ps(row + j, _mm_setr_ps(c[0], c[s], c[2 * s], c[3 * s]));
          }
          continue;
        }
#endif
        for (int32_t j = j0; j < j1; ++j)
          row[j] = column[static_cast<std::size_t>(j - j0) * static_cast<std::size_t>(m)];
      }
    }
  }
  freeVector(tile);
#if defined(__SSE2__)
  _mm_sfence(); // the streamed rows are in memory before anyone reads them
#endif
}

// Columns first .. n-1: the upper parts of the block's own rows, one stretch
// of the sequence, drawn TILE rows at a time; each band is then mirrored into
// the rows below it within the block while it is in the cache.
static void drawBlockUpperAndMirror(Matrix *block, int32_t n, int32_t first, uint32_t seed) {
  const int32_t m = block->height;
  float *const *c = block->c;
  seedRandom(seed);
  skipRandom(drawIndexOfUpper(n, first, first));
  for (int32_t band = 0; band < m; band += TILE) {
    const int32_t band_end = lesser(band + TILE, m);
    for (int32_t k = band; k < band_end; ++k) {
      const int32_t i = first + k;
      drawRandomValues(c[k] + i, n - i, 1);
    }
    for (int32_t k = band; k < band_end; ++k) // the tile on the diagonal
      for (int32_t l = k + 1; l < band_end; ++l) c[l][first + k] = c[k][first + l];
    for (int32_t l0 = band_end; l0 < m; l0 += TILE) {
      const int32_t l1 = lesser(l0 + TILE, m);
      for (int32_t l = l0; l < l1; ++l) {
        float *lower = c[l] + first;
        for (int32_t k = band; k < band_end; ++k) lower[k] = c[k][first + l];
      }
    }
  }
}

void drawSystemRows(Matrix *block, Vector *b, int32_t n, int32_t first, uint32_t seed) {
  const int32_t m = block->height;
  if (m == 0) return;
  drawRhsRows(b->c, m, first, seed);
  drawColumnsLeftOfBlock(block, n, first, seed);
  drawBlockUpperAndMirror(block, n, first, seed);
  // Rows 1 .. n-1 become diagonally dominant; row 0 keeps its drawn diagonal.
  for (int32_t k = 0; k < m; ++k) {
    const int32_t i = first + k;
    if (i >= 1) block->c[k][i] = block->c[k][i] + static_cast<float>(n);
  }
}

void drawTriangleRows(TriangleBlock *block, Vector *b, uint32_t seed) {
  const int32_t n = block->n;
  const int32_t first = block->first;
  if (block->rows == 0) return;
  drawRhsRows(b->c, block->rows, first, seed);
  seedRandom(seed);
  skipRandom(drawIndexOfUpper(n, first, first));
  for (int32_t k = 0; k < block->rows; ++k) {
    const int32_t i = first + k;
    float *row = triangleRow(block, k);
    drawRandomValues(row, n - i, 1);
    // Rows 1 .. n-1 become diagonally dominant; row 0 keeps its drawn diagonal.
    if (i >= 1) row[0] = row[0] + (float)n;
  }
}

void drawRhsColumns(VectorBlock *B, int32_t first, uint32_t seed) {
  const int32_t m = B->size;
  const int32_t k = B->count;
  std::vector<float> column(static_cast<size_t>(m));
  for (int32_t c = 0; c < k; ++c) {
    drawRhsRows(column.data(), m, first, seed + static_cast<uint32_t>(c));
    for (int32_t i = 0; i < m; ++i) B->c[int64_t(i) * k + c] = column[static_cast<size_t>(i)];
  }
}

void drawRhsColumns(VectorBlockD *B, int32_t first, uint32_t seed) {
  VectorBlock *drawn = allocateVectorBlock(B->size, B->count);
  drawRhsColumns(drawn, first, seed);
  for (int64_t q = 0; q < int64_t(B->size) * B->count; ++q) B->c[q] = drawn->c[q];
  freeVectorBlock(drawn);
}
