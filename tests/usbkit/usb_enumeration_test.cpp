// Enumeration over the simulated bus: the callbacks run on the kit's own thread while the
// enumerating thread waits, also with devices coming and going. Runs under ThreadSanitizer.
#include <atomic>
#include <thread>

#include "core/strkit.h"
#include "link/port_table.h"
#include "link/usb_kit.h"
#include "usb_fixture.h"

namespace qdx::testing {
namespace {

class UsbEnumeration : public usb_fixture {
 protected:
  // A device that only answers the identification, with this text.
  usbkit::device_handle_t plug_identified(const std::string& identification,
                                          std::uint16_t product = 0x42,
                                          std::vector<std::uint8_t> interfaces = {0}) {
    sim::usb_pod_identity id;
    id.product_id = product;
    id.identification = identification;
    id.interface_numbers = std::move(interfaces);
    auto pod = std::make_unique<sim::usb_pod>(pins_);
    auto device = std::make_shared<sim::usb_pod_device>(*pod, id);
    bare_pods_.push_back(std::move(pod));
    return bus().plug(device->description(), device);
  }
  void enumerate() {
    usb_driver_load();
    usb_enumerate_and_classify();
  }

  open_pins pins_;
  std::vector<std::unique_ptr<sim::usb_pod>> bare_pods_;
};

TEST_F(UsbEnumeration, families_by_type_and_the_interface_rule) {
  struct row {
    const char* identification;
    std::uint16_t product;
    std::vector<std::uint8_t> interfaces;
  };
  const row rows[] = {
      {"TVK,USB-QM-DSC Multilink,POD1", 0x42, {0}},
      {"TVK, 1 ,PROG1", 0x42, {0}},
      {"TVK,1x,NOFAMILY1", 0x42, {0}},
      {"TVK,30,EMBED1", 0x42, {0}},
      {"TVK,2,TRACE1", 0x42, {0}},
      {"TVK,(FS) FX,POD2", 0x42, {0}},
      {"TVK,USB-QM-DSC fafhasdfuiasdhfuiasdn fico shr,NOFAMILY2", 0x42, {0}},
      {"TVK,USB-QM-DSC fafhasdfuiasdhfuiasdn fico shr FX,POD3", 0x42, {0}},
      {"TVK,USB-QM-DSC,IGNORED1", 0x85, {0}},
      {"TVK,USB-QM-DSC,POD4", 0x85, {2}},
      {"TVK,USB-QM-DSC,IGNORED2", 0x12, {1}},
  };
  for (const row& r : rows) plug_identified(r.identification, r.product, r.interfaces);
  enumerate();
  EXPECT_EQ(usb_enumerated_count(), 9);
  EXPECT_EQ(usb_pod_count(), 4);
  EXPECT_EQ(usb_programmer_count(), 1);
  EXPECT_EQ(usb_trace_pod_count(), 1);
  EXPECT_EQ(usb_embedded_count(), 1);
  for (std::int32_t i = 1; i <= usb_enumerated_count(); ++i) {
    EXPECT_EQ(usb_enumerated_entry(i).name.view().find("IGNORED"), std::string_view::npos);
  }
  // Sorted by name as bytes.
  for (std::int32_t i = 2; i <= usb_enumerated_count(); ++i) {
    EXPECT_LE(usb_enumerated_entry(i - 1).name.view(), usb_enumerated_entry(i).name.view());
  }
  // The scan makes ports of the families.
  clear_ports_scanned();
  scan_ports();
  EXPECT_EQ(port_counts().usb_pods, 4);
  EXPECT_EQ(port_counts().usb_programmers, 1);
  EXPECT_EQ(port_base(kUsbProgrammerBase + 1), kPortPresent);
  EXPECT_EQ(port_base(kUsbEmbeddedBase + 1), kPortPresent);
}

TEST_F(UsbEnumeration, ids_names_duplicates_and_byte_order) {
  plug_identified("TVK,USB-QM-DSC,ABD");
  plug_identified("TVK,USB-QM-DSC,abc");
  plug_identified("serial9,USB-QM-DSC,NAMED");
  plug_identified("TVK,USB-QM-DSC,TWIN");
  plug_identified("TVK,USB-QM-DSC,TWIN");
  enumerate();
  usb_device_list attached = usb_attached_list();
  EXPECT_EQ(attached.count, 4);
  EXPECT_GT(usb_list_find_by_id("SERIAL9", attached), 0);
  EXPECT_EQ(usb_enumerated_entry(1).name.view(), "ABD");
  EXPECT_EQ(usb_enumerated_entry(4).name.view(), "abc");
}

TEST_F(UsbEnumeration, nineteen_devices_list_eighteen) {
  for (int i = 0; i < 19; ++i) plug_identified("TVK,USB-QM-DSC,MANY" + std::to_string(100 + i));
  enumerate();
  EXPECT_EQ(usb_attached_list().count, 18);
  EXPECT_EQ(usb_pod_count(), 18);
}

TEST_F(UsbEnumeration, a_wanted_id_in_other_letter_case_is_claimed_and_selected) {
  plug_identified("TVK,USB-QM-DSC,CASEPOD");
  plug_identified("TVK,USB-QM-DSC,OTHERPOD");
  usb_driver_load();
  ASSERT_TRUE(usb_open_by_name(false, "casepod"));
  EXPECT_EQ(usb_selected_status(), 0);
  EXPECT_EQ(usb_selected_device_id().view(), "CASEPOD");
  EXPECT_EQ(usb_claimed_list().count, 1);
  EXPECT_FALSE(usb_select_by_name("OTHERPOD"));
  usb_close();
  EXPECT_EQ(usb_selected_status(), kUsbNothingSelected);
  EXPECT_TRUE(usb_selected_device_id().empty());
}

TEST_F(UsbEnumeration, an_unidentified_device_keeps_its_handle_texts) {
  sim::usb_pod_identity id;
  id.identification = "TVK,USB-QM-DSC,NEVERSEEN";
  auto pod = std::make_unique<sim::usb_pod>(pins_);
  auto device = std::make_shared<sim::usb_pod_device>(*pod, id);
  device->set_identification_silent(true);
  bare_pods_.push_back(std::move(pod));
  usbkit::device_handle_t h = bus().plug(device->description(), device);
  enumerate();
  ASSERT_EQ(usb_enumerated_count(), 1);
  std::string hex(hex_long(h).view());
  EXPECT_EQ(usb_enumerated_entry(1).name.view(), hex);
  EXPECT_EQ(usb_enumerated_entry(1).identification.view(), "TVK,UNKNOWN," + hex + ",,,,,");
  EXPECT_EQ(usb_pod_count(), 0);
}

// Devices come and go while the library enumerates and opens: the lists stay whole.
TEST_F(UsbEnumeration, hot_plug_and_unplug_while_enumerating) {
  plug_identified("TVK,USB-QM-DSC,STEADY");
  std::atomic<bool> stop{false};
  std::thread plugger([&] {
    open_pins pins;
    sim::usb_pod pod(pins);
    int n = 0;
    while (!stop) {
      sim::usb_pod_identity id;
      id.identification = "TVK,USB-QM-DSC,FLEETING" + std::to_string(n++ % 3);
      auto device = std::make_shared<sim::usb_pod_device>(pod, id);
      usbkit::device_handle_t h = bus().plug(device->description(), device);
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      bus().unplug(h);
    }
  });
  usb_driver_load();
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(usb_open_by_name(false, "STEADY"));
    usb_enumerate_and_classify();
    EXPECT_GE(usb_pod_count(), 1);
    EXPECT_LE(usb_attached_list().count, 18);
  }
  stop = true;
  plugger.join();
  usb_close();
  EXPECT_TRUE(bus().wait_events_delivered(kEventDeadlineMs));
}

}  // namespace
}  // namespace qdx::testing
