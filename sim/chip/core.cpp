#include "chip/core.h"

namespace qdx::sim {
namespace {

constexpr std::uint32_t agu_mask = mask_bits(agu_width);
constexpr std::uint32_t pc_mask = mask_bits(pc_width);
constexpr std::uint32_t data_mask = mask_bits(data_address_width);
// A long occupies an even and the following odd word; the core ignores address bit 0.
constexpr std::uint32_t long_alignment = ~std::uint32_t{1};

std::uint16_t sign_extend_byte(std::uint8_t b) {
  return static_cast<std::uint16_t>(static_cast<std::int16_t>(static_cast<std::int8_t>(b)));
}

accumulator& acc_of(core_registers& r, operand o, operand first) {
  accumulator* all[] = {&r.a, &r.b, &r.c, &r.d};
  return *all[static_cast<int>(o) - static_cast<int>(first)];
}
const accumulator& acc_of(const core_registers& r, operand o, operand first) {
  const accumulator* all[] = {&r.a, &r.b, &r.c, &r.d};
  return *all[static_cast<int>(o) - static_cast<int>(first)];
}

bool in_range(operand o, operand first, operand last) {
  return o >= first && o <= last;
}

}  // namespace

void core56800e::reset(std::uint32_t reset_vector) {
  regs.pc = reset_vector & pc_mask;
  regs.sr = sr_reset_value;
  regs.omr = 0;
  regs.m01 = m01_linear;
  regs.hws[0] = regs.hws[1] = 0;
}

std::uint32_t& core56800e::address_reg(std::uint8_t rn) {
  if (rn < 6) return regs.r[rn];
  return rn == 6 ? regs.n : regs.sp;
}

std::uint32_t core56800e::read_reg(operand o, access_size size) const {
  if (in_range(o, operand::a, operand::d)) {
    const accumulator& a = acc_of(regs, o, operand::a);
    if (size == access_size::long_word) return a.long_value();
    if (size == access_size::byte) return a.msp;
    return a.limited_word();
  }
  if (in_range(o, operand::a10, operand::d10)) return acc_of(regs, o, operand::a10).long_value();
  if (in_range(o, operand::a2, operand::d2)) {
    // Read as a word, the extension shows its sign in the upper bits.
    std::uint8_t e = acc_of(regs, o, operand::a2).ext;
    return (e & 0x8) ? (0xFFF0u | e) : e;
  }
  if (in_range(o, operand::a1, operand::d1)) return acc_of(regs, o, operand::a1).msp;
  if (in_range(o, operand::a0, operand::d0)) return acc_of(regs, o, operand::a0).lsp;
  if (in_range(o, operand::r0, operand::sp)) {
    int rn = static_cast<int>(o) - static_cast<int>(operand::r0);
    if (rn < 6) return regs.r[rn];
    return rn == 6 ? regs.n : regs.sp;
  }
  switch (o) {
    case operand::x0:
      return regs.x0;
    case operand::y0:
      return regs.y0;
    case operand::y1:
      return regs.y1;
    case operand::y:
      return (std::uint32_t{regs.y1} << 16) | regs.y0;
    case operand::n3:
      return regs.n3;
    case operand::m01:
      return regs.m01;
    case operand::omr:
      return regs.omr;
    case operand::sr:
      return regs.sr;
    case operand::lc:
      return regs.lc;
    case operand::hws:
      return regs.hws[0];
    case operand::pc:
      return regs.pc;
    default:
      return 0;
  }
}

void core56800e::write_reg(operand o, access_size size, std::uint32_t v) {
  auto w = static_cast<std::uint16_t>(v);
  if (in_range(o, operand::a, operand::d)) {
    accumulator& a = acc_of(regs, o, operand::a);
    if (size == access_size::long_word)
      a.load_long(v);
    else
      a.load_word(w);
    return;
  }
  if (in_range(o, operand::a10, operand::d10)) {
    acc_of(regs, o, operand::a10).load_long(v);
    return;
  }
  if (in_range(o, operand::a2, operand::d2)) {
    acc_of(regs, o, operand::a2).ext = static_cast<std::uint8_t>(v & 0xF);
    return;
  }
  if (in_range(o, operand::a1, operand::d1)) {
    acc_of(regs, o, operand::a1).msp = w;
    return;
  }
  if (in_range(o, operand::a0, operand::d0)) {
    acc_of(regs, o, operand::a0).lsp = w;
    return;
  }
  if (in_range(o, operand::r0, operand::sp)) {
    address_reg(static_cast<std::uint8_t>(static_cast<int>(o) - static_cast<int>(operand::r0))) =
        v & agu_mask;
    return;
  }
  switch (o) {
    case operand::x0:
      regs.x0 = w;
      break;
    case operand::y0:
      regs.y0 = w;
      break;
    case operand::y1:
      regs.y1 = w;
      break;
    case operand::y:
      regs.y1 = static_cast<std::uint16_t>(v >> 16);
      regs.y0 = w;
      break;
    case operand::n3:
      regs.n3 = w;
      break;
    case operand::m01:
      regs.m01 = w;
      break;
    case operand::omr:
      regs.omr = w;
      break;
    case operand::sr:
      regs.sr = w;
      break;
    case operand::lc:
      regs.lc = w;
      break;
    case operand::hws:
      // A write to HWS pushes onto the two-entry hardware stack.
      regs.hws[1] = regs.hws[0];
      regs.hws[0] = v & agu_mask;
      break;
    case operand::pc:
      regs.pc = v & pc_mask;
      break;
    default:
      break;
  }
}

std::uint32_t core56800e::effective(const effective_address& ea, access_size size) {
  if (ea.mode == ea_mode::absolute) return ea.address & data_mask;
  std::uint32_t& rn = address_reg(ea.rn);
  if (ea.mode == ea_mode::displacement) {
    // A byte move with a displacement takes Rn as a word pointer and the displacement in
    // bytes.
    if (size == access_size::byte)
      return ((rn << 1) + static_cast<std::uint32_t>(ea.displacement)) & 0x1FFFFFF;
    return (rn + static_cast<std::uint32_t>(ea.displacement)) & data_mask;
  }
  std::uint32_t address = rn;
  if (ea.mode == ea_mode::post_increment) {
    std::uint32_t step = size == access_size::long_word ? 2 : 1;
    rn = (rn + step) & agu_mask;
  }
  return address;
}

std::uint16_t core56800e::read_byte(core_bus& bus, std::uint32_t byte_address) {
  std::uint16_t word = bus.read_data((byte_address >> 1) & data_mask);
  // Byte addresses are little-endian within the word: the even byte is bits 7-0.
  return (byte_address & 1) ? static_cast<std::uint8_t>(word >> 8)
                            : static_cast<std::uint8_t>(word);
}

void core56800e::write_byte(core_bus& bus, std::uint32_t byte_address, std::uint8_t value) {
  std::uint32_t word_address = (byte_address >> 1) & data_mask;
  std::uint16_t word = bus.read_data(word_address);
  word = (byte_address & 1) ? static_cast<std::uint16_t>((word & 0x00FF) | (value << 8))
                            : static_cast<std::uint16_t>((word & 0xFF00) | value);
  bus.write_data(word_address, word);
}

execution_result core56800e::execute(const instruction& in, std::uint32_t pc, core_bus& bus) {
  execution_result result;
  result.next_pc = (pc + in.length) & pc_mask;
  auto branch_to = [&](std::int32_t offset) {
    result.next_pc = (result.next_pc + static_cast<std::uint32_t>(offset)) & pc_mask;
  };

  switch (in.op) {
    case opcode::nop:
      break;
    case opcode::debughlt:
      result.debug_halt = true;
      break;
    case opcode::move_data: {
      std::uint32_t address = effective(in.ea, in.size);
      if (in.size == access_size::byte) {
        if (in.load) {
          std::uint16_t v = sign_extend_byte(static_cast<std::uint8_t>(read_byte(bus, address)));
          write_reg(in.reg, access_size::word, v);
        } else {
          write_byte(bus, address, static_cast<std::uint8_t>(read_reg(in.reg, access_size::byte)));
        }
      } else if (in.size == access_size::long_word) {
        std::uint32_t low = address & long_alignment;
        if (in.load) {
          std::uint32_t v = bus.read_data(low) | (std::uint32_t{bus.read_data(low + 1)} << 16);
          write_reg(in.reg, access_size::long_word, v);
        } else {
          std::uint32_t v = read_reg(in.reg, access_size::long_word);
          bus.write_data(low, static_cast<std::uint16_t>(v));
          bus.write_data(low + 1, static_cast<std::uint16_t>(v >> 16));
        }
      } else if (in.load) {
        write_reg(in.reg, access_size::word, bus.read_data(address));
      } else {
        bus.write_data(address, static_cast<std::uint16_t>(read_reg(in.reg, access_size::word)));
      }
      break;
    }
    case opcode::move_program: {
      std::uint32_t& rn = address_reg(in.ea.rn);
      std::uint32_t address = rn & pc_mask;
      rn = (rn + 1) & agu_mask;
      if (in.load)
        write_reg(in.reg, access_size::word, bus.read_program(address));
      else
        bus.write_program(address, static_cast<std::uint16_t>(read_reg(in.reg, access_size::word)));
      break;
    }
    case opcode::move_imm_reg:
      write_reg(in.reg, access_size::word, in.imm);
      break;
    case opcode::move_imm_mem:
      bus.write_data(effective(in.ea, access_size::word), static_cast<std::uint16_t>(in.imm));
      break;
    case opcode::move_long_imm:
      write_reg(in.reg, access_size::long_word, in.imm);
      break;
    case opcode::move_pc_to_r4:
      regs.r[4] = pc & pc_mask;
      break;
    case opcode::move_r4_to_y:
      write_reg(operand::y, access_size::long_word, regs.r[4]);
      break;
    case opcode::move_long_imm_pc:
      result.next_pc = in.imm & pc_mask;
      break;
    case opcode::move_r4_to_hws:
      write_reg(operand::hws, access_size::long_word, regs.r[4]);
      break;
    case opcode::tfra:
      address_reg(in.dst) = address_reg(in.src);
      break;
    case opcode::bfclr_mem:
    case opcode::bfset_mem: {
      std::uint32_t address = effective(in.ea, access_size::word);
      std::uint16_t v = bus.read_data(address);
      bool all_set = (v & in.mask) == in.mask;
      v = in.op == opcode::bfclr_mem ? static_cast<std::uint16_t>(v & ~in.mask)
                                     : static_cast<std::uint16_t>(v | in.mask);
      bus.write_data(address, v);
      regs.sr = static_cast<std::uint16_t>(all_set ? (regs.sr | sr_carry) : (regs.sr & ~sr_carry));
      break;
    }
    case opcode::bfclr_reg: {
      // On a whole accumulator the bit-field operation works on A1.
      operand target = in.reg;
      if (in_range(target, operand::a, operand::d))
        target = static_cast<operand>(static_cast<int>(operand::a1) +
                                      (static_cast<int>(target) - static_cast<int>(operand::a)));
      auto v = static_cast<std::uint16_t>(read_reg(target, access_size::word));
      bool all_set = (v & in.mask) == in.mask;
      write_reg(target, access_size::word, static_cast<std::uint16_t>(v & ~in.mask));
      regs.sr = static_cast<std::uint16_t>(all_set ? (regs.sr | sr_carry) : (regs.sr & ~sr_carry));
      break;
    }
    case opcode::brclr_mem: {
      std::uint16_t v = bus.read_data(effective(in.ea, access_size::word));
      if ((v & in.mask) == 0) branch_to(in.branch_offset);
      break;
    }
    case opcode::brclr_reg: {
      std::uint16_t v = in_range(in.reg, operand::a, operand::d)
                            ? acc_of(regs, in.reg, operand::a).msp
                            : static_cast<std::uint16_t>(read_reg(in.reg, access_size::word));
      if ((v & in.mask) == 0) branch_to(in.branch_offset);
      break;
    }
    case opcode::bra:
      branch_to(in.branch_offset);
      break;
    case opcode::move_byte_a1_offset: {
      std::uint32_t address = effective(in.ea, access_size::byte);
      write_byte(bus, address, static_cast<std::uint8_t>(regs.a.msp));
      break;
    }
    case opcode::add_imm_x0:
      regs.x0 = static_cast<std::uint16_t>(regs.x0 + in.imm);
      break;
    case opcode::move_reg_reg:
      write_reg(in.reg, access_size::word, regs.r[in.ea.rn]);
      break;
    case opcode::inferred_ext_to_r4:
      regs.r[4] = read_reg(in.reg, access_size::word) & 0xF;
      break;
    case opcode::inferred_no_effect:
      break;
  }
  return result;
}

execution_result core56800e::take_exception(std::uint32_t vector_address, std::uint32_t return_pc,
                                            std::uint16_t mask_level, core_bus& bus) {
  constexpr unsigned pc_high_shift = 16;
  auto stacked_sr = static_cast<std::uint16_t>(
      (regs.sr & ~sr_pc_extension) |
      (((return_pc & pc_mask) >> pc_high_shift) << sr_pc_extension_shift & sr_pc_extension));
  regs.sp = (regs.sp + 1) & agu_mask;
  bus.write_data(regs.sp & data_mask, static_cast<std::uint16_t>(return_pc));
  regs.sp = (regs.sp + 1) & agu_mask;
  bus.write_data(regs.sp & data_mask, stacked_sr);
  regs.sr = static_cast<std::uint16_t>((regs.sr & ~sr_interrupt_mask) |
                                       (mask_level << sr_interrupt_mask_shift & sr_interrupt_mask));
  execution_result result;
  result.next_pc = vector_address & pc_mask;
  return result;
}

}  // namespace qdx::sim
