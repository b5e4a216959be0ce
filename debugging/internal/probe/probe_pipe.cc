#include "debugging/internal/probe/probe_pipe.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "raw_logging/raw_logging.h"

namespace zarnet {
namespace debugging_internal {
namespace {

constexpr long kPipeSizeMark = 4096;
constexpr long kFlagsMarkMask = O_ACCMODE | O_NONBLOCK | O_DIRECT;
constexpr long kFlagsMark = O_NONBLOCK | O_DIRECT;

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

Match CheckEnd(int fd, long access_mode) {
  const long size = Fcntl(fd, F_GETPIPE_SZ);
  if (size == kPipeSizeMark) return Match::kOurs;
  if (Closed(size)) return Match::kForeign;
  const long flags = Fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & kFlagsMarkMask) == (access_mode | kFlagsMark)) {
    return Match::kOurs;
  }
  if (Closed(flags)) return Match::kForeign;
  return size < 0 && flags < 0 ? Match::kUnknown : Match::kForeign;
}

// What fstat says the new pipe is.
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

// kForeign for a closed number; kUnknown where fstat cannot tell.
Match Identify(int fd, const PipeIdentity& pipe) {
  if (!pipe.known) return Match::kUnknown;
  struct stat fd_stat {};
  if (fstat(fd, &fd_stat) != 0) {
    return errno == EBADF ? Match::kForeign : Match::kUnknown;
  }
  return fd_stat.st_dev == pipe.dev && fd_stat.st_ino == pipe.ino
             ? Match::kOurs
             : Match::kForeign;
}

// Without fstat nothing can be shown to be ours: such a pipe is kept, and
// closed only if it serves one probe.
bool StillOurs(const PipeFds& fds, const PipeIdentity& pipe) {
  return Identify(fds.read_fd, pipe) != Match::kForeign &&
         (fds.OneFile() || Identify(fds.write_fd, pipe) != Match::kForeign);
}

void CloseOurs(int fd, const PipeIdentity& pipe) {
  if (Identify(fd, pipe) == Match::kOurs) close(fd);
}

void CloseOurs(const PipeFds& fds, const PipeIdentity& pipe) {
  CloseOurs(fds.read_fd, pipe);
  if (!fds.OneFile()) CloseOurs(fds.write_fd, pipe);
}

constexpr char kFdDirectory[] = "/proc/thread-self/fd/";
// The directory, the digits of the largest descriptor and the NUL.
constexpr size_t kFdPathSize = sizeof(kFdDirectory) + 10;

// `path` receives "/proc/thread-self/fd/<fd>" for an open (so non-negative)
// descriptor. Digits by hand: the formatter's frames would more than double
// what the first probe, which may run in a signal handler, takes of its
// stack.
void FormatFdPath(int fd, char (&path)[kFdPathSize]) {
  char digits[10];
  size_t count = 0;
  for (auto value = static_cast<unsigned>(fd); count == 0 || value != 0;
       value /= 10) {
    digits[count++] = static_cast<char>('0' + value % 10);
  }
  std::memcpy(path, kFdDirectory, sizeof(kFdDirectory) - 1);
  char* out = path + sizeof(kFdDirectory) - 1;
  while (count != 0) *out++ = digits[--count];
  *out = '\0';
}

// Puts the read-write file in place of both ends, where /proc gives one
// that fstat shows to be the pipe. A file that the open gave and that is not
// the pipe (a /proc that lies) is closed again: the plain ends serve. The
// read-write file is never kept at 0, where a tag-0 word would pack to the
// empty word.
void TakeReadWriteFile(const PipeIdentity& pipe, PipeFds* fds) {
  if (!pipe.known) return;
  char path[kFdPathSize];
  FormatFdPath(fds->write_fd, path);
  int read_write_fd = -1;
  do {
    read_write_fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (read_write_fd < 0 && errno == EINTR);
  if (read_write_fd < 0) return;
  if (read_write_fd == 0 || Identify(read_write_fd, pipe) != Match::kOurs) {
    close(read_write_fd);
    return;
  }
  CloseOurs(*fds, pipe);
  *fds = {read_write_fd, read_write_fd};
}

bool SetSizeMark(const PipeFds& fds) {
  return Fcntl(fds.read_fd, F_SETPIPE_SZ, kPipeSizeMark) == kPipeSizeMark;
}

bool SetFlagsMark(const PipeFds& fds) {
  return Fcntl(fds.read_fd, F_SETFL, kFlagsMark) == 0 &&
         (fds.OneFile() || Fcntl(fds.write_fd, F_SETFL, kFlagsMark) == 0);
}

// Each mark counts only once the probes' own check sees it.
bool Mark(const PipeFds& fds) {
  if (SetSizeMark(fds) && CheckPipe(fds) == Match::kOurs) return true;
  return SetFlagsMark(fds) && CheckPipe(fds) == Match::kOurs;
}

bool SigpipePending() {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// The write met a pipe without readers and the kernel raised SIGPIPE at this
// thread, where it is blocked. A SIGPIPE of the program's own that was
// already pending to the thread absorbed it; one pending to the process did
// not, and the thread's is taken first. So one is taken, and put back with
// its own details if nothing is left of the program's.
void TakeRaisedSigpipe(const sigset_t& sigpipe, bool was_pending) {
  siginfo_t taken{};
  const timespec no_wait = {};
  if (sigtimedwait(&sigpipe, &taken, &no_wait) != SIGPIPE) return;
  if (was_pending && !SigpipePending()) {
    syscall(SYS_rt_tgsigqueueinfo, getpid(), syscall(SYS_gettid), SIGPIPE,
            &taken);
  }
}

// Plain ends only: the program may close the read end under the probe, and
// a write into a pipe without readers raises SIGPIPE. The signal is held
// back in this thread for the write, and taken if the write raised it.
// Out of line: its signal sets would otherwise enlarge WriteByte's frame
// for the read-write file too.
__attribute__((noinline)) ssize_t WriteHoldingSigpipe(int fd,
                                                      const void* addr) {
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  sigset_t caller_mask;
  pthread_sigmask(SIG_BLOCK, &sigpipe, &caller_mask);
  const bool was_pending = SigpipePending();
  const ssize_t written = syscall(SYS_write, fd, addr, 1);
  const int write_errno = errno;
  if (written < 0 && write_errno == EPIPE) {
    TakeRaisedSigpipe(sigpipe, was_pending);
  }
  pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
  errno = write_errno;
  return written;
}

ssize_t ReadByte(int fd) {
  char c = 0;
  ssize_t result = 0;
  do {
    result = read(fd, &c, 1);
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace

Match CheckPipe(const PipeFds& fds) {
  if (fds.OneFile()) return CheckEnd(fds.write_fd, O_RDWR);
  const Match read_end = CheckEnd(fds.read_fd, O_RDONLY);
  if (read_end == Match::kForeign) return read_end;
  const Match write_end = CheckEnd(fds.write_fd, O_WRONLY);
  return write_end == Match::kOurs ? read_end : write_end;
}

Made MakePipe(PipeFds* fds) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) ReportPipeFailure();
  PipeFds made{ends[0], ends[1]};
  const PipeIdentity pipe = IdentityOf(made.read_fd);
  if (!pipe.known && errno == EBADF) return Made::kLost;
  TakeReadWriteFile(pipe, &made);
  if (!StillOurs(made, pipe)) {
    CloseOurs(made, pipe);
    return Made::kLost;
  }
  *fds = made;
  if (Mark(made)) return Made::kShared;
  if (StillOurs(made, pipe)) return Made::kOneProbe;
  CloseOurs(made, pipe);
  return Made::kLost;
}

void ClosePipe(const PipeFds& fds) {
  close(fds.read_fd);
  if (!fds.OneFile()) close(fds.write_fd);
}

ssize_t WriteByte(const PipeFds& fds, const void* addr) {
  for (;;) {
    // The kernel copies the byte at `addr`, or fails with EFAULT: the probe
    // itself never dereferences `addr`.
    const ssize_t written = fds.OneFile()
                                ? syscall(SYS_write, fds.write_fd, addr, 1)
                                : WriteHoldingSigpipe(fds.write_fd, addr);
    if (written >= 0) return written;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return written;
    // The page is used up by bytes left behind, or for a moment by other
    // probes' bytes (their drains then find none, which they allow): drop
    // one, through the write end itself where it is readable, since the
    // read end may already belong to a newer pipe, and write again. A drain
    // that finds the pipe empty means that other probes drained it in the
    // meantime; only a closed end gives the pipe up.
    if (ReadByte(fds.write_fd) < 0 && ReadByte(fds.read_fd) < 0 &&
        errno != EAGAIN) {
      return -1;
    }
  }
}

ssize_t DrainByte(const PipeFds& fds) { return ReadByte(fds.read_fd); }

}  // namespace debugging_internal
}  // namespace zarnet
