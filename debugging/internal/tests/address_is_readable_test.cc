// The test process itself never probes: every case that does runs in a
// child of its own, which so starts from the empty word however the binary
// is run (filtered, shuffled, repeated, or one case per process).
#include "debugging/internal/address_is_readable.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/in_child.h"
#include "testing/syscall_filter.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using testing_support::ChildFail;
using testing_support::ChildResult;
using testing_support::ChildSkip;
using testing_support::RunInChild;

// Not an errno value any call sets, so a leak of the probe's own errno shows.
constexpr int kCallerErrno = 4242;

// The open descriptors as the kernel lists them, with their link targets
// ("pipe:[ino]", "socket:[ino]", a path).
std::map<int, std::string> OpenFds() {
  std::map<int, std::string> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == dirfd(dir)) continue;
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(link.c_str(), target, sizeof(target) - 1) < 0) continue;
    fds[fd] = target;
  }
  closedir(dir);
  return fds;
}

std::map<int, std::string> NewFds(const std::map<int, std::string>& before,
                                  const std::map<int, std::string>& after) {
  std::map<int, std::string> added;
  for (const auto& [fd, target] : after) {
    const auto it = before.find(fd);
    if (it == before.end() || it->second != target) added[fd] = target;
  }
  return added;
}

struct ProbeFds {
  int read_fd = -1;
  int write_fd = -1;
};

// The probe's new pipe among `added`, or {-1, -1}: one read-write file of a
// pipe, which is both ends, where /proc lets the probe reopen the pipe, or
// the pipe's two plain ends otherwise.
ProbeFds PipeAmong(const std::map<int, std::string>& added) {
  ProbeFds fds;
  if (added.empty() || added.size() > 2) return fds;
  if (added.begin()->second != added.rbegin()->second) return fds;
  if (added.begin()->second.rfind("pipe:[", 0) != 0) return fds;
  for (const auto& entry : added) {
    const int mode = fcntl(entry.first, F_GETFL) & O_ACCMODE;
    if (mode == O_RDONLY || mode == O_RDWR) fds.read_fd = entry.first;
    if (mode == O_WRONLY || mode == O_RDWR) fds.write_fd = entry.first;
  }
  const bool one_file = added.size() == 1;
  if (one_file != (fds.read_fd == fds.write_fd)) return {};
  return fds;
}

bool IsPipe(const ProbeFds& fds) {
  return fds.read_fd >= 0 && fds.write_fd >= 0;
}

// Probes a readable address and returns the pipe that this probe created,
// or {-1, -1} when it created none.
ProbeFds ProbeAndFindNewPipe() {
  const auto before = OpenFds();
  const int local = 0;
  if (!AddressIsReadable(&local)) return {};
  return PipeAmong(NewFds(before, OpenFds()));
}

