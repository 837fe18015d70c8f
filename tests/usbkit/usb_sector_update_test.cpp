// The sector-based framework update of a pod on the simulated bus, run by the first cable
// reset's check: its checksum erased, the reboot into its bootloader, the area erased and
// blank-checked, the image written in chunks, the CRC-32 record that makes the bootloader start
// it, the reboot into it; the bootloader section before the application; the chunk rules, the
// range and its top; the failures, each leaving a pod whose bootloader takes the next update,
// and a cable pulled at a step, after which the pod boots whole and the next session updates it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/timer.h"
#include "core/trace.h"
#include "cuttable_device.h"
#include "fwupdate/cpld_programmers.h"
#include "fwupdate/firmware_folder.h"
#include "fwupdate/firmware_update.h"
#include "fwupdate/image_verdict.h"
#include "fwupdate/legacy_update.h"
#include "fwupdate/sector_update.h"
#include "fwupdate/update_channel.h"
#include "fwupdate/update_dialog.h"
#include "fwupdate/update_support.h"
#include "link/interface_identification.h"
#include "link/link_packet.h"
#include "link/port_table.h"
#include "logic/logic_device.h"
#include "platform/clock.h"
#include "pod/firmware_image.h"
#include "pod/packet_scrambler.h"
#include "reboot_harness.h"
#include "update_fixture.h"
#include "usb_fixture.h"

namespace qdx::testing {
namespace {

using test::in_order;

constexpr std::uint32_t kArea = 0x60000;
constexpr std::uint32_t kAreaBytes = 0x98000;
constexpr std::uint32_t kRecord = 0xF8000;
constexpr std::size_t kApplicationChunk = 1200;
constexpr std::size_t kBootloaderChunk = 224;

sim::pod_firmware_identity framework_firmware() {
  sim::pod_firmware_identity f;
  f.sector_framework = true;
  f.component_versions[1] = 100;  // the bootloader, 1.00
  f.component_versions[2] = 515;  // the application, 5.15
  f.reboot_ms = 1000;
  return f;
}

// An image of n bytes that names itself and its version.
std::vector<std::uint8_t> section_image(const std::string& name, const std::string& version,
                                        std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 29 + 11);
  sim::describe_image(b, name, version);
  return b;
}

// The CRC the framework's records hold (from 0, no inversion), from zlib's.
std::uint32_t reference_crc(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(
      ~::crc32(0xFFFFFFFFu, bytes.data(), static_cast<uInt>(bytes.size())));
}

struct framework_write {
  std::uint8_t region;
  std::uint32_t start;
  std::uint32_t count;
  bool operator==(const framework_write&) const = default;
};

// The writes the library sent, read back as the pod's firmware reads them.
std::vector<framework_write> writes_in(const std::vector<std::vector<std::uint8_t>>& payloads) {
  const sim::packet_scrambler scrambler;
  std::vector<framework_write> writes;
  for (const auto& p : payloads) {
    if (p.size() < 2 + 4 + 9 || p[0] != 7 || p[1] != 171) continue;
    const std::uint32_t nonce =
        static_cast<std::uint32_t>(p[2]) << 24 | p[3] << 16 | p[4] << 8 | p[5];
    std::vector<std::uint8_t> body(p.begin() + 6, p.end());
    scrambler.descramble(sim::packet_scrambler::key_of(nonce), body);
    const auto be32 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(body[at]) << 24 | body[at + 1] << 16 | body[at + 2] << 8 |
             body[at + 3];
    };
    writes.push_back({body[0], be32(5), be32(1)});
  }
  return writes;
}

std::vector<std::string> trace_lines;
void keep_trace(const char* line) {
  trace_lines.emplace_back(line);
}

