// The probe in hostile processes and environments: a thread that keeps
// having the pipe replaced while another execs, a process whose main thread
// has exited, a thread with a descriptor table of its own, children that
// share the parent's memory, an empty or lying /proc, and seccomp filters
// that refuse what the probe would like to call. Each
// case runs in a child of its own with a low descriptor limit, so that a
// leak ends in the fatal report quickly instead of going unseen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "debugging/internal/address_is_readable.h"
#include "debugging/internal/tests/stress/stress_env.h"
#include "testing/in_child.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using testing_support::ChildFail;
using testing_support::ChildSkip;
using testing_support::RunInChild;

// Low enough that a probe leaking two descriptors per attempt exhausts it
// within a few dozen attempts.
constexpr int kDescriptorLimit = 96;
constexpr char kDescriptorLimitText[] = "96";

constexpr int kCallerErrno = 4242;

// Only the soft limit: valgrind refuses any change of the hard one.
bool LowerDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = kDescriptorLimit;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The open descriptors, as the calling thread's table has them; found with
// fcntl, which needs no /proc and opens nothing.
std::vector<int> OpenFds() {
  std::vector<int> fds;
  for (int fd = 0; fd < kDescriptorLimit; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
  }
  return fds;
}

std::vector<int> Added(const std::vector<int>& before,
                       const std::vector<int>& after) {
  std::vector<int> added;
  for (const int fd : after) {
    bool known = false;
    for (const int old : before) known = known || old == fd;
    if (!known) added.push_back(fd);
  }
  return added;
}

// A readable and an unreadable page, and the answers the probe must give.
class Targets {
 public:
  Targets() {
    const long page = sysconf(_SC_PAGESIZE);
    void* map =
        mmap(nullptr, 2 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    pages_ = static_cast<char*>(map);
    mprotect(pages_ + page, page, PROT_NONE);
    page_ = page;
  }

  bool ok() const { return pages_ != nullptr; }

  // True when every answer is right and errno stays the caller's.
  bool ProbeRight() const {
    const char local = 1;
    const struct {
      const void* addr;
      bool readable;
    } kCases[] = {{&local, true},
                  {pages_, true},
                  {nullptr, false},
                  {pages_ + page_, false}};
    for (const auto& c : kCases) {
      errno = kCallerErrno;
      if (AddressIsReadable(c.addr) != c.readable) return false;
      if (errno != kCallerErrno) return false;
    }
    return true;
  }

 private:
  char* pages_ = nullptr;
  long page_ = 0;
};

// What a hostile case must show in the calling thread: right answers; a
// first probe that adds one pipe of `descriptors_per_pipe` descriptors;
// many probes that add none; and pipes the program closes replaced without
// any descriptor left behind.
int ProbeWithoutLeaks(size_t descriptors_per_pipe) {
  const Targets targets;
  if (!targets.ok()) return ChildFail("mmap");
  const std::vector<int> before = OpenFds();
  if (!targets.ProbeRight()) return ChildFail("wrong answer, first probe");
  std::vector<int> pipe_fds = Added(before, OpenFds());
  if (pipe_fds.size() != descriptors_per_pipe) {
    return ChildFail("the first probe did not add the expected descriptors");
  }
  const std::vector<int> with_pipe = OpenFds();
  for (int i = 0; i < stress::Scaled(2000); ++i) {
    if (!targets.ProbeRight()) return ChildFail("wrong answer");
  }
  if (OpenFds() != with_pipe) return ChildFail("descriptors changed");
  for (int round = 0; round < 3 * kDescriptorLimit; ++round) {
    for (const int fd : pipe_fds) close(fd);
    if (!targets.ProbeRight()) return ChildFail("wrong answer after close");
    pipe_fds = Added(before, OpenFds());
    if (pipe_fds.size() != descriptors_per_pipe) {
      return ChildFail("a replaced pipe left descriptors behind");
    }
  }
  return 0;
}

// The case runs in a thread other than main, which has exited first (as
// with pthread_exit in main): the thread-group leader's /proc/self/fd is
// gone then.
TEST(AddressIsReadableHostileTest, MainThreadHasExited) {
  EXPECT_CHILD_PASSES(RunInChild([] {
    if (!LowerDescriptorLimit())
      return ChildSkip("setrlimit(RLIMIT_NOFILE) refused");
    static std::atomic<bool> leader_gone{false};
    pthread_t thread;
    const auto run = [](void*) -> void* {
      // Once the leader has exited, its table no longer shows the report
      // pipe, which is open all along.
      char path[64];
      std::snprintf(path, sizeof(path), "/proc/self/fd/%d",
                    testing_support::ChildReportFd());
      char link[64];
      while (!leader_gone.load() || readlink(path, link, sizeof(link)) > 0) {
        sched_yield();
      }
      _exit(ProbeWithoutLeaks(1));
    };
    if (pthread_create(&thread, nullptr, run, nullptr) != 0) {
      return ChildFail("pthread_create");
    }
    leader_gone.store(true);
    // What pthread_exit in main leaves behind, without its unwinding, which
    // the test framework's handlers would catch: the leader thread ends and
    // the process lives on in the other thread.
    syscall(SYS_exit, 0);
    return ChildFail("the main thread did not exit");
  }));
}

// The pid tag is cached in memory that a fork child gets wiped. A fork from
// a thread that has probed gives a child that must still know itself for
// another process and make a pipe of its own.
TEST(AddressIsReadableHostileTest, ForkFromAThreadThatProbed) {
  EXPECT_CHILD_PASSES(RunInChild([] {
    static int result = 1;
    pthread_t thread;
    const auto run = [](void*) -> void* {
      const Targets targets;
      if (!targets.ProbeRight()) {
        result = ChildFail("wrong answer before the fork");
        return nullptr;
      }
      const pid_t pid = fork();
      if (pid == 0) {
        const std::vector<int> before = OpenFds();
        if (!targets.ProbeRight()) _exit(ChildFail("wrong answer in child"));
        _exit(Added(before, OpenFds()).empty()
                  ? ChildFail("the child used its parent's pipe")
                  : 0);
      }
      int status = 0;
      if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        result = ChildFail("fork");
        return nullptr;
      }
      result = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      return nullptr;
    };
    if (pthread_create(&thread, nullptr, run, nullptr) != 0) {
      return ChildFail("pthread_create");
    }
    pthread_join(thread, nullptr);
    return result;
  }));
}

