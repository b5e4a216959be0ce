// LoadedObjects against the loader itself: Symbolize() equals dladdr over
// sampled addresses of every object the test process has loaded (symbol
// starts, ends and middles, symbols of size 0, aliases, the gaps between and
// around segments), and answers an object unloaded since the snapshot as
// absent, also when its range holds other memory, also where a seccomp
// filter refuses process_vm_readv.
#include "debugging/internal/loaded_objects.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "debugging/internal/address_is_readable.h"
#include "debugging/internal/dynamic_symbols.h"
#include "debugging/internal/tests/stress/stress_env.h"
#include "testing/in_child.h"
#include "testing/syscall_filter.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using testing_support::ChildFail;
using testing_support::ChildSkip;
using testing_support::RunInChild;

// Nothing runs at load time: the snapshot storage is constant-initialised.
#if defined(__cpp_constinit)
constinit
#endif
    LoadedObjects objects;

void* LoadTestObject(const char* path = ZARNET_LOADED_OBJECT) {
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

struct LoadedObject {
  std::string name;
  uintptr_t bias = 0;
  std::vector<Elf64_Phdr> phdrs;
};

std::vector<LoadedObject> ListObjects() {
  std::vector<LoadedObject> list;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* out = static_cast<std::vector<LoadedObject>*>(data);
        out->push_back({info->dlpi_name,
                        info->dlpi_addr,
                        {info->dlpi_phdr, info->dlpi_phdr + info->dlpi_phnum}});
        return 0;
      },
      &list);
  return list;
}

// The addresses worth asking about in one object, and what kinds they are.
struct Samples {
  std::vector<uintptr_t> addresses;
  int size_zero = 0;  // Symbols of size 0, asked at their start.
  int aliases = 0;    // Symbols that start where an earlier one does.
  int gaps = 0;       // Addresses around and between the segments.
};

void AddSegmentEdges(const LoadedObject& object, Samples* samples) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (const Elf64_Phdr& phdr : object.phdrs) {
    if (phdr.p_type != PT_LOAD) continue;
    const uintptr_t start = object.bias + phdr.p_vaddr;
    const uintptr_t end = start + phdr.p_memsz;
    for (uintptr_t at : {(start & ~(page - 1)) - 1, start & ~(page - 1), start,
                         end - 1, end, end + 1, (end + page) & ~(page - 1)}) {
      samples->addresses.push_back(at);
      ++samples->gaps;
    }
  }
}

// Every defined symbol's edges and middle, at most about 2,000 symbols of
// an object (spread over its table; 100 under valgrind).
void AddSymbols(const LoadedObject& object, Samples* samples) {
  const DynamicSymbols symbols(object.bias, object.phdrs.data(),
                               static_cast<int>(object.phdrs.size()));
  if (!symbols.IsPresent()) return;
  const int stride =
      symbols.GetNumSymbols() / static_cast<int>(stress::Scaled(2000)) + 1;
  std::set<uintptr_t> starts;
  int index = 0;
  for (const DynamicSymbol& symbol : symbols) {
    if (index++ % stride != 0) continue;
    if (symbol.symbol->st_shndx == SHN_UNDEF ||
        symbol.symbol->st_shndx == SHN_ABS ||
        ELF64_ST_TYPE(symbol.symbol->st_info) == STT_TLS) {
      continue;
    }
    const auto start = reinterpret_cast<uintptr_t>(symbol.address);
    const uintptr_t size = symbol.symbol->st_size;
    if (size == 0) ++samples->size_zero;
    if (!starts.insert(start).second) ++samples->aliases;
    for (uintptr_t at :
         {start - 1, start, start + size / 2, start + size - 1, start + size}) {
      samples->addresses.push_back(at);
    }
  }
}

