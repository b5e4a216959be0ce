// What the tool shows about one image, gathered once and printed as text or
// as JSON: the image (the live vDSO or a file laid out in memory), the symbol
// at an offset, and for the vDSO the routine behind GetCPU() and the
// readability of a few telling addresses. The symbols themselves are not
// copied: the printers walk the view, so a large table costs no memory.
//
// The vDSO is listed through ElfMemImage, the view VDSOSupport uses; a file
// through DynamicSymbols, which also reads GNU-hashed and unversioned
// objects, with a word on whether ElfMemImage would find it present.
#ifndef ZARNET_TOOLS_VDSOINFO_FACTS_H_
#define ZARNET_TOOLS_VDSOINFO_FACTS_H_

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "debugging/internal/dynamic_symbols.h"
#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/elf_mem_image_check.h"
#include "tools/vdsoinfo/function_names.h"

namespace zarnet {
namespace vdsoinfo {

// The table whose entry names a symbol's version: a definition of the
// image's own, or a version it needs, which names an import's version and
// that of a definition copied into a program (readelf's "@" for both).
enum class VersionTable { kNone, kDefinitions, kNeeds };

// One symbol as the tool shows it, whichever view read it.
struct SymbolRow {
  long index = 0;  // In the symbol table.
  const char* name = "";
  // The version a definition has ("" for none); an undefined symbol's is
  // in `needed_version`.
  const char* version = "";
  // The version an import needs (DT_VERNEED), or null.
  const char* needed_version = nullptr;
  bool hidden = false;  // The version index's hidden bit.
  VersionTable version_table = VersionTable::kNone;  // kNone without one.
  const void* address = nullptr;
  const Elf64_Sym* symbol = nullptr;
};

// What tells the two tables apart for a file's symbols, found as
// DynamicSymbols finds its tables; DynamicSymbol itself does not say.
struct VersionIndices {
  const Elf64_Versym* versym = nullptr;  // Null without versions.
  bool has_definitions = false;          // DT_VERDEF.
  uint32_t verdefnum = 0;

  // By the view's rule: indices up to DT_VERDEFNUM name definitions.
  VersionTable TableOf(long index) const;
};

struct ImageFacts {
  const char* path = nullptr;  // FILE, or null for the vDSO.
  // One of the two views is set when the image is present; it outlives the
  // report. The vDSO's is `view`, a file's `symbols`.
  const debugging_internal::ElfMemImage* view = nullptr;
  const debugging_internal::DynamicSymbols* symbols = nullptr;
  std::string absent_reason;
  // Whether ElfMemImage finds the image present, absent, or (for a file)
  // unsafe to view, and why when not present.
  debugging_internal::ElfMemImageCheck::Verdict elf_mem_image =
      debugging_internal::ElfMemImageCheck::Verdict::kAbsent;
  std::string elf_mem_image_reason;
  uint64_t base = 0;         // Where the image lies in this process, or 0.
  Elf64_Addr link_base = 0;  // The first PT_LOAD's p_vaddr.
  VersionIndices versions;   // A file's, once `symbols` is set.

  bool present() const { return view != nullptr || symbols != nullptr; }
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
  // A FILE's ADDRESS named by the library's function rule.
  std::optional<FunctionFacts> function;
};

uint64_t AddressOf(const void* p);

// readelf's names for st_info's type and binding.
const char* TypeName(unsigned type);
const char* BindName(unsigned bind);

int NumSymbols(const ImageFacts& image);

// The version indices of the file laid out at `base`, which the library's
// check has vouched for and DynamicSymbols finds present.
VersionIndices FindVersionIndices(const void* base);

// Calls `row(const SymbolRow&)` for each symbol of a present image, in
// table order.
template <typename RowFunction>
void ForEachSymbol(const ImageFacts& image, RowFunction&& row);

// The symbol that covers `base + offset`: in the vDSO by ElfMemImage's rule
// (a global one, else a local or weak one), in a file by dladdr's.
LookupFacts LookupAt(const ImageFacts& image, uint64_t offset);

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

// ---- Implementation -----------------------------------------------------

SymbolRow RowOf(const debugging_internal::ElfMemImage& image,
                const debugging_internal::ElfMemImage::SymbolInfo& info);
SymbolRow RowOf(const VersionIndices& versions, long index,
                const debugging_internal::DynamicSymbol& symbol);

template <typename RowFunction>
void ForEachSymbol(const ImageFacts& image, RowFunction&& row) {
  if (image.view != nullptr) {
    for (const auto& info : *image.view) row(RowOf(*image.view, info));
  } else if (image.symbols != nullptr) {
    long index = 0;
    for (const auto& symbol : *image.symbols) {
      row(RowOf(image.versions, index++, symbol));
    }
  }
}

}  // namespace vdsoinfo
}  // namespace zarnet

#endif  // ZARNET_TOOLS_VDSOINFO_FACTS_H_
