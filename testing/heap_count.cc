/*
 * Replaces the C allocation functions with versions that forward to glibc and, while a HeapScope
 * is counting, tally the calls. The switch and both counters are process-wide, so calls from other
 * threads count too. Starting a scope zeroes the counters, so scopes must not overlap.
 */
#include "testing/heap_count.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
// These glibc entry points bypass the replacements below, so forwarding to them does not recurse.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void __libc_free(void* ptr);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

// Constant-initialized, so allocations made before dynamic initialization already find valid
// values.
std::atomic<bool> counting{false};
std::atomic<long> counted_allocations{0};
std::atomic<long> counted_frees{0};

void CountAllocation() {
  if (counting.load(std::memory_order_relaxed))
    counted_allocations.fetch_add(1);
}

void CountFree() {
  if (counting.load(std::memory_order_relaxed)) counted_frees.fetch_add(1);
}

}  // namespace

extern "C" {
void* malloc(size_t size) noexcept {
  CountAllocation();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
  CountAllocation();
  return __libc_calloc(count, size);
}
// Counts as one allocation and no free, even when the block moves.
void* realloc(void* ptr, size_t size) noexcept {
  CountAllocation();
  return __libc_realloc(ptr, size);
}
void free(void* ptr) noexcept {
  if (ptr != nullptr) CountFree();
  __libc_free(ptr);
}
void* memalign(size_t alignment, size_t size) noexcept {
  CountAllocation();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
  CountAllocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  CountAllocation();
  void* ptr = __libc_memalign(alignment, size);
  // On failure `*out` keeps its old value.
  if (ptr == nullptr) return ENOMEM;
  *out = ptr;
  return 0;
}
}

namespace zarnet {
namespace testing_support {

HeapScope::HeapScope() {
  counted_allocations.store(0);
  counted_frees.store(0);
  counting.store(true);
}

HeapScope::~HeapScope() { counting.store(false); }

long HeapScope::Stop() {
  counting.store(false);
  return counted_allocations.load() + counted_frees.load();
}

long HeapScope::allocations() const { return counted_allocations.load(); }

long HeapScope::frees() const { return counted_frees.load(); }

bool CountersSeeLibcAllocations() {
  HeapScope scope;
  char* copy = strdup("probe of the counters");
  Escape(copy);
  free(copy);
  // One malloc inside strdup plus one free; if libc's own call bypassed the replacement, the sum
  // would be 1.
  return scope.Stop() == 2;
}

}  // namespace testing_support
}  // namespace zarnet
