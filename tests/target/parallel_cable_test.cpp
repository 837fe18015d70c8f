// The bit-banged path: a parallel-port cable whose data register drives the chip's TMS, TCK,
// TDI and reset lines and whose status register carries TDO.
#include <gtest/gtest.h>

#include <vector>

#include "chip/chip.h"
#include "fresh_library.h"
#include "link/port_driver.h"
#include "target/core_access.h"
#include "target/jtag_queue.h"
#include "target/once.h"

namespace qdx::testing {
namespace {

constexpr std::uint16_t kBase = 0x378;

class cable_on_chip : public parallel_source {
 public:
  explicit cable_on_chip(sim::chip& chip) : chip_(chip) {}
  std::int32_t lpt_base(std::int32_t n) override { return n == 1 ? kBase : 0; }
  bool open_pci_card(std::int32_t) override { return false; }
  bool select_pci_card(std::int32_t) override { return false; }
  std::uint8_t io_read(std::uint16_t address) override {
    if (address == kBase) return data_;
    if (address == kBase + 1) return chip_.tdo() ? kCableStatusTdo : 0;
    return 0xFF;
  }
  void io_write(std::uint16_t address, std::uint8_t b) override {
    if (address != kBase) return;
    data_ = b;
    chip_.set_reset((b & kCableResetLine) == 0);
    chip_.set_pins((b & kCableTck) != 0, (b & kCableTms) != 0, (b & kCableTdi) != 0);
  }
  std::uint32_t read_region4() override { return 0; }
  void write_region4(std::uint32_t) override {}
  void write_region3(std::uint32_t) override {}
  void close() override {}

 private:
  sim::chip& chip_;
  std::uint8_t data_ = 0xFF;
};

class parallel_cable_test : public fresh_library {
 protected:
  void SetUp() override {
    fresh_library::SetUp();
    set_parallel_source(&cable);
  }
  void TearDown() override {
    close_port_driver();
    set_parallel_source(nullptr);
  }
  sim::chip chip;
  cable_on_chip cable{chip};
};

TEST_F(parallel_cable_test, the_core_connects_and_memory_round_trips_over_the_cable) {
  // A nop and a branch back at the reset vector: the core runs a loop until it is stopped.
  chip.load(sim::mem_space::program, 0, std::vector<std::uint16_t>{0xE700, 0xA97E});
  ASSERT_TRUE(LOAD_PORT_DRIVER(1));
  ASSERT_EQ(lpt_base_address(), kBase);
  ASSERT_TRUE(core_connect());
  EXPECT_EQ(chip.state(), sim::run_state::debug);
  for (const auto& e : chip.record().errors()) ADD_FAILURE() << e.text;
  EXPECT_TRUE(core_write_data_word(0x120, 0x5AA5));
  EXPECT_EQ(core_read_data_word(0x120), 0x5AA5);
  EXPECT_EQ(chip.peek(sim::mem_space::data, 0x120), 0x5AA5);
  EXPECT_EQ(memory_error(), 0);
  // The reset line keeps its state through every shift.
  EXPECT_FALSE(chip.reset_asserted());
}

}  // namespace
}  // namespace qdx::testing
