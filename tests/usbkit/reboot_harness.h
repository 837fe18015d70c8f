// An interface as a rebooting one is seen on the simulated bus: off it while its firmware
// restarts, back once its own time is up. Its time passes only in the update's pauses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "bus.h"
#include "usb_fixture.h"

namespace qdx::testing {

struct reboot_harness {
  std::function<bool()> rebooting;
  std::function<void(std::uint32_t)> pass;
  sim::usb_device_description description;
  std::shared_ptr<sim::usb_function> function;
  usbkit::device_handle_t handle = 0;
  bool plugged = true;
  std::vector<std::uint32_t> pauses;

  void pause(std::uint32_t ms) {
    sim::usb_bus& bus = sim::usb_bus::instance();
    pauses.push_back(ms);
    if (plugged && rebooting()) {
      bus.unplug(handle);
      plugged = false;
      bus.wait_events_delivered(5000);
    }
    pass(ms);
    if (!plugged && !rebooting()) {
      handle = bus.plug(description, function);
      plugged = true;
      bus.wait_events_delivered(5000);
    }
  }
};

// The harness whose device the update's pauses pace (null: none).
inline reboot_harness*& active_harness() {
  static reboot_harness* h = nullptr;
  return h;
}
inline void harness_pause(std::uint32_t ms) {
  if (reboot_harness* h = active_harness()) h->pause(ms);
}

inline reboot_harness harness_for(simulated_pod& p) {
  reboot_harness h;
  h.rebooting = [&p] { return p.pod.rebooting(); };
  h.pass = [&p](std::uint32_t ms) { p.pod.pass_time(ms); };
  h.description = p.device->description();
  h.function = p.device;
  h.handle = p.handle;
  return h;
}

}  // namespace qdx::testing
