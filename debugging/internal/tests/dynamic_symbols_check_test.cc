// CheckDynamicSymbols over the objects loaded in this process (all sound),
// and over copies of the two objects built for the tests laid out in memory
// as the loader would lay them out, with their hash tables broken: chains
// that never end, buckets and bloom filters beyond the memory, a SysV chain
// that loops. Each broken table is refused, never read outside the ranges.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "debugging/internal/dynamic_symbols.h"
#include "testing/dynamic_symbols_fuzz.h"
#include "testing/elf_image_builder.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using Verdict = ElfImageCheck::Verdict;

// The readable mappings of /proc/self/maps, touching ones merged.
std::vector<ReadableRange> ReadableMappings() {
  std::vector<ReadableRange> ranges;
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return ranges;
  char line[512];
  while (std::fgets(line, sizeof(line), maps) != nullptr) {
    uintptr_t start = 0;
    uintptr_t end = 0;
    char perms[5] = {};
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s", &start, &end,
                    perms) != 3 ||
        perms[0] != 'r') {
      continue;
    }
    if (!ranges.empty() &&
        reinterpret_cast<uintptr_t>(ranges.back().start) + ranges.back().size ==
            start) {
      ranges.back().size += end - start;
    } else {
      ranges.push_back({reinterpret_cast<const void*>(start), end - start});
    }
  }
  std::fclose(maps);
  return ranges;
}

// A shared object file with its PT_LOAD segments copied to their p_vaddr in
// one buffer (relocated by the buffer's address), followed by `spare`
// zero bytes, which end the buffer and the readable range.
class LaidOutObject {
 public:
  LaidOutObject(const std::string& path, size_t spare) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    if (file.size() < sizeof(Elf64_Ehdr)) return;
    Elf64_Ehdr ehdr;
    std::memcpy(&ehdr, file.data(), sizeof(ehdr));
    std::vector<Elf64_Phdr> phdrs(ehdr.e_phnum);
    std::memcpy(phdrs.data(), file.data() + ehdr.e_phoff,
                phdrs.size() * sizeof(Elf64_Phdr));
    uint64_t end = 0;
    for (const Elf64_Phdr& phdr : phdrs) {
      if (phdr.p_type == PT_LOAD)
        end = std::max(end, phdr.p_vaddr + phdr.p_memsz);
      if (phdr.p_type == PT_DYNAMIC) dynamic_ = phdr.p_vaddr;
    }
    spare_start_ = (end + 15) & ~uint64_t{15};
    words_.assign((spare_start_ + spare + 7) / 8, 0);
    for (const Elf64_Phdr& phdr : phdrs) {
      if (phdr.p_type != PT_LOAD) continue;
      std::memcpy(At(phdr.p_vaddr), file.data() + phdr.p_offset, phdr.p_filesz);
    }
  }

  const void* base() const { return words_.data(); }
  unsigned char* At(uint64_t vaddr) {
    return reinterpret_cast<unsigned char*>(words_.data()) + vaddr;
  }
  size_t size() const { return words_.size() * 8; }
  uint64_t dynamic() const { return dynamic_; }
  const uint8_t* bytes() const {
    return reinterpret_cast<const uint8_t*>(words_.data());
  }
  uint64_t spare_start() const { return spare_start_; }
  ReadableRange Range() const { return {base(), size()}; }

  // The dynamic entry `tag`, or null.
  Elf64_Dyn* Dynamic(int64_t tag) {
    for (auto* dyn = reinterpret_cast<Elf64_Dyn*>(At(dynamic_));
         dyn->d_tag != DT_NULL; ++dyn) {
      if (dyn->d_tag == tag) return dyn;
    }
    return nullptr;
  }

  ElfImageCheck Check() const {
    const ReadableRange range = Range();
    return CheckDynamicSymbols(base(), &range, 1);
  }

 private:
  std::vector<uint64_t> words_;
  uint64_t dynamic_ = 0;
  uint64_t spare_start_ = 0;
};

