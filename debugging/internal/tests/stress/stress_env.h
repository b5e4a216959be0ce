// Shared helpers for the stress tests: iteration counts that shrink under
// valgrind, a watchdog that turns a hang into a failed test, and the
// scaffolding of the tests that name addresses from SIGPROF handlers while
// objects are loaded and unloaded (threads to signal, Refresh() without
// pause, the churned object's phases).
#ifndef ZARNET_DEBUGGING_INTERNAL_TESTS_STRESS_STRESS_ENV_H_
#define ZARNET_DEBUGGING_INTERNAL_TESTS_STRESS_STRESS_ENV_H_

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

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

// With SA_RESTART, so that the system calls that the signals interrupt go
// on; false when sigaction refuses.
inline bool InstallSignalHandler(int signal_number, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  return sigaction(signal_number, &action, nullptr) == 0;
}

// Addresses in objects that stay loaded: the C library (a function's
// start and its second byte) and libstdc++.
inline std::vector<const void*> LibraryAddresses() {
  return {reinterpret_cast<const void*>(&std::puts),
          reinterpret_cast<const char*>(&std::memcpy) + 1,
          reinterpret_cast<const void*>(&pthread_kill),
          reinterpret_cast<const void*>(&std::thread::hardware_concurrency)};
}

// Refresh() without pause on the threads that Run() it. Each call takes a
// ticket before it starts; a published one raises `published_ticket_` to
// its own. Two refreshes published since a moment do not prove that either
// began after it: one that began before may return while the next, also
// begun before, still runs.
class Refresher {
 public:
  Refresher(LoadedObjects* objects, const RefreshOptions& options)
      : objects_(objects), options_(options) {}
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  void Run(const std::atomic<bool>& stop) {
    while (!stop.load(std::memory_order_relaxed)) {
      const long ticket = next_ticket_.fetch_add(1, std::memory_order_seq_cst);
      in_refresh_ = true;
      const int seen = objects_->Refresh(options_);
      in_refresh_ = false;
      if (seen < 0) continue;
      refreshes_.fetch_add(1, std::memory_order_seq_cst);
      long published = published_ticket_.load(std::memory_order_seq_cst);
      while (published < ticket &&
             !published_ticket_.compare_exchange_weak(published, ticket)) {
      }
    }
  }

  // Waits for a Refresh() that began after now to be published; false at
  // the deadline.
  bool WaitForSnapshot(Clock::time_point deadline) const {
    const long first = next_ticket_.load(std::memory_order_seq_cst);
    while (published_ticket_.load(std::memory_order_seq_cst) < first) {
      if (Clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  long refreshes() const { return refreshes_.load(); }
  // This thread is inside Refresh(): what a handler asks to know that it
  // interrupted one.
  static bool InRefresh() { return in_refresh_; }

 private:
  static inline thread_local bool in_refresh_ = false;
  LoadedObjects* const objects_;
  const RefreshOptions options_;
  std::atomic<long> refreshes_{0};
  std::atomic<long> next_ticket_{0};
  std::atomic<long> published_ticket_{-1};
};

// SIGPROF to busy workers, to refreshing threads and to the thread that
// makes it (the churning one), every 20 us until Stop().
class SignalStorm {
 public:
  SignalStorm(int workers, int refreshing, Refresher* refresher) {
    for (int i = 0; i < workers; ++i) {
      threads_.emplace_back([this] {
        volatile uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
    }
    for (int i = 0; i < refreshing; ++i) {
      threads_.emplace_back([this, refresher] { refresher->Run(stop_); });
    }
    for (std::thread& thread : threads_) {
      targets_.push_back(thread.native_handle());
    }
    targets_.push_back(pthread_self());
    signaller_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        for (pthread_t target : targets_) pthread_kill(target, SIGPROF);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  ~SignalStorm() { Stop(); }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

  // SIGPROF is ignored afterwards: one sent last may still be pending.
  void Stop() {
    if (stop_.exchange(true)) return;
    signaller_.join();
    for (std::thread& thread : threads_) thread.join();
    signal(SIGPROF, SIG_IGN);
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::vector<pthread_t> targets_;
  std::thread signaller_;
};

// Where the churned object is in its cycle. A handler reads the phase
// before and after it names an address; only an answer given wholly within
// one phase is held to that phase's rule.
enum ChurnPhase : uint64_t {
  kIdle,         // Between loads; the range may be taken by the next one.
  kLive,         // Loaded; a snapshot may not list it yet.
  kSnapshotted,  // Loaded, and a snapshot taken since lists it.
  kClosing,      // Being unloaded: handlers keep away from its addresses.
  kRemapped,     // Unloaded; its range holds other memory.
  kGone,         // Unloaded; its range is unmapped.
};

// What the handlers and the churning thread share: the phase word
// (cycle << 8 | phase), the handlers naming a churned address, and counts.
class Churn {
 public:
  static uint64_t PhaseOf(uint64_t word) { return word & 0xff; }
  uint64_t Word() const { return word_.load(std::memory_order_seq_cst); }
  void SetPhase(uint64_t cycle, ChurnPhase phase) {
    word_.store(cycle << 8 | phase, std::memory_order_seq_cst);
  }

  // Once loaded: kLive, then kSnapshotted for `hold` once a Refresh() begun
  // since is published.
  void AwaitSnapshot(uint64_t cycle, const Refresher& refresher,
                     Clock::time_point deadline,
                     std::chrono::microseconds hold) {
    SetPhase(cycle, kLive);
    if (refresher.WaitForSnapshot(deadline)) {
      SetPhase(cycle, kSnapshotted);
      std::this_thread::sleep_for(hold);
    }
  }

  // kClosing, then dlclose once no handler names a churned address, since
  // none may while the object is unmapped; false when it stays loaded (the
  // phases would lie).
  bool Unload(uint64_t cycle, void* handle, const char* path) {
    SetPhase(cycle, kClosing);
    while (in_flight_.load(std::memory_order_seq_cst) != 0) {
      std::this_thread::yield();
    }
    dlclose(handle);
    return dlopen(path, RTLD_NOW | RTLD_NOLOAD) == nullptr;
  }

  // A handler's work: by a hash of the call's number, half the signals
  // check a stable address and half a churned one, given that hash.
  void OnSignal(void (*check_stable)(uint64_t),
                void (*check_churned)(uint64_t)) {
    const int saved_errno = errno;
    const uint64_t r =
        (handler_calls_.fetch_add(1, std::memory_order_relaxed) + 1) *
        0x9e3779b97f4a7c15;
    if (Refresher::InRefresh()) {
      interrupted_refresh_.fetch_add(1, std::memory_order_relaxed);
    }
    if ((r >> 60) % 2 == 0) {
      check_stable(r >> 8);
    } else {
      in_flight_.fetch_add(1, std::memory_order_seq_cst);
      check_churned(r >> 8);
      in_flight_.fetch_sub(1, std::memory_order_seq_cst);
    }
    errno = saved_errno;
  }

  uint64_t handler_calls() const { return handler_calls_.load(); }
  long interrupted_refresh() const { return interrupted_refresh_.load(); }

 private:
  std::atomic<uint64_t> word_{kIdle};
  std::atomic<int> in_flight_{0};
  std::atomic<uint64_t> handler_calls_{0};
  std::atomic<long> interrupted_refresh_{0};
};

}  // namespace stress
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_TESTS_STRESS_STRESS_ENV_H_
