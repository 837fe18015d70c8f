// A simulated HBX-class device (a stand-alone programmer): the device side of the command
// channels, as its firmware answers them.
//
// - Channel 1, the device's own commands: identity, device-info text, status, versions, MAC
//   address, uptimes, target family, running region, block unlock and the update markers.
// - Channel 2, programming: reset (the device reboots and answers nothing until it is up
//   again: its own time passes only through pass_time, so a test decides when), block erase and
//   write into its 64 KiB of firmware flash, shift speed, CRC queries.
// - Channel 14, the pod protocol: each packet's command byte is the pod's sub-command raised by
//   100; the reply bytes end with the acknowledgement 0xEE. Shift-batch records carry their
//   data and TMS bytes bit-reversed (the device clocks each byte out most significant bit
//   first) and the device returns the TDO bits the same way, two bytes per entry. The target
//   power commands switch the device's supply to the target.
// - Channel 26, the sector framework, only in devices of types 13 to 16: the component
//   information (its version, high byte first, then "number,name"), the bootloader flag and the
//   reboot (the device goes away as after a reset). Older devices (such as type 1, the
//   default) refuse it.
//
// Front ends carry the commands: programmer_udp (UDP datagrams with block numbers, ACK, NAK
// and take-over) and programmer_serial (CRC-8 frames on a pseudo-terminal).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "pod/pod.h"

namespace qdx::sim {

struct programmer_identity {
  // Maker, device type and name, as the USB enumeration reads it too.
  std::string identity = "TVK,1,HBX-SIM,programmer";
  std::int32_t device_type = 1;
  std::string name = "HBX-SIM";
  std::string firmware_version = "2.41";
  std::string fpga_version = "1.07";
  std::string revision = "Rev. D";
  std::string target_family = "DSC";
  std::array<std::uint8_t, 6> mac{0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
  std::uint32_t uptime_seconds = 90061;
  // How long a reset keeps the device away, in the device's own time (pass_time).
  std::chrono::milliseconds reboot_time{300};
  // The framework's components by the sub-command that asks for them (types 13 to 16).
  std::array<std::uint32_t, 6> component_versions{};
  bool in_bootloader = false;
};

class programmer {
 public:
  static constexpr std::uint8_t kAcknowledge = 0xEE;
  static constexpr std::uint8_t kRefusal = 0xE0;
  static constexpr std::uint8_t kPodCommandOffset = 100;
  static constexpr std::size_t kFlashBytes = 0x10000;
  static constexpr std::size_t kFlashBlockBytes = 0x1000;
  static constexpr std::size_t kWriteLimit = 228;

  explicit programmer(jtag_pins& target, programmer_identity identity = {});

  // Runs one command; the reply (possibly empty) is what the device sends back. Thread-safe:
  // front ends call it from their own threads.
  std::vector<std::uint8_t> run(std::uint8_t channel, std::span<const std::uint8_t> command);
  // A reset is under way: the device takes nothing until it is up again.
  bool rebooting() const;
  // Time passes for the device (a host waiting for it to come back).
  void pass_time(std::chrono::milliseconds elapsed);

  const programmer_identity& identity() const { return identity_; }
  std::uint32_t commands_run() const;
  std::uint32_t resets() const;
  std::uint8_t speed_low() const;
  std::uint8_t speed_high() const;
  bool target_powered() const;
  std::uint8_t target_voltage() const;
  std::vector<std::uint8_t> flash(std::size_t address, std::size_t count) const;

 private:
  std::vector<std::uint8_t> device_command(std::span<const std::uint8_t> command);
  std::vector<std::uint8_t> programming_command(std::span<const std::uint8_t> command);
  std::vector<std::uint8_t> pod_packet(std::span<const std::uint8_t> command);
  std::vector<std::uint8_t> framework_command(std::span<const std::uint8_t> command);
  bool shift_batch(std::span<const std::uint8_t> args, std::vector<std::uint8_t>& reply);
  std::uint16_t shift(std::uint8_t bits, std::uint16_t tms, std::uint16_t data);
  std::string info_text() const;

  mutable std::mutex mutex_;
  jtag_pins& target_;
  programmer_identity identity_;
  std::array<std::uint8_t, kFlashBytes> flash_{};
  // What is left of a reboot; zero while the device is up.
  std::chrono::milliseconds away_{0};
  std::uint32_t commands_ = 0;
  std::uint32_t resets_ = 0;
  std::uint8_t speed_low_ = 0;
  std::uint8_t speed_high_ = 0;
  std::uint8_t data_register_ = 0xFF;
  std::uint8_t control_register_ = 0xFF;
  bool target_powered_ = false;
  std::uint8_t target_voltage_ = 0;
  bool tms_ = true;
  bool tdi_ = true;
};

}  // namespace qdx::sim