// "" when both agree on `address`, else what differs.
std::string CompareWithDladdr(uintptr_t address) {
  const void* pc = reinterpret_cast<const void*>(address);
  Dl_info info = {};
  const bool found = dladdr(pc, &info) != 0;
  SymbolizedAddress where = {};
  if (objects.Symbolize(pc, &where) != found) {
    return found ? std::string("not found; dladdr: ") + info.dli_fname
                 : std::string("found in ") + where.object_name;
  }
  if (!found) return "";
  std::string diff;
  if (std::strcmp(info.dli_fname, where.object_name) != 0) {
    diff += std::string(" name ") + where.object_name + " != " + info.dli_fname;
  }
  if (info.dli_fbase != where.object_base) diff += " base differs";
  if ((info.dli_sname != nullptr) != where.has_symbol) {
    diff += std::string(" symbol ") +
            (where.has_symbol ? where.symbol.name : "(none)") +
            " != " + (info.dli_sname != nullptr ? info.dli_sname : "(none)");
  } else if (where.has_symbol &&
             (std::strcmp(info.dli_sname, where.symbol.name) != 0 ||
              info.dli_saddr != where.symbol.address)) {
    diff +=
        std::string(" symbol ") + where.symbol.name + " != " + info.dli_sname;
  }
  return diff.empty() ? "" : std::string(info.dli_fname) + ":" + diff;
}

TEST(LoadedObjectsTest, SymbolizeEqualsDladdrOverEveryLoadedObject) {
  void* handle = LoadTestObject();
  ASSERT_NE(handle, nullptr) << dlerror();
  const std::vector<LoadedObject> list = ListObjects();
  ASSERT_EQ(objects.Refresh(), static_cast<int>(list.size()));
  EXPECT_EQ(objects.GetNumObjects(), static_cast<int>(list.size()));
  EXPECT_EQ(objects.GetNumDropped(), 0);

  Samples all;
  for (const LoadedObject& object : list) {
    Samples samples;
    AddSegmentEdges(object, &samples);
    AddSymbols(object, &samples);
    int mismatches = 0;
    for (uintptr_t at : samples.addresses) {
      const std::string diff = CompareWithDladdr(at);
      if (!diff.empty() && ++mismatches <= 5) {
        ADD_FAILURE() << "at 0x" << std::hex << at << ": " << diff;
      }
    }
    EXPECT_EQ(mismatches, 0)
        << "of " << samples.addresses.size() << " in " << object.name;
    all.size_zero += samples.size_zero;
    all.aliases += samples.aliases;
    all.gaps += samples.gaps;
    all.addresses.insert(all.addresses.end(), samples.addresses.begin(),
                         samples.addresses.end());
  }
  // The kinds of address the comparison is meant to cover did occur.
  EXPECT_GT(all.size_zero, 0);
  EXPECT_GT(all.aliases, 0);
  EXPECT_GT(all.gaps, 0);
  EXPECT_GT(all.addresses.size(), static_cast<size_t>(stress::Scaled(10000)));
  dlclose(handle);
}

TEST(LoadedObjectsTest, NamesTheTestObjectsSymbols) {
  void* handle = LoadTestObject();
  ASSERT_NE(handle, nullptr) << dlerror();
  objects.Refresh();
  const struct {
    const char* symbol;
    size_t offset;
    const char* expected;  // dladdr's choice among aliases: the first.
  } cases[] = {
      {"LoadedObjectAdd", 0, nullptr},
      {"LoadedObjectAdd", 1, nullptr},
      {"LoadedObjectMarker", 0, "LoadedObjectMarker"},
      {"loaded_object_data", 100, "loaded_object_data"},
  };
  for (const auto& c : cases) {
    const auto* at =
        static_cast<const char*>(dlsym(handle, c.symbol)) + c.offset;
    Dl_info info = {};
    ASSERT_NE(dladdr(at, &info), 0);
    SymbolizedAddress where = {};
    ASSERT_TRUE(objects.Symbolize(at, &where)) << c.symbol;
    EXPECT_STREQ(where.object_name, ZARNET_LOADED_OBJECT);
    ASSERT_TRUE(where.has_symbol) << c.symbol;
    EXPECT_STREQ(where.symbol.name, info.dli_sname);
    if (c.expected != nullptr) {
      EXPECT_STREQ(where.symbol.name, c.expected);
    }
    EXPECT_EQ(where.symbol.address, info.dli_saddr);
  }
  dlclose(handle);
}

