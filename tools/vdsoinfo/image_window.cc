/*
 * Keeps a sorted list of the byte ranges of an image that may be read, answers whether a span lies
 * wholly inside one of them, and finds this process's vDSO in the kernel's list of mappings.
 */
#include "tools/vdsoinfo/image_window.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace zarnet {
namespace vdsoinfo {

void ImageWindow::AddReadable(uint64_t offset, uint64_t size) {
  if (size == 0) return;
  // A range that would wrap is clamped to end at UINT64_MAX.
  Range added{offset, offset + size < offset ? UINT64_MAX : offset + size};
  std::vector<Range> merged;
  merged.reserve(ranges_.size() + 1);
  for (const Range& range : ranges_) {
    // Strict comparisons let touching ranges merge: [0, 0x1000) and [0x1000, 0x2000) become [0,
    // 0x2000).
    if (range.end < added.begin || added.end < range.begin) {
      merged.push_back(range);
    } else {
      added.begin = std::min(added.begin, range.begin);
      added.end = std::max(added.end, range.end);
    }
  }
  merged.push_back(added);
  std::sort(merged.begin(), merged.end(),
            [](const Range& a, const Range& b) { return a.begin < b.begin; });
  ranges_ = std::move(merged);
}

bool ImageWindow::IsReadable(uint64_t offset, uint64_t size) const {
  if (offset + size < offset) return false;
  const uint64_t end = offset + size;
  for (const Range& range : ranges_) {
    // Ranges neither overlap nor touch, so at most one holds `offset`, and a span running past its
    // end meets a gap.
    if (range.begin <= offset && offset < range.end) return end <= range.end;
  }
  return false;
}

bool FindVdsoMapping(uintptr_t* start, size_t* size) {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof(line), maps) != nullptr) {
    if (std::strstr(line, "[vdso]") == nullptr) continue;
    uintptr_t begin = 0;
    uintptr_t end = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR, &begin, &end) == 2 &&
        begin < end) {
      *start = begin;
      *size = end - begin;
      found = true;
    }
  }
  std::fclose(maps);
  return found;
}

}  // namespace vdsoinfo
}  // namespace zarnet
