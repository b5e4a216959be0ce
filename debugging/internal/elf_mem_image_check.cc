/*
 * Judges whether an ELF image in memory can be handed to ElfMemImage, and leaves a verdict with a
 * worded reason in an ElfImageCheck. Both entry points run the same checker template and differ in
 * the reader through which it reaches the memory. The checker finds the tables, then checks their
 * extents and strings, then the version definition chain, and last each symbol. That order
 * matters: a stage uses addresses, counts and strings that the stages before it have established,
 * and the first refusal ends the run. Images the view would merely leave absent get kAbsent; those
 * that could stop the process or lead it to unreadable memory get kUnsafe.
 */
#include "debugging/internal/elf_mem_image_check.h"

#include <elf.h>

#include <climits>
#include <cstddef>
#include <cstdint>

#include "debugging/internal/elf/elf_check_common.h"
#include "debugging/internal/elf/elf_image_tables.h"
#include "debugging/internal/elf/elf_mem_image_copy_check.h"
#include "debugging/internal/elf/elf_mem_image_symbol.h"
#include "debugging/internal/elf/elf_symbol_rules.h"
#include "debugging/internal/elf_mem_image.h"

namespace zarnet {
namespace debugging_internal {
namespace {

namespace rules = elf_symbol_rules;
namespace symbol_steps = elf_mem_image_symbol;
using elf_image_tables::AsAddress;
using elf_image_tables::DynamicTables;
using elf_image_tables::ImageTables;
using elf_image_tables::Outcome;
using Verdict = ElfImageCheck::Verdict;

using elf_check::CopyingReader;
using elf_check::DefinitionChain;
using elf_check::RangesReader;
using elf_check::Reason;

// Serves a single run: each stage leaves its findings in the members for the next. The reader and
// the result are not owned and must outlive the checker.
template <typename Reader>
class ElfMemImageChecker {
 public:
  ElfMemImageChecker(uint64_t base, const Reader& reader, ElfImageCheck* result)
      : base_(base), reader_(reader), refusals_(result) {}

  void Run();

 private:
  Reason& reason() { return refusals_.reason(); }
  // Its result is what a failing stage returns, which is how a refusal stops the && chain in
  // Run().
  bool Refuse(Verdict verdict) { return refusals_.Refuse(verdict); }
  Reason& Unreadable(const char* what) {
    return refusals_.Unreadable(reader_, what);
  }
  // Copies what the check has found readable; a copying reader may still
  // fail if the memory went away meanwhile.
  template <typename T>
  bool Load(uint64_t address, T* out, const char* what) {
    if (reader_.Copy(address, sizeof(T), out)) return true;
    reason() << what << " is no longer readable";
    return Refuse(Verdict::kUnsafe);
  }

  bool FindTables();
  bool ExplainAbsence();
  bool CheckTables();
  bool CheckTable(const char* name, uint64_t address, size_t alignment,
                  uint64_t count, uint64_t record_size, const char* records) {
    return elf_check::CheckArray(reader_, &refusals_, name, address, alignment,
                                 count, record_size, records);
  }
  // The view checks only where a string starts and takes its NUL on trust, so the terminators have
  // to be established here, before a name is accepted.
  bool FindTerminatedStrings();
  bool CheckVersionChain();
  bool CheckSymbols();

