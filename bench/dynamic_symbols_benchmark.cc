// Cost of DynamicSymbols lookups side by side in one run with what a caller
// would otherwise use, over the C library, libstdc++ and a large object
// (the largest shared object in the system library directory, or the one
// ZARNET_BENCH_LARGE_OBJECT names), each found with dl_iterate_phdr:
//
// - ByName: LookupSymbol of the table's last defined global function at
//   its version, against dlvsym for the same name and version;
//   ByDefaultName, the same name with a null version (dlsym's question);
// - ByAddress_Hit: LookupSymbolByAddress of an address inside that
//   function, against dladdr;
// - ByAddress_Miss: the same for the ELF header, which no symbol covers;
// - ByAddress_Miss/OneComparePass: a pass over the same symbol records
//   with one compare each, the floor of any pass over them.
//
// And over a built table of 20,000 symbols whose 4,096 buckets all start
// the one chain (built/ByAddress_Hit/EveryBucket), beside the same symbols
// from one bucket (.../OneBucket, the chains as linkers lay them out): a
// walk bucket by bucket would read that chain once per bucket.
//
// Run on a pinned core (taskset -c N). Names are <object>/<question>/<who>. For
// lookups by address the "per_symbol" counter is the time per symbol the pass
// reads (in seconds).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "debugging/internal/dynamic_symbols.h"
#include "testing/elf_image_builder.h"

