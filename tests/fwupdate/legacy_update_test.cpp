// The USB pods' own update flows on the simulated pod with its bootloader. The legacy update, run
// by the first cable reset's update check: the original firmware booted, the update block
// erased, written row by row, read back and compared, the marker and CRC-8 that make the
// bootloader start the new firmware, the restart into it and an FX pod's logic; the image rules,
// the failures and their retry, a cable pulled at each step and the next session, and the logic
// step's outcomes. The sector-based flow, called on a framework pod, and a cable pulled at each
// of its steps. Every kind of update file through both: only a whole, good image is written, and
// only the file that was judged.
#include "fwupdate/legacy_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/host_double.h"
#include "core/status.h"
#include "core/trace_capture.h"
#include "fresh_library.h"
#include "fwupdate/cpld_programmers.h"
#include "fwupdate/firmware_folder.h"
#include "fwupdate/firmware_update.h"
#include "fwupdate/image_verdict.h"
#include "fwupdate/sector_update.h"
#include "fwupdate/update_channel.h"
#include "fwupdate/update_dialog.h"
#include "fwupdate/update_files.h"
#include "link/interface_identification.h"
#include "link/link_packet.h"
#include "logic/logic_device.h"
#include "pod/firmware_image.h"
#include "pod_bench.h"
#include "update_support.h"

namespace qdx {
namespace {

using test::in_order;
using test::pod_bench;

constexpr std::uint32_t kWindow = 0xF8000;
constexpr std::size_t kBlockView = 0x4000;  // the update block in the interface's memory
constexpr std::size_t kVersionAt = 0x58;     // the block's version text, "D.DD"
constexpr std::size_t kVersionLength = 4;
constexpr std::size_t kMarkerView = 0x7FFE;
const std::string kErasedText(4, '\xFF');

sim::pod_firmware_identity original_firmware(std::uint8_t major = 3, std::uint8_t minor = 7) {
  sim::pod_firmware_identity f;
  f.major = major;
  f.minor = minor;
  f.version_in_high_block = true;
  return f;
}

// 8 KiB of firmware for the update block with its version text "M.mm" at +0x58.
std::vector<std::uint8_t> firmware_bytes(const std::string& version) {
  std::vector<std::uint8_t> b(0x2000);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 7);
  std::copy(version.begin(), version.end(), b.begin() + kVersionAt);
  return b;
}

// A MAX II image whose first words are those the programmer writes last, so that the device's
// arrays end equal to it.
std::vector<std::uint8_t> max2_image() {
  std::vector<std::uint8_t> b(TMAXII_programmer::image_size);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 29 + 3);
  const std::uint8_t finals[] = {0x6B, 0xFF, 0xFF, 0xFF, 0xBF, 0xFC, 0xF9, 0xE7};
  std::copy(std::begin(finals), std::end(finals), b.begin());
  return b;
}

std::string logic_srecords() {
  return test::srec_lines(3, TMAXII_programmer::image_start, max2_image());
}

std::string firmware_srecords(const std::string& version = "4.20") {
  return test::srec_lines(2, kWindow, firmware_bytes(version));
}

// A pod of the sector framework running application 5.15, whose reboots take a second.
sim::pod_firmware_identity sector_framework() {
  sim::pod_firmware_identity f;
  f.sector_framework = true;
  f.component_versions[1] = 100;
  f.component_versions[2] = 515;
  f.reboot_ms = 1000;
  return f;
}

// 0x900 bytes of application 6.00 with the record the framework's bootloader reads.
std::vector<std::uint8_t> application_6_00() {
  std::vector<std::uint8_t> application(0x900);
  for (std::size_t i = 0; i < application.size(); ++i)
    application[i] = static_cast<std::uint8_t>(i * 29 + 11);
  sim::describe_image(application, "APPLICAT", "6.00");
  return application;
}

std::vector<std::uint32_t> pauses;
void note_pause(std::uint32_t ms) {
  pauses.push_back(ms);
}

class legacy_update_test : public fresh_library {
 protected:
  void SetUp() override {
    fresh_library::SetUp();
    host.answer = reply_with({0xFF});
    host.install();
    pauses.clear();
  }
  // An update file made by the image tool from the S-records, in the firmware folder.
  void install(const test::private_firmware_folder& folder, const std::string& name,
               const std::string& srecords) {
    const std::string image = test::make_image(scratch, name, srecords);
    ASSERT_FALSE(image.empty());
    place(folder, name, image);
  }
  // An image made before, in the firmware folder under the name.
  static void place(const test::private_firmware_folder& folder, const std::string& name,
                    const std::string& image) {
    const std::string target = folder.firmware() + "/" + name;
    std::filesystem::copy_file(image, target);
    std::filesystem::permissions(target, std::filesystem::perms(0644));
  }
  test::dialog_record dialog() const { return test::dialog_of(host.requests); }
  // The library loaded afresh, as for a new debug session.
  void fresh_session() {
    library_shutdown();
    library_startup();
    host.install();
    host.requests.clear();
  }
  // The update block as the pod holds it, below its marker.
  static std::vector<std::uint8_t> block_of(sim::usb_pod& pod) {
    return std::vector<std::uint8_t>(pod.memory().begin() + kBlockView,
                                     pod.memory().begin() + kMarkerView);
  }
  // The whole update block, marker included, to show that nothing of it changed.
  static std::vector<std::uint8_t> block(sim::usb_pod& pod) {
    return std::vector<std::uint8_t>(pod.memory().begin() + kBlockView,
                                     pod.memory().begin() + 2 * kBlockView);
  }
  // The version text the update block holds, as its bootloader reports it.
  static std::string updated_version(sim::usb_pod& pod) {
    return std::string(pod.memory().begin() + kBlockView + kVersionAt,
                       pod.memory().begin() + kBlockView + kVersionAt + kVersionLength);
  }
  static std::vector<std::uint8_t> expected_block(const std::vector<std::uint8_t>& firmware) {
    std::vector<std::uint8_t> b(kMarkerView - kBlockView, 0xFF);
    std::copy(firmware.begin(), firmware.end(), b.begin());
    return b;
  }

  host_double host;
  test::update_folder scratch;
};

