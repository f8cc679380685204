// message_log: a preloaded layer over MPI's profiling interface that writes
// down every exchange a process makes, so that a test can compare them with
// what the program is meant to send.
//
//   MPICG_MESSAGE_LOG=DIR, LD_PRELOAD=libmessage_log.so on the job's processes
//
// Each process keeps one line per call, in call order, and writes them to
// DIR/rank-R at MPI_Finalize: the point-to-point calls with count, type, peer
// and tag; the collectives that the driver uses with their counts (per
// process where they are vectors), type, operation and root. Any other
// communication call is written as its name alone, so that a new exchange
// shows in the log even where it is not described.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <mpi.h>

namespace {

// A function-local static is built at the first call, so a call made while other static objects
// are still being set up finds the string ready. The text grows over the whole run and leaves the
// process only in MPI_Finalize.
std::string &callLog() {
  static std::string text;
  return text;
}

// The wrappers below note their line before they pass the call on, so the log keeps the order in
// which calls were entered, not the order in which they finished. The newline is added here;
// callers pass the line without one.
void note(const std::string &line) { callLog() += line + "\n"; }

// A chain of comparisons, since MPI does not promise handles that a switch could take as case
// labels. A type outside these four, a derived one included, is still logged, as "other-type".
std::string typeName(MPI_Datatype type) {
  if (type == MPI_FLOAT) return "float";
  if (type == MPI_DOUBLE) return "double";
  if (type == MPI_INT) return "int";
  if (type == MPI_CHAR) return "char";
  return "other-type";
}

std::string opName(MPI_Op op) {
  if (op == MPI_SUM) return "sum";
  if (op == MPI_MAX) return "max";
  if (op == MPI_MIN) return "min";
  return "other-op";
}

// Reads one entry per process of comm, so the array must be at least that long. The entries are
// joined by commas without blanks, which keeps a vector one word of the line: counts 4, 3 and 3 on
// three processes give "4,3,3".
std::string list(const int *values, MPI_Comm comm) {
  int size = 0;
  PMPI_Comm_size(comm, &size);
  std::string text;
  for (int i = 0; i < size; ++i) {
    if (i > 0) text += ',';
    text += std::to_string(values[i]);
  }
  return text;
}

// The rank within the given communicator, the numbering in which a root argument is also stated;
// it may differ from the rank in MPI_COMM_WORLD.
int rankIn(MPI_Comm comm) {
  int rank = 0;
  PMPI_Comm_rank(comm, &rank);
  return rank;
}

} // namespace

extern "C" {

// Having the MPI name and C linkage, the preloaded function is found before the library's own, and
// the PMPI_ name then reaches the real call. Four floats to process 0 with tag 7 give "send 4
// float to 0 tag 7".
int MPI_Send(const void *buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
  note("send " + std::to_string(count) + " " + typeName(type) + " to " + std::to_string(dest) +
       " tag " + std::to_string(tag));
  return PMPI_Send(buf, count, type, dest, tag, comm);
}

int MPI_Recv(void *buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
             MPI_Status *status) {
  // The count is the room the receiver offers, which may be more than the message that arrives:
  // the line is written before anything is received.
  note("recv " + std::to_string(count) + " " + typeName(type) + " from " + std::to_string(source) +
       " tag " + std::to_string(tag));
  return PMPI_Recv(buf, count, type, source, tag, comm, status);
}

// The counts and offsets of the sending side mean something on the root only.
int MPI_Scatterv(const void *sendbuf, const int sendcounts[], const int displs[],
                 MPI_Datatype sendtype, void *recvbuf, int recvcount, MPI_Datatype recvtype,
                 int root, MPI_Comm comm) {
  std::string line = "scatterv root " + std::to_string(root) + " receives " +
                     std::to_string(recvcount) + " " + typeName(recvtype);
  // Other processes may pass null for the counts and offsets, so list() must not read them there.
  // The root's line is therefore longer than the others'.
  if (rankIn(comm) == root)
    line +=
        " sends " + list(sendcounts, comm) + " at " + list(displs, comm) + " " + typeName(sendtype);
  note(line);
  return PMPI_Scatterv(sendbuf, sendcounts, displs, sendtype, recvbuf, recvcount, recvtype, root,
                       comm);
}

int MPI_Allgatherv(const void *sendbuf, int sendcount, MPI_Datatype sendtype, void *recvbuf,
                   const int recvcounts[], const int displs[], MPI_Datatype recvtype,
                   MPI_Comm comm) {
  // Every process must pass the full counts and offsets here, so no root test is needed. With 4, 3
  // and 3 floats on three processes, the first logs "allgatherv sends 4 float receives 4,3,3 at
  // 0,4,7 float".
  note("allgatherv sends " + std::to_string(sendcount) + " " + typeName(sendtype) + " receives " +
       list(recvcounts, comm) + " at " + list(displs, comm) + " " + typeName(recvtype));
  return PMPI_Allgatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, comm);
}

