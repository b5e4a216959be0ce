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

#include "debugging/internal/base/zero_bytes.h"

namespace zarnet {
namespace debugging_internal {
namespace symbol_index {

// Where one object's index lies in the arena.
struct IndexRef {
  uint64_t offset;
  uint64_t bytes;  // 0: no index.
};

// The readers' side of an arena: any thread, any time. A value of two
// words, held in registers: were they the arena's fields, every load with
// acquire order would make the compiler read them again.
class ArenaReader {
 public:
  ArenaReader(const char* data, uint64_t bytes) : data_(data), bytes_(bytes) {}

  // False, and nothing read, when [offset, offset + bytes) is not inside
  // the arena.
  bool Contains(uint64_t offset, uint64_t bytes) const {
    return offset <= bytes_ && bytes <= bytes_ - offset;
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
  // Copies the NUL-terminated string at `offset` (of at most
  // kMaxStringBytes with its NUL) into `out`, cut to `size - 1` bytes
  // (`size` >= 1); returns the offset just past its NUL. A word at a time,
  // the NUL found by bit arithmetic, never past the arena's end (read as
  // zeros) or past kMaxStringBytes (then `out` holds what fits of those
  // bytes). The bytes after the NUL, to the end of its 8-byte word of
  // `out`, may be written with the arena's.
  // Inlined: a lookup copies two names, a few words each.
  __attribute__((always_inline)) uint64_t CopyString(uint64_t offset, char* out,
                                                     size_t size) const {
    // Locals, so that the stores to `out` do not make them read again.
    const char* const data = data_;
    const uint64_t end = bytes_;
    // The aligned words that hold the string, stored where their bytes
    // belong: the first shifted down to its string's start, the others
    // unaligned, each over the zeros the one before shifted in.
    const uint64_t skip = offset % 8;
    uint64_t at = offset - skip;
    const uint64_t first = WordAt(data, end, at);
    const uint64_t marks =
        ZeroByteMarks(first | ((uint64_t{1} << (8 * skip)) - 1));
    if (size < 8) return CopyRest(offset, 0, out, size);
    const uint64_t shifted = first >> (8 * skip);
    __builtin_memcpy(out, &shifted, 8);
    if (marks != 0) return at + FirstMarkedByte(marks) + 1;
    const size_t whole = size < kMaxStringBytes ? size : kMaxStringBytes;
    size_t length = 8 - skip;
    // `size` >= 8 here, which cppcheck's value flow does not follow.
    // cppcheck-suppress knownConditionTrueFalse
    for (; length + 8 <= whole; length += 8) {
      at += 8;
      const uint64_t word = WordAt(data, end, at);
      __builtin_memcpy(out + length, &word, 8);
      const uint64_t word_marks = ZeroByteMarks(word);
      if (word_marks != 0) return at + FirstMarkedByte(word_marks) + 1;
    }
    return CopyRest(offset, length, out, size);
  }

  // The longest string that CopyString() copies, its NUL included.
  static constexpr size_t kMaxStringBytes = 256;

 private:
  // An aligned word of the arena; zero past its end.
  static uint64_t WordAt(const char* data, uint64_t end, uint64_t offset) {
    return offset < end ? __atomic_load_n(
                              reinterpret_cast<const uint64_t*>(data + offset),
                              __ATOMIC_ACQUIRE)
                        : 0;
  }
  // CopyString() from `length` bytes into the string on, where a whole
  // word no longer fits in `out`: a byte at a time.
  uint64_t CopyRest(uint64_t offset, size_t length, char* out,
                    size_t size) const;

  const char* data_;
  uint64_t bytes_;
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

  // The readers' side: any thread, any time.
  ArenaReader reader() const { return {data_, data_bytes_}; }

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
