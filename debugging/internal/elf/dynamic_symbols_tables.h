// Which of an object's tables DynamicSymbols uses, decided once over the
// `Reader` of elf_image_tables.h for the view (a trusting reader) and for
// CheckDynamicSymbols (a bounded one), so that the two cannot disagree
// about what the view reads. Internal to the library: not installed.
#ifndef ZARNET_DEBUGGING_INTERNAL_ELF_DYNAMIC_SYMBOLS_TABLES_H_
#define ZARNET_DEBUGGING_INTERNAL_ELF_DYNAMIC_SYMBOLS_TABLES_H_

#include <elf.h>

#include <climits>
#include <cstdint>

#include "debugging/internal/elf/elf_gnu_hash.h"
#include "debugging/internal/elf/elf_image_tables.h"
#include "debugging/internal/elf/elf_symbol_rules.h"

namespace zarnet {
namespace debugging_internal {
namespace dynamic_symbols_tables {

// The tables as run-time addresses (0: not used) and the counts.
struct SymbolTables {
  uint64_t symtab = 0;
  uint64_t strtab = 0;
  uint64_t strsz = 0;
  uint64_t hash = 0;      // DT_HASH, when it has buckets.
  uint64_t gnu_hash = 0;  // DT_GNU_HASH, when it has buckets and bloom words.
  uint64_t versym = 0;
  uint64_t verdef = 0;
  uint64_t verneed = 0;
  uint32_t verdefnum = 0;
  uint32_t verneednum = 0;
  uint32_t count = 0;
  bool gnu_chains_one_run = false;
  uint64_t link_base = elf_image_tables::kNoLinkBase;
  uint64_t relocation = 0;
};

enum class Decision {
  kUsable,
  kNoSymbols,       // Absent: no DT_SYMTAB, DT_STRTAB, DT_STRSZ or hash table.
  kTooManySymbols,  // Absent: the count does not fit an int.
  kUnreadableHash,  // DT_HASH's two header words.
  kUnreadableGnuHash,  // DT_GNU_HASH's header or buckets.
  kUnreadableChains,   // GNU chain words: a chain that does not end, or a
                       // count past the chains.
};

// A version index names at most 0x7fff versions.
inline uint32_t VersionCount(uint64_t count) {
  return count < elf_symbol_rules::kVersionIndexMask
             ? static_cast<uint32_t>(count)
             : elf_symbol_rules::kVersionIndexMask;
}

// A SysV table without buckets cannot be searched, nor a GNU one without
// buckets or bloom words: such a table is left unused.
template <typename Reader>
bool ReadHashTables(const Reader& reader,
                    const elf_image_tables::DynamicTables& tables,
                    SymbolTables* out, elf_gnu_hash::GnuHashTable* gnu,
                    Decision* failure) {
  if (tables.hash != 0) {
    Elf64_Word header[2];
    if (!reader.Read(tables.hash, alignof(Elf64_Word), 0, sizeof(header),
                     header)) {
      *failure = Decision::kUnreadableHash;
      return false;
    }
    if (header[0] != 0) {
      out->hash = tables.hash;
      out->count = header[1];
      if (header[1] > INT_MAX) {
        *failure = Decision::kTooManySymbols;
        return false;
      }
    }
  }
  if (tables.gnu_hash != 0) {
    if (!elf_gnu_hash::ReadGnuHashTable(reader, tables.gnu_hash, gnu)) {
      *failure = Decision::kUnreadableGnuHash;
      return false;
    }
    if (elf_gnu_hash::IsSearchable(*gnu)) out->gnu_hash = tables.gnu_hash;
  }
  return true;
}

// The count comes from DT_HASH where there is one, else from the GNU
// chains; `*failed_index` names the symbol whose chain word was unreadable.
template <typename Reader>
Decision DecideSymbolTables(const Reader& reader,
                            const elf_image_tables::ImageTables& found,
                            uint64_t relocation, SymbolTables* out,
                            uint64_t* failed_index) {
  *out = SymbolTables();
  *failed_index = 0;
  const elf_image_tables::DynamicTables& tables = found.tables;
  if (!tables.HasSymbols()) return Decision::kNoSymbols;
  elf_gnu_hash::GnuHashTable gnu;
  Decision failure = Decision::kUsable;
  if (!ReadHashTables(reader, tables, out, &gnu, &failure)) return failure;
  if (out->hash == 0 && out->gnu_hash == 0) return Decision::kNoSymbols;
  if (out->gnu_hash != 0) {
    uint32_t gnu_count = 0;
    if (!elf_gnu_hash::CountSymbols(reader, gnu, &gnu_count, failed_index)) {
      return *failed_index == 0 ? Decision::kUnreadableGnuHash
                                : Decision::kUnreadableChains;
    }
    if (out->hash == 0) out->count = gnu_count;
    if (out->count > INT_MAX) return Decision::kTooManySymbols;
    if (!elf_gnu_hash::ReadChainsAreOneRun(reader, gnu, out->count,
                                           &out->gnu_chains_one_run)) {
      return Decision::kUnreadableChains;
    }
  }
  out->symtab = tables.symtab;
  out->strtab = tables.strtab;
  out->strsz = tables.strsz;
  out->link_base = found.link_base;
  out->relocation = relocation;
  if (tables.versym != 0) {
    out->versym = tables.versym;
    if (tables.verdef != 0) {
      out->verdef = tables.verdef;
      out->verdefnum = VersionCount(tables.verdefnum);
    }
    if (tables.verneed != 0) {
      out->verneed = tables.verneed;
      out->verneednum = VersionCount(tables.verneednum);
    }
  }
  return Decision::kUsable;
}

// Where the view looks up the name of version index `index`.
enum class VersionTable {
  kNone,         // Indices 0 (local) and 1 (global), or no table: "".
  kDefinitions,  // DT_VERDEF: the indices up to DT_VERDEFNUM.
  kNeeded,  // DT_VERNEED: those above (imports, and definitions copied into
            // a program).
};

inline VersionTable VersionTableOf(int index, uint64_t verdef,
                                   uint64_t verdefnum, uint64_t verneed) {
  constexpr int kFirstNamedVersion = 2;
  if (index < kFirstNamedVersion) return VersionTable::kNone;
  if (verdef != 0 && elf_symbol_rules::VersionIndexInRange(index, verdefnum)) {
    return VersionTable::kDefinitions;
  }
  return verneed != 0 ? VersionTable::kNeeded : VersionTable::kNone;
}

// The view's steps for symbol `index` that a broken object may fail: its
// records (the version entry 0 without DT_VERSYM), then its name and its
// address rule, each through `rules`, which has
//
//   bool Name(uint32_t symbol, Elf64_Word st_name);
//   bool Address(uint32_t symbol, Elf64_Addr st_value);  // A relocated one.
//   bool Unreadable(const char* table);  // The reader refused a record.
//
// each true when the step may go on.
template <typename Reader, typename Rules>
bool ReadDynamicSymbol(const Reader& reader, uint64_t symtab, uint64_t versym,
                       uint32_t index, Rules* rules, Elf64_Sym* sym,
                       Elf64_Versym* entry) {
  namespace symbol_rules = elf_symbol_rules;
  *entry = 0;
  if (!symbol_rules::ReadSymbol(
          reader, symbol_rules::SymbolRecord(symtab, index), sym)) {
    return rules->Unreadable("DT_SYMTAB");
  }
  if (versym != 0 &&
      !symbol_rules::ReadVersionEntry(
          reader, symbol_rules::VersionEntryRecord(versym, index), entry)) {
    return rules->Unreadable("DT_VERSYM");
  }
  return rules->Name(index, sym->st_name) &&
         (symbol_rules::KeepsValue(*sym) ||
          rules->Address(index, sym->st_value));
}

}  // namespace dynamic_symbols_tables
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_ELF_DYNAMIC_SYMBOLS_TABLES_H_
