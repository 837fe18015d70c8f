// The simulated OSBDM/OSJTAG driver library: boards with an embedded circuit, each circuit on a
// simulated chip. Circuits in debug mode are counted and opened by their place among those;
// circuits in bootloader mode enumerate apart and are opened through the bootloader entry. A
// board whose USB cable is out is neither listed nor reached.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chip/chip.h"
#include "link/osbdm_api.h"
#include "osbdm/circuit.h"
#include "osbdm_library/sim_osbdm_control.h"

#define QDX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using qdx::sim::osbdm_circuit;
using qdx::sim::osbdm_firmware_build;

constexpr std::uint8_t kNotOpen = 1;
constexpr std::uint8_t kNotSupported = 5;
constexpr std::uint8_t kDllVersion = 0x12;

// The cable pulled at the n-th call of one library entry on the board, before the circuit takes
// it or once it has run it (its answer lost).
struct cable_cut {
  std::string entry;
  std::uint32_t occurrence = 0;
  bool after_run = false;
  std::uint32_t seen = 0;

  bool at(std::string_view called) {
    return !entry.empty() && called == entry && ++seen == occurrence;
  }
};

struct sim_board {
  qdx::sim::chip chip;
  qdx::sim::chip_pins pins{chip};
  osbdm_circuit circuit{pins};
  bool cable_in = true;
  cable_cut cut;
};

struct sim_usb {
  std::vector<std::unique_ptr<sim_board>> boards;
  // The builds of the debug firmware the circuits know (each board's factory build among them).
  std::vector<osbdm_firmware_build> builds;
  // The boards in debug mode at the last osbdm_init, in plug-in order.
  std::vector<sim_board*> debug_circuits;
  sim_board* debug_open = nullptr;
  sim_board* bootloader_open = nullptr;
};

sim_usb& usb() {
  static sim_usb u;
  return u;
}

sim_board* board(std::int32_t n) {
  if (n < 0 || static_cast<std::size_t>(n) >= usb().boards.size()) return nullptr;
  return usb().boards[static_cast<std::size_t>(n)].get();
}

bool listed_in_debug_mode(const sim_board& b) {
  return b.cable_in && b.circuit.runs_debug_firmware();
}

bool listed_in_bootloader_mode(const sim_board& b) {
  return b.cable_in && b.circuit.in_bootloader_mode();
}

// The call reaches the board only while its cable is in; the cable goes at the call the test
// chose.
template <class Call>
std::uint8_t over_cable(sim_board* b, std::string_view entry, Call call) {
  if (!b || !b->cable_in) return kNotOpen;
  const bool here = b->cut.at(entry);
  if (here && !b->cut.after_run) {
    b->cable_in = false;
    return kNotOpen;
  }
  const std::uint8_t status = call();
  if (!here) return status;
  b->cable_in = false;
  return kNotOpen;
}

// A debug session needs its circuit still in debug mode.
sim_board* debug_board() {
  sim_board* b = usb().debug_open;
  return b && b->circuit.runs_debug_firmware() ? b : nullptr;
}

sim_board* bootloader_board() {
  sim_board* b = usb().bootloader_open;
  return b && b->circuit.in_bootloader_mode() ? b : nullptr;
}

// What the factory puts in a board's firmware area: a build that reports the identity the test
// gives, its bytes that identity over and over, so boards of other identities hold other builds.
osbdm_firmware_build factory_build(const qdx::sim::osbdm_identity& id) {
  const std::uint8_t bytes[] = {id.hardware_version, id.software_version, id.build_version,
                                id.target_type,      id.firmware_type,    id.build_revision,
                                id.board_id,         id.circuit_id};
  osbdm_firmware_build build{std::vector<std::uint8_t>(osbdm_circuit::kFirmwareBytes), id};
  for (std::size_t i = 0; i < build.area.size(); ++i) build.area[i] = bytes[i % std::size(bytes)];
  return build;
}

qdx::sim::osbdm_identity identity_of(const qdx_sim_osbdm_identity* identity) {
  qdx::sim::osbdm_identity id;
  if (identity) {
    id = {identity->hardware_version, identity->software_version, identity->build_version,
          identity->target_type,      identity->firmware_type,    identity->build_revision,
          identity->board_id,         identity->circuit_id};
  }
  return id;
}

}  // namespace

