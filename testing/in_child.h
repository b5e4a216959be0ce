// Runs a test body in a forked child: process-wide state the body changes
// (the probe's pipe, the vDSO words, seccomp filters, namespaces, limits)
// stays in the child, an alarm bounds it in time, and its report comes back
// through a pipe. Works however the test binary is run.
//
//   EXPECT_CHILD_PASSES(zarnet::testing_support::RunInChild([] {
//     if (!Setup()) return ChildSkip("no permission for the setup");
//     return Works() ? 0 : ChildFail("it did not work");
//   }));
//
// A body of ordinary gtest assertions runs in a child just as well; its
// failures print as they happen, and its exit status tells the parent:
//
//   EXPECT_CHILD_PASSES(zarnet::testing_support::RunChecksInChild([] {
//     ASSERT_TRUE(Setup());
//     EXPECT_EQ(Answer(), 42);
//   }));
//
// and a whole test case, when all of it needs a process of its own:
//
//   TEST_IN_CHILD(ProbeTest, FirstProbeMakesThePipe) { ... }
#ifndef ZARNET_TESTING_IN_CHILD_H_
#define ZARNET_TESTING_IN_CHILD_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace zarnet {
namespace testing_support {

// The exit code of a child that found the platform lacking something.
inline constexpr int kChildSkipped = 77;

// The write end of the report pipe, in the child.
inline int& ChildReportFd() {
  static int fd = -1;
  return fd;
}

// Appends `text` to the child's report; async-signal-safe, so usable from
// any thread of the child and after it lost its heap or its /proc.
inline void ChildReport(const char* text) {
  if (ChildReportFd() < 0) return;
  (void)!write(ChildReportFd(), text, std::strlen(text));
  (void)!write(ChildReportFd(), "\n", 1);
}

inline int ChildFail(const char* why) {
  ChildReport(why);
  return 1;
}

inline int ChildSkip(const char* why) {
  ChildReport(why);
  return kChildSkipped;
}

struct ChildResult {
  int status = -1;
  std::string report;

  bool Skipped() const {
    return WIFEXITED(status) && WEXITSTATUS(status) == kChildSkipped;
  }
  bool Passed() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  std::string Describe() const {
    std::string text = "child status " + std::to_string(status);
    if (WIFSIGNALED(status)) {
      text += " (signal " + std::to_string(WTERMSIG(status)) +
              (WTERMSIG(status) == SIGALRM ? ": it hung)" : ")");
    }
    return text + "; report: " + report;
  }
};

// Runs `body` (returning the child's exit code) in a forked child that an
// alarm ends after `seconds`. A body may also end the child itself with
// _exit from any of its threads.
template <typename Body>
ChildResult RunInChild(Body body, unsigned seconds = 60) {
  ChildResult result;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    result.report = "no pipe for the report";
    return result;
  }
  // Output still buffered at the fork would be written twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    ChildReportFd() = report[1];
    alarm(seconds);
    _exit(body());
  }
  close(report[1]);
  char buffer[256];
  for (ssize_t n; (n = read(report[0], buffer, sizeof(buffer))) != 0;) {
    if (n > 0) result.report.append(buffer, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(report[0]);
  if (pid < 0) {
    result.report = "fork failed";
    return result;
  }
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

// The number of results (failures, skips) the running test has reported so
// far; a child counts from there, so that what the parent reported before
// the fork is not taken for the child's own.
inline int ResultsOfThisTest() {
  const ::testing::TestInfo* test =
      ::testing::UnitTest::GetInstance()->current_test_info();
  return test == nullptr ? 0 : test->result()->total_part_count();
}

// The exit code for the results reported from `first` on: a failure fails
// the child, a skip (its reason printed already) skips it.
inline int ExitCodeForResultsFrom(int first) {
  const ::testing::TestInfo* test =
      ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return ChildFail("the checks ran outside a test");
  const ::testing::TestResult& result = *test->result();
  int code = 0;
  for (int i = first; i < result.total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result.GetTestPartResult(i);
    if (part.failed()) {
      return ChildFail("a check failed in the child (printed above)");
    }
    if (part.skipped()) code = ChildSkip(part.message());
  }
  return code;
}

// Runs `checks`, a body of gtest assertions, in a forked child as RunInChild
// does; the child passes when none of them failed.
template <typename Checks>
ChildResult RunChecksInChild(Checks checks, unsigned seconds = 60) {
  return RunInChild(
      [&checks] {
        const int first = ResultsOfThisTest();
        checks();
        const int code = ExitCodeForResultsFrom(first);
        std::fflush(nullptr);
        return code;
      },
      seconds);
}

}  // namespace testing_support
}  // namespace zarnet

// Passes when the child exited with 0, skips when it reported kChildSkipped.
#define EXPECT_CHILD_PASSES(run)                                       \
  do {                                                                 \
    const ::zarnet::testing_support::ChildResult child_result = (run); \
    if (child_result.Skipped()) GTEST_SKIP() << child_result.report;   \
    EXPECT_TRUE(child_result.Passed()) << child_result.Describe();     \
  } while (false)

// A TEST whose body runs in a forked child through RunChecksInChild.
#define TEST_IN_CHILD(suite, name)                                   \
  void suite##_##name##_InChild();                                   \
  TEST(suite, name) {                                                \
    EXPECT_CHILD_PASSES(::zarnet::testing_support::RunChecksInChild( \
        &suite##_##name##_InChild));                                 \
  }                                                                  \
  void suite##_##name##_InChild()

#endif  // ZARNET_TESTING_IN_CHILD_H_
