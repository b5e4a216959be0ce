// Cost of ReadFunctionSymbols, the read that Refresh() makes per object:
//
// - the C library through its detached debug file (Debian's libc6-dbg, at
//   its build-id path): kDebugFile;
// - this program's own .symtab: kSymbolTable;
// - libLLVM-15, stripped and without a debug file here: the search that
//   finds no source (kNone), which every such object pays.
//
// Counters: "symbols" passed on; "per_10k_symbols", seconds per 10,000 of
// them; "bytes_per_10k_symbols", the smallest max_bytes that still reads
// the source (found once, by bisection), per 10,000 symbols.
//   taskset -c 2 build/release/bench/symbol_files_benchmark
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "debugging/internal/symbol_files/function_symbols.h"
#include "testing/loaded_build.h"

namespace zarnet {
namespace debugging_internal {
namespace symbol_files {
namespace {

bool Count(const FunctionSymbol& symbol, void* context) {
  benchmark::DoNotOptimize(symbol.name);
  ++*static_cast<uint64_t*>(context);
  return true;
}

// The smallest budget under which the read still reaches `source`.
uint64_t BytesNeeded(const LoadedBuild& build, SymbolSource source) {
  uint64_t low = 0;
  uint64_t high = uint64_t{1} << 32;
  while (low + 1 < high) {
    const uint64_t middle = low + (high - low) / 2;
    SourceOptions options;
    options.max_bytes = middle;
    uint64_t symbols = 0;
    if (ReadFunctionSymbols(build, options, Count, &symbols) == source) {
      high = middle;
    } else {
      low = middle;
    }
  }
  return high;
}

void ReadObject(benchmark::State& state,
                const elf_testing::LoadedBuildCopy& copy,
                SymbolSource expected) {
  const LoadedBuild build = copy.Get();
  uint64_t symbols = 0;
  if (ReadFunctionSymbols(build, SourceOptions(), Count, &symbols) !=
      expected) {
    state.SkipWithError("the object has not the source expected here");
    return;
  }
  for (auto _ : state) {
    uint64_t passed = 0;
    benchmark::DoNotOptimize(
        ReadFunctionSymbols(build, SourceOptions(), Count, &passed));
  }
  state.counters["symbols"] = static_cast<double>(symbols);
  if (symbols == 0) return;
  const double tens_of_thousands = static_cast<double>(symbols) / 1e4;
  state.counters["per_10k_symbols"] = benchmark::Counter(
      tens_of_thousands, benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
  state.counters["bytes_per_10k_symbols"] =
      static_cast<double>(BytesNeeded(build, expected)) / tens_of_thousands;
}

void BM_CLibraryDebugFile(benchmark::State& state) {
  Dl_info info;
  elf_testing::LoadedBuildCopy copy;
  if (dladdr(reinterpret_cast<void*>(&getpid), &info) == 0 ||
      !elf_testing::FindLoadedBuild(info.dli_fname, &copy)) {
    state.SkipWithError("the C library is not found");
    return;
  }
  ReadObject(state, copy, SymbolSource::kDebugFile);
}
BENCHMARK(BM_CLibraryDebugFile)->Unit(benchmark::kMillisecond);

void BM_ProgramSymbolTable(benchmark::State& state) {
  elf_testing::LoadedBuildCopy copy;
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0 || !elf_testing::FindLoadedBuild("", &copy)) {
    state.SkipWithError("the program is not found");
    return;
  }
  copy.path.assign(path, static_cast<size_t>(length));
  ReadObject(state, copy, SymbolSource::kSymbolTable);
}
BENCHMARK(BM_ProgramSymbolTable)->Unit(benchmark::kMillisecond);

void BM_LlvmNoSource(benchmark::State& state) {
  const std::string path = "libLLVM-15.so.1";  // Through the loader's path.
  elf_testing::LoadedBuildCopy copy;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  Dl_info info;
  if (handle == nullptr ||
      dladdr(dlsym(handle, "LLVMContextCreate"), &info) == 0 ||
      !elf_testing::FindLoadedBuild(info.dli_fname, &copy)) {
    state.SkipWithError("libLLVM-15 is not installed");
    return;
  }
  ReadObject(state, copy, SymbolSource::kNone);
}
BENCHMARK(BM_LlvmNoSource)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace symbol_files
}  // namespace debugging_internal
}  // namespace zarnet

BENCHMARK_MAIN();
