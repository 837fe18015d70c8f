/*
 * Runs DWARF expressions on a stack machine of 32-bit values and gives the value left on top.
 * dwarf_expression_run decodes operands and does the pure stack work, handing any other operation
 * to a dwarf_operation_handler; the handler here reads registers, memory and the frame through the
 * target's read hooks. The stack is one shared object, not part of a run, so dwarf_expression_init
 * must come before any use of it, and an evaluation must not start inside another, since it
 * empties the stack as it begins and ends. Failures travel up as an empty optional or no_result,
 * and become 0 only in the outermost functions.
 */
#include "loaders/dwarf_expression.h"

#include <algorithm>
#include <limits>

#include "core/unit_state.h"
#include "loaders/dwarf_frame.h"
#include "loaders/dwarf_ranges.h"
#include "loaders/elf_loader.h"

namespace qdx {

namespace {

// A run that goes on for this many operations more than its expression has bytes is looping.
constexpr std::size_t kLoopStepAllowance = 65536;
constexpr std::uint8_t kLebPayload = 0x7F;
constexpr std::uint8_t kLebMore = 0x80;
constexpr std::uint8_t kSlebSign = 0x40;
constexpr unsigned kLebBitsPerByte = 7;
// Width of a stack value. A shift by this many bits or more is undefined in C++, so binary()
// refuses one.
constexpr unsigned kValueBits = 32;
// The longest LEB128 form of a 64-bit number.
constexpr std::size_t kLongestLeb = 10;
constexpr std::size_t kBranchOperand = 2;

struct expression_state {
  // The top is the back.
  std::vector<std::uint32_t> stack;
};

// The evaluation stack lives here between dwarf_expression_init and dwarf_expression_fini; stack()
// reaches through it on each call.
constinit unit_state<expression_state> state;

std::vector<std::uint32_t>& stack() { return state->stack; }

std::int32_t as_signed(std::uint32_t v) { return static_cast<std::int32_t>(v); }

// A LEB128 number of at most ten bytes: its low 64 bits, how many bits its bytes carry, and
// whether the bits beyond the 64th were all copies of the sign (signed) or zero (unsigned).
struct leb_number {
  // The payload bits gathered so far, lowest group first, not yet sign-extended; sleb32 does that.
  std::uint64_t low64 = 0;
  unsigned bits = 0;
  // The final byte read, kept because it holds the sign bit and, in a ten-byte number, the bits
  // that no longer fit in low64.
  std::uint8_t last = 0;
};
// Gives nothing when the bytes run out or an eleventh would be needed. The result is raw: the
// caller must check the tenth byte and the range. For example, 0x80 0x01 gives low64 128 and bits
// 14.
std::optional<leb_number> read_leb(byte_reader& r) {
  leb_number n;
  for (std::size_t count = 1;; ++count) {
    const std::uint8_t b = r.u8();
    if (!r.ok() || count > kLongestLeb) return std::nullopt;
    // After nine bytes bits is 63, so the tenth adds just one bit at position 63 and its other
    // payload bits are shifted out. The test keeps the shift count below 64, where it would be
    // undefined.
    if (n.bits < 64) n.low64 |= static_cast<std::uint64_t>(b & kLebPayload) << n.bits;
    n.bits += kLebBitsPerByte;
    n.last = b;
    if ((b & kLebMore) == 0) return n;
  }
}

// The payload bits of the tenth byte above the 64th must repeat bit 63 (signed) or be 0.
bool tenth_byte_exact(const leb_number& n, bool is_signed) {
  // Nine bytes or fewer carry at most 63 bits, so nothing can have been lost.
  if (n.bits <= 64) return true;
  // The lowest payload bit of the tenth byte became bit 63; the six above it are checked here. A
  // last byte of 0x01 passes unsigned, 0x7F passes signed as all copies of the sign, and 0x02
  // fails both ways.
  const std::uint8_t above = static_cast<std::uint8_t>((n.last & kLebPayload) >> 1);
  const bool bit63 = (n.low64 >> 63) != 0;
  return above == (is_signed && bit63 ? kLebPayload >> 1 : 0);
}

// The operands of an operation: bytes of a fixed size, then LEB128 numbers.
struct operand_form {
  std::size_t fixed = 0;
  unsigned lebs = 0;
};

// The operands of an operation this machine or the run-time evaluator carries out; nothing for
// any other operation.
std::optional<operand_form> operands_of(std::uint8_t code, std::uint8_t address_size) {
  if ((code >= DW_OP_lit0 && code <= DW_OP_lit31) || (code >= DW_OP_reg0 && code <= DW_OP_reg31))
    return operand_form{};
  if (code >= DW_OP_breg0 && code <= DW_OP_breg31) return operand_form{0, 1};
  switch (code) {
    case DW_OP_addr:
      // The same sizes that address() can read; with any other, the length of the operand is
      // unknown and the walk cannot go on.
      if (address_size == 1 || address_size == 2 || address_size == 4 || address_size == 8)
        return operand_form{address_size, 0};
      return std::nullopt;
    case DW_OP_const1u:
    case DW_OP_const1s:
    case DW_OP_pick:
    case DW_OP_deref_size:
      return operand_form{1, 0};
    case DW_OP_const2u:
    case DW_OP_const2s:
      return operand_form{2, 0};
    case DW_OP_skip:
    case DW_OP_bra:
      return operand_form{kBranchOperand, 0};
    case DW_OP_const4u:
    case DW_OP_const4s:
      return operand_form{4, 0};
    case DW_OP_const8u:
    case DW_OP_const8s:
      return operand_form{8, 0};
    case DW_OP_constu:
    case DW_OP_consts:
    case DW_OP_plus_uconst:
    case DW_OP_regx:
    case DW_OP_fbreg:
      return operand_form{0, 1};
    case DW_OP_bregx:
      return operand_form{0, 2};
    case DW_OP_deref:
    case DW_OP_dup:
    case DW_OP_drop:
    case DW_OP_over:
    case DW_OP_swap:
    case DW_OP_rot:
    case DW_OP_abs:
    case DW_OP_and:
    case DW_OP_div:
    case DW_OP_minus:
    case DW_OP_mod:
    case DW_OP_mul:
    case DW_OP_neg:
    case DW_OP_not:
    case DW_OP_or:
    case DW_OP_plus:
    case DW_OP_shl:
    case DW_OP_shr:
    case DW_OP_shra:
    case DW_OP_xor:
    case DW_OP_eq:
    case DW_OP_ge:
    case DW_OP_gt:
    case DW_OP_le:
    case DW_OP_lt:
    case DW_OP_ne:
    case DW_OP_nop:
    case DW_OP_call_frame_cfa:
      return operand_form{};
    default:
      return std::nullopt;
  }
}

// Meant for sizes 1 and 2 alone, which both callers make sure of: any size but 1 reads a word.
std::uint16_t read_byte_or_word(const read_hooks& h, std::uint8_t size, std::uint32_t address) {
  return size == 1 ? h.read_byte_hook(address) : h.read_word_hook(address);
}

// The run-time meaning of the operations that reach the target or the frame.
class runtime_operations final : public dwarf_operation_handler {
 public:
  // Keeps a reference to the hooks, so target.hooks must not be null and the hooks must outlive
  // this object.
  runtime_operations(const dwarf_evaluation_target& target, std::uint32_t frame_base, bool push_initial)
      : hooks_(*target.hooks), frame_base_(frame_base), push_initial_(push_initial) {}

