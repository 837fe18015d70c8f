// The logic devices behind an FX pod's second JTAG port, driven by raw pins as IEEE 1149.1
// describes them: the state machine, the instruction register's capture, IDCODE after
// Test-Logic-Reset, BYPASS, and the in-system programming registers with flash that only clears
// bits.
#include "logic/logic_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

namespace {

using namespace qdx::sim;
using ts = tap_state;

// A pin-level host: TMS and TDI set and TDO sampled while TCK is low, before each rising edge.
class pins_host {
 public:
  explicit pins_host(jtag_pins& p) : p_(p) {}
  bool clock(bool tms, bool tdi = false) {
    p_.set_pins(false, tms, tdi);
    bool out = p_.tdo();
    p_.set_pins(true, tms, tdi);
    p_.set_pins(false, tms, tdi);
    return out;
  }
  void tms(std::initializer_list<int> bits) {
    for (int b : bits) clock(b != 0);
  }
  void reset() {
    tms({1, 1, 1, 1, 1, 0});
  }
  std::uint64_t ir(std::uint16_t instruction) {
    tms({1, 1, 0, 0});
    return shift(logic::kIrLength, instruction);
  }
  std::uint64_t dr(unsigned bits, std::uint64_t value) {
    tms({1, 0, 0});
    return shift(bits, value);
  }
  void idle(unsigned n) {
    for (unsigned i = 0; i < n; ++i) clock(false);
  }

