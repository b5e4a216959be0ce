// ElfMemImage over real images, each checked against libelf reading the
// same bytes: the process's vDSO, the C library, and a shared object built
// by the tests (as linked, and with its PT_DYNAMIC made read-only).
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/tests/stress/stress_env.h"
#include "testing/elf_walk_lookups.h"
#include "testing/libelf_oracle.h"
#include "testing/vdso_test_util.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using elf_testing::FindSection;
using elf_testing::FirstLoadAddress;

// One dynamic symbol as the walk should present it. `address` is relative
// to the image's base for relocated symbols, and st_value otherwise.
struct ExpectedSymbol {
  std::string name;
  std::string version;
  uint64_t address;
  uint64_t size;
  int type;
  int binding;
};

// GoogleTest prints operands through this when EXPECT_EQ in ExpectSameSymbols fails. Only the
// address is hexadecimal; std::dec switches the stream back, so a 16-byte global function at 0x100
// reads "at 0x100 size 16 type 2 bind 1".
std::ostream& operator<<(std::ostream& os, const ExpectedSymbol& s) {
  return os << s.name << "@" << s.version << " at 0x" << std::hex << s.address
            << std::dec << " size " << s.size << " type " << s.type << " bind "
            << s.binding;
}

// Compares all six fields, so symbols that share a name and address but differ in version, size,
// type or binding count as different.
bool operator==(const ExpectedSymbol& a, const ExpectedSymbol& b) {
  return a.name == b.name && a.version == b.version && a.address == b.address &&
         a.size == b.size && a.type == b.type && a.binding == b.binding;
}

// Tells whether st_value is to be taken as it stands instead of as a linked address in the image.
// Undefined symbols, the reserved section indices from 0xff00 up (SHN_ABS is 0xfff1) and
// thread-local symbols qualify. ReadWithLibelf and Walk both ask this function, so the two lists
// treat a given symbol alike.
bool KeepsValue(const GElf_Sym& sym) {
  return sym.st_shndx == SHN_UNDEF || sym.st_shndx >= SHN_LORESERVE ||
         GELF_ST_TYPE(sym.st_info) == STT_TLS;
}

// The dynamic symbols as libelf reads them from their section headers.
std::vector<ExpectedSymbol> ReadWithLibelf(Elf* elf) {
  std::vector<ExpectedSymbol> symbols;
  // Subtracting the link base turns a linked address into an offset: with a base of 0x400000, an
  // st_value of 0x400100 becomes 0x100. Walk gets the same 0x100 by subtracting the run-time base
  // from the run-time address.
  const Elf64_Addr link_base = FirstLoadAddress(elf);
  for (const elf_testing::LibelfSymbol& symbol :
       elf_testing::ReadDynamicSymbols(elf)) {
    const GElf_Sym& sym = symbol.sym;
    symbols.push_back(
        {symbol.name, symbol.version,
         KeepsValue(sym) ? sym.st_value : sym.st_value - link_base, sym.st_size,
         GELF_ST_TYPE(sym.st_info), GELF_ST_BIND(sym.st_info)});
  }
  return symbols;
}

// The same, as the view's walk gives it.
std::vector<ExpectedSymbol> Walk(const ElfMemImage& image, const void* base) {
  std::vector<ExpectedSymbol> symbols;
  for (const ElfMemImage::SymbolInfo& info : image) {
    const Elf64_Sym& sym = *info.symbol;
    uint64_t address = reinterpret_cast<uintptr_t>(info.address);
    // Kept values have had no base added, so subtracting one here would make them differ from the
    // raw st_value that ReadWithLibelf stores.
    if (!KeepsValue(sym)) address -= reinterpret_cast<uintptr_t>(base);
    symbols.push_back({info.name, info.version, address, sym.st_size,
                       ELF64_ST_TYPE(sym.st_info), ELF64_ST_BIND(sym.st_info)});
  }
  return symbols;
}