TEST_IN_CHILD(AddressIsReadableTest, ClassifiesAddressesAndKeepsErrno) {
  // The first probe maps a page of its own, which could take the place of
  // the page unmapped below.
  const int local = 1;
  ASSERT_TRUE(AddressIsReadable(&local));
  const long page = sysconf(_SC_PAGESIZE);
  char* pages = static_cast<char*>(
      mmap(nullptr, 3 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
  ASSERT_EQ(munmap(pages + 2 * page, page), 0);
  const auto heap = std::make_unique<char>('h');
  static const char* const kLiteral = "string literal";

  const struct {
    const char* what;
    const void* addr;
    bool readable;
  } kCases[] = {
      {"null", nullptr, false},
      {"stack variable", &local, true},
      {"heap block", heap.get(), true},
      {"string literal", kLiteral, true},
      {"first byte of the readable page", pages, true},
      {"last byte of the readable page", pages + page - 1, true},
      {"first byte of the PROT_NONE page", pages + page, false},
      {"last byte of the PROT_NONE page", pages + 2 * page - 1, false},
      {"first byte of the unmapped page", pages + 2 * page, false},
  };
  for (const auto& c : kCases) {
    errno = kCallerErrno;
    EXPECT_EQ(AddressIsReadable(c.addr), c.readable) << c.what;
    EXPECT_EQ(errno, kCallerErrno) << c.what;
  }
  munmap(pages, 2 * page);
}

TEST_IN_CHILD(AddressIsReadableTest,
              FirstProbeCreatesOnePipeAndLaterProbesReuseIt) {
  const ProbeFds fds = ProbeAndFindNewPipe();
  ASSERT_TRUE(IsPipe(fds));
  const auto before = OpenFds();
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(AddressIsReadable(&fds));
    EXPECT_FALSE(AddressIsReadable(nullptr));
  }
  EXPECT_EQ(OpenFds(), before);
  int pending = -1;
  ASSERT_EQ(ioctl(fds.read_fd, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0) << "every probe drains its byte";
}

TEST_IN_CHILD(AddressIsReadableTest, RecoversAfterTheProcessClosedBothEnds) {
  const ProbeFds first = ProbeAndFindNewPipe();
  ASSERT_TRUE(IsPipe(first));
  close(first.read_fd);
  close(first.write_fd);

  const auto before = OpenFds();
  errno = kCallerErrno;
  const int local = 0;
  EXPECT_TRUE(AddressIsReadable(&local));
  EXPECT_EQ(errno, kCallerErrno);
  EXPECT_TRUE(IsPipe(PipeAmong(NewFds(before, OpenFds()))))
      << "a new pipe replaces the closed one";
  EXPECT_FALSE(AddressIsReadable(nullptr));
  EXPECT_TRUE(AddressIsReadable(&local));
}

// Closing one end must neither kill the process through SIGPIPE nor leave
// the probe answering false; each time a new pipe takes over.
TEST_IN_CHILD(AddressIsReadableTest, RecoversAfterTheProcessClosedOneEnd) {
  ASSERT_NE(signal(SIGPIPE, SIG_DFL), SIG_ERR);
  ProbeFds fds = ProbeAndFindNewPipe();
  ASSERT_TRUE(IsPipe(fds));
  close(fds.read_fd);
  fds = ProbeAndFindNewPipe();
  ASSERT_TRUE(IsPipe(fds)) << "after closing the read end";
  close(fds.write_fd);
  fds = ProbeAndFindNewPipe();
  ASSERT_TRUE(IsPipe(fds)) << "after closing the write end";
  EXPECT_FALSE(AddressIsReadable(nullptr));
}

// A byte that a probe never drained (its thread was cancelled in read, or a
// signal handler jumped out) must not make later probes block once the
// pipe's one page has been used up.
TEST(AddressIsReadableTest, ByteLeftInThePipeDoesNotBlockLaterProbes) {
  EXPECT_CHILD_PASSES(RunInChild([] {
    const ProbeFds fds = ProbeAndFindNewPipe();
    if (!IsPipe(fds)) return ChildFail("no pipe found");
    const char stray = 's';
    if (write(fds.write_fd, &stray, 1) != 1) return ChildFail("write");
    const int local = 0;
    for (int i = 0; i < 3 * 4096; ++i) {
      if (!AddressIsReadable(&local)) return ChildFail("answered false");
    }
    return 0;
  }));
}

// The process closes the probe's descriptors and other files take their
// numbers. A child does it (so a hang is bounded); the files are shared with
// the parent, which then checks that nothing was written, read or moved.
class ReusedNumbersTest : public testing::Test {
 protected:
  // Leaves that end of the probe's pipe in place.
  static constexpr int kKeep = -1;

  static bool Replace(int fd, int by) {
    if (by == kKeep) return true;
    close(fd);
    return dup2(by, fd) == fd;
  }

  static int ProbeOverForeignFiles(int at_read, int at_write) {
    const ProbeFds fds = ProbeAndFindNewPipe();
    if (!IsPipe(fds)) return ChildFail("no pipe found");
    if (!Replace(fds.read_fd, at_read) || !Replace(fds.write_fd, at_write)) {
      return ChildFail("dup2");
    }
    const int local = 0;
    if (!AddressIsReadable(&local)) return ChildFail("readable: false");
    if (AddressIsReadable(nullptr)) return ChildFail("null: true");
    if (!AddressIsReadable(&local)) return ChildFail("readable: false");
    return 0;
  }

  static std::string ReadAll(int fd, size_t size) {
    std::string text(size, '\0');
    const ssize_t n = read(fd, text.data(), size);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
  }

  static int Pending(int fd) {
    int pending = -1;
    return ioctl(fd, FIONREAD, &pending) == 0 ? pending : -1;
  }

  // A regular file with known content, open twice (a reader and a writer,
  // each with an offset of its own).
  void SetUp() override {
    char path[] = "/tmp/address_is_readable_XXXXXX";
    writer_ = mkstemp(path);
    ASSERT_GE(writer_, 0);
    reader_ = open(path, O_RDONLY);
    unlink(path);
    ASSERT_GE(reader_, 0);
    ASSERT_EQ(write(writer_, kContent, sizeof(kContent) - 1),
              static_cast<ssize_t>(sizeof(kContent) - 1));
    ASSERT_EQ(lseek(reader_, 3, SEEK_SET), 3);
    ASSERT_EQ(lseek(writer_, 5, SEEK_SET), 5);
  }

  void TearDown() override {
    close(reader_);
    close(writer_);
  }

  void ExpectFileUntouched() {
    EXPECT_EQ(lseek(reader_, 0, SEEK_CUR), 3);
    EXPECT_EQ(lseek(writer_, 0, SEEK_CUR), 5);
    struct stat st = {};
    ASSERT_EQ(fstat(writer_, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(sizeof(kContent) - 1));
    char now[sizeof(kContent)] = {};
    ASSERT_EQ(pread(writer_, now, sizeof(now) - 1, 0),
              static_cast<ssize_t>(sizeof(now) - 1));
    EXPECT_STREQ(now, kContent);
  }

  static constexpr char kContent[] = "known content\n";
  int reader_ = -1;
  int writer_ = -1;
};

TEST_F(ReusedNumbersTest, RegularFileIsNotWrittenReadOrMoved) {
  EXPECT_CHILD_PASSES(
      RunInChild([&] { return ProbeOverForeignFiles(reader_, writer_); }));
  ExpectFileUntouched();
}

// The read end is still ours and passes; the file at the write number must
// be caught on its own.
TEST_F(ReusedNumbersTest, FileAtTheWriteEndAloneIsNotWritten) {
  EXPECT_CHILD_PASSES(
      RunInChild([&] { return ProbeOverForeignFiles(kKeep, writer_); }));
  ExpectFileUntouched();
}

TEST_F(ReusedNumbersTest, SocketpairKeepsItsPendingBytes) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(write(sv[1], "ab", 2), 2);  // pending at sv[0]
  ASSERT_EQ(write(sv[0], "c", 1), 1);   // pending at sv[1]

  EXPECT_CHILD_PASSES(
      RunInChild([&] { return ProbeOverForeignFiles(sv[0], sv[1]); }));

  EXPECT_EQ(Pending(sv[0]), 2);
  EXPECT_EQ(Pending(sv[1]), 1);
  EXPECT_EQ(ReadAll(sv[0], 2), "ab");
  EXPECT_EQ(ReadAll(sv[1], 1), "c");
  close(sv[0]);
  close(sv[1]);
}

// Another pipe in the same roles, as pipe() makes it and shrunk to two
// pages: only one page is the probe's mark.
TEST_F(ReusedNumbersTest, OtherPipeInTheSameRolesKeepsItsPendingBytes) {
  const struct {
    const char* what;
    int size;  // 0: as pipe() made it
  } kPipes[] = {{"pipe as made", 0}, {"two-page pipe", 2 * 4096}};
  for (const auto& c : kPipes) {
    SCOPED_TRACE(c.what);
    int other[2];
    ASSERT_EQ(pipe(other), 0);
    if (c.size != 0) {
      ASSERT_EQ(fcntl(other[0], F_SETPIPE_SZ, c.size), c.size);
    }
    ASSERT_EQ(write(other[1], "xyz", 3), 3);

    EXPECT_CHILD_PASSES(
        RunInChild([&] { return ProbeOverForeignFiles(other[0], other[1]); }));

    EXPECT_EQ(Pending(other[0]), 3);
    EXPECT_EQ(ReadAll(other[0], 3), "xyz") << "no byte taken or added";
    close(other[0]);
    close(other[1]);
  }
}

// A child of the test process is the parent here, so that its first probe
// makes the pipe that its own child must not take over.
TEST_IN_CHILD(AddressIsReadableForkTest,
              ChildWithAnotherTagInstallsItsOwnPipe) {
  const ProbeFds parent_fds = ProbeAndFindNewPipe();
  ASSERT_TRUE(IsPipe(parent_fds));
  const pid_t parent = getpid();
  const auto parent_open = OpenFds();

  EXPECT_CHILD_PASSES(RunInChild([&] {
    if ((getpid() & 0xffff) == (parent & 0xffff)) {
      return ChildSkip("the child's pid has the parent's tag");
    }
    const ProbeFds own = ProbeAndFindNewPipe();
    if (!IsPipe(own)) return ChildFail("the child made no pipe");
    if (fcntl(parent_fds.read_fd, F_GETFD) < 0 ||
        fcntl(parent_fds.write_fd, F_GETFD) < 0) {
      return ChildFail("the inherited pipe was closed");
    }
    return AddressIsReadable(nullptr) ? ChildFail("null: true") : 0;
  }));

  EXPECT_TRUE(AddressIsReadable(&parent_fds));
  EXPECT_FALSE(AddressIsReadable(nullptr));
  EXPECT_EQ(OpenFds(), parent_open) << "the parent still uses its own pipe";
}

// The helper's exit status has bit i set when its (i+1)-th argument is an
// open descriptor. The deliberately inherited descriptor shows that it sees
// what a program started by exec inherits.
TEST_IN_CHILD(AddressIsReadableForkTest, ExecDoesNotInheritThePipe) {
  const ProbeFds fds = ProbeAndFindNewPipe();
  ASSERT_TRUE(IsPipe(fds));
  const int inherited = dup(STDERR_FILENO);
  ASSERT_GE(inherited, 0);
  const std::string args[] = {std::to_string(fds.read_fd),
                              std::to_string(fds.write_fd),
                              std::to_string(inherited)};

  const ChildResult helper = RunInChild([&] {
    execl(ZARNET_FD_OPEN_HELPER, ZARNET_FD_OPEN_HELPER, args[0].c_str(),
          args[1].c_str(), args[2].c_str(), static_cast<char*>(nullptr));
    return ChildFail("execl");
  });
  ASSERT_TRUE(WIFEXITED(helper.status)) << helper.Describe();
  EXPECT_EQ(WEXITSTATUS(helper.status), 0b100)
      << "only the deliberately inherited descriptor is open after exec";
  close(inherited);
}

// Runs `threads` threads that start together and each probe a readable and
// an unreadable address; true when every answer was right.
bool ProbeAtOnce(int threads) {
  pthread_barrier_t barrier;
  if (pthread_barrier_init(&barrier, nullptr, threads) != 0) return false;
  std::vector<char> right(threads, 0);
  std::vector<std::thread> running;
  running.reserve(threads);
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&, i] {
      const int local = i;
      pthread_barrier_wait(&barrier);
      const bool readable = AddressIsReadable(&local);
      right[i] = static_cast<char>(readable && !AddressIsReadable(nullptr));
    });
  }
  for (auto& thread : running) thread.join();
  pthread_barrier_destroy(&barrier);
  return right == std::vector<char>(threads, 1);
}