 private:
  // Shift, leave on the last bit, Update, back to Run-Test/Idle.
  std::uint64_t shift(unsigned bits, std::uint64_t value) {
    std::uint64_t out = 0;
    for (unsigned i = 0; i < bits; ++i) {
      if (clock(i + 1 == bits, ((value >> i) & 1) != 0)) out |= std::uint64_t{1} << i;
    }
    tms({1, 0});
    return out;
  }
  jtag_pins& p_;
};

TEST(SimLogic, both_families_follow_the_tap_rules) {
  max2_cpld max2;
  max10_fpga max10;
  struct row {
    const char* name;
    logic_device& device;
  } rows[] = {{"MAX II", max2}, {"MAX 10", max10}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    pins_host h(r.device);
    h.tms({0, 1, 0, 0, 0, 1, 0});  // ... Pause-DR
    EXPECT_EQ(r.device.tap(), ts::pause_dr);
    h.tms({1, 1, 1, 1, 1});  // five high clocks reset from anywhere
    EXPECT_EQ(r.device.tap(), ts::test_logic_reset);
    h.clock(false);
    EXPECT_EQ(r.device.instruction(), logic::kIdcode);
    // IDCODE after Test-Logic-Reset, its bit 0 set; the IR captures ...01 (bits 1-0).
    EXPECT_EQ(h.dr(32, 0), r.device.idcode());
    EXPECT_EQ(r.device.idcode() & 1, 1u);
    EXPECT_EQ(h.ir(logic::kBypass) & 3, 1u);
    // BYPASS: one bit, captured 0, so a pattern comes back one clock late.
    EXPECT_EQ(h.dr(8, 0xA5), 0x4Au);
    // ISC registers answer as BYPASS until ISC_ENABLE.
    h.ir(logic::kIscAddressShift);
    EXPECT_EQ(h.dr(8, 0xA5), 0x4Au);
    EXPECT_FALSE(r.device.in_system_programming());
    h.ir(logic::kIscEnable);
    EXPECT_TRUE(r.device.in_system_programming());
    h.ir(logic::kIscDisable);
    EXPECT_FALSE(r.device.in_system_programming());
    EXPECT_EQ(r.device.configurations(), 1u);
  }
}

TEST(SimLogic, max2_arrays_erase_by_address_and_program_only_clearing_bits) {
  max2_cpld d;
  pins_host h(d);
  h.reset();
  auto address = [&](std::uint16_t v, std::uint16_t instruction) {
    h.ir(logic::kIscAddressShift);
    h.dr(max2_cpld::kAddressBits, v);
    h.ir(instruction);
  };
  // Without ISC_ENABLE nothing is erased.
  address(0x0000, logic::kIscErase);
  h.idle(3);
  EXPECT_NE(d.cfm()[0], 0xFFFF);
  h.ir(logic::kIscEnable);
  struct erase_case {
    const char* name;
    std::uint16_t value;
    std::size_t cfm_erased, ufm_first_erased, ufm_second_erased;
  } erases[] = {
      {"UFM sector 1", 0x0021, 0, 0, 1},
      {"UFM sector 0", 0x0001, 0, 1, 1},
      {"CFM", 0x0000, 1, 1, 1},
  };
  for (const erase_case& c : erases) {
    SCOPED_TRACE(c.name);
    address(c.value, logic::kIscErase);
    h.idle(3);  // the erase runs in Run-Test/Idle
    EXPECT_EQ(d.cfm().back() == 0xFFFF, c.cfm_erased != 0);
    EXPECT_EQ(d.ufm()[0] == 0xFFFF, c.ufm_first_erased != 0);
    EXPECT_EQ(d.ufm()[max2_cpld::kUfmSectorWords] == 0xFFFF, c.ufm_second_erased != 0);
  }
  // Programming goes word by word from the array's start; reading follows the same pointer.
  address(0x0000, logic::kIscProgram);
  h.dr(16, 0x1234);
  h.dr(16, 0xF0F0);
  address(0x0000, logic::kIscProgram);
  h.dr(16, 0x0F0F);  // a 1 cannot be written over a 0
  address(0x0001, logic::kIscProgram);
  h.dr(16, 0xBEEF);
  EXPECT_EQ(d.cfm()[0], 0x0204);
  EXPECT_EQ(d.cfm()[1], 0xF0F0);
  EXPECT_EQ(d.ufm()[0], 0xBEEF);
  address(0x0000, logic::kIscRead);
  EXPECT_EQ(h.dr(16, 0xFFFF), 0x0204u);
  EXPECT_EQ(h.dr(16, 0xFFFF), 0xF0F0u);
  EXPECT_EQ(h.dr(16, 0xFFFF), 0xFFFFu);
}

TEST(SimLogic, max10_pages_words_status_and_the_operation_bit) {
  max10_fpga d;
  pins_host h(d);
  h.reset();
  h.ir(logic::kIscEnable);
  auto at = [&](std::uint32_t address, std::uint16_t instruction) {
    h.ir(logic::kIscAddressShift);
    h.dr(max10_fpga::kAddressBits, address);
    h.ir(instruction);
  };
  auto status_bit = [&] {
    h.ir(logic::kOperationStatus);
    return h.dr(1, 0);
  };
  at(max10_fpga::kStatusAddress, logic::kIscRead);
  EXPECT_EQ(h.dr(32, 0), max10_fpga::kDefaultStatus);
  // Programming over a previous design fails where a 0 would have to become a 1.
  at(0x40, logic::kProgramWord);
  h.dr(32, 0xFFFFFFFF);
  EXPECT_EQ(status_bit(), 0u);
  at(0, logic::kEraseConfiguration);
  h.idle(1);
  EXPECT_EQ(status_bit(), 1u);
  EXPECT_EQ(d.configuration_word(0), 0xFFFFFFFFu);
  struct program_case {
    const char* name;
    std::uint32_t address;
    std::uint32_t word;
    std::uint64_t status;
  } programs[] = {
      {"a page's first word", 0x40, 0x12345678, 1},
      {"the last page", 0x3F80, 0xCAFEF00D, 1},
      {"a configuration word", 0x680000, 0x6C48A50F, 1},
      {"no flash there", 0x400000, 0x00000000, 0},
      {"an address inside a page", 0x41, 0x00000000, 0},
  };
  for (const program_case& c : programs) {
    SCOPED_TRACE(c.name);
    at(c.address, logic::kIscProgram);
    h.dr(32, c.word);
    EXPECT_EQ(status_bit(), c.status);
  }
  EXPECT_EQ(d.page_at(0x40)[0], 0x12345678u);
  EXPECT_EQ(d.page_at(0x3F80)[0], 0xCAFEF00Du);
  EXPECT_EQ(d.configuration_word(1), 0x6C48A50Fu);
  // Words follow one another from the page's start.
  at(0x80, logic::kIscProgram);
  h.dr(32, 0x11111111);
  h.dr(32, 0x22222222);
  at(0x80, logic::kIscRead);
  EXPECT_EQ(h.dr(32, 0), 0x11111111u);
  EXPECT_EQ(h.dr(32, 0), 0x22222222u);
  EXPECT_EQ(h.dr(32, 0), 0xFFFFFFFFu);
}

}  // namespace
