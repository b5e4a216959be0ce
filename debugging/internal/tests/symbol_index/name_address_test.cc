// NameAddress() over real objects: a shared object built here and this
// test program (a PIE linked without -rdynamic), each against the rule
// computed by libelf from the same table of the unstripped file and
// against addr2line; demangling against c++filt; objects unloaded, objects
// loaded after the first Refresh(), and an index that does not fit.
#include <dlfcn.h>
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "debugging/internal/dynamic_symbols.h"
#include "debugging/internal/loaded_objects.h"
#include "debugging/internal/objects/object_extras.h"
#include "debugging/internal/symbol_index/object_index.h"
#include "testing/in_child.h"

namespace zarnet {
namespace debugging_internal {
namespace {

// Takes a snapshot with Refresh(), names addresses from it and compares the answers with an
// independent reading of the same file. FunctionSymbolsOf() lists a table through libelf,
// ModelAnswer() picks the winner by a plain scan, and RunCommand() brings in addr2line and
// c++filt. Tests that share this snapshot refresh it after loading their object, since it may hold
// what an earlier test left. The tests that measure storage or take it away use static snapshots
// of their own, so that their blocks and options do not mix with these.
LoadedObjects objects;

struct FileSymbol {
  std::string name;
  // The link-time address from st_value; the load bias has to be added before it can be compared
  // with a pc.
  uint64_t start;
  uint64_t size;
  // An STB_ value, which ModelAnswer() ranks to choose among symbols that start at one address.
  int binding;
};

// The defined function symbols of one table (SHT_DYNSYM or SHT_SYMTAB) of
// the file, in table order.
std::vector<FileSymbol> FunctionSymbolsOf(const std::string& path,
                                          Elf64_Word table) {
  std::vector<FileSymbol> symbols;
  // libelf wants its version set before elf_begin(), which fails otherwise.
  elf_version(EV_CURRENT);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened gives an empty list, which ExpectTheRuleOverTheObject() turns
  // into a failure.
  if (fd < 0) return symbols;
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr;
       scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    // Sections of other types are left before the division by sh_entsize below, which may be 0 in
    // a section that holds no table.
    if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type != table) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    for (size_t i = 0; i < shdr.sh_size / shdr.sh_entsize; ++i) {
      GElf_Sym sym;
      gelf_getsym(data, static_cast<int>(i), &sym);
      const int type = GELF_ST_TYPE(sym.st_info);
      // Undefined symbols are imports: they have no code in this file, so they can cover no
      // address of it.
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) ||
          sym.st_shndx == SHN_UNDEF) {
        continue;
      }
      // The table's sh_link gives the section of its strings. The name is copied into a
      // std::string, because libelf's pointer is not valid after elf_end().
      symbols.push_back({elf_strptr(elf, shdr.sh_link, sym.st_name),
                         sym.st_value, sym.st_size, GELF_ST_BIND(sym.st_info)});
    }
  }
  elf_end(elf);
  close(fd);
  return symbols;
}

// Returns the raw bytes of the build-id note, not their hexadecimal form, and an empty string when
// no note section holds one.
std::string BuildIdOf(const std::string& path) {
  std::string id;
  elf_version(EV_CURRENT);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr && id.empty();
       scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type != SHT_NOTE) {
      continue;
    }
    Elf_Data* data = elf_getdata(scn, nullptr);
    GElf_Nhdr note;
    size_t name_at = 0;
    size_t desc_at = 0;
    // gelf_getnote() returns the offset of the next note and 0 at the end, so `at` is both the
    // cursor and the stop condition.
    for (size_t at = 0;
         (at = gelf_getnote(data, at, &note, &name_at, &desc_at)) != 0;) {
      if (note.n_type == NT_GNU_BUILD_ID) {
        // The length comes from the note, as the bytes may include a NUL.
        id.assign(static_cast<const char*>(data->d_buf) + desc_at,
                  note.n_descsz);
      }
    }
  }
  elf_end(elf);
  close(fd);
  return id;
}