QDX_EXPORT std::uint32_t osbdm_DLL_VERSION() {
  return kDllVersion;
}

QDX_EXPORT std::uint8_t osbdm_init() {
  sim_usb& u = usb();
  u.debug_circuits.clear();
  for (auto& b : u.boards) {
    if (listed_in_debug_mode(*b)) u.debug_circuits.push_back(b.get());
  }
  return static_cast<std::uint8_t>(std::min<std::size_t>(u.debug_circuits.size(), 0xFF));
}

QDX_EXPORT std::uint8_t osbdm_open(std::uint8_t circuit) {
  sim_usb& u = usb();
  if (circuit >= u.debug_circuits.size()) return kNotOpen;
  sim_board* b = u.debug_circuits[circuit];
  return over_cable(b, "osbdm_open", [&] {
    u.debug_open = b;
    u.bootloader_open = nullptr;
    return qdx::osbdm_api::kOk;
  });
}

QDX_EXPORT void osbdm_close() {
  usb().debug_open = nullptr;
  usb().bootloader_open = nullptr;
}

QDX_EXPORT std::uint8_t osbdm_init_hardware() {
  return over_cable(debug_board(), "osbdm_init_hardware", [] { return qdx::osbdm_api::kOk; });
}

QDX_EXPORT std::uint8_t osbdm_get_version(std::uint8_t* buffer) {
  sim_board* b = debug_board();
  if (!buffer) return kNotOpen;
  return over_cable(b, "osbdm_get_version", [&] {
    auto bytes = b->circuit.identity_bytes();
    std::copy(bytes.begin(), bytes.end(), buffer + qdx::osbdm_api::kVersionFirstByte);
    return qdx::osbdm_api::kOk;
  });
}

QDX_EXPORT std::uint8_t osbdmAPI_exchange_special_feature_command(std::uint8_t command,
                                                                  std::uint32_t* length,
                                                                  std::uint8_t* buffer) {
  sim_board* b = debug_board();
  if (!length || !buffer) return kNotOpen;
  return over_cable(b, "osbdmAPI_exchange_special_feature_command", [&]() -> std::uint8_t {
    if (*length > osbdm_circuit::kCommandBytes) return osbdm_circuit::kStatusRefused;
    std::vector<std::uint8_t> reply;
    std::uint8_t status = b->circuit.special_feature(command, std::span(buffer, *length), reply);
    if (status != osbdm_circuit::kStatusOk) return status;
    std::copy(reply.begin(), reply.end(), buffer);
    *length = static_cast<std::uint32_t>(reply.size());
    return status;
  });
}

QDX_EXPORT std::uint8_t osbdm_bootloader_open_device(std::uint8_t circuit) {
  sim_usb& u = usb();
  std::uint8_t seen = 0;
  for (auto& b : u.boards) {
    if (!listed_in_bootloader_mode(*b) || seen++ != circuit) continue;
    return over_cable(b.get(), "osbdm_bootloader_open_device", [&] {
      u.bootloader_open = b.get();
      u.debug_open = nullptr;
      return qdx::osbdm_api::kOk;
    });
  }
  return kNotOpen;
}

QDX_EXPORT std::uint8_t osbdm_bootloader_erase_flash_block(std::uint32_t first,
                                                           std::uint32_t last) {
  sim_board* b = bootloader_board();
  return over_cable(b, "osbdm_bootloader_erase_flash_block",
                    [&] { return b->circuit.erase(first, last); });
}

QDX_EXPORT std::uint8_t osbdm_bootloader_program_flash_block(std::uint32_t address,
                                                             std::uint32_t length,
                                                             std::uint8_t* data) {
  sim_board* b = bootloader_board();
  if (!data) return kNotOpen;
  return over_cable(b, "osbdm_bootloader_program_flash_block", [&] {
    return b->circuit.program(address, std::span<const std::uint8_t>(data, length));
  });
}

QDX_EXPORT std::uint8_t osbdm_bootloader_verify_flash_block(std::uint32_t address,
                                                            std::uint32_t length,
                                                            std::uint8_t* data) {
  sim_board* b = bootloader_board();
  if (!data) return kNotOpen;
  return over_cable(b, "osbdm_bootloader_verify_flash_block", [&] {
    return b->circuit.verify(address, std::span<const std::uint8_t>(data, length));
  });
}