TEST_F(legacy_update_test, a_pod_booted_to_its_original_firmware_takes_the_image_and_starts_it) {
  struct pod_case {
    const char* name;
    std::uint8_t list;
    const char* pod_name;
    const char* file;
    sim::pod_firmware_identity firmware;
    bool original_without_checksum;  // a 5.12 original block without its checksum word
    bool logic;
    std::uint32_t boot_wait_ms;
    const char* original_text;
    std::string versions_before;
  };
  sim::pod_firmware_identity updated = original_firmware(4, 10);
  updated.version_in_high_block = false;
  const pod_case cases[] = {
      {"a pod through the USB driver kit", kPodWinDriver, "USB-QM-DSC", "usbqmdsc20_vqs.420",
       original_firmware(), false, false, 2000, "3.07", kErasedText + "(Updated)/3.07(Original)"},
      {"an FTDI pod", kPodFtdi, "TVK FTDI Pod", "usbqmdsc_vqs.420", original_firmware(), false,
       false, 50, "", kErasedText + "(Updated)/3.07(Original)"},
      {"an FX pod and its logic", kPodWinDriver, "USB-QM-DSC FX", "usbqmfx20dscvqs.420",
       original_firmware(), false, true, 2000, "3.07", kErasedText + "(Updated)/3.07(Original)"},
      {"a pod running an older update over an original block without checksum", kPodWinDriver,
       "USB-QM-DSC", "usbqmdsc20_vqs.420", updated, true, false, 2000, "255.255",
       "4.10(Updated)/5.12(Original)"},
      {"a pod running an older update over an erased original block", kPodWinDriver,
       "USB-QM-DSC", "usbqmdsc20_vqs.420", updated, false, false, 2000, "none",
       "4.10(Updated)/" + kErasedText + "(Original)"},
  };
  for (const pod_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session();
    sim::max2_cpld logic;
    pod_bench bench(c.list, c.pod_name, c.firmware, c.logic ? &logic : nullptr);
    if (c.original_without_checksum) {
      const std::string text = "5.12";
      std::copy(text.begin(), text.end(), bench.pod.memory().begin() + 0xC058);
    }
    set_reboot_pause(note_pause);
    pauses.clear();
    test::private_firmware_folder folder;
    install(folder, c.file, firmware_srecords() + (c.logic ? logic_srecords() : ""));
    ASSERT_TRUE(bench.open());
    RESET_CABLE();

    const test::dialog_record d = dialog();
    EXPECT_TRUE(d.succeeded);
    EXPECT_EQ(update_done(), 1);
    EXPECT_EQ(original_version_text().view(), c.original_text);
    // The update block holds the image, its marker and the CRC the bootloader accepts.
    EXPECT_EQ(block_of(bench.pod), expected_block(firmware_bytes("4.20")));
    EXPECT_EQ(bench.pod.memory()[kMarkerView], 0x88);
    EXPECT_EQ(bench.pod.memory()[kMarkerView + 1], bench.pod.upgrade_block_crc8());
    EXPECT_TRUE(bench.pod.running_updated_firmware());
    EXPECT_EQ(firmware_version_major(), 4);
    EXPECT_EQ(firmware_version_minor(), 20);
    EXPECT_EQ(bench.sent({7, 143}), 1u);
    EXPECT_EQ(std::count(pauses.begin(), pauses.end(), c.boot_wait_ms), 2);
    EXPECT_EQ(test::count_of(d.lines, "Updating Quillmark Firmware ..."), 256u);
    EXPECT_TRUE(in_order(d.lines, {
                                      "Booting Quillmark to original firmware (please wait) ... ",
                                      "Success. Version is 105.",
                                      "Quillmark Cable Rom Versions - " + c.versions_before,
                                      "Loading new Firmware data ...",
                                      "Erasing MCU Firmware \"update\" block ... ",
                                      "Flash Erase Success.",
                                      "Programming MCU Flash ... Success.",
                                      "Verifying Firmware ...",
                                      "Programming MCU key in flash ... ",
                                      "Calculating MCU checksum ...",
                                      "Verifying MCU checksum in flash ... ",
                                      "Resetting Quillmark to updated firmware ... ",
                                      "Quillmark Cable Rom Versions - 4.20(Updated)/" +
                                          c.versions_before.substr(c.versions_before.size() - 14),
                                      "All steps completed successfully.",
                                  }));
    EXPECT_EQ(test::count_of(d.lines, "Updating Quillmark FX Logic, please wait ..."),
              c.logic ? 1u : 0u);
    if (c.logic) {
      const std::vector<std::uint8_t> image = max2_image();
      for (std::size_t k = 0; k < logic.cfm().size(); ++k) {
        ASSERT_EQ(logic.cfm()[k], image[2 * k] << 8 | image[2 * k + 1]) << k;
      }
      for (std::size_t k = 0; k < logic.ufm().size(); ++k) {
        const std::size_t at = TMAXII_programmer::ufm_offset + 2 * k;
        ASSERT_EQ(logic.ufm()[k], image[at] << 8 | image[at + 1]) << k;
      }
      EXPECT_EQ(logic.configurations(), 1u);
      EXPECT_FALSE(logic.in_system_programming());
    }
  }
}

