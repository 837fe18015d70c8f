// The DWARF expression stack machine: the run-time evaluator of the location expressions the
// classification stored (a variable's address with its function's frame base, a frame base, a
// structure member's address from the structure's), and the stack operations the load-time
// classification performs the same way. Values are 32 bits; registers, memory and the PC are read
// through the read hooks, DW_OP_call_frame_cfa through the call-frame information.
//
// An operation that cannot be carried out soundly (a pop or pick below the stack's bottom, a
// branch outside the expression, an operand cut by the expression's end, a LEB128 number wider
// than 32 bits, division or remainder of the smallest value by -1, a shift by 32 or more, a 1001st
// push, an address size other than 1, 2, 4 or 8, a loop still running 65536 operations after a
// loop-free expression of its length would have ended) ends the evaluation with no result, as does
// an operation the evaluator does not carry out (DW_OP_piece, DW_OP_stack_value, a vendor's):
// dwarf_expression_result says so, dwarf_evaluate_expression answers 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/byte_cursor.h"
#include "debugdb/debug_records.h"
#include "debugdb/read_hooks.h"

namespace qdx {

// Pushes one run may make (the pool of the evaluator), and the longest expression
// evaluate_byte_array takes.
inline constexpr std::size_t kEvaluationPoolSize = 1000;
inline constexpr std::size_t kEvaluationBufferSize = 4096;

inline constexpr std::uint8_t DW_OP_addr = 0x03;
inline constexpr std::uint8_t DW_OP_deref = 0x06;
inline constexpr std::uint8_t DW_OP_const1u = 0x08;
inline constexpr std::uint8_t DW_OP_const1s = 0x09;
inline constexpr std::uint8_t DW_OP_const2u = 0x0A;
inline constexpr std::uint8_t DW_OP_const2s = 0x0B;
inline constexpr std::uint8_t DW_OP_const4u = 0x0C;
inline constexpr std::uint8_t DW_OP_const4s = 0x0D;
inline constexpr std::uint8_t DW_OP_const8u = 0x0E;
inline constexpr std::uint8_t DW_OP_const8s = 0x0F;
inline constexpr std::uint8_t DW_OP_constu = 0x10;
inline constexpr std::uint8_t DW_OP_consts = 0x11;
inline constexpr std::uint8_t DW_OP_dup = 0x12;
inline constexpr std::uint8_t DW_OP_drop = 0x13;
inline constexpr std::uint8_t DW_OP_over = 0x14;
inline constexpr std::uint8_t DW_OP_pick = 0x15;
inline constexpr std::uint8_t DW_OP_swap = 0x16;
inline constexpr std::uint8_t DW_OP_rot = 0x17;
inline constexpr std::uint8_t DW_OP_xderef = 0x18;
inline constexpr std::uint8_t DW_OP_abs = 0x19;
inline constexpr std::uint8_t DW_OP_and = 0x1A;
inline constexpr std::uint8_t DW_OP_div = 0x1B;
inline constexpr std::uint8_t DW_OP_minus = 0x1C;
inline constexpr std::uint8_t DW_OP_mod = 0x1D;
inline constexpr std::uint8_t DW_OP_mul = 0x1E;
inline constexpr std::uint8_t DW_OP_neg = 0x1F;
inline constexpr std::uint8_t DW_OP_not = 0x20;
inline constexpr std::uint8_t DW_OP_or = 0x21;
inline constexpr std::uint8_t DW_OP_plus = 0x22;
inline constexpr std::uint8_t DW_OP_plus_uconst = 0x23;
inline constexpr std::uint8_t DW_OP_shl = 0x24;
inline constexpr std::uint8_t DW_OP_shr = 0x25;
inline constexpr std::uint8_t DW_OP_shra = 0x26;
inline constexpr std::uint8_t DW_OP_xor = 0x27;
inline constexpr std::uint8_t DW_OP_bra = 0x28;
inline constexpr std::uint8_t DW_OP_eq = 0x29;
inline constexpr std::uint8_t DW_OP_ge = 0x2A;
inline constexpr std::uint8_t DW_OP_gt = 0x2B;
inline constexpr std::uint8_t DW_OP_le = 0x2C;
inline constexpr std::uint8_t DW_OP_lt = 0x2D;
inline constexpr std::uint8_t DW_OP_ne = 0x2E;
inline constexpr std::uint8_t DW_OP_skip = 0x2F;
inline constexpr std::uint8_t DW_OP_lit0 = 0x30;
inline constexpr std::uint8_t DW_OP_lit31 = 0x4F;
inline constexpr std::uint8_t DW_OP_reg0 = 0x50;
inline constexpr std::uint8_t DW_OP_reg31 = 0x6F;
inline constexpr std::uint8_t DW_OP_breg0 = 0x70;
inline constexpr std::uint8_t DW_OP_breg31 = 0x8F;
inline constexpr std::uint8_t DW_OP_regx = 0x90;
inline constexpr std::uint8_t DW_OP_fbreg = 0x91;
inline constexpr std::uint8_t DW_OP_bregx = 0x92;
inline constexpr std::uint8_t DW_OP_piece = 0x93;
inline constexpr std::uint8_t DW_OP_deref_size = 0x94;
inline constexpr std::uint8_t DW_OP_xderef_size = 0x95;
inline constexpr std::uint8_t DW_OP_nop = 0x96;
inline constexpr std::uint8_t DW_OP_call_frame_cfa = 0x9C;
inline constexpr std::uint8_t DW_OP_bit_piece = 0x9D;
inline constexpr std::uint8_t DW_OP_implicit_value = 0x9E;
inline constexpr std::uint8_t DW_OP_stack_value = 0x9F;
inline constexpr std::uint8_t DW_OP_lo_user = 0xE0;
inline constexpr std::uint8_t DW_OP_GNU_entry_value = 0xF3;

// The one stack of DWARF values that the load-time classification and the run-time evaluator
// share (evaluation_stack). A classification leaves on it what it pushed; an evaluation empties
// it first and last.
std::size_t evaluation_stack_size();
void empty_evaluation_stack();
// Its values, the top first.
std::vector<std::uint32_t> evaluation_stack_values();

// What a run does after an operation.
enum class dwarf_step { next, stop, no_result };

class dwarf_expression_run;

// Carries out the operations that are not the stack machine's own (register, memory, frame-base
// and frame operations, and every code it does not know), with the run's reader at the
// operation's operands.
class dwarf_operation_handler {
 public:
  virtual dwarf_step operation(std::uint8_t code, dwarf_expression_run& run) = 0;

