// OSBDM/OSJTAG circuits through the simulated driver library beside this program.
#include "link/osbdm_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "core/host_double.h"
#include "core/trace_capture.h"
#include "fresh_library.h"
#include "idcode_batch.h"
#include "fwupdate/firmware_update.h"
#include "link/interface_identification.h"
#include "link/link_packet.h"
#include "link/port_driver.h"
#include "link/port_fakes.h"
#include "link/port_table.h"
#include "platform/shared_library_loader.h"
#include "sim_libraries.h"
#include "target/core_access.h"
#include "target/once.h"

namespace qdx {
namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kDsc = 5;
constexpr std::uint8_t kS08 = 2;

class osbdm_link_test : public fresh_library {
 protected:
  void SetUp() override {
    fresh_library::SetUp();
    sim.clear();
    ftdi.clear();
    host.answer = reply_with({0x00, 0x01});
    host.install();
    external_load_osbdm_library();
  }
  void TearDown() override { close_port_driver(); }

  bytes receive() {
    bytes reply(64);
    std::uint32_t n = 0;
    if (!osbdm_receivepacket(reply, n, 0)) return {};
    reply.resize(n);
    return reply;
  }

  // Whether a message box the host was asked to show holds the text.
  bool box_shown(const std::string& text) const {
    for (const auto& r : host.requests) {
      if (std::search(r.begin(), r.end(), text.begin(), text.end()) != r.end()) return true;
    }
    return false;
  }