TEST_F(legacy_update_test, image_blocks_count_only_inside_the_update_block) {
  // 32 bytes from 0xFBFF0: across the block's end.
  const std::string across = test::srec_line(2, 0xFBFF0, std::vector<std::uint8_t>(32, 0x00));
  const std::string own_marker = test::srec_line(2, 0xFBFFE, {0x88, 0x5A});
  struct image_case {
    const char* name;
    std::uint8_t list;
    const char* pod_name;
    const char* file;
    std::string srecords;
    bool succeeds;
    std::vector<std::uint8_t> firmware;
  };
  const image_case cases[] = {
      {"nothing for the update block makes the file invalid", kPodFtdi, "TVK FTDI Pod",
       "usbqmdsc_vqs.420", "S0030000FC\n" + test::srec_line(2, 0xFC000, {1, 2}), false, {}},
      {"a block across the end on an FTDI pod is passed over", kPodFtdi, "TVK FTDI Pod",
       "usbqmdsc_vqs.420", firmware_srecords() + across, true, firmware_bytes("4.20")},
      {"a block across the end on an FX pod is passed over", kPodWinDriver, "USB-QM-DSC FX",
       "usbqmfx20dscvqs.420", firmware_srecords() + across + logic_srecords(), true,
       firmware_bytes("4.20")},
      {"a block across the end makes the file invalid on another pod of the kit", kPodWinDriver,
       "USB-QM-DSC", "usbqmdsc20_vqs.420", firmware_srecords() + across, false, {}},
      {"the file's own marker bytes are left to the flow", kPodWinDriver, "USB-QM-DSC",
       "usbqmdsc20_vqs.420", firmware_srecords() + own_marker, true, firmware_bytes("4.20")},
      {"an FX pod's file without its logic is invalid", kPodWinDriver, "USB-QM-DSC FX",
       "usbqmfx20dscvqs.420", firmware_srecords(), false, {}},
  };
  for (const image_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session();
    sim::max2_cpld logic;
    pod_bench bench(c.list, c.pod_name, original_firmware(), &logic);
    test::private_firmware_folder folder;
    install(folder, c.file, c.srecords);
    ASSERT_TRUE(bench.open());
    RESET_CABLE();
    const test::dialog_record d = dialog();
    EXPECT_EQ(d.succeeded, c.succeeds);
    EXPECT_EQ(block_of(bench.pod), expected_block(c.firmware));
    EXPECT_EQ(bench.pod.running_updated_firmware(), c.succeeds);
    if (c.succeeds) {
      EXPECT_EQ(bench.pod.memory()[kMarkerView + 1], bench.pod.upgrade_block_crc8());
    } else {
      // Tried twice, then given up for this load with the link failed.
      EXPECT_EQ(test::count_of(d.lines, "The Update File contains invalid data."), 2u);
      EXPECT_EQ(bench.pod.memory()[kMarkerView], 0xFF);
      EXPECT_EQ(update_abandoned(), 1);
      EXPECT_EQ(HS_ERROR(), kLinkFailed);
    }
  }
}

TEST_F(legacy_update_test, flash_that_does_not_keep_what_was_written_fails_the_update) {
  // Worn cells keep bits the flow clears: one in the image (the file also carries a marker of its
  // own), or the whole checksum byte, which then differs from the CRC the flow computed.
  struct worn_case {
    const char* name;
    std::uint32_t address;
    std::uint8_t bits;
    std::vector<std::string> failing;  // the lines of each attempt's end
    std::uint8_t marker;               // as the pod keeps it afterwards
  };
  const worn_case cases[] = {
      {"an image byte", kWindow + 0x100, 0x80, {"Verifying Firmware : ERROR!!!"}, 0xFF},
      {"the checksum byte", 0xFBFFF, 0xFF, {"Verifying MCU checksum in flash ... ", "Failure."},
       0x88},
  };
  std::vector<std::uint8_t> firmware = firmware_bytes("4.20");
  firmware[0x100] = 0x00;
  for (const worn_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session();
    pod_bench bench(kPodWinDriver, "USB-QM-DSC", original_firmware());
    bench.pod.faults().worn_flash_address = c.address;
    bench.pod.faults().worn_flash_bits = c.bits;
    test::private_firmware_folder folder;
    install(folder, "usbqmdsc20_vqs.420",
            test::srec_lines(2, kWindow, firmware) + test::srec_line(2, 0xFBFFE, {0x88, 0x00}));
    ASSERT_TRUE(bench.open());
    RESET_CABLE();
    const test::dialog_record d = dialog();
    EXPECT_FALSE(d.succeeded);
    EXPECT_EQ(update_abandoned(), 1);
    EXPECT_EQ(test::count_of(d.lines, "Resetting Quillmark to updated firmware ... "), 0u);
    std::vector<std::string> both_attempts = c.failing;
    both_attempts.insert(both_attempts.end(), c.failing.begin(), c.failing.end());
    EXPECT_TRUE(in_order(d.lines, both_attempts));
    ASSERT_NE(bench.pod.upgrade_block_crc8(), 0xFF) << "the worn byte would hold the CRC";
    EXPECT_EQ(bench.pod.memory()[kMarkerView], c.marker);
    EXPECT_EQ(bench.pod.memory()[kMarkerView + 1], 0xFF);
    // Nothing the bootloader starts, and the identification says so.
    EXPECT_EQ(firmware_version_major(), 3);
    EXPECT_EQ(firmware_version_minor(), 7);
    bench.pod.restart();
    EXPECT_FALSE(bench.pod.running_updated_firmware());
  }
}

