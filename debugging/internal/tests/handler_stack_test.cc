// The stack that a signal handler needs for the library's first answers in a
// fresh process: the first Symbolize() (nothing symbolized or probed before)
// and the first fatal report. The first Symbolize() of an object that may
// have been unloaded also runs where a seccomp filter refuses
// process_vm_readv: its check then probes each page, and the probe's first
// call makes its pipe inside the handler. Each case runs in a forked child,
// in a handler on an alternate stack that the parent mapped shared and
// painted; once the child is done, or has aborted, the parent finds the
// deepest byte written. What lies below the handler's own frame is the
// library's (and the C library's calls it makes), and must fit in kBudget.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/loaded_objects.h"
#include "raw_logging/raw_logging.h"
#include "testing/in_child.h"
#include "testing/syscall_filter.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using testing_support::ChildFail;
using testing_support::ChildSkip;
using testing_support::RunInChild;

// What the optimised library may take beyond the handler's frame. A
// sanitizer's instrumentation and interceptors take stack of their own, and
// an unoptimised build keeps every local in its frame: there the figures are
// shown, not held to the budget.
constexpr size_t kBudget = 2048;
#if defined(ZARNET_SANITIZED_BUILD) || !defined(__OPTIMIZE__)
constexpr bool kHeldToBudget = false;
#else
constexpr bool kHeldToBudget = true;
#endif
// Far more than the budget, so that an overrun is measured, not a fault.
constexpr size_t kAltStackSize = size_t{64} * 1024;
constexpr unsigned char kPaint = 0xA5;

// The child's alternate stack and where its handler's frame began, in memory
// that the parent reads after the child is gone.
struct SharedStack {
  std::atomic<uintptr_t> handler_frame;
  alignas(64) unsigned char bytes[kAltStackSize];
};

#if defined(__cpp_constinit)
constinit
#endif
    LoadedObjects objects;

SharedStack* shared_stack = nullptr;
// What the handler does; true when it got the answer it was after.
bool (*handler_body)() = nullptr;
std::atomic<bool> handler_answered{false};

// The frame address marks the top of the handler's own frame: its locals
// and the calls it makes lie below.
void OnSignal(int /*signal_number*/) {
  shared_stack->handler_frame.store(
      reinterpret_cast<uintptr_t>(__builtin_frame_address(0)),
      std::memory_order_relaxed);
  handler_answered.store(handler_body(), std::memory_order_relaxed);
}

// Runs `body` in the child's handler on the shared alternate stack.
bool RunBodyInHandler(bool (*body)()) {
  handler_body = body;
  stack_t alternate = {};
  alternate.ss_sp = shared_stack->bytes;
  alternate.ss_size = sizeof(shared_stack->bytes);
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaltstack(&alternate, nullptr) != 0 ||
      sigaction(SIGUSR1, &action, nullptr) != 0) {
    return false;
  }
  if (raise(SIGUSR1) != 0) return false;
  return handler_answered.load(std::memory_order_relaxed);
}

// Stack the painted alternate stack lost below the handler's frame.
size_t StackUsedBelowHandler(const SharedStack& stack) {
  const unsigned char* deepest =
      std::find_if(std::begin(stack.bytes), std::end(stack.bytes),
                   [](unsigned char byte) { return byte != kPaint; });
  const uintptr_t frame = stack.handler_frame.load(std::memory_order_relaxed);
  const auto deepest_address = reinterpret_cast<uintptr_t>(deepest);
  return frame > deepest_address ? frame - deepest_address : 0;
}

