#include "debugging/internal/unwind/walker.h"

#include "debugging/internal/unwind/call_frame_info.h"
#include "debugging/internal/unwind/frame_step.h"

namespace zarnet {
namespace debugging_internal {
namespace unwind {

namespace {

// Objects and rows a walk keeps: a stack passes few objects, and a deep one
// repeats its return addresses.
constexpr int kCachedObjects = 6;
constexpr int kCachedRows = 8;
// Signal frames may return to a lower stack pointer (a handler's
// sigaltstack), so they are not held to the outward rule: a made-up chain
// of them could cycle, and handlers do not nest this deep.
constexpr int kMaxSignalFrames = 32;

// What the walk learnt of one pc of an object.
enum class Way : uint8_t { kRow, kSignalTrampoline, kFramePointer };

struct CachedRow {
  uint64_t pc;  // As looked up: a return address less one.
  Way way;
  bool valid;
  FrameRow row;
};

class WalkState {
 public:
  // The caches are filled as the walk meets objects and pcs; only their
  // valid entries are read.
  // cppcheck-suppress uninitMemberVar
  WalkState(const WalkOptions& options, StackMemory* stack)
      : options_(options), stack_(stack) {
    for (CachedRow& row : rows_) row.valid = false;
  }

  // The next frame's registers into `out`; `signal` when `in` was a signal
  // trampoline's frame (its caller's pc is then an interrupted one).
  StepResult Step(const Registers& in, bool pc_is_return_address,
                  Registers* out, bool* signal) {
    *signal = false;
    uint64_t pc = 0;
    in.Get(kReturnAddress, &pc);
    const ObjectTables* object = nullptr;
    if (options_.find != nullptr) object = Object(pc);
    if (object == nullptr) return StepFramePointer(stack_, in, out);
    const CachedRow& way = Row(*object, pc, pc_is_return_address);
    switch (way.way) {
      case Way::kRow:
        *signal = way.row.signal_frame;
        return StepByRow(way.row, object->memory, stack_, in, out);
      case Way::kSignalTrampoline:
        *signal = true;
        return StepSignalFrame(stack_, in, out);
      case Way::kFramePointer:
        break;
    }
    return StepFramePointer(stack_, in, out);
  }

 private:
  const ObjectTables* Object(uint64_t pc) {
    for (int i = 0; i < num_objects_; ++i) {
      const ObjectTables& object = objects_[i];
      if (pc >= object.map_start && pc < object.map_end) return &object;
    }
    ObjectTables& slot = objects_[next_object_];
    if (!options_.find(options_.source, pc, &slot)) return nullptr;
    if (pc < slot.map_start || pc >= slot.map_end) return nullptr;
    next_object_ = (next_object_ + 1) % kCachedObjects;
    if (num_objects_ < kCachedObjects) ++num_objects_;
    return &slot;
  }

  const CachedRow& Row(const ObjectTables& object, uint64_t pc,
                       bool pc_is_return_address) {
    // A return address names its call site by the byte before it: the call
    // may be a function's last instruction.
    const uint64_t lookup = pc_is_return_address ? pc - 1 : pc;
    CachedRow& entry = rows_[(lookup * 0x9e3779b97f4a7c15) >> 61];
    if (entry.valid && entry.pc == lookup) return entry;
    entry.valid = true;
    entry.pc = lookup;
    entry.way = Learn(object, pc, lookup, &entry.row);
    return entry;
  }

  static Way Learn(const ObjectTables& object, uint64_t pc, uint64_t lookup,
                   FrameRow* row) {
    uint64_t fde = 0;
    FdeFacts facts;
    if (object.eh_frame_hdr != 0 &&
        FindFde(object.memory, object.eh_frame_hdr, object.eh_frame_hdr_size,
                lookup, &fde) &&
        ParseFde(object.memory, fde, &facts) && lookup >= facts.pc_begin &&
        lookup < facts.pc_end) {
      // A signal frame's pc is where execution resumes, not a call site.
      const uint64_t at = facts.signal_frame && pc < facts.pc_end ? pc : lookup;
      if (ComputeRow(object.memory, facts, at, row)) return Way::kRow;
      return Way::kFramePointer;
    }
    if (IsSigreturnTrampoline(object.memory, pc)) return Way::kSignalTrampoline;
    return Way::kFramePointer;
  }

