// UnwindStack against glibc's backtrace(), libgcc's _Unwind_Backtrace and
// LLVM's libunwind: outside handlers over a chain through the program, a
// shared library without frame pointers and a qsort callback; in handlers
// that sample code without frame pointers and the vDSO, nested handlers on
// an alternate stack, thread start routines, an overflowed stack; and over
// hostile stacks, unloaded objects and a snapshot refreshed meanwhile.
// This file is compiled with frame pointers (the frame-pointer walk's
// cases need its frames to have them); the chains' library and the sampled
// code are not.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "debugging/internal/stack_unwinder.h"
#include "debugging/internal/tests/stress/stress_env.h"
#include "debugging/internal/tests/unwind/object_tables.h"
#include "debugging/internal/tests/unwind/peers.h"
#include "debugging/internal/tests/unwind/testdata/unwind_fixture.h"
#include "debugging/internal/unwind/call_frame_info.h"
#include "gtest/gtest.h"
#include "testing/in_child.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using testing_support::RunChecksInChild;
using unwind_test::LlvmUnwind;

constexpr int kMaxFrames = 256;

// ThreadSanitizer runs a handler of an asynchronous signal later, at a
// point of its own, with the context of the moment the signal came: by then
// the stack it describes has moved on.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSignalsDeferred = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kSignalsDeferred = true;
#else
constexpr bool kSignalsDeferred = false;
#endif
#else
constexpr bool kSignalsDeferred = false;
#endif

LoadedObjects& Objects() {
  static LoadedObjects objects;
  static const int refreshed = objects.Refresh();
  (void)refreshed;
  return objects;
}

uint64_t Address(const void* p) { return reinterpret_cast<uint64_t>(p); }

std::vector<const void*> Frames(const void* const* pcs, int n) {
  return std::vector<const void*>(pcs, pcs + n);
}
// libgcc's unwinder (and so backtrace()) reports the outermost frame's
// undefined return address as a last entry of 0: not a frame.
int WithoutEndMark(void* const* pcs, int n) {
  return n > 0 && pcs[n - 1] == nullptr ? n - 1 : n;
}
std::vector<const void*> Frames(void* const* pcs, int n) {
  return std::vector<const void*>(pcs, pcs + WithoutEndMark(pcs, n));
}

// glibc's backtrace() as its caller sees it: under a sanitizer, the
// sanitizer's interceptor of backtrace() adds its own frame first.
// Inlined, so that buffer[0] stays the return address in its caller.
__attribute__((always_inline)) inline int GlibcBacktrace(void** pcs, int max) {
  const int n = backtrace(pcs, max);
  Dl_info first;
  Dl_info program;
  const bool intercepted =
      n > 1 && dladdr(pcs[0], &first) != 0 &&
      dladdr(reinterpret_cast<const void*>(&Objects), &program) != 0 &&
      first.dli_fbase != program.dli_fbase;
  if (!intercepted) return n;
  std::memmove(pcs, pcs + 1, sizeof(*pcs) * static_cast<size_t>(n - 1));
  return n - 1;
}

// What each unwinder saw from one place, all called from the same frame.
struct Seen {
  std::vector<const void*> cfi;
  std::vector<const void*> frame_pointers;
  std::vector<const void*> glibc;
  std::vector<const void*> libgcc;
  std::vector<const void*> llvm;
  int errno_after = 0;
};

__attribute__((noinline)) void SeeFromHere(void* argument) {
  auto* seen = static_cast<Seen*>(argument);
  const void* pcs[kMaxFrames];
  void* peer[kMaxFrames];
  const LoadedObjects& objects = Objects();  // Its first Refresh() sets errno.
  errno = 4321;
  int n = UnwindStack(objects, nullptr, pcs, kMaxFrames);
  seen->errno_after = errno;
  seen->cfi = Frames(pcs, n);
  n = UnwindStack(Objects(), nullptr, pcs, kMaxFrames,
                  UnwindMethod::kFramePointers);
  seen->frame_pointers = Frames(pcs, n);
  n = GlibcBacktrace(peer, kMaxFrames);
  seen->glibc = Frames(peer, n);
  n = unwind_test::UnwindBacktrace(peer, kMaxFrames);
  seen->libgcc = Frames(peer, n);
  static const LlvmUnwind llvm;
  if (llvm.ok()) {
    n = llvm.Backtrace(peer, kMaxFrames);
    seen->llvm = Frames(peer, n);
  }
  asm volatile("" : : : "memory");
}

std::string Show(const std::vector<const void*>& walk) {
  std::string text;
  for (const void* pc : walk) {
    Dl_info info;
    char line[160];
    const bool named = dladdr(pc, &info) != 0 && info.dli_sname != nullptr;
    snprintf(line, sizeof(line), " %p %s", pc, named ? info.dli_sname : "?");
    text += line;
  }
  return text;
}

