// What a test may do with the simulated OSBDM/OSJTAG driver library beyond its own entries:
// plug in boards (each an embedded circuit on a simulated chip), set their bootloader jumper and
// look at and fill their flash. Tests reach these entries by name in the loaded library.
#pragma once

#include <cstdint>

extern "C" {
struct qdx_sim_osbdm_identity {
  std::uint8_t hardware_version;
  std::uint8_t software_version;
  std::uint8_t build_version;
  std::uint8_t target_type;
  std::uint8_t firmware_type;
  std::uint8_t build_revision;
  std::uint8_t board_id;
  std::uint8_t circuit_id;
};
// Unplugs every board.
using qdx_sim_osbdm_clear_fn = void (*)();
// Plugs in a board; returns its number from 0.
using qdx_sim_osbdm_plug_in_fn = std::int32_t (*)(const qdx_sim_osbdm_identity* identity,
                                                  std::int32_t bootloader_jumper);
// Plugs the board in again with the jumper set or not.
using qdx_sim_osbdm_replug_fn = void (*)(std::int32_t board, std::int32_t bootloader_jumper);
// Debug sessions the host closed with command 51.
using qdx_sim_osbdm_sessions_closed_fn = std::uint32_t (*)(std::int32_t board);
// Copies count bytes of the circuit's flash from address; false outside the flash.
using qdx_sim_osbdm_read_flash_fn = std::int32_t (*)(std::int32_t board, std::uint32_t address,
                                                     std::uint8_t* into, std::uint32_t count);

// Puts count bytes into the circuit's flash from address, as its factory did; false outside the
// flash.
using qdx_sim_osbdm_load_flash_fn = std::int32_t (*)(std::int32_t board, std::uint32_t address,
                                                     const std::uint8_t* bytes,
                                                     std::uint32_t count);
}

inline constexpr const char* kSimOsbdmClear = "qdx_sim_osbdm_clear";
inline constexpr const char* kSimOsbdmPlugIn = "qdx_sim_osbdm_plug_in";
inline constexpr const char* kSimOsbdmReplug = "qdx_sim_osbdm_replug";
inline constexpr const char* kSimOsbdmSessionsClosed = "qdx_sim_osbdm_sessions_closed";
inline constexpr const char* kSimOsbdmReadFlash = "qdx_sim_osbdm_read_flash";
inline constexpr const char* kSimOsbdmLoadFlash = "qdx_sim_osbdm_load_flash";
