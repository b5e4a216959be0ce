// A read-only, allocation-free view of the dynamic symbols of any 64-bit
// little-endian ELF object mapped in memory: the vDSO, a shared object, the
// program itself. Unlike ElfMemImage it needs only a symbol table, its
// strings and either hash table (DT_GNU_HASH or DT_HASH); versions are
// optional, and lookups go through the object's own hash table.
//
// No heap, no lock, no system call: every member is async-signal-safe, and
// const members may be used from many threads at once. The view trusts the
// object (memory it may not trust is first given to CheckDynamicSymbols);
// a trusted object that breaks an invariant the view relies on (a string
// offset outside DT_STRSZ, a relocated symbol at or below the link base)
// ends the process. The caller keeps the object mapped while the view, its
// iterators and the DynamicSymbol records taken from it are in use.
#ifndef ZARNET_DEBUGGING_INTERNAL_DYNAMIC_SYMBOLS_H_
#define ZARNET_DEBUGGING_INTERNAL_DYNAMIC_SYMBOLS_H_

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "debugging/internal/elf_image_check.h"
#include "debugging/internal/export.h"
#include "debugging/internal/readable_range.h"

namespace zarnet {
namespace debugging_internal {

// One dynamic symbol. `name` and `symbol` point into the object; `version`
// into its string table, or is "".
struct DynamicSymbol {
  const char* name;
  // The name of the version that the symbol's version index names, in
  // DT_VERDEF or in DT_VERNEED (an import, or a definition copied into a
  // program), as readelf shows it; "" for indices 0 and 1 and in an object
  // without versions.
  const char* version;
  // The index's hidden bit: readelf's "@" rather than "@@".
  bool hidden;
  // The run-time address; st_value itself for undefined, absolute (and
  // other reserved-section) and thread-local symbols.
  const void* address;
  const Elf64_Sym* symbol;
};

class ZARNET_DEBUGGING_EXPORT DynamicSymbols {
 public:
  // Walks the symbol table in table order, the null symbol 0 included.
  class SymbolIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = DynamicSymbol;
    using difference_type = std::ptrdiff_t;
    using pointer = const DynamicSymbol*;
    using reference = const DynamicSymbol&;

    SymbolIterator() = default;

    // The current symbol; not to be read at the end position.
    reference operator*() const { return current_; }
    pointer operator->() const { return &current_; }
    // Stays at the end once there.
    SymbolIterator& operator++();
    SymbolIterator operator++(int);  // NOLINT(cert-dcl21-cpp)
    // Equal when over the same view at the same index.
    bool operator==(const SymbolIterator& rhs) const {
      return symbols_ == rhs.symbols_ && index_ == rhs.index_;
    }
    bool operator!=(const SymbolIterator& rhs) const { return !(*this == rhs); }

   private:
    friend struct DynamicSymbolsSteps;

    DynamicSymbol current_ = {};
    const DynamicSymbols* symbols_ = nullptr;
    uint32_t index_ = 0;
  };

  // An object whose ELF header is mapped at `base` (the vDSO, a file laid
  // out in memory). A null base or an unusable object makes the view
  // absent.
  explicit DynamicSymbols(const void* base);
  // A loaded object as dl_iterate_phdr reports it (dlpi_addr, dlpi_phdr,
  // dlpi_phnum): the program itself too, whose ELF header need not be
  // mapped.
  DynamicSymbols(uintptr_t load_bias, const Elf64_Phdr* phdr, int phnum);

  // Present with a dynamic segment, DT_SYMTAB, DT_STRTAB, DT_STRSZ and
  // either hash table.
  bool IsPresent() const { return dynsym_ != nullptr; }
  // DT_HASH's chain count where there is one; else one past the highest
  // symbol that a DT_GNU_HASH chain reaches (symoffset when every bucket is
  // empty). 0 for an absent view.
  int GetNumSymbols() const { return static_cast<int>(num_symbols_); }

  SymbolIterator begin() const;
  SymbolIterator end() const;

