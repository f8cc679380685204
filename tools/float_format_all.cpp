// float_format_all [THREADS]: formatFloat against snprintf("%f") for every
// one of the 2^32 float bit patterns. Takes minutes (snprintf costs about
// 0.3 to 1 us a value), so it is not part of the unit tests.
// Prints the mismatch count and the first few mismatches; exits 0 when there
// are none.
#include "mathObject.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

static constexpr uint64_t PATTERNS = uint64_t(1) << 32;
static constexpr uint64_t CHUNK = uint64_t(1) << 22;
static constexpr int REPORTED = 10;

struct Tally {
  std::atomic<uint64_t> next_chunk{0};
  std::atomic<uint64_t> mismatches{0};
  std::mutex report_lock;
  int reported = 0;
};

static void checkChunks(Tally *tally) {
  char expected[128];
  char got[FLOAT_TEXT_MAX];
  for (;;) {
    const uint64_t first = tally->next_chunk.fetch_add(CHUNK);
    if (first >= PATTERNS) return;
    for (uint64_t b = first; b < first + CHUNK; ++b) {
      const uint32_t bits = uint32_t(b);
      float value;
      std::memcpy(&value, &bits, sizeof value);
      const int n = std::snprintf(expected, sizeof expected, "%f", double(value));
      const std::size_t m = formatFloat(got, value);
      if (std::size_t(n) == m && std::memcmp(expected, got, m) == 0) continue;
      tally->mismatches.fetch_add(1);
      std::lock_guard<std::mutex> hold(tally->report_lock);
      if (tally->reported++ < REPORTED)
        std::printf("mismatch at 0x%08x: printf \"%s\", formatFloat \"%.*s\"\n", bits, expected,
                    int(m), got);
    }
  }
}

int main(int argc, char **argv) {
  unsigned threads = argc > 1 ? unsigned(std::atoi(argv[1])) : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  Tally tally;
  std::vector<std::thread> workers;
  for (unsigned k = 0; k < threads; ++k) workers.emplace_back(checkChunks, &tally);
  for (std::thread &worker : workers) worker.join();
  const uint64_t mismatches = tally.mismatches.load();
  std::printf("%llu float bit patterns checked on %u threads: %llu mismatches\n",
              static_cast<unsigned long long>(PATTERNS), threads,
              static_cast<unsigned long long>(mismatches));
  return mismatches == 0 ? 0 : 1;
}
