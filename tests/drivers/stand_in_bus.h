// A USB bus behind the kit's seam in place of the host's stack. Devices are plugged and
// unplugged at any time and told to the kit as arrivals and departures (those present at the
// start from inside it, as libusb's enumerating hot-plug registration does). An IN transfer
// waits for the device's data, its unplugging or its time-out, as a host controller's does; a
// test may hold the transfers of an unplugged device back, to see what the kit does while one
// is still under way. Opens, closes, claims and references are counted, and a close of a handle
// that a transfer still uses is noted: the kit must never do that.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "bus_backend.h"

namespace qdx::testing {

class stand_in_bus final : public usbkit::bus_backend {
 public:
  struct device {
    usbkit::bus_device_description description;
    bool present = true;
    // It went away between the listing and the open.
    bool fails_open = false;
    // IN transfers time out after moving this many bytes of the next chunk (0: answer it).
    std::uint32_t timeout_after = 0;
    // Once unplugged, its transfers stay blocked until released.
    bool hold_transfers = false;
    std::deque<std::vector<std::uint8_t>> in_data;
    int refs = 0;
    int blocked = 0;
  };

  // A device with these interface numbers, each with this many alternate settings.
  device* plug(std::uint16_t product, std::vector<std::uint8_t> interfaces,
               std::uint8_t alternates = 1, bool fails_open = false) {
    auto d = std::make_unique<device>();
    d->description.descriptor = {usbkit::kMakerVendorId, product, 0x0200, 0xFF, 1};
    for (std::uint8_t n : interfaces) {
      for (std::uint8_t a = 0; a < alternates; ++a)
        d->description.settings.push_back({n, a, 0xFF, 2});
    }
    d->fails_open = fails_open;
    device* raw = d.get();
    usbkit::bus_events* told = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      devices_.push_back(std::move(d));
      if (events_ != nullptr) {
        ++raw->refs;
        told = events_;
      }
    }
    if (told != nullptr) told->arrived(raw);
    return raw;
  }

