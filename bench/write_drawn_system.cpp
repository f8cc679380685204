// The drawn system with K right-hand sides as NumPy files, for the peers of
// the many-right-hand-sides benchmark to read the very system mpicg-solve
// draws:
//
//   write_drawn_system N SEED K FOLDER
//
// FOLDER/A.npy: the n x n float32 matrix mpicg draws for SEED (the rows of
// drawSystemRows, 256 at a time, written as they are drawn); FOLDER/B.npy:
// the n x K float32 right-hand sides of mpicg-solve --size N --seed SEED
// --rhs-count K (column 0 mpicg's b, column c mpicg's b for the seed
// SEED + c). Ends with status 1 and a line naming the file that cannot be
// written.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "drawn_system.h"
#include "npy_file.h"
#include "vector_block.h"

namespace {

constexpr int32_t ROWS_AT_ONCE = 256;

bool writeBytes(std::FILE *file, const void *bytes, size_t count) {
  return std::fwrite(bytes, 1, count, file) == count;
}

[[noreturn]] void cannotWrite(const std::string &path) {
  std::fprintf(stderr, "write_drawn_system: cannot write %s\n", path.c_str());
  std::exit(1);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: write_drawn_system N SEED K FOLDER\n");
    return 2;
  }
  const int32_t n = std::atoi(argv[1]);
  const uint32_t seed = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const int32_t k = std::atoi(argv[3]);
  const std::string folder = argv[4];
  if (n <= 0 || k <= 0) {
    std::fprintf(stderr, "write_drawn_system: N and K must be positive\n");
    return 2;
  }

  const std::string aPath = folder + "/A.npy";
  std::FILE *a = std::fopen(aPath.c_str(), "wb");
  const std::string header = formatNpyHeader({n, n});
  if (a == nullptr || !writeBytes(a, header.data(), header.size())) cannotWrite(aPath);
  Vector *b = allocateVector(ROWS_AT_ONCE);
  for (int32_t first = 0; first < n; first += ROWS_AT_ONCE) {
    const int32_t rows = n - first < ROWS_AT_ONCE ? n - first : ROWS_AT_ONCE;
    Matrix *block = allocateMatrix(rows, n);
    b->size = rows;
    drawSystemRows(block, b, n, first, seed);
    for (int32_t i = 0; i < rows; ++i)
      if (!writeBytes(a, block->c[i], size_t(n) * sizeof(float))) cannotWrite(aPath);
    freeMatrix(block);
  }
  b->size = ROWS_AT_ONCE;
  freeVector(b);
  if (std::fclose(a) != 0) cannotWrite(aPath);

  const std::string bPath = folder + "/B.npy";
  VectorBlock *B = allocateVectorBlock(n, k);
  drawRhsColumns(B, 0, seed);
  std::FILE *out = std::fopen(bPath.c_str(), "wb");
  const std::string bHeader = formatNpyHeader({n, k});
  if (out == nullptr || !writeBytes(out, bHeader.data(), bHeader.size()) ||
      !writeBytes(out, B->c, size_t(n) * size_t(k) * sizeof(float)) || std::fclose(out) != 0)
    cannotWrite(bPath);
  freeVectorBlock(B);
  return 0;
}
