#include "debugging/internal/loaded_objects.h"

#include <link.h>
#include <sched.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "debugging/internal/address_is_readable.h"
#include "debugging/internal/base/errno_saver.h"
#include "debugging/internal/dynamic_symbols.h"
#include "debugging/internal/elf/elf_check_common.h"
#include "debugging/internal/elf/elf_image_tables.h"
#include "debugging/internal/objects/object_extras.h"
#include "debugging/internal/symbol_index/object_index.h"

namespace zarnet {
namespace debugging_internal {

namespace {

// Every word of a snapshot is stored with release and loaded with acquire
// order: a reader that sees a word of a Refresh() that began after its
// first look at the sequence then also sees that Refresh()'s odd sequence
// when it looks again. (Plain moves on x86-64; fences, which would do the
// same, are not understood by ThreadSanitizer.)
constexpr auto kPublish = std::memory_order_release;
constexpr auto kObserve = std::memory_order_acquire;

// A reader whose snapshot was rewritten under it starts again. A reader
// that starts while a Refresh() writes has until the next one begins, which
// under back-to-back Refresh() calls can be a short time: enough attempts
// that only a reader kept from running for most of them gives up.
constexpr int kReadAttempts = 32;

// Bytes of a dynamic section copied per system call: Symbolize() keeps its
// stack small enough for a signal handler's.
constexpr uint64_t kDynamicChunkBytes = 512;
// Bytes of the string table compared from the SONAME on: another object at
// the same place, with another SONAME or other names, differs there.
constexpr uint64_t kSonameBytes = 128;
// More program headers than any object has: a report of more is not read.
constexpr int kMaxProgramHeaders = 128;
// No page is smaller, so a probe every this many bytes meets every page.
constexpr uint64_t kMinPageSize = 4096;

// Object::flags.
constexpr uint64_t kPermanent = 1;  // The loader never unloads it.
constexpr uint64_t kRebased = 2;    // The loader rebased its dynamic entries.
// Only in a directory entry's flags: it has a dynamic section.
constexpr uint64_t kHasDynamic = 4;

// A word hash of the bytes that identify an object: it changes when a
// reused range holds anything but the same object at the same place.
class IdentityHash {
 public:
  void Add(const void* bytes, size_t size) {
    const auto* from = static_cast<const unsigned char*>(bytes);
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= size; i += sizeof(uint64_t)) {
      uint64_t word;
      std::memcpy(&word, from + i, sizeof(word));
      Mix(word);
    }
    uint64_t tail = 0;
    std::memcpy(&tail, from + i, size - i);
    // The tail's length too, so that trailing zero bytes count.
    Mix(tail ^ (uint64_t{size - i} << 56));
  }
  uint64_t value() const { return value_; }

 private:
  void Mix(uint64_t word) {
    value_ = (value_ ^ word) * 0x100000001b3;
    value_ ^= value_ >> 29;
  }
  uint64_t value_ = 0xcbf29ce484222325;
};

void StoreWords(const void* from, size_t bytes, std::atomic<uint64_t>* to) {
  for (size_t i = 0; i < bytes / sizeof(uint64_t); ++i) {
    uint64_t word;
    std::memcpy(&word, static_cast<const char*>(from) + i * sizeof(word),
                sizeof(word));
    to[i].store(word, kPublish);
  }
}

void LoadWords(const std::atomic<uint64_t>* from, size_t bytes, void* to) {
  for (size_t i = 0; i < bytes / sizeof(uint64_t); ++i) {
    const uint64_t word = from[i].load(kObserve);
    std::memcpy(static_cast<char*>(to) + i * sizeof(word), &word, sizeof(word));
  }
}

using elf_check::CopyResult;
using elf_check::MemoryPiece;
using elf_image_tables::DynamicTables;

constexpr int kMaxPieces = 7;
static_assert(kMaxPieces <= elf_check::kMaxMemoryPieces,
              "an identity's pieces are copied in one call");

// Reads a piece in place after probing each of its pages.
bool ProbeAndCopy(const MemoryPiece& piece, char* to) {
  if (piece.size == 0) return true;
  const uint64_t last = piece.address + piece.size - 1;
  for (uint64_t at = piece.address;; at = (at | (kMinPageSize - 1)) + 1) {
    if (!AddressIsReadable(reinterpret_cast<const void*>(at))) return false;
    if ((at | (kMinPageSize - 1)) >= last) break;
  }
  std::memcpy(to, reinterpret_cast<const void*>(piece.address), piece.size);
  return true;
}

// Copies the pieces one after another into `to` without touching them:
// false where any byte is not mapped readable. Where the copy itself is
// refused (a seccomp filter), every page is probed and the bytes read in
// place.
bool ReadOwnMemory(pid_t pid, const MemoryPiece* pieces, int count, void* to) {
  switch (elf_check::CopyOwnMemory(pid, pieces, count, to)) {
    case CopyResult::kCopied:
      return true;
    case CopyResult::kOutside:
      return false;
    case CopyResult::kRefused:
      break;
  }
  auto* out = static_cast<char*>(to);
  for (int i = 0; i < count; ++i) {
    if (!ProbeAndCopy(pieces[i], out)) return false;
    out += pieces[i].size;
  }
  return true;
}

bool ReadOwnMemory(pid_t pid, uint64_t address, uint64_t size, void* to) {
  const MemoryPiece piece = {address, size};
  return ReadOwnMemory(pid, &piece, 1, to);
}

// A NUL-terminated string of at most `size - 1` bytes (cut there), copied
// page by page, so that a string that ends before an unreadable page is
// read: false where a byte before its end cannot be read.
bool CopyString(pid_t pid, uint64_t address, char* out, size_t size) {
  std::memset(out, 0, size);
  for (size_t length = 0; length + 1 < size;) {
    const uint64_t page_end = (address | (kMinPageSize - 1)) + 1;
    const size_t part =
        std::min<uint64_t>(size - 1 - length, page_end - address);
    if (!ReadOwnMemory(pid, address, part, out + length)) return false;
    auto* end = static_cast<char*>(std::memchr(out + length, 0, part));
    if (end != nullptr) {
      std::memset(end, 0, static_cast<size_t>(out + size - end));
      return true;
    }
    length += part;
    address += part;
  }
  return true;
}

// What Refresh() and Symbolize() take from an object's dynamic section.
struct DynamicFacts {
  bool nodelete() const { return (tables.flags_1 & DF_1_NODELETE) != 0; }

