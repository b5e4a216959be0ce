#include "debugging/internal/loaded_objects.h"

#include <link.h>
#include <sys/auxv.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "debugging/internal/address_is_readable.h"
#include "debugging/internal/dynamic_symbols.h"
#include "debugging/internal/elf_image_tables.h"
#include "debugging/internal/errno_saver.h"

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

// A word hash of the dynamic section: it changes when a reused range holds
// anything but the same object at the same place.
uint64_t HashWords(const uint64_t* words, size_t count) {
  uint64_t hash = 0xcbf29ce484222325;
  for (size_t i = 0; i < count; ++i) {
    hash = (hash ^ words[i]) * 0x100000001b3;
    hash ^= hash >> 29;
  }
  return hash;
}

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

// Copies `size` bytes of this process's memory at `address` without
// touching it: false where any of it is not mapped readable.
// process_vm_readv fails with EFAULT where a load would fault; where a
// seccomp filter refuses it, both ends are probed and the bytes read in
// place (the range is at most two pages).
bool CopyOwnMemory(uintptr_t address, size_t size, void* to) {
  iovec local = {to, size};
  iovec remote = {reinterpret_cast<void*>(address), size};
  const ssize_t copied = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (copied >= 0 || errno == EFAULT) {
    return copied == static_cast<ssize_t>(size);
  }
  const auto* first = reinterpret_cast<const char*>(address);
  if (!AddressIsReadable(first) || !AddressIsReadable(first + size - 1)) {
    return false;
  }
  std::memcpy(to, first, size);
  return true;
}

}  // namespace

// A view is copied in and out of a snapshot as words.
static_assert(std::is_trivially_copyable<DynamicSymbols>::value,
              "a DynamicSymbols view is kept as its bytes");

// The names that the objects loaded at start-up need (DT_NEEDED), gathered
// in the loader's order: the program first, then its needs breadth-first,
// so an object's needers come before it. Each name is claimed by the first
// object whose DT_SONAME it is; a later one of the same name is another
// namespace's copy, which dlclose may unload.
class StartupNeeds {
 public:
  bool Claim(const char* soname) {
    bool claimed = false;
    for (int i = 0; i < count_; ++i) {
      if (!taken_[i] && std::strcmp(names_[i], soname) == 0) {
        taken_[i] = true;
        claimed = true;
      }
    }
    return claimed;
  }
  // `name` stays valid through the walk: start-up objects stay loaded.
  void Add(const char* name) {
    if (count_ < kMaxNeeds) {
      names_[count_] = name;
      taken_[count_++] = false;
    }
  }

 private:
  static constexpr int kMaxNeeds = 1024;
  const char* names_[kMaxNeeds] = {};
  bool taken_[kMaxNeeds] = {};
  int count_ = 0;
};

// What an object's dynamic section says about its unloading.
struct DynamicNames {
  const char* strtab = nullptr;
  const char* soname = nullptr;
  bool nodelete = false;
};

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
    size_t fingerprint_size;
    uint64_t fingerprint;
    bool permanent;
    uint64_t view[LoadedObjects::kViewWords];
    char name[LoadedObjects::kMaxObjectNameSize];
  };

  // What the dl_iterate_phdr callback fills.
  struct Filling {
    Snapshot* snapshot;
    uintptr_t page_size;
    uintptr_t vdso;
    int seen;
    int kept;
    StartupNeeds needs;
  };

  static int TakeSnapshot(LoadedObjects* objects);
  static int OnObject(dl_phdr_info* info, size_t size, void* data);
  static bool KeepObject(const dl_phdr_info& info, uintptr_t page_size,
                         Object* object);
  static void StoreName(const char* name, Object* object);
  static bool IsPermanent(const dl_phdr_info& info, const Object& object,
                          bool is_program, Filling* filling);
  static void SortByAddress(Snapshot* snapshot, int count);

  static const Snapshot& Current(const LoadedObjects& objects, uint64_t seq);
  static bool StillCurrent(const LoadedObjects& objects, uint64_t seq);
  static int FindCovering(const Snapshot& snapshot, uintptr_t pc);
  static void CopyObject(const Object& object, ObjectCopy* copy);
  static bool CopyCoveringObject(const LoadedObjects& objects, uintptr_t pc,
                                 ObjectCopy* copy);
  static bool DynamicUnchanged(const ObjectCopy& copy);
};

