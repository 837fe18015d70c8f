// The stand-alone programmer's update on the simulated bus, run by the first cable reset's
// check: the kernels where the running version asks for them, the main firmware in one region
// or two with its trailer, the one-image update with its record, the FPGA design; each checked
// by the device's own CRC over what it stored and by what its boot ROM starts afterwards. A
// corrupted or refused block, or a kernel that does not run as one, fails the flow and leaves a
// device that still starts.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/status.h"
#include "cuttable_device.h"
#include "fwupdate/firmware_folder.h"
#include "fwupdate/firmware_update.h"
#include "fwupdate/programmer_update.h"
#include "fwupdate/update_channel.h"
#include "fwupdate/update_support.h"
#include "link/hbx_commands.h"
#include "link/hbx_link.h"
#include "link/interface_identification.h"
#include "link/port_table.h"
#include "pod/firmware_image.h"
#include "programmer/programmer.h"
#include "programmer_device.h"
#include "reboot_harness.h"
#include "update_fixture.h"
#include "usb_fixture.h"

namespace qdx::testing {
namespace {

using test::in_order;

// Images start at +0x400 of their region, where the device's CRC begins.
constexpr std::uint32_t kImageStart = 0x400;
constexpr std::uint32_t kRegionOneBytes = kMainRegionLimit - kMainRegion;

std::vector<std::uint8_t> described(const std::string& name, const std::string& version,
                                    std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  sim::describe_image(b, name, version);
  return b;
}

// The CRC the device's records hold (from 0, no inversion), from zlib's.
std::uint32_t reference_crc(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(
      ~::crc32(0xFFFFFFFFu, bytes.data(), static_cast<uInt>(bytes.size())));
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

std::string version_at(const sim::programmer& device, std::uint32_t image) {
  const std::vector<std::uint8_t> head = device.flash(image, 0x100);
  return sim::image_version_text(head);
}

// The file names a device type's firmware goes by.
struct file_names {
  std::string kernel;
  std::string upgrade;
  std::string image;
};
file_names names_of(std::int32_t type) {
  if (type == 0) return {"prokernelvq2", "vortenoprovq2.", "vortenoprovqs."};
  if (type == 1) return {"maxkernelvq2", "vortenomaxvq2.", "vortenomaxvqs."};
  const std::string n = std::to_string(type);
  return {"hbxkernelvq2", "vortenohbx" + n + "vq2.", "vortenohbx" + n + "vqs."};
}

using cuttable_programmer_device = cuttable_device<sim::usb_programmer_device>;

class programmer_update_test : public update_bus_fixture {
 protected:
  // A programmer on the bus; its resets take it off the bus until its own time, passed in the
  // update's pauses, is up.
  sim::programmer& programmer(sim::programmer_identity identity) {
    usb_device_.reset();
    device_.emplace(pins_, identity);
    usb_device_ = std::make_shared<cuttable_programmer_device>(*device_);
    harness_ = {};
    harness_.rebooting = [this] { return device_->rebooting(); };
    harness_.pass = [this](std::uint32_t ms) { device_->pass_time(std::chrono::milliseconds(ms)); };
    harness_.description = usb_device_->description();
    harness_.function = usb_device_;
    harness_.handle = bus().plug(harness_.description, usb_device_);
    active_harness() = &harness_;
    set_reboot_pause(harness_pause);
    return *device_;
  }
  bool open() {
    scan_ports();
    return LOAD_PORT_DRIVER(kUsbProgrammerBase + 1);
  }
  void install(const std::string& name, std::uint32_t at, const std::vector<std::uint8_t>& bytes) {
    install_text(name, test::srec_lines(3, at, bytes));
  }
  void install_text(const std::string& name, const std::string& srecords) {
    ASSERT_TRUE(test::install_update_file(scratch, folder_.firmware(), name, srecords));
  }
  // The kernels and a main firmware of the upgrade pattern, version 9.00.
  // The intermediate kernel under a name of its own runs as the main firmware would.
  void install_kernels(std::int32_t type, const std::string& intermediate_name = "KERNEL") {
    const file_names n = names_of(type);
    install(n.kernel + ".002", kImageStart, described(intermediate_name, "0.90", 0x900, 3));
    install(n.kernel + ".001", kImageStart, described("PRIMARY", "1.50", 0xA00, 5));
  }
  void install_upgrade(std::int32_t type, const std::vector<std::uint8_t>& firmware,
                       const std::string& intermediate_name = "KERNEL") {
    install_kernels(type, intermediate_name);
    install(names_of(type).upgrade + "900", kImageStart, firmware);
  }
  // A started library and an empty bus, for the next row.
  void fresh_session() {
    close_port_driver();
    usb_close();
    bus().unplug_all();
    ASSERT_TRUE(bus().wait_events_delivered(5000));
    library_shutdown();
    library_startup();
    host.requests.clear();
    host.install();
  }

  // The device's cable plugged back after a cut (and the device powered afresh), for the next
  // session.
  void plug_back() {
    usb_device_->cut.plug_back();
    device_->power_cycle();
    harness_.handle = bus().plug(harness_.description, usb_device_);
    harness_.plugged = true;
    active_harness() = &harness_;
    set_reboot_pause(harness_pause);
    ASSERT_TRUE(bus().wait_events_delivered(5000));
  }

  test::private_firmware_folder folder_;
  sim::chip chip_;
  sim::chip_pins pins_{chip_};
  std::optional<sim::programmer> device_;
  std::shared_ptr<cuttable_programmer_device> usb_device_;
  reboot_harness harness_;
};

TEST_F(programmer_update_test, the_running_version_decides_the_kernels_before_the_main_firmware) {
  struct row {
    std::int32_t type;
    const char* version;
    bool kernels;
  };
  const row rows[] = {
      {0, "8.20", false}, {0, "8.15", true}, {0, "8.16", true},
      {0, "7.90", true},  {1, "7.52", true}, {1, "7.90", false},
  };
  const std::vector<std::uint8_t> firmware = described("FIRMWARE", "9.00", 0x1234, 7);
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.type) + " at " + r.version);
    fresh_session();
    sim::programmer_identity identity;
    identity.device_type = r.type;
    identity.firmware_version = r.version;
    sim::programmer& device = programmer(identity);
    install_upgrade(r.type, firmware);
    ASSERT_TRUE(open());
    RESET_CABLE();