// Both return addresses lie in one function: the FDE of the call site.
bool SameFunction(const void* a, const void* b) {
  unwind::ObjectTables object;
  uint64_t fde = 0;
  unwind::FdeFacts facts;
  const uint64_t site = Address(a) - 1;
  const uint64_t other = Address(b) - 1;
  return unwind_test::FindByIteration(nullptr, site, &object) &&
         unwind::FindFde(object.memory, object.eh_frame_hdr,
                         object.eh_frame_hdr_size, site, &fde) &&
         unwind::ParseFde(object.memory, fde, &facts) &&
         site >= facts.pc_begin && site < facts.pc_end &&
         other >= facts.pc_begin && other < facts.pc_end;
}

// Two walks taken by calls from the same function: their first entries are
// each call's own return address, the rest the same frames.
void ExpectSameWalk(const std::vector<const void*>& walk,
                    const std::vector<const void*>& peer) {
  ASSERT_EQ(walk.size(), peer.size()) << Show(walk) << "\n" << Show(peer);
  ASSERT_FALSE(walk.empty());
  EXPECT_TRUE(SameFunction(walk[0], peer[0])) << walk[0] << " " << peer[0];
  EXPECT_EQ(std::vector<const void*>(walk.begin() + 1, walk.end()),
            std::vector<const void*>(peer.begin() + 1, peer.end()));
}

// The whole stack, to _start, as each peer sees it: the return addresses
// agree, so do their ends.
TEST(UnwindStackTest, MatchesPeersOutsideHandlers) {
  for (const int depth : {0, 3, 40}) {
    SCOPED_TRACE(depth);
    Seen seen;
    UnwindFixtureDescend(depth, &SeeFromHere, &seen);
    ASSERT_GT(seen.glibc.size(), static_cast<size_t>(depth) + 4);
    ExpectSameWalk(seen.cfi, seen.glibc);
    ExpectSameWalk(seen.cfi, seen.libgcc);
    if (!seen.llvm.empty()) ExpectSameWalk(seen.cfi, seen.llvm);
    EXPECT_EQ(seen.errno_after, 4321);
  }
}

TEST(UnwindStackTest, FramePointerWalkFollowsFramePointers) {
  Seen seen;
  const int depth = 20;
  UnwindFixtureDescendWithFramePointers(depth, &SeeFromHere, &seen);
  ExpectSameWalk(seen.cfi, seen.glibc);
  // SeeFromHere, the library's Step frames and its qsort comparison keep
  // frame pointers; the C library's qsort does not: the entries up to the
  // first return address into the C library agree.
  Dl_info libc;
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(&qsort), &libc), 0);
  size_t chain = 0;
  while (chain < seen.glibc.size()) {
    Dl_info info;
    if (dladdr(seen.glibc[chain++], &info) != 0 &&
        info.dli_fbase == libc.dli_fbase)
      break;
  }
  ASSERT_GT(chain, static_cast<size_t>(depth));
  ASSERT_GE(seen.frame_pointers.size(), chain)
      << Show(seen.frame_pointers) << "\n"
      << Show(seen.glibc);
  ExpectSameWalk(
      std::vector<const void*>(seen.frame_pointers.begin(),
                               seen.frame_pointers.begin() + chain),
      std::vector<const void*>(seen.glibc.begin(), seen.glibc.begin() + chain));
  // Without frame pointers the chain ends early, never with a fault.
  Seen frameless;
  UnwindFixtureDescend(depth, &SeeFromHere, &frameless);
  EXPECT_LE(frameless.frame_pointers.size(), static_cast<size_t>(kMaxFrames));
  ASSERT_GE(frameless.frame_pointers.size(), 1u);
}

TEST(UnwindStackTest, StopsAtMaxFrames) {
  for (const int max : {0, 1, 7}) {
    // From the same frame, so that the first entries are the same.
    struct Capped {
      int max;
      std::vector<const void*> cfi;
      std::vector<const void*> glibc;
    } capped = {max, {}, {}};
    UnwindFixtureDescend(
        30,
        [](void* argument) {
          auto* c = static_cast<Capped*>(argument);
          const void* frames[kMaxFrames];
          void* peer[kMaxFrames];
          const int n = UnwindStack(Objects(), nullptr, frames, c->max);
          c->cfi = Frames(frames, n);
          c->glibc = Frames(peer, GlibcBacktrace(peer, kMaxFrames));
        },
        &capped);
    ASSERT_EQ(capped.cfi.size(), static_cast<size_t>(max));
    if (max > 0) {
      ExpectSameWalk(capped.cfi,
                     std::vector<const void*>(capped.glibc.begin(),
                                              capped.glibc.begin() + max));
    }
  }
}

// --- In handlers.

// The sampled thread's walk from the context against _Unwind_Backtrace from
// the handler, which passes the handler's frames and glibc's trampoline
// first.
struct SampleCheck {
  std::atomic<int> samples{0};
  std::atomic<int> mismatches{0};
  std::atomic<int> in_vdso{0};
  const void* first_mismatch[2] = {};
  uint64_t restorer = 0;
  uint64_t vdso_start = 0;
  uint64_t vdso_end = 0;
};
SampleCheck* sample_check = nullptr;

