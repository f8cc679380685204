// duplicate_entries: two passes over the entries a process owns.
#include "duplicate_entries.h"

#include <algorithm>
#include <climits>

// Finds repeated entries with bitmaps first and line numbers second. startDuplicateEntries must
// come first; noteEntry then marks every arrival, and noteCopy, fed the same entries again, looks
// only at places marked as repeated.
static bool bitSet(const std::vector<uint64_t> &bits, uint64_t place) {
  return (bits[place / 64] >> (place % 64)) & 1;
}

static void setBit(std::vector<uint64_t> *bits, uint64_t place) {
  (*bits)[place / 64] |= static_cast<uint64_t>(1) << (place % 64);
}

void startDuplicateEntries(DuplicateEntries *entries, uint64_t places) {
  entries->given.assign((places + 63) / 64, 0);
  entries->repeated.clear();
  entries->lowestLine.clear();
  entries->secondCopyLine = INT64_MAX;
  entries->secondCopyPlace = 0;
}

void noteEntry(DuplicateEntries *entries, uint64_t place) {
  if (!bitSet(entries->given, place)) {
    setBit(&entries->given, place);
    return;
  }
  // Allocated at the first repeat, so that being non-empty is itself the answer anyRepeated gives.
  if (entries->repeated.empty()) entries->repeated.assign(entries->given.size(), 0);
  setBit(&entries->repeated, place);
}

bool anyRepeated(const DuplicateEntries &entries) { return !entries.repeated.empty(); }

void noteCopy(DuplicateEntries *entries, uint64_t place, int64_t line) {
  if (entries->repeated.empty() || !bitSet(entries->repeated, place)) return;
  if (line >= entries->secondCopyLine) return; // it can be neither
  const auto found = entries->lowestLine.find(place);
  if (found == entries->lowestLine.end()) {
    entries->lowestLine.emplace(place, line);
    return;
  }
  const int64_t second = std::max(found->second, line);
  if (second < entries->secondCopyLine) {
    entries->secondCopyLine = second;
    entries->secondCopyPlace = place;
  }
  found->second = std::min(found->second, line);
}