class sector_update_test : public update_bus_fixture {
 protected:
  void TearDown() override {
    detach_trace_callback();
    update_bus_fixture::TearDown();
  }
  // A framework pod of the FS model on the bus; its reboots leave the bus until its own time,
  // passed in the update's pauses, is up.
  simulated_pod& framework_pod(const sim::pod_firmware_identity& firmware,
                               const std::string& model = "(FS)") {
    sim::usb_pod_identity identity = pod_identity("FRAMEWORK");
    identity.identification = "TVK,USB-QM-DSC " + model + ",FRAMEWORK,1";
    simulated_pod& p = plug(identity);
    p.pod.power_up(firmware);
    harness_ = harness_for(p);
    active_harness() = &harness_;
    set_reboot_pause(harness_pause);
    return p;
  }
  bool open() {
    clear_ports_scanned();
    scan_ports();
    return LOAD_PORT_DRIVER(kUsbPodBase + 1);
  }
  void install(const test::private_firmware_folder& folder, const std::string& name,
               const std::string& srecords, const std::string& flags = "--keyed") {
    ASSERT_TRUE(test::install_update_file(scratch, folder.firmware(), name, srecords, flags));
  }
  void fresh_session() {
    close_port_driver();
    usb_close();
    library_shutdown();
    library_startup();
    host.install();
    host.requests.clear();
    set_reboot_pause(harness_pause);
  }
  static const std::vector<std::vector<std::uint8_t>>& payloads(simulated_pod& p) {
    return p.device->payloads();
  }
  static std::vector<std::uint8_t> area_of(sim::usb_pod& pod) {
    std::span<const std::uint8_t> a = pod.framework().bytes(0, kArea, kAreaBytes);
    return std::vector<std::uint8_t>(a.begin(), a.end());
  }
  // The area as the image should leave it: the bytes at their place, 0xFF elsewhere.
  static std::vector<std::uint8_t> expected_area(std::uint32_t at,
                                                 const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> a(kAreaBytes, 0xFF);
    std::copy(bytes.begin(), bytes.end(), a.begin() + (at - kArea));
    return a;
  }
  static void expect_record_of(sim::usb_pod& pod, std::uint32_t length) {
    const std::vector<std::uint8_t> area = area_of(pod);
    std::array<std::uint8_t, kSectionRecordBytes> want{};
    section_record_bytes(reference_crc(area), length, want);
    std::span<const std::uint8_t> record = pod.framework().bytes(0, kRecord, kSectionRecordBytes);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), record.begin()));
  }

  reboot_harness harness_;
};

TEST(section_record, the_crc_and_the_length_least_significant_byte_first) {
  std::array<std::uint8_t, kSectionRecordBytes> record{};
  section_record_bytes(0x12345678, 0x3C000, record);
  EXPECT_EQ(record, (std::array<std::uint8_t, 8>{0x78, 0x56, 0x34, 0x12, 0x00, 0xC0, 0x03, 0x00}));
}

TEST_F(sector_update_test, a_newer_application_is_written_checked_and_started) {
  // Two whole chunks, a chunk of erased bytes (not sent), and a tail of one byte past a chunk.
  std::vector<std::uint8_t> image = section_image("APPLICAT", "6.00", 4 * kApplicationChunk + 1);
  std::fill_n(image.begin() + 2 * kApplicationChunk, kApplicationChunk, 0xFF);
  simulated_pod& b = framework_pod(framework_firmware());
  test::private_firmware_folder folder;
  install(folder, "usbqmfstfdscvqs.0600", test::srec_lines(2, kArea, image));
  ASSERT_TRUE(open());
  RESET_CABLE();

  const test::dialog_record d = dialog();
  EXPECT_TRUE(d.succeeded);
  EXPECT_EQ(update_done(), 1);
  EXPECT_TRUE(std::any_of(d.lines.begin(), d.lines.end(), [](const std::string& l) {
    return l.starts_with("Successfully found ") && l.ends_with("usbqmfstfdscvqs.0600");
  }));
  EXPECT_TRUE(in_order(d.lines,
                       {"Erasing internal application checksum ... ", "Rebooting ... ",
                        "Erasing Application region ... ", "Blank checking Application region ... ",
                        "Programming Application firmware ...", "Rebooting ... ",
                        "All steps completed successfully."}));
  EXPECT_EQ(area_of(b.pod), expected_area(kArea, image));
  expect_record_of(b.pod, static_cast<std::uint32_t>(image.size()));
  // Its bootloader started it: rebooted into the bootloader, then into the new firmware.
  EXPECT_FALSE(b.pod.in_bootloader());
  EXPECT_EQ(b.pod.reboots(), 2u);
  EXPECT_EQ(b.pod.component_version(2), 600u);
  EXPECT_EQ(firmware_version_major(), 6);
  EXPECT_EQ(firmware_version_minor(), 0);
  // Full chunks, the last one padded; the erased one not sent; the record last.
  const std::vector<framework_write> want = {
      {0, kArea, kApplicationChunk},
      {0, kArea + kApplicationChunk, kApplicationChunk},
      {0, kArea + 3 * kApplicationChunk, kApplicationChunk},
      {0, kArea + 4 * kApplicationChunk, kApplicationChunk},
      {0, kRecord, 8},
  };
  EXPECT_EQ(writes_in(payloads(b)), want);
  // Every group of erases and writes in its phase: checksum, area, programming, record.
  EXPECT_EQ(b.pod.framework().phases_opened(), 4u);
  EXPECT_FALSE(b.pod.framework().phase_open());
}

