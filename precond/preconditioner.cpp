// preconditioner: the names, the block partition, and set-up and application
// handed to each kind.
#include "preconditioner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "precond_parts.h"

// Turns settings and a process's rows into a ready preconditioner, then applies, describes,
// measures and frees it. The float and double entry points only wrap their arguments and meet in
// one template per operation, so a change made there reaches both element types. Set-up empties
// the object, judges the arguments, agrees the verdict over the processes, checks the row layout
// and only then calls the chosen kind's own set-up. The kind stored there later steers application
// and description. Set-up has to come before application on the same object, and a refused set-up
// leaves it empty with kind none.
PreconditionerSettings defaultPreconditionerSettings(PreconditionerKind kind) {
  return PreconditionerSettings{kind, DEFAULT_BLOCK_SIZE, DEFAULT_PRECONDITIONER_RANK, 0.0};
}

const char *preconditionerName(PreconditionerKind kind) {
  switch (kind) {
    case PRECONDITIONER_NONE:
      return "none";
    case PRECONDITIONER_JACOBI:
      return "jacobi";
    case PRECONDITIONER_BLOCK_JACOBI:
      return "block-jacobi";
    case PRECONDITIONER_PIVOTED_CHOLESKY:
      return "pivoted-cholesky";
  }
  return "unknown";
}

// Compares against preconditionerName's own strings, so the two directions cannot drift apart. The
// match is exact and case-sensitive, and *kind is left untouched when nothing matches.
bool preconditionerFromName(const char *name, PreconditionerKind *kind) {
  for (PreconditionerKind k : {PRECONDITIONER_NONE, PRECONDITIONER_JACOBI,
                               PRECONDITIONER_BLOCK_JACOBI, PRECONDITIONER_PIVOTED_CHOLESKY}) {
    if (std::strcmp(name, preconditionerName(k)) == 0) {
      *kind = k;
      return true;
    }
  }
  return false;
}

// Example: n = 10, block_size = 4, nbProc = 2 gives 3 blocks, 1 per process and 1 over. Process 0
// takes 2 blocks, rows 0 to 7; process 1 takes the last, rows 8 and 9. nbProc must be at least 1,
// as it divides.
void computeBlockRowPartition(int32_t n, int32_t nbProc, int32_t block_size, int32_t *counts,
                              int32_t *firsts) {
  // 64-bit throughout: n + B - 1 and next_block * B can pass the int32 range before they are cut
  // back to n.
  const int64_t B = block_size < 1 ? 1 : block_size;
  const int64_t blocks = (n + B - 1) / B;
  const int64_t per_process = blocks / nbProc;
  const int64_t remainder = blocks - per_process * nbProc;
  int64_t next_block = 0;
  for (int32_t q = 0; q < nbProc; ++q) {
    const int64_t taken = per_process + (q < remainder ? 1 : 0);
    // Cutting at n shortens the last block and gives processes past the blocks first = n and count
    // 0. With 4 processes in the example above, process 3 starts at min(12, 10) = 10 and ends
    // there too.
    const int64_t first = std::min<int64_t>(next_block * B, n);
    const int64_t end = std::min<int64_t>((next_block + taken) * B, n);
    firsts[q] = (int32_t)first;
    counts[q] = (int32_t)(end - first);
    next_block += taken;
  }
}

// "" when the settings can be used on a system of n rows, else why not.
static std::string checkSettings(const PreconditionerSettings &s) {
  const std::string name = std::string(preconditionerName(s.kind)) + " preconditioner: ";
  switch (s.kind) {
    case PRECONDITIONER_NONE:
    case PRECONDITIONER_JACOBI:
      return "";
    case PRECONDITIONER_BLOCK_JACOBI:
      if (s.block_size < 1)
        return name + "the block size must be at least 1 (given " + std::to_string(s.block_size) +
               ")";
      return "";
    case PRECONDITIONER_PIVOTED_CHOLESKY:
      if (s.rank < 1)
        return name + "the rank must be at least 1 (given " + std::to_string(s.rank) + ")";
      // Zero and negative ridges pass on purpose: they ask for the ridge to be chosen at set-up.
      if (!std::isfinite(s.ridge))
        return name + "the ridge must be a finite number (given " + formatValue(s.ridge) + ")";
      return "";
  }
  return "unknown preconditioner kind " + std::to_string((int)s.kind);
}

