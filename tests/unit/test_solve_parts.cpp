// mpicg-solve's parts that need no launcher: the rows each process draws,
// the command line, the files written whole, the report.

// First, alone: the command line's and the report's headers reach no MPI
// header.
#include "solve_options.h"
#include "solve_report.h"
#ifdef MPI_VERSION
#error "solve_options.h or solve_report.h includes an MPI header"
#endif

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drawn_system.h"
#include "main.h"
#include "output_file.h"
#include "output_names.h"
#include "signals.h"
#include "reference.h"
#include "same_bits.h"
#include "temporary_file.h"
#include "verdict.h"

namespace {

// ---------------------------------------------------------------- drawn rows

// mpicg's root: b, then the symmetric matrix, then rows 1 .. n-1 raised.
struct FullSystem {
  // Both pointers are owned by whoever receives the struct, which has no destructor: the test
  // releases them with freeMatrix and freeVector.
  Matrix *A;
  Vector *b;
};

// The reference the separately drawn blocks are compared with. The order of the calls is part of
// the result: b and the matrix take their values from one random sequence, so exchanging the two
// would shift the draws of both.
FullSystem drawAsTheRootDoes(int32_t n, uint32_t seed) {
  FullSystem s{allocateMatrix(n, n), allocateVector(n)};
  seedRandom(seed);
  initProbVector(s.b, 1);
  initProbMatrixSymetric_ref(s.A, 1);
  // Starts at 1, so A(0,0) keeps its drawn value. The addition is done in single precision because
  // the blocks are compared with it bit for bit, and a sum formed in double could round
  // differently.
  for (int32_t i = 1; i < n; ++i) s.A->c[i][i] = s.A->c[i][i] + (float)n;
  return s;
}

// Every process's rows and slice of b, drawn alone, are the root's bit for
// bit: partitions with one process, with processes that do not divide n,
// with more processes than rows (empty blocks), and blocks wider than the
// 64-row tiles on either side of the diagonal.
TEST(DrawnSystem, EveryBlockIsTheRootsRowsBitForBit) {
  struct Case {
    int32_t n;
    int32_t procs;
  };
  // With 5 rows on 7 processes some blocks are empty, 129 on 129 gives one row each, and 300 on 2
  // gives blocks of 150 rows, which span several tiles.
  const Case cases[] = {{1, 1},  {1, 3},   {2, 2},   {5, 7},   {10, 3},  {17, 4},   {64, 1},
                        {65, 2}, {130, 3}, {200, 7}, {300, 2}, {300, 7}, {129, 129}};
  for (const Case &c : cases) {
    for (const uint32_t seed : {1u, 1766000000u, 0xFFFFFFFFu}) {
      // Drawn once for each seed, then compared with the blocks of all the processes.
      const FullSystem full = drawAsTheRootDoes(c.n, seed);
      std::vector<int32_t> counts(c.procs), firsts(c.procs);
      computeRowPartition(c.n, c.procs, counts.data(), firsts.data());
      // Differences are counted and reported once for the whole case. An expectation for each
      // element would print up to 90000 lines for n = 300.
      int32_t mismatches = 0;
      for (int32_t p = 0; p < c.procs; ++p) {
        // A block has the process's own rows but all n columns, so its column index j is the
        // global one while its row index k is local.
        Matrix *block = allocateMatrix(counts[p], c.n);
        Vector *b = allocateVector(counts[p]);
        // Leaves the generator in a state unrelated to the seed under test, so a drawSystemRows
        // that relied on the caller's seeding would give different values.
        seedRandom(12345u); // whatever the generator held before
        drawSystemRows(block, b, c.n, firsts[p], seed);
        for (int32_t k = 0; k < counts[p]; ++k) {
          // Local row k of process p is row firsts[p] + k of the full system, for b here and for
          // the matrix below.
          mismatches += !sameBits(b->c[k], full.b->c[firsts[p] + k]);
          for (int32_t j = 0; j < c.n; ++j)
            mismatches += !sameBits(block->c[k][j], full.A->c[firsts[p] + k][j]);
        }
        freeMatrix(block);
        freeVector(b);
      }
      EXPECT_EQ(mismatches, 0) << "n " << c.n << " P " << c.procs << " seed " << seed;
      freeMatrix(full.A);
      freeVector(full.b);
    }
  }
}

// The index of A(i, j) in the sequence, against counting the draws: the
// discarded one, b, then row after row of the upper triangle.
TEST(DrawnSystem, DrawIndexCountsTheDrawsBefore) {
  const int32_t n = 9;
  // Index 0 is the discarded draw and 1 to 9 are b, so A(0,0) has index 10. The 45 elements of the
  // upper triangle then run up to 54.
  uint64_t count = 1 + uint64_t(n);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = i; j < n; ++j) ASSERT_EQ(drawIndexOfUpper(n, i, j), count++) << i << " " << j;
  // The last element of the largest system: (2^31-1)(2^31)/2 + 2^31 draws.
  const int32_t big = INT32_MAX;
  // The 1ull makes the addition unsigned 64-bit; big + 1 in int32_t would overflow. The product
  // stays below 2^62, so it fits before it is halved.
  EXPECT_EQ(drawIndexOfUpper(big, big - 1, big - 1),
            uint64_t(big) * uint64_t(big + 1ull) / 2 + uint64_t(big));
}

