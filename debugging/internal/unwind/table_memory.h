// The memory that call-frame tables are read from: the ranges an object's
// snapshot vouched for (its readable PT_LOAD segments), and a cursor that
// decodes DWARF's fields inside them. Every read is checked here, so the
// decoders above never touch a byte outside the ranges, whatever the tables
// hold. Internal to the library; async-signal-safe, no heap.
#ifndef ZARNET_DEBUGGING_INTERNAL_UNWIND_TABLE_MEMORY_H_
#define ZARNET_DEBUGGING_INTERNAL_UNWIND_TABLE_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zarnet {
namespace debugging_internal {
namespace unwind {

// Up to kMaxRanges disjoint [begin, end) ranges of readable memory.
class TableMemory {
 public:
  static constexpr int kMaxRanges = 8;

  // False (and nothing added) when the list is full or the range is empty
  // or wraps.
  bool Add(uint64_t begin, uint64_t end) {
    if (num_ranges_ == kMaxRanges || end <= begin) return false;
    ranges_[num_ranges_++] = {begin, end};
    return true;
  }

  // [address, address + size) lies in one range.
  bool Contains(uint64_t address, uint64_t size) const {
    const uint64_t end = address + size;
    if (end < address) return false;
    for (int i = 0; i < num_ranges_; ++i) {
      if (address >= ranges_[i].begin && end <= ranges_[i].end) return true;
    }
    return false;
  }

  bool Read(uint64_t address, size_t size, void* out) const {
    if (address == 0 || !Contains(address, size)) return false;
    std::memcpy(out, reinterpret_cast<const void*>(address), size);
    return true;
  }

  // The end of the range holding `address`, or 0.
  uint64_t RangeEnd(uint64_t address) const {
    for (int i = 0; i < num_ranges_; ++i) {
      if (address >= ranges_[i].begin && address < ranges_[i].end) {
        return ranges_[i].end;
      }
    }
    return 0;
  }

 private:
  struct Range {
    uint64_t begin;
    uint64_t end;
  };
  // The first num_ranges_ hold ranges; the rest is never read, so not
  // cleared (a walk makes a TableMemory per object).
  // cppcheck-suppress uninitMemberVarPrivate
  Range ranges_[kMaxRanges];
  int num_ranges_ = 0;
};

// DW_EH_PE_* pointer encodings.
namespace pe {
constexpr uint8_t kAbsptr = 0x00;
constexpr uint8_t kUleb128 = 0x01;
constexpr uint8_t kUdata2 = 0x02;
constexpr uint8_t kUdata4 = 0x03;
constexpr uint8_t kUdata8 = 0x04;
constexpr uint8_t kSleb128 = 0x09;
constexpr uint8_t kSdata2 = 0x0a;
constexpr uint8_t kSdata4 = 0x0b;
constexpr uint8_t kSdata8 = 0x0c;
constexpr uint8_t kPcrel = 0x10;
constexpr uint8_t kDatarel = 0x30;
constexpr uint8_t kIndirect = 0x80;
constexpr uint8_t kOmit = 0xff;
}  // namespace pe

// Reads fields forward from `at` up to `limit` (exclusive), inside the
// memory's ranges. A failed read sets the cursor's error, after which every
// read fails: callers check ok() once after a run of reads.
class Cursor {
 public:
  // The limit is cut to the end of the range that holds `at`, so that each
  // read checks only the limit.
  Cursor(const TableMemory& memory, uint64_t at, uint64_t limit)
      : memory_(&memory), at_(at), limit_(limit) {
    const uint64_t range_end = memory.RangeEnd(at);
    if (range_end < limit_) limit_ = range_end;
    if (limit_ < at_) limit_ = at_;
  }

  bool ok() const { return ok_; }
  uint64_t at() const { return at_; }
  uint64_t limit() const { return limit_; }
  bool AtEnd() const { return !ok_ || at_ >= limit_; }

  template <typename T>
  T Fixed() {
    T value{};
    if (!Take(sizeof(T), &value)) return T{};
    return value;
  }
  uint8_t U8() { return Fixed<uint8_t>(); }

  uint64_t Uleb128() {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t byte = U8();
      if (!ok_) return 0;
      if (shift < 64) value |= uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) return value;
      if (shift > 70) return Fail();
    }
  }

  int64_t Sleb128() {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t byte = U8();
      if (!ok_) return 0;
      if (shift < 64) value |= uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) {
        if (shift + 7 < 64 && (byte & 0x40) != 0) {
          value |= ~uint64_t{0} << (shift + 7);
        }
        return static_cast<int64_t>(value);
      }
      if (shift > 70) return static_cast<int64_t>(Fail());
    }
  }

  // A pointer in `encoding`; `data_base` is what datarel is relative to
  // (the .eh_frame_hdr section), 0 where it may not appear. Indirect
  // pointers are loaded from the ranges too.
  uint64_t Pointer(uint8_t encoding, uint64_t data_base) {
    const uint64_t field = at_;
    uint64_t value = 0;
    switch (encoding & 0x0f) {
      case pe::kAbsptr:
      case pe::kUdata8:
      case pe::kSdata8:
        value = Fixed<uint64_t>();
        break;
      case pe::kUleb128:
        value = Uleb128();
        break;
      case pe::kSleb128:
        value = static_cast<uint64_t>(Sleb128());
        break;
      case pe::kUdata2:
        value = Fixed<uint16_t>();
        break;
      case pe::kSdata2:
        value = static_cast<uint64_t>(int64_t{Fixed<int16_t>()});
        break;
      case pe::kUdata4:
        value = Fixed<uint32_t>();
        break;
      case pe::kSdata4:
        value = static_cast<uint64_t>(int64_t{Fixed<int32_t>()});
        break;
      default:
        return Fail();
    }
    switch (encoding & 0x70) {
      case 0:
        break;
      case pe::kPcrel:
        value += field;
        break;
      case pe::kDatarel:
        if (data_base == 0) return Fail();
        value += data_base;
        break;
      default:  // textrel, funcrel, aligned: no x86-64 toolchain emits them.
        return Fail();
    }
    if ((encoding & pe::kIndirect) != 0) {
      uint64_t target = 0;
      if (!memory_->Read(value, sizeof(target), &target)) return Fail();
      value = target;
    }
    return value;
  }

  // Moves to `to`, which must lie within [at, limit].
  bool SkipTo(uint64_t to) {
    if (!ok_ || to < at_ || to > limit_) return Fail() != 0;
    at_ = to;
    return true;
  }
  // Moves to `to` within [lowest, limit], backwards too.
  bool Seek(uint64_t lowest, uint64_t to) {
    if (!ok_ || to < lowest || to > limit_) return Fail() != 0;
    at_ = to;
    return true;
  }
  bool Skip(uint64_t bytes) {
    if (!ok_ || at_ > limit_ || bytes > limit_ - at_) return Fail() != 0;
    at_ += bytes;
    return true;
  }

 private:
  bool Take(size_t size, void* out) {
    if (!ok_ || size > limit_ - at_) {
      Fail();
      return false;
    }
    std::memcpy(out, reinterpret_cast<const void*>(at_), size);
    at_ += size;
    return true;
  }
  uint64_t Fail() {
    ok_ = false;
    return 0;
  }

  const TableMemory* memory_;
  uint64_t at_;
  uint64_t limit_;
  bool ok_ = true;
};

}  // namespace unwind
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_UNWIND_TABLE_MEMORY_H_