// The GNU hash table's header words, arrays and symbol count.
struct GnuTable {
  uint32_t* header;  // nbuckets, symoffset, bloom_size, bloom_shift.
  uint64_t* bloom;
  uint32_t* buckets;
  uint32_t* chains;  // The word of symbol symoffset.
  uint32_t count;
};

GnuTable ReadGnuTable(LaidOutObject* object, uint64_t vaddr) {
  GnuTable table;
  table.header = reinterpret_cast<uint32_t*>(object->At(vaddr));
  table.bloom = reinterpret_cast<uint64_t*>(table.header + 4);
  table.buckets = reinterpret_cast<uint32_t*>(table.bloom + table.header[2]);
  table.chains = table.buckets + table.header[0];
  uint32_t last = 0;
  for (uint32_t b = 0; b < table.header[0]; ++b) {
    last = std::max(last, table.buckets[b]);
  }
  while ((table.chains[last - table.header[1]] & 1) == 0) ++last;
  table.count = last + 1;
  return table;
}

// Copies the GNU hash table to the end of the buffer and points
// DT_GNU_HASH at the copy, so that anything read past its chains lies
// outside the readable range.
GnuTable MoveGnuTableToTheEnd(LaidOutObject* object) {
  Elf64_Dyn* dyn = object->Dynamic(DT_GNU_HASH);
  const GnuTable old_table = ReadGnuTable(object, dyn->d_un.d_ptr);
  const size_t bytes =
      reinterpret_cast<unsigned char*>(
          old_table.chains + (old_table.count - old_table.header[1])) -
      reinterpret_cast<unsigned char*>(old_table.header);
  const uint64_t vaddr = object->size() - ((bytes + 7) & ~size_t{7});
  std::memmove(object->At(vaddr), old_table.header, bytes);
  dyn->d_un.d_ptr = vaddr;
  return ReadGnuTable(object, vaddr);
}

// By dladdr's rule a lookup by address names only a symbol that the chains
// reach (`reached`, by symbol index): each reached symbol is named by its own
// address, each answer is a reached one, and at least one symbol lies out of
// reach, or the table did not mislead. `passed_over(sym, index)` leaves out
// the symbols no lookup by address could name.
template <typename PassedOver>
void ExpectOnlyReachedSymbolsNamed(const DynamicSymbols& view,
                                   const std::vector<bool>& reached,
                                   PassedOver passed_over) {
  int unreached = 0;
  for (const DynamicSymbol& symbol : view) {
    const Elf64_Sym& sym = *symbol.symbol;
    const auto index = static_cast<size_t>(&sym - view.begin()->symbol);
    if (passed_over(sym, index)) continue;
    SCOPED_TRACE(symbol.name);
    DynamicSymbol found{};
    const bool named = view.LookupSymbolByAddress(symbol.address, &found);
    if (named) {
      EXPECT_TRUE(
          reached[static_cast<size_t>(found.symbol - view.begin()->symbol)]);
    }
    if (reached[index]) {
      ASSERT_TRUE(named);
      EXPECT_EQ(found.address, symbol.address);
    } else {
      ++unreached;
    }
  }
  EXPECT_GT(unreached, 0);
}

TEST(DynamicSymbolsCheckTest, EveryLoadedObjectIsPresent) {
  std::vector<ReadableRange> ranges = ReadableMappings();
  int objects = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const auto* readable = static_cast<std::vector<ReadableRange>*>(data);
        const ElfImageCheck check = CheckDynamicSymbols(
            info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum,
            readable->data(), readable->size());
        EXPECT_EQ(check.verdict, Verdict::kPresent)
            << info->dlpi_name << ": " << check.reason;
        return 0;
      },
      &ranges);
  dl_iterate_phdr(
      [](dl_phdr_info*, size_t, void* n) {
        ++*static_cast<int*>(n);
        return 0;
      },
      &objects);
  EXPECT_GT(objects, 3);
}