// ---------------------------------------------------------------- options

ParseOutcome parse(std::vector<std::string> words, SolveOptions *options) {
  // The parser gets a whole argv, program name first, so the tests can list just the options.
  words.insert(words.begin(), "mpicg-solve");
  // The pointers refer to the strings in words, so they are taken after the insertion, which may
  // move the strings, and are valid only as long as words is.
  std::vector<const char *> argv;
  for (const std::string &w : words) argv.push_back(w.c_str());
  return parseSolveOptions(int(argv.size()), argv.data(), options);
}

// One options object takes the command lines in turn, so each group of expectations belongs to the
// parse just above it; a new check has to go after the parse that sets its value.
TEST(SolveOptions, DefaultsAndEveryOptionRead) {
  SolveOptions o;
  ASSERT_EQ(parse({"--size", "16000"}, &o).status, PARSE_RUN);
  EXPECT_EQ(o.size, 16000);
  EXPECT_FALSE(o.seedGiven);
  EXPECT_EQ(o.tolerance, 0.0001);
  // A negative rtol stands for one that was not given, here and in the solver's settings. The
  // option itself cannot produce it, since --rtol refuses negative numbers.
  EXPECT_LT(o.rtol, 0.0);
  EXPECT_EQ(o.settings.max_iterations, 100);
  EXPECT_EQ(o.settings.dot, DOT_EXACT);
  EXPECT_EQ(o.settings.epsilon, EPSILON);
  EXPECT_EQ(o.settings.stop_norm2, -1.0);
  EXPECT_TRUE(o.settings.stop_on_breakdown);
  EXPECT_TRUE(o.settings.true_residual_verdict);
  EXPECT_LT(o.settings.rtol, 0.0);
  EXPECT_EQ(o.settings.stagnation_ratio, STAGNATION_RATIO);
  EXPECT_FALSE(o.settings.monitor || o.progress);
  EXPECT_TRUE(o.solutionPath.empty() && o.jsonPath.empty());
  EXPECT_EQ(o.preconditioner, "none"); // a drawn system stays mpicg's
  EXPECT_EQ(o.blockSize, 0);           // precond/'s defaults
  EXPECT_EQ(o.rank, 0);
  EXPECT_EQ(o.ridge, 0.0);
  ASSERT_EQ(parse({"--matrix", "A.npy"}, &o).status, PARSE_RUN);
  EXPECT_EQ(o.preconditioner, "jacobi"); // a user's system
  ASSERT_EQ(parse({"--matrix", "A.npy", "--preconditioner", "pivoted-cholesky", "--rank", "30",
                   "--ridge", "1e-4"},
                  &o)
                .status,
            PARSE_RUN);
  EXPECT_EQ(o.preconditioner, "pivoted-cholesky");
  EXPECT_EQ(o.rank, 30);
  EXPECT_EQ(o.ridge, 1e-4);
  ASSERT_EQ(
      parse({"--size", "9", "--preconditioner", "block-jacobi", "--block-size", "64"}, &o).status,
      PARSE_RUN);
  EXPECT_EQ(o.blockSize, 64);

  // Mixes the --size=N form with separate values and uses the ends of the ranges: INT32_MAX for
  // the size, 2^32 - 1 for the seed, 0 for the tolerance and 1 for the iterations. One more for
  // the size or the seed is refused in the next test.
  ASSERT_EQ(parse({"--size=2147483647", "--seed", "4294967295", "--tolerance", "0", "--rtol",
                   "1e-6", "--max-iterations", "1", "--dot", "blocked", "--monitor", "--progress",
                   "--solution", "x.npy", "--json", "-"},
                  &o)
                .status,
            PARSE_RUN);
  EXPECT_EQ(o.size, INT32_MAX);
  EXPECT_TRUE(o.seedGiven);
  EXPECT_EQ(o.seed, 4294967295u);
  EXPECT_EQ(o.tolerance, 0.0);
  // epsilon is the tolerance in single precision, so it is compared with a float.
  EXPECT_EQ(o.settings.epsilon, 0.0f);
  EXPECT_EQ(o.rtol, 1e-6);
  EXPECT_EQ(o.settings.rtol, 1e-6);
  EXPECT_EQ(o.settings.max_iterations, 1);
  EXPECT_EQ(o.settings.dot, DOT_BLOCKED);
  EXPECT_TRUE(o.settings.monitor && o.progress);
  EXPECT_EQ(o.solutionPath, "x.npy");
  // "-" is kept as given for --json, whereas --solution refuses it.
  EXPECT_EQ(o.jsonPath, "-");

  // --rtol alone: the absolute tolerance does not stop the solve early.
  ASSERT_EQ(parse({"--size", "3", "--rtol", "0.5"}, &o).status, PARSE_RUN);
  EXPECT_EQ(o.tolerance, 0.0);
  EXPECT_EQ(o.settings.epsilon, 0.0f);
  // With both options present the given tolerance stands; it is set to 0 only when --rtol comes
  // alone.
  ASSERT_EQ(parse({"--size", "3", "--rtol", "0.5", "--tolerance", "2"}, &o).status, PARSE_RUN);
  EXPECT_EQ(o.tolerance, 2.0);
  EXPECT_EQ(o.settings.epsilon, 2.0f);
  EXPECT_EQ(o.settings.stop_norm2, -1.0); // --rtol's needs |b|
  ASSERT_EQ(parse({"--size", "3", "--dot", "exact"}, &o).status, PARSE_RUN);
  EXPECT_EQ(o.settings.dot, DOT_EXACT);
}

