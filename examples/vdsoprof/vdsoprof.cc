// vdsoprof: a small sampling profiler built on debugging_internal.
//
// Runs a loop that calls clock_gettime, gettimeofday and getcpu (which the
// vDSO serves) and sched_getcpu (which the C library answers), samples it
// with SIGPROF, and in the signal handler (no heap, no lock, no loader call)
// names the function of the interrupted instruction with
// LoadedObjects::NameAddress, counts it per function in a fixed table,
// records the CPU with GetCPU() and checks one frame-pointer step with
// AddressIsReadable before reading it. It also keeps each sample's whole
// stack, unwound by UnwindStack, in a fixed buffer. Prints the top functions
// of every object, and the samples per CPU, at the end; names the stacks
// after sampling and writes them as folded stacks and as an SVG flame graph
// on request. Its own functions need no export: static and internal ones
// are named from the program's symbol table.
//
// It needs only the installed package: find_package(zarnet).
#include <getopt.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "debugging/internal/address_is_readable.h"
#include "debugging/internal/loaded_objects.h"
#include "debugging/internal/stack_unwinder.h"
#include "debugging/internal/vdso_support.h"
#include "flame_graph.h"

namespace {

using zarnet::debugging_internal::AddressIsReadable;
using zarnet::debugging_internal::AddressName;
using zarnet::debugging_internal::FlameGraphOptions;
using zarnet::debugging_internal::FlameGraphSvg;
using zarnet::debugging_internal::FoldedStacks;
using zarnet::debugging_internal::GetCPU;
using zarnet::debugging_internal::LoadedObjects;
using zarnet::debugging_internal::StackCount;
using zarnet::debugging_internal::SymbolSource;
using zarnet::debugging_internal::UnwindStack;

constexpr int kMaxCpus = CPU_SETSIZE;
constexpr auto kRelaxed = std::memory_order_relaxed;

// The per-function table: open addressing over the function's start (or,
// for an address no function covers, the object's base with the low bit
// set), filled
// by the handler with compare-and-swap. One sample pc per entry names it in
// the report.
constexpr size_t kTableSize = 4096;  // A power of two.
struct Entry {
  std::atomic<uintptr_t> key;
  std::atomic<uintptr_t> sample_pc;
  std::atomic<uint64_t> count;
};

// Every counter the handler touches: fixed arrays of atomics in static
// storage, zero before main runs.
struct Counters {
  std::atomic<uint64_t> samples;
  std::atomic<uint64_t> named;            // A function covers the pc.
  std::atomic<uint64_t> object_unnamed;   // In an object, no function.
  std::atomic<uint64_t> outside_objects;  // In no loaded object.
  std::atomic<uint64_t> table_full;
  std::atomic<uint64_t> in_vdso;
  std::atomic<uint64_t> per_cpu[kMaxCpus];
  std::atomic<uint64_t> cpu_failed;
  std::atomic<uint64_t> frames_readable;
  std::atomic<uint64_t> frames_unreadable;
  std::atomic<uint64_t> frames_ascending;  // The caller's frame lies above.
  std::atomic<uint64_t> returns_readable;  // The return address is mapped.
  Entry table[kTableSize];
};
Counters counters;

// The stacks, one per sample while there is room: a slot is claimed with one
// atomic increment, so handlers on any threads never share one, and its
// depth is stored last, so a slot whose handler has not finished reads as
// empty.
constexpr int kMaxFrames = 64;
constexpr size_t kMaxStacks = 4096;
struct Stack {
  std::atomic<int> depth;
  const void* pcs[kMaxFrames];  // Innermost first: pcs[0] was interrupted.
};
struct Stacks {
  std::atomic<size_t> capacity{kMaxStacks};  // --max-stacks, set before.
  std::atomic<size_t> claimed;
  std::atomic<uint64_t> dropped;  // Samples after the buffer was full.
  Stack slots[kMaxStacks];
};
Stacks stacks;

// Taken before the timer starts; the handler only reads it.
LoadedObjects objects;
const void* vdso_base = nullptr;

void CountInTable(uintptr_t key, uintptr_t pc) {
  size_t slot = (key >> 4) * 0x9e3779b97f4a7c15 >> 52;
  for (size_t probes = 0; probes < kTableSize; ++probes) {
    Entry& entry = counters.table[slot];
    uintptr_t seen = entry.key.load(kRelaxed);
    if (seen == 0 && entry.key.compare_exchange_strong(seen, key)) {
      entry.sample_pc.store(pc, kRelaxed);
      seen = key;
    }
    if (seen == key) {
      entry.count.fetch_add(1, kRelaxed);
      return;
    }
    slot = (slot + 1) & (kTableSize - 1);
  }
  counters.table_full.fetch_add(1, kRelaxed);
}

void CountFunction(uintptr_t pc) {
  AddressName where;
  if (!objects.NameAddress(reinterpret_cast<const void*>(pc), &where)) {
    counters.outside_objects.fetch_add(1, kRelaxed);
    return;
  }
  if (where.object_base == vdso_base) counters.in_vdso.fetch_add(1, kRelaxed);
  if (where.source != SymbolSource::kNone) {
    counters.named.fetch_add(1, kRelaxed);
    CountInTable(where.symbol_address, pc);
  } else {
    counters.object_unnamed.fetch_add(1, kRelaxed);
    CountInTable(reinterpret_cast<uintptr_t>(where.object_base) | 1, pc);
  }
}

void CountCpu() {
  const int cpu = GetCPU();
  if (cpu >= 0 && cpu < kMaxCpus) {
    counters.per_cpu[cpu].fetch_add(1, kRelaxed);
  } else {
    counters.cpu_failed.fetch_add(1, kRelaxed);
  }
}

// Reads a word at any readable address, aligned or not. It may lie in a
// sanitizer's red zone (rbp can point anywhere), which is no fault of the
// profiler's, so this one read is left uninstrumented.
__attribute__((no_sanitize("address", "hwaddress"))) uintptr_t ReadWord(
    const char* at) {
  const volatile auto* bytes =
      reinterpret_cast<const volatile unsigned char*>(at);
  uintptr_t word = 0;
  for (size_t i = 0; i < sizeof(word); ++i) {
    word |= static_cast<uintptr_t>(bytes[i]) << (8 * i);
  }
  return word;
}

// The frame record at [rbp, rbp + 16): the caller's frame pointer and the
// return address. rbp may hold anything in code built without frame
// pointers, so both ends of the record are probed first.
bool ReadFrameRecord(uintptr_t rbp, uintptr_t* caller_frame,
                     uintptr_t* return_address) {
  const auto* record = reinterpret_cast<const char*>(rbp);
  if (!AddressIsReadable(record) || !AddressIsReadable(record + 15)) {
    return false;
  }
  *caller_frame = ReadWord(record);
  *return_address = ReadWord(record + sizeof(uintptr_t));
  return true;
}

// One step up the frame-pointer chain, counted.
void StepOneFrame(uintptr_t rbp) {
  uintptr_t caller_frame = 0;
  uintptr_t return_address = 0;
  if (!ReadFrameRecord(rbp, &caller_frame, &return_address)) {
    counters.frames_unreadable.fetch_add(1, kRelaxed);
    return;
  }
  counters.frames_readable.fetch_add(1, kRelaxed);
  if (caller_frame > rbp) counters.frames_ascending.fetch_add(1, kRelaxed);
  if (AddressIsReadable(reinterpret_cast<const void*>(return_address))) {
    counters.returns_readable.fetch_add(1, kRelaxed);
  }
}

// The interrupted pc, then the return addresses above it, innermost first,
// by each object's call-frame information (frame pointers where an object
// has none); returns how many were stored.
int CaptureStack(const void* signal_context, const void** pcs, int max_frames) {
  return UnwindStack(objects, signal_context, pcs, max_frames);
}

void RecordStack(const void* signal_context) {
  const size_t slot = stacks.claimed.fetch_add(1, kRelaxed);
  if (slot >= stacks.capacity.load(kRelaxed)) {
    stacks.dropped.fetch_add(1, kRelaxed);
    return;
  }
  Stack& stack = stacks.slots[slot];
  const int depth = CaptureStack(signal_context, stack.pcs, kMaxFrames);
  stack.depth.store(depth, std::memory_order_release);
}

void OnProfilingTick(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  const auto* uc = static_cast<const ucontext_t*>(context);
  const auto rip = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  const auto rbp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
  counters.samples.fetch_add(1, kRelaxed);
  CountFunction(rip);
  CountCpu();
  StepOneFrame(rbp);
  RecordStack(context);
  errno = saved_errno;
}

double Seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One round of the profiled work: the three C library calls that the vDSO
// serves, and one that the C library answers itself (from the thread's rseq
// area). Internal and out of line: its frames are named from the program's
// symbol table, which NameAddress reads; nothing is exported.
__attribute__((noinline)) uint64_t CallClocks(timespec* now) {
  clock_gettime(CLOCK_MONOTONIC, now);
  timeval tv;
  gettimeofday(&tv, nullptr);
  unsigned cpu = 0;
  unsigned node = 0;
  getcpu(&cpu, &node);
  const int current = sched_getcpu();
  return static_cast<uint64_t>(tv.tv_usec) + cpu +
         static_cast<uint64_t>(current + 1);
}

}  // namespace

