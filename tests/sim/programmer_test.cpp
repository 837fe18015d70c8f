// The simulated programmer behind its UDP and serial front ends, reached through the library's
// own sources: the scan lists it, LOAD_PORT_DRIVER opens it, and the pod-protocol channel reads
// the simulated chip's IDCODE. The fault table checks that every exchange ends in bounded time
// whatever the peer does.
#include "programmer/programmer.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "api/startup.h"
#include "chip/chip.h"
#include "core/host_double.h"
#include "core/status.h"
#include "core/timer.h"
#include "fresh_library.h"
#include "network_namespace.h"
#include "fwupdate/firmware_folder.h"
#include "fwupdate/firmware_update.h"
#include "fwupdate/image_verdict.h"
#include "fwupdate/legacy_update.h"
#include "fwupdate/programmer_update.h"
#include "fwupdate/update_channel.h"
#include "fwupdate/update_dialog.h"
#include "fwupdate/update_support.h"
#include "link/hbx_commands.h"
#include "link/hbx_link.h"
#include "link/interface_identification.h"
#include "link/link_packet.h"
#include "link/port_driver.h"
#include "link/port_table.h"
#include "link/serial_port.h"
#include "link/udp_transport.h"
#include "platform/clock.h"
#include "platform/user_store.h"
#include "pod/firmware_image.h"
#include "pod/pod.h"
#include "programmer/front_ends.h"
#include "target/core_access.h"
#include "target/once.h"

namespace qdx {
namespace {

using test::kInNamespace;
using test::run_in_namespace;

using clock_type = std::chrono::steady_clock;

std::uint8_t reversed(std::uint8_t x) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r | (((x >> i) & 1) << (7 - i)));
  return r;
}

// The HBX form of a shift-batch packet as the access layer builds it, and its reply words.
std::uint32_t read_idcode_through_link() {
  struct entry {
    std::uint8_t bits;
    std::uint16_t tms;
    std::uint16_t data;
  };
  const entry batch[] = {
      {6, 0x001F, 0},  {4, 0x0003, 0},      {8, 0x0080, sim::jtag::chip_idcode},
      {2, 0x0001, 0},  {3, 0x0001, 0},      {16, 0x0000, 0},
      {16, 0x8000, 0}, {2, 0x0001, 0},
  };
  link_send_byte(7);
  link_send_byte(5);
  link_send_word(std::size(batch));
  for (std::size_t i = 0; i < std::size(batch); ++i) {
    const entry& e = batch[i];
    link_send_byte(e.bits);
    link_send_byte(reversed(static_cast<std::uint8_t>(e.data >> 8)));
    link_send_byte(reversed(static_cast<std::uint8_t>(e.tms >> 8)));
    link_send_byte(reversed(static_cast<std::uint8_t>(e.data)));
    if (i + 1 < std::size(batch))
      link_send_byte(reversed(static_cast<std::uint8_t>(e.tms)));
    else
      link_execute(reversed(static_cast<std::uint8_t>(e.tms)));
  }
  std::uint16_t words[std::size(batch)] = {};
  for (std::size_t i = 0; i < std::size(batch); ++i) {
    std::uint16_t raw = RECV16();
    std::uint32_t r1 = reversed(static_cast<std::uint8_t>(raw >> 8));
    std::uint32_t r2 = reversed(static_cast<std::uint8_t>(raw));
    std::uint32_t n = batch[i].bits;
    std::uint32_t w = n <= 8 ? r2 << 8 : ((r2 >> (16 - n)) << (24 - n)) | (r1 << (16 - n));
    words[i] = static_cast<std::uint16_t>(static_cast<std::uint16_t>(w) >> (16 - n));
  }
  return static_cast<std::uint32_t>(words[6]) << 16 | words[5];
}

class programmer_rig : public fresh_library {
 protected:
  void SetUp() override {
    fresh_library::SetUp();
    char name[] = "/tmp/qdx-programmer-store-XXXXXX";
    int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    store_path_ = name;
    platform::set_user_store_path(store_path_);
    ASSERT_TRUE(udp.ok());
    ASSERT_TRUE(serial.ok());
  }
  void TearDown() override {
    close_port_driver();
    hbx_close();
    platform::set_user_store_path("/nonexistent/qdxdsc-test-store");
    std::remove(store_path_.c_str());
    ::unsetenv("QDX_COM7");
  }
  void offer_loopback_device() {
    std::ofstream(store_path_, std::ios::trunc)
        << "[Software\\Tarvosk\\Ethernet IP]\nvirtualip1=127.0.0.1\n";
    clear_ports_scanned();
    scan_ports();
    // The discovery aims at the service port; this device listens on a port of its own.
    udp_set_target_port(udp.port());
  }
  bool open_serial_line() {
    ::setenv("QDX_COM7", serial.device_path().c_str(), 1);
    if (!serial_port_load(QDX_SERIAL_LIBRARY)) return false;
    return LOAD_PORT_DRIVER(kSerialBase + 7);
  }

  sim::chip chip;
  sim::chip_pins pins{chip};
  sim::programmer device{pins};
  sim::programmer_udp udp{device};
  sim::programmer_serial serial{device};
  std::string store_path_;
};

TEST_F(programmer_rig, the_scan_lists_the_network_device_and_the_link_reads_the_idcode) {
  offer_loopback_device();
  EXPECT_EQ(port_identity(41).view(), "127.0.0.1");
  ASSERT_TRUE(LOAD_PORT_DRIVER(41));
  EXPECT_EQ(interface_type(), kInterfaceHbx);
  EXPECT_EQ(Commsmode(), kCommsNetwork);
  EXPECT_EQ(read_idcode_through_link(), chip.config().chip_idcode);
  EXPECT_EQ(HS_ERROR(), kLinkGood);
}

