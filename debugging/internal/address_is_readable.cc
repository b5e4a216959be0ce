#include "debugging/internal/address_is_readable.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "debugging/internal/errno_saver.h"
#include "raw_logging/raw_logging.h"

namespace zarnet {
namespace debugging_internal {
namespace {

// The cached pipe: bits 63..48 hold the creator's pid tag, 47..24 the read
// end, 23..0 the write end. 0 means no pipe. Where the pipe was reopened for
// reading and writing, that one descriptor stands in both fields. Only the
// word itself is shared; the install publishes with release and probes load
// with acquire all the same (free on x86-64), so that tools that treat a
// descriptor as an object, like ThreadSanitizer, see the pipe made before it
// is used.
std::atomic<uint64_t> pid_and_fds{0};

// The pid tag, cached per thread under the thread's kernel id as the C
// library keeps it: a fork gives the child's thread a new id, so the child
// asks getpid again, and a process's pid never changes otherwise. Bits
// 63..32 hold the id, bit 16 that the word is filled, 15..0 the tag.
// Initial-exec: the word lives in the static TLS block, so no access
// allocates, also not the first in a thread or in a signal handler.
__attribute__((tls_model("initial-exec"))) thread_local std::atomic<uint64_t>
    thread_tag{0};

// The mark that tells our pipe from whatever else may later sit at the cached
// numbers (the process may close them and open other files there). pipe()
// gives 16 pages, or 2 under the per-user soft limit; nothing but an explicit
// F_SETPIPE_SZ gives one page. Files and sockets fail F_GETPIPE_SZ with EBADF.
// The one pipe it cannot tell from ours is a one-page pipe end that the
// program itself placed at the same numbers.
constexpr int kPipeMark = 4096;

// Where a kernel or a seccomp filter refuses the pipe-size commands, the
// probe marks its descriptors with packet mode instead: O_DIRECT on a
// non-blocking pipe file is a combination that ordinary code rarely sets.
constexpr long kFlagsMarkMask = O_ACCMODE | O_NONBLOCK | O_DIRECT;

constexpr uint64_t kFdMask = 0xffffff;

struct PipeFds {
  int read_fd;
  int write_fd;

