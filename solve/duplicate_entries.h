// duplicate_entries: a coordinate entry given more than once, named at its
// second copy in the file's order whatever the process count. MPI-free.
//
// The processes parse their byte ranges round by round, so the copies of an
// entry reach its owner in an order of rounds, not of lines: the copy that
// arrives second may come first in the file. So the owner only marks the
// places given more than once in a first pass (one bit for each place of
// its block, besides the bit of the places given at all), and, when any
// process found one, the rounds run a second time: the owner then keeps,
// for each such place, the lowest line it has seen, and the second copy in
// file order is the least of max(lowest line before, this line) over the
// copies as they arrive (any two copies' larger line is at least the second
// lowest, and the second lowest meets the lowest, or the lowest meets it).
// Lines past the least found so far are not kept.
#ifndef MPICG_DUPLICATE_ENTRIES_H
#define MPICG_DUPLICATE_ENTRIES_H

#include <cstdint>
#include <unordered_map>
#include <vector>

struct DuplicateEntries {
  std::vector<uint64_t> given;    // a bit for each place of the block: given at least once
  std::vector<uint64_t> repeated; // given more than once (empty until a place is)
  std::unordered_map<uint64_t, int64_t> lowestLine; // second pass, the repeated places
  int64_t secondCopyLine; // the earliest second copy in the file; INT64_MAX: none
  uint64_t secondCopyPlace;
};

void startDuplicateEntries(DuplicateEntries *entries, uint64_t places);
// First pass: the place of an entry that arrived.
void noteEntry(DuplicateEntries *entries, uint64_t place);
bool anyRepeated(const DuplicateEntries &entries);
// Second pass: the place and line of an entry that arrived.
void noteCopy(DuplicateEntries *entries, uint64_t place, int64_t line);

#endif
