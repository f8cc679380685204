// mpicg-solve's parts under mpiexec. The input: every format gives every
// process exactly its rows, and a bad file gives the same message at every
// process count (the first fault in the file, wherever the ranges are cut).
// The report's figures: each one's largest over the processes.
//
// Every rank runs every case; the files are written by rank 0 into a fresh
// folder. A rank's failures are gathered to rank 0, which prints them.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "main.h"
#include "matrix_market.h"
#include "memory_need.h"
#include "mpi_verdict.h"
#include "npy_file.h"
#include "process_figures.h"
#include "solve_input.h"

namespace {

// One verdict per test: the other ranks' failure texts are printed by rank 0.
class SolveInputMpi : public ::testing::Test {
 protected:
  void TearDown() override { gatherRankFailures(); }
};

// ---------------------------------------------------------------- fixtures
// A symmetric 10 x 10 matrix with a dominant diagonal, values of every
// magnitude and some zeros; 10 rows do not divide among 3, 4 or 7 processes.
constexpr int N = 10;

float element(int i, int j) {
  if (i == j) return 20.0f + float(i);
  if ((i + j) % 4 == 0) return 0.0f;
  return 1.0f / float(1 + i + j) - 0.25f * float(i * j % 3);
}

std::string folder() {
  static std::string path;
  if (path.empty()) {
    char name[] = "/tmp/mpicg-solve-input-XXXXXX";
    if (worldRank() == 0 && mkdtemp(name) == nullptr) abort();
    MPI_Bcast(name, sizeof name, MPI_CHAR, 0, MPI_COMM_WORLD);
    path = name;
  }
  return path;
}

// Rank 0 writes `bytes` as folder()/name; every rank gets the path.
std::string writeFile(const std::string &name, const std::string &bytes) {
  const std::string path = folder() + "/" + name;
  if (worldRank() == 0) {
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) abort();
    fclose(file);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  return path;
}

std::string npyFloat32(const std::vector<int64_t> &shape, const std::vector<float> &values) {
  return formatNpyHeader(shape) +
         std::string(reinterpret_cast<const char *>(values.data()), values.size() * 4);
}

// The same header but '<f8'.
std::string npyFloat64(const std::vector<int64_t> &shape, const std::vector<double> &values) {
  std::string header = formatNpyHeader(shape);
  header.replace(header.find("<f4"), 3, "<f8");
  return header + std::string(reinterpret_cast<const char *>(values.data()), values.size() * 8);
}

std::vector<double> widened(const std::vector<float> &values) {
  return std::vector<double>(values.begin(), values.end());
}

std::vector<float> denseMatrix() {
  std::vector<float> values;
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) values.push_back(element(i, j));
  return values;
}

std::string valueText(float value) {
  std::string text;
  appendMatrixMarketValues(&text, &value, 1);
  text.pop_back();
  return text;
}

std::string arrayFile(bool symmetric) {
  std::string text = std::string("%%MatrixMarket matrix array real ") +
                     (symmetric ? "symmetric" : "general") + "\n% a comment\n" + std::to_string(N) +
                     " " + std::to_string(N) + "\n";
  for (int j = 0; j < N; ++j)
    for (int i = symmetric ? j : 0; i < N; ++i) text += valueText(element(i, j)) + "\n";
  return text;
}

// Non-zero entries from the last row up, so that every range sends rows
// to every process; symmetric files keep row >= column.
std::string coordinateFile(bool symmetric) {
  std::string lines;
  int count = 0;
  for (int i = N - 1; i >= 0; --i)
    for (int j = 0; j < (symmetric ? i + 1 : N); ++j) {
      if (element(i, j) == 0.0f) continue;
      lines += std::to_string(i + 1) + " " + std::to_string(j + 1) + " " +
               valueText(element(i, j)) + "\n";
      ++count;
    }
  return std::string("%%MatrixMarket matrix coordinate real ") +
         (symmetric ? "symmetric" : "general") + "\n" + std::to_string(N) + " " +
         std::to_string(N) + " " + std::to_string(count) + "\n" + lines;
}

std::vector<float> rhsValues() {
  std::vector<float> b;
  for (int i = 0; i < N; ++i) b.push_back(0.5f * float(i) - 1.0f);
  return b;
}

