// One verdict per test in a test program run under mpiexec. Every rank runs
// every test; rank 0 alone prints, the other ranks keep their failure texts,
// and each test's TearDown brings them to rank 0, which reports them as its
// own failures. The exit status is the same on every rank: failed if any
// rank failed.
#ifndef MPICG_TESTS_MPI_VERDICT_H
#define MPICG_TESTS_MPI_VERDICT_H

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mpi.h>

inline int worldRank() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

inline int worldSize() {
  int size = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return size;
}

// On ranks other than 0 the failures are kept here instead of printed.
inline std::string rankFailures;

// GoogleTest hands its results only to a listener of its own type.
class FailureCollector : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult &result) override {
    if (!result.failed()) return;
    rankFailures += std::string(result.file_name() ? result.file_name() : "?") + ":" +
                    std::to_string(result.line_number()) + ": " + result.message() + "\n";
  }
};

// A collective: every rank calls it at the end of every test.
inline void gatherRankFailures() {
  const int size = worldSize();
  int length = int(rankFailures.size());
  std::vector<int> lengths(static_cast<std::size_t>(size)), offsets(lengths.size());
  MPI_Gather(&length, 1, MPI_INT, lengths.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
  int total = 0;
  for (int i = 0; i < size; ++i) {
    offsets[std::size_t(i)] = total;
    total += lengths[std::size_t(i)];
  }
  std::vector<char> texts(std::size_t(total) + 1);
  MPI_Gatherv(rankFailures.data(), length, MPI_CHAR, texts.data(), lengths.data(), offsets.data(),
              MPI_CHAR, 0, MPI_COMM_WORLD);
  rankFailures.clear();
  if (worldRank() != 0) return;
  for (int i = 1; i < size; ++i)
    if (lengths[std::size_t(i)] > 0)
      ADD_FAILURE() << "on rank " << i << ":\n"
                    << std::string(texts.data() + offsets[std::size_t(i)],
                                   std::size_t(lengths[std::size_t(i)]));
}

// MPI and GoogleTest started, the printer on rank 0 only.
inline void startMpiTests(int &argc, char **&argv) {
  MPI_Init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (worldRank() != 0) {
    ::testing::TestEventListeners &listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new FailureCollector);
  }
}

// RUN_ALL_TESTS's result on this rank in, the verdict of all ranks out.
inline int agreedVerdict(int runResult) {
  const int failed = runResult != 0;
  int anyFailed = 0;
  MPI_Allreduce(&failed, &anyFailed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  return anyFailed;
}

#endif
