// The 56800E core's programmer-visible registers with their widths.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qdx::sim {

// A 36-bit accumulator: a 4-bit extension, a most and a least significant 16-bit portion.
struct accumulator {
  std::uint8_t ext = 0;   // A2: 4 bits
  std::uint16_t msp = 0;  // A1
  std::uint16_t lsp = 0;  // A0

  // Loading a 16-bit word into the whole accumulator sign-extends it into A2 and clears A0.
  void load_word(std::uint16_t w) {
    msp = w;
    ext = (w & 0x8000) ? 0xF : 0x0;
    lsp = 0;
  }
  void load_long(std::uint32_t v) {
    msp = static_cast<std::uint16_t>(v >> 16);
    lsp = static_cast<std::uint16_t>(v);
    ext = (v & 0x80000000u) ? 0xF : 0x0;
  }
  std::uint32_t long_value() const { return (std::uint32_t{msp} << 16) | lsp; }
  // The data limiter: a whole-accumulator word move saturates when A2 holds more than the
  // sign of A1.
  std::uint16_t limited_word() const {
    bool negative = (ext & 0x8) != 0;
    bool fits = negative ? (ext == 0xF && (msp & 0x8000)) : (ext == 0x0 && !(msp & 0x8000));
    if (fits) return msp;
    return negative ? 0x8000 : 0x7FFF;
  }
};

constexpr std::uint32_t mask_bits(unsigned width) {
  return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1;
}

constexpr unsigned agu_width = 24;  // R0-R5, N, SP, LA: 24-bit address registers
constexpr unsigned pc_width = 21;   // program counter and the 21-bit program space
constexpr unsigned data_address_width = 24;

// SR bits the model touches.
constexpr std::uint16_t sr_carry = 0x0001;
constexpr std::uint16_t sr_reset_value = 0x0300;  // I1:I0 = 11, interrupts masked
constexpr unsigned sr_interrupt_mask_shift = 8;   // I1:I0, bits 9-8
constexpr std::uint16_t sr_interrupt_mask = 0x0300;
constexpr unsigned sr_pc_extension_shift = 10;  // P4-P0, bits 14-10: PC bits 20-16 when stacked
constexpr std::uint16_t sr_pc_extension = 0x7C00;
constexpr std::uint16_t m01_linear = 0xFFFF;      // M01 at reset: linear addressing

struct core_registers {
  accumulator a, b, c, d;
  std::uint16_t x0 = 0, y0 = 0, y1 = 0;
  std::uint32_t r[6] = {};      // R0-R5, 24 bits
  std::uint32_t n = 0, sp = 0;  // 24 bits
  std::uint16_t n3 = 0, m01 = m01_linear, omr = 0, sr = sr_reset_value;
  std::uint16_t lc = 0, lc2 = 0;
  std::uint32_t pc = 0;           // 21 bits
  std::uint32_t la = 0, la2 = 0;  // 24 bits
  std::uint32_t hws[2] = {};      // hardware stack, 24 bits each
  std::uint32_t fira = 0;         // 21 bits
};

// Names by which tests and tools reach the registers.
enum class core_reg : std::uint8_t {
  a2,
  a1,
  a0,
  b2,
  b1,
  b0,
  c2,
  c1,
  c0,
  d2,
  d1,
  d0,
  y0,
  y1,
  x0,
  n3,
  m01,
  omr,
  sr,
  lc,
  lc2,
  pc,
  fira,
  r0,
  r1,
  r2,
  r3,
  r4,
  r5,
  n,
  sp,
  la,
  la2,
  hws0,
  hws1,
};

unsigned core_reg_width(core_reg r);
std::string_view core_reg_name(core_reg r);
std::optional<core_reg> core_reg_by_name(std::string_view name);  // case-insensitive
std::uint32_t core_reg_get(const core_registers& regs, core_reg r);
void core_reg_set(core_registers& regs, core_reg r, std::uint32_t value);  // cut to the width

}  // namespace qdx::sim