TEST_F(legacy_update_test, a_cable_pulled_at_any_step_leaves_a_pod_that_boots_whole_and_says_so) {
  struct cut_case {
    const char* name;
    std::uint8_t list;
    test::cable_cut cut;
    bool boots_updated;  // once plugged back
    std::string last_line;  // the dialog's
  };
  const std::vector<std::uint8_t> marker_write = {7, 138, 0, 0, 2, 0x0F, 0xBF, 0xFE, 0x88};
  std::vector<std::uint8_t> key_write = marker_write;
  key_write.push_back(0xFF);
  const std::string check = "Error. Check Port, Power, and Connections.";
  const std::string erasing = "Erasing MCU Firmware \"update\" block ... ";  // the erase's
  // retry ends in the lost link's exception, which the session's last line names
  const std::string rows = "Updating Quillmark Firmware : ERROR!!!";
  const cut_case cases[] = {
      {"before the boot into the original firmware", kPodWinDriver, {{7, 143}}, false, check},
      {"after the boot into the original firmware", kPodWinDriver, {{7, 143}, 1, true}, false,
       check},
      {"before the logic's version after the boot", kPodWinDriver, {{7, 142}}, false, check},
      {"before the first block erase", kPodWinDriver, {{7, 139, 0, 64}}, false, erasing},
      {"after a block erase", kPodWinDriver, {{7, 139, 0, 80}, 1, true}, false, erasing},
      {"after the erase check", kPodWinDriver, {{7, 140}, 1, true}, false, "Flash Erase Failed."},
      {"before the 101st row", kPodWinDriver, {{7, 138, 0, 0, 64}, 101}, false, rows},
      {"after the last row", kPodWinDriver, {{7, 138, 0, 0, 64}, 256, true}, false, rows},
      {"while reading the rows back", kPodWinDriver, {{4, 0x50, 0x00, 64}, 1, true}, false,
       "Verifying Firmware : ERROR!!!"},
      {"after the marker, before its checksum", kPodWinDriver, {key_write, 1, true}, false,
       "Failure."},
      {"after the checksum", kPodWinDriver, {marker_write, 2, true}, true, "Failure."},
      {"after the boot into the updated firmware", kPodWinDriver, {{7, 144}, 1, true}, true,
       "Error. Check LPT/USB port, POWER, Connections."},
      {"an FTDI pod after the marker", kPodFtdi, {key_write, 1, true}, false, "Failure."},
      {"an FTDI pod after the checksum", kPodFtdi, {marker_write, 2, true}, true, "Failure."},
  };
  const std::vector<std::uint8_t> firmware = firmware_bytes("4.20");
  const std::string image = test::make_image(scratch, "cut.img", firmware_srecords());
  ASSERT_FALSE(image.empty());
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session();
    pod_bench bench(c.list, c.list == kPodFtdi ? "TVK FTDI Pod" : "USB-QM-DSC", original_firmware());
    const std::vector<std::uint8_t> original(bench.pod.memory().begin() + 0xC000,
                                             bench.pod.memory().end());
    test::private_firmware_folder folder;
    place(folder, c.list == kPodFtdi ? "usbqmdsc_vqs.420" : "usbqmdsc20_vqs.420", image);
    bench.cut = c.cut;
    ASSERT_TRUE(bench.open());
    try {
      RESET_CABLE();
    } catch (const CommandException&) {
      // The lost interface ends the connection.
    }
    ASSERT_TRUE(bench.cut.pulled);
    const test::dialog_record cut_off = dialog();
    EXPECT_TRUE(cut_off.result_seen);
    EXPECT_FALSE(cut_off.succeeded);
    ASSERT_FALSE(cut_off.lines.empty());
    EXPECT_EQ(cut_off.lines.back(), c.last_line);
    // No version text read over the lost link is shown.
    EXPECT_FALSE(std::any_of(cut_off.lines.begin(), cut_off.lines.end(), [](const std::string& l) {
      return l.find("(Updated)") != std::string::npos && l.find("4.20(Updated)") == std::string::npos &&
             l.find("3.07(Original)") == std::string::npos;
    }));
    EXPECT_EQ(update_done(), 0);
    EXPECT_EQ(HS_ERROR(), kLinkFailed);

    // Plugged back: the bootloader starts a whole firmware.
    bench.cut.plug_back();
    bench.pod.restart();
    EXPECT_EQ(bench.pod.running_updated_firmware(), c.boots_updated);
    if (c.boots_updated) {
      EXPECT_EQ(block_of(bench.pod), expected_block(firmware));
    }
    EXPECT_TRUE(std::equal(original.begin(), original.end(), bench.pod.memory().begin() + 0xC000));

    // The next session announces what the pod runs, and updates it when it is not the new one.
    fresh_session();
    host.log.clear();
    bench.attach();
    ASSERT_TRUE(bench.open());
    RESET_CABLE();
    EXPECT_EQ(test::announced_version(host.log), c.boots_updated ? "4.20" : "3.07");
    const test::dialog_record next = dialog();
    EXPECT_EQ(next.starts, c.boots_updated ? 0u : 1u);
    EXPECT_EQ(next.succeeded, !c.boots_updated);
    EXPECT_TRUE(bench.pod.running_updated_firmware());
    EXPECT_EQ(block_of(bench.pod), expected_block(firmware));
    EXPECT_EQ(firmware_version_major(), 4);
    EXPECT_EQ(firmware_version_minor(), 20);
  }
}

TEST_F(legacy_update_test, an_erase_refused_three_times_fails_with_its_status_word) {
  pod_bench bench(kPodWinDriver, "USB-QM-DSC", original_firmware());
  bench.pod.faults().erase_error_word = 0x0012;
  test::private_firmware_folder folder;
  install(folder, "usbqmdsc20_vqs.420", firmware_srecords());
  ASSERT_TRUE(bench.open());
  RESET_CABLE();
  const test::dialog_record d = dialog();
  EXPECT_FALSE(d.succeeded);
  EXPECT_EQ(test::count_of(d.lines, "Flash Erase Failed. Result = $0012"), 2u);
  // Three sends of the first block in each of the two attempts; each session closed again.
  EXPECT_EQ(bench.sent({7, 139, 0, 64}), 6u);
  EXPECT_EQ(bench.sent({7, 139}), 6u);
  EXPECT_EQ(bench.sent({7, 133}), bench.sent({7, 134}));
  EXPECT_EQ(bench.sent({7, 138}), 0u);
  EXPECT_EQ(update_abandoned(), 1);
}

TEST_F(legacy_update_test, the_pod_version_reads_its_text_and_the_missing_checksum) {
  struct version_case {
    const char* name;
    std::string text;
    bool checksum;
    std::uint8_t major, minor;
  };
  const version_case cases[] = {
      {"with its checksum", "3.07", true, 3, 7},
      {"major 5 without checksum", "5.12", false, 255, 255},
      {"major 4 without checksum", "4.21", false, 255, 255},
      {"major 3 without checksum", "3.07", false, 3, 7},
  };
  for (const version_case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::pod_firmware_identity f = original_firmware();
    f.checksum_present = c.checksum;
    pod_bench bench(kPodWinDriver, "USB-QM-DSC", f);
    std::copy(c.text.begin(), c.text.end(), bench.pod.memory().begin() + 0xC058);
    ASSERT_TRUE(bench.open());
    const pod_version v = read_pod_version_at(0xC058);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(HS_ERROR(), kLinkGood);
  }
}

