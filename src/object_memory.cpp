// object_memory: aligned element arrays and the huge-page advice on them.
#include "object_memory.h"

#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

#include "console.h"
#include "mathObject.h"

static constexpr std::size_t CACHE_LINE = 64;
static constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;
static constexpr std::size_t HUGE_ARRAY_BYTES = std::size_t(4) << 20;
// A matrix whose rows together hold this much is asked to be backed by huge
// pages as a whole (its rows are smaller allocations lying side by side). On
// the development machine a streaming read of 16000 rows of 16000 floats ran
// at about 18 GB/s, against 16 GB/s on 4 KiB pages.
static constexpr std::size_t HUGE_MATRIX_BYTES = std::size_t(64) << 20;

// Linux 6.1's synchronous collapse into huge pages; older C library headers
// do not name it, and older kernels refuse it (harmlessly).
#ifdef MADV_COLLAPSE
static constexpr int ADVICE_COLLAPSE = MADV_COLLAPSE;
#else
static constexpr int ADVICE_COLLAPSE = 25;
#endif

bool tryAllocateElementBytes(std::size_t bytes, void **array) {
  *array = nullptr;
  if (bytes == 0) return true;
  if (bytes >= HUGE_ARRAY_BYTES) {
    const std::size_t padded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    if (posix_memalign(array, HUGE_PAGE, padded) != 0) return false;
    madvise(*array, padded, MADV_HUGEPAGE); // advice only: 4 KiB pages still work
    return true;
  }
  return posix_memalign(array, CACHE_LINE, bytes) == 0;
}

void *allocateElementBytes(std::size_t bytes) {
  void *array = nullptr;
  if (!tryAllocateElementBytes(bytes, &array)) failWith(STATUS_ALLOCATION);
  return array;
}

// The allocator has already written its bookkeeping next to each row, so the
// pages under the rows are partly present and would stay 4 KiB pages: mark
// the page span of every row (it merges into few mappings) and collapse what
// is present into huge pages now.
template <class T>
static void adviseRows(T *const *rows, int32_t height, int32_t width) {
  const std::size_t row_bytes = std::size_t(width) * sizeof(T);
  if (row_bytes == 0 || row_bytes >= HUGE_ARRAY_BYTES) return; // none, or done per row
  if (row_bytes * std::size_t(height) < HUGE_MATRIX_BYTES) return;
  const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
  for (int32_t i = 0; i < height; ++i) {
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(rows[i]) / page * page;
    const std::uintptr_t end =
        (reinterpret_cast<std::uintptr_t>(rows[i]) + row_bytes + page - 1) / page * page;
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
  }
  std::uintptr_t collapsed_end = 0; // rows lie in increasing addresses as a rule
  for (int32_t i = 0; i < height; ++i) {
    const std::uintptr_t row = reinterpret_cast<std::uintptr_t>(rows[i]);
    std::uintptr_t begin = row / HUGE_PAGE * HUGE_PAGE;
    const std::uintptr_t end = (row + row_bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    if (begin < collapsed_end && collapsed_end <= end) begin = collapsed_end;
    if (begin < end) madvise(reinterpret_cast<void *>(begin), end - begin, ADVICE_COLLAPSE);
    collapsed_end = end;
  }
}

void adviseHugeRows(float *const *rows, int32_t height, int32_t width) {
  adviseRows(rows, height, width);
}

void adviseHugeRows(double *const *rows, int32_t height, int32_t width) {
  adviseRows(rows, height, width);
}