  DynamicTables tables;
  uint64_t bytes = 0;  // Of the entries through DT_NULL.
};

// Where an object's identity is read: its dynamic section (at most `limit`
// bytes, through DT_NULL), whose address entries are off by the load bias
// unless the loader rebased them, and its first `num_symbols` symbols.
struct IdentityPlace {
  uint64_t dynamic;
  uint64_t limit;
  uint64_t load_bias;
  bool rebased;
  uint64_t num_symbols;
};

// The dynamic section through its DT_NULL into `hash` and `facts`: false
// where it cannot be read or has no DT_NULL within the limit.
bool ReadDynamic(pid_t pid, const IdentityPlace& place, IdentityHash* hash,
                 DynamicFacts* facts) {
  Elf64_Dyn chunk[kDynamicChunkBytes / sizeof(Elf64_Dyn)];
  const elf_image_tables::EntryRelocation how = {
      place.load_bias, elf_image_tables::Extent{0, 0}, place.rebased};
  for (uint64_t offset = 0; offset < place.limit;) {
    const uint64_t size =
        std::min<uint64_t>(sizeof(chunk), place.limit - offset);
    if (!ReadOwnMemory(pid, place.dynamic + offset, size, chunk)) return false;
    for (size_t i = 0; i < size / sizeof(Elf64_Dyn); ++i) {
      if (chunk[i].d_tag == DT_NULL) {
        hash->Add(chunk, (i + 1) * sizeof(Elf64_Dyn));
        facts->bytes = offset + (i + 1) * sizeof(Elf64_Dyn);
        return true;
      }
      elf_image_tables::StoreDynamicEntry(chunk[i].d_tag, chunk[i].d_un.d_val,
                                          how, &facts->tables);
    }
    hash->Add(chunk, size);
    offset += size;
  }
  return false;
}

// Beyond the dynamic section, the first bytes that a lookup reads of each
// table it names: the SONAME and the strings after it, the hash table's
// header, the first and last symbols and the last version index, the
// string table's last byte. Another object at the same place differs
// there, and a table whose ends were unmapped makes the copy fail rather
// than the lookup fault.
int LocatePieces(const DynamicTables& facts, uint64_t num_symbols,
                 MemoryPiece* pieces) {
  int count = 0;
  const auto add = [pieces, &count](uint64_t address, uint64_t size) {
    if (address != 0) pieces[count++] = {address, size};
  };
  if (facts.soname != DynamicTables::kNoSoname && facts.soname < facts.strsz) {
    add(facts.strtab + facts.soname,
        std::min(kSonameBytes, facts.strsz - facts.soname));
  }
  if (facts.strsz != 0) add(facts.strtab + facts.strsz - 1, 1);
  add(facts.gnu_hash, 4 * sizeof(uint32_t));
  add(facts.hash, 2 * sizeof(uint32_t));
  if (num_symbols != 0) {
    add(facts.symtab, sizeof(Elf64_Sym));
    add(facts.symtab + (num_symbols - 1) * sizeof(Elf64_Sym),
        sizeof(Elf64_Sym));
    if (facts.versym != 0) {
      add(facts.versym + (num_symbols - 1) * sizeof(Elf64_Versym),
          sizeof(Elf64_Versym));
    }
  }
  return count;
}

constexpr uint64_t kMaxPieceBytes =
    kSonameBytes + 1 + 4 * sizeof(uint32_t) + 2 * sizeof(uint32_t) +
    2 * sizeof(Elf64_Sym) + sizeof(Elf64_Versym);

// The pieces of an object's identity that follow its dynamic section, into
// `hash`: false where any of them cannot be read.
bool AddPieces(pid_t pid, const DynamicFacts& facts, uint64_t num_symbols,
               IdentityHash* hash) {
  MemoryPiece pieces[kMaxPieces];
  const int count = LocatePieces(facts.tables, num_symbols, pieces);
  unsigned char bytes[kMaxPieceBytes];
  if (!ReadOwnMemory(pid, pieces, count, bytes)) return false;
  uint64_t size = 0;
  for (int i = 0; i < count; ++i) size += pieces[i].size;
  hash->Add(bytes, size);
  return true;
}

// The hash of an object's identity, read without touching its memory:
// false where any of it cannot be read.
bool ReadIdentity(pid_t pid, const IdentityPlace& place, uint64_t* identity,
                  DynamicFacts* facts) {
  IdentityHash hash;
  if (!ReadDynamic(pid, place, &hash, facts) ||
      !AddPieces(pid, *facts, place.num_symbols, &hash)) {
    return false;
  }
  *identity = hash.value();
  return true;
}

}  // namespace

// A view is copied in and out of a snapshot as words.
static_assert(std::is_trivially_copyable<DynamicSymbols>::value,
              "a DynamicSymbols view is kept as its bytes");

// The steps of Refresh() and Symbolize(), with access to the snapshots.
struct LoadedObjectsAccess {
  using Object = LoadedObjects::Object;
  using Snapshot = LoadedObjects::Snapshot;

