// The USB driver kit's logic over a stand-in bus: what the attach callback is shown, the devices
// present at the registration, the lifetime of a device unplugged during a transfer, a device
// that vanishes before it opens, and the transfers' answers. Runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "kit_core.h"
#include "stand_in_bus.h"

namespace qdx::testing {
namespace {

using namespace std::chrono_literals;
// Far above the normal time of any event waited for here.
constexpr auto kDeadline = 60s;
constexpr std::uint32_t kLongTransferMs = 60000;

// What one attach callback was shown.
struct offer {
  usbkit::device_handle_t handle = 0;
  std::uint16_t product = 0;
  std::uint32_t interface_count = 0;
  std::uint32_t active_count = 0;
  std::uint8_t interface_number = 0;
  std::uint8_t setting_in_force = 0xFF;
  std::uint32_t settings = 0;
};

// The library's side of the registration: records every callback; takes an interface when
// `take` says so, claiming it first as the library does.
struct callbacks {
  usbkit::kit_core* kit = nullptr;
  std::function<bool(const offer&)> take = [](const offer&) { return true; };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<offer> offers;
  std::vector<usbkit::device_handle_t> detached;

  static int on_attach(usbkit::device_handle_t h, const usbkit::device_info* info, void* context) {
    auto& c = *static_cast<callbacks*>(context);
    offer o;
    o.handle = h;
    o.product = info->descriptor.product_id;
    o.interface_count = info->interface_count;
    o.active_count = info->active_interface_count;
    const usbkit::interface_info* active = info->active_interfaces[0];
    o.interface_number = active->alternate_settings[0].interface_number;
    o.setting_in_force = active->active_setting->alternate_setting;
    o.settings = active->alternate_setting_count;
    bool taken = c.take(o);
    if (taken) taken = c.kit->set_interface(h, o.interface_number, 0) == usbkit::kUsbKitSuccess;
    std::lock_guard<std::mutex> hold(c.lock);
    c.offers.push_back(o);
    c.changed.notify_all();
    return taken ? -1 : 0;
  }
  static void on_detach(usbkit::device_handle_t h, void* context) {
    auto& c = *static_cast<callbacks*>(context);
    std::lock_guard<std::mutex> hold(c.lock);
    c.detached.push_back(h);
    c.changed.notify_all();
  }
  bool wait_offers(std::size_t n) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, kDeadline, [&] { return offers.size() >= n; });
  }
  bool wait_detached(std::size_t n) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, kDeadline, [&] { return detached.size() >= n; });
  }
  std::size_t offer_count() {
    std::lock_guard<std::mutex> hold(lock);
    return offers.size();
  }
};

class UsbKitOverBackend : public ::testing::Test {
 protected:
  void SetUp() override { calls.kit = &kit; }
  void TearDown() override {
    kit.uninit(1);
    // Everything the kit opened it closed, never under a transfer, and it let every device go.
    EXPECT_EQ(bus.opens(), bus.closes());
    EXPECT_EQ(bus.closes_under_transfer(), 0);
    EXPECT_EQ(bus.outstanding_refs(), 0);
    EXPECT_EQ(bus.claimed(), 0u);
    EXPECT_FALSE(bus.started());
  }
  usbkit::status_t init() {
    const usbkit::match_entry match{usbkit::kMakerVendorId, 0, 0, 0, 0, 0, 0, 0};
    const usbkit::event_table events{callbacks::on_attach, callbacks::on_detach, nullptr, &calls};
    usbkit::driver_handle_t driver = 0;
    return kit.init(&driver, &match, 1, &events, usbkit::kInitOptionAttachPresent);
  }
  // The handle under which an interface of a product was offered.
  usbkit::device_handle_t handle_of(std::uint16_t product, std::uint8_t interface_number) {
    std::lock_guard<std::mutex> hold(calls.lock);
    for (const offer& o : calls.offers) {
      if (o.product == product && o.interface_number == interface_number) return o.handle;
    }
    return 0;
  }