  bool OneFile() const { return read_fd == write_fd; }
};

uint64_t Pack(uint64_t tag, int read_fd, int write_fd) {
  ZARNET_RAW_CHECK((read_fd >> 24) == 0 && (write_fd >> 24) == 0,
                   "fd out of range");
  return (tag << 48) | ((static_cast<uint64_t>(read_fd) & kFdMask) << 24) |
         (static_cast<uint64_t>(write_fd) & kFdMask);
}

PipeFds Unpack(uint64_t word) {
  return {static_cast<int>((word >> 24) & kFdMask),
          static_cast<int>(word & kFdMask)};
}

// The empty word is nobody's pipe, also not that of a process with tag 0.
bool HoldsPipeOf(uint64_t word, uint64_t tag) {
  return word != 0 && (word >> 48) == tag;
}

[[noreturn]] void ReportPipeFailure() {
  raw_logging_internal::RawLog(LogSeverity::kFatal, ZARNET_RAW_LOGGING_BASENAME,
                               __LINE__, "Failed to create pipe, errno=%d",
                               errno);
  std::abort();
}

// Raw syscall: glibc's fcntl wrapper is variadic and sorts out lock commands
// first, which costs measurably on the path that runs once per probe.
long Fcntl(int fd, int command, long arg = 0) {
  return syscall(SYS_fcntl, fd, command, arg);
}

bool Closed(long result) { return result < 0 && errno == EBADF; }

// What a check of the cached descriptors found. kCannotTell: the commands
// that would tell are refused to this thread (a seccomp filter, an old
// kernel); the probe then neither uses the descriptors nor forgets them.
enum class Verdict { kOurs, kNotOurs, kCannotTell };

// The size mark first; where it is missing, the flags mark. A readable size
// that is not the mark, with no flags mark either, is someone else's pipe.
Verdict CheckEnd(int fd, int access_mode) {
  const long size = Fcntl(fd, F_GETPIPE_SZ);
  if (size == kPipeMark) return Verdict::kOurs;
  if (Closed(size)) return Verdict::kNotOurs;
  const long flags = Fcntl(fd, F_GETFL);
  if (flags < 0) {
    return Closed(flags) ? Verdict::kNotOurs : Verdict::kCannotTell;
  }
  if ((flags & kFlagsMarkMask) == (access_mode | O_NONBLOCK | O_DIRECT)) {
    return Verdict::kOurs;
  }
  return size < 0 ? Verdict::kCannotTell : Verdict::kNotOurs;
}

// Checked before the write, so that neither the write nor the drain touches
// a descriptor that the program has reused. One check serves the read-write
// file, which is both ends.
Verdict CheckPipe(const PipeFds& fds) {
  if (fds.OneFile()) return CheckEnd(fds.write_fd, O_RDWR);
  const Verdict read_end = CheckEnd(fds.read_fd, O_RDONLY);
  if (read_end == Verdict::kNotOurs) return read_end;
  const Verdict write_end = CheckEnd(fds.write_fd, O_WRONLY);
  return write_end == Verdict::kOurs ? read_end : write_end;
}

// What fstat says a new pipe is, so that a number the program closed and
// reused under us is not taken for it, nor closed as if it were ours.
struct PipeIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
};

PipeIdentity IdentityOf(int fd) {
  struct stat fd_stat {};
  if (fstat(fd, &fd_stat) != 0) return {};
  return {fd_stat.st_dev, fd_stat.st_ino, true};
}

enum class Sameness { kSame, kClosed, kOther, kUnknown };

Sameness Compare(int fd, const PipeIdentity& identity) {
  if (!identity.known) return Sameness::kUnknown;
  struct stat fd_stat {};
  if (fstat(fd, &fd_stat) != 0) {
    return errno == EBADF ? Sameness::kClosed : Sameness::kUnknown;
  }
  const bool same =
      fd_stat.st_dev == identity.dev && fd_stat.st_ino == identity.ino;
  return same ? Sameness::kSame : Sameness::kOther;
}

// A number that no longer holds the pipe belongs to the program now. Without
// fstat nothing can be shown to be ours, and a number is better left open
// than closed under the program.
void CloseIfOurs(int fd, const PipeIdentity& identity) {
  if (Compare(fd, identity) == Sameness::kSame) close(fd);
}

void CloseEnds(const PipeFds& fds, const PipeIdentity& identity) {
  CloseIfOurs(fds.read_fd, identity);
  if (!fds.OneFile()) CloseIfOurs(fds.write_fd, identity);
}

// Appends the decimal digits of `number` at `*end` without the C library's
// formatter, which is not async-signal-safe.
char* AppendDecimal(long number, char* end) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0);
  while (count > 0) *end++ = digits[--count];
  *end = '\0';
  return end;
}

char* AppendText(const char* text, char* end) {
  const size_t length = std::strlen(text);
  std::memcpy(end, text, length + 1);
  return end + length;
}

// The calling thread's own descriptor table: /proc/self is the thread-group
// leader's, which is gone once main has called pthread_exit and differs
// after unshare(CLONE_FILES). /proc/thread-self appeared in Linux 3.17; the
// task directory serves before it. `path` receives "<dir>/<fd>".
void FormatThreadFdDir(bool thread_self, char (&path)[64]) {
  if (thread_self) {
    AppendText("/proc/thread-self/fd", path);
    return;
  }
  char* end = AppendText("/proc/self/task/", path);
  end = AppendDecimal(syscall(SYS_gettid), end);
  AppendText("/fd", end);
}

enum class Reopen { kOpened, kGone, kUnavailable };