// The rule, plainly, over a file's table: "" when no function covers.
const FileSymbol* ModelAnswer(const std::vector<FileSymbol>& symbols,
                              uint64_t address) {
  // The lower rank wins; a binding that is neither global nor weak ranks last, with the local
  // ones.
  const auto rank = [](int binding) {
    return binding == STB_GLOBAL ? 0 : binding == STB_WEAK ? 1 : 2;
  };
  // Points into the caller's vector, which must outlive the result; it stays null when no function
  // covers the address.
  const FileSymbol* best = nullptr;
  for (const FileSymbol& s : symbols) {
    // Subtracting the start avoids the overflow that start + size could meet. With start 0x100 and
    // size 0x20, 0x11f is covered (0x1f < 0x20) and 0x120 is not.
    const bool covers = s.size == 0
                            ? address == s.start
                            : address >= s.start && address - s.start < s.size;
    // The latest start wins, which makes an inner function beat the one around it. The strict
    // comparison of ranks keeps the first in table order when start and rank are both equal.
    if (covers &&
        (best == nullptr || s.start > best->start ||
         (s.start == best->start && rank(s.binding) < rank(best->binding)))) {
      best = &s;
    }
  }
  return best;
}

// The expected names must come from the table that the answer came from, since the two tables of a
// file can list different functions. kNone maps to SHT_SYMTAB too, so callers look at it
// separately.
Elf64_Word TableOf(SymbolSource source) {
  return source == SymbolSource::kDynamicTable ? SHT_DYNSYM : SHT_SYMTAB;
}

// Returns what the command wrote to its standard output. The exit status is not reported: a
// command that could not run shows as missing text, which the callers' comparisons reject.
std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t size;
  while ((size = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    // Appended by length, so that binary output with NUL bytes, such as the object read through
    // cat, arrives whole.
    output.append(buffer, size);
  }
  pclose(pipe);
  return output;
}

// Takes a link-time address, as addr2line reads the file and knows nothing of where it is loaded.
// With -f the function's name is the first output line and the source position the second; without
// -C the name stays mangled.
std::string Addr2lineFunction(const std::string& path, uint64_t address) {
  char command[PATH_MAX + 64];
  std::snprintf(command, sizeof(command), "addr2line -f -e '%s' 0x%llx",
                path.c_str(), static_cast<unsigned long long>(address));
  const std::string output = RunCommand(command);
  return output.substr(0, output.find('\n'));
}

// Every function of the table at its start, middle, last byte and just
// past it, named as the rule names it from the same table.
void ExpectTheRuleOverTheObject(const LoadedObjects& snapshot,
                                const void* some_function) {
  // The first answer supplies the path, the load bias and the table to read, so the same check
  // serves indexed objects and those answered from the dynamic table.
  AddressName first;
  ASSERT_TRUE(snapshot.NameAddress(some_function, &first));
  ASSERT_NE(first.source, SymbolSource::kNone);
  const std::string path = first.object_path;
  const std::vector<FileSymbol> symbols =
      FunctionSymbolsOf(path, TableOf(first.source));
  ASSERT_FALSE(symbols.empty()) << path;
  int named = 0;
  for (const FileSymbol& symbol : symbols) {
    // For size 0x20 the offsets are 0, 0x10, 0x1f and 0x20; the last belongs to a neighbour, an
    // enclosing function or nothing.
    for (const uint64_t offset :
         {uint64_t{0}, symbol.size / 2, symbol.size - 1, symbol.size}) {
      // With size 0, size - 1 wraps to the largest uint64_t; that offset is dropped and only the
      // start is asked for.
      if (symbol.size == 0 && offset != 0) continue;
      const uint64_t link = symbol.start + offset;
      const auto* pc = reinterpret_cast<const void*>(link + first.load_bias);
      AddressName name;
      ASSERT_TRUE(snapshot.NameAddress(pc, &name)) << symbol.name;
      EXPECT_EQ(name.link_address, link);
      EXPECT_EQ(std::string(name.object_path), path);
      // The expected name is not simply symbol.name: an alias or a nested function may win at this
      // address.
      const FileSymbol* expected = ModelAnswer(symbols, link);
      // An address inside the object but in no function still returns true, with path and link
      // address filled in and an empty name.
      if (expected == nullptr) {
        EXPECT_EQ(name.source, SymbolSource::kNone) << name.name;
        EXPECT_STREQ(name.name, "");
        continue;
      }
      ++named;
      EXPECT_EQ(name.source, first.source);
      // Names are compared up to 255 characters, the longest that an answer carries.
      EXPECT_EQ(std::string(name.name), expected->name.substr(0, 255))
          << std::hex << link << " in " << symbol.name;
      EXPECT_EQ(name.symbol_address, expected->start + first.load_bias);
      EXPECT_EQ(name.symbol_size, expected->size);
    }
  }
  // Fails when every address fell in a gap, where the checks of names would not have run at all.
  EXPECT_GT(named, 0);
}

