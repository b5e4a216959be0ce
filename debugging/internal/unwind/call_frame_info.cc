/*
 * Turns the call frame information of .eh_frame into the register rules that hold at one program
 * counter. A caller takes three steps: FindFde searches the sorted table of .eh_frame_hdr for a
 * candidate FDE, ParseFde decodes that FDE and its CIE into an FdeFacts, and ComputeRow runs the
 * CIE's and then the FDE's instructions to build a FrameRow. FindFde does not check where the
 * candidate's range ends; ComputeRow does. DWARF expressions are recorded by address and size and
 * not evaluated here. Malformed input is reported by returning false, and outputs mean something
 * only after true.
 */
#include "debugging/internal/unwind/call_frame_info.h"

#include <cstring>

namespace zarnet {
namespace debugging_internal {
namespace unwind {

namespace {

// The most nested DW_CFA_remember_state that a row is computed through;
// compilers nest them one or two deep.
constexpr int kMaxRememberedStates = 4;

// Records of .eh_frame: a 32-bit length, or 0xffffffff and a 64-bit one.
struct Record {
  uint64_t body;  // Just after the length field.
  // One past the record's last byte.
  uint64_t end;
};

// Fails on a zero length, which marks the end of .eh_frame, so a terminator is not taken for a
// record.
bool ReadRecord(const TableMemory& memory, uint64_t at, Record* out) {
  uint32_t length32 = 0;
  if (!memory.Read(at, sizeof(length32), &length32) || length32 == 0) {
    return false;
  }
  uint64_t length = length32;
  uint64_t body = at + sizeof(length32);
  if (length32 == 0xffffffff) {
    if (!memory.Read(body, sizeof(length), &length)) return false;
    body += sizeof(length);
  }
  out->body = body;
  out->end = body + length;
  // The comparison rejects an empty extended record and a length that wraps: body 0x1000 with
  // length 0xfffffffffffffff0 would end at 0xff0, below its own start.
  return out->end > body && memory.Contains(body, length);
}

// The size of a fixed-size pointer encoding's field, or 0.
int FixedSize(uint8_t encoding) {
  // The low four bits give the format; the rest say what the value is relative to and whether it
  // is indirect. LEB128 formats yield 0, since entries of varying size cannot be indexed.
  switch (encoding & 0x0f) {
    case pe::kUdata2:
    case pe::kSdata2:
      return 2;
    case pe::kUdata4:
    case pe::kSdata4:
      return 4;
    case pe::kAbsptr:
    case pe::kUdata8:
    case pe::kSdata8:
      return 8;
    default:
      return 0;
  }
}

// Reads the fields in the order they are stored, as the place of each depends on the ones before
// it. Fills the CIE's part of *out; ParseFde adds the FDE's part afterwards.
bool ParseCie(const TableMemory& memory, uint64_t cie, FdeFacts* out) {
  Record record;
  if (!ReadRecord(memory, cie, &record)) return false;
  Cursor in(memory, record.body, record.end);
  if (in.Fixed<uint32_t>() != 0) return false;  // The CIE id of .eh_frame.
  const uint8_t version = in.U8();
  if (version != 1 && version != 3 && version != 4) return false;
  // Room for seven letters and the terminator; a longer string is refused, not cut short, because
  // the letters decide how the data after it is read.
  char augmentation[8];
  int length = 0;
  for (;; ++length) {
    if (length == static_cast<int>(sizeof(augmentation))) return false;
    augmentation[length] = static_cast<char>(in.U8());
    if (!in.ok()) return false;
    if (augmentation[length] == '\0') break;
  }
  if (version == 4) {
    // Version 4 adds these two bytes. Anything but 8-byte addresses without segments is refused.
    if (in.U8() != 8 || in.U8() != 0) return false;  // Address, segment size.
  }
  out->code_alignment = in.Uleb128();
  out->data_alignment = in.Sleb128();
  // Version 1 stores this register as a single byte, later versions as ULEB128. Using the wrong
  // form could shift all the fields after it.
  out->return_address_register = version == 1 ? in.U8() : in.Uleb128();
  // The defaults for a CIE whose augmentation has no 'R' or no 'S'.
  out->fde_encoding = pe::kAbsptr;
  out->signal_frame = false;
  if (augmentation[0] == 'z') {
    const uint64_t size = in.Uleb128();
    const uint64_t data_end = in.at() + size;
    // Starts after the 'z'. The letters describe the data in order, so even a value nobody needs
    // has to be read to reach the next one.
    for (int i = 1; i < length && in.ok(); ++i) {
      switch (augmentation[i]) {
        case 'R':
          out->fde_encoding = in.U8();
          break;
        case 'P':
          (void)in.Pointer(in.U8(), 0);  // The personality is not ours.
          break;
        case 'L':
          (void)in.U8();
          break;
        case 'S':
          out->signal_frame = true;
          break;
        default:
          // The size of an unknown letter's data is not known, and it might change the meaning of
          // the frame, so the whole CIE is refused.
          return false;
      }
    }
    // Moves to the end given by the stated size, so the instructions are found even if the letters
    // did not use up all the data.
    if (!in.SkipTo(data_end)) return false;
  } else if (length != 0) {
    return false;  // Without 'z' the sizes of what follows are unknown.
  }
  out->cie_instructions = in.at();
  out->cie_instructions_end = record.end;
  // A zero code alignment must not get through: Interpreter::Advance divides by it.
  return in.ok() && out->code_alignment != 0;
}

// The state of the table while instructions run.
struct RowState {
  FrameRow row;
  // A stack, valid below depth only. ComputeRow leaves the array uninitialised, which works
  // because a slot is written by a remember before a restore can read it.
  FrameRow remembered[kMaxRememberedStates];
  // The number of saved rows and the index of the next free slot, from 0 to kMaxRememberedStates.
  int depth;
};

// Reads an expression block's place: its size, then the bytes, skipped.
bool Block(Cursor* in, uint64_t* at, uint32_t* size) {
  const uint64_t length = in->Uleb128();
  *at = in->at();
  // The cap lets the size fit the 32-bit field below without loss, and Skip makes sure the block
  // lies within the instructions.
  if (length > 0xffff || !in->Skip(length)) return false;
  *size = static_cast<uint32_t>(length);
  return true;
}

// Runs one instruction range over a RowState owned by the caller. set_location must come before
// Run, and as Run does not clear passed_, a second range takes a second Interpreter: ComputeRow
// uses one for the CIE and one for the FDE, both on the same state.
class Interpreter {
 public:
  Interpreter(const TableMemory& memory, const FdeFacts& fde, uint64_t pc,
              RowState* state)
      : memory_(memory), fde_(fde), pc_(pc), state_(state) {}

