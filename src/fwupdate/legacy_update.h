// The legacy firmware update: the flow the update check runs for interfaces without the
// sector-based framework. Its frame reports every step to the update dialog; for the USB pods
// (through the USB driver kit or the FTDI library) it boots the pod into its original firmware,
// erases the 16 KiB update block at flash 0xF8000-0xFBFFF, programs it in 64-byte rows, reads it
// back and compares it with the image, writes the marker byte and the CRC-8 that make the pod's
// bootloader start the new firmware, restarts the pod into it and, on a pod of the FX model,
// reprograms its logic. Pods through the OSBDM library take the OSBDM flow; the programmer class
// takes the steps its own update installs, inside the same frame.
//
// The pod's update block is seen at interface addresses 0x4000-0x7FFF (flash address - 0xF4000),
// the updated firmware's version text at 0x4058, the original firmware's at 0xC058.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/short_string.h"
#include "fwupdate/firmware_update.h"
#include "fwupdate/image_verdict.h"

namespace qdx {

inline constexpr std::uint32_t kLegacyWindowFirst = 0xF8000;
inline constexpr std::uint32_t kLegacyWindowLast = 0xFBFFF;
inline constexpr std::uint32_t kLegacyWindowBytes = kLegacyWindowLast - kLegacyWindowFirst + 1;
// The last two bytes of the update block: the marker 0x88 and the CRC-8 of the block below it
// (marker included), which only the flow itself writes, after verification.
inline constexpr std::uint32_t kLegacyMarkerAddress = 0xFBFFE;
inline constexpr std::uint8_t kLegacyMarker = 0x88;

// The frame's answer to an update file that is there but is no image it may write.
inline constexpr std::string_view kInvalidUpdateData = "The Update File contains invalid data.";

// Logic variants of update_interface_logic.
inline constexpr std::uint8_t kLogicMax2Plain = 0;
inline constexpr std::uint8_t kLogicMax2Scrambled = 1;
inline constexpr std::uint8_t kLogicMax10 = 2;

// True when every step succeeded; the dialog has the result.
bool legacy_firmware_update();
// Whether the flow can update the interface the check recorded: every pod; the programmer class
// once its steps are installed.
bool legacy_update_available();

// Interface memory through command 4: one word, or bytes (the count read is rounded up to even;
// buffer.size() bytes are filled, each word high byte first).
std::uint16_t read_interface_word(std::uint16_t address);
void read_interface_bytes(std::uint16_t address, std::span<std::uint8_t> buffer);
// The logic's version: three digits as a number.
std::int32_t read_pld_version();
// The version text at an interface address ("M.mm"); 255.255 for a major of 4 or 5 whose block
// has no checksum word; erased marks a text of erased bytes.
pod_version read_pod_version_at(std::uint16_t address);
void boot_to_original_firmware();
void boot_to_updated_firmware();
void set_link_state(std::int16_t status);
bool link_failed();
// Reprograms the logic of a pod of the FX model: variant 0 a MAX II with scripts in the clear,
// 1 scrambled, 2 a MAX 10. False for any other pod or variant, or when a step failed.
bool update_interface_logic(std::uint8_t variant);
// The logic device of a logic variant looked at without writing it, before a flow erases
// anything: false after a line saying what was found.
bool check_interface_logic(std::uint8_t variant);
// Whether the loaded image holds logic data for the device of a logic variant.
bool image_holds_logic(std::uint8_t variant);

// The programmer class's own steps inside the frame, installed by its update. The judges run
// before the dialog opens and before anything is erased; the other steps each write their own
// lines and answer false after their failure line, and the frame then reports the failure.
struct programmer_update_steps {
  // The update file is the upgrade pattern's: every file the kernel path will write, judged;
  // then, in place of loading, erasing, writing and closing the image, kernels and main firmware.
  void (*judge_kernel_path)(image_verdict& verdict) = nullptr;
  bool (*kernel_and_main_firmware)() = nullptr;
  // The image of the first or second pattern, once loaded: its judgement, the erase, the writing
  // (walking the image's blocks) and its closing record with the device's reset.
  void (*judge_image)(image_verdict& verdict) = nullptr;
  bool (*erase_image_area)() = nullptr;
  bool (*write_image)() = nullptr;
  bool (*close_image)() = nullptr;
  // After either: the device's FPGA design.
  bool (*fpga)() = nullptr;
};
// All members set, or none (the programmer class is then not updated).
void set_programmer_update_steps(const programmer_update_steps& steps);

void legacy_update_init();
void legacy_update_fini();

}  // namespace qdx