constexpr int kRacingThreads = 16;

// Threads that meet no pipe at once each make one; exactly one survives.
// Each round is a fresh child, so each starts from the empty word.
TEST(AddressIsReadableThreadsTest, FirstProbesAtOnceLeaveExactlyOnePipe) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    EXPECT_CHILD_PASSES(RunInChild([] {
      const auto before = OpenFds();
      if (!ProbeAtOnce(kRacingThreads)) return ChildFail("wrong answer");
      if (!IsPipe(PipeAmong(NewFds(before, OpenFds())))) {
        return ChildFail("not exactly one new pipe");
      }
      return 0;
    }));
  }
}

// After the process closed the pipe, threads racing through the reset all
// answer right and leave a working pipe published. (A thread that saw the
// closed numbers may reset a new pipe that got the same numbers, since the
// word cannot tell them apart; that costs an extra pipe, not an answer.)
TEST(AddressIsReadableThreadsTest, ProbesAtOnceAfterTheProcessClosedThePipe) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    EXPECT_CHILD_PASSES(RunInChild([] {
      const ProbeFds fds = ProbeAndFindNewPipe();
      if (!IsPipe(fds)) return ChildFail("no first pipe");
      close(fds.read_fd);
      close(fds.write_fd);
      if (!ProbeAtOnce(kRacingThreads)) return ChildFail("wrong answer");
      const auto settled = OpenFds();
      if (!AddressIsReadable(&settled)) return ChildFail("readable: false");
      if (OpenFds() != settled) return ChildFail("no pipe published");
      return 0;
    }));
  }
}