  // What Symbolize() copies out of a snapshot before it looks at any memory.
  struct ObjectCopy {
    uintptr_t map_start;
    uintptr_t map_end;
    uintptr_t load_bias;
    uintptr_t dynamic;
    uint64_t dynamic_bytes;
    uint64_t fingerprint;
    uint64_t flags;
    uint64_t view[LoadedObjects::kViewWords];
  };

  // What dl_iterate_phdr reported of one object, copied.
  struct Report {
    uintptr_t load_bias;
    char name[LoadedObjects::kMaxObjectNameSize];
    Elf64_Phdr phdrs[kMaxProgramHeaders];
    int phnum;
  };

  // What the snapshot keeps of an object's dynamic section.
  struct Checked {
    DynamicSymbols view{nullptr};
    IdentityPlace place = {0, 0, 0, false, 0};
    uint64_t fingerprint = 0;
    uint64_t flags = 0;
  };

  // What the dl_iterate_phdr callback fills.
  struct Filling {
    Snapshot* snapshot;
    pid_t pid;
    uintptr_t page_size;
    uintptr_t vdso;
    uintptr_t program_phdrs;  // AT_PHDR.
    uintptr_t interpreter;    // AT_BASE.
    int seen;
    int kept;
    bool program_first;             // The caller's namespace is the program's.
    object_extras::Extras* extras;  // Null when it has none.
    int side;                       // Of the snapshot being written.
    const char* program_path;       // The executable's real path.
    symbol_index::IndexRefresh* index;
  };

  static bool Claim(LoadedObjects* objects, int self);
  static bool AskForOneMore(LoadedObjects* objects);
  static int RefreshClaimed(LoadedObjects* objects,
                            const RefreshOptions& options);
  static int TakeSnapshot(LoadedObjects* objects,
                          const RefreshOptions& options);
  static int OnObject(dl_phdr_info* info, size_t size, void* data);
  static bool CopyReport(const dl_phdr_info& info, pid_t pid, Report* report);
  static bool KeepObject(const Report& report, const Filling& filling,
                         Object* object);
  static bool CheckDynamic(const Report& report, const Elf64_Phdr& dynamic,
                           pid_t pid, Checked* checked);
  static void MarkStartUpObjects(Filling* filling);
  static void SortByAddress(Snapshot* snapshot, int count);
  static void StoreDirectory(const Snapshot& snapshot, int count, int side,
                             object_extras::Extras* extras);