// Each bad command line: a usage error (status 2) and one line that names
// what is wrong.
TEST(SolveOptions, BadCommandLinesNameTheirFault) {
  struct Case {
    std::vector<std::string> words;
    const char *named; // must appear in the message
  };
  // The numbers sit just past a limit or carry trailing text. 2147483648 is INT32_MAX + 1,
  // 4294967296 is 2^32, 1e39 is a valid double above the largest float, about 3.4e38, and 1e400 is
  // above the largest double. "12abc", "0x10" and "1e3" would pass as 12, 0 and 1 if the parser
  // stopped at the first character that is not a digit.
  const Case cases[] = {
      {{}, "--size"},
      {{"--size"}, "--size"},
      {{"--size", "0"}, "--size"},
      {{"--size", "-3"}, "--size"},
      {{"--size", "2147483648"}, "--size"},
      {{"--size", "99999999999999999999999"}, "--size"},
      {{"--size", "12abc"}, "--size"},
      {{"--size", "0x10"}, "--size"},
      {{"--size", "1e3"}, "--size"},
      {{"--size", ""}, "--size"},
      {{"--size", "4", "--size", "5"}, "--size"},
      {{"--size", "4", "--seed", "-1"}, "--seed"},
      {{"--size", "4", "--seed", "4294967296"}, "--seed"},
      {{"--size", "4", "--seed", "abc"}, "--seed"},
      {{"--size", "4", "--tolerance", "-1e-3"}, "--tolerance"},
      {{"--size", "4", "--tolerance", "nan"}, "--tolerance"},
      {{"--size", "4", "--tolerance", "inf"}, "--tolerance"},
      {{"--size", "4", "--tolerance", "1e39"}, "--tolerance"}, // beyond a float
      {{"--size", "4", "--tolerance", "0.1x"}, "--tolerance"},
      {{"--size", "4", "--rtol", "-0.5"}, "--rtol"},
      {{"--size", "4", "--rtol", "1e400"}, "--rtol"},
      {{"--size", "4", "--max-iterations", "0"}, "--max-iterations"},
      {{"--size", "4", "--max-iterations", "-2"}, "--max-iterations"},
      {{"--size", "4", "--dot", "Exact"}, "--dot"},
      {{"--size", "4", "--dot", ""}, "--dot"},
      {{"--size", "4", "--dot", "Blocked"}, "--dot"},
      {{"--size", "4", "--bogus"}, "--bogus"},
      {{"--size", "4", "extra"}, "extra"},
      {{"--size", "4", "--solution"}, "--solution"},
      {{"--size", "4", "--solution", ""}, "--solution"},
      {{"--size", "4", "--solution", "-"}, "--solution"},
      {{"--size", "4", "--json", ""}, "--json"},
      {{"--size", "4", "--monitor=3"}, "monitor"},
      {{"--size", "4", "--storage", "upper"}, "--storage"},
      {{"--size", "4", "--storage", "triangle", "--precision", "double"}, "--precision double"},
      {{"--size", "4", "--storage", "triangle", "--precision", "mixed"}, "--precision mixed"},
      {{"--size", "4", "--storage", "triangle", "--preconditioner", "pivoted-cholesky"},
       "pivoted-cholesky"},
  };
  for (const Case &c : cases) {
    SolveOptions o;
    const ParseOutcome outcome = parse(c.words, &o);
    // The command line is put together again only to label a failure.
    std::string line;
    for (const std::string &w : c.words) line += w + " ";
    EXPECT_EQ(outcome.status, PARSE_USAGE_ERROR) << line;
    EXPECT_NE(outcome.text.find(c.named), std::string::npos) << line << ": " << outcome.text;
    EXPECT_EQ(outcome.text.find('\n'), std::string::npos) << line << ": " << outcome.text;
    // rfind with position 0 can match only at the start of the text, so this checks the prefix,
    // not merely that it occurs somewhere.
    EXPECT_EQ(outcome.text.rfind("mpicg-solve: ", 0), 0u) << outcome.text;
  }
}

