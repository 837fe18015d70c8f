#include "chip/instruction_set.h"

#include <array>
#include <cstdio>

namespace qdx::sim {
namespace {

// --- Word classes (top bits) -------------------------------------------------------------
// Data-memory moves: 1111 DDDD MMMMMMMM loads X memory into a register, 1101 DDDD MMMMMMMM
// stores one. DDDD names the register, the mode byte M the size and the address.
constexpr std::uint16_t move_class_mask = 0xF000;
constexpr std::uint16_t move_load_class = 0xF000;
constexpr std::uint16_t move_store_class = 0xD000;

// Mode byte fields.
constexpr std::uint8_t mode_alt_or_byte = 0x80;   // with mode_long: byte; alone: second table
constexpr std::uint8_t mode_displacement = 0x40;  // an extension word holds a displacement
constexpr std::uint8_t mode_long = 0x20;
constexpr std::uint8_t mode_no_update = 0x14;  // both bits set: (Rn); both clear: (Rn)+
constexpr std::uint8_t mode_rn_high = 0x08;    // Rn bit 2
constexpr std::uint8_t mode_rn_low = 0x03;     // Rn bits 1-0
// Mode bytes of the 24-bit absolute forms, reached only behind an absolute prefix word.
constexpr std::uint8_t mode_absolute_word = 0x7C;
constexpr std::uint8_t mode_absolute_word_alt = 0xFC;
constexpr std::uint8_t mode_absolute_long = 0x7D;

// Prefix words that extend the move after them with a 16-bit address word in the top page
// (bits 23-16 all ones), where the EOnCE and the peripherals sit.
constexpr std::uint16_t prefix_absolute_word = 0xE77F;
constexpr std::uint16_t prefix_absolute_long = 0xE37F;
constexpr std::uint32_t top_page = 0xFF0000;

// Program-memory moves: 1000 0DDD 0110 L0RR (L set: P:(Rn)+ to register).
constexpr std::uint16_t move_p_mask = 0xF8F4;
constexpr std::uint16_t move_p_match = 0x8060;
constexpr std::uint16_t move_p_load = 0x0008;

// Immediates.
constexpr std::uint16_t move_imm_reg_mask = 0xFFF8;
constexpr std::uint16_t move_imm_reg_match = 0x8740;  // move.w #xxxx,<A-D,X0,Y0,Y1>
constexpr std::uint16_t move_imm_ext_mask = 0xFFFC;
constexpr std::uint16_t move_imm_ext_match = 0x8650;  // move.w #xxxx,<C2,D2,C0,D0>
constexpr std::uint16_t move_imm_mem_match = 0x8640;  // move.w #xxxx,X:(Rn) / X:(Rn+xxxx)
constexpr std::uint16_t move_long_imm_mask = 0xFFE0;
constexpr std::uint16_t move_long_imm_match = 0xE400;  // move.l #xxxxxxxx,reg (E410-E41F)

// Single words of the E7 group.
constexpr std::uint16_t word_nop = 0xE700;
constexpr std::uint16_t word_debughlt = 0xE701;
constexpr std::uint16_t word_move_pc_r4 = 0xE716;
constexpr std::uint16_t word_move_long_imm_pc = 0xE71E;
constexpr std::uint16_t word_move_r4_y = 0xE764;

// Address-register transfer: 1000 000S 101S DSDD.
constexpr std::uint16_t tfra_mask = 0xFEE0;
constexpr std::uint16_t tfra_match = 0x80A0;

// Bit-field and branch-on-bit groups: the low byte is 0100 R?RR, bit 2 adding a displacement
// word for memory operands, or 0100 0DDD naming a register.
constexpr std::uint16_t bf_mem_mask = 0xFFF0;
constexpr std::uint16_t bfclr_mem_match = 0x8040;
constexpr std::uint16_t bfset_mem_match = 0x8240;
constexpr std::uint16_t brclr_mem_match = 0x8A40;
constexpr std::uint16_t bf_reg_mask = 0xFFF8;
constexpr std::uint16_t bfclr_reg_match = 0x8140;
constexpr std::uint16_t brclr_reg_match = 0x8B40;
constexpr std::uint16_t mem_mode_displacement = 0x0004;
// The mask/offset word of a branch on bits: mask in bits 15-8, bit 7 selects the upper byte
// of the operand (not decoded), a signed 7-bit offset in bits 6-0.
constexpr std::uint16_t branch_upper_byte = 0x0080;

constexpr std::uint16_t bra_mask = 0xFF80;
constexpr std::uint16_t bra_match = 0xA900;  // bra <7-bit offset>

constexpr std::uint16_t byte_a1_mask = 0xFFFB;
constexpr std::uint16_t byte_a1_match = 0x9800;  // move.b A1,X:(R0+x), x in bit 2
constexpr std::uint16_t add_x0_mask = 0xFFE0;
constexpr std::uint16_t add_x0_match = 0x4600;  // add.w #u5,X0
constexpr std::uint16_t word_move_r4_hws = 0x875B;

// Register-to-register word moves: 1000 0DDD 1000 SSSS, the destination from the second word
// table (A2, B2), the source from the first (R4). Only the forms with an extension register as
// destination are decoded.
constexpr std::uint16_t move_reg_reg_mask = 0xF8F0;
constexpr std::uint16_t move_reg_reg_match = 0x8080;

// Words the debugger injects that no public listing shows: C2/D2 reads (the extension moved into
// R4, then a word that leaves the model's state alone) and two words sent before a PC write.
constexpr std::uint16_t inferred_c2_to_r4 = 0x7C27;
constexpr std::uint16_t inferred_d2_to_r4 = 0x7C37;
constexpr std::uint16_t inferred_after_ext_read = 0xE02C;
constexpr std::uint16_t inferred_before_pc_write_1 = 0xE4FF;
constexpr std::uint16_t inferred_before_pc_write_2 = 0x8A84;

constexpr std::optional<operand> none = std::nullopt;

// Register field of word moves, first table (DDDD).
constexpr std::array<std::optional<operand>, 16> word_regs{
    operand::a,  operand::b,  operand::c,  operand::d,  operand::x0, operand::y0,
    none,        operand::y1, operand::r0, operand::r1, operand::r2, operand::r3,
    operand::r4, operand::r5, operand::n,  operand::sp};
// Second table, selected by mode bit 7 on word moves.
constexpr std::array<std::optional<operand>, 16> word_regs_alt{
    operand::a1,  operand::b1, operand::c1, operand::d1, operand::a2,  operand::b2,
    operand::a0,  operand::b0, none,        operand::n3, operand::m01, none,
    operand::omr, operand::sr, operand::lc, none};
constexpr std::array<std::optional<operand>, 16> long_regs{
    operand::a10, operand::b10, operand::c10, operand::d10, none,        none,
    none,         operand::y,   operand::r0,  operand::r1,  operand::r2, operand::r3,
    operand::r4,  operand::r5,  operand::n,   operand::sp};
// move.l #xxxxxxxx,reg: low nibble of E41x.
constexpr std::array<std::optional<operand>, 16> long_imm_regs{
    operand::a,  operand::b,  operand::c,  operand::d,  none,        none,
    none,        operand::y,  operand::r0, operand::r1, operand::r2, operand::r3,
    operand::r4, operand::r5, operand::n,  operand::sp};
constexpr std::array<std::optional<operand>, 8> imm_regs{
    operand::a, operand::b, operand::c, operand::d, operand::x0, operand::y0, none, operand::y1};
constexpr std::array<operand, 4> imm_ext_regs{operand::c2, operand::d2, operand::c0, operand::d0};

constexpr const char* rn_names[] = {"R0", "R1", "R2", "R3", "R4", "R5", "N", "SP"};

std::int32_t sign_extend(std::uint32_t v, unsigned bits) {
  std::uint32_t m = 1u << (bits - 1);
  v &= (1u << bits) - 1;
  return static_cast<std::int32_t>((v ^ m) - m);
}

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "$%X", v);
  return buf;
}