  testing::sim_osbdm_library sim;
  testing::sim_ftdi_library ftdi;
  host_double host;
};

TEST_F(osbdm_link_test, every_entry_is_linked_by_name) {
  external_unload_osbdm_library();
  trace_capture trace;
  ASSERT_TRUE(load_osbdm_library(platform::own_directory_file(kOsbdmLibraryFile)));
  int linked = 0;
  for (const std::string& line : trace_capture::taken()) {
    if (line.find(" linked properly.") != std::string::npos) ++linked;
  }
  EXPECT_EQ(linked, 20);
  EXPECT_TRUE(trace_capture::contains(
      "link_function_to_dll : osbdmAPI_exchange_special_feature_command linked properly."));
}

TEST_F(osbdm_link_test, the_library_and_libusb_load_from_beside_the_program) {
  EXPECT_TRUE(osbdm_library_usable());
  EXPECT_TRUE(osbdm_load_attempted());
  EXPECT_EQ(osbdm_loaded_file(), platform::own_directory_file(kOsbdmLibraryFile));
  external_unload_osbdm_library();
  EXPECT_FALSE(osbdm_library_usable());
  EXPECT_EQ(osbdm_loaded_file(), "");
}

TEST_F(osbdm_link_test, relay_classes) {
  sim.plug_in();
  osbdm_enumerate_usb_devices();
  ASSERT_TRUE(osbdm_open_device("SER01"));
  struct relay_case {
    const char* name;
    bytes packet;
    bool sent;
    osbdm_command_class_type command_class;
    bytes reply;
  };
  const relay_case cases[] = {
      {"the speed command is answered here", {7, 10, 5}, true, OSBDM_handled_in_PC, {0xEE}},
      {"a cable status read is relayed", {7, 0}, true, OSBDM_send_to_OSBDM, {0xEE, 0, 0}},
      {"a data register write is relayed", {7, 1, 0xFF}, true, OSBDM_send_to_OSBDM, {0xEE}},
      {"the session close is relayed", {7, 51}, true, OSBDM_send_to_OSBDM, {0xEE}},
      {"a relayed command the circuit refuses", {7, 52}, false, OSBDM_send_to_OSBDM, {}},
      {"command 3 is illegal", {7, 3}, false, OSBDM_ILLEGAL, {}},
      {"another class is illegal", {8, 0}, false, OSBDM_ILLEGAL, {}},
  };
  for (const relay_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(osbdm_sendpacket(c.packet), c.sent);
    EXPECT_EQ(osbdm_command_class(), c.command_class);
    // A failed packet yields no reply; the cable status carries TDO, so only the
    // acknowledgement is fixed.
    bytes reply = receive();
    ASSERT_EQ(reply.size(), c.reply.size());
    if (!reply.empty()) {
      EXPECT_EQ(reply.front(), c.reply.front());
    }
  }
}

TEST_F(osbdm_link_test, packet_limits) {
  sim.plug_in();
  osbdm_enumerate_usb_devices();
  ASSERT_TRUE(osbdm_open_device("SER01"));
  struct limit_case {
    const char* name;
    std::size_t length;
    bool sent;
  };
  const limit_case cases[] = {
      {"shorter than its header", 1, false},
      {"empty", 0, false},
      {"exactly the circuit's limit", 56, true},
      {"one byte over the limit", 57, false},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The speed command reaches no circuit, so the limits alone decide.
    bytes packet(c.length, 0xFF);
    if (c.length > 0) packet[0] = 7;
    if (c.length > 1) packet[1] = 10;
    trace_capture trace;
    EXPECT_EQ(osbdm_sendpacket(packet), c.sent);
    if (c.length > 56) {
      EXPECT_TRUE(trace_capture::contains("OSBDM packet too large 57 bytes"));
    }
  }
}

TEST_F(osbdm_link_test, names_by_target_type) {
  struct naming_case {
    const char* name;
    std::uint8_t target_type;
    const char* listed;
  };
  const naming_case cases[] = {
      {"DSC", kDsc, "Embedded DSC OSBDM/OSJTAG Device"},
      {"S08", kS08, "Embedded S08 OSBDM/OSJTAG Device"},
      {"S12Z", 9, "Embedded S12Z OSBDM/OSJTAG Device"},
      {"unknown type keeps the plain name", 10, "Embedded OSBDM/OSJTAG Device"},
  };
  for (const naming_case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clear();
    sim.plug_in(c.target_type);
    osbdm_enumerate_usb_devices();
    ASSERT_EQ(osbdm_device_count(), 1);
    EXPECT_EQ(osbdm_device_name(1).view(), c.listed);
    EXPECT_EQ(osbdm_device_description(1).view(), c.listed);
    EXPECT_EQ(osbdm_serial_number(1).view(), "SER01");
  }
}

TEST_F(osbdm_link_test, enumeration_limits_and_the_bootloader_entry) {
  sim.plug_in(kDsc, true);
  osbdm_enumerate_usb_devices();
  ASSERT_EQ(osbdm_device_count(), 1);
  EXPECT_EQ(osbdm_device_name(1).view(), "Embedded OSBDM/OSJTAG Device - Bootloader Mode");
  EXPECT_EQ(osbdm_serial_number(1).view(), "");
  // More than 19 in debug mode: none of them is listed, the bootloader circuit still is.
  for (int i = 0; i < 20; ++i) sim.plug_in();
  osbdm_enumerate_usb_devices();
  ASSERT_EQ(osbdm_device_count(), 1);
  EXPECT_EQ(osbdm_device_name(1).view(), "Embedded OSBDM/OSJTAG Device - Bootloader Mode");
}

TEST_F(osbdm_link_test, opening_by_name_serial_or_the_only_one) {
  sim.plug_in();
  osbdm_enumerate_usb_devices();
  EXPECT_TRUE(osbdm_open_device(""));
  EXPECT_TRUE(osbdm_device_open());
  EXPECT_TRUE(osbdm_open_device("Embedded DSC OSBDM/OSJTAG Device"));
  EXPECT_EQ(osbdm_last_name().view(), "Embedded DSC OSBDM/OSJTAG Device");
  EXPECT_FALSE(osbdm_open_device("embedded dsc osbdm/osjtag device"));
  sim.plug_in();
  osbdm_enumerate_usb_devices();
  EXPECT_FALSE(osbdm_open_device(""));
  EXPECT_TRUE(osbdm_open_device("SER02"));
  EXPECT_EQ(osbdm_version_record().osbdm_BUILD_VER, 1);
  EXPECT_EQ(osbdm_version_record().osbdm_BUILD_VER_REV, 2);
  EXPECT_EQ(osbdm_firmware_pattern().view(), "osbdmvqs_dsc.*");
}

TEST_F(osbdm_link_test, a_circuit_of_another_architecture_is_refused_with_a_message) {
  sim.plug_in(kS08);
  osbdm_enumerate_usb_devices();
  EXPECT_FALSE(osbdm_open_device("SER01"));
  EXPECT_FALSE(osbdm_device_open());
  EXPECT_TRUE(box_shown("Error - The OSBDM/OSJTAG is the wrong debug architecture(S08-Embedded). "));
}

TEST_F(osbdm_link_test, a_circuit_in_bootloader_mode_is_refused_with_a_message) {
  sim.plug_in(kDsc, true);
  osbdm_enumerate_usb_devices();
  EXPECT_FALSE(osbdm_open_device("Embedded OSBDM/OSJTAG Device - Bootloader Mode"));
  EXPECT_TRUE(box_shown("Error - The OSBDM/OSJTAG is currently in bootloader mode."));
}

TEST_F(osbdm_link_test, without_the_library_every_operation_fails_with_its_trace) {
  external_unload_osbdm_library();
  trace_capture trace;
  EXPECT_FALSE(osbdm_open_device(""));
  EXPECT_TRUE(trace_capture::contains("osbdm_open_device - ERROR - the library is not loaded. 35789."));
  EXPECT_FALSE(osbdm_sendpacket(bytes{7, 10}));
  EXPECT_TRUE(trace_capture::contains("osbdm_sendpacket(2) Early Exit - DLL is not loaded."));
  EXPECT_FALSE(osbdm_bootloader_erase_flash_block(0x10B0, 0x11FF));
  osbdm_enumerate_usb_devices();
  EXPECT_EQ(osbdm_device_count(), 0);
  EXPECT_TRUE(trace_capture::contains("osbdm_enumerate_usb_devices Early Exit - DLL is not loaded."));
  EXPECT_FALSE(load_osbdm_library("/nonexistent/DODUROVO1.DLL"));
  EXPECT_TRUE(trace_capture::contains(" while loading library : /nonexistent/DODUROVO1.DLL"));
  EXPECT_TRUE(trace_capture::contains("Result is FALSE"));
}

TEST_F(osbdm_link_test, firmware_patterns) {
  struct pattern_case {
    std::uint8_t target_type;
    std::uint8_t firmware_type;
    const char* pattern;
  };
  const pattern_case cases[] = {
      {0, 1, "osbdmvqs_embedded_cfv234.*"}, {0, 0, "osbdmvqs_generic_cfv234.*"},
      {2, 1, "osbdmvqs_s08.*"},             {5, 1, "osbdmvqs_dsc.*"},
      {6, 1, "Architecture_Not_Supported.*"}, {7, 1, "osbdmvqs_arm.*"},
      {12, 1, "Architecture_Not_Supported.*"},
  };
  for (const pattern_case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.target_type));
    sim.clear();
    qdx_sim_osbdm_identity id = testing::sim_osbdm_library::dsc_identity();
    id.target_type = c.target_type;
    id.firmware_type = c.firmware_type;
    sim.plug_in_fn(&id, 0);
    osbdm_enumerate_usb_devices();
    EXPECT_EQ(osbdm_firmware_pattern().view(), c.pattern);
  }
}

