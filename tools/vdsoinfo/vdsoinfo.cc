// vdsoinfo: shows what debugging_internal sees on this machine: the vDSO and
// its dynamic symbols, the routine behind GetCPU(), the readability of a few
// telling addresses; or the dynamic symbols of an ELF file, mapped in as
// data and checked by the library before it is viewed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "debugging/internal/dynamic_symbols.h"
#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/elf_mem_image_check.h"
#include "debugging/internal/vdso_support.h"
#include "debugging/internal/version.h"
#include "tools/common/vdso_mapping.h"
#include "tools/vdsoinfo/dump_file.h"
#include "tools/vdsoinfo/elf_file.h"
#include "tools/vdsoinfo/facts.h"
#include "tools/vdsoinfo/function_names.h"
#include "tools/vdsoinfo/json_output.h"
#include "tools/vdsoinfo/options.h"
#include "tools/vdsoinfo/page_snapshot.h"
#include "tools/vdsoinfo/sigbus_exit.h"
#include "tools/vdsoinfo/text_output.h"

namespace zarnet {
namespace vdsoinfo {
namespace {

using debugging_internal::CheckDynamicSymbols;
using debugging_internal::CheckElfMemImage;
using debugging_internal::DynamicSymbols;
using debugging_internal::ElfMemImage;
using debugging_internal::ElfMemImageCheck;
using debugging_internal::VDSOSupport;

// RunFile also hands this status to the SIGBUS and snapshot handlers, so a failure in the middle
// of a read ends with the same status as one that returns through Run.
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// Written with fputs, not as a printf format, so a percent sign here would need no doubling. A
// usage error prints only its own line, not this text.
constexpr char kUsage[] =
    "Usage: vdsoinfo [OPTION]... [FILE] [ADDRESS]\n"
    "\n"
    "Without FILE: prints this process's vDSO (its base and every dynamic\n"
    "symbol at its run-time address, as debugging_internal walks it), the\n"
    "routine that GetCPU() is bound to after its first call and the current\n"
    "CPU, and whether a few telling addresses are readable.\n"
    "\n"
    "With FILE: maps the ELF file's loadable segments read-only, laid out as\n"
    "a loader would but without running or relocating anything, checks\n"
    "every table the listing will read, and prints its dynamic symbols as\n"
    "DynamicSymbols reads them (SysV or GNU hash table, versions optional),\n"
    "with their link-time values and versions as readelf shows them\n"
    "(name@@VERSION for a default definition, name@VERSION for a hidden one\n"
    "or for a needed version: an import's, or that of a definition copied\n"
    "into a program), and whether ElfMemImage would find the file present;\n"
    "or why the image is unusable. Only the pages that the check and the\n"
    "listing touch are read, each copied when first read.\n"
    "\n"
    "ADDRESS (hexadecimal, with a 0x prefix) is an offset from the image's\n"
    "base (for a file: from its link base); vdsoinfo names the symbol that\n"
    "covers it (for a file, the one dladdr would name). For a FILE a second\n"
    "line names the function that covers it as LoadedObjects::NameAddress\n"
    "would, static functions included: from the fullest symbol table (a\n"
    "debug file found by build-id or .gnu_debuglink, the file's .symtab, its\n"
    "MiniDebugInfo, else its dynamic symbols), the innermost function, as\n"
    "\"Function: NAME + 0xOFFSET (MANGLED, from SOURCE)\". Write ./0x10 for\n"
    "a file named 0x10.\n"
    "\n"
    "  -l, --lookup        print only the function at FILE's ADDRESS, one\n"
    "                      line: its demangled name (else its name) and\n"
    "                      \" + 0xOFFSET\", or ?? where none covers it\n"
    "  --debug-root=DIR    where the build-id and .gnu_debuglink debug files\n"
    "                      lie (default /usr/lib/debug)\n"
    "  --json              print the same facts as one JSON object (schema\n"
    "                      version 1, see vdsoinfo(1))\n"
    "  --dump-vdso=OUT     also write this process's [vdso] mapping to OUT,\n"
    "                      through symbolic links; a regular file is replaced\n"
    "                      whole or not at all, a device or FIFO written\n"
    "                      into; - writes it to standard output alone\n"
    "  --max-memory=BYTES  refuse a FILE whose program headers or loadable\n"
    "                      span would take more than BYTES (K, M, G suffixes;\n"
    "                      default 256M)\n"
    "  -h, --help          print this text\n"
    "      --version       print the version\n"
    "  --                  end the options (for a FILE named -x)\n"
    "\n"
    "Exit status: 0 on success (also when an image is absent); 1 when FILE\n"
    "cannot be read, is malformed or too costly to check, when the dump\n"
    "fails or is refused, or when the output cannot be written; 2 on bad\n"
    "arguments. Every failure is one line on standard error.\n";

// Both parts go through Printable, so a newline in a file name comes out as \x0a and the failure
// stays on one line. An empty subject drops its colon too: Fail("", "out of memory") prints
// "vdsoinfo: out of memory".
void Fail(const std::string& subject, const std::string& reason) {
  std::fprintf(stderr, "vdsoinfo: %s%s%s\n", Printable(subject.c_str()).c_str(),
               subject.empty() ? "" : ": ", Printable(reason.c_str()).c_str());
}

// The null test must come first: dump_vdso is null when no dump is asked for, and strcmp may not
// be given null.
bool DumpsToStandardOutput(const Options& options) {
  return options.dump_vdso != nullptr &&
         std::strcmp(options.dump_vdso, "-") == 0;
}

// Refuses to write over FILE, which is still to be read.
bool DumpVdso(const Options& options) {
  // Run calls this only with dump_vdso set; a null subject could not be turned into the
  // std::string that Fail takes.
  const char* subject =
      DumpsToStandardOutput(options) ? "standard output" : options.dump_vdso;
  uintptr_t begin = 0;
  uintptr_t end = 0;
  if (!tools::FindVdsoMapping(&begin, &end)) {
    Fail(subject, "this process has no [vdso] mapping");
    return false;
  }
  // The length is that of the whole mapping: begin 0x7000 and end 0x9000 give 0x2000 bytes. An
  // empty string back means success, and options.path is passed along as the file that must not be
  // overwritten.
  const std::string error =
      DumpToFile(options.dump_vdso, reinterpret_cast<const void*>(begin),
                 end - begin, options.path);
  if (!error.empty()) Fail(subject, error);
  return error.empty();
}

void Emit(const Options& options, const Report& report) {
  if (options.lookup_only) {
    std::printf("%s\n",
                report.function ? LookupLine(*report.function).c_str() : "??");
  } else if (options.json) {
    WriteJsonReport(report);
  } else {
    PrintReport(report);
  }
}

// Meant for the outcomes left once kError and kLaidOut are ruled out. Whatever is not kNotElf64
// gets the PT_LOAD text, so a new outcome would need its own case here.
const char* AbsentReason(ElfFile::Outcome outcome) {
  return outcome == ElfFile::Outcome::kNotElf64
             ? "not a 64-bit little-endian ELF file"
             : "no loadable segment (PT_LOAD)";
}

// The file is viewed only when the library's check has vouched for every
// read the view will make. ElfMemImage is only checked: its verdict is one
// more line of the listing.
int RunFile(const Options& options) {
  ElfFile file;
  std::string error;
  const ElfFile::Outcome outcome =
      file.Load(options.path, options.max_memory, &error);
  // Only a failed load is an error. A file that loads but holds no usable image is reported as
  // absent, with status 0.
  if (outcome == ElfFile::Outcome::kError) {
    Fail(options.path, error);
    return kExitError;
  }
  Report report;
  ImageFacts& image = report.image;
  image.path = options.path;
  if (outcome != ElfFile::Outcome::kLaidOut) {
    // No image, so no function: --lookup prints "??".
    image.absent_reason = image.elf_mem_image_reason = AbsentReason(outcome);
    Emit(options, report);
    return EXIT_SUCCESS;
  }
  // These messages do not pass through Fail, so the program's prefix and the escaping of the path
  // are added by hand.
  const std::string subject = "vdsoinfo: " + Printable(options.path) + ": ";
  // Touching a mapped page that lies beyond the end of a shortened file raises SIGBUS. The handler
  // has to be in place before the checks below start to read the image.
  ExitOnSigbusWithin(file.file_pages(), file.span(),
                     subject + "the file was cut short while it was read",
                     kExitError);
  ExitOnSnapshotFailure(subject + "cannot copy the file's pages: out of memory",
                        kExitError);
  const auto& ranges = file.readable();
  const ElfMemImageCheck check =
      CheckDynamicSymbols(file.base(), ranges.data(), ranges.size());
  // kAbsent is let through: the report then carries check.reason as the explanation, and the run
  // still succeeds.
  if (check.verdict == ElfMemImageCheck::Verdict::kUnsafe) {
    Fail(options.path, check.reason);
    return kExitError;
  }
  const ElfMemImageCheck elf_mem_image =
      CheckElfMemImage(file.base(), ranges.data(), ranges.size());
  image.elf_mem_image = elf_mem_image.verdict;
  image.elf_mem_image_reason = elf_mem_image.reason;
  const DynamicSymbols symbols(file.base());
  image.base = AddressOf(file.base());
  image.link_base = file.link_base();
  image.absent_reason = check.reason;
  if (symbols.IsPresent()) {
    // The report borrows this local object, so Emit has to run before RunFile returns. The bases,
    // symbols and versions are all filled in before LookupAt is handed the image.
    image.symbols = &symbols;
    image.versions = FindVersionIndices(file.base());
    if (options.has_offset) report.lookup = LookupAt(image, options.offset);
  }
  // Outside the presence test on purpose: other symbol tables may name the function even if the
  // dynamic symbols are absent. The report can thus hold a function without a lookup, a case for
  // which PrintReport adds the blank line itself.
  if (options.has_offset) {
    FunctionOptions function_options;
    function_options.debug_root = options.debug_root;
    function_options.max_memory = options.max_memory;
    // NameFunction takes a link-time address, not an offset: link base 0x400000 and offset 0x1130
    // make 0x401130.
    report.function =
        NameFunction(options.path, file, image.symbols,
                     file.link_base() + options.offset, function_options);
  }
  Emit(options, report);
  return EXIT_SUCCESS;
}

// Leaves report.function unset, so the text output has no "Function:" line for the vDSO; cpu and
// probes are filled in only on this path.
int RunVdso(const Options& options) {
  const void* base = VDSOSupport::Init();
  const ElfMemImage image(base);
  Report report;
  report.cpu = InspectCpu(image);
  report.image = InspectVdso(base, image);
  report.probes = InspectReadability(base);
  if (options.has_offset && report.image.present()) {
    report.lookup = LookupAt(report.image, options.offset);
  }
  Emit(options, report);
  return EXIT_SUCCESS;
}

int Run(const Options& options) {
  // The dump comes first, and if it fails nothing is listed.
  if (options.dump_vdso != nullptr && !DumpVdso(options)) return kExitError;
  // With "-" the dump is all that standard output may carry; a listing after it would corrupt the
  // image bytes.
  if (DumpsToStandardOutput(options)) return EXIT_SUCCESS;
  return options.path != nullptr ? RunFile(options) : RunVdso(options);
}

// Returns its status instead of exiting, so that main can still check the output, that of --help
// and --version included.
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
  // The budget bounds what a file costs; a refusal, not an abort, is the
  // answer should memory run out anyway (a low ulimit -v).
  try {
    return Run(parsed.options);
  } catch (const std::bad_alloc&) {
    Fail("", "out of memory");
    return kExitError;
  }
}

// A listing that did not reach its reader (a full disk, a closed standard
// output) is a failure, said on stderr, not a success.
int CheckOutput(int status) {
  // fflush may succeed while ferror still remembers an earlier failed write. Clearing errno keeps
  // an unrelated old value out of the message, which then ends without a cause.
  errno = 0;
  // Flush before asking ferror: short output may sit in the buffer until now, so its write error
  // appears only here.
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
