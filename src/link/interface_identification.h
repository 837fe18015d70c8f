// Resetting the link to an opened interface: identify it and its firmware version, announce it
// once per load, hand the firmware to the update check, then load the interface's shift tables,
// apply the shift speed and power the target when the settings ask for it. Also the interface's
// memory reads, the sector-framework queries, the speed command and target power.
//
// Pods of every carrier are identified here in full (an OSBDM circuit's version comes from its
// version record). An HBX-class device is identified through its own commands (identity, device
// info, firmware version text) and takes its speed through the programmer link.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/short_string.h"

namespace qdx {

inline constexpr std::uint16_t kFirmwareBlockLow = 0x4058;
inline constexpr std::uint16_t kFirmwareBlockHigh = 0xC058;

void RESET_CABLE();
void identify_interface();
std::uint16_t READ_CABLE_WORD(std::uint16_t address);
void Check_firmware_version(std::uint16_t address);
std::uint8_t USB_QUILLMARK_GET_UPGRADE_CRC8();
void switch_to_updated_firmware();
bool hardware_type_supports_Trennavar_framework();
// An HBX-class device's firmware version from its version text; 19.99 when unreadable.
void check_vortenopro_version();
std::int32_t get_component_version(std::uint8_t component);

// A programmer-class device's information record of one component.
inline constexpr std::int32_t kNoComponentNumber = 255;
struct component_info_record {
  std::uint32_t version = 0;
  std::int32_t number = kNoComponentNumber;
  short_string text;
};
// Fills the record from command 7,162 and answers its version. A number that does not parse
// takes the version from get_component_version and fails the link (HS_ERROR 0).
std::uint32_t get_component_info(std::uint8_t component, component_info_record& record);
std::uint32_t get_component_info_version(std::uint8_t component);
void read_component_versions();
bool in_bootloader_mode();
void set_firmware_file_patterns(std::string_view directory);
void set_quillmark_hw_shift_speed(std::uint16_t code);

void power_up_command(std::uint8_t voltage_code);
bool target_power_status(std::uint8_t voltage_code);
void poweruptarget(std::uint8_t voltage_code);
void power_down_target();

std::uint8_t firmware_version_major();
std::uint8_t firmware_version_minor();
// 1 when the interface runs the sector-based firmware framework, which moves blocks in packets
// of its own; the identification sets it, tests of the access layer choose it.
std::uint8_t trennavar_framework();
void set_trennavar_framework(bool on);
// 1 until the first successful identification after load.
std::uint8_t first_identification();
// The name the interface was announced under ("BDM QUILLMARK ", ...).
short_string interface_display_name();
bool target_powered();
std::uint8_t target_power_voltage();
// Set through the host's special features: the next cable reset asks for a forced update.
void set_force_update_requested(std::uint8_t requested);
// Set by the cable reset when a forced update was asked for; while it is set
// get_component_version answers 0. The update reads and clears it.
std::uint8_t force_update_pending();
void set_force_update_pending(std::uint8_t pending);
// 128 on WinDriver pods of models 1 to 3, else 0; recorded only.
std::uint8_t bootloader_command_base();

// ---- The firmware update check, through the identification's own seam -----------------------

// What the first identification after load hands the check, once per folder searched: the
// interface's file-name patterns (a directory, a separator, then a name in which '?' stands for
// a version digit of the extension; pods set only the first, the programmer class all four, the
// kernel file's name without its extension), its firmware version and its interface_type.
struct firmware_update_request {
  short_string update_file_pattern;
  short_string programmer_firmware_pattern;
  short_string programmer_upgrade_pattern;
  short_string kernel_file_base;
  std::uint16_t version_number = 0;  // major x 100 + minor; 0 makes any image newer
  std::uint8_t interface_kind = 0;
  short_string version_text;  // "M.mm"
};
// Runs the check and answers whether it updated the interface (no second folder is then
// searched). An exception of the check passes through the identification.
using firmware_update_check = bool (*)(const firmware_update_request& request);
// Installed by the update; until then no check runs.
void set_firmware_update_check(firmware_update_check check);

// The access layer's loading of the interface's predefined shift sequences, which every cable
// reset runs; until it is installed nothing is loaded.
using shift_sequence_loader = void (*)();
void set_shift_sequence_loader(shift_sequence_loader loader);

void interface_identification_init();
void interface_identification_fini();

}  // namespace qdx
