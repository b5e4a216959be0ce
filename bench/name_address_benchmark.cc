// NameAddress side by side in one run with libbacktrace's backtrace_syminfo
// (warm: its tables read once before) and dladdr, on the same addresses:
//
// - in libLLVM-15 (linked at start-up, so that, like the vDSO, it is an
//   object the loader never unloads and NameAddress makes no identity
//   check) and in the vDSO (14 symbols): the ratio of the two is what the
//   binary search costs as the table grows from 14 to ~46,000 symbols;
// - over 4,096 functions of libLLVM-15 in turn (a fixed random pick), where
//   the searches meet cold cache lines as a handler's first lookup does;
// - Refresh() that builds every object's index anew (a new debug_root
//   each time, so that no index is reused), beside libbacktrace's first
//   load (a new state and its first backtrace_syminfo); and the index of
//   libLLVM-15's dynamic symbols alone, built from its view: time and
//   bytes per 10,000 symbols.
//
// Names are <object>/<question>/<who>. Run on a pinned core:
//   taskset -c 12 build/release/bench/name_address_benchmark
#include <backtrace.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "debugging/internal/dynamic_symbols.h"
#include "debugging/internal/loaded_objects.h"
#include "debugging/internal/objects/object_extras.h"
#include "debugging/internal/symbol_index/dynamic_source.h"
#include "debugging/internal/symbol_index/object_index.h"
#include "debugging/internal/symbol_index/symbol_index.h"

extern "C" void* LLVMContextCreate();  // In libLLVM-15.

namespace zarnet {
namespace debugging_internal {
namespace {

LoadedObjects objects;
backtrace_state* warm_state = nullptr;

void IgnoreError(void*, const char*, int) {}

void StoreName(void* data, uintptr_t, const char* name, uintptr_t, uintptr_t) {
  *static_cast<const char**>(data) = name;
}

const char* Syminfo(backtrace_state* state, const void* pc) {
  const char* name = nullptr;
  backtrace_syminfo(state, reinterpret_cast<uintptr_t>(pc), &StoreName,
                    &IgnoreError, &name);
  return name;
}

void NameAddressAt(benchmark::State& state, const void* pc) {
  AddressName name;
  if (!objects.NameAddress(pc, &name) || name.source == SymbolSource::kNone) {
    state.SkipWithError("NameAddress names no function there");
    return;
  }
  state.SetLabel(name.name);
  for (auto _ : state) {
    benchmark::DoNotOptimize(objects.NameAddress(pc, &name));
  }
}

void SyminfoAt(benchmark::State& state, const void* pc) {
  const char* name = Syminfo(warm_state, pc);
  if (name == nullptr) {
    state.SkipWithError("backtrace_syminfo names nothing there");
    return;
  }
  state.SetLabel(name);
  for (auto _ : state) benchmark::DoNotOptimize(Syminfo(warm_state, pc));
}

void DladdrAt(benchmark::State& state, const void* pc) {
  Dl_info info;
  for (auto _ : state) benchmark::DoNotOptimize(dladdr(pc, &info));
  state.SetLabel(info.dli_sname != nullptr ? info.dli_sname : "(none)");
}

const void* LlvmAddress() {
  return reinterpret_cast<const char*>(&LLVMContextCreate) + 4;
}

const void* VdsoAddress() {
  const auto base = reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR));
  DynamicSymbols vdso(base);
  DynamicSymbol symbol;
  if (!vdso.LookupSymbol("__vdso_clock_gettime", nullptr, STT_FUNC, &symbol)) {
    return nullptr;
  }
  return static_cast<const char*>(symbol.address) + 4;
}

void BM_NameAddress(benchmark::State& state, const void* (*where)()) {
  NameAddressAt(state, where());
}
void BM_Syminfo(benchmark::State& state, const void* (*where)()) {
  SyminfoAt(state, where());
}
void BM_Dladdr(benchmark::State& state, const void* (*where)()) {
  DladdrAt(state, where());
}
BENCHMARK_CAPTURE(BM_NameAddress, libLLVM / NameAddress, &LlvmAddress);
BENCHMARK_CAPTURE(BM_Syminfo, libLLVM / backtrace_syminfo, &LlvmAddress);
BENCHMARK_CAPTURE(BM_Dladdr, libLLVM / dladdr, &LlvmAddress);
BENCHMARK_CAPTURE(BM_NameAddress, vdso / NameAddress, &VdsoAddress);
BENCHMARK_CAPTURE(BM_Syminfo, vdso / backtrace_syminfo, &VdsoAddress);
BENCHMARK_CAPTURE(BM_Dladdr, vdso / dladdr, &VdsoAddress);

// Some of libLLVM-15's function starts + 4 (at least 8 bytes long), in a
// fixed random order.
std::vector<const void*> LlvmFunctions() {
  Dl_info info;
  link_map* map = nullptr;
  std::vector<const void*> pcs;
  if (dladdr1(LlvmAddress(), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0) {
    return pcs;
  }
  DynamicSymbols view(info.dli_fbase);
  for (const DynamicSymbol& entry : view) {
    const Elf64_Sym& symbol = *entry.symbol;
    if (ELF64_ST_TYPE(symbol.st_info) == STT_FUNC &&
        symbol.st_shndx != SHN_UNDEF && symbol.st_size >= 8) {
      pcs.push_back(static_cast<const char*>(entry.address) + 4);
    }
  }
  std::mt19937_64 random(4096);
  std::shuffle(pcs.begin(), pcs.end(), random);
  pcs.resize(std::min<size_t>(pcs.size(), 4096));
  return pcs;
}

void BM_NameAddressMany(benchmark::State& state) {
  const std::vector<const void*> pcs = LlvmFunctions();
  AddressName name;
  for (const void* pc : pcs) {
    if (!objects.NameAddress(pc, &name) || name.source == SymbolSource::kNone) {
      state.SkipWithError("NameAddress names no function there");
      return;
    }
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(objects.NameAddress(pcs[i], &name));
    i = (i + 1) % pcs.size();
  }
}
BENCHMARK(BM_NameAddressMany)->Name("libLLVM/4096_functions/NameAddress");

void BM_SyminfoMany(benchmark::State& state) {
  const std::vector<const void*> pcs = LlvmFunctions();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Syminfo(warm_state, pcs[i]));
    i = (i + 1) % pcs.size();
  }
}
BENCHMARK(BM_SyminfoMany)->Name("libLLVM/4096_functions/backtrace_syminfo");