// The one page that the kernel wipes in a fork child (flag "wf" in smaps),
// or null.
char* PageWipedOnFork() {
  FILE* smaps = std::fopen("/proc/self/smaps", "re");
  if (smaps == nullptr) return nullptr;
  char line[256];
  uintptr_t start = 0;
  uintptr_t end = 0;
  char* found = nullptr;
  int count = 0;
  while (std::fgets(line, sizeof(line), smaps) != nullptr) {
    uintptr_t low = 0;
    uintptr_t high = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " ", &low, &high) == 2) {
      start = low;
      end = high;
    } else if (std::strncmp(line, "VmFlags:", 8) == 0 &&
               std::strstr(line, " wf") != nullptr) {
      found = end - start == 4096 ? reinterpret_cast<char*>(start) : nullptr;
      ++count;
    }
  }
  std::fclose(smaps);
  return count == 1 ? found : nullptr;
}

// The range of the loaded object's PT_LOAD segments that holds `code`.
struct ObjectRange {
  const void* code;
  uintptr_t start = 0;
  uintptr_t end = 0;
};

int FindObjectRange(dl_phdr_info* info, size_t, void* data) {
  auto* range = static_cast<ObjectRange*>(data);
  uintptr_t start = UINTPTR_MAX;
  uintptr_t end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type != PT_LOAD) continue;
    start = std::min<uintptr_t>(start, info->dlpi_addr + phdr.p_vaddr);
    end =
        std::max<uintptr_t>(end, info->dlpi_addr + phdr.p_vaddr + phdr.p_memsz);
  }
  const auto code = reinterpret_cast<uintptr_t>(range->code);
  if (code < start || code >= end) return 0;
  range->start = start;
  range->end = end;
  return 1;
}

