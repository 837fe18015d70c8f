// The update on simulated USB end to end: a pod of the sector framework and a programmer reboot
// on command, leave the bus while they restart and come back; the wait ends when they answer
// and within its bound when they never do. The first cable reset's update check finds the files
// of the firmware folder under the private temporary folder and runs the flows it should.
#include <functional>
#include <string>
#include <vector>

#include "commands/special_features.h"
#include "fwupdate/firmware_folder.h"
#include "fwupdate/firmware_update.h"
#include "fwupdate/update_channel.h"
#include "fwupdate/update_dialog.h"
#include "link/hbx_commands.h"
#include "link/hbx_link.h"
#include "link/interface_identification.h"
#include "link/link_packet.h"
#include "link/port_table.h"
#include "programmer/programmer.h"
#include "programmer_device.h"
#include "reboot_harness.h"
#include "usb_fixture.h"

namespace qdx::testing {
namespace {

// Versions are whole numbers of hundredths: 515 is read back below as major 5 and minor 15, and a
// file ending in .0516 counts as newer. The reboot time is left to the test, which decides how
// long the pod stays off the bus.
sim::pod_firmware_identity framework_firmware(std::uint32_t reboot_ms) {
  sim::pod_firmware_identity firmware;
  firmware.sector_framework = true;
  firmware.reboot_ms = reboot_ms;
  firmware.component_versions[1] = 100;  // the bootloader, 1.00
  firmware.component_versions[2] = 515;  // the application, 5.15
  return firmware;
}

class usb_update_test : public usb_fixture {
 protected:
  // The tests store the address of a harness on their own stack, which is gone by the time this
  // runs, so the pointer is cleared before the base class tears anything down.
  void TearDown() override {
    active_harness() = nullptr;
    usb_fixture::TearDown();
  }
  // The pod is plugged in before the scan so that its port can be found and opened. EXPECT_TRUE is
  // used because a fatal assertion needs a void function; after a failed load the test therefore
  // runs on.
  simulated_pod& open_framework_pod(std::uint32_t reboot_ms) {
    simulated_pod& p = plug(pod_identity("FRAMEWORK"));
    scan_ports();
    EXPECT_TRUE(LOAD_PORT_DRIVER(kUsbPodBase + 1));
    p.pod.power_up(framework_firmware(reboot_ms));
    return p;
  }
};

TEST_F(usb_update_test, a_rebooted_pod_is_waited_for_until_it_answers_again) {
  simulated_pod& p = open_framework_pod(2000);
  reboot_harness h = harness_for(p);
  active_harness() = &h;
  set_reboot_pause(harness_pause);
  std::uint32_t count = 0;
  EXPECT_TRUE(reboot_count_test(kUpdateRebootWaitMs, 1, count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(p.pod.reboots(), 1u);
  // Away for 2000 ms: tried after one second (still away) and after two.
  EXPECT_EQ(h.pauses, (std::vector<std::uint32_t>{1000, 1000}));
  EXPECT_EQ(HS_ERROR(), kLinkGood);
  EXPECT_FALSE(in_bootloader_mode());
  // Read again because in_bootloader_mode() ran in between: that query must leave the link good as
  // well.
  EXPECT_EQ(HS_ERROR(), kLinkGood);
  EXPECT_EQ(link_acks_enabled(), 1);

  // The special features' reboot code takes the same road.
  h.pauses.clear();
  // The bound of 5000 ms exceeds the absence of 2000 ms, so the pod's answer ends the wait, again
  // after two pauses. The reboot count runs on from the first half, hence 2.
  std::uint32_t timeout = 5000;
  EXPECT_TRUE(run_special_feature(SF_REBOOT_INTERFACE, true, &timeout));
  EXPECT_EQ(p.pod.reboots(), 2u);
  EXPECT_EQ(h.pauses.size(), 2u);
}

TEST_F(usb_update_test, a_pod_that_stays_away_ends_the_wait_after_its_tries) {
  // Nearly three hours of simulated time, far beyond the single pause of 1000 ms, so the pod is
  // still away when the wait gives up.
  simulated_pod& p = open_framework_pod(10'000'000);
  reboot_harness h = harness_for(p);
  active_harness() = &h;
  set_reboot_pause(harness_pause);
  EXPECT_FALSE(reboot_interface(0));  // a bound of 0 still makes one try after a second
  EXPECT_EQ(h.pauses, (std::vector<std::uint32_t>{1000}));
  EXPECT_EQ(HS_ERROR(), kLinkFailed);
  EXPECT_TRUE(p.pod.rebooting());
}

TEST_F(usb_update_test, a_programmer_reset_on_usb_is_waited_out) {
  // Each object is built on the one before it, so the order of these declarations matters.
  sim::chip chip;
  sim::chip_pins pins{chip};
  sim::programmer device{pins};
  auto usb_device = std::make_shared<sim::usb_programmer_device>(device);
  reboot_harness h;
  // The harness is filled by hand here; its callbacks hold the programmer by reference and ask it
  // for its state or move its time on.
  h.rebooting = [&device] { return device.rebooting(); };
  h.pass = [&device](std::uint32_t ms) { device.pass_time(std::chrono::milliseconds(ms)); };
  h.description = usb_device->description();
  h.function = usb_device;
  h.handle = bus().plug(h.description, usb_device);
  active_harness() = &h;
  set_reboot_pause(harness_pause);
  scan_ports();
  ASSERT_TRUE(LOAD_PORT_DRIVER(kUsbProgrammerBase + 1));
  ASSERT_EQ(port_driver_kind(), kDriverHbxUsb);
  EXPECT_EQ(RESETDEVICE(0), kHbxOk);
  EXPECT_EQ(device.resets(), 1u);
  EXPECT_EQ(h.pauses, (std::vector<std::uint32_t>{1000}));
  std::uint8_t status = 0;
  EXPECT_EQ(hbx_get_status(status), kHbxOk);
  EXPECT_EQ(status, 1);
  // The simulated programmer is local and is destroyed before TearDown() runs, so the driver is
  // closed while the device still exists.
  close_port_driver();
}

std::vector<std::uint8_t> sections_run;
// Records the section instead of writing it and answers true, as a flow that succeeded would.
bool note_section(std::uint8_t section) {
  sections_run.push_back(section);
  return true;
}

TEST_F(usb_update_test, the_first_cable_reset_updates_the_sections_older_than_their_files) {
  // The sections are the ones expected to run, in order; an empty list means that no flow may run.
  struct row {
    const char* name;
    bool in_bootloader;
    std::vector<const char*> files;
    std::vector<std::uint8_t> sections;
  };
  // Sections 1 and 4 are the bootloader and the application, whereas framework_firmware() keeps
  // the application's version at index 2. Suffixes compare as numbers: .515 equals the running 515
  // and starts nothing, .0516 is newer. In the last row .0200 is older than 515, yet section 4 is
  // still expected.
  const row rows[] = {
      {"older bootloader and application",
       false,
       {"usbqmfstfbootvqs.0101", "usbqmfstfdscvqs.0516"},
       {1, 4}},
      {"both current", false, {"usbqmfstfbootvqs.0100", "usbqmfstfdscvqs.515"}, {}},
      {"only the application newer; another model's file",
       false,
       {"usbqmfstfdscvqs.0600", "usbqmfxtfbootvqs.0999"},
       {4}},
      {"in its bootloader the application goes whatever its version",
       true,
       {"usbqmfstfbootvqs.0100", "usbqmfstfdscvqs.0200"},
       {4}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The check belongs to the first cable reset, so each row needs a freshly started library,
    // with the host and the flow set again afterwards.
    library_shutdown();
    library_startup();
    host.install();
    test::private_firmware_folder temporary;
    for (const char* f : r.files) temporary.put(f);
    sections_run.clear();
    set_section_update_flow(note_section);
    sim::usb_pod_identity identity = pod_identity("FSPOD");
    identity.identification = "TVK,USB-QM-DSC (FS),FSPOD,1";
    simulated_pod& p = plug(identity);
    scan_ports();
    ASSERT_TRUE(LOAD_PORT_DRIVER(kUsbPodBase + 1));
    ASSERT_EQ(pod_model(), kPodModelFs);
    // A reboot time of 0, since this test sets up no harness to pass the time.
    sim::pod_firmware_identity firmware = framework_firmware(0);
    firmware.in_bootloader = r.in_bootloader;
    p.pod.power_up(firmware);
    RESET_CABLE();
    EXPECT_EQ(firmware_version_major(), 5);
    EXPECT_EQ(firmware_version_minor(), 15);
    EXPECT_EQ(sections_run, r.sections);
    close_port_driver();
    usb_close();
    bus().unplug_all();
    // The next row plugs a new pod into the same bus, so this row's unplug events must be
    // delivered first.
    ASSERT_TRUE(bus().wait_events_delivered(5000));
  }
}

// The legacy flow's stand-in: opens the dialog and reports success.
std::string chosen_file;
bool dialog_and_success() {
  // Copied into a string that outlives the flow, so the test can look at the path after
  // RESET_CABLE() returns.
  chosen_file = newest_update_file().view();
  update_dialog_start("Application");
  report_update_success();
  return true;
}

TEST_F(usb_update_test, a_pod_is_updated_from_the_firmware_folder_when_the_library_has_no_file) {
  test::private_firmware_folder temporary;
  // The newer file is put first, so a choice that simply took the last one added would fail.
  temporary.put("usbqmdsc20_vqs.308");
  temporary.put("usbqmdsc20_vqs.307");
  set_legacy_update_flow(dialog_and_success);
  chosen_file.clear();
  plug(pod_identity("LEGACY"));
  scan_ports();
  ASSERT_TRUE(LOAD_PORT_DRIVER(kUsbPodBase + 1));
  RESET_CABLE();
  EXPECT_NE(chosen_file.find("tarvosk"), std::string::npos);
  EXPECT_NE(chosen_file.find("usbqmdsc20_vqs.308"), std::string::npos);
  EXPECT_EQ(update_done(), 1);
  EXPECT_EQ(current_version_text().view(), "3.07");
  EXPECT_EQ(update_version_text().view(), "3.08");
  EXPECT_EQ(update_result_state(), kUpdateSucceeded);
  // The dialog showed the running version with its label.
  ASSERT_FALSE(host.requests.empty());
  // The request is a binary frame; a string built from its whole range keeps any zero bytes, so
  // find() reaches texts behind them. The check above keeps front() from being called on an empty
  // list.
  const std::string start(host.requests.front().begin(), host.requests.front().end());
  EXPECT_NE(start.find("Current Firmware:"), std::string::npos);
  EXPECT_NE(start.find("3.07"), std::string::npos);
  EXPECT_EQ(firmware_update_running(), 0);
}

}  // namespace
}  // namespace qdx::testing
