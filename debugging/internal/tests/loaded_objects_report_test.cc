// Refresh() against what dl_iterate_phdr reports: the test program
// interposes it, so that a report may be made up (a name without its NUL
// before an unreadable page, a count of program headers that runs off
// them, headers, a dynamic section or tables that are not there), or held
// up while the process forks. A made-up object is dropped, never read in
// place, and a child forked during another thread's Refresh() can refresh.
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "debugging/internal/loaded_objects.h"
#include "gtest/gtest.h"
#include "testing/in_child.h"
#include "testing/next_dl_iterate_phdr.h"

namespace {

// What the interposed dl_iterate_phdr does; read with __atomic builtins
// (see below).
enum Mode : int { kForward, kAddMadeUp, kHoldUp, kCountSnapshots };
int mode = kForward;
dl_phdr_info made_up = {};  // Reported after the real objects in kAddMadeUp.
int held_up = 0;            // 1 while a kHoldUp call waits.
int release = 0;            // Ends the wait.

// kCountSnapshots: the calls of each thread that takes a role are counted,
// and the refresher's call number n waits until `released` reaches n.
enum Role : int { kOther, kRefresher, kAsker, kRoles };
thread_local Role role = kOther;
int snapshots[kRoles] = {};
int released = 0;
int asker_yielded = 0;  // The asker's Refresh() waits for the refresher.

}  // namespace

// Refresh() gives way to the running one through sched_yield; the asker's
// call tells the test so.
extern "C" int sched_yield() {
  if (role == kAsker) __atomic_store_n(&asker_yielded, 1, __ATOMIC_SEQ_CST);
  return static_cast<int>(syscall(SYS_sched_yield));
}

// The library's call lands here: the program's definition comes first.
extern "C" __attribute__((no_sanitize("address", "thread", "undefined"))) int
dl_iterate_phdr(int (*callback)(dl_phdr_info*, size_t, void*), void* data) {
  const int now = __atomic_load_n(&mode, __ATOMIC_SEQ_CST);
  if (now == kCountSnapshots) {
    const int n = __atomic_add_fetch(&snapshots[role], 1, __ATOMIC_SEQ_CST);
    while (role == kRefresher &&
           __atomic_load_n(&released, __ATOMIC_SEQ_CST) < n) {
      usleep(1000);
    }
  }
  if (now == kHoldUp) {
    __atomic_store_n(&held_up, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&release, __ATOMIC_SEQ_CST) == 0) usleep(1000);
  }
  const int result =
      zarnet::testing_support::CallNextDlIteratePhdr(callback, data);
  if (now == kAddMadeUp && result == 0) {
    return callback(&made_up, sizeof(made_up), data);
  }
  return result;
}

namespace zarnet {
namespace debugging_internal {
namespace {

using testing_support::ChildFail;
using testing_support::RunInChild;

LoadedObjects objects;

constexpr uintptr_t kMadeUpBase = uintptr_t{1} << 44;
constexpr size_t kMadeUpSize = 0x10000;

// A readable page followed by an unreadable one: bytes that end at the
// boundary, and an address in the unreadable page.
struct GuardedPage {
  char* readable = nullptr;
  char* unreadable = nullptr;

