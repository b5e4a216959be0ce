#include "debugging/internal/vdso_support.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "debugging/internal/elf_mem_image.h"
#include "raw_logging/raw_logging.h"

// Where the compiler can prove it, the process-wide words are initialised by
// the loader alone; the pointers they hold are plain relocations.
#if defined(__cpp_constinit) && __cpp_constinit >= 201907L
#define ZARNET_VDSO_CONSTINIT constinit
#else
#define ZARNET_VDSO_CONSTINIT
#endif

namespace zarnet {
namespace debugging_internal {

ZARNET_VDSO_CONSTINIT std::atomic<const void*> VDSOSupport::vdso_base_{
    ElfMemImage::kInvalidBase};
ZARNET_VDSO_CONSTINIT std::atomic<VDSOSupport::GetCpuFn>
    VDSOSupport::getcpu_fn_{&VDSOSupport::InitAndGetCPU};

namespace {

// Callers inline GetCPU() from the header; this reference makes the shared
// object carry (and export) its out-of-line copy as well.
__attribute__((used)) int (*const get_cpu_out_of_line)() = &GetCPU;

const void* LoadBase() {
  return VDSOSupport::vdso_base_.load(std::memory_order_acquire);
}

void StoreBase(const void* base) {
  VDSOSupport::vdso_base_.store(base, std::memory_order_release);
}

bool BaseUndetermined() { return LoadBase() == ElfMemImage::kInvalidBase; }

// getauxval reports a missing entry only through errno; a 0 it returns with
// errno untouched is the kernel saying there is no vDSO.
void DiscoverBaseFromAuxval() {
  errno = 0;
  const unsigned long base = getauxval(AT_SYSINFO_EHDR);
  if (errno == 0) StoreBase(reinterpret_cast<const void*>(base));
}

// Scans the auxiliary vector as the kernel exports it. Returns false when
// the file cannot be opened. O_CLOEXEC: an exec racing us in another thread
// must not inherit a view of this address space.
bool DiscoverBaseFromAuxvFile() {
  const int fd = open("/proc/self/auxv", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf64_auxv_t record;
  while (read(fd, &record, sizeof(record)) == sizeof(record)) {
    if (record.a_type == AT_SYSINFO_EHDR) {
      StoreBase(reinterpret_cast<const void*>(record.a_un.a_val));
      break;
    }
  }
  close(fd);
  return true;
}

// The vDSO's getcpu when the current base offers it, else the system call.
VDSOSupport::GetCpuFn ChooseGetCpuFn() {
  if (LoadBase() == nullptr) return &VDSOSupport::GetCPUViaSyscall;
  const VDSOSupport vdso;
  ElfMemImage::SymbolInfo info;
  if (!vdso.LookupSymbol("__vdso_getcpu", "LINUX_2.6", STT_FUNC, &info)) {
    return &VDSOSupport::GetCPUViaSyscall;
  }
  return reinterpret_cast<VDSOSupport::GetCpuFn>(
      reinterpret_cast<uintptr_t>(info.address));
}

}  // namespace

VDSOSupport::VDSOSupport() : image_(BaseUndetermined() ? Init() : LoadBase()) {}

const void* VDSOSupport::Init() {
  if (BaseUndetermined()) DiscoverBaseFromAuxval();
  if (BaseUndetermined()) {
    if (!DiscoverBaseFromAuxvFile()) {
      StoreBase(nullptr);
      getcpu_fn_.store(&GetCPUViaSyscall, std::memory_order_release);
      return nullptr;
    }
    if (BaseUndetermined()) StoreBase(nullptr);
  }
  // One store of the final choice: a racing GetCPU() sees either the
  // initialiser or a routine that answers.
  getcpu_fn_.store(ChooseGetCpuFn(), std::memory_order_release);
  return LoadBase();
}

const void* VDSOSupport::SetBase(const void* base) {
  ZARNET_RAW_CHECK(base != debugging_internal::ElfMemImage::kInvalidBase,
                   "internal error");
  const void* const old_base = LoadBase();
  StoreBase(base);
  image_.Init(base);
  getcpu_fn_.store(&InitAndGetCPU, std::memory_order_release);
  return old_base;
}

bool VDSOSupport::LookupSymbol(const char* name, const char* version,
                               int symbol_type,
                               ElfMemImage::SymbolInfo* info_out) const {
  return image_.LookupSymbol(name, version, symbol_type, info_out);
}

bool VDSOSupport::LookupSymbolByAddress(
    const void* address, ElfMemImage::SymbolInfo* info_out) const {
  return image_.LookupSymbolByAddress(address, info_out);
}

long VDSOSupport::GetCPUViaSyscall(unsigned* cpu, void* /*node*/,
                                   void* /*cache*/) {
  return syscall(SYS_getcpu, cpu, nullptr, nullptr);
}

long VDSOSupport::InitAndGetCPU(unsigned* cpu, void* node, void* cache) {
  Init();
  const GetCpuFn fn = getcpu_fn_.load(std::memory_order_acquire);
  ZARNET_RAW_CHECK(fn != &InitAndGetCPU, "Init() did not set getcpu_fn_");
  return fn(cpu, node, cache);
}

}  // namespace debugging_internal
}  // namespace zarnet