  stand_in_bus bus;
  usbkit::kit_core kit{bus};
  callbacks calls;
};

TEST_F(UsbKitOverBackend, each_interface_is_offered_alone_with_its_setting_in_force) {
  bus.plug(0x42, {0});
  bus.plug(0x85, {0, 1, 2}, 2);
  // The pod takes interface 0, the other device only interface 2.
  calls.take = [](const offer& o) { return o.interface_number == (o.product == 0x42 ? 0 : 2); };
  ASSERT_EQ(init(), usbkit::kUsbKitSuccess);
  struct row {
    std::uint16_t product;
    std::uint8_t interface_number;
    std::uint32_t interface_count;
    std::uint32_t settings;
    bool kept;
  };
  const row rows[] = {
      {0x42, 0, 1, 1, true},
      {0x85, 0, 3, 2, false},
      {0x85, 1, 3, 2, false},
      {0x85, 2, 3, 2, true},
  };
  ASSERT_EQ(calls.offer_count(), std::size(rows));
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message()
                 << std::hex << r.product << " interface " << +r.interface_number);
    usbkit::device_handle_t h = handle_of(r.product, r.interface_number);
    ASSERT_NE(h, 0u);
    const offer& o = *std::find_if(calls.offers.begin(), calls.offers.end(),
                                   [&](const offer& x) { return x.handle == h; });
    EXPECT_EQ(o.active_count, 1u);
    EXPECT_EQ(o.interface_count, r.interface_count);
    EXPECT_EQ(o.settings, r.settings);
    EXPECT_EQ(o.setting_in_force, 0);
    // An interface left alone is released and its handle answers no more.
    EXPECT_EQ(kit.reset_pipe(h, usbkit::kPipeBulkIn),
              r.kept ? usbkit::kUsbKitSuccess : usbkit::kUsbKitInvalidHandle);
  }
  EXPECT_EQ(bus.claimed(), 2u);
  EXPECT_EQ(bus.opens(), 2);
  EXPECT_EQ(bus.closes(), 0);
}

TEST_F(UsbKitOverBackend, present_devices_are_offered_before_init_returns_later_ones_after) {
  for (int i = 0; i < 3; ++i) bus.plug(0x42, {0});
  calls.take = [](const offer&) { return false; };
  ASSERT_EQ(init(), usbkit::kUsbKitSuccess);
  EXPECT_EQ(calls.offer_count(), 3u) << "no waiting for the kit's thread";
  // A device left alone is closed again.
  EXPECT_EQ(bus.closes(), 3);
  usbkit::driver_handle_t second = 0;
  const usbkit::match_entry match{usbkit::kMakerVendorId, 0, 0, 0, 0, 0, 0, 0};
  const usbkit::event_table events{callbacks::on_attach, callbacks::on_detach, nullptr, &calls};
  EXPECT_EQ(kit.init(&second, &match, 1, &events, usbkit::kInitOptionAttachPresent),
            usbkit::kUsbKitFailed)
      << "one registration at a time";
  bus.plug(0x42, {0});
  EXPECT_TRUE(calls.wait_offers(4));
}

TEST_F(UsbKitOverBackend, a_device_unplugged_during_a_transfer_closes_once_the_transfer_returns) {
  stand_in_bus::device* pod = bus.plug(0x42, {0});
  ASSERT_EQ(init(), usbkit::kUsbKitSuccess);
  usbkit::device_handle_t h = handle_of(0x42, 0);
  ASSERT_NE(h, 0u);
  usbkit::status_t status = 0;
  std::thread host([&] {
    std::uint8_t buffer[256];
    std::uint32_t n = 0;
    status =
        kit.transfer_bulk(h, usbkit::kPipeBulkIn, 1, buffer, sizeof buffer, &n, kLongTransferMs);
  });
  ASSERT_TRUE(bus.wait_blocked(pod, kDeadline));
  // The detach callback runs while the transfer is still under way.
  bus.unplug(pod, true);
  ASSERT_TRUE(calls.wait_detached(1));
  EXPECT_EQ(calls.detached[0], h);
  EXPECT_EQ(bus.closes(), 0) << "closed under a running transfer";
  EXPECT_EQ(kit.reset_pipe(h, usbkit::kPipeBulkIn), usbkit::kUsbKitDeviceGone);
  bus.release_transfers(pod);
  host.join();
  EXPECT_EQ(status, usbkit::kUsbKitDeviceGone);
  EXPECT_EQ(bus.closes(), 1);
}