// "*+6", "*-2": a branch target relative to the instruction's own address.
std::string relative(std::int32_t from_start) {
  return from_start < 0 ? "*" + std::to_string(from_start) : "*+" + std::to_string(from_start);
}

std::string ea_text(const effective_address& ea, char space = 'X') {
  std::string s(1, space);
  s += ':';
  switch (ea.mode) {
    case ea_mode::post_increment:
      return s + "(" + rn_names[ea.rn] + ")+";
    case ea_mode::indirect:
      return s + "(" + rn_names[ea.rn] + ")";
    case ea_mode::displacement: {
      std::int32_t d = ea.displacement;
      return s + "(" + rn_names[ea.rn] + (d < 0 ? "-" : "+") +
             hex(static_cast<std::uint32_t>(d < 0 ? -d : d)) + ")";
    }
    case ea_mode::absolute:
      return s + ">>" + hex(ea.address);
  }
  return s;
}

std::uint8_t mode_rn(std::uint8_t mode) {
  return static_cast<std::uint8_t>(((mode & mode_rn_high) >> 1) | (mode & mode_rn_low));
}

const char* size_suffix(access_size size, bool byte_pointer) {
  switch (size) {
    case access_size::byte:
      return byte_pointer ? ".bp" : ".b";
    case access_size::word:
      return ".w";
    case access_size::long_word:
      return ".l";
  }
  return "";
}

