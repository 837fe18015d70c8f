// The kit's bus over libusb-1.0: hot-plug events (the present devices told while the callback
// registers), a thread that runs libusb's event handling, and the calls of the seam.
#pragma once

#include <atomic>
#include <thread>

#include "bus_backend.h"

struct libusb_context;

namespace qdx::usbkit {

class libusb_backend final : public bus_backend {
 public:
  status_t start(bus_events& events, std::uint16_t vendor_id, bool present) override;
  void stop_events() override;
  void shutdown() override;
  void ref(bus_device device) override;
  void unref(bus_device device) override;
  bool describe(bus_device device, bus_device_description& out) override;
  status_t open(bus_device device, bus_handle& out) override;
  void close(bus_handle handle) override;
  status_t claim_interface(bus_handle handle, std::uint8_t interface_number) override;
  void release_interface(bus_handle handle, std::uint8_t interface_number) override;
  status_t set_alternate_setting(bus_handle handle, std::uint8_t interface_number,
                                 std::uint8_t alternate_setting) override;
  status_t clear_halt(bus_handle handle, std::uint8_t endpoint) override;
  status_t bulk_transfer(bus_handle handle, std::uint8_t endpoint, std::uint8_t* data,
                         std::uint32_t size, std::uint32_t& transferred,
                         std::uint32_t timeout_ms) override;

  // libusb's callback; public for the C callback's sake.
  void told(void* device, bool arrived);

 private:
  libusb_context* context_ = nullptr;
  bus_events* events_ = nullptr;
  int hotplug_ = 0;
  bool hotplug_registered_ = false;
  std::atomic<bool> pumping_{false};
  std::thread pump_;
};

}  // namespace qdx::usbkit