  // Runs [begin, end) until the row's location passes pc: false on a
  // malformed instruction.
  bool Run(uint64_t begin, uint64_t end, const FrameRow* initial) {
    initial_ = initial;
    Cursor in(memory_, begin, end);
    while (!in.AtEnd()) {
      if (!Step(&in)) return false;
      // The row is left as it was before the advance that went beyond pc; the instructions after
      // that advance describe later code. Reaching the end without passing is fine too: the last
      // row then holds up to the end of the FDE.
      if (passed_) return true;
    }
    return in.ok();
  }

 private:
  FrameRow& row() { return state_->row; }

  bool Advance(uint64_t delta) {
    const uint64_t step = delta * fde_.code_alignment;
    // Dividing back detects an overflowing product, and the second test an overflowing sum.
    // Without them a huge delta could wrap to a small location and select the wrong row.
    if (step / fde_.code_alignment != delta || location_ + step < location_) {
      return false;
    }
    // Strictly greater, because a row starts at its own location. With location 0x1000, pc 0x1004
    // and code alignment 1, an advance of 4 goes on and applies the rules that follow, while an
    // advance of 5 stops.
    if (location_ + step > pc_) {
      passed_ = true;
    } else {
      location_ += step;
    }
    return true;
  }

  // A register rule: registers beyond those tracked are accepted and
  // ignored (no x86-64 unwind needs them).
  bool SetRule(uint64_t reg, Rule rule, int64_t value, uint32_t size = 0,
               uint8_t other = 0) {
    if (reg >= 128) return false;
    if (reg < kNumRegisters) row().registers[reg] = {rule, other, size, value};
    return true;
  }

  // Puts back the rule the register had once the CIE's instructions were done, not the rule before
  // the latest change.
  bool Restore(uint64_t reg) {
    if (initial_ == nullptr) return false;  // Not inside a CIE.
    if (reg >= 128) return false;
    if (reg < kNumRegisters) row().registers[reg] = initial_->registers[reg];
    return true;
  }

  bool DefineCfa(uint64_t reg, int64_t offset) {
    // An untracked register is an error here, unlike in SetRule: without its value the CFA, on
    // which the other rules rest, could not be computed.
    if (reg >= kNumRegisters) return false;
    row().cfa_rule = CfaRule::kRegisterOffset;
    row().cfa_register = static_cast<uint8_t>(reg);
    row().cfa_value = offset;
    return true;
  }

