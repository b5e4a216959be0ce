/*
 * Gives each loaded object one symbol index block in a shared arena and records where it lies,
 * rewriting one of two sides of records while the other stays published. The constructor notes the
 * blocks that the side held before. IndexObject() then either takes over the published block with
 * the same key or sets the object aside with a copy of its dynamic symbols. Finish() builds the
 * indexes set aside, frees old blocks that the published side does not list and stores the side's
 * counts, so the calls must come in that order. Objects without an index can be named straight
 * from their dynamic symbols.
 */
#include "debugging/internal/symbol_index/object_index.h"

#include <elf.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "debugging/internal/symbol_files/function_symbols.h"
#include "debugging/internal/symbol_index/dynamic_source.h"
#include "debugging/internal/symbol_index/symbol_index.h"

namespace zarnet {
namespace debugging_internal {
namespace symbol_index {

namespace {

// Extras::index_state.
constexpr int kUnindexedWord = 2;  // + side.
// A side is 0 or 1, so the unindexed counts take words 2 and 3 and the record counts words 4 and
// 5, clear of the arena's address in word 0.
constexpr int kCountWord = 4;      // + side: records written for the side.

std::atomic<uint64_t> objects_read{0};

class KeyHash {
 public:
  // Xor and then multiply for each byte, so the order of the bytes matters. Lengths do not enter
  // by themselves: two calls give the same value as one call over the joined bytes.
  void Add(const void* bytes, size_t size) {
    const auto* from = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < size; ++i) {
      value_ = (value_ ^ from[i]) * 0x100000001b3;
    }
  }
  void Add(uint64_t word) { Add(&word, sizeof(word)); }
  uint64_t value() const { return value_ | 1; }  // Never 0: no key.

