// The HBX-class devices' own command set: the device commands of channel 1 (identity, versions,
// status, device info, MAC address, uptimes, block unlock, update markers) and the programming
// commands of channel 2 (reset, block erase and write, speed, logic update, CRC queries). Each
// goes through hbx_exchange, so it works on every transport; none raises.
#pragma once

#include <cstdint>
#include <span>

#include "core/short_string.h"
#include "link/udp_transport.h"

namespace qdx {

inline constexpr std::uint8_t kHbxDeviceChannel = 1;
inline constexpr std::uint8_t kHbxProgrammingChannel = 2;
inline constexpr std::uint8_t kHbxPodChannel14 = 14;
inline constexpr std::uint8_t kHbxSectorChannel = 26;

// Channel 1
inline constexpr std::uint8_t kCmdGetMac = 0x0A;
inline constexpr std::uint8_t kCmdGetIdentity = 0x0B;
inline constexpr std::uint8_t kCmdGetUptime10 = 0x10;
inline constexpr std::uint8_t kCmdGetUptime11 = 0x11;
inline constexpr std::uint8_t kCmdGetStatus = 0x18;
inline constexpr std::uint8_t kCmdGetFirmwareVersion = 0x1D;
inline constexpr std::uint8_t kCmdGetTargetFamily = 0x1E;
inline constexpr std::uint8_t kCmdGetFpgaVersion = 0x1F;
inline constexpr std::uint8_t kCmdGetInfo = 0x20;
inline constexpr std::uint8_t kCmdGetFpgaUpdateVersion = 0x24;
inline constexpr std::uint8_t kCmdGetRunningRegion = 0x2F;
inline constexpr std::uint8_t kCmdUnlockBlock = 0x30;
inline constexpr std::uint8_t kCmdBeforeUpdate = 0x3C;
inline constexpr std::uint8_t kCmdAfterUpdate = 0x3D;
// Channel 2
inline constexpr std::uint8_t kCmdResetDevice = 0x03;
inline constexpr std::uint8_t kCmdEraseBlock = 0x05;
inline constexpr std::uint8_t kCmdWriteBlock = 0x07;
inline constexpr std::uint8_t kCmdSetSpeed = 0x1D;
inline constexpr std::uint8_t kCmdUpdateFpga = 0x1F;
inline constexpr std::uint8_t kCmdCheckFpgaUpdate = 0x20;
inline constexpr std::uint8_t kCmdGetCrc = 0x28;
inline constexpr std::uint8_t kCmdGetStoredCrc = 0x29;

inline constexpr std::string_view hbx_identity_prefix = "TVK";
// Data bytes per write command: the serial short frame less the command's 12 other bytes.
inline constexpr std::size_t kWriteChunkBytes = 228;
// One hbx_write_block call takes at most this many bytes.
inline constexpr std::size_t kWriteBlockLimit = 4097;
inline constexpr std::int32_t kRebootWaitMs = 30000;

std::int32_t hbx_get_identity(short_string& dest, std::size_t max_length);
std::int32_t hbx_identify();
std::int32_t hbx_identify_with_timeout(std::int32_t ms);
std::int32_t hbx_get_firmware_version(short_string& dest, std::size_t max_length);
std::int32_t hbx_get_fpga_version(short_string& dest, std::size_t max_length);
std::int32_t hbx_get_fpga_update_version(short_string& dest, std::size_t max_length);
void hbx_get_running_region(short_string& dest);
void hbx_get_mac(short_string& dest);
void hbx_get_mac_text(short_string& dest);
void hbx_get_target_family(short_string& dest, std::size_t max_length);
std::int32_t hbx_get_uptime_10(short_string& dest, std::size_t max_length);
std::int32_t hbx_get_uptime_11(short_string& dest, std::size_t max_length);
std::int32_t hbx_get_status(std::uint8_t& status);
void hbx_get_info(hbx_device_info_record& record);
std::uint8_t hbx_set_speed(std::uint16_t value);
// Refused (false, nothing sent) when count exceeds the data given or kWriteBlockLimit.
bool hbx_write_block(std::uint32_t address, std::uint16_t count,
                     std::span<const std::uint8_t> data);
bool hbx_erase_block(std::uint8_t block);
bool hbx_unlock_block(std::uint8_t selector);
bool hbx_update_fpga(std::uint8_t selector);
bool hbx_check_fpga_update();
std::uint32_t hbx_get_crc(std::uint32_t address, std::uint32_t length);
void hbx_get_stored_crc(std::uint32_t& crc, std::uint32_t& length);
void hbx_before_update(std::uint8_t device_type);
void hbx_after_update();
std::int32_t RESETDEVICE(std::int32_t wait_ms);

// What RESETDEVICE waits with for the device to answer again; the firmware update installs its
// own. Until then the device's status command is asked until it answers.
using reboot_wait_fn = bool (*)(std::int32_t timeout_ms);
void set_reboot_wait(reboot_wait_fn fn);
// What the device's fixed waits (a reset settling, the logic update's 12 s) pass in; the
// firmware update installs its own waits. Null: sleeping.
using device_pause_fn = void (*)(std::uint32_t milliseconds);
void set_device_pause(device_pause_fn fn);

void hbx_commands_init();
void hbx_commands_fini();

}  // namespace qdx