void OnSample(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  SampleCheck& check = *sample_check;
  const void* pcs[kMaxFrames];
  void* peer[kMaxFrames];
  const int n = UnwindStack(Objects(), context, pcs, kMaxFrames);
  int m = unwind_test::UnwindBacktrace(peer, kMaxFrames);
  m = WithoutEndMark(peer, m);
  int k = 0;
  while (k < m && Address(peer[k]) != check.restorer) ++k;
  bool same = k < m && n == m - k - 1;
  for (int i = 0; same && i < n; ++i) same = pcs[i] == peer[k + 1 + i];
  check.samples.fetch_add(1);
  if (!same && check.mismatches.fetch_add(1) == 0) {
    check.first_mismatch[0] = n > 0 ? pcs[0] : nullptr;
    check.first_mismatch[1] =
        reinterpret_cast<const void*>(static_cast<intptr_t>(n));
  }
  const uint64_t pc = n > 0 ? Address(pcs[0]) : 0;
  if (pc >= check.vdso_start && pc < check.vdso_end) check.in_vdso.fetch_add(1);
  errno = saved_errno;
}

uint64_t Restorer() { return unwind_test::SignalTrampoline(); }

void VdsoRange(uint64_t* start, uint64_t* end) {
  *start = *end = 0;
  void* vdso = dlopen("linux-vdso.so.1", RTLD_NOW | RTLD_NOLOAD);
  Dl_info info;
  void* clock = vdso == nullptr ? nullptr : dlsym(vdso, "__vdso_clock_gettime");
  if (clock == nullptr || dladdr(clock, &info) == 0) return;
  *start = Address(info.dli_fbase);
  *end = *start + 0x4000;
}

// SIGPROF samples of code without frame pointers, its prologues and
// epilogues, and of clock_gettime in the vDSO: every sample agrees with
// libgcc's unwinder, frame for frame.
TEST(UnwindStackTest, SignalSamplesMatchLibgcc) {
  if (kSignalsDeferred) GTEST_SKIP() << "ThreadSanitizer defers the samples";
  EXPECT_CHILD_PASSES(RunChecksInChild([] {
    (void)Objects();
    SampleCheck check;
    sample_check = &check;
    VdsoRange(&check.vdso_start, &check.vdso_end);
    struct sigaction action = {};
    action.sa_sigaction = &OnSample;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    ASSERT_EQ(sigaction(SIGPROF, &action, nullptr), 0);
    check.restorer = Restorer();
    const itimerval every_ms = {{0, 1000}, {0, 1000}};
    ASSERT_EQ(setitimer(ITIMER_PROF, &every_ms, nullptr), 0);
    while (check.samples.load() < 1500) (void)UnwindFixtureSpin(10000);
    const itimerval off = {};
    setitimer(ITIMER_PROF, &off, nullptr);
    EXPECT_EQ(check.mismatches.load(), 0)
        << "first at pc " << check.first_mismatch[0] << " with "
        << Address(check.first_mismatch[1]) << " frames";
    if (check.vdso_start != 0) {
      EXPECT_GT(check.in_vdso.load(), 0);
    }
  }));
}

// Nested handlers, the outer one on an alternate stack: from the inner
// handler, the caller's walk passes both signal frames as backtrace() does,
// and the context's walk is its tail.
// Filled in the inner handler without the heap.
struct NestedSeen {
  const void* own[kMaxFrames];
  const void* from_context[kMaxFrames];
  void* glibc[kMaxFrames];
  int own_n;
  int from_context_n;
  int glibc_n;
};
NestedSeen* nested_seen = nullptr;

void OnInner(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  NestedSeen& seen = *nested_seen;
  seen.own_n = UnwindStack(Objects(), nullptr, seen.own, kMaxFrames);
  seen.from_context_n =
      UnwindStack(Objects(), context, seen.from_context, kMaxFrames);
  seen.glibc_n = GlibcBacktrace(seen.glibc, kMaxFrames);
  errno = saved_errno;
}

void OnOuter(int, siginfo_t*, void*) { raise(SIGUSR2); }

__attribute__((noinline)) void RaiseOuter(void*) {
  raise(SIGUSR1);
  asm volatile("" : : : "memory");
}

