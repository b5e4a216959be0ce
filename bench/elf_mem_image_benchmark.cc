// Cost of ElfMemImage lookups, which scan the whole symbol table, side by
// side in one run with what a caller would otherwise use:
//
// - over the C library, libstdc++ and libm as mapped in this process (found
//   with dl_iterate_phdr; a view of libstdc++ is absent where it is linked
//   with GNU hash only, and only the others' figures remain):
//   LookupSymbolByAddress for an address in the table's last defined global
//   function and for the ELF header, which no symbol covers, against dladdr for
//   the same addresses and a bare pass over the raw Elf64_Sym records comparing
//   address ranges; LookupSymbol for that function against the same bare pass,
//   a bare pass comparing names, and dlvsym; a full walk, CheckElfMemImage
//   over the object's PT_LOAD segments, and a one-compare pass over the raw
//   records (the floor of any pass);
// - the same over the process's vDSO as a loaded object, and the lookups
//   over the vDSO and over a built image of kSymbols symbols.
//
// Names are <object>/<question>/<who>. Items are symbols scanned, so the
// "per_symbol" counter is the cost per symbol (in seconds).
// bench/lookup_ratios.py prints the ratios from --benchmark_format=json.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/elf_mem_image_check.h"
#include "testing/elf_image_builder.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using SymbolInfo = ElfMemImage::SymbolInfo;

constexpr int kSymbols = 4096;

// A loaded object's dynamic symbol table as the loader left it, read
// without ElfMemImage: what the bare passes and the oracles use.
struct RawObject {
  std::string label;
  std::string path;
  const void* base = nullptr;  // The ELF header.
  uint64_t bias = 0;           // dlpi_addr: run-time minus link address.
  const Elf64_Sym* dynsym = nullptr;
  const char* dynstr = nullptr;
  const Elf64_Versym* versym = nullptr;
  const Elf64_Verdef* verdef = nullptr;
  int count = 0;
  bool has_sysv_hash = false;        // ElfMemImage needs DT_HASH.
  void* handle = nullptr;            // dlopen(RTLD_NOLOAD) handle, for dlvsym.
  std::vector<ReadableRange> loads;  // The PT_LOAD segments, for the check.
};

// glibc rebases address entries of a writable dynamic section in place.
uint64_t Rebased(uint64_t d_ptr, uint64_t bias) {
  return d_ptr < bias ? d_ptr + bias : d_ptr;
}

// The symbol count from a GNU hash table: one past the last chain's end.
int CountFromGnuHash(const uint32_t* table) {
  const uint32_t nbuckets = table[0];
  const uint32_t symoffset = table[1];
  const uint32_t bloom_size = table[2];
  const auto* buckets = reinterpret_cast<const uint32_t*>(
      reinterpret_cast<const uint64_t*>(table + 4) + bloom_size);
  const uint32_t* chains = buckets + nbuckets;
  uint32_t last = 0;
  for (uint32_t b = 0; b < nbuckets; ++b) last = std::max(last, buckets[b]);
  if (last < symoffset) return static_cast<int>(symoffset);
  while ((chains[last - symoffset] & 1) == 0) ++last;
  return static_cast<int>(last + 1);
}

void ReadDynamic(const Elf64_Dyn* dyn, RawObject* object) {
  const uint32_t* gnu_hash = nullptr;
  const uint32_t* hash = nullptr;
  for (; dyn->d_tag != DT_NULL; ++dyn) {
    const uint64_t value = Rebased(dyn->d_un.d_ptr, object->bias);
    switch (dyn->d_tag) {
      case DT_SYMTAB:
        object->dynsym = reinterpret_cast<const Elf64_Sym*>(value);
        break;
      case DT_STRTAB:
        object->dynstr = reinterpret_cast<const char*>(value);
        break;
      case DT_VERSYM:
        object->versym = reinterpret_cast<const Elf64_Versym*>(value);
        break;
      case DT_VERDEF:
        object->verdef = reinterpret_cast<const Elf64_Verdef*>(value);
        break;
      case DT_HASH:
        hash = reinterpret_cast<const uint32_t*>(value);
        break;
      case DT_GNU_HASH:
        gnu_hash = reinterpret_cast<const uint32_t*>(value);
        break;
      default:
        break;
    }
  }
  object->has_sysv_hash = hash != nullptr;
  if (hash != nullptr) {
    object->count = static_cast<int>(hash[1]);
  } else if (gnu_hash != nullptr) {
    object->count = CountFromGnuHash(gnu_hash);
  }
}

struct FindRequest {
  const char* needle;
  RawObject* object;
};