// A child in a new PID namespace can be given pid 65536, whose tag is 0: its
// first probe must install a pipe and not take the empty word for a pipe on
// descriptors 0 and 0 (which would never pass as a pipe, and so would loop),
// also where another thread closes stdin while the probe reopens its new
// pipe, so that the read-write file would get descriptor 0 and pack with
// tag 0 to the empty word.
enum class Stdin { kOpen, kClosedDuringTheReopen };

// Every openat traps into OpenAfterClosingStdin, which makes the call as
// open(2) does, closing descriptor 0 first the first time.
std::atomic<bool> stdin_to_close{false};

void OpenAfterClosingStdin(int, siginfo_t*, void* context) {
  auto& registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  if (stdin_to_close.exchange(false)) close(0);
  const long dirfd = registers[REG_RDI];
  const auto* path = reinterpret_cast<const char*>(registers[REG_RSI]);
  registers[REG_RAX] =
      dirfd == AT_FDCWD || path[0] == '/'
          ? syscall(SYS_open, path, registers[REG_RDX], registers[REG_R10])
          : -ENOSYS;
}

bool TrapOpenat() {
  struct sigaction action = {};
  action.sa_sigaction = OpenAfterClosingStdin;
  action.sa_flags = SA_SIGINFO;
  return sigaction(SIGSYS, &action, nullptr) == 0 &&
         testing_support::FilterSyscall(SYS_openat, SECCOMP_RET_TRAP);
}

