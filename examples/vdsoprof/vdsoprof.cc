// vdsoprof: a small sampling profiler built on debugging_internal.
//
// Runs a loop that calls clock_gettime, gettimeofday and getcpu through the
// C library, samples it with SIGPROF, and in the signal handler (no heap, no
// lock) names the interrupted instruction when it lies in the vDSO, records
// the CPU with GetCPU() and checks one frame-pointer step with
// AddressIsReadable before reading it. Prints a histogram per vDSO symbol and
// per CPU at the end.
#include <sched.h>
#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "debugging/internal/address_is_readable.h"
#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/vdso_support.h"
#include "tools/common/vdso_mapping.h"

namespace {

using zarnet::debugging_internal::AddressIsReadable;
using zarnet::debugging_internal::ElfMemImage;
using zarnet::debugging_internal::GetCPU;
using zarnet::debugging_internal::VDSOSupport;

constexpr int kMaxSymbols = 256;
constexpr int kMaxCpus = CPU_SETSIZE;
constexpr auto kRelaxed = std::memory_order_relaxed;

// Every counter the handler touches: fixed arrays of atomics in static
// storage, zero before main runs.
struct Counters {
  std::atomic<uint64_t> samples;
  std::atomic<uint64_t> in_vdso;
  std::atomic<uint64_t> vdso_unnamed;
  std::atomic<uint64_t> per_symbol[kMaxSymbols];
  std::atomic<uint64_t> per_cpu[kMaxCpus];
  std::atomic<uint64_t> cpu_failed;
  std::atomic<uint64_t> frames_readable;
  std::atomic<uint64_t> frames_unreadable;
  std::atomic<uint64_t> frames_ascending;  // The caller's frame lies above.
  std::atomic<uint64_t> returns_readable;  // The return address is mapped.
};
Counters counters;

// Set before the timer starts and only read by the handler afterwards.
struct VdsoView {
  const VDSOSupport* vdso = nullptr;
  const Elf64_Sym* first_symbol = nullptr;  // Symbol 0 of its table.
  uintptr_t begin = 0;                      // The [vdso] mapping.
  uintptr_t end = 0;
};
VdsoView view;

void CountVdsoSample(uintptr_t rip) {
  counters.in_vdso.fetch_add(1, kRelaxed);
  ElfMemImage::SymbolInfo info{};
  // A global symbol comes back as true; a weak alias alone as false with
  // the record filled, which names the instruction just as well.
  view.vdso->LookupSymbolByAddress(reinterpret_cast<const void*>(rip), &info);
  const long index =
      info.symbol != nullptr ? info.symbol - view.first_symbol : -1;
  if (index >= 0 && index < kMaxSymbols) {
    counters.per_symbol[index].fetch_add(1, kRelaxed);
  } else {
    counters.vdso_unnamed.fetch_add(1, kRelaxed);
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

// One step up the frame-pointer chain: the saved frame pointer and return
// address at [rbp, rbp + 16). rbp may hold anything in code built without
// frame pointers, so both ends of the record are probed first.
void StepOneFrame(uintptr_t rbp) {
  const auto* record = reinterpret_cast<const char*>(rbp);
  if (!AddressIsReadable(record) || !AddressIsReadable(record + 15)) {
    counters.frames_unreadable.fetch_add(1, kRelaxed);
    return;
  }
  const uintptr_t caller_frame = ReadWord(record);
  const uintptr_t return_address = ReadWord(record + sizeof(uintptr_t));
  counters.frames_readable.fetch_add(1, kRelaxed);
  if (caller_frame > rbp) counters.frames_ascending.fetch_add(1, kRelaxed);
  if (AddressIsReadable(reinterpret_cast<const void*>(return_address))) {
    counters.returns_readable.fetch_add(1, kRelaxed);
  }
}

void OnProfilingTick(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  const auto* uc = static_cast<const ucontext_t*>(context);
  const auto rip = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  const auto rbp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
  counters.samples.fetch_add(1, kRelaxed);
  if (view.vdso != nullptr && view.begin <= rip && rip < view.end) {
    CountVdsoSample(rip);
  }
  CountCpu();
  StepOneFrame(rbp);
  errno = saved_errno;
}

double Seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The profiled work: the three C library calls that the vDSO serves.
uint64_t BusyLoop(double seconds) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  uint64_t checksum = 0;
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    timeval tv;
    gettimeofday(&tv, nullptr);
    unsigned cpu = 0;
    unsigned node = 0;
    getcpu(&cpu, &node);
    checksum += static_cast<uint64_t>(tv.tv_usec) + cpu;
    if (Seconds(now) - Seconds(start) >= seconds) return checksum;
  }
}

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

// "samples N" lines for scripts: one fact per line, names are identifiers.
void PrintLines(const ElfMemImage& image) {
  std::printf("samples %" PRIu64 "\n", counters.samples.load());
  std::printf("vdso_samples %" PRIu64 "\n", counters.in_vdso.load());
  std::printf("vdso_unnamed %" PRIu64 "\n", counters.vdso_unnamed.load());
  int index = 0;
  for (auto it = image.begin(); it != image.end() && index < kMaxSymbols;
       ++it, ++index) {
    const uint64_t n = counters.per_symbol[index].load();
    if (n == 0) continue;
    std::printf("symbol %d %s %s %" PRIu64 "\n", index, it->name,
                it->version[0] != '\0' ? it->version : "-", n);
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

void PrintBar(const char* label, uint64_t n, uint64_t total) {
  const int width = total == 0 ? 0 : static_cast<int>(40 * n / total);
  std::printf("  %-28s %8" PRIu64 " %5.1f%% %.*s\n", label, n,
              total == 0
                  ? 0.0
                  : 100.0 * static_cast<double>(n) / static_cast<double>(total),
              width, "########################################");
}

void PrintHistogram(const ElfMemImage& image) {
  const uint64_t total = counters.samples.load();
  std::printf("%" PRIu64 " samples, %" PRIu64 " in the vDSO\n\n", total,
              counters.in_vdso.load());
  std::printf("Samples per vDSO symbol:\n");
  int index = 0;
  for (auto it = image.begin(); it != image.end() && index < kMaxSymbols;
       ++it, ++index) {
    const uint64_t n = counters.per_symbol[index].load();
    if (n != 0) PrintBar(it->name, n, total);
  }
  if (counters.vdso_unnamed.load() != 0) {
    PrintBar("(vDSO, no symbol)", counters.vdso_unnamed.load(), total);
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
}

constexpr char kUsage[] =
    "Usage: vdsoprof [--seconds S] [--lines]\n"
    "Samples a loop of clock_gettime, gettimeofday and getcpu for S seconds\n"
    "(default 2) and prints samples per vDSO symbol and per CPU; --lines\n"
    "prints one fact per line for scripts.\n";

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  bool lines = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lines") == 0) {
      lines = true;
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      char* end = nullptr;
      seconds = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(seconds > 0 && seconds <= 3600)) {
        std::fprintf(stderr, "vdsoprof: bad duration %s\n", argv[i]);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "vdsoprof: bad argument %s (try --help)\n", argv[i]);
      return 2;
    }
  }

  // Everything the handler reads exists before the first tick.
  static const VDSOSupport vdso;
  const ElfMemImage image(VDSOSupport::Init());
  GetCPU();  // Binds the CPU query outside the handler.
  if (image.IsPresent() &&
      zarnet::tools::FindVdsoMapping(&view.begin, &view.end)) {
    view.first_symbol = image.GetDynsym(0);
    view.vdso = &vdso;
  }

  if (!StartSampling()) {
    std::fprintf(stderr, "vdsoprof: cannot start the profiling timer: %s\n",
                 std::strerror(errno));
    return 1;
  }
  const uint64_t checksum = BusyLoop(seconds);
  StopSampling();

  if (lines) {
    PrintLines(image);
  } else {
    PrintHistogram(image);
  }
  return checksum == 0 ? 1 : 0;  // Keeps the loop's work observable.
}