TEST(UnwindStackTest, NestedHandlersOnAnAlternateStack) {
  EXPECT_CHILD_PASSES(RunChecksInChild([] {
    (void)Objects();
    // backtrace() loads its unwinder at its first call, which allocates:
    // not in the handler.
    void* warm[4];
    (void)GlibcBacktrace(warm, 4);
    std::vector<char> alternate(256 * 1024);
    stack_t stack = {};
    stack.ss_sp = alternate.data();
    stack.ss_size = alternate.size();
    ASSERT_EQ(sigaltstack(&stack, nullptr), 0);
    struct sigaction outer = {};
    outer.sa_sigaction = &OnOuter;
    outer.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ASSERT_EQ(sigaction(SIGUSR1, &outer, nullptr), 0);
    struct sigaction inner = {};
    inner.sa_sigaction = &OnInner;
    inner.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ASSERT_EQ(sigaction(SIGUSR2, &inner, nullptr), 0);
    static NestedSeen seen = {};
    nested_seen = &seen;
    UnwindFixtureDescend(5, &RaiseOuter, nullptr);
    const uint64_t restorer = Restorer();
    const std::vector<const void*> own = Frames(seen.own, seen.own_n);
    const std::vector<const void*> glibc = Frames(seen.glibc, seen.glibc_n);
    ExpectSameWalk(own, glibc);
    // ThreadSanitizer runs the handlers from its own frames, on no signal
    // frame of the kernel's.
    if (kSignalsDeferred) return;
    int restorers = 0;
    for (const void* pc : glibc) restorers += Address(pc) == restorer;
    EXPECT_EQ(restorers, 2);
    // The context's walk: the inner signal's interrupted pc (in raise), on.
    size_t k = 0;
    while (k < glibc.size() && Address(glibc[k]) != restorer) ++k;
    ASSERT_LT(k, glibc.size());
    EXPECT_EQ(Frames(seen.from_context, seen.from_context_n),
              std::vector<const void*>(glibc.begin() + k + 1, glibc.end()));
  }));
}

// A thread's walk ends at its start routine's outermost frame, as the peers'.
TEST(UnwindStackTest, ThreadWalksEndAtTheStartRoutine) {
  Seen seen;
  std::thread thread([&seen] { UnwindFixtureDescend(4, &SeeFromHere, &seen); });
  thread.join();
  ASSERT_GT(seen.glibc.size(), 6u);
  ExpectSameWalk(seen.cfi, seen.glibc);
  if (!seen.llvm.empty()) ExpectSameWalk(seen.cfi, seen.llvm);
}

// --- Overflow: a thread's stack runs into its guard page; the SIGSEGV
// handler, on an alternate stack, walks the overflowed stack to the thread's
// start.

struct Overflow {
  std::vector<const void*> reference;  // The thread's own walk at its start.
  std::vector<const void*> walk;
  const void* faulting_pc;
};
Overflow* overflow = nullptr;

// The thread cannot go on: the handler tells the parent by its exit code,
// without the heap.
void OnOverflow(int, siginfo_t*, void* context) {
  static const void* pcs[1 << 16];
  const int n = UnwindStack(Objects(), context, pcs, 1 << 16);
  const auto* uc = static_cast<const ucontext_t*>(context);
  const std::vector<const void*>& reference = overflow->reference;
  const size_t r = reference.size();
  // Hundreds of frames of Recurse, then the thread's start as it saw it.
  const bool reaches_start = n > 100 && r >= 2 &&
                             pcs[n - 1] == reference[r - 1] &&
                             pcs[n - 2] == reference[r - 2];
  const bool first_right =
      n > 0 &&
      Address(pcs[0]) == static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  const bool all_recurse = n > 4 && pcs[2] == pcs[3] && pcs[3] == pcs[n / 2];
  if (!reaches_start)
    testing_support::ChildReport("the walk does not reach the start");
  if (!first_right)
    testing_support::ChildReport("pcs[0] is not the faulting pc");
  if (!all_recurse)
    testing_support::ChildReport("the frames between are not Recurse's");
  _exit(reaches_start && first_right && all_recurse ? 0 : 1);
}

__attribute__((noinline)) int Recurse(int depth) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (depth == 1 << 30) return 0;  // Never: the stack ends first.
  const int below = Recurse(depth + 1);
  return below + pad[0];
}

void* OverflowThread(void*) {
  const void* pcs[kMaxFrames];
  overflow->reference =
      Frames(pcs, UnwindStack(Objects(), nullptr, pcs, kMaxFrames));
  std::vector<char> alternate(256 * 1024);
  stack_t stack = {};
  stack.ss_sp = alternate.data();
  stack.ss_size = alternate.size();
  sigaltstack(&stack, nullptr);
  return reinterpret_cast<void*>(static_cast<intptr_t>(Recurse(0)));
}

TEST(UnwindStackTest, OverflowedStackFromAnAlternateStack) {
  EXPECT_CHILD_PASSES(testing_support::RunInChild([] {
    (void)Objects();
    Overflow seen = {};
    overflow = &seen;
    struct sigaction action = {};
    action.sa_sigaction = &OnOverflow;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &action, nullptr);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    pthread_create(&thread, &attributes, &OverflowThread, nullptr);
    pthread_join(thread, nullptr);
    return testing_support::ChildFail("the stack did not overflow");
  }));
}

// --- Stacks that lie.

struct Hostile {
  const char* name;
  uint64_t rip;
  uint64_t rsp;
  uint64_t rbp;
  // The frames that must come out (more may follow where `exact` is false).
  std::vector<uint64_t> expected;
  bool exact;
};

