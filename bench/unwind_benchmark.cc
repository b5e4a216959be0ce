// UnwindStack side by side in one run with the unwinders that answer the
// same question: glibc's backtrace(), libgcc's _Unwind_Backtrace and an
// LLVM libunwind unw_step loop, each asked for 32 frames from the same
// frame, over two stacks:
//
// - "mixed": this program, a shared library without frame pointers and a
//   qsort comparison of the C library (the 32 frames pass all three);
//   UnwindStack by call-frame information;
// - "fp": this program and the library's chain built with frame pointers
//   (a frame-pointer walk cannot pass the C library's qsort, which has
//   none); UnwindStack by frame pointers, and by call-frame information.
//
// "warm" repeats the same walk; "cold" evicts the data caches (a 32 MiB
// write, timing paused) before each walk; "nothing" is the loop without a
// walk, what a cold figure holds besides the walk. The "per_frame" counter
// is the time per frame. Run on a pinned core:
//   taskset -c 11 build/release/bench/unwind_benchmark
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "debugging/internal/loaded_objects.h"
#include "debugging/internal/stack_unwinder.h"
#include "debugging/internal/tests/unwind/peers.h"
#include "debugging/internal/tests/unwind/testdata/unwind_fixture.h"

namespace zarnet {
namespace debugging_internal {
namespace {

constexpr int kFrames = 32;
// Frames of the library's chain under the walks: enough that 32 frames
// reach through it into the C library's qsort ("mixed").
constexpr int kDepth = 24;

LoadedObjects objects;

enum Who { kCfi, kFramePointers, kGlibc, kLibgcc, kLlvm, kNothing };
enum Stack { kMixed, kFramePointerStack };

struct Run {
  benchmark::State* state;
  Who who;
  bool cold;
  int frames;
};

std::vector<char>& Evictor() {
  static std::vector<char> bytes(size_t{32} << 20);
  return bytes;
}

__attribute__((noinline)) int Walk(Who who) {
  static const unwind_test::LlvmUnwind llvm;
  const void* pcs[kFrames];
  void* peer[kFrames];
  switch (who) {
    case kCfi:
      return UnwindStack(objects, nullptr, pcs, kFrames);
    case kFramePointers:
      return UnwindStack(objects, nullptr, pcs, kFrames,
                         UnwindMethod::kFramePointers);
    case kGlibc:
      return backtrace(peer, kFrames);
    case kLibgcc:
      return unwind_test::UnwindBacktrace(peer, kFrames);
    case kLlvm:
      return llvm.Backtrace(peer, kFrames);
    case kNothing:
      return kFrames;
  }
  return 0;
}

void AtTheBottom(void* argument) {
  Run& run = *static_cast<Run*>(argument);
  for (auto _ : *run.state) {
    if (run.cold) {
      run.state->PauseTiming();
      std::memset(Evictor().data(), run.frames & 0xff, Evictor().size());
      benchmark::ClobberMemory();
      run.state->ResumeTiming();
    }
    run.frames = Walk(run.who);
    benchmark::DoNotOptimize(run.frames);
  }
}

void BM_Unwind(benchmark::State& state, Stack stack, Who who, bool cold) {
  if (who == kLlvm && !unwind_test::LlvmUnwind().ok()) {
    state.SkipWithError("LLVM's libunwind is not installed");
    return;
  }
  Run run = {&state, who, cold, 0};
  if (stack == kMixed) {
    UnwindFixtureDescend(kDepth, &AtTheBottom, &run);
  } else {
    UnwindFixtureDescendWithFramePointers(kFrames + 2, &AtTheBottom, &run);
  }
  if (run.frames != kFrames) state.SkipWithError("fewer than 32 frames");
  state.counters["per_frame"] =
      benchmark::Counter(static_cast<double>(kFrames),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}

void Register() {
  struct Case {
    const char* name;
    Stack stack;
    Who who;
  };
  const Case cases[] = {
      {"mixed/UnwindStack_cfi", kMixed, kCfi},
      {"mixed/backtrace", kMixed, kGlibc},
      {"mixed/_Unwind_Backtrace", kMixed, kLibgcc},
      {"mixed/unw_step", kMixed, kLlvm},
      {"fp/UnwindStack_frame_pointers", kFramePointerStack, kFramePointers},
      {"fp/UnwindStack_cfi", kFramePointerStack, kCfi},
      {"fp/backtrace", kFramePointerStack, kGlibc},
      {"fp/_Unwind_Backtrace", kFramePointerStack, kLibgcc},
      {"fp/unw_step", kFramePointerStack, kLlvm},
      // What the loop costs without a walk: under "cold", the timer's pause
      // and the misses that follow the eviction.
      {"fp/nothing", kFramePointerStack, kNothing},
  };
  for (const bool cold : {false, true}) {
    for (const Case& c : cases) {
      const std::string name = std::string(c.name) + (cold ? "/cold" : "/warm");
      auto* b = benchmark::RegisterBenchmark(name.c_str(), &BM_Unwind, c.stack,
                                             c.who, cold);
      if (cold) b->Iterations(2000);
    }
  }
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet

int main(int argc, char** argv) {
  zarnet::debugging_internal::objects.Refresh();
  zarnet::debugging_internal::Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
