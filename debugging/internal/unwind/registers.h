// The x86-64 registers an unwinder tracks, in DWARF's numbering, and the
// rules of one row of a call-frame table. Internal to the library.
#ifndef ZARNET_DEBUGGING_INTERNAL_UNWIND_REGISTERS_H_
#define ZARNET_DEBUGGING_INTERNAL_UNWIND_REGISTERS_H_

#include <cstdint>

namespace zarnet {
namespace debugging_internal {
namespace unwind {

// DWARF numbers of the psABI: 0 %rax, 1 %rdx, 2 %rcx, 3 %rbx, 4 %rsi,
// 5 %rdi, 6 %rbp, 7 %rsp, 8-15 %r8-%r15, 16 the return address (%rip).
constexpr int kNumRegisters = 17;
constexpr int kRbp = 6;
constexpr int kRsp = 7;
constexpr int kReturnAddress = 16;

// Register values, each one known or not.
struct Registers {
  uint64_t value[kNumRegisters];
  uint32_t known;

  bool Get(int reg, uint64_t* out) const {
    if (reg < 0 || reg >= kNumRegisters || (known & (1u << reg)) == 0) {
      return false;
    }
    *out = value[reg];
    return true;
  }
  void Set(int reg, uint64_t v) {
    value[reg] = v;
    known |= 1u << reg;
  }
  void Forget(int reg) { known &= ~(1u << reg); }
};

// How a register of the caller is found. kSameValue is also the rule of a
// register the table says nothing of.
enum class Rule : uint8_t {
  kSameValue = 0,
  kUndefined,
  kOffset,         // Saved at CFA + value.
  kValOffset,      // Is CFA + value.
  kRegister,       // Is in register `reg`.
  kExpression,     // Saved at the address the expression computes.
  kValExpression,  // Is what the expression computes.
};

// An expression is kept as its place in the tables: [value, value + size).
struct RegisterRule {
  Rule rule;
  uint8_t reg;
  uint32_t size;
  int64_t value;
};

enum class CfaRule : uint8_t { kRegisterOffset = 0, kExpression };

// One row of the table: how to find the canonical frame address and every
// register of the caller at one pc.
struct FrameRow {
  CfaRule cfa_rule;
  uint8_t cfa_register;
  bool signal_frame;  // The CIE's augmentation has 'S'.
  uint32_t cfa_size;  // Of the CFA expression.
  int64_t cfa_value;  // The offset, or the expression's address.
  RegisterRule registers[kNumRegisters];
};

}  // namespace unwind
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_UNWIND_REGISTERS_H_