  static const Snapshot& Current(const LoadedObjects& objects, uint64_t seq);
  static bool StillCurrent(const LoadedObjects& objects, uint64_t seq);
  static int FindCovering(const Snapshot& snapshot, uintptr_t pc);
  static void CopyObject(const Object& object, ObjectCopy* copy);
  static bool CopyCoveringObject(const LoadedObjects& objects, uintptr_t pc,
                                 ObjectCopy* copy, char* name);
  static bool CopyCoveringFacts(const LoadedObjects& objects,
                                const object_extras::Extras& extras,
                                uintptr_t pc, ObjectCopy* copy,
                                object_extras::ObjectFacts* facts);
  // One NameAddress() attempt on the snapshot published when it begins.
  enum class Attempt { kNamed, kNoAnswer, kTorn };
  // Inlined into NameAddress(): the lookup's one call.
  __attribute__((always_inline)) inline static Attempt NameOnce(
      const LoadedObjects& objects, const object_extras::Extras& extras,
      uintptr_t pc, AddressName* out);
  static Attempt NameFromTables(const LoadedObjects& objects, uint64_t seq,
                                const Object& object, bool indexed,
                                AddressName* out);
  static bool FindObject(const LoadedObjects& objects, const void* pc,
                         object_extras::ObjectFacts* out);
  static void StoreExtras(const Report& report, const Filling& filling,
                          bool program);
  static bool StillTheSameObject(const ObjectCopy& copy,
                                 const DynamicSymbols& view);
};

// The word holds the pid of the process whose Refresh() writes: a fork
// child inherits the word of a Refresh() running on another thread of its
// parent, a thread that the child does not have, and takes it over.
bool LoadedObjectsAccess::Claim(LoadedObjects* objects, int self) {
  int owner = 0;
  if (objects->refreshing_.compare_exchange_strong(owner, self)) return true;
  if (owner == self ||
      !objects->refreshing_.compare_exchange_strong(owner, self)) {
    return false;
  }
  // The parent's Refresh() may have stopped half-way through a snapshot:
  // readers go back to the last whole one, whose odd successor comes next.
  const uint64_t seq = objects->sequence_.load(std::memory_order_relaxed);
  if ((seq & 1) != 0) {
    objects->sequence_.store(seq + 3, std::memory_order_release);
  }
  return true;
}

namespace {

// LoadedObjects::refresh_again_: what the running Refresh() was asked for.
constexpr int kNotAsked = 0;
constexpr int kAskedAgain = 1;  // One more snapshot before it returns.
constexpr int kNoMore = 2;      // Its last snapshot runs: it takes no more.

// The sequence that a snapshot which begins after a look at `seq` sets as
// it begins: past the end of the one being written, if any.
uint64_t NextSnapshotStart(uint64_t seq) { return seq + 1 + (seq & 1); }

}  // namespace

// A call that loses the claim is answered by a snapshot that begins after
// it: one that began since (another call's), the running one's one more, or
// its own once the running one, in its last snapshot, has ended. A Refresh()
// takes at most two snapshots, so that calls without pause on another thread
// cannot keep it from returning (each would ask for one more).
int LoadedObjects::Refresh() { return Refresh(RefreshOptions{}); }

int LoadedObjects::Refresh(const RefreshOptions& options) {
  const int self = static_cast<int>(getpid());
  const uint64_t answered_from = NextSnapshotStart(sequence_.load());
  for (;;) {
    if (LoadedObjectsAccess::Claim(this, self)) {
      return LoadedObjectsAccess::RefreshClaimed(this, options);
    }
    if (sequence_.load() >= answered_from ||
        LoadedObjectsAccess::AskForOneMore(this)) {
      return -1;
    }
    sched_yield();
  }
}

// A read-modify-write, so that the Refresh() that takes the request sees
// what this thread did before its call.
bool LoadedObjectsAccess::AskForOneMore(LoadedObjects* objects) {
  int state = objects->refresh_again_.load();
  while (state != kNoMore &&
         !objects->refresh_again_.compare_exchange_weak(state, kAskedAgain)) {
  }
  return state != kNoMore;
}

// A request left by an earlier Refresh() is answered by the first snapshot.
int LoadedObjectsAccess::RefreshClaimed(LoadedObjects* objects,
                                        const RefreshOptions& options) {
  objects->refresh_again_.exchange(kNotAsked);
  int seen = TakeSnapshot(objects, options);
  if (objects->refresh_again_.exchange(kNoMore) == kAskedAgain) {
    seen = TakeSnapshot(objects, options);
  }
  objects->refreshing_.store(0);
  return seen;
}

// Writes the snapshot that readers do not use, then makes it theirs. The
// odd sequence in between tells a reader of the other snapshot, should it
// read on through two publications, that its copy may be torn.
int LoadedObjectsAccess::TakeSnapshot(LoadedObjects* objects,
                                      const RefreshOptions& options) {
  const uint64_t seq = objects->sequence_.load(std::memory_order_relaxed);
  const int side = static_cast<int>(((seq >> 1) & 1) ^ 1);
  Snapshot& target = objects->snapshots_[side];
  objects->sequence_.store(seq + 1, std::memory_order_relaxed);
  object_extras::Extras* extras = object_extras::ExtrasForRefresh(objects);
  char program_path[object_extras::kMaxPathSize] = {};
  const ssize_t path_size =
      readlink("/proc/self/exe", program_path, sizeof(program_path) - 1);
  if (path_size < 0) program_path[0] = '\0';
  symbol_index::IndexRefresh index(extras, side, options);

  Filling filling = {&target,
                     getpid(),
                     static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)),
                     static_cast<uintptr_t>(getauxval(AT_SYSINFO_EHDR)),
                     static_cast<uintptr_t>(getauxval(AT_PHDR)),
                     static_cast<uintptr_t>(getauxval(AT_BASE)),
                     0,
                     0,
                     false,
                     extras,
                     side,
                     program_path,
                     &index};
  dl_iterate_phdr(&LoadedObjectsAccess::OnObject, &filling);
  SortByAddress(&target, filling.kept);
  target.num_objects.store(filling.kept, kPublish);
  target.num_dropped.store(filling.seen - filling.kept, kPublish);
  index.Finish(filling.kept);
  if (extras != nullptr) {
    StoreDirectory(target, filling.kept, side, extras);
    extras->written_for[side].store(seq + 2, kPublish);
  }

  objects->sequence_.store(seq + 2, std::memory_order_release);
  return filling.seen;
}

// Runs under the loader's lock, so an object cannot go away meanwhile; but
// what is reported is read through copies, so that a report that another
// dl_iterate_phdr made up drops that object rather than faults.
int LoadedObjectsAccess::OnObject(dl_phdr_info* info, size_t /*size*/,
                                  void* data) {
  auto* filling = static_cast<Filling*>(data);
  const bool first = filling->seen == 0;
  ++filling->seen;
  if (first) {
    filling->program_first =
        reinterpret_cast<uintptr_t>(info->dlpi_phdr) == filling->program_phdrs;
  }
  if (filling->kept == LoadedObjects::kMaxObjects) return 0;
  Object* object = &filling->snapshot->objects[filling->kept];
  Report report;
  if (!CopyReport(*info, filling->pid, &report) ||
      !KeepObject(report, *filling, object)) {
    return 0;
  }
  // dladdr names the program, which the loader lists first without a name,
  // by its invocation name.
  const bool program = first && report.name[0] == '\0';
  StoreExtras(report, *filling, program);
  if (program) {
    std::strncpy(report.name, program_invocation_name, sizeof(report.name) - 1);
  }
  StoreWords(report.name, sizeof(report.name), object->name);
  if (filling->program_first && filling->interpreter != 0 &&
      report.load_bias == filling->interpreter) {
    MarkStartUpObjects(filling);
  }
  ++filling->kept;
  return 0;
}

