// Helpers shared by the vDSO and CPU tests: the kernel's view of the [vdso]
// mapping and of the CPUs the calling thread may run on.
#ifndef ZARNET_TESTING_VDSO_TEST_UTIL_H_
#define ZARNET_TESTING_VDSO_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sched.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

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
