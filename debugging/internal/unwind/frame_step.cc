/*
 * Works out a caller's registers from a callee's in three independent ways: by a call-frame row,
 * by a saved ucontext, or by the frame-pointer pair. The row path first computes the CFA, then
 * applies one rule per register, and both may hand a DWARF expression to a small stack machine.
 * That machine takes its opcodes from the object's tables but dereferences through the stack
 * reader. Failures travel up as false and become kFailed, at which point `out` may be partly
 * written. In the row path `in` and `out` must be different objects, because rules go on reading
 * callee values while caller values are being stored.
 */
#include "debugging/internal/unwind/frame_step.h"

#include <sys/ucontext.h>

#include <cstddef>
#include <cstring>

namespace zarnet {
namespace debugging_internal {
namespace unwind {

namespace {

constexpr int kMaxExpressionStack = 64;
// Backward branches are allowed, so the length of an expression does not bound its run time; this
// count does.
constexpr int kMaxOperations = 256;

// The gregs index of each DWARF register (REG_* of <sys/ucontext.h>).
constexpr int kGregOfRegister[kNumRegisters] = {
    REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI,
    REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
    REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};

// Where uc_mcontext.gregs lies in the ucontext that rt_sigreturn reads.
constexpr uint64_t kGregsOffset = offsetof(ucontext_t, uc_mcontext.gregs);

// Fixed-size value stack, so evaluation needs no heap. A failed call leaves the contents as they
// were.
class ExpressionStack {
 public:
  bool Push(uint64_t value) {
    if (size_ == kMaxExpressionStack) return false;
    values_[size_++] = value;
    return true;
  }
  bool Pop(uint64_t* value) {
    if (size_ == 0) return false;
    *value = values_[--size_];
    return true;
  }
  // The value `depth` below the top.
  bool Pick(int depth, uint64_t* value) const {
    // Depth 0 is the top. With three values, depth 2 reads values_[0] and depth 3 fails.
    if (depth < 0 || depth >= size_) return false;
    *value = values_[size_ - 1 - depth];
    return true;
  }
  int size() const { return size_; }

 private:
  // Only the first size_ are read.
  // cppcheck-suppress uninitMemberVarPrivate
  uint64_t values_[kMaxExpressionStack];
  int size_ = 0;
};

// The DW_OP_* that take two values: a below b.
bool Binary(uint8_t op, uint64_t a, uint64_t b, uint64_t* out) {
  // Signed views of the operands, used by division, the arithmetic shift and the comparisons. The
  // other operations stay unsigned so that overflow wraps instead of being undefined.
  const auto sa = static_cast<int64_t>(a);
  const auto sb = static_cast<int64_t>(b);
  switch (op) {
    case 0x1a:  // DW_OP_and
      *out = a & b;
      return true;
    case 0x1b:  // DW_OP_div
      // INT64_MIN / -1 has no 64-bit result and is undefined in C++, just as division by zero is.
      if (b == 0 || (sa == INT64_MIN && sb == -1)) return false;
      *out = static_cast<uint64_t>(sa / sb);
      return true;
    case 0x1c:  // DW_OP_minus
      *out = a - b;
      return true;
    // Unsigned, unlike div: an `a` with all bits set, modulo 10, gives 5 and not -1.
    case 0x1d:  // DW_OP_mod
      if (b == 0) return false;
      *out = a % b;
      return true;
    case 0x1e:  // DW_OP_mul
      *out = a * b;
      return true;
    case 0x21:  // DW_OP_or
      *out = a | b;
      return true;
    case 0x22:  // DW_OP_plus
      *out = a + b;
      return true;
    // C++ leaves shifts by 64 or more undefined, so large counts are given their result explicitly
    // here and in the two shifts below.
    case 0x24:  // DW_OP_shl
      *out = b >= 64 ? 0 : a << b;
      return true;
    case 0x25:  // DW_OP_shr
      *out = b >= 64 ? 0 : a >> b;
      return true;
    // For a = -16 and b = 2 the logical shift leaves the top two bits clear; the mask ~(~0 >> 2)
    // sets just those, giving -4. With b = 0 the mask is 0.
    case 0x26:  // DW_OP_shra
      // Without a right shift of a negative value (implementation-defined
      // before C++20).
      if (b >= 64) {
        *out = sa < 0 ? ~uint64_t{0} : 0;
      } else {
        *out = (a >> b) | (sa < 0 ? ~(~uint64_t{0} >> b) : 0);
      }
      return true;
    case 0x27:  // DW_OP_xor
      *out = a ^ b;
      return true;
    case 0x29:  // DW_OP_eq
      *out = sa == sb;
      return true;
    case 0x2a:  // DW_OP_ge
      *out = sa >= sb;
      return true;
    case 0x2b:  // DW_OP_gt
      *out = sa > sb;
      return true;
    case 0x2c:  // DW_OP_le
      *out = sa <= sb;
      return true;
    case 0x2d:  // DW_OP_lt
      *out = sa < sb;
      return true;
    case 0x2e:  // DW_OP_ne
      *out = sa != sb;
      return true;
    default:
      return false;
  }
}

// Serves a single Run, since values_ is not cleared between runs. It keeps references to the
// tables and registers, which must outlive it.
class Evaluator {
 public:
  // cppcheck-suppress uninitMemberVar ; values_ starts empty.
  Evaluator(const TableMemory& tables, const Registers& registers,
            StackMemory* stack)
      : tables_(tables), registers_(registers), stack_(stack) {}

