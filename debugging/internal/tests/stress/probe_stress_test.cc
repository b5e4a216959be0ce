// The readability probe under load and hostile conditions: threads racing a
// process that keeps closing the probe's descriptors, forks while threads
// probe, and probes from signal handlers that interrupt probes in progress.
// Every answer is checked; each case is bounded by an iteration count and a
// deadline, and a watchdog turns a hang into a failure.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "debugging/internal/address_is_readable.h"
#include "debugging/internal/tests/stress/stress_env.h"
#include "gtest/gtest.h"
#include "testing/in_child.h"

#if defined(__SANITIZE_THREAD__)
#define ZARNET_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZARNET_TEST_UNDER_TSAN 1
#endif
#endif

namespace zarnet {
namespace debugging_internal {
namespace {

using stress::Clock;
using stress::DeadlineIn;
using stress::Scaled;
using stress::Watchdog;

constexpr int kProbingThreads = 32;

struct Target {
  const void* addr;
  bool readable;
  const char* what;
};

const char kLiteral[] = "a string constant in read-only memory";
const void* const kKernelHalf =
    reinterpret_cast<const void*>(0xffff888000000000ULL);

// Two pages: readable, then PROT_NONE.
class Pages {
 public:
  Pages() : size_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* map = mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    base_ = static_cast<char*>(map);
    std::memset(base_, 0x5a, size_);
    mprotect(base_, size_, PROT_READ);
    mprotect(base_ + size_, size_, PROT_NONE);
  }
  ~Pages() {
    if (base_ != nullptr) munmap(base_, 2 * size_);
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  bool ok() const { return base_ != nullptr; }
  const char* readable() const { return base_ + size_ - 1; }
  const char* protected_page() const { return base_ + size_; }

 private:
  size_t size_;
  char* base_ = nullptr;
};

constexpr size_t kTargetCount = 7;
using TargetTable = std::array<Target, kTargetCount>;

// The table of addresses whose readability holds for the whole run; the
// stack entry is filled in by each thread with its own local. Copies live on
// the stack: a forked child must find no heap block that only another
// thread's stack refers to, or valgrind reports it as lost at the child's
// exit.
class Targets {
 public:
  explicit Targets(const Pages& pages) : heap_(new char[64]()) {
    table_ = {{
        {nullptr, true, "stack"},
        {heap_.get() + 63, true, "heap block"},
        {kLiteral, true, "string constant"},
        {pages.readable(), true, "mapped page"},
        {nullptr, false, "null"},
        {pages.protected_page(), false, "PROT_NONE page"},
        // Not a page left unmapped: under the sanitizers the runtime maps
        // pages of its own all along and soon fills such a hole. No mapping
        // of the process can ever cover the kernel's half.
        {kKernelHalf, false, "kernel-half address"},
    }};
  }
  // A copy whose stack entry points at `stack_byte`.
  TargetTable For(const char* stack_byte) const {
    TargetTable copy = table_;
    copy[0].addr = stack_byte;
    return copy;
  }

 private:
  std::unique_ptr<char[]> heap_;
  TargetTable table_;
};

// Counts of what the probing threads saw, and the first wrong answer.
struct Tally {
  std::atomic<long> probes{0};
  std::atomic<long> wrong{0};
  std::atomic<long> errno_changed{0};
  std::atomic<const char*> first_wrong{nullptr};

  void ExpectClean() const {
    const char* what = first_wrong.load();
    EXPECT_EQ(wrong.load(), 0)
        << "first wrong answer: " << (what != nullptr ? what : "");
    EXPECT_EQ(errno_changed.load(), 0);
  }
};

// Probes the table round-robin until `probes_per_thread` or the deadline or
// `stop`, checking every answer and errno around it.
void ProbeLoop(const Targets& targets, int thread_index, long probes_per_thread,
               Clock::time_point deadline, const std::atomic<bool>& stop,
               Tally& tally) {
  const char stack_byte = 1;
  const TargetTable table = targets.For(&stack_byte);
  const int sentinel = 1000 + thread_index;
  long done = 0;
  for (; done < probes_per_thread; ++done) {
    if (done % 64 == 0 && (stop.load() || Clock::now() > deadline)) break;
    const Target& target = table[(done + thread_index) % table.size()];
    errno = sentinel;
    const bool readable = AddressIsReadable(target.addr);
    const int errno_after = errno;
    if (readable != target.readable) {
      tally.wrong.fetch_add(1);
      const char* none = nullptr;
      tally.first_wrong.compare_exchange_strong(none, target.what);
    }
    if (errno_after != sentinel) tally.errno_changed.fetch_add(1);
  }
  tally.probes.fetch_add(done);
}

// Up to kProbingThreads threads running ProbeLoop until Join(). They are
// pthreads whose arguments this object holds: std::thread would give each a
// heap block that a forked child sees as lost (see Targets).
class ProbingThreads {
 public:
  ProbingThreads(int count, const Targets& targets, long probes_per_thread,
                 Clock::time_point deadline, Tally& tally)
      : count_(count) {
    for (int i = 0; i < count_; ++i) {
      args_[i] = {&targets, i, probes_per_thread, deadline, &stop_, &tally};
      started_[i] = pthread_create(&threads_[i], nullptr, &Run, &args_[i]) == 0;
    }
  }
  ~ProbingThreads() { Join(); }
  ProbingThreads(const ProbingThreads&) = delete;
  ProbingThreads& operator=(const ProbingThreads&) = delete;

