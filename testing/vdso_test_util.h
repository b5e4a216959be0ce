// Helpers shared by the vDSO and CPU tests: the kernel's view of the [vdso]
// mapping and of the CPUs the calling thread may run on.
#ifndef ZARNET_TESTING_VDSO_TEST_UTIL_H_
#define ZARNET_TESTING_VDSO_TEST_UTIL_H_

#include <elf.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/vdso_support.h"

namespace zarnet {
namespace testing_support {

struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  bool Contains(const void* address) const {
    const auto a = reinterpret_cast<uintptr_t>(address);
    return start <= a && a < end;
  }
  size_t size() const { return end - start; }
};

// The [vdso] line of /proc/self/maps; false when there is none.
inline bool FindVdsoMapping(Mapping* out) {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof(line), maps) != nullptr) {
    if (std::strstr(line, "[vdso]") == nullptr) continue;
    found = std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR, &out->start,
                        &out->end) == 2;
  }
  std::fclose(maps);
  return found;
}

// The routine GetCPU() is bound to now.
inline debugging_internal::VDSOSupport::GetCpuFn BoundGetcpu() {
  return debugging_internal::VDSOSupport::getcpu_fn_.load(
      std::memory_order_acquire);
}

// The routine the discovery must bind for the image at `base`: its
// __vdso_getcpu of LINUX_2.6 as a view of its own finds it, or the system
// call where there is no image or no such routine.
inline debugging_internal::VDSOSupport::GetCpuFn ExpectedGetcpu(
    const void* base) {
  using debugging_internal::ElfMemImage;
  using debugging_internal::VDSOSupport;
  if (base == nullptr) return &VDSOSupport::GetCPUViaSyscall;
  const ElfMemImage image(base);
  ElfMemImage::SymbolInfo info{};
  if (!image.LookupSymbol("__vdso_getcpu", "LINUX_2.6", STT_FUNC, &info)) {
    return &VDSOSupport::GetCPUViaSyscall;
  }
  return reinterpret_cast<VDSOSupport::GetCpuFn>(
      reinterpret_cast<uintptr_t>(info.address));
}

// The CPUs the calling thread may run on; empty when the kernel would not
// tell.
inline std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Moves the calling thread to `cpu`; once this returns true, the thread runs
// there.
inline bool PinTo(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof(one), &one) == 0;
}

// Pins the calling thread to each allowed CPU in turn and checks that
// GetCPU() names it, as sched_getcpu() does; restores the affinity after.
inline void ExpectGetCPUFollowsPinning() {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  const std::vector<int> cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  for (const int cpu : cpus) {
    ASSERT_TRUE(PinTo(cpu)) << "cpu " << cpu;
    EXPECT_EQ(debugging_internal::GetCPU(), cpu);
    EXPECT_EQ(sched_getcpu(), cpu);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
}

}  // namespace testing_support
}  // namespace zarnet

#endif  // ZARNET_TESTING_VDSO_TEST_UTIL_H_