  bool Run(uint64_t at, uint32_t size, bool push_initial, uint64_t initial,
           uint64_t* result) {
    if (push_initial && !values_.Push(initial)) return false;
    const uint64_t begin = at;
    const uint64_t end = at + size;
    Cursor in(tables_, begin, end);
    // The limit is tested before an operation runs: 256 operations may complete, and a 257th makes
    // the evaluation fail.
    for (int done = 0; !in.AtEnd(); ++done) {
      if (done == kMaxOperations || !Operation(&in, begin)) return false;
    }
    // The result is the top value; anything beneath it is ignored. An empty expression yields
    // `initial` if that was pushed, and otherwise fails on the empty stack.
    return in.ok() && values_.Pop(result);
  }

 private:
  // A negative offset works through unsigned wraparound: 0x1000 with -8 gives 0xff8. A register
  // without a known value fails the whole expression.
  bool PushRegister(int reg, int64_t offset) {
    uint64_t value = 0;
    return registers_.Get(reg, &value) &&
           values_.Push(value + static_cast<uint64_t>(offset));
  }

  // Moves by a 2-byte signed offset within the expression.
  static bool Branch(Cursor* in, int16_t offset, uint64_t begin) {
    // The offset counts from the byte after the operand, where the cursor already stands. With the
    // opcode at 10 and its operand at 11 and 12, an offset of -3 returns to the opcode itself.
    return in->Seek(begin, in->at() + static_cast<uint64_t>(int64_t{offset}));
  }

