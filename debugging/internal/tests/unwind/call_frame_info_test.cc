// The call-frame engine over the test process's own objects (the program,
// the C library, the vDSO), checked against dladdr and glibc's own signal
// trampoline, and over hand-made tables that are truncated or hostile.
#include "debugging/internal/unwind/call_frame_info.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "debugging/internal/tests/unwind/cfi_bytes.h"
#include "debugging/internal/tests/unwind/object_tables.h"
#include "debugging/internal/unwind/frame_step.h"
#include "debugging/internal/unwind/stack_memory.h"
#include "gtest/gtest.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using unwind::CfaRule;
using unwind::FdeFacts;
using unwind::FrameRow;
using unwind::ObjectTables;
using unwind::Rule;
using unwind_test::Bytes;
using unwind_test::CfiImage;

extern "C" __attribute__((noinline)) int ProgramFunction(int x) {
  asm volatile("" : "+r"(x));
  return x + 1;
}

uint64_t Address(const void* p) { return reinterpret_cast<uint64_t>(p); }

bool FdeFor(const ObjectTables& object, uint64_t pc, FdeFacts* facts) {
  uint64_t fde = 0;
  return unwind::FindFde(object.memory, object.eh_frame_hdr,
                         object.eh_frame_hdr_size, pc, &fde) &&
         unwind::ParseFde(object.memory, fde, facts);
}

const void* VdsoFunction() {
  void* vdso = dlopen("linux-vdso.so.1", RTLD_NOW | RTLD_NOLOAD);
  return vdso == nullptr ? nullptr : dlsym(vdso, "__vdso_clock_gettime");
}

// At a function's first instruction the CFA is %rsp + 8 and the return
// address lies just below it, whoever compiled the function; its FDE
// begins at the function.
TEST(CallFrameInfoRealTest, EntryRowsOfTheProcesssFunctions) {
  struct Case {
    const char* name;
    const void* function;
  };
  const Case cases[] = {
      {"program", reinterpret_cast<const void*>(&ProgramFunction)},
      {"libc qsort", reinterpret_cast<const void*>(&qsort)},
      {"libc getpid", reinterpret_cast<const void*>(&getpid)},
      {"vdso clock_gettime", VdsoFunction()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.function == nullptr) {
      // Valgrind, for one, hides the vDSO.
      std::printf("[ skipped  ] %s: no vDSO in this process\n", c.name);
      continue;
    }
    ObjectTables object;
    ASSERT_TRUE(
        unwind_test::FindByIteration(nullptr, Address(c.function), &object));
    ASSERT_NE(object.eh_frame_hdr, 0u);
    FdeFacts facts;
    ASSERT_TRUE(FdeFor(object, Address(c.function), &facts));
    EXPECT_EQ(facts.pc_begin, Address(c.function));
    EXPECT_LT(Address(c.function), facts.pc_end);
    EXPECT_FALSE(facts.signal_frame);
    FrameRow row;
    ASSERT_TRUE(unwind::ComputeRow(object.memory, facts, facts.pc_begin, &row));
    EXPECT_EQ(row.cfa_rule, CfaRule::kRegisterOffset);
    EXPECT_EQ(row.cfa_register, unwind::kRsp);
    EXPECT_EQ(row.cfa_value, 8);
    EXPECT_EQ(row.registers[unwind::kReturnAddress].rule, Rule::kOffset);
    EXPECT_EQ(row.registers[unwind::kReturnAddress].value, -8);
  }
}

