// vdsoinfo: shows what debugging_internal sees on this machine: the vDSO and
// its dynamic symbols, the routine behind GetCPU(), the readability of a few
// telling addresses; or the dynamic symbols of an ELF file, mapped as data.
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debugging/internal/address_is_readable.h"
#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/vdso_support.h"
#include "debugging/internal/version.h"
#include "tools/vdsoinfo/dump_file.h"
#include "tools/vdsoinfo/elf_file.h"
#include "tools/vdsoinfo/image_check.h"
#include "tools/vdsoinfo/image_window.h"
#include "tools/vdsoinfo/json.h"
#include "tools/vdsoinfo/options.h"

namespace zarnet {
namespace vdsoinfo {
namespace {

using debugging_internal::AddressIsReadable;
using debugging_internal::ElfMemImage;
using debugging_internal::GetCPU;
using debugging_internal::VDSOSupport;

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// Raised when a member changes meaning or goes away; new members keep it.
constexpr int kJsonSchemaVersion = 1;

constexpr char kUsage[] =
    "Usage: vdsoinfo [OPTION]... [FILE] [ADDRESS]\n"
    "\n"
    "Without FILE: prints this process's vDSO (its base and every dynamic\n"
    "symbol as debugging_internal walks it), the routine that GetCPU() is\n"
    "bound to after its first call and the current CPU, and whether a few\n"
    "telling addresses are readable.\n"
    "\n"
    "With FILE: maps the ELF file's loadable segments read-only, laid out as\n"
    "a loader would but without running or relocating anything, checks\n"
    "every table the symbol walk will read, and prints its dynamic symbols,\n"
    "or why the image is unusable (no SysV hash table, no symbol versions,\n"
    "not a 64-bit little-endian ELF file, ...).\n"
    "\n"
    "ADDRESS (hexadecimal, with a 0x prefix) is an offset from the image's\n"
    "base (for a file: from its link base); vdsoinfo names the symbol that\n"
    "covers it. Write ./0x10 for a file named 0x10.\n"
    "\n"
    "  --json              print the same facts as one JSON object (schema\n"
    "                      version 1, see vdsoinfo(1))\n"
    "  --dump-vdso=OUT     also write this process's [vdso] mapping to OUT,\n"
    "                      replacing it whole or not at all\n"
    "  -h, --help          print this text\n"
    "      --version       print the version\n"
    "  --                  end the options (for a FILE named -x)\n"
    "\n"
    "Exit status: 0 on success (also when an image is absent), 1 when FILE\n"
    "cannot be read or is malformed or an output cannot be written, 2 on\n"
    "bad arguments.\n";

// Text from an image or the command line, made safe for one terminal line.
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

int Fail(int status, const std::string& subject, const std::string& reason) {
  std::fprintf(stderr, "vdsoinfo: %s%s%s\n", Printable(subject.c_str()).c_str(),
               subject.empty() ? "" : ": ", Printable(reason.c_str()).c_str());
  return status;
}

// ---- Facts -----------------------------------------------------------------

struct SymbolRow {
  int index;
  std::string name;
  std::string version;
  uint64_t address;
  Elf64_Sym sym;
};

struct ImageReport {
  bool present = false;
  std::string absent_reason;
  uint64_t base = 0;
  std::vector<SymbolRow> symbols;
};

enum class Coverage { kGlobal, kNonGlobal, kNone };

struct LookupReport {
  uint64_t offset = 0;
  uint64_t address = 0;
  Coverage coverage = Coverage::kNone;
  SymbolRow symbol{};
};

enum class Routine { kVdso, kSyscall, kOther };

struct CpuReport {
  Routine routine = Routine::kOther;
  uint64_t address = 0;
  bool named = false;
  SymbolRow symbol{};
  int cpu = -1;
  int sched_cpu = -1;
};

struct Probe {
  const char* what;
  uint64_t address;
  bool readable;
};

uint64_t AddressOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }

SymbolRow MakeRow(const ElfMemImage& image,
                  const ElfMemImage::SymbolInfo& info) {
  return {static_cast<int>(info.symbol - image.GetDynsym(0)), info.name,
          info.version, AddressOf(info.address), *info.symbol};
}

std::vector<SymbolRow> WalkSymbols(const ElfMemImage& image) {
  std::vector<SymbolRow> rows;
  for (auto it = image.begin(); it != image.end(); ++it) {
    rows.push_back(MakeRow(image, *it));
  }
  return rows;
}

// The three outcomes of LookupSymbolByAddress: true names a global symbol;
// false with the record filled names a local or weak one; else none.
template <typename Lookup>
LookupReport LookupAt(const ElfMemImage& image, const void* base,
                      uint64_t offset, const Lookup& lookup) {
  LookupReport report;
  report.offset = offset;
  report.address = AddressOf(base) + offset;
  ElfMemImage::SymbolInfo info{};
  const bool global =
      lookup(reinterpret_cast<const void*>(report.address), &info);
  if (global || info.symbol != nullptr) {
    report.coverage = global ? Coverage::kGlobal : Coverage::kNonGlobal;
    report.symbol = MakeRow(image, info);
  }
  return report;
}

std::string ExplainAbsentVdso(const void* base) {
  std::string reason = "the vDSO is mapped but ElfMemImage finds it unusable";
  uintptr_t start = 0;
  size_t size = 0;
  if (FindVdsoMapping(&start, &size) && start == AddressOf(base)) {
    ImageWindow window(static_cast<const unsigned char*>(base));
    window.AddReadable(0, size);
    const ImageVerdict verdict = CheckImage(window);
    if (verdict.kind != ImageVerdict::Kind::kPresent) {
      reason += " (" + verdict.reason + ")";
    }
  }
  return reason;
}

ImageReport InspectVdso(const void* base) {
  ImageReport report;
  report.base = AddressOf(base);
  if (base == nullptr) {
    report.absent_reason = "no vDSO in the auxiliary vector";
    return report;
  }
  const ElfMemImage image(base);
  report.present = image.IsPresent();
  if (!report.present) {
    report.absent_reason = ExplainAbsentVdso(base);
    return report;
  }
  report.symbols = WalkSymbols(image);
  return report;
}

CpuReport InspectCpu(const void* vdso_base) {
  CpuReport report;
  report.cpu = GetCPU();  // The first call binds getcpu_fn_.
  report.sched_cpu = sched_getcpu();
  const VDSOSupport::GetCpuFn fn = VDSOSupport::getcpu_fn_.load();
  report.address = reinterpret_cast<uintptr_t>(fn);
  if (fn == &VDSOSupport::GetCPUViaSyscall) {
    report.routine = Routine::kSyscall;
    return report;
  }
  if (vdso_base == nullptr) return report;
  const ElfMemImage image(vdso_base);
  const VDSOSupport vdso;
  if (!image.IsPresent()) return report;
  ElfMemImage::SymbolInfo info{};
  vdso.LookupSymbolByAddress(reinterpret_cast<const void*>(fn), &info);
  if (info.symbol != nullptr) {
    report.routine = Routine::kVdso;
    report.named = true;
    report.symbol = MakeRow(image, info);
  }
  return report;
}

// Probes that show the probe's range: what must read as readable and what
// must not, the vDSO's first page among them.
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
    mprotect(pages + page, page, PROT_NONE);
    munmap(pages + 2 * page, page);
    probes.push_back(
        {"read-only page", AddressOf(pages), AddressIsReadable(pages)});
    probes.push_back({"PROT_NONE page", AddressOf(pages + page),
                      AddressIsReadable(pages + page)});
    probes.push_back({"unmapped page", AddressOf(pages + 2 * page),
                      AddressIsReadable(pages + 2 * page)});
    munmap(pages, 2 * page);
  }
  if (vdso_base != nullptr) {
    probes.push_back(
        {"vDSO base", AddressOf(vdso_base), AddressIsReadable(vdso_base)});
  }
  return probes;
}