std::string rhsArrayFile() {
  std::string text = formatMatrixMarketArrayHeader(N, 1);
  const std::vector<float> b = rhsValues();
  appendMatrixMarketValues(&text, b.data(), b.size());
  return text;
}

// A run of N rows over the world with the slice allocated and the block as
// createInputMatrix makes it for `input`, or with its rows allocated.
void startRun(Run *run, const SolveInput *input = nullptr) {
  setUpRun(run, N, false, 1, MPI_COMM_WORLD);
  run->A = input != nullptr ? createInputMatrix(*input, run)
                            : allocateMatrix(run->nb_line_proc_in_use, N);
  run->b = allocateVector(run->nb_line_proc_in_use);
}

// ---------------------------------------------------------------- reading
TEST_F(SolveInputMpi, EveryFormatGivesEachProcessItsRows) {
  const std::vector<float> A = denseMatrix(), b = rhsValues();
  struct Case {
    std::string matrix, rhs; // file names written below; rhs "" for b = A 1
    bool symmetricFile;
  };
  const std::string npy32 = writeFile("A32.npy", npyFloat32({N, N}, A));
  const std::string npy64 = writeFile("A64.npy", npyFloat64({N, N}, widened(A)));
  const std::string general = writeFile("Ag.mtx", arrayFile(false));
  const std::string lower = writeFile("As.mtx", arrayFile(true));
  const std::string sparse = writeFile("Acg.mtx", coordinateFile(false));
  const std::string sparseLower = writeFile("Acs.mtx", coordinateFile(true));
  const std::string rhs32 = writeFile("b32.npy", npyFloat32({N}, b));
  const std::string rhs64column = writeFile("b64.npy", npyFloat64({N, 1}, widened(b)));
  const std::string rhsArray = writeFile("b.mtx", rhsArrayFile());
  const Case cases[] = {
      {npy32, rhs32, false}, {npy64, rhs64column, false}, {general, rhsArray, false},
      {lower, rhs32, true},  {sparse, "", false},         {sparseLower, rhsArray, true},
      {npy32, "", false},
  };
  // Each case with the block as the program makes it, then with rows of its
  // own (given back when the rows are mapped).
  const size_t count = std::size(cases);
  for (size_t pass = 0; pass < 2 * count; ++pass) {
    const Case &c = cases[pass % count];
    const bool programsBlock = pass < count;
    SolveInput input;
    std::string error;
    ASSERT_TRUE(openSolveInput(&input, c.matrix, c.rhs, MPI_COMM_WORLD, &error))
        << c.matrix << ": " << error;
    EXPECT_EQ(input.n, N);
    ::Run run;
    startRun(&run, programsBlock ? &input : nullptr);
    // A float32 .npy's rows are mapped (at offsets 128 + 40 i, inside pages),
    // so the program's block holds no row of its own beforehand.
    const bool mapping = c.matrix == npy32 && run.nb_line_proc_in_use > 0;
    if (programsBlock && run.nb_line_proc_in_use > 0) {
      EXPECT_EQ(run.A->c[0] == nullptr, mapping) << c.matrix;
    }
    EXPECT_TRUE(readSolveInput(&input, &run, true, &error)) << c.matrix << ": " << error;
    EXPECT_EQ(input.mapping.address != nullptr, mapping) << c.matrix;
    EXPECT_EQ(run.A_borrows_rows, mapping) << c.matrix;
    EXPECT_TRUE(input.symmetryChecked);
    const int32_t first = run.first_line_for_proc[run.rank];
    for (int32_t i = 0; i < run.nb_line_proc_in_use; ++i) {
      double rowSum = 0.0;
      for (int32_t j = 0; j < N; ++j) {
        EXPECT_EQ(run.A->c[i][j], A[size_t((first + i) * N + j)])
            << c.matrix << " (" << first + i << ", " << j << ")";
        rowSum += double(A[size_t((first + i) * N + j)]);
      }
      const float expected = c.rhs.empty() ? float(rowSum) : b[size_t(first + i)];
      EXPECT_EQ(run.b->c[i], expected) << c.matrix << " " << c.rhs << " b[" << first + i << "]";
    }
    releaseSolveRun(&run, &input);
  }
}

