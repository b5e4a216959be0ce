// CheckDynamicSymbols: the view's own search and table decisions over a
// bounded reader, every table they chose checked for its bounds, and the
// view's own step for each symbol with its rules as reasons.
#include <elf.h>

#include <cstddef>
#include <cstdint>

#include "debugging/internal/dynamic_symbols.h"
#include "debugging/internal/elf/dynamic_symbols_tables.h"
#include "debugging/internal/elf/elf_check_common.h"
#include "debugging/internal/elf/elf_gnu_hash.h"
#include "debugging/internal/elf/elf_image_tables.h"
#include "debugging/internal/elf/elf_symbol_rules.h"

namespace zarnet {
namespace debugging_internal {
namespace {

namespace rules = elf_symbol_rules;
using dynamic_symbols_tables::Decision;
using dynamic_symbols_tables::SymbolTables;
using elf_check::DefinitionChain;
using elf_check::RangesReader;
using elf_check::Reason;
using elf_image_tables::ImageTables;
using elf_image_tables::Outcome;
using Verdict = ElfImageCheck::Verdict;

// The version records a walk over the symbols may read, as ElfMemImage's
// check allows its walk.
constexpr uint64_t kMaxListingSteps = ElfImageCheck::kMaxVersionChainSteps;

// Reads one record at its natural alignment and returns false when the reader refuses it. Several
// callers drop the result: they may do so only because an earlier stage has already read or
// range-checked the same bytes.
template <typename T>
bool Load(const RangesReader& reader, uint64_t address, T* out) {
  return reader.Read(address, alignof(T), 0, sizeof(T), out);
}

class DynamicSymbolsChecker {
 public:
  DynamicSymbolsChecker(const RangesReader& reader, ElfImageCheck* result)
      : reader_(reader), refusals_(result) {}

  void Run(const ImageTables& found, uint64_t relocation) {
    (void)(ExplainSearch(found) && Decide(found, relocation) &&
           CheckHashArrays() && CheckSymbolArrays() && CheckDefinitions() &&
           CheckNeededVersions() && CheckSymbols() && CheckListingCost());
  }

 private:
  Reason& reason() { return refusals_.reason(); }
  bool Refuse(Verdict verdict) { return refusals_.Refuse(verdict); }
  Reason& Unreadable(const char* what) {
    return refusals_.Unreadable(reader_, what);
  }
  bool CheckArray(const char* name, uint64_t address, size_t alignment,
                  uint64_t count, uint64_t record_size, const char* records) {
    return elf_check::CheckArray(reader_, &refusals_, name, address, alignment,
                                 count, record_size, records);
  }
  bool ExplainSearch(const ImageTables& found);
  bool Decide(const ImageTables& found, uint64_t relocation);
  bool CheckHashArrays();
  bool CheckGnuPass();
  bool CheckSysvChains();
  bool CheckSymbolArrays();
  bool CheckDefinitions();
  bool CheckNeededVersions();
  bool CheckSymbols();
  bool VersionSteps(int index, rules::VersionStops<RangesReader>* definitions,
                    rules::NeededVersionSteps<RangesReader>* needed,
                    uint64_t* steps);
  bool CheckListingCost();

