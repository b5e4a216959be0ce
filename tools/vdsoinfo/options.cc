#include "tools/vdsoinfo/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zarnet {
namespace vdsoinfo {
namespace {

using Action = ParsedCommandLine::Action;

// Long-only options get values outside the range of characters, so that
// getopt's optopt can never mistake one for a short option.
enum LongOnly : int { kJson = 256, kDumpVdso, kVersion };

// A leading ':' makes getopt report a missing argument as ':' and print
// nothing itself; the tool words its own errors.
constexpr char kShortOptions[] = ":h";
constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {"json", no_argument, nullptr, kJson},
    {"dump-vdso", required_argument, nullptr, kDumpVdso},
    {nullptr, 0, nullptr, 0},
};

ParsedCommandLine UsageError(std::string error) {
  ParsedCommandLine parsed;
  parsed.action = Action::kUsageError;
  parsed.error = std::move(error) + " (try --help)";
  return parsed;
}

const char* LongName(int value) {
  for (const option& entry : kLongOptions) {
    if (entry.val == value && entry.name != nullptr) return entry.name;
  }
  return "?";
}

// What getopt rejected, from the state it leaves behind: optopt holds a
// short option's character, a long option's value when it was given an
// argument it does not take, and 0 for an unknown long option.
std::string Rejected(char** argv) {
  if (optopt == 0) return std::string("unknown option ") + argv[optind - 1];
  if (optopt >= kJson) {
    return std::string("option --") + LongName(optopt) + " takes no value";
  }
  return std::string("unknown option -") + static_cast<char>(optopt);
}

std::string MissingArgument() {
  return std::string("option --") + LongName(optopt) + " needs a file";
}

bool LooksLikeNumber(const char* text) {
  return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

bool ParseOffset(const char* text, uint64_t* offset) {
  if (!LooksLikeNumber(text) || text[2] == '\0') return false;
  for (const char* p = text + 2; *p != '\0'; ++p) {
    if (std::strchr("0123456789abcdefABCDEF", *p) == nullptr) return false;
  }
  errno = 0;
  *offset = std::strtoull(text + 2, nullptr, 16);
  return errno == 0;
}

// Returns an error, or "" when `operand` found its place.
std::string TakeOperand(const char* operand, Options* options) {
  if (!LooksLikeNumber(operand)) {
    if (options->path != nullptr) return "more than one FILE";
    options->path = operand;
    return "";
  }
  if (options->has_offset) return "more than one ADDRESS";
  if (!ParseOffset(operand, &options->offset)) {
    return std::string("bad ADDRESS ") + operand +
           " (want hexadecimal such as 0x1f40)";
  }
  options->has_offset = true;
  return "";
}

}  // namespace

ParsedCommandLine ParseCommandLine(int argc, char** argv) {
  ParsedCommandLine parsed;
  opterr = 0;
  for (;;) {
    const int option =
        getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (option == -1) break;
    switch (option) {
      case 'h':
        parsed.action = Action::kHelp;
        return parsed;
      case kVersion:
        parsed.action = Action::kVersion;
        return parsed;
      case kJson:
        parsed.options.json = true;
        break;
      case kDumpVdso:
        if (*optarg == '\0') {
          return UsageError("option --dump-vdso needs a file");
        }
        parsed.options.dump_vdso = optarg;
        break;
      case ':':
        return UsageError(MissingArgument());
      default:
        return UsageError(Rejected(argv));
    }
  }
  for (int i = optind; i < argc; ++i) {
    std::string error = TakeOperand(argv[i], &parsed.options);
    if (!error.empty()) return UsageError(std::move(error));
  }
  return parsed;
}

}  // namespace vdsoinfo
}  // namespace zarnet