  void unplug(device* d, bool hold_transfers = false) {
    usbkit::bus_events* told = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      d->present = false;
      d->hold_transfers = hold_transfers;
      if (events_ != nullptr) {
        ++d->refs;
        told = events_;
      }
      changed_.notify_all();
    }
    if (told != nullptr) told->left(d);
  }

  void release_transfers(device* d) {
    std::lock_guard<std::mutex> hold(lock_);
    d->hold_transfers = false;
    changed_.notify_all();
  }

  void queue_in(device* d, std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    d->in_data.push_back(std::move(bytes));
    changed_.notify_all();
  }

  // Waits until an IN transfer blocks on the device; false after the deadline.
  bool wait_blocked(device* d, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, deadline, [&] { return d->blocked > 0; });
  }

  int opens() { return locked(opens_); }
  int closes() { return locked(closes_); }
  int closes_under_transfer() { return locked(closes_under_transfer_); }
  std::size_t claimed() {
    std::lock_guard<std::mutex> hold(lock_);
    return claims_.size();
  }
  int outstanding_refs() {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (const auto& d : devices_) n += d->refs;
    return n;
  }
  bool started() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_ != nullptr;
  }

  // ---- the seam ----
  usbkit::status_t start(usbkit::bus_events& events, std::uint16_t, bool present) override {
    std::vector<device*> told;
    {
      std::lock_guard<std::mutex> hold(lock_);
      events_ = &events;
      for (const auto& d : devices_) {
        if (present && d->present) {
          ++d->refs;
          told.push_back(d.get());
        }
      }
    }
    for (device* d : told) events.arrived(d);
    return usbkit::kUsbKitSuccess;
  }
  void stop_events() override {
    std::lock_guard<std::mutex> hold(lock_);
    events_ = nullptr;
  }
  void shutdown() override {}
  void ref(usbkit::bus_device d) override {
    std::lock_guard<std::mutex> hold(lock_);
    ++of(d)->refs;
  }
  void unref(usbkit::bus_device d) override {
    std::lock_guard<std::mutex> hold(lock_);
    --of(d)->refs;
  }
  bool describe(usbkit::bus_device d, usbkit::bus_device_description& out) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!of(d)->present) return false;
    out = of(d)->description;
    return true;
  }
  usbkit::status_t open(usbkit::bus_device d, usbkit::bus_handle& out) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!of(d)->present || of(d)->fails_open) return usbkit::kUsbKitDeviceGone;
    out = new handle{of(d)};
    ++opens_;
    return usbkit::kUsbKitSuccess;
  }
  void close(usbkit::bus_handle h) override {
    std::lock_guard<std::mutex> hold(lock_);
    handle* x = handle_of(h);
    if (x->transfers > 0) ++closes_under_transfer_;
    ++closes_;
    for (auto it = claims_.begin(); it != claims_.end();) {
      it = it->first == x ? claims_.erase(it) : std::next(it);
    }
    delete x;
  }
  usbkit::status_t claim_interface(usbkit::bus_handle h, std::uint8_t n) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!handle_of(h)->on->present) return usbkit::kUsbKitDeviceGone;
    claims_.insert({handle_of(h), n});
    return usbkit::kUsbKitSuccess;
  }
  void release_interface(usbkit::bus_handle h, std::uint8_t n) override {
    std::lock_guard<std::mutex> hold(lock_);
    claims_.erase({handle_of(h), n});
  }
  usbkit::status_t set_alternate_setting(usbkit::bus_handle h, std::uint8_t,
                                         std::uint8_t) override {
    return present_status(h);
  }
  usbkit::status_t clear_halt(usbkit::bus_handle h, std::uint8_t) override {
    return present_status(h);
  }
  usbkit::status_t bulk_transfer(usbkit::bus_handle h, std::uint8_t endpoint, std::uint8_t* data,
                                 std::uint32_t size, std::uint32_t& transferred,
                                 std::uint32_t timeout_ms) override {
    std::unique_lock<std::mutex> hold(lock_);
    handle* x = handle_of(h);
    device* d = x->on;
    transferred = 0;
    ++x->transfers;
    struct done_guard {
      handle* x;
      ~done_guard() { --x->transfers; }
    } done{x};
    if ((endpoint & 0x80) == 0) {
      if (!d->present) return usbkit::kUsbKitDeviceGone;
      transferred = size;
      return usbkit::kUsbKitSuccess;
    }
    ++d->blocked;
    changed_.notify_all();
    bool ready = changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
      return (!d->present && !d->hold_transfers) || (d->present && !d->in_data.empty());
    });
    if (!ready && !d->present) {
      // Held past its time-out: the controller still owes the unplugged answer.
      changed_.wait(hold, [&] { return !d->hold_transfers; });
    }
    --d->blocked;
    if (!d->present) return usbkit::kUsbKitDeviceGone;
    if (!ready) return usbkit::kUsbKitTimeout;
    std::vector<std::uint8_t>& front = d->in_data.front();
    if (d->timeout_after != 0) {
      transferred = std::min<std::uint32_t>(
          {d->timeout_after, size, static_cast<std::uint32_t>(front.size())});
      std::memcpy(data, front.data(), transferred);
      d->in_data.pop_front();
      return usbkit::kUsbKitTimeout;
    }
    transferred = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(front.size()));
    std::memcpy(data, front.data(), transferred);
    d->in_data.pop_front();
    return usbkit::kUsbKitSuccess;
  }

 private:
  struct handle {
    device* on;
    int transfers = 0;
  };
  static device* of(usbkit::bus_device d) { return static_cast<device*>(d); }
  static handle* handle_of(usbkit::bus_handle h) { return static_cast<handle*>(h); }
  usbkit::status_t present_status(usbkit::bus_handle h) {
    std::lock_guard<std::mutex> hold(lock_);
    return handle_of(h)->on->present ? usbkit::kUsbKitSuccess : usbkit::kUsbKitDeviceGone;
  }
  int locked(const int& n) {
    std::lock_guard<std::mutex> hold(lock_);
    return n;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  usbkit::bus_events* events_ = nullptr;
  std::vector<std::unique_ptr<device>> devices_;
  std::set<std::pair<handle*, std::uint8_t>> claims_;
  int opens_ = 0;
  int closes_ = 0;
  int closes_under_transfer_ = 0;
};

}  // namespace qdx::testing