// Holds one dlopen() reference for the length of a test. Close() gives it up early and clears the
// handle, so the destructor does not close it a second time.
class NamedObject {
 public:
  NamedObject() : handle_(dlopen(ZARNET_NAMED_OBJECT, RTLD_NOW | RTLD_LOCAL)) {}
  ~NamedObject() { Close(); }
  void Close() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
  }
  bool loaded() const { return handle_ != nullptr; }
  // A null handle equals RTLD_DEFAULT in glibc and would search the whole process, so tests assert
  // loaded() before they call this.
  const void* Find(const char* name) const { return dlsym(handle_, name); }

 private:
  void* handle_;
};

// Checks the whole function table against the model first, then single cases by name, then the
// object's path, base and build-id against other sources.
TEST(NameAddressTest, NamesASharedObjectAsTheRuleAndAddr2lineDo) {
  const NamedObject object;
  ASSERT_TRUE(object.loaded()) << dlerror();
  ASSERT_GT(objects.Refresh(), 0);
  const void* plain = object.Find("NamedPlain");
  ExpectTheRuleOverTheObject(objects, plain);

  // The cases the fixture exists for, by name.
  const char* outer = static_cast<const char*>(object.Find("NamedOuter"));
  // The offsets into NamedOuter go before, into and past the function nested in it; the last one
  // needs the outer function to be resumed.
  const struct {
    const void* pc;
    const char* name;
  } cases[] = {
      {plain, "NamedPlain"},  // Not its weak alias.
      {outer + 4, "NamedOuter"},
      {outer + 20, "NamedInner"},
      {outer + 30, "NamedOuter"},  // Past the inner one's end.
      {object.Find("NamedLabel"), "NamedLabel"},
  };
  for (const auto& c : cases) {
    AddressName name;
    ASSERT_TRUE(objects.NameAddress(c.pc, &name));
    EXPECT_STREQ(name.name, c.name);
  }
  AddressName name;
  ASSERT_TRUE(objects.NameAddress(plain, &name));
  EXPECT_STREQ(name.object_path, ZARNET_NAMED_OBJECT);
  Dl_info info = {};
  ASSERT_NE(dladdr(plain, &info), 0);
  // dladdr() reports the loader's own view of the base address, independent of the snapshot.
  EXPECT_EQ(name.object_base, info.dli_fbase);
  const std::string build_id = BuildIdOf(ZARNET_NAMED_OBJECT);
  ASSERT_FALSE(build_id.empty());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.build_id),
                        name.build_id_size),
            build_id);

  // addr2line -e object_path link_address names the same compiled
  // functions (the assembly ones have no line information, so it would
  // fall back to the nearest symbol below).
  for (const char* function :
       {"NamedPlain", "_ZN5named9PerimeterERKNS_5ShapeEi",
        "_ZN5named9PerimeterEi", "_ZN5named5TwiceIlEET_S1_"}) {
    const char* pc = static_cast<const char*>(object.Find(function));
    ASSERT_NE(pc, nullptr) << function;
    // Two bytes in, the address is not a symbol's start, so the name has to come from the range
    // that covers it.
    ASSERT_TRUE(objects.NameAddress(pc + 2, &name));
    EXPECT_STREQ(name.name, function);
    EXPECT_EQ(Addr2lineFunction(name.object_path, name.link_address), function);
  }
}

// In the program, with no -rdynamic: its functions are not exported.
__attribute__((noinline)) int ProgramLocalFunction(int a) { return a * 7; }

