// Hand-made call-frame information for the tests: an .eh_frame of one CIE
// and FDEs, and an .eh_frame_hdr over them, in one buffer of the test's.
#ifndef ZARNET_DEBUGGING_INTERNAL_TESTS_UNWIND_CFI_BYTES_H_
#define ZARNET_DEBUGGING_INTERNAL_TESTS_UNWIND_CFI_BYTES_H_

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "debugging/internal/unwind/table_memory.h"

namespace zarnet {
namespace debugging_internal {
namespace unwind_test {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes* out, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}
inline void Put64(Bytes* out, uint64_t value) {
  for (int i = 0; i < 8; ++i)
    out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}
inline void Append(Bytes* out, const Bytes& more) {
  out->insert(out->end(), more.begin(), more.end());
}

// The CIE of GCC's x86-64 output, but for absolute 8-byte FDE addresses:
// augmentation "zR", code alignment 1, data alignment -8, return address
// in column 16, CFA = %rsp + 8 and the return address at CFA - 8.
inline Bytes StandardCie() {
  return {0,    0,    0, 0,  // CIE id
          1,                 // version
          'z',  'R',  0,     // augmentation
          1,                 // code alignment
          0x78,              // data alignment -8
          16,                // return address column
          1,    0x04,        // augmentation data: FDE encoding udata8
          0x0c, 7,    8,     // DW_CFA_def_cfa rsp 8
          0x90, 1};          // DW_CFA_offset r16 at CFA - 8
}

// One .eh_frame (CIE at 0, then each FDE) and its .eh_frame_hdr, with
// absolute pcs [pc(i), pc(i) + 16) for FDE i.
class CfiImage {
 public:
  CfiImage(const Bytes& cie_body, const std::vector<Bytes>& fde_programs)
      : storage_(kStorageSize) {
    Record(cie_body);
    for (size_t i = 0; i < fde_programs.size(); ++i) {
      const uint64_t at = frame_.size();
      Bytes body;
      Put32(&body, static_cast<uint32_t>(at + 4));  // Back to the CIE at 0.
      Put64(&body, pc(static_cast<int>(i)));
      Put64(&body, 16);
      body.push_back(0);  // Augmentation data size.
      Append(&body, fde_programs[i]);
      fdes_.push_back(at);
      Record(body);
    }
    Put32(&frame_, 0);  // Terminator.
    Lay();
  }

  // Pcs are numbers the tables name, never read: past the buffer's end.
  uint64_t pc(int fde) const {
    return hdr() + kStorageSize + 0x100 * static_cast<uint64_t>(fde);
  }
  uint64_t hdr() const { return reinterpret_cast<uint64_t>(storage_.data()); }
  uint64_t hdr_size() const { return hdr_size_; }
  uint64_t frame() const { return hdr() + kHdrSize; }
  uint64_t fde(int i) const { return frame() + fdes_[static_cast<size_t>(i)]; }
  uint8_t* frame_bytes() { return storage_.data() + kHdrSize; }

  unwind::TableMemory Memory() const {
    unwind::TableMemory memory;
    memory.Add(hdr(), hdr() + storage_.size());
    return memory;
  }
  // The memory cut `cut` bytes into the .eh_frame.
  unwind::TableMemory MemoryCutAt(uint64_t cut) const {
    unwind::TableMemory memory;
    memory.Add(hdr(), frame() + cut);
    return memory;
  }

 private:
  static constexpr size_t kHdrSize = 1024;
  static constexpr size_t kStorageSize = 16384;

  void Record(Bytes body) {
    while ((body.size() + 4) % 8 != 0) body.push_back(0);  // DW_CFA_nop
    Put32(&frame_, static_cast<uint32_t>(body.size()));
    Append(&frame_, body);
  }

  // .eh_frame_hdr: absolute eh_frame_ptr, udata4 count, and a table of
  // datarel sdata4 pairs, as ld writes it; the .eh_frame after it.
  void Lay() {
    Bytes hdr = {1, 0x04, 0x03, 0x3b};
    Put64(&hdr, frame());
    Put32(&hdr, static_cast<uint32_t>(fdes_.size()));
    for (size_t i = 0; i < fdes_.size(); ++i) {
      Put32(&hdr, static_cast<uint32_t>(pc(static_cast<int>(i)) - this->hdr()));
      Put32(&hdr,
            static_cast<uint32_t>(fde(static_cast<int>(i)) - this->hdr()));
    }
    hdr_size_ = hdr.size();
    std::memcpy(storage_.data(), hdr.data(), hdr.size());
    std::memcpy(storage_.data() + kHdrSize, frame_.data(), frame_.size());
  }

  Bytes frame_;
  std::vector<uint64_t> fdes_;
  std::vector<uint8_t> storage_;
  uint64_t hdr_size_ = 0;
};

}  // namespace unwind_test
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_TESTS_UNWIND_CFI_BYTES_H_
