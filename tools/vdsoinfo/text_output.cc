#include "tools/vdsoinfo/text_output.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace zarnet {
namespace vdsoinfo {
namespace {

using debugging_internal::ElfMemImage;

// Longer version names overflow their column rather than widen every row.
constexpr size_t kMaxVersionWidth = 32;

// The length of Printable(text), stopping once it reaches `cap`.
size_t PrintableLength(const char* text, size_t cap) {
  size_t length = 0;
  for (const char* p = text; *p != '\0' && length < cap; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    length += byte < 0x20 || byte == 0x7f ? 4 : 1;
  }
  return std::min(length, cap);
}

std::string SectionName(Elf64_Half shndx) {
  switch (shndx) {
    case SHN_UNDEF:
      return "UND";
    case SHN_ABS:
      return "ABS";
    case SHN_COMMON:
      return "COM";
    default:
      return std::to_string(shndx);
  }
}

std::string Named(const SymbolInfo& info) {
  std::string text = Printable(info.name);
  if (info.version[0] != '\0') text.append("@").append(Printable(info.version));
  return text;
}

int VersionWidth(const ElfMemImage& image) {
  size_t width = 7;
  for (auto it = image.begin(); it != image.end() && width < kMaxVersionWidth;
       ++it) {
    width = std::max(width, PrintableLength(it->version, kMaxVersionWidth));
  }
  return static_cast<int>(width);
}

std::string What(const ImageFacts& image) {
  return image.path != nullptr ? Printable(image.path) : "the vDSO";
}

// The vDSO's rows show where each symbol lies in this process; a file's
// show its link-time st_value, as readelf does, since the tool's own copy
// lies somewhere new on every run.
void PrintSymbolTable(const ImageFacts& facts) {
  const ElfMemImage& image = *facts.view;
  const bool file = facts.path != nullptr;
  const int version_width = VersionWidth(image);
  if (file) {
    std::printf("Symbol table of %s contains %d entries:\n",
                What(facts).c_str(), image.GetNumSymbols());
  } else {
    std::printf("Symbol table of %s at 0x%" PRIx64 " contains %d entries:\n",
                What(facts).c_str(), facts.base, image.GetNumSymbols());
  }
  std::printf("   Num: %-16s %5s %-7s %-6s %3s %-*s %s\n",
              file ? "Value" : "Address", "Size", "Type", "Bind", "Ndx",
              version_width, "Version", "Name");
  int index = 0;
  for (auto it = image.begin(); it != image.end(); ++it, ++index) {
    const Elf64_Sym& sym = *it->symbol;
    std::printf("%6d: %016" PRIx64 " %5" PRIu64 " %-7s %-6s %3s %-*s %s\n",
                index, file ? sym.st_value : AddressOf(it->address),
                sym.st_size, TypeName(ELF64_ST_TYPE(sym.st_info)),
                BindName(ELF64_ST_BIND(sym.st_info)),
                SectionName(sym.st_shndx).c_str(), version_width,
                Printable(it->version).c_str(), Printable(it->name).c_str());
  }
}

void PrintImage(const ImageFacts& image) {
  if (image.view == nullptr) {
    std::printf("%s: image absent: %s\n", What(image).c_str(),
                image.absent_reason.c_str());
    return;
  }
  PrintSymbolTable(image);
}

void PrintLookup(const ImageFacts& image, const LookupFacts& lookup) {
  if (image.path != nullptr) {
    std::printf("\nValue 0x%" PRIx64 " (offset 0x%" PRIx64 "): ",
                image.link_base + lookup.offset, lookup.offset);
  } else {
    std::printf("\nAddress 0x%" PRIx64 " (offset 0x%" PRIx64 "): ",
                lookup.address, lookup.offset);
  }
  const SymbolInfo& info = lookup.symbol.info;
  switch (lookup.coverage) {
    case Coverage::kGlobal:
      std::printf("%s + 0x%" PRIx64 "\n", Named(info).c_str(),
                  lookup.address - AddressOf(info.address));
      break;
    case Coverage::kNonGlobal:
      std::printf("%s + 0x%" PRIx64 " (%s; no global symbol covers it)\n",
                  Named(info).c_str(), lookup.address - AddressOf(info.address),
                  BindName(ELF64_ST_BIND(info.symbol->st_info)));
      break;
    case Coverage::kNone:
      std::printf("no symbol covers it\n");
      break;
  }
}

void PrintCpu(const CpuFacts& cpu) {
  std::printf("\nGetCPU() is bound to ");
  switch (cpu.routine) {
    case Routine::kVdso:
      std::printf("the vDSO's %s at 0x%" PRIx64 "\n",
                  Named(cpu.symbol.info).c_str(), cpu.address);
      break;
    case Routine::kSyscall:
      std::printf("the getcpu system call (VDSOSupport::GetCPUViaSyscall)\n");
      break;
    case Routine::kOther:
      std::printf("an unnamed routine at 0x%" PRIx64 "\n", cpu.address);
      break;
  }
  std::printf("Current CPU: %d (sched_getcpu: %d)\n", cpu.cpu, cpu.sched_cpu);
}

void PrintProbes(const std::vector<Probe>& probes) {
  std::printf("\nAddressIsReadable:\n");
  for (const Probe& probe : probes) {
    std::printf("  %-16s 0x%016" PRIx64 "  %s\n", probe.what, probe.address,
                probe.readable ? "readable" : "not readable");
  }
}

}  // namespace

std::string Printable(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\x%02x", byte);
      out += escape;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

void PrintReport(const Report& report) {
  PrintImage(report.image);
  if (report.lookup) PrintLookup(report.image, *report.lookup);
  if (report.cpu) PrintCpu(*report.cpu);
  if (report.probes) PrintProbes(*report.probes);
}

}  // namespace vdsoinfo
}  // namespace zarnet