void LoadedObjectsAccess::StoreExtras(const Report& report,
                                      const Filling& filling, bool program) {
  if (filling.extras == nullptr) return;
  object_extras::Record record;
  object_extras::FillRecord(report.phdrs, report.phnum, report.load_bias,
                            program ? filling.program_path : report.name,
                            &record);
  const Object& object = filling.snapshot->objects[filling.kept];
  DynamicSymbols view(nullptr);
  uint64_t view_words[LoadedObjects::kViewWords] = {};
  LoadWords(object.view, sizeof(view_words), view_words);
  std::memcpy(static_cast<void*>(&view), view_words, sizeof(view));
  const symbol_index::ObjectKey key = {
      object.map_start.load(kObserve), object.map_end.load(kObserve),
      object.load_bias.load(kObserve), object.fingerprint.load(kObserve)};
  filling.index->IndexObject(filling.kept, key, view, &record);
  object_extras::StoreRecord(
      record, &filling.extras->records[filling.side][filling.kept]);
}

bool LoadedObjectsAccess::CopyReport(const dl_phdr_info& info, pid_t pid,
                                     Report* report) {
  report->load_bias = info.dlpi_addr;
  report->phnum = info.dlpi_phnum;
  if (report->phnum == 0 || report->phnum > kMaxProgramHeaders) return false;
  if (!ReadOwnMemory(pid, reinterpret_cast<uintptr_t>(info.dlpi_phdr),
                     info.dlpi_phnum * sizeof(Elf64_Phdr), report->phdrs)) {
    return false;
  }
  if (info.dlpi_name == nullptr) {
    std::memset(report->name, 0, sizeof(report->name));
    return true;
  }
  return CopyString(pid, reinterpret_cast<uintptr_t>(info.dlpi_name),
                    report->name, sizeof(report->name));
}

bool LoadedObjectsAccess::KeepObject(const Report& report,
                                     const Filling& filling, Object* object) {
  uintptr_t start = UINTPTR_MAX;
  uintptr_t end = 0;
  const Elf64_Phdr* dynamic = nullptr;  // The last counts, as in the view.
  for (int i = 0; i < report.phnum; ++i) {
    const Elf64_Phdr& phdr = report.phdrs[i];
    if (phdr.p_type == PT_DYNAMIC) {
      dynamic = &phdr;
    } else if (phdr.p_type == PT_LOAD) {
      // The loader's own bounds (dladdr's l_map_start, l_map_end): the
      // first segment from its page, the last to its end, the gaps between
      // included.
      start =
          std::min<uintptr_t>(start, phdr.p_vaddr & ~(filling.page_size - 1));
      end = std::max<uintptr_t>(end, phdr.p_vaddr + phdr.p_memsz);
    }
  }
  const uintptr_t bias = report.load_bias;
  Checked checked;
  if (end == 0 || (dynamic != nullptr &&
                   !CheckDynamic(report, *dynamic, filling.pid, &checked))) {
    return false;
  }
  // glibc unloads only what dlopen loaded: the program, the vDSO and the
  // objects loaded with the program (MarkStartUpObjects) stay, and so do
  // DF_1_NODELETE ones.
  if (bias + start == filling.vdso ||
      (filling.seen == 1 && filling.program_first)) {
    checked.flags |= kPermanent;
  }
  uint64_t view_words[LoadedObjects::kViewWords] = {};
  std::memcpy(view_words, &checked.view, sizeof(checked.view));

  object->map_start.store(bias + start, kPublish);
  object->map_end.store(bias + end, kPublish);
  object->load_bias.store(bias, kPublish);
  object->dynamic.store(checked.place.dynamic, kPublish);
  object->dynamic_bytes.store(checked.place.limit, kPublish);
  object->fingerprint.store(checked.fingerprint, kPublish);
  object->flags.store(checked.flags, kPublish);
  StoreWords(view_words, sizeof(view_words), object->view);
  return true;
}

// Reads the object's identity through copies and makes its view, which
// reads the tables in place once their ends were read. A section too small
// for one entry leaves the view absent: no Symbolize() may look at tables
// it cannot check.
bool LoadedObjectsAccess::CheckDynamic(const Report& report,
                                       const Elf64_Phdr& dynamic, pid_t pid,
                                       Checked* checked) {
  if (dynamic.p_memsz < sizeof(Elf64_Dyn)) return true;
  const bool rebased = elf_image_tables::LoaderRebasesEntries(dynamic.p_flags);
  IdentityPlace place = {report.load_bias + dynamic.p_vaddr,
                         dynamic.p_memsz & ~uint64_t{sizeof(Elf64_Dyn) - 1},
                         report.load_bias, rebased, 0};
  IdentityHash hash;
  IdentityHash ends;
  DynamicFacts facts;
  if (!ReadDynamic(pid, place, &hash, &facts) ||
      !AddPieces(pid, facts, 0, &ends)) {
    return false;
  }
  checked->view = DynamicSymbols(report.load_bias, report.phdrs, report.phnum);
  place.limit = facts.bytes;
  place.num_symbols = static_cast<uint64_t>(checked->view.GetNumSymbols());
  if (!AddPieces(pid, facts, place.num_symbols, &hash)) return false;
  checked->place = place;
  checked->fingerprint = hash.value();
  checked->flags =
      (rebased ? kRebased : 0) | (facts.nodelete() ? kPermanent : 0);
  return true;
}