int LoadedObjects::Refresh() {
  // A caller that loses the race below has its request seen by the winner.
  refresh_again_.store(1);
  int expected = 0;
  if (!refreshing_.compare_exchange_strong(expected, 1)) return -1;
  for (;;) {
    refresh_again_.store(0);
    const int seen = LoadedObjectsAccess::TakeSnapshot(this);
    refreshing_.store(0);
    expected = 0;
    if (refresh_again_.load() == 0 ||
        !refreshing_.compare_exchange_strong(expected, 1)) {
      return seen;
    }
  }
}

// Writes the snapshot that readers do not use, then makes it theirs. The
// odd sequence in between tells a reader of the other snapshot, should it
// read on through two publications, that its copy may be torn.
int LoadedObjectsAccess::TakeSnapshot(LoadedObjects* objects) {
  const uint64_t seq = objects->sequence_.load(std::memory_order_relaxed);
  Snapshot& target = objects->snapshots_[((seq >> 1) & 1) ^ 1];
  objects->sequence_.store(seq + 1, std::memory_order_relaxed);

  Filling filling = {&target,
                     static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)),
                     static_cast<uintptr_t>(getauxval(AT_SYSINFO_EHDR)),
                     0,
                     0,
                     {}};
  dl_iterate_phdr(&LoadedObjectsAccess::OnObject, &filling);
  SortByAddress(&target, filling.kept);
  target.num_objects.store(filling.kept, kPublish);
  target.num_dropped.store(filling.seen - filling.kept, kPublish);

  objects->sequence_.store(seq + 2, std::memory_order_release);
  return filling.seen;
}

// Runs under the loader's lock, so the object cannot go away meanwhile and
// its memory is read in place.
int LoadedObjectsAccess::OnObject(dl_phdr_info* info, size_t /*size*/,
                                  void* data) {
  auto* filling = static_cast<Filling*>(data);
  const bool is_program = filling->seen == 0;
  ++filling->seen;
  if (filling->kept == LoadedObjects::kMaxObjects) return 0;
  Object* object = &filling->snapshot->objects[filling->kept];
  if (!KeepObject(*info, filling->page_size, object)) return 0;
  // dladdr names the program, which the loader lists first without a name,
  // by its invocation name.
  const bool unnamed = info->dlpi_name == nullptr || info->dlpi_name[0] == 0;
  StoreName(unnamed && is_program ? program_invocation_name
                                  : (unnamed ? "" : info->dlpi_name),
            object);
  object->permanent.store(IsPermanent(*info, *object, is_program, filling),
                          kPublish);
  ++filling->kept;
  return 0;
}

