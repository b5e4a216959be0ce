// What the bounded checks of mapped images share (CheckElfMemImage and
// CheckDynamicSymbols): the readers that read only inside the caller's
// ranges or only through copies, at aligned records, and remember why a read
// failed; the one-line reason, built in the result's own buffer, and the
// refusals; the check of a table's bounds, the string rule and the bounded
// walk of the version definition chain. Internal to the library: not
// installed.
#ifndef ZARNET_DEBUGGING_INTERNAL_ELF_ELF_CHECK_COMMON_H_
#define ZARNET_DEBUGGING_INTERNAL_ELF_ELF_CHECK_COMMON_H_

#include <elf.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "debugging/internal/elf/elf_image_tables.h"
#include "debugging/internal/elf/elf_symbol_rules.h"
#include "debugging/internal/elf_image_check.h"
#include "raw_logging/format.h"

namespace zarnet {
namespace debugging_internal {
namespace elf_check {

using elf_image_tables::AsAddress;

// Builds the one-line reason in the result's own buffer: no heap, no
// formatter that POSIX does not list as async-signal-safe.
class Reason {
 public:
  explicit Reason(ElfImageCheck* result) : result_(result) {
    result_->reason[0] = '\0';
  }

  Reason& operator<<(const char* text) {
    while (*text != '\0') Put(*text++);
    return *this;
  }
  Reason& operator<<(uint64_t value) { return Number("%lu", value); }
  Reason& Hex(uint64_t value) { return Number("0x%lx", value); }

 private:
  Reason& Number(const char* format, ...)
      __attribute__((format(printf, 2, 3))) {
    char digits[24];
    va_list args;
    va_start(args, format);
    (void)raw_logging_internal::FormatInto(digits, sizeof(digits), format,
                                           args);
    va_end(args);
    return *this << digits;
  }
  void Put(char c) {
    if (length_ + 1 >= sizeof(result_->reason)) return;
    result_->reason[length_++] = c;
    result_->reason[length_] = '\0';
  }

  ElfImageCheck* result_;
  size_t length_ = 0;
};

enum class ReadFailure { kNone, kOutside, kMisaligned };

// What both readers of the check share: refusing misaligned records and
// ranges that wrap, and remembering why the last read failed.
class ReaderBase {
 public:
  ReadFailure last_failure() const { return last_failure_; }

 protected:
  // [start, start + size) of the record's bytes, or false.
  bool Locate(uint64_t record, size_t alignment, uint64_t offset, uint64_t size,
              uint64_t* start) const {
    // Alignments are powers of two.
    if ((record & (alignment - 1)) != 0) {
      return Failed(ReadFailure::kMisaligned);
    }
    *start = record + offset;
    if (*start < record || *start + size < *start) {
      return Failed(ReadFailure::kOutside);
    }
    return true;
  }
  bool Failed(ReadFailure failure) const {
    last_failure_ = failure;
    return false;
  }

 private:
  mutable ReadFailure last_failure_ = ReadFailure::kNone;
};

// Reads only inside the caller's ranges, at aligned records.
class RangesReader : public ReaderBase {
 public:
  RangesReader(const ReadableRange* ranges, size_t num_ranges)
      : ranges_(ranges), num_ranges_(num_ranges) {}

  // A read of one whole record or field is a typed load, as the trusting
  // reader's is: GCC then loads only the fields used, into registers. A
  // memcpy makes it copy the record to the stack in wide stores and load
  // its fields back at once, a stall on each.
  template <typename T>
  bool Read(uint64_t record, size_t alignment, size_t offset, size_t size,
            T* out) const {
    if (size != sizeof(T)) {
      return Read(record, alignment, offset, size, static_cast<void*>(out));
    }
    if (!IsReadable(record, alignment, offset, size)) return false;
    *out = elf_image_tables::AsPointer<elf_image_tables::InPlace<T>>(record +
                                                                     offset)
               ->value;
    return true;
  }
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
    uint64_t start = 0;
    if (!Locate(record, alignment, offset, size, &start)) return false;
    if (size == 0) return true;
    return InRanges(start, start + size) || Failed(ReadFailure::kOutside);
  }

