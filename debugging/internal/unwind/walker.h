// The walk of one stack, frame by frame, over objects that a lookup names:
// call-frame information where the object has it for the pc, the
// ucontext behind a signal trampoline, the frame-pointer chain otherwise
// (or only that). Caches the objects and the rows it meets in its own
// frame, so that a deep or recursive stack parses each FDE once per walk.
// Internal to the library; async-signal-safe, no heap, no lock.
#ifndef ZARNET_DEBUGGING_INTERNAL_UNWIND_WALKER_H_
#define ZARNET_DEBUGGING_INTERNAL_UNWIND_WALKER_H_

#include <cstdint>

#include "debugging/internal/unwind/registers.h"
#include "debugging/internal/unwind/stack_memory.h"
#include "debugging/internal/unwind/table_memory.h"

namespace zarnet {
namespace debugging_internal {
namespace unwind {

// What a walk needs of the object that holds a pc: its loaded range, the
// memory its tables may be read from and where its .eh_frame_hdr is.
struct ObjectTables {
  uint64_t map_start;
  uint64_t map_end;
  uint64_t eh_frame_hdr;  // 0 when it has none.
  uint64_t eh_frame_hdr_size;
  TableMemory memory;
};

// Fills `out` for the object covering `pc`, or returns false. Called once
// per object per walk, from the walk's context (a signal handler's too).
using FindObjectTables = bool (*)(const void* source, uint64_t pc,
                                  ObjectTables* out);

struct WalkOptions {
  FindObjectTables find;  // Null for a walk of frame pointers alone.
  const void* source;
  // The first pc is the instruction a signal interrupted, not a return
  // address.
  bool first_pc_interrupted;
};

// Fills pcs[0..n) from the frame whose registers are `start` (its pc in
// kReturnAddress) outward and returns n <= max_frames.
int Walk(const WalkOptions& options, const Registers& start, StackMemory* stack,
         const void** pcs, int max_frames);

}  // namespace unwind
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_UNWIND_WALKER_H_