int FindCallback(dl_phdr_info* info, size_t /*size*/, void* data) {
  auto* request = static_cast<FindRequest*>(data);
  if (info->dlpi_name == nullptr ||
      std::strstr(info->dlpi_name, request->needle) == nullptr) {
    return 0;
  }
  RawObject* object = request->object;
  object->path = info->dlpi_name;
  object->bias = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type == PT_LOAD) {
      const auto* start =
          reinterpret_cast<const void*>(info->dlpi_addr + phdr.p_vaddr);
      if (object->base == nullptr) object->base = start;
      object->loads.push_back({start, phdr.p_memsz});
    } else if (phdr.p_type == PT_DYNAMIC) {
      ReadDynamic(
          reinterpret_cast<const Elf64_Dyn*>(info->dlpi_addr + phdr.p_vaddr),
          object);
    }
  }
  return 1;
}

RawObject FindObject(const char* label, const char* needle) {
  RawObject object;
  object.label = label;
  FindRequest request{needle, &object};
  dl_iterate_phdr(FindCallback, &request);
  if (!object.path.empty()) {
    object.handle = dlopen(object.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  }
  return object;
}

uint64_t RunTime(const RawObject& object, const Elf64_Sym& sym) {
  return object.bias + sym.st_value;
}

// The name of a defined symbol's version, read from the raw chain.
const char* RawVersionName(const RawObject& object, int index) {
  if (object.versym == nullptr || object.verdef == nullptr) return "";
  const int wanted = object.versym[index] & 0x7fff;
  for (const Elf64_Verdef* d = object.verdef;;
       d = reinterpret_cast<const Elf64_Verdef*>(
           reinterpret_cast<const char*>(d) + d->vd_next)) {
    if (d->vd_ndx == wanted) {
      const auto* aux = reinterpret_cast<const Elf64_Verdaux*>(
          reinterpret_cast<const char*>(d) + d->vd_aux);
      return object.dynstr + aux->vda_name;
    }
    if (d->vd_next == 0) return "";
  }
}

// The question every real-object benchmark asks about: the table's last
// defined global function, and an address inside the image no symbol
// covers (the ELF header).
struct Target {
  int index = -1;
  const char* name = nullptr;
  const char* version = nullptr;
  const void* address = nullptr;
  const void* uncovered = nullptr;
};

Target LastGlobalFunction(const RawObject& object) {
  Target target;
  for (int i = object.count - 1; i > 0; --i) {
    const Elf64_Sym& sym = object.dynsym[i];
    if (sym.st_shndx != SHN_UNDEF && sym.st_size > 0 &&
        ELF64_ST_TYPE(sym.st_info) == STT_FUNC &&
        ELF64_ST_BIND(sym.st_info) == STB_GLOBAL) {
      target.index = i;
      target.name = object.dynstr + sym.st_name;
      target.version = RawVersionName(object, i);
      target.address = reinterpret_cast<const void*>(RunTime(object, sym));
      target.uncovered = object.base;
      return target;
    }
  }
  return target;
}

// The bare pass: the first global symbol whose range covers `address`,
// else the last other one, from the raw records and nothing else.
const Elf64_Sym* BareAddressPass(const RawObject& object, uint64_t address) {
  const Elf64_Sym* found = nullptr;
  for (int i = 0; i < object.count; ++i) {
    const Elf64_Sym& sym = object.dynsym[i];
    const uint64_t start = RunTime(object, sym);
    if (start <= address && address < start + sym.st_size) {
      found = &sym;
      if (ELF64_ST_BIND(sym.st_info) == STB_GLOBAL) break;
    }
  }
  return found;
}

// The same by name and type, without versions.
const Elf64_Sym* BareNamePass(const RawObject& object, const char* name,
                              int type) {
  for (int i = 0; i < object.count; ++i) {
    const Elf64_Sym& sym = object.dynsym[i];
    const char* symbol_name = object.dynstr + sym.st_name;
    if (ELF64_ST_TYPE(sym.st_info) == type && symbol_name[0] == name[0] &&
        std::strcmp(symbol_name, name) == 0) {
      return &sym;
    }
  }
  return nullptr;
}

// How far a pass that stopped at `found` (null: went to the end) has read.
int64_t ScannedTo(const RawObject& object, const Elf64_Sym* found) {
  return found == nullptr ? object.count : found - object.dynsym + 1;
}

void CountSymbols(benchmark::State& state, int64_t scanned) {
  state.SetItemsProcessed(state.iterations() * scanned);
  state.counters["per_symbol"] =
      benchmark::Counter(static_cast<double>(scanned),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
  state.counters["symbols"] = static_cast<double>(scanned);
}

// A real object, its view and the target, fixed for the whole run.
struct RealCase {
  RawObject object;
  ElfMemImage view{nullptr};
  Target target;
};

bool ViewUsable(benchmark::State& state, const RealCase& c) {
  if (c.view.IsPresent()) return true;
  state.SkipWithError(
      (c.object.path + (c.object.has_sysv_hash
                            ? ": the view is absent"
                            : " has no DT_HASH (GNU hash only): the view "
                              "is absent"))
          .c_str());
  return false;
}

void ViewByAddress(benchmark::State& state, const RealCase& c,
                   const void* address) {
  if (!ViewUsable(state, c)) return;
  bool found = false;
  SymbolInfo info = {};
  for ([[maybe_unused]] auto _ : state) {
    found = c.view.LookupSymbolByAddress(address, &info);
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(info);
  }
  CountSymbols(state, ScannedTo(c.object, found ? info.symbol : nullptr));
}

void DladdrByAddress(benchmark::State& state, const RealCase& c,
                     const void* address) {
  for ([[maybe_unused]] auto _ : state) {
    Dl_info info;
    benchmark::DoNotOptimize(dladdr(address, &info));
    benchmark::DoNotOptimize(info);
  }
  CountSymbols(state, c.object.count);
}

void BareByAddress(benchmark::State& state, const RealCase& c,
                   const void* address) {
  const uint64_t target = reinterpret_cast<uintptr_t>(address);
  const Elf64_Sym* found = nullptr;
  for ([[maybe_unused]] auto _ : state) {
    found = BareAddressPass(c.object, target);
    benchmark::DoNotOptimize(found);
  }
  const bool global =
      found != nullptr && ELF64_ST_BIND(found->st_info) == STB_GLOBAL;
  CountSymbols(state, ScannedTo(c.object, global ? found : nullptr));
}

void ViewByName(benchmark::State& state, const RealCase& c) {
  if (!ViewUsable(state, c)) return;
  bool found = false;
  SymbolInfo info = {};
  for ([[maybe_unused]] auto _ : state) {
    found =
        c.view.LookupSymbol(c.target.name, c.target.version, STT_FUNC, &info);
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(info);
  }
  CountSymbols(state, ScannedTo(c.object, found ? info.symbol : nullptr));
}

void BareByName(benchmark::State& state, const RealCase& c) {
  const Elf64_Sym* found = nullptr;
  for ([[maybe_unused]] auto _ : state) {
    found = BareNamePass(c.object, c.target.name, STT_FUNC);
    benchmark::DoNotOptimize(found);
  }
  CountSymbols(state, ScannedTo(c.object, found));
}

void DlvsymByName(benchmark::State& state, const RealCase& c) {
  if (c.object.handle == nullptr) {
    state.SkipWithError("dlopen(RTLD_NOLOAD) failed");
    return;
  }
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(
        dlvsym(c.object.handle, c.target.name, c.target.version));
  }
  CountSymbols(state, 1);
}

// A full walk with begin() and end(), reading every record.
void ViewWalk(benchmark::State& state, const RealCase& c) {
  if (!ViewUsable(state, c)) return;
  for ([[maybe_unused]] auto _ : state) {
    for (const SymbolInfo& info : c.view) {
      benchmark::DoNotOptimize(info.version);
      benchmark::DoNotOptimize(info.address);
    }
  }
  CountSymbols(state, c.object.count);
}

// CheckElfMemImage over the object's loaded segments: it vouches for the
// walk and both lookups.
void CheckWalk(benchmark::State& state, const RealCase& c) {
  if (!ViewUsable(state, c)) return;
  for ([[maybe_unused]] auto _ : state) {
    const ElfImageCheck check = CheckElfMemImage(
        c.object.base, c.object.loads.data(), c.object.loads.size());
    benchmark::DoNotOptimize(check.verdict);
  }
  CountSymbols(state, c.object.count);
}

// The floor of any pass over the table: one compare per raw record.
void OneComparePass(benchmark::State& state, const RealCase& c) {
  const uint64_t target = reinterpret_cast<uintptr_t>(c.target.uncovered);
  for ([[maybe_unused]] auto _ : state) {
    int matches = 0;
    for (int i = 0; i < c.object.count; ++i) {
      matches += RunTime(c.object, c.object.dynsym[i]) == target;
    }
    benchmark::DoNotOptimize(matches);
  }
  CountSymbols(state, c.object.count);
}

void RegisterRealObject(const char* label, const char* needle) {
  auto* c = new RealCase;  // Lives for the whole run.
  c->object = FindObject(label, needle);
  if (c->object.dynsym == nullptr || c->object.count == 0) return;
  c->view.Init(c->object.base);
  c->target = LastGlobalFunction(c->object);
  if (c->target.index < 0) return;
  const std::string prefix = std::string(label) + "/";
  using Run = std::function<void(benchmark::State&)>;
  const std::pair<std::string, Run> kRuns[] = {
      {"ByAddress_Hit/ElfMemImage",
       [c](auto& s) { ViewByAddress(s, *c, c->target.address); }},
      {"ByAddress_Hit/dladdr",
       [c](auto& s) { DladdrByAddress(s, *c, c->target.address); }},
      {"ByAddress_Hit/BarePass",
       [c](auto& s) { BareByAddress(s, *c, c->target.address); }},
      {"ByAddress_Miss/ElfMemImage",
       [c](auto& s) { ViewByAddress(s, *c, c->target.uncovered); }},
      {"ByAddress_Miss/dladdr",
       [c](auto& s) { DladdrByAddress(s, *c, c->target.uncovered); }},
      {"ByAddress_Miss/BarePass",
       [c](auto& s) { BareByAddress(s, *c, c->target.uncovered); }},
      {"ByName/ElfMemImage", [c](auto& s) { ViewByName(s, *c); }},
      {"ByName/BarePass",
       [c](auto& s) { BareByAddress(s, *c, c->target.uncovered); }},
      {"ByName/BareNamePass", [c](auto& s) { BareByName(s, *c); }},
      {"ByName/dlvsym", [c](auto& s) { DlvsymByName(s, *c); }},
      {"Walk/ElfMemImage", [c](auto& s) { ViewWalk(s, *c); }},
      {"Walk/CheckElfMemImage", [c](auto& s) { CheckWalk(s, *c); }},
      {"Walk/OneComparePass", [c](auto& s) { OneComparePass(s, *c); }},
  };
  for (const auto& run : kRuns) {
    benchmark::RegisterBenchmark((prefix + run.first).c_str(), run.second);
  }
}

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
  CountSymbols(state, Scanned(image, info));
}