  // Copies bytes that IsReadable has vouched for.
  static bool Copy(uint64_t address, size_t size, void* out) {
    std::memcpy(out, reinterpret_cast<const void*>(address), size);
    return true;
  }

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

  // [start, end) lies in one range or in a run of touching ones. Reads
  // come in runs over one table, so the range of the last read is tried
  // first, its bounds kept at hand: two loads and two compares, none
  // waiting on another load. `start < end` here.
  bool InRanges(uint64_t start, uint64_t end) const {
    if (start >= held_start_ && end <= held_end_) return true;
    size_t i = Find(start);
    if (i == num_ranges_ || start >= End(i)) return false;
    held_start_ = Start(i);
    held_end_ = End(i);
    while (End(i) < end) {
      if (i + 1 == num_ranges_ || Start(i + 1) != End(i)) return false;
      ++i;
    }
    return true;
  }

  const ReadableRange* ranges_;
  size_t num_ranges_;
  // The range that held the last read's start; empty before the first.
  mutable uint64_t held_start_ = 0;
  mutable uint64_t held_end_ = 0;
};

// How a copy of this process's own memory through the kernel ended.
enum class CopyResult {
  kCopied,
  kOutside,  // Some byte is not mapped readable (EFAULT, or a short copy).
  kRefused,  // The call itself failed (ENOSYS, or EPERM from a seccomp
             // filter): it says nothing about the memory.
};

// Bytes of this process's memory that may not be there.
struct MemoryPiece {
  uint64_t address;
  uint64_t size;
};
constexpr int kMaxMemoryPieces = 8;

// Copies the pieces (at most kMaxMemoryPieces) one after another into `to`
// through process_vm_readv, which fails where a load of ours would fault,
// so nothing is touched in place. A piece that wraps is outside.
CopyResult CopyOwnMemory(pid_t pid, const MemoryPiece* pieces, int count,
                         void* to);

// Reads this process's memory through copies (CopyOwnMemory): memory that
// is not mapped, or not readable, is outside. Where the call itself is
// refused every read fails and `refused()` says so.
class CopyingReader : public ReaderBase {
 public:
  CopyingReader();

  bool Read(uint64_t record, size_t alignment, size_t offset, size_t size,
            void* out) const {
    uint64_t start = 0;
    if (!Locate(record, alignment, offset, size, &start)) return false;
    return size == 0 || Copy(start, size, out) || Failed(ReadFailure::kOutside);
  }

  // Readability is a property of whole pages: a byte of each page tells.
  bool IsReadable(uint64_t record, size_t alignment, uint64_t offset,
                  uint64_t size) const;

  // Reads that fall in one block are served from a copy of the whole
  // block, so that a check's many small reads take few system calls; two
  // blocks, since a check reads two tables side by side (the symbols and
  // their version entries). A block lies in one page, and readability is a
  // property of pages: a block can be copied exactly when the bytes asked
  // for can.
  bool Copy(uint64_t address, size_t size, void* out) const;

  bool refused() const { return refused_; }

 private:
  static constexpr uint64_t kBlockSize = 256;  // Divides every page size.
  static constexpr int kBlocks = 2;

  bool Transfer(uint64_t address, size_t size, void* out) const;

  pid_t pid_;
  mutable bool refused_ = false;
  mutable bool valid_[kBlocks] = {};
  mutable uint64_t block_[kBlocks] = {};
  mutable int victim_ = 0;  // The block to replace next.
  mutable unsigned char bytes_[kBlocks][kBlockSize] = {};
};

// A check's verdict as it is reached: kPresent until a step refuses, with
// the reason built in the result's own buffer.
class Refusals {
 public:
  explicit Refusals(ElfImageCheck* result) : result_(result), reason_(result) {
    result_->verdict = ElfImageCheck::Verdict::kPresent;
  }

  Reason& reason() { return reason_; }

