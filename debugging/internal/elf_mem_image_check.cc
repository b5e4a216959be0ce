#include "debugging/internal/elf_mem_image_check.h"

#include <elf.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "debugging/internal/elf_check_reader.h"
#include "debugging/internal/elf_image_tables.h"
#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/elf_mem_image_copy_check.h"
#include "debugging/internal/elf_symbol_rules.h"
#include "raw_logging/format.h"

namespace zarnet {
namespace debugging_internal {
namespace {

namespace rules = elf_symbol_rules;
using elf_image_tables::AsAddress;
using elf_image_tables::DynamicTables;
using elf_image_tables::ImageTables;
using elf_image_tables::Outcome;
using Verdict = ElfImageCheck::Verdict;

// Version indices are 15 bits wide, so no usable chain is longer.
constexpr uint64_t kMaxDefinitions = 0x8000;

using elf_check::RangesReader;
using elf_check::ReaderBase;
using elf_check::ReadFailure;
using elf_check::Reason;

// Reads this process's memory through the kernel (process_vm_readv), which
// fails with EFAULT where a load of ours would fault: memory that is not
// mapped, or not readable, is outside. Where the call itself is refused
// (ENOSYS, or EPERM from a seccomp filter) every read fails and `refused()`
// says so.
class CopyingReader : public ReaderBase {
 public:
  CopyingReader() : pid_(getpid()) {}

  bool Read(uint64_t record, size_t alignment, size_t offset, size_t size,
            void* out) const {
    uint64_t start = 0;
    if (!Locate(record, alignment, offset, size, &start)) return false;
    return size == 0 || Copy(start, size, out) || Failed(ReadFailure::kOutside);
  }

  // Readability is a property of whole pages: a byte of each page tells.
  bool IsReadable(uint64_t record, size_t alignment, uint64_t offset,
                  uint64_t size) const {
    uint64_t start = 0;
    if (!Locate(record, alignment, offset, size, &start)) return false;
    if (size == 0) return true;
    const uint64_t last = start + size - 1;
    const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    char byte = 0;
    for (uint64_t at = start;; at = (at | (page - 1)) + 1) {
      if (!Copy(at, 1, &byte)) return Failed(ReadFailure::kOutside);
      if ((at | (page - 1)) >= last) return true;
    }
  }

  // Reads that fall in one block are served from a copy of the whole
  // block, so that the check's many small reads take few system calls; two
  // blocks, since it reads two tables side by side (the symbols and their
  // version entries). A block lies in one page, and readability is a
  // property of pages: a block can be copied exactly when the bytes asked
  // for can.
  bool Copy(uint64_t address, size_t size, void* out) const {
    const uint64_t block = address & ~uint64_t{kBlockSize - 1};
    const uint64_t offset = address - block;
    if (size == 0 || size > kBlockSize - offset) {
      return Transfer(address, size, out);
    }
    int held = 0;
    while (held < kBlocks && !(valid_[held] && block_[held] == block)) ++held;
    if (held == kBlocks) {
      held = victim_;
      victim_ = (victim_ + 1) % kBlocks;
      block_[held] = block;
      valid_[held] = Transfer(block, kBlockSize, bytes_[held]);
      if (!valid_[held]) return false;
    }
    std::memcpy(out, bytes_[held] + offset, size);
    return true;
  }

  bool refused() const { return refused_; }

 private:
  static constexpr uint64_t kBlockSize = 256;  // Divides every page size.
  static constexpr int kBlocks = 2;

  bool Transfer(uint64_t address, size_t size, void* out) const {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    if (process_vm_readv(pid_, &local, 1, &remote, 1, 0) ==
        static_cast<ssize_t>(size)) {
      return true;
    }
    if (errno == ENOSYS || errno == EPERM) refused_ = true;
    return false;
  }

  pid_t pid_;
  mutable bool refused_ = false;
  mutable bool valid_[kBlocks] = {};
  mutable uint64_t block_[kBlocks] = {};
  mutable int victim_ = 0;  // The block to replace next.
  mutable unsigned char bytes_[kBlocks][kBlockSize] = {};
};

// The chain as the check has found it readable: its first record and its
// length.
struct VersionChain {
  uint64_t first = 0;
  uint64_t length = 0;
};

template <typename Reader>
class ElfMemImageChecker {
 public:
  ElfMemImageChecker(uint64_t base, const Reader& reader, ElfImageCheck* result)
      : base_(base), reader_(reader), result_(result), reason_(result) {}

  void Run();