 private:
  uint64_t value_ = 0xcbf29ce484222325;
};

// A stored record keeps the bytes of a Record as 64-bit atomic words, so the byte offset of its
// index field divided by 8 is the place of the first index word. With an offset of 64, index word
// 1 would be word 9 of the record.
uint64_t IndexWord(const object_extras::StoredRecord& record, int word) {
  constexpr int kFirst =
      static_cast<int>(offsetof(object_extras::Record, index) / 8);
  return record.words[kFirst + word].load(std::memory_order_acquire);
}

int RecordCount(const object_extras::Extras& extras, int side) {
  const uint64_t count =
      extras.index_state[kCountWord + side].load(std::memory_order_acquire);
  // Clamped while still 64 bits wide, so that the cast to int cannot change the value and loops
  // over the records stay within kMaxObjects.
  return static_cast<int>(
      std::min<uint64_t>(count, LoadedObjects::kMaxObjects));
}

// Needs a size of at least 1, since one byte is kept for the NUL: with size 8, a name of 10
// characters keeps its first 7.
void CopyCut(const char* from, char* to, size_t size) {
  const size_t length = strnlen(from, size - 1);
  std::memcpy(to, from, length);
  to[length] = '\0';
}

}  // namespace

IndexRefresh::IndexRefresh(object_extras::Extras* extras, int side,
                           const RefreshOptions& options)
    : extras_(extras),
      side_(side),
      options_(options),
      demangler_(extras != nullptr && options.demangle) {
  if (extras_ == nullptr) return;
  std::atomic<uint64_t>& arena_word = extras_->index_state[kArenaWord];
  arena_ = reinterpret_cast<SymbolArena*>(arena_word.load());
  // The arena outlives this refresh: its address stays in the extras and later refreshes only move
  // its limit. A failed Create() stores 0, so the next refresh tries again, while this one counts
  // its objects as unindexed.
  if (arena_ == nullptr) {
    arena_ = SymbolArena::Create(options.max_storage_bytes);
    arena_word.store(reinterpret_cast<uint64_t>(arena_),
                     std::memory_order_release);
  }
  if (arena_ == nullptr) return;
  arena_->SetLimit(options.max_storage_bytes);
  num_old_ = RecordCount(*extras_, side_);
  if (!old_.Reserve(sizeof(IndexRef) * static_cast<size_t>(num_old_))) {
    num_old_ = 0;  // Their blocks are lost rather than freed in use.
  }
  // Copied now because the records of this side are about to be rewritten, and Finish() needs the
  // old places to free the blocks.
  for (int i = 0; i < num_old_; ++i) {
    const object_extras::StoredRecord& record = extras_->records[side_][i];
    old_.As<IndexRef>()[i] = {IndexWord(record, kOffsetWord),
                              IndexWord(record, kBytesWord)};
  }
  published_count_ = RecordCount(*extras_, side_ ^ 1);
}

uint64_t IndexRefresh::KeyOf(const ObjectKey& key,
                             const object_extras::Record& record) const {
  KeyHash hash;
  hash.Add(&key, sizeof(key));
  // The size goes in before the bytes, so that a build id of another length does not run into the
  // path that follows it.
  hash.Add(record.build_id_size);
  hash.Add(record.build_id, record.build_id_size);
  hash.Add(record.path, std::strlen(record.path));
  // The options are part of the key, so changing them makes the object be indexed anew. Symbol
  // tables without demangling add 2, both together add 3.
  hash.Add(uint64_t{options_.symbol_tables} << 1 | options_.demangle);
  if (options_.debug_root != nullptr) {
    hash.Add(options_.debug_root, std::strlen(options_.debug_root));
  }
  return hash.value();
}

bool IndexRefresh::Reuse(uint64_t key, object_extras::Record* record) const {
  for (int i = 0; i < published_count_; ++i) {
    const object_extras::StoredRecord& published =
        extras_->records[side_ ^ 1][i];
    // An object whose build gave no index has key 0 and bytes 0, so it never matches here and is
    // tried again at the next refresh.
    if (IndexWord(published, kKeyWord) != key ||
        IndexWord(published, kBytesWord) == 0) {
      continue;
    }
    for (int word = 0; word < object_extras::kIndexWords; ++word) {
      record->index[word] = IndexWord(published, word);
    }
    return true;
  }
  return false;
}

// The object's files by the reader's order of sources, when the options
// allow them.
bool IndexRefresh::BuildFromFiles(const object_extras::Record& record,
                                  IndexBuilder* builder,
                                  SymbolSource* source) const {
  symbol_files::LoadedSegment segments[object_extras::kMaxSegments];
  const int count = static_cast<int>(record.num_segments);
  for (int i = 0; i < count; ++i) {
    const object_extras::Segment& segment = record.segments[i];
    segments[i] = {segment.start, segment.file_offset, segment.file_size};
  }
  const symbol_files::LoadedBuild build = {
      record.path, record.build_id_size != 0 ? record.build_id : nullptr,
      static_cast<int>(record.build_id_size), segments, count};
  symbol_files::SourceOptions source_options;
  if (options_.debug_root != nullptr) {
    source_options.debug_root = options_.debug_root;
  }
  source_options.minidebuginfo = symbol_files::MiniDebugInfoSupported();
  *source = symbol_files::ReadFunctionSymbols(build, source_options,
                                              &IndexBuilder::Sink, builder);
  return *source != SymbolSource::kNone;
}

// An object seen for the first time: its dynamic symbols are copied in
// the callback, its index built after it.
struct IndexRefresh::Pending {
  int slot;
  uint64_t key;
  IndexBuilder dynamic;
};

IndexRefresh::~IndexRefresh() {
  for (int i = 0; i < num_pending_; ++i) pending_.As<Pending>()[i].~Pending();
}

// The fullest source that the options allow and that fits, else the
// dynamic table; false when neither gave an index. `*did_not_fit` when a
// source was read but its index did not fit.
bool IndexRefresh::Build(const object_extras::Record& record,
                         IndexBuilder* dynamic, uint64_t* index,
                         bool* did_not_fit) {
  IndexRef ref = {0, 0};
  SymbolSource source = SymbolSource::kNone;
  if (options_.symbol_tables) {
    IndexBuilder builder;
    if (BuildFromFiles(record, &builder, &source)) {
      *did_not_fit = !builder.Write(arena_, demangler_, &ref);
      // A failed write leaves no index, so clearing the source lets the dynamic table have its
      // turn. Build() can therefore return true with `*did_not_fit` set.
      if (*did_not_fit) source = SymbolSource::kNone;
    }
  }
  if (source == SymbolSource::kNone && dynamic->num_symbols() != 0) {
    if (dynamic->Write(arena_, demangler_, &ref)) {
      source = SymbolSource::kDynamicTable;
    } else {
      *did_not_fit = true;
    }
  }
  if (source == SymbolSource::kNone) return false;
  index[kOffsetWord] = ref.offset;
  index[kBytesWord] = ref.bytes;
  index[kSourceWord] = static_cast<uint64_t>(source);
  return true;
}

void IndexRefresh::IndexObject(int slot, const ObjectKey& key,
                               const DynamicSymbols& view,
                               object_extras::Record* record) {
  // Zero bytes mean no index, so the early returns below leave a record that readers can already
  // interpret.
  std::memset(record->index, 0, sizeof(record->index));
  if (arena_ == nullptr) {
    ++unindexed_;
    return;
  }
  const uint64_t object_key = KeyOf(key, *record);
  if (Reuse(object_key, record)) return;
  objects_read.fetch_add(1, std::memory_order_relaxed);
  // Room for the largest number of entries is mapped at the first new object, because growing
  // later could move the mapping under Pending objects that are already constructed.
  if (num_pending_ == 0 &&
      !pending_.Reserve(sizeof(Pending) * LoadedObjects::kMaxObjects)) {
    ++unindexed_;
    return;
  }
  // cppcheck-suppress unreadVariable ; read below, through ->dynamic
  auto* pending = new (&pending_.As<Pending>()[num_pending_++])
      Pending{slot, object_key, {}};
  // The symbols are read here, even if a symbol file turns out to serve better later, because the
  // view is usable only during this call.
  if (view.IsPresent()) {
    ReadDynamicFunctions(view, &IndexBuilder::Sink, &pending->dynamic);
  }
}

void IndexRefresh::BuildPending() {
  constexpr int kFirstIndexWord =
      static_cast<int>(offsetof(object_extras::Record, index) / 8);
  for (int i = 0; i < num_pending_; ++i) {
    Pending& pending = pending_.As<Pending>()[i];
    object_extras::StoredRecord& stored = extras_->records[side_][pending.slot];
    object_extras::Record record;
    // The caller has stored the whole record since IndexObject() saw it, so its path, build id and
    // segments are read back from there. Only the index words are written again below.
    object_extras::LoadRecord(stored, &record);
    uint64_t index[object_extras::kIndexWords] = {};
    bool did_not_fit = false;
    if (Build(record, &pending.dynamic, index, &did_not_fit)) {
      index[kKeyWord] = pending.key;
    }
    if (did_not_fit) ++unindexed_;
    // Stored whether or not the build succeeded: after a failure the words are all zero, key
    // included.
    for (int word = 0; word < object_extras::kIndexWords; ++word) {
      stored.words[kFirstIndexWord + word].store(index[word],
                                                 std::memory_order_release);
    }
    // Destroyed as soon as it is used, which releases its copied symbols before the next build.
    // Resetting num_pending_ after the loop keeps the destructor from destroying the entries
    // twice.
    pending.~Pending();
  }
  num_pending_ = 0;
}

bool IndexRefresh::Listed(int side, int count, uint64_t offset) const {
  for (int i = 0; i < count; ++i) {
    const object_extras::StoredRecord& record = extras_->records[side][i];
    // The offset alone identifies a block, as blocks in use do not overlap. The bytes must be
    // checked first, because offset 0 is a valid place and also what a record without an index
    // holds.
    if (IndexWord(record, kBytesWord) != 0 &&
        IndexWord(record, kOffsetWord) == offset) {
      return true;
    }
  }
  return false;
}

// The side's new records list no block of its old ones that the published
// side does not: they are reused from the published side or new.
void IndexRefresh::Finish(int kept) {
  if (extras_ == nullptr) return;
  // Building comes before freeing, so no new index can land on an old block of this side. The loop
  // below may then compare old offsets with the published side alone.
  BuildPending();
  for (int i = 0; i < num_old_; ++i) {
    const IndexRef& old = old_.As<IndexRef>()[i];
    if (old.bytes == 0 || Listed(side_ ^ 1, published_count_, old.offset)) {
      continue;
    }
    arena_->Free(old.offset, old.bytes);
  }
  extras_->index_state[kUnindexedWord + side_].store(
      static_cast<uint64_t>(unindexed_), std::memory_order_release);
  extras_->index_state[kCountWord + side_].store(static_cast<uint64_t>(kept),
                                                 std::memory_order_release);
}

int NumUnindexed(const object_extras::Extras& extras, int side) {
  return static_cast<int>(extras.index_state[kUnindexedWord + side].load(
      std::memory_order_acquire));
}

uint64_t NumObjectsRead() {
  return objects_read.load(std::memory_order_relaxed);
}

namespace {

// The lower rank wins between symbols that start at the same address: global before weak, and weak
// before everything else.
uint32_t RankOf(unsigned char binding) {
  return binding == STB_GLOBAL ? 0 : binding == STB_WEAK ? 1 : 2;
}

// The rule over the dynamic symbols, one pass, for an object without an
// index: the names are the object's own, valid while it stays loaded.
bool NameFromView(const DynamicSymbols& view, uint64_t link_address,
                  AddressName* out) {
  const Elf64_Sym* best = nullptr;
  const char* best_name = nullptr;
  for (const DynamicSymbol& entry : view) {
    const Elf64_Sym& s = *entry.symbol;
    const unsigned char type = ELF64_ST_TYPE(s.st_info);
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) ||
        s.st_shndx == SHN_UNDEF) {
      continue;
    }
    // A symbol at 0x1000 with size 0x20 covers 0x1000 to 0x101f, and one with size 0 covers only
    // its own start. The lower bound is tested first so that the subtraction cannot wrap.
    const bool covers = s.st_size == 0
                            ? link_address == s.st_value
                            : link_address >= s.st_value &&
                                  link_address - s.st_value < s.st_size;
    if (!covers) continue;
    // The covering symbol with the highest start wins: for 0x1010, one at 0x1008 beats a longer
    // one at 0x1000. On equal start and rank the first one met stays.
    if (best == nullptr || s.st_value > best->st_value ||
        (s.st_value == best->st_value &&
         RankOf(ELF64_ST_BIND(s.st_info)) <
             RankOf(ELF64_ST_BIND(best->st_info)))) {
      best = &s;
      best_name = entry.name;
    }
  }
  if (best == nullptr) return false;
  CopyCut(best_name, out->name, sizeof(out->name));
  // Symbol values are link-time addresses, so the load bias turns the start into an address in the
  // running process.
  out->symbol_address = out->load_bias + best->st_value;
  out->symbol_size = best->st_size;
  return true;
}

}  // namespace

RecordedIndex LoadRecordedIndex(const object_extras::StoredRecord& record) {
  // Three separate loads, so a record being rewritten meanwhile can yield a mix of old and new
  // words.
  return {{IndexWord(record, kOffsetWord), IndexWord(record, kBytesWord)},
          static_cast<SymbolSource>(IndexWord(record, kSourceWord))};
}

// The caller must have set link_address and load_bias. The other fields are cleared first, so an
// address that no symbol covers leaves empty names and source kNone.
void NameFromDynamicSymbols(const DynamicSymbols& view, AddressName* out) {
  out->source = SymbolSource::kNone;
  out->name[0] = '\0';
  out->demangled[0] = '\0';
  out->symbol_address = 0;
  out->symbol_size = 0;
  if (view.IsPresent() && NameFromView(view, out->link_address, out)) {
    out->source = SymbolSource::kDynamicTable;
  }
}

}  // namespace symbol_index
}  // namespace debugging_internal
}  // namespace zarnet