std::string move_text(const instruction& in, char space = 'X') {
  bool byte_pointer = in.ea.mode != ea_mode::displacement;
  std::string m = std::string("move") + size_suffix(in.size, byte_pointer) + " ";
  std::string mem = ea_text(in.ea, space);
  return in.load ? m + mem + "," + operand_name(in.reg) : m + operand_name(in.reg) + "," + mem;
}

// The size, register and address of a data move's mode byte; nullopt when not decoded.
std::optional<instruction> decode_move_data(std::uint16_t w, std::span<const std::uint16_t> ext,
                                            bool absolute_prefix_long, bool absolute) {
  instruction in;
  in.op = opcode::move_data;
  in.load = (w & move_class_mask) == move_load_class;
  auto reg4 = static_cast<std::uint8_t>((w >> 8) & 0xF);
  auto mode = static_cast<std::uint8_t>(w & 0xFF);
  bool alt = (mode & mode_alt_or_byte) != 0;
  bool lng = (mode & mode_long) != 0;
  std::optional<operand> reg;

  if (absolute) {
    if (mode == mode_absolute_long && absolute_prefix_long) {
      in.size = access_size::long_word;
      reg = long_regs[reg4];
    } else if (mode == mode_absolute_word && !absolute_prefix_long) {
      in.size = access_size::word;
      reg = word_regs[reg4];
    } else if (mode == mode_absolute_word_alt && !absolute_prefix_long) {
      in.size = access_size::word;
      reg = word_regs_alt[reg4];
    } else {
      return std::nullopt;
    }
    if (!reg) return std::nullopt;
    in.reg = *reg;
    in.ea.mode = ea_mode::absolute;
    in.ea.address = top_page | ext[0];
    in.length = 3;
    in.text = move_text(in);
    return in;
  }

  if (alt && lng) {
    in.size = access_size::byte;
    if (reg4 >= imm_regs.size()) return std::nullopt;
    reg = imm_regs[reg4];
  } else if (lng) {
    in.size = access_size::long_word;
    reg = long_regs[reg4];
  } else {
    in.size = access_size::word;
    reg = alt ? word_regs_alt[reg4] : word_regs[reg4];
  }
  if (!reg) return std::nullopt;
  // Word loads into the 24-bit address registers are not decoded.
  if (in.size == access_size::word && in.load && *reg >= operand::r0 && *reg <= operand::sp)
    return std::nullopt;
  in.reg = *reg;
  in.ea.rn = mode_rn(mode);
  bool no_update = (mode & mode_no_update) == mode_no_update;
  bool post_increment = (mode & mode_no_update) == 0;
  if (mode & mode_displacement) {
    if (!post_increment || in.size == access_size::long_word) return std::nullopt;
    in.ea.mode = ea_mode::displacement;
    in.ea.displacement = sign_extend(ext[0], 16);
    in.length = 2;
  } else if (no_update) {
    in.ea.mode = ea_mode::indirect;
  } else if (post_increment) {
    in.ea.mode = ea_mode::post_increment;
  } else {
    return std::nullopt;  // (Rn)- and (Rn)+N forms are not decoded
  }
  in.text = move_text(in);
  return in;
}