TEST_F(UsbKitOverBackend, a_device_gone_between_listing_and_opening_is_not_offered) {
  stand_in_bus::device* gone = bus.plug(0x42, {0}, 1, true);
  bus.plug(0x43, {0});
  ASSERT_EQ(init(), usbkit::kUsbKitSuccess);
  ASSERT_EQ(calls.offer_count(), 1u);
  EXPECT_EQ(calls.offers[0].product, 0x43);
  // Its departure reaches no callback; another device's arrival after it still does.
  bus.unplug(gone);
  bus.plug(0x44, {0});
  ASSERT_TRUE(calls.wait_offers(2));
  EXPECT_TRUE(calls.detached.empty());
}

TEST_F(UsbKitOverBackend, transfers_answer_time_outs_and_misuse_with_the_kit_statuses) {
  stand_in_bus::device* pod = bus.plug(0x42, {0});
  ASSERT_EQ(init(), usbkit::kUsbKitSuccess);
  usbkit::device_handle_t h = handle_of(0x42, 0);
  struct row {
    const char* name;
    std::uint32_t handle_offset;  // added to the pod's handle: 1000 names no device
    std::uint32_t pipe;
    std::uint32_t read_flag;
    std::vector<std::uint8_t> waiting;
    std::uint32_t timeout_after;
    usbkit::status_t status;
    std::uint32_t moved;
  };
  const row rows[] = {
      {"a reply", 0, usbkit::kPipeBulkIn, 1, {1, 2, 3}, 0, usbkit::kUsbKitSuccess, 3},
      {"a command", 0, usbkit::kPipeBulkOut, 0, {}, 0, usbkit::kUsbKitSuccess, 16},
      {"nothing comes", 0, usbkit::kPipeBulkIn, 1, {}, 0, usbkit::kUsbKitTimeout, 0},
      {"time-out part-way", 0, usbkit::kPipeBulkIn, 1, {1, 2, 3, 4}, 2, usbkit::kUsbKitTimeout, 2},
      {"a read on the OUT pipe",
       0,
       usbkit::kPipeBulkOut,
       1,
       {},
       0,
       usbkit::kUsbKitInvalidParameter,
       0},
      {"no such handle", 1000, usbkit::kPipeBulkIn, 1, {}, 0, usbkit::kUsbKitInvalidHandle, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (!r.waiting.empty()) bus.queue_in(pod, r.waiting);
    pod->timeout_after = r.timeout_after;
    std::uint8_t buffer[16] = {};
    std::uint32_t moved = 99;
    // Only a transfer that waits for nothing is given a short time-out.
    std::uint32_t timeout =
        r.status == usbkit::kUsbKitTimeout && r.waiting.empty() ? 1 : kLongTransferMs;
    EXPECT_EQ(kit.transfer_bulk(h + r.handle_offset, r.pipe, r.read_flag, buffer, sizeof buffer,
                                &moved, timeout),
              r.status);
    EXPECT_EQ(moved, r.moved);
  }
  EXPECT_EQ(kit.transfer_bulk(h, usbkit::kPipeBulkIn, 1, nullptr, 4, nullptr, 1),
            usbkit::kUsbKitInvalidParameter);
}

}  // namespace
}  // namespace qdx::testing