TEST_F(legacy_update_test, the_logic_step_by_pod_variant_and_device) {
  struct logic_case {
    const char* name;
    const char* pod_name;
    std::uint8_t variant;
    bool max10;
    std::uint32_t max10_status;
    std::string srecords;
    bool result;
    const char* last_line;
  };
  const std::string max10_srecords =
      test::srec_lines(3, TMAX10_programmer::image_start, std::vector<std::uint8_t>(4096, 0x3C));
  const logic_case cases[] = {
      {"a pod of another model", "USB-QM-DSC", kLogicMax2Plain, false, 0, logic_srecords(), false,
       nullptr},
      {"an unknown logic type", "USB-QM-DSC FX", 3, false, 0, logic_srecords(), false,
       "Error: Unknown Logic Type"},
      {"a file without logic data", "USB-QM-DSC FX", kLogicMax2Plain, false, 0,
       firmware_srecords(), false, "Failed erasing logic"},
      {"a MAX II through scrambled scripts", "USB-QM-DSC FX", kLogicMax2Scrambled, false, 0,
       logic_srecords(), true, "Success."},
      {"a MAX 10", "USB-QM-DSC FX", kLogicMax10, true, sim::max10_fpga::kDefaultStatus,
       max10_srecords, true, "Success."},
      {"a MAX 10 whose status word is another device's", "USB-QM-DSC FX", kLogicMax10, true,
       0x00000000, max10_srecords, false, "Failed initializing logic"},
  };
  for (const logic_case& c : cases) {
    SCOPED_TRACE(c.name);
    host.requests.clear();
    sim::max2_cpld max2;
    sim::max10_fpga max10(c.max10_status);
    pod_bench bench(kPodWinDriver, c.pod_name, original_firmware(),
                    c.max10 ? static_cast<sim::jtag_pins*>(&max10) : &max2);
    ASSERT_TRUE(bench.open());
    set_update_kind(kUpdateKindPod);
    const std::string image = test::make_image(scratch, "logic.img", c.srecords);
    ASSERT_TRUE(image_loader().load_scrambled_image_unkeyed(image));
    EXPECT_EQ(update_interface_logic(c.variant), c.result);
    const test::dialog_record d = dialog();
    if (c.last_line == nullptr) {
      EXPECT_TRUE(d.lines.empty());
    } else {
      ASSERT_FALSE(d.lines.empty());
      EXPECT_EQ(d.lines.front(), "Updating Quillmark FX Logic, please wait ...");
      EXPECT_EQ(d.lines.back(), c.last_line);
    }
  }
}

// A logic port with nothing on it: TDO held at one level.
class open_logic_port final : public sim::jtag_pins {
 public:
  explicit open_logic_port(bool level) : level_(level) {}
  void set_pins(bool, bool, bool) override {}
  bool tdo() const override { return level_; }
  void set_reset(bool) override {}

 private:
  bool level_;
};

// Every refusal before the erase: the file's (the pod untouched) and the logic device's (the pod
// booted to its original firmware and the device asked, nothing erased).
TEST_F(legacy_update_test, a_file_not_wholly_for_the_pod_is_refused_before_the_pod_is_touched) {
  // A pod that runs an earlier update, 4.10, marked in its block; the FX pods carry a MAX II
  // unless the row leaves their logic port open.
  sim::pod_firmware_identity earlier = original_firmware(4, 10);
  earlier.version_in_high_block = false;
  const std::string max10_logic =
      test::srec_lines(3, TMAX10_programmer::image_start, std::vector<std::uint8_t>(4096, 0x3C));
  struct refused_case {
    const char* name;
    const char* pod_name;
    std::string srecords;
    std::string last_line;
    const char* shown;  // the dialog's update version
    std::optional<bool> open_port_level = std::nullopt;
  };
  const std::string no_device =
      "Failed initializing logic: no logic device answers (IDCODE $FFFFFFFF). Nothing was erased.";
  const refused_case cases[] = {
      {"an FX pod with no logic device, TDO pulled up", "USB-QM-DSC FX",
       firmware_srecords() + logic_srecords(), no_device, "4.20", true},
      {"an FX pod with no logic device, TDO held low", "USB-QM-DSC FX",
       firmware_srecords() + logic_srecords(),
       "Failed initializing logic: no logic device answers (IDCODE $00000000). Nothing was erased.",
       "4.20", false},
      {"an FX pod's file without logic", "USB-QM-DSC FX", firmware_srecords(),
       std::string(kInvalidUpdateData), "4.20"},
      {"an FX pod's file with the logic of another device", "USB-QM-DSC FX",
       firmware_srecords() + max10_logic, std::string(kInvalidUpdateData), "4.20"},
      {"an FX pod's file on a pod of another model", "USB-QM-DSC",
       firmware_srecords() + logic_srecords(), std::string(kInvalidUpdateData), "4.20"},
      {"firmware without a version", "USB-QM-DSC",
       test::srec_lines(2, kWindow, firmware_bytes("")), std::string(kNoImageVersion), "4.20"},
      {"firmware of another version than its name", "USB-QM-DSC", firmware_srecords("4.21"),
       "The Update File holds firmware 4.21, not the 4.20 its name gives.", "4.21"},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session();
    sim::max2_cpld logic;
    open_logic_port open_port(c.open_port_level.value_or(true));
    pod_bench bench(kPodWinDriver, c.pod_name, earlier,
                    c.open_port_level ? static_cast<sim::jtag_pins*>(&open_port) : &logic);
    const bool fx = std::string_view(c.pod_name).ends_with("FX");
    test::private_firmware_folder folder;
    install(folder, fx ? "usbqmfx20dscvqs.420" : "usbqmdsc20_vqs.420", c.srecords);
    const std::vector<std::uint8_t> before = block(bench.pod);
    ASSERT_TRUE(bench.open());
    RESET_CABLE();

    const test::dialog_record d = dialog();
    EXPECT_FALSE(d.succeeded);
    ASSERT_FALSE(d.lines.empty());
    EXPECT_EQ(d.lines.back(), c.last_line);
    EXPECT_EQ(update_version_text().view(), c.shown);
    // Neither erased nor written; for the file's refusals not even booted, its logic left alone.
    EXPECT_EQ(bench.sent({7, 139}) + bench.sent({7, 138}), 0u);
    if (!c.open_port_level) {
      EXPECT_EQ(bench.sent({7, 143}), 0u);
      EXPECT_EQ(bench.pod.logic_scripts(), 0u);
    }
    EXPECT_EQ(block(bench.pod), before);
    bench.pod.restart();
    EXPECT_TRUE(bench.pod.running_updated_firmware());
    EXPECT_EQ(firmware_version_major(), 4);
    EXPECT_EQ(firmware_version_minor(), 10);
  }
}