// The loader appends each object it loads to the list that dl_iterate_phdr
// walks, and puts itself among the objects loaded with the program, which
// come first: every object listed up to the interpreter (AT_BASE) was
// loaded at start-up, and the loader never unloads those. (The ones listed
// after it are checked like any other: whether an object was loaded at
// start-up cannot be told from its name, which a plug-in may share.)
void LoadedObjectsAccess::MarkStartUpObjects(Filling* filling) {
  for (int i = 0; i <= filling->kept; ++i) {
    Object& object = filling->snapshot->objects[i];
    object.flags.store(object.flags.load(kObserve) | kPermanent, kPublish);
  }
}

void LoadedObjectsAccess::SortByAddress(Snapshot* snapshot, int count) {
  uint16_t order[LoadedObjects::kMaxObjects] = {};
  for (int i = 0; i < count; ++i) order[i] = static_cast<uint16_t>(i);
  const Object* objects = snapshot->objects;
  std::sort(order, order + count, [objects](uint16_t a, uint16_t b) {
    return objects[a].map_start.load(kObserve) <
           objects[b].map_start.load(kObserve);
  });
  for (int i = 0; i < count; ++i) {
    snapshot->by_address[i].store(order[i], kPublish);
  }
}

// Once the side's records hold their index words.
void LoadedObjectsAccess::StoreDirectory(const Snapshot& snapshot, int count,
                                         int side,
                                         object_extras::Extras* extras) {
  object_extras::Directory& directory = extras->directories[side];
  for (int i = 0; i < count; ++i) {
    const int slot = snapshot.by_address[i].load(kObserve);
    const Object& object = snapshot.objects[slot];
    uint64_t entry[object_extras::kEntryWords] = {};
    entry[object_extras::kEntryEnd] = object.map_end.load(kObserve);
    entry[object_extras::kEntrySlot] =
        static_cast<uint64_t>(slot) |
        static_cast<uint64_t>(
            object_extras::PathWords(extras->records[side][slot]))
            << object_extras::kEntryPathShift;
    entry[object_extras::kEntryLoadBias] = object.load_bias.load(kObserve);
    entry[object_extras::kEntryFlags] =
        object.flags.load(kObserve) |
        (object.dynamic.load(kObserve) != 0 ? kHasDynamic : 0);
    const object_extras::StoredRecord& record = extras->records[side][slot];
    object_extras::LoadIndexWords(record, &entry[object_extras::kEntryIndex]);
    LoadWords(&record.words[object_extras::kLabelFirst],
              object_extras::kLabelWords * sizeof(uint64_t),
              &entry[object_extras::kEntryLabel]);
    directory.starts[i].store(object.map_start.load(kObserve), kPublish);
    StoreWords(entry, sizeof(entry), directory.entries[i]);
  }
  directory.count.store(static_cast<uint64_t>(count), kPublish);
}

const LoadedObjectsAccess::Snapshot& LoadedObjectsAccess::Current(
    const LoadedObjects& objects, uint64_t seq) {
  return objects.snapshots_[(seq >> 1) & 1];
}

// True when no Refresh() began to rewrite the snapshot that `seq` chose:
// the next one to write it moves the sequence past (seq | 1) + 1.
bool LoadedObjectsAccess::StillCurrent(const LoadedObjects& objects,
                                       uint64_t seq) {
  return objects.sequence_.load(std::memory_order_relaxed) <= (seq | 1) + 1;
}

// The index of the object whose range covers `pc`, or -1. Any value read
// from a snapshot being rewritten is kept in bounds; the caller throws the
// answer away then.
int LoadedObjectsAccess::FindCovering(const Snapshot& snapshot, uintptr_t pc) {
  const int count = std::clamp(snapshot.num_objects.load(kObserve), 0,
                               LoadedObjects::kMaxObjects);
  int low = 0;  // Objects [0, low) start at or below pc.
  int high = count;
  while (low < high) {
    const int mid = low + (high - low) / 2;
    const int index =
        snapshot.by_address[mid].load(kObserve) % LoadedObjects::kMaxObjects;
    if (snapshot.objects[index].map_start.load(kObserve) <= pc) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == 0) return -1;
  const int index =
      snapshot.by_address[low - 1].load(kObserve) % LoadedObjects::kMaxObjects;
  return pc < snapshot.objects[index].map_end.load(kObserve) ? index : -1;
}

void LoadedObjectsAccess::CopyObject(const Object& object, ObjectCopy* copy) {
  copy->map_start = object.map_start.load(kObserve);
  copy->map_end = object.map_end.load(kObserve);
  copy->load_bias = object.load_bias.load(kObserve);
  copy->dynamic = object.dynamic.load(kObserve);
  copy->dynamic_bytes = object.dynamic_bytes.load(kObserve);
  copy->fingerprint = object.fingerprint.load(kObserve);
  copy->flags = object.flags.load(kObserve);
  LoadWords(object.view, sizeof(copy->view), copy->view);
}

bool LoadedObjectsAccess::CopyCoveringObject(const LoadedObjects& objects,
                                             uintptr_t pc, ObjectCopy* copy,
                                             char* name) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const uint64_t seq = objects.sequence_.load(std::memory_order_acquire);
    const Snapshot& snapshot = Current(objects, seq);
    const int index = FindCovering(snapshot, pc);
    if (index >= 0) {
      CopyObject(snapshot.objects[index], copy);
      LoadWords(snapshot.objects[index].name, LoadedObjects::kMaxObjectNameSize,
                name);
      name[LoadedObjects::kMaxObjectNameSize - 1] = '\0';
    }
    if (StillCurrent(objects, seq)) return index >= 0;
  }
  return false;
}

