// A simulated PC parallel port with a JTAG cable on it, and a simulated PCI debug card, both on
// a target's JTAG pins, behind the system's port-I/O backend interface (the interface header
// only; nothing of the library is linked).
//
// The cable: data lines D0 = TDI, D1 = TCK, D3 = the target's reset line (low holds the target
// in reset), D7 = TMS; the cable drives the BUSY status line with TDO inverted. The PC port's
// status register reads BUSY inverted (bit 7), so it shows TDO itself; the other status lines
// idle high. The PCI card carries the same cable: its port register (region 4) takes the data
// lines in bits 0-7 and the control lines (at their line levels) in bits 8-15, and reports the
// line levels of BUSY, ACK, PE and SELECT in bits 31-28 and ERROR in bit 21, so its BUSY bit is
// TDO inverted.
#pragma once

#include <cstdint>

#include "platform/port_io.h"
#include "pod/pod.h"

namespace qdx::sim {

class parallel_port_bench final : public qdx::platform::port_io_backend {
 public:
  static constexpr std::uint16_t kLpt1Base = 0x378;

  // The cable on LPT1 (when `cable` is given) and a card of number `card_number` (when `card`
  // is given).
  parallel_port_bench(jtag_pins* cable, jtag_pins* card, std::int32_t card_number = 1);

  bool open_device(std::int32_t n) override;
  bool map_regions() override;
  bool control() override { return open_ != 0; }
  bool read_lpt_table(std::array<std::uint16_t, qdx::platform::kLptTablePorts>& bases) override;
  std::uint32_t read_region(std::int32_t device, std::int32_t region) override;
  void write_region(std::int32_t device, std::int32_t region, std::uint32_t word) override;
  std::uint8_t io_read(std::uint16_t address) override;
  void io_write(std::uint16_t address, std::uint8_t b) override;

  std::uint32_t card_idle_register() const { return card_idle_; }
  std::uint32_t card_port_register() const { return card_port_; }

 private:
  static void drive(jtag_pins& pins, std::uint8_t data);

  jtag_pins* cable_;
  jtag_pins* card_;
  std::int32_t card_number_;
  std::int32_t open_ = 0;
  std::uint8_t data_ = 0xFF;
  std::uint8_t control_ = 0;
  std::uint32_t card_port_ = 0xFFFF;
  std::uint32_t card_idle_ = 0;
};

}  // namespace qdx::sim