  dwarf_step operation(std::uint8_t code, dwarf_expression_run& run) override {
    // A register operation names the place itself, so the register's value is the answer and the
    // run stops there, leaving any later bytes unread.
    if (code >= DW_OP_reg0 && code <= DW_OP_reg31)
      return pushed(run, hooks_.read_register_hook(static_cast<std::uint32_t>(code - DW_OP_reg0)), dwarf_step::stop);
    if (code >= DW_OP_breg0 && code <= DW_OP_breg31) {
      std::optional<std::uint32_t> offset = run.sleb32();
      if (!offset) return dwarf_step::no_result;
      // The offset is a signed number held as unsigned, and the sum wraps: a register of 0x1000
      // with offset -8 (0xFFFFFFF8) gives 0xFF8.
      return pushed(run, hooks_.read_register_hook(static_cast<std::uint32_t>(code - DW_OP_breg0)) + *offset);
    }
    switch (code) {
      // Replaces the address on top by what memory holds there. The width follows the address size
      // of the run, and a value has 32 bits at most, so 4 and 8 both read a long.
      case DW_OP_deref: {
        std::optional<std::uint32_t> address = run.pop();
        if (!address) return dwarf_step::no_result;
        switch (run.address_size()) {
          case 1:
          case 2:
            return pushed(run, read_byte_or_word(hooks_, run.address_size(), *address));
          case 4:
          case 8:
            return pushed(run, hooks_.read_long_hook(*address));
          default:
            return dwarf_step::no_result;
        }
      }
      case DW_OP_regx: {
        std::optional<std::uint32_t> reg = run.uleb32();
        if (!reg) return dwarf_step::no_result;
        return pushed(run, hooks_.read_register_hook(*reg), dwarf_step::stop);
      }
      case DW_OP_fbreg: {
        // A member location with no frame base to go on.
        if (push_initial_ && frame_base_ == 0) return pushed(run, 0, dwarf_step::stop);
        std::optional<std::uint32_t> offset = run.sleb32();
        if (!offset) return dwarf_step::no_result;
        return pushed(run, frame_base_ + *offset);
      }
      case DW_OP_bregx: {
        std::optional<std::uint32_t> reg = run.uleb32();
        // Both operands are read before either is tested; the register number comes first in the
        // bytes, so these two lines must keep their order.
        std::optional<std::uint32_t> offset = run.sleb32();
        if (!reg || !offset) return dwarf_step::no_result;
        return pushed(run, hooks_.read_register_hook(*reg) + *offset);
      }
      case DW_OP_deref_size: {
        std::optional<std::uint8_t> size = run.u8();
        // The address is popped only once the size byte was there to read; a missing byte and an
        // empty stack then fail through the same test.
        std::optional<std::uint32_t> address = size ? run.pop() : std::nullopt;
        if (!address) return dwarf_step::no_result;
        switch (*size) {
          case 1:
          case 2:
            return pushed(run, read_byte_or_word(hooks_, *size, *address));
          case 4:
            return pushed(run, hooks_.read_long_hook(*address));
          default:
            return pushed(run, *address);
        }
      }
      case DW_OP_call_frame_cfa: {
        // No call-frame information for the PC gives 0: the frame is not known, and nothing in
        // it has a place.
        const std::uint64_t cfa = current_cfa_at_pc(hooks_.read_pc_hook(), hooks_);
        if (cfa == 0) return dwarf_step::no_result;
        return pushed(run, static_cast<std::uint32_t>(cfa));
      }
      default:  // DW_OP_xderef, DW_OP_piece, DW_OP_stack_value, user and unsupported operations
        return dwarf_step::no_result;
    }
  }

