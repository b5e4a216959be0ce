// The process's loaded objects, named from a signal handler.
//
// Refresh() takes a snapshot of the loaded objects with dl_iterate_phdr into
// storage that the LoadedObjects object holds; Symbolize() names an address
// from the last snapshot without the loader: no heap, no lock, no loader
// call, async-signal-safe. Two snapshots and a sequence count keep every
// Symbolize() on one whole snapshot while a Refresh() writes the other.
//
// The object is large (two snapshots of kMaxObjects objects, about 820 KiB)
// and meant to be a static or otherwise long-lived object; its constructor is
// constexpr, so `static LoadedObjects objects;` runs nothing at load time and
// costs no memory until a Refresh() writes it.
//
//   static LoadedObjects objects;
//   objects.Refresh();                    // At start-up, after dlopen/dlclose.
//   ...
//   SymbolizedAddress where;              // In a signal handler.
//   if (objects.Symbolize(pc, &where) && where.has_symbol) { ... }
#ifndef ZARNET_DEBUGGING_INTERNAL_LOADED_OBJECTS_H_
#define ZARNET_DEBUGGING_INTERNAL_LOADED_OBJECTS_H_

#include <elf.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "debugging/internal/dynamic_symbols.h"
#include "debugging/internal/export.h"

namespace zarnet {
namespace debugging_internal {

// Where a name came from.
enum class SymbolSource : int {
  kNone = 0,       // No function symbol covers the address.
  kDynamicTable,   // The object's dynamic symbols in memory (.dynsym).
  kSymbolTable,    // The full symbol table (.symtab) of the object's own file.
  kDebugFile,      // A separate debug file (build-id path or .gnu_debuglink).
  kMiniDebugInfo,  // The object's .gnu_debugdata (xz-compressed symbol table).
};

// A word for `source` in reports: "dynamic", "symtab", "debug",
// "minidebuginfo", or "none".
constexpr const char* SymbolSourceName(SymbolSource source) {
  switch (source) {
    case SymbolSource::kDynamicTable:
      return "dynamic";
    case SymbolSource::kSymbolTable:
      return "symtab";
    case SymbolSource::kDebugFile:
      return "debug";
    case SymbolSource::kMiniDebugInfo:
      return "minidebuginfo";
    case SymbolSource::kNone:
      break;
  }
  return "none";
}

// Where an address lies, as Symbolize() answers it (and as dladdr would).
struct SymbolizedAddress {
  // The object's name as dl_iterate_phdr gave it (the path it was loaded
  // by, "linux-vdso.so.1" for the vDSO), or the program's invocation name
  // (argv[0]) for the program itself, as dladdr gives it. A copy, cut to
  // kMaxObjectNameSize - 1 bytes: it stays valid whatever the loader does.
  char object_name[256];
  const void* object_base;  // Start of its first loaded segment (dli_fbase).
  uintptr_t load_bias;      // Run-time minus link-time addresses (dlpi_addr).
  bool has_symbol;          // False when no symbol covers the address.
  // The symbol by dladdr's rule (DynamicSymbols::LookupSymbolByAddress).
  // Its pointers lead into the object's own tables: valid while it stays
  // loaded.
  DynamicSymbol symbol;
};

// A code address named from the snapshot, by NameAddress(). Fixed size:
// every string is NUL-terminated and cut to fit.
struct AddressName {
  // The file the object was loaded from: for the program the executable's
  // real path (not argv[0]), "linux-vdso.so.1" for the vDSO.
  char object_path[256];
  const void* object_base;  // As SymbolizedAddress::object_base (dli_fbase).
  uintptr_t load_bias;      // Run-time minus link-time addresses.
  uintptr_t link_address;   // pc - load_bias: what addr2line -e object_path
                            // takes.
  unsigned char build_id[32];
  int build_id_size;         // Bytes of NT_GNU_BUILD_ID (cut to 32); 0 when
                             // none.
  SymbolSource source;       // kNone: the object is known, no function
                             // covers pc.
  char name[256];            // The symbol as its table spells it (mangled).
  char demangled[256];       // Its C++ demangling; "" when not a C++ name or
                             // off.
  uintptr_t symbol_address;  // Run-time start of the symbol.
  uint64_t symbol_size;
};

// How Refresh(options) prepares the names that NameAddress() gives.
struct RefreshOptions {
  // Read each object's fullest symbol table (.symtab, a separate debug
  // file, MiniDebugInfo); otherwise its dynamic symbols only.
  bool symbol_tables = true;
  // Demangle C++ names at Refresh() time, through the C++ runtime when the
  // process has one loaded.
  bool demangle = true;
  // For all objects' names and indexes together. The first Refresh() of a
  // LoadedObjects reserves this much address space (committed as used);
  // later ones use at most that.
  uint64_t max_storage_bytes = uint64_t{256} << 20;
  // Where build-id and .gnu_debuglink debug files live.
  const char* debug_root = "/usr/lib/debug";
};

class ZARNET_DEBUGGING_EXPORT LoadedObjects {
 public:
  static constexpr int kMaxObjects = 1024;
  static constexpr int kMaxObjectNameSize =
      static_cast<int>(sizeof(SymbolizedAddress::object_name));
  // Kept for source compatibility: Symbolize() now compares the whole
  // dynamic section, not only its first kFingerprintBytes bytes.
  static constexpr int kFingerprintBytes = 1024;

