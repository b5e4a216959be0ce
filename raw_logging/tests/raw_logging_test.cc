#include "raw_logging/raw_logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <string>
#include <vector>

#include "raw_logging/format.h"

namespace zarnet {
namespace {

using raw_logging_internal::Basename;
using raw_logging_internal::FormatLine;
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

// The line that FormatLine builds in a buffer as large as a report's line.
__attribute__((format(printf, 1, 2))) std::string WholeLine(const char* format,
                                                            ...) {
  char text[1024 + 1];
  va_list args;
  va_start(args, format);
  const size_t length = FormatLine(text, sizeof(text), LogSeverity::kInfo,
                                   "p.cc", 3, format, args);
  va_end(args);
  return {text, length};
}

// RawLog's writes, each apart: standard error is a packet socket meanwhile,
// which keeps every write(2) a message of its own.
std::vector<std::string> RawLogWrites(int width, const char* message) {
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets) != 0) return {};
  const int saved_stderr = dup(STDERR_FILENO);
  dup2(sockets[0], STDERR_FILENO);
  RawLog(LogSeverity::kInfo, "p.cc", 3, "%*s%s", width, "", message);
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  close(sockets[0]);
  std::vector<std::string> writes;
  char buffer[4096];
  for (ssize_t n; (n = recv(sockets[1], buffer, sizeof(buffer), 0)) > 0;) {
    writes.emplace_back(buffer, static_cast<size_t>(n));
  }
  close(sockets[1]);
  return writes;
}

// The line goes out in pieces of 256 bytes, the last one shorter, so a line
// of up to 256 bytes takes one write; their text is FormatLine's, cut where
// it is, also where a cut meets a piece's end or a UTF-8 character.
TEST(RawLogTest, WritesTheWholeLineInPieces) {
  // "p.cc:3: INFO: " is 14 bytes, and a line holds 1024, newline included.
  const std::string euro = "\xE2\x82\xAC";
  const struct {
    int width;
    std::string message;
  } cases[] = {
      {0, "short"},
      {0, std::string(241, 'a')},   // a line of 256 bytes
      {0, std::string(242, 'a')},   // one more
      {0, std::string(1009, 'a')},  // a full line
      {0, std::string(1010, 'a')},  // one byte too many: cut
      {0, std::string(4000, 'a')},
      {0, std::string(1005, 'a') + euro + "bbbb"},  // the cut splits the euro
      {0, std::string(1003, 'a') + euro + "bbbb"},  // the euro just fits
      {5000, "padded"},
      {500, "padded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << ", message of "
                                    << c.message.size() << " bytes");
    const std::vector<std::string> writes =
        RawLogWrites(c.width, c.message.c_str());
    ASSERT_FALSE(writes.empty());
    std::string line;
    for (size_t i = 0; i < writes.size(); ++i) {
      if (i + 1 < writes.size()) {
        EXPECT_EQ(writes[i].size(), 256u) << "write " << i;
      }
      line += writes[i];
    }
    EXPECT_LE(writes.back().size(), 256u);
    EXPECT_EQ(line, WholeLine("%*s%s", c.width, "", c.message.c_str()));
  }
}

}  // namespace
}  // namespace zarnet
