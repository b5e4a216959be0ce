// The bound GetCPU() against a direct call of the vDSO's getcpu through a
// plain function pointer, sched_getcpu() and the system call; and the cost of
// the first, binding query.
#include <benchmark/benchmark.h>
#include <elf.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/vdso_support.h"

namespace {

using zarnet::debugging_internal::ElfMemImage;
using zarnet::debugging_internal::GetCPU;
using zarnet::debugging_internal::VDSOSupport;

VDSOSupport::GetCpuFn LookUpVdsoGetcpu() {
  const VDSOSupport vdso;
  ElfMemImage::SymbolInfo info;
  if (!vdso.LookupSymbol("__vdso_getcpu", "LINUX_2.6", STT_FUNC, &info)) {
    return nullptr;
  }
  return reinterpret_cast<VDSOSupport::GetCpuFn>(
      reinterpret_cast<uintptr_t>(info.address));
}

void BM_GetCPU(benchmark::State& state) {
  benchmark::DoNotOptimize(GetCPU());  // Binds the routine.
  for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(GetCPU());
}
BENCHMARK(BM_GetCPU);

// What GetCPU() is measured against: the same routine, loaded afresh on every
// call (volatile) just as GetCPU() loads getcpu_fn_, with the same result
// handling.
void BM_DirectVdsoGetcpu(benchmark::State& state) {
  VDSOSupport::GetCpuFn const found = LookUpVdsoGetcpu();
  if (found == nullptr) {
    state.SkipWithError("the process has no vDSO with __vdso_getcpu");
    return;
  }
  VDSOSupport::GetCpuFn volatile direct = found;
  for ([[maybe_unused]] auto _ : state) {
    unsigned cpu = 0;
    const int result = static_cast<int>(direct(&cpu, nullptr, nullptr));
    benchmark::DoNotOptimize(result == 0 ? static_cast<int>(cpu) : result);
  }
}
BENCHMARK(BM_DirectVdsoGetcpu);

void BM_SchedGetcpu(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state)
    benchmark::DoNotOptimize(sched_getcpu());
}
BENCHMARK(BM_SchedGetcpu);

void BM_GetCPUViaSyscall(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) {
    unsigned cpu = 0;
    benchmark::DoNotOptimize(
        VDSOSupport::GetCPUViaSyscall(&cpu, nullptr, nullptr));
    benchmark::DoNotOptimize(cpu);
  }
}
BENCHMARK(BM_GetCPUViaSyscall);

// The first query after SetBase re-armed getcpu_fn_: the lookup of the
// routine in the image plus the call. Timed by hand around that call alone.
void BM_FirstGetCPUAfterSetBase(benchmark::State& state) {
  VDSOSupport vdso;
  const void* const base = VDSOSupport::Init();
  for ([[maybe_unused]] auto _ : state) {
    vdso.SetBase(base);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(GetCPU());
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
}
BENCHMARK(BM_FirstGetCPUAfterSetBase)->UseManualTime();

// The first query of a process, discovery included: the process-wide words
// are put back to their load-time values by hand (this benchmark is
// single-threaded, and they are public for exactly such tools).
void BM_FirstGetCPUOfProcess(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) {
    VDSOSupport::vdso_base_.store(ElfMemImage::kInvalidBase);
    VDSOSupport::getcpu_fn_.store(&VDSOSupport::InitAndGetCPU);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(GetCPU());
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
}
BENCHMARK(BM_FirstGetCPUOfProcess)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
