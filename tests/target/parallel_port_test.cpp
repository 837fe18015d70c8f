// A JTAG session bit-banged through the simulated parallel cable, and through the simulated PCI
// card, both found by the port scan over the port-I/O facade; each reads the same memory as
// the pod does.
#include <gtest/gtest.h>

#include <vector>

#include "chip/chip.h"
#include "commands/command_engine.h"
#include "core/host_double.h"
#include "fresh_library.h"
#include "link/port_driver.h"
#include "link/port_table.h"
#include "parallel/parallel_port.h"
#include "pod/pod.h"
#include "sim/pod_carriers.h"
#include "target/core_access.h"
#include "target/jtag_queue.h"
#include "target/once.h"

namespace qdx::testing {
namespace {

using sim::mem_space;

const std::vector<std::uint16_t> kData = {0x1357, 0x2468, 0xBEEF, 0x0001, 0x8000, 0xA5A5};
const std::vector<std::uint16_t> kProgram = {0xE700, 0xA97E, 0x1234, 0xFACE};

class parallel_port_test : public fresh_library {
 protected:
  void SetUp() override {
    chip.load(mem_space::program, 0, kProgram);
    chip.load(mem_space::data, 0x0200, kData);
    platform::set_port_io_backend(&bench);
    fresh_library::SetUp();
    scan_ports();
  }
  void TearDown() override {
    close_port_driver();
    platform::set_port_io_backend(nullptr);
  }
  void restart() {
    library_shutdown();
    library_startup();
    scan_ports();
  }
  // Connects on the open port and reads both blocks.
  std::vector<std::uint8_t> session() {
    EXPECT_TRUE(core_connect());
    std::vector<std::uint8_t> bytes(2 * (kData.size() + kProgram.size()));
    EXPECT_TRUE(core_read_block(0x0200, static_cast<std::int32_t>(2 * kData.size()), 2,
                                kSpaceData, bytes.data(), nullptr));
    EXPECT_TRUE(core_read_block(0, static_cast<std::int32_t>(2 * kProgram.size()), 2,
                                kSpaceProgram, bytes.data() + 2 * kData.size(), nullptr));
    for (const auto& e : chip.record().errors()) ADD_FAILURE() << e.text;
    chip.record().clear();
    close_port_driver();
    return bytes;
  }
  std::vector<std::uint8_t> expected() const {
    std::vector<std::uint8_t> b;
    for (const auto* words : {&kData, &kProgram})
      for (std::uint16_t w : *words) {
        b.push_back(static_cast<std::uint8_t>(w >> 8));
        b.push_back(static_cast<std::uint8_t>(w));
      }
    return b;
  }

  sim::chip chip;
  sim::chip_pins pins{chip};
  sim::parallel_port_bench bench{&pins, &pins, 2};
  sim::usb_pod pod{pins};
  pod_packet_carrier packet{pod};
};

TEST_F(parallel_port_test, the_scan_finds_the_cable_and_the_card) {
  EXPECT_EQ(port_base(1), sim::parallel_port_bench::kLpt1Base);
  EXPECT_EQ(port_counts().parallel_ports, 1);
  EXPECT_EQ(port_counts().pci_cards, 1);
  EXPECT_NE(port_base(12), 0);
  EXPECT_EQ(port_base(11), 0);
}

TEST_F(parallel_port_test, cable_card_and_pod_read_the_same_memory) {
  ASSERT_TRUE(LOAD_PORT_DRIVER(1));
  std::vector<std::uint8_t> by_cable = session();
  // Each session from a fresh start: the chip's one set of pins changes hands, so that no
  // register restore of the last session goes out over the next cable.
  restart();
  ASSERT_TRUE(LOAD_PORT_DRIVER(12));
  EXPECT_EQ(bench.card_idle_register(), 0xFFFFFFFFu);
  std::vector<std::uint8_t> by_card = session();
  restart();
  attach_test_pod_carrier(packet, kPodWinDriver);
  std::vector<std::uint8_t> by_pod = session();
  EXPECT_EQ(by_pod, expected());
  EXPECT_EQ(by_cable, by_pod);
  EXPECT_EQ(by_card, by_pod);
}

// A machine without parallel ports (the port-I/O backend finds none) and a working pod: the LPT
// words say the port does not exist and leave the pod's link as it was, with no reconnection.
class no_parallel_port_test : public fresh_library {
 protected:
  void SetUp() override {
    platform::set_port_io_backend(&bench);
    fresh_library::SetUp();
    host.install();
    scan_ports();
    chip.load(mem_space::program, 0, kProgram);
    chip.load(mem_space::data, 0x0200, kData);
    attach_test_pod_carrier(packet, kPodWinDriver, kUsbPodBase + 1);
    ASSERT_TRUE(core_connect());
  }
  void TearDown() override {
    close_port_driver();
    platform::set_port_io_backend(nullptr);
  }

  sim::chip chip;
  sim::chip_pins pins{chip};
  sim::parallel_port_bench bench{nullptr, nullptr};
  sim::usb_pod pod{pins};
  pod_packet_carrier packet{pod};
  host_double host;
};

TEST_F(no_parallel_port_test, each_lpt_word_keeps_the_working_link) {
  for (int n = 1; n <= 5; ++n) {
    std::string word = "LPT" + std::to_string(n);
    SCOPED_TRACE(word);
    ASSERT_TRUE(core_reg_set_cached(kRegX0, 0x1234));
    host.log.clear();
    execute_command_line(word);
    ASSERT_FALSE(host.log.empty());
    EXPECT_EQ(host.log.back(), "U" + word + " does not exist, try again\n");
    EXPECT_TRUE(port_open());
    EXPECT_EQ(current_port(), kUsbPodBase + 1);
    EXPECT_EQ(port_to_reopen(), kUsbPodBase + 1);
    // No reconnection reset the core: the user's register is still there, memory still reads.
    std::uint32_t x0 = 0;
    EXPECT_TRUE(core_reg_get_cached(kRegX0, x0));
    EXPECT_EQ(x0, 0x1234u);
    EXPECT_EQ(core_read_data_word(0x0200), kData[0]);
    EXPECT_EQ(memory_error(), 0);
    EXPECT_EQ(chip.state(), sim::run_state::debug);
  }
}

}  // namespace
}  // namespace qdx::testing