TEST(DynamicSymbolsCheckTest, SoundCopiesArePresentAndViewed) {
  for (const char* path : {ZARNET_GNU_HASH_OBJECT, ZARNET_UNVERSIONED_OBJECT}) {
    SCOPED_TRACE(path);
    LaidOutObject object(path, 4096);
    const ElfImageCheck check = object.Check();
    EXPECT_EQ(check.verdict, Verdict::kPresent) << check.reason;
    const DynamicSymbols view(object.base());
    ASSERT_TRUE(view.IsPresent());
    DynamicSymbol plain{};
    ASSERT_TRUE(
        view.LookupSymbol("zarnet_ds_plain", nullptr, STT_FUNC, &plain));
    DynamicSymbol by_address{};
    ASSERT_TRUE(view.LookupSymbolByAddress(plain.address, &by_address));
    EXPECT_EQ(by_address.symbol->st_value, plain.symbol->st_value);
  }
}

// A GNU table whose chains are not one run (a chain cut short by an end
// bit leaves symbols that no bucket reaches) is read bucket by bucket: by
// dladdr's rule only the symbols its chains reach are candidates.
TEST(DynamicSymbolsCheckTest, ChainsThatAreNotOneRunAreReadBucketByBucket) {
  LaidOutObject object(ZARNET_GNU_HASH_OBJECT, 4096);
  const GnuTable table = MoveGnuTableToTheEnd(&object);
  const uint32_t symoffset = table.header[1];
  // Cut the longest chain after its first symbol.
  uint32_t cut = 0;
  uint32_t longest = 0;
  for (uint32_t b = 0; b < table.header[0]; ++b) {
    uint32_t length = 0;
    for (uint32_t i = table.buckets[b]; i != 0 && i < table.count; ++i) {
      ++length;
      if ((table.chains[i - symoffset] & 1) != 0) break;
    }
    if (length > longest) {
      longest = length;
      cut = table.buckets[b];
    }
  }
  ASSERT_GE(longest, 2u) << "no chain of two symbols to cut";
  table.chains[cut - symoffset] |= 1;
  ASSERT_EQ(object.Check().verdict, Verdict::kPresent);
  const DynamicSymbols view(object.base());
  ASSERT_TRUE(view.IsPresent());
  // Which symbols the buckets reach now.
  std::vector<bool> reached(table.count, false);
  for (uint32_t b = 0; b < table.header[0]; ++b) {
    for (uint32_t i = table.buckets[b]; i != 0 && i < table.count; ++i) {
      reached[i] = true;
      if ((table.chains[i - symoffset] & 1) != 0) break;
    }
  }
  ExpectOnlyReachedSymbolsNamed(
      view, reached, [symoffset](const Elf64_Sym& sym, size_t index) {
        return index < symoffset || sym.st_size == 0 ||
               ELF64_ST_TYPE(sym.st_info) == STT_TLS;
      });
}

struct BrokenTable {
  const char* what;
  const char* object;
  std::function<void(LaidOutObject*)> do_break;
  const char* reason;  // A part of the expected reason.
};

class DynamicSymbolsBrokenTableTest
    : public ::testing::TestWithParam<BrokenTable> {};