// Three pages: readable, PROT_NONE, readable.
class HostileStack {
 public:
  HostileStack() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ =
        static_cast<uint64_t*>(mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(reinterpret_cast<char*>(base_) + page_, page_, PROT_NONE);
  }
  ~HostileStack() { munmap(base_, 3 * page_); }
  uint64_t* words() { return base_; }
  size_t words_per_page() const { return page_ / 8; }
  uint64_t guard() const { return Address(base_) + page_; }
  uint64_t third() const { return Address(base_) + 2 * page_; }

 private:
  size_t page_;
  uint64_t* base_;
};

__attribute__((noinline)) int HostileLeaf(int x) { return x * 7; }

TEST(UnwindStackTest, HostileStacksEndTheWalk) {
  HostileStack stack;
  uint64_t* words = stack.words();
  const size_t n_words = stack.words_per_page();
  std::mt19937_64 random(42);
  const uint64_t leaf = Address(reinterpret_cast<const void*>(&HostileLeaf));
  const uint64_t kernel = 0xffff'8880'0000'1000;
  const uint64_t unmapped = 0x10000;
  const uint64_t base = Address(words);
  const std::vector<Hostile> cases = {
      // A function's entry: the return address at %rsp, then kernel words.
      {"kernel return address", leaf, base, kernel, {leaf, kernel}, true},
      {"stack pointer in a PROT_NONE page",
       leaf,
       stack.guard(),
       0,
       {leaf},
       true},
      {"stack pointer unmapped", leaf, unmapped, 0, {leaf}, true},
      {"misaligned stack pointer", leaf, base + 3, 0, {leaf}, true},
      {"frame-pointer cycle", unmapped, base, base, {unmapped, unmapped}, true},
      {"frame pointer below the stack pointer",
       unmapped,
       base + 64,
       base,
       {unmapped},
       true},
      {"call through a null pointer", 0, base, 0, {0, kernel}, true},
      {"random words", leaf, base, 0, {leaf}, false},
      {"random words, walked by frame pointers",
       unmapped,
       base,
       base,
       {unmapped},
       false},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < n_words; ++i) words[i] = kernel;
    words[n_words - 1] = 0;  // The last word of the page, read as %rbp below.
    if (std::string(c.name) == "frame-pointer cycle") {
      words[0] = base;  // The saved %rbp points at itself.
      words[1] = unmapped;
    }
    if (std::string(c.name).rfind("random", 0) == 0) {
      for (size_t i = 0; i < n_words; ++i) words[i] = random();
    }
    ucontext_t context = {};
    context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(c.rip);
    context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(c.rsp);
    context.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(c.rbp);
    for (const UnwindMethod method :
         {UnwindMethod::kCallFrameInfo, UnwindMethod::kFramePointers}) {
      const void* pcs[kMaxFrames];
      const int n = UnwindStack(Objects(), &context, pcs, kMaxFrames, method);
      ASSERT_GE(n, 1);
      ASSERT_LE(n, kMaxFrames);
      const size_t check =
          std::min<size_t>(c.expected.size(), static_cast<size_t>(n));
      for (size_t i = 0; i < check; ++i) {
        EXPECT_EQ(Address(pcs[i]), c.expected[i]) << i;
      }
      if (c.exact && method == UnwindMethod::kCallFrameInfo) {
        EXPECT_EQ(static_cast<size_t>(n), c.expected.size());
      }
    }
  }
}

// The first pc of `function` whose row finds the CFA from %rbp (after its
// prologue), by the engine over the object's tables; 0 when there is none.
uint64_t AfterFramePointerSetUp(const void* function) {
  unwind::ObjectTables object;
  uint64_t fde = 0;
  unwind::FdeFacts facts;
  if (!unwind_test::FindByIteration(nullptr, Address(function), &object) ||
      !unwind::FindFde(object.memory, object.eh_frame_hdr,
                       object.eh_frame_hdr_size, Address(function), &fde) ||
      !unwind::ParseFde(object.memory, fde, &facts)) {
    return 0;
  }
  for (uint64_t pc = facts.pc_begin; pc < facts.pc_end; ++pc) {
    unwind::FrameRow row;
    if (unwind::ComputeRow(object.memory, facts, pc, &row) &&
        row.cfa_rule == unwind::CfaRule::kRegisterOffset &&
        row.cfa_register == unwind::kRbp) {
      return pc;
    }
  }
  return 0;
}

