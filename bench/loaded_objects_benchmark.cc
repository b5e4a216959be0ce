// Cost of LoadedObjects side by side in one run with dladdr, which answers
// the same question under the loader's lock:
//
// - Symbolize against dladdr over the C library, libstdc++ and the largest
//   shared object of the system library directory (loaded here), for an
//   address in the table's last defined function ("hit") and for one in the
//   ELF header, which no symbol covers ("miss": a full scan for both), and
//   a DynamicSymbols view made over the object with its
//   LookupSymbolByAddress, as a caller without a snapshot pays (making the
//   view walks the GNU hash table; Symbolize reuses the snapshot's);
// - Refresh against a bare dl_iterate_phdr that visits the same objects;
//   the "per_object" counter is the cost per loaded object (in seconds).
//
// Names are <object>/<question>/<who>. Run on a pinned core:
//   taskset -c 2 build/release/bench/loaded_objects_benchmark
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "debugging/internal/dynamic_symbols.h"
#include "debugging/internal/loaded_objects.h"

namespace zarnet {
namespace debugging_internal {
namespace {

LoadedObjects objects;

// The largest ELF shared object in the system library directory.
std::string LargestSharedObject(const char* directory) {
  std::string best;
  off_t best_size = 0;
  DIR* dir = opendir(directory);
  if (dir == nullptr) return best;
  while (const dirent* entry = readdir(dir)) {
    const std::string path = std::string(directory) + "/" + entry->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size <= best_size || path.find(".so") == std::string::npos) {
      continue;
    }
    Elf64_Ehdr ehdr = {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool is_dyn =
        fd >= 0 &&
        read(fd, &ehdr, sizeof(ehdr)) == static_cast<ssize_t>(sizeof(ehdr)) &&
        std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) == 0 &&
        ehdr.e_type == ET_DYN;
    if (fd >= 0) close(fd);
    if (is_dyn) {
      best = path;
      best_size = st.st_size;
    }
  }
  closedir(dir);
  return best;
}

// The object of the process whose load bias is `bias`, as dl_iterate_phdr
// reports it.
struct Found {
  uintptr_t bias;
  std::vector<Elf64_Phdr> phdrs;
};

bool FindObject(Found* found) {
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* f = static_cast<Found*>(data);
        if (info->dlpi_addr != f->bias) return 0;
        f->phdrs.assign(info->dlpi_phdr, info->dlpi_phdr + info->dlpi_phnum);
        return 1;
      },
      found);
  return !found->phdrs.empty();
}

// The middle of the last defined function in table order: a hit that a
// scan in table order meets last.
const void* LastFunction(const Found& found) {
  const DynamicSymbols symbols(found.bias, found.phdrs.data(),
                               static_cast<int>(found.phdrs.size()));
  const void* last = nullptr;
  for (const DynamicSymbol& symbol : symbols) {
    if (ELF64_ST_TYPE(symbol.symbol->st_info) == STT_FUNC &&
        symbol.symbol->st_shndx != SHN_UNDEF && symbol.symbol->st_size > 1) {
      last =
          static_cast<const char*>(symbol.address) + symbol.symbol->st_size / 2;
    }
  }
  return last;
}

// Registers the four runs of the object loaded at `bias`, after checking
// that both answer alike.
void RegisterObject(const std::string& label, uintptr_t bias) {
  Found found = {bias, {}};
  if (!FindObject(&found)) {
    std::fprintf(stderr, "%s: not loaded\n", label.c_str());
    return;
  }
  const void* hit = LastFunction(found);
  Dl_info info = {};
  if (hit == nullptr || dladdr(hit, &info) == 0) return;
  const void* miss = static_cast<const char*>(info.dli_fbase) + 1;
  for (const auto& address :
       {std::make_pair("hit", hit), std::make_pair("miss", miss)}) {
    const void* pc = address.second;
    SymbolizedAddress where = {};
    Dl_info expected = {};
    if (!objects.Symbolize(pc, &where) || dladdr(pc, &expected) == 0 ||
        where.has_symbol != (expected.dli_sname != nullptr) ||
        (std::strcmp(address.first, "hit") == 0) != where.has_symbol) {
      std::fprintf(stderr, "%s/%s: Symbolize and dladdr disagree\n",
                   label.c_str(), address.first);
      continue;
    }
    const std::string prefix = label + "/" + address.first + "/";
    benchmark::RegisterBenchmark(
        (prefix + "Symbolize").c_str(), [pc](benchmark::State& state) {
          SymbolizedAddress out;
          for (auto _ : state) {
            benchmark::DoNotOptimize(objects.Symbolize(pc, &out));
            benchmark::DoNotOptimize(out);
          }
        });
    benchmark::RegisterBenchmark((prefix + "dladdr").c_str(),
                                 [pc](benchmark::State& state) {
                                   Dl_info out;
                                   for (auto _ : state) {
                                     benchmark::DoNotOptimize(dladdr(pc, &out));
                                     benchmark::DoNotOptimize(out);
                                   }
                                 });
    benchmark::RegisterBenchmark(
        (prefix + "LookupSymbolByAddress").c_str(),
        [pc, found](benchmark::State& state) {
          DynamicSymbol out;
          for (auto _ : state) {
            const DynamicSymbols symbols(found.bias, found.phdrs.data(),
                                         static_cast<int>(found.phdrs.size()));
            benchmark::DoNotOptimize(symbols.LookupSymbolByAddress(pc, &out));
            benchmark::DoNotOptimize(out);
          }
        });
  }
}

// The load bias of the object that holds `inside`.
uintptr_t BiasOf(const void* inside) {
  Dl_info info = {};
  link_map* map = nullptr;
  return dladdr1(inside, &info, reinterpret_cast<void**>(&map),
                 RTLD_DL_LINKMAP) != 0
             ? map->l_addr
             : 0;
}

void SetPerObject(benchmark::State& state, int count) {
  state.counters["per_object"] =
      benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate |
                                    benchmark::Counter::kInvert);
}

void BM_Refresh(benchmark::State& state) {
  int count = 0;
  for (auto _ : state) count = objects.Refresh();
  SetPerObject(state, count);
}
BENCHMARK(BM_Refresh)->Name("all/refresh/Refresh");

void BM_BareIteration(benchmark::State& state) {
  int count = 0;
  for (auto _ : state) {
    count = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          benchmark::DoNotOptimize(info->dlpi_addr);
          ++*static_cast<int*>(data);
          return 0;
        },
        &count);
  }
  SetPerObject(state, count);
}
BENCHMARK(BM_BareIteration)->Name("all/refresh/dl_iterate_phdr");

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet

int main(int argc, char** argv) {
  using zarnet::debugging_internal::BiasOf;
  using zarnet::debugging_internal::objects;
  using zarnet::debugging_internal::RegisterObject;
  const std::string largest = zarnet::debugging_internal::LargestSharedObject(
      "/usr/lib/x86_64-linux-gnu");
  void* handle = largest.empty()
                     ? nullptr
                     : dlopen(largest.c_str(), RTLD_LAZY | RTLD_LOCAL);
  link_map* map = nullptr;
  if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) {
    std::fprintf(stderr, "%s: cannot load: %s\n", largest.c_str(), dlerror());
  }
  objects.Refresh();
  RegisterObject("libc", BiasOf(reinterpret_cast<const void*>(&std::puts)));
  RegisterObject("libstdc++", BiasOf(reinterpret_cast<const void*>(
                                  &std::thread::hardware_concurrency)));
  if (map != nullptr) {
    benchmark::AddCustomContext("largest_object", largest);
    RegisterObject("largest", map->l_addr);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