TEST(NameAddressTest, NamesTheProgramByItsRealPath) {
  ASSERT_GT(objects.Refresh(), 0);
  char path[PATH_MAX] = {};
  // readlink() does not write a terminator; the zeroed buffer with its last byte held back
  // supplies it.
  ASSERT_GT(readlink("/proc/self/exe", path, sizeof(path) - 1), 0);
  const auto* pc = reinterpret_cast<const char*>(&ProgramLocalFunction) + 1;
  AddressName name;
  ASSERT_TRUE(objects.NameAddress(pc, &name));
  EXPECT_STREQ(name.object_path, path);
  const std::vector<FileSymbol> symbols =
      FunctionSymbolsOf(path, TableOf(name.source));
  const FileSymbol* expected = ModelAnswer(symbols, name.link_address);
  // Having no name is accepted only when the dynamic table has no function at the address either.
  if (name.source == SymbolSource::kNone) {
    EXPECT_EQ(
        ModelAnswer(FunctionSymbolsOf(path, SHT_DYNSYM), name.link_address),
        nullptr);
  } else {
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(std::string(name.name), expected->name);
    EXPECT_EQ(Addr2lineFunction(path, name.link_address), expected->name);
  }
  // Where the program does export a function (main is not; the test
  // framework's entry points are not either), addresses outside every
  // object are not named at all.
  EXPECT_FALSE(objects.NameAddress(nullptr, &name));
}

TEST(NameAddressTest, DemangledNamesAreThoseOfCxxfilt) {
  const NamedObject object;
  ASSERT_TRUE(object.loaded());
  ASSERT_GT(objects.Refresh(), 0);
  // The names are copied out, because the AddressName they come from lasts for one pass of the
  // loop.
  std::vector<std::pair<std::string, std::string>> pairs;
  // The fixture's C++ functions and some of libstdc++'s, whose names are
  // long and nested.
  for (const void* pc : {object.Find("_ZN5named9PerimeterERKNS_5ShapeEi"),
                         object.Find("_ZN5named9PerimeterEi"),
                         object.Find("_ZN5named5TwiceIlEET_S1_"),
                         reinterpret_cast<const void*>(&std::terminate),
                         static_cast<const void*>(dlsym(
                             RTLD_DEFAULT,
                             "_ZNKSt7__cxx1112basic_stringIcSt11char_traitsIcE"
                             "SaIcEE7compareEPKc"))}) {
    ASSERT_NE(pc, nullptr);
    AddressName name;
    ASSERT_TRUE(objects.NameAddress(pc, &name));
    // c++filt echoes a name that it cannot demangle, so the comparison below would mean little for
    // one without the prefix.
    ASSERT_EQ(std::strncmp(name.name, "_Z", 2), 0) << name.name;
    pairs.emplace_back(name.name, name.demangled);
  }
  std::string command = "c++filt";
  // One run takes the names as arguments and prints a line for each in the same order, which lets
  // the loop below walk the output in step with `pairs`.
  for (const auto& pair : pairs) command += " '" + pair.first + "'";
  const std::string output = RunCommand(command);
  size_t at = 0;
  for (const auto& pair : pairs) {
    const size_t end = output.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(pair.second, output.substr(at, end - at).substr(0, 255));
    at = end + 1;
  }
  // Not a C++ name: no demangling.
  AddressName name;
  ASSERT_TRUE(objects.NameAddress(object.Find("NamedPlain"), &name));
  EXPECT_STREQ(name.demangled, "");
}

// NameAddress() has to leave errno alone: called from a signal handler, a change would reach the
// code that was interrupted.
TEST(NameAddressTest, KeepsErrno) {
  const NamedObject object;
  ASSERT_TRUE(object.loaded());
  ASSERT_GT(objects.Refresh(), 0);
  const char* plain = static_cast<const char*>(object.Find("NamedPlain"));
  // One address in the shared object, one 4 GiB below it, and one in the program.
  for (const void* pc :
       {static_cast<const void*>(plain),
        static_cast<const void*>(plain - 0x100000000),
        reinterpret_cast<const void*>(&ProgramLocalFunction)}) {
    AddressName name;
    // Linux has no error with this number, so a failing call in between could not set it by
    // chance.
    errno = 4321;
    // The result is not checked, since what lies 4 GiB below the object depends on the process's
    // layout.
    objects.NameAddress(pc, &name);
    EXPECT_EQ(errno, 4321);
  }
}

