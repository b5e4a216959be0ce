// ReadFunctionSymbols over variants of one object made as distributions make
// them, over the C library with its detached debug file, over the test
// program, and over hostile copies; libelf is the oracle.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "debugging/internal/symbol_files/crc32.h"
#include "debugging/internal/symbol_files/elf_file.h"
#include "debugging/internal/symbol_files/file_bytes.h"
#include "debugging/internal/symbol_files/function_symbols.h"
#include "testing/loaded_build.h"
#include "testing/symbol_table_oracle.h"

namespace zarnet {
namespace debugging_internal {
namespace symbol_files {
namespace {

using elf_testing::FindLoadedBuild;
using elf_testing::FunctionRecord;
using elf_testing::LoadedBuildCopy;
using elf_testing::ReadFunctionRecords;

const std::string kVariants = ZARNET_SF_VARIANTS;

struct Collected {
  std::vector<FunctionRecord> records;
  int calls_before_stop = -1;  // Below 0: never stop.
};

bool Collect(const FunctionSymbol& symbol, void* context) {
  auto* collected = static_cast<Collected*>(context);
  EXPECT_EQ(std::strlen(symbol.name), symbol.name_size);
  collected->records.push_back({symbol.name, symbol.address, symbol.size,
                                symbol.binding, symbol.type, symbol.order});
  return collected->calls_before_stop < 0 ||
         static_cast<int>(collected->records.size()) <
             collected->calls_before_stop;
}

SymbolSource Read(const LoadedBuild& build, const SourceOptions& options,
                  Collected* collected) {
  return ReadFunctionSymbols(build, options, Collect, collected);
}

// The object at `path`, loaded for good: its build-id and segments are in
// memory as the loader mapped them.
LoadedBuildCopy Load(const std::string& path) {
  LoadedBuildCopy copy;
  EXPECT_NE(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr) << dlerror();
  EXPECT_TRUE(FindLoadedBuild(path, &copy)) << path;
  return copy;
}

// The options name the root by pointer: the roots stay for the process.
SourceOptions WithRoot(const std::string& root) {
  static std::set<std::string>* roots = new std::set<std::string>;
  SourceOptions options;
  options.debug_root = roots->insert(root).first->c_str();
  return options;
}

std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const std::string& path, const std::vector<unsigned char>& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()),
            static_cast<std::streamsize>(b.size()));
}

const FunctionRecord* Named(const std::vector<FunctionRecord>& records,
                            const std::string& name) {
  for (const FunctionRecord& record : records) {
    if (record.name == name) return &record;
  }
  return nullptr;
}

TEST(Crc32Test, MatchesTheCheckValueOfItsDefinition) {
  const char kCheck[] = "123456789";
  EXPECT_EQ(Crc32Update(0, reinterpret_cast<const unsigned char*>(kCheck), 9),
            0xCBF43926u);
  // Running over pieces gives the CRC of the whole.
  const auto* bytes = reinterpret_cast<const unsigned char*>(kCheck);
  EXPECT_EQ(Crc32Update(Crc32Update(0, bytes, 4), bytes + 4, 5), 0xCBF43926u);
  EXPECT_EQ(Crc32Update(0, bytes, 0), 0u);
}

// A note section aligned to 8, as the linkers make the one of
// NT_GNU_PROPERTY_TYPE_0, whose first descriptor is no multiple of 8: each
// descriptor and note starts at 8 from the note's start, the build-id's
// descriptor at 40.
TEST(ElfFileTest, FindsTheBuildIdInANoteSectionAlignedTo8) {
  struct Note {
    Elf64_Nhdr header;
    char name[4];
  };
  struct File {
    Elf64_Ehdr ehdr;
    Note property;
    unsigned char property_desc[8];
    Note build_id;
    unsigned char build_id_desc[20];
    Elf64_Shdr shdrs[2];
  } file;
  std::memset(&file, 0, sizeof(file));
  std::memcpy(file.ehdr.e_ident, ELFMAG, SELFMAG);
  file.ehdr.e_ident[EI_CLASS] = ELFCLASS64;
  file.ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
  file.ehdr.e_shoff = offsetof(File, shdrs);
  file.ehdr.e_shentsize = sizeof(Elf64_Shdr);
  file.ehdr.e_shnum = 2;
  file.property = {{4, 4, NT_GNU_PROPERTY_TYPE_0}, "GNU"};
  file.build_id = {{4, 20, NT_GNU_BUILD_ID}, "GNU"};
  for (unsigned char i = 0; i < 20; ++i) file.build_id_desc[i] = 0xb0 + i;
  Elf64_Shdr& notes = file.shdrs[1];
  notes.sh_type = SHT_NOTE;
  notes.sh_offset = offsetof(File, property);
  notes.sh_size = offsetof(File, build_id_desc) + 20 - notes.sh_offset;
  notes.sh_addralign = 8;
  static_assert(offsetof(File, build_id) - offsetof(File, property) == 24,
                "the notes as laid out at 8");

  FileBytes bytes;
  bytes.Hold(reinterpret_cast<const unsigned char*>(&file), sizeof(file));
  ByteBudget budget(1 << 16);
  ElfFile elf;
  ASSERT_TRUE(elf.Open(&bytes, &budget));
  EXPECT_TRUE(elf.HasBuildId(file.build_id_desc, 20, &budget));
  unsigned char other[20];
  std::memcpy(other, file.build_id_desc, sizeof(other));
  other[19] ^= 1;
  EXPECT_FALSE(elf.HasBuildId(other, 20, &budget));
}

// The unstripped object's own .symtab, exactly as libelf lists it, with
// every kind of function the fixture defines.
TEST(ReadFunctionSymbolsTest, OwnSymbolTableGivesEveryDefinedFunction) {
  const std::vector<FunctionRecord> expected =
      ReadFunctionRecords(ZARNET_SF_OBJECT);
  const LoadedBuildCopy loaded = Load(ZARNET_SF_OBJECT);
  ASSERT_FALSE(loaded.build_id.empty());
  Collected got;
  EXPECT_EQ(Read(loaded.Get(), WithRoot(kVariants + "/none"), &got),
            SymbolSource::kSymbolTable);
  EXPECT_EQ(got.records, expected);

  struct Kind {
    const char* name;
    int binding;
    int type;
  };
  const Kind kinds[] = {
      {"_ZL14StaticFunctioni", STB_LOCAL, STT_FUNC},
      {"_ZN12_GLOBAL__N_117AnonymousFunctionEi", STB_LOCAL, STT_FUNC},
      {"zarnet_sf_hidden", STB_LOCAL, STT_FUNC},  // The linker localises it.
      {"zarnet_sf_global", STB_GLOBAL, STT_FUNC},
      {"zarnet_sf_global_alias", STB_GLOBAL, STT_FUNC},
      {"zarnet_sf_weak_alias", STB_WEAK, STT_FUNC},
      {"zarnet_sf_local_alias", STB_LOCAL, STT_FUNC},
      {"zarnet_sf_sizeless", STB_GLOBAL, STT_FUNC},
      {"zarnet_sf_ifunc", STB_GLOBAL, STT_GNU_IFUNC},
  };
  for (const Kind& kind : kinds) {
    const FunctionRecord* record = Named(got.records, kind.name);
    ASSERT_NE(record, nullptr) << kind.name;
    EXPECT_EQ(record->binding, kind.binding) << kind.name;
    EXPECT_EQ(record->type, kind.type) << kind.name;
  }
  EXPECT_EQ(Named(got.records, "zarnet_sf_sizeless")->size, 0u);
  EXPECT_EQ(Named(got.records, "zarnet_sf_global_alias")->address,
            Named(got.records, "zarnet_sf_global")->address);
  // Link-time values: the loaded function is at load bias + st_value.
  void* handle = dlopen(ZARNET_SF_OBJECT, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  const void* global = dlsym(handle, "zarnet_sf_global");
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(Named(got.records, "zarnet_sf_global")->address,
            reinterpret_cast<uintptr_t>(global) - loaded.load_bias);
}

// The file at the loader's path replaced by another build since: its
// build-id note differs from the mapped one, so its .symtab is not used.
TEST(ReadFunctionSymbolsTest, AnotherBuildAtTheLoadedPathIsRefused) {
  LoadedBuildCopy loaded = Load(ZARNET_SF_OBJECT);
  loaded.path = ZARNET_SF_OTHER_OBJECT;
  Collected got;
  EXPECT_EQ(Read(loaded.Get(), WithRoot(kVariants + "/none"), &got),
            SymbolSource::kNone);
  EXPECT_TRUE(got.records.empty());
}

// An unstripped object whose debug file is there too: the debug file holds
// every record of the own .symtab, and is the one used.
TEST(ReadFunctionSymbolsTest, DebugFileBeforeAnEqualOwnSymbolTable) {
  const LoadedBuildCopy loaded = Load(ZARNET_SF_OBJECT);
  Collected got;
  EXPECT_EQ(Read(loaded.Get(), WithRoot(kVariants + "/build-id-root"), &got),
            SymbolSource::kDebugFile);
  EXPECT_EQ(got.records, ReadFunctionRecords(ZARNET_SF_OBJECT));
}

struct VariantCase {
  const char* name;        // OUT/<name>/libsf.so
  const char* debug_root;  // Under OUT.
  SymbolSource expected;
};

std::ostream& operator<<(std::ostream& os, const VariantCase& c) {
  return os << c.name;
}

class VariantTest : public ::testing::TestWithParam<VariantCase> {};

// Each variant, loaded: its source, and the symbols libelf lists in the
// unstripped build (for MiniDebugInfo, in the image before compression).
TEST_P(VariantTest, ReadsTheSourceOfTheSameBuild) {
  const VariantCase& c = GetParam();
  if (c.expected == SymbolSource::kMiniDebugInfo && !MiniDebugInfoSupported()) {
    GTEST_SKIP() << "built without liblzma (ZARNET_MINIDEBUGINFO=OFF)";
  }
  const LoadedBuildCopy loaded = Load(kVariants + "/" + c.name + "/libsf.so");
  const std::string root = kVariants + "/" + c.debug_root;
  Collected got;
  EXPECT_EQ(Read(loaded.Get(), WithRoot(root), &got), c.expected);
  switch (c.expected) {
    case SymbolSource::kNone:
      EXPECT_TRUE(got.records.empty());
      break;
    case SymbolSource::kMiniDebugInfo: {
      const auto expected = ReadFunctionRecords(kVariants + "/mini.symbols");
      EXPECT_EQ(got.records, expected);
      // Fedora keeps only what .dynsym lacks: the local functions.
      EXPECT_NE(Named(got.records, "_ZL14StaticFunctioni"), nullptr);
      EXPECT_EQ(Named(got.records, "zarnet_sf_global"), nullptr);
      break;
    }
    default:
      EXPECT_EQ(got.records, ReadFunctionRecords(ZARNET_SF_OBJECT));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, VariantTest,
    ::testing::Values(
        VariantCase{"build-id", "build-id-root", SymbolSource::kDebugFile},
        VariantCase{"beside", "none", SymbolSource::kDebugFile},
        VariantCase{"dot-debug", "none", SymbolSource::kDebugFile},
        VariantCase{"under-root", "under-root-root", SymbolSource::kDebugFile},
        VariantCase{"mini", "none", SymbolSource::kMiniDebugInfo},
        VariantCase{"bad-crc", "none", SymbolSource::kNone},
        VariantCase{"other-build", "other-build-root", SymbolSource::kNone},
        VariantCase{"stripped", "build-id-root", SymbolSource::kDebugFile},
        VariantCase{"stripped", "none", SymbolSource::kNone}),
    [](const ::testing::TestParamInfo<VariantCase>& param) {
      std::string name =
          std::string(param.param.name) + "_in_" + param.param.debug_root;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// The sink's refusal ends the read: nothing more is passed, and the source
// is not used.
TEST(ReadFunctionSymbolsTest, SinkStopsTheRead) {
  const LoadedBuildCopy loaded = Load(ZARNET_SF_OBJECT);
  Collected got;
  got.calls_before_stop = 2;
  EXPECT_EQ(Read(loaded.Get(), WithRoot(kVariants + "/none"), &got),
            SymbolSource::kNone);
  EXPECT_EQ(got.records.size(), 2u);
}

// Without a build-id the first page of each segment that the loader maps
// unchanged must be what the file holds.
TEST(ReadFunctionSymbolsTest, WithoutBuildIdTheMappedBytesDecide) {
  const LoadedBuildCopy loaded = Load(ZARNET_SF_NOID_OBJECT);
  ASSERT_TRUE(loaded.build_id.empty());
  const SourceOptions options = WithRoot(kVariants + "/none");
  Collected same;
  EXPECT_EQ(Read(loaded.Get(), options, &same), SymbolSource::kSymbolTable);
  EXPECT_EQ(same.records, ReadFunctionRecords(ZARNET_SF_NOID_OBJECT));

  // Another build at the path the loader named.
  LoadedBuildCopy other = loaded;
  other.path = ZARNET_SF_NOID_OTHER_OBJECT;
  Collected refused;
  EXPECT_EQ(Read(other.Get(), options, &refused), SymbolSource::kNone);
  EXPECT_TRUE(refused.records.empty());

  // The object gone: its pages unmapped. Read through copies, no fault.
  const long page = sysconf(_SC_PAGESIZE);
  void* gone = mmap(nullptr, static_cast<size_t>(page), PROT_READ,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(gone, MAP_FAILED);
  ASSERT_EQ(munmap(gone, static_cast<size_t>(page)), 0);
  LoadedBuildCopy unmapped = loaded;
  for (LoadedSegment& segment : unmapped.segments) {
    segment.address = reinterpret_cast<uintptr_t>(gone);
  }
  Collected none;
  EXPECT_EQ(Read(unmapped.Get(), options, &none), SymbolSource::kNone);

  // No segments at all: nothing shows the file is the loaded build.
  LoadedBuildCopy bare = loaded;
  bare.segments.clear();
  EXPECT_EQ(Read(bare.Get(), options, &none), SymbolSource::kNone);
  EXPECT_TRUE(none.records.empty());
}

__attribute__((noinline)) int ProgramLocalFunction(int x) { return x * 5 + 1; }

// The program: a PIE linked without -rdynamic exports none of its own
// functions, so its names come from its .symtab.
TEST(ReadFunctionSymbolsTest, ProgramWithoutDynamicExports) {
  LoadedBuildCopy loaded;
  ASSERT_TRUE(FindLoadedBuild("", &loaded));
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  ASSERT_GT(length, 0);
  loaded.path.assign(path, static_cast<size_t>(length));
  ASSERT_NE(loaded.load_bias, 0u) << "the test program is not a PIE";
  Dl_info info;
  ASSERT_EQ(
      dladdr(reinterpret_cast<void*>(&ProgramLocalFunction), &info) != 0 &&
          info.dli_sname != nullptr,
      false)
      << "the program exports its functions (-rdynamic)";

  Collected got;
  EXPECT_EQ(Read(loaded.Get(), WithRoot(kVariants + "/none"), &got),
            SymbolSource::kSymbolTable);
  EXPECT_EQ(got.records, ReadFunctionRecords(loaded.path));
  const FunctionRecord* record = nullptr;
  for (const FunctionRecord& r : got.records) {
    if (r.name.find("ProgramLocalFunction") != std::string::npos) record = &r;
  }
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(
      record->address,
      reinterpret_cast<uintptr_t>(&ProgramLocalFunction) - loaded.load_bias);
  EXPECT_EQ(ProgramLocalFunction(1), 6);
}

// The C library's local functions come from its detached debug file
// (Debian's libc6-dbg), at its build-id path.
TEST(ReadFunctionSymbolsTest, CLibraryFromItsDebugFile) {
  Dl_info info;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&getpid), &info), 0);
  LoadedBuildCopy loaded;
  ASSERT_TRUE(FindLoadedBuild(info.dli_fname, &loaded));
  ASSERT_GE(loaded.build_id.size(), 2u);
  char hex[3];
  std::snprintf(hex, sizeof(hex), "%02x", loaded.build_id[0]);
  std::string debug_file = std::string("/usr/lib/debug/.build-id/") + hex + "/";
  for (size_t i = 1; i < loaded.build_id.size(); ++i) {
    std::snprintf(hex, sizeof(hex), "%02x", loaded.build_id[i]);
    debug_file += hex;
  }
  debug_file += ".debug";
  if (access(debug_file.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "no debug file for the C library (libc6-dbg): "
                 << debug_file;
  }
  Collected got;
  EXPECT_EQ(Read(loaded.Get(), SourceOptions(), &got),
            SymbolSource::kDebugFile);
  const std::vector<FunctionRecord> expected = ReadFunctionRecords(debug_file);
  EXPECT_EQ(got.records, expected);
  size_t local = 0;
  for (const FunctionRecord& record : got.records) {
    local += record.binding == STB_LOCAL;
  }
  EXPECT_GT(local, 1000u) << "the debug file's local functions";
}

// --- Hostile copies of the unstripped object, read as the loaded build
// (its build-id stays intact): refused or read in part, never a fault.

struct Layout {
  Elf64_Ehdr ehdr;
  size_t symtab_header;  // Offset of the .symtab's section header.
  Elf64_Shdr symtab;
  size_t strtab_header;
  Elf64_Shdr strtab;
};

Layout Find(const std::vector<unsigned char>& bytes) {
  Layout layout{};
  std::memcpy(&layout.ehdr, bytes.data(), sizeof(layout.ehdr));
  for (size_t i = 0; i < layout.ehdr.e_shnum; ++i) {
    Elf64_Shdr shdr;
    const size_t at = layout.ehdr.e_shoff + i * sizeof(shdr);
    std::memcpy(&shdr, bytes.data() + at, sizeof(shdr));
    if (shdr.sh_type == SHT_SYMTAB) {
      layout.symtab_header = at;
      layout.symtab = shdr;
    }
  }
  layout.strtab_header =
      layout.ehdr.e_shoff + layout.symtab.sh_link * sizeof(Elf64_Shdr);
  std::memcpy(&layout.strtab, bytes.data() + layout.strtab_header,
              sizeof(Elf64_Shdr));
  return layout;
}

template <typename T>
void Put(std::vector<unsigned char>* bytes, size_t at, T value) {
  std::memcpy(bytes->data() + at, &value, sizeof(value));
}

struct HostileCase {
  const char* name;
  void (*mutate)(std::vector<unsigned char>*, const Layout&);
  SymbolSource expected;
};

std::ostream& operator<<(std::ostream& os, const HostileCase& c) {
  return os << c.name;
}

#define ZARNET_FIELD(header, type, field) \
  (layout.header + offsetof(type, field))

const HostileCase kHostileCases[] = {
    {"symtab_entsize_wrong",
     [](std::vector<unsigned char>* b, const Layout& layout) {
       Put<uint64_t>(b, ZARNET_FIELD(symtab_header, Elf64_Shdr, sh_entsize),
                     16);
     },
     SymbolSource::kNone},
    {"symtab_size_not_whole_records",
     [](std::vector<unsigned char>* b, const Layout& layout) {
       Put<uint64_t>(b, ZARNET_FIELD(symtab_header, Elf64_Shdr, sh_size),
                     layout.symtab.sh_size - 5);
     },
     SymbolSource::kNone},
    {"symtab_link_out_of_range",
     [](std::vector<unsigned char>* b, const Layout& layout) {
       Put<uint32_t>(b, ZARNET_FIELD(symtab_header, Elf64_Shdr, sh_link),
                     0xfffffff0u);
     },
     SymbolSource::kNone},
    {"symtab_link_to_a_non_string_table",
     [](std::vector<unsigned char>* b, const Layout& layout) {
       Put<uint32_t>(b, ZARNET_FIELD(symtab_header, Elf64_Shdr, sh_link), 1);
     },
     SymbolSource::kNone},
    {"symtab_offset_past_the_end",
     [](std::vector<unsigned char>* b, const Layout& layout) {
       Put<uint64_t>(b, ZARNET_FIELD(symtab_header, Elf64_Shdr, sh_offset),
                     b->size() + 8);
     },
     SymbolSource::kNone},
    {"symtab_size_huge",
     [](std::vector<unsigned char>* b, const Layout& layout) {
       Put<uint64_t>(b, ZARNET_FIELD(symtab_header, Elf64_Shdr, sh_size),
                     uint64_t{24} << 56);
     },
     SymbolSource::kNone},
    {"symtab_misaligned",
     [](std::vector<unsigned char>* b, const Layout& layout) {
       Put<uint64_t>(b, ZARNET_FIELD(symtab_header, Elf64_Shdr, sh_offset),
                     layout.symtab.sh_offset + 4);
     },
     SymbolSource::kNone},
    {"strtab_past_the_end",
     [](std::vector<unsigned char>* b, const Layout& layout) {
       Put<uint64_t>(b, ZARNET_FIELD(strtab_header, Elf64_Shdr, sh_size),
                     b->size());
     },
     SymbolSource::kNone},
    {"section_header_size_wrong",
     [](std::vector<unsigned char>* b, const Layout& layout) {
       Put<uint16_t>(b,
                     ZARNET_FIELD(symtab_header - layout.symtab_header,
                                  Elf64_Ehdr, e_shentsize),
                     32);
     },
     SymbolSource::kNone},
    {"section_count_huge",
     [](std::vector<unsigned char>* b, const Layout& layout) {
       Put<uint16_t>(b,
                     ZARNET_FIELD(symtab_header - layout.symtab_header,
                                  Elf64_Ehdr, e_shnum),
                     0xfeff);
     },
     SymbolSource::kNone},
    {"section_headers_past_the_end",
     [](std::vector<unsigned char>* b, const Layout& layout) {
       Put<uint64_t>(b,
                     ZARNET_FIELD(symtab_header - layout.symtab_header,
                                  Elf64_Ehdr, e_shoff),
                     b->size() - 8);
     },
     SymbolSource::kNone},
    {"truncated_before_the_section_headers",
     [](std::vector<unsigned char>* b, const Layout& layout) {
       b->resize(layout.ehdr.e_shoff + 100);
     },
     SymbolSource::kNone},
    {"not_elf",
     [](std::vector<unsigned char>* b, const Layout&) { (*b)[1] = 'X'; },
     SymbolSource::kNone},
};

class HostileTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileTest, RefusedWithoutFault) {
  const std::vector<unsigned char> original = ReadFile(ZARNET_SF_OBJECT);
  std::vector<unsigned char> bytes = original;
  GetParam().mutate(&bytes, Find(original));
  const std::string path = ::testing::TempDir() + "hostile_" +
                           std::to_string(getpid()) + GetParam().name;
  WriteFile(path, bytes);
  LoadedBuildCopy loaded = Load(ZARNET_SF_OBJECT);
  loaded.path = path;
  Collected got;
  EXPECT_EQ(Read(loaded.Get(), WithRoot(kVariants + "/none"), &got),
            GetParam().expected);
  EXPECT_TRUE(got.records.empty());
  unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileTest, ::testing::ValuesIn(kHostileCases),
    [](const ::testing::TestParamInfo<HostileCase>& param) {
      return std::string(param.param.name);
    });

// A string table cut short in the middle of a name: that symbol and those
// after the cut are skipped, the others are read.
TEST(ReadFunctionSymbolsTest, NamesWithoutTheirNulAreSkipped) {
  const std::vector<unsigned char> original = ReadFile(ZARNET_SF_OBJECT);
  const Layout layout = Find(original);
  const std::vector<FunctionRecord> all = ReadFunctionRecords(ZARNET_SF_OBJECT);
  // The function name that starts last in the table, cut after its first
  // byte.
  uint64_t last_start = 0;
  for (const FunctionRecord& record : all) {
    Elf64_Sym sym;
    std::memcpy(
        &sym,
        original.data() + layout.symtab.sh_offset + record.order * sizeof(sym),
        sizeof(sym));
    last_start = std::max<uint64_t>(last_start, sym.st_name);
  }
  std::vector<unsigned char> bytes = original;
  const uint64_t cut = last_start + 1;
  Put<uint64_t>(&bytes, layout.strtab_header + offsetof(Elf64_Shdr, sh_size),
                cut);
  const std::string path =
      ::testing::TempDir() + "cut_strtab_" + std::to_string(getpid());
  WriteFile(path, bytes);
  LoadedBuildCopy loaded = Load(ZARNET_SF_OBJECT);
  loaded.path = path;
  Collected got;
  EXPECT_EQ(Read(loaded.Get(), WithRoot(kVariants + "/none"), &got),
            SymbolSource::kSymbolTable);
  unlink(path.c_str());

  // What was passed is what the original table holds, names whole.
  std::set<std::string> kept;
  for (const FunctionRecord& record : got.records) {
    EXPECT_NE(std::find(all.begin(), all.end(), record), all.end()) << record;
    kept.insert(record.name);
  }
  size_t expected_kept = 0;
  for (const FunctionRecord& record : all) {
    // Its name as the original table holds it, and where it starts.
    const char* strtab = reinterpret_cast<const char*>(original.data() +
                                                       layout.strtab.sh_offset);
    Elf64_Sym sym;
    std::memcpy(
        &sym,
        original.data() + layout.symtab.sh_offset + record.order * sizeof(sym),
        sizeof(sym));
    const bool terminated =
        sym.st_name + std::strlen(strtab + sym.st_name) < cut;
    EXPECT_EQ(kept.count(record.name) != 0, terminated) << record;
    expected_kept += terminated;
  }
  EXPECT_GT(expected_kept, 0u);
  EXPECT_LT(expected_kept, all.size());
}

// --- MiniDebugInfo that cannot be trusted: garbage, and more than the
// budget.

// The mini variant with its .gnu_debugdata overwritten by `fill`.
std::string MiniWith(const char* name, unsigned char fill, size_t keep) {
  std::vector<unsigned char> bytes = ReadFile(kVariants + "/mini/libsf.so");
  Elf64_Ehdr ehdr;
  std::memcpy(&ehdr, bytes.data(), sizeof(ehdr));
  Elf64_Shdr names;
  std::memcpy(&names,
              bytes.data() + ehdr.e_shoff + ehdr.e_shstrndx * sizeof(names),
              sizeof(names));
  for (size_t i = 0; i < ehdr.e_shnum; ++i) {
    Elf64_Shdr shdr;
    std::memcpy(&shdr, bytes.data() + ehdr.e_shoff + i * sizeof(shdr),
                sizeof(shdr));
    const char* section_name = reinterpret_cast<const char*>(
        bytes.data() + names.sh_offset + shdr.sh_name);
    if (std::strcmp(section_name, ".gnu_debugdata") == 0) {
      std::fill(
          bytes.begin() + static_cast<long>(shdr.sh_offset + keep),
          bytes.begin() + static_cast<long>(shdr.sh_offset + shdr.sh_size),
          fill);
    }
  }
  const std::string path =
      ::testing::TempDir() + name + std::to_string(getpid());
  WriteFile(path, bytes);
  return path;
}

TEST(ReadFunctionSymbolsTest, MiniDebugInfoThatCannotBeTrustedIsRefused) {
  if (!MiniDebugInfoSupported()) GTEST_SKIP() << "built without liblzma";
  const LoadedBuildCopy mini = Load(kVariants + "/mini/libsf.so");
  const SourceOptions options = WithRoot(kVariants + "/none");

  // The image needs more than the budget (its decompressed size alone).
  const size_t image_size = ReadFile(kVariants + "/mini.symbols").size();
  SourceOptions small = options;
  small.max_bytes = image_size / 2;
  Collected over_budget;
  EXPECT_EQ(Read(mini.Get(), small, &over_budget), SymbolSource::kNone);
  EXPECT_TRUE(over_budget.records.empty());

  SourceOptions off = options;
  off.minidebuginfo = false;
  Collected switched_off;
  EXPECT_EQ(Read(mini.Get(), off, &switched_off), SymbolSource::kNone);

  // Past the stream header, garbage; and all of it garbage.
  for (size_t keep : {size_t{12}, size_t{0}}) {
    LoadedBuildCopy garbage = mini;
    garbage.path = MiniWith("garbage_xz_", 0x5a, keep);
    Collected got;
    EXPECT_EQ(Read(garbage.Get(), options, &got), SymbolSource::kNone) << keep;
    EXPECT_TRUE(got.records.empty());
    unlink(garbage.path.c_str());
  }
}

}  // namespace
}  // namespace symbol_files
}  // namespace debugging_internal
}  // namespace zarnet