  bool AllStarted() const {
    for (int i = 0; i < count_; ++i) {
      if (!started_[i]) return false;
    }
    return true;
  }
  // Waits until every thread has met its count or the deadline.
  void Join() { JoinAfter(false); }
  // Ends the threads early.
  void Stop() { JoinAfter(true); }

 private:
  struct Args {
    const Targets* targets;
    int index;
    long probes;
    Clock::time_point deadline;
    const std::atomic<bool>* stop;
    Tally* tally;
  };

  static void* Run(void* arg) {
    const Args& args = *static_cast<const Args*>(arg);
    ProbeLoop(*args.targets, args.index, args.probes, args.deadline, *args.stop,
              *args.tally);
    return nullptr;
  }

  void JoinAfter(bool stop) {
    if (stop) stop_.store(true);
    for (int i = 0; i < count_; ++i) {
      if (started_[i]) pthread_join(threads_[i], nullptr);
      started_[i] = false;
    }
  }

  const int count_;
  std::atomic<bool> stop_{false};
  std::array<Args, kProbingThreads> args_{};
  std::array<pthread_t, kProbingThreads> threads_{};
  std::array<bool, kProbingThreads> started_{};
};

// The pipe descriptors now open, found with readlink on /proc/self/fd/N so
// that the scan opens no descriptor of its own (opendir would take a number
// that a probe may be about to reuse). Numbers from `below` on are not looked
// at; new descriptors take the lowest free numbers.
std::vector<int> PipeDescriptors(int below = 1024) {
  std::vector<int> fds;
  for (int fd = 0; fd < below; ++fd) {
    char path[32];
    char link[64];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(path, link, sizeof(link) - 1);
    if (n > 0 && std::strncmp(link, "pipe:[", 6) == 0) fds.push_back(fd);
  }
  return fds;
}

std::vector<int> Without(const std::vector<int>& fds,
                         const std::vector<int>& excluded) {
  std::vector<int> rest;
  for (int fd : fds) {
    bool keep = true;
    for (int other : excluded) keep = keep && fd != other;
    if (keep) rest.push_back(fd);
  }
  return rest;
}

// How the hostile thread closes the probe's descriptors.
enum class Closing {
  // One end at a time, chosen at random among the current ones, so that the
  // probes also meet half-closed pipes and numbers reused in other roles.
  kOneEndAtRandom,
  // Every probe descriptor at once, then a pause: a daemon's close-all loop.
  kEveryDescriptor,
};

struct ClosingCase {
  Closing closing;
  const char* name;
};

void PrintTo(const ClosingCase& closing_case, std::ostream* os) {
  *os << closing_case.name;
}

class ProbeCloseStressTest : public testing::TestWithParam<ClosingCase> {};

// Closes the descriptors that are not `foreign` until `stop` or the deadline;
// returns how many closes succeeded.
long CloseProbeDescriptors(Closing closing, const std::vector<int>& foreign,
                           Clock::time_point deadline,
                           const std::atomic<bool>& stop) {
  std::minstd_rand random(12345);
  long closes = 0;
  int scan_limit = 1024;
  while (!stop.load() && Clock::now() < deadline) {
    const std::vector<int> ours = Without(PipeDescriptors(scan_limit), foreign);
    if (ours.empty()) {
      scan_limit = 1024;
      sched_yield();
      continue;
    }
    scan_limit = std::max(64, ours.back() + 64);
    if (closing == Closing::kOneEndAtRandom) {
      if (close(ours[random() % ours.size()]) == 0) ++closes;
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 50));
    } else {
      for (int fd : ours) closes += close(fd) == 0 ? 1 : 0;
      std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
  }
  return closes;
}

// A thread that closes descriptors other threads are using races with them:
// between a probe's check of its descriptors and its write, the number can
// be closed and handed to a pipe that is being made, whose reader the closer
// may close too. Such a write then meets a pipe without readers, as the
// program's own write there would; with SIGPIPE ignored it fails with EPIPE
// and the probe starts over. What must hold is that every answer is right,
// nothing is reported and nothing hangs. Run in a child, whose first probe
// makes the pipe.
void ExpectRightAnswersWhileDescriptorsAreClosed(Closing closing) {
  Watchdog watchdog(60);
  signal(SIGPIPE, SIG_IGN);
  Pages pages;
  ASSERT_TRUE(pages.ok());
  const Targets targets(pages);

  // Pipes that were open before the first probe are not the probe's.
  const std::vector<int> foreign = PipeDescriptors();
  ASSERT_TRUE(AddressIsReadable(kLiteral));
  ASSERT_EQ(Without(PipeDescriptors(), foreign).size(), 1u)
      << "the first probe's pipe, reopened for reading and writing, must be "
         "visible in /proc/self/fd";

  Tally tally;
  std::atomic<bool> stop{false};
  const auto deadline = DeadlineIn(std::chrono::seconds(3));
  // The closer starts first: under valgrind, which runs one thread at a
  // time, the probing threads could otherwise be done before it ever ran.
  long closes = 0;
  std::thread closer([&] {
    closes = CloseProbeDescriptors(closing, foreign, deadline, stop);
  });
  ProbingThreads probing(kProbingThreads, targets, Scaled(50000), deadline,
                         tally);
  const bool all_started = probing.AllStarted();
  probing.Join();
  stop.store(true);
  closer.join();
  ASSERT_TRUE(all_started);

  tally.ExpectClean();
  EXPECT_GT(closes, 0) << "the closer never closed a descriptor";
  // Quiet again: the probe still tells both kinds apart.
  EXPECT_TRUE(AddressIsReadable(kLiteral));
  EXPECT_FALSE(AddressIsReadable(pages.protected_page()));
  std::printf("probes: %ld, closes: %ld\n", tally.probes.load(), closes);
}

TEST_P(ProbeCloseStressTest, ThreadsProbeWhileDescriptorsAreClosed) {
#if defined(ZARNET_TEST_UNDER_TSAN)
  GTEST_SKIP() << "ThreadSanitizer models each descriptor number as an object "
                  "and reports the closer's closes, and every reuse of a "
                  "number they free, as races: they are the race this case "
                  "makes on purpose (run in the other builds)";
#endif
  const Closing closing = GetParam().closing;
  EXPECT_CHILD_PASSES(testing_support::RunChecksInChild(
      [closing] { ExpectRightAnswersWhileDescriptorsAreClosed(closing); }));
}

INSTANTIATE_TEST_SUITE_P(
    Closing, ProbeCloseStressTest,
    testing::Values(ClosingCase{Closing::kOneEndAtRandom, "OneEndAtRandom"},
                    ClosingCase{Closing::kEveryDescriptor, "EveryDescriptor"}),
    [](const testing::TestParamInfo<ClosingCase>& param_info) {
      return std::string(param_info.param.name);
    });

// The child's first probe must install a pipe of its own (its pid tag
// differs) while the parent's threads keep using theirs. Exit status: bit 0
// a wrong answer, bit 1 errno changed.
[[noreturn]] void ProbeInChild(const TargetTable& table) {
  alarm(10);  // A hung child ends by SIGALRM, which the parent reports.
  int status = 0;
  for (const Target& target : table) {
    errno = 77;
    if (AddressIsReadable(target.addr) != target.readable) status |= 1;
    if (errno != 77) status |= 2;
  }
  _exit(status);
}

TEST(ProbeStressTest, ForkStormWhileThreadsProbe) {
  Watchdog watchdog(60);
  Pages pages;
  ASSERT_TRUE(pages.ok());
  const Targets targets(pages);
  const char stack_byte = 1;
  const TargetTable table = targets.For(&stack_byte);

  Tally tally;
  const auto deadline = DeadlineIn(std::chrono::seconds(10));
  ProbingThreads probing(8, targets, Scaled(1000000), deadline, tally);
  ASSERT_TRUE(probing.AllStarted());

  constexpr int kWaves = 4;
  constexpr int kChildrenPerWave = 16;
  int forks = 0;
  int fork_errno = 0;
  int bad_children = 0;
  std::string first_bad;
  for (int wave = 0; wave < kWaves && fork_errno == 0; ++wave) {
    std::vector<pid_t> children;
    for (int i = 0; i < kChildrenPerWave; ++i) {
      const pid_t pid = fork();
      if (pid == 0) ProbeInChild(table);
      if (pid < 0) {
        fork_errno = errno;
        break;
      }
      children.push_back(pid);
      ++forks;
    }
    for (pid_t pid : children) {
      int status = 0;
      EXPECT_EQ(waitpid(pid, &status, 0), pid);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++bad_children;
        if (first_bad.empty()) {
          first_bad = WIFEXITED(status)
                          ? "exit status " + std::to_string(WEXITSTATUS(status))
                          : "signal " + std::to_string(WTERMSIG(status));
        }
      }
    }
  }
  probing.Stop();

