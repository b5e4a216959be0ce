// DynamicSymbols over every object loaded in the test process, against
// independent oracles: libelf reading the same file (the symbols, their
// versions and hidden bits, the count), dlvsym and dlsym (lookups by name),
// dladdr (lookups by address). Two objects built for the test are loaded
// too: one with a GNU hash table only and versions, one with a SysV hash
// table only and no version script.
#include "debugging/internal/dynamic_symbols.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "debugging/internal/elf/elf_gnu_hash.h"
#include "debugging/internal/elf/elf_image_tables.h"
#include "testing/elf_image_builder.h"
#include "testing/libelf_oracle.h"
#include "testing/vdso_test_util.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using elf_testing::FindSection;
using elf_testing::ReadNeededVersionNames;
using elf_testing::ReadVersionNames;

// One loaded object as dl_iterate_phdr reports it.
struct LoadedObject {
  std::string name;  // dlpi_name; "" for the program.
  uintptr_t bias;
  const Elf64_Phdr* phdr;
  int phnum;

  // [start, end) of each PT_LOAD segment, in run-time addresses.
  std::vector<std::pair<uintptr_t, uintptr_t>> Segments() const {
    std::vector<std::pair<uintptr_t, uintptr_t>> segments;
    for (int i = 0; i < phnum; ++i) {
      if (phdr[i].p_type != PT_LOAD) continue;
      segments.emplace_back(bias + phdr[i].p_vaddr,
                            bias + phdr[i].p_vaddr + phdr[i].p_memsz);
    }
    return segments;
  }
  bool Contains(uintptr_t address) const {
    for (const auto& segment : Segments()) {
      if (segment.first <= address && address < segment.second) return true;
    }
    return false;
  }
  // Where dladdr says the object starts: the page of its first segment.
  uintptr_t MapStart() const {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return Segments().front().first & ~(page - 1);
  }
  bool IsVdso() const {
    return !Segments().empty() && MapStart() == getauxval(AT_SYSINFO_EHDR);
  }
};

std::vector<LoadedObject> LoadedObjects() {
  std::vector<LoadedObject> objects;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        static_cast<std::vector<LoadedObject>*>(data)->push_back(
            {info->dlpi_name, info->dlpi_addr, info->dlpi_phdr,
             info->dlpi_phnum});
        return 0;
      },
      &objects);
  return objects;
}

// The objects built for these tests, loaded once for the whole binary and
// never unloaded, so that every test sees them.
void LoadTestObjects() {
  static const bool loaded = [] {
    return dlopen(ZARNET_GNU_HASH_OBJECT, RTLD_NOW) != nullptr &&
           dlopen(ZARNET_UNVERSIONED_OBJECT, RTLD_NOW) != nullptr &&
           dlopen(ZARNET_NO_EXPORTS_OBJECT, RTLD_NOW) != nullptr;
  }();
  ASSERT_TRUE(loaded) << dlerror();
}

std::string Describe(const LoadedObject& object) {
  return object.name.empty() ? std::string("the program") : object.name;
}

// An ELF file, or the vDSO's bytes, opened for libelf.
class ElfReader {
 public:
  explicit ElfReader(const LoadedObject& object) {
    elf_version(EV_CURRENT);
    if (object.IsVdso()) {
      testing_support::Mapping mapping;
      if (!testing_support::FindVdsoMapping(&mapping)) return;
      bytes_.resize(mapping.size());
      std::memcpy(bytes_.data(), reinterpret_cast<const void*>(mapping.start),
                  bytes_.size());
      elf_ = elf_memory(bytes_.data(), bytes_.size());
      return;
    }
    const std::string path =
        object.name.empty() ? std::string("/proc/self/exe") : object.name;
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
  }
  ~ElfReader() {
    if (elf_ != nullptr) elf_end(elf_);
    if (fd_ >= 0) close(fd_);
  }
  ElfReader(const ElfReader&) = delete;
  ElfReader& operator=(const ElfReader&) = delete;

  Elf* elf() const { return elf_; }

 private:
  int fd_ = -1;
  std::vector<char> bytes_;
  Elf* elf_ = nullptr;
};

// Version index -> name, as readelf names it: the definitions', then the
// needed versions'.
std::map<int, std::string> ReadAllVersionNames(Elf* elf) {
  std::map<int, std::string> names = ReadVersionNames(elf);
  for (const auto& needed : ReadNeededVersionNames(elf)) {
    names[needed.first] = needed.second;
  }
  return names;
}

// One dynamic symbol as libelf reads it, or as the view gives it.
struct SymbolFacts {
  std::string name;
  uint64_t value;
  int type;
  int binding;
  std::string version;
  bool hidden;

  bool operator==(const SymbolFacts& other) const {
    return name == other.name && value == other.value && type == other.type &&
           binding == other.binding && version == other.version &&
           hidden == other.hidden;
  }
};

std::ostream& operator<<(std::ostream& os, const SymbolFacts& s) {
  return os << s.name << (s.hidden ? "@" : "@@") << s.version << " value 0x"
            << std::hex << s.value << std::dec << " type " << s.type << " bind "
            << s.binding;
}

