// A simulated USB pod: the device side of the pod packet protocol, driving a target's JTAG pins.
//
// The host writes frames (0xAA 0x55, the payload length high byte first, the payload); for each
// whole frame the pod runs the command and answers the acknowledgement 0xEE followed by the
// reply bytes. A frame that breaks the format, an unknown command or a malformed argument list
// is answered with the single refusal byte instead. Packet carriers hand the payload alone
// (handle_packet).
//
// The pod keeps:
// - the shift-sequence tables, 16 whole shifts (codes 64-79) and 16 bit-count/TMS patterns
//   (codes 80-95), empty at power-up and loaded by the host at every cable reset; batch records
//   are decoded against them, and a code whose slot was never loaded refuses the batch;
// - the three cable registers: data (bit 3 = the target's reset line, 0 holds the target in
//   reset), status (bit 7 = TDO) and control;
// - 64 KiB of interface memory, read by command 4 (any even count up to 254 bytes): the
//   microcontroller's view of its flash, whose update block (flash 0xF8000-0xFBFFF) it sees at
//   0x4000-0x7FFF and whose original firmware (flash 0xFC000-0xFFFFF, with the bootloader) at
//   0xC000-0xFFFF; each firmware's version text "M.mm" stands at +0x58 of its block, and the
//   block's top word is its marker 0x88 and the CRC-8 (0x07, from 0) of the block from the
//   marker down to its first byte (0xFFFF without one). Flash keeps its contents through every
//   restart and power cut;
// - the shift speed code and the target-power state.
// At every start the bootloader runs the updated firmware when the update block's marker and
// CRC hold, else the original firmware (which it also runs when the host asked for it, 7,143).
// Only the original firmware offers the flash commands: 7,133 / 7,134 open and close a flash
// session, 7,139 erases a 512-byte block (numbered from flash 0xF0000), 7,140 checks a range
// for erased bytes, 7,138 writes bytes within one 64-byte row; each answers a status word (0 =
// done). Only the update block can be erased or written, only inside a session; a write only
// clears bits. Both firmwares answer 7,142 (the logic's version, three digits) and restart on
// 7,143 (into the original firmware) and 7,144 (as the bootloader decides), after their
// acknowledgement.
// A pod of the FX model has its logic device on a second JTAG port: commands 7,159 (a script in
// the clear) and 7,175 (a nonce, then the script scrambled under its key) clock the script's
// items there and answer one word of captured TDO bits per item (scrambled alike for 7,175).
// Firmware with the sector framework also restarts on command (7,161) and is away for a while,
// and takes the framework's update commands (sector_framework.h) for its flash from 0x60000:
// the application area 0x60000-0xF7FFF and the checksum sector at 0xF8000, whose first eight
// bytes are the area's record (the CRC-32 of the whole area, then the image's length, each
// least significant byte first). At every start its bootloader checks the record: when it
// holds, the image in the area starts (firmware_image.h gives its name and version); an image
// named "BOOTLOAD" carries a new bootloader, which is installed, after which the record is
// erased and the pod waits in its bootloader. Otherwise the bootloader stays (7,163 answers 1).
// While the application runs, the area is protected; the checksum sector is not. 7,164 answers
// the kind of the logic device (5 a MAX II, 6 a MAX 10).
// Besides single shifts it runs whole EOnCE sequences itself: block transfers and FTFx phrase
// programming.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "chip/chip.h"
#include "pod/packet_scrambler.h"
#include "pod/sector_framework.h"

