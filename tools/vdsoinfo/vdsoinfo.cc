// vdsoinfo: shows what debugging_internal sees on this machine: the vDSO and
// its dynamic symbols, the routine behind GetCPU(), the readability of a few
// telling addresses; or the dynamic symbols of an ELF file, copied in as
// data and checked by the library before it is viewed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/elf_mem_image_check.h"
#include "debugging/internal/vdso_support.h"
#include "debugging/internal/version.h"
#include "tools/common/vdso_mapping.h"
#include "tools/vdsoinfo/dump_file.h"
#include "tools/vdsoinfo/elf_file.h"
#include "tools/vdsoinfo/facts.h"
#include "tools/vdsoinfo/json_output.h"
#include "tools/vdsoinfo/options.h"
#include "tools/vdsoinfo/text_output.h"

namespace zarnet {
namespace vdsoinfo {
namespace {

using debugging_internal::CheckElfMemImage;
using debugging_internal::ElfMemImage;
using debugging_internal::ElfMemImageCheck;
using debugging_internal::VDSOSupport;

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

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

void Fail(const std::string& subject, const std::string& reason) {
  std::fprintf(stderr, "vdsoinfo: %s%s%s\n", Printable(subject.c_str()).c_str(),
               subject.empty() ? "" : ": ", Printable(reason.c_str()).c_str());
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

void Emit(const Options& options, const Report& report) {
  if (options.json) {
    WriteJsonReport(report);
  } else {
    PrintReport(report);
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
  if (outcome == ElfFile::Outcome::kError) {
    Fail(options.path, error);
    return kExitError;
  }
  Report report;
  report.image.path = options.path;
  if (outcome != ElfFile::Outcome::kLaidOut) {
    report.image.absent_reason = AbsentReason(outcome);
    Emit(options, report);
    return EXIT_SUCCESS;
  }
  const ElfMemImageCheck check = CheckElfMemImage(
      file.base(), file.readable().data(), file.readable().size());
  if (check.verdict == ElfMemImageCheck::Verdict::kUnsafe) {
    Fail(options.path, check.reason);
    return kExitError;
  }
  const ElfMemImage image(file.base());
  report.image.base = AddressOf(file.base());
  report.image.link_base = file.link_base();
  report.image.absent_reason = check.reason;
  if (image.IsPresent()) {
    report.image.view = &image;
    if (options.has_offset) {
      report.lookup = LookupAt(image, report.image.base, options.offset);
    }
  }
  Emit(options, report);
  return EXIT_SUCCESS;
}

int RunVdso(const Options& options) {
  const void* base = VDSOSupport::Init();
  const ElfMemImage image(base);
  Report report;
  report.cpu = InspectCpu(image);
  report.image = InspectVdso(base, image);
  report.probes = InspectReadability(base);
  if (options.has_offset && report.image.view != nullptr) {
    report.lookup = LookupAt(image, report.image.base, options.offset);
  }
  Emit(options, report);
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
