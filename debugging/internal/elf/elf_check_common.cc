/*
 * Reads this process's memory through the kernel, so that an unmapped address gives an error
 * instead of a fault. CopyingReader sends each request through Copy, which serves small reads from
 * two cached blocks, and on a miss through Transfer to CopyOwnMemory. The cache and the refusal
 * flag change inside const methods without a lock, so concurrent use of one reader needs outside
 * synchronization.
 */
#include "debugging/internal/elf/elf_check_common.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zarnet {
namespace debugging_internal {
namespace elf_check {

CopyResult CopyOwnMemory(pid_t pid, const MemoryPiece* pieces, int count,
                         void* to) {
  iovec remote[kMaxMemoryPieces];
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) {
    // Unsigned wrap: 0xfffffffffffffff0 plus 0x20 gives 0x10, below the address. A piece ending
    // exactly at 2^64 wraps to 0 and is rejected too.
    if (pieces[i].address + pieces[i].size < pieces[i].address) {
      return CopyResult::kOutside;
    }
    remote[i] = {reinterpret_cast<void*>(pieces[i].address), pieces[i].size};
    total += pieces[i].size;
  }
  iovec local = {to, total};
  const ssize_t copied =
      process_vm_readv(pid, &local, 1, remote, static_cast<unsigned>(count), 0);
  if (copied == static_cast<ssize_t>(total)) return CopyResult::kCopied;
  // EFAULT, or a copy cut short, is about the memory; any other failure
  // (ENOSYS, EPERM from a seccomp filter) about the call.
  if (copied >= 0 || errno == EFAULT) return CopyResult::kOutside;
  return CopyResult::kRefused;
}

CopyingReader::CopyingReader() : pid_(getpid()) {}

bool CopyingReader::IsReadable(uint64_t record, size_t alignment,
                               uint64_t offset, uint64_t size) const {
  uint64_t start = 0;
  if (!Locate(record, alignment, offset, size, &start)) return false;
  if (size == 0) return true;
  const uint64_t last = start + size - 1;
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  char byte = 0;
  // With 4096-byte pages, 32 bytes at 0x1ff0 probe 0x1ff0, then 0x2000. Testing for the last page
  // before stepping keeps `at` from wrapping at the top of the address space.
  for (uint64_t at = start;; at = (at | (page - 1)) + 1) {
    if (!Copy(at, 1, &byte)) return Failed(ReadFailure::kOutside);
    if ((at | (page - 1)) >= last) return true;
  }
}

bool CopyingReader::Copy(uint64_t address, size_t size, void* out) const {
  const uint64_t block = address & ~uint64_t{kBlockSize - 1};
  const uint64_t offset = address - block;
  // At offset 250, 6 bytes fit the block; 7 would cross it and bypass the cache.
  if (size == 0 || size > kBlockSize - offset) {
    return Transfer(address, size, out);
  }
  int held = 0;
  while (held < kBlocks && !(valid_[held] && block_[held] == block)) ++held;
  if (held == kBlocks) {
    held = victim_;
    victim_ = (victim_ + 1) % kBlocks;
    block_[held] = block;
    // A failed transfer leaves the slot invalid, so its bytes are never served.
    valid_[held] = Transfer(block, kBlockSize, bytes_[held]);
    if (!valid_[held]) return false;
  }
  std::memcpy(out, bytes_[held] + offset, size);
  return true;
}

bool CopyingReader::Transfer(uint64_t address, size_t size, void* out) const {
  const MemoryPiece piece = {address, size};
  switch (CopyOwnMemory(pid_, &piece, 1, out)) {
    case CopyResult::kCopied:
      return true;
    case CopyResult::kRefused:
      // Stays set for the reader's lifetime.
      refused_ = true;
      return false;
    case CopyResult::kOutside:
      return false;
  }
  return false;
}

bool AcceptRanges(const RangesReader& reader, ElfImageCheck* result) {
  // RangesReader finds ranges by binary search, which needs this order.
  if (reader.RangesAreOrdered()) return true;
  Refusals refusals(result);
  refusals.reason() << "the readable ranges are not sorted and disjoint";
  return refusals.Refuse(ElfImageCheck::Verdict::kUnsafe);
}

}  // namespace elf_check
}  // namespace debugging_internal
}  // namespace zarnet