namespace qdx::sim {

// The target's JTAG connector as the pod drives it: TCK, TMS and TDI out, TDO in, and the
// target's reset line. The simulated chip's pins have this shape (chip_pins).
class jtag_pins {
 public:
  virtual ~jtag_pins() = default;
  virtual void set_pins(bool tck, bool tms, bool tdi) = 0;
  virtual bool tdo() const = 0;
  // True holds the target in reset.
  virtual void set_reset(bool asserted) = 0;
};

// What the pod's firmware reports about itself.
struct pod_firmware_identity {
  // The version as the block stores it: the major as one ASCII digit ('0' + major), the minor as
  // two ASCII digits.
  std::uint8_t major = 3;
  std::uint8_t minor = 7;
  // Pods whose firmware runs from the high block keep the version block at 0xC058; the block at
  // 0x4000 is then erased.
  bool version_in_high_block = false;
  // The block's checksum word; without it the word reads 0xFFFF (erased).
  bool checksum_present = true;
  // The sector-based firmware framework: component versions (sub-commands 0-5; the bootloader's
  // is 1, the application's 2) and whether the pod starts in its bootloader (its application
  // area erased) or with an application of version 2 in the area. Older firmware refuses every
  // framework command.
  bool sector_framework = false;
  std::array<std::uint32_t, 6> component_versions{};
  bool in_bootloader = false;
  // The answer to 7,164; none: the command is acknowledged without a byte.
  std::optional<std::uint8_t> logic_kind{};
  // The framework's reboot command (7,161) restarts the firmware, which answers nothing until
  // this much of the pod's own time has passed (pass_time); then the pod restarts.
  std::uint32_t reboot_ms = 3000;
  // The logic's version as command 7,142 reports it (three digits).
  std::uint16_t logic_version = 105;
};

// Faults the pod can be told to show; all off by default, each in force until cleared.
struct pod_faults {
  // Answer this byte in place of the acknowledgement.
  bool wrong_acknowledge = false;
  std::uint8_t acknowledge_byte = 0x00;
  // Take frames and answer nothing.
  bool silent = false;
  // Sent right after each answer, so that they stand before the next reply.
  std::vector<std::uint8_t> stray_bytes;
  // Send only this many bytes of each answer (acknowledgement included); negative = all.
  std::int32_t cut_answer_to = -1;
  // Not 0: every block erase fails with this status word and erases nothing.
  std::uint16_t erase_error_word = 0;
  // Worn cells: these bits of the byte at this flash address stay 1 whatever is written.
  std::uint32_t worn_flash_address = 0;
  std::uint8_t worn_flash_bits = 0;
};

class usb_pod {
 public:
  static constexpr std::uint8_t kFrameMarkFirst = 0xAA;
  static constexpr std::uint8_t kFrameMarkSecond = 0x55;
  static constexpr std::uint8_t kAcknowledge = 0xEE;
  static constexpr std::uint8_t kRefusal = 0xE0;
  // The firmware's command buffer: a longer payload is taken and refused. Framework firmware
  // takes a whole write of 1200 bytes with its command fields.
  static constexpr std::size_t kPayloadLimit = 1200;
  static constexpr std::size_t kFrameworkPayloadLimit = 1280;
  static constexpr std::uint32_t kFrameworkArea = 0x60000;
  static constexpr std::uint32_t kFrameworkAreaBytes = 0x98000;
  static constexpr std::uint32_t kFrameworkChecksumSector = 0xF8000;
  static constexpr std::uint8_t kFrameworkRegion = 0;
  static constexpr std::size_t kMemoryBytes = 0x10000;
  static constexpr std::size_t kWholeSequenceSlots = 16;
  static constexpr std::size_t kPatternSequenceSlots = 16;
  // Data register at power-up: every line pulled high, the target out of reset.
  static constexpr std::uint8_t kDataRegisterAtPowerUp = 0xFF;

  static constexpr std::uint8_t kUpdateMarker = 0x88;

  explicit usb_pod(jtag_pins& target, const pod_firmware_identity& identity = {});

  // A pod made with this firmware: its flash from the identity, then a start.
  void power_up(const pod_firmware_identity& identity);
  // Power cycled: tables empty, registers at their power-up values, nothing queued; the flash
  // as it was, and the bootloader chooses the firmware.
  void restart();
  // The logic device on the second JTAG port (FX pods); null: none.
  void attach_logic(jtag_pins* logic) { logic_ = logic; }

  // ---- The host's side of the cable ----
  // Bytes from the host, framed; whole frames are answered into the output queue.
  void receive(std::span<const std::uint8_t> bytes);
  // One payload without its frame (packet carriers); the answer goes to the output queue.
  void handle_packet(std::span<const std::uint8_t> payload);
  std::size_t output_size() const { return output_.size(); }
  // Takes up to into.size() bytes of the output queue; returns how many.
  std::size_t take_output(std::span<std::uint8_t> into);
  void clear_output() { output_.clear(); }
  // Sends bytes nobody asked for (line noise, a pod restarting).
  void send_unsolicited(std::span<const std::uint8_t> bytes);

  pod_faults& faults() { return faults_; }

  // ---- The firmware's restart ----
  // True from the reboot command until its time has passed; frames are taken and dropped.
  bool rebooting() const { return away_ms_ > 0; }
  // Time passes for the pod; a reboot whose time is up ends in a power-up.
  void pass_time(std::uint32_t ms);
  std::uint32_t reboots() const { return reboots_; }

  // ---- What a test may inspect ----
  std::span<std::uint8_t, kMemoryBytes> memory() { return memory_; }
  std::uint8_t data_register() const { return data_register_; }
  std::uint8_t control_register() const { return control_register_; }
  std::uint8_t speed_code() const { return speed_code_; }
  bool target_powered() const { return target_powered_; }
  std::uint8_t target_voltage() const { return target_voltage_; }
  std::uint32_t frames_answered() const { return frames_answered_; }
  std::uint32_t frames_refused() const { return frames_refused_; }
  std::uint32_t updated_firmware_switches() const { return firmware_switches_; }
  // The CRC-8 (0x07) of the upgrade block from its marker at 0x7FFE down to 0x4000, as command
  // 7,149 reports it and the bootloader checks it.
  std::uint8_t upgrade_block_crc8() const;
  bool running_updated_firmware() const { return running_updated_; }
  // Flash writes (7,138) the pod carried out.
  std::uint32_t flash_writes() const { return flash_writes_; }
  std::uint32_t logic_scripts() const { return logic_scripts_; }
  // The sector framework's flash and commands (framework firmware only).
  sector_framework& framework() { return framework_; }
  // Framework firmware: whether the bootloader runs (no application started), and the version
  // each sub-command of 7,162 reports.
  bool in_bootloader() const { return in_bootloader_; }
  std::uint32_t component_version(std::size_t sub) const { return versions_.at(sub); }

