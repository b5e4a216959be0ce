#include "tools/vdsoinfo/text_output.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tools/vdsoinfo/string_printf.h"

namespace zarnet {
namespace vdsoinfo {
namespace {

using debugging_internal::ElfMemImageCheck;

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

// As readelf writes it: @@ for a default definition, @ for a hidden one
// and for a needed version (an import's, or that of a definition copied
// into a program); the symbol that names a version definition itself
// (absolute, named as the version) stays bare.
std::string Named(const SymbolRow& row) {
  std::string text = Printable(row.name);
  if (row.needed_version != nullptr) {
    text.append("@").append(Printable(row.needed_version));
  } else if (row.version_table == VersionTable::kNeeds) {
    text.append("@").append(Printable(row.version));
  } else if (row.version[0] != '\0' &&
             std::strcmp(row.version, row.name) != 0) {
    text.append(row.hidden ? "@" : "@@").append(Printable(row.version));
  }
  return text;
}

std::string What(const ImageFacts& image) {
  return image.path != nullptr ? Printable(image.path) : "the vDSO";
}

// The vDSO's rows show where each symbol lies in this process; a file's
// show its link-time st_value, as readelf does, since the tool's own copy
// lies somewhere new on every run.
void PrintSymbolTable(const ImageFacts& facts) {
  const bool file = facts.path != nullptr;
  if (file) {
    std::printf("Symbol table of %s contains %d entries:\n",
                What(facts).c_str(), NumSymbols(facts));
  } else {
    std::printf("Symbol table of %s at 0x%" PRIx64 " contains %d entries:\n",
                What(facts).c_str(), facts.base, NumSymbols(facts));
  }
  std::printf("   Num: %-16s %5s %-7s %-6s %3s %s\n",
              file ? "Value" : "Address", "Size", "Type", "Bind", "Ndx",
              "Name");
  ForEachSymbol(facts, [file](const SymbolRow& row) {
    const Elf64_Sym& sym = *row.symbol;
    std::printf("%6ld: %016" PRIx64 " %5" PRIu64 " %-7s %-6s %3s %s\n",
                row.index, file ? sym.st_value : AddressOf(row.address),
                sym.st_size, TypeName(ELF64_ST_TYPE(sym.st_info)),
                BindName(ELF64_ST_BIND(sym.st_info)),
                SectionName(sym.st_shndx).c_str(), Named(row).c_str());
  });
}

// A file is read through DynamicSymbols; whether the library's other view
// would read it too is worth a line.
void PrintElfMemImage(const ImageFacts& image) {
  switch (image.elf_mem_image) {
    case ElfMemImageCheck::Verdict::kPresent:
      std::printf("\nElfMemImage would find it present\n");
      break;
    case ElfMemImageCheck::Verdict::kAbsent:
      std::printf("\nElfMemImage would find it absent: %s\n",
                  image.elf_mem_image_reason.c_str());
      break;
    case ElfMemImageCheck::Verdict::kUnsafe:
      std::printf("\nElfMemImage's check refuses it: %s\n",
                  image.elf_mem_image_reason.c_str());
      break;
  }
}

// ElfMemImage needs more than DynamicSymbols, so it finds absent what the
// listing finds absent, unless its check refuses the file outright.
void PrintImage(const ImageFacts& image) {
  if (!image.present()) {
    std::printf("%s: image absent: %s\n", What(image).c_str(),
                image.absent_reason.c_str());
    if (image.elf_mem_image == ElfMemImageCheck::Verdict::kUnsafe) {
      PrintElfMemImage(image);
    }
    return;
  }
  PrintSymbolTable(image);
  if (image.path != nullptr) PrintElfMemImage(image);
}

void PrintLookup(const ImageFacts& image, const LookupFacts& lookup) {
  if (image.path != nullptr) {
    std::printf("\nValue 0x%" PRIx64 " (offset 0x%" PRIx64 "): ",
                image.link_base + lookup.offset, lookup.offset);
  } else {
    std::printf("\nAddress 0x%" PRIx64 " (offset 0x%" PRIx64 "): ",
                lookup.address, lookup.offset);
  }
  const SymbolRow& row = lookup.symbol;
  switch (lookup.coverage) {
    case Coverage::kGlobal:
      std::printf("%s + 0x%" PRIx64 "\n", Named(row).c_str(),
                  lookup.address - AddressOf(row.address));
      break;
    case Coverage::kNonGlobal:
      // A file's is dladdr's choice, which a weak symbol may win.
      std::printf("%s + 0x%" PRIx64 " (%s%s)\n", Named(row).c_str(),
                  lookup.address - AddressOf(row.address),
                  BindName(ELF64_ST_BIND(row.symbol->st_info)),
                  image.path != nullptr ? "" : "; no global symbol covers it");
      break;
    case Coverage::kNone:
      std::printf("no symbol covers it\n");
      break;
  }
}

// The dladdr line above names the file's exports; this one the function
// that NameAddress would name, static ones included.
void PrintFunction(const FunctionFacts& function) {
  std::printf("Function: ");
  if (!function.found) {
    std::printf("none covers it (searched %s)\n", SourceText(function.source));
    return;
  }
  const std::string name = Printable(function.name.c_str());
  std::printf("%s (%s%sfrom %s)\n", LookupLine(function).c_str(),
              function.demangled.empty() ? "" : name.c_str(),
              function.demangled.empty() ? "" : ", ",
              SourceText(function.source));
}

void PrintCpu(const CpuFacts& cpu) {
  std::printf("\nGetCPU() is bound to ");
  switch (cpu.routine) {
    case Routine::kVdso:
      std::printf("the vDSO's %s at 0x%" PRIx64 "\n", Named(cpu.symbol).c_str(),
                  cpu.address);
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

std::string LookupLine(const FunctionFacts& function) {
  if (!function.found) return "??";
  const std::string& name =
      function.demangled.empty() ? function.name : function.demangled;
  return Printable(name.c_str()) +
         StringPrintf(" + 0x%" PRIx64, function.link_address - function.start);
}

void PrintReport(const Report& report) {
  PrintImage(report.image);
  if (report.lookup) PrintLookup(report.image, *report.lookup);
  if (report.function) {
    if (!report.lookup) std::printf("\n");
    PrintFunction(*report.function);
  }
  if (report.cpu) PrintCpu(*report.cpu);
  if (report.probes) PrintProbes(*report.probes);
}

}  // namespace vdsoinfo
}  // namespace zarnet