 private:
  bool Refuse(Verdict verdict) {
    result_->verdict = verdict;
    return false;
  }
  // Says why the last read failed: "lies outside the readable memory" or
  // "is misaligned", after `what`.
  Reason& Unreadable(const char* what);
  // Copies what the check has found readable; a copying reader may still
  // fail if the memory went away meanwhile.
  template <typename T>
  bool Load(uint64_t address, T* out, const char* what) {
    if (reader_.Copy(address, sizeof(T), out)) return true;
    reason_ << what << " is no longer readable";
    return Refuse(Verdict::kUnsafe);
  }

  bool FindTables();
  bool ExplainAbsence();
  bool CheckTables();
  bool CheckTable(const char* name, uint64_t address, size_t alignment,
                  uint64_t count, uint64_t record_size, const char* records);
  bool FindLastNul();
  bool CheckVersionChain();
  bool CheckSymbols();
  bool CheckSymbol(uint32_t index, const Elf64_Sym& symbol,
                   Elf64_Versym version_entry,
                   rules::VersionStops<Reader>* stops);
  bool CheckVersion(uint32_t index, int version_index,
                    rules::VersionStops<Reader>* stops);
  bool CountChainSteps(uint64_t steps);
  // The string at `offset` of the string table ends with a NUL inside it.
  bool IsGoodString(uint64_t offset) const {
    return rules::StringInTable(offset, tables_.strsz) && has_nul_ &&
           offset <= last_nul_;
  }