 private:
  struct shift_pattern {
    std::uint8_t bits = 0;
    std::uint16_t tms = 0;
    std::uint16_t data = 0;
    bool loaded = false;
  };
  enum class frame_state { mark_first, mark_second, length_high, length_low, payload };

  enum class boot_request { none, original, as_bootloader_decides };

  void run_command(std::span<const std::uint8_t> payload);
  // The firmware the bootloader starts; volatile state as at power-up, the output kept.
  void start_firmware(bool original);
  bool update_block_valid() const;
  bool flash_command(std::uint8_t command, std::span<const std::uint8_t> args,
                     std::vector<std::uint8_t>& reply);
  std::uint16_t erase_flash_block(std::uint16_t block);
  std::uint16_t check_erased(std::uint32_t address, std::uint32_t count) const;
  std::uint16_t write_flash(std::uint32_t address, std::span<const std::uint8_t> bytes);
  bool run_logic_script(std::span<const std::uint8_t> args, bool scrambled,
                        std::vector<std::uint8_t>& reply);
  std::uint16_t logic_shift(std::uint8_t bits, std::uint16_t tms, std::uint16_t data);
  bool run_extended(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& reply);
  bool read_memory(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& reply);
  bool load_whole_sequences(std::span<const std::uint8_t> args);
  bool load_pattern_sequences(std::span<const std::uint8_t> args);
  bool shift_batch(std::span<const std::uint8_t> args, std::vector<std::uint8_t>& reply);
  std::uint16_t shift(std::uint8_t bits, std::uint16_t tms, std::uint16_t data);
  bool clock_bit(bool tms, bool tdi);
  // The block engine: EOnCE transfers run by the pod itself, data scans walked from
  // Run-Test/Idle or Update-DR straight to the next Shift-DR.
  bool block_transfer(std::uint8_t command, std::span<const std::uint8_t> args,
                      std::vector<std::uint8_t>& reply);
  std::uint32_t dr_scan(std::uint32_t data, unsigned bits);
  // Command 7,0x44: FTFx phrases programmed through injected moves.
  bool program_phrases(std::span<const std::uint8_t> args);
  // FSTAT read through the core until the last command completed; false on an error flag or
  // when it never does.
  bool flash_ready();
  void once_exec(std::span<const std::uint16_t> words);
  void load_address_register(std::uint16_t move_long_immediate, std::uint32_t value);
  std::uint8_t status_register() const;
  void write_data_register(std::uint8_t value);
  void answer(bool accepted, std::span<const std::uint8_t> reply);
  void write_version_block(const pod_firmware_identity& identity);
  std::size_t payload_limit() const;
  void make_framework_flash(const pod_firmware_identity& identity);
  void boot_framework();

  jtag_pins& target_;
  pod_firmware_identity identity_;
  pod_faults faults_;
  std::array<std::uint8_t, kMemoryBytes> memory_{};
  std::array<shift_pattern, kWholeSequenceSlots> whole_sequences_{};
  std::array<shift_pattern, kPatternSequenceSlots> pattern_sequences_{};
  // The levels the pod drives on TMS and TDI.
  bool tms_ = true;
  bool tdi_ = true;
  std::uint8_t data_register_ = kDataRegisterAtPowerUp;
  std::uint8_t control_register_ = 0xFF;
  std::uint8_t speed_code_ = 0;
  bool target_powered_ = false;
  std::uint8_t target_voltage_ = 0;

  frame_state frame_state_ = frame_state::mark_first;
  std::uint16_t frame_length_ = 0;
  std::vector<std::uint8_t> frame_payload_;
  bool frame_overlong_ = false;
  std::deque<std::uint8_t> output_;

  std::uint32_t frames_answered_ = 0;
  std::uint32_t frames_refused_ = 0;
  std::uint32_t firmware_switches_ = 0;
  std::uint32_t away_ms_ = 0;
  std::uint32_t reboots_ = 0;

  bool running_updated_ = false;
  bool flash_session_ = false;
  boot_request boot_request_ = boot_request::none;
  std::uint32_t flash_writes_ = 0;
  jtag_pins* logic_ = nullptr;
  std::uint32_t logic_scripts_ = 0;
  packet_scrambler scrambler_;
  sector_framework framework_;
  std::array<std::uint32_t, 6> versions_{};
  bool in_bootloader_ = false;
};

// The simulated chip on the end of the pod's JTAG cable.
class chip_pins : public jtag_pins {
 public:
  explicit chip_pins(chip& target) : chip_(target) {}
  void set_pins(bool tck, bool tms, bool tdi) override { chip_.set_pins(tck, tms, tdi); }
  bool tdo() const override { return chip_.tdo(); }
  void set_reset(bool asserted) override { chip_.set_reset(asserted); }

 private:
  chip& chip_;
};

}  // namespace qdx::sim
