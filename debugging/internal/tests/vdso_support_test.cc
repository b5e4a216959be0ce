// The test process itself never touches the process-wide base and routine:
// every case that does runs in a child of its own, which so starts from
// nothing determined however the binary is run.
#include "debugging/internal/vdso_support.h"

#include <dlfcn.h>
#include <elf.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <sched.h>
#include <sys/auxv.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "debugging/internal/elf_mem_image.h"
#include "testing/elf_image_builder.h"
#include "testing/in_child.h"
#include "testing/libelf_oracle.h"
#include "testing/vdso_getcpu_image.h"
#include "testing/vdso_test_util.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using testing_support::AllowedCpus;
using testing_support::BoundGetcpu;
using testing_support::ExpectGetCPUFollowsPinning;
using testing_support::FindVdsoMapping;
using testing_support::GetcpuImage;
using testing_support::GetcpuImageBuilder;
using testing_support::Mapping;

// getauxval returns 0 for an entry the kernel did not supply, so a process without a vDSO gets
// null here. Tests that do not skip in that case rely on null being the expected base as well.
const void* KernelVdsoBase() {
  return reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR));
}

// A macro, because GTEST_SKIP returns from the function it stands in: inside a helper function it
// would end the helper and let the test body run on. The do/while makes it a single statement.
#define SKIP_WITHOUT_VDSO()                                          \
  do {                                                               \
    if (KernelVdsoBase() == nullptr) {                               \
      GTEST_SKIP() << "the process has no vDSO (AT_SYSINFO_EHDR is " \
                      "absent, as under valgrind)";                  \
    }                                                                \
  } while (false)

// libelf's reading of a private copy of the [vdso] mapping: the run-time
// address of `name` defined at `version` as a function, or 0.
class LibelfVdso {
 public:
  // Copies the whole mapping and keeps its run-time start apart, since addresses inside the copy
  // say nothing about where the vDSO's functions run.
  explicit LibelfVdso(const Mapping& mapping)
      : bytes_(reinterpret_cast<const char*>(mapping.start),
               reinterpret_cast<const char*>(mapping.end)),
        base_(mapping.start) {
    // libelf refuses to work until the caller has declared the ELF version it was built for, so
    // this must come before elf_memory.
    elf_version(EV_CURRENT);
    elf_ = elf_memory(bytes_.data(), bytes_.size());
  }
  // elf_memory reads the caller's buffer in place. The destructor body runs before the members are
  // destroyed, so the handle is closed while bytes_ still exists.
  ~LibelfVdso() { elf_end(elf_); }
  // A copy would hold the same Elf handle, which both destructors would then end.
  LibelfVdso(const LibelfVdso&) = delete;
  LibelfVdso& operator=(const LibelfVdso&) = delete;

  // Requires type, name and version to match together, so that a data symbol or another version of
  // the same name is not taken for the function. Callers check for 0 before they compare, or a
  // missing symbol would pass as an address.
  uintptr_t FunctionAddress(const char* name, const char* version) {
    for (const elf_testing::LibelfSymbol& symbol :
         elf_testing::ReadDynamicSymbols(elf_)) {
      if (GELF_ST_TYPE(symbol.sym.st_info) == STT_FUNC && symbol.name == name &&
          symbol.version == version) {
        // st_value is a link-time address. Taking off the first load address leaves an offset into
        // the image, which is added to the run-time start: value 0xa00 with a first load address
        // of 0 and a base of 0x7fff1000 gives 0x7fff1a00.
        return base_ + symbol.sym.st_value -
               elf_testing::FirstLoadAddress(elf_);
      }
    }
    return 0;
  }

 private:
  std::vector<char> bytes_;
  uintptr_t base_;
  Elf* elf_;
};

TEST_IN_CHILD(VDSOSupportKernelTest, NothingIsDeterminedBeforeTheFirstUse) {
  // The marker for "not determined" has to differ from null, because null is itself a determined
  // answer: no vDSO.
  EXPECT_EQ(VDSOSupport::vdso_base_.load(), ElfMemImage::kInvalidBase);
  EXPECT_EQ(BoundGetcpu(), &VDSOSupport::InitAndGetCPU);
}

