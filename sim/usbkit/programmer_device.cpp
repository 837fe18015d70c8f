#include "programmer_device.h"

namespace qdx::sim {

usb_programmer_device::usb_programmer_device(programmer& device,
                                             const usb_device_description& description)
    : usb_framed_device(description), device_(device) {}

std::vector<std::uint8_t> usb_programmer_device::run(std::span<const std::uint8_t> payload) {
  return device_.run(payload[0], payload.subspan(1));
}

}  // namespace qdx::sim
