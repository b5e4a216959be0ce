// ElfMemImage's steps for one symbol, written once over the `Reader` of
// elf_image_tables.h and a `Rules` class that decides what a broken reading
// rule means: the view's walk and lookups read through the trusting reader
// and end the process (their fatal checks), the bounded check reads through
// its own reader and says why in its reason. A `Rules` class has
//
//   bool Name(uint32_t symbol, Elf64_Word st_name);
//   bool VersionIndex(uint32_t symbol, int index);  // At most DT_VERDEFNUM.
//   bool ChainSteps(uint64_t steps);      // The definitions a walk passed.
//   bool EntryCount(int index, Elf64_Half vd_cnt);
//   bool VersionName(Elf64_Word vda_name);
//   bool Address(uint32_t symbol, Elf64_Addr st_value);
//   bool Unreadable(const char* table);   // The reader refused a read.
//
// each true when the step may go on. Internal to the library: not installed.
#ifndef ZARNET_DEBUGGING_INTERNAL_ELF_ELF_MEM_IMAGE_SYMBOL_H_
#define ZARNET_DEBUGGING_INTERNAL_ELF_ELF_MEM_IMAGE_SYMBOL_H_

#include <elf.h>

#include <cstddef>
#include <cstdint>

#include "debugging/internal/elf/elf_image_tables.h"
#include "debugging/internal/elf/elf_symbol_rules.h"

namespace zarnet {
namespace debugging_internal {
namespace elf_mem_image_symbol {

// The tables that ElfMemImage views, as run-time addresses.
struct SymbolTables {
  uint64_t base;  // The ELF header, where the link base is mapped.
  uint64_t symtab;
  uint64_t versym;
  uint64_t strtab;
  uint64_t strsz;
  uint64_t verdef;
  uint64_t verdefnum;
  uint64_t link_base;
};

// A version name that is no string of the table: the symbol has none.
constexpr uint64_t kNoVersionName = ~uint64_t{0};

// One symbol as the walk reads it.
struct ImageSymbol {
  uint64_t record = 0;  // Its Elf64_Sym.
  Elf64_Sym sym = {};
  Elf64_Versym version_entry = 0;
  uint64_t version_name = kNoVersionName;  // A string-table offset.
  uint64_t address = 0;                    // Its run-time address.
};

// The name of the definition at which the walk for `index` stopped, with
// its checks: its entry count, then its name.
template <typename Reader, typename Rules>
bool FinishVersion(const Reader& reader,
                   const elf_symbol_rules::ChainStop& stop, int index,
                   Rules* rules, uint64_t* name) {
  *name = kNoVersionName;
  if (!elf_symbol_rules::StopDefines(stop, index)) return true;
  Elf64_Half vd_cnt = 0;
  Elf64_Word vda_name = 0;
  if (!elf_image_tables::ReadField<Elf64_Verdef>(
          reader, stop.record, offsetof(Elf64_Verdef, vd_cnt), &vd_cnt)) {
    return rules->Unreadable("DT_VERDEF");
  }
  if (!rules->EntryCount(index, vd_cnt)) return false;
  if (!elf_image_tables::ReadField<Elf64_Verdaux>(
          reader, elf_symbol_rules::FirstAuxRecord(stop.record),
          offsetof(Elf64_Verdaux, vda_name), &vda_name)) {
    return rules->Unreadable("DT_VERDEF");
  }
  if (!rules->VersionName(vda_name)) return false;
  *name = vda_name;
  return true;
}

// GetVerdef's walk for `index`, from the chain's head.
template <typename Reader, typename Rules>
bool WalkFromHead(const Reader& reader, const SymbolTables& tables,
                  uint32_t symbol, int index, Rules* rules,
                  elf_symbol_rules::ChainStop* stop) {
  if (!rules->VersionIndex(symbol, index)) return false;
  if (!elf_symbol_rules::ReadChainStop(reader, tables.verdef, 0, stop) ||
      !elf_symbol_rules::WalkVersionChain(reader, index, stop)) {
    return rules->Unreadable("DT_VERDEF");
  }
  return rules->ChainSteps(uint64_t{stop->position} + 1);
}

// The versions of a walk: each resolved from the head, as GetVerdef does.
class WalkedVersions {
 public:
  template <typename Reader, typename Rules>
  bool Resolve(const Reader& reader, const SymbolTables& tables,
               uint32_t symbol, int index, Rules* rules, uint64_t* name) {
    elf_symbol_rules::ChainStop stop{};
    return WalkFromHead(reader, tables, symbol, index, rules, &stop) &&
           FinishVersion(reader, stop, index, rules, name);
  }
};

// The versions of one lookup or check: the stops of the indices below
// kCachedVersions remembered on the stack, each such index checked once.
// Indices past the cache take the walk's own path every time. A stop found
// through the cache is the one the walk from the head finds, so a
// malformed image fails at the same symbol with the same rule.
template <typename Reader>
class CachedVersions {
 public:
  CachedVersions(const Reader& reader, const SymbolTables& tables)
      : stops_(reader, tables.verdef, tables.verdefnum) {}
  CachedVersions(const CachedVersions&) = delete;
  CachedVersions& operator=(const CachedVersions&) = delete;

