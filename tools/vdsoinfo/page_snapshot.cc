#include "tools/vdsoinfo/page_snapshot.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#endif

namespace zarnet {
namespace vdsoinfo {

enum GranuleState : unsigned char { kUncopied, kCopying, kCopied };

struct PageSnapshot::Region {
  unsigned char* copy = nullptr;
  const unsigned char* source = nullptr;
  size_t size = 0;
  size_t granule = 0;  // Bytes, a multiple of the page size.
  std::vector<PageRun> runs;
  std::unique_ptr<std::atomic<unsigned char>[]> states;  // One per granule.
};

namespace {

using Region = PageSnapshot::Region;

// Few enough granules that a reader touching scattered bytes cannot make
// the kernel's per-process limit of mappings (65,530 by default) run out;
// large enough that a small file is copied in one or two faults.
constexpr size_t kMinGranule = size_t{64} << 10;
constexpr size_t kMaxGranules = 4096;
// Snapshots alive at once; the tool needs one.
constexpr size_t kMaxRegions = 16;

// Read by the fault handler; each slot is set before its region is read.
std::atomic<const Region*> live_regions[kMaxRegions];

// The SIGSEGV action that was there before the handler, for the faults
// that are not first reads.
struct sigaction previous_action;

constexpr char kDefaultFailure[] =
    "vdsoinfo: cannot copy a page of the file: out of memory\n";

// Read by the handler only; written before any snapshot is read.
struct FailureExit {
  int status;
  const char* line;
  size_t length;
  char buffer[1024];
};
FailureExit failure_exit = {
    1, kDefaultFailure, sizeof(kDefaultFailure) - 1, {}};

[[noreturn]] void ExitWithFailure() {
  (void)!write(STDERR_FILENO, failure_exit.line, failure_exit.length);
  _exit(failure_exit.status);
}

bool InRuns(const Region& region, size_t offset) {
  const auto after = std::upper_bound(
      region.runs.begin(), region.runs.end(), offset,
      [](size_t value, const PageRun& run) { return value < run.begin; });
  return after != region.runs.begin() && offset < std::prev(after)->end;
}

// Copied beside, then moved over the reserved pages in one step, so that
// no reader ever sees a half-copied page or a writable one.
void CopyPiece(const Region& region, size_t begin, size_t end) {
  const size_t length = end - begin;
  void* staging = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (staging == MAP_FAILED) ExitWithFailure();
  std::memcpy(staging, region.source + begin, length);
  if (mprotect(staging, length, PROT_READ) != 0 ||
      mremap(staging, length, length, MREMAP_MAYMOVE | MREMAP_FIXED,
             region.copy + begin) == MAP_FAILED) {
    ExitWithFailure();
  }
}

void CopyGranule(const Region& region, size_t granule) {
  const size_t begin = granule * region.granule;
  const size_t end = std::min(begin + region.granule, region.size);
  auto run = std::upper_bound(
      region.runs.begin(), region.runs.end(), begin,
      [](size_t value, const PageRun& each) { return value < each.end; });
  for (; run != region.runs.end() && run->begin < end; ++run) {
    CopyPiece(region, std::max(begin, run->begin), std::min(end, run->end));
  }
}

// True when the fault at `offset` was a first read, now served: the
// access may be retried.
bool Serve(const Region& region, size_t offset) {
  if (!InRuns(region, offset)) return false;
  // A file cut short raises SIGBUS in the copy, for the process's own
  // answer to it; a runtime that blocks signals in handlers (TSan's) would
  // otherwise turn it into a kill.
  sigset_t sigbus;
  sigemptyset(&sigbus);
  sigaddset(&sigbus, SIGBUS);
  pthread_sigmask(SIG_UNBLOCK, &sigbus, nullptr);
  const size_t granule = offset / region.granule;
  std::atomic<unsigned char>& state = region.states[granule];
  unsigned char seen = kUncopied;
  if (state.compare_exchange_strong(seen, kCopying,
                                    std::memory_order_acquire)) {
    CopyGranule(region, granule);
    state.store(kCopied, std::memory_order_release);
    return true;
  }
  // A granule already in place is readable: its fault is of another kind.
  if (seen == kCopied) return false;
  while (state.load(std::memory_order_acquire) != kCopied) sched_yield();
  return true;
}

const Region* RegionAt(uintptr_t address) {
  for (const std::atomic<const Region*>& slot : live_regions) {
    const Region* region = slot.load(std::memory_order_acquire);
    if (region != nullptr &&
        address - reinterpret_cast<uintptr_t>(region->copy) < region->size) {
      return region;
    }
  }
  return nullptr;
}

void OnFault(int /*signo*/, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  const Region* region = RegionAt(address);
  if (region == nullptr ||
      !Serve(*region, address - reinterpret_cast<uintptr_t>(region->copy))) {
    // Returning retries the access, which now meets the earlier action.
    sigaction(SIGSEGV, &previous_action, nullptr);
  }
  errno = saved_errno;
}

std::string InstallHandler() {
  struct sigaction current {};
  if (sigaction(SIGSEGV, nullptr, &current) != 0) {
    return std::string("cannot read the SIGSEGV action: ") +
           std::strerror(errno);
  }
  if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == OnFault) {
    return "";
  }
  struct sigaction action {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSEGV, &action, &previous_action) != 0) {
    return std::string("cannot handle SIGSEGV: ") + std::strerror(errno);
  }
  return "";
}

bool Publish(const Region* region) {
  for (std::atomic<const Region*>& slot : live_regions) {
    const Region* empty = nullptr;
    if (slot.compare_exchange_strong(empty, region)) return true;
  }
  return false;
}

void Withdraw(const Region* region) {
  for (std::atomic<const Region*>& slot : live_regions) {
    const Region* expected = region;
    slot.compare_exchange_strong(expected, nullptr);
  }
}

// Memcheck takes the reserved pages for unaddressable and would report
// every first read, which the fault handler serves; the gaps stay as they
// are.
void LetMemcheckReadRuns(const Region& region) {
#if __has_include(<valgrind/memcheck.h>)
  for (const PageRun& run : region.runs) {
    (void)VALGRIND_MAKE_MEM_DEFINED(region.copy + run.begin,
                                    run.end - run.begin);
  }
#else
  (void)region;
#endif
}

size_t GranuleFor(size_t size) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t even = (size / kMaxGranules + page - 1) / page * page;
  return std::max(kMinGranule, even);
}

}  // namespace