  // Runs one opcode and leaves the cursor behind its operands or at a branch target. False ends
  // the evaluation, so values popped before a failure need not be put back.
  bool Operation(Cursor* in, uint64_t begin) {
    const uint8_t op = in->U8();
    if (!in->ok()) return false;
    uint64_t a = 0;
    uint64_t b = 0;
    if (op >= 0x30 && op <= 0x4f) return values_.Push(op - 0x30);     // litN
    if (op >= 0x50 && op <= 0x6f) return PushRegister(op - 0x50, 0);  // regN
    // The opcode holds the register and the operand the offset: 0x77 followed by the byte 0x78
    // pushes %rsp - 8.
    if (op >= 0x70 && op <= 0x8f) {                                   // bregN
      const int64_t offset = in->Sleb128();
      return in->ok() && PushRegister(op - 0x70, offset);
    }
    switch (op) {
      // Here and in the constants below the push comes before the check of the read; a value from
      // a failed read is never used, because the false result stops the run.
      case 0x03:  // addr
        return values_.Push(in->Fixed<uint64_t>()) && in->ok();
      case 0x06:  // deref
        return values_.Pop(&a) && stack_->ReadWord(a, &b) && values_.Push(b);
      case 0x08:  // const1u
        return values_.Push(in->U8()) && in->ok();
      case 0x09:  // const1s
        return values_.Push(
                   static_cast<uint64_t>(int64_t{in->Fixed<int8_t>()})) &&
               in->ok();
      case 0x0a:  // const2u
        return values_.Push(in->Fixed<uint16_t>()) && in->ok();
      case 0x0b:  // const2s
        return values_.Push(
                   static_cast<uint64_t>(int64_t{in->Fixed<int16_t>()})) &&
               in->ok();
      case 0x0c:  // const4u
        return values_.Push(in->Fixed<uint32_t>()) && in->ok();
      case 0x0d:  // const4s
        return values_.Push(
                   static_cast<uint64_t>(int64_t{in->Fixed<int32_t>()})) &&
               in->ok();
      // Signed and unsigned share a case because at full width no extension is needed.
      case 0x0e:  // const8u
      case 0x0f:  // const8s
        return values_.Push(in->Fixed<uint64_t>()) && in->ok();
      case 0x10:  // constu
        return values_.Push(in->Uleb128()) && in->ok();
      case 0x11:  // consts
        return values_.Push(static_cast<uint64_t>(in->Sleb128())) && in->ok();
      case 0x12:  // dup
        return values_.Pick(0, &a) && values_.Push(a);
      case 0x13:  // drop
        return values_.Pop(&a);
      case 0x14:  // over
        return values_.Pick(1, &a) && values_.Push(a);
      case 0x15: {  // pick
        const uint8_t depth = in->U8();
        return in->ok() && values_.Pick(depth, &a) && values_.Push(a);
      }
      case 0x16:  // swap
        return values_.Pop(&a) && values_.Pop(&b) && values_.Push(a) &&
               values_.Push(b);
      // With 1, 2, 3 on the stack and 3 on top, the pushes leave 3, 1, 2: the old second value is
      // now the top.
      case 0x17: {  // rot
        uint64_t c = 0;
        return values_.Pop(&a) && values_.Pop(&b) && values_.Pop(&c) &&
               values_.Push(a) && values_.Push(c) && values_.Push(b);
      }
      // Negating as unsigned avoids signed overflow; INT64_MIN comes back unchanged.
      case 0x19:  // abs
        return values_.Pop(&a) &&
               values_.Push(static_cast<int64_t>(a) < 0 ? 0 - a : a);
      case 0x1f:  // neg
        return values_.Pop(&a) && values_.Push(0 - a);
      case 0x20:  // not
        return values_.Pop(&a) && values_.Push(~a);
      case 0x23:  // plus_uconst
        b = in->Uleb128();
        return in->ok() && values_.Pop(&a) && values_.Push(a + b);
      case 0x28: {  // bra
        const auto offset = in->Fixed<int16_t>();
        // The operand has been consumed whether or not the branch is taken, so a zero condition
        // simply continues behind it.
        if (!in->ok() || !values_.Pop(&a)) return false;
        return a == 0 || Branch(in, offset, begin);
      }
      case 0x2f: {  // skip
        const auto offset = in->Fixed<int16_t>();
        return in->ok() && Branch(in, offset, begin);
      }
      case 0x90: {  // regx
        const uint64_t reg = in->Uleb128();
        // The range is checked on the 64-bit number, before the cast to int could turn a huge one
        // into a valid index.
        return in->ok() && reg < kNumRegisters &&
               PushRegister(static_cast<int>(reg), 0);
      }
      case 0x92: {  // bregx
        const uint64_t reg = in->Uleb128();
        const int64_t offset = in->Sleb128();
        return in->ok() && reg < kNumRegisters &&
               PushRegister(static_cast<int>(reg), offset);
      }
      case 0x94: {  // deref_size: an aligned word holds the bytes wanted.
        const uint8_t bytes = in->U8();
        if (!in->ok() || bytes == 0 || bytes > 8 || !values_.Pop(&a)) {
          return false;
        }
        if (!stack_->ReadWord(a & ~uint64_t{7}, &b)) return false;
        // The bytes must not cross into the next word. Two bytes at 0x1005 come from the word at
        // 0x1000, shifted right by 40 and masked with 0xffff; three bytes at 0x1006 fail.
        if ((a & 7) + bytes > 8) return false;
        b >>= 8 * (a & 7);
        // Eight bytes need no mask, and building one would shift by 64, which is undefined.
        if (bytes < 8) b &= (uint64_t{1} << (8 * bytes)) - 1;
        return values_.Push(b);
      }
      case 0x96:  // nop
        return true;
      default:
        // The second operand is on top, so `b` is popped first: 10 then 3 with minus gives 7.
        return values_.Pop(&b) && values_.Pop(&a) && Binary(op, a, b, &a) &&
               values_.Push(a);
    }
  }