  constexpr LoadedObjects() = default;
  LoadedObjects(const LoadedObjects&) = delete;
  LoadedObjects& operator=(const LoadedObjects&) = delete;

  // Takes a snapshot of the loaded objects, with a DynamicSymbols view of
  // each (which costs a walk of its GNU hash table, so that Symbolize()
  // need not), and publishes it; returns the number of objects
  // dl_iterate_phdr reported, of which GetNumDropped() did not fit or could
  // not be read: what dl_iterate_phdr reports (names, program headers,
  // dynamic sections) is read through copies, so that an interposed one
  // that reports what is not there cannot make Refresh() fault. Not
  // async-signal-safe (the loader takes its lock): call it at start-up and
  // after loading or unloading objects, from any thread. Symbolize() may run
  // meanwhile on any thread, also in a signal handler that interrupts this
  // Refresh(). A Refresh() that finds another one running on another thread
  // returns -1, and a snapshot that begins after its call is published: the
  // running one takes one more snapshot before it returns for the calls made
  // during its first, and at most that one, so that calls without pause
  // cannot keep it from returning; a call made during that last snapshot
  // waits for it to end and takes its own (or returns -1 when another call's
  // snapshot has begun meanwhile). A child forked while a thread of its
  // parent ran Refresh() takes that one's place in its first Refresh()
  // (told by the pid; a CLONE_VM child that shares the snapshot must not
  // call Refresh()).
  int Refresh();  // Refresh(RefreshOptions{}).

  // The same, and builds for each object an index of the function symbols
  // of its fullest source that `options` allow, for NameAddress(). An
  // object still loaded at the same place as the last snapshot saw it, with
  // the same build and options, keeps its index: a Refresh() after one
  // dlopen reads only the new object. The snapshot that answers a call
  // which found another one running is taken with that one's options.
  int Refresh(const RefreshOptions& options);

  // Names `pc` from the last snapshot: true when a kept object's loaded
  // range [first segment's page, last segment's end) covers it, as dladdr
  // decides, with `*out` filled; false otherwise (`*out` then unspecified).
  // Async-signal-safe, no heap, no lock, no loader call; keeps errno.
  //
  // An object unloaded since the snapshot, its range perhaps mapped anew,
  // is answered as if it were not there (false), or rightly when the same
  // object is back at the same place: before it views the tables of an
  // object that dlclose may unload, Symbolize() reads with
  // process_vm_readv, which fails rather than faults, the object's whole
  // dynamic section, its SONAME and the strings after it, and the ends of
  // the tables that the lookup reads, and compares them with the snapshot.
  // Where a seccomp filter refuses process_vm_readv, it probes those bytes'
  // pages with AddressIsReadable first and reads them in place. Objects that
  // the loader never unloads (the program, the vDSO, DF_1_NODELETE ones, and
  // the objects loaded with the program that dl_iterate_phdr lists up to the
  // interpreter) are viewed without that check, which costs three system
  // calls; no object loaded later is taken for one of those, whatever its
  // SONAME. What the check does not cover: an object that is unloaded while
  // a Symbolize() in it is running (between the check and its last read of
  // the tables); a table page other than those ends made unreadable or
  // unmapped while the object stays loaded, and any such page of an object
  // viewed without the check (confirming every page would cost as much as
  // the lookup, per page); an identical copy of an object, under another
  // name, loaded where the snapshot saw the first (it keeps the first's
  // name).
  bool Symbolize(const void* pc, SymbolizedAddress* out) const;

