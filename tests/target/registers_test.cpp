// Registers 0-70 through the simulated pod on the simulated chip: each row's injected words as the
// register table gives them, and the chip's own state after every write.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/command_engine.h"
#include "qdxdsc/qdxdsc.h"
#include "target/chip_on_pod.h"
#include "target/exec_control.h"

namespace qdx::testing {
namespace {

using words = std::vector<std::vector<std::uint16_t>>;

// The R4 transfers some rows use before or after their own words.
const std::vector<std::uint16_t> kR4Write{0xFC3D};
const std::vector<std::uint16_t> kR4Read{0xE37F, 0xDC7D, 0xFFFF};

struct core_row {
  std::int32_t number;
  const char* name;  // the chip's name of the register
  std::uint32_t value;
  words read;
  words write;
};

std::vector<core_row> core_rows() {
  return {
      {0, "A2", 0x9, {{0xE77F, 0xD4FC, 0xFFFE}}, {kR4Write, {0x848C}}},
      {1, "B2", 0x6, {{0xE77F, 0xD5FC, 0xFFFE}}, {kR4Write, {0x858C}}},
      {2, "C2", 0xA, {{0x7C27}, {0xE02C}, kR4Read}, {{0x8650, 0xA}}},
      {3, "D2", 0x5, {{0x7C37}, {0xE02C}, kR4Read}, {{0x8651, 0x5}}},
      {4, "A0", 0x1234, {{0xE37F, 0xD07D, 0xFFFF}}, {{0xF696}}},
      {5, "A1", 0x5678, {{0xE37F, 0xD07D, 0xFFFF}}, {{0xF096}}},
      {6, "B0", 0x1357, {{0xE37F, 0xD17D, 0xFFFF}}, {{0xF796}}},
      {7, "B1", 0x2468, {{0xE37F, 0xD17D, 0xFFFF}}, {{0xF196}}},
      {8, "C0", 0x7531, {{0xE37F, 0xD27D, 0xFFFF}}, {{0x8652, 0x7531}}},
      {9, "C1", 0x0864, {{0xE37F, 0xD27D, 0xFFFF}}, {{0xF296}}},
      {10, "D0", 0x4321, {{0xE37F, 0xD37D, 0xFFFF}}, {{0x8653, 0x4321}}},
      {11, "D1", 0x1111, {{0xE37F, 0xD37D, 0xFFFF}}, {{0xF396}}},
      {12, "Y0", 0xCAFE, {{0xE77F, 0xD57C, 0xFFFF}}, {{0xF516}}},
      {13, "Y1", 0xBEEF, {{0xE77F, 0xD77C, 0xFFFF}}, {{0xF716}}},
      {14, "X0", 0x0F0F, {{0xE77F, 0xD47C, 0xFFFF}}, {{0xF416}}},
      {15, "N3", 0x0042, {{0xE77F, 0xD9FC, 0xFFFF}}, {{0xF996}}},
      {16, "M01", 0xFFFF, {{0xE77F, 0xDAFC, 0xFFFF}}, {{0xFA96}}},
      {17, "OMR", 0x0010, {{0xE77F, 0xDCFC, 0xFFFF}}, {{0xFC96}}},
      {18, "SR", 0x0300, {{0xE77F, 0xDDFC, 0xFFFF}}, {{0xFD96}}},
      {19, "LC", 0x0007, {{0xE77F, 0xDEFC, 0xFFFF}}, {{0xFE96}}},
      {21,
       "PC",
       0x1234,
       {{0xE716}, {0xE37F, 0xDC7D, 0xFFFF}},
       {{0xE4FF}, {0x8A84}, {0xE71E, 0x1234, 0x0000}}},
      {23, "R0", 0x123456, {{0xE37F, 0xD87D, 0xFFFF}}, {{0xF83D}}},
      {24, "R1", 0x234567, {{0xE37F, 0xD97D, 0xFFFF}}, {{0xF93D}}},
      {25, "R2", 0xFFFFFF, {{0xE37F, 0xDA7D, 0xFFFF}}, {{0xFA3D}}},
      {26, "R3", 0x456789, {{0xE37F, 0xDB7D, 0xFFFF}}, {{0xFB3D}}},
      {27, "R4", 0x56789A, {{0xE37F, 0xDC7D, 0xFFFF}}, {{0xFC3D}}},
      {28, "R5", 0xFFFFFE, {{0xE37F, 0xDD7D, 0xFFFF}}, {{0xE37F, 0xFD7D, 0xFFFF}}},
      {29, "N", 0x000123, {{0xE37F, 0xDE7D, 0xFFFF}}, {{0xFE3D}}},
      {30, "SP", 0x000800, {{0x81BC}, {0xE37F, 0xDC7D, 0xFFFF}}, {kR4Write, {0x81AB}}},
  };
}

words injected(sim::chip& chip) {
  words out;
  for (const auto& i : chip.record().instructions()) out.push_back(i.words);
  return out;
}

class registers_test : public chip_on_pod {};

TEST_F(registers_test, core_registers_round_trip_with_the_table_words) {
  connect();
  for (const core_row& r : core_rows()) {
    SCOPED_TRACE(r.name);
    auto reg = sim::core_reg_by_name(r.name);
    ASSERT_TRUE(reg.has_value());
    chip.record().clear();
    core_reg_write(r.number, r.value);
    jtag_queue_flush();
    EXPECT_TRUE(chip.record().errors().empty())
        << (chip.record().errors().empty() ? "" : chip.record().errors()[0].text);
    EXPECT_EQ(chip.reg(*reg), r.value);
    EXPECT_EQ(injected(chip), r.write);

    chip.record().clear();
    EXPECT_EQ(core_reg_read(r.number), r.value);
    EXPECT_EQ(injected(chip), r.read);
    EXPECT_EQ(static_cast<std::uint32_t>(core_result_value()), r.value);
  }
}

TEST_F(registers_test, registers_without_a_path_read_as_unreadable_and_write_nothing) {
  connect();
  for (std::int32_t n : {20, 22, 31, 32, 33, 34, 61, 62, 63, 64, 65, 66, 67, 68, 69}) {
    SCOPED_TRACE(n);
    chip.record().clear();
    EXPECT_EQ(core_reg_read(n), REG_UNREADABLE);
    EXPECT_TRUE(chip.record().scans().empty());
  }
  std::uint32_t v = 0;
  EXPECT_FALSE(core_reg_get_cached(71, v));
  EXPECT_EQ(v, REG_UNREADABLE);
  EXPECT_FALSE(core_reg_set_cached(71, 1));
  chip.record().clear();
  core_reg_write(20, 5);
  core_reg_write(22, 5);
  jtag_queue_flush();
  EXPECT_TRUE(chip.record().scans().empty());
}

// A host's view refresh reads every number: none of them may let the halted core run, nor
// send the chip a command it cannot decode.
TEST_F(registers_test, reading_every_register_leaves_the_core_halted) {
  connect();
  chip.record().clear();
  for (std::int32_t n = 0; n <= 70; ++n) {
    SCOPED_TRACE(n);
    std::uint32_t value = 0;
    core_reg_get_cached(n, value);
    core_reg_read(n);
    EXPECT_EQ(chip.state(), sim::run_state::debug);
  }
  for (const auto& e : chip.record().errors()) ADD_FAILURE() << e.text;
}

// OnCE registers by their select, checked against the chip's EOnCE.
TEST_F(registers_test, once_registers_round_trip_through_their_selects) {
  connect();
  struct row {
    std::int32_t number;
    std::uint8_t select;
    std::uint32_t value;
    std::uint32_t read_back;
  };
  const std::vector<row> table = {
      {41, 0x01, 0x25, 0x25},       {42, 0x02, 0x123456, 0x123456}, {46, 0x0F, 0x5, 0x5},
      {48, 0x11, 0xC00400, 0xC00400}, {49, 0x12, 0x00ABCD, 0x00ABCD}, {50, 0x13, 0x12345678, 0x12345678},
      {51, 0x14, 0xFFFF0000, 0xFFFF0000}, {52, 0x15, 0x4242, 0x4242},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.number);
    core_reg_write(r.number, r.value);
    jtag_queue_flush();
    EXPECT_EQ(chip.eonce_register(r.select), r.read_back);
    EXPECT_EQ(core_reg_read(r.number), r.read_back);
  }
  // The status register reads through its 0x7FFF mask; OTX comes from the core.
  EXPECT_EQ(core_reg_read(43) & ~0x7FFFu, 0u);
  core_reg_write(kRegR4, 0x00BEEF);
  once_exec3(0xE37F, 0xDC7D, 0xFFFF);
  EXPECT_EQ(core_reg_read(kRegOtx), 0x00BEEFu);
}

TEST_F(registers_test, the_pair_a1_a0_and_the_cached_view_of_saved_registers) {
  connect();
  core_reg_write(kRegA10, 0x89ABCDEF);
  jtag_queue_flush();
  EXPECT_EQ(chip.reg(sim::core_reg::a1), 0x89ABu);
  EXPECT_EQ(chip.reg(sim::core_reg::a0), 0xCDEFu);
  EXPECT_EQ(core_reg_read(kRegA10), 0x89ABCDEFu);

  // While the context is saved, R0 lives in its saved copy until the next go.
  ASSERT_TRUE(context_saved());
  std::uint32_t core_r0 = chip.reg(sim::core_reg::r0);
  ASSERT_TRUE(core_reg_set_cached(kRegR0, 0x00ABCD));
  jtag_queue_flush();
  EXPECT_EQ(chip.reg(sim::core_reg::r0), core_r0);
  std::uint32_t v = 0;
  ASSERT_TRUE(core_reg_get_cached(kRegR0, v));
  EXPECT_EQ(v, 0x00ABCDu);
  core_go();
  EXPECT_EQ(chip.reg(sim::core_reg::r0), 0x00ABCDu);
}

// What a host and the register words show of a written value is what the core holds once it
// runs: cut to the register's width, for the saved copies as for the registers the core keeps.
TEST_F(registers_test, a_written_register_shows_what_the_core_holds_after_a_run) {
  connect();
  struct row {
    const char* name;
    std::int32_t number;
  };
  // Every core register with a read and a write path but the PC, whose run would leave the loop.
  const row registers[] = {
      {"A2", 0},  {"B2", 1},  {"C2", 2},   {"D2", 3},   {"A0", 4},  {"A1", 5},  {"B0", 6},
      {"B1", 7},  {"C0", 8},  {"C1", 9},   {"D0", 10},  {"D1", 11}, {"Y0", 12}, {"Y1", 13},
      {"X0", 14}, {"N3", 15}, {"M01", 16}, {"SR", 18},  {"LC", 19}, {"R0", 23}, {"R1", 24},
      {"R2", 25}, {"R3", 26}, {"R4", 27},  {"R5", 28},  {"N", 29},  {"SP", 30},
  };
  // Wider than any register, negative, all ones of a word, one above a word.
  const std::uint32_t values[] = {0x12345678, 0xFFFFFFFE, 0xFFFF, 0x1FFFF, 0x0};
  enum class through { export_call, command_word };
  for (through how : {through::export_call, through::command_word}) {
    for (const row& r : registers) {
      for (std::uint32_t value : values) {
        SCOPED_TRACE(std::string(r.name) + " := " + std::to_string(value) +
                     (how == through::export_call ? " by set_register" : " by its word"));
        auto reg = sim::core_reg_by_name(r.name);
        ASSERT_TRUE(reg.has_value());
        if (how == through::export_call) {
          ASSERT_TRUE(set_register(r.number, static_cast<std::int32_t>(value)));
        } else {
          char line[32];
          std::snprintf(line, sizeof line, "%s %X", r.name, value);
          execute_command_line(line);
        }
        std::int32_t shown = 0;
        ASSERT_TRUE(get_register(r.number, &shown));
        core_go();
        std::uint32_t held = chip.reg(*reg);
        ASSERT_TRUE(core_halt_resync());
        EXPECT_EQ(static_cast<std::uint32_t>(shown), held);
        std::int32_t after = 0;
        ASSERT_TRUE(get_register(r.number, &after));
        EXPECT_EQ(static_cast<std::uint32_t>(after), held) << "after the run";
        // The next row starts from a plain status register and linear addressing.
        ASSERT_TRUE(set_register(18, 0x0300));
        ASSERT_TRUE(set_register(16, 0xFFFF));
      }
    }
  }
  // The pair A1:A0 lives in the saved copies of its halves, the extension taking the sign.
  ASSERT_TRUE(set_register(kRegA10, static_cast<std::int32_t>(0x89ABCDEF)));
  std::int32_t pair = 0, a2 = 0;
  ASSERT_TRUE(get_register(kRegA10, &pair));
  ASSERT_TRUE(get_register(kRegA2, &a2));
  core_go();
  EXPECT_EQ(static_cast<std::uint32_t>(pair),
            chip.reg(sim::core_reg::a1) << 16 | chip.reg(sim::core_reg::a0));
  EXPECT_EQ(static_cast<std::uint32_t>(a2), chip.reg(sim::core_reg::a2));
  for (const auto& e : chip.record().errors()) ADD_FAILURE() << e.text;
}

TEST_F(registers_test, the_pc_read_sets_the_mirror) {
  connect();
  chip.set_reg(sim::core_reg::pc, 0x0123);
  std::uint32_t v = 0;
  ASSERT_TRUE(core_reg_get_cached(kRegPC, v));
  EXPECT_EQ(v, 0x0123u);
  EXPECT_EQ(pc_mirror(), 0x0123);
  set_pc_mirror(0x0456);
  core_write_pc();
  jtag_queue_flush();
  EXPECT_EQ(chip.reg(sim::core_reg::pc), 0x0456u);
}

}  // namespace
}  // namespace qdx::testing
