/*
 * Hands out 8-byte aligned blocks from one anonymous mapping that starts with the arena object
 * itself, followed by the data. Free space is a list of ranges sorted by offset: Allocate() cuts
 * from the first range that is large enough, and Free() merges the block with its neighbours and
 * returns whole free pages to the kernel. Blocks carry no size, so Free() must be given the size
 * that was allocated. Stores are atomic because readers may load the same words meanwhile.
 */
#include "debugging/internal/symbol_index/symbol_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace zarnet {
namespace debugging_internal {
namespace symbol_index {

namespace {

constexpr uint64_t kAlign = 8;

// Rounds up to a multiple of `to`: 13 to a multiple of 8 is 20 / 8 * 8 = 16.
uint64_t RoundUp(uint64_t value, uint64_t to) {
  return (value + to - 1) / to * to;
}

uint64_t PageSize() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

SymbolArena::SymbolArena(char* data, uint64_t data_bytes)
    : data_(data), data_bytes_(data_bytes), limit_(data_bytes) {
  if (data_bytes_ != 0) {
    free_[0] = {0, data_bytes_};
    num_free_ = 1;
  }
}

SymbolArena* SymbolArena::Create(uint64_t data_bytes) {
  const uint64_t page = PageSize();
  // The header fills whole pages so that the data starts on a page boundary, which madvise() needs
  // in ReleasePages().
  const uint64_t header = RoundUp(sizeof(SymbolArena), page);
  const uint64_t data = RoundUp(data_bytes, page);
  if (data_bytes > UINT64_MAX / 2) return nullptr;
  void* map = mmap(nullptr, header + data, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  char* base = static_cast<char*>(map);
  return new (base) SymbolArena(base + header, data);
}

bool SymbolArena::Allocate(uint64_t bytes, uint64_t* offset) {
  bytes = RoundUp(bytes == 0 ? kAlign : bytes, kAlign);
  // Compared by subtraction, since used_bytes_ + bytes could wrap; the first test keeps limit_ -
  // bytes from doing so.
  if (bytes > limit_ || used_bytes_ > limit_ - bytes) return false;
  for (size_t i = 0; i < num_free_; ++i) {
    Range& range = free_[i];
    if (range.bytes < bytes) continue;
    *offset = range.offset;
    range.offset += bytes;
    range.bytes -= bytes;
    if (range.bytes == 0) {
      std::memmove(&free_[i], &free_[i + 1],
                   (num_free_ - i - 1) * sizeof(Range));
      --num_free_;
    }
    used_bytes_ += bytes;
    return true;
  }
  return false;
}

void SymbolArena::Free(uint64_t offset, uint64_t bytes) {
  bytes = RoundUp(bytes == 0 ? kAlign : bytes, kAlign);
  used_bytes_ -= bytes;
  size_t at = 0;  // The first free range after the block.
  while (at < num_free_ && free_[at].offset < offset) ++at;
  Range joined = {offset, bytes};
  // Merging keeps the invariant that no two ranges in the list touch, so one block can join at
  // most one range on each side.
  const bool with_previous =
      at > 0 && free_[at - 1].offset + free_[at - 1].bytes == offset;
  const bool with_next = at < num_free_ && offset + bytes == free_[at].offset;
  if (with_previous && with_next) {
    free_[at - 1].bytes += bytes + free_[at].bytes;
    joined = free_[at - 1];
    std::memmove(&free_[at], &free_[at + 1],
                 (num_free_ - at - 1) * sizeof(Range));
    --num_free_;
  } else if (with_previous) {
    free_[at - 1].bytes += bytes;
    joined = free_[at - 1];
  } else if (with_next) {
    free_[at].offset = offset;
    free_[at].bytes += bytes;
    joined = free_[at];
  } else if (num_free_ < kMaxFreeRanges) {
    std::memmove(&free_[at + 1], &free_[at], (num_free_ - at) * sizeof(Range));
    free_[at] = joined;
    ++num_free_;
  } else {
    return;  // Lost, see kMaxFreeRanges; its pages stay committed.
  }
  ReleasePages(joined);
}

// Readers that still look at the pages then see zeros; they are committed
// again when a block is written there.
void SymbolArena::ReleasePages(const Range& range) {
  const uint64_t page = PageSize();
  // Rounded inwards, so that a page shared with a block in use is kept. With 4096-byte pages,
  // freeing [0, 3000) releases nothing; freeing [3000, 8192) next joins both and releases two
  // pages.
  const uint64_t first = RoundUp(range.offset, page);
  const uint64_t end = (range.offset + range.bytes) / page * page;
  if (end > first) madvise(data_ + first, end - first, MADV_DONTNEED);
}

void SymbolArena::StoreWords(uint64_t offset, const void* from, size_t bytes) {
  auto* to = reinterpret_cast<uint64_t*>(data_ + offset);
  const auto* source = static_cast<const unsigned char*>(from);
  for (size_t i = 0; i < bytes; i += sizeof(uint64_t)) {
    // Starts at zero so that a short last word is padded: 13 bytes become two words, the second
    // with 5 bytes and 3 zeros.
    uint64_t word = 0;
    std::memcpy(&word, source + i,
                bytes - i < sizeof(word) ? bytes - i : sizeof(word));
    __atomic_store_n(&to[i / sizeof(uint64_t)], word, __ATOMIC_RELEASE);
  }
}

void SymbolArena::Store32(uint64_t offset, uint32_t value) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(data_ + offset), value,
                   __ATOMIC_RELEASE);
}

uint64_t ArenaReader::CopyRest(uint64_t offset, size_t length, char* out,
                               size_t size) const {
  // Whole words may have filled `out` without a NUL.
  if (length >= size) out[size - 1] = '\0';
  // Runs on after `out` is full, because the caller needs the offset just past the NUL in the
  // arena, not the end of the cut copy.
  for (size_t i = length; i < kMaxStringBytes; ++i) {
    const uint64_t at = offset + i;
    const auto byte =
        static_cast<char>(WordAt(data_, bytes_, at - at % 8) >> (8 * (at % 8)));
    if (i + 1 < size) {
      out[i] = byte;
    } else if (i + 1 == size) {
      out[i] = '\0';
    }
    if (byte == '\0') return at + 1;
  }
  // No NUL within kMaxStringBytes: the copy is ended by force.
  out[std::min(size, kMaxStringBytes) - 1] = '\0';
  return offset + kMaxStringBytes;
}

}  // namespace symbol_index
}  // namespace debugging_internal
}  // namespace zarnet
