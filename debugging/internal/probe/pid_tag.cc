#include "debugging/internal/probe/pid_tag.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace zarnet {
namespace debugging_internal {
namespace {

constexpr size_t kCachePageSize = 4096;

// The cache has a page of the library's own zero-initialised data to
// itself: page-aligned, it lies past the last page that the loader maps from
// the file, so it is private anonymous memory that MADV_WIPEONFORK accepts.
// Being part of the library's image, it stays mapped, and is restored, as
// long as the library itself is; a mapping of its own was a page that a
// checkpoint/restore tool or hostile code could drop, and the probe's next
// load would fault.
struct alignas(kCachePageSize) CachePage {
  std::atomic<uint64_t> cached{0};
};
static_assert(sizeof(CachePage) == kCachePageSize, "the cache is one page");
CachePage cache_page;

// Whether the page wipes in a fork child: asked of the kernel by the first
// probe (a race only repeats the madvise), and again whenever the cache is
// filled, since a page that reads 0 may also be one that something mapped
// over it and that would not wipe.
enum State : uint32_t { kUnasked, kWipes, kRefused };
std::atomic<uint32_t> page_state{kUnasked};

// A filled cache holds bit 63, the whole pid in bits 21..0 and the parent's
// in bits 43..22 (pids stay below 2^22), so that the slow path can tell the
// caller, its parent, its children and its siblings apart; bits 62..44 are
// zero. A wiped page reads 0.
constexpr uint64_t kFilled = uint64_t{1} << 63;
constexpr uint64_t kPidMask = (uint64_t{1} << 22) - 1;
constexpr uint64_t kFilledMask = kFilled | kPidMask << 22 | kPidMask;

uint64_t Filled(pid_t pid, pid_t parent) {
  return kFilled | (static_cast<uint64_t>(parent) & kPidMask) << 22 |
         (static_cast<uint64_t>(pid) & kPidMask);
}

// Anything else in the page is not the cache's (something mapped over it):
// it is filled again, as a wiped page is.
bool IsFilled(uint64_t cached) {
  return (cached & kFilled) != 0 && (cached & ~kFilledMask) == 0;
}

pid_t PidOf(uint64_t cached) { return static_cast<pid_t>(cached & kPidMask); }

pid_t ParentOf(uint64_t cached) {
  return static_cast<pid_t>((cached >> 22) & kPidMask);
}

bool AskToWipe() {
  const bool wipes = madvise(&cache_page, kCachePageSize, MADV_WIPEONFORK) == 0;
  page_state.store(wipes ? kWipes : kRefused, std::memory_order_release);
  return wipes;
}

// Null where the kernel or a filter refuses the page: each probe then asks
// getpid.
std::atomic<uint64_t>* Cache() {
  const uint32_t state = page_state.load(std::memory_order_acquire);
  if (state == kWipes) return &cache_page.cached;
  if (state == kRefused || !AskToWipe()) return nullptr;
  return &cache_page.cached;
}

// The cache read 0 or what is not the cache's. One compare-and-swap: a
// process sharing the page may fill it first, and its value then stands.
uint64_t Fill(std::atomic<uint64_t>* cache, uint64_t found) {
  if (!AskToWipe()) return 0;
  const uint64_t own = Filled(getpid(), getppid());
  return cache->compare_exchange_strong(found, own, std::memory_order_relaxed)
             ? own
             : found;
}

}  // namespace

uint64_t CurrentPidTag() {
  std::atomic<uint64_t>* cache = Cache();
  uint64_t cached =
      cache == nullptr ? 0 : cache->load(std::memory_order_relaxed);
  if (cache != nullptr && !IsFilled(cached)) cached = Fill(cache, cached);
  if (cached == 0) return static_cast<uint64_t>(getpid()) & 0xffff;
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