  // Through the object's own hash table (GNU where present, else SysV),
  // the global, weak or unique definition (not undefined, not local) of
  // `name` whose type is `symbol_type` (STT_*) and whose version is:
  // - for a null `version`, the default one: an unversioned definition
  //   (index 0 or 1) if there is one, else the first that is not hidden;
  // - otherwise exactly `version`, hidden or not.
  // This is what dlsym and dlvsym give from within this one object, except
  // that an STT_GNU_IFUNC symbol gives its resolver's address (the view
  // never calls code), a thread-local one its st_value, and a version
  // string never matches an unversioned definition. On a match fills
  // `*out` (when not null) and returns true; otherwise leaves it untouched.
  bool LookupSymbol(const char* name, const char* version, int symbol_type,
                    DynamicSymbol* out) const;

  // The symbol that the C library's dladdr names for `address` (glibc
  // 2.36's rule):
  // - candidates: in an object with DT_GNU_HASH every symbol its hash table
  //   references (global, weak and unique alike); otherwise the global and
  //   weak symbols. Either way not thread-local, not absolute, defined or
  //   with a non-zero value, and named inside DT_STRSZ;
  // - a candidate of start S = load bias + st_value and size Z covers the
  //   address when S <= address < S + Z, or when address == S and Z is 0 or
  //   the symbol is undefined;
  // - of the covering candidates the highest S wins; among equal starts,
  //   the first met (table order, bucket by bucket with DT_GNU_HASH).
  // Fills `*out` (when not null) and returns true when one covers the
  // address. One pass over the candidates, each read once however many
  // buckets reach it. A GNU table that no linker writes, whose buckets that
  // their first symbol's hash does not name start at decreasing symbols,
  // names no address (CheckDynamicSymbols refuses it).
  bool LookupSymbolByAddress(const void* address, DynamicSymbol* out) const;

 private:
  // The reading rules, in dynamic_symbols.cc.
  friend struct DynamicSymbolsSteps;

  const Elf64_Sym* dynsym_;
  const char* dynstr_;
  const Elf64_Versym* versym_;    // Null without versions.
  const Elf64_Verdef* verdef_;    // Null without definitions.
  const Elf64_Verneed* verneed_;  // Null without needed versions.
  const Elf64_Word* hash_;        // DT_HASH, or null.
  const Elf64_Word* gnu_hash_;    // DT_GNU_HASH, or null.
  uint64_t strsize_;              // DT_STRSZ.
  uint64_t link_base_;            // p_vaddr of the first PT_LOAD.
  uint64_t relocation_;           // Run-time minus link-time address.
  uint32_t num_symbols_;
  uint32_t verdefnum_;   // DT_VERDEFNUM, at most 0x7fff.
  uint32_t verneednum_;  // DT_VERNEEDNUM, at most 0x7fff.
  // The GNU hash chains are one run from symoffset to the count, so that a
  // pass by address reads the symbols in order, without the chain words.
  bool gnu_chains_one_run_;
};

// The bounded check for DynamicSymbols, as CheckElfMemImage is for
// ElfMemImage (ranges sorted by start, not overlapping; one-line reason):
// reading nothing outside `ranges`, it decides whether every read that the
// view's construction, a full walk and both lookups make lies inside them
// and meets no fatal check, and whether each of their loops ends. It reads
// the GNU hash table's bloom words, buckets and chains (each chain ending
// inside the readable memory), the SysV table's buckets and chains (no
// chain looping), the symbol, version and string tables (every name a
// NUL-terminated string inside DT_STRSZ), the whole definition chain (at
// most 0x8000 records) and the needed versions (fewer than 0x8000). Their
// cost is bounded too: a lookup by address costs a few reads a symbol and
// a bucket, in a GNU table that it can pass over once (others are
// refused); and an object whose walk would read more than
// ElfImageCheck::kMaxVersionChainSteps version records (the walk
// resolves a version index anew where it differs from the previous
// symbol's) is refused.
// kPresent and kAbsent say what the view finds; kUnsafe means the object is
// not to be viewed. No heap, no lock, no system call: async-signal-safe.
// The ranges stay readable during the call, and the object unchanged
// between the check and the view.
ZARNET_DEBUGGING_EXPORT ElfImageCheck CheckDynamicSymbols(
    const void* base, const ReadableRange* ranges, size_t num_ranges);
// The same for a loaded object as dl_iterate_phdr reports it; the program
// headers too must lie in the ranges.
ZARNET_DEBUGGING_EXPORT ElfImageCheck
CheckDynamicSymbols(uintptr_t load_bias, const Elf64_Phdr* phdr, int phnum,
                    const ReadableRange* ranges, size_t num_ranges);

}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_DYNAMIC_SYMBOLS_H_