// glibc's handler return: a signal frame ('S') whose rules are expressions
// over the ucontext on the stack, and the code bytes of rt_sigreturn.
TEST(CallFrameInfoRealTest, GlibcSignalTrampoline) {
  const uint64_t restorer = unwind_test::SignalTrampoline();
  ASSERT_NE(restorer, 0u);
  ObjectTables object;
  ASSERT_TRUE(unwind_test::FindByIteration(nullptr, restorer, &object));
  EXPECT_TRUE(unwind::IsSigreturnTrampoline(object.memory, restorer));
  EXPECT_FALSE(unwind::IsSigreturnTrampoline(object.memory, restorer + 1));
  FdeFacts facts;
  ASSERT_TRUE(FdeFor(object, restorer - 1, &facts));
  EXPECT_TRUE(facts.signal_frame);
  FrameRow row;
  ASSERT_TRUE(unwind::ComputeRow(object.memory, facts, restorer, &row));
  EXPECT_TRUE(row.signal_frame);
  EXPECT_EQ(row.cfa_rule, CfaRule::kExpression);
  EXPECT_EQ(row.registers[unwind::kReturnAddress].rule, Rule::kExpression);

  // The rules, evaluated over a ucontext laid out as the kernel does, find
  // the interrupted registers.
  alignas(16) ucontext_t context = {};
  for (int i = 0; i < NGREG; ++i) context.uc_mcontext.gregs[i] = 0x1000 + i;
  unwind::Registers in = {};
  in.Set(unwind::kRsp, Address(&context));
  in.Set(unwind::kReturnAddress, restorer);
  unwind::StackMemory stack;
  unwind::Registers out = {};
  ASSERT_EQ(unwind::StepByRow(row, object.memory, &stack, in, &out),
            unwind::StepResult::kStepped);
  uint64_t value = 0;
  ASSERT_TRUE(out.Get(unwind::kReturnAddress, &value));
  EXPECT_EQ(value, 0x1000u + REG_RIP);
  ASSERT_TRUE(out.Get(unwind::kRsp, &value));
  EXPECT_EQ(value, 0x1000u + REG_RSP);
  ASSERT_TRUE(out.Get(unwind::kRbp, &value));
  EXPECT_EQ(value, 0x1000u + REG_RBP);
  // The trampoline's code alone gives the same registers.
  unwind::Registers by_code = {};
  ASSERT_EQ(unwind::StepSignalFrame(&stack, in, &by_code),
            unwind::StepResult::kStepped);
  for (int reg = 0; reg < unwind::kNumRegisters; ++reg) {
    EXPECT_EQ(by_code.value[reg], out.value[reg]) << "register " << reg;
  }
}

// Rows along a hand-made FDE: each instruction takes effect at its
// location, remember/restore_state bracket an epilogue.
TEST(CallFrameInfoBytesTest, RowsAlongAnFde) {
  const Bytes program = {
      0x41,      // advance_loc 1
      0x0e, 16,  // def_cfa_offset 16
      0x86, 2,   // offset r6 at CFA - 16
      0x44,      // advance_loc 4 (to 5)
      0x0a,      // remember_state
      0x0e, 8,   // def_cfa_offset 8
      0xc6,      // restore r6
      0x41,      // advance_loc 1 (to 6)
      0x0b,      // restore_state
      0x02, 3,   // advance_loc1 3 (to 9)
      0x07, 16,  // undefined r16
  };
  CfiImage image(unwind_test::StandardCie(), {program, {}});
  const unwind::TableMemory memory = image.Memory();
  struct Step {
    uint64_t offset;
    int64_t cfa;
    Rule rbp;
    Rule return_address;
  };
  const Step steps[] = {
      {0, 8, Rule::kSameValue, Rule::kOffset},
      {1, 16, Rule::kOffset, Rule::kOffset},
      {4, 16, Rule::kOffset, Rule::kOffset},
      {5, 8, Rule::kSameValue, Rule::kOffset},
      {6, 16, Rule::kOffset, Rule::kOffset},
      {9, 16, Rule::kOffset, Rule::kUndefined},
      {15, 16, Rule::kOffset, Rule::kUndefined},
  };
  uint64_t fde = 0;
  ASSERT_TRUE(unwind::FindFde(memory, image.hdr(), image.hdr_size(),
                              image.pc(0) + 3, &fde));
  EXPECT_EQ(fde, image.fde(0));
  FdeFacts facts;
  ASSERT_TRUE(unwind::ParseFde(memory, fde, &facts));
  EXPECT_EQ(facts.pc_begin, image.pc(0));
  EXPECT_EQ(facts.pc_end, image.pc(0) + 16);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.offset);
    FrameRow row;
    ASSERT_TRUE(
        unwind::ComputeRow(memory, facts, image.pc(0) + step.offset, &row));
    EXPECT_EQ(row.cfa_value, step.cfa);
    EXPECT_EQ(row.registers[unwind::kRbp].rule, step.rbp);
    if (step.rbp == Rule::kOffset) {
      EXPECT_EQ(row.registers[unwind::kRbp].value, -16);
    }
    EXPECT_EQ(row.registers[unwind::kReturnAddress].rule, step.return_address);
  }
  FrameRow row;
  EXPECT_FALSE(unwind::ComputeRow(memory, facts, image.pc(0) + 16, &row));
  // The search finds each FDE by its range, and none below the first.
  ASSERT_TRUE(unwind::FindFde(memory, image.hdr(), image.hdr_size(),
                              image.pc(1) + 15, &fde));
  EXPECT_EQ(fde, image.fde(1));
  EXPECT_FALSE(unwind::FindFde(memory, image.hdr(), image.hdr_size(),
                               image.pc(0) - 1, &fde));
}