  // Always false, so that a step may end with `return Refuse(...)`.
  bool Refuse(ElfImageCheck::Verdict verdict) {
    result_->verdict = verdict;
    return false;
  }

  // Says why the reader's last read failed: "lies outside the readable
  // memory" or "is misaligned", after `what`.
  template <typename Reader>
  Reason& Unreadable(const Reader& reader, const char* what) {
    reason_ << what;
    return reason_ << (reader.last_failure() == ReadFailure::kMisaligned
                           ? " is misaligned"
                           : " lies outside the readable memory");
  }

 private:
  ElfImageCheck* result_;
  Reason reason_;
};

// The ranges the caller gave may serve a RangesReader; when not, `result`
// is refused as unsafe.
bool AcceptRanges(const RangesReader& reader, ElfImageCheck* result);

// The entry of a check over the caller's ranges: `check(reader)` once
// AcceptRanges has taken them, else its refusal.
template <typename Check>
ElfImageCheck CheckWithinRanges(const ReadableRange* ranges, size_t num_ranges,
                                Check check) {
  const RangesReader reader(ranges, num_ranges);
  ElfImageCheck result{};
  if (!AcceptRanges(reader, &result)) return result;
  return check(reader);
}

// Why the table search found no image, as both checks word it; null for an
// outcome that is not such an absence.
inline const char* SearchAbsence(elf_image_tables::Outcome outcome) {
  using elf_image_tables::Outcome;
  switch (outcome) {
    case Outcome::kNotElf64:
      return "not a 64-bit little-endian ELF image";
    case Outcome::kNoLoad:
      return "no loadable segment (PT_LOAD)";
    case Outcome::kNoDynamic:
      return "no dynamic section (PT_DYNAMIC)";
    default:
      return nullptr;
  }
}

// Refuses as unsafe the search that could not read the ELF header or
// program header `found.failed_index` (kUnreadableHeader or
// kUnreadableProgramHeader), as both checks word it.
template <typename Reader>
bool RefuseUnreadableHeader(const Reader& reader, Refusals* refusals,
                            const elf_image_tables::ImageTables& found) {
  if (found.outcome == elf_image_tables::Outcome::kUnreadableHeader) {
    refusals->Unreadable(reader, "the ELF header");
  } else {
    refusals->reason() << "program header " << found.failed_index;
    refusals->Unreadable(reader, "");
  }
  return refusals->Refuse(ElfImageCheck::Verdict::kUnsafe);
}

// Whether `count` records of `record_size` bytes at `address` may be read,
// as both checks ask it of a table; when not, refuses as unsafe and says
// why.
template <typename Reader>
bool CheckArray(const Reader& reader, Refusals* refusals, const char* name,
                uint64_t address, size_t alignment, uint64_t count,
                uint64_t record_size, const char* records) {
  if (reader.IsReadable(address, alignment, 0, count * record_size)) {
    return true;
  }
  Reason& reason = refusals->reason();
  reason << name;
  if (reader.last_failure() == ReadFailure::kMisaligned) {
    reason << " is misaligned";
  } else {
    reason << ": " << count << " " << records
           << " do not fit in the readable memory";
  }
  return refusals->Refuse(ElfImageCheck::Verdict::kUnsafe);
}

// The strings of a string table that end with a NUL inside it: a string is
// terminated there when a NUL follows its start, so one pass from the end
// answers for every offset.
class TerminatedStrings {
 public:
  // Over the table that a check has found readable; false when a copy of
  // it failed meanwhile. The pass copies a block at a time: through the
  // kernel, a byte at a time would be a call each.
  template <typename Reader>
  bool Find(const Reader& reader, uint64_t strtab, uint64_t strsz) {
    strsz_ = strsz;
    char block[64];
    for (uint64_t end = strsz; end > 0;) {
      const uint64_t size = end < sizeof(block) ? end : sizeof(block);
      const uint64_t start = end - size;
      if (!reader.Copy(strtab + start, size, block)) return false;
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

  // The string at `offset` starts inside the table and ends with a NUL
  // inside it.
  bool Holds(uint64_t offset) const {
    return elf_symbol_rules::StringInTable(offset, strsz_) && has_nul_ &&
           offset <= last_nul_;
  }

 private:
  uint64_t strsz_ = 0;
  bool has_nul_ = false;
  uint64_t last_nul_ = 0;  // Offset of the table's last NUL.
};

// Version indices are 15 bits wide: no usable chain or list is longer.
constexpr uint64_t kMaxVersionRecords = 0x8000;

// How a bounded walk of the definition chain ended.
struct DefinitionChain {
  enum class End {
    kLast,        // At a record whose vd_next is 0.
    kTooLong,     // `records` records passed and no last one.
    kUnreadable,  // Record `records` (or its first auxiliary record).
    kBadName,     // Record `records`: vda_name is no terminated string.
  };
  End end = End::kLast;
  uint64_t records = 0;  // Records read.
};

// Follows vd_next from `verdef` as the views' walks do, for at most
// `max_records` records: each definition and its first auxiliary record
// readable (the views read it right behind each definition, whatever vd_aux
// says), and its name a terminated string of the table.
template <typename Reader>
DefinitionChain WalkDefinitionChain(const Reader& reader, uint64_t verdef,
                                    uint64_t max_records,
                                    const TerminatedStrings& strings) {
  DefinitionChain chain;
  uint64_t record = verdef;
  for (;; ++chain.records) {
    if (chain.records == max_records) {
      chain.end = DefinitionChain::End::kTooLong;
      return chain;
    }
    Elf64_Verdef definition;
    Elf64_Verdaux aux;
    if (!reader.Read(record, alignof(Elf64_Verdef), 0, sizeof(definition),
                     &definition) ||
        !reader.Read(elf_symbol_rules::FirstAuxRecord(record),
                     alignof(Elf64_Verdaux), 0, sizeof(aux), &aux)) {
      chain.end = DefinitionChain::End::kUnreadable;
      return chain;
    }
    if (!strings.Holds(aux.vda_name)) {
      chain.end = DefinitionChain::End::kBadName;
      return chain;
    }
    if (definition.vd_next == 0) {
      ++chain.records;
      return chain;
    }
    record += definition.vd_next;
  }
}

// Refuses the image whose definition `index` names no terminated string.
inline bool RefuseDefinitionName(Refusals* refusals, uint64_t index) {
  refusals->reason()
      << "version definition " << index
      << ": vda_name is not a NUL-terminated string inside DT_STRSZ";
  return refusals->Refuse(ElfImageCheck::Verdict::kUnsafe);
}

// The rules of a symbol that both views hold, as reasons: its name a
// terminated string of the table, a relocated symbol's value above the link
// base.
class SymbolReasons {
 public:
  SymbolReasons(const TerminatedStrings& strings, uint64_t link_base,
                Refusals* refusals)
      : strings_(strings), link_base_(link_base), refusals_(refusals) {}

  bool Name(uint32_t symbol, Elf64_Word st_name) {
    if (strings_.Holds(st_name)) return true;
    refusals_->reason() << "symbol " << uint64_t{symbol} << ": st_name ";
    refusals_->reason().Hex(st_name)
        << " is not a NUL-terminated string inside DT_STRSZ";
    return Unsafe();
  }

 protected:
  // When not, begins the reason, which the caller may go on with.
  bool ValueAboveLinkBase(uint32_t symbol, Elf64_Addr st_value) {
    if (elf_symbol_rules::AboveLinkBase(st_value, link_base_)) return true;
    refusals_->reason() << "symbol " << uint64_t{symbol} << ": st_value ";
    refusals_->reason().Hex(st_value) << " is not above the link base ";
    refusals_->reason().Hex(link_base_);
    return false;
  }
  bool Unsafe() { return refusals_->Refuse(ElfImageCheck::Verdict::kUnsafe); }
  Refusals* refusals() const { return refusals_; }

 private:
  const TerminatedStrings& strings_;
  const uint64_t link_base_;
  Refusals* refusals_;
};

}  // namespace elf_check
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_ELF_ELF_CHECK_COMMON_H_