// A page of its own would be one that a checkpoint/restore tool or hostile
// code may drop, and the probe's next load would fault: the tag's cache is
// part of the library's own image, kept for as long as the library is.
TEST(AddressIsReadableHostileTest, TagPageIsPartOfTheLibrarysImage) {
  EXPECT_CHILD_PASSES(RunInChild([] {
    const Targets targets;
    if (!targets.ProbeRight()) return ChildFail("wrong answer");
    const char* const page = PageWipedOnFork();
    if (page == nullptr) return ChildSkip("no page that wipes on fork");
    ObjectRange library{reinterpret_cast<const void*>(&AddressIsReadable)};
    if (dl_iterate_phdr(FindObjectRange, &library) == 0) {
      return ChildFail("no object holds AddressIsReadable");
    }
    const auto at = reinterpret_cast<uintptr_t>(page);
    return library.start <= at && at + 4096 <= library.end
               ? 0
               : ChildFail("the tag's page lies outside the library");
  }));
}

// Something maps a page of its own over the tag's cache, which then does not
// wipe in a fork child: a page of zeroes, or of bytes that are no cache. The
// process must still own its word (a pipe it closes is replaced, not given a
// pipe per probe for good), and a fork child must still know itself for
// another process and make a pipe of its own.
TEST(AddressIsReadableHostileTest, TagPageCoveredByAnotherMapping) {
  for (const int fill : {0, 0xa5}) {
    SCOPED_TRACE(fill == 0 ? "zeroes" : "bytes that are no cache");
    EXPECT_CHILD_PASSES(RunInChild([fill] {
      if (!LowerDescriptorLimit())
        return ChildSkip("setrlimit(RLIMIT_NOFILE) refused");
      const Targets targets;
      const std::vector<int> baseline = OpenFds();
      if (!targets.ProbeRight()) return ChildFail("wrong answer, first probe");
      const std::vector<int> first_pipe = Added(baseline, OpenFds());
      char* const page = PageWipedOnFork();
      if (page == nullptr) return ChildSkip("no page that wipes on fork");
      if (mmap(page, 4096, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != page) {
        return ChildFail("mmap over the page");
      }
      std::memset(page, fill, 4096);
      for (const int fd : first_pipe) close(fd);
      if (!targets.ProbeRight()) return ChildFail("wrong answer, covered");
      if (Added(baseline, OpenFds()).size() != first_pipe.size()) {
        return ChildFail("the closed pipe was not replaced");
      }
      const testing_support::ChildResult child = RunInChild([&targets] {
        const std::vector<int> before = OpenFds();
        if (!targets.ProbeRight()) return ChildFail("wrong answer in child");
        return Added(before, OpenFds()).empty()
                   ? ChildFail("the child used its parent's pipe")
                   : 0;
      });
      return child.Passed() ? 0 : ChildFail(child.Describe().c_str());
    }));
  }
}

// A thread that unshared its descriptor table: /proc/self/fd lists the
// leader's table, in which the thread's new pipe does not exist.
TEST(AddressIsReadableHostileTest, ThreadWithItsOwnDescriptorTable) {
  EXPECT_CHILD_PASSES(RunInChild([] {
    if (!LowerDescriptorLimit())
      return ChildSkip("setrlimit(RLIMIT_NOFILE) refused");
    static int result = 1;
    pthread_t thread;
    const auto run = [](void*) -> void* {
      result = unshare(CLONE_FILES) == 0 ? ProbeWithoutLeaks(1)
                                         : ChildSkip("unshare(CLONE_FILES)");
      return nullptr;
    };
    if (pthread_create(&thread, nullptr, run, nullptr) != 0) {
      return ChildFail("pthread_create");
    }
    pthread_join(thread, nullptr);
    return result;
  }));
}

// A tmpfs over /proc in a mount namespace of the child's own, with the
// descriptor directories missing, empty, or lying: their entries open
// another file than the descriptor's, or nothing. No read-write file of the
// pipe can be had, and the plain ends serve.
enum class FdEntry {
  kNoDirectory,
  kNone,
  kDevNull,
  kPlainFile,
  kFifo,
  kDangling
};

struct FakeProc {
  const char* name;
  FdEntry entry;
};

void PrintTo(const FakeProc& fake, std::ostream* os) { *os << fake.name; }

class AddressIsReadableFakeProcTest : public testing::TestWithParam<FakeProc> {
};

const char* const kFdDirectories[] = {"/proc/self/fd", "/proc/thread-self/fd"};

bool MakeEntry(FdEntry entry, const std::string& path) {
  switch (entry) {
    case FdEntry::kNoDirectory:
    case FdEntry::kNone:
      return true;
    case FdEntry::kDevNull:
      return symlink("/dev/null", path.c_str()) == 0;
    case FdEntry::kPlainFile: {
      const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      return fd >= 0 && close(fd) == 0;
    }
    case FdEntry::kFifo:
      return mkfifo(path.c_str(), 0644) == 0;
    case FdEntry::kDangling:
      return symlink("/nonexistent", path.c_str()) == 0;
  }
  return false;
}

bool MakeFdDirectories(FdEntry entry) {
  if (entry == FdEntry::kNoDirectory) return true;
  for (const char* dir : {"/proc/self", "/proc/self/fd", "/proc/thread-self",
                          "/proc/thread-self/fd"}) {
    if (mkdir(dir, 0755) != 0) return false;
  }
  for (const char* dir : kFdDirectories) {
    for (int fd = 0; fd < kDescriptorLimit; ++fd) {
      if (!MakeEntry(entry, std::string(dir) + "/" + std::to_string(fd))) {
        return false;
      }
    }
  }
  return true;
}

// Nothing was written into the files that the entries name.
bool PlainFilesUntouched() {
  for (const char* dir : kFdDirectories) {
    for (int fd = 0; fd < kDescriptorLimit; ++fd) {
      struct stat st {};
      const std::string path = std::string(dir) + "/" + std::to_string(fd);
      if (stat(path.c_str(), &st) != 0 || st.st_size != 0) return false;
    }
  }
  return true;
}

TEST_P(AddressIsReadableFakeProcTest, PlainEndsServe) {
  const FdEntry entry = GetParam().entry;
  EXPECT_CHILD_PASSES(RunInChild([entry] {
    if (!LowerDescriptorLimit())
      return ChildSkip("setrlimit(RLIMIT_NOFILE) refused");
    if (unshare(CLONE_NEWNS) != 0) {
      return ChildSkip("unshare(CLONE_NEWNS) is not permitted here");
    }
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      return ChildSkip("mounting a tmpfs over /proc is not permitted here");
    }
    if (!MakeFdDirectories(entry)) return ChildFail("making the fake /proc");
    const int result = ProbeWithoutLeaks(2);
    if (result != 0) return result;
    if (entry == FdEntry::kPlainFile && !PlainFilesUntouched()) {
      return ChildFail("a file named by a fake entry was written");
    }
    return 0;
  }));
}