// Out of line, so that the stacks show it between main and CallClocks.
namespace vdsoprof {
__attribute__((noinline)) uint64_t BusyLoop(const double& seconds) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  uint64_t checksum = 0;
  for (;;) {
    timespec now;
    checksum += CallClocks(&now);
    if (Seconds(now) - Seconds(start) >= seconds) return checksum;
  }
}
}  // namespace vdsoprof

namespace {

bool StartSampling() {
  struct sigaction action = {};
  action.sa_sigaction = OnProfilingTick;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPROF, &action, nullptr) != 0) return false;
  // An odd period keeps the ticks from beating with any periodic work.
  const itimerval timer = {{0, 997}, {0, 997}};
  return setitimer(ITIMER_PROF, &timer, nullptr) == 0;
}

void StopSampling() {
  const itimerval off = {};
  setitimer(ITIMER_PROF, &off, nullptr);
  signal(SIGPROF, SIG_IGN);
}

// A counted function, named again from its sample pc after the run (the
// objects it lies in are still loaded).
struct Row {
  uint64_t count;
  AddressName where;
};

std::vector<Row> RowsByCount() {
  std::vector<Row> rows;
  for (const Entry& entry : counters.table) {
    const uint64_t count = entry.count.load();
    Row row = {count, {}};
    if (count != 0 && objects.NameAddress(
                          reinterpret_cast<const void*>(entry.sample_pc.load()),
                          &row.where)) {
      rows.push_back(row);
    }
  }
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return a.count > b.count; });
  return rows;
}

