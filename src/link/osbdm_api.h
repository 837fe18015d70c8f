// The entries of the OSBDM/OSJTAG driver library as this system calls them, and the values it
// relies on. The simulated library in sim/ implements exactly this face.
#pragma once

#include <cstdint>

namespace qdx::osbdm_api {

// osbdm_get_version puts its eight values here in the buffer, in this order.
inline constexpr std::uint32_t kVersionFirstByte = 2;
inline constexpr std::uint32_t kVersionValues = 8;
// The circuit's exchange buffer, command byte and result marker included.
inline constexpr std::uint32_t kExchangeBufferBytes = 64;
// The special-feature exchange writes its reply from this byte of the buffer on.
inline constexpr std::uint32_t kExchangeDataOffset = 2;

inline constexpr std::uint8_t kOk = 0;

extern "C" {
using osbdm_DLL_VERSION_fn = std::uint32_t (*)();
using osbdm_open_fn = std::uint8_t (*)(std::uint8_t circuit);
using osbdm_close_fn = void (*)();
using osbdm_init_fn = std::uint8_t (*)();
using osbdm_init_hardware_fn = std::uint8_t (*)();
// Runs one pod command: its code, its data length in (the reply length out), and the data in
// the buffer, overwritten by the reply data.
using osbdmAPI_exchange_special_feature_command_fn = std::uint8_t (*)(std::uint8_t command,
                                                                      std::uint32_t* length,
                                                                      std::uint8_t* buffer);
using osbdm_get_version_fn = std::uint8_t (*)(std::uint8_t* buffer);
using osbdm_set_speed_fn = std::uint8_t (*)(std::uint32_t speed);
using osbdm_get_speed_fn = std::uint8_t (*)(std::uint32_t* speed);
using osbdm_target_reset_fn = std::uint8_t (*)(std::uint8_t mode);
using osbdm_target_halt_fn = std::uint8_t (*)();
using osbdm_target_go_fn = std::uint8_t (*)();
using osbdm_target_step_fn = std::uint8_t (*)();
using osbdm_bootloader_open_device_fn = std::uint8_t (*)(std::uint8_t circuit);
using osbdm_bootloader_erase_flash_block_fn = std::uint8_t (*)(std::uint32_t first,
                                                               std::uint32_t last);
using osbdm_bootloader_program_flash_block_fn = std::uint8_t (*)(std::uint32_t address,
                                                                 std::uint32_t length,
                                                                 std::uint8_t* data);
using osbdm_bootloader_verify_flash_block_fn = std::uint8_t (*)(std::uint32_t address,
                                                                std::uint32_t length,
                                                                std::uint8_t* data);
using osbdm_write_block_fn = std::uint8_t (*)(std::uint8_t type, std::uint8_t width,
                                              std::uint32_t address, std::uint8_t* data,
                                              std::uint32_t length);
using osbdm_read_block_fn = std::uint8_t (*)(std::uint8_t type, std::uint8_t width,
                                             std::uint32_t address, std::uint8_t* data,
                                             std::uint32_t length);
using osbdm_write_fill_fn = std::uint8_t (*)(std::uint8_t type, std::uint8_t width,
                                             std::uint32_t address, std::uint8_t* data,
                                             std::uint32_t length);
}

}  // namespace qdx::osbdm_api
