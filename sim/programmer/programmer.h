// A simulated HBX-class device (a stand-alone programmer): the device side of the command
// channels, as its firmware answers them.
//
// - Channel 1, the device's own commands: identity, device-info text, status, versions, MAC
//   address, uptimes, target family, running region, block unlock and the update markers.
// - Channel 2, programming: reset (the device reboots and answers nothing until it is up
//   again: its own time passes only through pass_time, so a test decides when), block erase and
//   write into its flash, shift speed, the FPGA update, CRC queries.
// - Channel 14, the pod protocol: each packet's command byte is the pod's sub-command raised by
//   100; the reply bytes end with the acknowledgement 0xEE. Shift-batch records carry their
//   data and TMS bytes bit-reversed (the device clocks each byte out most significant bit
//   first) and the device returns the TDO bits the same way, two bytes per entry. The target
//   power commands switch the device's supply to the target.
// - Channel 26, the sector framework, only in devices of types 13 to 16: the component
//   information (its version, high byte first, then "number,name"), the bootloader flag, the
//   reboot (answered, then the device goes away as after a reset) and the framework's update
//   commands (sector_framework.h). Older devices (such as type 1, the default) refuse it.
//
// The flash: 2 MiB at 0xF0000000 in bottom-boot blocks, 0-7 of 8 KiB (the boot ROM, never
// unlocked) and from 8 on of 64 KiB (block 8 at 0xF0010000, block 16 at 0xF0090000, block 23
// at 0xF0100000). Erased bytes read 0xFF and a write only clears bits. Blocks 8-10 are locked
// at every start; unlock selector 2 opens blocks 8-15, 3 blocks 16-23 and 4 blocks 11-23.
// Images begin at +0x400 of their region and describe themselves (firmware_image.h):
// - the PRIMARY kernel at 0xF0010400, its record at 0xF003FFF8 (length, then CRC-32 from
//   0xF0010400 over that length, each a big-endian word), which 0x29 reports;
// - the main region at 0xF0090400, its record at 0xF010FFF8 in the same form: an intermediate
//   kernel (an image named "KERNEL"), or the main firmware, which may continue in a second
//   region: then its trailer of CRC records ends at 0xF0110000 (the second region's start at
//   0xF010FFF4, its length and CRC at 0xF010FFE8); the record 1, 1 asks for the PRIMARY kernel.
// At every start the boot ROM picks what runs: the PRIMARY kernel on the record 1, 1; the
// intermediate kernel, or the main firmware under a PRIMARY kernel, when the main record (and a
// second region's) checks; else the PRIMARY kernel when its record checks; else the boot ROM
// itself. 0x2F names the running region ("PRIMARY", "INTERMEDIATE", "BOOTROM") and 0x1D gives
// the running image's version text.
// The framework devices keep besides it the primary bootloader (region 0, 0x88000-0xF8FFF), the
// bootstrap (region 5, the same addresses in a second flash), each with its record of CRC-32
// and length (least significant byte first) at 0xF8000 over the length's bytes from 0x88000,
// and the eMMC application regions 1 (0x8000000, 0x1F8000 bytes) and 2 (0x9000000), which run
// only once an eMMC check has accepted them. The application starts when regions 5 and 0 check
// and region 1 is accepted; otherwise a bootloader runs (7,163 answers 1). The region the
// running bootloader runs from is protected.
//
// Front ends carry the commands: programmer_udp (UDP datagrams with block numbers, ACK, NAK
// and take-over) and programmer_serial (CRC-8 frames on a pseudo-terminal).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pod/pod.h"
#include "pod/sector_framework.h"

namespace qdx::sim {

struct programmer_identity {
  // Maker, device type and name, as the USB enumeration reads it too.
  std::string identity = "TVK,1,HBX-SIM,programmer";
  std::int32_t device_type = 1;
  std::string name = "HBX-SIM";
  // The version texts of the main firmware and the PRIMARY kernel it left the factory with.
  std::string firmware_version = "2.41";
  std::string kernel_version = "1.00";
  // The FPGA design it runs, the one its update image would install, and the selector that
  // installs it (any other is refused).
  std::string fpga_version = "1.07";
  std::string fpga_update_version = "1.07";
  std::uint8_t fpga_selector = 1;
  std::string revision = "Rev. D";
  std::string target_family = "DSC";
  std::array<std::uint8_t, 6> mac{0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
  std::uint32_t uptime_seconds = 90061;
  // How long a reset keeps the device away, in the device's own time (pass_time).
  std::chrono::milliseconds reboot_time{300};
  // The framework's components by the sub-command that asks for them (types 13 to 16): the
  // primary bootloader's is 1, the eMMC application's 3 and the bootstrap's 5; each image that
  // starts reports its own. With in_bootloader the eMMC application is missing.
  std::array<std::uint32_t, 6> component_versions{};
  bool in_bootloader = false;
};

// Faults of the flash, each in force until cleared.
struct programmer_faults {
  // A write whose range holds this address answers failure and writes nothing.
  std::optional<std::uint32_t> failing_write_at;
  // The byte written at this address is stored with its lowest bit flipped.
  std::optional<std::uint32_t> corrupt_write_at;
};

class programmer {
 public:
  static constexpr std::uint8_t kAcknowledge = 0xEE;
  static constexpr std::uint8_t kRefusal = 0xE0;
  static constexpr std::uint8_t kPodCommandOffset = 100;
  static constexpr std::uint32_t kFlashBase = 0xF0000000;
  static constexpr std::size_t kFlashBytes = 0x200000;
  static constexpr std::size_t kWriteLimit = 228;
  static constexpr std::uint32_t kPrimaryImage = 0xF0010400;
  static constexpr std::uint32_t kPrimaryRecord = 0xF003FFF8;
  static constexpr std::uint32_t kMainImage = 0xF0090400;
  static constexpr std::uint32_t kMainRecord = 0xF010FFF8;

