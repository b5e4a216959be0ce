// NameAddress() from SIGPROF handlers on several threads while a thread
// refreshes without pause and another loads and unloads an object: each
// handler names an address and checks the answer. Of an object that stays
// loaded: exactly the answer given before the race. Of the churned object:
// its own function once a snapshot has seen it, and nothing once it is
// unloaded. A fault, a torn name or a name of freed memory fails the test.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "debugging/internal/loaded_objects.h"
#include "debugging/internal/tests/stress/stress_env.h"
#include "gtest/gtest.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using stress::Clock;

constexpr auto kSeqCst = std::memory_order_seq_cst;
constexpr auto kRelaxed = std::memory_order_relaxed;

LoadedObjects objects;

struct StableProbe {
  const void* pc;
  AddressName expected;
};
std::vector<StableProbe> stable;  // Filled before any signal.

enum Phase : int { kIdle, kLive, kSnapshotted, kClosing, kGone };
std::atomic<uint64_t> phase_word{kIdle};  // cycle << 8 | phase.
std::atomic<int> in_flight{0};
std::atomic<const void*> churned_pc{nullptr};

struct Tally {
  std::atomic<long> stable_checked{0};
  std::atomic<long> stable_wrong{0};
  std::atomic<long> snapshotted_checked{0};
  std::atomic<long> snapshotted_wrong{0};
  std::atomic<long> gone_checked{0};
  std::atomic<long> gone_named{0};
  std::atomic<long> churn_torn{0};
  std::atomic<long> interrupted_refresh{0};
};
Tally tally;
std::atomic<bool> stop{false};
std::atomic<uint64_t> handler_calls{0};
thread_local bool in_refresh = false;

bool SameAnswer(const AddressName& a, const AddressName& b) {
  return std::strcmp(a.object_path, b.object_path) == 0 &&
         a.object_base == b.object_base && a.source == b.source &&
         std::strcmp(a.name, b.name) == 0 &&
         std::strcmp(a.demangled, b.demangled) == 0 &&
         a.symbol_address == b.symbol_address && a.symbol_size == b.symbol_size;
}

void CheckStable(uint64_t r) {
  const StableProbe& probe = stable[r % stable.size()];
  AddressName name;
  const bool found = objects.NameAddress(probe.pc, &name);
  tally.stable_checked.fetch_add(1, kRelaxed);
  if (!found || !SameAnswer(name, probe.expected)) {
    tally.stable_wrong.fetch_add(1, kRelaxed);
  }
}

void CheckChurned() {
  const uint64_t before = phase_word.load(kSeqCst);
  const uint64_t phase = before & 0xff;
  const void* pc = churned_pc.load(kSeqCst);
  if (phase == kClosing || pc == nullptr) return;
  AddressName name;
  const bool found = objects.NameAddress(pc, &name);
  // Whatever the phase: an answer names the function or nothing.
  if (found && name.source != SymbolSource::kNone &&
      std::strcmp(name.name, "NamedPlain") != 0) {
    tally.churn_torn.fetch_add(1, kRelaxed);
  }
  if (phase_word.load(kSeqCst) != before) return;
  if (phase == kSnapshotted) {
    tally.snapshotted_checked.fetch_add(1, kRelaxed);
    if (!found || std::strcmp(name.name, "NamedPlain") != 0 ||
        name.symbol_address != reinterpret_cast<uintptr_t>(pc)) {
      tally.snapshotted_wrong.fetch_add(1, kRelaxed);
    }
  } else if (phase == kGone) {
    tally.gone_checked.fetch_add(1, kRelaxed);
    if (found) tally.gone_named.fetch_add(1, kRelaxed);
  }
}

void OnSignal(int) {
  const int saved_errno = errno;
  const uint64_t r =
      (handler_calls.fetch_add(1, kRelaxed) + 1) * 0x9e3779b97f4a7c15;
  if (in_refresh) tally.interrupted_refresh.fetch_add(1, kRelaxed);
  if ((r >> 60) % 2 == 0) {
    CheckStable(r >> 8);
  } else {
    in_flight.fetch_add(1, kSeqCst);
    CheckChurned();
    in_flight.fetch_sub(1, kSeqCst);
  }
  errno = saved_errno;
}

std::atomic<long> next_ticket{0};
std::atomic<long> published_ticket{-1};

void RefreshWithoutPause() {
  while (!stop.load(kRelaxed)) {
    const long ticket = next_ticket.fetch_add(1, kSeqCst);
    in_refresh = true;
    const int seen = objects.Refresh();
    in_refresh = false;
    if (seen < 0) continue;
    long published = published_ticket.load(kSeqCst);
    while (published < ticket &&
           !published_ticket.compare_exchange_weak(published, ticket)) {
    }
  }
}

