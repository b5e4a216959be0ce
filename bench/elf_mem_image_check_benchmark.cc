// Cost of CheckElfMemImage beside the walk it vouches for: over the C
// library as loaded in this process, the vDSO, and a built image of 4,096
// symbols, the last also split into many touching ranges (as a file with
// many segments gives them). Items are symbols, so the rates compare per
// symbol.
#include <benchmark/benchmark.h>
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/elf_mem_image_check.h"
#include "testing/elf_image_builder.h"

namespace zarnet {
namespace debugging_internal {
namespace {

// Times two operations on the same ELF images: CheckElfMemImage over a set of readable ranges, and
// iteration through an ElfMemImage's symbols. LoadedObject describes an image from the loader's
// list, while BuiltInPieces cuts the one held by Built into ranges. Check and Walk make their view
// and test that the image is present before the timed loop, so neither step is in the figures. The
// base and ranges only point into memory held by the loader or by Built, so copying this struct
// copies no image bytes.
struct CheckedImage {
  const void* base = nullptr;
  std::vector<ReadableRange> ranges;
};

// The readable PT_LOADs of the loaded object whose name contains `name`.
CheckedImage LoadedObject(const char* name) {
  struct Search {
    const char* name;
    CheckedImage found;
  } search{name, {}};
  // Returning 1 ends the iteration, so the first object whose name matches is the one described.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (std::strstr(info->dlpi_name, s->name) == nullptr) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const Elf64_Phdr& phdr = info->dlpi_phdr[i];
          if (phdr.p_type != PT_LOAD) continue;
          const uint64_t start = info->dlpi_addr + phdr.p_vaddr;
          if (s->found.base == nullptr) {
            // Subtracting the file offset from the first segment's address gives where offset 0,
            // the ELF header, lies. With dlpi_addr 0x10000, p_vaddr 0x2000 and p_offset 0x1000,
            // start is 0x12000 and the base 0x11000.
            s->found.base =
                reinterpret_cast<const void*>(start - phdr.p_offset);
          }
          s->found.ranges.push_back(
              {reinterpret_cast<const void*>(start), phdr.p_memsz});
        }
        return 1;
      },
      &search);
  // Without a match the base is still null, which Check and Walk report as an error.
  return search.found;
}

const elf_testing::ElfImage& Built() {
  // Built once and kept until exit, so the pointers that BuiltInPieces takes into it stay valid.
  static const elf_testing::ElfImage built = [] {
    elf_testing::ElfImageBuilder builder;
    builder.AddVersionDefinition(1, {"libbench.so"});
    builder.AddVersionDefinition(2, {"BENCH_1.0"});
    for (unsigned i = 0; i < 4096; ++i) {
      // Functions touch without overlapping: function_1 covers 0x1010 to 0x101f, and function_2
      // starts at 0x1020.
      builder.AddSymbol({std::string("function_").append(std::to_string(i)),
                         0x1000 + 16 * i, 16, STT_FUNC, STB_GLOBAL, 2});
    }
    return builder.Build();
  }();
  return built;
}

// The built image as `pieces` touching ranges.
CheckedImage BuiltInPieces(size_t pieces) {
  const elf_testing::ElfImage& built = Built();
  CheckedImage image{built.base(), {}};
  // Must not be called with 0 pieces, as this divides by it.
  const size_t piece = built.size() / pieces;
  const auto* bytes = static_cast<const unsigned char*>(built.base());
  for (size_t i = 0; i < pieces; ++i) {
    // The last piece also takes the division's remainder, so the ranges cover the whole image:
    // 1,003 bytes in 4 pieces give 250, 250, 250 and 253.
    const size_t size = i + 1 == pieces ? built.size() - i * piece : piece;
    image.ranges.push_back({bytes + i * piece, size});
  }
  return image;
}

void Check(benchmark::State& state, const CheckedImage& image) {
  const ElfMemImage view(image.base);
  if (image.base == nullptr || !view.IsPresent()) {
    state.SkipWithError("image not found or absent");
    return;
  }
  for (auto _ : state) {
    const ElfImageCheck check =
        CheckElfMemImage(image.base, image.ranges.data(), image.ranges.size());
    benchmark::DoNotOptimize(check.verdict);
  }
  state.SetItemsProcessed(state.iterations() * view.GetNumSymbols());
}

void Walk(benchmark::State& state, const void* base) {
  const ElfMemImage view(base);
  if (base == nullptr || !view.IsPresent()) {
    state.SkipWithError("image not found or absent");
    return;
  }
  for (auto _ : state) {
    for (const ElfMemImage::SymbolInfo& info : view) {
      benchmark::DoNotOptimize(info.version);
    }
  }
  state.SetItemsProcessed(state.iterations() * view.GetNumSymbols());
}

void BM_LibC_Check(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the search runs once.
  static const CheckedImage libc = LoadedObject("libc.so");
  Check(state, libc);
}
void BM_LibC_Walk(benchmark::State& state) {
  Walk(state, LoadedObject("libc.so").base);
}
void BM_Vdso_Check(benchmark::State& state) {
  static const CheckedImage vdso = LoadedObject("linux-vdso");
  Check(state, vdso);
}
void BM_Vdso_Walk(benchmark::State& state) {
  // getauxval gives 0 when there is no such entry, and Walk then skips with an error.
  Walk(state, reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR)));
}
void BM_Built4096_Check(benchmark::State& state) {
  const CheckedImage image = BuiltInPieces(static_cast<size_t>(state.range(0)));
  Check(state, image);
}
void BM_Built4096_Walk(benchmark::State& state) { Walk(state, Built().base()); }

BENCHMARK(BM_LibC_Check);
BENCHMARK(BM_LibC_Walk);
BENCHMARK(BM_Vdso_Check);
BENCHMARK(BM_Vdso_Walk);
BENCHMARK(BM_Built4096_Check)->Arg(1)->Arg(1000)->Arg(32000);
BENCHMARK(BM_Built4096_Walk);

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet

BENCHMARK_MAIN();
