// agreement: the verdict of all processes, and the same file seen by all.
#include "agreement.h"

#include <climits>

// Turns what each process found into one answer shared by all, so that they go on along the same
// path. agree finds the lowest key and its rank by reduction, a clean process entering LONG_MAX,
// and that rank then broadcasts its message. sameFileEverywhere needs no broadcast, as its message
// is built alike everywhere.
bool agree(bool ok, const std::string &message, int64_t key, MPI_Comm comm, std::string *error) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  struct {
    long key;
    int rank;
  } mine = {ok ? LONG_MAX : static_cast<long>(key), rank}, first = {0, 0};
  MPI_Allreduce(&mine, &first, 1, MPI_LONG_INT, MPI_MINLOC, comm);
  if (first.key == LONG_MAX) return true;
  int length = rank == first.rank ? static_cast<int>(message.size()) : 0;
  MPI_Bcast(&length, 1, MPI_INT, first.rank, comm);
  std::string agreed = rank == first.rank ? message : std::string(static_cast<size_t>(length), ' ');
  MPI_Bcast(agreed.data(), length, MPI_CHAR, first.rank, comm);
  return refuse(error, agreed);
}

bool sameFileEverywhere(const InputFile &file, MPI_Comm comm, std::string *error) {
  const int64_t seen[3] = {file.rows, file.columns, static_cast<int64_t>(file.size)};
  int64_t low[3], high[3];
  // Equal minimum and maximum mean equal values everywhere: rows of 100, 100 and 120 give 100 and
  // 120, a mismatch.
  MPI_Allreduce(seen, low, 3, MPI_INT64_T, MPI_MIN, comm);
  MPI_Allreduce(seen, high, 3, MPI_INT64_T, MPI_MAX, comm);
  for (int i = 0; i < 3; ++i)
    if (low[i] != high[i])
      return refuse(error,
                    named(file, "not the same file on every process (its size or shape differs)"));
  return true;
}