// Collective: up to the agreed verdict no path returns early, because a process leaving alone
// would keep the others waiting in agreedFault.
template <class T>
static std::string setUpKind(PreconditionerOf<T> *pc, const PreconditionerSettings &settings,
                             const BlockRowsOf<T> &source, int32_t first_row, int32_t rows,
                             int32_t n, MPI_Comm comm) {
  pc->settings = settings;
  pc->kind = settings.kind;
  pc->n = n;
  pc->first_row = first_row;
  pc->rows = rows;
  // Every process judges its own arguments; the verdict is agreed.
  std::string fault = checkSettings(settings);
  // -1 lies below every global row, so a settings fault wins over a width fault found on another
  // process; INT64_MAX marks a process with nothing to report.
  int64_t fault_row = fault.empty() ? INT64_MAX : -1;
  if (fault.empty() && source.block != nullptr && source.block->width != n) {
    fault = std::string(preconditionerName(settings.kind)) + " preconditioner: a block of " +
            std::to_string(source.block->width) + " columns for a system of " + std::to_string(n) +
            " rows";
    fault_row = first_row;
  }
  if (fault.empty() && source.block == nullptr &&
      settings.kind == PRECONDITIONER_PIVOTED_CHOLESKY) {
    fault =
        "pivoted-cholesky preconditioner: it reads A's rows whole, and only the part of each "
        "row from its diagonal on is held";
    fault_row = -1;
  }
  fault = agreedFault(fault_row, fault, comm);
  if (!fault.empty()) return fault;
  // Gathered for none and Jacobi too, although they do not use it, so that a bad partition is
  // refused whatever the kind. The fault text is already the same on every process and needs no
  // second agreement.
  RowLayout layout;
  fault = gatherRowLayout(&layout, first_row, rows, n, comm);
  if (!fault.empty())
    return std::string(preconditionerName(settings.kind)) + " preconditioner: " + fault;
  switch (settings.kind) {
    case PRECONDITIONER_NONE:
      return "";
    case PRECONDITIONER_JACOBI: {
      if (source.block != nullptr) return setUpJacobi(pc, source.block, comm);
      // upper[i] starts at the diagonal, so element 0 is a_ii. With rows = 0 the loop never reads
      // upper, which may then be null.
      std::vector<T> diagonal((size_t)rows);
      for (int32_t i = 0; i < rows; ++i) diagonal[(size_t)i] = source.upper[i][0];
      return setUpJacobiFromDiagonal(pc, diagonal.data(), comm);
    }
    case PRECONDITIONER_BLOCK_JACOBI:
      return setUpBlockJacobi(pc, source, layout, comm);
    case PRECONDITIONER_PIVOTED_CHOLESKY:
      return setUpPivotedCholesky(pc, source.block, layout, comm);
  }
  return "";
}

// Assigning a fresh value drops every vector and zeroes rows, so applying the result copies
// nothing.
template <class T>
static void releaseOf(PreconditionerOf<T> *pc) {
  *pc = PreconditionerOf<T>{};
  pc->settings = defaultPreconditionerSettings(PRECONDITIONER_NONE);
  pc->kind = PRECONDITIONER_NONE;
}

// The object is emptied before settings is read, so settings must not refer to pc->settings. A
// refusal empties it again, discarding whatever a kind had partly built; *error is written only
// then.
template <class T>
static bool setUpOf(PreconditionerOf<T> *pc, const PreconditionerSettings &settings,
                    const BlockRowsOf<T> &source, int32_t first_row, int32_t rows, int32_t n,
                    MPI_Comm comm, std::string *error) {
  releaseOf(pc);
  std::string fault;
  // Running out of memory may strike one process alone, in the middle of a collective, where no
  // verdict can be agreed any more; hence failWith instead of a returned fault.
  try {
    fault = setUpKind(pc, settings, source, first_row, rows, n, comm);
  } catch (const std::bad_alloc &) {
    failWith(STATUS_ALLOCATION);
  }
  if (fault.empty()) return true;
  releaseOf(pc);
  *error = fault;
  return false;
}

// block is dereferenced for its height whatever the kind, so it must not be null even on a process
// without rows.
bool setUpPreconditioner(Preconditioner *pc, const PreconditionerSettings &settings,
                         const Matrix *block, int32_t first_row, int32_t n, MPI_Comm comm,
                         std::string *error) {
  return setUpOf(pc, settings, BlockRowsOf<float>{block, nullptr}, first_row, block->height, n,
                 comm, error);
}

bool setUpPreconditioner(PreconditionerD *pc, const PreconditionerSettings &settings,
                         const MatrixD *block, int32_t first_row, int32_t n, MPI_Comm comm,
                         std::string *error) {
  return setUpOf(pc, settings, BlockRowsOf<double>{block, nullptr}, first_row, block->height, n,
                 comm, error);
}

