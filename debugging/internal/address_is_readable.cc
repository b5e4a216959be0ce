#include "debugging/internal/address_is_readable.h"

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "debugging/internal/base/errno_saver.h"
#include "debugging/internal/probe/pid_tag.h"
#include "debugging/internal/probe/probe_pipe.h"
#include "raw_logging/raw_logging.h"

namespace zarnet {
namespace debugging_internal {
namespace {

// The cached pipe: bits 63..48 hold the creator's pid tag, 47..24 the read
// end, 23..0 the write end; 0 means no pipe. Where the pipe was reopened for
// reading and writing, that one descriptor stands in both fields. Only the
// word itself is shared; the install publishes with release and probes load
// with acquire all the same (free on x86-64), so that tools that treat a
// descriptor as an object, like ThreadSanitizer, see the pipe made before it
// is used.
std::atomic<uint64_t> pid_and_fds{0};

constexpr uint64_t kFdMask = 0xffffff;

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

// Makes a pipe and publishes it in place of `word`, which the caller found
// holding no pipe of its process; a thread that loses the race closes its
// own pipe. One attempt only: whatever is in the word afterwards, the caller
// looks at it again, and asks again whether the word is its process's to
// change. False when no pipe can be marked.
bool InstallPipe(uint64_t word, uint64_t tag) {
  PipeFds made{};
  switch (MakePipe(&made)) {
    case Made::kLost:
      return true;
    case Made::kOneProbe:
      ClosePipe(made);
      return false;
    case Made::kShared:
      break;
  }
  const uint64_t packed = Pack(tag, made.read_fd, made.write_fd);
  if (!pid_and_fds.compare_exchange_strong(
          word, packed, std::memory_order_acq_rel, std::memory_order_acquire)) {
    ClosePipe(made);
  }
  return true;
}

// The descriptors are no longer our pipe: forget them, unless another thread
// has already put a new pipe in their place.
void ForgetPipe(uint64_t word) {
  pid_and_fds.compare_exchange_strong(word, 0, std::memory_order_relaxed);
}

// The program closed the pipe under the probe.
bool PipeWentBad() { return errno == EBADF || errno == EPIPE; }

// Where the word's pipe cannot be checked, or must be left to the process
// that the tag names, or no pipe can be marked: a pipe made for the one
// probe needs no check, since nobody else knows its numbers.
bool ProbeThroughPipeOfItsOwn(const void* addr) {
  for (;;) {
    PipeFds own{};
    while (MakePipe(&own) == Made::kLost) {
    }
    errno = 0;
    const ssize_t written = WriteByte(own, addr);
    if (written == 1) DrainByte(own);
    if (!PipeWentBad()) {
      ClosePipe(own);
      return written == 1;
    }
    // What is left open at its numbers is no longer ours, except the write
    // end that met EPIPE.
    if (errno == EPIPE) ClosePipe({own.write_fd, own.write_fd});
  }
}

}  // namespace

bool AddressIsReadable(const void* addr) {
  const ErrnoSaver errno_saver;
  const uint64_t tag = CurrentPidTag();
  for (;;) {
    const uint64_t word = pid_and_fds.load(std::memory_order_acquire);
    if (!HoldsPipeOf(word, tag)) {
      if (!PidTagIsOurs(tag) || !InstallPipe(word, tag)) {
        return ProbeThroughPipeOfItsOwn(addr);
      }
      continue;
    }
    // The numbers are written and read only while they hold our pipe.
    const PipeFds fds = Unpack(word);
    const Match match = CheckPipe(fds);
    if (match == Match::kUnknown) return ProbeThroughPipeOfItsOwn(addr);
    if (match == Match::kOurs) {
      errno = 0;
      const ssize_t written = WriteByte(fds, addr);
      if (written == 1) DrainByte(fds);
      if (!PipeWentBad()) return written == 1;
    }
    // The word of the process whose memory this one shares is left alone.
    if (!PidTagIsOurs(tag)) return ProbeThroughPipeOfItsOwn(addr);
    ForgetPipe(word);
  }
}

}  // namespace debugging_internal
}  // namespace zarnet