  bool Map(size_t page) {
    void* at = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return false;
    readable = static_cast<char*>(at);
    unreadable = readable + page;
    return mprotect(unreadable, page, PROT_NONE) == 0;
  }
};

Elf64_Phdr Segment(uint32_t type, uintptr_t address, size_t size) {
  Elf64_Phdr phdr = {};
  phdr.p_type = type;
  phdr.p_flags = PF_R;
  phdr.p_vaddr = address;
  phdr.p_memsz = size;
  return phdr;
}

enum class Lie {
  kNone,
  kNameWithoutNul,
  kTooManyHeaders,
  kHeadersGone,
  kDynamicGone,
  kTablesGone
};

// A dynamic section at `at` whose hash, symbol and string tables lie at
// `tables`.
void WriteDynamicNaming(char* at, const char* tables) {
  const auto address = reinterpret_cast<uint64_t>(tables);
  const Elf64_Dyn entries[] = {{DT_GNU_HASH, {address}},
                               {DT_SYMTAB, {address}},
                               {DT_STRTAB, {address}},
                               {DT_STRSZ, {16}},
                               {DT_NULL, {0}}};
  std::memcpy(at, entries, sizeof(entries));
}

// Builds the made-up report for `lie` in this process's memory.
bool MakeUp(Lie lie, GuardedPage* names, GuardedPage* headers) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (!names->Map(page) || !headers->Map(page)) return false;
  std::memset(names->readable, 'x', page);
  static char name[] = "made-up";
  auto* last_header = reinterpret_cast<Elf64_Phdr*>(headers->unreadable) - 2;
  last_header[0] = Segment(PT_LOAD, kMadeUpBase, kMadeUpSize);
  last_header[1] = Segment(PT_DYNAMIC, kMadeUpBase, 0x100);
  made_up = {};
  made_up.dlpi_name = name;
  made_up.dlpi_phdr = last_header;
  made_up.dlpi_phnum = 1;
  switch (lie) {
    case Lie::kNone:
      break;
    case Lie::kNameWithoutNul:
      made_up.dlpi_name = names->unreadable - 64;
      break;
    case Lie::kTooManyHeaders:
      made_up.dlpi_phnum = 65535;
      break;
    case Lie::kHeadersGone:
      made_up.dlpi_phdr = reinterpret_cast<Elf64_Phdr*>(headers->unreadable);
      break;
    case Lie::kDynamicGone:
      // The dynamic section lies in the unreadable page.
      last_header[1].p_vaddr = reinterpret_cast<uintptr_t>(headers->unreadable);
      made_up.dlpi_phnum = 2;
      break;
    case Lie::kTablesGone:
      // A readable dynamic section that names tables in the unreadable
      // page.
      WriteDynamicNaming(headers->readable, headers->unreadable);
      last_header[1].p_vaddr = reinterpret_cast<uintptr_t>(headers->readable);
      made_up.dlpi_phnum = 2;
      break;
  }
  return true;
}

TEST(LoadedObjectsReportTest, MadeUpReportsAreDroppedNotRead) {
  const struct {
    const char* what;
    Lie lie;
  } cases[] = {
      {"a name without its NUL before an unreadable page",
       Lie::kNameWithoutNul},
      {"65535 program headers, of which one is readable", Lie::kTooManyHeaders},
      {"program headers in an unreadable page", Lie::kHeadersGone},
      {"a dynamic section in an unreadable page", Lie::kDynamicGone},
      {"tables in an unreadable page", Lie::kTablesGone},
  };
  const int real = objects.Refresh();
  ASSERT_GT(real, 0);
  ASSERT_EQ(objects.GetNumDropped(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_CHILD_PASSES(RunInChild([&c, real] {
      GuardedPage names;
      GuardedPage headers;
      if (!MakeUp(c.lie, &names, &headers)) return ChildFail("no pages");
      __atomic_store_n(&mode, kAddMadeUp, __ATOMIC_SEQ_CST);
      const int seen = objects.Refresh();
      __atomic_store_n(&mode, kForward, __ATOMIC_SEQ_CST);
      SymbolizedAddress where = {};
      if (seen != real + 1 || objects.GetNumObjects() != real ||
          objects.GetNumDropped() != 1) {
        return ChildFail("the made-up object is not counted as dropped");
      }
      if (objects.Symbolize(reinterpret_cast<const void*>(kMadeUpBase + 16),
                            &where)) {
        return ChildFail("the made-up object is named");
      }
      return objects.Symbolize(reinterpret_cast<const void*>(&std::puts),
                               &where)
                 ? 0
                 : ChildFail("the real objects are not named");
    }));
  }
  // The same made-up object without a lie is kept and named.
  EXPECT_CHILD_PASSES(RunInChild([real] {
    GuardedPage names;
    GuardedPage headers;
    if (!MakeUp(Lie::kNone, &names, &headers)) return ChildFail("no pages");
    __atomic_store_n(&mode, kAddMadeUp, __ATOMIC_SEQ_CST);
    const int seen = objects.Refresh();
    __atomic_store_n(&mode, kForward, __ATOMIC_SEQ_CST);
    SymbolizedAddress where = {};
    return seen == real + 1 && objects.GetNumObjects() == real + 1 &&
                   objects.Symbolize(
                       reinterpret_cast<const void*>(kMadeUpBase + 16),
                       &where) &&
                   std::strcmp(where.object_name, "made-up") == 0
               ? 0
               : ChildFail("the truthful made-up object is not named");
  }));
}

// Prefork servers fork while another thread may refresh: the child has no
// such thread, and its own Refresh() must not wait for it.
TEST(LoadedObjectsReportTest, ChildForkedDuringARefreshCanRefresh) {
  EXPECT_CHILD_PASSES(RunInChild([] {
    __atomic_store_n(&mode, kHoldUp, __ATOMIC_SEQ_CST);
    // A raw thread: the child forked below has no such thread, and a
    // std::thread's state would be a leak there.
    pthread_t refresher;
    if (pthread_create(
            &refresher, nullptr,
            [](void*) -> void* {
              objects.Refresh();
              return nullptr;
            },
            nullptr) != 0) {
      return ChildFail("no thread");
    }
    while (__atomic_load_n(&held_up, __ATOMIC_SEQ_CST) == 0) usleep(1000);
    const pid_t child = fork();
    if (child == 0) {
      __atomic_store_n(&mode, kForward, __ATOMIC_SEQ_CST);
      SymbolizedAddress where = {};
      _exit(objects.Refresh() > 0 &&
                    objects.Symbolize(reinterpret_cast<const void*>(&std::puts),
                                      &where)
                ? 0
                : 1);
    }
    __atomic_store_n(&release, 1, __ATOMIC_SEQ_CST);
    pthread_join(refresher, nullptr);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
      return ChildFail("no child");
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0
               ? 0
               : ChildFail("the forked child cannot refresh");
  }));
}

int Snapshots(Role of) {
  return __atomic_load_n(&snapshots[of], __ATOMIC_SEQ_CST);
}

void WaitForSnapshots(Role of, int count) {
  while (Snapshots(of) < count) usleep(1000);
}

// A call made during a Refresh()'s first snapshot is answered by its one
// more; a call made during that one takes its own, so that the running one
// returns after two, however many calls come.
TEST(LoadedObjectsReportTest, ARefreshTakesAtMostOneMoreSnapshot) {
  EXPECT_CHILD_PASSES(RunInChild([] {
    __atomic_store_n(&mode, kCountSnapshots, __ATOMIC_SEQ_CST);
    const auto run = [](void* as) -> void* {
      role = *static_cast<Role*>(as);
      return reinterpret_cast<void*>(static_cast<intptr_t>(objects.Refresh()));
    };
    Role refresher_role = kRefresher;
    Role asker_role = kAsker;
    pthread_t refresher;
    pthread_t asker;
    if (pthread_create(&refresher, nullptr, run, &refresher_role) != 0) {
      return ChildFail("no thread");
    }
    WaitForSnapshots(kRefresher, 1);
    if (objects.Refresh() != -1) {
      return ChildFail("a call during the first snapshot did not leave it");
    }
    __atomic_store_n(&released, 1, __ATOMIC_SEQ_CST);
    WaitForSnapshots(kRefresher, 2);
    if (pthread_create(&asker, nullptr, run, &asker_role) != 0) {
      return ChildFail("no thread");
    }
    // The asker's call is made once it returned or waits for the refresher.
    void* asker_seen = nullptr;
    bool asker_joined = false;
    while (__atomic_load_n(&asker_yielded, __ATOMIC_SEQ_CST) == 0 &&
           !(asker_joined = pthread_tryjoin_np(asker, &asker_seen) == 0)) {
      usleep(1000);
    }
    __atomic_store_n(&released, 1 << 20, __ATOMIC_SEQ_CST);
    void* refresher_seen = nullptr;
    pthread_join(refresher, &refresher_seen);
    if (!asker_joined) pthread_join(asker, &asker_seen);
    __atomic_store_n(&mode, kForward, __ATOMIC_SEQ_CST);
    if (Snapshots(kRefresher) != 2) {
      return ChildFail("the refresher took another snapshot for a late call");
    }
    if (reinterpret_cast<intptr_t>(asker_seen) <= 0 || Snapshots(kAsker) != 1) {
      return ChildFail("the late call did not take its own snapshot");
    }
    return reinterpret_cast<intptr_t>(refresher_seen) > 0
               ? 0
               : ChildFail("the refresher published nothing");
  }));
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