  explicit programmer(jtag_pins& target, programmer_identity identity = {});

  // Runs one command; the reply (possibly empty) is what the device sends back. Thread-safe:
  // front ends call it from their own threads.
  std::vector<std::uint8_t> run(std::uint8_t channel, std::span<const std::uint8_t> command);
  // A reset is under way: the device takes nothing until it is up again.
  bool rebooting() const;
  // Time passes for the device (a host waiting for it to come back); a reset whose time is up
  // ends in a start.
  void pass_time(std::chrono::milliseconds elapsed);
  // Its power cut and back: a reset under way ends, and the boot ROM picks what runs.
  void power_cycle();

  const programmer_identity& identity() const { return identity_; }
  std::uint32_t commands_run() const;
  std::uint32_t resets() const;
  std::uint8_t speed_low() const;
  std::uint8_t speed_high() const;
  bool target_powered() const;
  std::uint8_t target_voltage() const;
  // Flash bytes at device addresses (cut to the flash).
  std::vector<std::uint8_t> flash(std::uint32_t address, std::size_t count) const;
  // The running region's name and version text, and the FPGA design's version.
  std::string running_region() const;
  std::string running_version() const;
  std::string fpga_version() const;
  void set_faults(const programmer_faults& faults);
  // The framework's memories (types 13 to 16).
  std::vector<std::uint8_t> framework_bytes(std::uint8_t region, std::uint32_t address,
                                            std::uint32_t count) const;
  void set_framework_faults(const sector_framework::faults& faults);
  std::uint32_t component_version(std::size_t sub) const;
  bool in_bootloader() const;

 private:
  enum class runner { boot_rom, primary_kernel, intermediate_kernel, main_firmware };
  struct flash_record {
    std::uint32_t length = 0;
    std::uint32_t crc = 0;
  };

  std::vector<std::uint8_t> device_command(std::span<const std::uint8_t> command);
  std::vector<std::uint8_t> programming_command(std::span<const std::uint8_t> command);
  std::vector<std::uint8_t> pod_packet(std::span<const std::uint8_t> command);
  std::vector<std::uint8_t> framework_command(std::span<const std::uint8_t> command);
  bool shift_batch(std::span<const std::uint8_t> args, std::vector<std::uint8_t>& reply);
  std::uint16_t shift(std::uint8_t bits, std::uint16_t tms, std::uint16_t data);
  std::string info_text() const;

  bool framework_device() const;
  void make_factory_flash();
  void make_factory_framework();
  void start();
  void start_framework();
  std::uint32_t word_at(std::uint32_t address) const;
  void put_word(std::uint32_t address, std::uint32_t value);
  flash_record record_at(std::uint32_t address) const;
  bool image_checks(std::uint32_t image, const flash_record& record, std::uint32_t limit) const;
  bool second_region_checks() const;
  std::span<const std::uint8_t> image_at(std::uint32_t address) const;
  std::string running_version_locked() const;
  std::string_view region_name_locked() const;
  bool erase_block(std::uint8_t block);
  bool write_flash(std::uint32_t address, std::span<const std::uint8_t> data);
  bool unlock(std::uint8_t selector);

  mutable std::mutex mutex_;
  jtag_pins& target_;
  programmer_identity identity_;
  programmer_faults faults_;
  std::vector<std::uint8_t> flash_;
  // Bit n: block n refuses erase and write.
  std::uint64_t locked_ = 0;
  runner runner_ = runner::boot_rom;
  std::string fpga_version_;
  bool fpga_updated_ = false;
  sector_framework framework_;
  std::array<std::uint32_t, 6> versions_{};
  bool in_bootloader_ = false;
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