TEST_P(DynamicSymbolsBrokenTableTest, IsRefused) {
  LaidOutObject object(GetParam().object, 4096);
  ASSERT_EQ(object.Check().verdict, Verdict::kPresent);
  GetParam().do_break(&object);
  const ElfImageCheck check = object.Check();
  EXPECT_EQ(check.verdict, Verdict::kUnsafe) << check.reason;
  EXPECT_NE(std::strstr(check.reason, GetParam().reason), nullptr)
      << check.reason;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, DynamicSymbolsBrokenTableTest,
    ::testing::Values(
        BrokenTable{"ChainThatNeverEnds", ZARNET_GNU_HASH_OBJECT,
                    [](LaidOutObject* object) {
                      const GnuTable table = MoveGnuTableToTheEnd(object);
                      for (uint32_t i = table.header[1]; i < table.count; ++i) {
                        table.chains[i - table.header[1]] &= ~1u;
                      }
                    },
                    "a chain that does not end"},
        BrokenTable{"BucketBeyondTheChains", ZARNET_GNU_HASH_OBJECT,
                    [](LaidOutObject* object) {
                      const GnuTable table = MoveGnuTableToTheEnd(object);
                      table.buckets[0] = table.count + 4096;
                    },
                    "chain word of symbol"},
        BrokenTable{"BloomBeyondTheMemory", ZARNET_GNU_HASH_OBJECT,
                    [](LaidOutObject* object) {
                      const GnuTable table = MoveGnuTableToTheEnd(object);
                      // The buckets and chains then lie beyond it too.
                      table.header[2] = 1u << 20;
                    },
                    "DT_GNU_HASH"},
        BrokenTable{"BucketsBeyondTheMemory", ZARNET_GNU_HASH_OBJECT,
                    [](LaidOutObject* object) {
                      const GnuTable table = MoveGnuTableToTheEnd(object);
                      table.header[0] = 1u << 20;
                    },
                    "DT_GNU_HASH"},
        BrokenTable{"SysvChainThatLoops", ZARNET_UNVERSIONED_OBJECT,
                    [](LaidOutObject* object) {
                      auto* hash = reinterpret_cast<Elf64_Word*>(
                          object->At(object->Dynamic(DT_HASH)->d_un.d_ptr));
                      const Elf64_Word nbucket = hash[0];
                      // A symbol that names itself as the next on its chain.
                      for (Elf64_Word b = 0; b < nbucket; ++b) {
                        const Elf64_Word first = hash[2 + b];
                        if (first != 0) {
                          hash[2 + nbucket + first] = first;
                          return;
                        }
                      }
                    },
                    "loops"},
        BrokenTable{"SymbolCountBeyondTheTable", ZARNET_UNVERSIONED_OBJECT,
                    [](LaidOutObject* object) {
                      auto* hash = reinterpret_cast<Elf64_Word*>(
                          object->At(object->Dynamic(DT_HASH)->d_un.d_ptr));
                      hash[1] = 1u << 24;
                    },
                    "do not fit"},
        BrokenTable{"NameBeyondTheStrings", ZARNET_GNU_HASH_OBJECT,
                    [](LaidOutObject* object) {
                      const uint64_t symtab =
                          object->Dynamic(DT_SYMTAB)->d_un.d_ptr;
                      auto* sym =
                          reinterpret_cast<Elf64_Sym*>(object->At(symtab));
                      sym[1].st_name = 0x7fffffff;
                    },
                    "st_name"},
        BrokenTable{"NeededVersionBeyondTheMemory", ZARNET_GNU_HASH_OBJECT,
                    [](LaidOutObject* object) {
                      object->Dynamic(DT_VERNEED)->d_un.d_ptr =
                          object->size() - 8;
                    },
                    "DT_VERNEED"},
        BrokenTable{"DefinitionBeyondTheMemory", ZARNET_GNU_HASH_OBJECT,
                    [](LaidOutObject* object) {
                      const uint64_t verdef =
                          object->Dynamic(DT_VERDEF)->d_un.d_ptr;
                      auto* first =
                          reinterpret_cast<Elf64_Verdef*>(object->At(verdef));
                      first->vd_next =
                          static_cast<Elf64_Word>(object->size() - verdef - 8);
                    },
                    "version definition 1 lies outside"}),
    [](const ::testing::TestParamInfo<BrokenTable>& param) {
      return std::string(param.param.what);
    });

// GNU chains beside a DT_HASH, whose nchain is the count: a walk stops at
// the count, so a table that seems one run but is not once cut there (no
// chain starts below the count, or the last chain ends before it) is read
// bucket by bucket. The view then reads inside the
// image and, by dladdr's rule, names only symbols that the chains reach.
struct MisleadingChains {
  const char* what;
  // Changes the table; `count` is DT_HASH's nchain.
  std::function<void(const GnuTable&, uint32_t count)> mislead;
};

