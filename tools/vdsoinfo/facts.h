// What the tool shows about one image, gathered once and printed as text or
// as JSON: the image (the live vDSO or a file laid out in memory), the symbol
// at an offset, and for the vDSO the routine behind GetCPU() and the
// readability of a few telling addresses. The symbols themselves are not
// copied: the printers walk the view, so a large table costs no memory.
#ifndef ZARNET_TOOLS_VDSOINFO_FACTS_H_
#define ZARNET_TOOLS_VDSOINFO_FACTS_H_

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "debugging/internal/elf_mem_image.h"

namespace zarnet {
namespace vdsoinfo {

using SymbolInfo = debugging_internal::ElfMemImage::SymbolInfo;

// A symbol with its index in the table.
struct SymbolRow {
  long index = 0;
  SymbolInfo info{};
};

struct ImageFacts {
  const char* path = nullptr;  // FILE, or null for the vDSO.
  // Set when the view finds the image present; it outlives the report.
  const debugging_internal::ElfMemImage* view = nullptr;
  std::string absent_reason;
  uint64_t base = 0;         // Where the image lies in this process, or 0.
  Elf64_Addr link_base = 0;  // The first PT_LOAD's p_vaddr.
};

enum class Coverage { kGlobal, kNonGlobal, kNone };

struct LookupFacts {
  uint64_t offset = 0;   // ADDRESS: from the image's base (its link base).
  uint64_t address = 0;  // Where that lies in this process.
  Coverage coverage = Coverage::kNone;
  SymbolRow symbol;  // Unless kNone.
};

enum class Routine { kVdso, kSyscall, kOther };

struct CpuFacts {
  Routine routine = Routine::kOther;
  uint64_t address = 0;
  SymbolRow symbol;  // When the routine is kVdso.
  int cpu = -1;
  int sched_cpu = -1;
};

struct Probe {
  const char* what;
  uint64_t address;
  bool readable;
};

struct Report {
  ImageFacts image;
  std::optional<LookupFacts> lookup;  // With ADDRESS and a present image.
  std::optional<CpuFacts> cpu;        // The vDSO only.
  std::optional<std::vector<Probe>> probes;  // The vDSO only.
};

uint64_t AddressOf(const void* p);

// readelf's names for st_info's type and binding.
const char* TypeName(unsigned type);
const char* BindName(unsigned bind);

// The symbol that covers `base + offset` in `image`.
LookupFacts LookupAt(const debugging_internal::ElfMemImage& image,
                     uint64_t base, uint64_t offset);

// The vDSO at `base` (null when the auxiliary vector names none), viewed
// by `image`, and why the view finds it absent.
ImageFacts InspectVdso(const void* base,
                       const debugging_internal::ElfMemImage& image);

// Makes GetCPU()'s first call, which binds its routine, and names that
// routine in `vdso`.
CpuFacts InspectCpu(const debugging_internal::ElfMemImage& vdso);

// Probes that show the probe's range: what must read as readable and what
// must not, the vDSO's first page among them.
std::vector<Probe> InspectReadability(const void* vdso_base);

}  // namespace vdsoinfo
}  // namespace zarnet

#endif  // ZARNET_TOOLS_VDSOINFO_FACTS_H_