// The row count is an argument here because the bare row pointers carry none.
bool setUpPreconditionerOnUpperRows(Preconditioner *pc, const PreconditionerSettings &settings,
                                    const float *const *upper, int32_t first_row, int32_t rows,
                                    int32_t n, MPI_Comm comm, std::string *error) {
  return setUpOf(pc, settings, BlockRowsOf<float>{nullptr, upper}, first_row, rows, n, comm, error);
}

bool setUpPreconditionerOnUpperRows(PreconditionerD *pc, const PreconditionerSettings &settings,
                                    const double *const *upper, int32_t first_row, int32_t rows,
                                    int32_t n, MPI_Comm comm, std::string *error) {
  return setUpOf(pc, settings, BlockRowsOf<double>{nullptr, upper}, first_row, rows, n, comm,
                 error);
}

// The size check is local and comes before any message. Longer vectors are accepted.
template <class T>
static void applyOf(VectorOf<T> *z, const VectorOf<T> *r, const PreconditionerOf<T> *pc,
                    MPI_Comm comm) {
  if (z->size < pc->rows || r->size < pc->rows) failWith(STATUS_DIMENSION);
  try {
    switch (pc->kind) {
      case PRECONDITIONER_NONE:
        for (int32_t i = 0; i < pc->rows; ++i) z->c[i] = r->c[i];
        return;
      case PRECONDITIONER_JACOBI:
        applyJacobi(z->c, r->c, pc);
        return;
      case PRECONDITIONER_BLOCK_JACOBI:
        applyBlockJacobi(z->c, r->c, pc, comm);
        return;
      case PRECONDITIONER_PIVOTED_CHOLESKY:
        applyPivotedCholesky(z->c, r->c, pc, comm);
        return;
    }
  } catch (const std::bad_alloc &) {
    failWith(STATUS_ALLOCATION);
  }
}

void applyPreconditioner(Vector *z, const Vector *r, const Preconditioner *pc, MPI_Comm comm) {
  applyOf(z, r, pc, comm);
}

void applyPreconditioner(VectorD *z, const VectorD *r, const PreconditionerD *pc, MPI_Comm comm) {
  applyOf(z, r, pc, comm);
}

template <class T>
static std::string describe(const PreconditionerOf<T> *pc) {
  char text[160];
  switch (pc->kind) {
    case PRECONDITIONER_BLOCK_JACOBI:
      std::snprintf(text, sizeof text, "block-jacobi (blocks of %d rows)", pc->settings.block_size);
      return text;
    case PRECONDITIONER_PIVOTED_CHOLESKY:
      // The number is the ridge in use, while the word comes from the ridge asked for:
      // settings.ridge = 0 prints the value found at set-up followed by "chosen".
      std::snprintf(text, sizeof text, "pivoted-cholesky (rank %d of %d, ridge %.6g %s)",
                    pc->rank_used, pc->settings.rank, pc->ridge,
                    pc->settings.ridge > 0.0 ? "given" : "chosen");
      return text;
    case PRECONDITIONER_NONE:
    case PRECONDITIONER_JACOBI:
      break;
  }
  return preconditionerName(pc->kind);
}

std::string preconditionerDescription(const Preconditioner *pc) { return describe(pc); }
std::string preconditionerDescription(const PreconditionerD *pc) { return describe(pc); }

template <class T>
static size_t bytesOf(const PreconditionerOf<T> *pc) {
  // Capacity, not size, since that is what the vectors really occupy. No switch on the kind is
  // needed: vectors belonging to other kinds are empty and add 0. A packed factor of 128 rows has
  // 128 * 129 / 2 = 8256 doubles, at least 66048 bytes.
  size_t bytes = pc->diagonal.capacity() * sizeof(T);
  for (const FactoredBlock &fb : pc->blocks)
    bytes += fb.factor.capacity() * sizeof(double) +
             (fb.peer_ranks.capacity() + fb.peer_offsets.capacity() + fb.peer_counts.capacity()) *
                 sizeof(int32_t);
  bytes += pc->pivots.capacity() * sizeof(int32_t) + pc->columns.capacity() * sizeof(T) +
           pc->s_factor.capacity() * sizeof(double);
  return bytes;
}

size_t preconditionerBytes(const Preconditioner *pc) { return bytesOf(pc); }
size_t preconditionerBytes(const PreconditionerD *pc) { return bytesOf(pc); }

void releasePreconditioner(Preconditioner *pc) { releaseOf(pc); }
void releasePreconditioner(PreconditionerD *pc) { releaseOf(pc); }
