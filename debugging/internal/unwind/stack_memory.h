// Reads of stack words that never fault: a word is read in place only from
// a page proved readable during this walk, and each page is proved once.
// A page is proved by rt_sigprocmask with an invalid `how` (the kernel
// copies the set from the page first, and fails with EFAULT where it
// cannot; one system call). Where that does not answer so (checked once
// per process), one process_vm_readv of one byte from each of up to
// kPagesPerProof pages proves them together (the kernel copies page by page
// and stops at the first one it cannot read); where a seccomp filter
// refuses that too, AddressIsReadable proves one page at a time. A proof says
// that the page was readable then: like the probe, it cannot keep another
// thread from unmapping it afterwards. Internal to the library;
// async-signal-safe, no heap, no lock, keeps errno; about 100 bytes of state.
#ifndef ZARNET_DEBUGGING_INTERNAL_UNWIND_STACK_MEMORY_H_
#define ZARNET_DEBUGGING_INTERNAL_UNWIND_STACK_MEMORY_H_

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace zarnet {
namespace debugging_internal {
namespace unwind {

class StackMemory {
 public:
  static constexpr uint64_t kPageSize = 4096;
  static constexpr int kPagesPerProof = 4;

  // Reads the aligned word at `address`: false where its page is not
  // readable (or the address is misaligned).
  bool ReadWord(uint64_t address, uint64_t* out) {
    if ((address & 7) != 0) return false;
    if (!IsProved(address) && !Prove(address)) return false;
    *out = Load(address);
    return true;
  }

  // Marks [begin, end) as readable without a proof (the page the caller is
  // running on).
  void Vouch(uint64_t begin, uint64_t end);

  // System calls made so far (for the benchmarks' and tests' accounting).
  int num_proofs() const { return num_proofs_; }

 private:
  struct Range {
    uint64_t begin;
    uint64_t end;
  };
  static constexpr int kRanges = 3;

  // A walk reads words of other functions' frames, which AddressSanitizer
  // may keep poisoned (their redzones) and no other function's code reads:
  // not a fault of the program, so not instrumented.
  using AliasingWord __attribute__((may_alias)) = uint64_t;
  __attribute__((no_sanitize("address", "hwaddress"))) static uint64_t Load(
      uint64_t address) {
    return *reinterpret_cast<const volatile AliasingWord*>(address);
  }

  bool IsProved(uint64_t address) const {
    // Written so that a word at the top of the address space cannot wrap.
    return std::any_of(std::begin(proved_), std::end(proved_),
                       [address](const Range& range) {
                         return address >= range.begin && address < range.end &&
                                range.end - address >= 8;
                       });
  }
  bool Prove(uint64_t address);
  int ProvePages(uint64_t first_page, int count);
  void Remember(uint64_t begin, uint64_t end);

  Range proved_[kRanges] = {};
  int next_ = 0;
  pid_t pid_ = 0;
  bool refused_ = false;
  int num_proofs_ = 0;
};

}  // namespace unwind
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_UNWIND_STACK_MEMORY_H_
