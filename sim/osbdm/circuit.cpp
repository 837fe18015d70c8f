#include "osbdm/circuit.h"

#include <algorithm>

namespace qdx::sim {

namespace {

constexpr std::uint8_t kExtendedClass = 7;
constexpr std::uint8_t kErased = 0xFF;

}  // namespace

osbdm_circuit::osbdm_circuit(jtag_pins& target) : engine_(target) {
  flash_.fill(kErased);
}

void osbdm_circuit::plug_in(bool bootloader_jumper, std::span<const osbdm_firmware_build> builds) {
  engine_.power_up({});
  if (bootloader_jumper) {
    mode_ = mode::bootloader;
    return;
  }
  const auto area = std::span<const std::uint8_t>(flash_).subspan(kFirmwareFirst, kFirmwareBytes);
  auto running = std::find_if(builds.begin(), builds.end(), [&](const osbdm_firmware_build& b) {
    return std::equal(area.begin(), area.end(), b.area.begin(), b.area.end());
  });
  mode_ = running == builds.end() ? mode::no_firmware : mode::debug_firmware;
  if (running != builds.end()) identity_ = running->identity;
}

std::uint8_t osbdm_circuit::special_feature(std::uint8_t code, std::span<const std::uint8_t> data,
                                            std::vector<std::uint8_t>& reply) {
  reply.clear();
  if (!runs_debug_firmware()) return kStatusWrongMode;
  if (data.size() + 2 > kCommandBytes) return kStatusRefused;
  if (code == kCommandCloseSession) {
    ++sessions_closed_;
    return kStatusOk;
  }
  std::vector<std::uint8_t> payload{kExtendedClass, code};
  payload.insert(payload.end(), data.begin(), data.end());
  engine_.clear_output();
  engine_.handle_packet(payload);
  std::vector<std::uint8_t> answer(engine_.output_size());
  engine_.take_output(answer);
  if (answer.empty() || answer.front() != usb_pod::kAcknowledge) return kStatusRefused;
  if (answer.size() - 1 > kReplyBytes) return kStatusRefused;
  reply.assign(answer.begin() + 1, answer.end());
  return kStatusOk;
}

std::array<std::uint8_t, 8> osbdm_circuit::identity_bytes() const {
  const osbdm_identity& i = identity_;
  return {i.hardware_version, i.software_version, i.build_version, i.target_type,
          i.firmware_type,    i.build_revision,   i.board_id,      i.circuit_id};
}

bool osbdm_circuit::load_firmware_area(std::span<const std::uint8_t> area) {
  if (area.size() != kFirmwareBytes) return false;
  std::copy(area.begin(), area.end(), flash_.begin() + kFirmwareFirst);
  return true;
}

bool osbdm_circuit::in_firmware_area(std::uint32_t address, std::size_t length) {
  return address >= kFirmwareFirst && address <= kFirmwareLast &&
         length <= static_cast<std::size_t>(kFirmwareLast - address) + 1;
}

std::uint8_t osbdm_circuit::erase(std::uint32_t first, std::uint32_t last) {
  if (!in_bootloader_mode()) return kStatusWrongMode;
  if (last < first || !in_firmware_area(first, last - first + 1)) return kStatusFlashError;
  std::fill(flash_.begin() + first, flash_.begin() + last + 1, kErased);
  return kStatusOk;
}

std::uint8_t osbdm_circuit::program(std::uint32_t address, std::span<const std::uint8_t> data) {
  if (!in_bootloader_mode()) return kStatusWrongMode;
  if (data.empty() || !in_firmware_area(address, data.size())) return kStatusFlashError;
  for (std::size_t i = 0; i < data.size(); ++i) flash_[address + i] &= data[i];
  return kStatusOk;
}

std::uint8_t osbdm_circuit::verify(std::uint32_t address,
                                   std::span<const std::uint8_t> data) const {
  if (!in_bootloader_mode()) return kStatusWrongMode;
  if (data.empty() || !in_firmware_area(address, data.size())) return kStatusFlashError;
  bool same = std::equal(data.begin(), data.end(), flash_.begin() + address);
  return same ? kStatusOk : kStatusFlashError;
}

}  // namespace qdx::sim
