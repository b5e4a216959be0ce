// The calling thread's stack, walked from a signal handler: the return
// addresses of its frames by each object's call-frame information
// (.eh_frame_hdr and .eh_frame) or by the frame-pointer chain, over the
// objects of a LoadedObjects snapshot. Async-signal-safe and thread-safe:
// no heap, no lock, no loader call, keeps errno.
//
//   static LoadedObjects objects;        // Refresh()ed outside handlers.
//   void OnProfilingSignal(int, siginfo_t*, void* context) {
//     const void* pcs[64];
//     const int n = UnwindStack(objects, context, pcs, 64);
//     ...  // pcs[0] interrupted; pcs[i] - 1 for i > 0 names a call site.
//   }
#ifndef ZARNET_DEBUGGING_INTERNAL_STACK_UNWINDER_H_
#define ZARNET_DEBUGGING_INTERNAL_STACK_UNWINDER_H_

#include "debugging/internal/export.h"
#include "debugging/internal/loaded_objects.h"

namespace zarnet {
namespace debugging_internal {

enum class UnwindMethod : int {
  kCallFrameInfo = 0,  // .eh_frame / .eh_frame_hdr call-frame information of
                       // each object in the snapshot, frame pointers where
                       // it has none.
  kFramePointers,      // The %rbp chain only.
};

// The stack UnwindStack takes below its caller's frame, at most, in an
// optimised build (measured at about 6.9 KiB with GCC 12 -O3): its caches
// of six objects and eight rows (about 3.4 KiB), the row being computed
// with its remembered states (about 1.8 KiB), or the snapshot's lookup of
// an object with its identity check. A handler on an alternate stack needs
// this much free beyond its own frames.
constexpr int kUnwindStackMaxStackBytes = 8 * 1024;

// Fills pcs[0..n) with the stack of the calling thread and returns n
// (0 <= n <= max_frames).
// - signal_context null: the stack of the caller. pcs[0] is the return
//   address in the function that called UnwindStack (as glibc's backtrace()
//   fills its buffer[0]); every entry is a return address.
// - signal_context a ucontext_t* (the third argument of an SA_SIGINFO
//   handler, on the handler's own stack or a sigaltstack): the interrupted
//   stack. pcs[0] is the interrupted instruction (uc_mcontext.gregs[REG_RIP]);
//   every later entry is a return address, except the entry after a signal
//   frame (a nested handler's return), which is the instruction that signal
//   interrupted.
// Frames through signal frames (nested handlers), PLT stubs, the vDSO and
// code without frame pointers are followed. It stops at the outermost frame
// (the call-frame information marks the return address undefined, as at
// _start and the thread start routine), at max_frames, or at the first frame
// it cannot follow; it never faults, never loops and never reads outside
// memory it has proved readable, whatever the stack holds: table bytes only
// inside the PT_LOAD segments the snapshot recorded (for an object the
// loader may unload, after the snapshot's identity check), stack words only
// from pages proved readable during the call (one rt_sigprocmask system
// call per page, whose kernel copy fails with EFAULT where a load would
// fault; process_vm_readv or AddressIsReadable where that does not answer),
// and the page of UnwindStack's own frame. The context itself is read as
// given. A frame whose stack pointer does not move outward ends
// the walk, unless a signal frame restored it from its ucontext.
//
// Frames in objects that the snapshot does not hold, or without an FDE for
// their pc, are stepped by their frame pointer. With kCallFrameInfo and a
// null context the walk starts from UnwindStack's own frame pointer: the
// caller's %rbx and %r12-%r15 are unknown to it, which only a frame whose
// CFA rule uses them (no compiler's output for x86-64 functions) needs.
ZARNET_DEBUGGING_EXPORT int UnwindStack(
    const LoadedObjects& objects, const void* signal_context, const void** pcs,
    int max_frames, UnwindMethod method = UnwindMethod::kCallFrameInfo);

}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_STACK_UNWINDER_H_