    const test::dialog_record d = dialog();
    EXPECT_TRUE(d.succeeded);
    EXPECT_EQ(update_done(), 1);
    const bool kernels_written = std::any_of(
        d.lines.begin(), d.lines.end(),
        [](const std::string& l) { return l.starts_with("Looking for kernel file: "); });
    EXPECT_EQ(kernels_written, r.kernels);
    EXPECT_EQ(version_at(device, sim::programmer::kPrimaryImage), r.kernels ? "1.50" : "1.00");
    EXPECT_TRUE(in_order(
        d.lines,
        {"Looking for update files... ", "Success.", "Erasing upgrade firmware block ... ",
         "Transmitting firmware to target ... ",
         // 19 blocks: the first, the twelfth and the last.
         "Updating main firmware 5%", "Updating main firmware 63%", "Updating main firmware 100%",
         "Done.", "Transferred " + std::to_string(firmware.size()) + " bytes",
         "Checking FPGA Version ... ", "FPGA Version is 1.07",
         "All steps completed successfully."}));
    // The boot ROM started the new main firmware under its PRIMARY kernel, and the cable reset
    // read its version.
    EXPECT_EQ(device.running_region(), "PRIMARY");
    EXPECT_EQ(device.running_version(), "9.00");
    EXPECT_EQ(firmware_version_major(), 9);
    // One region: its trailer of 16 bytes (spare, no next region, length, CRC), nothing below.
    const std::vector<std::uint8_t> trailer = device.flash(kMainTrailerEnd - 32, 32);
    EXPECT_EQ(std::vector<std::uint8_t>(trailer.begin(), trailer.begin() + 16),
              std::vector<std::uint8_t>(16, 0xFF));
    EXPECT_EQ(be32(trailer, 16), 0u);
    EXPECT_EQ(be32(trailer, 20), 0u);
    EXPECT_EQ(be32(trailer, 24), firmware.size());
    EXPECT_EQ(be32(trailer, 28), reference_crc(firmware));
    close_port_driver();
  }
}

