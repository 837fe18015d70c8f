// The USB driver kit's one seam: the calls it makes on the host's USB stack. The kit's logic
// (kit_core) is written against it; the kit "TKUSBMGR2.DLL" puts libusb-1.0 behind it, the
// tests a stand-in bus.
//
// Devices and opened devices are the backend's own references. A device handed to the kit
// (through bus_events, or while the kit holds it) stays valid until the kit releases it with
// unref; an opened device until close.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/usb_kit_api.h"

namespace qdx::usbkit {

using bus_device = void*;
using bus_handle = void*;

// What the kit learns of a device before it opens it: its descriptor and every alternate
// setting of its active configuration, in descriptor order.
struct bus_device_description {
  device_descriptor descriptor{};
  std::vector<alternate_setting> settings;
};

// Arrivals and departures; the backend calls them from any thread, and for the devices present
// when it starts also from inside start. Each call hands the kit one reference to the device.
class bus_events {
 public:
  virtual void arrived(bus_device device) = 0;
  virtual void left(bus_device device) = 0;

 protected:
  ~bus_events() = default;
};

// Every status is the kit's own (usb_kit_api.h).
class bus_backend {
 public:
  virtual ~bus_backend() = default;
  // Starts telling `events` of devices of this vendor (0: any), and of those present now when
  // `present` is set.
  virtual status_t start(bus_events& events, std::uint16_t vendor_id, bool present) = 0;
  // No event is told after this returns.
  virtual void stop_events() = 0;
  // Every opened device has been closed and every device released: the stack may go.
  virtual void shutdown() = 0;

  virtual void ref(bus_device device) = 0;
  virtual void unref(bus_device device) = 0;
  // False when the device can no longer be read (it went away).
  virtual bool describe(bus_device device, bus_device_description& out) = 0;
  virtual status_t open(bus_device device, bus_handle& out) = 0;
  virtual void close(bus_handle handle) = 0;

  virtual status_t claim_interface(bus_handle handle, std::uint8_t interface_number) = 0;
  virtual void release_interface(bus_handle handle, std::uint8_t interface_number) = 0;
  virtual status_t set_alternate_setting(bus_handle handle, std::uint8_t interface_number,
                                         std::uint8_t alternate_setting) = 0;
  virtual status_t clear_halt(bus_handle handle, std::uint8_t endpoint) = 0;
  // Blocks until done, failed or timed out; `transferred` counts what moved, also on failure.
  virtual status_t bulk_transfer(bus_handle handle, std::uint8_t endpoint, std::uint8_t* data,
                                 std::uint32_t size, std::uint32_t& transferred,
                                 std::uint32_t timeout_ms) = 0;
};

}  // namespace qdx::usbkit
