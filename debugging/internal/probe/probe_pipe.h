// The readability probe's pipe: making it, marking it, telling it from
// whatever else may later sit at its numbers, and the one-byte write and
// drain through it. Private to the library; every function is
// async-signal-safe, allocates nothing and takes no lock.
//
// The rules, stated here once:
// - Numbers. The probe caches bare descriptor numbers, which the program may
//   close and give to other files at any time. Before each write a probe
//   checks that its numbers still hold a marked pipe (CheckPipe); a number
//   that fails is never written, read or closed by the probe.
// - The read-write file. A new pipe is opened a second time, for reading and
//   writing, through the calling thread's own descriptor table
//   (/proc/thread-self/fd: /proc/self is the thread-group leader's, gone once
//   main has called pthread_exit, and another after unshare(CLONE_FILES)),
//   and that one file replaces both ends once fstat shows that it is the
//   same pipe. Written through, the pipe never lacks a reader, so a read end
//   that the program closes cannot raise SIGPIPE, and one check serves. Where
//   /proc is missing or empty, or lies (an entry that opens another file or
//   nothing), or fstat is refused, the two plain ends serve, and the write
//   through them holds SIGPIPE back.
// - The marks. The size mark: the pipe is shrunk to one page, which nothing
//   but an explicit F_SETPIPE_SZ gives (pipe() gives 16 pages, or 2 under the
//   per-user soft limit); a file, a socket, a closed number or any other
//   pipe fails it, except a one-page pipe that the program itself placed at
//   the numbers. Where the size commands are refused, the flags mark:
//   O_NONBLOCK | O_DIRECT with the end's access mode, a combination that
//   ordinary code rarely sets. A pipe that neither mark can be set on or
//   seen on serves the one probe that made it, and is closed after.
// - The mark comes last. A probe holding an outdated word may meet a new
//   pipe's numbers as soon as they exist, and must not take them for the
//   probe's pipe before they are all that it should be (non-blocking,
//   close-on-exec, the read-write file in place of the ends).
// - Ours to close. A number is ours to close only while the pipe is not
//   published and fstat still shows at it the pipe that was made (a file
//   that the making itself just opened is ours too). A published pipe is
//   never closed: another probe may be using it, also after the word has
//   forgotten it, and after a fork it is the parent's.
// - Both ends are non-blocking, so that a byte left behind by a probe that
//   never reached its drain (a cancelled thread, a longjmp out of a signal
//   handler) cannot make a later write wait on the one-page pipe for good:
//   the write fails with EAGAIN, and the probe drops a byte and writes again.
#ifndef ZARNET_DEBUGGING_INTERNAL_PROBE_PROBE_PIPE_H_
#define ZARNET_DEBUGGING_INTERNAL_PROBE_PROBE_PIPE_H_

#include <sys/types.h>

namespace zarnet {
namespace debugging_internal {

// The two ends as the probe uses them; the read-write file stands in both.
struct PipeFds {
  int read_fd;
  int write_fd;

  bool OneFile() const { return read_fd == write_fd; }
};

// What CheckPipe finds at the numbers. kUnknown: the commands that would
// tell are refused to this thread; the pipe is then neither used nor
// forgotten.
enum class Match { kOurs, kForeign, kUnknown };

// What MakePipe made. kShared: marked, ready to be published. kOneProbe: no
// mark could be set, so no later probe could know it; it serves the probe
// that made it and is closed with ClosePipe. kLost: the program closed the
// new numbers while they were being made; what sits there now is not ours,
// nothing is left to close, and the caller makes another pipe.
enum class Made { kShared, kOneProbe, kLost };

// Makes a pipe by the rules above; `*fds` is set unless kLost. Failing to
// create a pipe at all is the fatal report "Failed to create pipe".
Made MakePipe(PipeFds* fds);

// Whether the numbers still hold the probe's marked pipe.
Match CheckPipe(const PipeFds& fds);

// Closes a pipe made by MakePipe that was never published.
void ClosePipe(const PipeFds& fds);

// Has the kernel copy the byte at `addr` into the pipe: 1 when it could be
// read, -1 with errno otherwise (EFAULT: not readable; EBADF or EPIPE: the
// program closed the pipe under the probe). Never raises SIGPIPE through the
// plain ends, and leaves one that the program had pending as it was; EINTR
// is retried.
ssize_t WriteByte(const PipeFds& fds, const void* addr);

// Reads the byte back (any probe's byte will do); EINTR is retried.
ssize_t DrainByte(const PipeFds& fds);

}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_PROBE_PROBE_PIPE_H_