class DynamicSymbolsMisleadingChainsTest
    : public ::testing::TestWithParam<MisleadingChains> {};

TEST_P(DynamicSymbolsMisleadingChainsTest, OnlyReachedSymbolsAreNamed) {
  LaidOutObject object(ZARNET_VERSIONED_OBJECT, 0);
  const GnuTable table =
      ReadGnuTable(&object, object.Dynamic(DT_GNU_HASH)->d_un.d_ptr);
  const auto* hash = reinterpret_cast<const Elf64_Word*>(
      object.At(object.Dynamic(DT_HASH)->d_un.d_ptr));
  const uint32_t count = hash[1];
  ASSERT_EQ(count, table.count);
  GetParam().mislead(table, count);
  const uint32_t symoffset = table.header[1];
  std::vector<bool> reached(count, false);
  for (uint32_t b = 0; b < table.header[0]; ++b) {
    for (uint32_t i = table.buckets[b]; i != 0 && i >= symoffset && i < count;
         ++i) {
      reached[i] = true;
      if ((table.chains[i - symoffset] & 1) != 0) break;
    }
  }
  const ElfImageCheck check = object.Check();
  ASSERT_EQ(check.verdict, Verdict::kPresent) << check.reason;
  EXPECT_EQ(
      elf_testing::RunDynamicSymbolsOnBytes(object.bytes(), object.size()),
      Verdict::kPresent);
  const DynamicSymbols view(object.base());
  ASSERT_TRUE(view.IsPresent());
  ASSERT_EQ(view.GetNumSymbols(), static_cast<int>(count));
  ExpectOnlyReachedSymbolsNamed(
      view, reached, [](const Elf64_Sym& sym, size_t) {
        return sym.st_size == 0 || sym.st_shndx == SHN_UNDEF ||
               sym.st_shndx == SHN_ABS || ELF64_ST_TYPE(sym.st_info) == STT_TLS;
      });
}

INSTANTIATE_TEST_SUITE_P(
    Tables, DynamicSymbolsMisleadingChainsTest,
    ::testing::Values(
        // Every bucket then lies below symoffset: no chain at all, and a
        // pass from symoffset to the count would start past its end.
        MisleadingChains{"SymoffsetPastTheCount",
                         [](const GnuTable& table, uint32_t count) {
                           table.header[1] = count + 0xfe00;
                         }},
        // The last chain's end moved from the last symbol to its first:
        // as many ends as chains, one before each start but the first, yet
        // the symbols after the early end are on no chain.
        MisleadingChains{"LastChainEndsEarly",
                         [](const GnuTable& table, uint32_t count) {
                           const uint32_t symoffset = table.header[1];
                           uint32_t last = 0;
                           for (uint32_t b = 0; b < table.header[0]; ++b) {
                             last = std::max(last, table.buckets[b]);
                           }
                           ASSERT_LT(last + 1, count)
                               << "the last chain is one symbol";
                           table.chains[last - symoffset] |= 1;
                           table.chains[count - 1 - symoffset] &= ~1u;
                         }}),
    [](const ::testing::TestParamInfo<MisleadingChains>& param) {
      return std::string(param.param.what);
    });

// GNU headers that are odd but sound: each lookup by name gives the same
// symbol as in the unchanged object.
struct OddGnuHeader {
  const char* what;
  std::function<void(const GnuTable&)> change;
};

class DynamicSymbolsOddGnuHeaderTest
    : public ::testing::TestWithParam<OddGnuHeader> {};

