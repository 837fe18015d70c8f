// A simulated OSBDM/OSJTAG circuit embedded on a target board: a small USB controller whose
// debug firmware runs the pod command set on the board's JTAG lines, and a bootloader that
// rewrites that firmware.
//
// - Debug mode: the special-feature exchange takes one command (its code and data, at most
//   kCommandBytes with the class byte and the code) and answers the reply data (at most
//   kReplyBytes) or an error status. The JTAG commands run on a pod engine; command 51 ends the
//   debug session.
// - Firmware identity: eight bytes (hardware and software versions, build version, target
//   type, firmware type, build revision, board id, circuit id).
// - Bootloader mode: entered when the board is plugged in with the bootloader jumper set. Its
//   flash keeps the firmware between kFirmwareFirst and kFirmwareLast; blocks erase to 0xFF and
//   programming only clears bits; the bootloader below and the vectors above are protected.
// - Without the jumper the bootloader jumps into the firmware area without looking at what it
//   holds. The simulator cannot run the controller's code, so it knows firmware builds by their
//   bytes: an area that holds a build whole runs it, in debug mode with that build's identity;
//   an area that holds none whole (erased, or left half-written) runs nothing that answers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "pod/pod.h"

namespace qdx::sim {

struct osbdm_identity {
  std::uint8_t hardware_version = 0x10;
  std::uint8_t software_version = 0x10;
  std::uint8_t build_version = 1;
  std::uint8_t target_type = 5;    // the DSC architecture
  std::uint8_t firmware_type = 1;  // bit 0: embedded
  std::uint8_t build_revision = 2;
  std::uint8_t board_id = 0;
  std::uint8_t circuit_id = 0;
};

// A build of the debug firmware: the whole firmware area as it fills it, and the identity its
// code reports.
struct osbdm_firmware_build {
  std::vector<std::uint8_t> area;
  osbdm_identity identity;
};

class osbdm_circuit {
 public:
  static constexpr std::uint8_t kStatusOk = 0;
  static constexpr std::uint8_t kStatusRefused = 2;
  static constexpr std::uint8_t kStatusWrongMode = 3;
  static constexpr std::uint8_t kStatusFlashError = 4;
  // The USB packet is 64 bytes; a command keeps 56 of them, a reply 62.
  static constexpr std::size_t kCommandBytes = 56;
  static constexpr std::size_t kReplyBytes = 62;
  static constexpr std::uint8_t kCommandCloseSession = 51;
  static constexpr std::uint32_t kFlashBytes = 0x10000;
  static constexpr std::uint32_t kFirmwareFirst = 0x10B0;
  static constexpr std::uint32_t kFirmwareLast = 0xFBFF;
  static constexpr std::uint32_t kFirmwareBytes = kFirmwareLast - kFirmwareFirst + 1;

  explicit osbdm_circuit(jtag_pins& target);

  // The board plugged in (again): the jumper starts the bootloader; without it the firmware
  // area runs the build it holds whole, if any. A debug session ends.
  void plug_in(bool bootloader_jumper, std::span<const osbdm_firmware_build> builds);
  bool in_bootloader_mode() const { return mode_ == mode::bootloader; }
  bool runs_debug_firmware() const { return mode_ == mode::debug_firmware; }

  // ---- Debug mode ----
  std::uint8_t special_feature(std::uint8_t code, std::span<const std::uint8_t> data,
                               std::vector<std::uint8_t>& reply);
  // The eight identity bytes of the running build, in their order.
  std::array<std::uint8_t, 8> identity_bytes() const;
  std::uint32_t sessions_closed() const { return sessions_closed_; }

  // ---- Bootloader mode ----
  std::uint8_t erase(std::uint32_t first, std::uint32_t last);
  std::uint8_t program(std::uint32_t address, std::span<const std::uint8_t> data);
  std::uint8_t verify(std::uint32_t address, std::span<const std::uint8_t> data) const;
  std::span<const std::uint8_t, kFlashBytes> flash() const { return flash_; }
  // The firmware area filled as the factory's programmer fills it, past the bootloader's
  // protection; false unless the bytes are the whole area.
  bool load_firmware_area(std::span<const std::uint8_t> area);

 private:
  enum class mode { debug_firmware, bootloader, no_firmware };
  static bool in_firmware_area(std::uint32_t address, std::size_t length);

  usb_pod engine_;
  osbdm_identity identity_;
  mode mode_ = mode::no_firmware;
  std::uint32_t sessions_closed_ = 0;
  std::array<std::uint8_t, kFlashBytes> flash_{};
};

}  // namespace qdx::sim
