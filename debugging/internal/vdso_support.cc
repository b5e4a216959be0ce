#include "debugging/internal/vdso_support.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/errno_saver.h"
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
// errno untouched is the kernel saying there is no vDSO. Sets `*base` and
// returns true when the vector answered.
bool BaseFromAuxval(const void** base) {
  errno = 0;
  const unsigned long value = getauxval(AT_SYSINFO_EHDR);
  if (errno != 0) return false;
  *base = reinterpret_cast<const void*>(value);
  return true;
}

// Scans the auxiliary vector as the kernel exports it. Returns false when
// the file cannot be opened; `*base` is null when it has no entry. O_CLOEXEC:
// an exec racing us in another thread must not inherit a view of this
// address space.
bool BaseFromAuxvFile(const void** base) {
  const int fd = open("/proc/self/auxv", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  *base = nullptr;
  Elf64_auxv_t record;
  while (read(fd, &record, sizeof(record)) == sizeof(record)) {
    if (record.a_type == AT_SYSINFO_EHDR) {
      *base = reinterpret_cast<const void*>(record.a_un.a_val);
      break;
    }
  }
  close(fd);
  return true;
}

// Copies `size` bytes at `address` of this process into `out` through the
// kernel, which fails with EFAULT where a read of ours would fault. No
// descriptor and no state: the copy is all. It can only err on the safe
// side: memory that the kernel cannot pin (a device mapping) reads as
// unreadable, as does everything under a filter that refuses the call.
bool CopyOut(uintptr_t address, void* out, size_t size) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) ==
         static_cast<ssize_t>(size);
}

// True when every page of [address, address + size) can be read: one byte
// of each is enough, readability being a property of whole pages.
bool RangeReadable(uintptr_t address, uint64_t size) {
  if (size == 0) return true;
  const uintptr_t last = address + size - 1;
  if (last < address) return false;  // Wraps around the address space.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  char byte = 0;
  for (uintptr_t at = address;; at = (at | (page - 1)) + 1) {
    if (!CopyOut(at, &byte, 1)) return false;
    if ((at | (page - 1)) >= last) return true;
  }
}

// The auxiliary vector names a base; it need not still hold an image (a
// checkpoint/restore tool or a sandbox may have unmapped or moved [vdso]),
// and the view reads the ELF header and the program headers before it can
// tell. Both are made sure of first, so that the view cannot fault there.
bool HeadersReadable(const void* base) {
  const auto address = reinterpret_cast<uintptr_t>(base);
  Elf64_Ehdr ehdr;
  if (!CopyOut(address, &ehdr, sizeof(ehdr))) return false;
  // Not an image: the view reads no further than the identification bytes.
  if (std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0) return true;
  if (ehdr.e_phnum == 0) return true;
  const uint64_t table_size =
      static_cast<uint64_t>(ehdr.e_phnum - 1) * ehdr.e_phentsize +
      sizeof(Elf64_Phdr);
  const uintptr_t table = address + ehdr.e_phoff;
  return table >= address && RangeReadable(table, table_size);
}

// The base that the auxiliary vector names, or null for "no vDSO" (also
// where its headers cannot be read).
const void* DiscoverBase() {
  const void* base = nullptr;
  if (!BaseFromAuxval(&base) && !BaseFromAuxvFile(&base)) return nullptr;
  if (base != nullptr && !HeadersReadable(base)) return nullptr;
  return base;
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
  if (BaseUndetermined()) StoreBase(DiscoverBase());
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
  {
    // GetCPU() is async-signal-safe: the discovery must not leave its errno
    // in the code a signal handler interrupted. Only the routine's own
    // failure speaks through errno.
    const ErrnoSaver errno_saver;
    Init();
  }
  const GetCpuFn fn = getcpu_fn_.load(std::memory_order_acquire);
  ZARNET_RAW_CHECK(fn != &InitAndGetCPU, "Init() did not set getcpu_fn_");
  return fn(cpu, node, cache);
}

}  // namespace debugging_internal
}  // namespace zarnet
