#include "chip/core_registers.h"

#include <array>
#include <cctype>

namespace qdx::sim {
namespace {

struct reg_info {
  core_reg reg;
  std::string_view name;
  unsigned width;
};

constexpr std::array<reg_info, 35> reg_table{{
    {core_reg::a2, "A2", 4},        {core_reg::a1, "A1", 16},           {core_reg::a0, "A0", 16},
    {core_reg::b2, "B2", 4},        {core_reg::b1, "B1", 16},           {core_reg::b0, "B0", 16},
    {core_reg::c2, "C2", 4},        {core_reg::c1, "C1", 16},           {core_reg::c0, "C0", 16},
    {core_reg::d2, "D2", 4},        {core_reg::d1, "D1", 16},           {core_reg::d0, "D0", 16},
    {core_reg::y0, "Y0", 16},       {core_reg::y1, "Y1", 16},           {core_reg::x0, "X0", 16},
    {core_reg::n3, "N3", 16},       {core_reg::m01, "M01", 16},         {core_reg::omr, "OMR", 16},
    {core_reg::sr, "SR", 16},       {core_reg::lc, "LC", 16},           {core_reg::lc2, "LC2", 16},
    {core_reg::pc, "PC", pc_width}, {core_reg::fira, "FIRA", pc_width}, {core_reg::r0, "R0", 24},
    {core_reg::r1, "R1", 24},       {core_reg::r2, "R2", 24},           {core_reg::r3, "R3", 24},
    {core_reg::r4, "R4", 24},       {core_reg::r5, "R5", 24},           {core_reg::n, "N", 24},
    {core_reg::sp, "SP", 24},       {core_reg::la, "LA", 24},           {core_reg::la2, "LA2", 24},
    {core_reg::hws0, "HWS0", 24},   {core_reg::hws1, "HWS1", 24},
}};

const reg_info& info(core_reg r) {
  return reg_table[static_cast<std::size_t>(r)];
}

template <class Regs>
auto& acc(Regs& regs, int i) {
  switch (i) {
    case 0:
      return regs.a;
    case 1:
      return regs.b;
    case 2:
      return regs.c;
    default:
      return regs.d;
  }
}

}  // namespace

unsigned core_reg_width(core_reg r) {
  return info(r).width;
}
std::string_view core_reg_name(core_reg r) {
  return info(r).name;
}

std::optional<core_reg> core_reg_by_name(std::string_view name) {
  for (const auto& e : reg_table) {
    if (e.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(name[i])) != e.name[i]) same = false;
    if (same) return e.reg;
  }
  return std::nullopt;
}

std::uint32_t core_reg_get(const core_registers& regs, core_reg r) {
  int index = static_cast<int>(r);
  if (index <= static_cast<int>(core_reg::d0)) {
    const accumulator& a = acc(regs, index / 3);
    switch (index % 3) {
      case 0:
        return a.ext;
      case 1:
        return a.msp;
      default:
        return a.lsp;
    }
  }
  switch (r) {
    case core_reg::y0:
      return regs.y0;
    case core_reg::y1:
      return regs.y1;
    case core_reg::x0:
      return regs.x0;
    case core_reg::n3:
      return regs.n3;
    case core_reg::m01:
      return regs.m01;
    case core_reg::omr:
      return regs.omr;
    case core_reg::sr:
      return regs.sr;
    case core_reg::lc:
      return regs.lc;
    case core_reg::lc2:
      return regs.lc2;
    case core_reg::pc:
      return regs.pc;
    case core_reg::fira:
      return regs.fira;
    case core_reg::n:
      return regs.n;
    case core_reg::sp:
      return regs.sp;
    case core_reg::la:
      return regs.la;
    case core_reg::la2:
      return regs.la2;
    case core_reg::hws0:
      return regs.hws[0];
    case core_reg::hws1:
      return regs.hws[1];
    default:
      return regs.r[index - static_cast<int>(core_reg::r0)];
  }
}

void core_reg_set(core_registers& regs, core_reg r, std::uint32_t value) {
  value &= mask_bits(core_reg_width(r));
  int index = static_cast<int>(r);
  auto w16 = static_cast<std::uint16_t>(value);
  if (index <= static_cast<int>(core_reg::d0)) {
    accumulator& a = acc(regs, index / 3);
    switch (index % 3) {
      case 0:
        a.ext = static_cast<std::uint8_t>(value);
        break;
      case 1:
        a.msp = w16;
        break;
      default:
        a.lsp = w16;
        break;
    }
    return;
  }
  switch (r) {
    case core_reg::y0:
      regs.y0 = w16;
      break;
    case core_reg::y1:
      regs.y1 = w16;
      break;
    case core_reg::x0:
      regs.x0 = w16;
      break;
    case core_reg::n3:
      regs.n3 = w16;
      break;
    case core_reg::m01:
      regs.m01 = w16;
      break;
    case core_reg::omr:
      regs.omr = w16;
      break;
    case core_reg::sr:
      regs.sr = w16;
      break;
    case core_reg::lc:
      regs.lc = w16;
      break;
    case core_reg::lc2:
      regs.lc2 = w16;
      break;
    case core_reg::pc:
      regs.pc = value;
      break;
    case core_reg::fira:
      regs.fira = value;
      break;
    case core_reg::n:
      regs.n = value;
      break;
    case core_reg::sp:
      regs.sp = value;
      break;
    case core_reg::la:
      regs.la = value;
      break;
    case core_reg::la2:
      regs.la2 = value;
      break;
    case core_reg::hws0:
      regs.hws[0] = value;
      break;
    case core_reg::hws1:
      regs.hws[1] = value;
      break;
    default:
      regs.r[index - static_cast<int>(core_reg::r0)] = value;
      break;
  }
}

}  // namespace qdx::sim