TEST_F(legacy_update_test, the_identification_takes_the_update_block_only_under_its_marker_and_crc) {
  // Original firmware 3.07 and an update block holding 4.20, its top word as each row leaves it:
  // the bootloader starts the block only under the marker 0x88 and the CRC-8 from the marker down.
  struct top_case {
    const char* name;
    std::uint8_t marker;
    bool block_crc;
    const char* announced;
  };
  const top_case cases[] = {
      {"the marker and the block's CRC", 0x88, true, "4.20"},
      {"the marker and another CRC", 0x88, false, "3.07"},
      {"the block's CRC without the marker", 0x08, true, "3.07"},
  };
  for (const top_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session();
    host.log.clear();
    test::private_firmware_folder folder;
    pod_bench bench(kPodWinDriver, "USB-QM-DSC", original_firmware());
    const std::vector<std::uint8_t> firmware = firmware_bytes("4.20");
    std::copy(firmware.begin(), firmware.end(), bench.pod.memory().begin() + kBlockView);
    bench.pod.memory()[kMarkerView] = c.marker;
    const std::uint8_t crc = bench.pod.upgrade_block_crc8();
    bench.pod.memory()[kMarkerView + 1] = c.block_crc ? crc : static_cast<std::uint8_t>(crc ^ 0x5A);
    bench.pod.restart();
    const bool starts = std::string_view(c.announced) == "4.20";
    ASSERT_EQ(bench.pod.running_updated_firmware(), starts);
    ASSERT_TRUE(bench.open());
    RESET_CABLE();
    EXPECT_EQ(test::announced_version(host.log), c.announced);
  }
}

// A framework pod's own time passes in the update's waits, so that its reboots end.
sim::usb_pod* rebooting_pod = nullptr;
void pod_time_passes(std::uint32_t ms) {
  if (rebooting_pod != nullptr) rebooting_pod->pass_time(ms);
}

TEST_F(legacy_update_test, only_a_whole_good_image_is_written_and_the_pod_starts_what_it_holds) {
  // A pod that runs an earlier update, 4.10, marked in its block.
  sim::pod_firmware_identity earlier = original_firmware(4, 10);
  earlier.version_in_high_block = false;
  test::update_file_maker files(scratch, firmware_srecords(),
                                test::srec_lines(2, 0x60000, firmware_bytes("4.20")), false);
  for (const test::update_file_case& c : test::kUpdateFileCases) {
    SCOPED_TRACE(c.name);
    fresh_session();
    pod_bench bench(kPodWinDriver, "USB-QM-DSC", earlier);
    test::private_firmware_folder folder;
    if (!files.put(folder.firmware(), "usbqmdsc20_vqs.420", c.kind)) {
      std::printf("skipped without another user: %s\n", c.name);
      continue;
    }
    const std::vector<std::uint8_t> before = block(bench.pod);
    ASSERT_TRUE(bench.open());
    RESET_CABLE();

    const test::update_file_outcome outcome = test::expected_outcome(c.kind);
    const test::dialog_record d = dialog();
    EXPECT_EQ(d.succeeded, outcome == test::update_file_outcome::updated);
    EXPECT_EQ(update_done(), outcome == test::update_file_outcome::updated ? 1 : 0);
    if (outcome == test::update_file_outcome::refused) {
      ASSERT_FALSE(d.lines.empty());
      test::expect_refusal_line(d.lines.back(), "usbqmdsc20_vqs.420", c.kind,
                                "The Update File contains invalid data.");
      EXPECT_EQ(test::count_of(d.lines, "All steps completed successfully."), 0u);
      EXPECT_EQ(bench.sent({7, 139}) + bench.sent({7, 138}), 0u);
    }
    if (outcome == test::update_file_outcome::not_offered) {
      EXPECT_EQ(d.starts, 0u);
      EXPECT_EQ(bench.sent({7, 143}), 0u);
      test::expect_passed_over_told(host.log, "usbqmdsc20_vqs.420", c.kind);
    }
    if (outcome == test::update_file_outcome::updated) {
      EXPECT_EQ(block_of(bench.pod), expected_block(firmware_bytes("4.20")));
    } else {
      EXPECT_EQ(block(bench.pod), before);
    }
    // Power cycled, its bootloader starts the firmware the block holds, checked by its marker.
    bench.pod.restart();
    EXPECT_TRUE(bench.pod.running_updated_firmware());
    EXPECT_EQ(updated_version(bench.pod),
              outcome == test::update_file_outcome::updated ? "4.20" : "4.10");
  }
}