  // Names the function that contains `pc` from the last snapshot: true when
  // a kept object covers pc, with `*out` filled (source kNone when no
  // function does), false otherwise. The candidates are the defined
  // STT_FUNC and STT_GNU_IFUNC symbols of the object's index; one covers pc
  // when start <= pc < start + size, or pc == start for size 0; the covering
  // one with the highest start wins, and among equal starts STB_GLOBAL
  // before STB_WEAK before STB_LOCAL, then the first in table order. An
  // object without an index (GetNumUnindexed()) is named from its dynamic
  // symbols in memory by the same rule, without demangling.
  // Async-signal-safe, no heap, no lock, no loader call, no system call
  // that can block, keeps errno; for an object that the loader may unload,
  // the identity check of Symbolize() first (a few process_vm_readv calls).
  // It reads the index from memory that Refresh() prepared, never the
  // object's files, so it never faults, also after the object was unloaded
  // or its file deleted, replaced or truncated.
  bool NameAddress(const void* pc, AddressName* out) const;

  // Of the last published snapshot: the objects kept, and those that
  // dl_iterate_phdr reported beyond kMaxObjects, without a PT_LOAD, or in a
  // report that could not be read.
  int GetNumObjects() const;
  int GetNumDropped() const;
  // Of the last published snapshot: the objects whose index did not fit in
  // RefreshOptions::max_storage_bytes (or could not be built), named from
  // their dynamic symbols.
  int GetNumUnindexed() const;

 private:
  // The object's DynamicSymbols view, made once by Refresh() (making one
  // walks the whole GNU hash table) and copied out by Symbolize().
  static constexpr int kViewWords =
      (sizeof(DynamicSymbols) + sizeof(uint64_t) - 1) / sizeof(uint64_t);
  static constexpr int kNameWords = kMaxObjectNameSize / sizeof(uint64_t);

  // One object. Every field is a word that Refresh() stores and Symbolize()
  // loads relaxed: a reader may meet a snapshot being rewritten (it then
  // throws its copy away), and that must be a race of atomics.
  struct Object {
    std::atomic<uint64_t> map_start;  // dli_fbase.
    std::atomic<uint64_t> map_end;    // End of the last PT_LOAD.
    std::atomic<uint64_t> load_bias;
    std::atomic<uint64_t> dynamic;  // Address of the dynamic section, or 0.
    std::atomic<uint64_t> dynamic_bytes;  // Its entries through DT_NULL.
    std::atomic<uint64_t> fingerprint;    // Hash of what identifies it.
    // Bit 0 for an object the loader never unloads (the program, the vDSO,
    // the objects loaded with the program, DF_1_NODELETE): no check before
    // its tables are viewed. Bit 1 when the loader rebased the dynamic
    // section's address entries.
    std::atomic<uint64_t> flags;
    std::atomic<uint64_t> view[kViewWords];
    std::atomic<uint64_t> name[kNameWords];
  };

  // Objects in the order dl_iterate_phdr gave them; `by_address` indexes
  // them sorted by map_start.
  struct Snapshot {
    std::atomic<int> num_objects;
    std::atomic<int> num_dropped;
    std::atomic<uint16_t> by_address[kMaxObjects];
    Object objects[kMaxObjects];
  };

  // Snapshot s is `snapshots_[(sequence_ >> 1) & 1]` for readers; an odd
  // sequence_ means the other one is being written.
  std::atomic<uint64_t> sequence_{0};
  // The pid of the process whose Refresh() writes, else 0.
  std::atomic<int> refreshing_{0};
  // Whether the running Refresh() takes one more snapshot, asked for by one
  // that lost, or takes no more (loaded_objects.cc).
  std::atomic<int> refresh_again_{0};
  Snapshot snapshots_[2]{};

  friend struct LoadedObjectsAccess;
};

}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_LOADED_OBJECTS_H_
