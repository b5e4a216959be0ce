#include "debugging/internal/symbol_index/symbol_index.h"

#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zarnet {
namespace debugging_internal {
namespace symbol_index {

namespace {

constexpr uint32_t kMagic = 0x32495a53;  // "SZI2"
constexpr uint64_t kHeaderBytes = 32;
constexpr uint32_t kNone = UINT32_MAX;

uint32_t RankOf(unsigned char binding) {
  switch (binding) {
    case STB_GLOBAL:
      return 0;
    case STB_WEAK:
      return 1;
    case STB_LOCAL:
      return 2;
    default:
      return 3;
  }
}

uint64_t PaddedPool(uint64_t bytes) { return (bytes + 7) & ~uint64_t{7}; }

// Keys per bucket of a guide, on average: few enough that the search
// within a bucket takes a step or two, and a guide word per this many keys
// costs a byte a key.
constexpr uint64_t kKeysPerBucket = 4;
constexpr uint32_t kMaxShift = 32;

uint64_t GuideBuckets(uint64_t keys) { return keys / kKeysPerBucket + 1; }

// A guide holds, for each bucket b of keys (b << shift up to
// ((b + 1) << shift) - 1), the number of keys below it; then the number
// of keys.
uint64_t GuideWords(uint64_t keys) { return GuideBuckets(keys) + 1; }

uint64_t BlockBytes(uint64_t starts, uint64_t records, uint64_t resumes,
                    uint64_t pool) {
  return kHeaderBytes + 12 * records + 8 * resumes +
         4 * (GuideWords(starts) + GuideWords(resumes)) + PaddedPool(pool);
}

// The smallest shift that puts the highest of the sorted `keys` in the
// last bucket of their guide.
uint32_t GuideShift(const uint32_t* keys, uint64_t count) {
  if (count == 0) return 0;
  uint32_t shift = 0;
  while ((uint64_t{keys[count - 1]} >> shift) >= GuideBuckets(count)) ++shift;
  return shift;
}

void WriteGuide(const uint32_t* keys, uint64_t count, uint32_t shift,
                uint32_t* guide) {
  uint64_t below = 0;
  for (uint64_t bucket = 0; bucket < GuideWords(count); ++bucket) {
    while (below < count && keys[below] < bucket << shift) ++below;
    guide[bucket] = static_cast<uint32_t>(below);
  }
}

}  // namespace

bool IndexBuilder::Sink(const FunctionSymbol& symbol, void* builder) {
  return static_cast<IndexBuilder*>(builder)->Add(symbol);
}

bool IndexBuilder::Add(const FunctionSymbol& symbol) {
  if (failed_) return false;
  if (symbol.type != STT_FUNC && symbol.type != STT_GNU_IFUNC) return true;
  const size_t name_size = std::min(symbol.name_size, size_t{4096});
  if (count_ == INT32_MAX ||
      !candidates_.Reserve((count_ + size_t{1}) * sizeof(Candidate)) ||
      !names_.Reserve(names_bytes_ + name_size + 1)) {
    failed_ = true;
    return false;
  }
  // The demangler needs the whole name; the index keeps it cut.
  auto* names = names_.As<char>();
  std::memcpy(names + names_bytes_, symbol.name, name_size);
  names[names_bytes_ + name_size] = '\0';
  const uint64_t end =
      symbol.size == 0 ? symbol.address + 1 : symbol.address + symbol.size;
  candidates_.As<Candidate>()[count_++] = {
      symbol.address, end < symbol.address ? UINT64_MAX : end,
      symbol.size,    names_bytes_,
      symbol.order,   RankOf(symbol.binding)};
  names_bytes_ += name_size + 1;
  return true;
}

// Sorted by start, then as the rule prefers among equal starts, so that
// the first of each start is its best and, among symbols that cover an
// address, the best is the one latest in this order.
bool IndexBuilder::ComputeSteps(Steps* steps) {
  const uint32_t n = count_;
  auto* c = candidates_.As<Candidate>();
  std::sort(c, c + n, [](const Candidate& a, const Candidate& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.order < b.order;
  });
  Scratch by_end;
  Scratch heap;
  if (!by_end.Reserve(n * sizeof(uint32_t)) ||
      !heap.Reserve(n * sizeof(uint32_t)) ||
      !steps->records.Reserve(n * sizeof(uint32_t)) ||
      !steps->record_of.Reserve(n * sizeof(uint32_t)) ||
      !steps->resumes.Reserve(n * sizeof(Resume))) {
    return false;
  }
  auto* ends = by_end.As<uint32_t>();
  auto* records = steps->records.As<uint32_t>();
  auto* record_of = steps->record_of.As<uint32_t>();
  for (uint32_t i = 0; i < n; ++i) {
    ends[i] = i;
    record_of[i] = kNone;
    if (i == 0 || c[i].start != c[i - 1].start) {
      record_of[i] = steps->num_starts;
      records[steps->num_starts++] = i;
    }
  }
  steps->num_records = steps->num_starts;
  std::sort(ends, ends + n,
            [c](uint32_t a, uint32_t b) { return c[a].end < c[b].end; });
  Sweep(ends, heap.As<uint32_t>(), steps);
  return true;
}

// Over the starts and ends in address order, with a heap of the symbols
// that have started, best on top (higher start, then earlier in the sorted
// order); ended ones leave the heap when they reach its top. Where the
// winner changes to one that did not start there, a resume begins.
void IndexBuilder::Sweep(const uint32_t* by_end, uint32_t* heap,
                         Steps* steps) const {
  const auto* c = candidates_.As<Candidate>();
  const uint32_t n = count_;
  auto* records = steps->records.As<uint32_t>();
  auto* record_of = steps->record_of.As<uint32_t>();
  auto* resumes = steps->resumes.As<Resume>();
  const auto worse = [c](uint32_t a, uint32_t b) {
    // The indices are compared as sort positions, not checked as limits.
    // cppcheck-suppress arrayIndexThenCheck
    return c[a].start < c[b].start || (c[a].start == c[b].start && a > b);
  };
  uint32_t heap_size = 0;
  uint32_t next_start = 0;
  uint32_t next_end = 0;
  uint32_t previous = kNone;
  while (next_end < n) {
    const uint64_t next_end_at = c[by_end[next_end]].end;
    const uint64_t at = next_start < n
                            ? std::min(c[next_start].start, next_end_at)
                            : next_end_at;
    for (; next_start < n && c[next_start].start == at; ++next_start) {
      heap[heap_size++] = next_start;
      std::push_heap(heap, heap + heap_size, worse);
    }
    while (next_end < n && c[by_end[next_end]].end <= at) ++next_end;
    while (heap_size > 0 && c[heap[0]].end <= at) {
      std::pop_heap(heap, heap + heap_size, worse);
      --heap_size;
    }
    const uint32_t winner = heap_size > 0 ? heap[0] : kNone;
    if (winner != previous && winner != kNone && c[winner].start != at) {
      if (record_of[winner] == kNone) {
        record_of[winner] = steps->num_records;
        records[steps->num_records++] = winner;
      }
      resumes[steps->num_resumes++] = {at, winner};
    }
    previous = winner;
  }
}

bool IndexBuilder::Write(SymbolArena* arena, const Demangler& demangler,
                         IndexRef* ref) {
  num_records_ = 0;
  num_resumes_ = 0;
  if (failed_ || count_ == 0) return false;
  Steps steps;
  if (!ComputeSteps(&steps)) return false;
  return WriteBlock(steps, arena, demangler, ref);
}

bool IndexBuilder::BuildPool(const Steps& steps, const Demangler& demangler,
                             Pool* pool) const {
  char demangled[kMaxNameBytes + 1];
  if (!pool->name_at.Reserve(steps.num_records * sizeof(uint32_t))) {
    return false;
  }
  const auto* c = candidates_.As<Candidate>();
  const auto* records = steps.records.As<uint32_t>();
  for (uint32_t r = 0; r < steps.num_records; ++r) {
    const char* name = names_.As<char>() + c[records[r]].name;
    const size_t length = std::min(std::strlen(name), kMaxNameBytes);
    const size_t demangled_length =
        demangler.Demangle(name, demangled, sizeof(demangled));
    if (pool->size > UINT32_MAX ||
        !pool->bytes.Reserve(pool->size + length + demangled_length + 2)) {
      return false;
    }
    auto* bytes = pool->bytes.As<char>();
    pool->name_at.As<uint32_t>()[r] = static_cast<uint32_t>(pool->size);
    std::memcpy(bytes + pool->size, name, length);
    bytes[pool->size + length] = '\0';
    pool->size += length + 1;
    std::memcpy(bytes + pool->size, demangled, demangled_length);
    bytes[pool->size + demangled_length] = '\0';
    pool->size += demangled_length + 1;
  }
  return pool->size <= UINT32_MAX;
}

bool IndexBuilder::WriteBlock(const Steps& steps, SymbolArena* arena,
                              const Demangler& demangler, IndexRef* ref) {
  const auto* c = candidates_.As<Candidate>();
  const auto* record_candidates = steps.records.As<uint32_t>();
  const uint64_t base = c[0].start;
  const uint32_t records = steps.num_records;
  const uint32_t resumes = steps.num_resumes;
  for (uint32_t r = 0; r < records; ++r) {
    if (c[record_candidates[r]].end - base > UINT32_MAX) return false;
  }
  Pool pool;
  if (!BuildPool(steps, demangler, &pool)) return false;
  const uint64_t bytes =
      BlockBytes(steps.num_starts, records, resumes, pool.size);
  Scratch block_memory;
  if (!block_memory.Reserve(bytes)) return false;
  auto* block = block_memory.As<uint32_t>();
  block[0] = kMagic;
  block[1] = steps.num_starts;
  block[2] = records;
  block[3] = resumes;
  block[4] = static_cast<uint32_t>(pool.size);
  std::memcpy(&block[6], &base, sizeof(base));
  uint32_t* starts = block + kHeaderBytes / 4;
  // Each record's size and name side by side: one cache line for both.
  uint32_t* sizes_and_names = starts + records;
  uint32_t* from = sizes_and_names + 2 * size_t{records};
  uint32_t* winner = from + resumes;
  for (uint32_t r = 0; r < records; ++r) {
    const Candidate& symbol = c[record_candidates[r]];
    starts[r] = static_cast<uint32_t>(symbol.start - base);
    sizes_and_names[2 * size_t{r}] = static_cast<uint32_t>(symbol.size);
    sizes_and_names[2 * size_t{r} + 1] = pool.name_at.As<uint32_t>()[r];
  }
  const auto* resume = steps.resumes.As<Resume>();
  const auto* record_of = steps.record_of.As<uint32_t>();
  for (uint32_t i = 0; i < resumes; ++i) {
    from[i] = static_cast<uint32_t>(resume[i].from - base);
    winner[i] = record_of[resume[i].candidate];
  }
  uint32_t* start_guide = winner + resumes;
  uint32_t* resume_guide = start_guide + GuideWords(steps.num_starts);
  const uint32_t start_shift = GuideShift(starts, steps.num_starts);
  const uint32_t resume_shift = GuideShift(from, resumes);
  block[5] = start_shift | resume_shift << 8;
  WriteGuide(starts, steps.num_starts, start_shift, start_guide);
  WriteGuide(from, resumes, resume_shift, resume_guide);
  std::memcpy(resume_guide + GuideWords(resumes), pool.bytes.data(), pool.size);
  uint64_t offset = 0;
  if (!arena->Allocate(bytes, &offset)) return false;
  arena->StoreWords(offset, block, bytes);
  *ref = {offset, bytes};
  num_records_ = records;
  num_resumes_ = resumes;
  return true;
}

namespace {

// The number of the `count` ascending words at `at` that are <= `value`,
// searched between the bounds that the guide at `guide` gives `value`'s
// bucket. Bounds that a torn block gives are kept inside the keys.
uint32_t CountAtOrBelow(const SymbolArena& arena, uint64_t at, uint32_t count,
                        uint64_t guide, uint32_t shift, uint32_t value) {
  const uint64_t bucket = uint64_t{value} >> shift;
  if (bucket >= GuideBuckets(count)) return count;
  const uint64_t bounds = guide + 4 * bucket;
  uint32_t high = std::min(arena.Load32(bounds + 4), count);
  uint32_t low = std::min(arena.Load32(bounds), high);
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

}  // namespace

IndexLookup LookupIndex(const SymbolArena& arena, const IndexRef& ref,
                        uint64_t link_address, IndexHit* hit, char* name,
                        char* demangled, size_t size) {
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
  const uint64_t resume_guide_at = start_guide_at + 4 * GuideWords(starts);
  const uint64_t pool_at = resume_guide_at + 4 * GuideWords(resumes);
  const uint32_t below = CountAtOrBelow(arena, starts_at, starts,
                                        start_guide_at, start_shift, offset);
  if (below == 0) return IndexLookup::kNoSymbol;
  uint32_t record = below - 1;
  const uint32_t resumed = CountAtOrBelow(
      arena, from_at, resumes, resume_guide_at, resume_shift, offset);
  if (resumed > 0 && arena.Load32(from_at + 4 * uint64_t{resumed - 1}) >
                         arena.Load32(starts_at + 4 * uint64_t{record})) {
    record = arena.Load32(winner_at + 4 * uint64_t{resumed - 1});
    if (record >= records) return IndexLookup::kUnreadable;
  }
  const uint64_t start = arena.Load32(starts_at + 4 * uint64_t{record});
  const uint64_t symbol_size = arena.Load32(sizes_at + 8 * uint64_t{record});
  const uint64_t end = start + (symbol_size == 0 ? 1 : symbol_size);
  if (offset < start || offset >= end) return IndexLookup::kNoSymbol;
  const uint32_t name_offset = arena.Load32(names_at + 8 * uint64_t{record});
  if (name_offset >= pool) return IndexLookup::kUnreadable;
  const uint64_t pool_end = pool_at + pool;
  const uint64_t next =
      arena.CopyString(pool_at + name_offset, pool_end, name, size);
  arena.CopyString(next, pool_end, demangled, size);
  hit->start = base + start;
  hit->size = symbol_size;
  return IndexLookup::kFound;
}

}  // namespace symbol_index
}  // namespace debugging_internal
}  // namespace zarnet