namespace zarnet {
namespace debugging_internal {
namespace {

struct LoadedObject {
  std::string path;
  uintptr_t bias = 0;
  const Elf64_Phdr* phdr = nullptr;
  int phnum = 0;
  uintptr_t map_start = 0;  // The first PT_LOAD's start.
};

int FindCallback(dl_phdr_info* info, size_t /*size*/, void* data) {
  auto* object = static_cast<LoadedObject*>(data);
  if (std::strstr(info->dlpi_name, object->path.c_str()) == nullptr) return 0;
  object->path = info->dlpi_name;
  object->bias = info->dlpi_addr;
  object->phdr = info->dlpi_phdr;
  object->phnum = info->dlpi_phnum;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD) {
      object->map_start = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
      break;
    }
  }
  return 1;
}

LoadedObject FindLoaded(const std::string& needle) {
  LoadedObject object;
  object.path = needle;
  if (dl_iterate_phdr(FindCallback, &object) == 0) object.phdr = nullptr;
  return object;
}

// The largest regular shared object file in the system library directory.
std::string LargestSystemObject() {
  if (const char* path = std::getenv("ZARNET_BENCH_LARGE_OBJECT")) return path;
  const std::string directory = "/usr/lib/x86_64-linux-gnu/";
  std::string largest;
  off_t largest_size = 0;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return largest;
  while (dirent* entry = readdir(dir)) {
    const std::string path = directory + entry->d_name;
    struct stat st;
    if (std::strstr(entry->d_name, ".so") == nullptr ||
        lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (st.st_size > largest_size) {
      largest_size = st.st_size;
      largest = path;
    }
  }
  closedir(dir);
  return largest;
}

// What the benchmarks of one object ask about, fixed for the whole run.
struct Case {
  LoadedObject object;
  void* handle = nullptr;
  DynamicSymbols view{nullptr};
  DynamicSymbol target = {};   // The last defined global function.
  const void* hit = nullptr;   // Inside it.
  const void* miss = nullptr;  // The ELF header.
  // The records a pass by address reads: the hashed ones, or all.
  const Elf64_Sym* first_scanned = nullptr;
  int64_t scanned = 0;
};

bool FindTarget(Case* c) {
  bool found = false;
  for (const DynamicSymbol& symbol : c->view) {
    const Elf64_Sym& sym = *symbol.symbol;
    if (sym.st_shndx != SHN_UNDEF && sym.st_size > 1 &&
        ELF64_ST_TYPE(sym.st_info) == STT_FUNC &&
        ELF64_ST_BIND(sym.st_info) == STB_GLOBAL && symbol.version[0] != '\0') {
      c->target = symbol;
      found = true;
    }
  }
  if (!found) return false;
  c->hit = static_cast<const char*>(c->target.address) +
           c->target.symbol->st_size / 2;
  c->miss = reinterpret_cast<const void*>(c->object.map_start);
  return true;
}

// The first symbol that a GNU hash table references (symoffset): the
// lowest first symbol of any bucket.
void FindScannedRange(Case* c) {
  const DynamicSymbol first = *c->view.begin();
  const Elf64_Sym* dynsym = first.symbol;
  int64_t lowest = c->view.GetNumSymbols();
  const Elf64_Dyn* dyn = nullptr;
  for (int i = 0; i < c->object.phnum; ++i) {
    if (c->object.phdr[i].p_type == PT_DYNAMIC) {
      dyn = reinterpret_cast<const Elf64_Dyn*>(c->object.bias +
                                               c->object.phdr[i].p_vaddr);
    }
  }
  for (; dyn != nullptr && dyn->d_tag != DT_NULL; ++dyn) {
    if (dyn->d_tag != DT_GNU_HASH) continue;
    uintptr_t address = dyn->d_un.d_ptr;
    if (address < c->object.map_start) address += c->object.bias;
    const auto* table = reinterpret_cast<const uint32_t*>(address);
    lowest = table[1];
  }
  if (lowest == c->view.GetNumSymbols()) lowest = 0;  // SysV: every symbol.
  c->first_scanned = dynsym + lowest;
  c->scanned = c->view.GetNumSymbols() - lowest;
}

void PerSymbol(benchmark::State& state, int64_t scanned) {
  state.counters["per_symbol"] =
      benchmark::Counter(static_cast<double>(scanned),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
  state.counters["symbols"] = static_cast<double>(scanned);
}

void ViewByName(benchmark::State& state, const Case& c) {
  DynamicSymbol out = {};
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(
        c.view.LookupSymbol(c.target.name, c.target.version, STT_FUNC, &out));
    benchmark::DoNotOptimize(out);
  }
  if (out.symbol != c.target.symbol) state.SkipWithError("wrong answer");
}

void ViewByDefaultName(benchmark::State& state, const Case& c) {
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(
        c.view.LookupSymbol(c.target.name, nullptr, STT_FUNC, nullptr));
  }
}

void DlvsymByName(benchmark::State& state, const Case& c) {
  void* address = nullptr;
  for ([[maybe_unused]] auto _ : state) {
    address = dlvsym(c.handle, c.target.name, c.target.version);
    benchmark::DoNotOptimize(address);
  }
  if (address != c.target.address) state.SkipWithError("wrong answer");
}

void ViewByAddress(benchmark::State& state, const Case& c,
                   const void* address) {
  DynamicSymbol out = {};
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(c.view.LookupSymbolByAddress(address, &out));
    benchmark::DoNotOptimize(out);
  }
  PerSymbol(state, c.scanned);
}

void DladdrByAddress(benchmark::State& state, const Case& c,
                     const void* address) {
  Dl_info info;
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(dladdr(address, &info));
    benchmark::DoNotOptimize(info);
  }
  PerSymbol(state, c.scanned);
}

// One compare a record: how many ranges cover the address.
void OneComparePass(benchmark::State& state, const Case& c,
                    const void* address) {
  const uint64_t target = reinterpret_cast<uintptr_t>(address) - c.object.bias;
  const Elf64_Sym* const begin = c.first_scanned;
  const Elf64_Sym* const end = begin + c.scanned;
  for ([[maybe_unused]] auto _ : state) {
    int covering = 0;
    for (const Elf64_Sym* sym = begin; sym != end; ++sym) {
      covering += target - sym->st_value < sym->st_size;
    }
    benchmark::DoNotOptimize(covering);
  }
  PerSymbol(state, c.scanned);
}

