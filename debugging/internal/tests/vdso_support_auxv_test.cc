// The discovery's way through the auxiliary vector, with getauxval()
// interposed by this program: the library's call binds to the definition
// below, which counts the AT_SYSINFO_EHDR queries and can hide the entry.
// Each case runs in a child of its own, so that the discovery is still to
// come however the binary is run.
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/vdso_support.h"
#include "testing/elf_image_builder.h"
#include "testing/in_child.h"
#include "testing/syscall_filter.h"
#include "testing/vdso_getcpu_image.h"
#include "testing/vdso_test_util.h"

namespace {

enum class SysinfoEhdr {
  kForward,  // The C library's answer.
  kMissing,  // As for a missing entry: 0 with errno ENOENT.
  kZero,     // 0 with errno untouched: the process has no vDSO.
  kValue,    // sysinfo_ehdr_value, errno untouched.
};

std::atomic<SysinfoEhdr> sysinfo_ehdr{SysinfoEhdr::kForward};
std::atomic<unsigned long> sysinfo_ehdr_value{0};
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
      case SysinfoEhdr::kValue:
        return sysinfo_ehdr_value.load(std::memory_order_relaxed);
      case SysinfoEhdr::kForward:
        break;
    }
  }
  return __getauxval(type);
}

namespace zarnet {
namespace debugging_internal {
namespace {

using testing_support::BoundGetcpu;
using testing_support::ExpectedGetcpu;
using testing_support::ExpectGetCPUFollowsPinning;

const void* KernelVdsoBase() {
  return reinterpret_cast<const void*>(__getauxval(AT_SYSINFO_EHDR));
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
  EXPECT_TRUE(
      vdso_mapping.Contains(reinterpret_cast<const void*>(BoundGetcpu())));
  ExpectGetCPUFollowsPinning();
}

// The descriptors open in this process, as the kernel lists them.
std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
  }
  fds.erase(dirfd(dir));
  closedir(dir);
  return fds;
}

// With or without a vDSO to find in it, the file is closed after the scan.
TEST_IN_CHILD(VDSOSupportAuxvTest, AuxvFileIsClosedAfterTheScan) {
  sysinfo_ehdr = SysinfoEhdr::kMissing;
  const std::set<int> before = OpenDescriptors();
  ASSERT_FALSE(before.empty()) << "/proc/self/fd cannot be listed";

  EXPECT_EQ(VDSOSupport::Init(), KernelVdsoBase());
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_IN_CHILD(VDSOSupportAuxvTest, ZeroWithoutErrnoMeansNoVdso) {
  sysinfo_ehdr = SysinfoEhdr::kZero;
  errno = EBADF;

  EXPECT_EQ(VDSOSupport::Init(), nullptr);
  EXPECT_EQ(errno, 0) << "the discovery clears errno before getauxval()";
  EXPECT_EQ(VDSOSupport::vdso_base_.load(), nullptr);
  EXPECT_EQ(BoundGetcpu(), &VDSOSupport::GetCPUViaSyscall);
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
  EXPECT_EQ(BoundGetcpu(), &VDSOSupport::GetCPUViaSyscall);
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
  EXPECT_EQ(BoundGetcpu(), &VDSOSupport::GetCPUViaSyscall);
}

// The cases below run in children of their own that start from the state at
// load: the discovery then runs again, whatever this process did before.
using testing_support::ChildFail;
using testing_support::ChildSkip;
using testing_support::RunInChild;

constexpr int kCallerErrno = 1234;

void ForgetDiscovery() {
  VDSOSupport::vdso_base_.store(ElfMemImage::kInvalidBase);
  VDSOSupport::getcpu_fn_.store(&VDSOSupport::InitAndGetCPU);
}

// Pins the calling thread to the first CPU it may run on and returns it, as
// the system call reports it; -1 on failure. Touches no vDSO.
int PinToFirstAllowedCpu() {
  const std::vector<int> cpus = testing_support::AllowedCpus();
  unsigned now = ~0u;
  if (cpus.empty() || !testing_support::PinTo(cpus.front()) ||
      syscall(SYS_getcpu, &now, nullptr, nullptr) != 0) {
    return -1;
  }
  return static_cast<int>(now);
}

// The first CPU query after the discovery found `expected_routine`: right
// answer, and errno as the caller left it.
int FirstQueryIsRightAndKeepsErrno(VDSOSupport::GetCpuFn expected_routine) {
  const int cpu = PinToFirstAllowedCpu();
  if (cpu < 0) return ChildFail("pinning");
  errno = kCallerErrno;
  const int got = GetCPU();
  if (errno != kCallerErrno) return ChildFail("errno changed");
  if (got != cpu) return ChildFail("wrong CPU");
  if (BoundGetcpu() != expected_routine) {
    return ChildFail("other routine bound");
  }
  return 0;
}

// Where the auxiliary vector points at no readable image, the discovery must
// not fault in the view, and the system call serves.
enum class BaseDamage {
  kUnmapped,         // [vdso] unmapped, as a checkpoint/restore tool may do.
  kMoved,            // [vdso] moved with mremap.
  kLowAddress,       // getauxval says 0x1000.
  kUnreadablePhdrs,  // A header whose program headers lie on PROT_NONE.
  kForeignObject,    // [vdso] moved, another object's first page in its place.
  kTruncated,        // A copy of the vDSO cut inside its symbol table.
  kDynamicUnmapped,  // A copy whose PT_DYNAMIC points at a PROT_NONE page.
};

struct DamageCase {
  BaseDamage damage;
  const char* name;
};

void PrintTo(const DamageCase& damage_case, std::ostream* os) {
  *os << damage_case.name;
}

// Two pages: an ELF header pointing at program headers on the second,
// unreadable page.
bool PointAtHeaderWithUnreadablePhdrs() {
  const long page = sysconf(_SC_PAGESIZE);
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return false;
  Elf64_Ehdr ehdr{};
  std::memcpy(ehdr.e_ident, ELFMAG, SELFMAG);
  ehdr.e_ident[EI_CLASS] = ELFCLASS64;
  ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
  ehdr.e_phoff = static_cast<Elf64_Off>(page);
  ehdr.e_phentsize = sizeof(Elf64_Phdr);
  ehdr.e_phnum = 2;
  std::memcpy(map, &ehdr, sizeof(ehdr));
  char* second = static_cast<char*>(map) + page;
  if (mprotect(map, page, PROT_READ) != 0 ||
      mprotect(second, page, PROT_NONE) != 0) {
    return false;
  }
  sysinfo_ehdr_value = reinterpret_cast<uintptr_t>(map);
  sysinfo_ehdr = SysinfoEhdr::kValue;
  return true;
}

// Moves [vdso] to a place reserved for it; the vector keeps the old base.
bool MoveVdso(const testing_support::Mapping& vdso) {
  const size_t size = vdso.end - vdso.start;
  void* target =
      mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (target == MAP_FAILED) return false;
  return mremap(reinterpret_cast<void*>(vdso.start), size, size,
                MREMAP_MAYMOVE | MREMAP_FIXED, target) == target;
}

// Maps the first page of the test program's own file read-only at `at`.
bool MapForeignFirstPage(uintptr_t at) {
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  void* map = mmap(reinterpret_cast<void*>(at),
                   static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_READ,
                   MAP_PRIVATE | MAP_FIXED, fd, 0);
  close(fd);
  return map == reinterpret_cast<void*>(at);
}

// A copy of the vDSO's first `size` bytes that ends where a PROT_NONE page
// begins (`size` a multiple of 8), named by getauxval. Returns the copy.
unsigned char* PointAtVdsoCopy(const testing_support::Mapping& vdso,
                               size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t pages = (size + page - 1) / page;
  void* map = mmap(nullptr, (pages + 1) * page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  unsigned char* guard = static_cast<unsigned char*>(map) + pages * page;
  if (mprotect(guard, page, PROT_NONE) != 0) return nullptr;
  unsigned char* copy = guard - size;
  std::memcpy(copy, reinterpret_cast<const void*>(vdso.start), size);
  sysinfo_ehdr_value = reinterpret_cast<uintptr_t>(copy);
  sysinfo_ehdr = SysinfoEhdr::kValue;
  return copy;
}

// A whole copy of the vDSO whose PT_DYNAMIC points at the PROT_NONE page
// right after it.
bool PointAtCopyWithUnmappedDynamic(const testing_support::Mapping& vdso) {
  unsigned char* copy = PointAtVdsoCopy(vdso, vdso.size());
  if (copy == nullptr) return false;
  Elf64_Ehdr ehdr;
  std::memcpy(&ehdr, copy, sizeof(ehdr));
  Elf64_Addr link_base = ~Elf64_Addr{0};
  Elf64_Phdr* dynamic = nullptr;
  for (int i = 0; i < ehdr.e_phnum; ++i) {
    auto* phdr = reinterpret_cast<Elf64_Phdr*>(copy + ehdr.e_phoff +
                                               i * ehdr.e_phentsize);
    if (phdr->p_type == PT_LOAD && link_base == ~Elf64_Addr{0}) {
      link_base = phdr->p_vaddr;
    }
    if (phdr->p_type == PT_DYNAMIC) dynamic = phdr;
  }
  if (dynamic == nullptr || link_base == ~Elf64_Addr{0}) return false;
  dynamic->p_vaddr = link_base + vdso.size();
  return true;
}

// The offset of the vDSO's last symbol record: a copy cut there lacks that
// symbol, and its dynamic section too when that comes after the symbols.
size_t LastSymbolOffset(const testing_support::Mapping& vdso) {
  const ElfMemImage image(reinterpret_cast<const void*>(vdso.start));
  if (!image.IsPresent() || image.GetNumSymbols() < 2) return 0;
  return reinterpret_cast<uintptr_t>(
             image.GetDynsym(image.GetNumSymbols() - 1)) -
         vdso.start;
}

// Nothing after the damage may use the C library's vDSO routines
// (clock_gettime, gettimeofday, time, sched_getcpu): they would fault too.
int DamageBase(BaseDamage damage) {
  testing_support::Mapping vdso;
  switch (damage) {
    case BaseDamage::kUnmapped:
    case BaseDamage::kMoved:
      if (KernelVdsoBase() == nullptr ||
          !testing_support::FindVdsoMapping(&vdso)) {
        return ChildSkip("the process has no vDSO (as under valgrind)");
      }
      if (damage == BaseDamage::kMoved) {
        return MoveVdso(vdso) ? 0 : ChildSkip("mremap of [vdso] refused");
      }
      return munmap(reinterpret_cast<void*>(vdso.start),
                    vdso.end - vdso.start) == 0
                 ? 0
                 : ChildFail("munmap of [vdso]");
    case BaseDamage::kLowAddress:
      sysinfo_ehdr_value = 0x1000;
      sysinfo_ehdr = SysinfoEhdr::kValue;
      return 0;
    case BaseDamage::kUnreadablePhdrs:
      return PointAtHeaderWithUnreadablePhdrs() ? 0 : ChildFail("mmap");
    case BaseDamage::kForeignObject:
    case BaseDamage::kTruncated:
    case BaseDamage::kDynamicUnmapped:
      break;
  }
  if (KernelVdsoBase() == nullptr || !testing_support::FindVdsoMapping(&vdso)) {
    return ChildSkip("the process has no vDSO (as under valgrind)");
  }
  switch (damage) {
    case BaseDamage::kForeignObject:
      if (!MoveVdso(vdso)) return ChildSkip("mremap of [vdso] refused");
      return MapForeignFirstPage(vdso.start) ? 0 : ChildFail("mmap of a file");
    case BaseDamage::kTruncated: {
      const size_t cut = LastSymbolOffset(vdso);
      if (cut == 0) return ChildSkip("the vDSO has fewer than two symbols");
      return PointAtVdsoCopy(vdso, cut) != nullptr ? 0 : ChildFail("mmap");
    }
    case BaseDamage::kDynamicUnmapped:
      return PointAtCopyWithUnmappedDynamic(vdso) ? 0 : ChildFail("copy");
    default:
      break;
  }
  return ChildFail("unknown case");
}

class VDSOSupportDamagedBaseTest : public testing::TestWithParam<DamageCase> {};

TEST_P(VDSOSupportDamagedBaseTest, SystemCallServes) {
  const BaseDamage damage = GetParam().damage;
  EXPECT_CHILD_PASSES(RunInChild([damage] {
    ForgetDiscovery();
    const int damaged = DamageBase(damage);
    if (damaged != 0) return damaged;
    const int first =
        FirstQueryIsRightAndKeepsErrno(&VDSOSupport::GetCPUViaSyscall);
    if (first != 0) return first;
    if (VDSOSupport::Init() != nullptr) return ChildFail("a base was kept");
    const VDSOSupport vdso;
    return vdso.LookupSymbol("__vdso_getcpu", "LINUX_2.6", STT_FUNC, nullptr)
               ? ChildFail("a lookup found a symbol")
               : 0;
  }));
}

INSTANTIATE_TEST_SUITE_P(
    Damage, VDSOSupportDamagedBaseTest,
    testing::Values(
        DamageCase{BaseDamage::kUnmapped, "Unmapped"},
        DamageCase{BaseDamage::kMoved, "Moved"},
        DamageCase{BaseDamage::kLowAddress, "LowAddress"},
        DamageCase{BaseDamage::kUnreadablePhdrs, "UnreadableProgramHeaders"},
        DamageCase{BaseDamage::kForeignObject, "ForeignObject"},
        DamageCase{BaseDamage::kTruncated, "Truncated"},
        DamageCase{BaseDamage::kDynamicUnmapped, "DynamicUnmapped"}),
    [](const testing::TestParamInfo<DamageCase>& param_info) {
      return std::string(param_info.param.name);
    });

int absent_image_getcpu_calls = 0;

long CountingGetcpu(unsigned* /*cpu*/, void* /*node*/, void* /*cache*/) {
  ++absent_image_getcpu_calls;
  return -1;
}

// An image that the check lets through and the view finds absent (a GNU
// hash table and no SysV one): the base stays the one the vector named, and
// the system call serves, never the getcpu that the image defines.
TEST(VDSOSupportDiscoveryTest, ImageTheViewFindsAbsentKeepsItsBase) {
  const elf_testing::ElfImage image =
      testing_support::GetcpuImageBuilder(
          "LINUX_2.6", STT_FUNC,
          reinterpret_cast<const void*>(
              reinterpret_cast<uintptr_t>(&CountingGetcpu)))
          .UseGnuHashOnly()
          .Build();
  ASSERT_FALSE(ElfMemImage(image.base()).IsPresent());

  EXPECT_CHILD_PASSES(RunInChild([&image] {
    ForgetDiscovery();
    sysinfo_ehdr_value = reinterpret_cast<uintptr_t>(image.base());
    sysinfo_ehdr = SysinfoEhdr::kValue;
    const int first =
        FirstQueryIsRightAndKeepsErrno(&VDSOSupport::GetCPUViaSyscall);
    if (first != 0) return first;
    if (absent_image_getcpu_calls != 0) {
      return ChildFail("the image's getcpu was called");
    }
    return VDSOSupport::Init() == image.base()
               ? 0
               : ChildFail("the base was not kept");
  }));
}

// Every way the discovery can go leaves the caller's errno to the first
// query: the vector's answer, the file read after a missing entry, no vDSO.
TEST(VDSOSupportErrnoTest, FirstGetCPUKeepsErrnoOnEveryDiscoveryPath) {
  const struct {
    SysinfoEhdr auxval;
    const char* what;
  } kPaths[] = {{SysinfoEhdr::kForward, "getauxval"},
                {SysinfoEhdr::kMissing, "/proc/self/auxv"},
                {SysinfoEhdr::kZero, "no vDSO"}};
  for (const auto& path : kPaths) {
    SCOPED_TRACE(path.what);
    EXPECT_CHILD_PASSES(RunInChild([&path] {
      ForgetDiscovery();
      sysinfo_ehdr = path.auxval;
      const bool vdso =
          path.auxval != SysinfoEhdr::kZero && KernelVdsoBase() != nullptr;
      return FirstQueryIsRightAndKeepsErrno(
          vdso ? ExpectedGetcpu(KernelVdsoBase())
               : &VDSOSupport::GetCPUViaSyscall);
    }));
  }
}

// Under a filter that refuses the copying reads, the [vdso] line of the
// maps still vouches for the real vDSO, and its getcpu is bound; the maps
// file is closed again.
TEST(VDSOSupportSeccompTest, RefusedCopiesFallBackToTheMapsLine) {
  for (const int error : {ENOSYS, EPERM}) {
    SCOPED_TRACE(error);
    EXPECT_CHILD_PASSES(RunInChild([error] {
      if (KernelVdsoBase() == nullptr) {
        return ChildSkip("the process has no vDSO (as under valgrind)");
      }
      ForgetDiscovery();
      if (!testing_support::FilterSyscall(SYS_process_vm_readv,
                                          testing_support::FailWith(error))) {
        return ChildSkip("seccomp filters are not available");
      }
      char byte = 0;
      const char source = 1;
      iovec local{&byte, 1};
      iovec remote{const_cast<char*>(&source), 1};
      if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != -1 ||
          errno != error) {
        return ChildFail("the filter let process_vm_readv through");
      }
      const std::set<int> before = OpenDescriptors();
      const int first =
          FirstQueryIsRightAndKeepsErrno(ExpectedGetcpu(KernelVdsoBase()));
      if (first != 0) return first;
      if (BoundGetcpu() == &VDSOSupport::GetCPUViaSyscall) {
        return ChildFail("the vDSO was given up");
      }
      if (OpenDescriptors() != before) {
        return ChildFail("the maps file was left open");
      }
      return VDSOSupport::Init() == KernelVdsoBase()
                 ? 0
                 : ChildFail("another base was kept");
    }));
  }
}

int failing_getcpu_calls = 0;

long FailingGetcpu(unsigned* /*cpu*/, void* /*node*/, void* /*cache*/) {
  ++failing_getcpu_calls;
  errno = ENOSYS;
  return -1;
}

// The discovery keeps errno; the routine's own failure still reports
// through it, also on the first query.
TEST(VDSOSupportErrnoTest, FirstGetCPUPassesTheRoutinesErrnoOn) {
  const elf_testing::ElfImage image = testing_support::GetcpuImage(
      "LINUX_2.6", STT_FUNC,
      reinterpret_cast<const void*>(
          reinterpret_cast<uintptr_t>(&FailingGetcpu)));
  EXPECT_CHILD_PASSES(RunInChild([&image] {
    VDSOSupport vdso;
    vdso.SetBase(image.base());  // Re-arms the first query.
    errno = kCallerErrno;
    if (GetCPU() != -1) return ChildFail("the failure was not passed on");
    if (errno != ENOSYS) return ChildFail("errno is not the routine's");
    return failing_getcpu_calls == 1 ? 0 : ChildFail("not called once");
  }));
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
