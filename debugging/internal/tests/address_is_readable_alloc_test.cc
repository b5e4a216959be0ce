// Counts every heap call of the process by replacing the C allocator's entry
// points; the probe must make none, also when it creates its pipe.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "debugging/internal/address_is_readable.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void __libc_free(void* ptr);
}

namespace {

std::atomic<int64_t> heap_calls{0};

}  // namespace

extern "C" {
void* malloc(size_t size) {
  heap_calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  heap_calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* ptr, size_t size) {
  heap_calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(ptr, size);
}
void free(void* ptr) {
  if (ptr != nullptr) heap_calls.fetch_add(1, std::memory_order_relaxed);
  __libc_free(ptr);
}
}

namespace zarnet {
namespace debugging_internal {
namespace {

// Heap calls made by `probe`.
template <typename Probe>
int64_t HeapCallsDuring(Probe probe) {
  const int64_t before = heap_calls.load();
  probe();
  return heap_calls.load() - before;
}

int64_t HeapCallsOfOneBlock() {
  return HeapCallsDuring([] {
    void* volatile block = std::malloc(16);
    std::free(block);
  });
}

// Every case first shows that the counters see allocations at all; zero
// counted calls would prove nothing otherwise.
class AddressIsReadableAllocTest : public testing::Test {
 protected:
  void SetUp() override {
    if (HeapCallsOfOneBlock() > 0) return;
    // Memcheck redirects malloc and free in every object, this binary's own
    // definitions included, so nothing reaches the counters there.
    if (std::getenv("ZARNET_UNDER_VALGRIND") != nullptr) {
      GTEST_SKIP() << "valgrind replaces this binary's malloc and free with "
                      "its own: the counters cannot see allocations";
    }
    FAIL() << "the replaced allocator is not in use";
  }
};

TEST_F(AddressIsReadableAllocTest, CountingSeesHeapCalls) {
  EXPECT_EQ(HeapCallsOfOneBlock(), 2) << "one malloc and one free";
}

TEST_F(AddressIsReadableAllocTest, NoHeapCallsCreatingThePipeOrAfter) {
  const int local = 0;
  bool first = false;
  EXPECT_EQ(HeapCallsDuring([&] { first = AddressIsReadable(&local); }), 0)
      << "first probe";
  EXPECT_TRUE(first);
  const long page = sysconf(_SC_PAGESIZE);
  void* none =
      mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(none, MAP_FAILED);
  int answers = 0;
  EXPECT_EQ(HeapCallsDuring([&] {
              for (int i = 0; i < 100; ++i) {
                answers += AddressIsReadable(&local);
                answers += !AddressIsReadable(none);
                answers += !AddressIsReadable(nullptr);
              }
            }),
            0)
      << "later probes";
  EXPECT_EQ(answers, 300);
  munmap(none, page);
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
