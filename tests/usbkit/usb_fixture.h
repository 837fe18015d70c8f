// Simulated pods on the simulated USB bus, found by the library through the simulated kit that
// lies beside this test program, as the kit the load order finds first.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bus.h"
#include "chip/chip.h"
#include "core/host_double.h"
#include "fresh_library.h"
#include "link/port_driver.h"
#include "link/usb_devices.h"
#include "pod/pod.h"
#include "pod_device.h"

namespace qdx::testing {

// How long a test waits for an event on the simulated bus: far above its normal time, so a
// loaded machine never decides the outcome.
inline constexpr std::uint32_t kEventDeadlineMs = 60000;

// A cable end with nothing on it, for devices that are only enumerated.
class open_pins : public sim::jtag_pins {
 public:
  void set_pins(bool, bool, bool) override {}
  bool tdo() const override { return true; }
  void set_reset(bool) override {}
};

struct simulated_pod {
  explicit simulated_pod(const sim::usb_pod_identity& identity)
      : device(std::make_shared<sim::usb_pod_device>(pod, identity)) {}
  sim::chip chip;
  sim::chip_pins pins{chip};
  sim::usb_pod pod{pins};
  std::shared_ptr<sim::usb_pod_device> device;
  usbkit::device_handle_t handle = 0;
};

inline sim::usb_pod_identity pod_identity(std::string name, std::uint16_t product = 0x42,
                                          std::uint16_t bcd = 0x0200) {
  sim::usb_pod_identity id;
  id.product_id = product;
  id.bcd_device = bcd;
  if (product >= 0x80 && product <= 0x8F) id.interface_numbers = {2};
  id.identification = "TVK,USB-QM-DSC," + name + ",1";
  return id;
}

class usb_fixture : public fresh_library {
 protected:
  void SetUp() override {
    fresh_library::SetUp();
    host.install();
  }
  void TearDown() override {
    close_port_driver();
    usb_close();
    bus().unplug_all();
    EXPECT_TRUE(bus().wait_events_delivered(kEventDeadlineMs));
  }
  static sim::usb_bus& bus() { return sim::usb_bus::instance(); }
  simulated_pod& plug(const sim::usb_pod_identity& identity) {
    pods.push_back(std::make_unique<simulated_pod>(identity));
    simulated_pod& p = *pods.back();
    p.handle = bus().plug(p.device->description(), p.device);
    return p;
  }
  bool logged(const std::string& fragment) const {
    for (const std::string& l : host.log) {
      if (l.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  host_double host;
  std::vector<std::unique_ptr<simulated_pod>> pods;
};

}  // namespace qdx::testing