// ---- File ------------------------------------------------------------------

// Maps and checks `path`; on success fills `*report` (and `*lookup` when
// asked) and returns -1, otherwise prints the error and returns the status.
int InspectFile(const Options& options, ImageReport* report,
                LookupReport* lookup) {
  ElfFile file;
  std::string error;
  switch (file.Map(options.path, &error)) {
    case ElfFile::Outcome::kError:
      return Fail(kExitError, options.path, error);
    case ElfFile::Outcome::kNotElf64:
      report->absent_reason = "not a 64-bit little-endian ELF file";
      return -1;
    case ElfFile::Outcome::kNoLoad:
      report->absent_reason = "no loadable segment (PT_LOAD)";
      return -1;
    case ElfFile::Outcome::kMapped:
      break;
  }
  const ImageVerdict verdict = CheckImage(file.window());
  if (verdict.kind == ImageVerdict::Kind::kInvalid) {
    return Fail(kExitError, options.path, verdict.reason);
  }
  const void* base = file.window().base();
  report->base = AddressOf(base);
  const ElfMemImage image(base);
  report->present = image.IsPresent();
  if (report->present != (verdict.kind == ImageVerdict::Kind::kPresent)) {
    return Fail(kExitError, options.path,
                "internal error: the checks and ElfMemImage disagree on "
                "whether the image is usable");
  }
  if (!report->present) {
    report->absent_reason = verdict.reason;
    return -1;
  }
  report->symbols = WalkSymbols(image);
  if (options.has_offset) {
    *lookup =
        LookupAt(image, base, options.offset,
                 [&image](const void* address, ElfMemImage::SymbolInfo* info) {
                   return image.LookupSymbolByAddress(address, info);
                 });
  }
  return -1;
}