bool WaitForSnapshot(Clock::time_point deadline) {
  const long first = next_ticket.load(kSeqCst);
  while (published_ticket.load(kSeqCst) < first) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void SetPhase(uint64_t cycle, Phase phase) {
  phase_word.store(cycle << 8 | phase, kSeqCst);
}

// One load, snapshot and unload; false when the object would not load or
// unload.
bool ChurnOnce(uint64_t cycle, Clock::time_point deadline) {
  SetPhase(cycle, kIdle);
  void* handle = dlopen(ZARNET_NAMED_OBJECT, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  churned_pc.store(dlsym(handle, "NamedPlain"), kSeqCst);
  SetPhase(cycle, kLive);
  if (WaitForSnapshot(deadline)) {
    SetPhase(cycle, kSnapshotted);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  SetPhase(cycle, kClosing);
  while (in_flight.load(kSeqCst) != 0) std::this_thread::yield();
  dlclose(handle);
  if (dlopen(ZARNET_NAMED_OBJECT, RTLD_NOW | RTLD_NOLOAD) != nullptr) {
    return false;
  }
  SetPhase(cycle, kGone);
  std::this_thread::sleep_for(std::chrono::microseconds(300));
  return true;
}

void AddStable(const void* pc) {
  StableProbe probe = {pc, {}};
  if (objects.NameAddress(pc, &probe.expected)) stable.push_back(probe);
}

TEST(NameAddressStressTest, HandlersNameWhileObjectsComeAndGo) {
  if (stress::UnderValgrind()) {
    GTEST_SKIP() << "too slow under valgrind's serial threads";
  }
  const stress::Watchdog watchdog(120);
  ASSERT_GT(objects.Refresh(), 0);
  AddStable(reinterpret_cast<const void*>(&std::puts));
  AddStable(reinterpret_cast<const char*>(&std::memcpy) + 1);
  AddStable(reinterpret_cast<const void*>(&pthread_kill));
  AddStable(reinterpret_cast<const void*>(&OnSignal));
  AddStable(reinterpret_cast<const void*>(&std::thread::hardware_concurrency));
  ASSERT_GE(stable.size(), 5u);

  struct sigaction action = {};
  action.sa_handler = &OnSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGPROF, &action, nullptr), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([] {
      volatile uint64_t spin = 0;
      while (!stop.load(kRelaxed)) spin = spin + 1;
    });
  }
  // One refresher: two would mostly meet Refresh()'s -1, which the
  // loaded-objects stress test covers.
  threads.emplace_back(RefreshWithoutPause);
  std::vector<pthread_t> targets;
  for (std::thread& thread : threads) targets.push_back(thread.native_handle());
  targets.push_back(pthread_self());
  std::thread signaller([&targets] {
    while (!stop.load(kRelaxed)) {
      for (pthread_t target : targets) pthread_kill(target, SIGPROF);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });

  const Clock::time_point deadline =
      stress::DeadlineIn(std::chrono::seconds(4));
  long cycles = 0;
  bool churned = true;
  for (uint64_t cycle = 1; churned && Clock::now() < deadline && cycles < 2000;
       ++cycle) {
    churned = ChurnOnce(cycle, deadline);
    cycles += churned ? 1 : 0;
  }
  SetPhase(0, kClosing);
  stop.store(true);
  signaller.join();
  for (std::thread& thread : threads) thread.join();
  signal(SIGPROF, SIG_IGN);

  std::printf(
      "%ld cycles, %lu signals; checked %ld stable, %ld snapshotted, "
      "%ld unloaded; %ld handlers interrupted a Refresh()\n",
      cycles, static_cast<unsigned long>(handler_calls.load()),
      tally.stable_checked.load(), tally.snapshotted_checked.load(),
      tally.gone_checked.load(), tally.interrupted_refresh.load());
  EXPECT_TRUE(churned) << "the object did not load or unload";
  EXPECT_EQ(tally.stable_wrong.load(), 0);
  EXPECT_EQ(tally.churn_torn.load(), 0);
  EXPECT_EQ(tally.snapshotted_wrong.load(), 0);
  EXPECT_EQ(tally.gone_named.load(), 0);
  // The cases the test exists for did happen.
  EXPECT_GT(tally.snapshotted_checked.load(), 0);
  EXPECT_GT(tally.gone_checked.load(), 0);
  EXPECT_GT(tally.interrupted_refresh.load(), 0);
}

// Refreshes that build every index (a new debug root each time) while
// another thread loads and unloads: a build that asked for the loader's
// lock inside dl_iterate_phdr's callback would deadlock with the dlopen.
TEST(NameAddressStressTest, BuildingIndexesDoesNotStopDlopen) {
  const stress::Watchdog watchdog(60);
  static LoadedObjects building;
  std::atomic<bool> done{false};
  std::thread loader([&done] {
    while (!done.load()) {
      void* handle = dlopen(ZARNET_NAMED_OBJECT, RTLD_NOW | RTLD_LOCAL);
      if (handle != nullptr) dlclose(handle);
    }
  });
  const char* roots[] = {"/nonexistent/a", "/nonexistent/b"};
  RefreshOptions options;
  int refreshes = 0;
  for (; refreshes < stress::Scaled(100); ++refreshes) {
    options.debug_root = roots[refreshes % 2];
    ASSERT_GT(building.Refresh(options), 0);
  }
  done.store(true);
  loader.join();
  EXPECT_EQ(building.GetNumUnindexed(), 0);
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