// In the tag-0 child: exit code 0 when its first probe made a pipe of its
// own, and that pipe serves the next probes.
[[noreturn]] void ProbeWithTagZero(Stdin stdin_state) {
  alarm(20);
  if ((getpid() & 0xffff) != 0) _exit(ChildFail("tag is not 0"));
  if (stdin_state == Stdin::kClosedDuringTheReopen) {
    if (fcntl(0, F_GETFD) < 0 && open("/dev/null", O_RDONLY) != 0) {
      _exit(ChildFail("no stdin to close"));
    }
    if (!TrapOpenat()) _exit(ChildSkip("seccomp traps are not available"));
  }
  const auto before = OpenFds();
  stdin_to_close = stdin_state == Stdin::kClosedDuringTheReopen;
  const int local = 0;
  if (!AddressIsReadable(&local)) _exit(ChildFail("readable: false"));
  if (stdin_to_close) _exit(ChildFail("the probe reopened no pipe"));
  const auto with_pipe = OpenFds();
  if (!IsPipe(PipeAmong(NewFds(before, with_pipe)))) {
    _exit(ChildFail("not exactly one new pipe"));
  }
  if (AddressIsReadable(nullptr)) _exit(ChildFail("null: true"));
  if (!AddressIsReadable(&with_pipe)) _exit(ChildFail("readable: false"));
  _exit(OpenFds() == with_pipe ? 0 : ChildFail("the pipe was not kept"));
}