// Both lists must be in symbol table order, since entries are compared by position. The ASSERTs
// here return from this helper only; the calling test goes on, which lets it reach its own
// cleanup.
void ExpectSameSymbols(const std::vector<ExpectedSymbol>& walked,
                       const std::vector<ExpectedSymbol>& expected) {
  // Two empty lists would be equal, so a reader that found nothing has to fail here.
  ASSERT_FALSE(expected.empty());
  // Equal sizes are settled first because the loop indexes both vectors by the size of one.
  ASSERT_EQ(walked.size(), expected.size());
  for (size_t i = 0; i < walked.size(); ++i) {
    EXPECT_EQ(walked[i], expected[i]) << "symbol " << i;
  }
}

// An ELF file opened for libelf.
class ElfFile {
 public:
  explicit ElfFile(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // libelf requires the version handshake before elf_begin; without it elf_begin fails and elf()
    // stays null.
    elf_version(EV_CURRENT);
    // A failed open and a failed elf_begin both leave elf_ null, so callers need to check elf()
    // alone.
    if (fd_ >= 0) elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
  }
  ~ElfFile() {
    // The handle is ended before its descriptor is closed, because libelf may still use the
    // descriptor while the handle is open.
    if (elf_ != nullptr) elf_end(elf_);
    if (fd_ >= 0) close(fd_);
  }
  // The destructor ends the handle and closes the descriptor, so a copied object would release
  // both a second time.
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  Elf* elf() const { return elf_; }

 private:
  int fd_;
  Elf* elf_ = nullptr;
};

// A copy of the [vdso] mapping of /proc/self/maps; empty without one.
struct VdsoCopy {
  uintptr_t start = 0;
  std::vector<char> bytes;
};

// Copies the mapping out of the process's own memory. The copy gives elf_memory the non-const
// buffer it takes, while ElfMemImage reads the original mapping.
VdsoCopy CopyVdso() {
  VdsoCopy copy;
  testing_support::Mapping mapping;
  if (!testing_support::FindVdsoMapping(&mapping)) return copy;
  copy.start = mapping.start;
  copy.bytes.resize(mapping.size());
  std::memcpy(copy.bytes.data(), reinterpret_cast<const void*>(copy.start),
              copy.bytes.size());
  return copy;
}

TEST(ElfMemImageVdsoTest, WalkMatchesLibelfOverTheSameBytes) {
  // getauxval returns 0 when the auxiliary vector has no such entry, which makes base null and
  // skips the test.
  const void* base = reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR));
  if (base == nullptr) GTEST_SKIP() << "the process has no vDSO";
  VdsoCopy copy = CopyVdso();
  // This also catches a mapping that was not found: copy.start would then be 0, while base is
  // known to be non-null here.
  ASSERT_EQ(copy.start, reinterpret_cast<uintptr_t>(base));
  elf_version(EV_CURRENT);
  // elf_memory works on the caller's buffer, so copy has to live until elf_end below.
  Elf* elf = elf_memory(copy.bytes.data(), copy.bytes.size());
  ASSERT_NE(elf, nullptr) << elf_errmsg(-1);
  const ElfMemImage view(base);
  ASSERT_TRUE(view.IsPresent());
  ExpectSameSymbols(Walk(view, base), ReadWithLibelf(elf));
  elf_end(elf);
}

TEST(ElfMemImageVdsoTest, LookupsGiveTheWalksAnswers) {
  const void* base = reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR));
  if (base == nullptr) GTEST_SKIP() << "the process has no vDSO";
  const ElfMemImage view(base);
  ASSERT_TRUE(view.IsPresent());
  elf_testing::ExpectLookupsMatchWalk(view);
}