TEST_IN_CHILD(VDSOSupportKernelTest, FirstGetCPUBindsTheVdsoGetcpu) {
  SKIP_WITHOUT_VDSO();
  Mapping vdso_mapping;
  ASSERT_TRUE(FindVdsoMapping(&vdso_mapping));
  ASSERT_EQ(vdso_mapping.start, reinterpret_cast<uintptr_t>(KernelVdsoBase()));
  LibelfVdso oracle(vdso_mapping);
  // The expected address comes from libelf and the mapping alone, so an error in the ELF reader
  // under test cannot also shift the value it is compared with.
  const uintptr_t expected =
      oracle.FunctionAddress("__vdso_getcpu", "LINUX_2.6");
  ASSERT_NE(expected, 0u) << "this kernel's vDSO has no __vdso_getcpu";

  // This call has to come before BoundGetcpu() is read: the first query runs the discovery and
  // replaces the initial routine.
  const int cpu = GetCPU();
  EXPECT_GE(cpu, 0);
  const auto bound = reinterpret_cast<uintptr_t>(BoundGetcpu());
  EXPECT_TRUE(vdso_mapping.Contains(reinterpret_cast<const void*>(bound)));
  EXPECT_EQ(bound, expected);
  EXPECT_EQ(VDSOSupport::vdso_base_.load(), KernelVdsoBase());
}

TEST_IN_CHILD(VDSOSupportKernelTest, LookupsForwardToTheVdsoImage) {
  SKIP_WITHOUT_VDSO();
  Mapping vdso_mapping;
  ASSERT_TRUE(FindVdsoMapping(&vdso_mapping));
  LibelfVdso oracle(vdso_mapping);
  const uintptr_t expected =
      oracle.FunctionAddress("__vdso_getcpu", "LINUX_2.6");
  ASSERT_NE(expected, 0u);

  // Building the object runs the discovery if none has happened yet, so no GetCPU() call is needed
  // before the lookups.
  const VDSOSupport vdso;
  ElfMemImage::SymbolInfo info{};
  ASSERT_TRUE(vdso.LookupSymbol("__vdso_getcpu", "LINUX_2.6", STT_FUNC, &info));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(info.address), expected);
  // Same name and version but the wrong type must miss. The null last argument asks for the yes or
  // no answer alone.
  EXPECT_FALSE(
      vdso.LookupSymbol("__vdso_getcpu", "LINUX_2.6", STT_OBJECT, nullptr));

  // The reverse lookup starts from the address just found and must come back to the same symbol
  // version.
  ElfMemImage::SymbolInfo by_address{};
  ASSERT_TRUE(vdso.LookupSymbolByAddress(info.address, &by_address));
  EXPECT_EQ(by_address.address, info.address);
  EXPECT_STREQ(by_address.version, "LINUX_2.6");
}

TEST_IN_CHILD(VDSOSupportKernelTest, GetCPUFollowsThePinnedCpuThroughTheVdso) {
  SKIP_WITHOUT_VDSO();
  ExpectGetCPUFollowsPinning();
  // Following the pinned CPU does not prove the vDSO was used, as the system call would follow it
  // too. These two checks rule out the fallback and a routine that was never bound.
  EXPECT_NE(BoundGetcpu(), &VDSOSupport::GetCPUViaSyscall);
  EXPECT_NE(BoundGetcpu(), &VDSOSupport::InitAndGetCPU);
}

TEST_IN_CHILD(VDSOSupportKernelTest, SetBaseNullFallsBackToTheSystemCall) {
  VDSOSupport vdso;
  // SetBase returns the base it replaces, here the one the constructor discovered. Without a vDSO
  // both sides are null, so this test needs no skip.
  EXPECT_EQ(vdso.SetBase(nullptr), KernelVdsoBase());
  // Setting a base also puts the initialiser back as the routine, so the next query binds afresh
  // from the new base.
  EXPECT_EQ(BoundGetcpu(), &VDSOSupport::InitAndGetCPU);
  EXPECT_FALSE(
      vdso.LookupSymbol("__vdso_getcpu", "LINUX_2.6", STT_FUNC, nullptr));

  ExpectGetCPUFollowsPinning();
  EXPECT_EQ(BoundGetcpu(), &VDSOSupport::GetCPUViaSyscall);
  // Null counts as determined: Init() must keep it and not go back to the kernel's base, which
  // would undo the caller's choice.
  EXPECT_EQ(VDSOSupport::Init(), nullptr);
  EXPECT_EQ(vdso.SetBase(nullptr), nullptr);
}