  // Indices below this resolve without a failed rule
  // (elf_symbol_rules::ResolvesCleanly).
  int CleanPrefix(uint64_t strsz) { return stops_.CleanPrefix(strsz); }

  // With a null `name`, the rules alone: an index already checked is not
  // read again.
  template <typename Rules>
  bool Resolve(const Reader& reader, const SymbolTables& tables,
               uint32_t symbol, int index, Rules* rules, uint64_t* name) {
    elf_symbol_rules::ChainStop stop{};
    uint64_t found = kNoVersionName;
    if (!stops_.Cached(index)) {
      if (!WalkFromHead(reader, tables, symbol, index, rules, &stop) ||
          !FinishVersion(reader, stop, index, rules, &found)) {
        return false;
      }
    } else {
      // An index already checked was located: only its steps count. Its
      // position is read alone, as a copy of the whole stop is one wide
      // store that the position's load right behind it waits on.
      if (name == nullptr && ((checked_ >> index) & 1) != 0) {
        return rules->ChainSteps(uint64_t{stops_.Position(index)} + 1);
      }
      if (!stops_.Find(index, &stop)) return rules->Unreadable("DT_VERDEF");
      if (!rules->ChainSteps(uint64_t{stop.position} + 1)) return false;
      if (!FinishVersion(reader, stop, index, rules, &found)) return false;
      checked_ |= uint64_t{1} << index;
    }
    if (name != nullptr) *name = found;
    return true;
  }

 private:
  static_assert(elf_symbol_rules::kCachedVersions <= 64,
                "checked_ is one word of flags");

  elf_symbol_rules::VersionStops<Reader> stops_;
  uint64_t checked_ = 0;  // Bit i: index i has passed its rules.
};

// Update's steps for symbol `index`, in its order: its records, its name,
// its version name (through `versions`, and only for a symbol that consults
// one), its run-time address. `versions->Resolve` is given a null name
// where `want_version` is false.
template <typename Reader, typename Rules, typename Versions>
bool ReadImageSymbol(const Reader& reader, const SymbolTables& tables,
                     uint32_t index, Rules* rules, Versions* versions,
                     bool want_version, ImageSymbol* out) {
  namespace rules_of = elf_symbol_rules;
  out->record = rules_of::SymbolRecord(tables.symtab, index);
  if (!rules_of::ReadSymbol(reader, out->record, &out->sym)) {
    return rules->Unreadable("DT_SYMTAB");
  }
  if (!rules_of::ReadVersionEntry(
          reader, rules_of::VersionEntryRecord(tables.versym, index),
          &out->version_entry)) {
    return rules->Unreadable("DT_VERSYM");
  }
  const Elf64_Sym& sym = out->sym;
  if (!rules->Name(index, sym.st_name)) return false;
  out->version_name = kNoVersionName;
  if (rules_of::ConsultsVersion(sym) &&
      !versions->Resolve(reader, tables, index,
                         rules_of::VersionIndex(out->version_entry), rules,
                         want_version ? &out->version_name : nullptr)) {
    return false;
  }
  if (rules_of::KeepsValue(sym)) {
    out->address = sym.st_value;
    return true;
  }
  if (!rules->Address(index, sym.st_value)) return false;
  out->address =
      rules_of::RelocatedAddress(tables.base, tables.link_base, sym.st_value);
  return true;
}

}  // namespace elf_mem_image_symbol
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_ELF_ELF_MEM_IMAGE_SYMBOL_H_
