// NameAddress() touches no heap: the counter of testing/ sees every
// allocation of the process, and the calls run inside a counting scope,
// over an indexed object, an object named from its dynamic table, an
// address no function covers and an object unloaded since the snapshot.
#include <dlfcn.h>

#include <cstdlib>

#include "debugging/internal/loaded_objects.h"
#include "debugging/internal/tests/stress/stress_env.h"
#include "gtest/gtest.h"
#include "testing/heap_count.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using testing_support::CountersSeeLibcAllocations;
using testing_support::HeapScope;

LoadedObjects objects;
LoadedObjects unindexed;

TEST(NameAddressNoHeapTest, NamesWithoutTheHeap) {
  if (!CountersSeeLibcAllocations()) {
    if (stress::UnderValgrind()) {
      GTEST_SKIP() << "valgrind replaces this binary's malloc and free with "
                      "its own: the counters cannot see allocations";
    }
    FAIL() << "the counters do not see libc's allocations";
  }
  void* handle = dlopen(ZARNET_NAMED_OBJECT, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  const char* plain = static_cast<const char*>(dlsym(handle, "NamedPlain"));
  const void* cxx = dlsym(handle, "_ZN5named9PerimeterEi");
  ASSERT_GT(objects.Refresh(), 0);
  RefreshOptions no_room;
  no_room.max_storage_bytes = 0;
  ASSERT_GT(unindexed.Refresh(no_room), 0);
  const void* pcs[] = {plain, plain + 1, cxx,
                       reinterpret_cast<const void*>(&std::abort)};
  AddressName name;
  long allocations = 0;
  {
    HeapScope scope;
    for (const void* pc : pcs) {
      EXPECT_TRUE(objects.NameAddress(pc, &name));
      EXPECT_TRUE(unindexed.NameAddress(pc, &name));
      EXPECT_NE(name.source, SymbolSource::kNone);
    }
    allocations = scope.Stop();
  }
  EXPECT_EQ(allocations, 0);
  dlclose(handle);
  {
    HeapScope scope;
    EXPECT_FALSE(objects.NameAddress(plain, &name));
    allocations = scope.Stop();
  }
  EXPECT_EQ(allocations, 0);
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