// As CopyCoveringObject(), with the object's record from the side of the
// extras that follows the same snapshot: false also when that side was not
// written for it.
bool LoadedObjectsAccess::CopyCoveringFacts(const LoadedObjects& objects,
                                            const object_extras::Extras& extras,
                                            uintptr_t pc, ObjectCopy* copy,
                                            object_extras::ObjectFacts* facts) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const uint64_t seq = objects.sequence_.load(std::memory_order_acquire);
    const int side = static_cast<int>((seq >> 1) & 1);
    const bool written =
        extras.written_for[side].load(kObserve) == (seq & ~uint64_t{1});
    const int at =
        written ? object_extras::FindInDirectory(extras.directories[side], pc)
                : -1;
    if (at >= 0) {
      const int index = object_extras::EntrySlot(
          extras.directories[side].entries[at][object_extras::kEntrySlot].load(
              kObserve));
      CopyObject(objects.snapshots_[side].objects[index], copy);
      object_extras::LoadRecord(extras.records[side][index], &facts->record);
      facts->index = index;
      facts->sequence = seq;
    }
    if (StillCurrent(objects, seq)) return at >= 0;
  }
  return false;
}

// What `out` holds when kNamed came from the snapshot that `seq` published
// (the recheck follows the last read of it), so the values read before
// may be torn but are never used then: the arena's reads are bounded, and
// the object's own tables are viewed only from a copy checked whole.
LoadedObjectsAccess::Attempt LoadedObjectsAccess::NameOnce(
    const LoadedObjects& objects, const object_extras::Extras& extras,
    uintptr_t pc, AddressName* out) {
  const uint64_t seq = objects.sequence_.load(std::memory_order_acquire);
  const int side = static_cast<int>((seq >> 1) & 1);
  const object_extras::Directory& directory = extras.directories[side];
  const int at = extras.written_for[side].load(kObserve) == (seq & ~uint64_t{1})
                     ? object_extras::FindInDirectory(directory, pc)
                     : -1;
  if (at < 0) {
    return StillCurrent(objects, seq) ? Attempt::kNoAnswer : Attempt::kTorn;
  }
  const std::atomic<uint64_t>* entry = directory.entries[at];
  const uint64_t slot_word = entry[object_extras::kEntrySlot].load(kObserve);
  const int slot = object_extras::EntrySlot(slot_word);
  const uint64_t flags = entry[object_extras::kEntryFlags].load(kObserve);
  out->object_base =
      reinterpret_cast<const void*>(directory.starts[at].load(kObserve));
  out->load_bias = entry[object_extras::kEntryLoadBias].load(kObserve);
  out->link_address = pc - out->load_bias;
  const std::atomic<uint64_t>* label = &entry[object_extras::kEntryLabel];
  object_extras::LoadPath(label, object_extras::EntryPathWords(slot_word),
                          out->object_path);
  out->build_id_size = object_extras::LoadBuildId(label, out->build_id);
  const symbol_index::RecordedIndex recorded =
      symbol_index::RecordedIndexOf(&entry[object_extras::kEntryIndex]);
  const bool indexed = recorded.ref.bytes != 0;
  const bool permanent = (flags & kPermanent) != 0;
  if ((flags & kHasDynamic) != 0 && (!permanent || !indexed)) {
    const Attempt checked = NameFromTables(
        objects, seq, objects.snapshots_[side].objects[slot], indexed, out);
    if (checked != Attempt::kNamed || !indexed) return checked;
  } else if (!indexed) {
    symbol_index::NameFromDynamicSymbols(DynamicSymbols(nullptr), out);
    return StillCurrent(objects, seq) ? Attempt::kNamed : Attempt::kTorn;
  }
  const symbol_index::Naming naming = symbol_index::NameFromIndex(
      symbol_index::FindArena(extras), recorded, out);
  return naming == symbol_index::Naming::kNamed && StillCurrent(objects, seq)
             ? Attempt::kNamed
             : Attempt::kTorn;
}

// For an object that the loader may unload, or one without an index: its
// identity checked (when it may be unloaded) from a whole copy of the
// snapshot's words, then, without an index, the name from its dynamic
// symbols in place. kNamed with `indexed` means only that the check passed.
LoadedObjectsAccess::Attempt LoadedObjectsAccess::NameFromTables(
    const LoadedObjects& objects, uint64_t seq, const Object& object,
    bool indexed, AddressName* out) {
  // The identity check's system calls are the lookup's only ones.
  const ErrnoSaver errno_saver;
  ObjectCopy copy;
  CopyObject(object, &copy);
  if (!StillCurrent(objects, seq)) return Attempt::kTorn;
  DynamicSymbols symbols(nullptr);
  std::memcpy(static_cast<void*>(&symbols), copy.view, sizeof(symbols));
  if ((copy.flags & kPermanent) == 0 && !StillTheSameObject(copy, symbols)) {
    return Attempt::kNoAnswer;
  }
  if (!indexed) symbol_index::NameFromDynamicSymbols(symbols, out);
  return Attempt::kNamed;
}

