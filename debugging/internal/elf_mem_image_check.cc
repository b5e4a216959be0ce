#include "debugging/internal/elf_mem_image_check.h"

#include <elf.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "debugging/internal/elf_image_tables.h"
#include "debugging/internal/elf_mem_image.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using elf_image_tables::AsAddress;
using elf_image_tables::DynamicTables;
using elf_image_tables::ImageTables;
using elf_image_tables::kVersionIndexMask;
using elf_image_tables::Outcome;
using Verdict = ElfMemImageCheck::Verdict;

// Version indices are 15 bits wide, so no usable chain is longer.
constexpr uint64_t kMaxDefinitions = 0x8000;

// Copies bytes the check has already found readable.
template <typename T>
T Load(uint64_t address) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof(value));
  return value;
}

// Builds the one-line reason in the result's own buffer: no heap, no
// formatter that POSIX does not list as async-signal-safe.
class Reason {
 public:
  explicit Reason(ElfMemImageCheck* result) : result_(result) {
    result_->reason[0] = '\0';
  }

  Reason& operator<<(const char* text) {
    while (*text != '\0') Put(*text++);
    return *this;
  }
  Reason& operator<<(uint64_t value) { return Number(value, 10, ""); }
  Reason& Hex(uint64_t value) { return Number(value, 16, "0x"); }

 private:
  Reason& Number(uint64_t value, unsigned radix, const char* prefix) {
    char digits[24];
    size_t n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value % radix];
      value /= radix;
    } while (value != 0);
    *this << prefix;
    while (n > 0) Put(digits[--n]);
    return *this;
  }
  void Put(char c) {
    if (length_ + 1 >= sizeof(result_->reason)) return;
    result_->reason[length_++] = c;
    result_->reason[length_] = '\0';
  }

  ElfMemImageCheck* result_;
  size_t length_ = 0;
};

enum class ReadFailure { kNone, kOutside, kMisaligned };

// Reads only inside the caller's ranges, at aligned records; remembers why
// the last read failed.
class BoundedReader {
 public:
  BoundedReader(const ReadableRange* ranges, size_t num_ranges)
      : ranges_(ranges), num_ranges_(num_ranges) {}

  bool Read(uint64_t record, size_t alignment, size_t offset, size_t size,
            void* out) const {
    if (!IsReadable(record, alignment, offset, size)) return false;
    std::memcpy(out, reinterpret_cast<const void*>(record + offset), size);
    return true;
  }

  // The record at `record` is aligned and its bytes [offset, offset + size)
  // lie in the ranges. A zero size needs no readable byte.
  bool IsReadable(uint64_t record, size_t alignment, uint64_t offset,
                  uint64_t size) const {
    if (record % alignment != 0) return Failed(ReadFailure::kMisaligned);
    const uint64_t start = record + offset;
    if (start < record || start + size < start) {
      return Failed(ReadFailure::kOutside);
    }
    if (size == 0) return true;
    return Covers(start, start + size) || Failed(ReadFailure::kOutside);
  }

  ReadFailure last_failure() const { return last_failure_; }

  // Sorted by start, each starting at or after the previous one's end.
  bool RangesAreOrdered() const {
    for (size_t i = 1; i < num_ranges_; ++i) {
      if (Start(i) < End(i - 1) || End(i - 1) < Start(i - 1)) return false;
    }
    return num_ranges_ == 0 || Start(num_ranges_ - 1) <= End(num_ranges_ - 1);
  }

 private:
  uint64_t Start(size_t i) const { return AsAddress(ranges_[i].start); }
  uint64_t End(size_t i) const { return Start(i) + ranges_[i].size; }

  bool Failed(ReadFailure failure) const {
    last_failure_ = failure;
    return false;
  }

  // The last range that starts at or below `address`, or num_ranges_.
  size_t Find(uint64_t address) const {
    size_t low = 0;
    size_t high = num_ranges_;
    while (low < high) {
      const size_t middle = low + (high - low) / 2;
      if (Start(middle) <= address) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    return low == 0 ? num_ranges_ : low - 1;
  }

  // [start, end) lies in one range or in a run of touching ones.
  bool Covers(uint64_t start, uint64_t end) const {
    size_t i = Find(start);
    if (i == num_ranges_ || start >= End(i)) return false;
    while (End(i) < end) {
      if (i + 1 == num_ranges_ || Start(i + 1) != End(i)) return false;
      ++i;
    }
    return true;
  }

  const ReadableRange* ranges_;
  size_t num_ranges_;
  mutable ReadFailure last_failure_ = ReadFailure::kNone;
};

// The chain as the check has found it readable: its first record and its
// length.
struct VersionChain {
  uint64_t first = 0;
  uint64_t length = 0;
};

class Checker {
 public:
  Checker(const void* base, const ReadableRange* ranges, size_t num_ranges,
          ElfMemImageCheck* result)
      : base_(AsAddress(base)),
        reader_(ranges, num_ranges),
        result_(result),
        reason_(result) {}

