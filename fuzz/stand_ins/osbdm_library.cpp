// A stand-in for the OSBDM/OSJTAG driver library "DODUROVO1.DLL" whose circuits say what the fuzz
// input says. Answers are taken by the count of circuits (the answer's first byte), the opens,
// the hardware set-up, the version (its eight values), the bootloader's calls, and the
// special-feature exchange: the reply length the library states (the data's first byte) and the
// reply bytes, no more than the exchange buffer takes after its data offset.
#include <cstdint>

#include "answers.h"
#include "link/osbdm_api.h"

namespace {

using namespace qdx::osbdm_api;
using qdx::stand_in::answer;
using qdx::stand_in::answers;

std::uint8_t status_only() {
  return answers().next().status;
}

}  // namespace

QDX_STAND_IN_ENTRY std::uint8_t osbdm_init() { return status_only(); }
QDX_STAND_IN_ENTRY std::uint8_t osbdm_open(std::uint8_t) { return status_only(); }
QDX_STAND_IN_ENTRY void osbdm_close() {}
QDX_STAND_IN_ENTRY std::uint8_t osbdm_init_hardware() { return status_only(); }

QDX_STAND_IN_ENTRY std::uint8_t osbdm_get_version(std::uint8_t* buffer) {
  answer a = answers().next();
  a.copy_to(buffer + kVersionFirstByte, kVersionValues);
  return a.status;
}

QDX_STAND_IN_ENTRY std::uint8_t osbdmAPI_exchange_special_feature_command(std::uint8_t,
                                                                          std::uint32_t* length,
                                                                          std::uint8_t* buffer) {
  answer a = answers().next();
  if (!a.data.empty()) {
    *length = a.data[0];
    answer reply{a.status, a.data.subspan(1)};
    reply.copy_to(buffer, kExchangeBufferBytes - kExchangeDataOffset);
  }
  return a.status;
}

QDX_STAND_IN_ENTRY std::uint8_t osbdm_bootloader_open_device(std::uint8_t) { return status_only(); }
QDX_STAND_IN_ENTRY std::uint8_t osbdm_bootloader_erase_flash_block(std::uint32_t, std::uint32_t) {
  return status_only();
}
QDX_STAND_IN_ENTRY std::uint8_t osbdm_bootloader_program_flash_block(std::uint32_t, std::uint32_t,
                                                                     std::uint8_t*) {
  return status_only();
}
QDX_STAND_IN_ENTRY std::uint8_t osbdm_bootloader_verify_flash_block(std::uint32_t, std::uint32_t,
                                                                    std::uint8_t*) {
  return status_only();
}

// Entries the system resolves but never calls.
constexpr std::uint8_t kNotOffered = 1;
#define UNUSED_ENTRY(name) \
  QDX_STAND_IN_ENTRY std::uint8_t name() { return kNotOffered; }
UNUSED_ENTRY(osbdm_DLL_VERSION)
UNUSED_ENTRY(osbdm_set_speed)
UNUSED_ENTRY(osbdm_get_speed)
UNUSED_ENTRY(osbdm_target_reset)
UNUSED_ENTRY(osbdm_target_halt)
UNUSED_ENTRY(osbdm_target_go)
UNUSED_ENTRY(osbdm_target_step)
UNUSED_ENTRY(osbdm_write_block)
UNUSED_ENTRY(osbdm_read_block)
UNUSED_ENTRY(osbdm_write_fill)
