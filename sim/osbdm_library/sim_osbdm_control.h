// What a test may do with the simulated OSBDM/OSJTAG driver library beyond its own entries:
// plug in boards (each an embedded circuit on a simulated chip), set their bootloader jumper,
// name the firmware builds the circuits run, pull a board's cable and look at its flash. Tests
// reach these entries by name in the loaded library.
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
// Unplugs every board and forgets every build.
using qdx_sim_osbdm_clear_fn = void (*)();
// Plugs in a board as it leaves the factory: its firmware area holds a build of its own that
// reports this identity. Returns its number from 0.
using qdx_sim_osbdm_plug_in_fn = std::int32_t (*)(const qdx_sim_osbdm_identity* identity,
                                                  std::int32_t bootloader_jumper);
// Plugs the board in again with the jumper set or not (a pulled cable is back).
using qdx_sim_osbdm_replug_fn = void (*)(std::int32_t board, std::int32_t bootloader_jumper);
// A build of the debug firmware: the whole firmware area (0x10B0-0xFBFF, count bytes) as it
// fills it, and the identity it reports when a circuit runs it. False unless count is the area's.
using qdx_sim_osbdm_add_firmware_fn = std::int32_t (*)(const qdx_sim_osbdm_identity* identity,
                                                       const std::uint8_t* area,
                                                       std::uint32_t count);
// Pulls the board's cable at the occurrence-th call (from 1, counted from now) of the library
// entry of that name on the board: before the circuit takes it, or once it has run it (its answer
// lost). Until the board is plugged in again it is neither listed nor reached.
using qdx_sim_osbdm_pull_cable_fn = void (*)(std::int32_t board, const char* entry,
                                             std::uint32_t occurrence, std::int32_t after_run);
// Debug sessions the host closed with command 51.
using qdx_sim_osbdm_sessions_closed_fn = std::uint32_t (*)(std::int32_t board);
// Copies count bytes of the circuit's flash from address; false outside the flash.
using qdx_sim_osbdm_read_flash_fn = std::int32_t (*)(std::int32_t board, std::uint32_t address,
                                                     std::uint8_t* into, std::uint32_t count);
}

inline constexpr const char* kSimOsbdmClear = "qdx_sim_osbdm_clear";
inline constexpr const char* kSimOsbdmPlugIn = "qdx_sim_osbdm_plug_in";
inline constexpr const char* kSimOsbdmReplug = "qdx_sim_osbdm_replug";
inline constexpr const char* kSimOsbdmSessionsClosed = "qdx_sim_osbdm_sessions_closed";
inline constexpr const char* kSimOsbdmReadFlash = "qdx_sim_osbdm_read_flash";
inline constexpr const char* kSimOsbdmAddFirmware = "qdx_sim_osbdm_add_firmware";
inline constexpr const char* kSimOsbdmPullCable = "qdx_sim_osbdm_pull_cable";