// --matrix in place of --size, with --rhs and --no-symmetry-check; what
// belongs to one kind of system is refused with the other.
TEST(SolveOptions, TheUsersSystemInPlaceOfTheDrawnOne) {
  SolveOptions o;
  ASSERT_EQ(parse({"--matrix", "A.npy"}, &o).status, PARSE_RUN);
  EXPECT_EQ(o.matrixPath, "A.npy");
  EXPECT_TRUE(o.rhsPath.empty());
  EXPECT_FALSE(o.noSymmetryCheck);
  ASSERT_EQ(
      parse({"--matrix", "A.mtx", "--rhs", "b.npy", "--no-symmetry-check", "--solution", "x.mtx"},
            &o)
          .status,
      PARSE_RUN);
  EXPECT_EQ(o.rhsPath, "b.npy");
  EXPECT_TRUE(o.noSymmetryCheck);
  EXPECT_EQ(o.solutionPath, "x.mtx");

  struct Case {
    std::vector<std::string> words;
    const char *named;
  };
  // An option that belongs to the other kind of system is refused, not ignored: a seed with a
  // matrix file, or a right-hand side or --no-symmetry-check with a drawn system. --rhs alone
  // still leaves the choice of system open.
  const Case cases[] = {
      {{"--matrix", "A.npy", "--size", "4"}, "either --size N"},
      {{"--matrix", ""}, "--matrix: the file name is empty"},
      {{"--matrix", "A.npy", "--rhs", ""}, "--rhs: the file name is empty"},
      {{"--matrix", "A.npy", "--seed", "3"}, "--seed draws a system"},
      {{"--size", "4", "--rhs", "b.npy"}, "--rhs goes with --matrix"},
      {{"--size", "4", "--no-symmetry-check"}, "--no-symmetry-check goes with --matrix"},
      {{"--rhs", "b.npy"}, "either --size N"},
  };
  for (const Case &c : cases) {
    const ParseOutcome outcome = parse(c.words, &o);
    // The label reads the first two words, so a case added to this table needs at least two.
    EXPECT_EQ(outcome.status, PARSE_USAGE_ERROR) << c.words[0] << " " << c.words[1];
    EXPECT_NE(outcome.text.find(c.named), std::string::npos) << outcome.text;
  }
}

TEST(SolveOptions, HelpAndVersionGoToStandardOutputWithStatusZero) {
  SolveOptions o;
  for (const char *flag : {"--help", "-h"}) {
    const ParseOutcome help = parse({flag}, &o);
    EXPECT_EQ(help.status, PARSE_ANSWERED);
    // The help text must mention these options; the list is a selection and leaves out others the
    // parser takes, such as --matrix and --preconditioner.
    for (const char *option : {"--size", "--seed", "--tolerance", "--rtol", "--max-iterations",
                               "--dot", "--monitor", "--progress", "--solution", "--json"})
      EXPECT_NE(help.text.find(option), std::string::npos) << option;
  }
  // Asked for among other options, even bad ones, help wins.
  EXPECT_EQ(parse({"--size", "0", "--help"}, &o).status, PARSE_ANSWERED);
  const ParseOutcome version = parse({"--version"}, &o);
  EXPECT_EQ(version.status, PARSE_ANSWERED);
  // The answer is compared whole, with its newline, because it is printed as it stands.
  EXPECT_EQ(version.text, solveVersionText() + "\n");
  EXPECT_EQ(version.text.rfind("mpicg-solve ", 0), 0u);
}

