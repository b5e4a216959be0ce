// A read-only, allocation-free view of a 64-bit little-endian ELF shared
// object that is already mapped in memory (the vDSO, or an object a caller
// has loaded): its dynamic symbols with version names and run-time addresses.
//
// The view trusts the image's own counts, links and strings (memory it may
// not trust is first given to CheckElfMemImage, elf_mem_image_check.h);
// indices and offsets handed to the accessors are checked, and a failed
// check ends the process. After Init() the view is immutable: its const members
// may be used from many threads at once. The caller keeps the image mapped
// while the view, its iterators and the SymbolInfo records taken from it are in
// use.
#ifndef ZARNET_DEBUGGING_INTERNAL_ELF_MEM_IMAGE_H_
#define ZARNET_DEBUGGING_INTERNAL_ELF_MEM_IMAGE_H_

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "debugging/internal/export.h"

namespace zarnet {
namespace debugging_internal {

class ZARNET_DEBUGGING_EXPORT ElfMemImage {
 public:
  // Only its address matters: kInvalidBase is a pointer that is neither null
  // nor any image's base, meaning "base not yet determined".
  static const int kInvalidBaseSentinel;
  static constexpr const void* const kInvalidBase = &kInvalidBaseSentinel;

  // One symbol as callers see it. `name` and `symbol` point into the image;
  // `version` into its string table, or is "" when the symbol has none.
  struct SymbolInfo {
    const char* name;
    const char* version;
    const void* address;  // As GetSymAddr() computes it.
    const Elf64_Sym* symbol;
  };

  // Walks the dynamic symbol table in table order. A plain value: copies
  // walk on their own. Obtain one from begin() and compare it with end().
  class SymbolIterator {
   public:
    // An input iterator: the record lives in the iterator, so two equal
    // iterators hold two copies of it.
    using iterator_category = std::input_iterator_tag;
    using value_type = SymbolInfo;
    using difference_type = std::ptrdiff_t;
    using pointer = const SymbolInfo*;
    using reference = const SymbolInfo&;

    // Stands at `index` of the ElfMemImage at `image`; holds no symbol until
    // Update() (begin() calls Update(0) for you).
    SymbolIterator(const void* image, int index);

    // The current symbol. Not to be read at the end position.
    const SymbolInfo* operator->() const;
    const SymbolInfo& operator*() const;
    // Advances by one symbol (Update(1)); stays at the end once there.
    // Fatal over an absent image.
    SymbolIterator& operator++();
    // As the standard iterators: a plain copy of the iterator before the step.
    SymbolIterator operator++(int) {  // NOLINT(cert-dcl21-cpp)
      const SymbolIterator before = *this;
      ++*this;
      return before;
    }
    // Equal when over the same image at the same index.
    bool operator==(const SymbolIterator& rhs) const;
    bool operator!=(const SymbolIterator& rhs) const;

    // Moves by `increment` (0 or positive) symbols, clamped to the end, and
    // refills the current record. A non-zero step over an absent image, and
    // a defined symbol whose version definition has neither one nor two
    // entries, are fatal.
    void Update(int increment);

   private:
    SymbolInfo info_;
    int index_;
    const void* image_;
  };

  // Fatal when `base` is kInvalidBase ("bad pointer"); otherwise Init(base).
  explicit ElfMemImage(const void* base);

  // Views the image at `base`, replacing any earlier view. A null base or an
  // unusable image (not ELF64 little-endian, no PT_LOAD or PT_DYNAMIC, no
  // SysV hash table, no symbol versioning) leaves the view absent, silently.
  void Init(const void* base);

  // True when Init() found a usable image.
  bool IsPresent() const { return ehdr_ != nullptr; }
  // The chain count of the SysV hash table; 0 for an absent image.
  int GetNumSymbols() const;

  // Bounded accessors for a present image; an index or offset out of range
  // is fatal. Each returns a pointer into the image.
  //
  // Symbol `index` of the dynamic symbol table; 0 <= index <
  // GetNumSymbols().
  const Elf64_Sym* GetDynsym(int index) const;
  // The version table entry of symbol `index`; 0 <= index <
  // GetNumSymbols().
  const Elf64_Versym* GetVersym(int index) const;
  // Program header `index` (stride e_phentsize); 0 <= index < e_phnum.
  const Elf64_Phdr* GetPhdr(int index) const;
  // The string at `offset` of the dynamic string table; offset < DT_STRSZ.
  // Only the start is checked: the NUL is taken on trust.
  const char* GetDynstr(Elf64_Word offset) const;
  // A version name: the same table and check as GetDynstr().
  const char* GetVerstr(Elf64_Word offset) const;
  // The run-time address of `sym`; st_value unchanged for undefined,
  // reserved-section and thread-local symbols. Fatal when a relocated
  // symbol's st_value is not above the image's link base.
  const void* GetSymAddr(const Elf64_Sym* sym) const;
  // The definition numbered `index` on the chain, or null; walks the chain
  // from its start. Fatal unless 0 <= index <= DT_VERDEFNUM.
  const Elf64_Verdef* GetVerdef(int index) const;
  // The auxiliary record directly behind `verdef`.
  const Elf64_Verdaux* GetVerdefAux(const Elf64_Verdef* verdef) const;

  // Iteration over every dynamic symbol, the null symbol 0 included; on an
  // absent image, or one without symbols, begin() == end(). Linear scans, no
  // allocation, no lock, no system call: async-signal-safe.
  SymbolIterator begin() const;
  SymbolIterator end() const;

  // The first symbol in table order with exactly this name, version name
  // and type (STT_*). On a match fills `*info_out` (when not null) and
  // returns true; otherwise returns false and leaves `*info_out` untouched.
  // Every symbol takes part, so two answers may surprise: an undefined
  // (imported) symbol matches by its name, with its st_value as address; and
  // a symbol of version index 1, the base definition (VER_FLG_BASE), has the
  // object's own name (its soname) as version name, not "" (when the base
  // definition heads the chain, as linkers place it).
  bool LookupSymbol(const char* name, const char* version, int symbol_type,
                    SymbolInfo* info_out) const;

  // Finds a symbol whose [address, address + st_size) covers `address`. With
  // a null `info_out`, true for any covering symbol. Otherwise true only for a
  // global one (the first in table order); when only non-global symbols cover
  // it, returns false with the last of them in `*info_out`. Thread-local and
  // undefined symbols cover no address: their values are a TLS offset and
  // another object's address.
  //
  // Both lookups are one pass over the table, as costly per symbol as a few
  // compares, on about a kilobyte of stack.
  bool LookupSymbolByAddress(const void* address, SymbolInfo* info_out) const;

 private:
  // The tables as the steps of elf_mem_image.cc read them.
  friend struct ElfMemImageTables;

  const Elf64_Ehdr* ehdr_;
  const Elf64_Sym* dynsym_;
  const Elf64_Versym* versym_;
  const Elf64_Verdef* verdef_;
  const Elf64_Word* hash_;
  const char* dynstr_;
  size_t strsize_;
  size_t verdefnum_;
  Elf64_Addr link_base_;
};

}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_ELF_MEM_IMAGE_H_