  uint64_t base_;
  const Reader& reader_;
  elf_check::Refusals refusals_;
  // Besides the tables, the search leaves the link base here, which the symbol stage needs for its
  // address rule.
  ImageTables found_;
  DynamicTables tables_;
  // The nchain word of DT_HASH, set by CheckTables(). It sizes both the symbol and the version
  // table.
  uint32_t num_symbols_ = 0;
  elf_check::TerminatedStrings strings_;
  uint64_t chain_length_ = 0;  // Definitions, as found readable.
};

template <typename Reader>
void ElfMemImageChecker<Reader>::Run() {
  // Init() accepts a null base and leaves the view absent, hence kAbsent and not kUnsafe.
  if (base_ == 0) {
    reason() << "no image (null base)";
    Refuse(Verdict::kAbsent);
    return;
  }
  // The view's constructor ends the process on this base. It is compared as an address before
  // anything is read, because it points at an ordinary int and not at an image.
  if (base_ == AsAddress(ElfMemImage::kInvalidBase)) {
    reason() << "the base is kInvalidBase";
    Refuse(Verdict::kUnsafe);
    return;
  }
  (void)(FindTables() && CheckTables() && CheckVersionChain() &&
         CheckSymbols());
}

template <typename Reader>
bool ElfMemImageChecker<Reader>::FindTables() {
  found_ = elf_image_tables::FindImageTables(reader_, base_);
  tables_ = found_.tables;
  switch (found_.outcome) {
    case Outcome::kFound:
      return true;
    case Outcome::kUnreadableHeader:
    case Outcome::kUnreadableProgramHeader:
      return elf_check::RefuseUnreadableHeader(reader_, &refusals_, found_);
    case Outcome::kUnreadableDynamic:
      // Index 0 means that not even the first entry could be read, so the section's place is
      // reported. The sum turns the run-time address back into a link-time one: with base
      // 0x7f0000000000, link base 0x400000 and the section at 0x7f0000003e00, it prints 0x403e00.
      if (found_.failed_index == 0) {
        reason() << "the dynamic section (p_vaddr ";
        reason().Hex(found_.dynamic - base_ + found_.link_base) << ")";
        Unreadable("");
      } else {
        // Here some entries were readable, but the memory ended before the DT_NULL that closes the
        // section.
        Unreadable("the dynamic section") << " before DT_NULL";
      }
      return Refuse(Verdict::kUnsafe);
    default:
      return ExplainAbsence();
  }
}

template <typename Reader>
bool ElfMemImageChecker<Reader>::ExplainAbsence() {
  // A null answer means the outcome has no wording of its own; the reason is then the first table
  // the dynamic section failed to supply.
  if (const char* absence = elf_check::SearchAbsence(found_.outcome)) {
    reason() << absence;
    return Refuse(Verdict::kAbsent);
  }
  switch (tables_.FirstMissing()) {
    case DynamicTables::Missing::kHash:
      reason() << "no SysV hash table (DT_HASH)";
      break;
    case DynamicTables::Missing::kSymbols:
      reason() << "no dynamic symbol or string table (DT_SYMTAB, "
                  "DT_STRTAB, DT_STRSZ)";
      break;
    case DynamicTables::Missing::kVersions:
    case DynamicTables::Missing::kNone:  // The search found them incomplete.
      reason() << "no symbol versions (DT_VERSYM, DT_VERDEF, DT_VERDEFNUM)";
      break;
  }
  return Refuse(Verdict::kAbsent);
}

template <typename Reader>
bool ElfMemImageChecker<Reader>::CheckTables() {
  // Only the two header words are checked and read, and they come first because nchain is the
  // count for the tables below. Load() runs only once CheckTable() has accepted the words.
  if (!CheckTable("DT_HASH", tables_.hash, alignof(Elf64_Word), 2,
                  sizeof(Elf64_Word), "header words (nbucket, nchain)") ||
      !Load(tables_.hash + rules::kNchainOffset, &num_symbols_, "DT_HASH")) {
    return false;
  }
  // The view counts and indexes symbols with int, so 2147483647 is the largest count it can
  // express; 2147483648 is refused.
  if (num_symbols_ > INT_MAX) {
    reason() << "DT_HASH: nchain " << uint64_t{num_symbols_} << " is too large";
    return Refuse(Verdict::kUnsafe);
  }
  // With nchain 100 this asks for 2400 bytes of symbols (24 each) and 200 bytes of versions (2
  // each). The strings are searched last, after DT_STRTAB is known to be readable over its whole
  // DT_STRSZ.
  return CheckTable("DT_SYMTAB", tables_.symtab, alignof(Elf64_Sym),
                    num_symbols_, sizeof(Elf64_Sym), "symbols (nchain)") &&
         CheckTable("DT_VERSYM", tables_.versym, alignof(Elf64_Versym),
                    num_symbols_, sizeof(Elf64_Versym), "entries (nchain)") &&
         CheckTable("DT_STRTAB", tables_.strtab, 1, tables_.strsz, 1,
                    "bytes of strings (DT_STRSZ)") &&
         FindTerminatedStrings();
}

template <typename Reader>
bool ElfMemImageChecker<Reader>::FindTerminatedStrings() {
  if (strings_.Find(reader_, tables_.strtab, tables_.strsz)) return true;
  reason() << "DT_STRTAB is no longer readable";
  return Refuse(Verdict::kUnsafe);
}

// The whole chain, with a bound: a well-formed chain holds DT_VERDEFNUM
// records and its last has vd_next 0.
template <typename Reader>
bool ElfMemImageChecker<Reader>::CheckVersionChain() {
  // The smaller of the two limits applies, so a huge DT_VERDEFNUM cannot make the walk long.
  const uint64_t max_records = tables_.verdefnum < elf_check::kMaxVersionRecords
                                   ? tables_.verdefnum
                                   : elf_check::kMaxVersionRecords;
  // The walk also checks the definitions' names against strings_, so CheckTables() must have run
  // before.
  const DefinitionChain chain = elf_check::WalkDefinitionChain(
      reader_, tables_.verdef, max_records, strings_);
  chain_length_ = chain.records;
  switch (chain.end) {
    case DefinitionChain::End::kLast:
      return true;
    case DefinitionChain::End::kTooLong:
      reason() << "the version definition chain is longer than DT_VERDEFNUM ("
               << tables_.verdefnum << ") or " << elf_check::kMaxVersionRecords
               << " records";
      break;
    case DefinitionChain::End::kUnreadable:
      // With no record read, DT_VERDEF itself is at fault. With 2 read, definitions 0 and 1 were
      // fine and the vd_next leading to number 2 is to blame.
      if (chain.records == 0) {
        Unreadable("DT_VERDEF");
      } else {
        reason() << "version definition " << chain.records;
        Unreadable("") << " (vd_next)";
      }
      break;
    case DefinitionChain::End::kBadName:
      return elf_check::RefuseDefinitionName(&refusals_, chain.records);
  }
  return Refuse(Verdict::kUnsafe);
}

// The view's rules as reasons: what the walk and the lookups would stop the
// process for, and the budget of their version-chain steps.
class ReasonRules : public elf_check::SymbolReasons {
 public:
  ReasonRules(const DynamicTables& tables, uint64_t link_base,
              uint32_t num_symbols, uint64_t chain_length,
              const elf_check::TerminatedStrings& strings,
              elf_check::Refusals* refusals)
      : SymbolReasons(strings, link_base, refusals),
        tables_(tables),
        num_symbols_(num_symbols),
        chain_length_(chain_length) {}