// Memory operand of the immediate, bit-field and branch groups: 0100 R?RR, bit 2 adds a
// displacement word.
effective_address mem_operand(std::uint16_t w, std::int32_t displacement) {
  effective_address ea;
  ea.rn = mode_rn(static_cast<std::uint8_t>(w & 0x0B));
  if (w & mem_mode_displacement) {
    ea.mode = ea_mode::displacement;
    ea.displacement = displacement;
  } else {
    ea.mode = ea_mode::indirect;
  }
  return ea;
}

bool decode_branch_word(std::uint16_t w, instruction& in) {
  if (w & branch_upper_byte) return false;
  in.mask = static_cast<std::uint16_t>(w >> 8);
  in.branch_offset = sign_extend(w, 7);
  return true;
}

}  // namespace

const char* operand_name(operand o) {
  static constexpr const char* names[] = {
      "A",  "B",  "C",  "D",  "A10", "B10", "C10", "D10", "A2",  "B2", "C2", "D2",  "A1",
      "B1", "C1", "D1", "A0", "B0",  "C0",  "D0",  "X0",  "Y0",  "Y1", "Y",  "R0",  "R1",
      "R2", "R3", "R4", "R5", "N",   "SP",  "N3",  "M01", "OMR", "SR", "LC", "HWS", "PC"};
  return names[static_cast<std::size_t>(o)];
}

unsigned instruction_words_needed(std::uint16_t w) {
  if (w == prefix_absolute_word || w == prefix_absolute_long) return 3;
  if (w == word_move_long_imm_pc) return 3;
  if ((w & move_long_imm_mask) == move_long_imm_match && (w & 0x10)) return 3;
  std::uint16_t cls = w & move_class_mask;
  if (cls == move_load_class || cls == move_store_class) return (w & mode_displacement) ? 2 : 1;
  if ((w & move_imm_reg_mask) == move_imm_reg_match) return 2;
  if ((w & move_imm_ext_mask) == move_imm_ext_match) return 2;
  std::uint16_t mem_group = w & bf_mem_mask;
  if (mem_group == move_imm_mem_match || mem_group == bfclr_mem_match ||
      mem_group == bfset_mem_match || mem_group == brclr_mem_match)
    return (w & mem_mode_displacement) ? 3 : 2;
  std::uint16_t reg_group = w & bf_reg_mask;
  if (reg_group == bfclr_reg_match || reg_group == brclr_reg_match) return 2;
  return 1;
}