// The object's range after dlclose: what Symbolize() must answer from a
// snapshot that still lists it.
struct UnloadedRange {
  uintptr_t function = 0;
  uintptr_t start = 0;
  uintptr_t end = 0;
};

// Loads the test object, takes a snapshot, unloads it.
bool LoadSnapshotUnload(UnloadedRange* range) {
  void* handle = LoadTestObject();
  if (handle == nullptr) return false;
  range->function =
      reinterpret_cast<uintptr_t>(dlsym(handle, "LoadedObjectAdd"));
  objects.Refresh();
  SymbolizedAddress where = {};
  if (!objects.Symbolize(reinterpret_cast<const void*>(range->function),
                         &where)) {
    return false;
  }
  range->start = reinterpret_cast<uintptr_t>(where.object_base);
  // The object's end: the last loaded segment's last page.
  uintptr_t end = range->start;
  while (objects.Symbolize(reinterpret_cast<const void*>(end), &where) &&
         std::strcmp(where.object_name, ZARNET_LOADED_OBJECT) == 0) {
    end += static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  }
  range->end = end;
  // Unloaded for good: no earlier handle keeps it.
  return dlclose(handle) == 0 &&
         dlopen(ZARNET_LOADED_OBJECT, RTLD_NOW | RTLD_NOLOAD) == nullptr;
}

// Other memory in the range: every byte 0x41, so a view that took it for
// the object would walk a dynamic section without DT_NULL off its end.
void* MapOverRange(const UnloadedRange& range) {
  void* at = mmap(reinterpret_cast<void*>(range.start), range.end - range.start,
                  PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (at == MAP_FAILED) return nullptr;
  std::memset(at, 0x41, range.end - range.start);
  return at;
}

void ExpectAbsentEverywhere(const UnloadedRange& range) {
  SymbolizedAddress where = {};
  for (uintptr_t at = range.start; at < range.end; at += 512) {
    EXPECT_FALSE(objects.Symbolize(reinterpret_cast<const void*>(at), &where))
        << "named 0x" << std::hex << at << " in " << where.object_name;
  }
  EXPECT_FALSE(
      objects.Symbolize(reinterpret_cast<const void*>(range.function), &where));
}

TEST(LoadedObjectsTest, UnloadedObjectIsAbsentUnmappedOrMappedAnew) {
  UnloadedRange range;
  ASSERT_TRUE(LoadSnapshotUnload(&range));
  ASSERT_LT(range.start, range.function);
  ASSERT_LT(range.function, range.end);
  ExpectAbsentEverywhere(range);  // Unmapped: process_vm_readv fails.

  void* other = MapOverRange(range);
  if (other == nullptr) GTEST_SKIP() << "the range was taken in between";
  ExpectAbsentEverywhere(range);  // Other bytes where the dynamic section was.
  munmap(other, range.end - range.start);
}

TEST(LoadedObjectsTest, ObjectLoadedAgainAtItsPlaceIsNamedRightly) {
  UnloadedRange range;
  ASSERT_TRUE(LoadSnapshotUnload(&range));
  void* handle = LoadTestObject();
  ASSERT_NE(handle, nullptr);
  // Where the loader put it back at the same place, the old snapshot's
  // answer is the right one; elsewhere the old range is absent.
  const auto* function =
      static_cast<const char*>(dlsym(handle, "LoadedObjectAdd"));
  SymbolizedAddress where = {};
  const bool found = objects.Symbolize(function, &where);
  if (reinterpret_cast<uintptr_t>(function) == range.function) {
    ASSERT_TRUE(found);
    EXPECT_STREQ(where.object_name, ZARNET_LOADED_OBJECT);
    EXPECT_EQ(where.symbol.address, function);
  } else {
    EXPECT_FALSE(found);
  }
  dlclose(handle);
}

// A plug-in that the loader may unload, whatever its SONAME, is checked
// before its tables are viewed: after dlclose, `probe` (in `path`, which
// the plug-in brought in) is absent rather than a fault.
TEST(LoadedObjectsTest, PlugInsAreNeverTakenForStartUpObjects) {
  const struct {
    const char* what;
    const char* plugin;
    const char* probed;  // The object that holds `symbol`.
    const char* symbol;
  } cases[] = {
      {"a plug-in whose SONAME start-up objects need",
       ZARNET_LIBC_SONAME_OBJECT, ZARNET_LIBC_SONAME_OBJECT, "LoadedObjectAdd"},
      {"an object that only a plug-in needs", ZARNET_LOADED_PLUGIN,
       ZARNET_LOADED_DEPENDENCY, "LoadedDependencyFunction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_CHILD_PASSES(RunInChild([&c] {
      void* handle = LoadTestObject(c.plugin);
      if (handle == nullptr) return ChildFail(dlerror());
      const void* function = dlsym(handle, c.symbol);
      objects.Refresh();
      SymbolizedAddress where = {};
      if (function == nullptr || !objects.Symbolize(function, &where) ||
          std::strcmp(where.object_name, c.probed) != 0) {
        return ChildFail("the loaded object is not named");
      }
      if (dlclose(handle) != 0 ||
          dlopen(c.probed, RTLD_NOW | RTLD_NOLOAD) != nullptr) {
        return ChildFail("the object stays loaded");
      }
      return objects.Symbolize(function, &where)
                 ? ChildFail("the unloaded object is named")
                 : 0;
    }));
  }
}

