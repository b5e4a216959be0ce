#include "debugging/internal/unwind/stack_memory.h"

#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "debugging/internal/address_is_readable.h"
#include "debugging/internal/base/errno_saver.h"

namespace zarnet {
namespace debugging_internal {
namespace unwind {

namespace {

// Whether rt_sigprocmask answers readability: it copies the new set from
// user memory (EFAULT where it cannot) before it looks at `how`, and an
// invalid `how` then leaves the mask alone (EINVAL). One system call and
// no pid, where process_vm_readv costs several times as much. Checked once
// per process against an address that cannot be read and one that can,
// since an emulator (valgrind) or a filter may answer otherwise.
enum MaskProbe : int { kUnknown = 0, kWorks, kUnusable };
std::atomic<int> mask_probe{kUnknown};

long MaskProbeCall(const void* address) {
  constexpr size_t kKernelSigsetSize = 8;
  return syscall(SYS_rt_sigprocmask, ~0, address, nullptr, kKernelSigsetSize);
}

// True when the page holding `address` could be read; where the answer is
// neither, *usable is set false.
bool MaskProbeReadable(const void* address, bool* usable) {
  const long result = MaskProbeCall(address);
  if (result != -1) {
    *usable = false;  // It changed nothing, but it is not the answer.
    return false;
  }
  if (errno == EINVAL) return true;
  if (errno == EFAULT) return false;
  *usable = false;
  return false;
}

bool MaskProbeWorks() {
  const int known = mask_probe.load(std::memory_order_relaxed);
  if (known != kUnknown) return known == kWorks;
  const uint64_t readable = 0;
  bool usable = true;
  // Page 0 is never mapped (mmap_min_addr); 8, not null, which means "no
  // new set".
  const bool works =
      !MaskProbeReadable(reinterpret_cast<const void*>(8), &usable) &&
      MaskProbeReadable(&readable, &usable) && usable;
  mask_probe.store(works ? kWorks : kUnusable, std::memory_order_relaxed);
  return works;
}

}  // namespace

void StackMemory::Vouch(uint64_t begin, uint64_t end) {
  if (end > begin) Remember(begin, end);
}

bool StackMemory::Prove(uint64_t address) {
  const uint64_t page = address & ~(kPageSize - 1);
  // A proved range that ends at this page grows by the pages proved now.
  const int pages = ProvePages(page, kPagesPerProof);
  if (pages == 0) return false;
  Remember(page, page + static_cast<uint64_t>(pages) * kPageSize);
  return true;
}

// The number of readable pages from `first_page` on, of at most `count`.
int StackMemory::ProvePages(uint64_t first_page, int count) {
  int pages = count;
  if (first_page + static_cast<uint64_t>(pages) * kPageSize < first_page) {
    pages = 1;
  }
  ++num_proofs_;
  const ErrnoSaver errno_saver;
  if (MaskProbeWorks()) {
    bool usable = true;
    const bool readable =
        MaskProbeReadable(reinterpret_cast<const void*>(first_page), &usable);
    if (usable) return readable ? 1 : 0;
    mask_probe.store(kUnusable, std::memory_order_relaxed);
  }
  if (!refused_) {
    if (pid_ == 0) pid_ = getpid();
    iovec remote[kPagesPerProof];
    for (int i = 0; i < pages; ++i) {
      remote[i] = {reinterpret_cast<void*>(
                       first_page + static_cast<uint64_t>(i) * kPageSize),
                   1};
    }
    // cppcheck-suppress unassignedVariable ; the kernel writes it.
    char bytes[kPagesPerProof];
    iovec local = {bytes, static_cast<size_t>(pages)};
    const ssize_t copied = process_vm_readv(pid_, &local, 1, remote,
                                            static_cast<unsigned>(pages), 0);
    if (copied >= 0) return static_cast<int>(copied);
    if (errno == EFAULT) return 0;
    refused_ = true;  // ENOSYS or EPERM: a filter refuses the call.
  }
  return AddressIsReadable(reinterpret_cast<const void*>(first_page)) ? 1 : 0;
}

void StackMemory::Remember(uint64_t begin, uint64_t end) {
  for (Range& range : proved_) {
    if (range.end == begin && range.end != 0) {
      range.end = end;
      return;
    }
    if (range.begin == end && range.end != 0) {
      range.begin = begin;
      return;
    }
  }
  proved_[next_] = {begin, end};
  next_ = (next_ + 1) % kRanges;
}

}  // namespace unwind
}  // namespace debugging_internal
}  // namespace zarnet