  const TableMemory& tables_;
  const Registers& registers_;
  StackMemory* stack_;
  ExpressionStack values_;
};

bool ComputeCfa(const FrameRow& row, const TableMemory& tables,
                StackMemory* stack, const Registers& in, uint64_t* cfa) {
  if (row.cfa_rule == CfaRule::kExpression) {
    // Nothing is pushed first, since the CFA that register rules start from is what is being
    // computed here.
    return EvaluateExpression(tables, static_cast<uint64_t>(row.cfa_value),
                              row.cfa_size, in, stack, false, 0, cfa);
  }
  uint64_t base = 0;
  if (!in.Get(row.cfa_register, &base)) return false;
  *cfa = base + static_cast<uint64_t>(row.cfa_value);
  return true;
}

// The caller's value of `reg` by a rule other than kSameValue into `out`
// (which starts as a copy of `in`): false where it cannot be found; an
// undefined or unknown register is left unknown.
bool RecoverRegister(const RegisterRule& rule, int reg, uint64_t cfa,
                     const TableMemory& tables, StackMemory* stack,
                     const Registers& in, Registers* out) {
  uint64_t value = 0;
  switch (rule.rule) {
    case Rule::kSameValue:
      return true;
    case Rule::kUndefined:
      // `out` began as a copy of the callee's registers, so the stale value has to be removed
      // explicitly.
      out->Forget(reg);
      return true;
    case Rule::kOffset:
      // The register was saved in memory relative to the CFA: with a CFA of 0x7010 and a value of
      // -8, the word at 0x7008 is loaded. kValOffset uses the same sum as the value itself,
      // without a load.
      if (!stack->ReadWord(cfa + static_cast<uint64_t>(rule.value), &value)) {
        return false;
      }
      break;
    case Rule::kValOffset:
      value = cfa + static_cast<uint64_t>(rule.value);
      break;
    case Rule::kRegister:
      // Read from `in`, not `out`, so the result does not depend on which registers the loop has
      // already recovered.
      if (!in.Get(rule.reg, &value)) {
        out->Forget(reg);
        return true;
      }
      break;
    case Rule::kExpression:
    case Rule::kValExpression: {
      uint64_t address = 0;
      if (!EvaluateExpression(tables, static_cast<uint64_t>(rule.value),
                              rule.size, in, stack, true, cfa, &address)) {
        return false;
      }
      // Both kinds run the expression with the CFA pushed; kValExpression takes the result as the
      // register's value, kExpression as the address where it was saved.
      if (rule.rule == Rule::kValExpression) {
        value = address;
      } else if (!stack->ReadWord(address, &value)) {
        return false;
      }
      break;
    }
  }
  out->Set(reg, value);
  return true;
}

}  // namespace

bool EvaluateExpression(const TableMemory& tables, uint64_t at, uint32_t size,
                        const Registers& registers, StackMemory* stack,
                        bool push_initial, uint64_t initial, uint64_t* result) {
  Evaluator evaluator(tables, registers, stack);
  return evaluator.Run(at, size, push_initial, initial, result);
}

StepResult StepByRow(const FrameRow& row, const TableMemory& tables,
                     StackMemory* stack, const Registers& in, Registers* out) {
  uint64_t cfa = 0;
  // The CFA comes before the test for the outermost frame, so a row whose CFA cannot be computed
  // fails even if its return address is undefined.
  if (!ComputeCfa(row, tables, stack, in, &cfa)) return StepResult::kFailed;
  if (row.registers[kReturnAddress].rule == Rule::kUndefined) {
    return StepResult::kOutermost;
  }
  // A return address the table says nothing of is not the caller's.
  if (row.registers[kReturnAddress].rule == Rule::kSameValue) {
    return StepResult::kFailed;
  }
  *out = in;
  for (int reg = 0; reg < kNumRegisters; ++reg) {
    const RegisterRule& rule = row.registers[reg];
    if (rule.rule != Rule::kSameValue &&
        !RecoverRegister(rule, reg, cfa, tables, stack, in, out)) {
      return StepResult::kFailed;
    }
  }
  // %rsp is the CFA unless a rule restores it (signal frames do).
  if (row.registers[kRsp].rule == Rule::kSameValue) out->Set(kRsp, cfa);
  uint64_t pc = 0;
  // A kRegister rule can leave the return address unknown without failing, so it is checked once
  // more here.
  if (!out->Get(kReturnAddress, &pc)) return StepResult::kFailed;
  return StepResult::kStepped;
}

StepResult StepSignalFrame(StackMemory* stack, const Registers& in,
                           Registers* out) {
  uint64_t sp = 0;
  if (!in.Get(kRsp, &sp)) return StepResult::kFailed;
  // %rsp must point at the ucontext itself, which holds just as the trampoline is about to run its
  // system call.
  const uint64_t gregs = sp + kGregsOffset;
  out->known = 0;
  for (int reg = 0; reg < kNumRegisters; ++reg) {
    uint64_t value = 0;
    const uint64_t at = gregs + 8 * static_cast<uint64_t>(kGregOfRegister[reg]);
    if (!stack->ReadWord(at, &value)) return StepResult::kFailed;
    // These are the interrupted code's own registers, so the pc is the instruction where it
    // stopped and not an address following a call.
    out->Set(reg, value);
  }
  return StepResult::kStepped;
}

StepResult StepFramePointer(StackMemory* stack, const Registers& in,
                            Registers* out) {
  uint64_t fp = 0;
  uint64_t sp = 0;
  if (!in.Get(kRbp, &fp) || !in.Get(kRsp, &sp)) return StepResult::kFailed;
  // The last test rejects an %rbp so high that fp + 16 wraps around. The saved %rbp is not checked
  // here; it meets these same tests if the next step also goes by frame pointer.
  if ((fp & 7) != 0 || fp < sp || fp + 16 < fp) return StepResult::kFailed;
  uint64_t saved_fp = 0;
  uint64_t pc = 0;
  if (!stack->ReadWord(fp, &saved_fp) || !stack->ReadWord(fp + 8, &pc)) {
    return StepResult::kFailed;
  }
  // A zero return address ends the chain, as _start's frame does.
  if (pc == 0) return StepResult::kOutermost;
  // The chain tells nothing of the other registers, so they become unknown instead of keeping the
  // callee's values. `out` is first touched here, so the failures above leave it unchanged.
  out->known = 0;
  out->Set(kRbp, saved_fp);
  out->Set(kRsp, fp + 16);
  out->Set(kReturnAddress, pc);
  return StepResult::kStepped;
}

bool IsSigreturnTrampoline(const TableMemory& code, uint64_t pc) {
  static constexpr unsigned char kCode[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00,
                                            0x00, 0x00, 0x0f, 0x05};
  unsigned char bytes[sizeof(kCode)];
  // Only this exact byte sequence matches, and only from its first byte. An unreadable pc counts
  // as no match, and `bytes` is compared only once the read has filled it.
  return code.Read(pc, sizeof(bytes), bytes) &&
         std::memcmp(bytes, kCode, sizeof(kCode)) == 0;
}

}  // namespace unwind
}  // namespace debugging_internal
}  // namespace zarnet