void Register(const std::string& label, const std::string& needle) {
  auto* c = new Case;  // Lives for the whole run.
  c->object = FindLoaded(needle);
  if (c->object.phdr == nullptr) return;
  c->handle = dlopen(c->object.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  c->view = DynamicSymbols(c->object.bias, c->object.phdr, c->object.phnum);
  if (c->handle == nullptr || !c->view.IsPresent() || !FindTarget(c)) return;
  FindScannedRange(c);
  using Run = std::function<void(benchmark::State&)>;
  const std::pair<std::string, Run> kRuns[] = {
      {"ByName/DynamicSymbols", [c](auto& s) { ViewByName(s, *c); }},
      {"ByName/dlvsym", [c](auto& s) { DlvsymByName(s, *c); }},
      {"ByDefaultName/DynamicSymbols",
       [c](auto& s) { ViewByDefaultName(s, *c); }},
      {"ByAddress_Hit/DynamicSymbols",
       [c](auto& s) { ViewByAddress(s, *c, c->hit); }},
      {"ByAddress_Hit/dladdr",
       [c](auto& s) { DladdrByAddress(s, *c, c->hit); }},
      {"ByAddress_Miss/DynamicSymbols",
       [c](auto& s) { ViewByAddress(s, *c, c->miss); }},
      {"ByAddress_Miss/dladdr",
       [c](auto& s) { DladdrByAddress(s, *c, c->miss); }},
      {"ByAddress_Miss/OneComparePass",
       [c](auto& s) { OneComparePass(s, *c, c->miss); }},
  };
  for (const auto& run : kRuns) {
    benchmark::RegisterBenchmark((label + "/" + run.first).c_str(), run.second);
  }
}

constexpr uint32_t kBuiltSymbols = 20000;

elf_testing::ElfImage BuildOneChain(uint32_t nbuckets) {
  elf_testing::ElfImageBuilder builder;
  builder.AddVersionDefinition(1, {"libbench.so"});
  for (uint32_t i = 1; i < kBuiltSymbols; ++i) {
    builder.AddSymbol(
        {elf_testing::NumberedName("f", i), 0x1000 + uint64_t{i} * 16, 16});
  }
  elf_testing::ElfGnuHashDesc gnu;
  gnu.buckets.assign(nbuckets, 1);
  gnu.chain_ends = {kBuiltSymbols - 1};
  builder.SetGnuHash(gnu);
  return builder.Build();
}

// The address of the symbol in the middle of the chain.
void BuiltByAddress(benchmark::State& state, uint32_t nbuckets) {
  const elf_testing::ElfImage image = BuildOneChain(nbuckets);
  const DynamicSymbols view(image.base());
  const void* address = image.At(0x1000 + kBuiltSymbols / 2 * 16 + 4);
  if (!view.LookupSymbolByAddress(address, nullptr)) {
    state.SkipWithError("no symbol named");
    return;
  }
  for (auto _ : state) {
    DynamicSymbol found;
    benchmark::DoNotOptimize(view.LookupSymbolByAddress(address, &found));
    benchmark::DoNotOptimize(found);
  }
  PerSymbol(state, kBuiltSymbols);
}

void RegisterBuilt() {
  benchmark::RegisterBenchmark("built/ByAddress_Hit/EveryBucket",
                               [](auto& s) { BuiltByAddress(s, 4096); });
  benchmark::RegisterBenchmark("built/ByAddress_Hit/OneBucket",
                               [](auto& s) { BuiltByAddress(s, 1); });
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet

int main(int argc, char** argv) {
  using zarnet::debugging_internal::LargestSystemObject;
  using zarnet::debugging_internal::Register;
  const std::string large = LargestSystemObject();
  // Loaded for good; its constructors run once, before any benchmark.
  if (!large.empty() && dlopen(large.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
    benchmark::AddCustomContext("large_object", large);
  }
  Register("libc", "/libc.so");
  Register("libstdc++", "/libstdc++.so");
  if (!large.empty()) Register("large", large);
  zarnet::debugging_internal::RegisterBuilt();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
