// Every Symbolize() answers from one whole snapshot. The test program
// interposes dl_iterate_phdr, so that each Refresh() sees 64 made-up objects
// whose every field tells the snapshot it belongs to: the ranges stay, but
// the load bias and the name (some 200 bytes of it) change with each call.
// Two threads refresh without pause while four threads, and signal handlers
// on the refreshing threads (interrupting Refresh() itself), name addresses
// in the ranges; an answer that mixes two snapshots has a name and a bias of
// different calls. The made-up objects have no dynamic section, so nothing
// in their ranges is ever read.
#include <link.h>
#include <pthread.h>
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
#include "testing/next_dl_iterate_phdr.h"

namespace {

constexpr uintptr_t kFakeBase = uintptr_t{1} << 44;
constexpr uintptr_t kFakeStride = 0x10000;
constexpr int kFakeObjects = 64;
constexpr uintptr_t kPage = 4096;
constexpr int kNameLength = 200;

bool fake = false;  // Read with __atomic builtins: see dl_iterate_phdr.
std::atomic<uint64_t> generation{0};

// The name of made-up object `index` of snapshot `call`: its number and the
// call's, then letters that repeat the call's number.
void FakeName(uint64_t call, int index, char* name) {
  const int prefix =
      std::snprintf(name, kNameLength + 1, "fake-%d-%llu-", index,
                    static_cast<unsigned long long>(call));
  for (int i = prefix; i < kNameLength; ++i) {
    name[i] = static_cast<char>('a' + (call + static_cast<uint64_t>(i)) % 26);
  }
  name[kNameLength] = '\0';
}

int ReportFakeObjects(int (*callback)(dl_phdr_info*, size_t, void*),
                      void* data) {
  const uint64_t call = generation.fetch_add(1) + 1;
  const uintptr_t bias = (call % (uint64_t{1} << 20)) * kPage;
  for (int i = 0; i < kFakeObjects; ++i) {
    Elf64_Phdr load = {};
    load.p_type = PT_LOAD;
    load.p_vaddr = kFakeBase + static_cast<uintptr_t>(i) * kFakeStride - bias;
    load.p_memsz = kFakeStride / 2;
    char name[kNameLength + 1];
    FakeName(call, i, name);
    dl_phdr_info info = {};
    info.dlpi_addr = bias;
    info.dlpi_name = name;
    info.dlpi_phdr = &load;
    info.dlpi_phnum = 1;
    if (callback(&info, sizeof(info), data) != 0) return 0;
  }
  return 0;
}

}  // namespace

// The library's call lands here: the program's definition comes first.
extern "C" __attribute__((no_sanitize("address", "thread", "undefined"))) int
dl_iterate_phdr(int (*callback)(dl_phdr_info*, size_t, void*), void* data) {
  if (__atomic_load_n(&fake, __ATOMIC_SEQ_CST)) {
    return ReportFakeObjects(callback, data);
  }
  return zarnet::testing_support::CallNextDlIteratePhdr(callback, data);
}

namespace zarnet {
namespace debugging_internal {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

LoadedObjects objects;
std::atomic<bool> stop{false};
std::atomic<long> checked{0};
std::atomic<long> found{0};
std::atomic<long> torn{0};
std::atomic<uint64_t> picks{0};

// Names an address in made-up object `index`: the answer's name must be of
// the snapshot that its bias comes from.
void CheckOne(uint64_t pick) {
  const int index = static_cast<int>(pick % kFakeObjects);
  const uintptr_t start =
      kFakeBase + static_cast<uintptr_t>(index) * kFakeStride;
  SymbolizedAddress where;
  const bool answered = objects.Symbolize(
      reinterpret_cast<const void*>(start + (pick >> 8) % (kFakeStride / 2)),
      &where);
  checked.fetch_add(1, kRelaxed);
  if (!answered) return;
  found.fetch_add(1, kRelaxed);
  char expected[kNameLength + 1];
  FakeName(where.load_bias / kPage, index, expected);
  const bool whole =
      where.object_base == reinterpret_cast<const void*>(start) &&
      std::strcmp(where.object_name, expected) == 0 && !where.has_symbol;
  if (!whole) torn.fetch_add(1, kRelaxed);
}

uint64_t MinSnapshots() { return static_cast<uint64_t>(stress::Scaled(2000)); }

uint64_t NextPick() {
  return (picks.fetch_add(1, kRelaxed) + 1) * 0x9e3779b97f4a7c15 >> 16;
}

void OnSignal(int) {
  const int saved_errno = errno;
  CheckOne(NextPick());
  errno = saved_errno;
}

TEST(LoadedObjectsTornStressTest, EveryAnswerComesFromOneSnapshot) {
  const stress::Watchdog watchdog(60);
  __atomic_store_n(&fake, true, __ATOMIC_SEQ_CST);
  ASSERT_EQ(objects.Refresh(stress::SnapshotOnly()), kFakeObjects);

  ASSERT_TRUE(stress::InstallSignalHandler(SIGPROF, &OnSignal));

  std::vector<std::thread> refreshers;
  for (int i = 0; i < 2; ++i) {
    refreshers.emplace_back([] {
      while (!stop.load(kRelaxed)) objects.Refresh(stress::SnapshotOnly());
    });
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([] {
      while (!stop.load(kRelaxed)) CheckOne(NextPick());
    });
  }
  std::thread signaller([&refreshers] {
    while (!stop.load(kRelaxed)) {
      for (std::thread& thread : refreshers) {
        pthread_kill(thread.native_handle(), SIGPROF);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
  });

  // Two seconds and at least 2,000 snapshots (100 under valgrind), which
  // take longer under the sanitizers.
  const auto start = std::chrono::steady_clock::now();
  while (
      std::chrono::steady_clock::now() - start < std::chrono::seconds(2) ||
      (generation.load() < MinSnapshots() &&
       std::chrono::steady_clock::now() - start < std::chrono::seconds(40))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.store(true);
  signaller.join();
  for (std::thread& thread : readers) thread.join();
  for (std::thread& thread : refreshers) thread.join();
  signal(SIGPROF, SIG_IGN);
  __atomic_store_n(&fake, false, __ATOMIC_SEQ_CST);

  std::printf("%llu snapshots; %ld answers checked, %ld found, %ld torn\n",
              static_cast<unsigned long long>(generation.load()),
              checked.load(), found.load(), torn.load());
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GE(generation.load(), MinSnapshots());
  // Found nearly always: a reader gives up only when kept from running
  // through many snapshots in a row.
  EXPECT_GT(found.load(), checked.load() * 9 / 10);
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