  // The same limit as GetVerdef(), where DT_VERDEFNUM itself still passes: with 4 definitions,
  // index 4 is accepted and 5 is refused.
  bool VersionIndex(uint32_t symbol, int index) {
    if (rules::VersionIndexInRange(index, tables_.verdefnum)) return true;
    refusals()->reason() << "symbol " << uint64_t{symbol} << ": version index "
                         << static_cast<uint64_t>(index)
                         << " is above DT_VERDEFNUM (" << tables_.verdefnum
                         << ")";
    return Unsafe();
  }
  // The view's walk pays one step for each definition it passes and one
  // for the one it stops at; the check counts them to bound that work.
  bool ChainSteps(uint64_t steps) {
    // The sum runs over all symbols, not per symbol: 1000 symbols whose definition stands third on
    // the chain cost 3 steps each, 3000 together. A total equal to the limit is still accepted.
    chain_steps_ += steps;
    if (chain_steps_ <= ElfImageCheck::kMaxVersionChainSteps) return true;
    refusals()->reason() << "the version names take more than "
                         << ElfImageCheck::kMaxVersionChainSteps
                         << " steps along the version definition chain ("
                         << chain_length_ << " definitions, "
                         << uint64_t{num_symbols_} << " symbols)";
    return Unsafe();
  }
  // SymbolIterator::Update() ends the process over a defined symbol whose definition has any other
  // count, so 0 and 3 are both refused here.
  bool EntryCount(int index, Elf64_Half vd_cnt) {
    if (rules::EntryCountAccepted(vd_cnt)) return true;
    refusals()->reason() << "version definition "
                         << static_cast<uint64_t>(index) << " has vd_cnt "
                         << uint64_t{vd_cnt}
                         << "; the view accepts 1 or 2 and would stop the "
                            "process";
    return Unsafe();
  }
  // Every definition's name was found terminated along the chain.
  static bool VersionName(Elf64_Word /*vda_name*/) { return true; }
  // The base class has already begun the reason when it returns false; this only appends the
  // consequence. A value equal to the link base is refused too, since it must lie above it.
  bool Address(uint32_t symbol, Elf64_Addr st_value) {
    if (ValueAboveLinkBase(symbol, st_value)) return true;
    refusals()->reason() << "; the view would stop the process";
    return Unsafe();
  }
  // The tables were found readable: only a copy may fail since.
  bool Unreadable(const char* table) {
    refusals()->reason() << table << " is no longer readable";
    return Unsafe();
  }

