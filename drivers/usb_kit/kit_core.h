// The USB driver kit's logic over a bus backend: one registration at a time, the kit's thread
// that opens arrived devices and runs the attach and detach callbacks, and the entries the
// library calls.
//
// Each interface of a matched device's active configuration is offered to the attach callback
// on its own, under a handle of its own: the record names that interface alone as the active
// one, with the alternate setting in force (0 after the device is configured). An interface the
// callback leaves is released; a device none of whose interfaces was taken is closed.
//
// The devices present when WDU_Init registers are offered before it returns, so what the
// library finds does not depend on when the kit's thread is scheduled.
//
// Lifetime: every entry holds the opened device for as long as it runs, so the detach callback,
// which may come at any time, never closes a device under a transfer; the device is closed
// when the last call that holds it returns. Handles of a device that left answer
// kUsbKitDeviceGone until WDU_Uninit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "bus_backend.h"

namespace qdx::usbkit {

class kit_core final : private bus_events {
 public:
  explicit kit_core(bus_backend& backend);
  ~kit_core();
  kit_core(const kit_core&) = delete;
  kit_core& operator=(const kit_core&) = delete;

  status_t init(driver_handle_t* out_driver, const match_entry* tables, std::uint32_t table_count,
                const event_table* events, std::uint32_t options);
  // False, with nothing done, when called on the kit's own thread (from a callback).
  bool uninit(driver_handle_t driver);
  status_t set_interface(device_handle_t device, std::uint32_t interface_number,
                         std::uint32_t alternate_setting);
  status_t reset_pipe(device_handle_t device, std::uint32_t pipe);
  status_t transfer_bulk(device_handle_t device, std::uint32_t pipe, std::uint32_t read_flag,
                         void* buffer, std::uint32_t size, std::uint32_t* transferred,
                         std::uint32_t timeout_ms);

 private:
  class opened_device;
  struct offered_interface {
    std::shared_ptr<opened_device> device;
    std::uint8_t interface_number = 0;
  };
  struct pending_event {
    bool arrived = true;
    bus_device device = nullptr;
  };

  void arrived(bus_device device) override;
  void left(bus_device device) override;
  void queue_event(bool arrived, bus_device device);
  void run_events();
  void attach(bus_device device);
  void detach(bus_device device);
  bool matches(const device_descriptor& d) const;
  // The opened device behind a handle, held for the caller; null with the status to answer.
  std::shared_ptr<opened_device> opened_for(device_handle_t handle, status_t& status);
  void device_closed();

  bus_backend& backend_;
  // Serialises WDU_Init and WDU_Uninit.
  std::mutex registration_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable delivered_;
  std::condition_variable closed_;
  bool running_ = false;
  bool stopping_ = false;
  event_table events_{};
  std::vector<match_entry> tables_;
  std::deque<pending_event> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t handled_ = 0;
  std::map<device_handle_t, offered_interface> handles_;
  std::set<device_handle_t> gone_;
  device_handle_t next_handle_ = 1;
  std::size_t open_devices_ = 0;
  std::thread thread_;
};

}  // namespace qdx::usbkit
