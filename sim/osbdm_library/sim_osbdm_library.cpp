// The simulated OSBDM/OSJTAG driver library: boards with an embedded circuit, each circuit on a
// simulated chip. Circuits in debug mode are counted and opened by their place among those;
// circuits in bootloader mode enumerate apart and are opened through the bootloader entry.
#include <algorithm>
#include <memory>
#include <vector>

#include "chip/chip.h"
#include "link/osbdm_api.h"
#include "osbdm/circuit.h"
#include "osbdm_library/sim_osbdm_control.h"

#define QDX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using qdx::sim::osbdm_circuit;

constexpr std::uint8_t kNotOpen = 1;
constexpr std::uint8_t kNotSupported = 5;
constexpr std::uint8_t kDllVersion = 0x12;

struct sim_board {
  sim_board(const qdx::sim::osbdm_identity& identity) : circuit(pins, identity) {}
  qdx::sim::chip chip;
  qdx::sim::chip_pins pins{chip};
  osbdm_circuit circuit;
};

struct sim_usb {
  std::vector<std::unique_ptr<sim_board>> boards;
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

// A debug session needs its circuit still in debug mode.
osbdm_circuit* debug_circuit() {
  sim_board* b = usb().debug_open;
  return b && !b->circuit.in_bootloader_mode() ? &b->circuit : nullptr;
}

osbdm_circuit* bootloader_circuit() {
  sim_board* b = usb().bootloader_open;
  return b && b->circuit.in_bootloader_mode() ? &b->circuit : nullptr;
}

}  // namespace

QDX_EXPORT std::uint32_t osbdm_DLL_VERSION() {
  return kDllVersion;
}

QDX_EXPORT std::uint8_t osbdm_init() {
  sim_usb& u = usb();
  u.debug_circuits.clear();
  for (auto& b : u.boards) {
    if (!b->circuit.in_bootloader_mode()) u.debug_circuits.push_back(b.get());
  }
  return static_cast<std::uint8_t>(std::min<std::size_t>(u.debug_circuits.size(), 0xFF));
}

QDX_EXPORT std::uint8_t osbdm_open(std::uint8_t circuit) {
  sim_usb& u = usb();
  if (circuit >= u.debug_circuits.size()) return kNotOpen;
  u.debug_open = u.debug_circuits[circuit];
  u.bootloader_open = nullptr;
  return qdx::osbdm_api::kOk;
}

QDX_EXPORT void osbdm_close() {
  usb().debug_open = nullptr;
  usb().bootloader_open = nullptr;
}

QDX_EXPORT std::uint8_t osbdm_init_hardware() {
  return debug_circuit() ? qdx::osbdm_api::kOk : kNotOpen;
}

QDX_EXPORT std::uint8_t osbdm_get_version(std::uint8_t* buffer) {
  osbdm_circuit* c = debug_circuit();
  if (!c || !buffer) return kNotOpen;
  auto bytes = c->identity_bytes();
  std::copy(bytes.begin(), bytes.end(), buffer + qdx::osbdm_api::kVersionFirstByte);
  return qdx::osbdm_api::kOk;
}

QDX_EXPORT std::uint8_t osbdmAPI_exchange_special_feature_command(std::uint8_t command,
                                                                  std::uint32_t* length,
                                                                  std::uint8_t* buffer) {
  osbdm_circuit* c = debug_circuit();
  if (!c || !length || !buffer) return kNotOpen;
  if (*length > osbdm_circuit::kCommandBytes) return osbdm_circuit::kStatusRefused;
  std::vector<std::uint8_t> reply;
  std::uint8_t status = c->special_feature(command, std::span(buffer, *length), reply);
  if (status != osbdm_circuit::kStatusOk) return status;
  std::copy(reply.begin(), reply.end(), buffer);
  *length = static_cast<std::uint32_t>(reply.size());
  return status;
}

QDX_EXPORT std::uint8_t osbdm_bootloader_open_device(std::uint8_t circuit) {
  sim_usb& u = usb();
  std::uint8_t seen = 0;
  for (auto& b : u.boards) {
    if (!b->circuit.in_bootloader_mode()) continue;
    if (seen++ == circuit) {
      u.bootloader_open = b.get();
      u.debug_open = nullptr;
      return qdx::osbdm_api::kOk;
    }
  }
  return kNotOpen;
}

QDX_EXPORT std::uint8_t osbdm_bootloader_erase_flash_block(std::uint32_t first,
                                                           std::uint32_t last) {
  osbdm_circuit* c = bootloader_circuit();
  return c ? c->erase(first, last) : kNotOpen;
}

QDX_EXPORT std::uint8_t osbdm_bootloader_program_flash_block(std::uint32_t address,
                                                             std::uint32_t length,
                                                             std::uint8_t* data) {
  osbdm_circuit* c = bootloader_circuit();
  if (!c || !data) return kNotOpen;
  return c->program(address, std::span<const std::uint8_t>(data, length));
}

QDX_EXPORT std::uint8_t osbdm_bootloader_verify_flash_block(std::uint32_t address,
                                                            std::uint32_t length,
                                                            std::uint8_t* data) {
  osbdm_circuit* c = bootloader_circuit();
  if (!c || !data) return kNotOpen;
  return c->verify(address, std::span<const std::uint8_t>(data, length));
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
}

QDX_EXPORT std::int32_t qdx_sim_osbdm_plug_in(const qdx_sim_osbdm_identity* identity,
                                              std::int32_t bootloader_jumper) {
  qdx::sim::osbdm_identity id;
  if (identity) {
    id = {identity->hardware_version, identity->software_version, identity->build_version,
          identity->target_type,      identity->firmware_type,    identity->build_revision,
          identity->board_id,         identity->circuit_id};
  }
  auto b = std::make_unique<sim_board>(id);
  b->circuit.plug_in(bootloader_jumper != 0);
  usb().boards.push_back(std::move(b));
  return static_cast<std::int32_t>(usb().boards.size() - 1);
}

QDX_EXPORT void qdx_sim_osbdm_replug(std::int32_t n, std::int32_t bootloader_jumper) {
  sim_usb& u = usb();
  sim_board* b = board(n);
  if (!b) return;
  if (u.debug_open == b) u.debug_open = nullptr;
  if (u.bootloader_open == b) u.bootloader_open = nullptr;
  b->circuit.plug_in(bootloader_jumper != 0);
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

QDX_EXPORT std::int32_t qdx_sim_osbdm_load_flash(std::int32_t n, std::uint32_t address,
                                                 const std::uint8_t* bytes, std::uint32_t count) {
  sim_board* b = board(n);
  if (!b || !bytes) return 0;
  return b->circuit.load_flash(address, std::span<const std::uint8_t>(bytes, count)) ? 1 : 0;
}