TEST_F(sector_update_test, an_fx_pod_takes_the_logic_its_firmware_names_with_its_application) {
  // The pod carries a MAX 10: 7,164 answers 6, which also goes into every phase it opens.
  sim::pod_firmware_identity firmware = framework_firmware();
  firmware.logic_kind = 6;
  sim::max10_fpga logic;
  simulated_pod& b = framework_pod(firmware, "FX");
  b.pod.attach_logic(&logic);
  const std::vector<std::uint8_t> application = section_image("APPLICAT", "6.00", 0x800);
  const std::vector<std::uint8_t> design(4096, 0x3C);
  test::private_firmware_folder folder;
  install(folder, "usbqmfxtfdscvqs.0600",
          test::srec_lines(2, kArea, application) +
              test::srec_lines(3, TMAX10_programmer::image_start, design));
  ASSERT_TRUE(open());
  ASSERT_EQ(pod_model(), kPodModelFx);
  RESET_CABLE();

  const test::dialog_record d = dialog();
  EXPECT_TRUE(d.succeeded);
  EXPECT_TRUE(in_order(d.lines, {"Programming Application firmware ...",
                                 "Updating Quillmark FX Logic, please wait ...", "Finalizing Logic",
                                 "Success.", "All steps completed successfully."}));
  EXPECT_EQ(b.pod.framework().last_phase_payload(), (std::vector<std::uint8_t>{0xAA, 6}));
  EXPECT_EQ(logic.page_at(max10_page_address(0))[0], 0x3C3C3C3Cu);
  EXPECT_EQ(area_of(b.pod), expected_area(kArea, application));
  EXPECT_FALSE(b.pod.in_bootloader());
}