// The dynamic section of the object loaded from `path`, through DT_NULL.
std::string DynamicSection(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) return "";
  const ElfW(Dyn)* end = map->l_ld;
  while (end->d_tag != DT_NULL) ++end;
  return std::string(reinterpret_cast<const char*>(map->l_ld),
                     reinterpret_cast<const char*>(end + 1));
}

// Another object loaded where the snapshot saw one is refused (not named
// as the first, with the second's symbol), however late in its dynamic
// section and its tables it differs.
TEST(LoadedObjectsTest, AnotherObjectAtTheSamePlaceIsRefused) {
  const struct {
    const char* what;
    const char* first;
    const char* second;
    const char* symbol;  // The second's function.
    size_t same_bytes;   // Of the dynamic sections, from their start.
  } cases[] = {
      {"a byte-identical dynamic section, another SONAME and other symbols",
       ZARNET_TWIN_A_OBJECT, ZARNET_TWIN_B_OBJECT, "TwinOmega", SIZE_MAX},
      {"a dynamic section that differs after its first entry",
       ZARNET_FLAGGED_A_OBJECT, ZARNET_FLAGGED_B_OBJECT, "TwinAlpha", 16},
      {"a dynamic section that differs after 1,024 bytes (70 DT_NEEDED)",
       ZARNET_NEEDY_A_OBJECT, ZARNET_NEEDY_B_OBJECT, "TwinAlpha", 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_CHILD_PASSES(RunInChild([&c] {
      void* first = LoadTestObject(c.first);
      if (first == nullptr) return ChildFail(dlerror());
      const std::string first_dynamic = DynamicSection(first);
      Dl_info info = {};
      if (dladdr(dlsym(first, "twin_data"), &info) == 0) {
        return ChildFail("no base of the first object");
      }
      const void* first_base = info.dli_fbase;
      objects.Refresh();
      if (dlclose(first) != 0) return ChildFail("cannot unload");
      void* second = LoadTestObject(c.second);
      if (second == nullptr) return ChildFail(dlerror());
      const void* function = dlsym(second, c.symbol);
      if (dladdr(function, &info) == 0 || info.dli_fbase != first_base) {
        return ChildSkip("the loader put the second object elsewhere");
      }
      const std::string second_dynamic = DynamicSection(second);
      const size_t same = std::min(c.same_bytes, first_dynamic.size());
      if (first_dynamic.compare(0, same, second_dynamic, 0, same) != 0 ||
          (c.same_bytes == SIZE_MAX) != (first_dynamic == second_dynamic)) {
        return ChildFail("the pair does not differ where it should");
      }
      SymbolizedAddress where = {};
      return objects.Symbolize(function, &where)
                 ? ChildFail("the second object is named as the first")
                 : 0;
    }));
  }
}

// A table page of a loaded object made unreadable or unmapped after the
// snapshot makes Symbolize() answer "not there" rather than fault.
TEST(LoadedObjectsTest, SymbolTablePageGoneAfterTheSnapshotIsNoFault) {
  const struct {
    const char* what;
    bool unmap;
  } cases[] = {{"made unreadable", false}, {"unmapped", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_CHILD_PASSES(RunInChild([&c] {
      void* handle = LoadTestObject();
      if (handle == nullptr) return ChildFail(dlerror());
      const void* function = dlsym(handle, "LoadedObjectAdd");
      link_map* map = nullptr;
      if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) {
        return ChildFail("no link map");
      }
      uintptr_t symtab = 0;
      for (const ElfW(Dyn)* dyn = map->l_ld; dyn->d_tag != DT_NULL; ++dyn) {
        if (dyn->d_tag == DT_SYMTAB) symtab = dyn->d_un.d_ptr;
      }
      const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
      void* table_page = reinterpret_cast<void*>(symtab & ~(page - 1));
      objects.Refresh();
      SymbolizedAddress where = {};
      if (symtab == 0 || !objects.Symbolize(function, &where)) {
        return ChildFail("the loaded object is not named");
      }
      if ((c.unmap ? munmap(table_page, page)
                   : mprotect(table_page, page, PROT_NONE)) != 0) {
        return ChildFail("cannot take the page away");
      }
      return objects.Symbolize(function, &where)
                 ? ChildFail("named with its symbol table gone")
                 : 0;
    }));
  }
}

// A filter that fails process_vm_readv with EPERM, as sandboxes do.
bool RefuseProcessVmReadv() {
  return testing_support::FilterSyscall(SYS_process_vm_readv,
                                        testing_support::FailWith(EPERM));
}

TEST(LoadedObjectsTest, WithoutProcessVmReadvProbesInstead) {
  EXPECT_CHILD_PASSES(RunInChild([] {
    UnloadedRange range;
    if (!LoadSnapshotUnload(&range)) return ChildFail("no test object");
    if (!RefuseProcessVmReadv()) return ChildSkip("no seccomp filter here");
    char byte = 0;
    iovec local = {&byte, 1};
    iovec remote = {&byte, 1};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != -1 ||
        errno != EPERM) {
      return ChildFail("the filter let process_vm_readv through");
    }
    SymbolizedAddress where = {};
    Dl_info info = {};
    const void* puts_address = reinterpret_cast<const void*>(&std::puts);
    if (!objects.Symbolize(puts_address, &where) || !where.has_symbol ||
        dladdr(puts_address, &info) == 0 ||
        std::strcmp(where.symbol.name, info.dli_sname) != 0) {
      return ChildFail("a loaded object is not named without process_vm_readv");
    }
    if (objects.Symbolize(reinterpret_cast<const void*>(range.function),
                          &where)) {
      return ChildFail("the unmapped object is named");
    }
    if (MapOverRange(range) == nullptr) return 0;
    return objects.Symbolize(reinterpret_cast<const void*>(range.function),
                             &where)
               ? ChildFail("the range mapped anew is named as the object")
               : 0;
  }));
}

