// The tool's command line, parsed with getopt_long as its neighbours
// (readelf, eu-readelf) parse theirs.
#ifndef ZARNET_TOOLS_VDSOINFO_OPTIONS_H_
#define ZARNET_TOOLS_VDSOINFO_OPTIONS_H_

#include <cstdint>
#include <string>

#include "tools/vdsoinfo/elf_file.h"

namespace zarnet {
namespace vdsoinfo {

struct Options {
  bool json = false;
  const char* path = nullptr;  // FILE, or null for this process's vDSO.
  // OUT of --dump-vdso, or null; "-" is standard output, and then the dump
  // is all the tool writes there.
  const char* dump_vdso = nullptr;
  bool has_offset = false;
  uint64_t offset = 0;  // ADDRESS, an offset from the image's base.
  uint64_t max_memory = kDefaultMaxMemory;  // --max-memory, in bytes.
  // --lookup: only the function that covers FILE's ADDRESS, one line.
  bool lookup_only = false;
  const char* debug_root = "/usr/lib/debug";  // --debug-root.
};

struct ParsedCommandLine {
  enum class Action {
    kRun,
    kHelp,     // -h, --help
    kVersion,  // --version
    kUsageError,
  };
  Action action = Action::kRun;
  Options options;
  std::string error;  // For kUsageError: one line, without a newline.
};

// Options may come before, between or after the operands until `--`, which
// ends them. An operand that starts with 0x is ADDRESS, any other is FILE.
// Reads getopt's global state, so it is for main's one call.
ParsedCommandLine ParseCommandLine(int argc, char** argv);

}  // namespace vdsoinfo
}  // namespace zarnet

#endif  // ZARNET_TOOLS_VDSOINFO_OPTIONS_H_