int MPI_Allreduce(const void *sendbuf, void *recvbuf, int count, MPI_Datatype type, MPI_Op op,
                  MPI_Comm comm) {
  // One float summed gives "allreduce 1 float sum".
  note("allreduce " + std::to_string(count) + " " + typeName(type) + " " + opName(op));
  return PMPI_Allreduce(sendbuf, recvbuf, count, type, op, comm);
}

int MPI_Reduce(const void *sendbuf, void *recvbuf, int count, MPI_Datatype type, MPI_Op op,
               int root, MPI_Comm comm) {
  // The root closes the line, as in "reduce 1 double max to 0".
  note("reduce " + std::to_string(count) + " " + typeName(type) + " " + opName(op) + " to " +
       std::to_string(root));
  return PMPI_Reduce(sendbuf, recvbuf, count, type, op, root, comm);
}

// Exchanges the program does not make: their names alone.
int MPI_Bcast(void *buf, int count, MPI_Datatype type, int root, MPI_Comm comm) {
  // These names keep their MPI_ prefix, while the described calls start with a lower-case word, so
  // the two kinds are easy to tell apart in a log.
  note("MPI_Bcast");
  return PMPI_Bcast(buf, count, type, root, comm);
}

int MPI_Barrier(MPI_Comm comm) {
  note("MPI_Barrier");
  return PMPI_Barrier(comm);
}

int MPI_Gather(const void *sendbuf, int sendcount, MPI_Datatype sendtype, void *recvbuf,
               int recvcount, MPI_Datatype recvtype, int root, MPI_Comm comm) {
  note("MPI_Gather");
  return PMPI_Gather(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm);
}

int MPI_Gatherv(const void *sendbuf, int sendcount, MPI_Datatype sendtype, void *recvbuf,
                const int recvcounts[], const int displs[], MPI_Datatype recvtype, int root,
                MPI_Comm comm) {
  note("MPI_Gatherv");
  return PMPI_Gatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, root,
                      comm);
}

int MPI_Scatter(const void *sendbuf, int sendcount, MPI_Datatype sendtype, void *recvbuf,
                int recvcount, MPI_Datatype recvtype, int root, MPI_Comm comm) {
  note("MPI_Scatter");
  return PMPI_Scatter(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm);
}

int MPI_Allgather(const void *sendbuf, int sendcount, MPI_Datatype sendtype, void *recvbuf,
                  int recvcount, MPI_Datatype recvtype, MPI_Comm comm) {
  note("MPI_Allgather");
  return PMPI_Allgather(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm);
}

int MPI_Alltoall(const void *sendbuf, int sendcount, MPI_Datatype sendtype, void *recvbuf,
                 int recvcount, MPI_Datatype recvtype, MPI_Comm comm) {
  note("MPI_Alltoall");
  return PMPI_Alltoall(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm);
}

int MPI_Alltoallv(const void *sendbuf, const int sendcounts[], const int sdispls[],
                  MPI_Datatype sendtype, void *recvbuf, const int recvcounts[], const int rdispls[],
                  MPI_Datatype recvtype, MPI_Comm comm) {
  note("MPI_Alltoallv");
  return PMPI_Alltoallv(sendbuf, sendcounts, sdispls, sendtype, recvbuf, recvcounts, rdispls,
                        recvtype, comm);
}