// ---------------------------------------------------------------- files

std::string readFile(const std::string &path) {
  // Binary mode and the unformatted iterators keep NULs, spaces and newlines, so the result can be
  // compared byte for byte. A file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a folder holds, but . and ..
std::vector<std::string> folderEntries(const std::string &folder) {
  std::vector<std::string> names;
  // -A lists names that begin with a dot as well, so a leftover hidden temporary would be seen. ls
  // sorts its output, which lets the tests compare with a list in fixed order. The quotes do not
  // cover a folder name that itself contains a quote.
  const std::string command = "ls -A '" + folder + "'";
  FILE *ls = popen(command.c_str(), "r");
  char line[4096];
  while (ls != nullptr && std::fgets(line, sizeof line, ls) != nullptr) {
    std::string name(line);
    // fgets keeps the newline, which is not part of the name.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  if (ls != nullptr) pclose(ls);
  return names;
}

// Gives each test a new folder of its own and removes it afterwards, so a listing of the folder
// shows what that test and the code under it left there, and nothing else.
class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to the literal, because mkdtemp writes the chosen name over the X's.
    char pattern[] = "/tmp/mpicg-solve-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }
  std::string folder;
};

TEST_F(OutputFiles, WholeFileReplacesTheOldOneAndLeavesNoTemporary) {
  const std::string path = folder + "/x.npy";
  std::string error;
  // The first contents are the longer ones, so a writer that overwrote in place without truncating
  // would leave a tail behind the new bytes.
  ASSERT_TRUE(writeWholeFile(path, "old contents, longer than the new", &error)) << error;
  // The count of 9 keeps the NUL in the middle, which shows that the data are written by size and
  // not up to the first NUL.
  const std::string bytes("new\0bytes", 9);
  ASSERT_TRUE(writeWholeFile(path, bytes, &error)) << error;
  EXPECT_EQ(readFile(path), bytes);
  EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"x.npy"});
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  // With a mask of 022 this expects 0644. A file made by mkstemp has 0600 and would need its
  // permissions widened before it is put in place.
  EXPECT_EQ(status.st_mode & 0777, 0666u & ~mask) << "the permissions of a new file";
  // A name without a folder is in the current one.
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(folder.c_str()), 0);
  // The result is held back until the old directory is restored: a failed ASSERT returns from the
  // test at once and would leave the later tests in a folder that is about to be deleted.
  const bool plain = writeWholeFile("plain.json", "{}", &error);
  ASSERT_EQ(chdir(here), 0);
  ASSERT_TRUE(plain) << error;
  EXPECT_EQ(readFile(folder + "/plain.json"), "{}");
}

TEST_F(OutputFiles, UnwritablePlacesAreNamedAndLeaveNothing) {
  std::string error;
  const std::string missing = folder + "/no/such/folder/x.npy";
  EXPECT_FALSE(checkOutputFile(missing, &error));
  EXPECT_NE(error.find(missing), std::string::npos) << error;
  error.clear();
  EXPECT_FALSE(writeWholeFile(missing, "data", &error));
  EXPECT_NE(error.find(missing), std::string::npos) << error;
  // A folder under the name is not replaced.
  error.clear();
  EXPECT_FALSE(checkOutputFile(folder, &error));
  EXPECT_NE(error.find(folder), std::string::npos) << error;
  ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0755), 0);
  // The folder is empty, so nothing inside it protects it: the refusal must come from its being a
  // folder. The listings below show it still there, still empty and with no temporary beside it.
  EXPECT_FALSE(writeWholeFile(folder + "/sub", "data", &error));
  EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"sub"});
  EXPECT_TRUE(folderEntries(folder + "/sub").empty());
  // Nor is a device: the temporary would be made beside it and renamed over it.
  for (const char *device : {"/dev/null", "/dev/full"}) {
    error.clear();
    EXPECT_FALSE(checkOutputFile(device, &error)) << device;
    EXPECT_NE(error.find(device), std::string::npos) << error;
    // The write is tried as well as the check, since each must refuse a device by itself.
    EXPECT_FALSE(writeWholeFile(device, "data", &error)) << device;
  }
}

