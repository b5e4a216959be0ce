/*
 * Turns one object's function symbols into a compact block of 32-bit words that names the winning
 * symbol for an address. Symbols arrive one by one through Sink and are copied, names included,
 * into the builder; Write then sorts them, sweeps over their starts and ends, pools the winners'
 * names and lays out the block. The stages refer to a symbol by its position in the sorted
 * candidates, so nothing may be added or reordered between the sort and the finished block. The
 * block is put together in scratch memory and copied to the arena at the end.
 */
#include "debugging/internal/symbol_index/symbol_index.h"

#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zarnet {
namespace debugging_internal {
namespace symbol_index {

using namespace index_layout;  // NOLINT(google-build-using-namespace)

namespace {

// No candidate or record has this number: Add stops at INT32_MAX candidates, and a candidate gets
// at most one record.
constexpr uint32_t kNone = UINT32_MAX;

uint32_t RankOf(unsigned char binding) {
  switch (binding) {
    case STB_GLOBAL:
      return 0;
    case STB_WEAK:
      return 1;
    case STB_LOCAL:
      return 2;
    // Other bindings, such as STB_GNU_UNIQUE, lose to the three above at an equal start.
    default:
      return 3;
  }
}

// The smallest shift that puts the highest of the sorted `keys` in the
// last bucket of their guide.
uint32_t GuideShift(const uint32_t* keys, uint64_t count, uint64_t buckets) {
  // With keys present, `buckets` must be at least 1 or the loop below cannot end. For a highest
  // key of 1000 and 4 buckets the shift is 8: 1000 >> 7 is 7, still too high, and 1000 >> 8 is 3.
  if (count == 0) return 0;
  uint32_t shift = 0;
  while ((uint64_t{keys[count - 1]} >> shift) >= buckets) ++shift;
  return shift;
}

void WriteGuide(const uint32_t* keys, uint64_t count, uint64_t buckets,
                uint32_t shift, uint32_t* guide) {
  // `below` carries over from bucket to bucket, so the ascending keys are passed only once. Keys
  // 0, 5, 9 with shift 2 give the words 0, 1, 2, 3: the counts of keys below 0, 4, 8 and 12.
  uint64_t below = 0;
  for (uint64_t bucket = 0; bucket < GuideWords(buckets); ++bucket) {
    while (below < count && keys[below] < bucket << shift) ++below;
    guide[bucket] = static_cast<uint32_t>(below);
  }
}

// Flags the record of each start after which, before the next start, some
// resume lies. No resume lies at a start, where the start's best wins.
void MarkResumes(const uint32_t* starts, uint32_t num_starts,
                 const uint32_t* from, uint32_t resumes,
                 uint32_t* sizes_and_names) {
  // Both arrays ascend, so `start` only moves forward. starts[0] is offset 0, which leaves no
  // resume without a start at or below it.
  uint32_t start = 0;
  for (uint32_t i = 0; i < resumes; ++i) {
    while (start + 1 < num_starts && starts[start + 1] <= from[i]) ++start;
    sizes_and_names[2 * size_t{start} + 1] |= kResumeFollows;
  }
}

}  // namespace

bool IndexBuilder::Sink(const FunctionSymbol& symbol, void* builder) {
  return static_cast<IndexBuilder*>(builder)->Add(symbol);
}

bool IndexBuilder::Add(const FunctionSymbol& symbol) {
  if (failed_) return false;
  // A skipped symbol still returns true, since false means that the builder has failed.
  if (symbol.type != STT_FUNC && symbol.type != STT_GNU_IFUNC) return true;
  const size_t name_size = std::min(symbol.name_size, size_t{4096});
  if (count_ == INT32_MAX ||
      !candidates_.Reserve((count_ + size_t{1}) * sizeof(Candidate)) ||
      !names_.Reserve(names_bytes_ + name_size + 1)) {
    // The failure sticks: Write refuses from then on, so a partial symbol list does not become an
    // index.
    failed_ = true;
    return false;
  }
  // The demangler needs the whole name; the index keeps it cut.
  auto* names = names_.As<char>();
  std::memcpy(names + names_bytes_, symbol.name, name_size);
  names[names_bytes_ + name_size] = '\0';
  // A symbol of size 0 covers its own address, hence the end one past it. A sum that wraps, such
  // as 0xfffffffffffffff0 + 0x20 = 0x10, lands below the start and is stored as UINT64_MAX.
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
  // Sweep writes without bounds checks and relies on room for n of each: a candidate enters the
  // heap once and gets at most one record, and each distinct end yields at most one resume.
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
  // Sweep appends aliases from here on, so only the first num_starts records are in start order.
  steps->num_records = steps->num_starts;
  // Equal ends may come in any order, as Sweep passes all ends up to an address together.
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
  // Each round consumes at least one start or end. No start is left over, because a symbol's end
  // does not lie before its start.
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
    // An ended symbol below the top can stay, since only the top is read as the winner.
    while (heap_size > 0 && c[heap[0]].end <= at) {
      std::pop_heap(heap, heap + heap_size, worse);
      --heap_size;
    }
    const uint32_t winner = heap_size > 0 ? heap[0] : kNone;
    // With A over [0, 100) and B over [10, 20), A and B win at their own starts, and at 20 B
    // leaves the heap and A resumes there. At 100 the heap is empty and no resume is written.
    if (winner != previous && winner != kNone && c[winner].start != at) {
      // The winner is an alias that a better symbol of the same start has hidden until now. A
      // global over [0, 10) and a weak one over [0, 30) bring the weak one here at 10.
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
  // Cleared first, so that the counts read 0 after a failed Write.
  num_starts_ = 0;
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
    // The check comes before the offset is stored, because the offset shares its word with the
    // flag bits. The 2 extra bytes are for the two terminators.
    if (pool->size > kMaxPoolBytes ||
        !pool->bytes.Reserve(pool->size + length + demangled_length + 2)) {
      return false;
    }
    auto* bytes = pool->bytes.As<char>();
    pool->name_at.As<uint32_t>()[r] =
        static_cast<uint32_t>(pool->size) |
        (demangled_length != 0 ? kHasDemangling : 0);
    std::memcpy(bytes + pool->size, name, length);
    bytes[pool->size + length] = '\0';
    pool->size += length + 1;
    if (demangled_length != 0) {
      std::memcpy(bytes + pool->size, demangled, demangled_length);
      bytes[pool->size + demangled_length] = '\0';
      pool->size += demangled_length + 1;
    }
  }
  // The check in the loop sees the size before each name is added, so the last record's names are
  // checked here.
  return pool->size <= kMaxPoolBytes;
}

bool IndexBuilder::WriteBlock(const Steps& steps, SymbolArena* arena,
                              const Demangler& demangler, IndexRef* ref) {
  const auto* c = candidates_.As<Candidate>();
  const auto* record_candidates = steps.records.As<uint32_t>();
  const uint64_t base = c[0].start;
  const uint32_t records = steps.num_records;
  const uint32_t resumes = steps.num_resumes;
  for (uint32_t r = 0; r < records; ++r) {
    // Keeps start and resume offsets within 32 bits. Only symbols with a record count, so a far
    // one that wins nowhere does no harm.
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
    // Sweep gave every resuming candidate a record, so kNone does not occur here.
    winner[i] = record_of[resume[i].candidate];
  }
  // Has to follow the loop that assigns the name words, which would overwrite the flags.
  MarkResumes(starts, steps.num_starts, from, resumes, sizes_and_names);
  uint32_t* start_guide = winner + resumes;
  const uint64_t start_buckets = StartBuckets(steps.num_starts, resumes);
  const uint64_t resume_buckets = ResumeBuckets(resumes);
  uint32_t* resume_guide = start_guide + GuideWords(start_buckets);
  // Only the sorted starts go into the guide; alias records behind them are reached through
  // `winner`.
  const uint32_t start_shift =
      GuideShift(starts, steps.num_starts, start_buckets);
  const uint32_t resume_shift = GuideShift(from, resumes, resume_buckets);
  block[5] = start_shift | resume_shift << 8;
  WriteGuide(starts, steps.num_starts, start_buckets, start_shift, start_guide);
  WriteGuide(from, resumes, resume_buckets, resume_shift, resume_guide);
  std::memcpy(resume_guide + GuideWords(resume_buckets), pool.bytes.data(),
              pool.size);
  uint64_t offset = 0;
  // The last step that can fail, so an earlier failure takes no arena space.
  if (!arena->Allocate(bytes, &offset)) return false;
  arena->StoreWords(offset, block, bytes);
  *ref = {offset, bytes};
  num_starts_ = steps.num_starts;
  num_records_ = records;
  num_resumes_ = resumes;
  return true;
}

}  // namespace symbol_index
}  // namespace debugging_internal
}  // namespace zarnet
