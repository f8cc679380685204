// agreed_fault: the lowest (key, rank) of the processes that found a fault, by
// one MPI_MINLOC reduction; that process then broadcasts the kind and the
// message.
#include "agreed_fault.h"

#include <climits>

Fault agreeFault(const Fault &mine, int64_t key, MPI_Comm comm) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  struct {
    long key;
    int rank;
  } own = {faulty(mine) ? static_cast<long>(key) : LONG_MAX, rank}, first = {0, 0};
  // A fault at key LONG_MAX still wins over none: it is placed just below.
  if (faulty(mine) && own.key == LONG_MAX) own.key = LONG_MAX - 1;
  MPI_Allreduce(&own, &first, 1, MPI_LONG_INT, MPI_MINLOC, comm);
  if (first.key == LONG_MAX) return {FAULT_NONE, ""};
  int header[2] = {static_cast<int>(mine.kind), static_cast<int>(mine.message.size())};
  MPI_Bcast(header, 2, MPI_INT, first.rank, comm);
  Fault agreed = {
      static_cast<FaultKind>(header[0]),
      rank == first.rank ? mine.message : std::string(static_cast<size_t>(header[1]), ' ')};
  MPI_Bcast(agreed.message.data(), header[1], MPI_CHAR, first.rank, comm);
  return agreed;
}
