// Reading one object's symbol index, whose layout symbol_index.h gives:
// inline, so that NameAddress() makes its whole lookup without a call.
// Private to the library.
#ifndef ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_INDEX_LOOKUP_H_
#define ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_INDEX_LOOKUP_H_

#include <cstddef>
#include <cstdint>

#include "debugging/internal/symbol_index/symbol_arena.h"

namespace zarnet {
namespace debugging_internal {
namespace symbol_index {

// Names are kept cut to what an answer holds.
constexpr size_t kMaxNameBytes = 255;
static_assert(kMaxNameBytes < ArenaReader::kMaxStringBytes,
              "the arena copies every pooled name whole");

// The block's layout, shared by the builder and the lookup.
namespace index_layout {

constexpr uint32_t kMagic = 0x33495a53;  // "SZI3"
constexpr uint64_t kHeaderBytes = 32;
// In a record's name word, for the record of a start: some resume lies
// between that start and the next one, so a lookup there must search the
// resumes too.
constexpr uint32_t kResumeFollows = uint32_t{1} << 31;
// In a record's name word: a demangling follows the name in the pool.
constexpr uint32_t kHasDemangling = uint32_t{1} << 30;
// The rest of the word is the name's offset.
constexpr uint32_t kNameOffsetMask = kHasDemangling - 1;
constexpr uint64_t kMaxPoolBytes = kNameOffsetMask;

inline uint64_t PaddedPool(uint64_t bytes) {
  return (bytes + 7) & ~uint64_t{7};
}

// Keys per bucket of a guide, on average: the fewer, the fewer steps a
// search takes within its bucket, at a guide word a bucket. Functions
// cluster: over libLLVM-15's starts, the bucket of a start holds 27 starts
// on average at four a bucket, 9 at one. The starts' guide has a bucket
// per start where resumes are few (nested functions are rare), one per two
// otherwise, so that a record never costs more than 23 bytes; the resumes'
// guide one per four.
inline uint64_t StartsPerBucket(uint64_t starts, uint64_t resumes) {
  return 4 * resumes <= starts ? 1 : 2;
}
constexpr uint64_t kResumesPerBucket = 4;
constexpr uint32_t kMaxShift = 32;

inline uint64_t GuideBuckets(uint64_t keys, uint64_t per_bucket) {
  return keys / per_bucket + 1;
}

// A guide holds, for each bucket b of keys (b << shift up to
// ((b + 1) << shift) - 1), the number of keys below it; then the number
// of keys.
inline uint64_t GuideWords(uint64_t buckets) { return buckets + 1; }

inline uint64_t StartBuckets(uint64_t starts, uint64_t resumes) {
  return GuideBuckets(starts, StartsPerBucket(starts, resumes));
}
inline uint64_t ResumeBuckets(uint64_t resumes) {
  return GuideBuckets(resumes, kResumesPerBucket);
}

inline uint64_t BlockBytes(uint64_t starts, uint64_t records, uint64_t resumes,
                           uint64_t pool) {
  return kHeaderBytes + 12 * records + 8 * resumes +
         4 * (GuideWords(StartBuckets(starts, resumes)) +
              GuideWords(ResumeBuckets(resumes))) +
         PaddedPool(pool);
}

}  // namespace index_layout

// What a lookup found.
struct IndexHit {
  uint64_t start;  // Link-time.
  uint64_t size;
};

enum class IndexLookup {
  kUnreadable,  // The block is not a whole index (torn, freed, reused).
  kNoSymbol,
  kFound,
};

namespace index_layout {

// The number of the `count` ascending words at `at` that are <= `value`,
// searched between the bounds that the guide at `guide` (of `buckets`)
// gives `value`'s bucket. Bounds that a torn block gives are kept inside
// the keys.
inline uint32_t CountAtOrBelow(ArenaReader arena, uint64_t at, uint32_t count,
                               uint64_t guide, uint64_t buckets, uint32_t shift,
                               uint32_t value) {
  const uint64_t bucket = uint64_t{value} >> shift;
  if (bucket >= buckets) return count;
  const uint64_t bounds = guide + 4 * bucket;
  uint32_t high = arena.Load32(bounds + 4);
  uint32_t low = arena.Load32(bounds);
  high = high < count ? high : count;
  low = low < high ? low : high;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (arena.Load32(at + 4 * uint64_t{mid}) <= value) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

}  // namespace index_layout

// Names `link_address` from the index at `ref`: async-signal-safe, no heap,
// no system call, never reads outside the arena. Inlined into its one
// caller in the library, NameAddress(), whose call it would otherwise be.
// `name` and `demangled` hold `size` bytes (kMaxNameBytes + 1 for names never
// cut).
__attribute__((always_inline)) inline IndexLookup LookupIndex(
    const SymbolArena& index_arena, const IndexRef& ref, uint64_t link_address,
    IndexHit* hit, char* name, char* demangled, size_t size) {
  using namespace index_layout;  // NOLINT(google-build-using-namespace)
  const ArenaReader arena = index_arena.reader();
  const uint64_t o = ref.offset;
  if (ref.bytes < kHeaderBytes || o % 8 != 0 || !arena.Contains(o, ref.bytes) ||
      arena.Load32(o) != kMagic) {
    return IndexLookup::kUnreadable;
  }
  const uint32_t starts = arena.Load32(o + 4);
  const uint32_t records = arena.Load32(o + 8);
  const uint32_t resumes = arena.Load32(o + 12);
  const uint32_t pool = arena.Load32(o + 16);
  const uint32_t shifts = arena.Load32(o + 20);
  const uint32_t start_shift = shifts & 0xff;
  const uint32_t resume_shift = shifts >> 8;
  if (starts > records || start_shift > kMaxShift || resume_shift > kMaxShift ||
      BlockBytes(starts, records, resumes, pool) != ref.bytes) {
    return IndexLookup::kUnreadable;
  }
  const uint64_t base = arena.Load64(o + 24);
  if (link_address < base || link_address - base > UINT32_MAX) {
    return IndexLookup::kNoSymbol;
  }
  const auto offset = static_cast<uint32_t>(link_address - base);
  const uint64_t starts_at = o + kHeaderBytes;
  const uint64_t sizes_at = starts_at + 4 * uint64_t{records};
  const uint64_t names_at = sizes_at + 4;
  const uint64_t from_at = sizes_at + 8 * uint64_t{records};
  const uint64_t winner_at = from_at + 4 * uint64_t{resumes};
  const uint64_t start_guide_at = winner_at + 4 * uint64_t{resumes};
  const uint64_t start_buckets = StartBuckets(starts, resumes);
  const uint64_t resume_buckets = ResumeBuckets(resumes);
  const uint64_t resume_guide_at =
      start_guide_at + 4 * GuideWords(start_buckets);
  const uint64_t pool_at = resume_guide_at + 4 * GuideWords(resume_buckets);
  const uint32_t below =
      CountAtOrBelow(arena, starts_at, starts, start_guide_at, start_buckets,
                     start_shift, offset);
  if (below == 0) return IndexLookup::kNoSymbol;
  uint32_t record = below - 1;
  uint32_t name_word = arena.Load32(names_at + 8 * uint64_t{record});
  if ((name_word & kResumeFollows) != 0) {
    const uint32_t resumed =
        CountAtOrBelow(arena, from_at, resumes, resume_guide_at, resume_buckets,
                       resume_shift, offset);
    if (resumed > 0 && arena.Load32(from_at + 4 * uint64_t{resumed - 1}) >
                           arena.Load32(starts_at + 4 * uint64_t{record})) {
      record = arena.Load32(winner_at + 4 * uint64_t{resumed - 1});
      if (record >= records) return IndexLookup::kUnreadable;
      name_word = arena.Load32(names_at + 8 * uint64_t{record});
    }
  }
  const uint64_t start = arena.Load32(starts_at + 4 * uint64_t{record});
  const uint64_t symbol_size = arena.Load32(sizes_at + 8 * uint64_t{record});
  const uint64_t end = start + (symbol_size == 0 ? 1 : symbol_size);
  if (offset < start || offset >= end) return IndexLookup::kNoSymbol;
  const uint32_t name_offset = name_word & kNameOffsetMask;
  if (name_offset >= pool) return IndexLookup::kUnreadable;
  const uint64_t next = arena.CopyString(pool_at + name_offset, name, size);
  if ((name_word & kHasDemangling) != 0) {
    arena.CopyString(next, demangled, size);
  } else {
    demangled[0] = '\0';
  }
  hit->start = base + start;
  hit->size = symbol_size;
  return IndexLookup::kFound;
}

}  // namespace symbol_index
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_INDEX_LOOKUP_H_