TEST_F(sector_update_test, a_file_not_wholly_for_the_pod_is_refused_before_anything_is_erased) {
  // An FX pod whose firmware names a MAX 10 (7,164 answers 6), running application 5.15.
  sim::pod_firmware_identity firmware = framework_firmware();
  firmware.logic_kind = 6;
  const std::string application =
      test::srec_lines(2, kArea, section_image("APPLICAT", "6.00", 0x800));
  const std::string logic =
      test::srec_lines(3, TMAX10_programmer::image_start, std::vector<std::uint8_t>(4096, 0x3C));
  struct refused_case {
    const char* name;
    std::string srecords;
    std::string last_line;
    const char* shown;  // the dialog's update version
  };
  const refused_case cases[] = {
      {"no logic", application, std::string(kInvalidUpdateData), "6.00"},
      {"the logic of another device",
       application + test::srec_lines(3, TMAXII_programmer::image_start,
                                      std::vector<std::uint8_t>(TMAXII_programmer::image_size, 0x5A)),
       std::string(kInvalidUpdateData), "6.00"},
      {"a programmer's bootloader",
       test::srec_lines(2, 0x88000, section_image("PRIMBOOT", "6.00", 0x800)) + logic,
       std::string(kNoImageVersion), "6.00"},
      {"an application without a version",
       test::srec_lines(2, kArea, section_image("APPLICAT", "", 0x800)) + logic,
       std::string(kNoImageVersion), "6.00"},
      {"an application of another version than its name",
       test::srec_lines(2, kArea, section_image("APPLICAT", "6.01", 0x800)) + logic,
       "The Update File holds firmware 6.01, not the 6.00 its name gives.", "6.01"},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session();
    bus().unplug_all();
    ASSERT_TRUE(bus().wait_events_delivered(kEventDeadlineMs));
    sim::max10_fpga device;
    simulated_pod& b = framework_pod(firmware, "FX");
    b.pod.attach_logic(&device);
    test::private_firmware_folder folder;
    install(folder, "usbqmfxtfdscvqs.0600", c.srecords);
    const std::vector<std::uint8_t> before = area_of(b.pod);
    ASSERT_TRUE(open());
    // The FX pod powers its target after the check, a busy wait on the timer: a clock that runs
    // fast ends it at once.
    platform::clock_double_install(1'000'000'000, true, 100'000'000);
    timer_init();
    RESET_CABLE();
    platform::clock_double_remove();
    timer_init();

    const test::dialog_record d = failed_dialog();
    ASSERT_FALSE(d.lines.empty());
    EXPECT_EQ(d.lines.back(), c.last_line);
    EXPECT_EQ(update_version_text().view(), c.shown);
    // Nothing erased, written or rebooted, the logic left alone.
    const auto sent = [&](std::uint8_t command) {
      return std::count_if(payloads(b).begin(), payloads(b).end(), [&](const auto& p) {
        return p.size() >= 2 && p[0] == 7 && p[1] == command;
      });
    };
    EXPECT_EQ(sent(172) + sent(171) + sent(161), 0);
    EXPECT_EQ(b.pod.logic_scripts(), 0u);
    EXPECT_EQ(area_of(b.pod), before);
    b.pod.restart();
    EXPECT_FALSE(b.pod.in_bootloader());
    EXPECT_EQ(b.pod.component_version(2), 515u);
  }
}

TEST_F(sector_update_test, a_newer_bootloader_goes_first_and_the_application_follows_it) {
  const std::vector<std::uint8_t> bootloader =
      section_image("BOOTLOAD", "1.01", 3 * kBootloaderChunk);
  const std::vector<std::uint8_t> application = section_image("APPLICAT", "5.16", 0x2345);
  simulated_pod& b = framework_pod(framework_firmware());
  test::private_firmware_folder folder;
  install(folder, "usbqmfstfbootvqs.0101", test::srec_lines(2, kArea, bootloader));
  install(folder, "usbqmfstfdscvqs.0516", test::srec_lines(2, kArea, application));
  ASSERT_TRUE(open());
  RESET_CABLE();

  const test::dialog_record d = dialog();
  EXPECT_EQ(d.starts, 2u);
  EXPECT_TRUE(d.succeeded);
  EXPECT_EQ(b.pod.component_version(1), 101u);
  EXPECT_EQ(b.pod.component_version(2), 516u);
  EXPECT_FALSE(b.pod.in_bootloader());
  EXPECT_EQ(area_of(b.pod), expected_area(kArea, application));
  // The bootloader's pod went to its bootloader first and rebooted at its end; waiting in its
  // bootloader afterwards, the pod took its application without a reboot before it.
  EXPECT_EQ(b.pod.reboots(), 3u);
  const std::vector<framework_write> writes = writes_in(payloads(b));
  ASSERT_EQ(writes.size(), 3u + 1 + 8 + 1);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(writes[i].count, kBootloaderChunk);
  EXPECT_EQ(writes[4].count, kApplicationChunk);
}

TEST_F(sector_update_test, blocks_outside_the_range_are_ignored_and_one_across_its_top_cut) {
  const std::vector<std::uint8_t> low(0x100, 0x11);
  const std::vector<std::uint8_t> top = section_image("APPLICAT", "6.00", 0x100);
  std::vector<std::uint8_t> body = section_image("APPLICAT", "6.00", 0x200);
  // Below the range, the application at its start, a block across its top, and one where the
  // record lies.
  const std::string srecords = test::srec_lines(2, 0x5FF00, low) +
                               test::srec_lines(2, kArea, body) +
                               test::srec_lines(2, 0xF7F80, top) +
                               test::srec_lines(2, kRecord, std::vector<std::uint8_t>(8, 0x00));
  simulated_pod& b = framework_pod(framework_firmware());
  test::private_firmware_folder folder;
  install(folder, "usbqmfstfdscvqs.0600", srecords);
  ASSERT_TRUE(open());
  RESET_CABLE();

  EXPECT_TRUE(dialog().succeeded);
  std::vector<std::uint8_t> want = expected_area(kArea, body);
  std::copy_n(top.begin(), 0x80, want.begin() + (0xF7F80 - kArea));
  EXPECT_EQ(area_of(b.pod), want);
  expect_record_of(b.pod, kAreaBytes);
  EXPECT_FALSE(b.pod.in_bootloader());
  // The last chunk stops at the range's end.
  const std::vector<framework_write> writes = writes_in(payloads(b));
  ASSERT_GE(writes.size(), 2u);
  const framework_write& last = writes[writes.size() - 2];
  EXPECT_EQ(last.start + last.count, kRecord);
  EXPECT_EQ(last.count, kAreaBytes % kApplicationChunk);
}

// Every failure of the flow: the erases sent before it (none where the check can come first),
// what the user reads last, and the next session's outcome with the fault gone.
TEST_F(sector_update_test, every_failure_says_its_cause_and_the_next_session_updates) {
  using faults = sim::sector_framework::faults;
  // The checksum's sector and the area's 152.
  constexpr long kAllErases = 1 + (kRecord - kArea) / 0x1000;
  struct failure_case {
    const char* name;
    faults fault;
    std::string flags;
    bool outside;  // the image lies where no section is
    std::optional<std::uint32_t> logic_status;  // an FX pod with a MAX 10 of this status
    long erases_before;
    std::string last_line;
    bool waits_in_bootloader;
  };
  const auto fault = [](std::optional<std::uint32_t> failing_write, bool erase_nothing,
                        std::optional<std::uint32_t> worn) {
    faults f;
    f.failing_write_at = failing_write;
    f.erase_does_nothing = erase_nothing;
    f.worn_sector = worn;
    return f;
  };
  const std::string not_ready =
      "Failed initializing logic: the logic device reports status $00000000, not ready to be "
      "programmed. Nothing was erased.";
  const failure_case cases[] = {
      {"an image without the key", {}, "", false, {}, 0, "Cant find Update file.", false},
      {"an image with nothing in the range", {}, "--keyed", true, {}, 0, "Cant find Update file.",
       false},
      {"a MAX 10 not ready to be programmed", {}, "--keyed", false, 0, 0, not_ready, false},
      {"the area's erase refused (the checksum's erase erased nothing, no bootloader runs)",
       fault({}, true, {}), "--keyed", false, {}, 2,
       "Error erasing Application region: the interface refused the erase.", false},
      {"a worn sector", fault({}, false, kArea), "--keyed", false, {}, kAllErases,
       "Error during blank check.", true},
      {"a chunk refused", fault(kArea + 2 * kApplicationChunk, false, {}), "--keyed", false, {},
       kAllErases, "Programming Application firmware : ERROR!!!", true},
      {"the record refused", fault(kRecord, false, {}), "--keyed", false, {}, kAllErases,
       "Programming Application checksum : ERROR!!!", true},
  };
  const std::vector<std::uint8_t> image = section_image("APPLICAT", "6.00", 3 * kApplicationChunk);
  const std::vector<std::uint8_t> design(4096, 0x3C);
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session();
    bus().unplug_all();
    ASSERT_TRUE(bus().wait_events_delivered(5000));
    trace_lines.clear();
    attach_trace_callback(keep_trace);
    sim::pod_firmware_identity firmware = framework_firmware();
    const bool fx = c.logic_status.has_value();
    if (fx) firmware.logic_kind = 6;
    sim::max10_fpga logic(c.logic_status.value_or(sim::max10_fpga::kDefaultStatus));
    simulated_pod& b = framework_pod(firmware, fx ? "FX" : "(FS)");
    if (fx) b.pod.attach_logic(&logic);
    b.pod.framework().fault_switches() = c.fault;
    test::private_firmware_folder folder;
    const std::string name = fx ? "usbqmfxtfdscvqs.0600" : "usbqmfstfdscvqs.0600";
    std::string srecords = test::srec_lines(2, c.outside ? kRecord : kArea, image);
    if (fx) srecords += test::srec_lines(3, TMAX10_programmer::image_start, design);
    install(folder, name, srecords, c.flags);
    ASSERT_TRUE(open());
    if (fx) {
      // The FX pod powers its target after the check, a busy wait on the timer.
      platform::clock_double_install(1'000'000'000, true, 100'000'000);
      timer_init();
    }
    RESET_CABLE();
    if (fx) {
      platform::clock_double_remove();
      timer_init();
    }

    const test::dialog_record d = failed_dialog();
    ASSERT_FALSE(d.lines.empty());
    EXPECT_EQ(d.lines.back(), c.last_line);
    EXPECT_EQ(std::count_if(payloads(b).begin(), payloads(b).end(),
                            [](const auto& p) { return p.size() >= 2 && p[0] == 7 && p[1] == 172; }),
              c.erases_before);
    EXPECT_FALSE(b.pod.framework().phase_open());
    if (fx) {
      EXPECT_FALSE(logic.in_system_programming()) << "the check left the device as it was";
    }
    b.pod.restart();
    EXPECT_EQ(b.pod.in_bootloader(), c.waits_in_bootloader);
    if (c.waits_in_bootloader) {
      // Nothing makes the half-written area start.
      EXPECT_EQ(b.pod.framework().bytes(0, kRecord, 1)[0], 0xFF);
    } else {
      EXPECT_EQ(b.pod.component_version(2), 515u) << "the application it had starts";
    }
    if (c.fault.worn_sector) {
      // The blank check's call, then its result and the error line one routine level deeper.
      const auto depth = [](const std::string& l) { return l.find("QDX:"); };
      const auto traced = [&](const std::string& text) {
        for (std::size_t i = 0; i + 2 < trace_lines.size(); ++i) {
          if (!trace_lines[i].ends_with(text)) continue;
          const std::string& result = trace_lines[i + 1];
          const std::string& error = trace_lines[i + 2];
          return result.ends_with("QDX:Result = FALSE") &&
                 error.ends_with("QDX:ERROR" + std::string(69, '!')) &&
                 depth(result) == depth(trace_lines[i]) + 5 && depth(error) == depth(result);
        }
        return false;
      };
      EXPECT_TRUE(
          traced("Trennavar_framework_blank_check(num_bytes=$00098000,start_address=$00060000"));
    }
    detach_trace_callback();

    // The next session, the fault gone and a keyed file, updates it.
    b.pod.framework().fault_switches() = {};
    sim::max10_fpga ready_logic;
    if (fx) b.pod.attach_logic(&ready_logic);
    fresh_session();
    srecords = test::srec_lines(2, kArea, image);
    if (fx) srecords += test::srec_lines(3, TMAX10_programmer::image_start, design);
    install(folder, name, srecords);
    ASSERT_TRUE(open());
    RESET_CABLE();
    EXPECT_TRUE(dialog().succeeded);
    EXPECT_FALSE(b.pod.in_bootloader());
    EXPECT_EQ(b.pod.component_version(2), 600u);
    if (fx) {
      EXPECT_EQ(ready_logic.page_at(max10_page_address(0))[0], 0x3C3C3C3Cu);
    }
    b.pod.attach_logic(nullptr);
  }
}

using cuttable_pod_device = cuttable_device<sim::usb_pod_device>;

class sector_cable_test : public sector_update_test {};

TEST_F(sector_cable_test, a_cable_pulled_at_any_step_leaves_a_pod_that_boots_whole_and_updates) {
  struct cut_case {
    const char* name;
    test::cable_cut cut;
    bool runs_new;  // the new application starts once plugged back; else the pod waits in its
                    // bootloader
    const char* last_line;
  };
  const std::vector<std::uint8_t> image = section_image("APPLICAT", "6.00", 3 * kApplicationChunk);
  // (A cable pulled around a reboot leaves the library waiting its whole reboot time, 20 s of
  // enumerations, for a pod that does not come back; the pod is then as in the first row.)
  const cut_case cases[] = {
      {"after an erase of the area, the checksum erased before",
       {{7, 172}, 3, true},
       false,
       "Error erasing Application region: the connection to the interface was lost."},
      {"after a chunk", {{7, 171}, 2, true}, false, "The connection to the interface was lost."},
      {"after the record", {{7, 171}, 4, true}, true, "The connection to the interface was lost."},
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session();
    bus().unplug_all();
    ASSERT_TRUE(bus().wait_events_delivered(kEventDeadlineMs));
    sim::usb_pod_identity identity = pod_identity("FRAMEWORK");
    identity.identification = "TVK,USB-QM-DSC (FS),FRAMEWORK,1";
    simulated_pod& b = *pods.emplace_back(std::make_unique<simulated_pod>(identity));
    auto device = std::make_shared<cuttable_pod_device>(b.pod, identity);
    b.device = device;
    b.pod.power_up(framework_firmware());
    b.handle = bus().plug(b.device->description(), b.device);
    harness_ = harness_for(b);
    active_harness() = &harness_;
    device->cut = c.cut;
    test::private_firmware_folder folder;
    install(folder, "usbqmfstfdscvqs.0600", test::srec_lines(2, kArea, image));
    ASSERT_TRUE(open());
    try {
      RESET_CABLE();
    } catch (const CommandException&) {
      // The lost interface ends the connection.
    }
    ASSERT_TRUE(device->cut.pulled);
    const test::dialog_record d = failed_dialog();
    ASSERT_FALSE(d.lines.empty());
    EXPECT_EQ(d.lines.back(), c.last_line);
    EXPECT_EQ(HS_ERROR(), kLinkFailed);

    // Plugged back: the bootloader starts the application only when its record holds.
    close_port_driver();
    bus().unplug(b.handle);
    ASSERT_TRUE(bus().wait_events_delivered(kEventDeadlineMs));
    device->cut.plug_back();
    b.pod.restart();
    EXPECT_EQ(b.pod.in_bootloader(), !c.runs_new);
    if (c.runs_new) {
      EXPECT_EQ(area_of(b.pod), expected_area(kArea, image));
      expect_record_of(b.pod, static_cast<std::uint32_t>(image.size()));
    }
    b.handle = bus().plug(b.device->description(), b.device);
    harness_ = harness_for(b);
    ASSERT_TRUE(bus().wait_events_delivered(kEventDeadlineMs));

    // The next session finds what the pod runs and updates a pod waiting in its bootloader.
    fresh_session();
    host.log.clear();
    ASSERT_TRUE(open());
    RESET_CABLE();
    if (c.runs_new) {
      EXPECT_EQ(test::announced_version(host.log), "6.00");
    }
    EXPECT_EQ(dialog().starts, c.runs_new ? 0u : 1u);
    EXPECT_FALSE(b.pod.in_bootloader());
    EXPECT_EQ(b.pod.component_version(2), 600u);
    EXPECT_EQ(area_of(b.pod), expected_area(kArea, image));
    EXPECT_EQ(firmware_version_major(), 6);
    EXPECT_EQ(firmware_version_minor(), 0);
  }
}

}  // namespace
}  // namespace qdx::testing