TEST_IN_CHILD(VDSOSupportKernelTest, SetBaseBackToTheVdsoRebindsIt) {
  SKIP_WITHOUT_VDSO();
  VDSOSupport vdso;
  vdso.SetBase(nullptr);
  // Binds the system call first, so that what follows shows a bound fallback being replaced and
  // not merely a first binding.
  EXPECT_GE(GetCPU(), 0);
  EXPECT_EQ(vdso.SetBase(KernelVdsoBase()), nullptr);
  EXPECT_EQ(BoundGetcpu(), &VDSOSupport::InitAndGetCPU);
  ExpectGetCPUFollowsPinning();
  Mapping vdso_mapping;
  ASSERT_TRUE(FindVdsoMapping(&vdso_mapping));
  EXPECT_TRUE(
      vdso_mapping.Contains(reinterpret_cast<const void*>(BoundGetcpu())));
}

// Callers inline GetCPU(), yet the shared object must still define it for
// callers that take its address or bind to it by name.
TEST_IN_CHILD(VDSOSupportKernelTest, SharedObjectExportsGetCPU) {
#ifdef ZARNET_STATIC
  GTEST_SKIP() << "static build: there is no shared object to look into";
#endif
  // RTLD_NOLOAD yields a handle only if the library is already loaded, so the symbol comes from
  // the copy this process runs with. It still takes a reference, which dlclose gives back at the
  // end.
  void* const library =
      dlopen("libdebugging_internal.so.1", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << dlerror();
  // dlsym knows nothing of C++ names, so the mangled form of zarnet::debugging_internal::GetCPU()
  // is spelled out; a change of namespace or parameters must be carried over here.
  void* const symbol =
      dlsym(library, "_ZN6zarnet18debugging_internal6GetCPUEv");
  ASSERT_NE(symbol, nullptr) << dlerror();
  const auto exported = reinterpret_cast<int (*)()>(symbol);
  const std::vector<int> allowed = AllowedCpus();
  // The thread is not pinned and may move at any time, so the test can ask for no more than
  // membership in the allowed set.
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), exported()),
            allowed.end());
  // The call through the looked-up pointer must have moved the same routine pointer that the test
  // reads, not a second copy of it.
  EXPECT_NE(BoundGetcpu(), &VDSOSupport::InitAndGetCPU);
  dlclose(library);
}

// The object is made in the statement, so that the discovery it runs stays
// in the dying child.
TEST(VDSOSupportDeathTest, SetBaseRefusesTheInvalidBase) {
  EXPECT_DEATH(VDSOSupport().SetBase(ElfMemImage::kInvalidBase),
               "Check base != debugging_internal::ElfMemImage::kInvalidBase "
               "failed: internal error");
}

TEST_IN_CHILD(VDSOSupportConcurrencyTest, ManyFirstQueriesAtOnceGetValidCpus) {
  constexpr int kThreads = 16;
  const std::vector<int> allowed = AllowedCpus();
  // A countdown used as a starting gate: a thread takes itself off and waits for zero, so the
  // first queries overlap as closely as possible and race to run the discovery.
  std::atomic<int> waiting{kThreads};
  // -2 is no CPU number, so a slot that was not written fails the membership check below.
  std::vector<int> results(kThreads, -2);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it while threads start. The slots
    // are distinct vector elements, so writing them needs no lock, and join() makes them visible
    // to the main thread.
    threads.emplace_back([&waiting, &results, i] {
      waiting.fetch_sub(1);
      // Yielding: valgrind runs one thread at a time, and a bare spin
      // would hold the others off for its whole time slice.
      while (waiting.load() > 0) std::this_thread::yield();
      results[static_cast<size_t>(i)] = GetCPU();
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (const int cpu : results) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), cpu), allowed.end())
        << "cpu " << cpu;
  }
  EXPECT_NE(BoundGetcpu(), &VDSOSupport::InitAndGetCPU);
  EXPECT_EQ(VDSOSupport::vdso_base_.load(), KernelVdsoBase());
}

