// The DWARF expression evaluator: one table of expressions over stand-in registers and memory,
// each with its value or no result (which the form that answers 0 gives as 0), then the stack's
// life around an evaluation and DW_OP_call_frame_cfa through the call-frame information of the
// current core.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "debugdb/debug_context.h"
#include "loader_support.h"
#include "loaders/dwarf_expression.h"
#include "loaders/dwarf_frame.h"
#include "target_stand_in.h"

namespace qdx {
namespace {

using test::target_stand_in;
using bytes = std::vector<std::uint8_t>;

// An empty optional, so a row that expects no result differs from one that expects the value 0.
// value_or(0) joins the two again for the form that answers 0.
constexpr std::optional<std::uint32_t> kNoResult = std::nullopt;

// The literal operations have consecutive codes, so lit(5) is the operation that pushes 5. The
// argument has to stay within 0 to 31: lit(32) would be the code of DW_OP_reg0.
constexpr std::uint8_t lit(int n) { return static_cast<std::uint8_t>(DW_OP_lit0 + n); }

// Rows fill these fields by position, so their order is part of the table: a row that sets the
// last field has to write out those before it, as in 4, 0, 0, 0, big.
struct expression_case {
  const char* name;
  bytes expression;
  std::optional<std::uint32_t> expected;
  std::uint8_t address_size = 4;
  std::uint32_t frame_base = 0;
  // Non-zero puts initial on the stack before the first operation: 0x100 with plus_uconst 6 gives
  // 0x106. The value takes one of the 1000 places, so 1000 further pushes are one too many.
  std::uint8_t push_initial = 0;
  std::uint32_t initial = 0;
  byte_order order = byte_order::little;
};

// Gives n + tail.size() bytes. The tests use it to reach a limit exactly and then to pass it by
// one.
bytes repeated(std::uint8_t code, std::size_t n, bytes tail = {}) {
  bytes b(n, code);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// Registers n hold 0x1000 * n; the memory at 0x2000 holds byte 0xAB, word 0xBEEF, long 0xDEADBEEF.
void set_target() {
  for (std::uint32_t n = 0; n < 64; ++n) target_stand_in::registers()[n] = 0x1000 * n;
  // Replaces the 0x28000 stored by the loop, so it has to come after it. The bregx row takes 4
  // from this value, 0x7C being -4 in SLEB128.
  target_stand_in::registers()[40] = 0x40404040;
  // The three widths hold unrelated values at the same address, so the result of a read tells
  // which hook served it.
  target_stand_in::bytes()[0x2000] = 0xAB;
  target_stand_in::words()[0x2000] = 0xBEEF;
  target_stand_in::longs()[0x2000] = 0xDEADBEEF;
}

// Signed operands are SLEB128 or two's complement. 0x78 is 120 - 128 = -8, so fbreg over the frame
// base 0x2000 gives 0x1FF8. 0x79 is -7: divided by 2 it is cut toward zero to -3, written
// 0xFFFFFFFD. The product row multiplies 0x10000 by 0x10003, which is 0x100030000, and keeps
// 0x30000.
std::vector<expression_case> expression_cases() {
  // The order matters to fixed-size operands of more than one byte; LEB128 numbers read alike in
  // both. The bytes 0x80, 0x01 are 0x8001 here and would be 0x0180 in little-endian order.
  const auto big = byte_order::big;
  // Branch offsets count from the byte after the operand. The counted loop has its bra at byte 5,
  // so -7 leads from 8 back to the dup at 1; the stack grows to 3, 2, 1, 0, the branch falls
  // through on 0, and three additions give 6. Likewise -3 leads a skip at byte 1 onto itself,
  // which has to end without a result. Where a fault row starts with lit(9), a value lies below
  // the fault, so an evaluator that answered with what was left would show 9.
  return {
      // Values, frame bases and member locations.
      {"an empty expression", {}, kNoResult},
      {"an empty expression with an initial value", {}, 0x1234, 4, 0, 1, 0x1234},
      {"a member at offset 6", {DW_OP_plus_uconst, 6}, 0x106, 4, 0, 1, 0x100},
      {"fbreg -8", {DW_OP_fbreg, 0x78}, 0x1FF8, 4, 0x2000},
      {"fbreg without a frame base for a member location", {DW_OP_fbreg, 0x78}, 0, 4, 0, 1, 0x100},
      {"fbreg leaves what lies below", {lit(3), DW_OP_fbreg, 4, lit(5), DW_OP_plus}, 0x19, 4, 0x10},
      {"breg1 4", {DW_OP_breg0 + 1, 4}, 0x1004},
      {"bregx 40 -4", {DW_OP_bregx, 40, 0x7C}, 0x4040403C},
      {"reg3 stops with the register's content", {DW_OP_reg0 + 3, lit(9)}, 0x3000},
      {"regx 40 stops", {DW_OP_regx, 40, lit(9)}, 0x40404040},
      // Constants in the file's byte order.
      {"addr", {DW_OP_addr, 0x78, 0x56, 0x34, 0x12}, 0x12345678},
      {"addr of 8 bytes", {DW_OP_addr, 1, 2, 3, 4, 0, 0, 0, 0}, 0x04030201, 8},
      // What a linker dropped: past 32 bits, or all ones, is the address of nothing.
      {"addr of 8 bytes past 32 bits", {DW_OP_addr, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 8},
      {"addr of 4 bytes, all ones", {DW_OP_addr, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {"addr of 4 bytes, all ones but the last bit", {DW_OP_addr, 0xFE, 0xFF, 0xFF, 0xFF}, 0},
      {"addr of 4 bytes below those", {DW_OP_addr, 0xFD, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFD},
      {"addr of 8 bytes, 32 bits of ones", {DW_OP_addr, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, 0, 8},
      {"addr of 2 bytes, all ones", {DW_OP_addr, 0xFF, 0xFF}, 0xFFFF, 2},
      {"addr of 2 bytes, big-endian", {DW_OP_addr, 0x12, 0x34}, 0x1234, 2, 0, 0, 0, big},
      {"const1u", {DW_OP_const1u, 0xFF}, 0xFF},
      {"const1s", {DW_OP_const1s, 0xFF}, 0xFFFFFFFF},
      {"const2u, big-endian", {DW_OP_const2u, 0x80, 0x01}, 0x8001, 4, 0, 0, 0, big},
      {"const2s", {DW_OP_const2s, 0x01, 0x80}, 0xFFFF8001},
      {"const4s -2", {DW_OP_const4s, 0xFE, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFE},
      {"const4s -2, big-endian", {DW_OP_const4s, 0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFFFFFE, 4, 0, 0, 0, big},
      {"const8u keeps the low half", {DW_OP_const8u, 1, 0, 0, 0, 2, 0, 0, 0}, 1},
      {"const8s, big-endian", {DW_OP_const8s, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}, 0xFFFFFFF0, 4, 0, 0, 0, big},
      {"constu", {DW_OP_constu, 0xE5, 0x8E, 0x26}, 624485},
      {"constu 2^32 - 1", {DW_OP_constu, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFF},
      {"consts -2^31 in five bytes", {DW_OP_consts, 0x80, 0x80, 0x80, 0x80, 0x78}, 0x80000000},
      {"consts -1 padded to ten bytes", {DW_OP_consts, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFF},
      {"lit31", {DW_OP_lit31}, 31},
      // The stack.
      {"dup", {lit(7), DW_OP_dup, DW_OP_plus}, 14},
      {"drop", {lit(7), lit(8), DW_OP_drop}, 7},
      {"over", {lit(7), lit(8), DW_OP_over}, 7},
      {"pick 2", {lit(7), lit(8), lit(9), DW_OP_pick, 2}, 7},
      {"swap", {lit(7), lit(8), DW_OP_swap}, 7},
      {"rot: the second becomes the top", {lit(1), lit(2), lit(3), DW_OP_rot}, 2},
      {"rot: the third becomes the second", {lit(1), lit(2), lit(3), DW_OP_rot, DW_OP_drop}, 1},
      {"rot: the top becomes the third", {lit(1), lit(2), lit(3), DW_OP_rot, DW_OP_drop, DW_OP_drop}, 3},
      // Arithmetic and logic; signed where the operation is.
      {"minus", {lit(5), lit(2), DW_OP_minus}, 3},
      {"div", {lit(7), lit(2), DW_OP_div}, 3},
      {"div by 0", {lit(7), DW_OP_lit0, DW_OP_div}, 0},
      {"div, signed", {DW_OP_consts, 0x79, lit(2), DW_OP_div}, 0xFFFFFFFD},
      {"mod takes the sign of the dividend", {DW_OP_consts, 0x79, lit(3), DW_OP_mod}, 0xFFFFFFFF},
      {"mod by 0", {lit(7), DW_OP_lit0, DW_OP_mod}, 0},
      {"mul keeps the low 32 bits", {DW_OP_const4u, 0, 0, 1, 0, DW_OP_const4u, 0, 0, 1, 0, lit(3), DW_OP_plus, DW_OP_mul}, 0x30000},
      {"abs", {DW_OP_consts, 0x7B, DW_OP_abs}, 5},
      {"neg", {lit(5), DW_OP_neg}, 0xFFFFFFFB},
      {"not", {DW_OP_lit0, DW_OP_not}, 0xFFFFFFFF},
      {"and or xor", {lit(12), lit(10), DW_OP_and, lit(1), DW_OP_or, lit(15), DW_OP_xor}, 6},
      {"shl", {lit(1), lit(4), DW_OP_shl}, 16},
      {"shl by 31", {lit(1), DW_OP_lit31, DW_OP_shl}, 0x80000000},
      {"shr fills with zeros", {DW_OP_consts, 0x70, lit(2), DW_OP_shr}, 0x3FFFFFFC},
      {"shra fills with the sign", {DW_OP_consts, 0x70, lit(2), DW_OP_shra}, 0xFFFFFFFC},
      {"lt", {lit(1), lit(2), DW_OP_lt}, 1},
      {"lt, the other way", {lit(2), lit(1), DW_OP_lt}, 0},
      {"ge", {lit(1), lit(2), DW_OP_ge}, 0},
      {"gt, signed", {lit(1), DW_OP_consts, 0x7F, DW_OP_gt}, 1},
      {"le eq ne", {lit(2), lit(2), DW_OP_le, lit(1), DW_OP_eq, DW_OP_lit0, DW_OP_ne}, 1},
      // Branches.
      {"skip over an operation", {lit(9), DW_OP_skip, 1, 0, lit(5)}, 9},
      {"skip 0", {lit(9), DW_OP_skip, 0, 0, lit(5)}, 5},
      {"bra taken", {lit(9), lit(1), DW_OP_bra, 1, 0, lit(5)}, 9},
      {"bra not taken", {lit(9), DW_OP_lit0, DW_OP_bra, 1, 0, lit(5)}, 5},
      {"a counted loop", {lit(3), DW_OP_dup, lit(1), DW_OP_minus, DW_OP_dup, DW_OP_bra, 0xF9, 0xFF, DW_OP_plus, DW_OP_plus, DW_OP_plus}, 6},
      // Memory.
      {"deref of a 4-byte address", {DW_OP_addr, 0, 0x20, 0, 0, DW_OP_deref}, 0xDEADBEEF},
      {"deref of a 2-byte address", {DW_OP_addr, 0, 0x20, DW_OP_deref}, 0xBEEF, 2},
      {"deref of a 1-byte address", {DW_OP_const2u, 0, 0x20, DW_OP_deref}, 0xAB, 1},
      {"deref of an 8-byte address", {DW_OP_const2u, 0, 0x20, DW_OP_deref}, 0xDEADBEEF, 8},
      {"deref_size 2 replaces the address", {DW_OP_addr, 0, 0x20, 0, 0, DW_OP_deref_size, 2, lit(1), DW_OP_plus}, 0xBEF0},
      {"deref_size 1", {DW_OP_const2u, 0, 0x20, DW_OP_deref_size, 1}, 0xAB},
      {"deref_size 4", {DW_OP_const2u, 0, 0x20, DW_OP_deref_size, 4}, 0xDEADBEEF},
      {"deref_size 3 gives the address", {DW_OP_const2u, 0, 0x20, DW_OP_deref_size, 3}, 0x2000},
      {"nop", {lit(5), DW_OP_nop}, 5},
      // What the evaluator does not do: no result, not a value 0 to read memory at.
      {"piece", {lit(5), DW_OP_piece, 2, lit(6)}, kNoResult},
      {"bit_piece", {lit(5), DW_OP_bit_piece, 8, 0}, kNoResult},
      {"xderef", {lit(5), lit(6), DW_OP_xderef}, kNoResult},
      {"xderef_size", {lit(5), lit(6), DW_OP_xderef_size, 4}, kNoResult},
      {"a user operation", {lit(5), 0xE0, lit(6)}, kNoResult},
      {"GNU entry value", {DW_OP_GNU_entry_value, 1, DW_OP_reg0 + 5, DW_OP_stack_value}, kNoResult},
      {"stack_value", {lit(5), DW_OP_stack_value}, kNoResult},
      {"implicit_value", {DW_OP_implicit_value, 1, 5}, kNoResult},
      {"nothing left on the stack", {lit(5), DW_OP_drop}, kNoResult},
      // No result: the faults an evaluation ends on.
      {"div of the smallest value by -1", {lit(9), DW_OP_const4u, 0, 0, 0, 0x80, DW_OP_consts, 0x7F, DW_OP_div}, kNoResult},
      {"mod of the smallest value by -1", {lit(9), DW_OP_const4u, 0, 0, 0, 0x80, DW_OP_consts, 0x7F, DW_OP_mod}, kNoResult},
      {"shl by 32", {lit(9), lit(1), DW_OP_const1u, 32, DW_OP_shl}, kNoResult},
      {"shr by 32", {lit(9), lit(1), DW_OP_const1u, 32, DW_OP_shr}, kNoResult},
      {"shra by 2^32 - 1", {lit(9), lit(1), DW_OP_consts, 0x7F, DW_OP_shra}, kNoResult},
      {"constu of 2^32", {lit(9), DW_OP_constu, 0x80, 0x80, 0x80, 0x80, 0x10}, kNoResult},
      {"consts of 2^32", {lit(9), DW_OP_consts, 0x80, 0x80, 0x80, 0x80, 0x10}, kNoResult},
      {"consts below -2^31", {lit(9), DW_OP_consts, 0xFF, 0xFF, 0xFF, 0xFF, 0x77}, kNoResult},
      {"plus_uconst with bits past the 64th", {lit(9), DW_OP_plus_uconst, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, kNoResult},
      {"a LEB128 number of eleven bytes", {lit(9), DW_OP_constu, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, kNoResult},
      {"breg with a wide offset", {lit(9), DW_OP_breg0, 0x80, 0x80, 0x80, 0x80, 0x10}, kNoResult},
      {"regx of a wide register", {lit(9), DW_OP_regx, 0x80, 0x80, 0x80, 0x80, 0x10}, kNoResult},
      {"drop of an empty stack", {DW_OP_drop}, kNoResult},
      {"dup of an empty stack", {DW_OP_dup}, kNoResult},
      {"plus on one value", {lit(9), DW_OP_plus}, kNoResult},
      {"over on one value", {lit(9), DW_OP_over}, kNoResult},
      {"pick past the bottom", {lit(9), DW_OP_pick, 1}, kNoResult},
      {"swap on one value", {lit(9), DW_OP_swap}, kNoResult},
      {"rot on two values", {lit(9), lit(8), DW_OP_rot}, kNoResult},
      {"neg of an empty stack", {DW_OP_neg}, kNoResult},
      {"bra on an empty stack", {DW_OP_bra, 0, 0, lit(9)}, kNoResult},
      {"deref of an empty stack", {DW_OP_deref}, kNoResult},
      {"skip before the start", {lit(9), DW_OP_skip, 0xF0, 0xFF}, kNoResult},
      {"skip past the end", {lit(9), DW_OP_skip, 0x10, 0}, kNoResult},
      {"bra past the end", {lit(9), lit(1), DW_OP_bra, 0x10, 0}, kNoResult},
      {"a skip onto itself", {lit(9), DW_OP_skip, 0xFD, 0xFF}, kNoResult},
      {"a loop that pushes", {lit(1), DW_OP_skip, 0xFC, 0xFF}, kNoResult},
      {"an operand cut by the end", {lit(9), DW_OP_const4u, 1, 2}, kNoResult},
      {"a branch offset cut by the end", {lit(9), DW_OP_skip, 1}, kNoResult},
      {"addr of 3 bytes", {lit(9), DW_OP_addr, 1, 2, 3}, kNoResult, 3},
      {"deref with an address size of 3", {lit(9), DW_OP_deref}, kNoResult, 3},
      {"1000 pushes", repeated(lit(1), 1000), 1},
      {"a 1001st push", repeated(lit(1), 1001), kNoResult},
      {"the initial value counts among the pushes", repeated(lit(1), 1000), kNoResult, 4, 0, 1, 7},
  };
}

// Runs each row through both forms of the evaluator. They work on one shared stack, so values left
// behind by one row could falsify the next.
TEST(dwarf_expressions, give_their_value_or_no_result) {
  target_stand_in target;
  set_target();
  for (const expression_case& c : expression_cases()) {
    SCOPED_TRACE(c.name);
    const dwarf_evaluation_target t{&target.hooks(), c.order};
    // Compares optionals, so div by 0, which gives the value 0, cannot pass for the division of
    // the smallest value by -1, which gives nothing.
    EXPECT_EQ(dwarf_expression_result(c.expression, c.address_size, c.frame_base, c.push_initial, c.initial, t),
              c.expected);
    // A result can have values below it: swap on 7 and 8 answers 7 with the 8 still underneath.
    // Those have to go as well, and also after a fault.
    EXPECT_EQ(evaluation_stack_size(), 0U) << "emptied at the end";
    EXPECT_EQ(dwarf_evaluate_expression(c.expression, c.address_size, c.frame_base, c.push_initial, c.initial, t),
              c.expected.value_or(0))
        << "no result answered as 0";
  }
}

TEST(dwarf_expressions, byte_arrays_longer_than_the_buffer_have_no_result) {
  target_stand_in target;
  const dwarf_evaluation_target t{&target.hooks(), byte_order::little};
  // The plain form answers an empty expression with the pushed initial value; this one has no
  // result, although 7 was to be pushed.
  EXPECT_EQ(byte_array_result({}, 4, 0, 1, 7, t), kNoResult) << "an empty array";
  // The operations that do nothing and the one literal fill the buffer exactly, and the literal in
  // its last byte still counts.
  EXPECT_EQ(byte_array_result(repeated(DW_OP_nop, kEvaluationBufferSize - 1, {lit(5)}), 4, 0, 0, 0, t), 5U);
  // The literal is now one byte past the limit, so a 5 here would mean that the evaluation had
  // read beyond it.
  EXPECT_EQ(byte_array_result(repeated(DW_OP_nop, kEvaluationBufferSize, {lit(5)}), 4, 0, 0, 0, t), kNoResult);
  EXPECT_EQ(evaluate_byte_array({}, 4, 0, 1, 7, t), 0U);
  EXPECT_EQ(evaluate_byte_array(repeated(DW_OP_nop, kEvaluationBufferSize, {lit(5)}), 4, 0, 0, 0, t), 0U);
}

// The operations the evaluators carry out, with their operands whole, are all an expression may
// hold to be read at some PC; the walk reads operands, so a code among them is no operation.
TEST(dwarf_expressions, are_readable_only_when_every_operation_is_evaluated) {
  // The address size is the length of the operand of DW_OP_addr, so the walk needs it to find the
  // next operation. With 4, the code of a piece in the first address byte is data; after the two
  // bytes of a const2u the same code is an operation and makes the expression unreadable.
  const struct {
    const char* name;
    bytes expression;
    bool readable;
    std::uint8_t address_size = 4;
  } cases[] = {
      {"an address", {DW_OP_addr, 0, 0x20, 0, 0}, true},
      {"an address whose bytes hold the code of a piece", {DW_OP_addr, DW_OP_piece, 0, 0, 0}, true},
      {"a constant of two bytes, then a piece", {DW_OP_const2u, 1, 2, DW_OP_piece, 2}, false},
      {"fbreg, then deref", {DW_OP_fbreg, 0x7C, DW_OP_deref}, true},
      {"bregx with both its numbers", {DW_OP_bregx, 0x80, 0x01, 0x7C}, true},
      {"a branch and an operation", {lit(1), DW_OP_bra, 1, 0, lit(5), lit(7)}, true},
      {"call_frame_cfa", {DW_OP_call_frame_cfa, DW_OP_consts, 0x70, DW_OP_plus}, true},
      {"an empty expression", {}, false},
      {"a piece after a register", {DW_OP_reg0 + 3, DW_OP_piece, 4}, false},
      {"a piece after fbreg", {DW_OP_fbreg, 0x7C, DW_OP_piece, 4}, false},
      {"bit_piece", {DW_OP_reg0, DW_OP_bit_piece, 8, 0}, false},
      {"stack_value", {DW_OP_breg0, 8, DW_OP_stack_value}, false},
      {"implicit_value", {DW_OP_implicit_value, 1, 5}, false},
      {"GNU entry value", {DW_OP_GNU_entry_value, 1, DW_OP_reg0 + 5, DW_OP_stack_value}, false},
      {"a user operation", {0xE0}, false},
      {"xderef", {lit(1), DW_OP_xderef}, false},
      {"an operand cut by the end", {DW_OP_const4u, 1, 2}, false},
      {"a LEB128 number cut by the end", {DW_OP_fbreg, 0x80}, false},
      {"an address of 3 bytes", {DW_OP_addr, 1, 2, 3}, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty expression is unreadable here, although the evaluator can answer one with its
    // initial value: this call is given no such value.
    EXPECT_EQ(evaluates_every_operation(c.expression, c.address_size), c.readable);
  }
}

// No target is passed, so the library's own hooks are used. Register 0 reads as 0 and the offset 4
// is the whole result.
TEST(dwarf_expressions, the_library_hooks_read_registers_as_zero) {
  const bytes breg0_4 = {DW_OP_breg0, 4};
  EXPECT_EQ(dwarf_evaluate_expression(breg0_4, 4, 0, 0, 0), 4U);
}

// The exception has to reach the caller, and the shared stack has to be emptied on the way, or the
// next evaluation would start on old values.
TEST(dwarf_expressions, a_read_hook_that_throws_leaves_the_stack_empty) {
  // The hooks are filled by position, the register hook first; it is the one replaced, and the
  // others are the library's.
  const read_hooks throwing = {[](std::uint32_t) -> std::uint32_t { throw std::runtime_error("no target"); },
                               target_read_hooks().read_byte_hook, target_read_hooks().read_word_hook,
                               target_read_hooks().read_long_hook, target_read_hooks().read_pc_hook};
  // Two literals are already on the stack when DW_OP_breg0 asks for the register, so there is
  // something to clear when the hook throws.
  const bytes expression = {lit(1), lit(2), DW_OP_breg0, 0};
  EXPECT_THROW(dwarf_evaluate_expression(expression, 4, 0, 0, 0, {&throwing, byte_order::little}),
               std::runtime_error);
  EXPECT_EQ(evaluation_stack_size(), 0U);
}

// The operation has no operand that names a table or a core, so the entries have to be in the
// current core's object before the evaluation, and the PC comes through the read hook.
TEST(dwarf_expressions, call_frame_cfa_is_the_cfa_of_the_current_core_at_the_pc) {
  // The lengths are written by hand and leave out their own four bytes: 14 is 4 for the
  // identifier, 5 for the one-byte fields and 5 for the program, and 16 is four groups of 4. A
  // program of another size needs another length.
  test::section_builder frame;
  // CIE: version 1, no augmentation, factors 1 and -4, return register 8, CFA = r7 + 8.
  frame.u32(14).u32(0xFFFFFFFF).u8(1).u8(0).uleb(1).sleb(-4).u8(8).raw({0x0C, 7, 8, 0, 0});
  // FDE over [0x400, 0x420): after 4 bytes the CFA is r7 + 24.
  frame.u32(16).u32(0).u32(0x400).u32(0x20).raw({0x44, 0x0E, 24, 0});
  TElf_Dwarf_Runtime_Infomation_Class* object = make_runtime_information(current_core());
  ASSERT_NE(object, nullptr);
  test::recording_output out;
  read_debug_frame(*object, frame.bytes, byte_order::little, 4, out);
  // Stops if the reader reported anything, since a wrong CFA further down would then be the
  // section's doing and not the evaluator's.
  ASSERT_TRUE(out.status.empty());
  target_stand_in target;
  target_stand_in::registers()[7] = 0x7000;
  const dwarf_evaluation_target t{&target.hooks(), byte_order::little};
  const bytes cfa = {DW_OP_call_frame_cfa};
  // 0x70 is -16 in SLEB128, so at PC 0x404 this gives 0x7018 - 16 = 0x7008.
  const bytes below = {DW_OP_call_frame_cfa, DW_OP_consts, 0x70, DW_OP_plus};
  // The first PC of the FDE, the first after the advance, the last one covered, and the end 0x400
  // + 0x20, which is outside. Register 7 holds 0x7000, so the two rows give 0x7000 + 8 and 0x7000
  // + 24.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0x400, 0x7008}, {0x404, 0x7018}, {0x41F, 0x7018}, {0x420, 0}};
  for (auto [pc, expected] : cases) {
    target_stand_in::pc() = pc;
    EXPECT_EQ(dwarf_evaluate_expression(cfa, 4, 0, 0, 0, t), expected) << std::hex << pc;
  }
  target_stand_in::pc() = 0x404;
  EXPECT_EQ(dwarf_evaluate_expression(below, 4, 0, 0, 0, t), 0x7008U) << "a frame base below the CFA";
  // Where no entry covers the PC the frame is unknown: no result, not a place below address 0.
  target_stand_in::pc() = 0x420;
  EXPECT_EQ(dwarf_expression_result(cfa, 4, 0, 0, 0, t), std::nullopt);
  // Had the unknown frame been pushed as 0, the addition would give 0xFFFFFFF0, which looks like
  // an address.
  EXPECT_EQ(dwarf_expression_result(below, 4, 0, 0, 0, t), std::nullopt);
  // The object belongs to the core and outlives this test, so its entries are taken out before
  // other tests run.
  clear_frame_tables(*object);
}

}  // namespace
}  // namespace qdx