  const RangesReader& reader_;
  elf_check::Refusals refusals_;
  SymbolTables tables_;
  elf_gnu_hash::GnuHashTable gnu_;
  elf_check::TerminatedStrings strings_;
};

bool DynamicSymbolsChecker::ExplainSearch(const ImageTables& found) {
  switch (found.outcome) {
    case Outcome::kFound:
    case Outcome::kIncomplete:
      return true;
    case Outcome::kNotElf64:
    case Outcome::kNoLoad:
    case Outcome::kNoDynamic:
      reason() << elf_check::SearchAbsence(found.outcome);
      return Refuse(Verdict::kAbsent);
    case Outcome::kUnreadableHeader:
    case Outcome::kUnreadableProgramHeader:
      return elf_check::RefuseUnreadableHeader(reader_, &refusals_, found);
    case Outcome::kUnreadableDynamic:
      Unreadable("the dynamic section") << " before DT_NULL";
      return Refuse(Verdict::kUnsafe);
  }
  return Refuse(Verdict::kUnsafe);
}

bool DynamicSymbolsChecker::Decide(const ImageTables& found,
                                   uint64_t relocation) {
  uint64_t failed_index = 0;
  switch (dynamic_symbols_tables::DecideSymbolTables(reader_, found, relocation,
                                                     &tables_, &failed_index)) {
    case Decision::kUsable:
      break;
    case Decision::kNoSymbols:
      reason() << "no dynamic symbol or string table, or no usable hash table "
                  "(DT_SYMTAB, DT_STRTAB, DT_STRSZ, DT_HASH or DT_GNU_HASH)";
      return Refuse(Verdict::kAbsent);
    case Decision::kTooManySymbols:
      reason() << "the symbol count does not fit an int";
      return Refuse(Verdict::kAbsent);
    case Decision::kUnreadableHash:
      Unreadable("DT_HASH's header (nbucket, nchain)");
      return Refuse(Verdict::kUnsafe);
    case Decision::kUnreadableGnuHash:
      Unreadable("DT_GNU_HASH's header or buckets");
      return Refuse(Verdict::kUnsafe);
    case Decision::kUnreadableChains:
      reason() << "DT_GNU_HASH: the chain word of symbol " << failed_index;
      Unreadable("") << " (a chain that does not end)";
      return Refuse(Verdict::kUnsafe);
  }
  if (tables_.gnu_hash != 0) {
    (void)elf_gnu_hash::ReadGnuHashTable(reader_, tables_.gnu_hash, &gnu_);
  }
  return true;
}

// Lookups read any bloom word, any bucket and the chain words from
// symoffset to the count. The SysV arrays are read only
// where there is no GNU table.
bool DynamicSymbolsChecker::CheckHashArrays() {
  if (tables_.gnu_hash != 0) {
    const uint64_t chain_words =
        tables_.count > gnu_.symoffset ? tables_.count - gnu_.symoffset : 0;
    return CheckArray("DT_GNU_HASH's bloom filter", gnu_.bloom,
                      alignof(uint64_t), gnu_.bloom_size, sizeof(uint64_t),
                      "bloom words") &&
           CheckArray("DT_GNU_HASH's buckets", gnu_.buckets, alignof(uint32_t),
                      gnu_.nbuckets, sizeof(uint32_t), "buckets") &&
           CheckArray("DT_GNU_HASH's chains", gnu_.chains, alignof(uint32_t),
                      chain_words, sizeof(uint32_t), "chain words") &&
           CheckGnuPass();
  }
  Elf64_Word nbucket = 0;
  (void)Load(reader_, tables_.hash, &nbucket);
  return CheckArray("DT_HASH's buckets and chains",
                    tables_.hash + 2 * sizeof(Elf64_Word), alignof(Elf64_Word),
                    uint64_t{nbucket} + tables_.count, sizeof(Elf64_Word),
                    "words (nbucket + nchain)") &&
         CheckSysvChains();
}

// A lookup by address passes once over the chains (VisitReachedSymbols),
// reading each chain word and bucket a bounded number of times; it needs
// the buckets that their first symbol's hash does not name in order. Only
// a table made by hand breaks that, and a walk bucket by bucket over it may
// cost the square of the symbols.
bool DynamicSymbolsChecker::CheckGnuPass() {
  if (tables_.gnu_chains_one_run) return true;
  bool in_order = true;
  (void)elf_gnu_hash::ReadStraysAreInOrder(reader_, gnu_, tables_.count,
                                           &in_order);
  if (in_order) return true;
  reason() << "DT_GNU_HASH: the buckets that their first symbol's hash does "
              "not name start in no increasing order";
  return Refuse(Verdict::kUnsafe);
}

// Each symbol lies on one chain at most, so all chains together take at
// most nchain steps; more means a chain loops (or two share a tail). Each
// chain is walked as a lookup walks it, with room for that one step more.
bool DynamicSymbolsChecker::CheckSysvChains() {
  elf_gnu_hash::SysvHashTable table;
  (void)elf_gnu_hash::ReadSysvHashTable(reader_, tables_.hash, &table);
  uint64_t steps = 0;
  for (uint32_t b = 0; b < table.nbucket; ++b) {
    bool loops = false;
    (void)elf_gnu_hash::VisitSysvChain(reader_, table, b,
                                       uint64_t{tables_.count} + 1,
                                       [&](uint32_t /*index*/) {
                                         loops = ++steps > tables_.count;
                                         return loops;
                                       });
    if (loops) {
      reason() << "DT_HASH: the chain of bucket " << uint64_t{b} << " loops";
      return Refuse(Verdict::kUnsafe);
    }
  }
  return true;
}

bool DynamicSymbolsChecker::CheckSymbolArrays() {
  if (!CheckArray("DT_SYMTAB", tables_.symtab, alignof(Elf64_Sym),
                  tables_.count, sizeof(Elf64_Sym), "symbols") ||
      (tables_.versym != 0 &&
       !CheckArray("DT_VERSYM", tables_.versym, alignof(Elf64_Versym),
                   tables_.count, sizeof(Elf64_Versym), "entries")) ||
      !CheckArray("DT_STRTAB", tables_.strtab, 1, tables_.strsz, 1,
                  "bytes of strings (DT_STRSZ)")) {
    return false;
  }
  // The table was found readable: the pass cannot fail.
  (void)strings_.Find(reader_, tables_.strtab, tables_.strsz);
  return true;
}

// The whole chain, as far as any walk may follow it: each definition and
// its first auxiliary record readable, its name a string of the table, and
// an end within elf_check::kMaxVersionRecords records, which bounds every walk.
bool DynamicSymbolsChecker::CheckDefinitions() {
  if (tables_.verdef == 0) return true;
  const DefinitionChain chain = elf_check::WalkDefinitionChain(
      reader_, tables_.verdef, elf_check::kMaxVersionRecords, strings_);
  switch (chain.end) {
    case DefinitionChain::End::kLast:
      return true;
    case DefinitionChain::End::kTooLong:
      reason() << "the version definition chain is longer than "
               << elf_check::kMaxVersionRecords << " records (a loop)";
      break;
    case DefinitionChain::End::kUnreadable:
      reason() << "version definition " << chain.records;
      Unreadable("");
      break;
    case DefinitionChain::End::kBadName:
      return elf_check::RefuseDefinitionName(&refusals_, chain.records);
  }
  return Refuse(Verdict::kUnsafe);
}

// Every record the walk may read, through the walk itself: an index that
// no record carries makes it read them all. Their names are checked as
// the walk meets them.
bool DynamicSymbolsChecker::CheckNeededVersions() {
  if (tables_.verneed == 0) return true;
  uint64_t records = 0;
  bool bad_name = false;
  const bool read = rules::VisitNeededVersions(
      reader_, tables_.verneed, tables_.verneednum,
      [&](uint64_t /*record*/, Elf64_Half /*vna_other*/, Elf64_Word vna_name) {
        bad_name = !strings_.Holds(vna_name);
        return bad_name || ++records == elf_check::kMaxVersionRecords;
      });
  if (!read) {
    Unreadable("a needed version (DT_VERNEED)");
    return Refuse(Verdict::kUnsafe);
  }
  if (bad_name) {
    reason() << "a needed version's vna_name is not a NUL-terminated string "
                "inside DT_STRSZ";
    return Refuse(Verdict::kUnsafe);
  }
  if (records == elf_check::kMaxVersionRecords) {
    reason() << "DT_VERNEED holds " << elf_check::kMaxVersionRecords
             << " or more needed versions";
    return Refuse(Verdict::kUnsafe);
  }
  return true;
}

// What resolving version `index` costs the view, in records read: the
// definition chain up to its stop, or the needed versions up to its record.
bool DynamicSymbolsChecker::VersionSteps(
    int index, rules::VersionStops<RangesReader>* definitions,
    rules::NeededVersionSteps<RangesReader>* needed, uint64_t* steps) {
  *steps = 0;
  switch (dynamic_symbols_tables::VersionTableOf(
      index, tables_.verdef, tables_.verdefnum, tables_.verneed)) {
    case dynamic_symbols_tables::VersionTable::kNone:
      return true;
    case dynamic_symbols_tables::VersionTable::kDefinitions:
      break;
    case dynamic_symbols_tables::VersionTable::kNeeded:
      return needed->Steps(index, steps);
  }
  rules::ChainStop stop{};
  if (definitions->Cached(index)) {
    if (!definitions->Find(index, &stop)) return false;
  } else if (!rules::ReadChainStop(reader_, tables_.verdef, 0, &stop) ||
             !rules::WalkVersionChain(reader_, index, &stop)) {
    return false;
  }
  *steps = uint64_t{stop.position} + 1;
  return true;
}

// A walk over the symbols resolves the version of each whose index differs
// from the symbol before it; with a definition chain or needed versions
// thousands of records long, that may cost the symbols times the records.
// Counting stops at the budget; the indices past the caches are remembered
// in a few slots, so that symbols alternating between two of them cost the
// count two walks, not one each. The view's walk only resolves names and
// keeps no count, so the cost is summed here over the same steps it takes:
// a new walk where the index differs from the symbol before (as its
// iterator keeps the name), along the table VersionTableOf picks.
bool DynamicSymbolsChecker::CheckListingCost() {
  rules::VersionStops<RangesReader> definitions(reader_, tables_.verdef,
                                                tables_.verdefnum);
  rules::NeededVersionSteps<RangesReader> needed(reader_, tables_.verneed,
                                                 tables_.verneednum);
  struct Remembered {
    int index;
    uint64_t steps;
  };
  constexpr int kSlots = 16;
  Remembered remembered[kSlots];
  for (Remembered& slot : remembered) slot.index = -1;
  uint64_t total = 0;
  int previous = -1;
  for (uint32_t i = 0; i < tables_.count && tables_.versym != 0; ++i) {
    Elf64_Versym entry = 0;
    (void)rules::ReadVersionEntry(
        reader_, rules::VersionEntryRecord(tables_.versym, i), &entry);
    const int index = rules::VersionIndex(entry);
    if (index == previous) continue;
    previous = index;
    Remembered& slot = remembered[index % kSlots];
    if (slot.index != index) {
      slot.index = index;
      if (!VersionSteps(index, &definitions, &needed, &slot.steps)) {
        Unreadable("a version record");
        return Refuse(Verdict::kUnsafe);
      }
    }
    total += slot.steps;
    if (total > kMaxListingSteps) {
      reason() << "a walk over the symbols would read more than "
               << kMaxListingSteps << " version records";
      return Refuse(Verdict::kUnsafe);
    }
  }
  return true;
}

// The view's steps for each symbol, with their rules as reasons.
class ReasonRules : public elf_check::SymbolReasons {
 public:
  ReasonRules(const RangesReader& reader,
              const elf_check::TerminatedStrings& strings, uint64_t link_base,
              elf_check::Refusals* refusals)
      : SymbolReasons(strings, link_base, refusals), reader_(reader) {}