// The temporary has no name while it is written, so that a process that
// ends on the way (here by SIGKILL, which no handler sees) leaves nothing;
// placed, it replaces the earlier file under its name.
TEST_F(OutputFiles, ATemporaryHasNoNameUntilItIsPlaced) {
  const std::string path = folder + "/x.npy";
  std::string error;
  ASSERT_TRUE(writeWholeFile(path, "an earlier run's solution", &error)) << error;
  // The child stands for a run that is killed halfway. It must leave through the signal or _exit,
  // never by returning, or a second copy of the test program would carry on.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TemporaryFile file;
    // An exit status of 1 tells the parent that the setup failed; the WIFSIGNALED check then fails
    // instead of taking the exit for the kill.
    if (openTemporary(path, &file) != 0 || write(file.fd, "partial", 7) != 7) _exit(1);
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"x.npy"});
  // The partial bytes went to the temporary alone, so the earlier file is still whole.
  EXPECT_EQ(readFile(path), "an earlier run's solution");

  TemporaryFile file;
  ASSERT_EQ(openTemporary(path, &file), 0);
  // Holds only where the file system under the test folder supports O_TMPFILE.
  EXPECT_TRUE(file.unnamed) << "O_TMPFILE on " << folder;
  ASSERT_EQ(write(file.fd, "the new one", 11), 11);
  // The new bytes are already written at this point, yet the folder still lists just the earlier
  // file.
  EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"x.npy"});
  ASSERT_EQ(placeTemporary(path, &file), 0);
  EXPECT_EQ(readFile(path), "the new one");
  EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"x.npy"});
}

// SIGINT, SIGTERM and SIGHUP remove the temporary whose name was recorded
// and end the process with 128 + the signal's number, saying so in one line.
TEST_F(OutputFiles, AStopSignalRemovesTheRecordedTemporary) {
  struct Case {
    int signal;
    const char *line;
  };
  const Case cases[] = {{SIGINT, "mpicg-solve: stopped by SIGINT\n"},
                        {SIGTERM, "mpicg-solve: stopped by SIGTERM\n"},
                        {SIGHUP, "mpicg-solve: stopped by SIGHUP\n"}};
  // The name is made up here and handed to the signal code directly, so the test does not depend
  // on how a temporary gets its name.
  const std::string temporary = folder + "/.x.npy.AbCdEf";
  for (const Case &c : cases) {
    std::string error;
    ASSERT_TRUE(writeWholeFile(temporary, "complete, but not yet renamed", &error)) << error;
    // The pipe carries the child's standard error back, so that the line it prints can be compared
    // exactly.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(pipeEnds[1], STDERR_FILENO);
      // The handlers have to be in place and the name recorded before the signal is raised; with
      // the default action the child would die at once and the file would stay.
      installStopSignals();
      recordTemporaryName(temporary.c_str());
      raise(c.signal);
      // An exit with 0 would show that the handler had returned, and the check of the status below
      // would fail.
      _exit(0); // not reached
    }
    // The parent closes its copy of the write end before reading. Otherwise the pipe would still
    // have a writer after the child's exit and the loop would wait forever for the end of input.
    close(pipeEnds[1]);
    std::string said;
    char bytes[256];
    // One read may return a part of the line, so the pieces are gathered until read gives 0, when
    // the child has gone, or an error.
    for (ssize_t got; (got = read(pipeEnds[0], bytes, sizeof bytes)) > 0;)
      said.append(bytes, static_cast<size_t>(got));
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Ordinary exits, not deaths by signal: 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.signal) << c.line << status;
    EXPECT_EQ(said, c.line);
    EXPECT_TRUE(folderEntries(folder).empty()) << c.line;
  }
}

// An earlier run's file stays as it is until the new one replaces it: a
// run that fails before its output is written leaves the last good result.
TEST_F(OutputFiles, CheckingLeavesAnEarlierFileAsItIs) {
  const std::string path = folder + "/result.json";
  std::string error;
  ASSERT_TRUE(checkOutputFile(path, &error)) << error; // nothing there: fine
  ASSERT_TRUE(writeWholeFile(path, "from an earlier run", &error));
  ASSERT_TRUE(checkOutputFile(path, &error)) << error;
  // A check that opened the file for writing with truncation would have emptied it here.
  EXPECT_EQ(readFile(path), "from an earlier run");
  EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"result.json"});
}