  EXPECT_EQ(fork_errno, 0) << std::strerror(fork_errno);
  EXPECT_EQ(bad_children, 0) << "first: " << first_bad;
  int status = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child is left over";
  EXPECT_EQ(errno, ECHILD);
  tally.ExpectClean();
  EXPECT_TRUE(AddressIsReadable(kLiteral));
  EXPECT_FALSE(AddressIsReadable(nullptr));
  std::printf("forks: %d, parent probes meanwhile: %ld\n", forks,
              tally.probes.load());
  RecordProperty("forks", forks);
  RecordProperty("parent_probes", std::to_string(tally.probes.load()));
}

// What the SIGUSR1 handler saw; lock-free, so safe to touch in the handler.
struct HandlerTally {
  std::atomic<long> handled{0};
  std::atomic<long> during_probe{0};
  std::atomic<long> wrong{0};
  std::atomic<long> errno_changed{0};
};
static_assert(std::atomic<long>::is_always_lock_free,
              "the handler's counters must be lock-free");

HandlerTally handler_tally;
const void* handler_unreadable = nullptr;
volatile sig_atomic_t in_probe = 0;

// Probes a readable and an unreadable address without saving errno itself:
// whatever the probe does to errno is seen by the interrupted code.
void ProbingHandler(int) {
  const char stack_byte = 1;
  handler_tally.handled.fetch_add(1);
  if (in_probe != 0) handler_tally.during_probe.fetch_add(1);
  const int errno_on_entry = errno;
  if (!AddressIsReadable(&stack_byte)) handler_tally.wrong.fetch_add(1);
  if (AddressIsReadable(handler_unreadable)) handler_tally.wrong.fetch_add(1);
  if (errno != errno_on_entry) handler_tally.errno_changed.fetch_add(1);
}

TEST(ProbeStressTest, SignalHandlerProbesInterruptAProbeInProgress) {
  Watchdog watchdog(60);
  Pages pages;
  ASSERT_TRUE(pages.ok());
  handler_unreadable = pages.protected_page();

  // No SA_RESTART: an interrupted write or read fails with EINTR, which the
  // probe must retry.
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = &ProbingHandler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

  const long signals_to_send = Scaled(50000);
  std::atomic<bool> sender_done{false};
  std::atomic<bool> ready{false};
  std::atomic<long> wrong{0};
  std::atomic<long> errno_changed{0};
  std::atomic<long> probes{0};
  const auto deadline = DeadlineIn(std::chrono::seconds(5));
  std::thread prober([&] {
    const char stack_byte = 1;
    const Target table[] = {{&stack_byte, true, "stack"},
                            {kLiteral, true, "string constant"},
                            {nullptr, false, "null"},
                            {pages.protected_page(), false, "PROT_NONE page"}};
    long done = 0;
    ready.store(true);
    while (!sender_done.load() && Clock::now() < deadline) {
      for (const Target& target : table) {
        const int sentinel = static_cast<int>(1000 + done % 1000);
        errno = sentinel;
        in_probe = 1;
        const bool readable = AddressIsReadable(target.addr);
        in_probe = 0;
        if (errno != sentinel) errno_changed.fetch_add(1);
        if (readable != target.readable) wrong.fetch_add(1);
        ++done;
      }
    }
    probes.store(done);
  });
  while (!ready.load()) sched_yield();
  long sent = 0;
  for (; sent < signals_to_send && Clock::now() < deadline; ++sent) {
    ASSERT_EQ(pthread_kill(prober.native_handle(), SIGUSR1), 0);
    // Space the signals a little so that most of them are delivered rather
    // than merged with a pending one.
    for (int spin = 0; spin < 200; ++spin) sched_yield();
  }
  sender_done.store(true);
  prober.join();
  signal(SIGUSR1, SIG_IGN);

  EXPECT_EQ(wrong.load(), 0) << "wrong answers in the interrupted thread";
  EXPECT_EQ(errno_changed.load(), 0)
      << "errno changed around a probe in the interrupted thread";
  EXPECT_EQ(handler_tally.wrong.load(), 0) << "wrong answers in the handler";
  EXPECT_EQ(handler_tally.errno_changed.load(), 0);
  EXPECT_GT(handler_tally.during_probe.load(), 0)
      << "no signal arrived while a probe was in progress";
  std::printf(
      "signals sent: %ld, handled: %ld (%ld during a probe), probes in the "
      "interrupted thread: %ld\n",
      sent, handler_tally.handled.load(), handler_tally.during_probe.load(),
      probes.load());
  RecordProperty("signals_sent", std::to_string(sent));
  RecordProperty("signals_handled",
                 std::to_string(handler_tally.handled.load()));
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
