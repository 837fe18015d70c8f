// The part of the 56800E instruction set the model decodes: the data moves, immediates and
// transfers a debugger injects through the EOnCE, and the few control-flow instructions user
// code needs for loops. Field layouts follow the encodings of public 56800E listings; which
// words are decoded, and from what evidence, is listed in docs/ARCHITECTURE.md.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qdx::sim {

// Register operands as instructions name them.
enum class operand : std::uint8_t {
  a,
  b,
  c,
  d,  // whole accumulators (word moves sign-extend and limit)
  a10,
  b10,
  c10,
  d10,  // accumulator A1:A0 etc. as one long
  a2,
  b2,
  c2,
  d2,
  a1,
  b1,
  c1,
  d1,
  a0,
  b0,
  c0,
  d0,
  x0,
  y0,
  y1,
  y,  // y: Y1:Y0 as one long
  r0,
  r1,
  r2,
  r3,
  r4,
  r5,
  n,
  sp,
  n3,
  m01,
  omr,
  sr,
  lc,
  hws,
  pc,
};

const char* operand_name(operand o);

enum class access_size : std::uint8_t { byte, word, long_word };

enum class ea_mode : std::uint8_t {
  post_increment,  // X:(Rn)+
  indirect,        // X:(Rn)
  displacement,    // X:(Rn+xxxx); for byte moves a byte offset from a word pointer
  absolute,        // X:xxxxxx
};

struct effective_address {
  ea_mode mode = ea_mode::indirect;
  std::uint8_t rn = 0;  // 0-5 R0-R5, 6 N, 7 SP
  std::int32_t displacement = 0;
  std::uint32_t address = 0;  // absolute mode
};

enum class opcode : std::uint8_t {
  nop,
  debughlt,
  move_data,         // move.{b,bp,w,l} between a register and X memory
  move_program,      // move.w between a register and P:(Rn)+
  move_imm_reg,      // move.w #xxxx,reg
  move_imm_mem,      // move.w #xxxx,X:ea
  move_long_imm,     // move.l #xxxxxxxx,reg
  move_pc_to_r4,     // move.l PC,R4
  move_r4_to_y,      // move.l R4,Y
  move_long_imm_pc,  // move.l #xxxxxx,PC
  tfra,              // tfra Rs,Rd
  bfclr_mem,
  bfset_mem,
  bfclr_reg,
  brclr_mem,
  brclr_reg,
  bra,
  move_byte_a1_offset,  // move.b A1,X:(R0+0|1)
  add_imm_x0,           // add.w #u5,X0
  move_r4_to_hws,       // move.l R4,HWS (push)
  move_reg_reg,         // move.w <reg>,<reg>: register to register
  // Words with no public encoding, decoded with the effect the debugger's sequences imply.
  inferred_ext_to_r4,   // C2 or D2 into R4
  inferred_no_effect,   // nothing the model keeps changes
};

struct instruction {
  opcode op = opcode::nop;
  unsigned length = 1;  // words
  bool load = true;     // memory (or immediate) to register
  access_size size = access_size::word;
  operand reg = operand::a;
  effective_address ea;
  std::uint32_t imm = 0;
  std::uint16_t mask = 0;
  std::int32_t branch_offset = 0;  // from the word after the instruction
  std::uint8_t src = 0, dst = 0;   // tfra address registers
  std::string text;                // assembler form
  // Decoded from how a debugger uses the word, not from an instruction manual.
  bool inferred = false;
};

// Words needed before decode() can judge the instruction starting with `first`.
unsigned instruction_words_needed(std::uint16_t first);

// Decodes the instruction at the start of `words`; nullopt for a word the model does not
// know, or when fewer words are given than the instruction takes.
std::optional<instruction> decode(std::span<const std::uint16_t> words);

}  // namespace qdx::sim