// Frames whose rules lead back down the stack, or into a cycle of signal
// frames (each restoring the same registers): the walk ends.
TEST(UnwindStackTest, FramesThatDoNotMoveOutwardEndTheWalk) {
  HostileStack stack;
  uint64_t* words = stack.words();
  const uint64_t base = Address(words);
  const uint64_t after_prologue =
      AfterFramePointerSetUp(reinterpret_cast<const void*>(&RaiseOuter));
  ASSERT_NE(after_prologue, 0u) << "this file is compiled with frame pointers";
  // %rbp below %rsp: the CFA (%rbp + 16) lies below the frame.
  words[0] = 0;
  words[1] = after_prologue;
  ucontext_t context = {};
  context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(after_prologue);
  context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(base + 256);
  context.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(base);
  const void* pcs[kMaxFrames];
  EXPECT_EQ(UnwindStack(Objects(), &context, pcs, kMaxFrames), 1);

  // glibc's trampoline over a ucontext that returns to the trampoline at
  // the same %rsp.
  const uint64_t restorer = Restorer();
  ASSERT_NE(restorer, 0u);
  auto* frame = reinterpret_cast<ucontext_t*>(words);
  *frame = {};
  frame->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(restorer);
  frame->uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(base);
  context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(restorer);
  context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(base);
  const int n = UnwindStack(Objects(), &context, pcs, kMaxFrames);
  EXPECT_GT(n, 2);
  EXPECT_LT(n, 64);
  for (int i = 0; i < n; ++i) EXPECT_EQ(Address(pcs[i]), restorer) << i;
}

// A signal frame returns to the instruction it interrupted: its row is the
// one at that pc, not at the byte before (as for a return address). Just
// after `mov %rsp, %rbp` the two rows find the CFA from different
// registers; the made-up context gives them different frames.
TEST(UnwindStackTest, SignalFrameReturnsToTheInterruptedPc) {
  HostileStack stack;
  uint64_t* words = stack.words();
  const uint64_t base = Address(words);
  const uint64_t after_prologue =
      AfterFramePointerSetUp(reinterpret_cast<const void*>(&RaiseOuter));
  ASSERT_NE(after_prologue, 0u);
  const uint64_t restorer = Restorer();
  const uint64_t by_rbp =
      Address(reinterpret_cast<const void*>(&HostileLeaf)) + 1;
  const uint64_t by_rsp = by_rbp + 1;
  for (size_t i = 0; i < 128; ++i) words[i] = 0;
  words[64 + 1] = by_rbp;  // %rbp + 8
  words[32 + 1] = by_rsp;  // %rsp + 8
  auto* interrupted = reinterpret_cast<ucontext_t*>(stack.third());
  *interrupted = {};
  interrupted->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(after_prologue);
  interrupted->uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(base + 8 * 32);
  interrupted->uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(base + 8 * 64);
  ucontext_t context = {};
  context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(restorer);
  context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(stack.third());
  const void* pcs[kMaxFrames];
  const int n = UnwindStack(Objects(), &context, pcs, kMaxFrames);
  ASSERT_GE(n, 3);
  EXPECT_EQ(Address(pcs[0]), restorer);
  EXPECT_EQ(Address(pcs[1]), after_prologue);
  EXPECT_EQ(Address(pcs[2]), by_rbp);
}

// The .plt of the chains' library: the FDE whose row after PLT0 finds the
// CFA by an expression (ld's, over %rip's low bits); 0 when there is none.
uint64_t FindPlt() {
  unwind::ObjectTables object;
  if (!unwind_test::FindByIteration(
          nullptr,
          Address(reinterpret_cast<const void*>(&UnwindFixtureDescend)),
          &object)) {
    return 0;
  }
  // ld's table: 12 bytes of header, then datarel sdata4 pairs.
  const auto* hdr = reinterpret_cast<const uint8_t*>(object.eh_frame_hdr);
  uint32_t count = 0;
  std::memcpy(&count, hdr + 8, sizeof(count));
  for (uint32_t i = 0; i < count; ++i) {
    int32_t fde_offset = 0;
    std::memcpy(&fde_offset, hdr + 12 + 8 * i + 4, sizeof(fde_offset));
    unwind::FdeFacts facts;
    unwind::FrameRow row;
    if (unwind::ParseFde(object.memory, object.eh_frame_hdr + fde_offset,
                         &facts) &&
        facts.pc_end - facts.pc_begin >= 32 &&
        unwind::ComputeRow(object.memory, facts, facts.pc_begin + 16, &row) &&
        row.cfa_rule == unwind::CfaRule::kExpression) {
      return facts.pc_begin;
    }
  }
  return 0;
}

// Interrupted in PLT stubs: PLT0 and an entry, before and after each push.
TEST(UnwindStackTest, PltStubs) {
  const uint64_t plt = FindPlt();
  if (plt == 0) GTEST_SKIP() << "the library was linked without a lazy .plt";
  HostileStack stack;
  uint64_t* words = stack.words();
  const uint64_t callers[3] = {
      Address(reinterpret_cast<const void*>(&HostileLeaf)) + 1,
      Address(reinterpret_cast<const void*>(&HostileLeaf)) + 2,
      Address(reinterpret_cast<const void*>(&HostileLeaf)) + 3};
  struct Case {
    const char* name;
    uint64_t pc;
    uint64_t caller;  // The return address the CFA rule finds.
  };
  const Case cases[] = {
      {"entry, its jump", plt + 16, callers[0]},
      {"entry, its push", plt + 16 + 6, callers[0]},
      {"entry, after its push", plt + 16 + 11, callers[1]},
      {"PLT0, its push", plt, callers[1]},
      {"PLT0, its jump", plt + 6, callers[2]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < 64; ++i) words[i] = 0;
    for (int i = 0; i < 3; ++i) words[i] = callers[i];
    ucontext_t context = {};
    context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(c.pc);
    context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(Address(words));
    const void* pcs[kMaxFrames];
    const int n = UnwindStack(Objects(), &context, pcs, kMaxFrames);
    ASSERT_GE(n, 2);
    EXPECT_EQ(Address(pcs[1]), c.caller);
  }
}