TEST(NameAddressTest, AnUnloadedObjectIsNotNamed) {
  NamedObject object;
  ASSERT_TRUE(object.loaded());
  ASSERT_GT(objects.Refresh(), 0);
  const void* plain = object.Find("NamedPlain");
  AddressName name;
  ASSERT_TRUE(objects.NameAddress(plain, &name));
  object.Close();
  // RTLD_NOLOAD returns null only when the object is no longer loaded. Without this check, a
  // reference held elsewhere would keep it mapped and the next expectation would fail for another
  // reason.
  ASSERT_EQ(dlopen(ZARNET_NAMED_OBJECT, RTLD_NOW | RTLD_NOLOAD), nullptr);
  // The snapshot still dates from before the unload here; the second check below repeats the
  // question after a refresh.
  EXPECT_FALSE(objects.NameAddress(plain, &name)) << name.name;
  ASSERT_GT(objects.Refresh(), 0);
  EXPECT_FALSE(objects.NameAddress(plain, &name)) << name.name;
}

// The names come from memory that Refresh() filled, never from the file:
// a deleted file changes nothing; a truncated or overwritten one changes
// the mapped object itself, which the identity check then refuses (false)
// rather than a read of it faulting.
// In a child of its own, which ends with _exit: the objects whose files
// were cut stay loaded, and running their destructors at exit would fault.
void ExpectNamesWithoutTheFile() {
  const std::string bytes =
      RunCommand(std::string("cat '") + ZARNET_NAMED_OBJECT + "'");
  ASSERT_FALSE(bytes.empty());
  for (const char* change : {"delete", "truncate", "overwrite"}) {
    SCOPED_TRACE(change);
    char path[] = "/tmp/zarnet_named_object_XXXXXX.so";
    // The 3 is the length of ".so", which follows the X's that mkstemps() replaces in `path`. The
    // array is therefore set up anew in each pass.
    const int fd = mkstemps(path, 3);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
    // The copy is a file of its own, so the loader maps it as a new object even though the earlier
    // copies stay loaded.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    ASSERT_GT(objects.Refresh(), 0);
    const void* pc = dlsym(handle, "_ZN5named9PerimeterEi");
    AddressName before;
    ASSERT_TRUE(objects.NameAddress(pc, &before));
    ASSERT_EQ(before.source, SymbolSource::kSymbolTable);
    if (std::strcmp(change, "truncate") == 0) {
      // Touching a mapped page that lies wholly past the new end of the file raises SIGBUS.
      ASSERT_EQ(truncate(path, 100), 0);
    } else if (std::strcmp(change, "overwrite") == 0) {
      // Opened without O_TRUNC, so the same file keeps its length and its mapped pages change in
      // content only.
      const int out = open(path, O_WRONLY | O_CLOEXEC);
      ASSERT_GE(out, 0);
      const std::string garbage(bytes.size(), '\x5a');
      ASSERT_EQ(write(out, garbage.data(), garbage.size()),
                static_cast<ssize_t>(garbage.size()));
      close(out);
    }
    // For "delete" this is the change under test; for the other two it removes the temporary file.
    unlink(path);
    AddressName after;
    const bool found = objects.NameAddress(pc, &after);
    if (std::strcmp(change, "delete") == 0) {
      ASSERT_TRUE(found);
      EXPECT_STREQ(after.demangled, "named::Perimeter(int)");
    }
    // After a cut or an overwrite, both results are accepted, but a name that is given must be the
    // one from before.
    if (found) {
      EXPECT_STREQ(after.name, before.name);
      EXPECT_EQ(after.source, SymbolSource::kSymbolTable);
    }
  }
}

TEST(NameAddressTest, NeverReadsTheFileAfterTheSnapshot) {
  EXPECT_CHILD_PASSES(
      testing_support::RunChecksInChild(ExpectNamesWithoutTheFile));
}

TEST(NameAddressTest, NamesTheVdsoFromItsDynamicTable) {
  const auto base = reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR));
  if (base == nullptr) GTEST_SKIP() << "the process has no vDSO";
  DynamicSymbols vdso(base);
  DynamicSymbol symbol;
  // DynamicSymbols finds the function's address by name, which gives the reverse lookup below
  // something to be compared with.
  ASSERT_TRUE(
      vdso.LookupSymbol("__vdso_clock_gettime", nullptr, STT_FUNC, &symbol));
  ASSERT_GT(objects.Refresh(), 0);
  AddressName name;
  ASSERT_TRUE(
      objects.NameAddress(static_cast<const char*>(symbol.address) + 1, &name));
  EXPECT_STREQ(name.object_path, "linux-vdso.so.1");
  EXPECT_EQ(name.object_base, base);
  EXPECT_EQ(name.source, SymbolSource::kDynamicTable);
  // Global before its weak alias clock_gettime.
  EXPECT_STREQ(name.name, "__vdso_clock_gettime");
  EXPECT_EQ(name.symbol_address, reinterpret_cast<uintptr_t>(symbol.address));
}