INSTANTIATE_TEST_SUITE_P(
    TmpfsOverProc, AddressIsReadableFakeProcTest,
    testing::Values(FakeProc{"Nothing", FdEntry::kNoDirectory},
                    FakeProc{"EmptyFdDirectories", FdEntry::kNone},
                    FakeProc{"EntriesOpenDevNull", FdEntry::kDevNull},
                    FakeProc{"EntriesOpenPlainFiles", FdEntry::kPlainFile},
                    FakeProc{"EntriesOpenFifos", FdEntry::kFifo},
                    FakeProc{"EntriesOpenNothing", FdEntry::kDangling}),
    [](const testing::TestParamInfo<FakeProc>& param_info) {
      return std::string(param_info.param.name);
    });

// What a filter refuses with EPERM, and the descriptors one pipe then
// needs: without fstat the read-write file cannot be shown to be the pipe,
// so the plain ends stay.
struct Refusal {
  const char* name;
  bool fstat;
  std::vector<int> fcntl_commands;
  size_t descriptors_per_pipe;
  std::vector<long> other_calls = {};
};

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

// A filter returning EPERM for the refused calls and allowing the rest.
std::vector<sock_filter> RefusingFilter(const Refusal& refusal) {
  const sock_filter errno_return =
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & 0xffff));
  const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      allow,
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  if (refusal.fstat) {
    for (const int nr : {SYS_fstat, SYS_newfstatat, SYS_statx}) {
      program.push_back(
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
      program.push_back(errno_return);
    }
  }
  for (const long nr : refusal.other_calls) {
    program.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    program.push_back(errno_return);
  }
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 1, 0));
  program.push_back(allow);
  program.push_back(
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])));
  for (const int command : refusal.fcntl_commands) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                               static_cast<unsigned>(command), 0, 1));
    program.push_back(errno_return);
  }
  program.push_back(allow);
  return program;
}

