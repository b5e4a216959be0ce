// The CPU query under load: many threads make their first GetCPU() at the
// same moment (so the lazy binding races itself), then migrate from CPU to
// CPU and check every answer against the CPU they are pinned to. Each case
// needs a process that has not queried yet: it runs in a child of its own.
#include <pthread.h>
#include <sched.h>
#include <sys/auxv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/tests/stress/stress_env.h"
#include "debugging/internal/vdso_support.h"
#include "gtest/gtest.h"
#include "testing/in_child.h"
#include "testing/vdso_test_util.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using stress::Clock;
using stress::DeadlineIn;
using stress::Scaled;
using stress::Watchdog;
using testing_support::AllowedCpus;
using testing_support::PinTo;

bool Allowed(const std::vector<int>& cpus, int cpu) {
  return std::find(cpus.begin(), cpus.end(), cpu) != cpus.end();
}

// The routine the racing initialisations must all have agreed on: the vDSO's
// getcpu when it has one, the system call otherwise.
VDSOSupport::GetCpuFn ExpectedRoutine() {
  return testing_support::ExpectedGetcpu(
      reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR)));
}

class Barrier {
 public:
  explicit Barrier(unsigned count) {
    pthread_barrier_init(&barrier_, nullptr, count);
  }
  ~Barrier() { pthread_barrier_destroy(&barrier_); }
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;
  void Wait() { pthread_barrier_wait(&barrier_); }

 private:
  pthread_barrier_t barrier_;
};

struct CpuTally {
  std::atomic<long> migrations{0};
  std::atomic<long> invalid_first{0};
  std::atomic<long> wrong_cpu{0};
  std::atomic<long> disagree_with_sched_getcpu{0};
  std::atomic<long> pin_failures{0};
};

// The first query, then CPU after CPU of the mask (each thread starting at
// another one so that the threads spread out), checking every answer.
void MigrateAndQuery(const std::vector<int>& cpus, int thread_index,
                     long rounds, Clock::time_point deadline, Barrier& start,
                     CpuTally& tally) {
  start.Wait();
  if (!Allowed(cpus, GetCPU())) tally.invalid_first.fetch_add(1);
  for (long round = 0; round < rounds && Clock::now() < deadline; ++round) {
    for (size_t i = 0; i < cpus.size(); ++i) {
      const int cpu = cpus[(i + thread_index) % cpus.size()];
      if (!PinTo(cpu)) {
        tally.pin_failures.fetch_add(1);
        continue;
      }
      // Once the affinity call returns, the thread runs on the new CPU.
      const int got = GetCPU();
      if (got != cpu) tally.wrong_cpu.fetch_add(1);
      if (sched_getcpu() != got) tally.disagree_with_sched_getcpu.fetch_add(1);
      tally.migrations.fetch_add(1);
    }
  }
}

TEST_IN_CHILD(CpuStressTest, RacingFirstQueriesWhileMigrating) {
  Watchdog watchdog(60);
  const std::vector<int> cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  ASSERT_EQ(VDSOSupport::getcpu_fn_.load(), &VDSOSupport::InitAndGetCPU)
      << "the process must not have queried the CPU before this case";
  const int thread_count = std::max(8, 2 * static_cast<int>(cpus.size()));

  CpuTally tally;
  Barrier start(static_cast<unsigned>(thread_count));
  const auto deadline = DeadlineIn(std::chrono::seconds(5));
  std::vector<std::thread> threads;
  for (int i = 0; i < thread_count; ++i) {
    threads.emplace_back(MigrateAndQuery, std::cref(cpus), i, Scaled(200),
                         deadline, std::ref(start), std::ref(tally));
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(tally.invalid_first.load(), 0);
  EXPECT_EQ(tally.wrong_cpu.load(), 0);
  EXPECT_EQ(tally.disagree_with_sched_getcpu.load(), 0);
  EXPECT_EQ(tally.pin_failures.load(), 0);
  EXPECT_GT(tally.migrations.load(), 0);
  EXPECT_EQ(VDSOSupport::getcpu_fn_.load(), ExpectedRoutine());
  std::printf("threads: %d, CPUs: %zu, migrations: %ld\n", thread_count,
              cpus.size(), tally.migrations.load());
}

// Every way into the discovery at once: first CPU queries, Init(),
// construction with a lookup, and the system call beside them. All must see
// the same base and the same routine.
TEST_IN_CHILD(CpuStressTest, RacingDiscoveryThroughEveryEntry) {
  Watchdog watchdog(60);
  const std::vector<int> cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  ASSERT_EQ(VDSOSupport::vdso_base_.load(), ElfMemImage::kInvalidBase)
      << "the process must not have run the discovery before this case";
  const void* const real_base =
      reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR));
  const VDSOSupport::GetCpuFn routine = ExpectedRoutine();

  constexpr int kThreads = 32;
  const long rounds = Scaled(20000);
  // The race is in the first rounds; on a few slow cores the rest stops here.
  const auto deadline = DeadlineIn(std::chrono::seconds(5));
  Barrier start(kThreads);
  std::atomic<long> wrong_base{0};
  std::atomic<long> wrong_lookup{0};
  std::atomic<long> invalid_cpu{0};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.Wait();
      for (long round = 0; round < rounds && Clock::now() < deadline; ++round) {
        switch ((i + round) % 4) {
          case 0:
            if (!Allowed(cpus, GetCPU())) invalid_cpu.fetch_add(1);
            break;
          case 1:
            if (VDSOSupport::Init() != real_base) wrong_base.fetch_add(1);
            break;
          case 2: {
            const VDSOSupport vdso;
            ElfMemImage::SymbolInfo info{};
            const bool found = vdso.LookupSymbol("__vdso_getcpu", "LINUX_2.6",
                                                 STT_FUNC, &info);
            const bool expected = routine != &VDSOSupport::GetCPUViaSyscall;
            if (found != expected ||
                (found &&
                 info.address != reinterpret_cast<const void*>(routine))) {
              wrong_lookup.fetch_add(1);
            }
            break;
          }
          default: {
            unsigned cpu = ~0u;
            if (VDSOSupport::GetCPUViaSyscall(&cpu, nullptr, nullptr) != 0 ||
                !Allowed(cpus, static_cast<int>(cpu))) {
              invalid_cpu.fetch_add(1);
            }
            break;
          }
        }
        calls.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(wrong_base.load(), 0);
  EXPECT_EQ(wrong_lookup.load(), 0);
  EXPECT_EQ(invalid_cpu.load(), 0);
  EXPECT_EQ(VDSOSupport::vdso_base_.load(), real_base);
  EXPECT_EQ(VDSOSupport::getcpu_fn_.load(), routine);
  std::printf("threads: %d, calls: %ld\n", kThreads, calls.load());
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