bool HasFunction(const AddressName& where) {
  return where.source != SymbolSource::kNone;
}

// The demangled name, else the name as the table spells it.
const char* ReadableName(const AddressName& where) {
  return where.demangled[0] != '\0' ? where.demangled : where.name;
}

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// "key N" and "symbol COUNT OBJECT NAME SOURCE" lines for scripts: one fact
// per line, NAME as its table spells it (mangled), SOURCE the table it came
// from; a sample that no function covers has NAME and SOURCE "-".
void PrintLines(const std::vector<Row>& rows) {
  std::printf("samples %" PRIu64 "\n", counters.samples.load());
  std::printf("named %" PRIu64 "\n", counters.named.load());
  std::printf("object_unnamed %" PRIu64 "\n", counters.object_unnamed.load());
  std::printf("outside_objects %" PRIu64 "\n", counters.outside_objects.load());
  std::printf("table_full %" PRIu64 "\n", counters.table_full.load());
  std::printf("vdso_samples %" PRIu64 "\n", counters.in_vdso.load());
  for (const Row& row : rows) {
    std::printf("symbol %" PRIu64 " %s %s %s\n", row.count,
                row.where.object_path,
                HasFunction(row.where) ? row.where.name : "-",
                row.where.source == SymbolSource::kNone
                    ? "-"
                    : SymbolSourceName(row.where.source));
  }
  for (int cpu = 0; cpu < kMaxCpus; ++cpu) {
    const uint64_t n = counters.per_cpu[cpu].load();
    if (n != 0) std::printf("cpu %d %" PRIu64 "\n", cpu, n);
  }
  std::printf("cpu_failed %" PRIu64 "\n", counters.cpu_failed.load());
  std::printf("frames_readable %" PRIu64 "\n", counters.frames_readable.load());
  std::printf("frames_unreadable %" PRIu64 "\n",
              counters.frames_unreadable.load());
  std::printf("frames_ascending %" PRIu64 "\n",
              counters.frames_ascending.load());
  std::printf("returns_readable %" PRIu64 "\n",
              counters.returns_readable.load());
}

