// vdsoinfo: shows what debugging_internal sees on this machine: the vDSO and
// its dynamic symbols, the routine behind GetCPU(), the readability of a few
// telling addresses; or the dynamic symbols of an ELF file, copied in as
// data and checked by the library before it is viewed.
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debugging/internal/address_is_readable.h"
#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/elf_mem_image_check.h"
#include "debugging/internal/vdso_support.h"
#include "debugging/internal/version.h"
#include "tools/common/vdso_mapping.h"
#include "tools/vdsoinfo/dump_file.h"
#include "tools/vdsoinfo/elf_file.h"
#include "tools/vdsoinfo/json.h"
#include "tools/vdsoinfo/options.h"

namespace zarnet {
namespace vdsoinfo {
namespace {

using debugging_internal::AddressIsReadable;
using debugging_internal::CheckElfMemImage;
using debugging_internal::ElfMemImage;
using debugging_internal::ElfMemImageCheck;
using debugging_internal::GetCPU;
using debugging_internal::ReadableRange;
using debugging_internal::VDSOSupport;
using SymbolInfo = ElfMemImage::SymbolInfo;

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
// Raised when a member changes meaning or goes away; new members keep it.
constexpr int kJsonSchemaVersion = 1;
// Longer version names overflow their column rather than widen every row.
constexpr size_t kMaxVersionWidth = 32;

constexpr char kUsage[] =
    "Usage: vdsoinfo [OPTION]... [FILE] [ADDRESS]\n"
    "\n"
    "Without FILE: prints this process's vDSO (its base and every dynamic\n"
    "symbol as debugging_internal walks it), the routine that GetCPU() is\n"
    "bound to after its first call and the current CPU, and whether a few\n"
    "telling addresses are readable.\n"
    "\n"
    "With FILE: copies the ELF file's loadable segments into memory, laid out\n"
    "as a loader would but without running or relocating anything, checks\n"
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
    "cannot be read, is malformed or too costly to check, 2 on bad\n"
    "arguments.\n";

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

// The length of Printable(text), stopping once it reaches `cap`.
size_t PrintableLength(const char* text, size_t cap) {
  size_t length = 0;
  for (const char* p = text; *p != '\0' && length < cap; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    length += byte < 0x20 || byte == 0x7f ? 4 : 1;
  }
  return std::min(length, cap);
}

void Fail(const std::string& subject, const std::string& reason) {
  std::fprintf(stderr, "vdsoinfo: %s%s%s\n", Printable(subject.c_str()).c_str(),
               subject.empty() ? "" : ": ", Printable(reason.c_str()).c_str());
}

// ---- Facts -----------------------------------------------------------------

uint64_t AddressOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// One image as the tool shows it; `view` is set when the image is present.
struct ImageReport {
  const ElfMemImage* view = nullptr;
  std::string absent_reason;
  uint64_t base = 0;
};

// A symbol with its index in the table.
struct SymbolRow {
  long index = 0;
  SymbolInfo info{};
};

SymbolRow MakeRow(const ElfMemImage& image, const SymbolInfo& info) {
  return {info.symbol - image.GetDynsym(0), info};
}

enum class Coverage { kGlobal, kNonGlobal, kNone };

struct LookupReport {
  uint64_t offset = 0;
  uint64_t address = 0;
  Coverage coverage = Coverage::kNone;
  SymbolRow symbol;
};

enum class Routine { kVdso, kSyscall, kOther };

struct CpuReport {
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

// The three outcomes of LookupSymbolByAddress: true names a global symbol;
// false with the record filled names a local or weak one; else none.
LookupReport LookupAt(const ElfMemImage& image, uint64_t base,
                      uint64_t offset) {
  LookupReport report;
  report.offset = offset;
  report.address = base + offset;
  SymbolInfo info{};
  const bool global = image.LookupSymbolByAddress(
      reinterpret_cast<const void*>(report.address), &info);
  if (global || info.symbol != nullptr) {
    report.coverage = global ? Coverage::kGlobal : Coverage::kNonGlobal;
    report.symbol = MakeRow(image, info);
  }
  return report;
}

// Why the view finds the vDSO unusable, from the library's check over its
// whole mapping.
std::string ExplainAbsentVdso(const void* base) {
  std::string reason = "the vDSO is mapped but ElfMemImage finds it unusable";
  uintptr_t begin = 0;
  uintptr_t end = 0;
  if (tools::FindVdsoMapping(&begin, &end) && begin == AddressOf(base)) {
    const ReadableRange mapping{base, end - begin};
    const ElfMemImageCheck check = CheckElfMemImage(base, &mapping, 1);
    if (check.verdict != ElfMemImageCheck::Verdict::kPresent) {
      reason += std::string(" (") + check.reason + ")";
    }
  }
  return reason;
}

ImageReport InspectVdso(const void* base, const ElfMemImage& image) {
  ImageReport report;
  report.base = AddressOf(base);
  if (base == nullptr) {
    report.absent_reason = "no vDSO in the auxiliary vector";
  } else if (!image.IsPresent()) {
    report.absent_reason = ExplainAbsentVdso(base);
  } else {
    report.view = &image;
  }
  return report;
}

CpuReport InspectCpu(const ElfMemImage& vdso) {
  CpuReport report;
  report.cpu = GetCPU();  // The first call binds getcpu_fn_.
  report.sched_cpu = sched_getcpu();
  const VDSOSupport::GetCpuFn fn = VDSOSupport::getcpu_fn_.load();
  report.address = reinterpret_cast<uintptr_t>(fn);
  if (fn == &VDSOSupport::GetCPUViaSyscall) {
    report.routine = Routine::kSyscall;
    return report;
  }
  SymbolInfo info{};
  vdso.LookupSymbolByAddress(reinterpret_cast<const void*>(fn), &info);
  if (info.symbol != nullptr) {
    report.routine = Routine::kVdso;
    report.symbol = MakeRow(vdso, info);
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

// Refuses to write over FILE, which is still to be read.
bool DumpVdso(const Options& options) {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  if (!tools::FindVdsoMapping(&begin, &end)) {
    Fail(options.dump_vdso, "this process has no [vdso] mapping");
    return false;
  }
  const std::string error =
      DumpToFile(options.dump_vdso, reinterpret_cast<const void*>(begin),
                 end - begin, options.path);
  if (!error.empty()) Fail(options.dump_vdso, error);
  return error.empty();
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

// Row by row as the walk goes: nothing is kept.
void PrintSymbolTable(const char* what, const ImageReport& report) {
  const ElfMemImage& image = *report.view;
  const int version_width = VersionWidth(image);
  std::printf("Symbol table of %s at 0x%" PRIx64 " contains %d entries:\n",
              what, report.base, image.GetNumSymbols());
  std::printf("   Num: %-16s %5s %-7s %-6s %3s %-*s %s\n", "Address", "Size",
              "Type", "Bind", "Ndx", version_width, "Version", "Name");
  int index = 0;
  for (auto it = image.begin(); it != image.end(); ++it, ++index) {
    const Elf64_Sym& sym = *it->symbol;
    std::printf("%6d: %016" PRIx64 " %5" PRIu64 " %-7s %-6s %3s %-*s %s\n",
                index, AddressOf(it->address), sym.st_size,
                TypeName(ELF64_ST_TYPE(sym.st_info)),
                BindName(ELF64_ST_BIND(sym.st_info)),
                SectionName(sym.st_shndx).c_str(), version_width,
                Printable(it->version).c_str(), Printable(it->name).c_str());
  }
}

void PrintImage(const char* what, const ImageReport& report) {
  if (report.view == nullptr) {
    std::printf("%s: image absent: %s\n", what, report.absent_reason.c_str());
    return;
  }
  PrintSymbolTable(what, report);
}

void PrintLookup(const LookupReport& lookup) {
  std::printf("\nAddress 0x%" PRIx64 " (offset 0x%" PRIx64 "): ",
              lookup.address, lookup.offset);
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

void PrintCpu(const CpuReport& cpu) {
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

// ---- JSON output -----------------------------------------------------------

void WriteSymbol(const SymbolRow& row, JsonWriter* json) {
  const Elf64_Sym& sym = *row.info.symbol;
  json->BeginObject()
      .Key("index")
      .Int(row.index)
      .Text("name", row.info.name)
      .Text("version", row.info.version)
      .Key("address")
      .Hex(AddressOf(row.info.address))
      .Key("value")
      .Hex(sym.st_value)
      .Key("size")
      .Int(static_cast<int64_t>(sym.st_size))
      .Key("type")
      .String(TypeName(ELF64_ST_TYPE(sym.st_info)))
      .Key("bind")
      .String(BindName(ELF64_ST_BIND(sym.st_info)))
      .Key("shndx")
      .Int(sym.st_shndx)
      .EndObject();
}

// The same members in both modes, null where a mode has no such fact; the
// symbols go to standard output one by one, as the walk goes.
void WriteImage(const char* path, const ImageReport& report, JsonWriter* json) {
  const bool present = report.view != nullptr;
  json->Key("image").BeginObject().Key("source").String(path ? "file" : "vdso");
  if (path != nullptr) {
    json->Text("path", path);
  } else {
    json->Key("path").Null();
  }
  json->Key("present").Bool(present).Key("absent_reason");
  if (present) {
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
  if (present) {
    const ElfMemImage& image = *report.view;
    long index = 0;
    for (auto it = image.begin(); it != image.end(); ++it, ++index) {
      WriteSymbol({index, *it}, json);
      json->Flush(stdout);
    }
  }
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
  if (cpu.routine == Routine::kVdso) {
    json->Text("symbol", cpu.symbol.info.name)
        .Text("version", cpu.symbol.info.version);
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

void PrintFile(const Options& options, const ImageReport& report) {
  const bool looked_up = options.has_offset && report.view != nullptr;
  LookupReport lookup;
  if (looked_up) lookup = LookupAt(*report.view, report.base, options.offset);
  if (options.json) {
    JsonWriter json;
    json.BeginObject().Key("schema_version").Int(kJsonSchemaVersion);
    WriteImage(options.path, report, &json);
    WriteLookup(looked_up ? &lookup : nullptr, &json);
    json.Key("getcpu").Null().Key("readable").Null().EndObject();
    json.Flush(stdout);
    std::printf("\n");
  } else {
    PrintImage(Printable(options.path).c_str(), report);
    if (looked_up) PrintLookup(lookup);
  }
}

const char* AbsentReason(ElfFile::Outcome outcome) {
  return outcome == ElfFile::Outcome::kNotElf64
             ? "not a 64-bit little-endian ELF file"
             : "no loadable segment (PT_LOAD)";
}

// The file is viewed only when the library's check has vouched for every
// read the view will make.
int RunFile(const Options& options) {
  ElfFile file;
  std::string error;
  const ElfFile::Outcome outcome = file.Load(options.path, &error);
  ImageReport report;
  if (outcome == ElfFile::Outcome::kError) {
    Fail(options.path, error);
    return kExitError;
  }
  if (outcome != ElfFile::Outcome::kLaidOut) {
    report.absent_reason = AbsentReason(outcome);
    PrintFile(options, report);
    return EXIT_SUCCESS;
  }
  const ElfMemImageCheck check = CheckElfMemImage(
      file.base(), file.readable().data(), file.readable().size());
  if (check.verdict == ElfMemImageCheck::Verdict::kUnsafe) {
    Fail(options.path, check.reason);
    return kExitError;
  }
  const ElfMemImage image(file.base());
  report.base = AddressOf(file.base());
  report.absent_reason = check.reason;
  if (image.IsPresent()) report.view = &image;
  PrintFile(options, report);
  return EXIT_SUCCESS;
}

int RunVdso(const Options& options) {
  const void* base = VDSOSupport::Init();
  const ElfMemImage image(base);
  const CpuReport cpu = InspectCpu(image);
  const ImageReport report = InspectVdso(base, image);
  const std::vector<Probe> probes = InspectReadability(base);
  const bool looked_up = options.has_offset && report.view != nullptr;
  LookupReport lookup;
  if (looked_up) lookup = LookupAt(image, report.base, options.offset);
  if (options.json) {
    JsonWriter json;
    json.BeginObject().Key("schema_version").Int(kJsonSchemaVersion);
    WriteImage(nullptr, report, &json);
    WriteLookup(looked_up ? &lookup : nullptr, &json);
    WriteCpu(cpu, &json);
    WriteProbes(probes, &json);
    json.EndObject();
    json.Flush(stdout);
    std::printf("\n");
  } else {
    PrintImage("the vDSO", report);
    if (looked_up) PrintLookup(lookup);
    PrintCpu(cpu);
    PrintProbes(probes);
  }
  return EXIT_SUCCESS;
}

int Run(const Options& options) {
  if (options.dump_vdso != nullptr && !DumpVdso(options)) return kExitError;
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
      Fail("", parsed.error);
      return kExitUsage;
    case ParsedCommandLine::Action::kRun:
      break;
  }
  return Run(parsed.options);
}

// A listing that did not reach its reader (a full disk, a closed standard
// output) is a failure, said on stderr, not a success.
int CheckOutput(int status) {
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
  Fail("", std::string("cannot write the output") + (errno != 0 ? ": " : "") +
               (errno != 0 ? std::strerror(errno) : ""));
  return kExitError;
}

}  // namespace
}  // namespace vdsoinfo
}  // namespace zarnet

int main(int argc, char** argv) {
  return zarnet::vdsoinfo::CheckOutput(zarnet::vdsoinfo::Main(argc, argv));
}
