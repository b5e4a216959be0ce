// Shared helpers for the stress tests: iteration counts that shrink under
// valgrind, and a watchdog that turns a hang into a failed test.
#ifndef ZARNET_DEBUGGING_INTERNAL_TESTS_STRESS_STRESS_ENV_H_
#define ZARNET_DEBUGGING_INTERNAL_TESTS_STRESS_STRESS_ENV_H_

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "debugging/internal/loaded_objects.h"

namespace zarnet {
namespace debugging_internal {
namespace stress {

// The valgrind preset sets this; valgrind runs threads one at a time and
// every instruction dozens of times slower.
inline bool UnderValgrind() {
  const char* value = std::getenv("ZARNET_UNDER_VALGRIND");
  return value != nullptr && value[0] != '\0' && value[0] != '0';
}

// `n` normally, a twentieth of it (at least 1) under valgrind.
inline long Scaled(long n) {
  if (!UnderValgrind()) return n;
  return n / 20 > 0 ? n / 20 : 1;
}

// The snapshots alone, what Symbolize() reads: the function indexes that
// Refresh() also builds by default have a stress test of their own, and
// under valgrind their reading and demangling would take most of the time.
inline RefreshOptions SnapshotOnly() {
  RefreshOptions options;
  options.symbol_tables = false;
  options.demangle = false;
  return options;
}

using Clock = std::chrono::steady_clock;

// The point in time after which a stress loop stops even if its iteration
// count is not reached.
inline Clock::time_point DeadlineIn(std::chrono::seconds seconds) {
  return Clock::now() + seconds;
}

// A hung probe blocks in a system call and never returns to the test, so the
// test cannot report it itself: SIGALRM ends the process with a message. One
// at a time in a process, since it owns the process's alarm.
class Watchdog {
 public:
  explicit Watchdog(unsigned seconds) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = &Watchdog::Expire;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(UnderValgrind() ? seconds * 10 : seconds);
  }
  ~Watchdog() { alarm(0); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  static void Expire(int) {
    static const char kMessage[] =
        "watchdog: the stress case did not finish in time (a hang)\n";
    (void)!write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
    _exit(99);
  }
};

}  // namespace stress
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_TESTS_STRESS_STRESS_ENV_H_