bool LoadedObjectsAccess::KeepObject(const dl_phdr_info& info,
                                     uintptr_t page_size, Object* object) {
  uintptr_t start = UINTPTR_MAX;
  uintptr_t end = 0;
  uintptr_t dynamic = 0;
  size_t dynamic_size = 0;
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const Elf64_Phdr& phdr = info.dlpi_phdr[i];
    if (phdr.p_type == PT_DYNAMIC) {
      dynamic = info.dlpi_addr + phdr.p_vaddr;
      dynamic_size = phdr.p_memsz;
    } else if (phdr.p_type == PT_LOAD) {
      // The loader's own bounds (dladdr's l_map_start, l_map_end): the
      // first segment from its page, the last to its end, the gaps between
      // included.
      start = std::min<uintptr_t>(start, phdr.p_vaddr & ~(page_size - 1));
      end = std::max<uintptr_t>(end, phdr.p_vaddr + phdr.p_memsz);
    }
  }
  if (end == 0) return false;

  const size_t fingerprint_size =
      std::min<size_t>(dynamic_size, LoadedObjects::kFingerprintBytes) &
      ~(sizeof(uint64_t) - 1);
  uint64_t words[LoadedObjects::kFingerprintBytes / sizeof(uint64_t)];
  if (fingerprint_size != 0) {
    std::memcpy(words, reinterpret_cast<const void*>(dynamic),
                fingerprint_size);
  }
  // An absent view where there is no dynamic section to fingerprint: no
  // Symbolize() may look at tables it cannot check.
  const DynamicSymbols view =
      fingerprint_size != 0
          ? DynamicSymbols(info.dlpi_addr, info.dlpi_phdr, info.dlpi_phnum)
          : DynamicSymbols(nullptr);
  uint64_t view_words[LoadedObjects::kViewWords] = {};
  std::memcpy(view_words, &view, sizeof(view));

  object->map_start.store(info.dlpi_addr + start, kPublish);
  object->map_end.store(info.dlpi_addr + end, kPublish);
  object->load_bias.store(info.dlpi_addr, kPublish);
  object->dynamic.store(fingerprint_size != 0 ? dynamic : 0, kPublish);
  object->fingerprint_size.store(fingerprint_size, kPublish);
  object->fingerprint.store(
      HashWords(words, fingerprint_size / sizeof(uint64_t)), kPublish);
  StoreWords(view_words, sizeof(view_words), object->view);
  return true;
}

// The loader's name string is guarded by the loader's own lock, held
// through dl_iterate_phdr, which ThreadSanitizer does not see: this copy is
// not instrumented, so that a dlclose freeing it afterwards is no report.
__attribute__((no_sanitize("thread"))) void LoadedObjectsAccess::StoreName(
    const char* name, Object* object) {
  char copy[LoadedObjects::kMaxObjectNameSize] = {};
  for (size_t i = 0; i + 1 < sizeof(copy) && name[i] != '\0'; ++i) {
    copy[i] = name[i];
  }
  StoreWords(copy, sizeof(copy), object->name);
}

namespace {

// The rule DynamicSymbols' search applies too, over the same headers (the
// last PT_DYNAMIC counts).
bool DynamicIsRebased(const dl_phdr_info& info) {
  uint32_t dynamic_p_flags = 0;
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    if (info.dlpi_phdr[i].p_type == PT_DYNAMIC) {
      dynamic_p_flags = info.dlpi_phdr[i].p_flags;
    }
  }
  return elf_image_tables::LoaderRebasesEntries(dynamic_p_flags);
}

// DT_STRTAB, DT_SONAME and DF_1_NODELETE of the object whose dynamic
// section is at `dynamic`, read in place under the loader's lock. A string
// table outside the object's range counts as none.
DynamicNames ReadDynamicNames(const dl_phdr_info& info,
                              const Elf64_Dyn* dynamic,
                              const elf_image_tables::Extent& extent) {
  DynamicNames names;
  const uint64_t relocation = DynamicIsRebased(info) ? 0 : info.dlpi_addr;
  uint64_t soname = ~uint64_t{0};
  for (const Elf64_Dyn* dyn = dynamic; dyn->d_tag != DT_NULL; ++dyn) {
    if (dyn->d_tag == DT_STRTAB &&
        extent.Contains(dyn->d_un.d_ptr + relocation)) {
      names.strtab =
          reinterpret_cast<const char*>(dyn->d_un.d_ptr + relocation);
    } else if (dyn->d_tag == DT_SONAME) {
      soname = dyn->d_un.d_val;
    } else if (dyn->d_tag == DT_FLAGS_1) {
      names.nodelete = (dyn->d_un.d_val & DF_1_NODELETE) != 0;
    }
  }
  if (names.strtab != nullptr && soname != ~uint64_t{0}) {
    names.soname = names.strtab + soname;
  }
  return names;
}

}  // namespace