// A fresh painted alternate stack, shared with the children forked while it
// lives.
class PaintedStack {
 public:
  PaintedStack() {
    void* memory = mmap(nullptr, sizeof(SharedStack), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_ = static_cast<SharedStack*>(memory);
    std::memset(stack_->bytes, kPaint, sizeof(stack_->bytes));
    shared_stack = stack_;
  }
  ~PaintedStack() {
    if (stack_ != nullptr) munmap(stack_, sizeof(SharedStack));
    shared_stack = nullptr;
  }
  PaintedStack(const PaintedStack&) = delete;
  PaintedStack& operator=(const PaintedStack&) = delete;

  bool Mapped() const { return stack_ != nullptr; }

  // What the child's handler used, once the child is gone; 0 when its
  // handler never ran.
  size_t Used() const { return StackUsedBelowHandler(*stack_); }

 private:
  SharedStack* stack_ = nullptr;
};

// Reads the figure out of the child and checks it against the budget.
void ExpectWithinBudget(const PaintedStack& stack, const char* what) {
  const size_t used = stack.Used();
  std::printf("[ stack    ] %s: %zu bytes below the handler's frame\n", what,
              used);
  EXPECT_NE(used, 0u) << "the handler never ran";
  if (kHeldToBudget) {
    EXPECT_LE(used, kBudget);
  }
}

// --- The first Symbolize()

const void* symbolized_pc = nullptr;

// Kept off the stack: the answer is the handler's, not the library's.
SymbolizedAddress where;

bool SymbolizeInHandler() {
  return objects.Symbolize(symbolized_pc, &where) && where.has_symbol;
}

struct SymbolizeCase {
  const char* what;
  bool loaded_object;  // else an address in the C library
  int refused_with;    // process_vm_readv's errno under a filter; 0: none
};

constexpr SymbolizeCase kSymbolizeCases[] = {
    {"the C library, loaded at start-up", false, 0},
    {"a dlopen()ed object, checked before it is read", true, 0},
};

// Sandboxes refuse process_vm_readv either way.
constexpr SymbolizeCase kRefusedCopyCases[] = {
    {"a dlopen()ed object, process_vm_readv failing with ENOSYS", true, ENOSYS},
    {"a dlopen()ed object, process_vm_readv failing with EPERM", true, EPERM},
};

// The filter is in force: a copy of a byte of our own fails with `error`.
bool ProcessVmReadvFailsWith(int error) {
  char byte = 0;
  iovec local = {&byte, 1};
  iovec remote = {&byte, 1};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == -1 &&
         errno == error;
}

// The symbolized address lies in a shared object that has it in its dynamic
// symbols: one that stays loaded, or one that dlclose could unload. The
// filter comes after Refresh(), so that nothing probed before the handler.
int SymbolizeFirstInHandler(const SymbolizeCase& c) {
  symbolized_pc = reinterpret_cast<const void*>(&write);
  if (c.loaded_object) {
    void* handle = dlopen(ZARNET_LOADED_OBJECT, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return ChildFail("the test object did not load");
    symbolized_pc = dlsym(handle, "LoadedObjectAdd");
  }
  if (objects.Refresh() <= 0) return ChildFail("no snapshot");
  if (c.refused_with != 0) {
    if (!testing_support::FilterSyscall(
            SYS_process_vm_readv, testing_support::FailWith(c.refused_with))) {
      return ChildSkip("no seccomp filter here (valgrind, or not allowed)");
    }
    if (!ProcessVmReadvFailsWith(c.refused_with)) {
      return ChildFail("the filter let process_vm_readv through");
    }
  }
  return RunBodyInHandler(SymbolizeInHandler)
             ? 0
             : ChildFail("the handler's Symbolize() named no symbol");
}

void ExpectFirstSymbolizeWithinBudget(const SymbolizeCase& c) {
  SCOPED_TRACE(c.what);
  const PaintedStack stack;
  ASSERT_TRUE(stack.Mapped());
  EXPECT_CHILD_PASSES(RunInChild([&c] { return SymbolizeFirstInHandler(c); }));
  ExpectWithinBudget(stack, c.what);
}

TEST(HandlerStackTest, FirstSymbolizeFitsInTheBudget) {
  for (const SymbolizeCase& c : kSymbolizeCases) {
    ExpectFirstSymbolizeWithinBudget(c);
  }
}

// Where process_vm_readv is refused, the check of the object reads in place
// what the probe vouched for; the first probe makes its pipe.
TEST(HandlerStackTest, FirstSymbolizeWithoutProcessVmReadvFitsInTheBudget) {
  for (const SymbolizeCase& c : kRefusedCopyCases) {
    ExpectFirstSymbolizeWithinBudget(c);
    if (IsSkipped()) return;
  }
}

// --- The first fatal report: the child dies of SIGABRT in the handler.

// Longer than a report's line, so that it is cut.
bool RawLogFatalInHandler() {
  raw_logging_internal::RawLog(LogSeverity::kFatal, "handler.cc", 7,
                               "%s: %03000d", "fatal", 0);
  return false;
}

// A failed check inside the library, which reports through the other one.
bool FailedCheckInHandler() {
  ElfMemImage image(ElfMemImage::kInvalidBase);
  return image.IsPresent();
}

struct FatalCase {
  const char* what;
  bool (*body)();
  const char* report_start;  // the start of the line on stderr
  bool cut;                  // the line is too long, so cut to 1024 bytes
};

const FatalCase kFatalCases[] = {
    {"RawLog at fatal severity", RawLogFatalInHandler,
     "handler.cc:7: FATAL: fatal: 000", true},
    {"a failed check in the library", FailedCheckInHandler,
     "elf_mem_image.cc:", false},
};

// The child's standard error goes to `report`; no core is dumped.
int ReportFatallyInHandler(bool (*body)(), int report) {
  const rlimit no_core = {0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0 ||
      dup2(report, STDERR_FILENO) < 0) {
    return ChildFail("no setup for the report");
  }
  RunBodyInHandler(body);
  return ChildFail("the fatal report returned");
}

std::string ReadAll(FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) {
    text.append(buffer, n);
  }
  return text;
}

TEST(HandlerStackTest, FirstFatalReportFitsInTheBudget) {
  for (const FatalCase& c : kFatalCases) {
    SCOPED_TRACE(c.what);
    const PaintedStack stack;
    ASSERT_TRUE(stack.Mapped());
    FILE* report = std::tmpfile();
    ASSERT_NE(report, nullptr);
    const testing_support::ChildResult child = RunInChild([&c, report] {
      return ReportFatallyInHandler(c.body, fileno(report));
    });
    EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGABRT)
        << child.Describe();
    ExpectWithinBudget(stack, c.what);
    // The whole line, cut where it is too long, and nothing else.
    const std::string text = ReadAll(report);
    EXPECT_EQ(text.rfind(c.report_start, 0), 0u) << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    if (c.cut) {
      EXPECT_EQ(text.size(), 1024u);
      EXPECT_EQ(text.substr(text.size() - 5), "0...\n");
    }
    EXPECT_EQ(std::fclose(report), 0);
  }
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