// Opens the pipe behind `write_end` a second time, for reading and writing.
// Where that fails, the descriptor itself says whether the program closed it
// (whatever a /proc that may be empty or fake says); any other failure (no
// /proc, no descriptor left, a refusal) leaves the plain ends in use.
Reopen OpenReadWriteFile(int write_end, int* read_write_fd) {
  for (const bool thread_self : {true, false}) {
    char path[64];
    FormatThreadFdDir(thread_self, path);
    char* end = path + std::strlen(path);
    *end++ = '/';
    AppendDecimal(write_end, end);
    do {
      *read_write_fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (*read_write_fd < 0 && errno == EINTR);
    if (*read_write_fd >= 0) return Reopen::kOpened;
    if (Closed(Fcntl(write_end, F_GETFD))) return Reopen::kGone;
  }
  return Reopen::kUnavailable;
}

enum class Taken { kReadWrite, kPlain, kLost };

// Puts the read-write file in place of both ends. Written through, it keeps
// the pipe from ever being without a reader while the write runs, so no
// interleaving of closes by the program can make the probe's write raise
// SIGPIPE; and it is one descriptor to check instead of two. Where it cannot
// be had or shown to be our pipe, the plain ends stay.
Taken TakeReadWriteFile(uint64_t tag, const PipeIdentity& identity,
                        PipeFds* fds) {
  int read_write_fd = -1;
  switch (OpenReadWriteFile(fds->write_fd, &read_write_fd)) {
    case Reopen::kOpened:
      break;
    case Reopen::kGone:
      return Taken::kLost;
    case Reopen::kUnavailable:
      return Taken::kPlain;
  }
  switch (Compare(read_write_fd, identity)) {
    case Sameness::kSame:
      break;
    case Sameness::kClosed:
      return Taken::kLost;
    case Sameness::kOther:  // Opened through a number already reused.
      close(read_write_fd);
      return Taken::kLost;
    case Sameness::kUnknown:
      close(read_write_fd);
      return Taken::kPlain;
  }
  // Descriptor 0 in both fields of a tag-0 word would be the empty word.
  if (read_write_fd == 0 && tag == 0) {
    close(read_write_fd);
    return Taken::kPlain;
  }
  close(fds->read_fd);
  close(fds->write_fd);
  *fds = {read_write_fd, read_write_fd};
  return Taken::kReadWrite;
}

// The plain write end is used only if it is still the pipe's.
Taken KeepPlainEnds(const PipeIdentity& identity, const PipeFds& fds) {
  const Sameness write_end = Compare(fds.write_fd, identity);
  return write_end == Sameness::kSame || write_end == Sameness::kUnknown
             ? Taken::kPlain
             : Taken::kLost;
}

enum class Made { kMarked, kUnmarked, kLost };

enum class FlagsMark { kSet, kClosed, kRefused };

FlagsMark SetFlagsMark(int fd) {
  const long result = Fcntl(fd, F_SETFL, O_NONBLOCK | O_DIRECT);
  if (result == 0) return FlagsMark::kSet;
  return Closed(result) ? FlagsMark::kClosed : FlagsMark::kRefused;
}

FlagsMark SetFlagsMarks(const PipeFds& fds) {
  const FlagsMark read_end = SetFlagsMark(fds.read_fd);
  if (read_end != FlagsMark::kSet || fds.OneFile()) return read_end;
  return SetFlagsMark(fds.write_fd);
}

// Still the pipe that was made, as far as fstat can tell.
bool StillOurs(const PipeFds& fds, const PipeIdentity& identity) {
  const auto ours = [&identity](int fd) {
    const Sameness sameness = Compare(fd, identity);
    return sameness == Sameness::kSame || sameness == Sameness::kUnknown;
  };
  return ours(fds.read_fd) && (fds.OneFile() || ours(fds.write_fd));
}

// Marks the pipe and makes sure that the probes' check will know it: the
// size mark, or where the kernel or a filter refuses the size commands, the
// flags mark. A pipe that neither mark can be set on or seen on is
// kUnmarked: good for one probe of this thread, not for publishing. Only a
// descriptor that is gone or reused makes it kLost, so that a refusal,
// which does not go away, cannot make the caller try again for good.
Made Mark(const PipeFds& fds, const PipeIdentity& identity) {
  const long set = Fcntl(fds.read_fd, F_SETPIPE_SZ, kPipeMark);
  if (Closed(set)) return Made::kLost;
  if (set == kPipeMark && CheckPipe(fds) == Verdict::kOurs) {
    return Made::kMarked;
  }
  const FlagsMark flags = SetFlagsMarks(fds);
  if (flags == FlagsMark::kClosed) return Made::kLost;
  if (flags == FlagsMark::kSet && CheckPipe(fds) == Verdict::kOurs) {
    return Made::kMarked;
  }
  return StillOurs(fds, identity) ? Made::kUnmarked : Made::kLost;
}

// Makes a marked pipe. Both ends are non-blocking so that a byte left behind
// by a probe that never reached its read (a cancelled thread, a longjmp out
// of a signal handler) cannot make a later write wait on the one-page pipe
// for good: the write fails with EAGAIN instead, and the probe drops a byte
// and tries again. pipe2 and O_CLOEXEC leave no instant in which an exec in
// another thread could inherit a descriptor of the probe.
//
// The mark comes last: a probe holding an outdated word may meet these
// numbers as soon as they exist, and must not take them for a pipe of ours
// before they are all that one should be; nor may a number that passed as
// marked be closed afterwards, as the replaced plain ends are. Returns kLost
// only when the program closed the new descriptors before they were marked:
// the caller then makes another pipe, and leaves whatever now sits at those
// numbers alone; every descriptor made here that is still ours is closed
// then. kUnmarked: the pipe in `*fds` serves one probe and is closed after.
Made CreateMarkedPipe(uint64_t tag, PipeFds* fds) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) ReportPipeFailure();
  PipeFds made{ends[0], ends[1]};
  const PipeIdentity identity = IdentityOf(made.read_fd);
  if (!identity.known && errno == EBADF) return Made::kLost;
  Taken taken = TakeReadWriteFile(tag, identity, &made);
  if (taken == Taken::kPlain) taken = KeepPlainEnds(identity, made);
  const Made marked =
      taken == Taken::kLost ? Made::kLost : Mark(made, identity);
  if (marked == Made::kLost) CloseEnds(made, identity);
  *fds = made;
  return marked;
}

