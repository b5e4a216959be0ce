/*
 * Walks the calling thread's stack into an array of code addresses. UnwindStack builds the
 * starting registers, either from the signal's ucontext or from its own frame, and hands them to
 * unwind::Walk together with a StackMemory for the stack reads. For call-frame information it also
 * passes FindInSnapshot, the callback that turns a pc into its object's tables and the ranges that
 * may be read for them.
 */
#include "debugging/internal/stack_unwinder.h"

#include <elf.h>
#include <sys/ucontext.h>

#include <cstdint>

#include "debugging/internal/base/errno_saver.h"
#include "debugging/internal/objects/object_extras.h"
#include "debugging/internal/unwind/registers.h"
#include "debugging/internal/unwind/stack_memory.h"
#include "debugging/internal/unwind/walker.h"

namespace zarnet {
namespace debugging_internal {

namespace {

using unwind::Registers;

// The walk's lookup: the snapshot's object and its readable segments.
bool FindInSnapshot(const void* source, uint64_t pc,
                    unwind::ObjectTables* out) {
  const auto& objects = *static_cast<const LoadedObjects*>(source);
  object_extras::ObjectFacts facts;
  if (!object_extras::FindObject(objects, reinterpret_cast<const void*>(pc),
                                 &facts)) {
    return false;
  }
  out->map_start = facts.map_start;
  out->map_end = facts.map_end;
  out->eh_frame_hdr = facts.record.eh_frame_hdr;
  out->eh_frame_hdr_size = facts.record.eh_frame_hdr_size;
  out->memory = unwind::TableMemory();
  const uint64_t segments = facts.record.num_segments;
  // The loop is bounded by kMaxSegments as well as by the record's own count, so an oversized
  // count cannot index past the bound. Segments without PF_R are left out, since a load from one
  // could fault.
  for (uint64_t i = 0; i < segments && i < object_extras::kMaxSegments; ++i) {
    const object_extras::Segment& segment = facts.record.segments[i];
    if ((segment.flags & PF_R) != 0) {
      out->memory.Add(segment.start, segment.end);
    }
  }
  return true;
}

Registers FromContext(const ucontext_t& context) {
  // The order matters: the index is the register's DWARF number on x86-64, where %rdx is 1 and
  // %rcx is 2, and index 16, the return address, takes REG_RIP.
  static constexpr int kGreg[unwind::kNumRegisters] = {
      REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI,
      REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
      REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  Registers registers = {};
  for (int reg = 0; reg < unwind::kNumRegisters; ++reg) {
    registers.Set(reg,
                  static_cast<uint64_t>(context.uc_mcontext.gregs[kGreg[reg]]));
  }
  return registers;
}

}  // namespace

// This file is compiled with frame pointers: the walk of the caller's stack
// starts from UnwindStack's own %rbp, which points at the caller's saved
// %rbp and the return address into the caller.
__attribute__((noinline)) int UnwindStack(const LoadedObjects& objects,
                                          const void* signal_context,
                                          const void** pcs, int max_frames,
                                          UnwindMethod method) {
  const ErrnoSaver errno_saver;
  if (pcs == nullptr || max_frames <= 0) return 0;
  unwind::StackMemory stack;
  Registers start = {};
  if (signal_context != nullptr) {
    start = FromContext(*static_cast<const ucontext_t*>(signal_context));
  } else {
    const auto* const frame =
        reinterpret_cast<const uint64_t*>(__builtin_frame_address(0));
    // The page of our own frame is readable: we run on it.
    const uint64_t page = reinterpret_cast<uint64_t>(frame) &
                          ~(unwind::StackMemory::kPageSize - 1);
    stack.Vouch(page, page + unwind::StackMemory::kPageSize);
    // Once UnwindStack returns, the caller's stack pointer lies just above the two words read
    // here: a frame at 0x7000 gives an %rsp of 0x7010.
    start.Set(unwind::kRbp, frame[0]);
    start.Set(unwind::kReturnAddress, frame[1]);
    start.Set(unwind::kRsp, reinterpret_cast<uint64_t>(frame + 2));
  }
  unwind::WalkOptions options = {};
  if (method == UnwindMethod::kCallFrameInfo) {
    options.find = &FindInSnapshot;
    options.source = &objects;
  }
  // An interrupted pc is itself the instruction to look up, while a return address may already lie
  // past the end of its function when the call came last.
  options.first_pc_interrupted = signal_context != nullptr;
  return unwind::Walk(options, start, &stack, pcs, max_frames);
}

}  // namespace debugging_internal
}  // namespace zarnet