  bool Address(uint32_t symbol, Elf64_Addr st_value) {
    return ValueAboveLinkBase(symbol, st_value) || Unsafe();
  }
  bool Unreadable(const char* table) {
    refusals()->Unreadable(reader_, table);
    return Unsafe();
  }

 private:
  const RangesReader& reader_;
};

bool DynamicSymbolsChecker::CheckSymbols() {
  ReasonRules reasons(reader_, strings_, tables_.link_base, &refusals_);
  for (uint32_t i = 0; i < tables_.count; ++i) {
    Elf64_Sym sym;
    Elf64_Versym entry = 0;
    if (!dynamic_symbols_tables::ReadDynamicSymbol(reader_, tables_.symtab,
                                                   tables_.versym, i, &reasons,
                                                   &sym, &entry)) {
      return false;
    }
  }
  return true;
}

ElfImageCheck Check(const RangesReader& reader, const ImageTables& found,
                    uint64_t relocation) {
  ElfImageCheck result{};
  DynamicSymbolsChecker(reader, &result).Run(found, relocation);
  return result;
}

// A result refused before any table was read.
ElfImageCheck Refused(Verdict verdict, const char* why) {
  ElfImageCheck result{};
  elf_check::Refusals refusals(&result);
  refusals.reason() << why;
  refusals.Refuse(verdict);
  return result;
}

}  // namespace

ElfImageCheck CheckDynamicSymbols(const void* base, const ReadableRange* ranges,
                                  size_t num_ranges) {
  return elf_check::CheckWithinRanges(
      ranges, num_ranges, [base](const RangesReader& reader) {
        if (base == nullptr) {
          return Refused(Verdict::kAbsent, "no image (null base)");
        }
        const uint64_t address = elf_image_tables::AsAddress(base);
        const ImageTables found =
            elf_image_tables::FindImageTables(reader, address);
        return Check(reader, found, address - found.link_base);
      });
}

ElfImageCheck CheckDynamicSymbols(uintptr_t load_bias, const Elf64_Phdr* phdr,
                                  int phnum, const ReadableRange* ranges,
                                  size_t num_ranges) {
  return elf_check::CheckWithinRanges(
      ranges, num_ranges, [=](const RangesReader& reader) {
        if (phdr == nullptr || phnum <= 0) {
          return Refused(Verdict::kAbsent, "no program headers");
        }
        const ImageTables found = elf_image_tables::FindLoadedObjectTables(
            reader, load_bias, elf_image_tables::AsAddress(phdr),
            static_cast<uint64_t>(phnum));
        return Check(reader, found, load_bias);
      });
}

}  // namespace debugging_internal
}  // namespace zarnet