TEST_F(programmer_rig, the_serial_line_opens_with_rts_off_and_reads_the_idcode) {
  ASSERT_TRUE(open_serial_line());
  EXPECT_EQ(Commsmode(), kCommsSerial);
  EXPECT_EQ(read_idcode_through_link(), chip.config().chip_idcode);
  EXPECT_EQ(HS_ERROR(), kLinkGood);
  // The same library, as the layer loaded it: RTS was asked off before the load, and applied.
  void* lib = ::dlopen(QDX_SERIAL_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto checkrts = reinterpret_cast<std::int32_t (*)()>(::dlsym(lib, "checkrts"));
  ASSERT_NE(checkrts, nullptr);
  EXPECT_EQ(checkrts(), 0);
  serial_set_rts(true);
  EXPECT_EQ(checkrts(), 1);
  ::dlclose(lib);
}

TEST_F(programmer_rig, the_access_layer_reads_and_writes_memory_over_both_transports) {
  // A nop and a branch back at the reset vector: the core runs until it is stopped.
  chip.load(sim::mem_space::program, 0, std::vector<std::uint16_t>{0xE700, 0xA97E});
  constexpr std::uint32_t kDataRam = 0x0100;
  for (bool over_serial : {false, true}) {
    SCOPED_TRACE(over_serial ? "serial" : "network");
    if (over_serial) {
      ASSERT_TRUE(open_serial_line());
    } else {
      offer_loopback_device();
      ASSERT_TRUE(LOAD_PORT_DRIVER(41));
    }
    ASSERT_TRUE(core_connect());
    // The cable reset identified the device through its own commands, and gave it the
    // configured programmer speed and the target power of the settings.
    EXPECT_EQ(interface_display_name().view(), "VORTENO ");
    EXPECT_EQ(firmware_version_major(), 2);
    EXPECT_EQ(firmware_version_minor(), 41);
    EXPECT_EQ(trennavar_framework(), 0);
    EXPECT_EQ(device.speed_low(), 22);
    EXPECT_TRUE(device.target_powered());
    EXPECT_EQ(device.target_voltage(), 255);
    EXPECT_EQ(chip.state(), sim::run_state::debug);
    const std::uint16_t value = over_serial ? 0x5AA5 : 0x1234;
    chip.poke(sim::mem_space::data, kDataRam, value);
    EXPECT_EQ(core_read_data_word(kDataRam), value);
    EXPECT_TRUE(core_write_prog_word(0x8000, static_cast<std::uint16_t>(~value)));
    EXPECT_EQ(chip.peek(sim::mem_space::program, 0x8000), static_cast<std::uint16_t>(~value));
    EXPECT_EQ(memory_error(), 0);
    close_port_driver();
  }
}

struct identification_case {
  const char* name;
  std::int32_t device_type;
  const char* firmware_version;
  const char* display_name;
  std::uint8_t major;
  std::uint8_t minor;
  const char* kernel_pattern;
  const char* first_pattern;
  const char* third_pattern;
};

// The cable reset names the device and picks its firmware's file names by its device type, and
// reads its version from the version text.
TEST_F(programmer_rig, the_cable_reset_identifies_by_device_type_and_version_text) {
  const identification_case cases[] = {
      {"pro", 0, "3.10", "VORTENO ", 3, 10, "prokernelvq2", "vortenoprovqs.???",
       "vortenoprovq2.???"},
      {"max", 1, "2.5", "VORTENO ", 2, 5, "maxkernelvq2", "vortenomaxvqs.???",
       "vortenomaxvq2.???"},
      {"numbered", 7, "205", "VORTENO ", 19, 99, "hbxkernelvq2", "vortenohbx7vqs.???",
       "vortenohbx7vq2.???"},
      // Types 2 and 3 keep the names of the device identified before.
      {"unnamed", 3, "1.x", "", 0, 0, "hbxkernelvq2", "vortenohbx7vqs.???",
       "vortenohbx7vq2.???"},
      {"unusable", 255, "4.01", "VORTENO ", 4, 1, "xxxbadxxx", "xxxbadxxx", "xxxbadxxx"},
  };
  offer_loopback_device();
  for (const identification_case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::programmer_identity identity;
    identity.device_type = c.device_type;
    identity.firmware_version = c.firmware_version;
    sim::programmer other(pins, identity);
    sim::programmer_udp other_udp(other);
    ASSERT_TRUE(other_udp.ok());
    udp_set_target_port(other_udp.port());
    ASSERT_TRUE(LOAD_PORT_DRIVER(41));
    RESET_CABLE();
    EXPECT_EQ(HS_ERROR(), kLinkGood);
    EXPECT_EQ(interface_display_name().view(), c.display_name);
    EXPECT_EQ(firmware_version_major(), c.major);
    EXPECT_EQ(firmware_version_minor(), c.minor);
    set_firmware_file_patterns("D");
    EXPECT_EQ(kernel_file_base().view(), std::string("D\\") + c.kernel_pattern);
    EXPECT_EQ(update_file_pattern().view(), std::string("D\\") + c.first_pattern);
    EXPECT_EQ(programmer_firmware_pattern().view(), std::string("D\\") + c.first_pattern);
    EXPECT_EQ(programmer_upgrade_pattern().view(), std::string("D\\") + c.third_pattern);
    close_port_driver();
  }
}

TEST_F(programmer_rig, device_commands_over_both_transports) {
  for (bool over_serial : {false, true}) {
    SCOPED_TRACE(over_serial ? "serial" : "network");
    if (over_serial) {
      ASSERT_TRUE(open_serial_line());
    } else {
      udp_set_target_port(udp.port());
      ASSERT_EQ(hbx_open_ethernet(" 127.0.0.1 "), kHbxOk);
    }
    short_string text;
    EXPECT_EQ(hbx_get_identity(text, 255), kHbxOk);
    EXPECT_EQ(text.view(), device.identity().identity);
    EXPECT_EQ(hbx_identify(), kHbxOk);
    EXPECT_EQ(hbx_get_firmware_version(text, 3), kHbxOk);
    EXPECT_EQ(text.view(), "2.4");
    hbx_get_mac_text(text);
    EXPECT_EQ(text.view(), "02:00:5E:10:20:30");
    EXPECT_EQ(hbx_get_uptime_10(text, 10), kHbxOk);
    EXPECT_EQ(text.view(), "01d01h");
    hbx_device_info_record info;
    hbx_get_info(info);
    EXPECT_EQ(info.device_type, device.identity().device_type);
    EXPECT_EQ(info.device_name.view(), "HBX-SIM");
    EXPECT_EQ(info.mac_address.view(), "02:00:5E:10:20:30");
    EXPECT_EQ(info.target_family.view(), "DSC");
    EXPECT_EQ(hbx_set_speed(4095), 1);
    EXPECT_EQ(device.speed_low(), 0x1F);
    EXPECT_EQ(device.speed_high(), 0x7F);
    hbx_set_speed(63);
    EXPECT_EQ(device.speed_high(), 0x01);

    // 500 bytes go as 228, 228 and 44, into block 17.
    constexpr std::uint32_t kBlock17 = 0xF00A0000;
    std::vector<std::uint8_t> data(500);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(hbx_erase_block(17));
    std::uint32_t before = device.commands_run();
    EXPECT_TRUE(hbx_write_block(kBlock17, 500, data));
    EXPECT_EQ(device.commands_run() - before, 3u);
    EXPECT_EQ(device.flash(kBlock17, 500), data);
    // The device's CRC-32 starts at 0 and is not inverted: zlib's from the inverted start,
    // inverted back.
    EXPECT_EQ(hbx_get_crc(kBlock17, 500),
              static_cast<std::uint32_t>(~::crc32(0xFFFFFFFFu, data.data(), 500)));
    // The boot ROM's and the PRIMARY kernel's blocks stay locked.
    EXPECT_FALSE(hbx_erase_block(3));
    EXPECT_FALSE(hbx_erase_block(8));
    // Refused without a byte sent: more than one call takes, or more than the data given.
    before = device.commands_run();
    std::vector<std::uint8_t> big(5000);
    EXPECT_FALSE(hbx_write_block(0, 4098, big));
    EXPECT_FALSE(hbx_write_block(0, 501, data));
    EXPECT_EQ(device.commands_run(), before);
    EXPECT_TRUE(hbx_write_block(0, 0, data));
    close_port_driver();
    hbx_close();
  }
}

// The device's time passes only while the library waits for it to come back, and only once the
// device has taken the reset (its front end runs on a thread of its own and acknowledges a
// command before it runs it).
sim::programmer* waited_device = nullptr;
std::uint32_t resets_awaited = 0;
std::vector<std::uint32_t> pauses;
// The device's time passes only once its front end has taken the reset: on a loaded machine
// that thread may run long after the host sent it.
void pass_device_time(std::uint32_t ms) {
  pauses.push_back(ms);
  if (waited_device == nullptr) return;
  const auto deadline = clock_type::now() + std::chrono::seconds(60);
  while (waited_device->resets() < resets_awaited && clock_type::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(waited_device->resets(), resets_awaited) << "the device never took the reset";
  waited_device->pass_time(std::chrono::milliseconds(ms));
}

TEST_F(programmer_rig, a_reset_is_waited_out_and_the_device_answers_again) {
  waited_device = &device;
  set_reboot_pause(pass_device_time);
  for (bool over_serial : {false, true}) {
    SCOPED_TRACE(over_serial ? "serial" : "network");
    if (over_serial) {
      ASSERT_TRUE(open_serial_line());
    } else {
      offer_loopback_device();
      ASSERT_TRUE(LOAD_PORT_DRIVER(41));
    }
    pauses.clear();
    std::uint32_t resets = device.resets();
    resets_awaited = resets + 1;
    EXPECT_EQ(RESETDEVICE(0), kHbxOk);
    EXPECT_EQ(device.resets(), resets + 1);
    EXPECT_FALSE(device.rebooting());
    // The network probe follows a pause of 1250 ms; the serial line is reopened after the
    // whole wait of the reset.
    EXPECT_EQ(pauses, std::vector<std::uint32_t>{over_serial ? 30000u : 1250u});
    EXPECT_EQ(HS_ERROR(), kLinkGood);
    std::uint8_t status = 0;
    EXPECT_EQ(hbx_get_status(status), kHbxOk);
    EXPECT_EQ(status, 1);
    close_port_driver();
    hbx_close();
  }
  EXPECT_EQ(RESETDEVICE(0), kHbxOk);  // nothing open
}

TEST_F(programmer_rig, a_device_that_never_answers_again_ends_the_wait_within_its_bound) {
  waited_device = nullptr;  // no time passes for the device
  set_reboot_pause(pass_device_time);
  offer_loopback_device();
  ASSERT_TRUE(LOAD_PORT_DRIVER(41));
  pauses.clear();
  // Every reading of the clock is 31 s on: the first probe that goes unanswered ends the wait.
  platform::clock_double_install(1000000, true, 31000000);
  timer_init();
  EXPECT_EQ(RESETDEVICE(0), kHbxNotBack);
  platform::clock_double_remove();
  timer_init();
  EXPECT_TRUE(device.rebooting());
  EXPECT_EQ(pauses, std::vector<std::uint32_t>{1250});
  EXPECT_EQ(HS_ERROR(), kLinkFailed);
}

// The network wait's settling pause, seen from the test's thread: the requests the device had
// taken by then, so that the probes after it can be counted.
std::atomic<bool> settled{false};
std::atomic<std::uint32_t> requests_at_settling{0};
sim::programmer_udp* probed_front_end = nullptr;
void note_settling(std::uint32_t) {
  requests_at_settling.store(probed_front_end->requests_seen());
  settled.store(true);
}

TEST_F(programmer_rig, a_session_ending_during_the_network_probe_ends_the_wait_after_that_probe) {
  // The device takes the reset and never answers again: without the session's end the wait
  // would probe every 1250 ms for its whole 20 s.
  offer_loopback_device();
  ASSERT_TRUE(LOAD_PORT_DRIVER(41));
  probed_front_end = &udp;
  settled.store(false);
  set_reboot_pause(note_settling);
  std::future<bool> ended = std::async(std::launch::async, [] {
    try {
      return RESETDEVICE(20000) == kHbxOk;
    } catch (const CommandException&) {
      return false;  // the session's end ends the wait
    }
  });
  const auto deadline = clock_type::now() + std::chrono::seconds(60);
  while (!(settled.load() && udp.requests_seen() > requests_at_settling.load()) &&
         clock_type::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(settled.load()) << "the wait never began";
  {
    session_closing closing;  // a close_interface from another thread, now inside the probe
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(ended.get());
  }
  // The probe under way when the session ended was the last (a loaded machine may let one or
  // two more begin before this thread marks the end; the whole wait would take 16).
  EXPECT_LE(udp.requests_seen() - requests_at_settling.load(), 4u);
  EXPECT_TRUE(device.rebooting());
  set_reboot_pause(nullptr);
}

std::vector<std::uint8_t> sections_run;
bool note_section(std::uint8_t section) {
  sections_run.push_back(section);
  return true;
}

TEST_F(programmer_rig, a_framework_programmer_updates_the_sections_older_than_their_files) {
  test::private_firmware_folder temporary;
  // Primary bootloader 1.00, eMMC application 3.00, bootstrap 0.50 (asked for with the
  // sub-commands 1, 3 and 5).
  sim::programmer_identity identity;
  identity.device_type = 13;
  identity.component_versions = {0, 100, 515, 300, 0, 50};
  sim::programmer framework(pins, identity);
  sim::programmer_udp framework_udp(framework);
  ASSERT_TRUE(framework_udp.ok());
  temporary.put("vortenofxtrenbootpvqs.0101");
  temporary.put("vortenofxtrenappvqs.0300");
  temporary.put("vortenofxtrenbootsvqs.0100");
  temporary.put("vortenolctrenbootpvqs.0999");  // the other hardware line's
  sections_run.clear();
  set_section_update_flow(note_section);
  offer_loopback_device();
  udp_set_target_port(framework_udp.port());
  ASSERT_TRUE(LOAD_PORT_DRIVER(41));
  RESET_CABLE();
  EXPECT_EQ(trennavar_framework(), 1);
  EXPECT_EQ(firmware_version_major(), 5);
  EXPECT_EQ(firmware_version_minor(), 15);
  EXPECT_EQ(sections_run, (std::vector<std::uint8_t>{2, 3}));
  EXPECT_EQ(update_done(), 1);
  component_info_record info;
  EXPECT_EQ(get_component_info(kSectionEmmcApplication, info), 300u);
  EXPECT_EQ(info.number, 3);
  EXPECT_EQ(info.text.view(), "component 3");
  EXPECT_EQ(HS_ERROR(), kLinkGood);
}

// A device whose time passes in the update's pauses. Its front end acknowledges a command
// before it runs it, so a pause may come before a reset was taken: the wait's next probe then
// finds the device away and its pause brings it back.
sim::programmer* updated_device = nullptr;
void pass_updated_device_time(std::uint32_t ms) {
  updated_device->pass_time(std::chrono::milliseconds(ms));
}

std::vector<std::uint8_t> described(const std::string& name, const std::string& version,
                                    std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + seed);
  sim::describe_image(b, name, version);
  return b;
}

// The CRC of the framework's and the device's records (from 0, no inversion), from zlib's.
std::uint32_t reference_crc(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(
      ~::crc32(0xFFFFFFFFu, bytes.data(), static_cast<uInt>(bytes.size())));
}

class programmer_update_rig : public programmer_rig {
 protected:
  void TearDown() override {
    set_reboot_pause(nullptr);
    updated_device = nullptr;
    programmer_rig::TearDown();
  }
  // The device on its own port, its time passed in the update's pauses.
  void open_updated(sim::programmer& d, sim::programmer_udp& front) {
    updated_device = &d;
    set_reboot_pause(pass_updated_device_time);
    offer_loopback_device();
    udp_set_target_port(front.port());
    ASSERT_TRUE(LOAD_PORT_DRIVER(41));
  }
  void install(const std::string& name, std::uint32_t at, const std::vector<std::uint8_t>& bytes,
               const std::string& flags) {
    ASSERT_TRUE(test::install_update_file(scratch, folder.firmware(), name,
                                          test::srec_lines(3, at, bytes), flags));
  }
  // The library loaded afresh, as for a new debug session, with a host that keeps the dialog.
  void fresh_session() {
    library_shutdown();
    library_startup();
    host.requests.clear();
    host.answer = reply_with({0xFF});
    host.install();
  }
  test::update_folder scratch;
  test::private_firmware_folder folder;
  host_double host;
};

TEST_F(programmer_update_rig,
       a_framework_programmer_takes_its_bootloader_emmc_application_and_bootstrap) {
  constexpr std::uint32_t kFlashArea = 0x88000;
  constexpr std::uint32_t kEmmcArea = 0x8000000;
  sim::programmer_identity identity;
  identity.device_type = 13;
  identity.component_versions = {0, 100, 0, 300, 0, 50};
  sim::programmer framework(pins, identity);
  sim::programmer_udp front(framework);
  ASSERT_TRUE(front.ok());
  // Not whole chunks: the last of each is padded.
  const std::vector<std::uint8_t> bootloader = described("PRIMBOOT", "1.01", 5 * 224 + 3, 1);
  const std::vector<std::uint8_t> application = described("APPLICAT", "3.10", 3 * 1200 + 17, 2);
  const std::vector<std::uint8_t> bootstrap = described("BOOTSTRP", "1.00", 224 + 9, 3);
  install("vortenofxtrenbootpvqs.0101", kFlashArea, bootloader, "--keyed");
  install("vortenofxtrenappvqs.0310", kEmmcArea, application, "--keyed");
  install("vortenofxtrenbootsvqs.0100", kFlashArea, bootstrap, "--keyed");
  open_updated(framework, front);
  RESET_CABLE();

  EXPECT_EQ(update_done(), 1);
  EXPECT_FALSE(framework.in_bootloader());
  EXPECT_EQ(framework.component_version(1), 101u);
  EXPECT_EQ(framework.component_version(3), 310u);
  EXPECT_EQ(framework.component_version(5), 100u);
  // Each image where it belongs, its padding erased; the flash sections' records over the
  // padded length, the eMMC application accepted by the device's own check.
  const struct {
    std::uint8_t region;
    std::uint32_t at;
    const std::vector<std::uint8_t>& image;
  } placed[] = {
      {0, kFlashArea, bootloader}, {1, kEmmcArea, application}, {5, kFlashArea, bootstrap}};
  for (const auto& p : placed) {
    SCOPED_TRACE(static_cast<int>(p.region));
    EXPECT_EQ(framework.framework_bytes(p.region, p.at, static_cast<std::uint32_t>(p.image.size())),
              p.image);
  }
  for (std::uint8_t region : {std::uint8_t{0}, std::uint8_t{5}}) {
    const std::vector<std::uint8_t>& image = region == 0 ? bootloader : bootstrap;
    const std::vector<std::uint8_t> record = framework.framework_bytes(region, 0xF8000, 8);
    const std::uint32_t length = static_cast<std::uint32_t>(image.size());
    std::vector<std::uint8_t> padded = framework.framework_bytes(region, kFlashArea, length);
    const std::uint32_t crc = reference_crc(padded);
    const std::vector<std::uint8_t> want = {
        static_cast<std::uint8_t>(crc),          static_cast<std::uint8_t>(crc >> 8),
        static_cast<std::uint8_t>(crc >> 16),    static_cast<std::uint8_t>(crc >> 24),
        static_cast<std::uint8_t>(length),       static_cast<std::uint8_t>(length >> 8),
        static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    EXPECT_EQ(record, want) << static_cast<int>(region);
  }
  EXPECT_EQ(HS_ERROR(), kLinkGood);
}

TEST_F(programmer_update_rig,
       an_emmc_application_read_back_wrong_fails_and_the_device_waits_in_its_bootloader) {
  constexpr std::uint32_t kEmmcArea = 0x8000000;
  sim::programmer_identity identity;
  identity.device_type = 13;
  identity.component_versions = {0, 100, 0, 300, 0, 100};
  sim::programmer framework(pins, identity);
  sim::programmer_udp front(framework);
  ASSERT_TRUE(front.ok());
  sim::sector_framework::faults faults;
  faults.corrupt_write_at = kEmmcArea + 0x456;
  framework.set_framework_faults(faults);
  install("vortenofxtrenappvqs.0310", kEmmcArea, described("APPLICAT", "3.10", 0x900, 2),
          "--keyed");
  open_updated(framework, front);
  RESET_CABLE();

  EXPECT_EQ(update_done(), 0);
  EXPECT_EQ(update_result_state(), kUpdateFailed);
  // Its checked mark dropped before the writes, the application no longer starts.
  EXPECT_EQ(RESETDEVICE(0), kHbxOk);
  EXPECT_TRUE(framework.in_bootloader());
  EXPECT_EQ(hbx_identify(), kHbxOk);
}

TEST_F(programmer_update_rig, the_kernels_and_the_main_firmware_over_the_network) {
  sim::programmer_identity identity;  // type 1 at 2.41: both kernels first
  sim::programmer d(pins, identity);
  sim::programmer_udp front(d);
  ASSERT_TRUE(front.ok());
  const std::vector<std::uint8_t> firmware = described("FIRMWARE", "9.00", 0x2345, 4);
  install("maxkernelvq2.002", 0x400, described("KERNEL", "0.90", 0x700, 5), "");
  install("maxkernelvq2.001", 0x400, described("PRIMARY", "1.50", 0x800, 6), "");
  install("vortenomaxvq2.900", 0x400, firmware, "");
  open_updated(d, front);
  RESET_CABLE();

  EXPECT_EQ(update_done(), 1);
  EXPECT_EQ(d.running_region(), "PRIMARY");
  EXPECT_EQ(d.running_version(), "9.00");
  EXPECT_EQ(sim::image_version_text(d.flash(0xF0010400, 0x100)), "1.50");
  // The device's CRC over what it stored is the image's.
  EXPECT_EQ(hbx_get_crc(0xF0090400, static_cast<std::uint32_t>(firmware.size())),
            reference_crc(firmware));
  EXPECT_EQ(firmware_version_major(), 9);
}

TEST_F(programmer_update_rig, only_a_whole_good_image_is_written_and_the_device_starts_it) {
  constexpr std::uint32_t kImageStart = 0x400;
  const std::vector<std::uint8_t> image = described("FIRMWARE", "3.00", 0x1800, 1);
  test::update_file_maker files(scratch, test::srec_lines(3, kImageStart, image),
                                test::srec_lines(3, 0xF8000, image), false);
  for (const test::update_file_case& c : test::kUpdateFileCases) {
    SCOPED_TRACE(c.name);
    fresh_session();
    sim::programmer d(pins, sim::programmer_identity{});
    sim::programmer_udp front(d);
    ASSERT_TRUE(front.ok());
    test::private_firmware_folder row_folder;
    if (!files.put(row_folder.firmware(), "vortenomaxvqs.300", c.kind)) {
      std::printf("skipped without another user: %s\n", c.name);
      continue;
    }
    const std::vector<std::uint8_t> before = d.flash(kMainRegion, kImageStart + image.size());
    open_updated(d, front);
    RESET_CABLE();

    const test::update_file_outcome outcome = test::expected_outcome(c.kind);
    const test::dialog_record dialog = test::dialog_of(host.requests);
    EXPECT_EQ(dialog.succeeded, outcome == test::update_file_outcome::updated);
    EXPECT_EQ(dialog.starts != 0, outcome != test::update_file_outcome::not_offered);
    if (outcome == test::update_file_outcome::refused) {
      ASSERT_FALSE(dialog.lines.empty());
      test::expect_refusal_line(dialog.lines.back(), "vortenomaxvqs.300", c.kind,
                                c.kind == test::update_file_kind::other_range
                                    ? "Firmware is too big for current updating mechanism."
                                    : "The Update File contains invalid data.");
      EXPECT_EQ(test::count_of(dialog.lines, "Erasing MCU Firmware \"update\" block ... "), 0u);
    }
    if (outcome == test::update_file_outcome::updated) {
      EXPECT_EQ(d.flash(kMainCrcStart, image.size()), image);
    } else {
      EXPECT_EQ(d.flash(kMainRegion, kImageStart + image.size()), before);
    }
    // Started again, its boot ROM runs the firmware its record vouches for.
    EXPECT_EQ(RESETDEVICE(0), kHbxOk);
    EXPECT_EQ(d.running_version(), outcome == test::update_file_outcome::updated ? "3.00" : "2.41");
    close_port_driver();
    hbx_close();
  }
}

TEST_F(programmer_update_rig, a_cut_or_flipped_image_is_refused_before_any_erase) {
  constexpr std::uint32_t kImageStart = 0x400;
  const std::vector<std::uint8_t> image = described("FIRMWARE", "3.00", 0x1800, 1);
  const std::string good =
      test::make_image(scratch, "programmer.img", test::srec_lines(3, kImageStart, image));
  ASSERT_FALSE(good.empty());
  for (const test::damaged_image& damaged : test::damaged_samples(good)) {
    SCOPED_TRACE(damaged.name);
    fresh_session();
    sim::programmer d(pins, sim::programmer_identity{});
    sim::programmer_udp front(d);
    ASSERT_TRUE(front.ok());
    test::private_firmware_folder row_folder;
    const std::string file = row_folder.firmware() + "/vortenomaxvqs.300";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged.bytes;
    ::chmod(file.c_str(), 0644);
    const std::vector<std::uint8_t> before = d.flash(kMainRegion, kImageStart + image.size());
    open_updated(d, front);
    RESET_CABLE();

    const test::dialog_record dialog = test::dialog_of(host.requests);
    if (dialog.succeeded) {
      // A flip the image's checks cannot see would have to leave the very image.
      EXPECT_EQ(d.flash(kMainCrcStart, image.size()), image);
    } else {
      ASSERT_FALSE(dialog.lines.empty());
      EXPECT_EQ(dialog.lines.back(), "The Update File contains invalid data.");
      EXPECT_EQ(test::count_of(dialog.lines, "Erasing MCU Firmware \"update\" block ... "), 0u);
      EXPECT_EQ(d.flash(kMainRegion, kImageStart + image.size()), before);
    }
    EXPECT_EQ(RESETDEVICE(0), kHbxOk);
    EXPECT_EQ(d.running_version(), dialog.succeeded ? "3.00" : "2.41");
    close_port_driver();
    hbx_close();
  }
}

TEST_F(programmer_update_rig, an_image_not_wholly_for_the_device_is_refused_before_any_erase) {
  // The device's CRC runs over its flash from the image start, the record's over the blocks: an
  // image starting elsewhere or with a gap would be recorded and never started.
  const std::vector<std::uint8_t> image = described("FIRMWARE", "3.00", 0x1800, 1);
  const std::vector<std::uint8_t> head(image.begin(), image.begin() + 0x800);
  const std::vector<std::uint8_t> tail(image.begin() + 0x800, image.end());
  struct row {
    const char* name;
    std::string records;
    std::string last_line;
    const char* shown;  // the dialog's update version
  };
  const row rows[] = {
      {"an image for another model", test::srec_lines(3, 0x60000, image),
       std::string(kInvalidUpdateData), "3.00"},
      {"an image with a gap",
       test::srec_lines(3, kImageStart, head) + test::srec_lines(3, kImageStart + 0x900, tail),
       std::string(kInvalidUpdateData), "3.00"},
      {"an image without a version",
       test::srec_lines(3, kImageStart, described("FIRMWARE", "", 0x1800, 1)),
       std::string(kNoImageVersion), "3.00"},
      {"an image of another version than its name",
       test::srec_lines(3, kImageStart, described("FIRMWARE", "3.01", 0x1800, 1)),
       "The Update File holds firmware 3.01, not the 3.00 its name gives.", "3.01"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh_session();
    sim::programmer d(pins, sim::programmer_identity{});
    sim::programmer_udp front(d);
    ASSERT_TRUE(front.ok());
    test::private_firmware_folder row_folder;
    ASSERT_TRUE(test::install_update_file(scratch, row_folder.firmware(), "vortenomaxvqs.300",
                                          r.records));
    const std::vector<std::uint8_t> before = d.flash(kMainRegion, 0x100000);
    open_updated(d, front);
    RESET_CABLE();

    const test::dialog_record dialog = test::dialog_of(host.requests);
    EXPECT_FALSE(dialog.succeeded);
    ASSERT_FALSE(dialog.lines.empty());
    EXPECT_EQ(dialog.lines.back(), r.last_line);
    EXPECT_EQ(update_version_text().view(), r.shown);
    EXPECT_EQ(test::count_of(dialog.lines, "Erasing MCU Firmware \"update\" block ... "), 0u);
    EXPECT_EQ(d.flash(kMainRegion, 0x100000), before);
    EXPECT_EQ(RESETDEVICE(0), kHbxOk);
    EXPECT_EQ(d.running_version(), "2.41");
    close_port_driver();
    hbx_close();
  }
}

TEST_F(programmer_update_rig, a_bad_file_of_the_kernel_path_is_found_before_anything_is_erased) {
  // Type 1 at 2.41 takes both kernels, then the main firmware: three files, each checked first.
  const std::vector<std::uint8_t> firmware = described("FIRMWARE", "9.00", 0x1000, 4);
  const std::string past_room =
      test::srec_lines(3, kMainFirmwareImageLimit - 0x10, std::vector<std::uint8_t>(0x20, 0x5A));
  struct row {
    const char* name;
    const char* bad_file;
    std::string records;  // of the bad file; empty: the file is missing
    std::vector<std::string> last_lines;
  };
  const row rows[] = {
      {"the intermediate kernel's file missing",
       "maxkernelvq2.002",
       "",
       {"Error: Required Kernel image does not exist"}},
      {"the PRIMARY kernel's file without data",
       "maxkernelvq2.001",
       "S0030000FC\n",
       {"Error: Required Kernel image does not exist"}},
      {"the main firmware past its room",
       "vortenomaxvq2.900",
       past_room,
       {"Looking for update files... ", "Success.",
        "Firmware is too big for current updating mechanism."}},
      {"the intermediate kernel of another model",
       "maxkernelvq2.002",
       test::srec_lines(3, 0x60000, described("KERNEL", "0.90", 0x700, 5)),
       {"Successful", std::string(kInvalidUpdateData)}},
      {"the PRIMARY kernel without a version",
       "maxkernelvq2.001",
       test::srec_lines(3, 0x400, described("PRIMARY", "", 0x800, 6)),
       {"Successful", std::string(kNoImageVersion)}},
      {"the main firmware without a version",
       "vortenomaxvq2.900",
       test::srec_lines(3, 0x400, described("FIRMWARE", "", 0x1000, 4)),
       {"Looking for update files... ", "Success.", std::string(kNoImageVersion)}},
      {"the main firmware of another version than its name",
       "vortenomaxvq2.900",
       test::srec_lines(3, 0x400, described("FIRMWARE", "9.01", 0x1000, 4)),
       {"Looking for update files... ", "Success.",
        "The Update File holds firmware 9.01, not the 9.00 its name gives."}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh_session();
    sim::programmer d(pins, sim::programmer_identity{});
    sim::programmer_udp front(d);
    ASSERT_TRUE(front.ok());
    test::private_firmware_folder row_folder;
    const auto put = [&](const std::string& name, const std::string& records) {
      if (name == r.bad_file && r.records.empty()) return;
      ASSERT_TRUE(test::install_update_file(scratch, row_folder.firmware(), name,
                                            name == r.bad_file ? r.records : records));
    };
    put("maxkernelvq2.002", test::srec_lines(3, 0x400, described("KERNEL", "0.90", 0x700, 5)));
    put("maxkernelvq2.001", test::srec_lines(3, 0x400, described("PRIMARY", "1.50", 0x800, 6)));
    put("vortenomaxvq2.900", test::srec_lines(3, 0x400, firmware));
    const std::vector<std::uint8_t> kernel_region = d.flash(kMainRegion, 0x1400);
    open_updated(d, front);
    RESET_CABLE();

    const test::dialog_record dialog = test::dialog_of(host.requests);
    EXPECT_FALSE(dialog.succeeded);
    ASSERT_GE(dialog.lines.size(), r.last_lines.size());
    EXPECT_EQ(
        std::vector<std::string>(dialog.lines.end() - r.last_lines.size(), dialog.lines.end()),
        r.last_lines);
    EXPECT_EQ(test::count_of(dialog.lines, "Erasing main kernel firmware block...  "), 0u);
    EXPECT_EQ(d.flash(kMainRegion, 0x1400), kernel_region);
    EXPECT_EQ(RESETDEVICE(0), kHbxOk);
    EXPECT_EQ(d.running_region(), "PRIMARY");
    EXPECT_EQ(d.running_version(), "2.41");
    close_port_driver();
    hbx_close();
  }
}

TEST_F(programmer_rig, a_long_reply_text_is_cut_to_255) {
  udp_set_target_port(udp.port());
  ASSERT_EQ(hbx_open_ethernet("127.0.0.1"), kHbxOk);
  sim::udp_faults f;
  f.pad_data_to = 306;
  udp.set_faults(f);
  const std::uint8_t status[] = {kCmdGetStatus};
  ASSERT_TRUE(hbx_exchange(status, kHbxDeviceChannel));
  EXPECT_EQ(hbx_link_reply_length(), 300);
  EXPECT_EQ(hbx_reply_text().size(), 255u);
  EXPECT_EQ(hbx_link_reply_length(), 255);
}

TEST_F(programmer_rig, a_device_in_use_asks_and_no_answers_no) {
  udp_set_target_port(udp.port());
  ASSERT_EQ(hbx_open_ethernet("127.0.0.1"), kHbxOk);
  udp.set_owner("127.0.0.2", 9);
  std::uint32_t before = device.commands_run();
  const std::uint8_t status[] = {kCmdGetStatus};
  // Nobody is there to answer the take-over question: it is answered No.
  EXPECT_FALSE(hbx_exchange(status, kHbxDeviceChannel));
  EXPECT_EQ(hbx_link_reply_length(), 3);
  EXPECT_EQ(hbx_reply_byte(1), 0);
  EXPECT_EQ(hbx_reply_byte(2), 0);
  EXPECT_EQ(device.commands_run(), before);
  EXPECT_GE(udp.naks_sent(), 1u);
}

TEST_F(programmer_rig, a_lost_data_reply_is_asked_again_without_running_the_command_twice) {
  udp_set_target_port(udp.port());
  ASSERT_EQ(hbx_open_ethernet("127.0.0.1"), kHbxOk);
  // The lost reply is waited out in full; the one asked for again must come within it.
  hbx_set_timeout(1000);
  sim::udp_faults f;
  f.drop_data = 1;
  udp.set_faults(f);
  std::uint32_t before = device.commands_run();
  std::vector<std::uint8_t> data(10, 0x00);
  EXPECT_TRUE(hbx_write_block(0xF00A0020, 10, data));
  EXPECT_EQ(device.commands_run(), before + 1);
}

TEST_F(programmer_rig, a_serial_line_that_hangs_up_fails_every_exchange_at_once_and_says_so_once) {
  host_double host;
  host.install();
  ASSERT_TRUE(open_serial_line());
  serial.hang_up();
  // Far beyond the test's time: only the hang-up can end these exchanges.
  hbx_set_timeout(600000);
  const std::uint8_t status[] = {kCmdGetStatus};
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(hbx_exchange(status, kHbxDeviceChannel));
  EXPECT_EQ(std::count_if(host.log.begin(), host.log.end(),
                          [](const std::string& l) {
                            return l.find("Serial Line Hang-up") != std::string::npos;
                          }),
            1);
  close_port_driver();
}

// ---- Faults: every exchange ends, in bounded time, with a clear failure ------------------------

struct fault_case {
  const char* name;
  bool over_serial;
  sim::udp_faults udp;
  sim::serial_faults serial;
  bool answered;
  std::int32_t reply_length;
};

sim::udp_faults udp_fault(void (*set)(sim::udp_faults&)) {
  sim::udp_faults f;
  set(f);
  return f;
}
sim::serial_faults serial_fault(void (*set)(sim::serial_faults&)) {
  sim::serial_faults f;
  set(f);
  return f;
}

TEST_F(programmer_rig, faults_of_the_peer) {
  const fault_case cases[] = {
      {"answers from another port", false,
       udp_fault([](sim::udp_faults& f) { f.answer_from_other_port = true; }), {}, false, 3},
      {"never stops sending, never answers", false, udp_fault([](sim::udp_faults& f) {
         f.babble = true;
         f.drop_data = 1000;
       }),
       {}, false, 3},
      {"never stops sending, answers", false,
       udp_fault([](sim::udp_faults& f) { f.babble = true; }), {}, true, 1},
      {"NAK storm", false, udp_fault([](sim::udp_faults& f) { f.nak_storm = true; }), {}, false,
       3},
      {"datagram cut to 3 bytes", false,
       udp_fault([](sim::udp_faults& f) { f.cut_data_to = 3; }), {}, false, 3},
      {"DATA cut to its header", false,
       udp_fault([](sim::udp_faults& f) { f.cut_data_to = 6; }), {}, true, 0},
      {"DATA longer than the receive buffer", false,
       udp_fault([](sim::udp_faults& f) { f.pad_data_to = 2100; }), {}, false, 3},
      {"serial line silent mid-frame", true, {},
       serial_fault([](sim::serial_faults& f) { f.silent_mid_frame = true; }), false, 4},
      {"serial reply longer than the buffer", true, {},
       serial_fault([](sim::serial_faults& f) { f.announce_length = 9000; }), false, 0},
  };
  // A peer that never answers is waited out with a short time-out; one that does answer gets a
  // time-out far above its normal time, so a loaded machine cannot turn its answer into a
  // failure.
  constexpr std::int32_t kTimeoutMs = 200;
  constexpr std::int32_t kAnswerTimeoutMs = 30000;
  // Two attempts of (two ACK waits of 250 ms, the time-out and 200 ms): a wait that other
  // datagrams lengthened would never end while the peer babbles. The margin is for a loaded
  // machine.
  constexpr auto kBound =
      std::chrono::milliseconds(2 * (2 * 250 + kTimeoutMs + 200)) + std::chrono::seconds(30);
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.name);
    udp.set_faults({});
    serial.set_faults({});
    if (c.over_serial) {
      ASSERT_TRUE(open_serial_line());
    } else {
      udp_set_target_port(udp.port());
      ASSERT_EQ(hbx_open_ethernet("127.0.0.1"), kHbxOk);
    }
    udp.set_faults(c.udp);
    serial.set_faults(c.serial);
    hbx_set_timeout(c.answered ? kAnswerTimeoutMs : kTimeoutMs);
    // The identity is long enough for half of it to be a cut reply.
    const std::uint8_t command[] = {c.over_serial ? kCmdGetIdentity : kCmdGetStatus};
    auto start = clock_type::now();
    bool answered = hbx_exchange(command, kHbxDeviceChannel);
    auto took = clock_type::now() - start;
    EXPECT_EQ(answered, c.answered);
    std::int32_t expected = c.reply_length;
    if (c.over_serial && c.serial.silent_mid_frame)
      expected = static_cast<std::int32_t>(device.identity().identity.size());
    EXPECT_EQ(hbx_link_reply_length(), expected);
    if (!c.answered) {
      EXPECT_LT(took, kBound);
    }
    udp.set_faults({});
    serial.set_faults({});
    close_port_driver();
    hbx_close();
  }
}

// ---- Discovery by broadcast, inside a network namespace of the test's own ----------------------



TEST_F(programmer_rig, discovery_finds_the_device_by_broadcast) {
  if (std::getenv(kInNamespace) == nullptr) {
    int status = 0;
    if (!run_in_namespace("programmer_rig.discovery_finds_the_device_by_broadcast", status))
      GTEST_SKIP() << "network namespaces are not allowed here";
    EXPECT_EQ(status, 0) << "the test failed inside its network namespace";
    return;
  }
  // Inside the namespace: only its own loopback exists.
  ASSERT_EQ(std::system("ip link set lo up && ip route add broadcast 255.255.255.255 dev lo "
                        "table local src 127.0.0.1"),
            0);
  ::unsetenv("QDX_UDP_LOOPBACK_ONLY");
  sim::programmer_udp on_service_port(device, "0.0.0.0", hbx_udp_port);
  ASSERT_TRUE(on_service_port.ok());
  clear_ports_scanned();
  scan_ports();
  ASSERT_EQ(hbx_device_count(), 1);
  const hbx_device_info_record& r = hbx_device_table(1);
  EXPECT_EQ(r.ip_address.view(), "127.0.0.1");
  EXPECT_EQ(r.device_type, device.identity().device_type);
  EXPECT_EQ(r.device_name.view(), "HBX-SIM");
  EXPECT_EQ(r.revision.view(), "Rev. D");
  EXPECT_EQ(udp_get_target_port(), hbx_udp_port);
  EXPECT_EQ(port_ip_address(41).view(), "127.0.0.1");
  ASSERT_TRUE(LOAD_PORT_DRIVER(41));
  EXPECT_EQ(read_idcode_through_link(), chip.config().chip_idcode);
  EXPECT_TRUE(udp_probe_server(500));
  ::setenv("QDX_UDP_LOOPBACK_ONLY", "1", 1);
}

}  // namespace
}  // namespace qdx