// Into a block of doubles: a float64 .npy and Matrix Market text give their
// values as they are (here values no float holds, one beyond float's range),
// a float32 .npy its values widened; b = A 1 summed in double.
TEST_F(SolveInputMpi, DoubleBlocksHoldTheFilesValuesUnrounded) {
  auto wide = [](int i, int j) {
    if (i == 0 && j == 0) return 1e39; // beyond single precision
    return double(element(i, j)) + (i == j ? 0.1 : 1e-9 * double(i + j));
  };
  std::vector<double> A;
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) A.push_back(wide(std::max(i, j), std::min(i, j)));
  std::string array = "%%MatrixMarket matrix array real symmetric\n" + std::to_string(N) + " " +
                      std::to_string(N) + "\n";
  for (int j = 0; j < N; ++j)
    for (int i = j; i < N; ++i) appendMatrixMarketValues(&array, &A[size_t(i * N + j)], 1);
  const std::vector<float> narrow = denseMatrix();
  struct Case {
    std::string matrix;
    bool widenedFloats;
  };
  const Case cases[] = {{writeFile("D64.npy", npyFloat64({N, N}, A)), false},
                        {writeFile("D.mtx", array), false},
                        {writeFile("D32.npy", npyFloat32({N, N}, narrow)), true}};
  for (const Case &c : cases) {
    SolveInput input;
    std::string error;
    ASSERT_TRUE(openSolveInput(&input, c.matrix, "", MPI_COMM_WORLD, &error)) << error;
    ::Run run;
    setUpRun(&run, N, false, 1, MPI_COMM_WORLD);
    const int32_t m = run.nb_line_proc_in_use;
    MatrixD *block = allocateMatrixD(m, N);
    VectorD *b = allocateVectorD(m);
    EXPECT_TRUE(readSolveInput(&input, &run, block, b, true, &error)) << c.matrix << ": " << error;
    EXPECT_TRUE(input.symmetryChecked);
    const int32_t first = run.first_line_for_proc[run.rank];
    for (int32_t i = 0; i < m; ++i) {
      double sums[4] = {0.0, 0.0, 0.0, 0.0};
      for (int32_t j = 0; j < N; ++j) {
        const size_t at = size_t((first + i) * N + j);
        const double expected = c.widenedFloats ? double(narrow[at]) : A[at];
        EXPECT_EQ(block->c[i][j], expected) << c.matrix << " (" << first + i << ", " << j << ")";
        sums[j % 4] += expected;
      }
      EXPECT_EQ(b->c[i], (sums[0] + sums[1]) + (sums[2] + sums[3]))
          << c.matrix << " b[" << first + i << "]";
    }
    freeMatrix(block);
    freeVector(b);
    releaseSolveRun(&run, &input);
  }
}

// ---------------------------------------------------------------- release
// After a read whose rows were mapped, the one release leaves no block, no
// mapping and no open descriptor, and a second release is harmless (the
// program's teardown runs after refusals too).
TEST_F(SolveInputMpi, ReleaseLeavesNoBlockMappingOrDescriptor) {
  const std::string path = writeFile("Arelease.npy", npyFloat32({N, N}, denseMatrix()));
  SolveInput input;
  std::string error;
  ASSERT_TRUE(openSolveInput(&input, path, "", MPI_COMM_WORLD, &error)) << error;
  ::Run run;
  startRun(&run, &input);
  ASSERT_TRUE(readSolveInput(&input, &run, true, &error)) << error;
  const MappedRows mapped = input.mapping;
  const int fd = input.matrix.fd;
  ASSERT_NE(mapped.address, nullptr);
  ASSERT_GE(fd, 0);

  releaseSolveRun(&run, &input);
  EXPECT_EQ(run.A, nullptr);
  EXPECT_EQ(run.b, nullptr);
  EXPECT_EQ(run.nb_line_for_proc, nullptr);
  EXPECT_EQ(input.mapping.address, nullptr);
  EXPECT_EQ(input.matrix.fd, -1);
  errno = 0;
  EXPECT_EQ(msync(mapped.address, mapped.bytes, MS_ASYNC), -1) << "the rows are still mapped";
  EXPECT_EQ(errno, ENOMEM);
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the file is still open";
  EXPECT_EQ(errno, EBADF);
  releaseSolveRun(&run, &input);
}