// The stacks recorded whole (with their handler finished).
uint64_t RecordedStacks() {
  const size_t claimed =
      std::min(stacks.claimed.load(), stacks.capacity.load());
  uint64_t recorded = 0;
  for (size_t i = 0; i < claimed; ++i) {
    if (stacks.slots[i].depth.load(std::memory_order_acquire) > 0) ++recorded;
  }
  return recorded;
}

void PrintStackLines() {
  std::printf("stacks %" PRIu64 "\n", RecordedStacks());
  std::printf("stacks_dropped %" PRIu64 "\n", stacks.dropped.load());
}

void PrintBar(const char* label, uint64_t n, uint64_t total) {
  const int width = total == 0 ? 0 : static_cast<int>(40 * n / total);
  std::printf("  %-44s %8" PRIu64 " %5.1f%% %.*s\n", label, n,
              total == 0
                  ? 0.0
                  : 100.0 * static_cast<double>(n) / static_cast<double>(total),
              width, "########################################");
}

void PrintHistogram(const std::vector<Row>& rows, int top) {
  const uint64_t total = counters.samples.load();
  std::printf("%" PRIu64 " samples, %" PRIu64 " in the vDSO, %" PRIu64
              " outside any loaded object\n\n",
              total, counters.in_vdso.load(), counters.outside_objects.load());
  std::printf("Top functions:\n");
  for (size_t i = 0; i < rows.size() && i < static_cast<size_t>(top); ++i) {
    const AddressName& where = rows[i].where;
    char label[128];
    std::snprintf(label, sizeof(label), "%.80s (%.40s)",
                  HasFunction(where) ? ReadableName(where) : "(no function)",
                  BaseName(where.object_path));
    PrintBar(label, rows[i].count, total);
  }
  std::printf("\nSamples per CPU:\n");
  for (int cpu = 0; cpu < kMaxCpus; ++cpu) {
    const uint64_t n = counters.per_cpu[cpu].load();
    char label[32];
    std::snprintf(label, sizeof(label), "cpu %d", cpu);
    if (n != 0) PrintBar(label, n, total);
  }
  std::printf("\nFrame-pointer step readable in %" PRIu64 " of %" PRIu64
              " samples (caller's frame above in %" PRIu64
              ", return address mapped in %" PRIu64 ")\n",
              counters.frames_readable.load(), total,
              counters.frames_ascending.load(),
              counters.returns_readable.load());
  std::printf("Stacks recorded: %" PRIu64 " (%" PRIu64
              " dropped, the buffer holds %zu)\n",
              RecordedStacks(), stacks.dropped.load(), stacks.capacity.load());
}

// Names the frames of the recorded stacks, each distinct address once.
class FrameNamer {
 public:
  // A return address is named as its call, the instruction before it: a
  // call that ends its function returns past the function's last byte.
  const std::string& Name(const void* pc, bool is_return_address) {
    const auto address = reinterpret_cast<uintptr_t>(pc) -
                         static_cast<uintptr_t>(is_return_address);
    auto found = names_.find(address);
    if (found == names_.end()) {
      found = names_.emplace(address, NameOf(address)).first;
    }
    return found->second;
  }

 private:
  static std::string NameOf(uintptr_t address) {
    AddressName where;
    if (!objects.NameAddress(reinterpret_cast<const void*>(address), &where)) {
      return "??";
    }
    if (!HasFunction(where)) {
      return std::string("?? (") + where.object_path + ")";
    }
    return ReadableName(where);
  }

  std::unordered_map<uintptr_t, std::string> names_;
};