TEST_F(programmer_update_test, a_main_firmware_past_its_first_region_goes_on_in_the_second) {
  // The first run ends 16 bytes short of the next, whose first block would end past the first
  // region's limit: that block starts the second region.
  const std::uint32_t second_at = kRegionOneBytes - 0x10;
  const std::vector<std::uint8_t> one =
      described("FIRMWARE", "9.00", second_at - 0x10 - kImageStart, 9);
  const std::vector<std::uint8_t> two = described("", "", 0x300, 4);
  sim::programmer_identity identity;
  identity.firmware_version = "7.90";
  sim::programmer& device = programmer(identity);
  install_kernels(1);
  install_text(names_of(1).upgrade + "900",
               test::srec_lines(3, kImageStart, one) + test::srec_lines(3, second_at, two));
  ASSERT_TRUE(open());
  RESET_CABLE();

  EXPECT_TRUE(dialog().succeeded);
  EXPECT_EQ(device.flash(kMainCrcStart, one.size()), one);
  EXPECT_EQ(device.flash(kSecondMainRegion, two.size()), two);
  // The trailer of 32 bytes: region two's spare, next start, length and CRC, then region one's.
  const std::vector<std::uint8_t> trailer = device.flash(kMainTrailerEnd - 32, 32);
  const auto word = [&](std::size_t at) { return be32(trailer, at); };
  EXPECT_EQ(word(0), 0u);
  EXPECT_EQ(word(4), 0u);
  EXPECT_EQ(word(8), two.size());
  EXPECT_EQ(word(12), reference_crc(two));
  EXPECT_EQ(word(16), 0u);
  EXPECT_EQ(word(20), kSecondMainRegion);
  EXPECT_EQ(word(24), one.size());
  EXPECT_EQ(word(28), reference_crc(one));
  EXPECT_EQ(device.running_version(), "9.00");
}

TEST_F(programmer_update_test, a_main_firmware_ending_past_its_room_is_refused_before_any_erase) {
  // The last block starts below the room's end and ends past it.
  const std::vector<std::uint8_t> start = described("FIRMWARE", "9.00", 0x800, 9);
  const std::vector<std::uint8_t> tail(0x200, 0x5A);
  sim::programmer_identity identity;
  identity.firmware_version = "7.90";
  sim::programmer& device = programmer(identity);
  install_text(names_of(1).upgrade + "900",
               test::srec_lines(3, kImageStart, start) +
                   test::srec_lines(3, kMainFirmwareImageLimit - 0x100, tail));
  ASSERT_TRUE(open());
  RESET_CABLE();

  const test::dialog_record d = failed_dialog();
  EXPECT_EQ(d.lines.back(), "Firmware is too big for current updating mechanism.");
  EXPECT_EQ(test::count_of(d.lines, "Erasing upgrade firmware block ... "), 0u);
  EXPECT_EQ(device.running_version(), "7.90");
}

