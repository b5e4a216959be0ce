/*
 * Grows an anonymous mapping by doubling, starting at 64 KiB, so a first request for 100 KiB maps
 * 128 KiB.
 */
#include "debugging/internal/symbol_index/scratch.h"

#include <sys/mman.h>

namespace zarnet {
namespace debugging_internal {
namespace symbol_index {

namespace {

constexpr size_t kMinBytes = size_t{64} << 10;

}  // namespace

Scratch::~Scratch() {
  if (data_ != nullptr) munmap(data_, capacity_);
}

bool Scratch::Reserve(size_t bytes) {
  if (bytes <= capacity_) return true;
  size_t grown = capacity_ == 0 ? kMinBytes : capacity_;
  while (grown < bytes) {
    // Tested before doubling, so that the size cannot overflow.
    if (grown > (~size_t{0} >> 2)) return false;
    grown *= 2;
  }
  // mremap() may move the mapping, so pointers taken from As() or data() before a growing call
  // must be fetched again.
  void* bigger = data_ == nullptr
                     ? mmap(nullptr, grown, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                     : mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
  if (bigger == MAP_FAILED) return false;
  data_ = bigger;
  capacity_ = grown;
  return true;
}

}  // namespace symbol_index
}  // namespace debugging_internal
}  // namespace zarnet
