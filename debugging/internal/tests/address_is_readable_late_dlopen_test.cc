// The library loaded late by dlopen, as a plug-in or a language binding
// loads it, after other modules have used up the loader's static TLS
// surplus: it needs none (no initial-exec TLS), so it still loads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/in_child.h"

namespace zarnet {
namespace debugging_internal {
namespace {

TEST(AddressIsReadableLateDlopenTest, LoadsAfterTheStaticTlsSurplusIsUsedUp) {
#if !defined(ZARNET_LIBRARY_FILE)
  GTEST_SKIP() << "the library is built static: nothing to load late";
#else
  const testing_support::ChildResult helper = testing_support::RunInChild([] {
    execl(ZARNET_LATE_DLOPEN_HELPER, ZARNET_LATE_DLOPEN_HELPER,
          ZARNET_LIBRARY_FILE, ZARNET_STATIC_TLS_FILLERS,
          static_cast<char*>(nullptr));
    return testing_support::ChildFail("execl");
  });
  ASSERT_TRUE(WIFEXITED(helper.status)) << helper.Describe();
  if (WEXITSTATUS(helper.status) == 2) {
    GTEST_SKIP() << "the fillers could not use up this loader's static TLS "
                    "surplus (raised by a tunable?)";
  }
  EXPECT_EQ(WEXITSTATUS(helper.status), 0)
      << "1: the library failed to load (see its output above); 3: no "
         "probe in it; 4: a wrong answer";
#endif
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
