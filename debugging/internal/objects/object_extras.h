// What a snapshot of LoadedObjects keeps of each object beyond its fixed
// layout (which the ABI freezes): the loaded segments, the call-frame
// table, the build-id and the file an object came from, and words that the
// symbol index keeps per object. They live in storage that Refresh() maps
// for each LoadedObjects, found through a small process-wide registry keyed
// by the LoadedObjects' address, and follow its two snapshots: record i of
// side s belongs to object i of snapshot s, and a side is valid for a
// reader only while the sequence it was written for is the one published.
// Each side also has a directory of its objects in address order, which
// the readers that find an object by address search. Internal to the
// library: not installed.
#ifndef ZARNET_DEBUGGING_INTERNAL_OBJECTS_OBJECT_EXTRAS_H_
#define ZARNET_DEBUGGING_INTERNAL_OBJECTS_OBJECT_EXTRAS_H_

#include <elf.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "debugging/internal/base/zero_bytes.h"
#include "debugging/internal/loaded_objects.h"

namespace zarnet {
namespace debugging_internal {
namespace object_extras {

// More PT_LOAD segments than the linkers make (four with -z separate-code);
// an object with more keeps its first ones.
constexpr int kMaxSegments = 8;
constexpr int kMaxBuildIdSize = 32;
constexpr int kMaxPathSize = 256;
constexpr int kIndexWords = 4;

// A PT_LOAD segment, at run-time addresses.
struct Segment {
  uint64_t start;  // load_bias + p_vaddr.
  uint64_t end;    // start + p_memsz.
  uint64_t file_offset;
  uint64_t file_size;
  uint64_t flags;  // PF_R, PF_W, PF_X.
};

// What Refresh() records of an object, at run-time addresses.
struct Record {
  uint64_t eh_frame_hdr;  // PT_GNU_EH_FRAME, or 0.
  uint64_t eh_frame_hdr_size;
  uint64_t num_segments;
  Segment segments[kMaxSegments];
  uint64_t build_id_size;  // Of NT_GNU_BUILD_ID, cut to kMaxBuildIdSize.
  unsigned char build_id[kMaxBuildIdSize];
  // The file the object was loaded from: for the program the executable's
  // real path, for the vDSO "linux-vdso.so.1". NUL-terminated.
  char path[kMaxPathSize];
  uint64_t index[kIndexWords];  // The symbol index's own.
};

// An object as FindObject() answers it: the snapshot's words and the record.
struct ObjectFacts {
  uint64_t map_start;  // dli_fbase.
  uint64_t map_end;    // End of the last PT_LOAD.
  uint64_t load_bias;
  bool permanent;     // The loader never unloads it.
  int index;          // Of the object in its snapshot.
  uint64_t sequence;  // The snapshot's, for StillPublished().
  // The snapshot's DynamicSymbols view of the object, as its bytes.
  alignas(DynamicSymbols) unsigned char view[sizeof(DynamicSymbols)];
  Record record;
};

constexpr int kRecordWords = sizeof(Record) / sizeof(uint64_t);
static_assert(sizeof(Record) % sizeof(uint64_t) == 0,
              "a record is stored as words");

// A record as the snapshot keeps it: words that Refresh() stores and
// readers load, a race of atomics when a reader meets a side being written.
struct StoredRecord {
  std::atomic<uint64_t> words[kRecordWords];
};

// Side s's objects in address order, for the readers that find an object
// by address: their starts as one array, searched with one load a step,
// and beside each the words those readers need first.
constexpr int kEntryEnd = 0;  // map_end.
// The slot of the object in its snapshot (bits 0-15), and the words of
// its path (from kEntryPathShift on).
constexpr int kEntrySlot = 1;
constexpr int kEntryPathShift = 16;
constexpr int kEntryLoadBias = 2;
constexpr int kEntryFlags = 3;  // LoadedObjects' own.
constexpr int kEntryIndex = 4;  // The record's index words.
// The record's build-id and path, as its words hold them (its label).
constexpr int kEntryLabel = kEntryIndex + kIndexWords;
constexpr size_t kLabelFirst = offsetof(Record, build_id_size) / 8;
constexpr size_t kLabelWords =
    (offsetof(Record, path) + kMaxPathSize - offsetof(Record, build_id_size)) /
    8;
static_assert(offsetof(Record, build_id) ==
                      offsetof(Record, build_id_size) + 8 &&
                  offsetof(Record, path) ==
                      offsetof(Record, build_id) + kMaxBuildIdSize,
              "a label is the build-id's size, the build-id, then the path");
constexpr int kEntryWords = kEntryLabel + static_cast<int>(kLabelWords);

struct Directory {
  std::atomic<uint64_t> count;
  std::atomic<uint64_t> starts[LoadedObjects::kMaxObjects];  // map_start.
  std::atomic<uint64_t> entries[LoadedObjects::kMaxObjects][kEntryWords];
};

// The position in `directory` of the object whose range covers `pc`, or
// -1. Values read from a side being rewritten are kept in bounds; the
// caller throws the answer away then.
inline int FindInDirectory(const Directory& directory, uint64_t pc) {
  constexpr auto kObserve = std::memory_order_acquire;
  const uint64_t count = directory.count.load(kObserve);
  int low = 0;  // Starts [0, low) are at or below pc.
  int high = count < LoadedObjects::kMaxObjects ? static_cast<int>(count)
                                                : LoadedObjects::kMaxObjects;
  while (low < high) {
    const int mid = low + (high - low) / 2;
    if (directory.starts[mid].load(kObserve) <= pc) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == 0 || pc >= directory.entries[low - 1][kEntryEnd].load(kObserve)) {
    return -1;
  }
  return low - 1;
}

// An entry's kEntrySlot word, as its two parts: kept in bounds, since a
// side being rewritten may give any word.
inline int EntrySlot(uint64_t slot_word) {
  return static_cast<int>((slot_word & 0xffff) % LoadedObjects::kMaxObjects);
}
inline uint64_t EntryPathWords(uint64_t slot_word) {
  return slot_word >> kEntryPathShift;
}

// One LoadedObjects' records: side s follows snapshot s.
struct Extras {
  // The sequence at which side s was published; a reader of snapshot s
  // uses the side only when it holds the sequence the reader saw.
  std::atomic<uint64_t> written_for[2];
  StoredRecord records[2][LoadedObjects::kMaxObjects];
  Directory directories[2];
  // The symbol index's state (its arena), kept with the records so that it
  // lives as long as they do.
  std::atomic<uint64_t> index_state[8];
};

// The extras of `owner`, mapped and registered at its first call: null when
// the registry is full or the mapping fails (then its objects have no
// extras). For Refresh(), which may allocate and map.
Extras* ExtrasForRefresh(const LoadedObjects* owner);

// More LoadedObjects than a process keeps: a program has one or two.
constexpr int kMaxRegistered = 64;

// Process-wide: which LoadedObjects owns which extras. An entry is never
// given back, since a handler may be reading through it; a LoadedObjects
// made later at the address of a gone one takes its extras over, and the
// sequence check keeps it from reading the old records.
struct Registration {
  std::atomic<const LoadedObjects*> owner;
  std::atomic<Extras*> extras;
};
extern Registration registry[kMaxRegistered];

// The extras registered for `owner`, or null. Async-signal-safe; inline,
// since every lookup begins with it.
inline Extras* FindExtras(const LoadedObjects* owner) {
  for (const Registration& entry : registry) {
    const LoadedObjects* registered =
        entry.owner.load(std::memory_order_acquire);
    if (registered == nullptr) return nullptr;  // Entries fill in order.
    if (registered == owner) {
      return entry.extras.load(std::memory_order_acquire);
    }
  }
  return nullptr;
}

// Reads what Refresh() records of an object from its copied program
// headers: the segments, the call-frame table and the build-id note (read
// through copies: a made-up report cannot make Refresh() fault). `path` is
// the file as the caller determined it.
void FillRecord(const Elf64_Phdr* phdrs, int phnum, uint64_t load_bias,
                const char* path, Record* record);

void StoreRecord(const Record& record, StoredRecord* to);
// The whole record, every byte defined: the segments past num_segments and
// the path past its NUL read as zeros, which Refresh() stored there.
void LoadRecord(const StoredRecord& from, Record* record);

// The index words of a record, as a directory entry copies them.
void LoadIndexWords(const StoredRecord& from, uint64_t* index);

// Pieces of a record for a reader that needs only some of it; each word
// one atomic load, as in LoadRecord().
//
// The words of the path through the one that holds its NUL.
int PathWords(const StoredRecord& from);
// From a label (a record's words from kLabelFirst on, or a directory
// entry's from kEntryLabel on): the path into `out` (kMaxPathSize bytes),
// its first `words` words, as PathWords() counted them; the bytes after those
// are left as they were. Its last byte is made a NUL should a torn count have
// cut it.
inline void LoadPath(const std::atomic<uint64_t>* label, uint64_t words,
                     char* out) {
  constexpr size_t kFirst = 1 + kMaxBuildIdSize / sizeof(uint64_t);
  constexpr uint64_t kPathWords = kMaxPathSize / sizeof(uint64_t);
  words = words == 0 ? 1 : words < kPathWords ? words : kPathWords;
  uint64_t word = 0;
  for (uint64_t i = 0; i < words; ++i) {
    word = label[kFirst + i].load(std::memory_order_acquire);
    __builtin_memcpy(out + i * sizeof(word), &word, sizeof(word));
  }
  if (ZeroByteMarks(word) == 0) {
    out[words * sizeof(word) - 1] = '\0';
  }
}
// The build-id's kMaxBuildIdSize bytes (zeros past its size) into `out`;
// returns its size.
inline int LoadBuildId(const std::atomic<uint64_t>* label, unsigned char* out) {
  const uint64_t size = label[0].load(std::memory_order_acquire);
  for (size_t i = 0; i < kMaxBuildIdSize / sizeof(uint64_t); ++i) {
    const uint64_t word = label[1 + i].load(std::memory_order_acquire);
    __builtin_memcpy(out + i * sizeof(word), &word, sizeof(word));
  }
  return static_cast<int>(size < kMaxBuildIdSize ? size : kMaxBuildIdSize);
}

// The object whose loaded range covers `pc` in the last snapshot, with its
// record; for an object that the loader may unload, only after the
// identity check that Symbolize() makes (a few process_vm_readv calls).
// False when no kept object covers pc, it is no longer the object that the
// snapshot saw, or the LoadedObjects has no extras. Async-signal-safe, no
// heap, no lock, keeps errno.
bool FindObject(const LoadedObjects& objects, const void* pc, ObjectFacts* out);

// True while no Refresh() has begun to rewrite the snapshot that `sequence`
// (ObjectFacts::sequence) published: what a reader read since from memory
// that Refresh() reuses is whole. Async-signal-safe.
bool StillPublished(const LoadedObjects& objects, uint64_t sequence);

}  // namespace object_extras
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_OBJECTS_OBJECT_EXTRAS_H_