// Refuses process_vm_readv and the pipe that AddressIsReadable needs first,
// whose failure ends the process: any check of an object is fatal.
bool RefuseEveryCheck() {
  const long calls[] = {// NOLINT(google-runtime-int)
                        SYS_process_vm_readv, SYS_pipe, SYS_pipe2};
  return testing_support::FilterSyscalls(calls,
                                         testing_support::FailWith(EPERM));
}

// The program, the vDSO and what the program needed at start-up are never
// unloaded: they are named without a system call.
TEST(LoadedObjectsTest, ObjectsLoadedAtStartUpAreNamedWithoutACheck) {
  objects.Refresh();
  EXPECT_CHILD_PASSES(RunInChild([] {
    if (!RefuseEveryCheck()) return ChildSkip("no seccomp filter here");
    const void* libraries[] = {
        reinterpret_cast<const void*>(&std::puts),  // The C library.
        reinterpret_cast<const void*>(&std::thread::hardware_concurrency),
    };
    for (const void* address : libraries) {
      SymbolizedAddress where = {};
      if (!objects.Symbolize(address, &where) || !where.has_symbol) {
        return ChildFail("an object of the start-up set is not named");
      }
    }
    // The program's own functions (this library's too, in a static build)
    // are not dynamic symbols: named by object.
    const void* ours[] = {reinterpret_cast<const void*>(&LoadTestObject),
                          reinterpret_cast<const void*>(&AddressIsReadable)};
    for (const void* address : ours) {
      SymbolizedAddress where = {};
      if (!objects.Symbolize(address, &where)) {
        return ChildFail("the program or this library is not named");
      }
    }
    return 0;
  }));
}

