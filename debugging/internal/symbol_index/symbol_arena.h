// The memory that holds every object's symbol index for one LoadedObjects.
//
// Readers run in signal handlers, maybe while the single writer (Refresh)
// reuses the very block they read, and maybe after a long interruption. So
// the arena is mapped once and never unmapped; a block that no snapshot
// uses any more is given back with MADV_DONTNEED, which makes later reads of
// it see zeros, not fault; every offset a reader takes is checked against
// the arena's size; and every word is stored with release and loaded with
// acquire order, so that a stale reader meets atomics (it throws its answer
// away when the snapshot's sequence moved). Private to the library.
#ifndef ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_SYMBOL_ARENA_H_
#define ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_SYMBOL_ARENA_H_

#include <cstddef>
#include <cstdint>

namespace zarnet {
namespace debugging_internal {
namespace symbol_index {

// Where one object's index lies in the arena.
struct IndexRef {
  uint64_t offset;
  uint64_t bytes;  // 0: no index.
};

class SymbolArena {
 public:
  // Maps an arena of `data_bytes` (rounded up to pages) of address space,
  // committed as it is written; null when the mapping fails.
  static SymbolArena* Create(uint64_t data_bytes);

  SymbolArena(const SymbolArena&) = delete;
  SymbolArena& operator=(const SymbolArena&) = delete;

  uint64_t data_bytes() const { return data_bytes_; }
  // Bytes in blocks handed out and not given back.
  uint64_t used_bytes() const { return used_bytes_; }

  // The writer's side, one thread at a time. Blocks handed out stay under
  // `limit` bytes in all (at most data_bytes()).
  void SetLimit(uint64_t limit) { limit_ = limit; }
  // A block is 8-byte aligned; false when no free range holds `bytes` or
  // the limit would be passed.
  bool Allocate(uint64_t bytes, uint64_t* offset);
  // Gives a block back; the whole pages inside the free range it joins go
  // back to the kernel.
  void Free(uint64_t offset, uint64_t bytes);
  // `offset` 8-byte aligned, [offset, offset + bytes) inside an allocated
  // block.
  void StoreWords(uint64_t offset, const void* from, size_t bytes);
  void Store32(uint64_t offset, uint32_t value);

  // The readers' side: any thread, any time. False, and nothing read, when
  // [offset, offset + bytes) is not inside the arena.
  bool Contains(uint64_t offset, uint64_t bytes) const {
    return offset <= data_bytes_ && bytes <= data_bytes_ - offset;
  }
  // Within a range Contains() accepted; 4-byte aligned.
  uint32_t Load32(uint64_t offset) const {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(data_ + offset),
                           __ATOMIC_ACQUIRE);
  }
  uint64_t Load64(uint64_t offset) const {
    return __atomic_load_n(reinterpret_cast<const uint64_t*>(data_ + offset),
                           __ATOMIC_ACQUIRE);
  }
  // Copies a NUL-terminated string from `offset` into `out`, cut to
  // `size - 1` bytes and at `limit` (an offset Contains() accepted).
  // Returns the offset just past the string's NUL, or `limit`.
  uint64_t CopyString(uint64_t offset, uint64_t limit, char* out,
                      size_t size) const;

 private:
  struct Range {
    uint64_t offset;
    uint64_t bytes;
  };
  // Free ranges kept sorted; beyond this many, a freed block is lost
  // (fragmentation that no load pattern of 1,024 objects reaches).
  static constexpr size_t kMaxFreeRanges = 4096;

  SymbolArena(char* data, uint64_t data_bytes);
  void ReleasePages(const Range& range);

  char* data_;
  uint64_t data_bytes_;
  uint64_t used_bytes_ = 0;
  uint64_t limit_;
  size_t num_free_ = 0;
  Range free_[kMaxFreeRanges];
};

}  // namespace symbol_index
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_SYMBOL_ARENA_H_