// Run by the namespace's init (pid 1): starts the child with pid 65536.
int StartTagZeroChild(Stdin stdin_state) {
  clone_args args = {};
  pid_t wanted = 0x10000;
  args.set_tid = reinterpret_cast<uintptr_t>(&wanted);
  args.set_tid_size = 1;
  args.exit_signal = SIGCHLD;
  const long pid = syscall(SYS_clone3, &args, sizeof(args));
  if (pid < 0) {
    const std::string why =
        std::string("clone3 with set_tid: ") + std::strerror(errno);
    return ChildSkip(why.c_str());
  }
  if (pid == 0) ProbeWithTagZero(stdin_state);
  int status = 0;
  waitpid(static_cast<pid_t>(pid), &status, 0);
  if (!WIFEXITED(status)) return ChildFail("tag-0 child killed");
  return WEXITSTATUS(status);
}

// No process on the way probes, so the word stays empty for the tag-0
// child. The namespace is made in a child, since the leak checker's tracer
// cannot work in a process whose new children land in another namespace.
TEST(AddressIsReadableTagZeroTest, ProcessWithTagZeroCreatesItsOwnPipe) {
  const struct {
    const char* what;
    Stdin stdin_state;
  } kCases[] = {
      {"stdin open", Stdin::kOpen},
      {"stdin closed during the reopen", Stdin::kClosedDuringTheReopen}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_CHILD_PASSES(RunInChild([&c] {
      if (unshare(CLONE_NEWPID) != 0) {
        const std::string why =
            std::string("unshare(CLONE_NEWPID): ") + std::strerror(errno);
        return ChildSkip(why.c_str());
      }
      const ChildResult init =
          RunInChild([&c] { return StartTagZeroChild(c.stdin_state); });
      if (init.Skipped()) return ChildSkip(init.report.c_str());
      return init.Passed() ? 0 : ChildFail(init.Describe().c_str());
    }));
  }
}

// Lowers the descriptor limit to the lowest one below which exactly two
// numbers are free: room for the pipe's two ends and no more, so that the
// read-write file of the pipe cannot be opened.
bool LeaveRoomForThePlainEndsAlone() {
  const auto open_fds = OpenFds();
  int limit = 0;
  for (int free_numbers = 0; free_numbers < 2; ++limit) {
    if (open_fds.count(limit) == 0) ++free_numbers;
  }
  rlimit room{};
  if (getrlimit(RLIMIT_NOFILE, &room) != 0) return false;
  room.rlim_cur = static_cast<rlim_t>(limit);
  return setrlimit(RLIMIT_NOFILE, &room) == 0;
}

bool RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The probe must still work through the plain write end rather than give up
// the pipe it made.
TEST(AddressIsReadableTest, WorksWithRoomForThePipeAlone) {
  EXPECT_CHILD_PASSES(RunInChild([] {
    if (!LeaveRoomForThePlainEndsAlone()) return ChildSkip("setrlimit");
    const int local = 0;
    if (!AddressIsReadable(&local)) return ChildFail("stack not readable");
    if (AddressIsReadable(nullptr)) return ChildFail("null readable");
    return 0;
  }));
}