void LookupSymbolMiss(benchmark::State& state, const ElfMemImage& image) {
  if (!Usable(state, image)) return;
  for ([[maybe_unused]] auto _ : state) {
    SymbolInfo info;
    benchmark::DoNotOptimize(
        image.LookupSymbol("no_such_symbol", "NONE", STT_FUNC, &info));
  }
  CountSymbols(state, image.GetNumSymbols());
}

void LookupByAddressHit(benchmark::State& state, const ElfMemImage& image) {
  if (!Usable(state, image)) return;
  const SymbolInfo last = LastSymbol(image, true);
  SymbolInfo info = {};
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(image.LookupSymbolByAddress(last.address, &info));
    benchmark::DoNotOptimize(info);
  }
  CountSymbols(state, Scanned(image, info));
}

void LookupByAddressMiss(benchmark::State& state, const ElfMemImage& image) {
  if (!Usable(state, image)) return;
  // The ELF header is covered by no symbol.
  const void* address = image.GetPhdr(0);
  for ([[maybe_unused]] auto _ : state) {
    SymbolInfo info;
    benchmark::DoNotOptimize(image.LookupSymbolByAddress(address, &info));
  }
  CountSymbols(state, image.GetNumSymbols());
}

void RegisterBuiltImages() {
  using Lookup = void (*)(benchmark::State&, const ElfMemImage&);
  const std::pair<const char*, Lookup> kLookups[] = {
      {"LookupSymbol_Hit", LookupSymbolHit},
      {"LookupSymbol_Miss", LookupSymbolMiss},
      {"LookupSymbolByAddress_Hit", LookupByAddressHit},
      {"LookupSymbolByAddress_Miss", LookupByAddressMiss},
  };
  for (const auto& lookup : kLookups) {
    const Lookup run = lookup.second;
    benchmark::RegisterBenchmark(
        (std::string("vdso/") + lookup.first).c_str(),
        [run](benchmark::State& state) { run(state, Vdso()); });
    benchmark::RegisterBenchmark(
        (std::string("generated4096/") + lookup.first).c_str(),
        [run](benchmark::State& state) { run(state, Generated()); });
  }
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zarnet::debugging_internal::RegisterRealObject("libc", "/libc.so.6");
  zarnet::debugging_internal::RegisterRealObject("libstdc++",
                                                 "/libstdc++.so.6");
  // In the process through libstdc++; linked with DT_HASH, 15 versions.
  zarnet::debugging_internal::RegisterRealObject("libm", "/libm.so.6");
  zarnet::debugging_internal::RegisterRealObject("vdso", "linux-vdso");
  zarnet::debugging_internal::RegisterBuiltImages();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
