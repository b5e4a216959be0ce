/*
 * Turns ELF image views into plain records: symbol rows, lookups, vDSO presence, CPU routine and
 * memory probes. Both views end in one SymbolRow shape through the two RowOf overloads, so lookups
 * and listings need not know which view read a symbol. A file's rows also need the VersionIndices
 * that FindVersionIndices gathers beforehand, while the vDSO's take everything from ElfMemImage.
 * Rows borrow their names and symbol pointers instead of copying them, so the image must stay
 * mapped while they are in use.
 */
#include "tools/vdsoinfo/facts.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include "debugging/internal/address_is_readable.h"
#include "debugging/internal/elf/dynamic_symbols_tables.h"
#include "debugging/internal/elf_mem_image_check.h"
#include "debugging/internal/vdso_support.h"
#include "tools/common/vdso_mapping.h"

namespace zarnet {
namespace vdsoinfo {
namespace {

using debugging_internal::AddressIsReadable;
using debugging_internal::CheckElfMemImage;
using debugging_internal::DynamicSymbol;
using debugging_internal::DynamicSymbols;
using debugging_internal::ElfMemImage;
using debugging_internal::ElfMemImageCheck;
using debugging_internal::GetCPU;
using debugging_internal::ReadableRange;
using debugging_internal::VDSOSupport;

// Bit 15 of a version entry is the hidden flag, and the lower 15 bits are the index: 0x8002 is
// version 2, hidden.
constexpr Elf64_Versym kVersymHidden = 0x8000;

// The index of a symbol the view returned, from the table's first entry.
long IndexIn(const DynamicSymbols& symbols, const Elf64_Sym* symbol) {
  // Pointer subtraction counts whole entries, so `symbol` must come from this same table, and the
  // table must not be empty since begin() is dereferenced. A successful lookup gives both.
  return symbol - symbols.begin()->symbol;
}

// Why the view finds the vDSO unusable, from the library's check over its
// whole mapping.
std::string ExplainAbsentVdso(const void* base) {
  std::string reason = "the vDSO is mapped but ElfMemImage finds it unusable";
  uintptr_t begin = 0;
  uintptr_t end = 0;
  // The mapping's length describes the image only if the mapping starts at `base`; otherwise the
  // general reason stands alone.
  if (tools::FindVdsoMapping(&begin, &end) && begin == AddressOf(base)) {
    const ReadableRange mapping{base, end - begin};
    const ElfMemImageCheck check = CheckElfMemImage(base, &mapping, 1);
    // A verdict of kPresent carries no cause for the absence, so nothing is appended then.
    if (check.verdict != ElfMemImageCheck::Verdict::kPresent) {
      reason += std::string(" (") + check.reason + ")";
    }
  }
  return reason;
}

}  // namespace

uint64_t AddressOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }

const char* TypeName(unsigned type) {
  static const char* const kNames[] = {"NOTYPE", "OBJECT", "FUNC", "SECTION",
                                       "FILE",   "COMMON", "TLS"};
  // The names are indexed by the value itself: 6 gives "TLS", 7 lies past the table and gives
  // "OTHER", and STT_GNU_IFUNC (10) is picked out below.
  if (type < sizeof(kNames) / sizeof(kNames[0])) return kNames[type];
  return type == STT_GNU_IFUNC ? "IFUNC" : "OTHER";
}

const char* BindName(unsigned bind) {
  static const char* const kNames[] = {"LOCAL", "GLOBAL", "WEAK"};
  if (bind < sizeof(kNames) / sizeof(kNames[0])) return kNames[bind];
  return bind == STB_GNU_UNIQUE ? "UNIQUE" : "OTHER";
}

// The vDSO's view is asked first, then the file's; an absent image has neither and counts 0.
int NumSymbols(const ImageFacts& image) {
  if (image.view != nullptr) return image.view->GetNumSymbols();
  return image.symbols != nullptr ? image.symbols->GetNumSymbols() : 0;
}

VersionTable VersionIndices::TableOf(long index) const {
  if (versym == nullptr) return VersionTable::kNone;
  const int version =
      debugging_internal::elf_symbol_rules::VersionIndex(versym[index]);
  // With verdefnum 3, index 2 names a definition and index 5 a needed version. Without DT_VERDEF,
  // verdefnum means nothing, so every versioned symbol falls through to kNeeds.
  if (has_definitions &&
      debugging_internal::elf_symbol_rules::VersionIndexInRange(version,
                                                                verdefnum)) {
    return VersionTable::kDefinitions;
  }
  return VersionTable::kNeeds;
}

VersionIndices FindVersionIndices(const void* base) {
  namespace tables = debugging_internal::elf_image_tables;
  namespace symbols = debugging_internal::dynamic_symbols_tables;
  const tables::TrustingReader reader;
  const tables::ImageTables found =
      tables::FindImageTables(reader, AddressOf(base));
  symbols::SymbolTables decided;
  uint64_t failed_index = 0;
  VersionIndices indices;
  // The third argument is the load bias, which turns link-time addresses into ones in this
  // process: an image linked at 0x1000 and laid out at 0x7f0000001000 has bias 0x7f0000000000.
  if (symbols::DecideSymbolTables(
          reader, found, AddressOf(base) - found.link_base, &decided,
          &failed_index) != symbols::Decision::kUsable) {
    // Still default here: `versym` is null, so TableOf answers kNone for any index.
    return indices;
  }
  indices.versym = tables::AsPointer<Elf64_Versym>(decided.versym);
  indices.has_definitions = decided.verdef != 0;
  indices.verdefnum = decided.verdefnum;
  return indices;
}

SymbolRow RowOf(const ElfMemImage& image, const ElfMemImage::SymbolInfo& info) {
  SymbolRow row;
  // The view's record has no index, so it is derived from the distance to entry 0; the version
  // entry below is found by the same index.
  row.index = info.symbol - image.GetDynsym(0);
  row.name = info.name;
  row.version = info.version;
  row.hidden =
      (*image.GetVersym(static_cast<int>(row.index)) & kVersymHidden) != 0;
  // ElfMemImage reads definitions only.
  if (row.version[0] != '\0') row.version_table = VersionTable::kDefinitions;
  row.address = info.address;
  row.symbol = info.symbol;
  return row;
}

SymbolRow RowOf(const VersionIndices& versions, long index,
                const DynamicSymbol& symbol) {
  SymbolRow row;
  row.index = index;
  row.name = symbol.name;
  // An import's version is one it needs, not one it has, so `version` stays "" and
  // `needed_version` is set, or stays null when the import is unversioned.
  if (symbol.symbol->st_shndx == SHN_UNDEF) {
    if (symbol.version[0] != '\0') row.needed_version = symbol.version;
  } else {
    row.version = symbol.version;
  }
  row.hidden = symbol.hidden;
  if (symbol.version[0] != '\0') row.version_table = versions.TableOf(index);
  row.address = symbol.address;
  row.symbol = symbol.symbol;
  return row;
}

// ElfMemImage's LookupSymbolByAddress has three outcomes: true names a
// global symbol; false with the record filled names a local or weak one;
// else none. DynamicSymbols names the one dladdr would.
LookupFacts LookupAt(const ImageFacts& image, uint64_t offset) {
  LookupFacts facts;
  facts.offset = offset;
  facts.address = image.base + offset;
  const void* address = reinterpret_cast<const void*>(facts.address);
  if (image.view != nullptr) {
    // Zeroed so that a null `symbol` after the call reliably means nothing covers the address.
    ElfMemImage::SymbolInfo info{};
    const bool global = image.view->LookupSymbolByAddress(address, &info);
    if (global || info.symbol != nullptr) {
      facts.coverage = global ? Coverage::kGlobal : Coverage::kNonGlobal;
      facts.symbol = RowOf(*image.view, info);
    }
  } else if (image.symbols != nullptr) {
    DynamicSymbol symbol{};
    if (image.symbols->LookupSymbolByAddress(address, &symbol)) {
      // This lookup returns true whatever the binding, so the binding is read from st_info to tell
      // global from non-global.
      facts.coverage = ELF64_ST_BIND(symbol.symbol->st_info) == STB_GLOBAL
                           ? Coverage::kGlobal
                           : Coverage::kNonGlobal;
      facts.symbol =
          RowOf(image.versions, IndexIn(*image.symbols, symbol.symbol), symbol);
    }
  }
  return facts;
}

ImageFacts InspectVdso(const void* base, const ElfMemImage& image) {
  ImageFacts facts;
  facts.base = AddressOf(base);
  if (base == nullptr) {
    facts.absent_reason = "no vDSO in the auxiliary vector";
  } else if (!image.IsPresent()) {
    facts.absent_reason = ExplainAbsentVdso(base);
  } else {
    // Only the pointer is kept, so `image` must outlive the returned facts.
    facts.view = &image;
    facts.elf_mem_image = ElfMemImageCheck::Verdict::kPresent;
  }
  // Both reasons are the same for the vDSO, as ElfMemImage is its only view; both are empty when
  // it is present.
  facts.elf_mem_image_reason = facts.absent_reason;
  return facts;
}

CpuFacts InspectCpu(const ElfMemImage& vdso) {
  CpuFacts facts;
  facts.cpu = GetCPU();  // The first call binds getcpu_fn_.
  // A second opinion on the CPU number; the two can differ if the thread migrates between the
  // calls.
  facts.sched_cpu = sched_getcpu();
  const VDSOSupport::GetCpuFn fn = VDSOSupport::getcpu_fn_.load();
  facts.address = reinterpret_cast<uintptr_t>(fn);
  if (fn == &VDSOSupport::GetCPUViaSyscall) {
    facts.routine = Routine::kSyscall;
    return facts;
  }
  ElfMemImage::SymbolInfo info{};
  // The result is ignored on purpose: false can still mean a local or weak symbol was recorded, so
  // `info.symbol` decides. When it stays null the routine remains kOther.
  vdso.LookupSymbolByAddress(reinterpret_cast<const void*>(fn), &info);
  if (info.symbol != nullptr) {
    facts.routine = Routine::kVdso;
    facts.symbol = RowOf(vdso, info);
  }
  return facts;
}

// Each probe runs as its entry is built, so an address is tested while its mapping is in the state
// the label names.
std::vector<Probe> InspectReadability(const void* vdso_base) {
  static const char kLiteral[] = "a string literal";
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<Probe> probes;
  int local = 0;
  probes.push_back({"null", 0, AddressIsReadable(nullptr)});
  probes.push_back(
      {"stack variable", AddressOf(&local), AddressIsReadable(&local)});
  probes.push_back(
      {"string literal", AddressOf(kLiteral), AddressIsReadable(kLiteral)});
  const void* code = reinterpret_cast<const void*>(&InspectReadability);
  probes.push_back({"function code", AddressOf(code), AddressIsReadable(code)});
  // Three pages: readable, PROT_NONE, then unmapped.
  auto* pages = static_cast<char*>(
      mmap(nullptr, 3 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (pages != MAP_FAILED) {
    // With 4096-byte pages, offset 0 stays readable, 4096 is mapped without access and 8192 is
    // unmapped, so the probe meets both kinds of unreadable address.
    mprotect(pages + page, page, PROT_NONE);
    munmap(pages + 2 * page, page);
    probes.push_back(
        {"read-only page", AddressOf(pages), AddressIsReadable(pages)});
    probes.push_back({"PROT_NONE page", AddressOf(pages + page),
                      AddressIsReadable(pages + page)});
    probes.push_back({"unmapped page", AddressOf(pages + 2 * page),
                      AddressIsReadable(pages + 2 * page)});
    // Two pages, not three: the third was already given back, and its address may since belong to
    // another mapping.
    munmap(pages, 2 * page);
  }
  if (vdso_base != nullptr) {
    probes.push_back(
        {"vDSO base", AddressOf(vdso_base), AddressIsReadable(vdso_base)});
  }
  return probes;
}

}  // namespace vdsoinfo
}  // namespace zarnet
