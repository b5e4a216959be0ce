// Shows that no public call of the library touches the heap: the heap
// counter of testing/ sees every allocation of the process, and the library's
// calls run inside a counting scope. gtest and the test's own code allocate
// freely outside those scopes. The cases that need the library's first call
// run in a child of their own, which makes that call however the binary is
// run.
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "debugging/internal/address_is_readable.h"
#include "debugging/internal/dynamic_symbols.h"
#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/elf_mem_image_check.h"
#include "debugging/internal/loaded_objects.h"
#include "debugging/internal/tests/stress/stress_env.h"
#include "debugging/internal/vdso_support.h"
#include "gtest/gtest.h"
#include "testing/heap_count.h"
#include "testing/in_child.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using testing_support::CountersSeeLibcAllocations;
using testing_support::Escape;
using testing_support::HeapScope;
using testing_support::RunChecksInChild;

bool HasVdso() { return getauxval(AT_SYSINFO_EHDR) != 0; }

class NoHeapTest : public testing::Test {
 protected:
  void SetUp() override {
    if (CountersSeeLibcAllocations()) return;
    // Memcheck redirects malloc and free in every object, this binary's
    // own definitions included, so nothing reaches the counters.
    if (stress::UnderValgrind()) {
      GTEST_SKIP() << "valgrind replaces this binary's malloc and free with "
                      "its own: the counters cannot see allocations";
    }
    FAIL() << "the counters do not see libc's allocations";
  }
};

constexpr const char kNoVdso[] =
    "the process has no vDSO (valgrind hides it): nothing to look up";

TEST_F(NoHeapTest, CountersSeeAllocationsOfTheProgramAndOfLibc) {
  HeapScope scope;
  void* block = std::malloc(16);
  Escape(block);
  std::free(block);
  int* number = new int(7);
  Escape(number);
  delete number;
  // strdup allocates inside libc: its malloc call must reach us too.
  char* copy = strdup("copied inside libc");
  Escape(copy);
  free(copy);
  scope.Stop();
  EXPECT_EQ(scope.allocations(), 3);
  EXPECT_EQ(scope.frees(), 3);
}

// The first probe creates the pipe.
void ExpectProbeAllocatesNothingFromItsFirstCall() {
  const char local = 1;
  void* page =
      mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  HeapScope first;  // Creates the pipe.
  const bool first_readable = AddressIsReadable(&local);
  EXPECT_EQ(first.Stop(), 0);

  HeapScope later;
  bool right = first_readable;
  for (int i = 0; i < 100; ++i) {
    right = right && AddressIsReadable(&local);
    right = right && !AddressIsReadable(nullptr);
    right = right && !AddressIsReadable(page);
  }
  EXPECT_EQ(later.Stop(), 0);
  EXPECT_TRUE(right);
  munmap(page, 4096);
}

TEST_F(NoHeapTest, ProbeAllocatesNothingFromItsFirstCall) {
  EXPECT_CHILD_PASSES(
      RunChecksInChild(ExpectProbeAllocatesNothingFromItsFirstCall));
}

TEST_F(NoHeapTest, ElfMemImageOverTheVdsoAllocatesNothing) {
  if (!HasVdso()) GTEST_SKIP() << kNoVdso;
  const void* base = reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR));

  HeapScope scope;
  ElfMemImage image(base);
  image.Init(base);
  int symbols = 0;
  for (const ElfMemImage::SymbolInfo& info : image) {
    symbols += info.name != nullptr ? 1 : 0;
  }
  ElfMemImage::SymbolInfo by_name{};
  const bool found =
      image.LookupSymbol("__vdso_getcpu", "LINUX_2.6", STT_FUNC, &by_name);
  const bool missing =
      !image.LookupSymbol("no_such_symbol", "LINUX_2.6", STT_FUNC, nullptr);
  ElfMemImage::SymbolInfo by_address{};
  const bool covered =
      found && image.LookupSymbolByAddress(by_name.address, &by_address);
  EXPECT_EQ(scope.Stop(), 0);

  EXPECT_TRUE(image.IsPresent());
  EXPECT_GT(symbols, 1);
  EXPECT_TRUE(found);
  EXPECT_TRUE(missing);
  EXPECT_TRUE(covered);
  EXPECT_STREQ(by_address.name, "__vdso_getcpu");
}

// Every loaded object, as a crash handler would name its frames: views,
// walks, both lookups and the bounded check.
TEST_F(NoHeapTest, DynamicSymbolsOverEveryLoadedObjectAllocateNothing) {
  struct Object {
    uintptr_t bias;
    const Elf64_Phdr* phdr;
    int phnum;
  };
  struct Objects {
    Object object[256];
    int count = 0;
  } objects;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* all = static_cast<Objects*>(data);
        if (all->count < 256) {
          all->object[all->count++] = {info->dlpi_addr, info->dlpi_phdr,
                                       info->dlpi_phnum};
        }
        return 0;
      },
      &objects);
  const ReadableRange everything{nullptr, ~size_t{0}};

  HeapScope scope;
  int present = 0;
  int named = 0;
  for (int i = 0; i < objects.count; ++i) {
    const Object& o = objects.object[i];
    const DynamicSymbols view(o.bias, o.phdr, o.phnum);
    present += view.IsPresent() ? 1 : 0;
    for (const DynamicSymbol& symbol : view) {
      if (symbol.symbol->st_shndx == SHN_UNDEF) continue;
      DynamicSymbol found{};
      named += view.LookupSymbol(symbol.name, symbol.version,
                                 ELF64_ST_TYPE(symbol.symbol->st_info), &found)
                   ? 1
                   : 0;
      (void)view.LookupSymbolByAddress(symbol.address, &found);
      break;
    }
    (void)CheckDynamicSymbols(o.bias, o.phdr, o.phnum, &everything, 1);
  }
  EXPECT_EQ(scope.Stop(), 0);
  EXPECT_EQ(present, objects.count);
  EXPECT_GT(named, 0);
}