// A stand-in for the vDSO's getcpu: records its arguments and answers with
// the chosen result and CPU.
struct GetcpuCall {
  int calls = 0;
  unsigned* cpu = nullptr;
  void* node = nullptr;
  void* cache = nullptr;
};
// Globals, because getcpu's signature has no room for a context pointer. They are neither atomic
// nor reset by the routine, so a test assigns a fresh GetcpuCall before it counts.
GetcpuCall recorded_call;
long getcpu_result = 0;
unsigned getcpu_cpu = 0;

long RecordingGetcpu(unsigned* cpu, void* node, void* cache) {
  recorded_call.calls++;
  recorded_call.cpu = cpu;
  recorded_call.node = node;
  recorded_call.cache = cache;
  // The CPU is stored even when the result reports a failure, so a caller that returned the CPU
  // without looking at the result would be caught.
  if (cpu != nullptr) *cpu = getcpu_cpu;
  return getcpu_result;
}

// Goes through uintptr_t because C++ does not guarantee a direct cast from a function pointer to
// an object pointer.
const void* RecordingGetcpuAddress() {
  return reinterpret_cast<const void*>(
      reinterpret_cast<uintptr_t>(&RecordingGetcpu));
}

TEST_IN_CHILD(VDSOSupportImageTest,
              GetCPUCallsTheImagesGetcpuAndNarrowsItsResult) {
  const elf_testing::ElfImage image =
      GetcpuImage("LINUX_2.6", STT_FUNC, RecordingGetcpuAddress());
  struct Case {
    long result;
    int expected;
  };
  // The result is narrowed to int before it is tested for success. 0x100000007 narrows to 7, which
  // is not zero, so 7 is returned and CPU 5 is ignored; 0x100000000 narrows to 0 and yields CPU 5.
  const Case cases[] = {
      {0, 5},
      {0x100000000L, 5},  // Low 32 bits zero: success.
      {-7, -7},
      {-1, -1},
      {0x100000007L, 7},  // The narrowed value, not the CPU.
  };
  VDSOSupport vdso;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    // Setting the base again in each round restores the initialiser, so all cases go through the
    // first-call path and not just the first one.
    vdso.SetBase(image.base());
    recorded_call = GetcpuCall();
    getcpu_result = c.result;
    getcpu_cpu = 5;

    EXPECT_EQ(GetCPU(), c.expected);
    EXPECT_EQ(BoundGetcpu(), &RecordingGetcpu);
    // One call exactly: binding the routine must not itself query the CPU.
    EXPECT_EQ(recorded_call.calls, 1);
    EXPECT_NE(recorded_call.cpu, nullptr);
    EXPECT_EQ(recorded_call.node, nullptr);
    EXPECT_EQ(recorded_call.cache, nullptr);
  }
}

TEST_IN_CHILD(VDSOSupportImageTest,
              InitAndGetCPUPassesItsArgumentsAndResultOn) {
  const elf_testing::ElfImage image =
      GetcpuImage("LINUX_2.6", STT_FUNC, RecordingGetcpuAddress());
  VDSOSupport vdso;
  vdso.SetBase(image.base());
  recorded_call = GetcpuCall();
  getcpu_result = 0x100000000L;
  getcpu_cpu = 3;
  unsigned cpu = 0;
  int node = 0;
  int cache = 0;

  // Unlike GetCPU(), this keeps the full long: 0x100000000 comes back whole and is not narrowed to
  // 0.
  EXPECT_EQ(VDSOSupport::InitAndGetCPU(&cpu, &node, &cache), 0x100000000L);
  EXPECT_EQ(cpu, 3u);
  EXPECT_EQ(recorded_call.cpu, &cpu);
  EXPECT_EQ(recorded_call.node, &node);
  EXPECT_EQ(recorded_call.cache, &cache);
}

