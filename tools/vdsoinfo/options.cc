#include "tools/vdsoinfo/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zarnet {
namespace vdsoinfo {
namespace {

using Action = ParsedCommandLine::Action;

// Long options get values outside the range of characters, so that
// getopt's optopt can never mistake one for a short option.
enum LongOption : int {
  kHelp = 256,
  kJson,
  kDumpVdso,
  kMaxMemory,
  kVersion,
  kLookup,
  kDebugRoot,
};

// A leading ':' makes getopt report a missing argument as ':' and print
// nothing itself; the tool words its own errors.
constexpr char kShortOptions[] = ":hl";
constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"json", no_argument, nullptr, kJson},
    {"dump-vdso", required_argument, nullptr, kDumpVdso},
    {"max-memory", required_argument, nullptr, kMaxMemory},
    {"lookup", no_argument, nullptr, kLookup},
    {"debug-root", required_argument, nullptr, kDebugRoot},
    {nullptr, 0, nullptr, 0},
};

// What each option's argument is, for the message when it is missing.
const char* ArgumentName(int value) {
  if (value == kMaxMemory) return "a number of bytes";
  return value == kDebugRoot ? "a directory" : "a file";
}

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
  if (optopt >= kHelp) {
    return std::string("option --") + LongName(optopt) + " takes no argument";
  }
  return std::string("unknown option -") + static_cast<char>(optopt);
}

std::string MissingArgument() {
  return std::string("option --") + LongName(optopt) + " needs " +
         ArgumentName(optopt);
}

bool LooksLikeNumber(const char* text) {
  return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Hexadecimal digits with at least one decimal digit: an ADDRESS without
// its 0x more likely than a second FILE.
bool LooksLikeBareNumber(const char* text) {
  return text[0] != '\0' &&
         text[std::strspn(text, "0123456789abcdefABCDEF")] == '\0' &&
         std::strpbrk(text, "0123456789") != nullptr;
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

// Decimal bytes, or with a K, M or G suffix for KiB, MiB or GiB.
bool ParseBytes(const char* text, uint64_t* bytes) {
  if (text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0) return false;
  static const char kSuffixes[] = "KMG";
  unsigned shift = 0;
  if (*end != '\0') {
    const char* suffix = std::strchr(kSuffixes, *end);
    if (suffix == nullptr || end[1] != '\0') return false;
    shift = 10 * static_cast<unsigned>(suffix - kSuffixes + 1);
  }
  if (value > (~uint64_t{0} >> shift)) return false;
  *bytes = uint64_t{value} << shift;
  return *bytes > 0;
}

std::string SecondFile(const char* first, const char* second) {
  for (const char* operand : {second, first}) {
    if (LooksLikeBareNumber(operand)) {
      return std::string("ADDRESS ") + operand + " needs a 0x prefix (0x" +
             operand + "), or write ./" + operand + " for a file";
    }
  }
  return std::string("more than one FILE (") + first + " and " + second + ")";
}

// Returns an error, or "" when `operand` found its place.
std::string TakeOperand(const char* operand, Options* options) {
  if (operand[0] == '\0') return "FILE \"\" is empty: name a file";
  if (!LooksLikeNumber(operand)) {
    if (options->path != nullptr) return SecondFile(options->path, operand);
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

// The one line of --lookup answers for a FILE's ADDRESS.
std::string CheckLookupOnly(const Options& options) {
  if (!options.lookup_only) return "";
  if (options.path == nullptr || !options.has_offset) {
    return "--lookup names the function at a FILE's ADDRESS: give both";
  }
  if (options.json || options.dump_vdso != nullptr) {
    return "--lookup prints one line, so it takes no --json or --dump-vdso";
  }
  return "";
}

// Standard output holds the dump alone, so nothing else may print there.
std::string CheckDumpToStandardOutput(const Options& options) {
  if (options.dump_vdso == nullptr || std::strcmp(options.dump_vdso, "-") != 0)
    return "";
  if (options.path != nullptr || options.has_offset || options.json) {
    return "--dump-vdso=- writes the vDSO to standard output, so it takes "
           "no FILE, ADDRESS or --json";
  }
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
      case kHelp:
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
        if (parsed.options.dump_vdso != nullptr) {
          return UsageError("option --dump-vdso given twice (" +
                            std::string(parsed.options.dump_vdso) + " and " +
                            optarg + ")");
        }
        parsed.options.dump_vdso = optarg;
        break;
      case 'l':
      case kLookup:
        parsed.options.lookup_only = true;
        break;
      case kDebugRoot:
        if (*optarg == '\0') {
          return UsageError("option --debug-root needs a directory");
        }
        parsed.options.debug_root = optarg;
        break;
      case kMaxMemory:
        if (!ParseBytes(optarg, &parsed.options.max_memory)) {
          return UsageError(std::string("bad --max-memory value ") + optarg +
                            " (want bytes, such as 268435456 or 512M)");
        }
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
  for (const std::string& error : {CheckDumpToStandardOutput(parsed.options),
                                   CheckLookupOnly(parsed.options)}) {
    if (!error.empty()) return UsageError(error);
  }
  return parsed;
}

}  // namespace vdsoinfo
}  // namespace zarnet
