// Tells whether one byte of this process's memory can be read, without ever
// touching it: the kernel copies the byte into a process-wide cached pipe and
// reports EFAULT instead of faulting when it cannot. Thread-safe and
// async-signal-safe; allocates nothing, takes no lock, keeps errno.
#ifndef ZARNET_DEBUGGING_INTERNAL_ADDRESS_IS_READABLE_H_
#define ZARNET_DEBUGGING_INTERNAL_ADDRESS_IS_READABLE_H_

#include "debugging/internal/export.h"

namespace zarnet {
namespace debugging_internal {

// True when the byte at `addr` can be read by this process; false for null,
// unmapped and unreadable memory. Any address is valid input. errno on return
// equals errno on entry. The pipe is created on the first call (and again
// after a fork into a process with another pid tag, or when the process has
// closed it); failing to create it is fatal.
//
// Limits no probe can lift: a page registered with userfaultfd, or backed by
// a file system that blocks, makes the kernel's copy, and so the probe, wait
// until the fault is served. A vfork or CLONE_VM child shares its parent's
// pid tag: it probes through the parent's pipe where its own descriptor
// table holds it, and through a pipe made and closed within the probe
// otherwise, without changing the parent's cached pipe. Where the kernel
// refuses a wipe-on-fork page (before Linux 4.14, or a seccomp filter), the
// tag is asked of getpid in every probe; such a child then has a tag of its
// own, and each pipe it installs costs the parent one descriptor that stays
// open unused.
ZARNET_DEBUGGING_EXPORT bool AddressIsReadable(const void* addr);

}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_ADDRESS_IS_READABLE_H_
