// The discovery's way through the auxiliary vector, with getauxval()
// interposed by this program: the library's call binds to the definition
// below, which counts the AT_SYSINFO_EHDR queries and can hide the entry.
// Each case runs in a child of its own, so that the discovery is still to
// come however the binary is run.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/vdso_support.h"
#include "testing/in_child.h"
#include "testing/vdso_test_util.h"

namespace {

enum class SysinfoEhdr {
  kForward,  // The C library's answer.
  kMissing,  // As for a missing entry: 0 with errno ENOENT.
  kZero,     // 0 with errno untouched: the process has no vDSO.
};

std::atomic<SysinfoEhdr> sysinfo_ehdr{SysinfoEhdr::kForward};
std::atomic<int> sysinfo_ehdr_queries{0};

}  // namespace

// glibc's own entry, which reads the vector the loader saved and needs no
// set-up: the sanitizer runtimes query getauxval before they are ready.
extern "C" unsigned long __getauxval(unsigned long type);  // NOLINT

extern "C"
    __attribute__((no_sanitize("address", "thread", "undefined"))) unsigned long
    getauxval(unsigned long type) {  // NOLINT(google-runtime-int)
  if (type == AT_SYSINFO_EHDR) {
    sysinfo_ehdr_queries.fetch_add(1, std::memory_order_relaxed);
    switch (sysinfo_ehdr.load(std::memory_order_relaxed)) {
      case SysinfoEhdr::kMissing:
        errno = ENOENT;
        return 0;
      case SysinfoEhdr::kZero:
        return 0;
      case SysinfoEhdr::kForward:
        break;
    }
  }
  return __getauxval(type);
}

namespace zarnet {
namespace debugging_internal {
namespace {

using testing_support::ExpectGetCPUFollowsPinning;

const void* KernelVdsoBase() {
  return reinterpret_cast<const void*>(__getauxval(AT_SYSINFO_EHDR));
}

VDSOSupport::GetCpuFn BoundFn() {
  return VDSOSupport::getcpu_fn_.load(std::memory_order_acquire);
}

TEST_IN_CHILD(VDSOSupportAuxvTest, MissingEntryIsReadFromProcSelfAuxv) {
  if (KernelVdsoBase() == nullptr) {
    GTEST_SKIP() << "the process has no vDSO (AT_SYSINFO_EHDR is absent, as "
                    "under valgrind)";
  }
  sysinfo_ehdr = SysinfoEhdr::kMissing;
  const int queries_before = sysinfo_ehdr_queries.load();

  EXPECT_EQ(VDSOSupport::Init(), KernelVdsoBase());
  EXPECT_EQ(sysinfo_ehdr_queries.load() - queries_before, 1);

  testing_support::Mapping vdso_mapping;
  ASSERT_TRUE(testing_support::FindVdsoMapping(&vdso_mapping));
  EXPECT_TRUE(vdso_mapping.Contains(reinterpret_cast<const void*>(BoundFn())));
  ExpectGetCPUFollowsPinning();
}

TEST_IN_CHILD(VDSOSupportAuxvTest, ZeroWithoutErrnoMeansNoVdso) {
  sysinfo_ehdr = SysinfoEhdr::kZero;
  errno = EBADF;

  EXPECT_EQ(VDSOSupport::Init(), nullptr);
  EXPECT_EQ(errno, 0) << "the discovery clears errno before getauxval()";
  EXPECT_EQ(VDSOSupport::vdso_base_.load(), nullptr);
  EXPECT_EQ(BoundFn(), &VDSOSupport::GetCPUViaSyscall);
  ExpectGetCPUFollowsPinning();
}

// Fills every free descriptor below a lowered RLIMIT_NOFILE, so that the
// next open() fails with EMFILE; undoes both on destruction.
class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    getrlimit(RLIMIT_NOFILE, &original_);
    rlimit lowered = original_;
    lowered.rlim_cur = std::min<rlim_t>(original_.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &lowered);
    const int seed = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (seed >= 0) fds_.push_back(seed);
    for (int fd = dup(seed); fd >= 0; fd = dup(seed)) fds_.push_back(fd);
  }
  ~DescriptorExhaustion() {
    for (const int fd : fds_) close(fd);
    setrlimit(RLIMIT_NOFILE, &original_);
  }
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

 private:
  rlimit original_{};
  std::vector<int> fds_;
};

TEST_IN_CHILD(VDSOSupportAuxvTest, UnopenableAuxvFileMeansNoVdso) {
  sysinfo_ehdr = SysinfoEhdr::kMissing;
  const void* base = nullptr;
  int open_errno = 0;
  {
    DescriptorExhaustion exhaustion;
    base = VDSOSupport::Init();
    open_errno = errno;
  }
  EXPECT_EQ(base, nullptr);
  EXPECT_EQ(open_errno, EMFILE);
  EXPECT_EQ(VDSOSupport::vdso_base_.load(), nullptr);
  EXPECT_EQ(BoundFn(), &VDSOSupport::GetCPUViaSyscall);
  ExpectGetCPUFollowsPinning();
}

TEST_IN_CHILD(VDSOSupportAuxvTest, DeterminedBaseIsNotDiscoveredAgain) {
  VDSOSupport vdso;  // Runs the discovery once.
  const int queries_before = sysinfo_ehdr_queries.load();

  EXPECT_EQ(vdso.SetBase(nullptr), KernelVdsoBase());
  sysinfo_ehdr = SysinfoEhdr::kMissing;  // Would be visible if asked again.
  EXPECT_EQ(VDSOSupport::Init(), nullptr);
  EXPECT_GE(GetCPU(), 0);
  const VDSOSupport later;
  EXPECT_EQ(sysinfo_ehdr_queries.load(), queries_before);
  EXPECT_EQ(BoundFn(), &VDSOSupport::GetCPUViaSyscall);
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
