// Refresh() against Symbolize() from signal handlers. Two threads refresh
// the snapshot without pause, a thread loads, unloads and remaps three
// small objects in turn, and a signaller sends SIGPROF to every one of them
// and to four busy workers. Each handler names an address and checks the
// answer: of a stable object, exactly dladdr's answer; of a churned object,
// always one that a real load of it had (name, base and bias together, never
// a mix of two snapshots), the current load once a snapshot has seen it, and
// "not there" once it was unloaded and its range holds other memory or
// nothing. A fault ends the test.
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "debugging/internal/loaded_objects.h"
#include "debugging/internal/tests/stress/stress_env.h"
#include "gtest/gtest.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using stress::Clock;
using stress::DeadlineIn;
using stress::kClosing;
using stress::kGone;
using stress::kIdle;
using stress::kRemapped;
using stress::kSnapshotted;
using stress::Watchdog;

constexpr auto kSeqCst = std::memory_order_seq_cst;
constexpr auto kRelaxed = std::memory_order_relaxed;

LoadedObjects objects;

const char* const kChurned[] = {ZARNET_CHURN_OBJECT_A, ZARNET_CHURN_OBJECT_B,
                                ZARNET_CHURN_OBJECT_C};
constexpr int kNumChurned = 3;

// An address in an object that stays loaded, with dladdr's answer.
struct StableProbe {
  const void* address;
  Dl_info expected;
};
std::vector<StableProbe> stable_probes;  // Filled before any signal.

stress::Churn churn;

// Every load a churned object had: an answer must be one of them.
struct Load {
  std::atomic<int> object;  // Index into kChurned.
  std::atomic<uintptr_t> base;
  std::atomic<uintptr_t> bias;
};
constexpr int kMaxLoads = 1 << 16;
Load loads[kMaxLoads];
std::atomic<int> num_loads{0};

constexpr int kProbesPerLoad = 4;
std::atomic<uintptr_t> churn_probes[kProbesPerLoad];
std::atomic<int> current_load{-1};

// The churned objects' answers, checked against every load at the end:
// the load that a snapshot lists is recorded only after dlopen returns.
struct Answer {
  std::atomic<int> object;
  std::atomic<uintptr_t> base;
  std::atomic<uintptr_t> bias;
};
constexpr int kMaxAnswers = 1 << 18;
Answer answers[kMaxAnswers];
std::atomic<int> num_answers{0};

struct Tally {
  std::atomic<long> stable_checked{0};
  std::atomic<long> stable_wrong{0};
  std::atomic<long> churn_checked{0};
  std::atomic<long> snapshotted_checked{0};
  std::atomic<long> snapshotted_wrong{0};
  std::atomic<long> unloaded_checked{0};
  std::atomic<long> unloaded_named{0};
};
Tally tally;

int ChurnedIndex(const char* name) {
  for (int i = 0; i < kNumChurned; ++i) {
    if (std::strcmp(name, kChurned[i]) == 0) return i;
  }
  return -1;
}

bool SameAsDladdr(const SymbolizedAddress& where, const Dl_info& expected) {
  return std::strcmp(where.object_name, expected.dli_fname) == 0 &&
         where.object_base == expected.dli_fbase &&
         where.has_symbol == (expected.dli_sname != nullptr) &&
         (!where.has_symbol ||
          (std::strcmp(where.symbol.name, expected.dli_sname) == 0 &&
           where.symbol.address == expected.dli_saddr));
}

void CheckStable(uint64_t r) {
  const StableProbe& probe = stable_probes[r % stable_probes.size()];
  SymbolizedAddress where;
  const bool found = objects.Symbolize(probe.address, &where);
  tally.stable_checked.fetch_add(1, kRelaxed);
  if (!found || !SameAsDladdr(where, probe.expected)) {
    tally.stable_wrong.fetch_add(1, kRelaxed);
  }
}

// True when (object, base, bias) are those of one real load.
bool IsARealLoad(int object, uintptr_t base, uintptr_t bias) {
  const int count = std::min(num_loads.load(kSeqCst), kMaxLoads);
  for (int i = 0; i < count; ++i) {
    if (loads[i].object.load(kRelaxed) == object &&
        loads[i].base.load(kRelaxed) == base &&
        loads[i].bias.load(kRelaxed) == bias) {
      return true;
    }
  }
  return false;
}