// ---------------------------------------------------------------- faults
// The message of each bad file, the same on every process and at every
// process count: where faults lie in several processes' ranges, the first
// in the file wins.
TEST_F(SolveInputMpi, ABadFileGivesTheSameFirstFaultEverywhere) {
  std::vector<float> A = denseMatrix();
  std::vector<float> asymmetric = A;
  asymmetric[size_t(8 * N + 9)] = 5.0f; // (8, 9) against (9, 8): the last rows' process
  asymmetric[size_t(2 * N + 9)] = 7.0f; // (2, 9), earlier in row-major order: reported
  std::vector<float> notANumber = A;
  notANumber[size_t(9 * N + 1)] = NAN;
  notANumber[size_t(7 * N + 3)] = INFINITY;
  std::vector<float> negativeDiagonal = A;
  negativeDiagonal[size_t(6 * N + 6)] = -1.0f;
  std::vector<double> beyondSingle = widened(A);
  beyondSingle[size_t(5 * N + 4)] = 1e300;
  std::vector<float> b = rhsValues();
  b[8] = NAN;

  // Bad lines in the ranges of several processes (lines 50 and 102 of
  // 105): the first is named at every process count.
  std::string twoBadLines = arrayFile(false);
  size_t line50 = 0;
  for (int line = 1; line < 50; ++line) line50 = twoBadLines.find('\n', line50) + 1;
  twoBadLines.insert(line50, "x\n");
  twoBadLines.insert(twoBadLines.size() - 12, "1 2\n");
  std::string shortFile = arrayFile(true); // its last line cut off
  shortFile.resize(shortFile.rfind('\n', shortFile.size() - 2) + 1);
  // (3, 1) twice: its owner and, mirrored, the owner of row 1 find it.
  std::string repeated = "%%MatrixMarket matrix coordinate real symmetric\n10 10 12\n";
  for (int i = 1; i <= N; ++i) repeated += std::to_string(i) + " " + std::to_string(i) + " 20\n";
  repeated += "3 1 0.5\n3 1 0.25\n";

  // (3, 1) twice, 8 MiB apart in comment lines, so that the two copies lie
  // in pieces of different rounds: at 2 and 4 processes the second copy is
  // parsed in an earlier round (by a later process) than the first.
  std::string far = "%%MatrixMarket matrix coordinate real general\n10 10 12\n";
  for (int i = 1; i <= N; ++i) far += std::to_string(i) + " " + std::to_string(i) + " 20\n";
  const std::string comment = "% " + std::string(77, 'c') + "\n";
  const size_t mebibyte = size_t(1) << 20;
  while (far.size() < 32 * mebibyte / 10) far += comment;
  far += "3 1 0.5\n";
  while (far.size() < 48 * mebibyte / 10) far += comment;
  const int64_t secondCopy = std::count(far.begin(), far.end(), '\n') + 1;
  far += "3 1 0.25\n";
  while (far.size() < 8 * mebibyte) far += comment;

  struct Case {
    std::string name, bytes, rhs;
    std::string expected; // after the folder
  };
  const Case cases[] = {
      {"asym.npy", npyFloat32({N, N}, asymmetric), "",
       "A.npy': not symmetric: A[2, 9] = 7 but A[9, 2] = 0.083333336"
       " (--no-symmetry-check skips this check)"},
      {"nan.npy", npyFloat32({N, N}, notANumber), "", "A.npy': A[7, 3] is infinite"},
      {"diag.npy", npyFloat32({N, N}, negativeDiagonal), "",
       "A.npy': diagonal A[6, 6] = -1 is not positive: the matrix is not positive definite"},
      {"beyond.npy", npyFloat64({N, N}, beyondSingle), "",
       "A.npy': A[5, 4] = 1e+300 is beyond single precision"},
      {"rhs.npy", npyFloat32({N, N}, A), writeFile("b.npy", npyFloat32({N}, b)),
       "b.npy': b[8] is NaN"},
      {"late.mtx", twoBadLines, "", "A.mtx', line 50: entry (7, 5): 'x' is not a number"},
      {"short.mtx", shortFile, "",
       "A.mtx': the file ends after 54 of the 55 entries its size line (line 3) announces"},
      {"repeated.mtx", repeated, "", "A.mtx', line 14: entry (3, 1) given a second time"},
      {"far.mtx", far, "",
       "A.mtx', line " + std::to_string(secondCopy) + ": entry (3, 1) given a second time"},
  };
  for (const Case &c : cases) {
    const std::string extension = c.name.substr(c.name.find('.'));
    const std::string path = writeFile("A" + extension, c.bytes);
    SolveInput input;
    ::Run run{};
    std::string message;
    bool accepted = openSolveInput(&input, path, c.rhs, MPI_COMM_WORLD, &message);
    if (accepted) {
      startRun(&run);
      accepted = readSolveInput(&input, &run, true, &message);
    }
    releaseSolveRun(&run, &input);
    EXPECT_FALSE(accepted) << c.name;
    std::string expected = "'"; // appended: operator+ draws a false -Wrestrict from GCC 12 at -O3
    expected += folder();
    expected += "/";
    expected += c.expected;
    EXPECT_EQ(message, expected) << c.name;
  }
}