bool LoadedObjectsAccess::FindObject(const LoadedObjects& objects,
                                     const void* pc,
                                     object_extras::ObjectFacts* out) {
  const ErrnoSaver errno_saver;
  const object_extras::Extras* extras = object_extras::FindExtras(&objects);
  ObjectCopy copy;
  if (extras == nullptr ||
      !CopyCoveringFacts(objects, *extras, reinterpret_cast<uintptr_t>(pc),
                         &copy, out)) {
    return false;
  }
  DynamicSymbols symbols(nullptr);
  std::memcpy(static_cast<void*>(&symbols), copy.view, sizeof(symbols));
  std::memcpy(out->view, copy.view, sizeof(out->view));
  out->permanent = (copy.flags & kPermanent) != 0;
  if (copy.dynamic != 0 && !out->permanent &&
      !StillTheSameObject(copy, symbols)) {
    return false;
  }
  out->map_start = copy.map_start;
  out->map_end = copy.map_end;
  out->load_bias = copy.load_bias;
  return true;
}

// The snapshot read the object's identity: the same bytes at the same
// place mean the same object, loaded as it was, whose tables may be viewed.
bool LoadedObjectsAccess::StillTheSameObject(const ObjectCopy& copy,
                                             const DynamicSymbols& view) {
  const IdentityPlace place = {copy.dynamic, copy.dynamic_bytes, copy.load_bias,
                               (copy.flags & kRebased) != 0,
                               static_cast<uint64_t>(view.GetNumSymbols())};
  DynamicFacts facts;
  uint64_t identity = 0;
  return ReadIdentity(getpid(), place, &identity, &facts) &&
         facts.bytes == copy.dynamic_bytes && identity == copy.fingerprint;
}

bool LoadedObjects::Symbolize(const void* pc, SymbolizedAddress* out) const {
  const ErrnoSaver errno_saver;
  LoadedObjectsAccess::ObjectCopy copy;
  const auto address = reinterpret_cast<uintptr_t>(pc);
  if (!LoadedObjectsAccess::CopyCoveringObject(*this, address, &copy,
                                               out->object_name)) {
    return false;
  }
  DynamicSymbols symbols(nullptr);
  std::memcpy(static_cast<void*>(&symbols), copy.view, sizeof(symbols));
  if (copy.dynamic != 0 && (copy.flags & kPermanent) == 0 &&
      !LoadedObjectsAccess::StillTheSameObject(copy, symbols)) {
    return false;
  }
  out->object_base = reinterpret_cast<const void*>(copy.map_start);
  out->load_bias = copy.load_bias;
  out->has_symbol = false;
  out->symbol = DynamicSymbol{};
  if (copy.dynamic != 0) {
    out->has_symbol =
        symbols.IsPresent() && symbols.LookupSymbolByAddress(pc, &out->symbol);
  }
  return true;
}

int LoadedObjects::GetNumObjects() const {
  for (;;) {
    const uint64_t seq = sequence_.load(std::memory_order_acquire);
    const int count =
        LoadedObjectsAccess::Current(*this, seq).num_objects.load(kObserve);
    if (LoadedObjectsAccess::StillCurrent(*this, seq)) return count;
  }
}

// Reads of the snapshot only what the answer holds, straight into `*out`:
// a few words of the object and of its record, its path through its NUL,
// then the index; the names of a whole answer are never copied twice.
// Every field is written. A string's bytes past its NUL, to the end of the
// word copied with it, are the snapshot's or the arena's; the bytes past
// that word are left as the caller had them (no 256-byte memset per
// string: a caller that writes the struct out whole zeroes it once).
bool LoadedObjects::NameAddress(const void* pc, AddressName* out) const {
  const object_extras::Extras* extras = object_extras::FindExtras(this);
  if (extras == nullptr) return false;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    switch (LoadedObjectsAccess::NameOnce(
        *this, *extras, reinterpret_cast<uintptr_t>(pc), out)) {
      case LoadedObjectsAccess::Attempt::kNamed:
        return true;
      case LoadedObjectsAccess::Attempt::kNoAnswer:
        return false;
      case LoadedObjectsAccess::Attempt::kTorn:
        break;
    }
  }
  return false;
}

int LoadedObjects::GetNumUnindexed() const {
  const object_extras::Extras* extras = object_extras::FindExtras(this);
  if (extras == nullptr) return 0;
  for (;;) {
    const uint64_t seq = sequence_.load(std::memory_order_acquire);
    const int side = static_cast<int>((seq >> 1) & 1);
    const bool written =
        extras->written_for[side].load(kObserve) == (seq & ~uint64_t{1});
    const int count = written ? symbol_index::NumUnindexed(*extras, side) : 0;
    if (LoadedObjectsAccess::StillCurrent(*this, seq)) return count;
  }
}

int LoadedObjects::GetNumDropped() const {
  for (;;) {
    const uint64_t seq = sequence_.load(std::memory_order_acquire);
    const int count =
        LoadedObjectsAccess::Current(*this, seq).num_dropped.load(kObserve);
    if (LoadedObjectsAccess::StillCurrent(*this, seq)) return count;
  }
}

namespace object_extras {

bool FindObject(const LoadedObjects& objects, const void* pc,
                ObjectFacts* out) {
  return LoadedObjectsAccess::FindObject(objects, pc, out);
}

bool StillPublished(const LoadedObjects& objects, uint64_t sequence) {
  return LoadedObjectsAccess::StillCurrent(objects, sequence);
}

}  // namespace object_extras

}  // namespace debugging_internal
}  // namespace zarnet