void RecordAnswer(const SymbolizedAddress& where, int object) {
  const int i = num_answers.fetch_add(1, kRelaxed);
  if (i >= kMaxAnswers) return;
  answers[i].object.store(object, kRelaxed);
  answers[i].base.store(reinterpret_cast<uintptr_t>(where.object_base),
                        kRelaxed);
  answers[i].bias.store(where.load_bias, kRelaxed);
}

long CountAnswersOfNoRealLoad() {
  long wrong = 0;
  const int count = std::min(num_answers.load(), kMaxAnswers);
  for (int i = 0; i < count; ++i) {
    const int object = answers[i].object.load();
    if (object < 0 ||
        !IsARealLoad(object, answers[i].base.load(), answers[i].bias.load())) {
      ++wrong;
    }
  }
  return wrong;
}

void CheckChurned(uint64_t r) {
  const uint64_t before = churn.Word();
  const uint64_t phase = stress::Churn::PhaseOf(before);
  if (phase == kClosing) return;
  const uintptr_t address = churn_probes[r % kProbesPerLoad].load(kSeqCst);
  if (address == 0) return;
  SymbolizedAddress where;
  const bool found =
      objects.Symbolize(reinterpret_cast<const void*>(address), &where);
  const bool same_phase = churn.Word() == before;
  tally.churn_checked.fetch_add(1, kRelaxed);
  const int object = found ? ChurnedIndex(where.object_name) : -1;
  if (found) RecordAnswer(where, object);
  if (!same_phase) return;
  if (phase == kSnapshotted) {
    tally.snapshotted_checked.fetch_add(1, kRelaxed);
    const int load = current_load.load(kSeqCst);
    const bool right =
        found && load >= 0 && object == loads[load].object.load(kRelaxed) &&
        reinterpret_cast<uintptr_t>(where.object_base) ==
            loads[load].base.load(kRelaxed) &&
        where.has_symbol &&
        reinterpret_cast<uintptr_t>(where.symbol.address) <= address;
    if (!right) tally.snapshotted_wrong.fetch_add(1, kRelaxed);
  } else if (phase == kRemapped || phase == kGone) {
    tally.unloaded_checked.fetch_add(1, kRelaxed);
    if (found) tally.unloaded_named.fetch_add(1, kRelaxed);
  }
}

void OnSignal(int) { churn.OnSignal(&CheckStable, &CheckChurned); }

void AddStableProbe(const void* address) {
  Dl_info info = {};
  if (dladdr(address, &info) != 0) stable_probes.push_back({address, info});
}

// Addresses in the program, the C library, libstdc++, this library and the
// vDSO: hits, a function's second byte, and ELF headers no symbol covers.
void MakeStableProbes() {
  for (const void* address : stress::LibraryAddresses()) {
    AddStableProbe(address);
  }
  AddStableProbe(reinterpret_cast<const void*>(&MakeStableProbes));
  AddStableProbe(reinterpret_cast<const void*>(&OnSignal));
  Dl_info info = {};
  if (dladdr(reinterpret_cast<const void*>(&std::puts), &info) != 0) {
    AddStableProbe(info.dli_fbase);  // The C library's ELF header.
  }
}

// The range [base, end) that the loaded object at `bias` spans.
uintptr_t EndOfObject(uintptr_t bias) {
  struct Search {
    uintptr_t bias;
    uintptr_t end;
  } search = {bias, 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_addr != s->bias) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const Elf64_Phdr& phdr = info->dlpi_phdr[i];
          if (phdr.p_type == PT_LOAD) {
            s->end = std::max<uintptr_t>(s->end,
                                         s->bias + phdr.p_vaddr + phdr.p_memsz);
          }
        }
        return 1;
      },
      &search);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return (search.end + page - 1) & ~(page - 1);
}

struct ChurnCounts {
  long cycles = 0;
  long remapped = 0;
  long failures = 0;
};