TEST(ElfMemImageVdsoTest, FindsGetcpuOnlyAtItsVersionAndType) {
  const void* base = reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR));
  if (base == nullptr) GTEST_SKIP() << "the process has no vDSO";
  const VdsoCopy copy = CopyVdso();
  const ElfMemImage view(base);
  ElfMemImage::SymbolInfo info;
  // The name and version pair differs between architectures, so a vDSO without it skips the test
  // instead of failing it.
  if (!view.LookupSymbol("__vdso_getcpu", "LINUX_2.6", STT_FUNC, &info)) {
    GTEST_SKIP() << "this vDSO does not export __vdso_getcpu@LINUX_2.6";
  }
  const uintptr_t address = reinterpret_cast<uintptr_t>(info.address);
  // The address must lie in the half-open range from start to start plus size of the mapping.
  EXPECT_GE(address, copy.start);
  EXPECT_LT(address, copy.start + copy.bytes.size());
  // The lookup above succeeded, so these two fail for one changed argument each: first the
  // version, then the type.
  EXPECT_FALSE(
      view.LookupSymbol("__vdso_getcpu", "LINUX_2.5", STT_FUNC, nullptr));
  EXPECT_FALSE(
      view.LookupSymbol("__vdso_getcpu", "LINUX_2.6", STT_OBJECT, nullptr));
  ElfMemImage::SymbolInfo by_address;
  ASSERT_TRUE(view.LookupSymbolByAddress(info.address, &by_address));
  // Compares addresses and not names, because several symbols may share one address and the lookup
  // may answer with an alias.
  EXPECT_EQ(by_address.address, info.address);
}

// A shared object loaded with dlopen, and where its ELF header lies.
class LoadedObject {
 public:
  // `symbol` is any symbol the object defines, to find its base by.
  LoadedObject(const std::string& path, const char* symbol)
      : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    // After a failed dlopen, base_ and map_ keep their null defaults. The tests assert on those
    // and print dlerror().
    if (handle_ == nullptr) return;
    Dl_info info;
    void* address = dlsym(handle_, symbol);
    // dladdr turns the symbol's address into the object's load base and file name. The file name
    // matters for "libc.so.6", which dlopen finds by searching but which ElfFile could not open as
    // a path.
    if (address != nullptr && dladdr(address, &info) != 0) {
      base_ = info.dli_fbase;
      path_ = info.dli_fname;
    }
    // The link map gives the load offset and the loaded dynamic section, which
    // LoaderRebasesOnlyWritableDynamicSections compares with the file.
    dlinfo(handle_, RTLD_DI_LINKMAP, &map_);
  }
  ~LoadedObject() {
    // Closing may unmap the object, so pointers from base() and map(), and views built over them,
    // must not be used after this.
    if (handle_ != nullptr) dlclose(handle_);
  }
  LoadedObject(const LoadedObject&) = delete;
  LoadedObject& operator=(const LoadedObject&) = delete;

  void* handle() const { return handle_; }
  const void* base() const { return base_; }
  const std::string& path() const { return path_; }
  const link_map* map() const { return map_; }

 private:
  void* handle_;
  const void* base_ = nullptr;
  std::string path_;
  link_map* map_ = nullptr;
};

struct ObjectCase {
  const char* name;
  // Passed to dlopen, so it may be a file path or a bare library name.
  const char* path;
  const char* symbol;
};

// The order of the first two rows matters: LoaderRebasesOnlyWritableDynamicSections takes index 0
// as the writable case and index 1 as the read-only one.
const ObjectCase kObjects[] = {
    {"test object as linked", ZARNET_VERSIONED_OBJECT, "zarnet_plain"},
    {"test object, read-only PT_DYNAMIC", ZARNET_VERSIONED_OBJECT_RO_DYNAMIC,
     "zarnet_plain"},
    {"the C library", "libc.so.6", "getpid"},
};

TEST(ElfMemImageLoadedObjectTest, WalkMatchesLibelfOverTheFile) {
  for (const ObjectCase& c : kObjects) {
    SCOPED_TRACE(c.name);
    const LoadedObject object(c.path, c.symbol);
    ASSERT_NE(object.base(), nullptr) << dlerror();
    // Opens the file the loader actually mapped, so that both readers see the same build of the
    // library.
    const ElfFile file(object.path());
    ASSERT_NE(file.elf(), nullptr) << object.path();
    const ElfMemImage view(object.base());
    ASSERT_TRUE(view.IsPresent());
    ExpectSameSymbols(Walk(view, object.base()), ReadWithLibelf(file.elf()));
  }
}

