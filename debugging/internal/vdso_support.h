// The process's vDSO and the current-CPU query.
//
// VDSOSupport finds the vDSO that the kernel maps into every process (once,
// through the auxiliary vector), views it as an ElfMemImage and looks up
// symbols in it. Before viewing it, the discovery checks the image with
// CheckElfMemImage, reading through process_vm_readv (or, where a filter
// refuses that call, within the [vdso] line of /proc/self/maps): whatever
// is mapped at the base, it never faults, and an image that is not sound
// means no vDSO. GetCPU() returns the calling thread's CPU through the vDSO's
// getcpu routine, bound lazily through a process-wide function pointer, or
// through the getcpu system call when there is no such routine.
//
// Thread safety: lookups, Init() and GetCPU() may run from any thread at
// once. SetBase() must not overlap any CPU query, Init() or other SetBase();
// an image given to it stays mapped until a later SetBase() replaced it and
// no VDSOSupport views it any more. No heap memory, no locks.
#ifndef ZARNET_DEBUGGING_INTERNAL_VDSO_SUPPORT_H_
#define ZARNET_DEBUGGING_INTERNAL_VDSO_SUPPORT_H_

#include <atomic>

#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/export.h"

namespace zarnet {
namespace debugging_internal {

class ZARNET_DEBUGGING_EXPORT VDSOSupport {
 public:
  // A CPU-query routine with the calling shape of the vDSO's getcpu and the
  // getcpu system call: stores the CPU through `cpu`, returns 0 on success.
  using GetCpuFn = long (*)(unsigned* cpu, void* node, void* cache);

  // Views the vDSO, running the discovery first if the base is undetermined
  // (it then also binds getcpu_fn_). Allocates nothing; builds its view on
  // the caller's stack when used as a local.
  VDSOSupport();

  // Determines the base if needed, binds getcpu_fn_, and returns the base
  // (null when the process has no vDSO). May set errno.
  static const void* Init();

  // Makes the library use the image at `base` (null for none) in place of
  // the kernel's vDSO and re-arms the CPU query over it; returns the previous
  // base. `base` must not be ElfMemImage::kInvalidBase (fatal).
  const void* SetBase(const void* base);

  // ElfMemImage::LookupSymbol and LookupSymbolByAddress over the viewed image:
  // the same results and guarantees (linear scan, async-signal-safe; callable
  // from many threads at once while no SetBase() runs on this object).
  bool LookupSymbol(const char* name, const char* version, int symbol_type,
                    ElfMemImage::SymbolInfo* info_out) const;
  bool LookupSymbolByAddress(const void* address,
                             ElfMemImage::SymbolInfo* info_out) const;

  // The getcpu system call; the last two arguments are ignored. Returns 0,
  // or -1 with errno set.
  static long GetCPUViaSyscall(unsigned* cpu, void* /*node*/, void* /*cache*/);
  // The initial routine: runs Init() and calls the routine it bound, passing
  // its result on unchanged. Fatal if Init() left getcpu_fn_ unbound.
  static long InitAndGetCPU(unsigned* cpu, void* node, void* cache);

  // Process-wide state, constant-initialised: nothing runs at load time.
  // vdso_base_ is ElfMemImage::kInvalidBase until discovery (then the base,
  // or null for none); getcpu_fn_ starts at InitAndGetCPU. Each is read and
  // written whole, atomically, without a lock.
  static std::atomic<const void*> vdso_base_;
  static std::atomic<GetCpuFn> getcpu_fn_;

 private:
  ElfMemImage image_;
};

// The number of the CPU the calling thread runs on, or the routine's failure
// result (-1 from a failed system call). Async-signal-safe.
//
// Defined inline so that a bound query costs the caller one load of
// getcpu_fn_ and one indirect call into the vDSO, with no PLT hop and no call
// frame of the library's own; the shared object exports the same function.
ZARNET_DEBUGGING_EXPORT inline int GetCPU() {
  unsigned cpu = 0;
  const int result = static_cast<int>(VDSOSupport::getcpu_fn_.load(
      std::memory_order_acquire)(&cpu, nullptr, nullptr));
  return result == 0 ? static_cast<int>(cpu) : result;
}

}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_VDSO_SUPPORT_H_
