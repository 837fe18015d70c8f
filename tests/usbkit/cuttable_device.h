// A simulated interface on the bus whose end of the cable is pulled at a step of the test's
// choice (test::cable_cut): the transfers that follow time out at once, as they do once nothing
// is on the other end.
#pragma once

#include <deque>
#include <span>
#include <vector>

#include "fwupdate/cable_cut.h"
#include "usb_fixture.h"

namespace qdx::testing {

template <class Device>
class cuttable_device : public Device {
 public:
  using Device::Device;
  usbkit::status_t bulk_out(std::span<const std::uint8_t> data,
                            std::deque<std::vector<std::uint8_t>>& in_queue) override {
    if (cut.pulled) return usbkit::kUsbKitTimeout;
    const std::size_t queued = in_queue.size();
    const usbkit::status_t status = Device::bulk_out(data, in_queue);
    if (!cut.pulled) return status;
    in_queue.resize(queued);
    return usbkit::kUsbKitTimeout;
  }
  test::cable_cut cut;

 protected:
  std::vector<std::uint8_t> run(std::span<const std::uint8_t> payload) override {
    const bool here = cut.at(payload);
    if (here && !cut.after_run) {
      cut.pulled = true;
      return {};
    }
    std::vector<std::uint8_t> reply = Device::run(payload);
    if (here) cut.pulled = true;
    return reply;
  }
};

}  // namespace qdx::testing