void ClosePipe(const PipeFds& fds) {
  close(fds.read_fd);
  if (!fds.OneFile()) close(fds.write_fd);
}

// Returns the attempt's word once it holds a pipe of this process, creating
// and publishing one if needed. A thread that loses the race closes its own
// pipe and takes the winner's. A new attempt follows only a real close by the
// program. Returns 0 with the pipe in `*unmarked` when a new pipe cannot be
// marked.
uint64_t InstallPipe(uint64_t word, uint64_t tag, PipeFds* unmarked) {
  while (!HoldsPipeOf(word, tag)) {
    PipeFds fresh{};
    switch (CreateMarkedPipe(tag, &fresh)) {
      case Made::kLost:
        word = pid_and_fds.load(std::memory_order_acquire);
        continue;
      case Made::kUnmarked:
        *unmarked = fresh;
        return 0;
      case Made::kMarked:
        break;
    }
    const uint64_t packed = Pack(tag, fresh.read_fd, fresh.write_fd);
    if (pid_and_fds.compare_exchange_strong(word, packed,
                                            std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
      word = packed;
    } else {
      ClosePipe(fresh);
    }
  }
  return word;
}

ssize_t ReadByte(int fd) {
  char c = 0;
  ssize_t result = 0;
  do {
    result = read(fd, &c, 1);
  } while (result < 0 && errno == EINTR);
  return result;
}

// The kernel copies the byte at `addr`, or fails with EFAULT: the probe itself
// never dereferences `addr`.
ssize_t WriteByte(const PipeFds& fds, const void* addr) {
  for (;;) {
    const ssize_t written = syscall(SYS_write, fds.write_fd, addr, 1);
    if (written >= 0) return written;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return written;
    // The page is used up by bytes left behind (or, for a moment, by other
    // probes' bytes; their reads then find none, which they allow): drop one,
    // through the write end itself where it is readable, since the read end
    // may already belong to a newer pipe. A pipe that cannot be drained is
    // given up like a closed one.
    if (ReadByte(fds.write_fd) < 0 && ReadByte(fds.read_fd) < 0) {
      if (errno == EAGAIN) errno = EBADF;
      return -1;
    }
  }
}

// The descriptors are no longer our pipe: forget them, unless another thread
// has already put a new pipe in their place.
void ForgetPipe(uint64_t word) {
  pid_and_fds.compare_exchange_strong(word, 0, std::memory_order_relaxed);
}

// The probe proper; errno tells EBADF (the descriptors were closed) and
// EPIPE (only the plain write end has no reader of its own, and the read
// end was closed after the check) from an answer.
bool WriteAndDrain(const PipeFds& fds, const void* addr) {
  errno = 0;
  const ssize_t written = WriteByte(fds, addr);
  if (written == 1) ReadByte(fds.read_fd);
  return written == 1;
}

bool Retry() { return errno == EBADF || errno == EPIPE; }

// Where the cached pipe cannot be checked or a new one cannot be marked, a
// pipe made for the one probe needs no check: nobody else knows it.
bool ProbeThroughPipeOfItsOwn(PipeFds own, uint64_t tag, const void* addr) {
  for (;;) {
    const bool readable = WriteAndDrain(own, addr);
    if (!Retry()) {
      ClosePipe(own);
      return readable;
    }
    // The program closed the pipe under us: what is left open at its
    // numbers is no longer ours, except the write end that met EPIPE.
    if (errno == EPIPE) close(own.write_fd);
    while (CreateMarkedPipe(tag, &own) == Made::kLost) {
    }
  }
}

bool ProbeThroughNewPipe(uint64_t tag, const void* addr) {
  PipeFds own{};
  while (CreateMarkedPipe(tag, &own) == Made::kLost) {
  }
  return ProbeThroughPipeOfItsOwn(own, tag, addr);
}

// The calling thread's kernel id as the C library keeps it for its own
// calls (it updates it in a fork child), read without a system call from the
// thread's CPU clock id, whose encoding is the kernel's: ~tid << 3 | 6.
// -1 where the library has none. glibc's pthread_self and
// pthread_getcpuclockid only read the thread's descriptor, so they are as
// safe in a signal handler as the rest of the probe.
int64_t ThreadIdOfTheCLibrary() {
  clockid_t clock = 0;
  if (pthread_getcpuclockid(pthread_self(), &clock) != 0) return -1;
  return ~(static_cast<uint32_t>(clock) >> 3) & 0x1fffffff;
}

// The word packs the id and the tag, so that one load and one store serve
// and a signal handler in the same thread can meet no half-written cache.
constexpr uint64_t kTagCached = uint64_t{1} << 16;

uint64_t CurrentTag() {
  const int64_t thread_id = ThreadIdOfTheCLibrary();
  const uint64_t cached = thread_tag.load(std::memory_order_relaxed);
  if (thread_id >= 0 && (cached & kTagCached) != 0 &&
      (cached >> 32) == static_cast<uint64_t>(thread_id)) {
    return cached & 0xffff;
  }
  const uint64_t tag = static_cast<uint64_t>(getpid()) & 0xffff;
  // A vfork child runs on its parent's thread under the parent's id: its pid
  // must not be cached there.
  if (thread_id >= 0 && syscall(SYS_gettid) == thread_id) {
    thread_tag.store(
        (static_cast<uint64_t>(thread_id) << 32) | kTagCached | tag,
        std::memory_order_relaxed);
  }
  return tag;
}

}  // namespace

bool AddressIsReadable(const void* addr) {
  const ErrnoSaver errno_saver;
  const uint64_t tag = CurrentTag();
  for (;;) {
    PipeFds unmarked{};
    const uint64_t word = InstallPipe(
        pid_and_fds.load(std::memory_order_acquire), tag, &unmarked);
    if (word == 0) return ProbeThroughPipeOfItsOwn(unmarked, tag, addr);
    const PipeFds fds = Unpack(word);
    switch (CheckPipe(fds)) {
      case Verdict::kOurs:
        break;
      case Verdict::kNotOurs:
        ForgetPipe(word);
        continue;
      case Verdict::kCannotTell:
        return ProbeThroughNewPipe(tag, addr);
    }
    const bool readable = WriteAndDrain(fds, addr);
    if (!Retry()) return readable;
    ForgetPipe(word);
  }
}

}  // namespace debugging_internal
}  // namespace zarnet
