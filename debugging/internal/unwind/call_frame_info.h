// Call-frame information of one object: the FDE that covers a pc, found by
// binary search of .eh_frame_hdr's table, its CIE and FDE parsed, and the
// row of the table at the pc. Every byte is read through the object's
// TableMemory: truncated or hostile tables make these functions return
// false, never read elsewhere, never loop (each instruction consumes bytes,
// and the remembered states are a fixed stack). Internal to the library;
// async-signal-safe, no heap; about 1 KiB of stack.
#ifndef ZARNET_DEBUGGING_INTERNAL_UNWIND_CALL_FRAME_INFO_H_
#define ZARNET_DEBUGGING_INTERNAL_UNWIND_CALL_FRAME_INFO_H_

#include <cstdint>

#include "debugging/internal/unwind/registers.h"
#include "debugging/internal/unwind/table_memory.h"

namespace zarnet {
namespace debugging_internal {
namespace unwind {

// An FDE with what its CIE says.
struct FdeFacts {
  uint64_t pc_begin;
  uint64_t pc_end;
  uint64_t code_alignment;
  int64_t data_alignment;
  uint64_t return_address_register;
  uint8_t fde_encoding;
  bool signal_frame;
  uint64_t cie_instructions;  // [begin, end) of the CIE's instructions.
  uint64_t cie_instructions_end;
  uint64_t instructions;  // [begin, end) of the FDE's instructions.
  uint64_t instructions_end;
};

// The address of the FDE whose table entry is the last one at or below
// `pc` in the .eh_frame_hdr at [hdr, hdr + hdr_size): false when there is
// none, the table is absent or in an encoding that cannot be searched.
// The FDE found may still not cover pc (ParseFde tells).
bool FindFde(const TableMemory& memory, uint64_t hdr, uint64_t hdr_size,
             uint64_t pc, uint64_t* fde);

// The FDE at `fde` and its CIE; false where either is malformed or lies
// outside the memory.
bool ParseFde(const TableMemory& memory, uint64_t fde, FdeFacts* out);

// The row at `pc` (pc_begin <= pc < pc_end) of the FDE's table: false for
// an instruction it does not know, a register number out of range where it
// matters, or remembered states nested deeper than it keeps.
bool ComputeRow(const TableMemory& memory, const FdeFacts& fde, uint64_t pc,
                FrameRow* row);

}  // namespace unwind
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_UNWIND_CALL_FRAME_INFO_H_