std::optional<instruction> decode(std::span<const std::uint16_t> words) {
  if (words.empty()) return std::nullopt;
  std::uint16_t w = words[0];
  unsigned need = instruction_words_needed(w);
  if (words.size() < need) return std::nullopt;
  instruction in;
  in.length = need;

  if (w == word_nop) {
    in.op = opcode::nop;
    in.text = "nop";
    return in;
  }
  if (w == word_debughlt) {
    in.op = opcode::debughlt;
    in.text = "debughlt";
    return in;
  }
  if (w == word_move_pc_r4) {
    in.op = opcode::move_pc_to_r4;
    in.text = "move.l PC,R4";
    return in;
  }
  if (w == word_move_r4_y) {
    in.op = opcode::move_r4_to_y;
    in.text = "move.l R4,Y";
    return in;
  }
  if (w == word_move_r4_hws) {
    in.op = opcode::move_r4_to_hws;
    in.text = "move.l R4,HWS";
    return in;
  }
  if (w == inferred_c2_to_r4 || w == inferred_d2_to_r4) {
    in.op = opcode::inferred_ext_to_r4;
    in.reg = w == inferred_c2_to_r4 ? operand::c2 : operand::d2;
    in.inferred = true;
    in.text = std::string("move.w ") + operand_name(in.reg) + ",R4 (inferred)";
    return in;
  }
  if (w == inferred_after_ext_read || w == inferred_before_pc_write_1 ||
      w == inferred_before_pc_write_2) {
    in.op = opcode::inferred_no_effect;
    in.inferred = true;
    in.text = hex(w) + " (inferred, no modelled effect)";
    return in;
  }
  if (w == word_move_long_imm_pc) {
    in.op = opcode::move_long_imm_pc;
    in.imm = (std::uint32_t{words[2]} << 16) | words[1];
    in.text = "move.l #" + hex(in.imm) + ",PC";
    return in;
  }
  if (w == prefix_absolute_word || w == prefix_absolute_long) {
    std::uint16_t op = words[1];
    std::uint16_t cls = op & move_class_mask;
    if (cls != move_load_class && cls != move_store_class) return std::nullopt;
    auto r = decode_move_data(op, words.subspan(2), w == prefix_absolute_long, true);
    return r;
  }
  if ((w & move_long_imm_mask) == move_long_imm_match && (w & 0x10)) {
    auto r = long_imm_regs[w & 0xF];
    if (!r) return std::nullopt;
    in.op = opcode::move_long_imm;
    in.reg = *r;
    in.imm = (std::uint32_t{words[2]} << 16) | words[1];
    in.text = "move.l #" + hex(in.imm) + "," + operand_name(in.reg);
    return in;
  }
  std::uint16_t cls = w & move_class_mask;
  if (cls == move_load_class || cls == move_store_class)
    return decode_move_data(w, words.subspan(1), false, false);

  if ((w & move_p_mask) == move_p_match) {
    auto reg = static_cast<std::uint8_t>((w >> 8) & 0x7);
    if (reg != 4 && reg != 5 && reg != 7) return std::nullopt;
    in.op = opcode::move_program;
    in.reg = reg == 4 ? operand::x0 : reg == 5 ? operand::y0 : operand::y1;
    in.load = (w & move_p_load) != 0;
    in.ea.mode = ea_mode::post_increment;
    in.ea.rn = static_cast<std::uint8_t>(w & 0x3);
    in.text = move_text(in, 'P');
    return in;
  }
  if ((w & move_imm_reg_mask) == move_imm_reg_match) {
    auto r = imm_regs[w & 0x7];
    if (!r) return std::nullopt;
    in.op = opcode::move_imm_reg;
    in.reg = *r;
    in.imm = words[1];
    in.text = "move.w #" + hex(in.imm) + "," + operand_name(in.reg);
    return in;
  }
  if ((w & move_imm_ext_mask) == move_imm_ext_match) {
    in.op = opcode::move_imm_reg;
    in.reg = imm_ext_regs[w & 0x3];
    in.imm = words[1];
    in.text = "move.w #" + hex(in.imm) + "," + operand_name(in.reg);
    return in;
  }
  std::uint16_t mem_group = w & bf_mem_mask;
  if (mem_group == move_imm_mem_match) {
    // The immediate comes first, the displacement after it.
    in.op = opcode::move_imm_mem;
    in.imm = words[1];
    in.ea = mem_operand(w, need == 3 ? sign_extend(words[2], 16) : 0);
    in.text = "move.w #" + hex(in.imm) + "," + ea_text(in.ea);
    return in;
  }
  if (mem_group == bfclr_mem_match || mem_group == bfset_mem_match) {
    // The displacement comes first, the mask after it.
    bool disp = need == 3;
    in.op = mem_group == bfclr_mem_match ? opcode::bfclr_mem : opcode::bfset_mem;
    in.ea = mem_operand(w, disp ? sign_extend(words[1], 16) : 0);
    in.mask = disp ? words[2] : words[1];
    in.text = std::string(in.op == opcode::bfclr_mem ? "bfclr #" : "bfset #") + hex(in.mask) + "," +
              ea_text(in.ea);
    return in;
  }
  if (mem_group == brclr_mem_match) {
    bool disp = need == 3;
    in.op = opcode::brclr_mem;
    in.ea = mem_operand(w, disp ? sign_extend(words[1], 16) : 0);
    if (!decode_branch_word(disp ? words[2] : words[1], in)) return std::nullopt;
    in.text = "brclr #" + hex(in.mask) + "," + ea_text(in.ea) + "," +
              relative(in.branch_offset + static_cast<std::int32_t>(need));
    return in;
  }
  std::uint16_t reg_group = w & bf_reg_mask;
  if (reg_group == bfclr_reg_match || reg_group == brclr_reg_match) {
    auto r = imm_regs[w & 0x7];
    if (!r) return std::nullopt;
    in.reg = *r;
    if (reg_group == bfclr_reg_match) {
      in.op = opcode::bfclr_reg;
      in.mask = words[1];
      in.text = "bfclr #" + hex(in.mask) + "," + operand_name(in.reg);
    } else {
      in.op = opcode::brclr_reg;
      if (!decode_branch_word(words[1], in)) return std::nullopt;
      in.text = "brclr #" + hex(in.mask) + "," + operand_name(in.reg) + "," +
                relative(in.branch_offset + 2);
    }
    return in;
  }
  if ((w & tfra_mask) == tfra_match) {
    in.op = opcode::tfra;
    in.src = static_cast<std::uint8_t>(((w >> 6) & 0x4) | ((w >> 3) & 0x2) | ((w >> 2) & 0x1));
    in.dst = mode_rn(static_cast<std::uint8_t>(w & 0x0B));
    in.text = std::string("tfra ") + rn_names[in.src] + "," + rn_names[in.dst];
    return in;
  }
  if ((w & bra_mask) == bra_match) {
    in.op = opcode::bra;
    in.branch_offset = sign_extend(w, 7);
    in.text = "bra " + relative(in.branch_offset + 1);
    return in;
  }
  if ((w & move_reg_reg_mask) == move_reg_reg_match) {
    auto dst = word_regs_alt[(w >> 8) & 0x7];
    auto src = word_regs[w & 0xF];
    if (!dst || !src || (*dst != operand::a2 && *dst != operand::b2) || *src != operand::r4)
      return std::nullopt;
    in.op = opcode::move_reg_reg;
    in.reg = *dst;
    in.ea.rn = 4;
    in.text = std::string("move.w R4,") + operand_name(in.reg);
    return in;
  }
  if ((w & byte_a1_mask) == byte_a1_match) {
    in.op = opcode::move_byte_a1_offset;
    in.reg = operand::a1;
    in.size = access_size::byte;
    in.load = false;
    in.ea.mode = ea_mode::displacement;
    in.ea.rn = 0;
    in.ea.displacement = (w & 0x4) ? 1 : 0;
    in.text = "move.b A1," + ea_text(in.ea);
    return in;
  }
  if ((w & add_x0_mask) == add_x0_match) {
    in.op = opcode::add_imm_x0;
    in.imm = w & 0x1F;
    in.text = "add.w #" + std::to_string(in.imm) + ",X0";
    return in;
  }
  return std::nullopt;
}

}  // namespace qdx::sim