// ---------------------------------------------------------------- figures
// Each figure is largest on another rank, memory near 2^52 bytes: the one
// reduction gives the root every figure's own maximum, none mistaken for
// another.
class ProcessFiguresMpi : public SolveInputMpi {};

TEST_F(ProcessFiguresMpi, TheRootGetsEachFiguresLargest) {
  const int rank = worldRank();
  int P = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &P);
  // Figure f of rank r: 100 (f + 1) + (r + f) mod P, largest where (r + f) mod P = P - 1.
  double figures[9];
  for (int f = 0; f < 9; ++f) figures[f] = 100.0 * (f + 1) + (rank + f) % P;
  const ProcessFigures mine = {{figures[0], figures[1], figures[2], figures[3], figures[4],
                                figures[5], figures[6], figures[7], figures[8]},
                               (int64_t(1) << 52) + 3 * rank + 1};
  const ProcessFigures largest = largestOverProcesses(mine, MPI_COMM_WORLD);
  if (rank != 0) return;
  const double top = P - 1;
  const PhaseTimes &t = largest.times;
  EXPECT_EQ(t.startup, 100 + top);
  EXPECT_EQ(t.setup, 200 + top);
  EXPECT_EQ(t.generation, 300 + top);
  EXPECT_EQ(t.read, 400 + top);
  EXPECT_EQ(t.inputCheck, 500 + top);
  EXPECT_EQ(t.solve, 600 + top);
  EXPECT_EQ(t.check, 700 + top);
  EXPECT_EQ(t.output, 800 + top);
  EXPECT_EQ(t.preconditioner, 900 + top);
  EXPECT_EQ(largest.peakRssBytes, (int64_t(1) << 52) + 3 * (P - 1) + 1);
}

// ---------------------------------------------------------------- memory
// A size past the machine's memory is refused from the sizes alone, before
// any block is allocated, with the same line everywhere: the lowest
// process that cannot hold its block names itself and what it asked.
TEST_F(SolveInputMpi, ASizePastTheMemoryIsRefusedBeforeTheBlock) {
  struct Case {
    int32_t n;
    std::string expected; // a part of the message; "" for none
  };
  const Case cases[] = {
      {1000, ""},
      {200000, "process 0 cannot hold its block of "},
  };
  for (const Case &c : cases) {
    ::Run run;
    setUpRun(&run, c.n, false, 1, MPI_COMM_WORLD);
    std::string message;
    EXPECT_EQ(fitsInMemory(run, memoryNeed(run, false, false), &message), c.expected.empty());
    if (c.expected.empty()) {
      EXPECT_EQ(message, "") << c.n;
    } else {
      EXPECT_NE(message.find(c.expected + std::to_string(run.nb_line_for_proc[0]) + " x " +
                             std::to_string(c.n) + " floats"),
                std::string::npos)
          << message;
      EXPECT_NE(message.find("available (MemAvailable and SwapFree)"), std::string::npos)
          << message;
    }
    int length = static_cast<int>(message.size()), longest = 0;
    MPI_Allreduce(&length, &longest, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    EXPECT_EQ(length, longest) << "the same message on every process";
    releaseRun(&run);
  }
}

} // namespace

int main(int argc, char **argv) {
  startMpiTests(argc, argv);
  int anyFailed = agreedVerdict(RUN_ALL_TESTS());
  if (worldRank() == 0) {
    const std::string remove = "rm -rf '" + folder() + "'";
    if (system(remove.c_str()) != 0) anyFailed = 1;
  }
  MPI_Finalize();
  return anyFailed;
}