void ExitOnSnapshotFailure(const std::string& line, int status) {
  failure_exit.status = status;
  failure_exit.length = std::min(line.size(), sizeof(failure_exit.buffer) - 1);
  std::memcpy(failure_exit.buffer, line.data(), failure_exit.length);
  failure_exit.buffer[failure_exit.length++] = '\n';
  failure_exit.line = failure_exit.buffer;
}

PageSnapshot::PageSnapshot() = default;

PageSnapshot::~PageSnapshot() {
  if (region_ == nullptr) return;
  Withdraw(region_.get());
  munmap(region_->copy, region_->size);
}

std::string PageSnapshot::Init(const unsigned char* source, size_t size,
                               std::vector<PageRun> runs) {
  auto region = std::make_unique<Region>();
  region->source = source;
  region->size = size;
  region->granule = GranuleFor(size);
  region->runs = std::move(runs);
  region->states = std::make_unique<std::atomic<unsigned char>[]>(
      (size + region->granule - 1) / region->granule);
  void* copy = mmap(nullptr, size, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (copy == MAP_FAILED) {
    return "cannot reserve the copy of the file's pages: " +
           std::string(std::strerror(errno));
  }
  region->copy = static_cast<unsigned char*>(copy);
  LetMemcheckReadRuns(*region);
  std::string error = InstallHandler();
  if (error.empty() && !Publish(region.get())) {
    error = "too many files laid out at once";
  }
  if (!error.empty()) {
    munmap(copy, size);
    return error;
  }
  region_ = std::move(region);
  return "";
}

const unsigned char* PageSnapshot::data() const { return region_->copy; }

}  // namespace vdsoinfo
}  // namespace zarnet