// glibc unloads only what dlopen loaded: the program, the vDSO and the
// objects loaded with the program stay, and so does DF_1_NODELETE.
bool LoadedObjectsAccess::IsPermanent(const dl_phdr_info& info,
                                      const Object& object, bool is_program,
                                      Filling* filling) {
  const uintptr_t start = object.map_start.load(kObserve);
  const uintptr_t dynamic = object.dynamic.load(kObserve);
  if (dynamic == 0) return is_program || start == filling->vdso;
  const auto* entries = reinterpret_cast<const Elf64_Dyn*>(dynamic);
  const DynamicNames names = ReadDynamicNames(
      info, entries, {start, object.map_end.load(kObserve) - start});
  const bool permanent =
      is_program || start == filling->vdso || names.nodelete ||
      (names.soname != nullptr && filling->needs.Claim(names.soname));
  if (permanent && names.strtab != nullptr && !names.nodelete) {
    for (const Elf64_Dyn* dyn = entries; dyn->d_tag != DT_NULL; ++dyn) {
      if (dyn->d_tag == DT_NEEDED) {
        filling->needs.Add(names.strtab + dyn->d_un.d_val);
      }
    }
  }
  return permanent;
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
  copy->fingerprint_size = std::min<size_t>(
      object.fingerprint_size.load(kObserve), LoadedObjects::kFingerprintBytes);
  copy->fingerprint = object.fingerprint.load(kObserve);
  copy->permanent = object.permanent.load(kObserve) != 0;
  LoadWords(object.view, sizeof(copy->view), copy->view);
  LoadWords(object.name, sizeof(copy->name), copy->name);
  copy->name[sizeof(copy->name) - 1] = '\0';
}

bool LoadedObjectsAccess::CopyCoveringObject(const LoadedObjects& objects,
                                             uintptr_t pc, ObjectCopy* copy) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const uint64_t seq = objects.sequence_.load(std::memory_order_acquire);
    const Snapshot& snapshot = Current(objects, seq);
    const int index = FindCovering(snapshot, pc);
    if (index >= 0) CopyObject(snapshot.objects[index], copy);
    if (StillCurrent(objects, seq)) return index >= 0;
  }
  return false;
}

// The snapshot saw the dynamic section: the same bytes at the same place
// mean the same object, loaded as it was, whose tables may be viewed.
bool LoadedObjectsAccess::DynamicUnchanged(const ObjectCopy& copy) {
  uint64_t words[LoadedObjects::kFingerprintBytes / sizeof(uint64_t)];
  return CopyOwnMemory(copy.dynamic, copy.fingerprint_size, words) &&
         HashWords(words, copy.fingerprint_size / sizeof(uint64_t)) ==
             copy.fingerprint;
}

bool LoadedObjects::Symbolize(const void* pc, SymbolizedAddress* out) const {
  const ErrnoSaver errno_saver;
  LoadedObjectsAccess::ObjectCopy copy;
  const auto address = reinterpret_cast<uintptr_t>(pc);
  if (!LoadedObjectsAccess::CopyCoveringObject(*this, address, &copy)) {
    return false;
  }
  if (copy.dynamic != 0 && !copy.permanent &&
      !LoadedObjectsAccess::DynamicUnchanged(copy)) {
    return false;
  }
  std::memcpy(out->object_name, copy.name, sizeof(out->object_name));
  out->object_base = reinterpret_cast<const void*>(copy.map_start);
  out->load_bias = copy.load_bias;
  out->has_symbol = false;
  out->symbol = DynamicSymbol{};
  if (copy.dynamic != 0) {
    DynamicSymbols symbols(nullptr);
    std::memcpy(static_cast<void*>(&symbols), copy.view, sizeof(symbols));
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

int LoadedObjects::GetNumDropped() const {
  for (;;) {
    const uint64_t seq = sequence_.load(std::memory_order_acquire);
    const int count =
        LoadedObjectsAccess::Current(*this, seq).num_dropped.load(kObserve);
    if (LoadedObjectsAccess::StillCurrent(*this, seq)) return count;
  }
}

}  // namespace debugging_internal
}  // namespace zarnet