TEST_F(legacy_update_test, a_file_changed_between_its_check_and_its_open_is_never_written) {
  // The check finds a good 4.20 image. Once the load has judged it by its name, and before it
  // opens it, the row puts something else there: only the file judged may be read, and it is
  // gone. The check and its retry open the file once.
  sim::pod_firmware_identity earlier = original_firmware(4, 10);
  earlier.version_in_high_block = false;
  // Another image of 4.20, as good as the first but with other bytes.
  std::vector<std::uint8_t> other_bytes = firmware_bytes("4.20");
  std::reverse(other_bytes.begin() + 0x100, other_bytes.end());
  const std::string good = test::make_image(scratch, "good.img", firmware_srecords());
  const std::string other =
      test::make_image(scratch, "other.img", test::srec_lines(2, kWindow, other_bytes));
  ASSERT_FALSE(good.empty());
  ASSERT_FALSE(other.empty());
  constexpr uid_t kNobody = 65534;
  enum class change {
    other_image,
    made_anew,
    link_to_other_users_image,
    fifo,
    folder,
    link_to_device,
    grown,
  };
  struct row {
    const char* name;
    change what;
    const char* reason;  // the refusal's trace
  };
  const row rows[] = {
      {"another image renamed over it", change::other_image,
       "(it is no longer the file that was examined)"},
      // The file system may give the new file the inode number the old one left.
      {"removed and another image made in its place", change::made_anew,
       "(it is no longer the file that was examined)"},
      {"a link to another user's image", change::link_to_other_users_image,
       "(it became a link after it was examined)"},
      {"a FIFO in its place", change::fifo, "(it is no regular file)"},
      {"a folder in its place", change::folder, "(it is no regular file)"},
      {"a link to /dev/zero", change::link_to_device, "(it became a link after it was examined)"},
      {"grown past the longest image", change::grown, "(it is longer than any update can use)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.what == change::link_to_other_users_image && ::geteuid() != 0) {
      std::printf("skipped without another user: %s\n", r.name);
      continue;
    }
    fresh_session();
    pod_bench bench(kPodWinDriver, "USB-QM-DSC", earlier);
    test::private_firmware_folder folder;
    place(folder, "usbqmdsc20_vqs.420", good);
    const std::string target = folder.firmware() + "/usbqmdsc20_vqs.420";
    // What is renamed over the name, made beforehand.
    const std::string swap = scratch.file("swap");
    std::filesystem::remove(swap);
    if (r.what == change::other_image) std::filesystem::copy_file(other, swap);
    if (r.what == change::link_to_other_users_image) {
      const std::string theirs = scratch.file("theirs.img");
      std::filesystem::copy_file(other, theirs, std::filesystem::copy_options::overwrite_existing);
      ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::symlink(theirs.c_str(), swap.c_str()), 0);
    }
    if (r.what == change::link_to_device) {
      ASSERT_EQ(::symlink("/dev/zero", swap.c_str()), 0);
    }
    std::size_t opens = 0;
    set_update_file_judged_hook([&](std::string_view name) {
      if (!name.ends_with("usbqmdsc20_vqs.420") || opens++ != 0) return;
      std::error_code ec;
      switch (r.what) {
        case change::fifo:
          std::filesystem::remove(target, ec);
          EXPECT_EQ(::mkfifo(target.c_str(), 0644), 0);
          break;
        case change::folder:
          std::filesystem::remove(target, ec);
          EXPECT_EQ(::mkdir(target.c_str(), 0755), 0);
          break;
        case change::made_anew:
          std::filesystem::remove(target, ec);
          std::filesystem::copy_file(other, target, ec);
          ::chmod(target.c_str(), 0644);
          break;
        case change::grown:
          std::filesystem::resize_file(target, kLongestImageFile + 1, ec);
          break;
        default:
          std::filesystem::rename(swap, target, ec);
          break;
      }
      EXPECT_FALSE(ec) << ec.message();
    });
    const std::vector<std::uint8_t> before = block(bench.pod);
    trace_capture trace;
    ASSERT_TRUE(bench.open());
    RESET_CABLE();
    set_update_file_judged_hook(nullptr);

    EXPECT_EQ(opens, 1u);
    EXPECT_TRUE(trace_capture::contains(r.reason));
    const test::dialog_record d = dialog();
    EXPECT_TRUE(d.result_seen);
    EXPECT_FALSE(d.succeeded);
    ASSERT_FALSE(d.lines.empty());
    // The line names the file and why it was not used.
    EXPECT_TRUE(test::says_not_used(d.lines.back(), "usbqmdsc20_vqs.420", r.reason))
        << d.lines.back();
    // Neither booted, erased nor written.
    EXPECT_EQ(bench.sent({7, 143}) + bench.sent({7, 139}) + bench.sent({7, 138}), 0u);
    EXPECT_EQ(block(bench.pod), before);
    bench.pod.restart();
    EXPECT_TRUE(bench.pod.running_updated_firmware());
    EXPECT_EQ(updated_version(bench.pod), "4.10");
  }
}

TEST_F(legacy_update_test, the_sector_flow_writes_only_a_whole_good_image_for_its_section) {
  constexpr std::uint32_t kArea = 0x60000;
  constexpr std::uint32_t kAreaBytes = 0x98000;
  const sim::pod_firmware_identity framework = sector_framework();
  const std::vector<std::uint8_t> application = application_6_00();
  const auto area = [&](sim::usb_pod& pod) {
    std::span<const std::uint8_t> a = pod.framework().bytes(0, kArea, kAreaBytes + 8);
    return std::vector<std::uint8_t>(a.begin(), a.end());
  };
  test::update_file_maker files(scratch, test::srec_lines(2, kArea, application),
                                test::srec_lines(2, kWindow, application), true);
  for (const test::update_file_case& c : test::kUpdateFileCases) {
    SCOPED_TRACE(c.name);
    fresh_session();
    // A framework pod on an FTDI port: its reboots wait by reopening the port.
    pod_bench bench(kPodFtdi, "TVK FTDI Pod", framework);
    rebooting_pod = &bench.pod;
    set_reboot_pause(pod_time_passes);
    test::private_firmware_folder folder;
    if (!files.put(folder.firmware(), "usbqmfstfdscvqs.0600", c.kind)) {
      std::printf("skipped without another user: %s\n", c.name);
      continue;
    }
    const std::vector<std::uint8_t> before = area(bench.pod);
    ASSERT_TRUE(bench.open());
    RESET_CABLE();
    ASSERT_EQ(trennavar_framework(), 1);
    // The application's file of an FS pod, as the sector check finds it.
    set_update_file_pattern(folder.firmware() + "\\usbqmfstfdscvqs.????");
    const test::update_file_outcome outcome = test::expected_outcome(c.kind);
    ASSERT_EQ(find_newest_update_file(), outcome != test::update_file_outcome::not_offered);
    if (outcome != test::update_file_outcome::not_offered) {
      EXPECT_EQ(trennavar_framework_update(kSectionApplication),
                outcome == test::update_file_outcome::updated);
    }

    const test::dialog_record d = dialog();
    EXPECT_EQ(d.succeeded, outcome == test::update_file_outcome::updated);
    if (outcome == test::update_file_outcome::refused) {
      ASSERT_FALSE(d.lines.empty());
      test::expect_refusal_line(d.lines.back(), "usbqmfstfdscvqs.0600", c.kind,
                                "Cant find Update file.");
      EXPECT_EQ(bench.sent({7, 172}) + bench.sent({7, 171}), 0u);
      EXPECT_EQ(area(bench.pod), before);
    }
    // Power cycled, its bootloader starts the application its record vouches for.
    bench.pod.restart();
    EXPECT_FALSE(bench.pod.in_bootloader());
    EXPECT_EQ(bench.pod.component_version(2),
              outcome == test::update_file_outcome::updated ? 600u : 515u);
    rebooting_pod = nullptr;
  }
}