 protected:
  ~dwarf_operation_handler() = default;
};

// One run of an expression over the shared stack. The machine itself carries out the constants,
// the stack, arithmetic, logic and comparison operations, the branches and DW_OP_nop; every other
// code goes to the handler.
class dwarf_expression_run {
 public:
  dwarf_expression_run(std::span<const std::uint8_t> expression, std::uint8_t address_size, byte_order order);

  // Runs from the first operation until the end (next), an operation that stops (stop), or one
  // without a result (no_result).
  dwarf_step run(dwarf_operation_handler& others);

  // For handlers and the start of a run. push is false once the pool is spent.
  [[nodiscard]] bool push(std::uint32_t value);
  std::optional<std::uint32_t> pop();
  std::optional<std::uint32_t> top() const;
  // Operands at the position; empty when cut by the expression's end or wider than 32 bits.
  std::optional<std::uint32_t> uleb32();
  std::optional<std::uint32_t> sleb32();
  std::optional<std::uint8_t> u8();
  // An address of the run's address size (the low 32 bits of an 8-byte one).
  std::optional<std::uint32_t> address();
  std::uint8_t address_size() const { return address_size_; }

 private:
  dwarf_step stack_operation(std::uint8_t code, dwarf_operation_handler& others);
  dwarf_step binary(std::uint8_t code);
  dwarf_step branch(bool taken);
  std::optional<std::uint32_t> fixed(std::size_t size, bool is_signed);

  std::span<const std::uint8_t> expression_;
  std::uint8_t address_size_;
  byte_reader reader_;
  std::size_t pushes_ = 0;
};

// What an evaluation reads: the read hooks, and the byte order of the file its expressions come
// from (fixed-size operands and branch offsets stand in it).
struct dwarf_evaluation_target {
  const read_hooks* hooks;
  byte_order order;
};
// The library's read hooks and the byte order of the ELF file loaded last.
dwarf_evaluation_target loaded_program_target();

// The value of an expression: the top of the stack at its end; nothing when the stack is empty
// then or the evaluation has no result. With push_initial 1 the initial value is pushed first (a
// member location after its structure's address). frame_base serves DW_OP_fbreg; with
// push_initial 1 a frame base of 0 makes DW_OP_fbreg answer 0.
std::optional<std::uint32_t> dwarf_expression_result(
    std::span<const std::uint8_t> expression, std::uint8_t address_size, std::uint32_t frame_base,
    std::uint8_t push_initial, std::uint32_t initial_value,
    const dwarf_evaluation_target& target = loaded_program_target());
// The same for a stored byte array: nothing when it is empty or longer than kEvaluationBufferSize.
std::optional<std::uint32_t> byte_array_result(
    std::span<const std::uint8_t> expression, std::uint8_t address_size, std::uint32_t frame_base,
    std::uint8_t push_initial, std::uint32_t initial_value,
    const dwarf_evaluation_target& target = loaded_program_target());
// Both with 0 for nothing, for the callers that take 0 as their answer then (member locations).
std::uint32_t dwarf_evaluate_expression(
    std::span<const std::uint8_t> expression, std::uint8_t address_size, std::uint32_t frame_base,
    std::uint8_t push_initial, std::uint32_t initial_value,
    const dwarf_evaluation_target& target = loaded_program_target());
std::uint32_t evaluate_byte_array(std::span<const std::uint8_t> expression, std::uint8_t address_size,
                                  std::uint32_t frame_base, std::uint8_t push_initial, std::uint32_t initial_value,
                                  const dwarf_evaluation_target& target = loaded_program_target());

// Whether every operation of the expression, read in order, is one that the stack machine or the
// run-time evaluator carries out, its operands whole. Not so for an empty expression, a location
// in pieces (DW_OP_piece, DW_OP_bit_piece), a value that is in no memory (DW_OP_stack_value,
// DW_OP_implicit_value) and every other operation, vendors' included: such a location cannot be
// read at any PC.
bool evaluates_every_operation(std::span<const std::uint8_t> expression, std::uint8_t address_size);

void dwarf_expression_init();
void dwarf_expression_fini();

}  // namespace qdx
