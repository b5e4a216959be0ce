/*
 * Checks the vdsoinfo tool and the code it is built on against a real shared object, damaged
 * copies of it and images built from scratch. In-process tests lay a file out with ElfFile and
 * compare the result with what the dynamic loader maps. Tests of the whole tool write bytes into a
 * scratch directory, start the tool on that path and compare its exit status, stdout and stderr.
 * ElfBytes patches single fields of the sample, and ElfImageBuilder makes images no linker would.
 * RunTool serves plain runs; RunBounded adds an alarm and a memory measurement for inputs built to
 * be expensive.
 */
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "debugging/internal/address_is_readable.h"
#include "debugging/internal/dynamic_symbols.h"
#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/elf_mem_image_check.h"
#include "testing/elf_image_builder.h"
#include "tools/vdsoinfo/elf_file.h"
#include "tools/vdsoinfo/json.h"
#include "tools/vdsoinfo/sigbus_exit.h"

// Handed to posix_spawn so that the tool runs with the test's own environment.
extern char** environ;

namespace zarnet {
namespace vdsoinfo {
namespace {

using debugging_internal::AddressIsReadable;
using debugging_internal::CheckDynamicSymbols;
using debugging_internal::CheckElfMemImage;
using debugging_internal::DynamicSymbols;
using debugging_internal::ElfMemImage;
using debugging_internal::ElfMemImageCheck;
using elf_testing::ElfImage;
using elf_testing::ElfImageBuilder;
using elf_testing::ElfPart;
using elf_testing::ElfPhdrDesc;
using testing::HasSubstr;
using testing::StartsWith;

// The paths are compiled in: the build has to define these macros as string literals.
constexpr char kSamplePath[] = VDSOINFO_SAMPLE_PATH;
constexpr char kToolPath[] = VDSOINFO_TOOL_PATH;
constexpr char kPeakRssPath[] = VDSOINFO_PEAK_RSS_PATH;
constexpr char kGnuSamplePath[] = VDSOINFO_GNU_SAMPLE_PATH;

// A file that cannot be opened gives "", just as an empty one does, so a caller that depends on
// the content has to check its size.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
// the bytes are in the file before a tool started next can open it.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A scratch directory of its own for each object, removed with its contents at the end of the
// scope. Whatever a test needs from the files has to be read before then.
class TempDir {
 public:
  TempDir() {
    // The qualified name is GoogleTest's function; unqualified, TempDir would mean this class
    // here. mkdtemp overwrites the six X's in place, which is why it gets a writable buffer and
    // why `pattern` is the final path afterwards.
    std::string pattern = testing::TempDir() + "vdsoinfo_test.XXXXXX";
    path_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    // The path is empty when mkdtemp failed, and then there is nothing to remove.
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// `status` has to be read together with `exited`: 11 is an exit status in one case and SIGSEGV in
// the other.
struct ToolRun {
  bool exited;  // False when a signal ended it.
  int status;   // Exit status, or the signal number.
  std::string out;
  std::string err;
};

// Starts the tool, waits for it without a time limit and returns what it left. Output goes to
// files rather than pipes, so waiting first and reading later cannot deadlock however long the
// listing is.
ToolRun RunTool(const std::vector<std::string>& args) {
  TempDir dir;
  const std::string out = dir.File("out"), err = dir.File("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_text = {kToolPath};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings inside `argv_text`, so that vector must not change from here
  // until the spawn.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, kToolPath, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << "cannot start " << kToolPath;
  // Stays 0 when the spawn failed, which decodes as a normal exit with status 0; the expectation
  // above has recorded the failure by then.
  int wait_status = 0;
  if (spawned == 0) waitpid(pid, &wait_status, 0);
  const bool exited = WIFEXITED(wait_status);
  // Both files are read while the return value is built, before the destructor of `dir` deletes
  // them.
  return {exited, exited ? WEXITSTATUS(wait_status) : WTERMSIG(wait_status),
          ReadFile(out), ReadFile(err)};
}

// The sample object's bytes with accessors for the fields the cases corrupt.
class ElfBytes {
 public:
  // The accessors do not compare offsets with the size. They follow the headers and tables as they
  // stand at the moment of the call, so a corruption has to look up the places it needs before it
  // breaks the fields that lead there.
  explicit ElfBytes(std::string bytes) : bytes_(std::move(bytes)) {}

  std::string& bytes() { return bytes_; }

  template <typename T>
  T Get(uint64_t offset) const {
    // Copied rather than cast, because an offset into the string need not be aligned for T.
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof(value));
    return value;
  }
  template <typename T>
  void Set(uint64_t offset, T value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof(value));
  }

  Elf64_Ehdr Ehdr() const { return Get<Elf64_Ehdr>(0); }
  uint64_t PhdrOffset(unsigned i) const {
    // Steps by the file's own e_phentsize: with e_phoff 64 and entries of 56 bytes, header 2 lies
    // at 64 + 2 * 56 = 176.
    return Ehdr().e_phoff + uint64_t{Ehdr().e_phentsize} * i;
  }
  Elf64_Phdr Phdr(unsigned i) const { return Get<Elf64_Phdr>(PhdrOffset(i)); }
  // The file offset of the `nth` program header of type `type`.
  uint64_t PhdrOfType(uint32_t type, int nth = 0) const {
    for (unsigned i = 0; i < Ehdr().e_phnum; ++i) {
      // `nth` counts down on a header of the right type alone, as && skips the decrement
      // otherwise. With nth 1 the first match lowers it to 0 and the second match is returned.
      if (Phdr(i).p_type == type && nth-- == 0) return PhdrOffset(i);
    }
    // Not fatal: the caller goes on with offset 0, in a test that is already marked as failed.
    ADD_FAILURE() << "no program header of type " << type;
    return 0;
  }
  Elf64_Phdr PhdrAt(uint64_t offset) const { return Get<Elf64_Phdr>(offset); }
  int NumLoads() const {
    int loads = 0;
    for (unsigned i = 0; i < Ehdr().e_phnum; ++i) {
      loads += Phdr(i).p_type == PT_LOAD;
    }
    return loads;
  }
  uint64_t FileOffset(Elf64_Addr vaddr) const {
    for (int n = 0; n < NumLoads(); ++n) {
      const Elf64_Phdr load = PhdrAt(PhdrOfType(PT_LOAD, n));
      // The bound is p_filesz, not p_memsz, since bss has an address but no bytes in the file.
      // With p_vaddr 0x2000, p_offset 0x1000 and p_filesz 0x200, address 0x2010 gives offset
      // 0x1010, and 0x2200 belongs to no such segment.
      if (load.p_vaddr <= vaddr && vaddr < load.p_vaddr + load.p_filesz) {
        return vaddr - load.p_vaddr + load.p_offset;
      }
    }
    ADD_FAILURE() << "no file bytes at vaddr " << vaddr;
    return 0;
  }
  // The file offset of the dynamic entry with tag `tag`.
  uint64_t DynOffset(int64_t tag) const {
    uint64_t offset = PhdrAt(PhdrOfType(PT_DYNAMIC)).p_offset;
    for (;; offset += sizeof(Elf64_Dyn)) {
      const auto dyn = Get<Elf64_Dyn>(offset);
      // Compared before the test for DT_NULL, which ends the table, so that the terminator itself
      // can be looked up too.
      if (dyn.d_tag == tag) return offset;
      if (dyn.d_tag == DT_NULL) break;
    }
    ADD_FAILURE() << "no dynamic entry " << tag;
    return 0;
  }
  uint64_t DynValue(int64_t tag) const {
    // d_val and d_ptr share the same eight bytes, so this serves sizes and counts as well as
    // addresses.
    return Get<Elf64_Dyn>(DynOffset(tag)).d_un.d_val;
  }
  void SetDynValue(int64_t tag, uint64_t value) {
    Set(DynOffset(tag) + offsetof(Elf64_Dyn, d_un), value);
  }
  void SetDynTag(int64_t tag, int64_t new_tag) {
    // Once renamed, the entry can no longer be found under `tag`, which is how a case makes a
    // table disappear without moving any bytes.
    Set(DynOffset(tag) + offsetof(Elf64_Dyn, d_tag), new_tag);
  }
  uint32_t NumSymbols() const {
    // A SysV hash table starts with the 32-bit words nbucket and nchain, and nchain equals the
    // number of dynamic symbols. The file therefore needs a DT_HASH; one with a GNU hash table
    // alone cannot be counted this way.
    return Get<uint32_t>(FileOffset(DynValue(DT_HASH)) + 4);
  }
  uint64_t SymOffset(uint32_t i) const {
    return FileOffset(DynValue(DT_SYMTAB)) + uint64_t{i} * sizeof(Elf64_Sym);
  }
  uint32_t SymbolIndex(const char* name) const {
    const uint64_t strtab = FileOffset(DynValue(DT_STRTAB));
    for (uint32_t i = 0; i < NumSymbols(); ++i) {
      const auto sym = Get<Elf64_Sym>(SymOffset(i));
      // The string table holds names without their versions, so of several versions of one name
      // the first index is returned.
      if (std::strcmp(bytes_.data() + strtab + sym.st_name, name) == 0) {
        return i;
      }
    }
    ADD_FAILURE() << "no symbol " << name;
    return 0;
  }
  uint64_t VerdefOffset(int nth) const {
    // vd_next counts from the start of its own definition, so the walk adds one link after
    // another; nth 0 is the first definition.
    uint64_t offset = FileOffset(DynValue(DT_VERDEF));
    while (nth-- > 0) offset += Get<Elf64_Verdef>(offset).vd_next;
    return offset;
  }
  // The same walk as in DynOffset, but a missing tag is an answer here and not a test failure, as
  // an optional table needs.
  bool HasDyn(int64_t tag) const {
    uint64_t offset = PhdrAt(PhdrOfType(PT_DYNAMIC)).p_offset;
    for (;; offset += sizeof(Elf64_Dyn)) {
      const auto dyn = Get<Elf64_Dyn>(offset);
      if (dyn.d_tag == tag) return true;
      if (dyn.d_tag == DT_NULL) return false;
    }
  }
  // Points the names of the needed versions (a sanitizer's runtime adds
  // some) at "", so that a cut string table leaves them whole.
  void ClearNeededVersionNames() {
    // An object that needs no versions has no such table, and DynValue would then report a
    // failure.
    if (!HasDyn(DT_VERNEED)) return;
    uint64_t need = FileOffset(DynValue(DT_VERNEED));
    for (uint64_t n = 0; n < DynValue(DT_VERNEEDNUM); ++n) {
      const auto verneed = Get<Elf64_Verneed>(need);
      Set(need + offsetof(Elf64_Verneed, vn_file), uint32_t{0});
      // vn_aux counts from the Elf64_Verneed and vna_next from its own Elf64_Vernaux. The loop
      // overwrites names and leaves these links alone, so the walk stays valid while it edits.
      uint64_t aux = need + verneed.vn_aux;
      for (unsigned i = 0; i < verneed.vn_cnt; ++i) {
        Set(aux + offsetof(Elf64_Vernaux, vna_name), uint32_t{0});
        aux += Get<Elf64_Vernaux>(aux).vna_next;
      }
      need += verneed.vn_next;
    }
  }
  // Points every version name at "" and cuts the string table right after
  // the start of the last symbol name, so that only that name lacks its NUL.
  void UnterminateLastSymbolName() {
    ClearNeededVersionNames();
    for (uint64_t n = 0; n < DynValue(DT_VERDEFNUM); ++n) {
      // Relies on the first Elf64_Verdaux following its definition directly; vda_name is the first
      // field there.
      Set(VerdefOffset(static_cast<int>(n)) + sizeof(Elf64_Verdef),
          uint32_t{0});
    }
    uint32_t last = 0;
    for (uint32_t i = 0; i < NumSymbols(); ++i) {
      last = std::max(last, Get<Elf64_Sym>(SymOffset(i)).st_name);
    }
    // Lowers the declared size and leaves the bytes alone. If the last name starts at offset 200,
    // the table is now 201 bytes long: the start is in range, but the terminating NUL is not.
    SetDynValue(DT_STRSZ, last + 1);
  }
  // The same for the last version name, with every symbol name at "".
  void UnterminateLastVersionName() {
    ClearNeededVersionNames();
    for (uint32_t i = 0; i < NumSymbols(); ++i) {
      // With the symbol names at offset 0, a refusal can come from the version name alone, which
      // is what the case expects to see named in the message.
      Set(SymOffset(i) + offsetof(Elf64_Sym, st_name), uint32_t{0});
    }
    uint32_t last = 0;
    for (uint64_t n = 0; n < DynValue(DT_VERDEFNUM); ++n) {
      const uint64_t aux =
          VerdefOffset(static_cast<int>(n)) + sizeof(Elf64_Verdef);
      last = std::max(last, Get<Elf64_Verdaux>(aux).vda_name);
    }
    SetDynValue(DT_STRSZ, last + 1);
  }
  // The end of the image's last segment in memory, a page multiple.
  Elf64_Addr ImageEnd() const {
    const Elf64_Phdr last = PhdrAt(PhdrOfType(PT_LOAD, NumLoads() - 1));
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to a page: with 4096-byte pages an end of 0x5010 becomes 0x6000, while 0x5000
    // stays as it is.
    return (last.p_vaddr + last.p_memsz + page - 1) & ~(page - 1);
  }

 private:
  std::string bytes_;
};

// ---- Mapping a real shared object -------------------------------------------

const ElfMemImage::SymbolInfo* Lookup(const ElfMemImage& image,
                                      const char* name, const char* version,
                                      int type) {
  // Shared by all calls: the next Lookup overwrites what an earlier result points to, so a caller
  // finishes with one symbol before it asks for another.
  static ElfMemImage::SymbolInfo info;
  return image.LookupSymbol(name, version, type, &info) ? &info : nullptr;
}

TEST(ElfFileTest, LaysSegmentsOutAsTheLoaderDoes) {
  ElfFile file;
  std::string error;
  ASSERT_EQ(file.Load(kSamplePath, kDefaultMaxMemory, &error),
            ElfFile::Outcome::kLaidOut)
      << error;
  // The check comes before the view: ElfMemImage follows the tables it finds, so it is built once
  // they have been found whole.
  ASSERT_EQ(CheckElfMemImage(file.base(), file.readable().data(),
                             file.readable().size())
                .verdict,
            ElfMemImageCheck::Verdict::kPresent);
  const ElfMemImage image(file.base());
  ASSERT_TRUE(image.IsPresent());

  // The real loader is the oracle for where each symbol lies.
  void* loaded = dlopen(kSamplePath, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr) << dlerror();
  struct Case {
    const char* name;
    const char* version;
    int type;
  };
  const Case cases[] = {{"sample_add", "SAMPLE_1.0", STT_FUNC},
                        {"sample_mul", "SAMPLE_2.0", STT_FUNC},
                        {"sample_data", "SAMPLE_1.0", STT_OBJECT},
                        {"sample_bss_small", "SAMPLE_1.0", STT_OBJECT},
                        {"sample_bss_large", "SAMPLE_1.0", STT_OBJECT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // dlvsym asks for an exact version, as the lookup in the image does, so both sides resolve the
    // same definition.
    void* real = dlvsym(loaded, c.name, c.version);
    Dl_info where;
    ASSERT_NE(real, nullptr);
    // dladdr tells where the loader put the object. The two copies lie at different addresses, so
    // the offsets from their own bases are what can be compared.
    ASSERT_NE(dladdr(real, &where), 0);
    const auto* info = Lookup(image, c.name, c.version, c.type);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(static_cast<const unsigned char*>(info->address) - file.base(),
              static_cast<char*>(real) - static_cast<char*>(where.dli_fbase));
    // Covers code, initialised data and bss alike, over the symbol's full st_size.
    EXPECT_EQ(std::memcmp(info->address, real, info->symbol->st_size), 0)
        << "mapped bytes differ from the loaded ones";
  }
  // `real` points into the loaded object, so it is closed after the last comparison.
  dlclose(loaded);
}

TEST(ElfFileTest, BssIsZeroAlsoInTheLastFilePage) {
  ElfFile file;
  std::string error;
  ASSERT_EQ(file.Load(kSamplePath, kDefaultMaxMemory, &error),
            ElfFile::Outcome::kLaidOut)
      << error;
  const ElfMemImage image(file.base());
  // The small array shares its page with file content. Whatever follows p_filesz in the file would
  // show up there if the layout did not clear the rest of that page; the large array also reaches
  // pages without file content.
  for (const char* name : {"sample_bss_large", "sample_bss_small"}) {
    const auto* info = Lookup(image, name, "SAMPLE_1.0", STT_OBJECT);
    ASSERT_NE(info, nullptr) << name;
    const auto* bytes = static_cast<const unsigned char*>(info->address);
    const std::vector<unsigned char> zeros(info->symbol->st_size, 0);
    EXPECT_EQ(std::memcmp(bytes, zeros.data(), zeros.size()), 0) << name;
  }
  const auto* data = Lookup(image, "sample_data", "SAMPLE_1.0", STT_OBJECT);
  ASSERT_NE(data, nullptr);
  // These values lie directly before the bss. Clearing the whole page instead of the part behind
  // p_filesz would wipe them.
  const int expected[] = {5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(data->address, expected, sizeof(expected)), 0);
}

// The pages of [begin, begin + size) that /proc/self/maps lists, by their
// permissions ("r--p").
std::vector<std::string> PermissionsWithin(const void* begin, uint64_t size) {
  const auto low = reinterpret_cast<uintptr_t>(begin);
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> permissions;
  std::string line;
  while (std::getline(maps, line)) {
    uintptr_t start = 0, end = 0;
    // Four permission characters and a NUL, matching the %4s below.
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &start, &end,
                    perms) != 3) {
      ADD_FAILURE() << line;
      continue;
    }
    // Two half-open ranges overlap when each starts before the other ends. A mapping 0x1000-0x3000
    // counts for the span 0x2000-0x3000, while one that ends exactly at 0x2000 does not. The
    // result has one entry for each line of the maps file, however many pages that line covers.
    if (end > low && start < low + size) permissions.emplace_back(perms);
  }
  return permissions;
}

// A byte of a page not yet read: that first load faults, the snapshot
// copies the page, and the load runs again. Memcheck does not see the value
// of a load restarted after a handler, so the byte is read twice.
unsigned char ReadFirstTime(const void* address) {
  // volatile keeps the compiler from dropping the first read or merging it with the second.
  const auto* byte = static_cast<const volatile unsigned char*>(address);
  (void)*byte;
  return *byte;
}

// The file is data: no page of the snapshot or of the file's mapping may be
// writable or executable, before it is read or after; and a page is copied
// only once it is read.
TEST(ElfFileTest, MapsNothingWritableOrExecutable) {
  ElfFile file;
  std::string error;
  ASSERT_EQ(file.Load(kSamplePath, kDefaultMaxMemory, &error),
            ElfFile::Outcome::kLaidOut)
      << error;
  const uint64_t extent = ElfBytes(ReadFile(kSamplePath)).ImageEnd();
  // Has to stand before the first read, as it shows that the layout alone leaves the page
  // inaccessible; the last expectation of this test is its counterpart.
  EXPECT_FALSE(AddressIsReadable(file.base()));
  // The order matters: false looks at the mappings as the load left them, true after the first
  // page has been read and copied.
  for (const bool read : {false, true}) {
    if (read) {
      EXPECT_EQ(ReadFirstTime(file.base()), ELFMAG0);
    }
    for (const void* span : {static_cast<const void*>(file.base()),
                             static_cast<const void*>(file.file_pages())}) {
      const std::vector<std::string> permissions =
          PermissionsWithin(span, extent);
      // An empty list would let the loop below pass without having looked at anything.
      EXPECT_FALSE(permissions.empty());
      for (const std::string& perms : permissions) {
        // In "rwxp" index 1 is the write permission and index 2 the execute permission.
        EXPECT_EQ(perms[1], '-') << perms << (read ? " after" : " before");
        EXPECT_EQ(perms[2], '-') << perms << (read ? " after" : " before");
      }
    }
  }
  EXPECT_TRUE(AddressIsReadable(file.base()));
}

// Runs `body` in a child with its standard error in `err`; the child's wait
// status.
int InChild(const std::string& err, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 stands for a failed setup, apart from the statuses that the bodies below return.
    if (err_fd < 0 || dup2(err_fd, 2) < 0) _exit(126);
    // _exit skips destructors and exit handlers. The child holds a copy of the parent's TempDir,
    // whose destructor would delete the directory while the parent still uses it. Expectations
    // recorded in the child are lost as well, so a body reports through its status.
    _exit(body());
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

// Wider than a few of the snapshot's granules.
std::string ManySymbols(int count) {
  ElfImageBuilder builder;
  builder.SetLinkBase(0x400000);
  builder.AddVersionDefinition(1, {"libmany.so"}).vd_flags = VER_FLG_BASE;
  builder.AddVersionDefinition(2, {"V2"});
  for (int i = 0; i < count; ++i) {
    // The symbol table alone takes 24 bytes for each of them, 480,000 bytes for 20,000.
    builder.AddSymbol({"f", 0x100, 16, STT_FUNC, STB_GLOBAL, 2});
  }
  ElfImage image = builder.Build();
  // Pointer and length, because the image contains NUL bytes; the copy is made before `image` goes
  // away.
  return {static_cast<const char*>(image.base()), image.size()};
}

// A file cut short while it is laid out: what was read stays as it was
// read; a page first read after the cut ends the reader with the tool's
// one-line refusal, not a SIGBUS.
TEST(ElfFileTest, FileCutShortKeepsWhatWasReadAndRefusesTheRest) {
  TempDir dir;
  const std::string path = dir.File("shrinking.so");
  const std::string err = dir.File("err");
  const std::string bytes = ManySymbols(20000);
  // 256 KiB. The test needs a last page that nothing has read by the time the file is cut, which a
  // small file would not offer.
  ASSERT_GT(bytes.size(), size_t{256} << 10);
  WriteFile(path, bytes);
  // The status tells which step went wrong: 125 the layout, 124 the header, 123 the truncation,
  // 122 the header after it, 121 or 120 a read that should have faulted. Success is 3, the status
  // given to ExitOnSigbusWithin.
  const int status = InChild(err, [&] {
    ElfFile file;
    std::string error;
    if (file.Load(path.c_str(), kDefaultMaxMemory, &error) !=
        ElfFile::Outcome::kLaidOut) {
      return 125;
    }
    const auto read_header = [&] {
      return std::memcmp(file.base(), bytes.data(), sizeof(Elf64_Ehdr)) == 0;
    };
    if (!read_header()) return 124;
    // Touching a mapped page beyond the new end of the file raises SIGBUS, so from here on nothing
    // but the bytes already copied can be read.
    if (truncate(path.c_str(), 0) != 0) return 123;
    if (!read_header()) return 122;  // A SIGBUS here is a failure.
    // Installed after the header was read again, so that a SIGBUS in that read still ends the
    // child by a signal and is not mistaken for the expected refusal.
    ExitOnSigbusWithin(file.file_pages(), file.span(), "cut short", 3);
    const auto& last = file.readable().back();
    return static_cast<const volatile unsigned char*>(
               last.start)[last.size - 1] == 0
               ? 121
               : 120;  // Unreachable: the read must fault.
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(ReadFile(err), "cut short\n");
}

// The names the view walks in `file`, one a line.
std::string ViewedNames(const ElfFile& file) {
  const DynamicSymbols symbols(file.base());
  std::string names;
  for (const auto& symbol : symbols) names.append(symbol.name).append("\n");
  return names;
}

// A file rewritten in place between the check and the view, same size,
// with every name outside the string table (which the view would take for
// a broken invariant and end the process): the view reads what the check
// read.
TEST(ElfFileTest, RewrittenInPlaceAfterTheCheckIsViewedAsChecked) {
  TempDir dir;
  const std::string path = dir.File("rewritten.so");
  const std::string err = dir.File("err");
  const std::string original = ReadFile(kSamplePath);
  ElfBytes rewritten(original);
  // Starts at 1, as entry 0 is the null symbol that every ELF symbol table begins with.
  for (uint32_t i = 1; i < rewritten.NumSymbols(); ++i) {
    rewritten.Set(rewritten.SymOffset(i) + offsetof(Elf64_Sym, st_name),
                  uint32_t{0xfffffff0});
  }
  WriteFile(path, original);
  const int status = InChild(err, [&] {
    // The untouched sample, laid out in the same process, gives the names that the rewritten file
    // has to show.
    ElfFile pristine;
    ElfFile file;
    std::string error;
    if (pristine.Load(kSamplePath, kDefaultMaxMemory, &error) !=
            ElfFile::Outcome::kLaidOut ||
        file.Load(path.c_str(), kDefaultMaxMemory, &error) !=
            ElfFile::Outcome::kLaidOut) {
      return 125;
    }
    const auto& ranges = file.readable();
    // The check reads the tables, and that copies their pages into the snapshot; the rewrite below
    // must come after it to prove anything.
    if (CheckDynamicSymbols(file.base(), ranges.data(), ranges.size())
            .verdict != ElfMemImageCheck::Verdict::kPresent) {
      return 124;
    }
    // Opened without O_TRUNC and written with pwrite, so the file keeps its inode and its size
    // while its content changes under the mapping. WriteFile would truncate it first and so test a
    // file cut short.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string& bytes = rewritten.bytes();
    if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), 0) !=
                      static_cast<ssize_t>(bytes.size())) {
      return 123;
    }
    close(fd);
    return ViewedNames(file) == ViewedNames(pristine) ? 0 : 122;
  });
  ASSERT_TRUE(WIFEXITED(status))
      << "ended by signal " << WTERMSIG(status) << ": " << ReadFile(err);
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(err);
  // The rewrite landed, and is what the check refuses.
  ASSERT_EQ(ReadFile(path), rewritten.bytes());
  // A fresh run sees the rewritten names and has to refuse them. Without this the test would also
  // pass if the rewrite made no difference.
  const ToolRun run = RunTool({path});
  EXPECT_EQ(run.status, 1) << run.out;
}

TEST(ElfFileTest, UnmapsOnDestruction) {
  const void* base = nullptr;
  {
    ElfFile file;
    std::string error;
    ASSERT_EQ(file.Load(kSamplePath, kDefaultMaxMemory, &error),
              ElfFile::Outcome::kLaidOut);
    base = file.base();
    // The page has to be read while the file is alive. An unread page is not readable either, so
    // the final expectation would otherwise hold without any unmapping.
    ASSERT_EQ(ReadFirstTime(base), ELFMAG0);
    ASSERT_TRUE(AddressIsReadable(base));
  }
  EXPECT_FALSE(AddressIsReadable(base));
}

// ---- Corrupted files: one line on stderr, exit 1, never a crash
// --------------

struct Corruption {
  // Also becomes the last part of the test's name, for which GoogleTest accepts letters, digits
  // and underscores and needs distinct values.
  const char* name;
  // Gets the whole sample and changes it in place, including its length where the case needs that.
  std::function<void(ElfBytes&)> corrupt;
  const char* message;  // A part of the error, or the whole absent reason.
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const Corruption& corruption, std::ostream* out) {
  *out << corruption.name;
}

// 1 TiB: far outside the sample as an offset, an address or a size, yet small enough that adding
// to it does not overflow 64 bits.
constexpr uint64_t kFar = uint64_t{1} << 40;

// p_type has 32 bits, and a 64-bit write would run over p_flags behind it. p_flags is just as
// narrow but has no branch here, so it must not be passed as `field`.
void SetPhdrField(ElfBytes& f, uint64_t phdr, size_t field, uint64_t value) {
  if (field == offsetof(Elf64_Phdr, p_type)) {
    f.Set(phdr + field, static_cast<uint32_t>(value));
  } else {
    f.Set(phdr + field, value);
  }
}

// Each row states a part of the error it expects, so a file refused for some other reason than the
// intended one fails its test.
const Corruption kCorruptions[] = {
    {"Empty", [](ElfBytes& f) { f.bytes().clear(); }, "not an ELF file"},
    {"SixBytesOfText", [](ElfBytes& f) { f.bytes() = "hello\n"; },
     "not an ELF file (bad magic)"},
    {"TruncatedHeader", [](ElfBytes& f) { f.bytes().resize(40); }, "too short"},
    {"BadMagic", [](ElfBytes& f) { f.bytes()[1] = 'X'; }, "not an ELF file"},
    {"TruncatedBeforeLastSegment",
     [](ElfBytes& f) {
       // Cuts exactly where the last segment's bytes begin: the headers and the earlier segments
       // stay whole.
       f.bytes().resize(
           f.PhdrAt(f.PhdrOfType(PT_LOAD, f.NumLoads() - 1)).p_offset);
     },
     "lies outside the file"},
    {"PhoffOutsideFile",
     [](ElfBytes& f) { f.Set(offsetof(Elf64_Ehdr, e_phoff), kFar); },
     "program headers"},
    {"PhnumTooLarge",
     [](ElfBytes& f) {
       // At 56 bytes each, 65,535 program headers would take 3,669,960 bytes.
       f.Set(offsetof(Elf64_Ehdr, e_phnum), uint16_t{0xffff});
     },
     "program headers"},
    {"PhentsizeTooSmall",
     [](ElfBytes& f) { f.Set(offsetof(Elf64_Ehdr, e_phentsize), uint16_t{8}); },
     "e_phentsize"},
    {"LoadOffsetOutsideFile",
     [](ElfBytes& f) {
       SetPhdrField(f, f.PhdrOfType(PT_LOAD, 1), offsetof(Elf64_Phdr, p_offset),
                    kFar);
     },
     "lies outside the file"},
    {"LoadFileszAboveMemsz",
     [](ElfBytes& f) {
       const uint64_t load = f.PhdrOfType(PT_LOAD, 1);
       // One byte less than p_filesz is the smallest violation of the rule that a segment's file
       // part fits its memory part.
       SetPhdrField(f, load, offsetof(Elf64_Phdr, p_memsz),
                    f.PhdrAt(load).p_filesz - 1);
     },
     "p_filesz"},
    {"LoadsOutOfOrder",
     [](ElfBytes& f) {
       SetPhdrField(f, f.PhdrOfType(PT_LOAD, 2), offsetof(Elf64_Phdr, p_vaddr),
                    0);
     },
     "below the previous"},
    {"LoadOffsetAndVaddrIncongruent",
     [](ElfBytes& f) {
       const uint64_t load = f.PhdrOfType(PT_LOAD, 1);
       // Moves the address and leaves p_offset alone. Files are mapped in whole pages, so both
       // have to agree modulo the page size.
       SetPhdrField(f, load, offsetof(Elf64_Phdr, p_vaddr),
                    f.PhdrAt(load).p_vaddr + 0x10);
     },
     "modulo the page size"},
    {"FirstLoadNotAtOffsetZero",
     [](ElfBytes& f) {
       // Still a multiple of 4 KiB, so that with such pages the rule on offset and address is kept
       // and the one on offset 0 is what breaks.
       SetPhdrField(f, f.PhdrOfType(PT_LOAD), offsetof(Elf64_Phdr, p_offset),
                    0x1000);
     },
     "file offset 0"},
    {"HeadersOutsideFirstLoad",
     [](ElfBytes& f) {
       // 0x40 is sizeof(Elf64_Ehdr): the segment keeps the ELF header and ends before the program
       // headers.
       SetPhdrField(f, f.PhdrOfType(PT_LOAD), offsetof(Elf64_Phdr, p_filesz),
                    0x40);
     },
     "program header 0 lies outside the readable memory"},
    {"SegmentsSpanTooMuch",
     [](ElfBytes& f) {
       // The last segment, as a larger p_memsz there overlaps no later one; just the total span
       // becomes too big.
       SetPhdrField(f, f.PhdrOfType(PT_LOAD, f.NumLoads() - 1),
                    offsetof(Elf64_Phdr, p_memsz), kFar);
     },
     "span"},
    {"DynamicOutsideImage",
     [](ElfBytes& f) {
       SetPhdrField(f, f.PhdrOfType(PT_DYNAMIC), offsetof(Elf64_Phdr, p_vaddr),
                    kFar);
     },
     "dynamic section"},
    {"HashOutsideImage", [](ElfBytes& f) { f.SetDynValue(DT_HASH, kFar); },
     "DT_HASH"},
    {"HugeNchain",
     [](ElfBytes& f) {
       // nchain is the second word of the table. This value still fits an int; one that does not
       // gets a different answer, see NchainAboveIntMax.
       f.Set(f.FileOffset(f.DynValue(DT_HASH)) + 4, uint32_t{0x7fffffff});
     },
     "nchain"},
    {"SymtabRunsOffImage",
     [](ElfBytes& f) {
       // Leaves room for one entry before the end of the image, so the null symbol fits and the
       // next one does not.
       f.SetDynValue(DT_SYMTAB, f.ImageEnd() - sizeof(Elf64_Sym));
     },
     "DT_SYMTAB"},
    {"VersymRunsOffImage",
     [](ElfBytes& f) { f.SetDynValue(DT_VERSYM, f.ImageEnd() - 4); },
     "DT_VERSYM"},
    {"StrtabOutsideImage", [](ElfBytes& f) { f.SetDynValue(DT_STRTAB, kFar); },
     "DT_STRTAB"},
    {"StrszPastImage",
     [](ElfBytes& f) { f.SetDynValue(DT_STRSZ, uint64_t{1} << 30); },
     "DT_STRSZ"},
    {"VerdefOutsideImage", [](ElfBytes& f) { f.SetDynValue(DT_VERDEF, kFar); },
     "version definition 0 lies outside the readable memory"},
    {"VdNextOutOfRange",
     [](ElfBytes& f) {
       // A multiple of 16, which keeps the next definition aligned, so that its distance is what
       // gets refused.
       f.Set(f.VerdefOffset(0) + offsetof(Elf64_Verdef, vd_next),
             uint32_t{0x7ffffff0});
     },
     "version definition 1 lies outside the readable memory"},
    {"VdaNameOutOfRange",
     [](ElfBytes& f) {
       f.Set(f.VerdefOffset(1) + sizeof(Elf64_Verdef), uint32_t{0xffffff});
     },
     "vda_name"},
    {"StNameOutOfRange",
     [](ElfBytes& f) {
       // The lookup by name has to happen before st_name is overwritten.
       const uint64_t sym = f.SymOffset(f.SymbolIndex("sample_add"));
       f.Set(sym + offsetof(Elf64_Sym, st_name),
             static_cast<uint32_t>(f.DynValue(DT_STRSZ) + 5));
     },
     "st_name"},
    {"UnterminatedSymbolName",
     [](ElfBytes& f) { f.UnterminateLastSymbolName(); }, ": st_name"},
    {"UnterminatedVersionName",
     [](ElfBytes& f) { f.UnterminateLastVersionName(); }, ": vda_name"},
    {"SymbolValueAtLinkBase",
     [](ElfBytes& f) {
       // The sample's link base is 0, so a value of 0 is the base itself.
       const uint64_t sym = f.SymOffset(f.SymbolIndex("sample_add"));
       f.Set(sym + offsetof(Elf64_Sym, st_value), uint64_t{0});
     },
     "not above the link base"},
};

class CorruptFileTest : public testing::TestWithParam<Corruption> {};

// Runs the tool on the damaged copy twice, as text and as JSON, and holds both runs to the same
// refusal.
TEST_P(CorruptFileTest, GivesOneLineErrorAndExitsWithOne) {
  ElfBytes file(ReadFile(kSamplePath));
  // ReadFile gives "" for a missing sample, and the corruptions would then write outside the
  // buffer.
  ASSERT_GT(file.bytes().size(), sizeof(Elf64_Ehdr));
  GetParam().corrupt(file);
  TempDir dir;
  const std::string path = dir.File("corrupt.so");
  WriteFile(path, file.bytes());

  for (const bool json : {false, true}) {
    // The JSON run also asks for an address, so a damaged file has to be refused before any lookup
    // in it.
    const ToolRun run =
        json ? RunTool({"--json", path, "0x1100"}) : RunTool({path});
    ASSERT_TRUE(run.exited) << "killed by signal " << run.status << "\n"
                            << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err, StartsWith("vdsoinfo: " + path + ": "));
    EXPECT_THAT(run.err, HasSubstr(GetParam().message));
    // One newline in all, and the next expectation places it at the end: together they mean
    // exactly one line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.back(), '\n');
    // Nothing may reach stdout before the refusal, or a reader could take part of a listing for
    // the whole.
    EXPECT_EQ(run.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CorruptFileTest,
                         testing::ValuesIn(kCorruptions),
                         [](const testing::TestParamInfo<Corruption>& param) {
                           return std::string(param.param.name);
                         });

// ---- Files whose image the view finds absent: a plain answer, exit 0 --------

const Corruption kAbsentImages[] = {
    {"Elf32", [](ElfBytes& f) { f.bytes()[EI_CLASS] = ELFCLASS32; },
     "not a 64-bit little-endian ELF file"},
    {"BigEndian", [](ElfBytes& f) { f.bytes()[EI_DATA] = ELFDATA2MSB; },
     "not a 64-bit little-endian ELF file"},
    {"NoProgramHeaders",
     [](ElfBytes& f) { f.Set(offsetof(Elf64_Ehdr, e_phnum), uint16_t{0}); },
     "no loadable segment (PT_LOAD)"},
    {"NoDynamicSegment",
     [](ElfBytes& f) {
       // PT_NULL marks an entry to be ignored, so the segment disappears while the table keeps its
       // length.
       SetPhdrField(f, f.PhdrOfType(PT_DYNAMIC), offsetof(Elf64_Phdr, p_type),
                    PT_NULL);
     },
     "no dynamic section (PT_DYNAMIC)"},
};

class AbsentImageTest : public testing::TestWithParam<Corruption> {};

// Here `message` is the whole reason, compared exactly: an image that is absent is an answer on
// stdout with status 0, unlike the refusals above.
TEST_P(AbsentImageTest, SaysPlainlyWhyAndExitsWithZero) {
  ElfBytes file(ReadFile(kSamplePath));
  GetParam().corrupt(file);
  TempDir dir;
  const std::string path = dir.File("absent.so");
  WriteFile(path, file.bytes());
  const ToolRun run = RunTool({path});
  ASSERT_TRUE(run.exited) << "killed by signal " << run.status;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, path + ": image absent: " + GetParam().message + "\n");
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, AbsentImageTest,
                         testing::ValuesIn(kAbsentImages),
                         [](const testing::TestParamInfo<Corruption>& param) {
                           return std::string(param.param.name);
                         });

// ---- Files that DynamicSymbols lists and ElfMemImage would not -------------

struct ViewVerdicts {
  const char* name;
  std::function<void(ElfBytes&)> corrupt;
  const char* absent;         // Why DynamicSymbols finds it absent, or null.
  const char* elf_mem_image;  // "absent" or "unsafe".
  const char* reason;         // A part of ElfMemImage's reason.
};

void PrintTo(const ViewVerdicts& verdicts, std::ostream* out) {
  *out << verdicts.name;
}

const ViewVerdicts kViewVerdicts[] = {
    {"NoVersym", [](ElfBytes& f) { f.SetDynTag(DT_VERSYM, DT_DEBUG); }, nullptr,
     "absent", "no symbol versions (DT_VERSYM, DT_VERDEF, DT_VERDEFNUM)"},
    {"ZeroVerdefnum", [](ElfBytes& f) { f.SetDynValue(DT_VERDEFNUM, 0); },
     nullptr, "absent",
     "no symbol versions (DT_VERSYM, DT_VERDEF, DT_VERDEFNUM)"},
    {"VerdefChainLongerThanVerdefnum",
     [](ElfBytes& f) { f.SetDynValue(DT_VERDEFNUM, 2); }, nullptr, "unsafe",
     "longer than DT_VERDEFNUM"},
    {"VdCntThree",
     [](ElfBytes& f) {
       f.Set(f.VerdefOffset(1) + offsetof(Elf64_Verdef, vd_cnt), uint16_t{3});
     },
     nullptr, "unsafe", "vd_cnt 3"},
    // An index above DT_VERDEFNUM names a needed version, here none.
    {"VersionIndexAboveVerdefnum",
     [](ElfBytes& f) {
       // DT_VERSYM is an array of 16-bit words parallel to the symbol table, so the entry for
       // symbol 3 lies 6 bytes in.
       const uint64_t versym = f.FileOffset(f.DynValue(DT_VERSYM));
       f.Set(versym + 2 * f.SymbolIndex("sample_add"), uint16_t{9});
     },
     nullptr, "unsafe", "version index 9"},
    {"NchainAboveIntMax",
     [](ElfBytes& f) {
       // The largest 32-bit count. DynamicSymbols answers it with "absent", whereas the 0x7fffffff
       // of HugeNchain makes the tool refuse the file.
       f.Set(f.FileOffset(f.DynValue(DT_HASH)) + 4, uint32_t{0xffffffff});
     },
     "the symbol count does not fit an int", "unsafe", "nchain"},
};

class ViewVerdictsTest : public testing::TestWithParam<ViewVerdicts> {};

// The two views may judge one file differently. The first line of the output carries the answer of
// DynamicSymbols, a later line that of ElfMemImage, and the tool exits with 0 in every row.
TEST_P(ViewVerdictsTest, ListsThroughDynamicSymbolsAndSaysWhatElfMemImageDoes) {
  ElfBytes file(ReadFile(kSamplePath));
  GetParam().corrupt(file);
  TempDir dir;
  const std::string path = dir.File("file.so");
  WriteFile(path, file.bytes());
  const ToolRun run = RunTool({path});
  ASSERT_TRUE(run.exited) << "killed by signal " << run.status;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string first_line = run.out.substr(0, run.out.find('\n'));
  if (GetParam().absent == nullptr) {
    EXPECT_THAT(first_line,
                StartsWith("Symbol table of " + path + " contains "));
  } else {
    EXPECT_EQ(first_line, path + ": image absent: " + GetParam().absent);
  }
  // Decides which of the two sentences to look for; the leading newline in both ties the match to
  // the start of a line.
  const bool unsafe = std::string(GetParam().elf_mem_image) == "unsafe";
  const std::string line = unsafe ? "\nElfMemImage's check refuses it: "
                                  : "\nElfMemImage would find it absent: ";
  const size_t at = run.out.find(line);
  ASSERT_NE(at, std::string::npos) << run.out;
  // An absent reason has to follow the sentence directly. For an unsafe one the empty prefix
  // matches any text, and the next expectation looks for the reason anywhere behind it.
  EXPECT_THAT(run.out.substr(at + line.size()),
              StartsWith(unsafe ? "" : GetParam().reason));
  EXPECT_THAT(run.out.substr(at + line.size()), HasSubstr(GetParam().reason));

  const ToolRun json = RunTool({"--json", path});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr(std::string("\"elf_mem_image\":\"") +
                                  GetParam().elf_mem_image + "\""));
}

// As the linker writes one by default: a GNU hash table only, and no
// versions of its own, only those its imports need.
TEST(ViewVerdictsTest, ListsAGnuHashedUnversionedLibrary) {
  const ToolRun run = RunTool({kGnuSamplePath});
  ASSERT_TRUE(run.exited) << "killed by signal " << run.status;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, StartsWith(std::string("Symbol table of ") +
                                  kGnuSamplePath + " contains "));
  EXPECT_THAT(run.out, HasSubstr(" gnu_sample_pid\n"));
  // GLIBC_2.2.5 is the base symbol version of glibc on x86-64, so this line ties the test to that
  // platform.
  EXPECT_THAT(run.out, HasSubstr(" getpid@GLIBC_2.2.5\n"));
  EXPECT_THAT(run.out, HasSubstr("\nElfMemImage would find it absent: no "
                                 "SysV hash table (DT_HASH)\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ViewVerdictsTest,
                         testing::ValuesIn(kViewVerdicts),
                         [](const testing::TestParamInfo<ViewVerdicts>& param) {
                           return std::string(param.param.name);
                         });

// ---- Hostile files: a one-line error or the listing, in bounded time and
// memory ----------------------------------------------------------------------

struct BoundedRun {
  // What RunTool would report: peak_rss ends the way the tool ended, so the status or signal seen
  // here is the tool's.
  ToolRun run;
  uint64_t max_rss;  // Bytes.
  uint64_t out_size;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces these sanitizers with macros, Clang through __has_feature. The nested #if keeps a
// compiler without __has_feature from having to parse it.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Runs the tool with an alarm that ends it after `seconds`, optionally
// without address-space randomisation, and measures its peak resident set.
BoundedRun RunBounded(const std::vector<std::string>& args, unsigned seconds,
                      bool fixed_layout = false,
                      rlim_t address_space = RLIM_INFINITY) {
  TempDir dir;
  const std::string out = dir.File("out");
  const std::string err = dir.File("err");
  const std::string rss = dir.File("rss");
  // The argument order of peak_rss: the file for the result, the program, then the program's own
  // arguments.
  std::vector<std::string> argv_text = {kPeakRssPath, rss, kToolPath};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // fork and exec rather than posix_spawn, since the personality, the limit and the alarm have to
  // be set in the child before the program starts.
  const pid_t pid = fork();
  if (pid == 0) {
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
      _exit(126);
    // The personality is kept across fork and execve, so it reaches the tool through peak_rss.
    if (fixed_layout) personality(ADDR_NO_RANDOMIZE);
    const rlimit limit{address_space, address_space};
    // The limit is inherited too and so applies to peak_rss and to the tool, each with its own
    // address space.
    if (address_space != RLIM_INFINITY && setrlimit(RLIMIT_AS, &limit) != 0)
      _exit(126);
    // peak_rss takes the remaining seconds over and sets them again in its own child, so it is the
    // tool that SIGALRM ends; the caller then sees `exited` false.
    alarm(seconds);  // A pending alarm survives execve.
    execv(kPeakRssPath, argv.data());
    _exit(127);
  }
  int wait_status = 0;
  EXPECT_EQ(waitpid(pid, &wait_status, 0), pid);
  const bool exited = WIFEXITED(wait_status);
  BoundedRun result{
      {exited, exited ? WEXITSTATUS(wait_status) : WTERMSIG(wait_status),
       ReadFile(out), ReadFile(err)},
      std::strtoull(ReadFile(rss).c_str(), nullptr, 10),
      0};
  // An empty or missing result file parses as 0, so this also catches a peak_rss that gave up
  // before writing.
  EXPECT_GT(result.max_rss, 0u) << "no peak from " << kPeakRssPath;
  result.out_size = result.run.out.size();
  return result;
}

std::string ImageBytes(const ElfImage& image) {
  return {static_cast<const char*>(image.base()), image.size()};
}

// Not zero, so that link addresses and file offsets differ and a mix-up of the two shows.
constexpr Elf64_Addr kHostileLinkBase = 0x400000;

// The smallest valid image of these tests: the null symbol and `function`, which has version 2,
// "V2". Hence the "contains 2 entries" of the cases that add no symbols.
ElfImageBuilder SmallBuilder() {
  ElfImageBuilder builder;
  builder.SetLinkBase(kHostileLinkBase);
  builder.AddVersionDefinition(1, {"libhostile.so"}).vd_flags = VER_FLG_BASE;
  builder.AddVersionDefinition(2, {"V2"});
  builder.AddSymbol({"function", 0x100, 16, STT_FUNC, STB_GLOBAL, 2});
  return builder;
}

// Makes program header `phdr` a segment without bss whose address is the link base plus its file
// offset. `phdr` counts all headers, which matches the number of the PT_LOAD because Loads puts
// those first.
void SetLoad(ElfBytes& f, unsigned phdr, uint64_t offset, uint64_t size) {
  const uint64_t at = f.PhdrOffset(phdr);
  f.Set(at + offsetof(Elf64_Phdr, p_offset), offset);
  f.Set(at + offsetof(Elf64_Phdr, p_vaddr), kHostileLinkBase + offset);
  f.Set(at + offsetof(Elf64_Phdr, p_filesz), size);
  f.Set(at + offsetof(Elf64_Phdr, p_memsz), size);
}

// `count` PT_LOADs and then one PT_DYNAMIC, so PT_LOAD number i is program header i.
std::vector<ElfPhdrDesc> Loads(int count) {
  std::vector<ElfPhdrDesc> phdrs(static_cast<size_t>(count),
                                 ElfPhdrDesc(PT_LOAD));
  phdrs.emplace_back(PT_DYNAMIC, ElfPart::kDynamic);
  return phdrs;
}

// A file that declares ten million symbols in bss: the tables must come
// from the file's bytes.
std::string SymbolsInBss() {
  ElfImageBuilder builder = SmallBuilder();
  builder.SetSymbolCount(10'000'000);
  ElfBytes f(ImageBytes(builder.Build()));
  // Raises p_memsz and leaves p_filesz, so the declared tables reach into bss. Ten million symbols
  // of 24 bytes are 240,000,000 bytes, which together with the small file stays below the default
  // budget of 256 MiB; the refusal has to come from the check of the tables.
  f.Set(f.PhdrOfType(PT_LOAD) + offsetof(Elf64_Phdr, p_memsz),
        uint64_t{10'000'000} * sizeof(Elf64_Sym) + f.bytes().size());
  return f.bytes();
}

// Every symbol's version lies at the end of a chain of 32,767 definitions,
// and 100 PT_LOADs cover the same bytes.
std::string DeepVersionChain() {
  ElfImageBuilder builder;
  builder.SetLinkBase(kHostileLinkBase).SetProgramHeaders(Loads(100));
  // 0x7fff is the highest version index, as the top bit of a DT_VERSYM entry means hidden.
  for (Elf64_Half i = 1; i <= 0x7fff; ++i) {
    builder.AddVersionDefinition(i, {"V"});
  }
  // A search from the head of the chain for each symbol would take 4096 * 32,767 = 134,213,632
  // steps, so a listing within the time limit needs something better.
  for (int i = 0; i < 4096; ++i) {
    builder.AddSymbol({"f", 0x100, 1, STT_FUNC, STB_GLOBAL, 0x7fff});
  }
  return ImageBytes(builder.Build());
}

// With `function`, `wide` and the null symbol this makes the 50003 entries expected below. Padding
// each row to the 65,536-byte version name would print more than 3 GB.
constexpr int kWideRows = 50'000;

// One 64 KiB version name among many short ones.
std::string WideVersionName() {
  ElfImageBuilder builder = SmallBuilder();
  builder.AddVersionDefinition(3, {std::string(65536, 'v')});
  builder.AddSymbol({"wide", 0x100, 1, STT_FUNC, STB_GLOBAL, 3});
  for (int i = 0; i < kWideRows; ++i) {
    builder.AddSymbol({"s", 0x100, 1, STT_FUNC, STB_GLOBAL, 1});
  }
  return ImageBytes(builder.Build());
}

// 32,000 small PT_LOADs, disjoint and in order, tiling the whole file.
std::string ManyLoads() {
  constexpr unsigned kLoads = 32000;
  ElfImageBuilder builder = SmallBuilder();
  builder.SetProgramHeaders(Loads(kLoads));
  ElfBytes f(ImageBytes(builder.Build()));
  // The size of one piece, rounded down to a multiple of 8 so that the borders stay aligned. A
  // file of 1,800,000 bytes gives 1,800,000 / 32,000 = 56, already such a multiple.
  const uint64_t piece = f.bytes().size() / kLoads / 8 * 8;
  for (unsigned i = 0; i + 1 < kLoads; ++i) SetLoad(f, i, i * piece, piece);
  const uint64_t last = uint64_t{kLoads - 1} * piece;
  // The last segment takes what the rounding left over: in that example it starts at 31,999 * 56 =
  // 1,791,944 and holds 8,056 bytes.
  SetLoad(f, kLoads - 1, last, f.bytes().size() - last);
  return f.bytes();
}

// The ELF header alone in the first PT_LOAD, the program headers and all
// else in the second, as BOLT lays out large libraries.
std::string HeadersInLaterLoad(bool gnu_hash_only) {
  ElfImageBuilder builder = SmallBuilder();
  builder.SetProgramHeaders(Loads(2));
  if (gnu_hash_only) builder.UseGnuHashOnly();
  ElfBytes f(ImageBytes(builder.Build()));
  // The two segments meet at byte 64 without a gap, so the whole file is still covered, but the
  // program headers are not in the first segment.
  SetLoad(f, 0, 0, sizeof(Elf64_Ehdr));
  SetLoad(f, 1, sizeof(Elf64_Ehdr), f.bytes().size() - sizeof(Elf64_Ehdr));
  return f.bytes();
}

std::string MisalignedSymbolTable() {
  ElfImageBuilder builder = SmallBuilder();
  // The 4 moves the address off the 8-byte alignment that Elf64_Sym needs.
  builder.AddDynamicAddress(DT_SYMTAB, ElfPart::kDynsym, 4);
  return ImageBytes(builder.Build());
}

struct HostileFile {
  const char* name;
  // A function rather than a string, so that an image is built when its own test runs and not at
  // program start for the whole table.
  std::function<std::string()> bytes;
  int status;
  const char* first_line;  // Of stderr for status 1, of stdout for 0.
};

void PrintTo(const HostileFile& file, std::ostream* out) { *out << file.name; }

// The entry counts include the null symbol: 4097 is 4096 added symbols and that one. The 10000001
// words are one bucket and ten million chain entries.
const HostileFile kHostileFiles[] = {
    {"SymbolsInBss", SymbolsInBss, 1,
     "DT_HASH's buckets and chains: 10000001 words (nbucket + nchain) do not "
     "fit in the readable memory"},
    {"DeepVersionChain", DeepVersionChain, 0, "contains 4097 entries"},
    {"WideVersionName", WideVersionName, 0, "contains 50003 entries"},
    {"ManyLoads", ManyLoads, 0, "contains 2 entries"},
    {"HeadersInLaterLoad", [] { return HeadersInLaterLoad(false); }, 0,
     "contains 2 entries"},
    // The builder's "GNU" table is its SysV one under the other tag.
    {"HeadersInLaterLoadGnuHashOnly", [] { return HeadersInLaterLoad(true); },
     0, "image absent: no dynamic symbol or string table, or no usable hash"},
    {"MisalignedSymbolTable", MisalignedSymbolTable, 1,
     "DT_SYMTAB is misaligned"},
};

// A run that takes longer is ended by SIGALRM and shows up as ended by a signal.
constexpr unsigned kSecondsPerRun = 20;

// The tool's own footprint, measured over the small sample.
uint64_t BaselineRss() {
  return RunBounded({kSamplePath}, kSecondsPerRun).max_rss;
}

class HostileFileTest : public testing::TestWithParam<HostileFile> {};

// Compares the run with limits that grow with the file's size, not with what its headers claim, so
// a small file cannot cost much by declaring a lot.
TEST_P(HostileFileTest, AnswersInBoundedTimeAndMemory) {
  TempDir dir;
  const std::string path = dir.File("hostile.so");
  const std::string bytes = GetParam().bytes();
  WriteFile(path, bytes);
  const uint64_t baseline = BaselineRss();
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    const BoundedRun bounded =
        RunBounded(json ? std::vector<std::string>{"--json", path}
                        : std::vector<std::string>{path},
                   kSecondsPerRun);
    const ToolRun& run = bounded.run;
    ASSERT_TRUE(run.exited) << "ended by signal " << run.status;
    EXPECT_EQ(run.status, GetParam().status) << run.err;
    // A sanitizer's runtime keeps shadow for each of the tool's mappings
    // (ManyLoads makes 32,000).
    const uint64_t sanitizer_allowance = kSanitized ? uint64_t{16} << 20 : 0;
    // Over the footprint for the small sample, the tool may use four times the file's size and 8
    // MiB: a 1 MiB file allows 12 MiB more than the baseline.
    EXPECT_LE(bounded.max_rss,
              baseline + 4 * bytes.size() + (8 << 20) + sanitizer_allowance);
    // Each row prints its own names, not a column padded to the widest.
    EXPECT_LE(bounded.out_size,
              200 * (bytes.size() / sizeof(Elf64_Sym)) + 4 * 65536);
    // A refusal reads the same in both modes and is compared whole. For a listing `first_line` is
    // the wording of the text output, so the JSON run is held to the status and the limits alone.
    if (GetParam().status == 1) {
      EXPECT_EQ(run.err,
                "vdsoinfo: " + path + ": " + GetParam().first_line + "\n");
      EXPECT_EQ(run.out, "");
    } else if (!json) {
      EXPECT_THAT(run.out.substr(0, run.out.find('\n')),
                  HasSubstr(GetParam().first_line));
      EXPECT_EQ(run.err, "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileFileTest,
                         testing::ValuesIn(kHostileFiles),
                         [](const testing::TestParamInfo<HostileFile>& param) {
                           return std::string(param.param.name);
                         });

// Opened without blocking and refused as no regular file; as a dump target
// a FIFO without a reader fails at once too.
TEST(HostileFileTest, FifoWithoutWriterOrReader) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer. The alarm turns such a wait into an
  // end by signal, which the next line reports, instead of a test that hangs.
  const ToolRun read = RunBounded({fifo}, kSecondsPerRun).run;
  ASSERT_TRUE(read.exited) << "ended by signal " << read.status;
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(read.err, "vdsoinfo: " + fifo + ": not a regular file\n");
  const ToolRun dump =
      RunBounded({"--dump-vdso", fifo, kSamplePath}, kSecondsPerRun).run;
  ASSERT_TRUE(dump.exited) << "ended by signal " << dump.status;
  EXPECT_EQ(dump.status, 1);
  EXPECT_THAT(dump.err, StartsWith("vdsoinfo: " + fifo + ": "));
  EXPECT_EQ(std::count(dump.err.begin(), dump.err.end(), '\n'), 1);
}

// With the layout address known, DT_HASH holds a run-time address inside
// the image whose relocated value falls past the image's end, and the link
// base is one page below the run-time base: the loader-rebase rule makes
// the view read the table at that address, and the check must vouch for
// that very table.
TEST(HostileFileTest, RebasedHashTableIsTheOneChecked) {
  TempDir dir;
  const std::string path = dir.File("rebased.so");
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // Writes the file, runs the tool on it without address randomisation and returns the base
  // address it prints, or 0 if it prints none, together with the run.
  const auto layout_base = [&](const std::string& bytes) {
    WriteFile(path, bytes);
    const BoundedRun bounded =
        RunBounded({"--json", path}, kSecondsPerRun, true);
    uint64_t base = 0;
    const size_t at = bounded.run.out.find("\"base\":\"0x");
    if (at != std::string::npos) {
      std::sscanf(bounded.run.out.c_str() + at, "\"base\":\"0x%" SCNx64, &base);
    }
    return std::make_pair(base, bounded.run);
  };
  const ElfImage probe = SmallBuilder().Build();
  // The first run finds out where an image of this size is laid out; the second file is then built
  // for that address.
  const uint64_t base = layout_base(ImageBytes(probe)).first;
  if (base == 0) GTEST_SKIP() << "the tool's layout address is not fixed here";
  ASSERT_LT(probe.layout().hash + page, probe.size() + page);

  ElfImageBuilder builder = SmallBuilder();
  builder.SetLinkBase(base - page);
  ElfBytes f(ImageBytes(builder.Build()));
  // The layout address is expected to repeat only for an image of the same size.
  ASSERT_EQ(f.bytes().size(), probe.size());
  // With base 0x10000, 4 KiB pages and the table at 0x200, the link base is 0xf000 and DT_HASH
  // holds 0x10200. Relocated, that would be 0x10200 - 0xf000 + 0x10000 = 0x11200, one page too
  // far; taken as a run-time address it is right.
  f.SetDynValue(DT_HASH, base + probe.layout().hash);
  const auto [rebased_base, run] = layout_base(f.bytes());
  // Skips just when the run succeeded at another address. A failed run prints no base, so
  // `rebased_base` is 0 and differs as well; the status keeps that failure from passing as a skip.
  if (rebased_base != base && run.status == 0) {
    GTEST_SKIP() << "the tool's layout address moved between runs";
  }
  ASSERT_TRUE(run.exited) << "ended by signal " << run.status;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("\"present\":true"));
  // Finding the symbol by index, name and version shows that the tables were read at the right
  // place.
  EXPECT_THAT(
      run.out,
      HasSubstr("\"index\":1,\"name\":\"function\",\"version\":\"V2\""));
}

// Another process flips the last symbol's name in place, same size, between
// a name in the string table and one far outside it, while the tool lists
// the file again and again: each run lists the file whole or refuses it in
// one line; none ends by a signal.
TEST(HostileFileTest, RewrittenInPlaceWhileRead) {
  TempDir dir;
  const std::string path = dir.File("flipping.so");
  ElfBytes f(ManySymbols(20000));
  WriteFile(path, f.bytes());
  const uint32_t symbols = f.NumSymbols();
  // The last symbol, as far from the start of the table as possible; its name is patched directly
  // in the file.
  const uint64_t st_name =
      f.SymOffset(symbols - 1) + offsetof(Elf64_Sym, st_name);
  const uint32_t names[] = {f.Get<uint32_t>(st_name), 0xfffffff0};
  const pid_t flipper = fork();
  if (flipper == 0) {
    const int fd = open(path.c_str(), O_WRONLY);
    // Runs until it is killed; even rounds restore the real name, odd ones write the offset
    // outside the string table. The _exit below is reached when the open or a write fails.
    for (unsigned i = 0; fd >= 0; ++i) {
      if (pwrite(fd, &names[i % 2], sizeof(names[0]),
                 static_cast<off_t>(st_name)) != sizeof(names[0])) {
        break;
      }
    }
    _exit(126);
  }
  ASSERT_GT(flipper, 0);
  int listed = 0;
  // Which of the two names a run sees depends on timing, so both outcomes are accepted and
  // `listed` is recorded without being compared.
  for (int run_number = 0; run_number < 40; ++run_number) {
    const ToolRun run = RunTool({path});
    if (!run.exited) {
      ADD_FAILURE() << "run " << run_number << " ended by signal " << run.status
                    << ": " << run.err;
      // Leaves the loop and not the test, so that the flipper is still killed and waited for
      // below.
      break;
    }
    if (run.status == 0) {
      ++listed;
      EXPECT_THAT(run.out, HasSubstr("contains " + std::to_string(symbols) +
                                     " entries"));
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_THAT(run.err, StartsWith("vdsoinfo: " + path + ": "));
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    }
  }
  // The flipper does not end by itself, so it must be killed before waitpid, which would otherwise
  // wait for good.
  kill(flipper, SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(flipper, &status, 0), flipper);
  // An end by signal means that it was still writing up to the kill; after a failed write it would
  // have exited with 126 and the runs would have proved nothing.
  EXPECT_TRUE(WIFSIGNALED(status)) << "the flipper stopped early";
  RecordProperty("listed", listed);
}

// A sparse file of `size` bytes holding `head` at its start.
bool WriteSparseFile(const std::string& path, const std::string& head,
                     uint64_t size) {
  // Extending a file with truncate adds a hole that reads as zeros and takes no disk blocks.
  WriteFile(path, head);
  return truncate(path.c_str(), static_cast<off_t>(size)) == 0;
}

// 64 GiB that take 4 KiB on disk, whose header claims 65,535 program headers
// of 65,535 bytes: the budget is set against what would be read, so the
// refusal comes at once, within a 2 GB address space.
TEST(HostileFileTest, HugeProgramHeaderTableInASparseFile) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow needs more than 2 GB";
  TempDir dir;
  const std::string path = dir.File("sparse.so");
  ElfBytes f(ImageBytes(SmallBuilder().Build()));
  f.Set(offsetof(Elf64_Ehdr, e_phnum), uint16_t{0xffff});
  f.Set(offsetof(Elf64_Ehdr, e_phentsize), uint16_t{0xffff});
  f.bytes().resize(4096);
  // At 64 GiB the claimed table lies inside the file, so a mere range check would accept it and
  // the memory budget has to refuse it.
  ASSERT_TRUE(WriteSparseFile(path, f.bytes(), uint64_t{64} << 30));
  // 2,000,000 KiB of address space: an attempt to allocate the table of almost 4 GiB would fail
  // here instead of passing unnoticed on a large machine.
  const ToolRun run =
      RunBounded({path}, kSecondsPerRun, false, rlim_t{2000000} << 10).run;
  ASSERT_TRUE(run.exited) << "ended by signal " << run.status;
  EXPECT_EQ(run.status, 1);
  // The size counts 65,534 full steps and then one header of 56 bytes: 65,534 * 65,535 + 56 =
  // 4,294,770,746, which is 0xfffd003a.
  EXPECT_EQ(run.err, "vdsoinfo: " + path +
                         ": the program header table (65535 entries of 65535 "
                         "bytes) would take 0xfffd003a bytes, more than the "
                         "memory budget of 256 MiB (see --max-memory)\n");
  EXPECT_EQ(run.out, "");
}

// A 200 MiB segment of which the listing needs the first pages: only those
// are read, so the tool's footprint stays that of a small file.
TEST(HostileFileTest, ReadsOnlyThePagesItTouches) {
  TempDir dir;
  const std::string path = dir.File("large.so");
  constexpr uint64_t kSize = uint64_t{200} << 20;
  ElfBytes f(ImageBytes(SmallBuilder().Build()));
  const uint64_t load = f.PhdrOfType(PT_LOAD);
  // Raised together with p_memsz, so that all 200 MiB count as file content and not as bss. The
  // default budget of 256 MiB still admits that span.
  f.Set(load + offsetof(Elf64_Phdr, p_filesz), kSize);
  f.Set(load + offsetof(Elf64_Phdr, p_memsz), kSize);
  ASSERT_TRUE(WriteSparseFile(path, f.bytes(), kSize));
  const uint64_t baseline = BaselineRss();
  for (const char* mode : {"", "--json"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {path};
    if (*mode != '\0') args.emplace_back(mode);
    const BoundedRun bounded = RunBounded(args, kSecondsPerRun);
    ASSERT_TRUE(bounded.run.exited) << "ended by signal " << bounded.run.status;
    EXPECT_EQ(bounded.run.status, 0) << bounded.run.err;
    EXPECT_THAT(bounded.run.out, HasSubstr("function"));
    // 8 MiB of slack against a segment of 200 MiB: reading it whole would exceed this many times
    // over.
    EXPECT_LE(bounded.max_rss, baseline + (8 << 20));
  }
  // The budget counts the span, which holds it.
  const ToolRun refused =
      RunBounded({"--max-memory=100M", path}, kSecondsPerRun).run;
  EXPECT_EQ(refused.status, 1);
  // 200 MiB is 0xc800000 bytes. The budget is compared with the address span, although the runs
  // above needed few of its pages.
  EXPECT_THAT(refused.err, HasSubstr("span would take 0xc800000 bytes, more "
                                     "than the memory budget of 100 MiB"));
}

// ---- Command line -----------------------------------------------------------

// The statuses and messages of the command line itself are checked by
// check_command_line.py, with the output's encoding and the dump.

TEST(CommandLineTest, NamesTheSymbolAtAnOffsetOfAFile) {
  ElfBytes file(ReadFile(kSamplePath));
  const auto sym =
      file.Get<Elf64_Sym>(file.SymOffset(file.SymbolIndex("sample_mul")));
  char offset[32];
  // Two bytes into the function, so the answer has to name the symbol that contains the address
  // and the distance from its start: a value of 0x1110 gives "0x1112" and "+ 0x2".
  std::snprintf(offset, sizeof(offset), "0x%" PRIx64, sym.st_value + 2);
  const ToolRun run = RunTool({kSamplePath, offset});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("sample_mul@@SAMPLE_2.0 + 0x2\n"));
}

// ---- Small parts ------------------------------------------------------------

// Valid UTF-8 passes through; each byte outside a well-formed sequence
// becomes U+FFFD ("\xef\xbf\xbd" below), whatever sequence it starts.
TEST(JsonTest, PassesUtf8AndReplacesEveryInvalidByte) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"__vdso_getcpu", R"("__vdso_getcpu")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n\x7f", R"("tab\u0009here\u000a\u007f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\""},
      {"\xff", "\"\xef\xbf\xbd\""},
      {"\x80", "\"\xef\xbf\xbd\""},
      {"caf\xc3", "\"caf\xef\xbf\xbd\""},            // Cut short at the end.
      {"\xc3x", "\"\xef\xbf\xbdx\""},                // Cut short by ASCII.
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // Overlong '/'.
      {"\xe0\x80\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // D800
      {"\xf4\x90\x80\x80",  // Above U+10FFFF.
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf5\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(c.in, &out);
    EXPECT_EQ(out, c.out) << c.in;
    // No input contains U+FFFD itself, so a replacement in the output means exactly that the input
    // was not valid UTF-8.
    EXPECT_EQ(IsValidUtf8(c.in), out.find("\xef\xbf\xbd") == std::string::npos)
        << c.in;
  }
}

TEST(JsonTest, TextAddsTheExactBytesOnlyWhenTheyAreNotUtf8) {
  JsonWriter json;
  json.BeginObject()
      .Text("name", "caf\xc3\xa9")
      .Text("version", "v\xff")
      .EndObject();
  // 0x76 is 'v' and 0xff the byte that was replaced, so the hex member recovers what the text
  // lost. `name` is valid and gets no such member.
  EXPECT_EQ(json.text(),
            "{\"name\":\"caf\xc3\xa9\",\"version\":\"v\xef\xbf\xbd\","
            "\"version_hex\":\"76ff\"}");
}

TEST(JsonTest, WriterSeparatesMembersAndNests) {
  // The calls cover the places where a comma could go wrong: after a key, at the start of a
  // container, after a nested one, and inside an empty object.
  JsonWriter json;
  json.BeginObject()
      .Key("a")
      .Int(-1)
      .Key("b")
      .BeginArray()
      .Bool(true)
      .Null()
      .BeginObject()
      .EndObject()
      .EndArray()
      .Key("c")
      .Hex(0xffffffffffffffff)
      .Key("d")
      .String("x")
      .EndObject();
  // Hex values are quoted: many JSON readers hold numbers as doubles, which are exact up to 2^53
  // and would alter a 64-bit address like this one.
  EXPECT_EQ(json.text(),
            R"({"a":-1,"b":[true,null,{}],"c":"0xffffffffffffffff","d":"x"})");
}

}  // namespace
}  // namespace vdsoinfo
}  // namespace zarnet