// The outputs against the inputs and each other, and against what their
// folders take: before anything is read, and touching nothing.
TEST_F(OutputFiles, OutputNamesAreCheckedBeforeAnythingIsTouched) {
  std::string error;
  const std::string A = folder + "/A.npy", b = folder + "/b.npy";
  ASSERT_TRUE(writeWholeFile(A, "the user's matrix", &error));
  ASSERT_TRUE(writeWholeFile(b, "the user's b", &error));
  // The hard link and the linked folder give A.npy further names that share no text with the
  // first, so comparing the paths as strings cannot find the clash.
  ASSERT_EQ(link(A.c_str(), (folder + "/hard.npy").c_str()), 0);
  ASSERT_EQ(symlink(folder.c_str(), (folder + "/link").c_str()), 0);
  // 250 bytes are within the limit of 255 for the name itself, but a temporary of the form
  // .x.npy.AbCdEf is 8 bytes longer, 258, and is not. 256 is too long already.
  const std::string longName(250, 'x'), tooLong(256, 'x');
  struct Case {
    std::string solution, json, matrix, rhs;
    int status;
    std::string message; // a part of it; "" for none
  };
  // Status 2 marks names that clash with an input or with each other, status 1 a place that cannot
  // take the file. out.npy does not exist under either of its names, so that clash has to be found
  // without a file to look at. The line break in a folder's name must come out as \x0a to keep the
  // message on one line.
  const Case cases[] = {
      {A, "", A, "", 2,
       "--solution '" + A + "' names the file given to --matrix '" + A +
           "': an output must not replace an input"},
      {"", folder + "/./b.npy", A, b, 2,
       "--json '" + folder + "/./b.npy' names the file given to --rhs"},
      {folder + "/hard.npy", "", A, "", 2, "names the file given to --matrix"},
      {folder + "/link/A.npy", "", A, "", 2, "names the file given to --matrix"},
      {folder + "/out.npy", folder + "/link/out.npy", A, "", 2,
       "--json '" + folder + "/link/out.npy' names the same file as --solution '" + folder +
           "/out.npy': give each output a name of its own"},
      {folder + "/x.npy", folder + "/x.json", A, b, 0, ""},
      {folder + "/x.npy", "-", "", "", 0, ""},
      {folder + "/" + longName, "", A, "", 1,
       "a name of 250 bytes: the temporary it is written under first"},
      {folder + "/" + tooLong, "", A, "", 1, "a name of 256 bytes, longer than the 255"},
      {folder + "/x.npy", folder + "/no/r.json", "", "", 1,
       "cannot write '" + folder + "/no/r.json': No such file or directory"},
      {folder + "/no\nline/x.npy", "", "", "", 1,
       "cannot write '" + folder + "/no\\x0aline/x.npy'"},
      {folder + "/", "", "", "", 1, "Is a directory"},
  };
  for (const Case &c : cases) {
    SolveOptions options{};
    options.solutionPath = c.solution;
    options.jsonPath = c.json;
    options.matrixPath = c.matrix;
    options.rhsPath = c.rhs;
    const NamesVerdict verdict = outputNamesVerdict(options);
    EXPECT_EQ(verdict.status, c.status) << c.solution << " " << c.json << ": " << verdict.message;
    // find gives 0 for an empty string, so for the accepted cases this passes whatever the message
    // is, and the status above decides.
    EXPECT_NE(verdict.message.find(c.message), std::string::npos)
        << "message \"" << verdict.message << "\", expected \"" << c.message << '"';
    EXPECT_EQ(verdict.message.find('\n'), std::string::npos) << verdict.message;
    // Read again after each case, so that a verdict that damaged an input is caught at the case
    // that did it.
    EXPECT_EQ(readFile(A), "the user's matrix");
    EXPECT_EQ(readFile(b), "the user's b");
  }
  // The outer parentheses keep the commas of the list from being taken as separate macro
  // arguments. No output named in the table may appear here.
  EXPECT_EQ(folderEntries(folder),
            (std::vector<std::string>{"A.npy", "b.npy", "hard.npy", "link"}));
}

TEST(StandardOutput, AFailedWriteIsReported) {
  const int saved = dup(STDOUT_FILENO);
  // Writes to /dev/full fail with "no space left on device", which gives a failing standard output
  // without filling a disk.
  FILE *full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  dup2(fileno(full), STDOUT_FILENO);
  std::string error;
  // The result is only stored here, because a failure reported now would itself go to the full
  // device. Standard output is put back first and the expectations follow.
  const bool ok = writeStandardOutput("some text\n", &error);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::fclose(full);
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("standard output"), std::string::npos) << error;
}

// ---------------------------------------------------------------- report

