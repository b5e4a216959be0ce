// A window onto an ELF image in this process's memory: where it lies and
// which parts of it can be read. The vDSO and a file mapped by ElfFile both
// give one, so one validator serves both.
#ifndef ZARNET_TOOLS_VDSOINFO_IMAGE_WINDOW_H_
#define ZARNET_TOOLS_VDSOINFO_IMAGE_WINDOW_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarnet {
namespace vdsoinfo {

class ImageWindow {
 public:
  ImageWindow() = default;
  explicit ImageWindow(const unsigned char* base) : base_(base) {}

  const unsigned char* base() const { return base_; }

  // Marks [offset, offset + size) from the base as readable. Ranges may be
  // added in any order; touching or overlapping ranges merge.
  void AddReadable(uint64_t offset, uint64_t size);

  // True when every byte of [offset, offset + size) lies in readable memory;
  // a range that wraps around is never readable. Size 0 counts as readable
  // when `offset` itself is inside the window.
  bool IsReadable(uint64_t offset, uint64_t size) const;

 private:
  struct Range {
    uint64_t begin;
    uint64_t end;
  };
  const unsigned char* base_ = nullptr;
  std::vector<Range> ranges_;  // Sorted, disjoint, not touching.
};

// The [vdso] mapping of this process as /proc/self/maps lists it, with its
// start address in `*start` and its length in `*size`. False when the
// process has none (or the file cannot be read).
bool FindVdsoMapping(uintptr_t* start, size_t* size);

}  // namespace vdsoinfo
}  // namespace zarnet

#endif  // ZARNET_TOOLS_VDSOINFO_IMAGE_WINDOW_H_