// Refuses to write over FILE, which is still to be read.
int DumpVdso(const Options& options) {
  uintptr_t start = 0;
  size_t size = 0;
  if (!FindVdsoMapping(&start, &size)) {
    return Fail(kExitError, options.dump_vdso,
                "this process has no [vdso] mapping");
  }
  const std::string error =
      DumpToFile(options.dump_vdso, reinterpret_cast<const void*>(start), size,
                 options.path);
  if (!error.empty()) return Fail(kExitError, options.dump_vdso, error);
  return -1;
}

// ---- Text output -----------------------------------------------------------

const char* TypeName(unsigned type) {
  static const char* const kNames[] = {"NOTYPE", "OBJECT", "FUNC", "SECTION",
                                       "FILE",   "COMMON", "TLS"};
  if (type < sizeof(kNames) / sizeof(kNames[0])) return kNames[type];
  return type == STT_GNU_IFUNC ? "IFUNC" : "OTHER";
}

const char* BindName(unsigned bind) {
  static const char* const kNames[] = {"LOCAL", "GLOBAL", "WEAK"};
  if (bind < sizeof(kNames) / sizeof(kNames[0])) return kNames[bind];
  return bind == STB_GNU_UNIQUE ? "UNIQUE" : "OTHER";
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

std::string Named(const SymbolRow& row) {
  std::string text = Printable(row.name.c_str());
  if (!row.version.empty()) text += "@" + Printable(row.version.c_str());
  return text;
}

void PrintSymbolTable(const char* what, const ImageReport& report) {
  size_t version_width = 7;
  for (const SymbolRow& row : report.symbols) {
    version_width =
        std::max(version_width, Printable(row.version.c_str()).size());
  }
  std::printf("Symbol table of %s at 0x%" PRIx64 " contains %zu entries:\n",
              what, report.base, report.symbols.size());
  std::printf("   Num: %-16s %5s %-7s %-6s %3s %-*s %s\n", "Address", "Size",
              "Type", "Bind", "Ndx", static_cast<int>(version_width), "Version",
              "Name");
  for (const SymbolRow& row : report.symbols) {
    std::printf(
        "%6d: %016" PRIx64 " %5" PRIu64 " %-7s %-6s %3s %-*s %s\n", row.index,
        row.address, row.sym.st_size, TypeName(ELF64_ST_TYPE(row.sym.st_info)),
        BindName(ELF64_ST_BIND(row.sym.st_info)),
        SectionName(row.sym.st_shndx).c_str(), static_cast<int>(version_width),
        Printable(row.version.c_str()).c_str(),
        Printable(row.name.c_str()).c_str());
  }
}

void PrintImage(const char* what, const ImageReport& report) {
  if (!report.present) {
    std::printf("%s: image absent: %s\n", what, report.absent_reason.c_str());
    return;
  }
  PrintSymbolTable(what, report);
}

void PrintLookup(const LookupReport& lookup) {
  std::printf("\nAddress 0x%" PRIx64 " (offset 0x%" PRIx64 "): ",
              lookup.address, lookup.offset);
  switch (lookup.coverage) {
    case Coverage::kGlobal:
      std::printf("%s + 0x%" PRIx64 "\n", Named(lookup.symbol).c_str(),
                  lookup.address - lookup.symbol.address);
      break;
    case Coverage::kNonGlobal:
      std::printf("%s + 0x%" PRIx64 " (%s; no global symbol covers it)\n",
                  Named(lookup.symbol).c_str(),
                  lookup.address - lookup.symbol.address,
                  BindName(ELF64_ST_BIND(lookup.symbol.sym.st_info)));
      break;
    case Coverage::kNone:
      std::printf("no symbol covers it\n");
      break;
  }
}

void PrintCpu(const CpuReport& cpu) {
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

// ---- JSON output -----------------------------------------------------------

void WriteSymbol(const SymbolRow& row, JsonWriter* json) {
  json->BeginObject()
      .Key("index")
      .Int(row.index)
      .Text("name", row.name)
      .Text("version", row.version)
      .Key("address")
      .Hex(row.address)
      .Key("value")
      .Hex(row.sym.st_value)
      .Key("size")
      .Int(static_cast<int64_t>(row.sym.st_size))
      .Key("type")
      .String(TypeName(ELF64_ST_TYPE(row.sym.st_info)))
      .Key("bind")
      .String(BindName(ELF64_ST_BIND(row.sym.st_info)))
      .Key("shndx")
      .Int(row.sym.st_shndx)
      .EndObject();
}

// The same members in both modes, null where a mode has no such fact.
void WriteImage(const char* path, const ImageReport& report, JsonWriter* json) {
  json->Key("image").BeginObject().Key("source").String(path ? "file" : "vdso");
  if (path != nullptr) {
    json->Text("path", path);
  } else {
    json->Key("path").Null();
  }
  json->Key("present").Bool(report.present).Key("absent_reason");
  if (report.present) {
    json->Null();
  } else {
    json->String(report.absent_reason);
  }
  json->Key("base");
  if (report.base != 0) {
    json->Hex(report.base);
  } else {
    json->Null();
  }
  json->Key("symbols").BeginArray();
  for (const SymbolRow& row : report.symbols) WriteSymbol(row, json);
  json->EndArray().EndObject();
}

void WriteLookup(const LookupReport* lookup, JsonWriter* json) {
  static const char* const kCoverage[] = {"global", "non-global", "none"};
  json->Key("lookup");
  if (lookup == nullptr) {
    json->Null();
    return;
  }
  json->BeginObject()
      .Key("offset")
      .Hex(lookup->offset)
      .Key("address")
      .Hex(lookup->address)
      .Key("coverage")
      .String(kCoverage[static_cast<int>(lookup->coverage)])
      .Key("symbol");
  if (lookup->coverage != Coverage::kNone) {
    WriteSymbol(lookup->symbol, json);
  } else {
    json->Null();
  }
  json->EndObject();
}

void WriteCpu(const CpuReport& cpu, JsonWriter* json) {
  static const char* const kRoutine[] = {"vdso", "syscall", "other"};
  json->Key("getcpu")
      .BeginObject()
      .Key("routine")
      .String(kRoutine[static_cast<int>(cpu.routine)])
      .Key("address")
      .Hex(cpu.address);
  if (cpu.named) {
    json->Text("symbol", cpu.symbol.name).Text("version", cpu.symbol.version);
  } else {
    json->Key("symbol").Null().Key("version").Null();
  }
  json->Key("cpu")
      .Int(cpu.cpu)
      .Key("sched_getcpu")
      .Int(cpu.sched_cpu)
      .EndObject();
}

void WriteProbes(const std::vector<Probe>& probes, JsonWriter* json) {
  json->Key("readable").BeginArray();
  for (const Probe& probe : probes) {
    json->BeginObject()
        .Key("what")
        .String(probe.what)
        .Key("address")
        .Hex(probe.address)
        .Key("readable")
        .Bool(probe.readable)
        .EndObject();
  }
  json->EndArray();
}

// ---- Main ------------------------------------------------------------------

int RunFile(const Options& options) {
  ImageReport report;
  LookupReport lookup;
  const int status = InspectFile(options, &report, &lookup);
  if (status >= 0) return status;
  const bool looked_up = options.has_offset && report.present;
  if (options.json) {
    JsonWriter json;
    json.BeginObject().Key("schema_version").Int(kJsonSchemaVersion);
    WriteImage(options.path, report, &json);
    WriteLookup(looked_up ? &lookup : nullptr, &json);
    json.Key("getcpu").Null().Key("readable").Null().EndObject();
    std::printf("%s\n", json.text().c_str());
  } else {
    PrintImage(Printable(options.path).c_str(), report);
    if (looked_up) PrintLookup(lookup);
  }
  return EXIT_SUCCESS;
}

int RunVdso(const Options& options) {
  const CpuReport cpu = InspectCpu(VDSOSupport::Init());
  const void* base = VDSOSupport::Init();
  const ImageReport report = InspectVdso(base);
  const std::vector<Probe> probes = InspectReadability(base);
  LookupReport lookup;
  const bool looked_up = options.has_offset && report.present;
  if (looked_up) {
    const ElfMemImage image(base);
    const VDSOSupport vdso;
    lookup =
        LookupAt(image, base, options.offset,
                 [&vdso](const void* address, ElfMemImage::SymbolInfo* info) {
                   return vdso.LookupSymbolByAddress(address, info);
                 });
  }
  if (options.json) {
    JsonWriter json;
    json.BeginObject().Key("schema_version").Int(kJsonSchemaVersion);
    WriteImage(nullptr, report, &json);
    WriteLookup(looked_up ? &lookup : nullptr, &json);
    WriteCpu(cpu, &json);
    WriteProbes(probes, &json);
    json.EndObject();
    std::printf("%s\n", json.text().c_str());
  } else {
    PrintImage("the vDSO", report);
    if (looked_up) PrintLookup(lookup);
    PrintCpu(cpu);
    PrintProbes(probes);
  }
  return EXIT_SUCCESS;
}

int Run(const Options& options) {
  if (options.dump_vdso != nullptr) {
    const int dumped = DumpVdso(options);
    if (dumped >= 0) return dumped;
  }
  return options.path != nullptr ? RunFile(options) : RunVdso(options);
}

int Main(int argc, char** argv) {
  const ParsedCommandLine parsed = ParseCommandLine(argc, argv);
  switch (parsed.action) {
    case ParsedCommandLine::Action::kHelp:
      std::fputs(kUsage, stdout);
      return EXIT_SUCCESS;
    case ParsedCommandLine::Action::kVersion:
      std::puts("vdsoinfo " ZARNET_VERSION_STRING);
      return EXIT_SUCCESS;
    case ParsedCommandLine::Action::kUsageError:
      return Fail(kExitUsage, "", parsed.error);
    case ParsedCommandLine::Action::kRun:
      break;
  }
  return Run(parsed.options);
}

// A listing that did not reach its reader (a full disk, a closed pipe) is a
// failure, said on stderr, not a success.
int CheckOutput(int status) {
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
  return Fail(kExitError, "",
              std::string("cannot write the output") +
                  (errno != 0 ? ": " : "") +
                  (errno != 0 ? std::strerror(errno) : ""));
}

}  // namespace
}  // namespace vdsoinfo
}  // namespace zarnet

int main(int argc, char** argv) {
  return zarnet::vdsoinfo::CheckOutput(zarnet::vdsoinfo::Main(argc, argv));
}