SolveResults someResults() {
  // Fields not set below are zero, rhsNorm among them, so a test that looks at the relative
  // residual has to set it first.
  SolveResults r{};
  r.n = 10;
  r.processes = 3;
  r.seed = 42;
  r.tolerance = 0.0001;
  // Negative, as for a run without --rtol; the report must give it as null rather than as -1.
  r.rtol = -1.0;
  r.maxIterations = 100;
  r.dot = DOT_BLOCKED;
  r.iterations = 4;
  r.reason = STOP_TOLERANCE;
  r.residualNorm2 = 7.5e-7;
  r.trueResidual = 1e-3;
  r.peakRssMax = 3;
  r.peakRssRoot = 2;
  r.mpiImplementation = "MPICH";
  r.kernels = "plain";
  return r;
}

TEST(SolveReport, JsonCarriesTheRunAndItsVerdict) {
  // Parsing the report also checks that it is valid JSON: the parser throws on anything else and
  // the test fails.
  const nlohmann::json done = nlohmann::json::parse(solveResultsJson(someResults()));
  EXPECT_EQ(done["n"], 10);
  EXPECT_EQ(done["iterations"], 4);
  EXPECT_EQ(done["converged"], true);
  EXPECT_EQ(done["reason"], "tolerance");
  EXPECT_EQ(done["memory"]["peak_rss_bytes"], 3);
  EXPECT_EQ(done["memory"]["root_peak_rss_bytes"], 2);
  EXPECT_TRUE(done["rtol"].is_null());
  struct Verdict {
    StopReason reason;
    const char *name;
  };
  for (const Verdict v : {Verdict{STOP_CAP, "iteration_cap"}, Verdict{STOP_BREAKDOWN, "breakdown"},
                          Verdict{STOP_STAGNATION, "stagnation"}}) {
    // A fresh copy for each reason, so that only the reason and the residual differ from the
    // converged run.
    SolveResults r = someResults();
    r.reason = v.reason;
    r.residualNorm2 = std::nan(""); // JSON has no NaN: null
    const nlohmann::json failed = nlohmann::json::parse(solveResultsJson(r));
    EXPECT_EQ(failed["converged"], false);
    EXPECT_EQ(failed["reason"], v.name);
    EXPECT_TRUE(failed["residual_norm2"].is_null());
    EXPECT_NE(solveResultsText(r).find("not converged"), std::string::npos);
  }
}

// Both residuals, the relative one, the replacements and a breakdown's p.Ap
// in the JSON object; the lines for people name what p.Ap was and, at a
// stagnation, the relative residual reached.
TEST(SolveReport, TheVerdictsFigures) {
  SolveResults r = someResults();
  r.rhsNorm = 4.0;
  r.replacements = 2;
  nlohmann::json json = nlohmann::json::parse(solveResultsJson(r));
  // residualNorm2 holds the square, so the report gives its root, about 8.66e-4. The relative
  // figure comes from the true residual instead: 1e-3 / 4 = 2.5e-4, which the stagnation text
  // prints as 2.500e-04.
  EXPECT_DOUBLE_EQ(json["recursive_residual"].get<double>(), std::sqrt(7.5e-7));
  EXPECT_DOUBLE_EQ(json["relative_residual"].get<double>(), 1e-3 / 4.0);
  EXPECT_EQ(json["replacements"], 2);
  // The reason is still the tolerance here, so there is no breakdown to name.
  EXPECT_TRUE(json["breakdown"].is_null());
  EXPECT_NE(solveResultsText(r).find("2 replacements of the residual by the true one"),
            std::string::npos);

  r.reason = STOP_STAGNATION;
  EXPECT_NE(solveResultsText(r).find("stagnation: a true relative residual of 2.500e-04 is as far "
                                     "as single precision reaches on this system"),
            std::string::npos)
      << solveResultsText(r);

  r.reason = STOP_BREAKDOWN;
  for (const char *kind : {"negative", "zero", "infinite", "not_a_number"}) {
    r.breakdown = kind;
    json = nlohmann::json::parse(solveResultsJson(r));
    EXPECT_EQ(json["breakdown"], kind);
    // The JSON object keeps the identifier with underscores, while the text for people spells that
    // one kind out; the other three read the same in both.
    const std::string words = std::string(kind) == "not_a_number" ? "not a number" : kind;
    EXPECT_NE(solveResultsText(r).find("breakdown (p.Ap " + words), std::string::npos) << kind;
  }

  r.rhsNorm = 0.0; // b = 0: no relative residual
  EXPECT_TRUE(nlohmann::json::parse(solveResultsJson(r))["relative_residual"].is_null());
}

} // namespace
