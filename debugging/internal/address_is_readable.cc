#include "debugging/internal/address_is_readable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "raw_logging/raw_logging.h"

namespace zarnet {
namespace debugging_internal {
namespace {

// The cached pipe: bits 63..48 hold the creator's pid tag, 47..24 the read
// end, 23..0 the write end. 0 means no pipe. Only the word itself is shared;
// the install publishes with release and probes load with acquire all the
// same (free on x86-64), so that tools that treat a descriptor as an object,
// like ThreadSanitizer, see the pipe made before it is used.
std::atomic<uint64_t> pid_and_fds{0};

// The mark that tells our pipe from whatever else may later sit at the cached
// numbers (the process may close them and open other files there). pipe()
// gives 16 pages, or 2 under the per-user soft limit; nothing but an explicit
// F_SETPIPE_SZ gives one page. Files and sockets fail F_GETPIPE_SZ with EBADF.
// The one pipe it cannot tell from ours is a one-page pipe end that the
// program itself placed at the same numbers.
constexpr int kPipeMark = 4096;

constexpr uint64_t kFdMask = 0xffffff;

// errno belongs to the caller; restored on every way out, unwinding included.
class ErrnoSaver {
 public:
  ErrnoSaver() : saved_(errno) {}
  ~ErrnoSaver() { errno = saved_; }
  ErrnoSaver(const ErrnoSaver&) = delete;
  ErrnoSaver& operator=(const ErrnoSaver&) = delete;

 private:
  const int saved_;
};

struct PipeFds {
  int read_fd;
  int write_fd;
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

// Writes "/proc/self/fd/<fd>" into `path` without the C library's
// formatter, which is not async-signal-safe.
void FormatFdPath(int fd, char (&path)[32]) {
  static constexpr char kPrefix[] = "/proc/self/fd/";
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + fd % 10);
    fd /= 10;
  } while (fd > 0);
  size_t length = sizeof(kPrefix) - 1;
  std::memcpy(path, kPrefix, length);
  while (count > 0) path[length++] = digits[--count];
  path[length] = '\0';
}

// A second open file of the pipe, for reading and writing, taken through
// /proc. Written through, it keeps the pipe from ever being without a reader
// while the write runs, so no interleaving of closes by the program can make
// the probe's write raise SIGPIPE.
int OpenReadWriteEnd(int write_end) {
  char path[32];
  FormatFdPath(write_end, path);
  int fd = -1;
  do {
    fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool SamePipe(int fd, int other_fd) {
  struct stat fd_stat {};
  struct stat other_stat {};
  return fstat(fd, &fd_stat) == 0 && fstat(other_fd, &other_stat) == 0 &&
         fd_stat.st_dev == other_stat.st_dev &&
         fd_stat.st_ino == other_stat.st_ino;
}

enum class WriteEnd { kReadWrite, kPlain, kLost };

// Puts the read-write file in place of the plain write end. Where the open
// fails (no /proc, no descriptor left for it) the plain end stays, and only
// there can a write meet a pipe without readers; when the new descriptors
// were closed under us, the pipe is lost.
WriteEnd ReplaceWriteEnd(int read_end, int* write_end) {
  const int read_write_end = OpenReadWriteEnd(*write_end);
  if (read_write_end < 0) {
    const bool no_such_fd = errno == ENOENT;
    const bool closed_under_us =
        no_such_fd && access("/proc/self/fd", F_OK) == 0;
    return closed_under_us ? WriteEnd::kLost : WriteEnd::kPlain;
  }
  if (!SamePipe(read_end, read_write_end)) {
    close(read_write_end);  // Opened through a number already reused.
    return WriteEnd::kLost;
  }
  close(*write_end);
  *write_end = read_write_end;
  return WriteEnd::kReadWrite;
}

// Makes a pipe and marks it. Both ends are non-blocking so that a byte left
// behind by a probe that never reached its read (a cancelled thread, a
// longjmp out of a signal handler) cannot make a later write wait on the
// one-page pipe for good: the write fails with EAGAIN instead, and the probe
// drops a byte and tries again.
//
// The mark comes last: a probe holding an outdated word may meet these
// numbers as soon as they exist, and must not take them for a pipe of ours
// before they are all that one should be (non-blocking, written through the
// read-write file). Returns false when the program closed the new
// descriptors before they were marked: the caller makes another pipe, and
// leaves whatever now sits at those numbers alone.
bool CreateMarkedPipe(PipeFds* fds) {
  int ends[2];
  if (pipe(ends) != 0) ReportPipeFailure();
  fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  if (fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) return false;
  int write_fd = ends[1];
  switch (ReplaceWriteEnd(ends[0], &write_fd)) {
    case WriteEnd::kReadWrite:
      break;
    case WriteEnd::kPlain:
      if (fcntl(write_fd, F_SETFL, O_NONBLOCK) != 0) return false;
      break;
    case WriteEnd::kLost:
      return false;
  }
  // Shrinking a fresh, empty pipe fails only for lack of kernel memory; a
  // pipe that cannot be marked is as good as one that could not be made.
  if (fcntl(ends[0], F_SETPIPE_SZ, kPipeMark) != kPipeMark) {
    if (errno == EBADF) return false;
    ReportPipeFailure();
  }
  *fds = {ends[0], write_fd};
  return true;
}

// Returns the attempt's word once it holds a pipe of this process, creating
// and publishing one if needed. A thread that loses the race closes its own
// pipe and takes the winner's.
uint64_t InstallPipe(uint64_t word, uint64_t tag) {
  while (!HoldsPipeOf(word, tag)) {
    PipeFds fresh{};
    if (!CreateMarkedPipe(&fresh)) continue;
    const uint64_t packed = Pack(tag, fresh.read_fd, fresh.write_fd);
    if (pid_and_fds.compare_exchange_strong(word, packed,
                                            std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
      word = packed;
    } else {
      close(fresh.read_fd);
      close(fresh.write_fd);
    }
  }
  return word;
}

// Raw syscall: glibc's fcntl wrapper is variadic and sorts out lock commands
// first, which costs measurably on a path that runs twice per probe.
bool HasPipeMark(int fd) {
  return syscall(SYS_fcntl, fd, F_GETPIPE_SZ) == kPipeMark;
}

// Checked before the write, so that neither the write nor the drain touches
// a descriptor that the program has reused.
bool IsOurPipe(const PipeFds& fds) {
  return HasPipeMark(fds.read_fd) && HasPipeMark(fds.write_fd);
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

}  // namespace

bool AddressIsReadable(const void* addr) {
  const ErrnoSaver errno_saver;
  const uint64_t tag = static_cast<uint64_t>(getpid()) & 0xffff;
  for (;;) {
    const uint64_t word =
        InstallPipe(pid_and_fds.load(std::memory_order_acquire), tag);
    const PipeFds fds = Unpack(word);
    errno = 0;
    if (!IsOurPipe(fds)) {
      ForgetPipe(word);
      continue;
    }
    const ssize_t written = WriteByte(fds, addr);
    if (written == 1) ReadByte(fds.read_fd);
    // EPIPE: only the fallback write end without /proc has no reader of its
    // own, and the read end was closed after the check.
    if (errno == EBADF || errno == EPIPE) {
      ForgetPipe(word);
      continue;
    }
    return written == 1;
  }
}

}  // namespace debugging_internal
}  // namespace zarnet