TEST_F(osbdm_link_test, the_bootloader_rewrites_the_firmware_and_the_circuit_reopens) {
  std::int32_t board = sim.plug_in();
  osbdm_enumerate_usb_devices();
  ASSERT_TRUE(osbdm_open_device("SER01"));
  EXPECT_FALSE(osbdm_bootloader_open_device_in_bootloader_mode());
  sim.replug(board, 1);
  ASSERT_TRUE(osbdm_bootloader_open_device_in_bootloader_mode());
  const bytes image = {0x12, 0x34, 0x56, 0x78};
  EXPECT_TRUE(osbdm_bootloader_erase_flash_block(0x10B0, 0xFBFF));
  EXPECT_TRUE(osbdm_bootloader_program_flash_block(0x10B0, image));
  EXPECT_TRUE(osbdm_bootloader_verify_flash_block(0x10B0, image));
  EXPECT_FALSE(osbdm_bootloader_verify_flash_block(0x10B0, bytes{0x12, 0x34, 0x56, 0x79}));
  // The bootloader itself lies below the firmware and is never erased.
  EXPECT_FALSE(osbdm_bootloader_erase_flash_block(0x1000, 0x10AF));
  bytes area(0xFC00 - 0x10B0, 0xFF);
  std::copy(image.begin(), image.end(), area.begin());
  bytes flash(area.size());
  ASSERT_EQ(sim.read_flash(board, 0x10B0, flash.data(), static_cast<std::uint32_t>(flash.size())),
            1);
  EXPECT_EQ(flash, area);
  osbdm_bootloader_close_device();
  // Those bytes are a build that reports 1.05, which the circuit runs once the jumper is off.
  qdx_sim_osbdm_identity updated = testing::sim_osbdm_library::dsc_identity();
  updated.build_revision = 5;
  ASSERT_EQ(sim.add_firmware(&updated, area.data(), static_cast<std::uint32_t>(area.size())), 1);
  sim.replug(board, 0);
  EXPECT_TRUE(osbdm_bootloader_reopen_last_osbdm_device_in_debug_mode());
  EXPECT_TRUE(osbdm_device_open());
  EXPECT_EQ(osbdm_version_record().osbdm_BUILD_VER_REV, 5);
}

// ---- Through the port driver and the link ----