// --- Objects unloaded since the snapshot.

// The plugin's function on a made-up stack whose return address leads into
// this program: followed while the plugin is loaded; after dlclose, with its
// range mapped PROT_NONE and the snapshot not refreshed, never read.
TEST(UnwindStackTest, ObjectsUnloadedSinceTheSnapshot) {
  EXPECT_CHILD_PASSES(RunChecksInChild([] {
    void* plugin = dlopen(ZARNET_UNWIND_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    void* function = dlsym(plugin, "UnwindPluginFunction");
    ASSERT_NE(function, nullptr);
    unwind::ObjectTables extent;
    ASSERT_TRUE(
        unwind_test::FindByIteration(nullptr, Address(function), &extent));
    static LoadedObjects objects;
    objects.Refresh();
    HostileStack stack;
    const uint64_t caller =
        Address(reinterpret_cast<const void*>(&HostileLeaf)) + 1;
    stack.words()[0] = caller;
    for (size_t i = 1; i < stack.words_per_page(); ++i) stack.words()[i] = 0;
    ucontext_t context = {};
    context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(Address(function));
    context.uc_mcontext.gregs[REG_RSP] =
        static_cast<greg_t>(Address(stack.words()));
    const void* pcs[kMaxFrames];
    int n = UnwindStack(objects, &context, pcs, kMaxFrames);
    ASSERT_GE(n, 2);
    EXPECT_EQ(Address(pcs[0]), Address(function));
    EXPECT_EQ(Address(pcs[1]), caller);

    const uint64_t start = extent.map_start & ~uint64_t{4095};
    const uint64_t end = (extent.map_end + 4095) & ~uint64_t{4095};
    ASSERT_EQ(dlclose(plugin), 0);
    void* over = mmap(reinterpret_cast<void*>(start), end - start, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(over, reinterpret_cast<void*>(start))
        << "the range was taken again";
    n = UnwindStack(objects, &context, pcs, kMaxFrames);
    ASSERT_GE(n, 1);
    EXPECT_EQ(Address(pcs[0]), Address(function));
  }));
}

// --- SIGPROF on four threads while another loads, unloads and refreshes.

struct Sampled {
  std::atomic<int> samples{0};
  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  const void* outermost[4] = {};
  pthread_t threads[4] = {};
};
Sampled* sampled = nullptr;
LoadedObjects* churned_objects = nullptr;

int ThreadIndex() {
  for (int i = 0; i < 4; ++i) {
    if (pthread_equal(sampled->threads[i], pthread_self())) return i;
  }
  return -1;
}

void OnChurnSample(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  const int index = ThreadIndex();
  const void* pcs[kMaxFrames];
  const int n = UnwindStack(*churned_objects, context, pcs, kMaxFrames);
  const auto* uc = static_cast<const ucontext_t*>(context);
  const bool right = n >= 2 && n < kMaxFrames &&
                     Address(pcs[0]) == static_cast<uint64_t>(
                                            uc->uc_mcontext.gregs[REG_RIP]) &&
                     (index < 0 || pcs[n - 1] == sampled->outermost[index]);
  if (index >= 0) {
    sampled->samples.fetch_add(1);
    if (!right) sampled->wrong.fetch_add(1);
  }
  errno = saved_errno;
}

void* SampledThread(void* argument) {
  const int index = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  const void* pcs[kMaxFrames];
  const int n = UnwindStack(*churned_objects, nullptr, pcs, kMaxFrames);
  sampled->outermost[index] = n > 0 ? pcs[n - 1] : nullptr;
  sampled->ready.fetch_add(1);
  sigset_t profiling;
  sigemptyset(&profiling);
  sigaddset(&profiling, SIGPROF);
  pthread_sigmask(SIG_UNBLOCK, &profiling, nullptr);
  while (!sampled->stop.load()) (void)UnwindFixtureSpin(1000);
  return nullptr;
}

TEST(UnwindStackTest, SamplesWhileObjectsComeAndGo) {
  if (stress::UnderValgrind()) {
    GTEST_SKIP() << "valgrind runs one thread at a time: no race to see";
  }
  if (kSignalsDeferred) GTEST_SKIP() << "ThreadSanitizer defers the samples";
  EXPECT_CHILD_PASSES(RunChecksInChild([] {
    static LoadedObjects objects;
    objects.Refresh();
    churned_objects = &objects;
    Sampled state;
    sampled = &state;
    struct sigaction action = {};
    action.sa_sigaction = &OnChurnSample;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    ASSERT_EQ(sigaction(SIGPROF, &action, nullptr), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPROF);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);  // Only the four take it.
    for (int i = 0; i < 4; ++i) {
      pthread_create(&state.threads[i], nullptr, &SampledThread,
                     reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    }
    while (state.ready.load() < 4) usleep(100);
    std::thread churn([&state] {
      while (!state.stop.load()) {
        void* plugin = dlopen(ZARNET_UNWIND_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        objects.Refresh();
        if (plugin != nullptr) dlclose(plugin);
        objects.Refresh();
      }
    });
    for (int round = 0; round < 2000 && state.samples.load() < 2000; ++round) {
      for (pthread_t thread : state.threads) pthread_kill(thread, SIGPROF);
      usleep(200);
    }
    state.stop.store(true);
    churn.join();
    for (pthread_t thread : state.threads) pthread_join(thread, nullptr);
    EXPECT_GT(state.samples.load(), 100);
    EXPECT_EQ(state.wrong.load(), 0) << "of " << state.samples.load();
  }));
}

// --- Stack use: the deepest byte that UnwindStack writes below a handler's
// frame, on a painted alternate stack shared with the child, for walks from
// the context through the library's chain and from a made-up context in a
// dlopen()ed object (the snapshot's identity check runs), both methods.
// Held to the documented figure in optimised builds without sanitizers.
#if defined(ZARNET_SANITIZED_BUILD) || !defined(__OPTIMIZE__)
constexpr bool kHeldToStackFigure = false;
#else
constexpr bool kHeldToStackFigure = true;
#endif
constexpr size_t kPaintedBytes = size_t{256} * 1024;
constexpr unsigned char kPaint = 0xA5;

struct PaintedStack {
  std::atomic<uintptr_t> handler_frame;
  std::atomic<int> frames;
  alignas(64) unsigned char bytes[kPaintedBytes];
};
PaintedStack* painted = nullptr;
const void* plugin_pc = nullptr;

void OnMeasuredSignal(int, siginfo_t*, void* context) {
  painted->handler_frame.store(
      reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  // Off the stack: what is measured is UnwindStack's.
  static const void* pcs[kMaxFrames];
  static uint64_t stack_words[4];
  static ucontext_t made_up;
  int frames = UnwindStack(Objects(), context, pcs, kMaxFrames);
  frames += UnwindStack(Objects(), context, pcs, kMaxFrames,
                        UnwindMethod::kFramePointers);
  frames += UnwindStack(Objects(), nullptr, pcs, kMaxFrames);
  stack_words[0] = Address(reinterpret_cast<const void*>(&HostileLeaf)) + 1;
  made_up.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(Address(plugin_pc));
  made_up.uc_mcontext.gregs[REG_RSP] =
      static_cast<greg_t>(Address(stack_words));
  frames += UnwindStack(Objects(), &made_up, pcs, kMaxFrames);
  painted->frames.store(frames);
}

__attribute__((noinline)) void RaiseMeasured(void*) {
  raise(SIGUSR1);
  asm volatile("" : : : "memory");
}

TEST(UnwindStackTest, StackUseWithinTheDocumentedFigure) {
  void* memory = mmap(nullptr, sizeof(PaintedStack), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  painted = static_cast<PaintedStack*>(memory);
  std::memset(painted->bytes, kPaint, sizeof(painted->bytes));
  EXPECT_CHILD_PASSES(RunChecksInChild([] {
    void* plugin = dlopen(ZARNET_UNWIND_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr);
    plugin_pc = dlsym(plugin, "UnwindPluginFunction");
    ASSERT_GT(Objects().Refresh(), 0);
    stack_t alternate = {};
    alternate.ss_sp = painted->bytes;
    alternate.ss_size = sizeof(painted->bytes);
    ASSERT_EQ(sigaltstack(&alternate, nullptr), 0);
    struct sigaction action = {};
    action.sa_sigaction = &OnMeasuredSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    UnwindFixtureDescend(40, &RaiseMeasured, nullptr);
  }));
  const unsigned char* deepest =
      std::find_if(std::begin(painted->bytes), std::end(painted->bytes),
                   [](unsigned char byte) { return byte != kPaint; });
  const uintptr_t frame = painted->handler_frame.load();
  const size_t used = frame > Address(deepest) ? frame - Address(deepest) : 0;
  std::printf("[ stack    ] UnwindStack: %zu bytes below the handler's frame\n",
              used);
  EXPECT_GT(painted->frames.load(), 40 * 3);
  EXPECT_NE(used, 0u);
  if (kHeldToStackFigure) {
    EXPECT_LE(used, static_cast<size_t>(kUnwindStackMaxStackBytes));
  }
  munmap(memory, sizeof(PaintedStack));
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