  void Run();

 private:
  bool Refuse(Verdict verdict) {
    result_->verdict = verdict;
    return false;
  }
  // Says why the last read failed: "lies outside the readable memory" or
  // "is misaligned", after `what`.
  Reason& Unreadable(const char* what);

  bool FindTables();
  bool ExplainAbsence();
  bool CheckTables();
  bool CheckTable(const char* name, uint64_t address, size_t alignment,
                  uint64_t count, uint64_t record_size, const char* records);
  void FindLastNul();
  bool CheckVersionChain();
  bool CheckSymbols();
  bool CheckSymbol(uint32_t index, const Elf64_Sym& symbol,
                   Elf64_Versym version_entry);
  bool CheckVersion(uint32_t index, uint64_t version_index);
  // The string at `offset` of the string table ends with a NUL inside it.
  bool IsGoodString(uint64_t offset) const {
    return offset < tables_.strsz && has_nul_ && offset <= last_nul_;
  }

  uint64_t base_;
  BoundedReader reader_;
  ElfMemImageCheck* result_;
  Reason reason_;
  ImageTables found_;
  DynamicTables tables_;
  uint32_t num_symbols_ = 0;
  bool has_nul_ = false;
  uint64_t last_nul_ = 0;  // Offset of the string table's last NUL.
  VersionChain chain_;
  uint64_t chain_steps_ = 0;
};

Reason& Checker::Unreadable(const char* what) {
  reason_ << what;
  return reason_ << (reader_.last_failure() == ReadFailure::kMisaligned
                         ? " is misaligned"
                         : " lies outside the readable memory");
}

void Checker::Run() {
  result_->verdict = Verdict::kPresent;
  if (!reader_.RangesAreOrdered()) {
    reason_ << "the readable ranges are not sorted and disjoint";
    Refuse(Verdict::kUnsafe);
    return;
  }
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

bool Checker::FindTables() {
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

bool Checker::ExplainAbsence() {
  switch (found_.outcome) {
    case Outcome::kNotElf64:
      reason_ << "not a 64-bit little-endian ELF image";
      break;
    case Outcome::kNoLoad:
      reason_ << "no loadable segment (PT_LOAD)";
      break;
    case Outcome::kNoDynamic:
      reason_ << "no dynamic section (PT_DYNAMIC)";
      break;
    default:
      if (tables_.hash == 0) {
        reason_ << "no SysV hash table (DT_HASH)";
      } else if (tables_.symtab == 0 || tables_.strtab == 0 ||
                 tables_.strsz == 0) {
        reason_ << "no dynamic symbol or string table (DT_SYMTAB, "
                   "DT_STRTAB, DT_STRSZ)";
      } else {
        reason_ << "no symbol versions (DT_VERSYM, DT_VERDEF, DT_VERDEFNUM)";
      }
      break;
  }
  return Refuse(Verdict::kAbsent);
}

bool Checker::CheckTable(const char* name, uint64_t address, size_t alignment,
                         uint64_t count, uint64_t record_size,
                         const char* records) {
  if (reader_.IsReadable(address, alignment, 0, count * record_size)) {
    return true;
  }
  reason_ << name;
  if (reader_.last_failure() == ReadFailure::kMisaligned) {
    reason_ << " is misaligned";
  } else {
    reason_ << ": " << count << " " << records
            << " do not fit in the readable memory";
  }
  return Refuse(Verdict::kUnsafe);
}

bool Checker::CheckTables() {
  if (!CheckTable("DT_HASH", tables_.hash, alignof(Elf64_Word), 2,
                  sizeof(Elf64_Word), "header words (nbucket, nchain)")) {
    return false;
  }
  // The SysV hash table is nbucket, nchain, ...; nchain counts the symbols.
  num_symbols_ = Load<Elf64_Word>(tables_.hash + sizeof(Elf64_Word));
  if (num_symbols_ > INT_MAX) {
    reason_ << "DT_HASH: nchain " << uint64_t{num_symbols_} << " is too large";
    return Refuse(Verdict::kUnsafe);
  }
  if (!CheckTable("DT_SYMTAB", tables_.symtab, alignof(Elf64_Sym), num_symbols_,
                  sizeof(Elf64_Sym), "symbols (nchain)") ||
      !CheckTable("DT_VERSYM", tables_.versym, alignof(Elf64_Versym),
                  num_symbols_, sizeof(Elf64_Versym), "entries (nchain)") ||
      !CheckTable("DT_STRTAB", tables_.strtab, 1, tables_.strsz, 1,
                  "bytes of strings (DT_STRSZ)")) {
    return false;
  }
  FindLastNul();
  return true;
}

// A string is terminated inside the table when a NUL follows its start, so
// one pass from the end answers for every offset.
void Checker::FindLastNul() {
  for (uint64_t offset = tables_.strsz; offset > 0; --offset) {
    if (Load<char>(tables_.strtab + offset - 1) == '\0') {
      has_nul_ = true;
      last_nul_ = offset - 1;
      return;
    }
  }
}

// Follows vd_next from DT_VERDEF as the view's GetVerdef does, but with a
// bound: a well-formed chain holds DT_VERDEFNUM records and its last has
// vd_next 0. The view reads the first auxiliary record right behind each
// definition, whatever vd_aux says.
bool Checker::CheckVersionChain() {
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
    const auto aux = Load<Elf64_Verdaux>(record + sizeof(Elf64_Verdef));
    if (!IsGoodString(aux.vda_name)) {
      reason_ << "version definition " << n
              << ": vda_name is not a NUL-terminated string inside DT_STRSZ";
      return Refuse(Verdict::kUnsafe);
    }
    const auto verdef = Load<Elf64_Verdef>(record);
    if (n == 0) chain_.first = record;
    chain_.length = n + 1;
    if (verdef.vd_next == 0) return true;
    record += verdef.vd_next;
  }
}

bool Checker::CheckSymbols() {
  for (uint32_t i = 0; i < num_symbols_; ++i) {
    const auto symbol =
        Load<Elf64_Sym>(tables_.symtab + uint64_t{i} * sizeof(Elf64_Sym));
    const auto version_entry =
        Load<Elf64_Versym>(tables_.versym + uint64_t{i} * sizeof(Elf64_Versym));
    if (!CheckSymbol(i, symbol, version_entry)) return false;
  }
  return true;
}

// The reads and fatal checks of the view's Update for one symbol, in its
// order: the name, the version name, the run-time address.
bool Checker::CheckSymbol(uint32_t index, const Elf64_Sym& symbol,
                          Elf64_Versym version_entry) {
  if (!IsGoodString(symbol.st_name)) {
    reason_ << "symbol " << uint64_t{index} << ": st_name ";
    reason_.Hex(symbol.st_name)
        << " is not a NUL-terminated string inside DT_STRSZ";
    return Refuse(Verdict::kUnsafe);
  }
  // Undefined symbols carry the index of a needed version: no definition
  // is consulted for them.
  if (symbol.st_shndx != SHN_UNDEF &&
      !CheckVersion(index, version_entry & kVersionIndexMask)) {
    return false;
  }
  if (!elf_image_tables::KeepsValue(symbol) &&
      symbol.st_value <= found_.link_base) {
    reason_ << "symbol " << uint64_t{index} << ": st_value ";
    reason_.Hex(symbol.st_value) << " is not above the link base ";
    reason_.Hex(found_.link_base) << "; the view would stop the process";
    return Refuse(Verdict::kUnsafe);
  }
  return true;
}

// GetVerdef's walk for `version_index`, over the chain already found
// readable, and the entry count of the definition it finds.
bool Checker::CheckVersion(uint32_t index, uint64_t version_index) {
  if (version_index > tables_.verdefnum) {
    reason_ << "symbol " << uint64_t{index} << ": version index "
            << version_index << " is above DT_VERDEFNUM (" << tables_.verdefnum
            << ")";
    return Refuse(Verdict::kUnsafe);
  }
  uint64_t record = chain_.first;
  auto verdef = Load<Elf64_Verdef>(record);
  for (++chain_steps_; verdef.vd_ndx < version_index && verdef.vd_next != 0;
       ++chain_steps_) {
    record += verdef.vd_next;
    verdef = Load<Elf64_Verdef>(record);
  }
  if (chain_steps_ > ElfMemImageCheck::kMaxVersionChainSteps) {
    reason_ << "the version names take more than "
            << ElfMemImageCheck::kMaxVersionChainSteps
            << " steps along the version definition chain (" << chain_.length
            << " definitions, " << uint64_t{num_symbols_} << " symbols)";
    return Refuse(Verdict::kUnsafe);
  }
  if (verdef.vd_ndx == version_index && verdef.vd_cnt != 1 &&
      verdef.vd_cnt != 2) {
    reason_ << "version definition " << version_index << " has vd_cnt "
            << uint64_t{verdef.vd_cnt}
            << "; the view accepts 1 or 2 and would stop the process";
    return Refuse(Verdict::kUnsafe);
  }
  return true;
}

}  // namespace

ElfMemImageCheck CheckElfMemImage(const void* base, const ReadableRange* ranges,
                                  size_t num_ranges) {
  ElfMemImageCheck result{};
  Checker(base, ranges, num_ranges, &result).Run();
  return result;
}

}  // namespace debugging_internal
}  // namespace zarnet