  bool Step(Cursor* in) {
    const uint8_t op = in->U8();
    const int64_t data = fde_.data_alignment;
    // The top two bits select three compact opcodes that carry an operand in the low six. For 0x86
    // with operand 2 and data alignment -8, register 6 is saved at CFA - 16. With both bits clear
    // the whole byte is the opcode.
    switch (op & 0xc0) {
      case 0x40:  // DW_CFA_advance_loc
        return Advance(op & 0x3f);
      case 0x80:  // DW_CFA_offset
        return SetRule(op & 0x3f, Rule::kOffset,
                       static_cast<int64_t>(in->Uleb128()) * data) &&
               in->ok();
      case 0xc0:  // DW_CFA_restore
        return Restore(op & 0x3f);
    }
    switch (op) {
      case 0x00:  // DW_CFA_nop
        return in->ok();
      case 0x01: {  // DW_CFA_set_loc
        const uint64_t to = in->Pointer(fde_.fde_encoding, 0);
        // Locations may not go backwards, as the search for pc relies on rows in ascending order.
        if (!in->ok() || to < location_) return false;
        if (to > pc_) {
          passed_ = true;
        } else {
          location_ = to;
        }
        return true;
      }
      case 0x02:  // DW_CFA_advance_loc1
        return Advance(in->U8()) && in->ok();
      case 0x03:  // DW_CFA_advance_loc2
        return Advance(in->Fixed<uint16_t>()) && in->ok();
      case 0x04:  // DW_CFA_advance_loc4
        return Advance(in->Fixed<uint32_t>()) && in->ok();
      case 0x05: {  // DW_CFA_offset_extended
        const uint64_t reg = in->Uleb128();
        const int64_t offset = static_cast<int64_t>(in->Uleb128()) * data;
        // The cursor is checked before the rule is set, so a truncated operand does not become a
        // rule.
        return in->ok() && SetRule(reg, Rule::kOffset, offset);
      }
      case 0x06:  // DW_CFA_restore_extended
      {
        const uint64_t reg = in->Uleb128();
        return in->ok() && Restore(reg);
      }
      case 0x07: {  // DW_CFA_undefined
        const uint64_t reg = in->Uleb128();
        return in->ok() && SetRule(reg, Rule::kUndefined, 0);
      }
      case 0x08: {  // DW_CFA_same_value
        const uint64_t reg = in->Uleb128();
        return in->ok() && SetRule(reg, Rule::kSameValue, 0);
      }
      case 0x09: {  // DW_CFA_register
        const uint64_t reg = in->Uleb128();
        const uint64_t other = in->Uleb128();
        // The source register must be a tracked one even if the target is not, since the rule
        // would otherwise point at a value that nobody holds.
        return in->ok() && other < kNumRegisters &&
               SetRule(reg, Rule::kRegister, 0, 0, static_cast<uint8_t>(other));
      }
      case 0x0a:  // DW_CFA_remember_state
        if (state_->depth == kMaxRememberedStates) return false;
        // Saves the whole row, the CFA definition included, so the matching restore brings back
        // both.
        state_->remembered[state_->depth++] = row();
        return true;
      case 0x0b: {  // DW_CFA_restore_state
        if (state_->depth == 0) return false;
        // The CFA is not part of the remembered state's restore in the
        // toolchains' use either way: they remember and restore both.
        row() = state_->remembered[--state_->depth];
        return true;
      }
      case 0x0c: {  // DW_CFA_def_cfa
        const uint64_t reg = in->Uleb128();
        const uint64_t offset = in->Uleb128();
        return in->ok() && DefineCfa(reg, static_cast<int64_t>(offset));
      }
      case 0x0d: {  // DW_CFA_def_cfa_register
        const uint64_t reg = in->Uleb128();
        // Replaces the register and keeps the offset, which makes sense only for a
        // register-plus-offset CFA. After a CFA expression, cfa_value holds the address of the
        // expression and would be misread as an offset.
        if (!in->ok() || row().cfa_rule != CfaRule::kRegisterOffset) {
          return false;
        }
        return DefineCfa(reg, row().cfa_value);
      }
      case 0x0e: {  // DW_CFA_def_cfa_offset
        const uint64_t offset = in->Uleb128();
        if (!in->ok() || row().cfa_rule != CfaRule::kRegisterOffset) {
          return false;
        }
        row().cfa_value = static_cast<int64_t>(offset);
        return true;
      }
      case 0x0f: {  // DW_CFA_def_cfa_expression
        uint64_t at = 0;
        uint32_t size = 0;
        if (!Block(in, &at, &size)) return false;
        row().cfa_rule = CfaRule::kExpression;
        // Under kExpression this field holds the address of the expression's bytes, and cfa_size
        // their number.
        row().cfa_value = static_cast<int64_t>(at);
        row().cfa_size = size;
        return true;
      }
      case 0x10:    // DW_CFA_expression
      case 0x16: {  // DW_CFA_val_expression
        const uint64_t reg = in->Uleb128();
        uint64_t at = 0;
        uint32_t size = 0;
        if (!Block(in, &at, &size)) return false;
        // The two opcodes share an operand layout but differ in meaning: the result of 0x10 is the
        // address where the register was saved, that of 0x16 is the register's value.
        return SetRule(reg,
                       op == 0x10 ? Rule::kExpression : Rule::kValExpression,
                       static_cast<int64_t>(at), size);
      }
      case 0x11: {  // DW_CFA_offset_extended_sf
        const uint64_t reg = in->Uleb128();
        const int64_t offset = in->Sleb128() * data;
        return in->ok() && SetRule(reg, Rule::kOffset, offset);
      }
      case 0x12: {  // DW_CFA_def_cfa_sf
        const uint64_t reg = in->Uleb128();
        // Scaled by the data alignment, unlike the offset of DW_CFA_def_cfa (0x0c), which is in
        // bytes already. An operand of -2 with alignment -8 gives +16.
        const int64_t offset = in->Sleb128() * data;
        return in->ok() && DefineCfa(reg, offset);
      }
      case 0x13: {  // DW_CFA_def_cfa_offset_sf
        const int64_t offset = in->Sleb128() * data;
        if (!in->ok() || row().cfa_rule != CfaRule::kRegisterOffset) {
          return false;
        }
        row().cfa_value = offset;
        return true;
      }
      case 0x14: {  // DW_CFA_val_offset
        const uint64_t reg = in->Uleb128();
        const int64_t offset = static_cast<int64_t>(in->Uleb128()) * data;
        // With kValOffset the register's former value is CFA + offset itself; with kOffset it is
        // what memory holds at that address.
        return in->ok() && SetRule(reg, Rule::kValOffset, offset);
      }
      case 0x15: {  // DW_CFA_val_offset_sf
        const uint64_t reg = in->Uleb128();
        const int64_t offset = in->Sleb128() * data;
        return in->ok() && SetRule(reg, Rule::kValOffset, offset);
      }
      case 0x2e:  // DW_CFA_GNU_args_size: the CFA does not depend on it.
        (void)in->Uleb128();
        return in->ok();
      case 0x2f: {  // DW_CFA_GNU_negative_offset_extended
        const uint64_t reg = in->Uleb128();
        // The operand is a magnitude to be negated before scaling: 2 with data alignment -8 gives
        // +16.
        const int64_t offset = -static_cast<int64_t>(in->Uleb128()) * data;
        return in->ok() && SetRule(reg, Rule::kOffset, offset);
      }
      default:
        // An unknown opcode cannot be skipped, because the length of its operands is unknown and
        // the next byte might not be an opcode.
        return false;
    }
  }

