// precond_exchange: the row layout, the agreed verdict and the exact sums
// that the preconditioners' set-up and application share.
#include <algorithm>
#include <climits>
#include <cstdio>

#include "precond_parts.h"

// Gives the preconditioners a common view of who holds which rows, one error text shared by all
// processes, and exact sums over them. The layout is gathered first and ownerOfRow then answers
// from it without communication. The gathering, the verdict and the sums are collective, so every
// process of comm must call them in the same order. The layout check needs no agreement step: each
// process tests the same gathered pairs and, given the same n, reaches the same text.
std::string gatherRowLayout(RowLayout *layout, int32_t first_row, int32_t rows, int32_t n,
                            MPI_Comm comm) {
  int rank = 0;
  int size = 0;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);
  layout->rank = rank;
  layout->nbProc = size;
  const int32_t mine[2] = {first_row, rows};
  std::vector<int32_t> all((size_t)size * 2);
  MPI_Allgather(mine, 2, MPI_INT32_T, all.data(), 2, MPI_INT32_T, comm);
  layout->firsts.resize((size_t)size);
  layout->counts.resize((size_t)size);
  int64_t next = 0; // the row the next rank must start at
  std::string fault;
  for (int32_t q = 0; q < size; ++q) {
    const int32_t first = all[2 * (size_t)q];
    const int32_t count = all[2 * (size_t)q + 1];
    layout->firsts[(size_t)q] = first;
    layout->counts[(size_t)q] = count;
    // Later ranks are still recorded after a fault, but only the first fault is described.
    if (!fault.empty()) continue;
    // A rank without rows must also start at the row due. The sum is taken in 64 bits so that it
    // cannot overflow before the comparison with n.
    if (count < 0 || first != next || (int64_t)first + count > n) {
      fault = "the processes' rows do not cover rows 0 to " + std::to_string(n - 1) +
              " in rank order: rank " + std::to_string(q) + " holds " + std::to_string(count) +
              " rows from row " + std::to_string(first) + ", where row " + std::to_string(next) +
              " was due";
    }
    next = (int64_t)first + count;
  }
  if (fault.empty() && next != n)
    fault = "the processes' rows end at row " + std::to_string(next - 1) + " of " +
            std::to_string(n) + " rows";
  return fault;
}

int32_t ownerOfRow(const RowLayout &layout, int32_t row) {
  // The last rank whose first row is at or before `row` and which holds rows.
  int32_t owner = 0;
  // An empty rank can share its first row with the next one, hence the count test: with firsts 0,
  // 4, 4 and counts 4, 0, 3, row 4 belongs to rank 2.
  for (int32_t q = 0; q < layout.nbProc; ++q)
    if (layout.counts[(size_t)q] > 0 && layout.firsts[(size_t)q] <= row) owner = q;
  return owner;
}

// INT64_MAX as row means no fault here. The lowest faulty row wins, and the lowest rank among
// those reporting it supplies the text.
std::string agreedFault(int64_t row, const std::string &text, MPI_Comm comm) {
  int64_t lowest = INT64_MAX;
  MPI_Allreduce(&row, &lowest, 1, MPI_INT64_T, MPI_MIN, comm);
  if (lowest == INT64_MAX) return "";
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  int mine = row == lowest ? rank : INT_MAX;
  int teller = INT_MAX;
  MPI_Allreduce(&mine, &teller, 1, MPI_INT, MPI_MIN, comm);
  int length = rank == teller ? (int)text.size() : 0;
  // The length goes first so that the other processes can size their buffers before the text
  // arrives.
  MPI_Bcast(&length, 1, MPI_INT, teller, comm);
  std::string agreed = rank == teller ? text : std::string((size_t)length, ' ');
  MPI_Bcast(agreed.data(), length, MPI_CHAR, teller, comm);
  return agreed;
}

// One reduction, in pieces of at most INT_MAX words, of accumulators of
// WORDS int64 words each.
template <size_t WORDS, class Accumulator>
static void sumOverProcesses(Accumulator *acc, size_t count, MPI_Comm comm) {
  static_assert(sizeof(Accumulator) == WORDS * sizeof(int64_t));
  const size_t words = count * WORDS;
  int64_t *data = reinterpret_cast<int64_t *>(acc);
  for (size_t done = 0; done < words;) {
    // Rounded down to whole accumulators, so no piece ends inside one and the count still fits
    // MPI's int.
    const size_t piece = std::min(words - done, (size_t)INT_MAX / WORDS * WORDS);
    MPI_Allreduce(MPI_IN_PLACE, data + done, (int)piece, MPI_INT64_T, MPI_SUM, comm);
    done += piece;
  }
  // Adding word by word carries nothing between words, so each accumulator is normalised once its
  // sum is complete.
  for (size_t a = 0; a < count; ++a) exact_acc_normalise(&acc[a]);
}

void sumAccumulatorsOverProcesses(ExactAccumulator *acc, size_t count, MPI_Comm comm) {
  sumOverProcesses<EXACT_ACCUMULATOR_WORDS>(acc, count, comm);
}

void sumAccumulatorsOverProcesses(ExactAccumulatorD *acc, size_t count, MPI_Comm comm) {
  sumOverProcesses<EXACT_D_ACCUMULATOR_WORDS>(acc, count, comm);
}

std::string formatValue(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}