// The recorded stacks named, root first, equal ones merged.
std::vector<StackCount> NamedStacks() {
  FrameNamer namer;
  std::map<std::vector<std::string>, uint64_t> merged;
  const size_t claimed =
      std::min(stacks.claimed.load(), stacks.capacity.load());
  for (size_t i = 0; i < claimed; ++i) {
    const Stack& stack = stacks.slots[i];
    const int depth = stack.depth.load(std::memory_order_acquire);
    std::vector<std::string> frames;
    for (int k = depth - 1; k >= 0; --k) {
      frames.push_back(namer.Name(stack.pcs[k], k != 0));
    }
    if (!frames.empty()) ++merged[frames];
  }
  std::vector<StackCount> named;
  named.reserve(merged.size());
  for (const auto& entry : merged) named.push_back({entry.first, entry.second});
  return named;
}

constexpr char kUsage[] =
    "Usage: vdsoprof [--seconds=S] [--top=N] [--lines] [--folded=FILE]\n"
    "                [--svg=FILE] [--svg-width=PX] [--svg-min-width=PX]\n"
    "                [--max-stacks=N]\n"
    "Samples a loop of clock_gettime, gettimeofday, getcpu and sched_getcpu\n"
    "for S seconds (default 2) and prints the N (default 15) functions of\n"
    "any loaded object with the most samples, and the samples per CPU.\n"
    "Functions are named from each object's fullest symbol table (its\n"
    ".symtab, a debug file, MiniDebugInfo, else its dynamic symbols).\n"
    "Each sample's stack (up to 64 frames, 4096 samples) is kept, named\n"
    "after sampling, and written on request.\n"
    "  -s, --seconds=S      how long to sample (0 < S <= 3600)\n"
    "  -t, --top=N          how many functions to list\n"
    "  -l, --lines          one fact per line, every function, for scripts\n"
    "  -f, --folded=FILE    write the stacks as folded stacks, one line\n"
    "                       per distinct stack: root;...;leaf COUNT\n"
    "  -g, --svg=FILE       write the stacks as an SVG flame graph\n"
    "      --max-stacks=N   keep the stacks of the first N samples only\n"
    "                       (1..4096, default 4096); the others are counted\n"
    "      --svg-width=PX   the flame graph's width (200..100000, default\n"
    "                       1200)\n"
    "      --svg-min-width=PX  leave out frames narrower than PX pixels\n"
    "                       (default 0.1); their samples stay in the caller\n"
    "  -h, --help           this text\n";

struct Options {
  double seconds = 2.0;
  int top = 15;
  bool lines = false;
  const char* folded_path = nullptr;
  const char* svg_path = nullptr;
  FlameGraphOptions flame_graph;
  size_t max_stacks = kMaxStacks;
};

// Values of the options that have no short form.
enum : int { kSvgWidth = 256, kSvgMinWidth, kMaxStacksOption };