TEST(ElfMemImageLoadedObjectTest, LookupsGiveTheWalksAnswers) {
  // Each query walks the whole table (the C library's thousands of symbols)
  // for its answers; under valgrind a sparser sample of queries.
  const size_t queried = stress::UnderValgrind() ? 16 : 128;
  for (const ObjectCase& c : kObjects) {
    SCOPED_TRACE(c.name);
    const LoadedObject object(c.path, c.symbol);
    ASSERT_NE(object.base(), nullptr) << dlerror();
    const ElfMemImage view(object.base());
    ASSERT_TRUE(view.IsPresent());
    elf_testing::ExpectLookupsMatchWalk(view, queried);
  }
}

TEST(ElfMemImageLoadedObjectTest, LookupsAgreeWithTheLoader) {
  for (const ObjectCase& c : kObjects) {
    // The names looked up below exist in the test object alone, so the C library row is passed
    // over.
    if (std::strcmp(c.symbol, "zarnet_plain") != 0) continue;
    SCOPED_TRACE(c.name);
    const LoadedObject object(c.path, c.symbol);
    ASSERT_NE(object.base(), nullptr) << dlerror();
    const ElfMemImage view(object.base());
    ElfMemImage::SymbolInfo info;
    using Function = int (*)(int);
    // The last round leaves info at ZARNET_2.0, and the call after the loop relies on that:
    // calling it with 1 gives 1 + 2 = 3.
    for (const char* version : {"ZARNET_1.0", "ZARNET_2.0"}) {
      SCOPED_TRACE(version);
      ASSERT_TRUE(
          view.LookupSymbol("zarnet_versioned", version, STT_FUNC, &info));
      EXPECT_EQ(info.address,
                dlvsym(object.handle(), "zarnet_versioned", version));
    }
    // The two versions are different functions: x + 1 and x + 2.
    EXPECT_EQ(reinterpret_cast<Function>(const_cast<void*>(info.address))(1),
              3);
    EXPECT_FALSE(
        view.LookupSymbol("zarnet_plain", "ZARNET_1.0", STT_OBJECT, nullptr));
    ASSERT_TRUE(
        view.LookupSymbol("zarnet_data", "ZARNET_1.0", STT_OBJECT, &info));
    EXPECT_EQ(info.address, dlsym(object.handle(), "zarnet_data"));
    // Thread-local: the offset in the TLS block, as linked.
    ASSERT_TRUE(
        view.LookupSymbol("zarnet_tls_counter", "ZARNET_1.0", STT_TLS, &info));
    // The comparison is with st_value and not with dlsym, which would return the address of the
    // calling thread's own instance of the variable.
    EXPECT_EQ(info.address,
              reinterpret_cast<const void*>(info.symbol->st_value));

    const char* plain =
        static_cast<const char*>(dlsym(object.handle(), "zarnet_plain"));
    // One byte past the start shows that the lookup matches the symbol's whole range and not just
    // its first address.
    ASSERT_TRUE(view.LookupSymbolByAddress(plain + 1, &info));
    EXPECT_STREQ(info.name, "zarnet_plain");
    EXPECT_STREQ(info.version, "ZARNET_1.0");
  }
}

TEST(ElfMemImageLoadedObjectTest, CLibraryLookupMatchesDlvsym) {
  const LoadedObject libc("libc.so.6", "getpid");
  ASSERT_NE(libc.base(), nullptr) << dlerror();
  const ElfMemImage view(libc.base());
  ElfMemImage::SymbolInfo info;
  // GLIBC_2.2.5 is the base symbol version of the C library on x86-64, so this lookup is tied to
  // that platform.
  ASSERT_TRUE(view.LookupSymbol("getpid", "GLIBC_2.2.5", STT_FUNC, &info));
  EXPECT_EQ(info.address, dlvsym(libc.handle(), "getpid", "GLIBC_2.2.5"));
}