std::vector<SymbolFacts> ReadWithLibelf(Elf* elf) {
  std::vector<SymbolFacts> symbols;
  GElf_Shdr dynsym_shdr;
  GElf_Shdr versym_shdr;
  Elf_Scn* dynsym = FindSection(elf, SHT_DYNSYM, &dynsym_shdr);
  if (dynsym == nullptr) return symbols;
  Elf_Scn* versym = FindSection(elf, SHT_GNU_versym, &versym_shdr);
  Elf_Data* sym_data = elf_getdata(dynsym, nullptr);
  Elf_Data* ver_data = versym ? elf_getdata(versym, nullptr) : nullptr;
  const std::map<int, std::string> versions = ReadAllVersionNames(elf);
  const size_t count = dynsym_shdr.sh_size / dynsym_shdr.sh_entsize;
  for (size_t i = 0; i < count; ++i) {
    GElf_Sym sym;
    GElf_Versym entry = 0;
    gelf_getsym(sym_data, static_cast<int>(i), &sym);
    if (ver_data != nullptr) {
      gelf_getversym(ver_data, static_cast<int>(i), &entry);
    }
    const int index = entry & 0x7fff;
    const auto found = versions.find(index);
    const std::string version =
        index >= 2 && found != versions.end() ? found->second : "";
    symbols.push_back({elf_strptr(elf, dynsym_shdr.sh_link, sym.st_name),
                       sym.st_value, GELF_ST_TYPE(sym.st_info),
                       GELF_ST_BIND(sym.st_info), version,
                       (entry & 0x8000) != 0});
  }
  return symbols;
}

bool KeepsValue(const Elf64_Sym& sym) {
  return sym.st_shndx == SHN_UNDEF || sym.st_shndx >= SHN_LORESERVE ||
         ELF64_ST_TYPE(sym.st_info) == STT_TLS;
}

// The view's walk, each address checked against the relocation rule.
std::vector<SymbolFacts> Walk(const DynamicSymbols& view, uintptr_t bias) {
  std::vector<SymbolFacts> symbols;
  for (const DynamicSymbol& symbol : view) {
    const Elf64_Sym& sym = *symbol.symbol;
    const uintptr_t expected =
        KeepsValue(sym) ? sym.st_value : bias + sym.st_value;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(symbol.address), expected)
        << symbol.name;
    symbols.push_back({symbol.name, sym.st_value, ELF64_ST_TYPE(sym.st_info),
                       ELF64_ST_BIND(sym.st_info), symbol.version,
                       symbol.hidden});
  }
  return symbols;
}

void ExpectSameSymbols(const std::vector<SymbolFacts>& walked,
                       const std::vector<SymbolFacts>& expected) {
  ASSERT_EQ(walked.size(), expected.size());
  for (size_t i = 0; i < walked.size(); ++i) {
    EXPECT_EQ(walked[i], expected[i]) << "symbol " << i;
  }
}

TEST(DynamicSymbolsTest, EveryLoadedObjectMatchesLibelf) {
  LoadTestObjects();
  int gnu_only = 0;
  int unversioned = 0;
  for (const LoadedObject& object : LoadedObjects()) {
    SCOPED_TRACE(Describe(object));
    const DynamicSymbols view(object.bias, object.phdr, object.phnum);
    ASSERT_TRUE(view.IsPresent());
    ElfReader reader(object);
    ASSERT_NE(reader.elf(), nullptr) << elf_errmsg(-1);
    std::vector<SymbolFacts> expected = ReadWithLibelf(reader.elf());
    if (object.name == ZARNET_NO_EXPORTS_OBJECT) {
      // No bucket holds a chain, so the count is symoffset, which the
      // linker leaves at 1 here although imports follow it: the walk holds
      // the null symbol alone.
      EXPECT_GT(expected.size(), 1u);
      expected.resize(1);
    }
    EXPECT_EQ(view.GetNumSymbols(), static_cast<int>(expected.size()));
    ExpectSameSymbols(Walk(view, object.bias), expected);
    GElf_Shdr shdr;
    if (FindSection(reader.elf(), SHT_HASH, &shdr) == nullptr) ++gnu_only;
    if (FindSection(reader.elf(), SHT_GNU_verdef, &shdr) == nullptr) {
      ++unversioned;
    }
  }
  // The program, the objects built here and most system libraries.
  EXPECT_GE(gnu_only, 2);
  EXPECT_GE(unversioned, 2);
}

TEST(DynamicSymbolsTest, HeaderAndBiasFormsAgree) {
  LoadTestObjects();
  for (const LoadedObject& object : LoadedObjects()) {
    if (object.name.empty()) continue;  // The program's header may not count.
    SCOPED_TRACE(Describe(object));
    const DynamicSymbols by_bias(object.bias, object.phdr, object.phnum);
    const DynamicSymbols by_header(
        reinterpret_cast<const void*>(object.MapStart()));
    ASSERT_TRUE(by_header.IsPresent());
    ASSERT_EQ(by_header.GetNumSymbols(), by_bias.GetNumSymbols());
    auto a = by_header.begin();
    auto b = by_bias.begin();
    for (; a != by_header.end(); ++a, ++b) {
      EXPECT_EQ(a->symbol, b->symbol);
      EXPECT_EQ(a->address, b->address);
      EXPECT_STREQ(a->version, b->version);
    }
  }
}