// Every index built anew: the debug root is part of what an index was
// built for.
void BM_RefreshBuildingEveryIndex(benchmark::State& state) {
  static LoadedObjects fresh;
  RefreshOptions options;
  int round = 0;
  const char* roots[] = {"/nonexistent/a", "/nonexistent/b"};
  for (auto _ : state) {
    options.debug_root = roots[round++ % 2];
    benchmark::DoNotOptimize(fresh.Refresh(options));
  }
  state.counters["objects"] = fresh.GetNumObjects();
}
BENCHMARK(BM_RefreshBuildingEveryIndex)->Unit(benchmark::kMillisecond);

void BM_RefreshKeepingEveryIndex(benchmark::State& state) {
  static LoadedObjects kept;
  kept.Refresh();
  for (auto _ : state) benchmark::DoNotOptimize(kept.Refresh());
}
BENCHMARK(BM_RefreshKeepingEveryIndex)->Unit(benchmark::kMicrosecond);

// A new state and its first answer: libbacktrace reads the tables then.
void BM_SyminfoFirstLoad(benchmark::State& state) {
  for (auto _ : state) {
    backtrace_state* first =
        backtrace_create_state(nullptr, 0, &IgnoreError, nullptr);
    benchmark::DoNotOptimize(Syminfo(first, LlvmAddress()));
  }
}
BENCHMARK(BM_SyminfoFirstLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

// libLLVM-15's dynamic function symbols into an index of their own.
void BM_IndexLlvmDynamicSymbols(benchmark::State& state) {
  Dl_info info;
  link_map* map = nullptr;
  if (dladdr1(LlvmAddress(), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0) {
    state.SkipWithError("libLLVM-15 not found");
    return;
  }
  struct Search {
    uintptr_t bias;
    const ElfW(Phdr) * phdr;
    int phnum;
  } search = {map->l_addr, nullptr, 0};
  dl_iterate_phdr(
      [](dl_phdr_info* object, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (object->dlpi_addr != s->bias) return 0;
        s->phdr = object->dlpi_phdr;
        s->phnum = object->dlpi_phnum;
        return 1;
      },
      &search);
  const DynamicSymbols view(search.bias, search.phdr, search.phnum);
  symbol_index::SymbolArena* arena =
      symbol_index::SymbolArena::Create(uint64_t{256} << 20);
  uint64_t bytes = 0;
  int symbols = 0;
  uint32_t starts = 0;
  uint32_t records = 0;
  uint32_t resumes = 0;
  for (auto _ : state) {
    symbol_index::IndexBuilder builder;
    symbol_index::IndexRef ref = {0, 0};
    symbol_index::ReadDynamicFunctions(view, &symbol_index::IndexBuilder::Sink,
                                       &builder);
    if (!builder.Write(arena, symbol_index::Demangler(state.range(0) != 0),
                       &ref)) {
      state.SkipWithError("the index did not fit");
      return;
    }
    bytes = ref.bytes;
    symbols = builder.num_symbols();
    starts = builder.num_starts();
    records = builder.num_records();
    resumes = builder.num_resumes();
    arena->Free(ref.offset, ref.bytes);
  }
  state.counters["symbols"] = symbols;
  state.counters["records"] = records;
  state.counters["resumes"] = resumes;
  // The records, resumes and guides alone, then with the names.
  state.counters["index_bytes_per_symbol"] =
      static_cast<double>(
          symbol_index::index_layout::BlockBytes(starts, records, resumes, 0)) /
      symbols;
  state.counters["bytes_per_10k_symbols"] =
      static_cast<double>(bytes) * 10000 / symbols;
  state.SetItemsProcessed(state.iterations() * symbols);
}
BENCHMARK(BM_IndexLlvmDynamicSymbols)
    ->ArgName("demangle")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet

int main(int argc, char** argv) {
  using zarnet::debugging_internal::objects;
  using zarnet::debugging_internal::warm_state;
  objects.Refresh();
  warm_state = backtrace_create_state(
      nullptr, 0, &zarnet::debugging_internal::IgnoreError, nullptr);
  zarnet::debugging_internal::Syminfo(
      warm_state, zarnet::debugging_internal::LlvmAddress());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