  const WalkOptions& options_;
  StackMemory* stack_;
  ObjectTables objects_[kCachedObjects];
  int num_objects_ = 0;
  int next_object_ = 0;
  CachedRow rows_[kCachedRows];
};

// An interrupted pc of 0 is a call through a null pointer: the call pushed
// its return address at %rsp.
bool StepNullCall(StackMemory* stack, const Registers& in, Registers* out) {
  uint64_t sp = 0;
  uint64_t pc = 0;
  if (!in.Get(kRsp, &sp) || !stack->ReadWord(sp, &pc)) return false;
  *out = in;
  out->Set(kRsp, sp + 8);
  out->Set(kReturnAddress, pc);
  return true;
}

// The frame-pointer walk needs none of the caches.
int WalkFramePointers(const Registers& start, bool first_pc_interrupted,
                      StackMemory* stack, const void** pcs, int max_frames) {
  Registers frame = start;
  int n = 0;
  uint64_t first_pc = 0;
  if (first_pc_interrupted && start.Get(kReturnAddress, &first_pc) &&
      first_pc == 0) {
    pcs[n++] = nullptr;
    if (n == max_frames || !StepNullCall(stack, start, &frame)) return n;
  }
  while (n < max_frames) {
    uint64_t pc = 0;
    if (!frame.Get(kReturnAddress, &pc) || pc == 0) break;
    pcs[n++] = reinterpret_cast<const void*>(pc);
    if (n == max_frames) break;
    Registers next;
    // StepFramePointer keeps the new %rsp above the old.
    if (StepFramePointer(stack, frame, &next) != StepResult::kStepped) break;
    frame = next;
  }
  return n;
}

}  // namespace

int Walk(const WalkOptions& options, const Registers& start, StackMemory* stack,
         const void** pcs, int max_frames) {
  if (options.find == nullptr) {
    return WalkFramePointers(start, options.first_pc_interrupted, stack, pcs,
                             max_frames);
  }
  WalkState state(options, stack);
  Registers frames[2] = {start, {}};
  int current = 0;
  bool pc_is_return_address = !options.first_pc_interrupted;
  int n = 0;
  int signal_frames = 0;
  uint64_t first_pc = 0;
  if (options.first_pc_interrupted && start.Get(kReturnAddress, &first_pc) &&
      first_pc == 0) {
    pcs[n++] = nullptr;
    if (n == max_frames || !StepNullCall(stack, start, &frames[1])) return n;
    current = 1;
    pc_is_return_address = true;
  }
  while (n < max_frames) {
    const Registers& in = frames[current];
    uint64_t pc = 0;
    uint64_t sp = 0;
    if (!in.Get(kReturnAddress, &pc) || pc == 0) break;
    pcs[n++] = reinterpret_cast<const void*>(pc);
    if (n == max_frames || !in.Get(kRsp, &sp)) break;
    Registers& out = frames[current ^ 1];
    bool signal = false;
    if (state.Step(in, pc_is_return_address, &out, &signal) !=
        StepResult::kStepped) {
      break;
    }
    uint64_t next_sp = 0;
    if (!out.Get(kRsp, &next_sp)) break;
    // Each frame lies above the one it called, except that a signal frame
    // may return to another stack (from a sigaltstack).
    if (!signal && next_sp <= sp) break;
    if (signal && ++signal_frames > kMaxSignalFrames) break;
    pc_is_return_address = !signal;
    current ^= 1;
  }
  return n;
}

}  // namespace unwind
}  // namespace debugging_internal
}  // namespace zarnet
