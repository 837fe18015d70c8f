// Reads the simulated chip's IDCODE through the open pod with one shift batch of the pod
// protocol: Test-Logic-Reset, an IR scan of IDCODE, a 32-bit DR scan.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>

#include "chip/chip.h"
#include "link/link_packet.h"

namespace qdx::testing {

inline std::optional<std::uint32_t> read_idcode_through_link() {
  struct entry {
    std::uint8_t bits;
    std::uint16_t tms;
    std::uint16_t data;
  };
  const entry batch[] = {
      {6, 0x001F, 0},                       // five clocks high, one low
      {4, 0x0003, 0},                       // Select-DR, Select-IR, Capture-IR, Shift-IR
      {8, 0x0080, sim::jtag::chip_idcode},  // the instruction, Exit1-IR on its last bit
      {2, 0x0001, 0},                       // Update-IR, Run-Test/Idle
      {3, 0x0001, 0},                       // Select-DR, Capture-DR, Shift-DR
      {16, 0x0000, 0},                      // low half
      {16, 0x8000, 0},                      // high half, Exit1-DR on its last bit
      {2, 0x0001, 0},                       // Update-DR, Run-Test/Idle
  };
  link_send_byte(kLinkExtendedCommand);
  link_send_byte(kLinkShiftBatch);
  link_send_word(std::size(batch));
  for (std::size_t i = 0; i < std::size(batch); ++i) {
    const entry& e = batch[i];
    link_send_byte(e.bits);
    link_send_word(e.data);
    link_send_byte(static_cast<std::uint8_t>(e.tms >> 8));
    if (i + 1 < std::size(batch))
      link_send_byte(static_cast<std::uint8_t>(e.tms));
    else
      link_execute(static_cast<std::uint8_t>(e.tms));
  }
  std::uint16_t words[std::size(batch)];
  for (std::uint16_t& w : words) w = RECV16();
  if (HS_ERROR() != kLinkGood) return std::nullopt;
  return static_cast<std::uint32_t>(words[6]) << 16 | words[5];
}

}  // namespace qdx::testing
