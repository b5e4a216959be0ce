// What the bounded checks of mapped images share (CheckElfMemImage and
// CheckDynamicSymbols): the reader that reads only inside the caller's
// ranges, at aligned records, and remembers why a read failed; and the
// one-line reason, built in the result's own buffer. Internal to the
// library: not installed.
#ifndef ZARNET_DEBUGGING_INTERNAL_ELF_CHECK_READER_H_
#define ZARNET_DEBUGGING_INTERNAL_ELF_CHECK_READER_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "debugging/internal/elf_image_check.h"
#include "debugging/internal/elf_image_tables.h"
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
  // first.
  bool InRanges(uint64_t start, uint64_t end) const {
    if (last_ < num_ranges_ && start >= Start(last_) && end <= End(last_) &&
        start < End(last_)) {
      return true;
    }
    size_t i = Find(start);
    if (i == num_ranges_ || start >= End(i)) return false;
    last_ = i;
    while (End(i) < end) {
      if (i + 1 == num_ranges_ || Start(i + 1) != End(i)) return false;
      ++i;
    }
    return true;
  }

  const ReadableRange* ranges_;
  size_t num_ranges_;
  mutable size_t last_ = 0;  // The range that held the last read's start.
};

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

// Whether `count` records of `record_size` bytes at `address` may be read,
// as both checks ask it of a table; when not, says why in `reason`.
template <typename Reader>
bool TableReadable(const Reader& reader, Reason* reason, const char* name,
                   uint64_t address, size_t alignment, uint64_t count,
                   uint64_t record_size, const char* records) {
  if (reader.IsReadable(address, alignment, 0, count * record_size)) {
    return true;
  }
  *reason << name;
  if (reader.last_failure() == ReadFailure::kMisaligned) {
    *reason << " is misaligned";
  } else {
    *reason << ": " << count << " " << records
            << " do not fit in the readable memory";
  }
  return false;
}

}  // namespace elf_check
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_ELF_CHECK_READER_H_
