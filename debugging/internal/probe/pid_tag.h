// The pid tag of the probe's word: the low 16 bits of the id of the process
// whose pipe the word may hold. Private to the library; async-signal-safe,
// no heap, no lock, and no thread-local storage (an initial-exec TLS word
// would mark the whole shared library as needing static TLS, and a late
// dlopen fails once the loader's static TLS surplus is used up).
//
// The tag is cached in a page of the library's own data that the kernel
// wipes in a fork child (MADV_WIPEONFORK, asked by the first probe), so it
// is mapped for as long as the library is. A fork child so asks getpid
// again; so does a process in which something mapped another page over the
// cache's, whatever that page holds, and the new page is asked to wipe on
// fork as well. A vfork or CLONE_VM child shares the page and sees its
// parent's tag: it uses its parent's pipe, whose descriptors it got copied,
// as long as its own table holds it, and never installs a pipe over it
// (PidTagIsOurs). Where the kernel or a filter refuses the page, each probe
// asks getpid.
#ifndef ZARNET_DEBUGGING_INTERNAL_PROBE_PID_TAG_H_
#define ZARNET_DEBUGGING_INTERNAL_PROBE_PID_TAG_H_

#include <cstdint>

namespace zarnet {
namespace debugging_internal {

// The tag the probe's word is compared with: one load once the cache holds
// it, getpid() & 0xffff the first time in a process and where there is no
// cache.
uint64_t CurrentPidTag();

// Asked only on the slow path, before a probe installs a pipe or forgets
// one: true when `tag`, as CurrentPidTag gave it, is the calling process's
// own, so that it may change the word. False in a process that shares the
// cache with the process it names (a vfork or CLONE_VM child, its siblings
// and its children): that probe leaves the word alone and uses a pipe of its
// own. A process whose own child filled the cache (the child probed first)
// takes the cache over for its next probes; nobody takes it from the process
// that has it otherwise, so no process sharing its memory ever replaces its
// pipe.
bool PidTagIsOurs(uint64_t tag);

}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_PROBE_PID_TAG_H_