TEST(LoadedObjectsTest, KeepsErrno) {
  objects.Refresh();
  SymbolizedAddress where = {};
  errno = 1234;
  EXPECT_FALSE(objects.Symbolize(nullptr, &where));
  EXPECT_EQ(errno, 1234);
  EXPECT_TRUE(
      objects.Symbolize(reinterpret_cast<const void*>(&std::puts), &where));
  EXPECT_EQ(errno, 1234);
}

// Copies of the test object beyond kMaxObjects are counted, not kept: the
// first kMaxObjects objects in the loader's order stay named.
std::string ReadFile(const char* path) {
  std::string bytes;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return bytes;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) {
    bytes.append(buffer, n);
  }
  std::fclose(file);
  return bytes;
}

TEST(LoadedObjectsTest, ObjectsBeyondTheLimitAreCountedAsDropped) {
  EXPECT_CHILD_PASSES(RunInChild(
      [] {
        char dir[] = "/tmp/zarnet_loaded_objects_XXXXXX";
        if (mkdtemp(dir) == nullptr) return ChildFail("no temporary directory");
        const std::string bytes = ReadFile(ZARNET_LOADED_OBJECT);
        const int before = static_cast<int>(ListObjects().size());
        const int copies = LoadedObjects::kMaxObjects + 8 - before;
        std::vector<const void*> functions;
        for (int i = 0; i < copies; ++i) {
          // Each a file of its own: the loader takes a second name of one
          // file for the object it has loaded already.
          const std::string path = std::string(dir) + "/" + std::to_string(i);
          FILE* file = std::fopen(path.c_str(), "wb");
          if (file == nullptr) return ChildFail("cannot write a copy");
          std::fwrite(bytes.data(), 1, bytes.size(), file);
          std::fclose(file);
          void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
          unlink(path.c_str());
          if (handle == nullptr) return ChildFail(dlerror());
          functions.push_back(dlsym(handle, "LoadedObjectAdd"));
        }
        rmdir(dir);
        const int seen = objects.Refresh();
        if (seen != before + copies) return ChildFail("not every object seen");
        if (objects.GetNumObjects() != LoadedObjects::kMaxObjects ||
            objects.GetNumDropped() != seen - LoadedObjects::kMaxObjects) {
          return ChildFail("the kept and dropped counts are wrong");
        }
        SymbolizedAddress where = {};
        const int last_kept = LoadedObjects::kMaxObjects - before - 1;
        if (!objects.Symbolize(functions[last_kept], &where) ||
            !where.has_symbol || where.symbol.address != functions[last_kept]) {
          return ChildFail("the last kept object is not named");
        }
        return objects.Symbolize(functions[last_kept + 1], &where)
                   ? ChildFail("a dropped object is named")
                   : 0;
      },
      120));
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