TEST_F(programmer_update_test, the_image_of_the_first_pattern_is_written_with_its_record) {
  struct row {
    const char* name;
    std::uint32_t at;
    std::size_t bytes;
    sim::programmer_faults faults;
    const char* last_line;
  };
  const row rows[] = {
      {"an image below its record", kImageStart, 0x1800, {}, "All steps completed successfully."},
      {"an image into its record",
       kLegacyImageLimit - 0x100,
       0x104,
       {},
       "Firmware is too big for current updating mechanism."},
      {"a block refused",
       kImageStart,
       0x1800,
       {.failing_write_at = kMainCrcStart + 0x800, .corrupt_write_at = {}},
       "Updating Main Firmware : ERROR!!!"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh_session();
    sim::programmer& device = programmer({});
    device.set_faults(r.faults);
    const std::vector<std::uint8_t> image = described("FIRMWARE", "3.00", r.bytes, 1);
    install("vortenomaxvqs.300", r.at, image);
    ASSERT_TRUE(open());
    RESET_CABLE();

    const test::dialog_record d = dialog();
    ASSERT_FALSE(d.lines.empty());
    EXPECT_EQ(d.lines.back(), r.last_line);
    const bool fits = r.at == kImageStart;
    const bool written = fits && !r.faults.failing_write_at;
    EXPECT_EQ(d.succeeded, written);
    if (written) {
      // The record the boot ROM checks: the length, then the CRC, as the dialog said.
      const std::vector<std::uint8_t> record = device.flash(kMainRecord, 8);
      EXPECT_EQ(be32(record, 0), image.size());
      EXPECT_EQ(be32(record, 4), reference_crc(image));
      char crc[9];
      std::snprintf(crc, sizeof crc, "%08X", reference_crc(image));
      EXPECT_TRUE(in_order(d.lines, {"Programming Checksum/Length ... ",
                                     "Success. Length = 6144 bytes, CRC = $" + std::string(crc),
                                     "Reseting device (may take up to 45 seconds)."}));
      EXPECT_EQ(device.running_version(), "3.00");
      EXPECT_EQ(firmware_version_major(), 3);
    } else if (!fits) {
      // Refused before anything was erased: the factory firmware still runs.
      EXPECT_EQ(device.running_version(), "2.41");
    } else {
      // Tried twice; no record, so its next start runs the PRIMARY kernel.
      EXPECT_EQ(test::count_of(d.lines, r.last_line), 2u);
      EXPECT_EQ(test::count_of(d.lines, "Error occured during programming firmware."), 0u);
      EXPECT_EQ(device.running_region(), "PRIMARY");
      EXPECT_EQ(device.running_version(), "1.00");
    }
    close_port_driver();
  }
}

TEST_F(programmer_update_test, a_newer_fpga_design_is_installed_with_the_devices_selector) {
  struct row {
    const char* name;
    std::int32_t type;
    const char* offered;
    std::uint8_t selector;
    bool succeeded;
    const char* wanted_line;
  };
  const row rows[] = {
      {"the same design", 1, "1.07", 1, true, "FPGA Version is 1.07"},
      {"a newer design", 1, "1.10", 1, true, "Successfully upgraded the FPGA design."},
      {"a newer design of a type with the second image", 11, "1.10", 2, true,
       "Successfully upgraded the FPGA design."},
      {"a design the device refuses", 1, "1.10", 2, false,
       "Failed Updating FPGA design, resetting device.  Please try again."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh_session();
    sim::programmer_identity identity;
    identity.device_type = r.type;
    identity.firmware_version = "7.90";
    identity.fpga_update_version = r.offered;
    identity.fpga_selector = r.selector;
    sim::programmer& device = programmer(identity);
    install(names_of(r.type).upgrade + "900", kImageStart, described("FIRMWARE", "9.00", 0x800, 2));
    ASSERT_TRUE(open());
    RESET_CABLE();

    const test::dialog_record d = dialog();
    EXPECT_EQ(d.succeeded, r.succeeded);
    EXPECT_NE(std::find(d.lines.begin(), d.lines.end(), r.wanted_line), d.lines.end());
    EXPECT_EQ(device.fpga_version(), r.succeeded ? r.offered : "1.07");
    EXPECT_EQ(
        test::count_of(d.lines,
                       "Updating FPGA version from 1.07 to 1.10, please wait up to 60 seconds..."),
        std::string(r.offered) == "1.07" ? 0u : (r.succeeded ? 1u : 2u));
    close_port_driver();
  }
}

TEST_F(programmer_update_test, a_failed_check_or_write_ends_the_flow_and_the_device_still_starts) {
  struct row {
    const char* name;
    // 2.41 takes both kernels first, 7.90 none.
    const char* version;
    sim::programmer_faults faults;
    const char* failure_line;
    const char* runs_after;
    const char* intermediate_name;
  };
  const row rows[] = {
      {"the intermediate kernel corrupted",
       "2.41",
       {.failing_write_at = {}, .corrupt_write_at = kMainCrcStart + 0x123},
       "Failed on verifying the CRC of firmware",
       "PRIMARY",
       "KERNEL"},
      {"an intermediate kernel that does not run as one",
       "2.41",
       {},
       "Failed to program into secondary region, try again.",
       "PRIMARY",
       "NOTKERN"},
      {"the PRIMARY kernel corrupted",
       "2.41",
       {.failing_write_at = {}, .corrupt_write_at = kPrimaryCrcStart + 0x321},
       "Failed on verifying the CRC of the primary image",
       "INTERMEDIATE",
       "KERNEL"},
      {"the main firmware corrupted",
       "7.90",
       {.failing_write_at = {}, .corrupt_write_at = kMainCrcStart + 0x1000},
       nullptr,
       "PRIMARY",
       "KERNEL"},
      {"a block of the main firmware refused",
       "7.90",
       {.failing_write_at = kMainCrcStart + 0x1000, .corrupt_write_at = {}},
       "Error occured during programming firmware.",
       "PRIMARY",
       "KERNEL"},
  };
  const std::vector<std::uint8_t> firmware = described("FIRMWARE", "9.00", 0x1800, 7);
  const std::string transferred = "Transferred " + std::to_string(firmware.size()) + " bytes";
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh_session();
    sim::programmer_identity identity;
    identity.firmware_version = r.version;
    sim::programmer& device = programmer(identity);
    device.set_faults(r.faults);
    install_upgrade(1, firmware, r.intermediate_name);
    ASSERT_TRUE(open());
    RESET_CABLE();

    const test::dialog_record d = failed_dialog();
    // Tried twice, the device reset between; each try ends at the fault, before the trailer
    // that would make the main firmware start.
    if (r.failure_line != nullptr) {
      EXPECT_EQ(test::count_of(d.lines, r.failure_line), 2u);
    }
    const bool in_kernels = std::string_view(r.version) == "2.41";
    EXPECT_EQ(test::count_of(d.lines, "Transmitting firmware to target ... "),
              in_kernels ? 0u : 2u);
    EXPECT_EQ(test::count_of(d.lines, transferred), 0u);
    EXPECT_EQ(test::count_of(d.lines, "All steps completed successfully."), 0u);
    // Nothing half written is started: the device runs a whole image after its next start.
    device.set_faults({});
    EXPECT_EQ(RESETDEVICE(0), kHbxOk);
    EXPECT_EQ(device.running_region(), r.runs_after);
    EXPECT_NE(device.running_version(), "9.00");
    EXPECT_EQ(hbx_identify(), kHbxOk);
  }
}

// Apart from the suite ThreadSanitizer runs: a whole update and a next session a row.
class programmer_cable_test : public programmer_update_test {};

TEST_F(programmer_cable_test, a_cable_pulled_at_each_step_leaves_a_device_that_starts_whole) {
  // Writes by their device address, big-endian after the channel and the command.
  const auto write_at = [](std::uint32_t address) {
    return std::vector<std::uint8_t>{2,
                                     7,
                                     static_cast<std::uint8_t>(address >> 24),
                                     static_cast<std::uint8_t>(address >> 16),
                                     static_cast<std::uint8_t>(address >> 8),
                                     static_cast<std::uint8_t>(address)};
  };
  constexpr std::uint8_t kErase = 5;
  struct cut_case {
    const char* name;
    bool kernel_path;  // else the image of the first pattern
    test::cable_cut cut;
    const char* runs;  // once powered again
  };
  // The image of the first pattern goes first: the kernel path's files, once there, win. (A
  // cable pulled around a reset leaves the library waiting its whole reboot time, 20 s of
  // enumerations, for a device that does not come back; the device is then as after the write
  // before it.)
  const cut_case cases[] = {
      {"before the first erase", false, {{2, kErase}}, "2.41"},
      {"after an erase", false, {{2, kErase}, 2, true}, "1.00"},
      {"before the record", false, {write_at(kMainRecord)}, "1.00"},
      {"after the record", false, {write_at(kMainRecord), 1, true}, "3.00"},
      {"after the intermediate kernel's first erase", true, {{2, kErase, 16}, 1, true}, "1.00"},
      {"after the intermediate kernel's record", true, {write_at(kMainRecord), 1, true}, "0.90"},
      {"after the PRIMARY kernel's first erase", true, {{2, kErase, 8}, 1, true}, "0.90"},
      {"after the record that starts the PRIMARY kernel",
       true,
       {write_at(kMainRecord), 2, true},
       "1.50"},
      {"after the main firmware's first erase", true, {{2, kErase, 11}, 2, true}, "1.50"},
      {"after the main firmware's trailer",
       true,
       {write_at(kMainTrailerEnd - 16), 1, true},
       "9.00"},
  };
  const std::vector<std::uint8_t> image = described("FIRMWARE", "3.00", 0x1800, 1);
  const std::vector<std::uint8_t> firmware = described("FIRMWARE", "9.00", 0x1800, 7);
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session();
    sim::programmer_identity identity;
    // 7.52 takes both kernels, the intermediate block unlocked first.
    if (c.kernel_path) identity.firmware_version = "7.52";
    sim::programmer& device = programmer(identity);
    if (c.kernel_path) {
      install_upgrade(1, firmware);
    } else {
      install("vortenomaxvqs.300", kImageStart, image);
    }
    usb_device_->cut = c.cut;
    ASSERT_TRUE(open());
    try {
      RESET_CABLE();
    } catch (const CommandException&) {
      // The lost device ends the connection.
    }
    ASSERT_TRUE(usb_device_->cut.pulled);
    EXPECT_TRUE(dialog().result_seen);
    EXPECT_FALSE(dialog().succeeded);
    EXPECT_EQ(test::count_of(dialog().lines, "All steps completed successfully."), 0u);

    // Plugged back and powered: the boot ROM starts a whole image, and the next session names
    // it and updates it when it is not the file's.
    fresh_session();
    plug_back();
    EXPECT_EQ(device.running_version(), c.runs);
    host.log.clear();
    ASSERT_TRUE(open());
    RESET_CABLE();
    EXPECT_EQ(test::announced_version(host.log), c.runs);
    const char* wanted = c.kernel_path ? "9.00" : "3.00";
    EXPECT_EQ(dialog().succeeded, std::string_view(c.runs) != wanted);
    EXPECT_EQ(device.running_version(), wanted);
    close_port_driver();
  }
}

}  // namespace
}  // namespace qdx::testing
