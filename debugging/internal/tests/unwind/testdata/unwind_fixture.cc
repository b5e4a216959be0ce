// Built twice from this file: with -fomit-frame-pointer (Descend) and with
// -fno-omit-frame-pointer (DescendWithFramePointers), in one library.
#include "debugging/internal/tests/unwind/testdata/unwind_fixture.h"

#include <time.h>

#include <cstdlib>

#ifndef ZARNET_FIXTURE_NAME
#define ZARNET_FIXTURE_NAME UnwindFixtureDescend
#endif
#define ZARNET_CAT2(a, b) a##b
#define ZARNET_CAT(a, b) ZARNET_CAT2(a, b)
#define ZARNET_LOCAL(name) ZARNET_CAT(ZARNET_FIXTURE_NAME, name)

namespace {

struct Bottom {
  UnwindFixtureCallback at_bottom;
  void* argument;
  int depth;
  int calls;
};

Bottom* volatile current_bottom = nullptr;

// Not a tail call: the frame stays on the stack.
__attribute__((noinline)) int ZARNET_LOCAL(Step)(int depth, Bottom* bottom) {
  if (depth <= 0) {
    bottom->at_bottom(bottom->argument);
    return 0;
  }
  const int below = ZARNET_LOCAL(Step)(depth - 1, bottom);
  asm volatile("" : : : "memory");
  return below + 1;
}

// The library's frames lie above the C library's qsort, whose own code has
// no frame pointers: a frame-pointer walk follows the library's frames.
int ZARNET_LOCAL(Compare)(const void* a, const void* b) {
  Bottom* bottom = current_bottom;
  if (bottom->calls++ == 0) (void)ZARNET_LOCAL(Step)(bottom->depth, bottom);
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

}  // namespace

extern "C" void ZARNET_FIXTURE_NAME(int depth, UnwindFixtureCallback at_bottom,
                                    void* argument) {
  Bottom bottom = {at_bottom, argument, depth, 0};
  int values[2] = {2, 1};
  current_bottom = &bottom;
  qsort(values, 2, sizeof(int), &ZARNET_LOCAL(Compare));
  asm volatile("" : : "r"(values), "r"(&bottom) : "memory");
}

#ifndef ZARNET_FIXTURE_WITH_FRAME_POINTERS
namespace {

// Unsigned: the sums wrap.
__attribute__((noinline)) unsigned long Leaf(unsigned long x) {
  return x * 3 + 1;
}

// Keeps callee-saved registers live across calls, so that its prologue and
// epilogue push and pop them.
__attribute__((noinline)) unsigned long Saver(unsigned long x) {
  unsigned long a = Leaf(x);
  unsigned long b = Leaf(a);
  unsigned long c = Leaf(b);
  asm volatile("" : "+r"(a), "+r"(b), "+r"(c));
  return a + b + c;
}

__attribute__((noinline)) unsigned long Clock(unsigned long x) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return x + static_cast<unsigned long>(now.tv_nsec);
}

}  // namespace

extern "C" long UnwindFixtureSpin(long iterations) {
  unsigned long sum = 0;
  for (long i = 0; i < iterations; ++i) {
    sum += Saver(static_cast<unsigned long>(i));
    sum += Clock(sum);
    asm volatile("" : "+r"(sum));
  }
  return static_cast<long>(sum & 0xffff);
}
#endif
