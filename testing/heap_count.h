// Counts the heap calls of the whole process. A test binary that links
// testing/heap_count.cc defines the C allocation functions itself and
// forwards them to glibc's own; the executable's definitions come first in
// symbol lookup, so every allocation of the process (libc's and libstdc++'s
// included) passes through them. The sanitizers' allocators refuse such
// definitions (plain builds only), and valgrind redirects them to its own
// (CountersSeeLibcAllocations() then says false).
#ifndef ZARNET_TESTING_HEAP_COUNT_H_
#define ZARNET_TESTING_HEAP_COUNT_H_

namespace zarnet {
namespace testing_support {

// Counts the allocations and frees of every thread from construction until
// Stop() or destruction; one scope at a time.
class HeapScope {
 public:
  HeapScope();
  ~HeapScope();
  HeapScope(const HeapScope&) = delete;
  HeapScope& operator=(const HeapScope&) = delete;

  // Ends the counting; returns the allocations and frees seen.
  long Stop();
  long allocations() const;
  long frees() const;
};

// True when an allocation made inside libc reaches the counters.
bool CountersSeeLibcAllocations();

// Keeps the compiler from proving a pointer unused and dropping the
// allocation that made it.
inline void Escape(void* ptr) { asm volatile("" : : "g"(ptr) : "memory"); }

}  // namespace testing_support
}  // namespace zarnet

#endif  // ZARNET_TESTING_HEAP_COUNT_H_