bool InstallFilter(std::vector<sock_filter> program) {
  const sock_fprog fprog = {static_cast<unsigned short>(program.size()),
                            program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

class AddressIsReadableSeccompTest : public testing::TestWithParam<Refusal> {};

TEST_P(AddressIsReadableSeccompTest, RightAnswersAndNoLeak) {
  const Refusal refusal = GetParam();
  EXPECT_CHILD_PASSES(RunInChild([&] {
    if (!LowerDescriptorLimit())
      return ChildSkip("setrlimit(RLIMIT_NOFILE) refused");
    if (!InstallFilter(RefusingFilter(refusal))) {
      return ChildSkip("a seccomp filter cannot be installed here");
    }
    struct stat unused {};
    if (refusal.fstat && fstat(0, &unused) == 0) {
      return ChildFail("the filter lets fstat through");
    }
    const int result = ProbeWithoutLeaks(refusal.descriptors_per_pipe);
    if (result != 0 || refusal.descriptors_per_pipe == 0) return result;
    // A fork child, whose tag differs, makes a pipe of its own.
    const testing_support::ChildResult child = RunInChild([&] {
      const std::vector<int> before = OpenFds();
      const Targets targets;
      if (!targets.ProbeRight()) return ChildFail("wrong answer in the child");
      return Added(before, OpenFds()).size() == refusal.descriptors_per_pipe
                 ? 0
                 : ChildFail("the fork child made no pipe of its own");
    });
    return child.Passed() ? 0 : ChildFail(child.Describe().c_str());
  }));
}

INSTANTIATE_TEST_SUITE_P(
    Refused, AddressIsReadableSeccompTest,
    testing::Values(
        Refusal{"Fstat", true, {}, 2},
        Refusal{"SetPipeSize", false, {F_SETPIPE_SZ}, 1},
        Refusal{"GetPipeSize", false, {F_GETPIPE_SZ}, 1},
        Refusal{"BothPipeSizes", false, {F_SETPIPE_SZ, F_GETPIPE_SZ}, 1},
        // No mark can be set, though the sizes still read: a pipe of its
        // own for each probe, and no endless retries.
        Refusal{"SettingMarks", false, {F_SETPIPE_SZ, F_SETFL}, 0},
        // No mark can be set or read: a pipe of its own for each probe.
        Refusal{"EveryMark", true, {F_SETPIPE_SZ, F_GETPIPE_SZ, F_SETFL}, 0},
        // No page for the pid tag: getpid per probe.
        Refusal{"TagPage", false, {}, 1, {SYS_madvise}}),
    [](const testing::TestParamInfo<Refusal>& param_info) {
      return std::string(param_info.param.name);
    });

// One thread keeps closing the probe's descriptors and probing, so that new
// pipes are made all the time, while the main thread forks and execs a
// program that counts the descriptors it inherited. Before the pipe was
// made with its close-on-exec flag at once, a few in a hundred did.
TEST(AddressIsReadableHostileTest, ExecNeverInheritsAProbeDescriptor) {
  EXPECT_CHILD_PASSES(RunInChild([] {
    if (!LowerDescriptorLimit())
      return ChildSkip("setrlimit(RLIMIT_NOFILE) refused");
    // Whatever the test runner left open is not inherited either: any
    // descriptor the program sees from 3 on is the probe's.
    for (int fd = 3; fd < kDescriptorLimit; ++fd) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    static const std::vector<int> kBaseline = OpenFds();
    static std::atomic<bool> done{false};
    static std::atomic<long> wrong{0};
    const auto churn = [](void*) -> void* {
      const Targets targets;
      while (!done.load()) {
        if (!targets.ProbeRight()) wrong.fetch_add(1);
        for (const int fd : Added(kBaseline, OpenFds())) close(fd);
      }
      return nullptr;
    };
    pthread_t churner;
    if (pthread_create(&churner, nullptr, churn, nullptr) != 0) {
      return ChildFail("pthread_create");
    }
    // The deadline only bounds a slow machine (a sanitizer, a loaded CI
    // host): an idle one makes its 2000 execs in a few seconds.
    const auto deadline = stress::DeadlineIn(std::chrono::seconds(20));
    const long execs_wanted = stress::Scaled(2000);
    long execs = 0;
    long inherited = 0;
    while (execs < execs_wanted && stress::Clock::now() < deadline) {
      const pid_t pid = fork();
      if (pid == 0) {
        // Below the limit only: valgrind keeps descriptors of its own above.
        execl(ZARNET_FD_OPEN_HELPER, ZARNET_FD_OPEN_HELPER, "--count-between",
              "3", kDescriptorLimitText, static_cast<char*>(nullptr));
        _exit(126);
      }
      int status = 0;
      if (pid < 0 || waitpid(pid, &status, 0) != pid) break;
      if (!WIFEXITED(status) || WEXITSTATUS(status) == 126) {
        done.store(true);
        pthread_join(churner, nullptr);
        return ChildFail("the counting program did not run");
      }
      if (WEXITSTATUS(status) != 0) ++inherited;
      ++execs;
    }
    done.store(true);
    pthread_join(churner, nullptr);
    if (wrong.load() != 0) return ChildFail("wrong answers while churning");
    if (inherited != 0) return ChildFail("a program inherited a descriptor");
    if (execs < stress::Scaled(200)) return ChildFail("too few execs to tell");
    return 0;
  }));
}

// Children that share their parent's memory (vfork, clone with CLONE_VM)
// and probe while the parent's other threads probe, made by a thread that
// never probes itself: the parent keeps one pipe (its descriptors do not
// grow past the limit, which would end in the fatal report), nothing is
// reported, and every answer is right. The first child may also probe
// before the parent has.
enum class Sharing { kVfork, kCloneVm };

struct SharingCase {
  const char* name;
  Sharing sharing;
  bool child_probes_first;
};

void PrintTo(const SharingCase& sharing, std::ostream* os) {
  *os << sharing.name;
}

class AddressIsReadableSharedMemoryTest
    : public testing::TestWithParam<SharingCase> {};

int ProbeInSharingChild(void* targets) {
  return static_cast<const Targets*>(targets)->ProbeRight() ? 0 : 1;
}

// Exit status of one child: 0 when its answers were right.
int RunSharingChild(Sharing sharing, const Targets& targets) {
  pid_t pid = -1;
  if (sharing == Sharing::kVfork) {
    pid = vfork();
    if (pid == 0) _exit(targets.ProbeRight() ? 0 : 1);
  } else {
    alignas(16) static char stack[256 * 1024];
    pid =
        clone(ProbeInSharingChild, stack + sizeof(stack),
              CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<Targets*>(&targets));
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return 126;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct ParentProbes {
  const Targets* targets;
  std::atomic<bool> stop{false};
  std::atomic<long> wrong{0};
};

void* ProbeUntilStopped(void* arg) {
  auto& probes = *static_cast<ParentProbes*>(arg);
  while (!probes.stop.load()) {
    if (!probes.targets->ProbeRight()) probes.wrong.fetch_add(1);
  }
  return nullptr;
}

TEST_P(AddressIsReadableSharedMemoryTest, ParentKeepsOnePipe) {
  const SharingCase sharing = GetParam();
  EXPECT_CHILD_PASSES(RunInChild([sharing] {
    if (!LowerDescriptorLimit())
      return ChildSkip("setrlimit(RLIMIT_NOFILE) refused");
    static const Targets targets;
    if (!targets.ok()) return ChildFail("mmap");
    const std::vector<int> before = OpenFds();
    if (sharing.child_probes_first &&
        RunSharingChild(sharing.sharing, targets) != 0) {
      return ChildFail("the first child answered wrong");
    }
    static ParentProbes probes;
    probes.targets = &targets;
    constexpr int kThreads = 4;
    pthread_t threads[kThreads];
    for (pthread_t& thread : threads) {
      if (pthread_create(&thread, nullptr, ProbeUntilStopped, &probes) != 0) {
        return ChildFail("pthread_create");
      }
    }
    int bad_children = 0;
    for (long i = 0; i < stress::Scaled(5 * kDescriptorLimit); ++i) {
      if (RunSharingChild(sharing.sharing, targets) != 0) ++bad_children;
    }
    probes.stop.store(true);
    for (const pthread_t thread : threads) pthread_join(thread, nullptr);
    if (bad_children != 0) return ChildFail("a child answered wrong");
    if (probes.wrong.load() != 0) return ChildFail("the parent answered wrong");
    if (!targets.ProbeRight()) return ChildFail("wrong answer afterwards");
    return Added(before, OpenFds()).size() <= 2
               ? 0
               : ChildFail("the parent has more than one pipe open");
  }));
}

INSTANTIATE_TEST_SUITE_P(
    Children, AddressIsReadableSharedMemoryTest,
    testing::Values(SharingCase{"Vfork", Sharing::kVfork, false},
                    SharingCase{"VforkProbesFirst", Sharing::kVfork, true},
                    SharingCase{"CloneVm", Sharing::kCloneVm, false},
                    SharingCase{"CloneVmProbesFirst", Sharing::kCloneVm, true}),
    [](const testing::TestParamInfo<SharingCase>& param_info) {
      return std::string(param_info.param.name);
    });

// A CLONE_VM child that probed first holds the tag's cache and has put its
// pipe in the word. A thread of the parent reads the child's tag and meets,
// at the child's numbers, a full one-page pipe of the parent's own that
// passes the check, so that its write waits. Meanwhile a thread with a
// descriptor table of its own, in which those numbers are closed, takes the
// cache over. Then the pipe loses its reader, the write fails with EPIPE,
// and the waiting probe asks with the tag it read before the takeover: that
// stale tag must be refused. Accepted, it would install a pipe under the
// child's tag, which the parent's next probes would take for another
// process's and replace, leaving it open for good.
struct StaleTagCase {
  int child_fds[2] = {-1, -1};  // The child's new pipe, as it reports it.
  int child_fd_count = 0;
  std::atomic<pid_t> waiting_thread{0};
  std::atomic<bool> waiting_answer{false};
};
StaleTagCase stale_tag;

int ProbeAndReportPipe(void*) {
  const Targets targets;
  bool before[kDescriptorLimit] = {};
  for (int fd = 0; fd < kDescriptorLimit; ++fd) {
    before[fd] = fcntl(fd, F_GETFD) != -1;
  }
  if (!targets.ProbeRight()) return 1;
  for (int fd = 0; fd < kDescriptorLimit; ++fd) {
    if (before[fd] || fcntl(fd, F_GETFD) == -1) continue;
    if (stale_tag.child_fd_count == 2) return 1;
    stale_tag.child_fds[stale_tag.child_fd_count++] = fd;
  }
  return stale_tag.child_fd_count == 0 ? 1 : 0;
}

// A blocking one-page pipe with its page full: a write into it waits.
bool MakeFullPipe(int ends[2]) {
  if (pipe(ends) != 0 || fcntl(ends[0], F_SETPIPE_SZ, 4096) != 4096 ||
      fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) {
    return false;
  }
  const char block[512] = {};
  while (write(ends[1], block, sizeof(block)) > 0) {
  }
  return errno == EAGAIN && fcntl(ends[1], F_SETFL, 0) == 0;
}

// True once the thread waits in write(2), as its /proc entry shows.
bool WaitsInWrite(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", tid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[8] = {};
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  return n >= 2 && text[0] == '0' + SYS_write && text[1] == ' ';
}

void* ProbeIntoTheFullPipe(void*) {
  stale_tag.waiting_thread = static_cast<pid_t>(syscall(SYS_gettid));
  const int local = 0;
  stale_tag.waiting_answer = AddressIsReadable(&local);
  return nullptr;
}

void* TakeTheCacheOver(void*) {
  if (unshare(CLONE_FILES) != 0) return nullptr;
  for (int i = 0; i < stale_tag.child_fd_count; ++i) {
    close(stale_tag.child_fds[i]);
  }
  const Targets targets;
  targets.ProbeRight();
  return nullptr;
}

TEST(AddressIsReadableSharedMemoryTest, StaleTagIsRefusedAfterTheTakeover) {
  EXPECT_CHILD_PASSES(RunInChild([] {
    if (!LowerDescriptorLimit())
      return ChildSkip("setrlimit(RLIMIT_NOFILE) refused");
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) return ChildFail("SIG_IGN");
    alignas(16) static char stack[256 * 1024];
    const pid_t child = clone(ProbeAndReportPipe, stack + sizeof(stack),
                              CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return ChildFail("the CLONE_VM child's probe");
    }
    if (stale_tag.child_fd_count == 0) {
      return ChildSkip("the child did not share this memory (valgrind forks)");
    }
    if (((child ^ getpid()) & 0xffff) == 0) {
      return ChildSkip("the child's pid has the parent's tag");
    }
    const std::vector<int> before = OpenFds();
    int full[2];
    if (!MakeFullPipe(full)) return ChildFail("the full pipe");
    for (int i = 0; i < stale_tag.child_fd_count; ++i) {
      if (dup2(full[1], stale_tag.child_fds[i]) != stale_tag.child_fds[i]) {
        return ChildFail("dup2");
      }
    }

    pthread_t waiting;
    if (pthread_create(&waiting, nullptr, ProbeIntoTheFullPipe, nullptr) != 0) {
      return ChildFail("pthread_create");
    }
    // The waiting probe is left waiting if /proc cannot show it: the
    // child's exit ends it.
    const auto deadline = stress::DeadlineIn(std::chrono::seconds(20));
    while (stale_tag.waiting_thread.load() == 0 ||
           !WaitsInWrite(stale_tag.waiting_thread.load())) {
      if (stress::Clock::now() > deadline) {
        return ChildSkip("/proc does not show the probe waiting in write");
      }
      sched_yield();
    }
    pthread_t taking_over;
    if (pthread_create(&taking_over, nullptr, TakeTheCacheOver, nullptr) != 0) {
      return ChildFail("pthread_create");
    }
    pthread_join(taking_over, nullptr);
    close(full[0]);
    pthread_join(waiting, nullptr);
    if (!stale_tag.waiting_answer) return ChildFail("the waiting probe: false");

    for (int i = 0; i < stale_tag.child_fd_count; ++i) {
      close(stale_tag.child_fds[i]);
    }
    close(full[1]);
    const Targets targets;
    for (int i = 0; i < 3; ++i) {
      if (!targets.ProbeRight()) return ChildFail("wrong answer afterwards");
    }
    const std::vector<int> added = Added(before, OpenFds());
    return added.size() == static_cast<size_t>(stale_tag.child_fd_count)
               ? 0
               : ChildFail("the parent has more than one pipe open");
  }));
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
