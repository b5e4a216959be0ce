/*
 * Checks the raw logger by what a process shows from outside: the bytes on stderr, errno after the
 * call and the signal that ends it. Fatal reports run in the child process of a gtest death test,
 * so the abort does not stop the test run. Non-fatal ones run in the test process itself, with
 * descriptor 2 captured or redirected for the call and restored afterwards.
 */
#include "raw_logging/raw_logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zarnet {
namespace {

using raw_logging_internal::Basename;
using raw_logging_internal::RawLog;

static_assert(Basename("a/b/c.cc")[0] == 'c', "base name after the last '/'");
static_assert(Basename("c.cc")[0] == 'c', "a bare name is its own base");

// A condition with a side effect shows that it is evaluated exactly once.
int CountedTrue(int* calls) {
  ++*calls;
  return 1;
}

TEST(RawCheckTest, PassingCheckEvaluatesConditionOnceAndContinues) {
  int calls = 0;
  ZARNET_RAW_CHECK(CountedTrue(&calls) == 1, "never reported");
  EXPECT_EQ(calls, 1);
}

TEST(RawCheckDeathTest, FailedCheckReportsConditionAndMessageThenAborts) {
  const int index = 7;
  // The anchors make the report the whole of the child's stderr; the line number is left open so
  // that edits above do not break the test.
  EXPECT_DEATH(ZARNET_RAW_CHECK(index < 3, "index out of range"),
               "^raw_logging_test\\.cc:[0-9]+: FATAL: Check index < 3 failed: "
               "index out of range\n$");
}

TEST(RawCheckDeathTest, EmptyMessageStillEndsInColonSpace) {
  const void* image = nullptr;
  EXPECT_DEATH(ZARNET_RAW_CHECK(image != nullptr, ""),
               "FATAL: Check image != nullptr failed: \n$");
}

TEST(RawCheckDeathTest, FailedCheckEndsTheProcessBySignal) {
  EXPECT_EXIT(ZARNET_RAW_CHECK(false, "stop"), testing::KilledBySignal(SIGABRT),
              "Check false failed: stop");
}

TEST(RawLogDeathTest, FatalReportFormatsArgumentsAndAborts) {
  EXPECT_EXIT(RawLog(LogSeverity::kFatal, "probe.cc", 42,
                     "Failed to create pipe, errno=%d", EMFILE),
              testing::KilledBySignal(SIGABRT),
              "^probe\\.cc:42: FATAL: Failed to create pipe, errno=24\n$");
}

TEST(RawLogTest, NonFatalReportReturnsAndKeepsErrno) {
  testing::internal::CaptureStderr();
  errno = ERANGE;
  RawLog(LogSeverity::kWarning, "x.cc", 1, "value %d", 5);
  // Compared before the capture is read back, since that file work may itself change errno.
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "x.cc:1: WARNING: value 5\n");
}

// A report whose own write fails still leaves errno as the caller had it.
TEST(RawLogTest, FailedWriteKeepsErrno) {
  const int saved_stderr = dup(STDERR_FILENO);
  ASSERT_GE(saved_stderr, 0);
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);  // ENOSPC
  ASSERT_GE(full, 0);
  int errno_after[2];
  ASSERT_EQ(dup2(full, STDERR_FILENO), STDERR_FILENO);
  errno = ERANGE;
  RawLog(LogSeverity::kError, "x.cc", 1, "value %d", 5);
  // Saved at once, because the close and dup2 calls that follow may overwrite errno; the values
  // are judged only once stderr is back.
  errno_after[0] = errno;
  close(STDERR_FILENO);  // EBADF
  errno = ERANGE;
  RawLog(LogSeverity::kWarning, "x.cc", 2, "value %d", 6);
  errno_after[1] = errno;
  ASSERT_EQ(dup2(saved_stderr, STDERR_FILENO), STDERR_FILENO);
  close(saved_stderr);
  close(full);
  EXPECT_EQ(errno_after[0], ERANGE) << "stderr on /dev/full";
  EXPECT_EQ(errno_after[1], ERANGE) << "stderr closed";
}

TEST(RawLogTest, OverlongLineIsCutAndMarked) {
  testing::internal::CaptureStderr();
  const std::string long_text(4000, 'x');
  RawLog(LogSeverity::kInfo, "x.cc", 1, "%s", long_text.c_str());
  const std::string prefix = "x.cc:1: INFO: ";
  // The prefix takes 14 bytes and "...\n" takes 4, so 1006 of the 4000 x's remain and the line is
  // exactly 1024 bytes.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            prefix + std::string(1024 - prefix.size() - 4, 'x') + "...\n");
}

}  // namespace
}  // namespace zarnet