 private:
  // A reference into the checker, which therefore has to outlive this object.
  const DynamicTables& tables_;
  const uint32_t num_symbols_;
  const uint64_t chain_length_;
  uint64_t chain_steps_ = 0;
};

// The view's own steps for every symbol, as its walk and lookups take them.
template <typename Reader>
bool ElfMemImageChecker<Reader>::CheckSymbols() {
  // Initialized by position, so the order here must follow the fields of SymbolTables.
  const symbol_steps::SymbolTables tables = {
      base_,         tables_.symtab, tables_.versym,    tables_.strtab,
      tables_.strsz, tables_.verdef, tables_.verdefnum, found_.link_base};
  ReasonRules reasons(tables_, found_.link_base, num_symbols_, chain_length_,
                      strings_, &refusals_);
  // Built once, outside the loop like the rules object, so that state carries over from one symbol
  // to the next.
  symbol_steps::CachedVersions<Reader> versions(reader_, tables);
  // Starts at the null symbol 0, because the view's iteration includes it. With nchain 0 the loop
  // does nothing and the image passes this stage.
  for (uint32_t i = 0; i < num_symbols_; ++i) {
    symbol_steps::ImageSymbol symbol;
    // The symbol read is thrown away; the call is made for the rules it consults, and the first
    // one broken ends the check.
    if (!symbol_steps::ReadImageSymbol(reader_, tables, i, &reasons, &versions,
                                       /*want_version=*/false, &symbol)) {
      return false;
    }
  }
  return true;
}

template <typename Reader>
ElfImageCheck Check(const void* base, const Reader& reader) {
  // Stages call Refuse() only on failure, so an accepted image keeps the verdict in place before
  // the first stage.
  ElfImageCheck result{};
  ElfMemImageChecker<Reader>(AsAddress(base), reader, &result).Run();
  return result;
}

}  // namespace

ElfMemImageCheck CheckElfMemImage(const void* base, const ReadableRange* ranges,
                                  size_t num_ranges) {
  return elf_check::CheckWithinRanges(
      ranges, num_ranges,
      [base](const RangesReader& reader) { return Check(base, reader); });
}

ElfImageCheck CheckElfMemImageByCopy(const void* base, bool* refused) {
  const CopyingReader reader;
  // The check must finish before the reader is asked whether it was refused, as its reads happen
  // during the check. `refused` is written on every path and must not be null.
  ElfImageCheck result = Check(base, reader);
  *refused = reader.refused();
  return result;
}

}  // namespace debugging_internal
}  // namespace zarnet
