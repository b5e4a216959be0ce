// The symbol index of each object of a LoadedObjects: kept by Refresh() in
// the arena of its extras, one block per object, and read by NameAddress().
//
// A block is shared by every snapshot that lists its object unchanged (the
// same place, the same identity and build, the same options), so that a
// Refresh() reads only the objects it has not seen. A Refresh() writing
// side s gives back the blocks that side s listed before and that neither
// side lists now: readers of that old snapshot were already told by the
// odd sequence to throw their answers away, and readers of the published
// side find its blocks intact until the next Refresh() begins. Private to
// the library.
#ifndef ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_OBJECT_INDEX_H_
#define ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_OBJECT_INDEX_H_

#include <atomic>
#include <cstdint>

#include "debugging/internal/dynamic_symbols.h"
#include "debugging/internal/loaded_objects.h"
#include "debugging/internal/objects/object_extras.h"
#include "debugging/internal/symbol_index/demangle.h"
#include "debugging/internal/symbol_index/index_lookup.h"
#include "debugging/internal/symbol_index/scratch.h"
#include "debugging/internal/symbol_index/symbol_arena.h"
#include "debugging/internal/symbol_index/symbol_index.h"

namespace zarnet {
namespace debugging_internal {
namespace symbol_index {

// What identifies an object in a snapshot, beyond its record.
struct ObjectKey {
  uint64_t map_start;
  uint64_t map_end;
  uint64_t load_bias;
  uint64_t fingerprint;  // Of its dynamic section.
};

// One Refresh()'s work on the indexes of the side it writes. Inactive
// without extras. Inside dl_iterate_phdr's callback, which holds the
// loader's lock, it only copies what must be read while the object is sure
// to stay loaded (its dynamic symbols); reading files, demangling and
// writing the index come after the callback, so that a dlopen on another
// thread waits for none of them.
class IndexRefresh {
 public:
  // Before any record of `side` is rewritten, and before dl_iterate_phdr:
  // finding the demangler takes the loader's lock, which dl_iterate_phdr's
  // callback must not ask for (a dlopen on another thread holds it while it
  // waits for the lock that dl_iterate_phdr holds).
  IndexRefresh(object_extras::Extras* extras, int side,
               const RefreshOptions& options);
  ~IndexRefresh();
  IndexRefresh(const IndexRefresh&) = delete;
  IndexRefresh& operator=(const IndexRefresh&) = delete;

  // In the callback, for the object of record `slot` (its view usable
  // meanwhile): sets the record's index words to the published snapshot's
  // block for the same object, or leaves them for Finish() to build.
  void IndexObject(int slot, const ObjectKey& key, const DynamicSymbols& view,
                   object_extras::Record* record);
  // Once the side's `kept` records are stored and dl_iterate_phdr has
  // returned: builds the new objects' indexes into their records, gives
  // back the blocks that no side lists any more and records the side's
  // counts.
  void Finish(int kept);

 private:
  uint64_t KeyOf(const ObjectKey& key,
                 const object_extras::Record& record) const;
  bool Reuse(uint64_t key, object_extras::Record* record) const;
  struct Pending;
  bool BuildFromFiles(const object_extras::Record& record,
                      IndexBuilder* builder, SymbolSource* source) const;
  bool Build(const object_extras::Record& record, IndexBuilder* dynamic,
             uint64_t* index, bool* did_not_fit);
  void BuildPending();
  bool Listed(int side, int count, uint64_t offset) const;

  object_extras::Extras* extras_;
  SymbolArena* arena_ = nullptr;
  int side_;
  RefreshOptions options_;
  const Demangler demangler_;
  int num_old_ = 0;
  Scratch old_;  // IndexRef: the blocks the side listed before.
  int published_count_ = 0;
  int unindexed_ = 0;
  Scratch pending_;  // Pending[LoadedObjects::kMaxObjects], never moved.
  int num_pending_ = 0;
};

// Extras::index_state: the arena's address.
constexpr int kArenaWord = 0;

// The arena of `extras`, or null before its first Refresh().
inline const SymbolArena* FindArena(const object_extras::Extras& extras) {
  return reinterpret_cast<const SymbolArena*>(
      extras.index_state[kArenaWord].load(std::memory_order_acquire));
}

enum class Naming { kNamed, kTorn };

// Where an object's index lies and what it was built from, as its record
// keeps them; ref.bytes 0 when it has none.
struct RecordedIndex {
  IndexRef ref;
  SymbolSource source;
};

// Record::index.
constexpr int kOffsetWord = 0;
constexpr int kBytesWord = 1;   // 0: no index.
constexpr int kSourceWord = 2;  // The SymbolSource of the index.
constexpr int kKeyWord = 3;     // What the block was built for.

RecordedIndex LoadRecordedIndex(const object_extras::StoredRecord& record);

// The same from the copy of a record's index words in a directory entry.
inline RecordedIndex RecordedIndexOf(const std::atomic<uint64_t>* words) {
  constexpr auto kObserve = std::memory_order_acquire;
  return {{words[kOffsetWord].load(kObserve), words[kBytesWord].load(kObserve)},
          static_cast<SymbolSource>(words[kSourceWord].load(kObserve))};
}

// Fills the symbol fields of `*out` (source, name, demangled,
// symbol_address, symbol_size) for out->link_address from the index, whose
// object's load_bias `*out` holds: kTorn when the index was not whole (the
// caller tries again). The names are copied through their NULs only.
__attribute__((always_inline)) inline Naming NameFromIndex(
    const SymbolArena* arena, const RecordedIndex& index, AddressName* out) {
  out->source = SymbolSource::kNone;
  out->symbol_address = 0;
  out->symbol_size = 0;
  if (arena == nullptr) return Naming::kTorn;
  IndexHit hit = {};
  switch (LookupIndex(*arena, index.ref, out->link_address, &hit, out->name,
                      out->demangled, sizeof(out->name))) {
    case IndexLookup::kUnreadable:
      return Naming::kTorn;
    case IndexLookup::kNoSymbol:
      out->name[0] = '\0';
      out->demangled[0] = '\0';
      return Naming::kNamed;
    case IndexLookup::kFound:
      break;
  }
  out->source = index.source;
  out->symbol_address = hit.start + out->load_bias;
  out->symbol_size = hit.size;
  return Naming::kNamed;
}

// The same by the same rule from the object's dynamic symbols, for an
// object without an index; names not demangled.
void NameFromDynamicSymbols(const DynamicSymbols& view, AddressName* out);

// Process-wide count of the objects whose symbols an index was built from:
// what tests observe of the reuse.
uint64_t NumObjectsRead();

int NumUnindexed(const object_extras::Extras& extras, int side);

}  // namespace symbol_index
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_OBJECT_INDEX_H_