// One load, snapshot, unload and remap of one churned object.
void ChurnOnce(uint64_t cycle, const stress::Refresher& refresher,
               Clock::time_point deadline, ChurnCounts* counts) {
  const int object = static_cast<int>(cycle % kNumChurned);
  churn.SetPhase(cycle, kIdle);
  void* handle = dlopen(kChurned[object], RTLD_NOW | RTLD_LOCAL);
  link_map* map = nullptr;
  if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) {
    ++counts->failures;
    return;
  }
  const auto* add = static_cast<const char*>(dlsym(handle, "LoadedObjectAdd"));
  Dl_info info = {};
  dladdr(add, &info);
  const auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  const uintptr_t end = EndOfObject(map->l_addr);
  const int load = num_loads.load(kRelaxed) % kMaxLoads;
  loads[load].object.store(object, kRelaxed);
  loads[load].base.store(base, kRelaxed);
  loads[load].bias.store(map->l_addr, kRelaxed);
  num_loads.fetch_add(1, kSeqCst);
  current_load.store(load, kSeqCst);
  const uintptr_t probes[kProbesPerLoad] = {
      reinterpret_cast<uintptr_t>(add), reinterpret_cast<uintptr_t>(add) + 1,
      reinterpret_cast<uintptr_t>(dlsym(handle, "LoadedObjectMarker")),
      reinterpret_cast<uintptr_t>(dlsym(handle, "loaded_object_data")) + 100};
  for (int i = 0; i < kProbesPerLoad; ++i) churn_probes[i].store(probes[i]);

  churn.AwaitSnapshot(cycle, refresher, deadline,
                      std::chrono::microseconds(500));
  if (!churn.Unload(cycle, handle, kChurned[object])) {
    ++counts->failures;
    return;
  }
  void* other =
      mmap(reinterpret_cast<void*>(base), end - base, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (other != MAP_FAILED) {
    std::memset(other, 0x41, end - base);
    churn.SetPhase(cycle, kRemapped);
    ++counts->remapped;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    munmap(other, end - base);
  }
  churn.SetPhase(cycle, kGone);
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  ++counts->cycles;
}

TEST(LoadedObjectsStressTest, RefreshAgainstSymbolizeInSignalHandlers) {
  if (stress::UnderValgrind()) {
    // Under valgrind's one-thread-at-a-time scheduling, with seven threads
    // signalled every 20 us, some runs pass in 35-45 s and others outlast
    // the watchdog; the plain and sanitizer builds run it, and the bound on
    // a Refresh()'s snapshots has a test of its own that valgrind runs.
    GTEST_SKIP() << "does not end reliably under valgrind's serial threads";
  }
  const Watchdog watchdog(120);
  MakeStableProbes();
  ASSERT_GE(stable_probes.size(), 6u);
  ASSERT_GT(objects.Refresh(stress::SnapshotOnly()), 0);

  ASSERT_TRUE(stress::InstallSignalHandler(SIGPROF, &OnSignal));
  stress::Refresher refresher(&objects, stress::SnapshotOnly());
  stress::SignalStorm storm(/*workers=*/4, /*refreshing=*/2, &refresher);

  const Clock::time_point deadline =
      DeadlineIn(std::chrono::seconds(stress::UnderValgrind() ? 30 : 4));
  ChurnCounts counts;
  for (uint64_t cycle = 1;
       Clock::now() < deadline && counts.cycles < stress::Scaled(2000) &&
       counts.failures == 0;
       ++cycle) {
    ChurnOnce(cycle, refresher, deadline, &counts);
  }
  churn.SetPhase(0, kClosing);
  storm.Stop();

  std::printf(
      "%ld cycles (%ld remapped), %ld refreshes, %lu signals; checked: %ld "
      "stable, %ld churned (%ld snapshotted, %ld unloaded); %ld handlers "
      "interrupted a Refresh()\n",
      counts.cycles, counts.remapped, refresher.refreshes(),
      static_cast<unsigned long>(churn.handler_calls()),
      tally.stable_checked.load(), tally.churn_checked.load(),
      tally.snapshotted_checked.load(), tally.unloaded_checked.load(),
      churn.interrupted_refresh());
  EXPECT_EQ(counts.failures, 0) << "a churned object did not load or unload";
  EXPECT_EQ(tally.stable_wrong.load(), 0);
  EXPECT_EQ(CountAnswersOfNoRealLoad(), 0)
      << "of " << num_answers.load() << " answers naming a churned object, "
      << "torn or stale ones";
  EXPECT_EQ(tally.snapshotted_wrong.load(), 0);
  EXPECT_EQ(tally.unloaded_named.load(), 0);
  // The cases the test exists for did happen.
  EXPECT_GT(counts.remapped, 0);
  EXPECT_GT(tally.snapshotted_checked.load(), 0);
  EXPECT_GT(tally.unloaded_checked.load(), 0);
  EXPECT_GT(churn.interrupted_refresh(), 0);
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