// The library's own target operations: the system drives the target through the relayed pod
// commands instead, so these answer that they are not offered.
QDX_EXPORT std::uint8_t osbdm_set_speed(std::uint32_t) {
  return kNotSupported;
}
QDX_EXPORT std::uint8_t osbdm_get_speed(std::uint32_t*) {
  return kNotSupported;
}
QDX_EXPORT std::uint8_t osbdm_target_reset(std::uint8_t) {
  return kNotSupported;
}
QDX_EXPORT std::uint8_t osbdm_target_halt() {
  return kNotSupported;
}
QDX_EXPORT std::uint8_t osbdm_target_go() {
  return kNotSupported;
}
QDX_EXPORT std::uint8_t osbdm_target_step() {
  return kNotSupported;
}
QDX_EXPORT std::uint8_t osbdm_write_block(std::uint8_t, std::uint8_t, std::uint32_t,
                                          std::uint8_t*, std::uint32_t) {
  return kNotSupported;
}
QDX_EXPORT std::uint8_t osbdm_read_block(std::uint8_t, std::uint8_t, std::uint32_t,
                                         std::uint8_t*, std::uint32_t) {
  return kNotSupported;
}
QDX_EXPORT std::uint8_t osbdm_write_fill(std::uint8_t, std::uint8_t, std::uint32_t,
                                         std::uint8_t*, std::uint32_t) {
  return kNotSupported;
}

// ---- The test's side ----

QDX_EXPORT void qdx_sim_osbdm_clear() {
  sim_usb& u = usb();
  u.debug_open = nullptr;
  u.bootloader_open = nullptr;
  u.debug_circuits.clear();
  u.boards.clear();
  u.builds.clear();
}

QDX_EXPORT std::int32_t qdx_sim_osbdm_plug_in(const qdx_sim_osbdm_identity* identity,
                                              std::int32_t bootloader_jumper) {
  sim_usb& u = usb();
  u.builds.push_back(factory_build(identity_of(identity)));
  auto b = std::make_unique<sim_board>();
  b->circuit.load_firmware_area(u.builds.back().area);
  b->circuit.plug_in(bootloader_jumper != 0, u.builds);
  u.boards.push_back(std::move(b));
  return static_cast<std::int32_t>(u.boards.size() - 1);
}

QDX_EXPORT void qdx_sim_osbdm_replug(std::int32_t n, std::int32_t bootloader_jumper) {
  sim_usb& u = usb();
  sim_board* b = board(n);
  if (!b) return;
  if (u.debug_open == b) u.debug_open = nullptr;
  if (u.bootloader_open == b) u.bootloader_open = nullptr;
  // A cable that was pulled is back; one still waiting for its call stays set.
  if (!b->cable_in) b->cut = {};
  b->cable_in = true;
  b->circuit.plug_in(bootloader_jumper != 0, u.builds);
}

QDX_EXPORT std::int32_t qdx_sim_osbdm_add_firmware(const qdx_sim_osbdm_identity* identity,
                                                   const std::uint8_t* area,
                                                   std::uint32_t count) {
  if (!area || count != osbdm_circuit::kFirmwareBytes) return 0;
  usb().builds.push_back({std::vector<std::uint8_t>(area, area + count), identity_of(identity)});
  return 1;
}

QDX_EXPORT void qdx_sim_osbdm_pull_cable(std::int32_t n, const char* entry,
                                         std::uint32_t occurrence, std::int32_t after_run) {
  sim_board* b = board(n);
  if (!b || !entry) return;
  b->cut = {entry, occurrence, after_run != 0, 0};
}

QDX_EXPORT std::uint32_t qdx_sim_osbdm_sessions_closed(std::int32_t n) {
  sim_board* b = board(n);
  return b ? b->circuit.sessions_closed() : 0;
}

QDX_EXPORT std::int32_t qdx_sim_osbdm_read_flash(std::int32_t n, std::uint32_t address,
                                                 std::uint8_t* into, std::uint32_t count) {
  sim_board* b = board(n);
  if (!b || !into || address > osbdm_circuit::kFlashBytes ||
      count > osbdm_circuit::kFlashBytes - address) {
    return 0;
  }
  auto flash = b->circuit.flash();
  std::copy_n(flash.begin() + address, count, into);
  return 1;
}
