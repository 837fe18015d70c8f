// A pin-level JTAG host for the simulated chip, written from IEEE 1149.1 alone: it drives
// TCK, TMS and TDI and samples TDO while TCK is low, before each rising edge.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "chip/chip.h"

namespace simtest {

using namespace qdx::sim;

class jtag_host {
 public:
  explicit jtag_host(chip& c) : c_(c) {}

  // One TCK period; returns TDO as sampled before the rising edge.
  bool clock(bool tms, bool tdi = false) {
    c_.set_pins(false, tms, tdi);
    bool out = c_.tdo();
    c_.set_pins(true, tms, tdi);
    return out;
  }
  void tms_sequence(std::initializer_list<int> bits) {
    for (int b : bits) clock(b != 0);
  }
  // Five clocks with TMS high reach Test-Logic-Reset from any state; one low goes to idle.
  void reset_tap() {
    for (int i = 0; i < 5; ++i) clock(true);
    clock(false);
  }
  void idle(unsigned n) {
    for (unsigned i = 0; i < n; ++i) clock(false);
  }
  // From Run-Test/Idle through a scan and back to Run-Test/Idle.
  std::uint64_t ir_scan(unsigned bits, std::uint64_t value) {
    tms_sequence({1, 1, 0, 0});  // Select-DR, Select-IR, Capture-IR, Shift-IR
    return shift_and_exit(bits, value);
  }
  std::uint64_t dr_scan(unsigned bits, std::uint64_t value) {
    tms_sequence({1, 0, 0});  // Select-DR, Capture-DR, Shift-DR
    return shift_and_exit(bits, value);
  }

  // Chip-level helpers.
  void link_core_tap() {
    ir_scan(jtag::chip_ir_length, jtag::chip_tlm_select);
    dr_scan(jtag::tlm_length, jtag::tlm_core_tap);
  }
  std::uint8_t core_ir(std::uint8_t instruction) {
    return static_cast<std::uint8_t>(ir_scan(jtag::core_ir_length, instruction));
  }
  // Reset the TAP, link the core TAP, request debug mode and select the EOnCE.
  void enter_debug() {
    reset_tap();
    link_core_tap();
    core_ir(jtag::core_debug_request);
    idle(4);
    core_ir(jtag::core_enable_once);
  }

  // EOnCE helpers (the core TAP holds ENABLE_ONCE).
  std::uint8_t once_command(std::uint8_t cmd) {
    return static_cast<std::uint8_t>(dr_scan(eonce::command_length, cmd));
  }
  std::uint64_t once_read(std::uint8_t select, unsigned bits) {
    once_command(static_cast<std::uint8_t>(select | eonce::cmd_read));
    return dr_scan(bits, 0);
  }
  void once_write(std::uint8_t select, unsigned bits, std::uint64_t value) {
    once_command(select);
    dr_scan(bits, value);
  }
  void inject(std::initializer_list<std::uint16_t> words) {
    std::size_t i = 0;
    for (std::uint16_t w : words) {
      bool last = ++i == words.size();
      once_command(last ? static_cast<std::uint8_t>(eonce::opdb | eonce::cmd_go) : eonce::opdb);
      dr_scan(16, w);
    }
  }
  void go() { once_command(eonce::cmd_exit | eonce::none_exit); }

 private:
  std::uint64_t shift_and_exit(unsigned bits, std::uint64_t value) {
    std::uint64_t in = 0;
    for (unsigned i = 0; i < bits; ++i) {
      bool last = i + 1 == bits;
      if (clock(last, (value >> i) & 1)) in |= std::uint64_t{1} << i;
    }
    tms_sequence({1, 0});  // Update, Run-Test/Idle
    return in;
  }
  chip& c_;
};

}  // namespace simtest
