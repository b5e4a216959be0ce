// The two ElfMemImage lookups written the plain way, as a walk with begin()
// and end(), for tests to hold the library's lookups against: same results,
// same records (pointer for pointer), same untouched records, over any image.
#ifndef ZARNET_TESTING_ELF_WALK_LOOKUPS_H_
#define ZARNET_TESTING_ELF_WALK_LOOKUPS_H_

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "debugging/internal/elf_mem_image.h"

namespace zarnet {
namespace elf_testing {

using debugging_internal::ElfMemImage;

inline bool WalkLookupSymbol(const ElfMemImage& image, const char* name,
                             const char* version, int symbol_type,
                             ElfMemImage::SymbolInfo* info_out) {
  for (const ElfMemImage::SymbolInfo& info : image) {
    if (std::strcmp(info.name, name) == 0 &&
        std::strcmp(info.version, version) == 0 &&
        ELF64_ST_TYPE(info.symbol->st_info) == symbol_type) {
      if (info_out != nullptr) *info_out = info;
      return true;
    }
  }
  return false;
}

// Thread-local and undefined symbols take no part: their values are no
// addresses of the image.
inline bool WalkCovers(const ElfMemImage::SymbolInfo& info, uint64_t address) {
  if (info.symbol->st_shndx == SHN_UNDEF ||
      ELF64_ST_TYPE(info.symbol->st_info) == STT_TLS) {
    return false;
  }
  const uint64_t start = reinterpret_cast<uintptr_t>(info.address);
  return start <= address && address < start + info.symbol->st_size;
}

inline bool WalkLookupSymbolByAddress(const ElfMemImage& image,
                                      const void* address,
                                      ElfMemImage::SymbolInfo* info_out) {
  const uint64_t target = reinterpret_cast<uintptr_t>(address);
  for (const ElfMemImage::SymbolInfo& info : image) {
    if (!WalkCovers(info, target)) continue;
    if (info_out == nullptr) return true;
    *info_out = info;
    if (ELF64_ST_BIND(info.symbol->st_info) == STB_GLOBAL) return true;
  }
  return false;
}

// A record that a lookup must leave untouched when it finds nothing.
inline ElfMemImage::SymbolInfo UntouchedInfo() {
  static const char kMarker[] = "untouched";
  return {kMarker, kMarker, kMarker,
          reinterpret_cast<const Elf64_Sym*>(kMarker)};
}

inline bool SameRecord(const ElfMemImage::SymbolInfo& a,
                       const ElfMemImage::SymbolInfo& b) {
  return a.name == b.name && a.version == b.version && a.address == b.address &&
         a.symbol == b.symbol;
}

inline void ExpectSameLookupSymbol(const ElfMemImage& image, const char* name,
                                   const char* version, int symbol_type) {
  SCOPED_TRACE(std::string("LookupSymbol ") + name + "@" + version + " type " +
               std::to_string(symbol_type));
  ElfMemImage::SymbolInfo expected = UntouchedInfo();
  ElfMemImage::SymbolInfo actual = UntouchedInfo();
  const bool found =
      WalkLookupSymbol(image, name, version, symbol_type, &expected);
  EXPECT_EQ(image.LookupSymbol(name, version, symbol_type, &actual), found);
  EXPECT_TRUE(SameRecord(actual, expected)) << actual.name;
  EXPECT_EQ(image.LookupSymbol(name, version, symbol_type, nullptr), found);
}

inline void ExpectSameLookupByAddress(const ElfMemImage& image,
                                      uint64_t address) {
  std::string trace = "LookupSymbolByAddress ";
  trace += std::to_string(address);
  SCOPED_TRACE(trace);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): only compared.
  const void* pointer = reinterpret_cast<const void*>(address);
  ElfMemImage::SymbolInfo expected = UntouchedInfo();
  ElfMemImage::SymbolInfo actual = UntouchedInfo();
  const bool found = WalkLookupSymbolByAddress(image, pointer, &expected);
  EXPECT_EQ(image.LookupSymbolByAddress(pointer, &actual), found);
  EXPECT_TRUE(SameRecord(actual, expected)) << actual.name;
  EXPECT_EQ(image.LookupSymbolByAddress(pointer, nullptr),
            WalkLookupSymbolByAddress(image, pointer, nullptr));
}

// Queries drawn from the image's own symbols: each one's name at its own
// version and type, at "" and at another type; each one's address, last
// byte, end and the byte before it; and a few addresses no symbol is near.
// Over a large table every stride-th symbol is queried, and the last ones.
inline void ExpectLookupsMatchWalk(const ElfMemImage& image,
                                   size_t max_queried = 128) {
  std::vector<ElfMemImage::SymbolInfo> symbols;
  for (const ElfMemImage::SymbolInfo& info : image) symbols.push_back(info);
  const size_t stride = symbols.size() / max_queried + 1;
  for (size_t i = 0; i < symbols.size(); ++i) {
    if (i % stride != 0 && i + 4 < symbols.size()) continue;
    const ElfMemImage::SymbolInfo& info = symbols[i];
    const int type = ELF64_ST_TYPE(info.symbol->st_info);
    ExpectSameLookupSymbol(image, info.name, info.version, type);
    ExpectSameLookupSymbol(image, info.name, "", type);
    ExpectSameLookupSymbol(image, info.name, info.version, (type + 1) & 0xf);
    const uint64_t start = reinterpret_cast<uintptr_t>(info.address);
    const uint64_t end = start + info.symbol->st_size;
    for (const uint64_t address : {start, start - 1, end - 1, end}) {
      ExpectSameLookupByAddress(image, address);
    }
  }
  ExpectSameLookupSymbol(image, "no such symbol", "", STT_FUNC);
  for (const uint64_t address : {uint64_t{0}, uint64_t{0x10}, ~uint64_t{0}}) {
    ExpectSameLookupByAddress(image, address);
  }
}

}  // namespace elf_testing
}  // namespace zarnet

#endif  // ZARNET_TESTING_ELF_WALK_LOOKUPS_H_