// errno is thread-local at a small offset: its st_value range holds 0x10,
// yet no address is inside a thread-local variable.
TEST(ElfMemImageLoadedObjectTest, CLibraryThreadLocalsCoverNoAddress) {
  const LoadedObject libc("libc.so.6", "getpid");
  ASSERT_NE(libc.base(), nullptr) << dlerror();
  const ElfMemImage view(libc.base());
  ElfMemImage::SymbolInfo info;
  ASSERT_TRUE(view.LookupSymbol("errno", "GLIBC_PRIVATE", STT_TLS, &info));
  const void* in_errno = reinterpret_cast<const void*>(0x10);
  // These two asserts establish the premise that st_value <= 0x10 < st_value + st_size. Without it
  // the failed lookups below would prove nothing about thread-local symbols.
  ASSERT_LE(info.symbol->st_value, 0x10u);
  ASSERT_GT(info.symbol->st_value + info.symbol->st_size, 0x10u);
  // Info already holds errno's record from the lookup above, so a copy of it shows whether the
  // failing call writes to it.
  const ElfMemImage::SymbolInfo before = info;
  EXPECT_FALSE(view.LookupSymbolByAddress(in_errno, &info));
  EXPECT_EQ(info.symbol, before.symbol);  // Untouched.
  EXPECT_FALSE(view.LookupSymbolByAddress(in_errno, nullptr));
}

// The fixture behind the two test-object rows: the loader rebases address
// entries of a dynamic section whose PT_DYNAMIC has PF_W, and leaves a
// read-only one as linked. Without this, the first row would not exercise
// entries used as stored.
TEST(ElfMemImageLoadedObjectTest, LoaderRebasesOnlyWritableDynamicSections) {
  for (int i = 0; i < 2; ++i) {
    const ObjectCase& c = kObjects[i];
    SCOPED_TRACE(c.name);
    const bool writable = i == 0;
    const LoadedObject object(c.path, c.symbol);
    ASSERT_NE(object.map(), nullptr) << dlerror();
    // With a load offset of 0 the rebased and linked values would be equal, and the checks below
    // could not tell them apart.
    ASSERT_NE(object.map()->l_addr, 0u);
    const ElfFile file(c.path);
    ASSERT_NE(file.elf(), nullptr);

    size_t phnum = 0;
    elf_getphdrnum(file.elf(), &phnum);
    // Starts at -1, which stands for no PT_DYNAMIC found; the assert after the loop rejects it.
    int dynamic_flags = -1;
    for (size_t p = 0; p < phnum; ++p) {
      GElf_Phdr phdr;
      gelf_getphdr(file.elf(), static_cast<int>(p), &phdr);
      if (phdr.p_type == PT_DYNAMIC) dynamic_flags = phdr.p_flags;
    }
    ASSERT_NE(dynamic_flags, -1);
    // Confirms that the object really has the segment flags its row stands for before its entries
    // are judged.
    EXPECT_EQ((dynamic_flags & PF_W) != 0, writable);

    GElf_Shdr shdr;
    Elf_Scn* scn = FindSection(file.elf(), SHT_DYNAMIC, &shdr);
    ASSERT_NE(scn, nullptr);
    Elf_Data* data = elf_getdata(scn, nullptr);
    // l_ld points at the dynamic section in memory, after the loader has processed it; data holds
    // the same section from the file.
    const ElfW(Dyn)* loaded = object.map()->l_ld;
    // The two copies are read in step by index, and the tag comparison stops the test if they ever
    // fall out of line.
    for (int d = 0; loaded[d].d_tag != DT_NULL; ++d) {
      GElf_Dyn linked;
      ASSERT_NE(gelf_getdyn(data, d, &linked), nullptr);
      ASSERT_EQ(loaded[d].d_tag, linked.d_tag);
      // The value a rebased entry must hold: a linked 0x2f0 with a load offset of 0x7f0000000000
      // gives 0x7f00000002f0.
      const Elf64_Xword rebased = linked.d_un.d_val + object.map()->l_addr;
      switch (linked.d_tag) {
        case DT_HASH:
        case DT_STRTAB:
        case DT_SYMTAB:
        case DT_VERSYM:
          EXPECT_EQ(loaded[d].d_un.d_val,
                    writable ? rebased : linked.d_un.d_val)
              << "tag " << linked.d_tag;
          break;
        case DT_VERDEF:  // Left as linked even when writable.
          EXPECT_EQ(loaded[d].d_un.d_val, linked.d_un.d_val);
          break;
        // The remaining tags, among them sizes and counts, are not compared.
        default:
          break;
      }
    }
  }
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