  // Held by reference, like fde_, so both must outlive the Interpreter.
  const TableMemory& memory_;
  const FdeFacts& fde_;
  const uint64_t pc_;
  RowState* state_;
  // Stays null while a CIE runs, which is how Restore knows that there is no initial row yet.
  const FrameRow* initial_ = nullptr;
  uint64_t location_ = 0;
  bool passed_ = false;

 public:
  void set_location(uint64_t location) { location_ = location; }
};

}  // namespace

// Relies on the table being sorted by initial location, as .eh_frame_hdr requires. The result is
// the nearest FDE starting at or below pc, which may end before pc.
bool FindFde(const TableMemory& memory, uint64_t hdr, uint64_t hdr_size,
             uint64_t pc, uint64_t* fde) {
  // The four bytes are the version and three encodings, which have to be present before anything
  // else can be decoded.
  if (hdr_size < 4 || !memory.Contains(hdr, hdr_size)) return false;
  Cursor in(memory, hdr, hdr + hdr_size);
  const uint8_t version = in.U8();
  const uint8_t eh_frame_ptr_encoding = in.U8();
  const uint8_t count_encoding = in.U8();
  const uint8_t table_encoding = in.U8();
  if (version != 1 || count_encoding == pe::kOmit ||
      table_encoding == pe::kOmit || (table_encoding & pe::kIndirect) != 0) {
    return false;
  }
  (void)in.Pointer(eh_frame_ptr_encoding, hdr);
  const uint64_t count = in.Pointer(count_encoding, hdr);
  const int size = FixedSize(table_encoding);
  if (!in.ok() || size == 0 || count == 0) return false;
  const uint64_t table = in.at();
  const uint64_t entry = 2 * static_cast<uint64_t>(size);
  // Bounding count by division first keeps count * entry from overflowing. With 4-byte fields an
  // entry takes 8 bytes, so a header of 100 bytes allows at most 12 entries.
  if (count > hdr_size / entry || !memory.Contains(table, count * entry)) {
    return false;
  }
  // The last entry whose initial location is <= pc.
  uint64_t low = 0;
  uint64_t high = count;
  // Throughout, the entry at high, if there is one, starts above pc, and the entry at low starts
  // at or below it unless low is still 0. The loop ends with the two adjacent.
  while (high - low > 1) {
    const uint64_t middle = low + (high - low) / 2;
    Cursor at(memory, table + middle * entry, table + count * entry);
    const uint64_t location = at.Pointer(table_encoding, hdr);
    if (!at.ok()) return false;
    if (location <= pc) {
      low = middle;
    } else {
      high = middle;
    }
  }
  // Entry 0 may have been left without a comparison, so the chosen entry is read again; the final
  // test then rejects a pc below the whole table.
  Cursor at(memory, table + low * entry, table + count * entry);
  const uint64_t location = at.Pointer(table_encoding, hdr);
  *fde = at.Pointer(table_encoding, hdr);
  return at.ok() && location <= pc;
}

bool ParseFde(const TableMemory& memory, uint64_t fde, FdeFacts* out) {
  Record record;
  if (!ReadRecord(memory, fde, &record)) return false;
  Cursor in(memory, record.body, record.end);
  const auto cie_offset = in.Fixed<uint32_t>();
  // The CIE pointer counts back from its own field; 0 would make this a CIE.
  if (!in.ok() || cie_offset == 0 || cie_offset > record.body) return false;
  // Has to precede the reads below, since the CIE supplies the encoding of the FDE's addresses.
  if (!ParseCie(memory, record.body - cie_offset, out)) return false;
  out->pc_begin = in.Pointer(out->fde_encoding, 0);
  // The range is a size: only the encoding's format applies.
  const uint64_t range = in.Pointer(out->fde_encoding & 0x0f, 0);
  // Refuses a range that would wrap round the address space and put pc_end below pc_begin.
  if (!in.ok() || out->pc_begin + range < out->pc_begin) return false;
  out->pc_end = out->pc_begin + range;
  // CIEs without 'z' are refused above, so every FDE has its data size.
  const uint64_t size = in.Uleb128();
  // Steps over the FDE's augmentation data, which is not needed here; the instructions begin right
  // after it.
  if (!in.Skip(size)) return false;
  out->instructions = in.at();
  out->instructions_end = record.end;
  return true;
}

bool ComputeRow(const TableMemory& memory, const FdeFacts& fde, uint64_t pc,
                FrameRow* row) {
  // The end is exclusive. This also turns away a pc in a gap between functions, for which FindFde
  // still returns the FDE before the gap.
  if (pc < fde.pc_begin || pc >= fde.pc_end) return false;
  RowState state;
  std::memset(&state.row, 0, sizeof(state.row));
  state.depth = 0;
  state.row.signal_frame = fde.signal_frame;
  // The CIE's instructions describe the entry; they never advance past it.
  Interpreter cie(memory, fde, ~uint64_t{0}, &state);
  // Both runs start at the function's first address. The largest possible pc, given to this one,
  // means no advance can pass it, so the CIE's instructions all run.
  cie.set_location(fde.pc_begin);
  if (!cie.Run(fde.cie_instructions, fde.cie_instructions_end, nullptr)) {
    return false;
  }
  // A copy, because the FDE's instructions change state.row while Restore still needs the entry
  // rules.
  const FrameRow initial = state.row;
  // Drops states the CIE remembered but did not restore, so the FDE cannot pop them.
  state.depth = 0;
  Interpreter body(memory, fde, pc, &state);
  body.set_location(fde.pc_begin);
  if (!body.Run(fde.instructions, fde.instructions_end, &initial)) {
    return false;
  }
  *row = state.row;
  // A CIE may name another column for the return address. Its rule is copied to kReturnAddress, so
  // that users of the row have one place to look.
  if (fde.return_address_register != kReturnAddress) {
    if (fde.return_address_register >= kNumRegisters) return false;
    row->registers[kReturnAddress] =
        row->registers[fde.return_address_register];
  }
  return true;
}

}  // namespace unwind
}  // namespace debugging_internal
}  // namespace zarnet