// Tables that no toolchain writes, or cut short: each refused where the
// engine meets the fault, none read outside the buffer (the TableMemory
// ends there; ASan sees any read past the vector).
TEST(CallFrameInfoBytesTest, HostileTablesAreRefused) {
  enum Where { kFind, kParse, kCompute };
  struct Case {
    const char* name;
    Bytes cie;
    Bytes program;
    Where where;
  };
  Bytes unknown_augmentation = unwind_test::StandardCie();
  unknown_augmentation[6] = 'X';
  Bytes bad_version = unwind_test::StandardCie();
  bad_version[4] = 2;
  Bytes bad_encoding = unwind_test::StandardCie();
  bad_encoding[12] = 0x0f;  // No such format.
  Bytes endless_leb = unwind_test::StandardCie();
  for (int i = 8; i < static_cast<int>(endless_leb.size()); ++i)
    endless_leb[i] = 0xff;
  const Case cases[] = {
      {"unknown opcode", unwind_test::StandardCie(), {0x41, 0x3f}, kCompute},
      {"restore_state without remember",
       unwind_test::StandardCie(),
       {0x0b},
       kCompute},
      {"remember_state nested too deep",
       unwind_test::StandardCie(),
       {0x0a, 0x0a, 0x0a, 0x0a, 0x0a},
       kCompute},
      {"def_cfa on register 99",
       unwind_test::StandardCie(),
       {0x0c, 99, 8},
       kCompute},
      {"expression longer than the FDE",
       unwind_test::StandardCie(),
       {0x10, 6, 0x7f, 0x77},
       kCompute},
      // Seven bytes fill the FDE to its end: no padding ends the leb128.
      {"offset cut at the record's end",
       unwind_test::StandardCie(),
       {0x05, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
       kCompute},
      {"unknown augmentation", unknown_augmentation, {}, kParse},
      {"CIE version 2", bad_version, {}, kParse},
      {"FDE pointer encoding 0x0f", bad_encoding, {}, kParse},
      {"leb128 that never ends", endless_leb, {}, kParse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CfiImage image(c.cie, {c.program});
    const unwind::TableMemory memory = image.Memory();
    uint64_t fde = 0;
    FdeFacts facts;
    FrameRow row;
    const bool found = unwind::FindFde(memory, image.hdr(), image.hdr_size(),
                                       image.pc(0) + 8, &fde);
    const bool parsed = found && unwind::ParseFde(memory, fde, &facts);
    const bool computed =
        parsed && unwind::ComputeRow(memory, facts, image.pc(0) + 8, &row);
    EXPECT_EQ(found, c.where != kFind);
    EXPECT_EQ(parsed, c.where > kParse);
    EXPECT_FALSE(computed);
  }
}

// Lengths and pointers that lead out of the vouched memory.
TEST(CallFrameInfoBytesTest, RecordsBeyondTheMemoryAreRefused) {
  CfiImage image(unwind_test::StandardCie(), {{0x41, 0x0e, 16}});
  uint64_t fde = 0;
  FdeFacts facts;
  ASSERT_TRUE(unwind::FindFde(image.Memory(), image.hdr(), image.hdr_size(),
                              image.pc(0), &fde));
  const uint64_t fde_offset = fde - image.frame();
  // Memory that ends inside the FDE (its length then leads outside).
  EXPECT_FALSE(
      unwind::ParseFde(image.MemoryCutAt(fde_offset + 12), fde, &facts));
  EXPECT_TRUE(
      unwind::ParseFde(image.MemoryCutAt(fde_offset + 64), fde, &facts));
  struct Case {
    const char* name;
    uint64_t offset;  // Into the FDE.
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"CIE pointer before the memory", 4, {0xf0, 0xff, 0xff, 0x7f}},
      {"CIE pointer onto the FDE itself", 4, {0, 0, 0, 0}},
      {"64-bit length beyond the memory",
       0,
       {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"length 0xfffffff0", 0, {0xf0, 0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CfiImage broken(unwind_test::StandardCie(), {{0x41, 0x0e, 16}});
    uint64_t at = 0;
    ASSERT_TRUE(unwind::FindFde(broken.Memory(), broken.hdr(),
                                broken.hdr_size(), broken.pc(0), &at));
    uint8_t* bytes = broken.frame_bytes() + (at - broken.frame()) + c.offset;
    std::memcpy(bytes, c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(unwind::ParseFde(broken.Memory(), at, &facts));
  }
  // A table that claims more entries than the section holds.
  std::vector<uint8_t> hdr(
      reinterpret_cast<const uint8_t*>(image.hdr()),
      reinterpret_cast<const uint8_t*>(image.hdr()) + image.hdr_size());
  hdr[12] = 0xff;  // The count's low byte.
  unwind::TableMemory hdr_memory;
  hdr_memory.Add(Address(hdr.data()), Address(hdr.data()) + hdr.size());
  EXPECT_FALSE(unwind::FindFde(hdr_memory, Address(hdr.data()), hdr.size(),
                               image.pc(0), &fde));
}

// DWARF expressions: the PLT's CFA rule, and the ones that must fail.
TEST(DwarfExpressionTest, Cases) {
  alignas(8) static uint64_t stack_word = 0x1234;
  const uint64_t word = Address(&stack_word);
  Bytes deref = {0x03};
  unwind_test::Put64(&deref, word);
  deref.push_back(0x06);
  struct Case {
    const char* name;
    Bytes expression;
    uint64_t rip;
    bool ok;
    uint64_t value;
  };
  // The PLT's: %rsp + 8, plus 8 more once past the push in its entry.
  const Bytes plt = {0x77, 8,    0x80, 0,    0x3f, 0x1a,
                     0x3b, 0x2a, 0x33, 0x24, 0x22};
  const Case cases[] = {
      {"PLT entry before its push", plt, 0x4010, true, 0x8000 + 8},
      {"PLT entry after its push", plt, 0x401b, true, 0x8000 + 16},
      {"deref of a readable word", deref, 0, true, 0x1234},
      {"deref of address 8", {0x38, 0x06}, 0, false, 0},
      {"plus on an empty stack", {0x22}, 0, false, 0},
      {"skip back to itself", {0x2f, 0xfd, 0xff}, 0, false, 0},
      {"branch loop", {0x31, 0x28, 0xfd, 0xff}, 0, false, 0},
      {"skip out of the block", {0x2f, 0x10, 0x00}, 0, false, 0},
      {"unknown register", {0x7f, 0}, 0, false, 0},
      {"division by zero", {0x31, 0x30, 0x1b}, 0, false, 0},
      {"bra not taken", {0x30, 0x28, 0x05, 0x00, 0x35}, 0, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unwind::TableMemory memory;
    memory.Add(Address(c.expression.data()),
               Address(c.expression.data()) + c.expression.size());
    unwind::Registers registers = {};
    registers.Set(unwind::kRsp, 0x8000);
    registers.Set(unwind::kReturnAddress, c.rip);
    unwind::StackMemory stack;
    uint64_t value = 0;
    EXPECT_EQ(
        unwind::EvaluateExpression(memory, Address(c.expression.data()),
                                   static_cast<uint32_t>(c.expression.size()),
                                   registers, &stack, false, 0, &value),
        c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

// Stack reads: the edges of a PROT_NONE page and of an unmapped one, and
// addresses that no stack has.
TEST(StackMemoryTest, ReadsOnlyProvedPages) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* base =
      static_cast<char*>(mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  ASSERT_EQ(munmap(base + 3 * page, page), 0);
  const uint64_t at = Address(base);
  struct Case {
    const char* name;
    uint64_t address;
    bool readable;
  };
  const Case cases[] = {
      {"first word", at, true},
      {"last word before the PROT_NONE page", at + page - 8, true},
      {"first word of the PROT_NONE page", at + page, false},
      {"last word of the PROT_NONE page", at + 2 * page - 8, false},
      {"first word after it", at + 2 * page, true},
      {"last word before the hole", at + 3 * page - 8, true},
      {"first word of the hole", at + 3 * page, false},
      {"misaligned", at + 4, false},
      {"null", 0, false},
      {"kernel", 0xffff'8000'0000'0000, false},
      {"top of the address space", ~uint64_t{7}, false},
  };
  // One StackMemory for all, so that pages proved earlier do not leak
  // readability to their neighbours.
  unwind::StackMemory stack;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      uint64_t value = 1;
      EXPECT_EQ(stack.ReadWord(c.address, &value), c.readable);
      if (c.readable) {
        EXPECT_EQ(value, 0u);
      }
    }
  }
  munmap(base, 3 * page);
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