  uint64_t base_;
  const Reader& reader_;
  ElfImageCheck* result_;
  Reason reason_;
  ImageTables found_;
  DynamicTables tables_;
  uint32_t num_symbols_ = 0;
  bool has_nul_ = false;
  uint64_t last_nul_ = 0;  // Offset of the string table's last NUL.
  VersionChain chain_;
  uint64_t chain_steps_ = 0;
  // Bit i: version index i has passed its checks (i < kCachedVersions).
  uint64_t checked_versions_ = 0;
  // Indices below this resolve cleanly (rules::ResolvesCleanly).
  int clean_versions_ = 0;
};

template <typename Reader>
Reason& ElfMemImageChecker<Reader>::Unreadable(const char* what) {
  reason_ << what;
  return reason_ << (reader_.last_failure() == ReadFailure::kMisaligned
                         ? " is misaligned"
                         : " lies outside the readable memory");
}

template <typename Reader>
void ElfMemImageChecker<Reader>::Run() {
  result_->verdict = Verdict::kPresent;
  if (base_ == 0) {
    reason_ << "no image (null base)";
    Refuse(Verdict::kAbsent);
    return;
  }
  if (base_ == AsAddress(ElfMemImage::kInvalidBase)) {
    reason_ << "the base is kInvalidBase";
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
      Unreadable("the ELF header");
      return Refuse(Verdict::kUnsafe);
    case Outcome::kUnreadableProgramHeader:
      reason_ << "program header " << found_.failed_index;
      Unreadable("");
      return Refuse(Verdict::kUnsafe);
    case Outcome::kUnreadableDynamic:
      if (found_.failed_index == 0) {
        reason_ << "the dynamic section (p_vaddr ";
        reason_.Hex(found_.dynamic - base_ + found_.link_base) << ")";
        Unreadable("");
      } else {
        Unreadable("the dynamic section") << " before DT_NULL";
      }
      return Refuse(Verdict::kUnsafe);
    default:
      return ExplainAbsence();
  }
}

template <typename Reader>
bool ElfMemImageChecker<Reader>::ExplainAbsence() {
  if (const char* absence = elf_check::SearchAbsence(found_.outcome)) {
    reason_ << absence;
  } else if (tables_.hash == 0) {
    reason_ << "no SysV hash table (DT_HASH)";
  } else if (tables_.symtab == 0 || tables_.strtab == 0 || tables_.strsz == 0) {
    reason_ << "no dynamic symbol or string table (DT_SYMTAB, "
               "DT_STRTAB, DT_STRSZ)";
  } else {
    reason_ << "no symbol versions (DT_VERSYM, DT_VERDEF, DT_VERDEFNUM)";
  }
  return Refuse(Verdict::kAbsent);
}

template <typename Reader>
bool ElfMemImageChecker<Reader>::CheckTable(const char* name, uint64_t address,
                                            size_t alignment, uint64_t count,
                                            uint64_t record_size,
                                            const char* records) {
  return elf_check::TableReadable(reader_, &reason_, name, address, alignment,
                                  count, record_size, records) ||
         Refuse(Verdict::kUnsafe);
}

template <typename Reader>
bool ElfMemImageChecker<Reader>::CheckTables() {
  if (!CheckTable("DT_HASH", tables_.hash, alignof(Elf64_Word), 2,
                  sizeof(Elf64_Word), "header words (nbucket, nchain)") ||
      !Load(tables_.hash + rules::kNchainOffset, &num_symbols_, "DT_HASH")) {
    return false;
  }
  if (num_symbols_ > INT_MAX) {
    reason_ << "DT_HASH: nchain " << uint64_t{num_symbols_} << " is too large";
    return Refuse(Verdict::kUnsafe);
  }
  return CheckTable("DT_SYMTAB", tables_.symtab, alignof(Elf64_Sym),
                    num_symbols_, sizeof(Elf64_Sym), "symbols (nchain)") &&
         CheckTable("DT_VERSYM", tables_.versym, alignof(Elf64_Versym),
                    num_symbols_, sizeof(Elf64_Versym), "entries (nchain)") &&
         CheckTable("DT_STRTAB", tables_.strtab, 1, tables_.strsz, 1,
                    "bytes of strings (DT_STRSZ)") &&
         FindLastNul();
}

// A string is terminated inside the table when a NUL follows its start, so
// one pass from the end answers for every offset. The pass copies a block
// at a time: through the kernel, a byte at a time would be a call each.
template <typename Reader>
bool ElfMemImageChecker<Reader>::FindLastNul() {
  char block[64];
  for (uint64_t end = tables_.strsz; end > 0;) {
    const uint64_t size = end < sizeof(block) ? end : sizeof(block);
    const uint64_t start = end - size;
    if (!reader_.Copy(tables_.strtab + start, size, block)) {
      reason_ << "DT_STRTAB is no longer readable";
      return Refuse(Verdict::kUnsafe);
    }
    for (uint64_t i = size; i > 0; --i) {
      if (block[i - 1] == '\0') {
        has_nul_ = true;
        last_nul_ = start + i - 1;
        return true;
      }
    }
    end = start;
  }
  return true;
}

// Follows vd_next from DT_VERDEF as the view's GetVerdef does, but with a
// bound: a well-formed chain holds DT_VERDEFNUM records and its last has
// vd_next 0. The view reads the first auxiliary record right behind each
// definition, whatever vd_aux says.
template <typename Reader>
bool ElfMemImageChecker<Reader>::CheckVersionChain() {
  uint64_t record = tables_.verdef;
  for (uint64_t n = 0;; ++n) {
    if (n == tables_.verdefnum || n == kMaxDefinitions) {
      reason_ << "the version definition chain is longer than DT_VERDEFNUM ("
              << tables_.verdefnum << ") or " << kMaxDefinitions << " records";
      return Refuse(Verdict::kUnsafe);
    }
    if (!reader_.IsReadable(record, alignof(Elf64_Verdef), 0,
                            sizeof(Elf64_Verdef) + sizeof(Elf64_Verdaux))) {
      if (n == 0) {
        Unreadable("DT_VERDEF");
      } else {
        reason_ << "version definition " << n;
        Unreadable("") << " (vd_next)";
      }
      return Refuse(Verdict::kUnsafe);
    }
    Elf64_Verdaux aux;
    Elf64_Verdef verdef;
    if (!Load(rules::FirstAuxRecord(record), &aux, "DT_VERDEF") ||
        !Load(record, &verdef, "DT_VERDEF")) {
      return false;
    }
    if (!IsGoodString(aux.vda_name)) {
      reason_ << "version definition " << n
              << ": vda_name is not a NUL-terminated string inside DT_STRSZ";
      return Refuse(Verdict::kUnsafe);
    }
    if (n == 0) chain_.first = record;
    chain_.length = n + 1;
    if (verdef.vd_next == 0) return true;
    record += verdef.vd_next;
  }
}

template <typename Reader>
bool ElfMemImageChecker<Reader>::CheckSymbols() {
  rules::VersionStops<Reader> stops(reader_, chain_.first, tables_.verdefnum);
  clean_versions_ = stops.CleanPrefix(tables_.strsz);
  for (uint32_t i = 0; i < num_symbols_; ++i) {
    Elf64_Sym symbol;
    Elf64_Versym version_entry;
    if (!Load(rules::SymbolRecord(tables_.symtab, i), &symbol, "DT_SYMTAB") ||
        !Load(rules::VersionEntryRecord(tables_.versym, i), &version_entry,
              "DT_VERSYM") ||
        !CheckSymbol(i, symbol, version_entry, &stops)) {
      return false;
    }
  }
  return true;
}

// The reads and fatal checks of the view's Update for one symbol, in its
// order: the name, the version name, the run-time address.
template <typename Reader>
bool ElfMemImageChecker<Reader>::CheckSymbol(
    uint32_t index, const Elf64_Sym& symbol, Elf64_Versym version_entry,
    rules::VersionStops<Reader>* stops) {
  if (!IsGoodString(symbol.st_name)) {
    reason_ << "symbol " << uint64_t{index} << ": st_name ";
    reason_.Hex(symbol.st_name)
        << " is not a NUL-terminated string inside DT_STRSZ";
    return Refuse(Verdict::kUnsafe);
  }
  if (rules::ConsultsVersion(symbol) &&
      !CheckVersion(index, rules::VersionIndex(version_entry), stops)) {
    return false;
  }
  if (!rules::KeepsValue(symbol) &&
      !rules::AboveLinkBase(symbol.st_value, found_.link_base)) {
    reason_ << "symbol " << uint64_t{index} << ": st_value ";
    reason_.Hex(symbol.st_value) << " is not above the link base ";
    reason_.Hex(found_.link_base) << "; the view would stop the process";
    return Refuse(Verdict::kUnsafe);
  }
  return true;
}

// The view's walk pays one step for each definition it passes and one for
// the one it stops at; the check counts them to bound that work.
template <typename Reader>
bool ElfMemImageChecker<Reader>::CountChainSteps(uint64_t steps) {
  chain_steps_ += steps;
  if (chain_steps_ <= ElfImageCheck::kMaxVersionChainSteps) return true;
  reason_ << "the version names take more than "
          << ElfImageCheck::kMaxVersionChainSteps
          << " steps along the version definition chain (" << chain_.length
          << " definitions, " << uint64_t{num_symbols_} << " symbols)";
  return Refuse(Verdict::kUnsafe);
}

// GetVerdef's walk for `version_index`, over the chain already found
// readable, and the entry count of the definition it finds.
template <typename Reader>
bool ElfMemImageChecker<Reader>::CheckVersion(
    uint32_t index, int version_index, rules::VersionStops<Reader>* stops) {
  if (!rules::VersionIndexInRange(version_index, tables_.verdefnum)) {
    reason_ << "symbol " << uint64_t{index} << ": version index "
            << static_cast<uint64_t>(version_index)
            << " is above DT_VERDEFNUM (" << tables_.verdefnum << ")";
    return Refuse(Verdict::kUnsafe);
  }
  // Its definition, if any, is known to pass: only the steps count.
  if (version_index < clean_versions_) {
    return CountChainSteps(stops->Position(version_index) + 1);
  }
  rules::ChainStop stop{};
  if (stops->Cached(version_index)) {
    if (!stops->Find(version_index, &stop)) {
      reason_ << "DT_VERDEF is no longer readable";
      return Refuse(Verdict::kUnsafe);
    }
  } else if (!rules::ReadChainStop(reader_, chain_.first, 0, &stop) ||
             !rules::WalkVersionChain(reader_, version_index, &stop)) {
    reason_ << "DT_VERDEF is no longer readable";
    return Refuse(Verdict::kUnsafe);
  }
  if (!CountChainSteps(stop.position + 1)) return false;
  if (stops->Cached(version_index) &&
      ((checked_versions_ >> version_index) & 1) != 0) {
    return true;
  }
  Elf64_Half vd_cnt = 0;
  if (!rules::StopDefines(stop, version_index)) return true;
  if (!Load(stop.record + offsetof(Elf64_Verdef, vd_cnt), &vd_cnt,
            "DT_VERDEF")) {
    return false;
  }
  if (!rules::EntryCountAccepted(vd_cnt)) {
    reason_ << "version definition " << static_cast<uint64_t>(version_index)
            << " has vd_cnt " << uint64_t{vd_cnt}
            << "; the view accepts 1 or 2 and would stop the process";
    return Refuse(Verdict::kUnsafe);
  }
  if (stops->Cached(version_index)) {
    checked_versions_ |= uint64_t{1} << version_index;
  }
  return true;
}

template <typename Reader>
ElfImageCheck Check(const void* base, const Reader& reader) {
  ElfImageCheck result{};
  ElfMemImageChecker<Reader>(AsAddress(base), reader, &result).Run();
  return result;
}

}  // namespace

ElfMemImageCheck CheckElfMemImage(const void* base, const ReadableRange* ranges,
                                  size_t num_ranges) {
  const RangesReader reader(ranges, num_ranges);
  if (!reader.RangesAreOrdered()) {
    ElfImageCheck result{};
    Reason(&result) << "the readable ranges are not sorted and disjoint";
    result.verdict = Verdict::kUnsafe;
    return result;
  }
  return Check(base, reader);
}

ElfImageCheck CheckElfMemImageByCopy(const void* base, bool* refused) {
  const CopyingReader reader;
  ElfImageCheck result = Check(base, reader);
  *refused = reader.refused();
  return result;
}

}  // namespace debugging_internal
}  // namespace zarnet
