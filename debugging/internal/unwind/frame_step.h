// One step of a walk: the caller's registers from the callee's, by a row of
// call-frame information (with the DWARF expressions it names), by the
// ucontext that a signal trampoline returns through, or by the frame-pointer
// chain. Stack words are read through StackMemory, table bytes through the
// object's TableMemory. Internal to the library; async-signal-safe, no heap.
#ifndef ZARNET_DEBUGGING_INTERNAL_UNWIND_FRAME_STEP_H_
#define ZARNET_DEBUGGING_INTERNAL_UNWIND_FRAME_STEP_H_

#include <cstdint>

#include "debugging/internal/unwind/registers.h"
#include "debugging/internal/unwind/stack_memory.h"
#include "debugging/internal/unwind/table_memory.h"

namespace zarnet {
namespace debugging_internal {
namespace unwind {

enum class StepResult {
  kStepped,    // `out` holds the caller's registers, its pc in kReturnAddress.
  kOutermost,  // The return address is undefined: the walk is complete.
  kFailed,     // The frame cannot be followed.
};

// The value of a DWARF expression at [at, at + size) of `tables`; with
// `initial` pushed first where `push_initial` (a register rule's CFA).
// False for an operation it does not know, a stack of more than 64 values
// or fewer than an operation takes, more than 256 operations (a branch
// loop), a register it does not know, or a read that fails.
bool EvaluateExpression(const TableMemory& tables, uint64_t at, uint32_t size,
                        const Registers& registers, StackMemory* stack,
                        bool push_initial, uint64_t initial, uint64_t* result);

// The caller's registers by `row`: its pc is the value of the return
// address column, its %rsp the CFA unless the row says otherwise.
StepResult StepByRow(const FrameRow& row, const TableMemory& tables,
                     StackMemory* stack, const Registers& in, Registers* out);

// The registers that the ucontext at `in`'s %rsp holds, as the kernel left
// it for a handler's return through rt_sigreturn.
StepResult StepSignalFrame(StackMemory* stack, const Registers& in,
                           Registers* out);

// The caller of a frame with a frame pointer: %rbp points at the saved
// %rbp, the return address above it. Fails unless %rbp is aligned and at
// or above %rsp, so that the new %rsp lies above the old.
StepResult StepFramePointer(StackMemory* stack, const Registers& in,
                            Registers* out);

// `pc` begins `mov $15, %rax; syscall` (rt_sigreturn), read from `code`.
bool IsSigreturnTrampoline(const TableMemory& code, uint64_t pc);

}  // namespace unwind
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_UNWIND_FRAME_STEP_H_