TEST(DynamicSymbolsTest, AbsentWithoutAnImage) {
  const DynamicSymbols null_base(nullptr);
  EXPECT_FALSE(null_base.IsPresent());
  EXPECT_EQ(null_base.GetNumSymbols(), 0);
  EXPECT_TRUE(null_base.begin() == null_base.end());
  DynamicSymbol out{};
  EXPECT_FALSE(null_base.LookupSymbol("x", nullptr, STT_FUNC, &out));
  EXPECT_FALSE(null_base.LookupSymbolByAddress(&out, &out));
  const DynamicSymbols no_headers(0, nullptr, 0);
  EXPECT_FALSE(no_headers.IsPresent());
  static const char not_elf[64] = "not an ELF header";
  EXPECT_FALSE(DynamicSymbols(not_elf).IsPresent());
}

const LoadedObject* FindObject(const std::vector<LoadedObject>& objects,
                               const char* needle) {
  for (const LoadedObject& object : objects) {
    if (object.name.find(needle) != std::string::npos) return &object;
  }
  return nullptr;
}

// One view used by several threads at once gives each the answers it gives
// one thread (the sanitizers watch for races: every member is const).
TEST(DynamicSymbolsTest, ConcurrentLookupsInOneView) {
  const std::vector<LoadedObject> objects = LoadedObjects();
  const LoadedObject* libc = FindObject(objects, "/libc.so");
  ASSERT_NE(libc, nullptr);
  const DynamicSymbols view(libc->bias, libc->phdr, libc->phnum);
  // Each symbol's lookups, by name at its version and by its address.
  struct Answers {
    const DynamicSymbol* symbol;
    const Elf64_Sym* by_name;
    const Elf64_Sym* by_address;
  };
  std::vector<DynamicSymbol> symbols(view.begin(), view.end());
  const auto lookups = [&view](const DynamicSymbol& symbol) {
    DynamicSymbol by_name{};
    DynamicSymbol by_address{};
    view.LookupSymbol(symbol.name, symbol.version,
                      ELF64_ST_TYPE(symbol.symbol->st_info), &by_name);
    view.LookupSymbolByAddress(symbol.address, &by_address);
    return Answers{&symbol, by_name.symbol, by_address.symbol};
  };
  std::vector<Answers> expected;
  for (const DynamicSymbol& symbol : symbols) {
    expected.push_back(lookups(symbol));
  }
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < expected.size(); i += 3) {
        const Answers answers = lookups(*expected[i].symbol);
        if (answers.by_name != expected[i].by_name ||
            answers.by_address != expected[i].by_address) {
          ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

// Every defined, non-local symbol of `object`, looked up at its own version
// through the hash table, against dlvsym; and each name with a default or
// no version against dlsym.
void ExpectLookupsMatchDl(const LoadedObject& object) {
  void* handle = dlopen(object.name.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr) << dlerror();
  const DynamicSymbols view(object.bias, object.phdr, object.phnum);
  ASSERT_TRUE(view.IsPresent());
  int versioned = 0;
  int defaults = 0;
  for (const DynamicSymbol& symbol : view) {
    const Elf64_Sym& sym = *symbol.symbol;
    const int type = ELF64_ST_TYPE(sym.st_info);
    if (sym.st_shndx == SHN_UNDEF || ELF64_ST_BIND(sym.st_info) == STB_LOCAL) {
      continue;
    }
    SCOPED_TRACE(std::string(symbol.name) + "@" + symbol.version);
    // What dlsym gives, but for an IFUNC (its resolver, not what the
    // resolver picks) and a thread-local symbol (its offset, not this
    // thread's copy).
    const auto expected = [&](void* from_dl) {
      if (type == STT_GNU_IFUNC) {
        EXPECT_NE(from_dl, nullptr);
        return reinterpret_cast<const void*>(object.bias + sym.st_value);
      }
      if (type == STT_TLS) {
        EXPECT_NE(from_dl, nullptr);
        return reinterpret_cast<const void*>(sym.st_value);
      }
      return static_cast<const void*>(from_dl);
    };
    DynamicSymbol found{};
    if (symbol.version[0] != '\0') {
      ++versioned;
      ASSERT_TRUE(view.LookupSymbol(symbol.name, symbol.version, type, &found));
      EXPECT_EQ(found.symbol, symbol.symbol);
      EXPECT_EQ(found.address,
                expected(dlvsym(handle, symbol.name, symbol.version)));
    }
    if (!symbol.hidden) {
      ++defaults;
      ASSERT_TRUE(view.LookupSymbol(symbol.name, nullptr, type, &found));
      EXPECT_STREQ(found.name, symbol.name);
      EXPECT_EQ(found.address, expected(dlsym(handle, symbol.name)));
    }
  }
  EXPECT_GT(versioned, 100);
  EXPECT_GT(defaults, 100);
  dlclose(handle);
}

TEST(DynamicSymbolsTest, LookupSymbolMatchesDlvsymInTheCLibrary) {
  const std::vector<LoadedObject> objects = LoadedObjects();
  const LoadedObject* libc = FindObject(objects, "/libc.so");
  ASSERT_NE(libc, nullptr);
  ExpectLookupsMatchDl(*libc);
}

TEST(DynamicSymbolsTest, LookupSymbolMatchesDlvsymInLibstdcxx) {
  const std::vector<LoadedObject> objects = LoadedObjects();
  const LoadedObject* libstdcxx = FindObject(objects, "/libstdc++.so");
  if (libstdcxx == nullptr) GTEST_SKIP() << "libstdc++ is not loaded";
  ExpectLookupsMatchDl(*libstdcxx);
}

// Addresses that dladdr's rule must tell apart, all inside the object's
// loaded segments: each symbol's start, middle, last byte and end (the
// end often a gap or the next symbol's start), the byte before its start,
// and the middle of every gap between one symbol's end and the next start.
std::vector<uintptr_t> SampleAddresses(const LoadedObject& object,
                                       const DynamicSymbols& view) {
  std::set<uintptr_t> samples;
  std::vector<std::pair<uintptr_t, uintptr_t>> extents;
  for (const DynamicSymbol& symbol : view) {
    const Elf64_Sym& sym = *symbol.symbol;
    if (KeepsValue(sym)) continue;
    const uintptr_t start = object.bias + sym.st_value;
    const uintptr_t end = start + sym.st_size;
    extents.emplace_back(start, end);
    for (uintptr_t address :
         {start, start + sym.st_size / 2, end - 1, end, start - 1}) {
      samples.insert(address);
    }
  }
  std::sort(extents.begin(), extents.end());
  for (size_t i = 1; i < extents.size(); ++i) {
    if (extents[i - 1].second < extents[i].first) {
      samples.insert((extents[i - 1].second + extents[i].first) / 2);
    }
  }
  for (const auto& segment : object.Segments()) {
    samples.insert(segment.first);
    samples.insert(segment.second - 1);
  }
  std::vector<uintptr_t> inside;
  for (uintptr_t address : samples) {
    if (object.Contains(address)) inside.push_back(address);
  }
  // Large objects are sampled evenly; each dladdr passes over every symbol.
  constexpr size_t kMaxSamples = 6000;
  if (inside.size() > kMaxSamples) {
    std::vector<uintptr_t> thinned;
    const size_t stride = inside.size() / kMaxSamples + 1;
    for (size_t i = 0; i < inside.size(); i += stride) {
      thinned.push_back(inside[i]);
    }
    inside.swap(thinned);
  }
  return inside;
}

TEST(DynamicSymbolsTest, LookupSymbolByAddressMatchesDladdr) {
  LoadTestObjects();
  for (const LoadedObject& object : LoadedObjects()) {
    SCOPED_TRACE(Describe(object));
    const DynamicSymbols view(object.bias, object.phdr, object.phnum);
    ASSERT_TRUE(view.IsPresent());
    int named = 0;
    int unnamed = 0;
    for (uintptr_t address : SampleAddresses(object, view)) {
      const void* pc = reinterpret_cast<const void*>(address);
      Dl_info info;
      void* extra = nullptr;
      ASSERT_NE(dladdr1(pc, &info, &extra, RTLD_DL_SYMENT), 0);
      const auto* entry = static_cast<const Elf64_Sym*>(extra);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(info.dli_fbase), object.MapStart());
      DynamicSymbol found{};
      const bool has_symbol = view.LookupSymbolByAddress(pc, &found);
      ASSERT_EQ(has_symbol, entry != nullptr)
          << std::hex << "0x" << address
          << " dladdr: " << (info.dli_sname ? info.dli_sname : "(none)");
      if (!has_symbol) {
        ++unnamed;
        continue;
      }
      ++named;
      EXPECT_EQ(found.symbol, entry) << std::hex << "0x" << address << " "
                                     << found.name << " / " << info.dli_sname;
      EXPECT_STREQ(found.name, info.dli_sname);
      EXPECT_EQ(found.address, info.dli_saddr);
    }
    // The object that exports nothing names no address.
    if (object.name != ZARNET_NO_EXPORTS_OBJECT) {
      EXPECT_GT(named, 0);
    }
    EXPECT_GT(unnamed, 0);
  }
}

// The built objects' own cases, by name: an alias and its target share a
// start, and the first in the table wins as in dladdr; a size-0 label
// names its own address only; the bytes of a local function belong to no
// symbol; an IFUNC is found by type at its resolver.
TEST(DynamicSymbolsTest, BuiltObjectsEdgeCases) {
  LoadTestObjects();
  const std::vector<LoadedObject> objects = LoadedObjects();
  for (const char* path : {ZARNET_GNU_HASH_OBJECT, ZARNET_UNVERSIONED_OBJECT}) {
    SCOPED_TRACE(path);
    const LoadedObject* object = FindObject(objects, path);
    ASSERT_NE(object, nullptr);
    const DynamicSymbols view(object->bias, object->phdr, object->phnum);
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    DynamicSymbol plain{};
    DynamicSymbol alias{};
    ASSERT_TRUE(
        view.LookupSymbol("zarnet_ds_plain", nullptr, STT_FUNC, &plain));
    ASSERT_TRUE(
        view.LookupSymbol("zarnet_ds_alias", nullptr, STT_FUNC, &alias));
    EXPECT_EQ(plain.address, alias.address);
    EXPECT_EQ(plain.address, dlsym(handle, "zarnet_ds_plain"));
    DynamicSymbol by_address{};
    ASSERT_TRUE(view.LookupSymbolByAddress(plain.address, &by_address));
    EXPECT_EQ(by_address.symbol, std::min(plain.symbol, alias.symbol));

    DynamicSymbol marker{};
    ASSERT_TRUE(
        view.LookupSymbol("zarnet_ds_marker", nullptr, STT_OBJECT, &marker));
    EXPECT_EQ(marker.symbol->st_size, 0u);
    ASSERT_TRUE(view.LookupSymbolByAddress(marker.address, &by_address));
    EXPECT_STREQ(by_address.name, "zarnet_ds_marker");
    EXPECT_FALSE(view.LookupSymbolByAddress(
        static_cast<const char*>(marker.address) + 1, nullptr));

    DynamicSymbol resolver{};
    DynamicSymbol ifunc{};
    ASSERT_TRUE(
        view.LookupSymbol("zarnet_ds_resolve", nullptr, STT_FUNC, &resolver));
    ASSERT_TRUE(
        view.LookupSymbol("zarnet_ds_ifunc", nullptr, STT_GNU_IFUNC, &ifunc));
    EXPECT_EQ(ifunc.address, resolver.address);
    EXPECT_FALSE(
        view.LookupSymbol("zarnet_ds_ifunc", nullptr, STT_FUNC, nullptr));

    DynamicSymbol tls{};
    ASSERT_TRUE(view.LookupSymbol("zarnet_ds_tls", nullptr, STT_TLS, &tls));
    EXPECT_EQ(tls.address, reinterpret_cast<const void*>(tls.symbol->st_value));
    EXPECT_FALSE(view.LookupSymbol("strlen", nullptr, STT_FUNC, nullptr))
        << "an import is not a definition";
    EXPECT_FALSE(
        view.LookupSymbol("zarnet_ds_absent", nullptr, STT_FUNC, nullptr));
    // dlvsym would give the unversioned object's definition for any
    // version; the view gives only an exact one.
    EXPECT_EQ(view.LookupSymbol("zarnet_ds_plain", "ZARNET_DS_1.0", STT_FUNC,
                                nullptr),
              std::strcmp(path, ZARNET_GNU_HASH_OBJECT) == 0);
    dlclose(handle);
  }
}

TEST(DynamicSymbolsTest, VersionsOfTheGnuHashObject) {
  LoadTestObjects();
  const std::vector<LoadedObject> objects = LoadedObjects();
  const LoadedObject* object = FindObject(objects, ZARNET_GNU_HASH_OBJECT);
  ASSERT_NE(object, nullptr);
  const DynamicSymbols view(object->bias, object->phdr, object->phnum);
  void* handle = dlopen(ZARNET_GNU_HASH_OBJECT, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  DynamicSymbol v1{};
  DynamicSymbol v2{};
  DynamicSymbol by_default{};
  ASSERT_TRUE(
      view.LookupSymbol("zarnet_ds_versioned", "ZARNET_DS_1.0", STT_FUNC, &v1));
  ASSERT_TRUE(
      view.LookupSymbol("zarnet_ds_versioned", "ZARNET_DS_2.0", STT_FUNC, &v2));
  ASSERT_TRUE(
      view.LookupSymbol("zarnet_ds_versioned", nullptr, STT_FUNC, &by_default));
  EXPECT_TRUE(v1.hidden);
  EXPECT_FALSE(v2.hidden);
  EXPECT_EQ(by_default.symbol, v2.symbol);
  EXPECT_EQ(v1.address, dlvsym(handle, "zarnet_ds_versioned", "ZARNET_DS_1.0"));
  EXPECT_EQ(v2.address, dlsym(handle, "zarnet_ds_versioned"));
  EXPECT_FALSE(view.LookupSymbol("zarnet_ds_versioned", "ZARNET_DS_3.0",
                                 STT_FUNC, nullptr));
  // Imports carry the C library's versions, from DT_VERNEED (which of
  // them depends on what the sanitizers intercept).
  bool import_seen = false;
  for (const DynamicSymbol& symbol : view) {
    if (symbol.symbol->st_shndx == SHN_UNDEF &&
        std::string(symbol.version).rfind("GLIBC_", 0) == 0) {
      import_seen = true;
    }
  }
  EXPECT_TRUE(import_seen);
  dlclose(handle);
}

// --- Hand-built tables.

using elf_testing::ElfGnuHashDesc;
using elf_testing::ElfImage;
using elf_testing::ElfImageBuilder;
using Verdict = ElfImageCheck::Verdict;

// The index of a symbol that a lookup gave, or -1.
long IndexOf(const DynamicSymbols& view, bool found,
             const DynamicSymbol& symbol) {
  return found ? static_cast<long>(symbol.symbol - view.begin()->symbol) : -1;
}

long FindByName(const DynamicSymbols& view, const char* name,
                const char* version) {
  DynamicSymbol symbol{};
  return IndexOf(view, view.LookupSymbol(name, version, STT_FUNC, &symbol),
                 symbol);
}

long FindByAddress(const DynamicSymbols& view, const void* address) {
  DynamicSymbol symbol{};
  return IndexOf(view, view.LookupSymbolByAddress(address, &symbol), symbol);
}

// One chain over every symbol from 1 on, from one bucket.
ElfGnuHashDesc OneChain(uint32_t num_symbols) {
  ElfGnuHashDesc gnu;
  gnu.buckets = {1};
  gnu.chain_ends = {num_symbols - 1};
  return gnu;
}

// Two definitions that are not hidden, beside a hidden one: with no version
// asked for, the first not hidden in chain order is the default, whatever
// the versions' order; an unversioned definition comes before them all.
TEST(DynamicSymbolsBuiltTest, DefaultIsTheFirstNotHiddenInChainOrder) {
  ElfImageBuilder builder;
  builder.AddVersionDefinition(1, {"libtest.so"});
  builder.AddVersionDefinition(2, {"TEST_1"});
  builder.AddVersionDefinition(3, {"TEST_2"});
  builder.AddSymbol({"dup", 0x100, 16, STT_FUNC, STB_GLOBAL, 0x8002});
  const int first =
      builder.AddSymbol({"dup", 0x110, 16, STT_FUNC, STB_GLOBAL, 3});
  builder.AddSymbol({"dup", 0x120, 16, STT_FUNC, STB_GLOBAL, 2});
  builder.AddSymbol({"both", 0x130, 16, STT_FUNC, STB_GLOBAL, 3});
  const int unversioned =
      builder.AddSymbol({"both", 0x140, 16, STT_FUNC, STB_GLOBAL, 1});
  builder.SetGnuHash(OneChain(6));
  const ElfImage image = builder.Build();
  const DynamicSymbols view(image.base());
  ASSERT_TRUE(view.IsPresent());
  EXPECT_EQ(FindByName(view, "dup", nullptr), first);
  EXPECT_EQ(FindByName(view, "dup", "TEST_1"), 1);
  EXPECT_EQ(FindByName(view, "both", nullptr), unversioned);
}

// A version string, "" included, names only a definition of that version:
// never one of index 0 or 1, which name none.
TEST(DynamicSymbolsBuiltTest, AVersionStringNeverFindsAnUnversionedSymbol) {
  ElfImageBuilder builder;
  builder.AddVersionDefinition(1, {"libtest.so"});
  builder.AddVersionDefinition(2, {"TEST_1"});
  for (const Elf64_Versym index : {0, 1}) {
    builder.AddSymbol({elf_testing::NumberedName("index", index),
                       0x100u + index * 16, 16, STT_FUNC, STB_GLOBAL, index});
  }
  builder.SetGnuHash(OneChain(3));
  const ElfImage image = builder.Build();
  const DynamicSymbols view(image.base());
  ASSERT_TRUE(view.IsPresent());
  for (const char* name : {"index0", "index1"}) {
    SCOPED_TRACE(name);
    EXPECT_GT(FindByName(view, name, nullptr), 0);
    EXPECT_EQ(FindByName(view, name, ""), -1);
    EXPECT_EQ(FindByName(view, name, "TEST_1"), -1);
    EXPECT_EQ(FindByName(view, name, "libtest.so"), -1);
  }
}

// Without a GNU table, dladdr takes only global and weak symbols: a local
// one that covers the address, even at a higher start, names nothing.
TEST(DynamicSymbolsBuiltTest, SysvLookupByAddressSkipsLocalSymbols) {
  ElfImageBuilder builder;
  const int outer =
      builder.AddSymbol({"outer", 0x100, 0x400, STT_FUNC, STB_GLOBAL});
  builder.AddSymbol({"inner", 0x200, 0x40, STT_FUNC, STB_LOCAL, 0});
  builder.AddSymbol({"alone", 0x800, 0x40, STT_OBJECT, STB_LOCAL, 0});
  const int weak = builder.AddSymbol({"weak", 0x900, 0x40, STT_FUNC, STB_WEAK});
  const ElfImage image = builder.Build();
  const DynamicSymbols view(image.base());
  ASSERT_TRUE(view.IsPresent());
  EXPECT_EQ(FindByAddress(view, image.At(0x210)), outer);
  EXPECT_EQ(FindByAddress(view, image.At(0x810)), -1);
  EXPECT_EQ(FindByAddress(view, image.At(0x910)), weak);
}

// The raw GNU table of a built image.
struct RawGnuTable {
  uint32_t nbuckets;
  uint32_t symoffset;
  const uint32_t* buckets;
  const uint32_t* chains;  // The word of symbol symoffset.
};

RawGnuTable ReadRawGnuTable(const ElfImage& image) {
  const auto* words =
      static_cast<const uint32_t*>(image.At(image.layout().hash));
  const uint32_t* buckets = words + 4 + 2 * size_t{words[2]};
  return {words[0], words[1], buckets, buckets + words[0]};
}

// dladdr's walk, bucket by bucket and chain by chain, over the raw table:
// the slow reference. The index it names for `address`, or -1.
long WalkBucketByBucket(const ElfImage& image, uint32_t count,
                        const void* address) {
  const RawGnuTable table = ReadRawGnuTable(image);
  const auto* symbols =
      static_cast<const Elf64_Sym*>(image.At(image.layout().dynsym));
  const uint64_t target = reinterpret_cast<uintptr_t>(address) -
                          reinterpret_cast<uintptr_t>(image.base()) +
                          image.link_base();
  long best = -1;
  for (uint32_t b = 0; b < table.nbuckets; ++b) {
    const uint32_t first = table.buckets[b];
    if (first == 0 || first < table.symoffset) continue;
    for (uint32_t i = first; i < count; ++i) {
      const Elf64_Sym& sym = symbols[i];
      const uint64_t size = std::max<uint64_t>(sym.st_size, 1);
      if (sym.st_value <= target && target - sym.st_value < size &&
          (best < 0 || symbols[best].st_value < sym.st_value)) {
        best = i;
      }
      if ((table.chains[i - table.symoffset] & 1) != 0) break;
    }
  }
  return best;
}

// Whether the hash of symbol `index`'s name names `bucket`.
bool NamesBucket(const std::vector<std::string>& names, uint32_t index,
                 uint32_t bucket, uint32_t nbuckets) {
  const uint32_t hash = ElfGnuHashDesc::Hash(names[index]);
  return (hash & ~1u) % nbuckets == bucket || (hash | 1u) % nbuckets == bucket;
}

// A GNU table whose chains are not one run, over `kSymbols` symbols that
// overlap in groups of three aliases.
struct HostileGnuTable {
  const char* what;
  uint32_t nbuckets;
  // Fills the buckets and chain ends, given the symbols' names.
  std::function<void(const std::vector<std::string>&, ElfGnuHashDesc*)> lay;
  Verdict verdict;  // The check's.
  // The walk bucket by bucket reads chains again and again.
  bool walk_is_long;
};

// By name: gtest would print the bytes, padding included.
void PrintTo(const HostileGnuTable& table, std::ostream* os) {
  *os << table.what;
}

constexpr uint32_t kSymbols = 600;

ElfImage BuildHostile(const HostileGnuTable& hostile) {
  ElfImageBuilder builder;
  builder.AddVersionDefinition(1, {"libtest.so"});
  std::vector<std::string> names = {""};
  for (uint32_t i = 1; i < kSymbols; ++i) {
    names.push_back(elf_testing::NumberedName("f", i));
    builder.AddSymbol({names.back(), 0x1000 + (i / 3) * 16, 40 + i % 5 * 8});
  }
  ElfGnuHashDesc gnu;
  gnu.buckets.assign(hostile.nbuckets, 0);
  hostile.lay(names, &gnu);
  builder.SetGnuHash(gnu);
  return builder.Build();
}

class DynamicSymbolsHostileGnuTest
    : public ::testing::TestWithParam<HostileGnuTable> {};

// The view names what the walk bucket by bucket names, at every symbol's
// start, middle and end and in the gaps, with the check's verdict; a table
// it cannot pass over once (and the check refuses) names nothing.
TEST_P(DynamicSymbolsHostileGnuTest, NamesWhatTheBucketWalkNames) {
  const ElfImage image = BuildHostile(GetParam());
  const ReadableRange range = {image.base(), image.size()};
  const ElfImageCheck check = CheckDynamicSymbols(image.base(), &range, 1);
  ASSERT_EQ(check.verdict, GetParam().verdict) << check.reason;
  const DynamicSymbols view(image.base());
  ASSERT_TRUE(view.IsPresent());
  // The count ends with the chain that starts last.
  const auto count = static_cast<uint32_t>(view.GetNumSymbols());
  ASSERT_GT(count, kSymbols / 3);
  int named = 0;
  for (uint32_t offset = 0xff0; offset < 0x1000 + kSymbols / 3 * 16 + 80;
       offset += 12) {
    SCOPED_TRACE(offset);
    const long expected = WalkBucketByBucket(image, count, image.At(offset));
    if (GetParam().verdict == Verdict::kPresent) {
      EXPECT_EQ(FindByAddress(view, image.At(offset)), expected);
    } else {
      EXPECT_EQ(FindByAddress(view, image.At(offset)), -1);
    }
    named += expected >= 0;
  }
  EXPECT_GT(named, 100);
}

// Counts the reads of the pass by address.
class CountingReader {
 public:
  bool Read(uint64_t record, size_t alignment, size_t offset, size_t size,
            void* out) const {
    ++reads_;
    return elf_image_tables::TrustingReader::Read(record, alignment, offset,
                                                  size, out);
  }
  uint64_t reads() const { return reads_; }

 private:
  mutable uint64_t reads_ = 0;
};

// The pass reads a bounded number of words per symbol and per bucket, where
// the walk bucket by bucket reads every chain again for each bucket.
TEST_P(DynamicSymbolsHostileGnuTest, PassReadsEachWordABoundedNumberOfTimes) {
  const ElfImage image = BuildHostile(GetParam());
  const RawGnuTable raw = ReadRawGnuTable(image);
  const auto count =
      static_cast<uint32_t>(DynamicSymbols(image.base()).GetNumSymbols());
  elf_gnu_hash::GnuHashTable table;
  ASSERT_TRUE(elf_gnu_hash::ReadGnuHashTable(
      elf_image_tables::TrustingReader(),
      elf_image_tables::AsAddress(image.At(image.layout().hash)), &table));
  uint64_t walk_steps = 0;
  std::vector<bool> reached(count, false);
  for (uint32_t b = 0; b < raw.nbuckets; ++b) {
    for (uint32_t i = raw.buckets[b]; i != 0 && i < count; ++i) {
      ++walk_steps;
      reached[i] = true;
      if ((raw.chains[i - raw.symoffset] & 1) != 0) break;
    }
  }
  const CountingReader reader;
  uint32_t visited = 0;
  bool in_order = false;
  ASSERT_TRUE(elf_gnu_hash::VisitReachedSymbols(
      reader, table, count, [&](uint32_t, uint32_t) { ++visited; }, &in_order));
  EXPECT_EQ(in_order, GetParam().verdict == Verdict::kPresent);
  const uint64_t bound = 3 * (uint64_t{count} + raw.nbuckets);
  EXPECT_LE(reader.reads(), bound);
  if (GetParam().walk_is_long) {
    EXPECT_GT(walk_steps, 10 * bound);
  }
  if (in_order) {
    EXPECT_EQ(visited, std::count(reached.begin(), reached.end(), true));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, DynamicSymbolsHostileGnuTest,
    ::testing::Values(
        // Every bucket starts the one chain: their first symbol's hash
        // names almost none of them.
        HostileGnuTable{
            "EveryBucketStartsOneLongChain", 211,
            [](const std::vector<std::string>&, ElfGnuHashDesc* gnu) {
              std::fill(gnu->buckets.begin(), gnu->buckets.end(), 1);
              gnu->chain_ends = {kSymbols - 1};
            },
            Verdict::kPresent, true},
        // Each bucket starts the one chain at the first symbol whose hash
        // names it, so that the buckets reach into each other's chains in
        // no order, and the first bucket to reach a symbol is not the one
        // that starts nearest before it.
        HostileGnuTable{
            "BucketsStartInsideOneChain", 97,
            [](const std::vector<std::string>& names, ElfGnuHashDesc* gnu) {
              for (uint32_t b = 0; b < gnu->buckets.size(); ++b) {
                for (uint32_t i = kSymbols - 1; i > 0; --i) {
                  if (NamesBucket(names, i, b, 97)) {
                    gnu->buckets[b] = i;
                  }
                }
              }
              gnu->chain_ends = {kSymbols - 1};
            },
            Verdict::kPresent, true},
        // Chains of seven; half the buckets start at the first symbol that
        // names them, the others at increasing symbols that need not.
        HostileGnuTable{
            "HashedAndStrayBucketsMixed", 128,
            [](const std::vector<std::string>& names, ElfGnuHashDesc* gnu) {
              for (uint32_t b = 0; b < 64; ++b) {
                for (uint32_t i = kSymbols - 1; i > 0; --i) {
                  if (NamesBucket(names, i, b, 128)) {
                    gnu->buckets[b] = i;
                  }
                }
              }
              for (uint32_t b = 64; b < 128; ++b) {
                gnu->buckets[b] = 1 + (b - 64) * 4;
              }
              for (uint32_t i = 7; i < kSymbols; i += 7) {
                gnu->chain_ends.insert(i);
              }
              gnu->chain_ends.insert(kSymbols - 1);
            },
            Verdict::kPresent, false},
        // Buckets that their first symbol's hash does not name, starting
        // ever lower: a pass in table order cannot tell which bucket meets
        // a symbol first.
        HostileGnuTable{
            "StrayBucketsInDecreasingOrder", 64,
            [](const std::vector<std::string>& names, ElfGnuHashDesc* gnu) {
              uint32_t start = kSymbols - 1;
              for (uint32_t b = 0; b < 64; ++b) {
                while (NamesBucket(names, start, b, 64)) --start;
                gnu->buckets[b] = start;
                start -= 7;
              }
              gnu->chain_ends = {kSymbols - 1};
            },
            Verdict::kUnsafe, false}),
    [](const ::testing::TestParamInfo<HostileGnuTable>& param) {
      return std::string(param.param.what);
    });

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
