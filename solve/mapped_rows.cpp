// mapped_rows: the span of a process's rows, the mapping, the SIGBUS guard.
#include "mapped_rows.h"

#include <csignal>
#include <cstring>
#include <ctime>

#include <sys/mman.h>
#include <unistd.h>

// ---------------------------------------------------------------- the guard
// A mapped file that another program cuts short turns every later read of a
// page past its new end into SIGBUS, wherever the solve happens to be. No
// call can prevent that for a shared file, so the process ends then with
// one line naming the file and status 1, and the job with it. The line is
// made before the mapping and written as it is (every process that meets
// the cut writes it). The signal comes from a load of A's rows, which only
// this program's own loops make, never an MPI or allocator call: MPI_Abort
// then interrupts no MPI state, and it alone ends the job with status 1
// (a process that merely exits leaves the launcher to kill the others,
// and its status then depends on which went first). The MPI library adds
// its own line about the abort.
static char busMessage[1024];
static size_t busMessageLength = 0;

static void endOnBusError(int) {
  const ssize_t written = write(STDERR_FILENO, busMessage, busMessageLength);
  static_cast<void>(written); // nothing more can be done about standard error here
  // The launcher forwards standard error from a pipe and drops what it has
  // not forwarded yet when the abort tears the job down: under load the
  // line was lost in 2 of 30 runs. A pause lets it go out first.
  const timespec pause = {0, 200 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  MPI_Abort(MPI_COMM_WORLD, 1);
  _exit(1);
}

// The line for the file, and the handler.
static bool guardAgainstCuts(const InputFile &file) {
  const std::string line = "mpicg-solve: '" + file.path + "' changed while it was being read\n";
  if (line.size() > sizeof busMessage) return false;
  memcpy(busMessage, line.data(), line.size());
  busMessageLength = line.size();
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = endOnBusError;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGBUS, &action, nullptr) == 0;
}

// ---------------------------------------------------------------- mapping
bool rowsCanBeMapped(const InputFile &matrix) {
  return matrix.format == INPUT_NPY && matrix.npy.dtype == NPY_FLOAT32 && matrix.rows >= 2 &&
         matrix.npy.dataOffset % 4 == 0;
}

// Bytes begin .. end of the file that hold this process's rows, and the page
// boundary at or before begin; false when the process has no rows.
struct RowSpan {
  uint64_t start, begin, end;
};

static bool rowSpan(const InputFile &matrix, const Run &run, RowSpan *span) {
  const uint64_t n = static_cast<uint64_t>(run.sizeMatrix);
  const uint64_t m = static_cast<uint64_t>(run.nb_line_proc_in_use);
  const uint64_t first = static_cast<uint64_t>(run.first_line_for_proc[run.rank]);
  const long page = sysconf(_SC_PAGESIZE);
  if (m == 0 || page <= 0) return false;
  span->begin = matrix.npy.dataOffset + 4 * first * n;
  span->end = span->begin + 4 * m * n;
  span->start = span->begin / static_cast<uint64_t>(page) * static_cast<uint64_t>(page);
  return true;
}

// A block of row references only, for a mapping that did not come about,
// takes rows of its own; false when they cannot be had.
static bool takeOwnRows(Run *run) {
  if (!run->A_borrows_rows) return true;
  Matrix *rows = tryAllocateMatrix(run->A->height, run->A->width);
  if (rows == nullptr) return false;
  for (int32_t i = 0; i < rows->height; ++i) run->A->c[i] = rows->c[i];
  freeBorrowingMatrix(rows); // the record and references; A holds the rows now
  run->A_borrows_rows = false;
  return true;
}

static bool mapRowSpan(const InputFile &matrix, Run *run, const RowSpan &span,
                       MappedRows *mapping) {
  const uint64_t n = static_cast<uint64_t>(run->sizeMatrix);
  const uint64_t m = static_cast<uint64_t>(run->nb_line_proc_in_use);
  if (!guardAgainstCuts(matrix)) return false;
  void *mapped = mmap(nullptr, static_cast<size_t>(span.end - span.start), PROT_READ,
                      MAP_PRIVATE | MAP_POPULATE, matrix.fd, static_cast<off_t>(span.start));
  if (mapped == MAP_FAILED) return false;
  if (!run->A_borrows_rows) giveBackRows(run->A);
  run->A_borrows_rows = true;
  const char *rows = static_cast<const char *>(mapped) + (span.begin - span.start);
  for (uint64_t i = 0; i < m; ++i)
    run->A->c[i] = reinterpret_cast<float *>(const_cast<char *>(rows + 4 * i * n));
  mapping->address = mapped;
  mapping->bytes = static_cast<size_t>(span.end - span.start);
  return true;
}

bool mapRows(const InputFile &matrix, Run *run, MappedRows *mapping, bool *rowsLacking) {
  RowSpan span{};
  const bool mapped = rowSpan(matrix, *run, &span) && mapRowSpan(matrix, run, span, mapping);
  *rowsLacking = !mapped && !takeOwnRows(run);
  return mapped;
}

void unmapRows(MappedRows *mapping) {
  if (mapping->address != nullptr) munmap(mapping->address, mapping->bytes);
  mapping->address = nullptr;
  mapping->bytes = 0;
}