// Gives 0 both for an empty arena and for none at all, so the caller asserts a positive figure
// before it relies on the number.
uint64_t ArenaBytesInUse(const LoadedObjects& snapshot) {
  const object_extras::Extras* extras = object_extras::FindExtras(&snapshot);
  const symbol_index::SymbolArena* arena =
      extras == nullptr ? nullptr : symbol_index::FindArena(*extras);
  return arena == nullptr ? 0 : arena->used_bytes();
}

TEST(NameAddressTest, ARefreshReadsOnlyTheObjectsItHasNotSeen) {
  static LoadedObjects incremental;
  // Two refreshes before the baseline, as after each unload below, so that both figures are taken
  // in the same state.
  ASSERT_GT(incremental.Refresh(), 0);
  ASSERT_GT(incremental.Refresh(), 0);
  const uint64_t in_use = ArenaBytesInUse(incremental);
  ASSERT_GT(in_use, 0u);
  for (int round = 0; round < 3; ++round) {
    NamedObject object;
    ASSERT_TRUE(object.loaded());
    const uint64_t read_before = symbol_index::NumObjectsRead();
    ASSERT_GT(incremental.Refresh(), 0);
    // The difference is 1 after the first refresh and still 1 after the second: the new object was
    // read once, and the others not again.
    EXPECT_EQ(symbol_index::NumObjectsRead() - read_before, 1u);
    ASSERT_GT(incremental.Refresh(), 0);
    EXPECT_EQ(symbol_index::NumObjectsRead() - read_before, 1u);
    AddressName name;
    ASSERT_TRUE(incremental.NameAddress(object.Find("NamedPlain"), &name));
    EXPECT_STREQ(name.name, "NamedPlain");
    object.Close();
    // Two snapshots without it: its block is no snapshot's any more.
    ASSERT_GT(incremental.Refresh(), 0);
    ASSERT_GT(incremental.Refresh(), 0);
    // A block that was not given back would raise this figure with each round.
    EXPECT_EQ(ArenaBytesInUse(incremental), in_use) << "round " << round;
  }
}

TEST(NameAddressTest, IndexesThatDoNotFitAnswerFromTheDynamicTable) {
  const NamedObject object;
  ASSERT_TRUE(object.loaded());
  static LoadedObjects tiny;
  RefreshOptions options;
  // With no storage allowed, no index can be kept, and lookups fall back to the dynamic tables in
  // the mapped objects.
  options.max_storage_bytes = 0;
  ASSERT_GT(tiny.Refresh(options), 0);
  EXPECT_GT(tiny.GetNumUnindexed(), 1);
  const char* outer = static_cast<const char*>(object.Find("NamedOuter"));
  const struct {
    const void* pc;
    const char* name;
  } cases[] = {
      {object.Find("NamedPlain"), "NamedPlain"},
      {outer + 30, "NamedOuter"},
      {outer + 20, "NamedInner"},
      {object.Find("_ZN5named9PerimeterEi"), "_ZN5named9PerimeterEi"},
  };
  for (const auto& c : cases) {
    AddressName name;
    ASSERT_TRUE(tiny.NameAddress(c.pc, &name));
    EXPECT_EQ(name.source, SymbolSource::kDynamicTable);
    EXPECT_STREQ(name.name, c.name);
    // Without an index there is no demangled form, even for the C++ function in the list.
    EXPECT_STREQ(name.demangled, "");
  }
  // The source is now kDynamicTable, so TableOf() makes the model read SHT_DYNSYM this time.
  ExpectTheRuleOverTheObject(tiny, object.Find("NamedPlain"));
  // With room, none is left out.
  ASSERT_GT(objects.Refresh(), 0);
  EXPECT_EQ(objects.GetNumUnindexed(), 0);
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