// Plain ends whose read end the program closed and whose number a copy of
// the write end then took: both numbers pass the check, and the write meets
// a pipe without readers. The probe must answer right, raise no SIGPIPE of
// its own and leave one that the program already had pending (to the thread
// or to the process) pending, to be delivered once, and not go on answering
// false.
enum class Sigpipe { kDefault, kBlocked, kPendingToThread, kPendingToProcess };

std::atomic<int> sigpipe_deliveries{0};

void CountSigpipe(int) { sigpipe_deliveries.fetch_add(1); }

// Blocks SIGPIPE (but for kDefault) and makes it pending as `how` says.
bool SetUpSigpipe(Sigpipe how) {
  if (signal(SIGPIPE, how == Sigpipe::kDefault ? SIG_DFL : CountSigpipe) ==
      SIG_ERR) {
    return false;
  }
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  if (sigprocmask(how == Sigpipe::kDefault ? SIG_UNBLOCK : SIG_BLOCK, &sigpipe,
                  nullptr) != 0) {
    return false;
  }
  if (how == Sigpipe::kPendingToThread) return raise(SIGPIPE) == 0;
  if (how == Sigpipe::kPendingToProcess) return kill(getpid(), SIGPIPE) == 0;
  return true;
}

// What the program sees of SIGPIPE once it unblocks it: the deliveries.
int UnblockSigpipe() {
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &sigpipe, nullptr);
  return sigpipe_deliveries.load();
}

// Leaves the plain ends at the numbers the first probe gave them, with a
// copy of the write end in place of the read end.
bool PlainEndsWithoutReader() {
  const auto before = OpenFds();
  if (!LeaveRoomForThePlainEndsAlone()) return false;
  const int local = 0;
  if (!AddressIsReadable(&local) || !RaiseDescriptorLimit()) return false;
  const ProbeFds fds = PipeAmong(NewFds(before, OpenFds()));
  return IsPipe(fds) && fds.read_fd != fds.write_fd &&
         dup2(fds.write_fd, fds.read_fd) == fds.read_fd;
}

TEST(AddressIsReadableTest, WriteEndWhoseReaderWasClosed) {
  const struct {
    const char* what;
    Sigpipe sigpipe;
    int deliveries;
  } kCases[] = {
      {"SIGPIPE at its default", Sigpipe::kDefault, 0},
      {"SIGPIPE blocked", Sigpipe::kBlocked, 0},
      {"SIGPIPE pending to the thread", Sigpipe::kPendingToThread, 1},
      {"SIGPIPE pending to the process", Sigpipe::kPendingToProcess, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_CHILD_PASSES(RunInChild([&c] {
      if (!PlainEndsWithoutReader()) return ChildSkip("no plain ends");
      if (!SetUpSigpipe(c.sigpipe)) return ChildFail("SIGPIPE set-up");
      const int local = 0;
      if (!AddressIsReadable(&local)) return ChildFail("readable: false");
      if (AddressIsReadable(nullptr)) return ChildFail("null: true");
      if (!AddressIsReadable(&local)) return ChildFail("later probe: false");
      return UnblockSigpipe() == c.deliveries
                 ? 0
                 : ChildFail("SIGPIPE delivered other than the program's");
    }));
  }
}

// With no descriptor left to give, pipe() fails with EMFILE.
void ProbeWithoutDescriptors() {
  rlimit none = {};
  setrlimit(RLIMIT_NOFILE, &none);
  AddressIsReadable(&none);
}

TEST(AddressIsReadableDeathTest, PipeFailureIsReportedWithErrno) {
  EXPECT_DEATH(ProbeWithoutDescriptors(),
               "probe_pipe\\.cc:[0-9]+: FATAL: Failed to create pipe, "
               "errno=24\n");
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
