#include "debugging/internal/pid_tag.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

namespace zarnet {
namespace debugging_internal {
namespace {

constexpr size_t kCachePageSize = 4096;

// 0: not set up yet; 1: refused (getpid per probe); else the page's address.
constexpr uintptr_t kNoPage = 0;
constexpr uintptr_t kRefused = 1;
std::atomic<uintptr_t> cache_page{kNoPage};

// A filled cache holds bit 63, the whole pid in bits 21..0 and the parent's
// in bits 43..22 (pids stay below 2^22), so that the slow path can tell the
// caller, its parent, its children and its siblings apart; a wiped page
// reads 0.
constexpr uint64_t kFilled = uint64_t{1} << 63;
constexpr uint64_t kPidMask = (uint64_t{1} << 22) - 1;

uint64_t Filled(pid_t pid, pid_t parent) {
  return kFilled | (static_cast<uint64_t>(parent) & kPidMask) << 22 |
         (static_cast<uint64_t>(pid) & kPidMask);
}

pid_t PidOf(uint64_t cached) { return static_cast<pid_t>(cached & kPidMask); }

pid_t ParentOf(uint64_t cached) {
  return static_cast<pid_t>((cached >> 22) & kPidMask);
}

std::atomic<uint64_t>* AsCache(uintptr_t page) {
  return reinterpret_cast<std::atomic<uint64_t>*>(page);
}

// Maps the page on first use. A thread that loses the race to publish its
// page unmaps it and takes the winner's.
std::atomic<uint64_t>* Cache() {
  uintptr_t page = cache_page.load(std::memory_order_acquire);
  if (page == kRefused) return nullptr;
  if (page != kNoPage) return AsCache(page);
  void* map = mmap(nullptr, kCachePageSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;  // Out of memory: asked again later.
  uintptr_t made = kRefused;
  if (madvise(map, kCachePageSize, MADV_WIPEONFORK) == 0) {
    new (map) std::atomic<uint64_t>(0);
    made = reinterpret_cast<uintptr_t>(map);
  }
  if (cache_page.compare_exchange_strong(page, made, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    page = made;
  }
  if (page != reinterpret_cast<uintptr_t>(map)) munmap(map, kCachePageSize);
  return page == kRefused ? nullptr : AsCache(page);
}

}  // namespace

uint64_t CurrentPidTag() {
  std::atomic<uint64_t>* cache = Cache();
  if (cache == nullptr) return static_cast<uint64_t>(getpid()) & 0xffff;
  uint64_t cached = cache->load(std::memory_order_relaxed);
  if (cached == 0) {
    const uint64_t own = Filled(getpid(), getppid());
    cached =
        cache->compare_exchange_strong(cached, own, std::memory_order_relaxed)
            ? own
            : cached;
  }
  return cached & 0xffff;
}

bool PidTagIsOurs(uint64_t tag) {
  const pid_t pid = getpid();
  // A tag read before this process took the cache over is stale.
  const bool current = (static_cast<uint64_t>(pid) & 0xffff) == tag;
  std::atomic<uint64_t>* cache = Cache();
  if (cache == nullptr) return current;  // Each probe asks getpid.
  uint64_t cached = cache->load(std::memory_order_relaxed);
  if (PidOf(cached) == pid) return current;
  // Only a parent takes the cache from its child; the child's siblings, its
  // own children and any other process sharing the memory stay guests, so
  // that the pipe of the cache's owner is never replaced by one of them.
  if (ParentOf(cached) == pid) {
    cache->compare_exchange_strong(cached, Filled(pid, getppid()),
                                   std::memory_order_relaxed);
  }
  return false;
}

}  // namespace debugging_internal
}  // namespace zarnet