// False when the program is not to run: after --help (*status 0) or a bad
// argument (*status 2, with a message).
bool ParseOptions(int argc, char** argv, Options* options, int* status) {
  static const option kLongOptions[] = {
      {"seconds", required_argument, nullptr, 's'},
      {"top", required_argument, nullptr, 't'},
      {"lines", no_argument, nullptr, 'l'},
      {"folded", required_argument, nullptr, 'f'},
      {"svg", required_argument, nullptr, 'g'},
      {"svg-width", required_argument, nullptr, kSvgWidth},
      {"svg-min-width", required_argument, nullptr, kSvgMinWidth},
      {"max-stacks", required_argument, nullptr, kMaxStacksOption},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  *status = 2;
  for (int c; (c = getopt_long(argc, argv, "s:t:lf:g:h", kLongOptions,
                               nullptr)) != -1;) {
    char* end = nullptr;
    switch (c) {
      case 's':
        options->seconds = std::strtod(optarg, &end);
        if (*end != '\0' ||
            !(options->seconds > 0 && options->seconds <= 3600)) {
          std::fprintf(stderr, "vdsoprof: bad duration '%s' (try --help)\n",
                       optarg);
          return false;
        }
        break;
      case 't':
        options->top = static_cast<int>(std::strtol(optarg, &end, 10));
        if (*end != '\0' || options->top <= 0) {
          std::fprintf(stderr, "vdsoprof: bad count '%s' (try --help)\n",
                       optarg);
          return false;
        }
        break;
      case 'l':
        options->lines = true;
        break;
      case 'f':
        options->folded_path = optarg;
        break;
      case 'g':
        options->svg_path = optarg;
        break;
      case kSvgWidth: {
        const long width = std::strtol(optarg, &end, 10);
        if (*end != '\0' || width < 200 || width > 100000) {
          std::fprintf(stderr, "vdsoprof: bad width '%s' (try --help)\n",
                       optarg);
          return false;
        }
        options->flame_graph.width = static_cast<int>(width);
        break;
      }
      case kMaxStacksOption: {
        const long n = std::strtol(optarg, &end, 10);
        if (*end != '\0' || n < 1 || n > static_cast<long>(kMaxStacks)) {
          std::fprintf(stderr, "vdsoprof: bad stack count '%s' (try --help)\n",
                       optarg);
          return false;
        }
        options->max_stacks = static_cast<size_t>(n);
        break;
      }
      case kSvgMinWidth:
        options->flame_graph.min_frame_width = std::strtod(optarg, &end);
        if (*end != '\0' || !(options->flame_graph.min_frame_width >= 0 &&
                              options->flame_graph.min_frame_width <= 100000)) {
          std::fprintf(stderr,
                       "vdsoprof: bad minimum width '%s' (try --help)\n",
                       optarg);
          return false;
        }
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        *status = 0;
        return false;
      default:  // getopt_long has said what is wrong.
        std::fputs("Try 'vdsoprof --help'.\n", stderr);
        return false;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "vdsoprof: unexpected argument '%s' (try --help)\n",
                 argv[optind]);
    return false;
  }
  return true;
}

// An output file, opened before sampling so that a path that cannot be
// written is reported at once.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (file_ != nullptr) std::fclose(file_);
  }

  // True without a path, or with the file open.
  bool Open(const char* path) {
    path_ = path;
    if (path == nullptr) return true;
    file_ = std::fopen(path, "w");
    return file_ != nullptr || Fail();
  }

  // Writes the text produced by make() and closes the file: false, with a
  // message, when a write or the close fails. Nothing is made without a
  // file.
  template <typename Make>
  bool Write(Make make) {
    if (file_ == nullptr) return true;
    const std::string text = make();
    const bool written =
        std::fwrite(text.data(), 1, text.size(), file_) == text.size();
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return (written && closed) || Fail();
  }

 private:
  bool Fail() const {
    std::fprintf(stderr, "vdsoprof: cannot write '%s': %s\n", path_,
                 std::strerror(errno));
    return false;
  }

  const char* path_ = nullptr;
  std::FILE* file_ = nullptr;
};

bool WriteStacks(const Options& options, OutputFile* folded, OutputFile* svg) {
  if (options.folded_path == nullptr && options.svg_path == nullptr) {
    return true;
  }
  const std::vector<StackCount> named = NamedStacks();
  const bool folded_written =
      folded->Write([&named] { return FoldedStacks(named); });
  const bool svg_written = svg->Write(
      [&named, &options] { return FlameGraphSvg(named, options.flame_graph); });
  return folded_written && svg_written;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int status = 0;
  if (!ParseOptions(argc, argv, &options, &status)) return status;
  options.flame_graph.title = "vdsoprof";
  OutputFile folded;
  OutputFile svg;
  if (!folded.Open(options.folded_path) || !svg.Open(options.svg_path)) {
    return 1;
  }

  // Everything the handler reads exists before the first tick.
  stacks.capacity.store(options.max_stacks, kRelaxed);
  objects.Refresh();
  vdso_base = reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR));
  GetCPU();  // Binds the CPU query outside the handler.

  if (!StartSampling()) {
    std::fprintf(stderr, "vdsoprof: cannot start the profiling timer: %s\n",
                 std::strerror(errno));
    return 1;
  }
  const uint64_t checksum = vdsoprof::BusyLoop(options.seconds);
  StopSampling();

  const std::vector<Row> rows = RowsByCount();
  if (options.lines) {
    PrintLines(rows);
    PrintStackLines();
  } else {
    PrintHistogram(rows, options.top);
  }
  if (!WriteStacks(options, &folded, &svg)) return 1;
  return checksum == 0 ? 1 : 0;  // Keeps the loop's work observable.
}