TEST_P(DynamicSymbolsOddGnuHeaderTest, LookupsByNameAreUnchanged) {
  const LaidOutObject sound(ZARNET_GNU_HASH_OBJECT, 0);
  LaidOutObject odd(ZARNET_GNU_HASH_OBJECT, 0);
  GetParam().change(ReadGnuTable(&odd, odd.Dynamic(DT_GNU_HASH)->d_un.d_ptr));
  const ElfImageCheck check = odd.Check();
  ASSERT_EQ(check.verdict, Verdict::kPresent) << check.reason;
  EXPECT_EQ(elf_testing::RunDynamicSymbolsOnBytes(odd.bytes(), odd.size()),
            Verdict::kPresent);
  const DynamicSymbols expected(sound.base());
  const DynamicSymbols view(odd.base());
  ASSERT_EQ(view.GetNumSymbols(), expected.GetNumSymbols());
  // The index of what `symbols` finds, or -1.
  const auto find = [](const DynamicSymbols& symbols, const char* name,
                       const char* version, int type) {
    DynamicSymbol found{};
    if (!symbols.LookupSymbol(name, version, type, &found)) return -1L;
    return static_cast<long>(found.symbol - symbols.begin()->symbol);
  };
  int found = 0;
  for (const DynamicSymbol& symbol : expected) {
    SCOPED_TRACE(symbol.name);
    const int type = ELF64_ST_TYPE(symbol.symbol->st_info);
    const char* version = *symbol.version != '\0' ? symbol.version : nullptr;
    const long index = find(expected, symbol.name, version, type);
    EXPECT_EQ(find(view, symbol.name, version, type), index);
    EXPECT_EQ(find(view, symbol.name, nullptr, type),
              find(expected, symbol.name, nullptr, type));
    found += index >= 0;
  }
  EXPECT_GT(found, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, DynamicSymbolsOddGnuHeaderTest,
    ::testing::Values(
        // The second bloom bit then comes from a shift past the hash's 32
        // bits; every bloom bit set, so the filter rules nothing out.
        OddGnuHeader{"BloomShiftPastTheHashWidth",
                     [](const GnuTable& table) {
                       table.header[3] = 45;
                       std::fill(table.bloom, table.bloom + table.header[2],
                                 ~uint64_t{0});
                     }}),
    [](const ::testing::TestParamInfo<OddGnuHeader>& param) {
      return std::string(param.param.what);
    });

// The raw-bytes hook over cut and mutated copies: whatever the check lets
// through, the view reads inside the copy (the sanitizers watch the reads)
// and meets no fatal check.
TEST(DynamicSymbolsCheckTest, RawBytesAreCheckedBeforeTheyAreViewed) {
  for (const char* path : {ZARNET_GNU_HASH_OBJECT, ZARNET_UNVERSIONED_OBJECT}) {
    SCOPED_TRACE(path);
    const LaidOutObject object(path, 0);
    ASSERT_EQ(
        elf_testing::RunDynamicSymbolsOnBytes(object.bytes(), object.size()),
        Verdict::kPresent);
    // Cut short: every table in turn runs past the end.
    for (size_t size = 0; size < object.size(); size += 61) {
      (void)elf_testing::RunDynamicSymbolsOnBytes(object.bytes(), size);
    }
    // One byte changed, in the headers and tables of the first page or in
    // the dynamic section.
    std::mt19937 random(12345);
    std::vector<uint8_t> bytes(object.bytes(), object.bytes() + object.size());
    const size_t tables_end = std::min<size_t>(bytes.size(), 4096);
    int present = 0;
    for (int i = 0; i < 3000; ++i) {
      const size_t at = i % 4 == 0 ? object.dynamic() + random() % (16 * 24)
                                   : random() % tables_end;
      const uint8_t before = bytes[at];
      bytes[at] = static_cast<uint8_t>(random());
      present += elf_testing::RunDynamicSymbolsOnBytes(
                     bytes.data(), bytes.size()) == Verdict::kPresent;
      bytes[at] = before;
    }
    // Most changes leave a sound image, so the view is exercised too.
    EXPECT_GT(present, 1000);
  }
}

TEST(DynamicSymbolsCheckTest, RefusesUnorderedRangesAndReportsAbsence) {
  static const char bytes[64] = {};
  const ReadableRange unordered[] = {{bytes + 32, 8}, {bytes, 8}};
  EXPECT_EQ(CheckDynamicSymbols(bytes, unordered, 2).verdict, Verdict::kUnsafe);
  const ReadableRange whole = {bytes, sizeof(bytes)};
  const ElfImageCheck not_elf = CheckDynamicSymbols(bytes, &whole, 1);
  EXPECT_EQ(not_elf.verdict, Verdict::kAbsent);
  EXPECT_STREQ(not_elf.reason, "not a 64-bit little-endian ELF image");
  EXPECT_EQ(CheckDynamicSymbols(nullptr, &whole, 1).verdict, Verdict::kAbsent);
  EXPECT_EQ(CheckDynamicSymbols(0, nullptr, 0, &whole, 1).verdict,
            Verdict::kAbsent);
}

// DT_HASH's nchain is the count, one more than the GNU chains hold: the
// lookups read the chain word of every symbol up to the count, so a chain
// array that ends where the GNU chains do is one word short.
TEST(DynamicSymbolsCheckTest, RefusesANchainPastTheGnuChains) {
  LaidOutObject object(ZARNET_VERSIONED_OBJECT, 4096);
  const GnuTable table = MoveGnuTableToTheEnd(&object);
  auto* hash = reinterpret_cast<Elf64_Word*>(
      object.At(object.Dynamic(DT_HASH)->d_un.d_ptr));
  ASSERT_EQ(hash[1], table.count);
  const auto* chains_end = reinterpret_cast<const unsigned char*>(
      table.chains + (table.count - table.header[1]));
  const ReadableRange range = {
      object.base(), static_cast<size_t>(chains_end - object.bytes())};
  ASSERT_EQ(CheckDynamicSymbols(object.base(), &range, 1).verdict,
            Verdict::kPresent);
  hash[1] = table.count + 1;
  const ElfImageCheck check = CheckDynamicSymbols(object.base(), &range, 1);
  EXPECT_EQ(check.verdict, Verdict::kUnsafe);
  EXPECT_NE(std::strstr(check.reason, "DT_GNU_HASH's chains"), nullptr)
      << check.reason;
}

// Sound edges of built images: a name at the string table's last byte, its
// NUL, is the empty string; tables that end exactly where their range ends,
// with a gap before the next range, are readable.
TEST(DynamicSymbolsCheckTest, AcceptsSoundEdges) {
  elf_testing::ElfImageBuilder builder;
  builder.AddVersionDefinition(1, {"libtest.so"});
  builder.AddSymbol({"f", 0x100, 16});
  builder.AddSymbol({"g", 0x110, 16});
  elf_testing::ElfImage image = builder.Build();
  const elf_testing::ElfLayout& layout = image.layout();
  const ReadableRange whole = {image.base(), image.size()};
  ASSERT_EQ(CheckDynamicSymbols(image.base(), &whole, 1).verdict,
            Verdict::kPresent);

  // Three version entries end 10 bytes short of the 16-byte aligned
  // definitions; the string table, read next, ends the second range.
  const size_t entries_end = layout.versym + 3 * sizeof(Elf64_Versym);
  ASSERT_LT(entries_end, layout.verdef);
  const ReadableRange apart[] = {
      {image.base(), entries_end},
      {image.At(layout.verdef), layout.dynstr + layout.strsz - layout.verdef}};
  const ElfImageCheck split = CheckDynamicSymbols(image.base(), apart, 2);
  EXPECT_EQ(split.verdict, Verdict::kPresent) << split.reason;

  auto* sym =
      reinterpret_cast<Elf64_Sym*>(image.mutable_bytes() + layout.dynsym) + 2;
  sym->st_name = static_cast<Elf64_Word>(layout.strsz - 1);
  const ElfImageCheck last_nul = CheckDynamicSymbols(image.base(), &whole, 1);
  EXPECT_EQ(last_nul.verdict, Verdict::kPresent) << last_nul.reason;
  const DynamicSymbols view(image.base());
  ASSERT_TRUE(view.IsPresent());
  EXPECT_STREQ(std::next(view.begin(), 2)->name, "");
}

// One file needing kNeededVersions versions, V2 (index 2) first, and
// imports whose version indices follow a pattern.
struct NeededVersionsImports {
  const char* what;
  uint32_t imports;
  std::function<Elf64_Half(uint32_t import)> index;
  Verdict verdict;
};

// By name: gtest would print the bytes, padding included.
void PrintTo(const NeededVersionsImports& imports, std::ostream* os) {
  *os << imports.what;
}

constexpr Elf64_Half kNeededVersions = 0x7ffe;

class DynamicSymbolsListingCostTest
    : public ::testing::TestWithParam<NeededVersionsImports> {};

// A walk names each import's version as the needed versions do (the first
// record of its index); the check refuses the files where that walk, which
// resolves an index anew whenever it changes, would read more than its
// budget of records, and counts that cost without paying it.
TEST_P(DynamicSymbolsListingCostTest, CheckBoundsTheWalk) {
  elf_testing::ElfImageBuilder builder;
  builder.AddVersionDefinition(1, {"libtest.so"});
  elf_testing::ElfVerneedDesc needed{"libneeded.so", {}};
  for (Elf64_Half index = 2; index < kNeededVersions + 2; ++index) {
    needed.versions.emplace_back(elf_testing::NumberedName("V", index), index);
  }
  builder.AddNeededVersions(needed);
  for (uint32_t i = 0; i < GetParam().imports; ++i) {
    elf_testing::ElfSymbolDesc import("import", 0, 0, STT_FUNC, STB_GLOBAL,
                                      GetParam().index(i));
    import.st_shndx = SHN_UNDEF;
    import.absolute = true;
    builder.AddSymbol(import);
  }
  const elf_testing::ElfImage image = builder.Build();
  const ReadableRange range = {image.base(), image.size()};
  const ElfImageCheck check = CheckDynamicSymbols(image.base(), &range, 1);
  ASSERT_EQ(check.verdict, GetParam().verdict) << check.reason;
  if (check.verdict != Verdict::kPresent) {
    EXPECT_NE(std::strstr(check.reason, "version records"), nullptr)
        << check.reason;
    return;
  }
  const DynamicSymbols view(image.base());
  ASSERT_EQ(view.GetNumSymbols(), static_cast<int>(GetParam().imports + 1));
  uint32_t i = 0;
  for (auto it = std::next(view.begin()); it != view.end(); ++it, ++i) {
    ASSERT_EQ(it->version, elf_testing::NumberedName("V", GetParam().index(i)))
        << "import " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Imports, DynamicSymbolsListingCostTest,
    ::testing::Values(
        // One walk for all: the index never changes.
        NeededVersionsImports{
            "AllOfTheLastVersion", 3000,
            [](uint32_t) -> Elf64_Half { return kNeededVersions + 1; },
            Verdict::kPresent},
        // Each import walks to one of the first records.
        NeededVersionsImports{"AlternatingEarlyVersions", 3000,
                              [](uint32_t i) -> Elf64_Half {
                                return static_cast<Elf64_Half>(2 + i % 7);
                              },
                              Verdict::kPresent},
        // Each import walks all of the records but one: 1,200 imports
        // read more than 2^24 records.
        NeededVersionsImports{"AlternatingLastVersions", 1200,
                              [](uint32_t i) -> Elf64_Half {
                                return static_cast<Elf64_Half>(kNeededVersions +
                                                               i % 2);
                              },
                              Verdict::kUnsafe}),
    [](const ::testing::TestParamInfo<NeededVersionsImports>& param) {
      return std::string(param.param.what);
    });

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
