// Cost of ElfMemImage lookups, which scan the whole symbol table: over the
// process's vDSO and over a built image of kSymbols symbols. Items are
// symbols scanned, so the rate gives the cost per symbol.
#include <benchmark/benchmark.h>
#include <elf.h>
#include <sys/auxv.h>

#include <cstdint>
#include <string>

#include "debugging/internal/elf_mem_image.h"
#include "testing/elf_image_builder.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using SymbolInfo = ElfMemImage::SymbolInfo;

constexpr int kSymbols = 4096;

const ElfMemImage& Vdso() {
  static const ElfMemImage image(
      reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR)));
  return image;
}

// kSymbols functions "function_<i>" at version "BENCH_1.0", 16 bytes each.
const ElfMemImage& Generated() {
  static const elf_testing::ElfImage built = [] {
    elf_testing::ElfImageBuilder builder;
    builder.AddVersionDefinition(1, {"libbench.so"});
    builder.AddVersionDefinition(2, {"BENCH_1.0"});
    for (int i = 0; i < kSymbols; ++i) {
      builder.AddSymbol({"function_" + std::to_string(i),
                         0x1000 + 16u * static_cast<unsigned>(i), 16, STT_FUNC,
                         STB_GLOBAL, 2});
    }
    return builder.Build();
  }();
  static const ElfMemImage image(built.base());
  return image;
}

// The last symbol in table order, whose lookup by name scans the whole
// table; for lookups by address, the last one that covers an address.
SymbolInfo LastSymbol(const ElfMemImage& image, bool sized) {
  SymbolInfo last = {};
  for (const SymbolInfo& info : image) {
    if (!sized || info.symbol->st_size > 0) last = info;
  }
  return last;
}

// The number of symbols a lookup that returned `found` has scanned.
int64_t Scanned(const ElfMemImage& image, const SymbolInfo& found) {
  for (int i = 0; i < image.GetNumSymbols(); ++i) {
    if (image.GetDynsym(i) == found.symbol) return i + 1;
  }
  return image.GetNumSymbols();
}

bool Usable(benchmark::State& state, const ElfMemImage& image) {
  if (image.IsPresent() && image.GetNumSymbols() > 1) return true;
  state.SkipWithError("no usable image (no vDSO?)");
  return false;
}

void LookupSymbolHit(benchmark::State& state, const ElfMemImage& image) {
  if (!Usable(state, image)) return;
  const SymbolInfo last = LastSymbol(image, false);
  const int type = ELF64_ST_TYPE(last.symbol->st_info);
  SymbolInfo info = {};
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(
        image.LookupSymbol(last.name, last.version, type, &info));
    benchmark::DoNotOptimize(info);
  }
  state.SetItemsProcessed(state.iterations() * Scanned(image, info));
}

void LookupSymbolMiss(benchmark::State& state, const ElfMemImage& image) {
  if (!Usable(state, image)) return;
  for ([[maybe_unused]] auto _ : state) {
    SymbolInfo info;
    benchmark::DoNotOptimize(
        image.LookupSymbol("no_such_symbol", "NONE", STT_FUNC, &info));
  }
  state.SetItemsProcessed(state.iterations() * image.GetNumSymbols());
}

void LookupByAddressHit(benchmark::State& state, const ElfMemImage& image) {
  if (!Usable(state, image)) return;
  const SymbolInfo last = LastSymbol(image, true);
  SymbolInfo info = {};
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(image.LookupSymbolByAddress(last.address, &info));
    benchmark::DoNotOptimize(info);
  }
  state.SetItemsProcessed(state.iterations() * Scanned(image, info));
}

void LookupByAddressMiss(benchmark::State& state, const ElfMemImage& image) {
  if (!Usable(state, image)) return;
  // The ELF header is covered by no symbol.
  const void* address = image.GetPhdr(0);
  for ([[maybe_unused]] auto _ : state) {
    SymbolInfo info;
    benchmark::DoNotOptimize(image.LookupSymbolByAddress(address, &info));
  }
  state.SetItemsProcessed(state.iterations() * image.GetNumSymbols());
}

void BM_Vdso_LookupSymbol_Hit(benchmark::State& state) {
  LookupSymbolHit(state, Vdso());
}
void BM_Vdso_LookupSymbol_Miss(benchmark::State& state) {
  LookupSymbolMiss(state, Vdso());
}
void BM_Vdso_LookupSymbolByAddress_Hit(benchmark::State& state) {
  LookupByAddressHit(state, Vdso());
}
void BM_Vdso_LookupSymbolByAddress_Miss(benchmark::State& state) {
  LookupByAddressMiss(state, Vdso());
}
void BM_Generated4096_LookupSymbol_Hit(benchmark::State& state) {
  LookupSymbolHit(state, Generated());
}
void BM_Generated4096_LookupSymbol_Miss(benchmark::State& state) {
  LookupSymbolMiss(state, Generated());
}
void BM_Generated4096_LookupSymbolByAddress_Hit(benchmark::State& state) {
  LookupByAddressHit(state, Generated());
}
void BM_Generated4096_LookupSymbolByAddress_Miss(benchmark::State& state) {
  LookupByAddressMiss(state, Generated());
}

BENCHMARK(BM_Vdso_LookupSymbol_Hit);
BENCHMARK(BM_Vdso_LookupSymbol_Miss);
BENCHMARK(BM_Vdso_LookupSymbolByAddress_Hit);
BENCHMARK(BM_Vdso_LookupSymbolByAddress_Miss);
BENCHMARK(BM_Generated4096_LookupSymbol_Hit);
BENCHMARK(BM_Generated4096_LookupSymbol_Miss);
BENCHMARK(BM_Generated4096_LookupSymbolByAddress_Hit);
BENCHMARK(BM_Generated4096_LookupSymbolByAddress_Miss);

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet

BENCHMARK_MAIN();