TEST_F(osbdm_link_test, the_scan_lists_an_ftdi_pod_a_usb_pod_and_a_circuit_each_reading_the_idcode_and_memory) {
  ftdi.attach("TKNOTSUPPORTED5", "TVK FTDI Pod");
  std::int32_t board = sim.plug_in();
  testing::fake_pod_source usb_pods(std::vector<testing::fake_pod>{{"USB-1", "TVK USB Pod"}});
  set_pod_source(kPodWinDriver, &usb_pods);
  clear_ports_scanned();
  scan_ports();
  EXPECT_EQ(port_counts().usb_pods, 3);
  EXPECT_EQ(usb_pod_name(1).view(), "TVK FTDI Pod");
  EXPECT_EQ(usb_pod_name(2).view(), "TVK USB Pod");
  EXPECT_EQ(usb_pod_name(3).view(), "Embedded DSC OSBDM/OSJTAG Device");
  EXPECT_EQ(port_identity(kUsbPodBase + 3).view(), "SER01");

  // Through each: the IDCODE by a raw shift batch, then the core connected by the access layer
  // and a data word and a block written and read back.
  auto memory_round_trip = [](std::uint16_t word) {
    ASSERT_TRUE(core_connect());
    clear_memory_error();
    EXPECT_TRUE(core_write_data_word(0x0100, word));
    EXPECT_EQ(core_read_data_word(0x0100), word);
    std::uint8_t block[64];
    for (std::size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<std::uint8_t>(word + i);
    std::uint8_t back[64] = {};
    EXPECT_TRUE(core_write_block(0x0200, sizeof block, 2, 1, block));
    EXPECT_TRUE(core_read_block(0x0200, sizeof back, 2, 1, back, nullptr));
    EXPECT_TRUE(std::equal(std::begin(block), std::end(block), back));
    EXPECT_EQ(memory_error(), 0);
  };
  ASSERT_TRUE(LOAD_PORT_DRIVER(kUsbPodBase + 1));
  EXPECT_EQ(usb_pod_driver(), kPodFtdi);
  EXPECT_EQ(testing::read_idcode_through_link(), sim::mc56f8013_config().chip_idcode);
  memory_round_trip(0x1234);

  ASSERT_TRUE(LOAD_PORT_DRIVER(kUsbPodBase + 3));
  EXPECT_EQ(usb_pod_driver(), kPodOsbdm);
  EXPECT_EQ(max_packet_payload(), 56);
  EXPECT_EQ(testing::read_idcode_through_link(), sim::mc56f8013_config().chip_idcode);
  memory_round_trip(0x5A5A);

  // Closing the pods ends the circuit's debug session over the link first.
  close_usb_pods();
  EXPECT_EQ(sim.sessions_closed(board), 1u);
  set_pod_source(kPodWinDriver, nullptr);
}

TEST_F(osbdm_link_test, the_cable_reset_takes_the_circuit_version_from_its_record) {
  sim.plug_in();
  clear_ports_scanned();
  scan_ports();
  ASSERT_TRUE(LOAD_PORT_DRIVER(kUsbPodBase + 1));
  ASSERT_EQ(usb_pod_driver(), kPodOsbdm);
  RESET_CABLE();
  EXPECT_EQ(HS_ERROR(), kLinkGood);
  EXPECT_EQ(firmware_version_major(), 1);
  EXPECT_EQ(firmware_version_minor(), 2);
  EXPECT_NE(std::string(update_file_pattern().view()).find("osbdmvqs_dsc.*"), std::string::npos);
  bool announced = std::any_of(host.log.begin(), host.log.end(), [](const std::string& l) {
    return l.find("TVK Interface detected - Flash Version 1.02") != std::string::npos;
  });
  EXPECT_TRUE(announced);
}

TEST_F(osbdm_link_test, two_circuits_of_one_architecture_open_apart) {
  sim.plug_in();
  sim.plug_in();
  clear_ports_scanned();
  scan_ports();
  ASSERT_EQ(port_counts().usb_pods, 2);
  ASSERT_TRUE(LOAD_PORT_DRIVER(kUsbPodBase + 2));
  EXPECT_EQ(osbdm_last_name().view(), "SER02");
  // A command the circuit refuses fails the link; its status reaches the transport switch
  // until the flush prepares the circuit again.
  link_send_byte(kLinkExtendedCommand);
  link_execute(52);
  EXPECT_EQ(HS_ERROR(), kLinkFailed);
  EXPECT_EQ(usb_pod_status(), 2);
  usb_pod_flush();
  EXPECT_EQ(usb_pod_status(), 0);
}

}  // namespace
}  // namespace qdx