TEST_F(legacy_update_test, a_cut_or_flipped_section_image_is_refused_with_nothing_erased) {
  constexpr std::uint32_t kArea = 0x60000;
  const std::string good =
      test::make_image(scratch, "section.img", test::srec_lines(2, kArea, application_6_00()),
                       "--keyed");
  ASSERT_FALSE(good.empty());
  for (const test::damaged_image& damaged : test::damaged_samples(good)) {
    SCOPED_TRACE(damaged.name);
    fresh_session();
    pod_bench bench(kPodFtdi, "TVK FTDI Pod", sector_framework());
    rebooting_pod = &bench.pod;
    set_reboot_pause(pod_time_passes);
    test::private_firmware_folder folder;
    const std::string file = folder.firmware() + "/usbqmfstfdscvqs.0600";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged.bytes;
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(bench.open());
    RESET_CABLE();
    set_update_file_pattern(folder.firmware() + "\\usbqmfstfdscvqs.????");
    ASSERT_TRUE(find_newest_update_file());
    const bool updated = trennavar_framework_update(kSectionApplication);
    const test::dialog_record d = dialog();
    ASSERT_FALSE(d.lines.empty());
    if (!updated) {
      EXPECT_EQ(d.lines.back(), "Cant find Update file.");
      EXPECT_EQ(bench.sent({7, 172}) + bench.sent({7, 171}), 0u) << "nothing erased";
    }
    if (updated) {
      // A flip the image's checks cannot see would have to leave the very image.
      const std::vector<std::uint8_t> want = application_6_00();
      std::span<const std::uint8_t> got = 
          bench.pod.framework().bytes(0, kArea, static_cast<std::uint32_t>(want.size()));
      EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
    }
    bench.pod.restart();
    EXPECT_FALSE(bench.pod.in_bootloader());
    EXPECT_EQ(bench.pod.component_version(2), updated ? 600u : 515u);
    rebooting_pod = nullptr;
  }
}

TEST_F(legacy_update_test,
       a_cable_pulled_at_each_step_of_the_sector_flow_leaves_a_pod_that_boots_whole) {
  constexpr std::uint32_t kArea = 0x60000;
  struct cut_case {
    const char* name;
    test::cable_cut cut;
    const char* runs;  // once plugged back: the application's version, or null for the bootloader
  };
  // 0x900 bytes: two chunks, then the record, all written by 7,171.
  const cut_case cases[] = {
      {"before the checksum is erased", {{7, 172}}, "5.15"},
      {"after the checksum is erased", {{7, 172}, 1, true}, nullptr},
      {"at the reboot into the bootloader", {{7, 161}, 1, true}, nullptr},
      {"after an erase of the area", {{7, 172}, 3, true}, nullptr},
      {"after the blank check", {{7, 170}, 1, true}, nullptr},
      {"after the first chunk", {{7, 171}, 1, true}, nullptr},
      {"before the record", {{7, 171}, 3}, nullptr},
      {"after the record", {{7, 171}, 3, true}, "6.00"},
      {"at the reboot into the new application", {{7, 161}, 2, true}, "6.00"},
  };
  const sim::pod_firmware_identity framework = sector_framework();
  const std::vector<std::uint8_t> application = application_6_00();
  const std::string image =
      test::make_image(scratch, "section.img", test::srec_lines(2, kArea, application), "--keyed");
  ASSERT_FALSE(image.empty());
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session();
    // A framework pod on an FTDI port: its reboots wait by reopening the port.
    pod_bench bench(kPodFtdi, "TVK FTDI Pod", framework);
    rebooting_pod = &bench.pod;
    set_reboot_pause(pod_time_passes);
    test::private_firmware_folder folder;
    place(folder, "usbqmfstfdscvqs.0600", image);
    ASSERT_TRUE(bench.open());
    RESET_CABLE();
    ASSERT_EQ(trennavar_framework(), 1);
    // The application's file of an FS pod, as the sector check finds it, run as the check runs it.
    set_update_file_pattern(folder.firmware() + "\\usbqmfstfdscvqs.????");
    ASSERT_TRUE(find_newest_update_file());
    bench.cut = c.cut;
    set_firmware_update_running(1);
    try {
      EXPECT_FALSE(trennavar_framework_update(kSectionApplication));
    } catch (const CommandException&) {
      // The lost interface ends the connection.
    }
    set_firmware_update_running(0);
    ASSERT_TRUE(bench.cut.pulled);
    EXPECT_FALSE(dialog().succeeded);
    EXPECT_EQ(test::count_of(dialog().lines, "All steps completed successfully."), 0u);

    // Plugged back: the bootloader starts the application its record vouches for, or waits.
    bench.cut.plug_back();
    bench.pod.restart();
    EXPECT_EQ(bench.pod.in_bootloader(), c.runs == nullptr);
    if (c.runs != nullptr) {
      EXPECT_EQ(
          version_number_text(static_cast<std::uint16_t>(bench.pod.component_version(2))).view(),
          c.runs);
    }

    // The next session names what the pod runs, or that it waits in its bootloader.
    fresh_session();
    host.log.clear();
    bench.attach();
    rebooting_pod = &bench.pod;
    set_reboot_pause(pod_time_passes);
    ASSERT_TRUE(bench.open());
    RESET_CABLE();
    const bool waits = std::any_of(host.log.begin(), host.log.end(), [](const std::string& l) {
      return l.find("still in bootloader mode") != std::string::npos;
    });
    EXPECT_EQ(waits, c.runs == nullptr);
    if (c.runs != nullptr) {
      EXPECT_EQ(test::announced_version(host.log), c.runs);
    }
    rebooting_pod = nullptr;
  }
}

}  // namespace
}  // namespace qdx
