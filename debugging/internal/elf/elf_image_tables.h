// How ElfMemImage finds an image's tables, written once for the view, which
// trusts the image, and for the bounded check, which does not (the rules for
// each symbol are in elf_symbol_rules.h). The caller picks what a read means
// through `Reader`, a class with
//
//   bool Read(uint64_t record, size_t alignment, size_t offset, size_t size,
//             void* out) const;
//
// that copies `size` bytes at `record` + `offset` into `out`, `alignment`
// being what the record's type needs. A trusting reader always succeeds; a
// bounded one fails outside the memory it may read or at a misaligned record,
// and the search then stops with the step that failed. Internal to the
// library: not installed.
#ifndef ZARNET_DEBUGGING_INTERNAL_ELF_ELF_IMAGE_TABLES_H_
#define ZARNET_DEBUGGING_INTERNAL_ELF_ELF_IMAGE_TABLES_H_

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zarnet {
namespace debugging_internal {
namespace elf_image_tables {

constexpr uint64_t kNoLinkBase = ~uint64_t{0};

// Addresses are computed as unsigned integers: the image's link-time values
// may wrap, and pointer arithmetic outside an object would be undefined.
inline uint64_t AsAddress(const void* pointer) {
  return reinterpret_cast<uintptr_t>(pointer);
}

template <typename T>
inline const T* AsPointer(uint64_t address) {
  return reinterpret_cast<const T*>(static_cast<uintptr_t>(address));
}

// A record or field of the image read in place, at any alignment: a packed
// type may lie anywhere, and may_alias lets it read bytes of any type.
template <typename T>
struct __attribute__((packed, may_alias)) InPlace {
  T value;
};

// The views trust the image: every read succeeds. A read of one whole
// record or field is a typed load, which the compiler splits into the loads
// of the fields used, kept in registers; a memcpy into the caller's record
// makes it copy the record through the stack and read it back (a symbol
// scan then runs at two thirds of its speed). Other reads are copies. Both
// keep a misaligned record from being undefined behaviour here; the
// bounded checks refuse such images before anyone views them.
class TrustingReader {
 public:
  template <typename T>
  static bool Read(uint64_t record, size_t alignment, size_t offset,
                   size_t size, T* out) {
    if (size != sizeof(T)) {
      return Read(record, alignment, offset, size, static_cast<void*>(out));
    }
    *out = AsPointer<InPlace<T>>(record + offset)->value;
    return true;
  }
  static bool Read(uint64_t record, size_t /*alignment*/, size_t offset,
                   size_t size, void* out) {
    std::memcpy(out, AsPointer<char>(record + offset), size);
    return true;
  }
};

// How the search ended; the first four kinds of failure make the view
// absent, kUnreadable* mean that the reader refused a read.
enum class Outcome {
  kFound,
  kNotElf64,    // Not ELF, or not 64-bit little-endian.
  kNoLoad,      // No PT_LOAD.
  kNoDynamic,   // No PT_DYNAMIC.
  kIncomplete,  // One of the seven dynamic entries is missing or zero.
  kUnreadableHeader,
  kUnreadableProgramHeader,  // `failed_index` says which.
  kUnreadableDynamic,        // `failed_index` is the entry's number.
};

// The seven dynamic entries a usable image must have, as run-time addresses
// (or sizes, for DT_STRSZ and DT_VERDEFNUM); zero when absent.
struct DynamicTables {
  uint64_t hash = 0;
  uint64_t strtab = 0;
  uint64_t symtab = 0;
  uint64_t strsz = 0;
  uint64_t versym = 0;
  uint64_t verdef = 0;
  uint64_t verdefnum = 0;
  // Read for DynamicSymbols, which needs neither DT_HASH nor versions.
  uint64_t gnu_hash = 0;
  uint64_t verneed = 0;
  uint64_t verneednum = 0;
  // Read for LoadedObjects, which tells an object by its name and keeps
  // the ones the loader never unloads (DF_1_NODELETE).
  static constexpr uint64_t kNoSoname = ~uint64_t{0};
  uint64_t soname = kNoSoname;  // An offset into the string table.
  uint64_t flags_1 = 0;

  // The first group of the seven entries that lacks one, so that the check
  // names what made the search incomplete by the rule the search used.
  enum class Missing { kNone, kHash, kSymbols, kVersions };
  Missing FirstMissing() const {
    if (hash == 0) return Missing::kHash;
    if (symtab == 0 || strtab == 0 || strsz == 0) return Missing::kSymbols;
    if (versym == 0 || verdef == 0 || verdefnum == 0) return Missing::kVersions;
    return Missing::kNone;
  }
  bool Complete() const { return FirstMissing() == Missing::kNone; }
  // What DynamicSymbols needs: the symbols, their strings, a hash table.
  bool HasSymbols() const {
    return symtab != 0 && strtab != 0 && strsz != 0 &&
           (hash != 0 || gnu_hash != 0);
  }
};

struct ImageTables {
  Outcome outcome = Outcome::kNotElf64;
  uint64_t failed_index = 0;
  uint64_t link_base = kNoLinkBase;  // p_vaddr of the first PT_LOAD.
  uint64_t dynamic = 0;              // Run-time address of the dynamic section.
  DynamicTables tables;
};

// The fields the view reads, each through the reader with its record's
// alignment.
template <typename Record, typename Field, typename Reader>
bool ReadField(const Reader& reader, uint64_t record, size_t offset,
               Field* out) {
  return reader.Read(record, alignof(Record), offset, sizeof(Field), out);
}

// Only the magic, the class and the encoding identify an image. Bytes are
// read one by one so that a short object (kInvalidBase's sentinel) is read
// no further than its first mismatching byte.
template <typename Reader>
bool ReadIdent(const Reader& reader, uint64_t base, bool* elf64_lsb) {
  static constexpr unsigned char kIdent[] = {ELFMAG0, ELFMAG1,    ELFMAG2,
                                             ELFMAG3, ELFCLASS64, ELFDATA2LSB};
  *elf64_lsb = false;
  for (size_t i = 0; i < sizeof(kIdent); ++i) {
    unsigned char byte = 0;
    if (!reader.Read(base, 1, i, 1, &byte)) return false;
    if (byte != kIdent[i]) return true;
  }
  *elf64_lsb = true;
  return true;
}

struct ProgramHeaderTable {
  uint64_t phoff = 0;
  uint16_t phentsize = 0;
  uint16_t phnum = 0;
};

template <typename Reader>
bool ReadProgramHeaderTable(const Reader& reader, uint64_t base,
                            ProgramHeaderTable* table) {
  return ReadField<Elf64_Ehdr>(reader, base, offsetof(Elf64_Ehdr, e_phoff),
                               &table->phoff) &&
         ReadField<Elf64_Ehdr>(reader, base, offsetof(Elf64_Ehdr, e_phentsize),
                               &table->phentsize) &&
         ReadField<Elf64_Ehdr>(reader, base, offsetof(Elf64_Ehdr, e_phnum),
                               &table->phnum);
}

// What the search needs from the program headers.
struct LoadLayout {
  uint64_t link_base = kNoLinkBase;  // p_vaddr of the first PT_LOAD.
  uint64_t load_end = 0;             // Highest p_vaddr + p_memsz of PT_LOAD.
  bool has_dynamic = false;
  uint64_t dynamic_vaddr = 0;  // Of the last PT_DYNAMIC.
  uint64_t dynamic_phdr = 0;   // Where that program header is.
};

template <typename Reader>
bool ScanProgramHeader(const Reader& reader, uint64_t phdr,
                       LoadLayout* layout) {
  uint32_t type = 0;
  uint64_t vaddr = 0;
  if (!ReadField<Elf64_Phdr>(reader, phdr, offsetof(Elf64_Phdr, p_type),
                             &type) ||
      !ReadField<Elf64_Phdr>(reader, phdr, offsetof(Elf64_Phdr, p_vaddr),
                             &vaddr)) {
    return false;
  }
  if (type == PT_LOAD) {
    uint64_t memsz = 0;
    if (!ReadField<Elf64_Phdr>(reader, phdr, offsetof(Elf64_Phdr, p_memsz),
                               &memsz)) {
      return false;
    }
    // The first loadable segment holds the headers, so it fixes the bias.
    if (layout->link_base == kNoLinkBase) layout->link_base = vaddr;
    if (vaddr + memsz > layout->load_end) layout->load_end = vaddr + memsz;
  } else if (type == PT_DYNAMIC) {
    layout->has_dynamic = true;
    layout->dynamic_vaddr = vaddr;
    layout->dynamic_phdr = phdr;
  }
  return true;
}

// [start, start + size) in run-time addresses; size 0 when unknown.
struct Extent {
  uint64_t start;
  uint64_t size;

  bool Contains(uint64_t address) const { return address - start < size; }
};

inline Extent LoadedExtent(uint64_t base, const LoadLayout& layout) {
  const uint64_t size = layout.load_end > layout.link_base
                            ? layout.load_end - layout.link_base
                            : 0;
  return Extent{base, size};
}

// glibc's loader rebases some address entries of a loaded object's dynamic
// section in place (kDynamicFields says which) where its PT_DYNAMIC is
// writable, and leaves a read-only one (the vDSO's) as linked. Where the
// program headers are at hand this decides; a test of the values (below)
// cannot tell where the load bias is smaller than the object.
inline bool LoaderRebasesEntries(uint32_t dynamic_p_flags) {
  return (dynamic_p_flags & PF_W) != 0;
}

// An image seen from its ELF header alone: an address entry that the
// relocation would take outside the image while its stored value lies
// inside was rebased by the loader already.
inline uint64_t RelocateAddressEntry(uint64_t d_ptr, uint64_t relocation,
                                     const Extent& extent) {
  const uint64_t relocated = d_ptr + relocation;
  if (extent.size != 0 && !extent.Contains(relocated) &&
      extent.Contains(d_ptr)) {
    return d_ptr;
  }
  return relocated;
}

// What a dynamic entry's value is: a size (kept as is), or an address
// (relocated), which glibc's loader may have rebased in place already.
enum class EntryKind { kSize, kAddress, kAddressTheLoaderRebases };

// Where each dynamic entry the views use is kept, and what it is.
struct DynamicField {
  int64_t tag;
  uint64_t DynamicTables::*field;
  EntryKind kind;
};

constexpr DynamicField kDynamicFields[] = {
    {DT_HASH, &DynamicTables::hash, EntryKind::kAddressTheLoaderRebases},
    {DT_STRTAB, &DynamicTables::strtab, EntryKind::kAddressTheLoaderRebases},
    {DT_SYMTAB, &DynamicTables::symtab, EntryKind::kAddressTheLoaderRebases},
    {DT_STRSZ, &DynamicTables::strsz, EntryKind::kSize},
    {DT_VERSYM, &DynamicTables::versym, EntryKind::kAddressTheLoaderRebases},
    {DT_VERDEF, &DynamicTables::verdef, EntryKind::kAddress},
    {DT_VERDEFNUM, &DynamicTables::verdefnum, EntryKind::kSize},
    {DT_GNU_HASH, &DynamicTables::gnu_hash,
     EntryKind::kAddressTheLoaderRebases},
    {DT_VERNEED, &DynamicTables::verneed, EntryKind::kAddress},
    {DT_VERNEEDNUM, &DynamicTables::verneednum, EntryKind::kSize},
    {DT_SONAME, &DynamicTables::soname, EntryKind::kSize},
    {DT_FLAGS_1, &DynamicTables::flags_1, EntryKind::kSize},
};

// How the entries of one dynamic section are read: `relocation` takes a
// link-time address to a run-time one; `extent`, where not empty, lets
// RelocateAddressEntry judge each address by its value; `loader_rebased`
// says that the loader has rebased its kind of entries already.
struct EntryRelocation {
  uint64_t relocation;
  Extent extent;
  bool loader_rebased;
};

inline uint64_t EntryValue(const DynamicField& field, uint64_t value,
                           const EntryRelocation& how) {
  switch (field.kind) {
    case EntryKind::kSize:
      return value;
    case EntryKind::kAddressTheLoaderRebases:
      if (how.loader_rebased) return value;
      break;
    case EntryKind::kAddress:
      break;
  }
  return RelocateAddressEntry(value, how.relocation, how.extent);
}

// Other tags are ignored; a tag met twice keeps its last value.
inline void StoreDynamicEntry(int64_t tag, uint64_t value,
                              const EntryRelocation& how,
                              DynamicTables* tables) {
  // Most other tags lie between the two groups of the table's (DT_HASH to
  // DT_SONAME, and DT_GNU_HASH on).
  if ((tag < DT_HASH || tag > DT_SONAME) && tag < DT_GNU_HASH) return;
  for (const DynamicField& field : kDynamicFields) {
    if (field.tag != tag) continue;
    tables->*field.field = EntryValue(field, value, how);
    return;
  }
}

// Reads the dynamic section up to DT_NULL; false with the number of the
// entry that could not be read in `*failed_index`.
template <typename Reader>
bool ReadDynamicSection(const Reader& reader, uint64_t dynamic,
                        const EntryRelocation& how, DynamicTables* tables,
                        uint64_t* failed_index) {
  for (uint64_t i = 0;; ++i) {
    // d_tag and d_un fill the entry: one read takes both.
    Elf64_Dyn entry;
    if (!reader.Read(dynamic + i * sizeof(Elf64_Dyn), alignof(Elf64_Dyn), 0,
                     sizeof(Elf64_Dyn), &entry)) {
      *failed_index = i;
      return false;
    }
    if (entry.d_tag == DT_NULL) return true;
    StoreDynamicEntry(entry.d_tag, entry.d_un.d_val, how, tables);
  }
}

inline ImageTables Fail(Outcome outcome, uint64_t index = 0) {
  ImageTables found;
  found.outcome = outcome;
  found.failed_index = index;
  return found;
}

// Reads `phnum` program headers of `phentsize` bytes from `phdrs`; false
// with the number of the one that could not be read in `*failed_index`.
template <typename Reader>
bool ScanProgramHeaders(const Reader& reader, uint64_t phdrs,
                        uint64_t phentsize, uint64_t phnum, LoadLayout* layout,
                        uint64_t* failed_index) {
  for (uint64_t i = 0; i < phnum; ++i) {
    if (!ScanProgramHeader(reader, phdrs + i * phentsize, layout)) {
      *failed_index = i;
      return false;
    }
  }
  return true;
}

// The rest of the search once the program headers are scanned: the dynamic
// section of an image relocated by `relocation`. Seen from its ELF header,
// an image's rebased entries are told by their values; a loaded object's
// program headers say whether the loader rebased them.
template <typename Reader>
ImageTables FindTablesInLayout(const Reader& reader, const LoadLayout& layout,
                               uint64_t relocation, bool by_value,
                               bool loader_rebased) {
  if (layout.link_base == kNoLinkBase) return Fail(Outcome::kNoLoad);
  if (!layout.has_dynamic) return Fail(Outcome::kNoDynamic);

  ImageTables found;
  found.link_base = layout.link_base;
  found.dynamic = layout.dynamic_vaddr + relocation;
  // An empty extent leaves every address to the relocation alone.
  const EntryRelocation how = {
      relocation,
      by_value ? LoadedExtent(layout.link_base + relocation, layout)
               : Extent{0, 0},
      loader_rebased};
  if (!ReadDynamicSection(reader, found.dynamic, how, &found.tables,
                          &found.failed_index)) {
    found.outcome = Outcome::kUnreadableDynamic;
    return found;
  }
  found.outcome =
      found.tables.Complete() ? Outcome::kFound : Outcome::kIncomplete;
  return found;
}

// The search that ElfMemImage::Init makes over the image at `base`.
template <typename Reader>
ImageTables FindImageTables(const Reader& reader, uint64_t base) {
  bool elf64_lsb = false;
  ProgramHeaderTable table;
  if (!ReadIdent(reader, base, &elf64_lsb)) {
    return Fail(Outcome::kUnreadableHeader);
  }
  if (!elf64_lsb) return Fail(Outcome::kNotElf64);
  if (!ReadProgramHeaderTable(reader, base, &table)) {
    return Fail(Outcome::kUnreadableHeader);
  }
  LoadLayout layout;
  uint64_t failed_index = 0;
  if (!ScanProgramHeaders(reader, base + table.phoff, table.phentsize,
                          table.phnum, &layout, &failed_index)) {
    return Fail(Outcome::kUnreadableProgramHeader, failed_index);
  }
  return FindTablesInLayout(reader, layout, base - layout.link_base,
                            /*by_value=*/true, /*loader_rebased=*/false);
}

// The same search for a loaded object as dl_iterate_phdr reports it: its
// load bias (run-time minus link-time address) and its program headers,
// whose ELF header need not be mapped.
template <typename Reader>
ImageTables FindLoadedObjectTables(const Reader& reader, uint64_t load_bias,
                                   uint64_t phdrs, uint64_t phnum) {
  LoadLayout layout;
  uint64_t failed_index = 0;
  if (!ScanProgramHeaders(reader, phdrs, sizeof(Elf64_Phdr), phnum, &layout,
                          &failed_index)) {
    return Fail(Outcome::kUnreadableProgramHeader, failed_index);
  }
  uint32_t dynamic_p_flags = 0;
  if (layout.has_dynamic &&
      !ReadField<Elf64_Phdr>(reader, layout.dynamic_phdr,
                             offsetof(Elf64_Phdr, p_flags), &dynamic_p_flags)) {
    return Fail(Outcome::kUnreadableProgramHeader);
  }
  return FindTablesInLayout(reader, layout, load_bias, /*by_value=*/false,
                            LoaderRebasesEntries(dynamic_p_flags));
}

}  // namespace elf_image_tables
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_ELF_ELF_IMAGE_TABLES_H_