// The check is meant for crash handlers: it allocates nothing either.
TEST_F(NoHeapTest, ImageCheckOverTheVdsoAllocatesNothing) {
  if (!HasVdso()) GTEST_SKIP() << kNoVdso;
  const auto* ehdr =
      reinterpret_cast<const Elf64_Ehdr*>(getauxval(AT_SYSINFO_EHDR));
  const auto* phdr = reinterpret_cast<const Elf64_Phdr*>(
      reinterpret_cast<const char*>(ehdr) + ehdr->e_phoff);
  // The kernel's vDSO has one PT_LOAD, first, from its base.
  ASSERT_EQ(phdr->p_type, PT_LOAD);
  const ReadableRange range{ehdr, phdr->p_memsz};

  HeapScope scope;
  const ElfImageCheck check = CheckElfMemImage(ehdr, &range, 1);
  EXPECT_EQ(scope.Stop(), 0);
  EXPECT_EQ(check.verdict, ElfImageCheck::Verdict::kPresent) << check.reason;
}

void ExpectVdsoSupportAllocatesNothingFromItsFirstCall() {
  HeapScope discovery;  // The first construction runs the discovery.
  VDSOSupport vdso;
  const void* base = VDSOSupport::Init();
  EXPECT_EQ(discovery.Stop(), 0);
  EXPECT_EQ(base, reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR)));

  HeapScope later;
  const VDSOSupport again;
  const void* previous = vdso.SetBase(base);
  const void* init_again = VDSOSupport::Init();
  EXPECT_EQ(later.Stop(), 0);
  EXPECT_EQ(previous, base);
  EXPECT_EQ(init_again, base);

  if (!HasVdso()) GTEST_SKIP() << kNoVdso;
  HeapScope lookups;
  ElfMemImage::SymbolInfo info{};
  const bool found =
      again.LookupSymbol("__vdso_getcpu", "LINUX_2.6", STT_FUNC, &info);
  ElfMemImage::SymbolInfo covering{};
  const bool covered =
      found && vdso.LookupSymbolByAddress(info.address, &covering);
  EXPECT_EQ(lookups.Stop(), 0);
  EXPECT_TRUE(found);
  EXPECT_TRUE(covered);
}

TEST_F(NoHeapTest, VdsoSupportAllocatesNothingFromItsFirstCall) {
  EXPECT_CHILD_PASSES(
      RunChecksInChild(ExpectVdsoSupportAllocatesNothingFromItsFirstCall));
}

void ExpectCpuQueryAllocatesNothingBoundOrThroughTheSystemCall() {
  HeapScope first;  // Through InitAndGetCPU, which binds the routine.
  const int first_cpu = GetCPU();
  EXPECT_EQ(first.Stop(), 0);
  EXPECT_GE(first_cpu, 0);
  EXPECT_NE(VDSOSupport::getcpu_fn_.load(), &VDSOSupport::InitAndGetCPU);

  HeapScope bound;
  int lowest = first_cpu;
  for (int i = 0; i < 100; ++i) lowest = std::min(lowest, GetCPU());
  unsigned direct = ~0u;
  const long direct_result =
      VDSOSupport::GetCPUViaSyscall(&direct, nullptr, nullptr);
  EXPECT_EQ(bound.Stop(), 0);
  EXPECT_GE(lowest, 0);
  EXPECT_EQ(direct_result, 0);
  EXPECT_NE(direct, ~0u);

  // Without a vDSO, the query is re-bound to the system call.
  VDSOSupport vdso;
  HeapScope via_syscall;
  const void* previous = vdso.SetBase(nullptr);
  const int rebound_cpu = GetCPU();
  const int syscall_cpu = GetCPU();
  EXPECT_EQ(via_syscall.Stop(), 0);
  EXPECT_EQ(previous,
            reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR)));
  EXPECT_GE(rebound_cpu, 0);
  EXPECT_GE(syscall_cpu, 0);
  EXPECT_EQ(VDSOSupport::getcpu_fn_.load(), &VDSOSupport::GetCPUViaSyscall);
}

TEST_F(NoHeapTest, CpuQueryAllocatesNothingBoundOrThroughTheSystemCall) {
  EXPECT_CHILD_PASSES(RunChecksInChild(
      ExpectCpuQueryAllocatesNothingBoundOrThroughTheSystemCall));
}

// A profiler names every sample in its handler: the snapshot and the
// answers (the C library, the program, an address of no object) take
// nothing from the heap. (Reading symbol files and demangling, the C++
// runtime's, would.)
TEST_F(NoHeapTest, LoadedObjectsAllocateNothing) {
  static LoadedObjects objects;
  SymbolizedAddress where{};
  RefreshOptions options;
  options.symbol_tables = false;
  options.demangle = false;
  HeapScope scope;
  const int seen = objects.Refresh(options);
  const bool libc =
      objects.Symbolize(reinterpret_cast<const void*>(&std::abort), &where);
  const bool program =
      objects.Symbolize(reinterpret_cast<const void*>(&HasVdso), &where);
  const bool nowhere = objects.Symbolize(nullptr, &where);
  EXPECT_EQ(scope.Stop(), 0);
  EXPECT_GT(seen, 0);
  EXPECT_TRUE(libc);
  EXPECT_TRUE(program);
  EXPECT_FALSE(nowhere);
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
