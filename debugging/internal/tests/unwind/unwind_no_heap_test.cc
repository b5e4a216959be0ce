// UnwindStack allocates nothing: counted over the whole process (every
// malloc of the C library and libstdc++ passes the counters), for both
// methods, outside and inside a signal handler, from the first call on.
#include <signal.h>

#include "debugging/internal/stack_unwinder.h"
#include "debugging/internal/tests/unwind/testdata/unwind_fixture.h"
#include "gtest/gtest.h"
#include "testing/heap_count.h"
#include "testing/in_child.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using testing_support::HeapScope;

LoadedObjects objects;
int frames_in_handler = 0;

void OnSignal(int, siginfo_t*, void* context) {
  const void* pcs[64];
  frames_in_handler += UnwindStack(objects, context, pcs, 64);
  frames_in_handler +=
      UnwindStack(objects, context, pcs, 64, UnwindMethod::kFramePointers);
}

void Walks(void* argument) {
  int& frames = *static_cast<int*>(argument);
  const void* pcs[64];
  frames += UnwindStack(objects, nullptr, pcs, 64);
  frames +=
      UnwindStack(objects, nullptr, pcs, 64, UnwindMethod::kFramePointers);
  raise(SIGUSR1);
}

TEST(UnwindStackNoHeapTest, FirstAndLaterWalksAllocateNothing) {
  if (!testing_support::CountersSeeLibcAllocations()) {
    GTEST_SKIP() << "the counters do not see the C library's allocations here";
  }
  EXPECT_CHILD_PASSES(testing_support::RunChecksInChild([] {
    ASSERT_GT(objects.Refresh(), 0);
    struct sigaction action = {};
    action.sa_sigaction = &OnSignal;
    action.sa_flags = SA_SIGINFO;
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    int frames = 0;
    HeapScope scope;
    UnwindFixtureDescend(10, &Walks, &frames);
    UnwindFixtureDescend(10, &Walks, &frames);
    EXPECT_EQ(scope.Stop(), 0);
    EXPECT_GT(frames, 4 * 10);
    EXPECT_GT(frames_in_handler, 2 * 10);
  }));
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