int MPI_Reduce_scatter_block(const void *sendbuf, void *recvbuf, int recvcount, MPI_Datatype type,
                             MPI_Op op, MPI_Comm comm) {
  note("MPI_Reduce_scatter_block");
  return PMPI_Reduce_scatter_block(sendbuf, recvbuf, recvcount, type, op, comm);
}

int MPI_Scan(const void *sendbuf, void *recvbuf, int count, MPI_Datatype type, MPI_Op op,
             MPI_Comm comm) {
  note("MPI_Scan");
  return PMPI_Scan(sendbuf, recvbuf, count, type, op, comm);
}

int MPI_Sendrecv(const void *sendbuf, int sendcount, MPI_Datatype sendtype, int dest, int sendtag,
                 void *recvbuf, int recvcount, MPI_Datatype recvtype, int source, int recvtag,
                 MPI_Comm comm, MPI_Status *status) {
  // One line stands for both the send and the receive.
  note("MPI_Sendrecv");
  return PMPI_Sendrecv(sendbuf, sendcount, sendtype, dest, sendtag, recvbuf, recvcount, recvtype,
                       source, recvtag, comm, status);
}

int MPI_Ssend(const void *buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
  note("MPI_Ssend");
  return PMPI_Ssend(buf, count, type, dest, tag, comm);
}

int MPI_Isend(const void *buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm,
              MPI_Request *request) {
  // Marks the start of the send only. The calls that complete a request are not wrapped here, so
  // the log does not show when it ended.
  note("MPI_Isend");
  return PMPI_Isend(buf, count, type, dest, tag, comm, request);
}

int MPI_Irecv(void *buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
              MPI_Request *request) {
  // Logged where the receive is posted, which can be well before its message comes.
  note("MPI_Irecv");
  return PMPI_Irecv(buf, count, type, source, tag, comm, request);
}

int MPI_Iallreduce(const void *sendbuf, void *recvbuf, int count, MPI_Datatype type, MPI_Op op,
                   MPI_Comm comm, MPI_Request *request) {
  // As with the other nonblocking calls, the request goes back to the caller untouched, to be
  // completed there.
  note("MPI_Iallreduce");
  return PMPI_Iallreduce(sendbuf, recvbuf, count, type, op, comm, request);
}

int MPI_Iallgatherv(const void *sendbuf, int sendcount, MPI_Datatype sendtype, void *recvbuf,
                    const int recvcounts[], const int displs[], MPI_Datatype recvtype,
                    MPI_Comm comm, MPI_Request *request) {
  note("MPI_Iallgatherv");
  return PMPI_Iallgatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, comm,
                          request);
}

// The log out before MPI ends; a process that cannot write it fails, so
// that a missing log is not taken for a process that exchanged nothing.
int MPI_Finalize() {
  // Without the variable the lines are still collected, but no file is written.
  const char *dir = getenv("MPICG_MESSAGE_LOG");
  if (dir != nullptr) {
    // The rank must be asked for before PMPI_Finalize, after which MPI calls such as this one are
    // no longer allowed. The directory has to exist already, as fopen does not create it.
    const std::string path = std::string(dir) + "/rank-" + std::to_string(rankIn(MPI_COMM_WORLD));
    FILE *file = fopen(path.c_str(), "w");
    // The order matters: a null file never reaches fputs or fclose. The result of fclose counts
    // too, because buffered text may meet a full disk only then. A process that made no logged
    // call leaves an empty file.
    if (file == nullptr || fputs(callLog().c_str(), file) < 0 || fclose(file) != 0) {
      fprintf(stderr, "message_log: cannot write %s\n", path.c_str());
      // Aborting, rather than returning an error, ends the job with a failure even if the program
      // ignores what MPI_Finalize returns.
      PMPI_Abort(MPI_COMM_WORLD, 3);
    }
  }
  return PMPI_Finalize();
}

} // extern "C"
