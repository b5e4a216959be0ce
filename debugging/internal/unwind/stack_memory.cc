#include "debugging/internal/unwind/stack_memory.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "debugging/internal/address_is_readable.h"
#include "debugging/internal/base/errno_saver.h"

namespace zarnet {
namespace debugging_internal {
namespace unwind {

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

// The number of readable pages from `first_page` on, of at most `pages`.
int StackMemory::ProvePages(uint64_t first_page, int pages) {
  if (first_page + static_cast<uint64_t>(pages) * kPageSize < first_page) {
    pages = 1;
  }
  ++num_proofs_;
  const ErrnoSaver errno_saver;
  if (!refused_) {
    if (pid_ == 0) pid_ = getpid();
    iovec remote[kPagesPerProof];
    for (int i = 0; i < pages; ++i) {
      remote[i] = {reinterpret_cast<void*>(first_page + i * kPageSize), 1};
    }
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