// Init() over images that view as absent keeps their base and binds the
// system call, also where the image defines a getcpu of the right version.
TEST_IN_CHILD(VDSOSupportImageTest, ImageThatViewsAsAbsentKeepsItsBase) {
  // 64 bytes is the size of an Elf64_Ehdr, so reading a whole header through this pointer stays
  // inside the array.
  static const char kNotAnImage[64] = "not an ELF image";
  const elf_testing::ElfImage image =
      GetcpuImageBuilder("LINUX_2.6", STT_FUNC, RecordingGetcpuAddress())
          .UseGnuHashOnly()
          .Build();
  const struct {
    const char* what;
    const void* base;
  } kImages[] = {{"not ELF", kNotAnImage}, {"GNU hash only", image.base()}};
  VDSOSupport vdso;
  for (const auto& c : kImages) {
    SCOPED_TRACE(c.what);
    // Checks the premise first: if the image viewed as present, the expectations below would be
    // testing something else.
    ASSERT_FALSE(ElfMemImage(c.base).IsPresent());
    vdso.SetBase(c.base);
    recorded_call = GetcpuCall();
    EXPECT_EQ(VDSOSupport::Init(), c.base);
    EXPECT_EQ(BoundGetcpu(), &VDSOSupport::GetCPUViaSyscall);
    ExpectGetCPUFollowsPinning();
    // The GNU-hash image does name RecordingGetcpu, so a count of zero shows that its definition
    // was not used.
    EXPECT_EQ(recorded_call.calls, 0);
    EXPECT_EQ(VDSOSupport::vdso_base_.load(), c.base);
  }
}

TEST_IN_CHILD(VDSOSupportImageTest, OtherVersionOrTypeLeavesTheSystemCall) {
  struct Case {
    const char* version;
    unsigned char type;
  };
  // Near misses that differ from the wanted symbol in version or in type. "LINUX_2.6.1" begins
  // with the wanted version, so a prefix comparison would wrongly accept it.
  const Case cases[] = {
      {"LINUX_2.5", STT_FUNC},   {"LINUX_2.6.1", STT_FUNC}, {"", STT_FUNC},
      {"LINUX_2.6", STT_OBJECT}, {"LINUX_2.6", STT_NOTYPE},
  };
  VDSOSupport vdso;
  for (const Case& c : cases) {
    // int{} makes the type print as a number; an unsigned char would be streamed as a character.
    SCOPED_TRACE(testing::Message() << c.version << " type " << int{c.type});
    const elf_testing::ElfImage image =
        GetcpuImage(c.version, c.type, RecordingGetcpuAddress());
    vdso.SetBase(image.base());
    recorded_call = GetcpuCall();

    ExpectGetCPUFollowsPinning();
    EXPECT_EQ(BoundGetcpu(), &VDSOSupport::GetCPUViaSyscall);
    EXPECT_EQ(recorded_call.calls, 0);
  }
}

TEST_IN_CHILD(VDSOSupportImageTest, LaterObjectsViewTheBaseGivenToSetBase) {
  const elf_testing::ElfImage image =
      GetcpuImage("LINUX_2.6", STT_FUNC, RecordingGetcpuAddress());
  VDSOSupport first;
  first.SetBase(image.base());

  // The constructor must adopt the base already set. Had it discovered again, the base would be
  // the kernel's and the lookups below would miss the recording routine.
  const VDSOSupport later;
  EXPECT_EQ(BoundGetcpu(), &VDSOSupport::InitAndGetCPU)
      << "building an object ran the discovery again";
  EXPECT_EQ(VDSOSupport::vdso_base_.load(), image.base());
  ElfMemImage::SymbolInfo info{};
  ASSERT_TRUE(
      later.LookupSymbol("__vdso_getcpu", "LINUX_2.6", STT_FUNC, &info));
  EXPECT_EQ(info.address, RecordingGetcpuAddress());
  ElfMemImage::SymbolInfo by_address{};
  ASSERT_TRUE(
      later.LookupSymbolByAddress(RecordingGetcpuAddress(), &by_address));
  EXPECT_STREQ(by_address.name, "__vdso_getcpu");
}

TEST(VDSOSupportDeathTest, InitAndGetCPUNeverCallsItself) {
  // An image that names the initialiser itself as its getcpu: Init() then
  // leaves getcpu_fn_ where it was, and the check must stop the recursion.
  // The base is set in the statement, so that this process never holds it.
  const elf_testing::ElfImage image = GetcpuImage(
      "LINUX_2.6", STT_FUNC,
      reinterpret_cast<const void*>(
          reinterpret_cast<uintptr_t>(&VDSOSupport::InitAndGetCPU)));
  // SetBase restores the initialiser and GetCPU() calls it; Init() then binds the image's getcpu,
  // which is the initialiser again. The pattern is a regular expression, hence the escaped
  // parentheses.
  EXPECT_DEATH(
      {
        VDSOSupport().SetBase(image.base());
        GetCPU();
      },
      "Check fn != &InitAndGetCPU failed: Init\\(\\) did not set "
      "getcpu_fn_");
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
