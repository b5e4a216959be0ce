// NameAddress() from SIGPROF handlers on several threads while a thread
// refreshes without pause and another loads and unloads an object: each
// handler names an address and checks the answer. Of an object that stays
// loaded: exactly the answer given before the race. Of the churned object:
// its own function once a snapshot has seen it, and nothing once it is
// unloaded. A fault, a torn name or a name of freed memory fails the test.
#include <dlfcn.h>
#include <signal.h>

#include <atomic>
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
using stress::kClosing;
using stress::kGone;
using stress::kIdle;
using stress::kSnapshotted;

constexpr auto kSeqCst = std::memory_order_seq_cst;
constexpr auto kRelaxed = std::memory_order_relaxed;

LoadedObjects objects;

struct StableProbe {
  const void* pc;
  AddressName expected;
};
std::vector<StableProbe> stable;  // Filled before any signal.

stress::Churn churn;
std::atomic<const void*> churned_pc{nullptr};

struct Tally {
  std::atomic<long> stable_checked{0};
  std::atomic<long> stable_wrong{0};
  std::atomic<long> snapshotted_checked{0};
  std::atomic<long> snapshotted_wrong{0};
  std::atomic<long> gone_checked{0};
  std::atomic<long> gone_named{0};
  std::atomic<long> churn_torn{0};
};
Tally tally;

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

void CheckChurned(uint64_t /*r*/) {
  const uint64_t before = churn.Word();
  const uint64_t phase = stress::Churn::PhaseOf(before);
  const void* pc = churned_pc.load(kSeqCst);
  if (phase == kClosing || pc == nullptr) return;
  AddressName name;
  const bool found = objects.NameAddress(pc, &name);
  // Whatever the phase: an answer names the function or nothing.
  if (found && name.source != SymbolSource::kNone &&
      std::strcmp(name.name, "NamedPlain") != 0) {
    tally.churn_torn.fetch_add(1, kRelaxed);
  }
  if (churn.Word() != before) return;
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

void OnSignal(int) { churn.OnSignal(&CheckStable, &CheckChurned); }

// One load, snapshot and unload; false when the object would not load or
// unload.
bool ChurnOnce(uint64_t cycle, const stress::Refresher& refresher,
               Clock::time_point deadline) {
  churn.SetPhase(cycle, kIdle);
  void* handle = dlopen(ZARNET_NAMED_OBJECT, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  churned_pc.store(dlsym(handle, "NamedPlain"), kSeqCst);
  churn.AwaitSnapshot(cycle, refresher, deadline,
                      std::chrono::microseconds(300));
  if (!churn.Unload(cycle, handle, ZARNET_NAMED_OBJECT)) return false;
  churn.SetPhase(cycle, kGone);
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
  for (const void* pc : stress::LibraryAddresses()) AddStable(pc);
  AddStable(reinterpret_cast<const void*>(&OnSignal));
  ASSERT_GE(stable.size(), 5u);

  ASSERT_TRUE(stress::InstallSignalHandler(SIGPROF, &OnSignal));
  // With the index built at each Refresh(), which NameAddress() reads.
  stress::Refresher refresher(&objects, RefreshOptions());
  // One refresher: two would mostly meet Refresh()'s -1, which the
  // loaded-objects stress test covers.
  stress::SignalStorm storm(/*workers=*/3, /*refreshing=*/1, &refresher);

  const Clock::time_point deadline =
      stress::DeadlineIn(std::chrono::seconds(4));
  long cycles = 0;
  bool churned = true;
  for (uint64_t cycle = 1; churned && Clock::now() < deadline && cycles < 2000;
       ++cycle) {
    churned = ChurnOnce(cycle, refresher, deadline);
    cycles += churned ? 1 : 0;
  }
  churn.SetPhase(0, kClosing);
  storm.Stop();

  std::printf(
      "%ld cycles, %lu signals; checked %ld stable, %ld snapshotted, "
      "%ld unloaded; %ld handlers interrupted a Refresh()\n",
      cycles, static_cast<unsigned long>(churn.handler_calls()),
      tally.stable_checked.load(), tally.snapshotted_checked.load(),
      tally.gone_checked.load(), churn.interrupted_refresh());
  EXPECT_TRUE(churned) << "the object did not load or unload";
  EXPECT_EQ(tally.stable_wrong.load(), 0);
  EXPECT_EQ(tally.churn_torn.load(), 0);
  EXPECT_EQ(tally.snapshotted_wrong.load(), 0);
  EXPECT_EQ(tally.gone_named.load(), 0);
  // The cases the test exists for did happen.
  EXPECT_GT(tally.snapshotted_checked.load(), 0);
  EXPECT_GT(tally.gone_checked.load(), 0);
  EXPECT_GT(churn.interrupted_refresh(), 0);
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