 private:
  // Turns a refused push into no_result, so that a full pool ends the run whatever step the
  // operation asked for.
  static dwarf_step pushed(dwarf_expression_run& run, std::uint32_t value, dwarf_step then = dwarf_step::next) {
    return run.push(value) ? then : dwarf_step::no_result;
  }

  const read_hooks& hooks_;
  std::uint32_t frame_base_;
  bool push_initial_;
};

}  // namespace

std::size_t evaluation_stack_size() { return stack().size(); }
void empty_evaluation_stack() { stack().clear(); }
std::vector<std::uint32_t> evaluation_stack_values() {
  // Top first, the reverse of how the vector stores it: after pushes of 1, 2 and 3 this gives 3,
  // 2, 1.
  return std::vector<std::uint32_t>(stack().rbegin(), stack().rend());
}

dwarf_expression_run::dwarf_expression_run(std::span<const std::uint8_t> expression, std::uint8_t address_size,
                                           byte_order order)
    : expression_(expression), address_size_(address_size), reader_(expression, order) {}

// The limit is on all pushes of a run, not on the depth: pop() gives nothing back. A loop that
// pushes and pops in balance therefore still ends here, and the stack cannot outgrow the room
// dwarf_expression_init reserved.
bool dwarf_expression_run::push(std::uint32_t value) {
  if (pushes_ >= kEvaluationPoolSize) return false;
  ++pushes_;
  stack().push_back(value);
  return true;
}

std::optional<std::uint32_t> dwarf_expression_run::pop() {
  if (stack().empty()) return std::nullopt;
  std::uint32_t v = stack().back();
  stack().pop_back();
  return v;
}

std::optional<std::uint32_t> dwarf_expression_run::top() const {
  if (stack().empty()) return std::nullopt;
  return stack().back();
}

// Nothing for a number that is cut short, too long or above 2^32 - 1; it is never silently
// truncated.
std::optional<std::uint32_t> dwarf_expression_run::uleb32() {
  std::optional<leb_number> n = read_leb(reader_);
  if (!n || !tenth_byte_exact(*n, false) || n->low64 > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  return static_cast<std::uint32_t>(n->low64);
}

// Taken as 32 bits when it lies in [-2^31, 2^32 - 1], whether the producer meant it signed or not.
std::optional<std::uint32_t> dwarf_expression_run::sleb32() {
  std::optional<leb_number> n = read_leb(reader_);
  if (!n || !tenth_byte_exact(*n, true)) return std::nullopt;
  std::uint64_t v = n->low64;
  // Fills the bits above those read with the sign. The single byte 0x7E has bits 7 and its sign
  // bit set, so v becomes 0xFFFFFFFFFFFFFFFE, which is -2. With ten bytes bit 63 was read itself,
  // and a shift by 70 would be undefined.
  if (n->bits < 64 && (n->last & kSlebSign) != 0) v |= ~std::uint64_t{0} << n->bits;
  const auto s = static_cast<std::int64_t>(v);
  if (s < std::numeric_limits<std::int32_t>::min() || s > std::int64_t{std::numeric_limits<std::uint32_t>::max()})
    return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint8_t> dwarf_expression_run::u8() {
  std::uint8_t b = reader_.u8();
  if (!reader_.ok()) return std::nullopt;
  return b;
}

// Reads size bytes in the byte order of the run. A signed value of one or two bytes is widened
// with its sign, so 0xFF becomes 0xFFFFFFFF; four bytes fill the value already, and of eight the
// low 32 bits are kept.
std::optional<std::uint32_t> dwarf_expression_run::fixed(std::size_t size, bool is_signed) {
  const std::uint64_t v = reader_.uint(size);
  if (!reader_.ok()) return std::nullopt;
  if (is_signed && size == 1) return static_cast<std::uint32_t>(static_cast<std::int8_t>(v));
  if (is_signed && size == 2) return static_cast<std::uint32_t>(static_cast<std::int16_t>(v));
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> dwarf_expression_run::address() {
  switch (address_size_) {
    case 1:
    case 2:
    case 4:
    case 8: {
      const std::uint64_t v = reader_.uint(address_size_);
      if (!reader_.ok()) return std::nullopt;
      return kept_address(v, address_size_);
    }
    default:
      return std::nullopt;
  }
}

// The operand is read even when the branch is not taken, since that is what moves the reader on to
// the next operation.
dwarf_step dwarf_expression_run::branch(bool taken) {
  std::optional<std::uint32_t> offset = fixed(kBranchOperand, true);
  if (!offset) return dwarf_step::no_result;
  if (!taken) return dwarf_step::next;
  // The offset counts from the byte after the operand. A DW_OP_skip at 0 with operand -3 ends at 3
  // and so goes back to 0, itself.
  const std::int64_t to = static_cast<std::int64_t>(reader_.offset()) + as_signed(*offset);
  // The end of the expression is a place to go; anything beyond it or before it is not.
  if (to < 0 || to > static_cast<std::int64_t>(expression_.size())) return dwarf_step::no_result;
  reader_.seek(static_cast<std::size_t>(to));
  return dwarf_step::next;
}

// The top is the right operand: with 7 pushed before 2, DW_OP_minus gives 5. Both are gone from
// the stack even when the operation then fails.
dwarf_step dwarf_expression_run::binary(std::uint8_t code) {
  std::optional<std::uint32_t> b = pop();
  std::optional<std::uint32_t> a = pop();
  if (!a || !b) return dwarf_step::no_result;
  const std::int32_t sa = as_signed(*a);
  const std::int32_t sb = as_signed(*b);
  // -2^31 / -1 is 2^31, which a signed 32-bit value cannot hold; the division and the remainder
  // are both undefined in C++ and can trap, so this pair is refused before either.
  const bool smallest_by_minus_one = sa == std::numeric_limits<std::int32_t>::min() && sb == -1;
  std::uint32_t r = 0;
  switch (code) {
    case DW_OP_and: r = *a & *b; break;
    case DW_OP_or: r = *a | *b; break;
    case DW_OP_xor: r = *a ^ *b; break;
    case DW_OP_plus: r = *a + *b; break;
    case DW_OP_minus: r = *a - *b; break;
    case DW_OP_mul: r = *a * *b; break;
    case DW_OP_div:
      if (smallest_by_minus_one) return dwarf_step::no_result;
      // Dividing by zero gives 0 and lets the run go on, as does the remainder below.
      r = sb == 0 ? 0 : static_cast<std::uint32_t>(sa / sb);
      break;
    case DW_OP_mod:
      if (smallest_by_minus_one) return dwarf_step::no_result;
      r = sb == 0 ? 0 : static_cast<std::uint32_t>(sa % sb);
      break;
    case DW_OP_shl:
    case DW_OP_shr:
    case DW_OP_shra:
      if (*b >= kValueBits) return dwarf_step::no_result;
      // DW_OP_shr brings in zeros and DW_OP_shra the sign: 0x80000000 shifted by 4 gives
      // 0x08000000 with the first and 0xF8000000 with the second.
      r = code == DW_OP_shl   ? *a << *b
          : code == DW_OP_shr ? *a >> *b
                              : static_cast<std::uint32_t>(sa >> *b);
      break;
    // Comparisons push 1 or 0 and take both values as signed, so 0xFFFFFFFF counts as -1 and is
    // less than 1.
    case DW_OP_eq: r = sa == sb; break;
    case DW_OP_ge: r = sa >= sb; break;
    case DW_OP_gt: r = sa > sb; break;
    case DW_OP_le: r = sa <= sb; break;
    case DW_OP_lt: r = sa < sb; break;
    case DW_OP_ne: r = sa != sb; break;
    default: return dwarf_step::no_result;
  }
  return push(r) ? dwarf_step::next : dwarf_step::no_result;
}

// Carries out what needs only the expression's bytes and the stack. The rest goes to others, which
// may read operands and use the stack through this run, so a different handler can give those
// operations another meaning.
dwarf_step dwarf_expression_run::stack_operation(std::uint8_t code, dwarf_operation_handler& others) {
  // Joins the two ways a push can fail, no value to push and no room left, into no_result.
  auto pushed = [this](std::optional<std::uint32_t> v) {
    return v && push(*v) ? dwarf_step::next : dwarf_step::no_result;
  };
  // Value n from the top, when the stack is that deep.
  auto value = [](std::size_t n) -> std::optional<std::uint32_t> {
    if (n >= stack().size()) return std::nullopt;
    return stack()[stack().size() - 1 - n];
  };
  if (code >= DW_OP_lit0 && code <= DW_OP_lit31) return pushed(static_cast<std::uint32_t>(code - DW_OP_lit0));
  switch (code) {
    case DW_OP_addr: return pushed(address());
    case DW_OP_const1u: return pushed(fixed(1, false));
    case DW_OP_const1s: return pushed(fixed(1, true));
    case DW_OP_const2u: return pushed(fixed(2, false));
    case DW_OP_const2s: return pushed(fixed(2, true));
    case DW_OP_const4u:
    case DW_OP_const4s: return pushed(fixed(4, false));
    case DW_OP_const8u:
    case DW_OP_const8s: return pushed(fixed(8, false));
    case DW_OP_constu: return pushed(uleb32());
    case DW_OP_consts: return pushed(sleb32());
    case DW_OP_dup: return pushed(value(0));
    case DW_OP_over: return pushed(value(1));
    case DW_OP_pick: {
      std::optional<std::uint8_t> index = u8();
      return pushed(index ? value(*index) : std::nullopt);
    }
    case DW_OP_drop: return pop() ? dwarf_step::next : dwarf_step::no_result;
    // Swap and rot reorder values in place, so they cost nothing of the push limit, unlike dup,
    // over and pick.
    case DW_OP_swap:
      if (stack().size() < 2) return dwarf_step::no_result;
      std::swap(stack()[stack().size() - 1], stack()[stack().size() - 2]);
      return dwarf_step::next;
    case DW_OP_rot: {
      if (stack().size() < 3) return dwarf_step::no_result;
      auto top3 = stack().end() - 3;
      // [v2 v1 v0] becomes [v0 v2 v1]: the old top goes third.
      std::rotate(top3, top3 + 2, stack().end());
      return dwarf_step::next;
    }
    case DW_OP_abs:
    case DW_OP_neg:
    case DW_OP_not:
    case DW_OP_plus_uconst: {
      if (stack().empty()) return dwarf_step::no_result;
      // The reference stays good while uleb32 reads the addend, because that moves only the reader
      // and does not touch the stack.
      std::uint32_t& t = stack().back();
      if (code == DW_OP_abs) {
        // Subtracting from 0 as unsigned avoids signed overflow: 0x80000000 has no positive
        // counterpart and stays as it is.
        if (as_signed(t) < 0) t = 0U - t;
      } else if (code == DW_OP_neg) {
        t = 0U - t;
      } else if (code == DW_OP_not) {
        t = ~t;
      } else {
        std::optional<std::uint32_t> addend = uleb32();
        if (!addend) return dwarf_step::no_result;
        t += *addend;
      }
      return dwarf_step::next;
    }
    case DW_OP_and:
    case DW_OP_div:
    case DW_OP_minus:
    case DW_OP_mod:
    case DW_OP_mul:
    case DW_OP_or:
    case DW_OP_plus:
    case DW_OP_shl:
    case DW_OP_shr:
    case DW_OP_shra:
    case DW_OP_xor:
    case DW_OP_eq:
    case DW_OP_ge:
    case DW_OP_gt:
    case DW_OP_le:
    case DW_OP_lt:
    case DW_OP_ne:
      return binary(code);
    case DW_OP_skip:
      return branch(true);
    case DW_OP_bra: {
      // The condition is popped whether or not the branch is taken, and before the operand is
      // read.
      std::optional<std::uint32_t> condition = pop();
      if (!condition) return dwarf_step::no_result;
      return branch(*condition != 0);
    }
    case DW_OP_nop:
      return dwarf_step::next;
    default:
      return others.operation(code, *this);
  }
}

// Gives next at the end of the bytes and stop when the handler ended the run early; both leave the
// answer on top. An empty expression gives next without touching the stack.
dwarf_step dwarf_expression_run::run(dwarf_operation_handler& others) {
  // Catches loops that push nothing, which the push limit would miss. A three-byte DW_OP_skip back
  // to itself runs 3 + 65536 = 65539 steps and then gives no_result.
  const std::size_t step_limit = expression_.size() + kLoopStepAllowance;
  for (std::size_t steps = 0; reader_.offset() < expression_.size(); ++steps) {
    if (steps >= step_limit) return dwarf_step::no_result;
    const std::uint8_t code = reader_.u8();
    dwarf_step step = stack_operation(code, others);
    if (step != dwarf_step::next) return step;
  }
  return dwarf_step::next;
}

dwarf_evaluation_target loaded_program_target() { return {&target_read_hooks(), elf_byte_order()}; }

// Nothing when an operation fails or the run leaves the stack empty. Registers, memory and the PC
// are read through target as they stand at the time of the call.
std::optional<std::uint32_t> dwarf_expression_result(
    std::span<const std::uint8_t> expression, std::uint8_t address_size, std::uint32_t frame_base,
    std::uint8_t push_initial, std::uint32_t initial_value, const dwarf_evaluation_target& target) {
  // Emptied on every way out, a read hook's exception included; what a classification left is
  // released first.
  struct stack_emptied {
    stack_emptied() { empty_evaluation_stack(); }
    ~stack_emptied() { empty_evaluation_stack(); }
  } emptied;
  dwarf_expression_run run(expression, address_size, target.order);
  // Only the value 1 asks for the initial value. It is pushed after the stack was emptied and
  // counts against the push limit; with an empty expression it is itself the result.
  if (push_initial == 1 && !run.push(initial_value)) return std::nullopt;
  runtime_operations operations(target, frame_base, push_initial == 1);
  if (run.run(operations) == dwarf_step::no_result) return std::nullopt;
  // The value is copied out before emptied clears the stack on return.
  return run.top();
}

// The form with limits on length: an empty expression gives nothing here even with an initial
// value, where dwarf_expression_result would give that value back.
std::optional<std::uint32_t> byte_array_result(std::span<const std::uint8_t> expression,
                                               std::uint8_t address_size, std::uint32_t frame_base,
                                               std::uint8_t push_initial,
                                               std::uint32_t initial_value,
                                               const dwarf_evaluation_target& target) {
  if (expression.empty() || expression.size() > kEvaluationBufferSize) return std::nullopt;
  return dwarf_expression_result(expression, address_size, frame_base, push_initial, initial_value,
                                 target);
}

// A result of 0 and a failed evaluation look the same here; a caller that must tell them apart
// needs dwarf_expression_result.
std::uint32_t dwarf_evaluate_expression(std::span<const std::uint8_t> expression,
                                        std::uint8_t address_size, std::uint32_t frame_base,
                                        std::uint8_t push_initial, std::uint32_t initial_value,
                                        const dwarf_evaluation_target& target) {
  return dwarf_expression_result(expression, address_size, frame_base, push_initial, initial_value,
                                 target)
      .value_or(0);
}

std::uint32_t evaluate_byte_array(std::span<const std::uint8_t> expression, std::uint8_t address_size,
                                  std::uint32_t frame_base, std::uint8_t push_initial, std::uint32_t initial_value,
                                  const dwarf_evaluation_target& target) {
  return byte_array_result(expression, address_size, frame_base, push_initial, initial_value,
                           target)
      .value_or(0);
}

// Walks the bytes in order without running them, so it touches neither the stack nor the target
// and also checks operations a branch would jump over. True means that each operation is known and
// its operands are complete; a run can still fail, for instance on an empty stack.
bool evaluates_every_operation(std::span<const std::uint8_t> expression,
                               std::uint8_t address_size) {
  if (expression.empty()) return false;
  // The byte order makes no difference: operation codes and LEB128 numbers are read a byte at a
  // time and fixed operands are skipped.
  byte_reader r(expression, byte_order::little);
  while (r.offset() < expression.size()) {
    const std::optional<operand_form> operands = operands_of(r.u8(), address_size);
    if (!operands) return false;
    r.skip(operands->fixed);
    for (unsigned i = 0; i < operands->lebs; ++i)
      if (!read_leb(r)) return false;
    if (!r.ok()) return false;
  }
  return true;
}

void dwarf_expression_init() {
  expression_state& s = state.create();
  // Room for a leftover of the classification and a whole pool, so an evaluation allocates nothing.
  s.stack.reserve(kEvaluationPoolSize + 2);
}

// Gives up the stack with its reserved room; no evaluation or stack query may follow until
// dwarf_expression_init has run again.
void dwarf_expression_fini() { state.release(); }

}  // namespace qdx
