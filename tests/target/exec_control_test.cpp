// Going, stepping and halting the simulated core through the pod.
#include <gtest/gtest.h>

#include <vector>

#include "core/status.h"
#include "target/chip_on_pod.h"
#include "target/exec_control.h"

namespace qdx::testing {
namespace {

using sim::core_reg;
using sim::mem_space;

constexpr std::uint32_t kCode = 0x8000;  // program RAM
constexpr std::uint16_t kNop = 0xE700;
constexpr std::uint16_t kDebugHalt = 0xE701;
constexpr std::uint16_t kMoveImmX0 = 0x8744;  // move.w #xxxx,X0: two words

class exec_control_test : public chip_on_pod {
 protected:
  void SetUp() override {
    chip_on_pod::SetUp();
    connect();
  }
  void load_program(std::vector<std::uint16_t> words) {
    chip.load(mem_space::program, kCode, words);
    ASSERT_TRUE(core_reg_set_cached(kRegPC, kCode));
    jtag_queue_flush();
  }
  // The status polls clock the running core; a bounded number of waits.
  bool wait_for_halt() {
    for (int i = 0; i < 100; ++i)
      if (core_wait_halt()) return true;
    return false;
  }
};

TEST_F(exec_control_test, a_step_moves_the_pc_by_one_instruction) {
  load_program({kNop, kMoveImmX0, 0x1234, kNop});
  std::uint32_t control = core_reg_read(kRegStepControl);
  ASSERT_TRUE(core_single_step());
  EXPECT_EQ(core_read_pc(), static_cast<std::int32_t>(kCode + 1));
  ASSERT_TRUE(core_single_step());
  EXPECT_EQ(core_read_pc(), static_cast<std::int32_t>(kCode + 3));
  std::uint32_t x0 = 0;
  ASSERT_TRUE(core_reg_get_cached(kRegX0, x0));
  EXPECT_EQ(x0, 0x1234u);
  EXPECT_EQ(core_reg_read(kRegStepControl), control);
  EXPECT_EQ(core_reg_read(kRegStepCounter), 0u);
}

TEST_F(exec_control_test, a_run_to_a_planted_debug_halt_stops_one_word_past_it) {
  std::vector<std::uint16_t> program(10, kNop);
  program.push_back(kDebugHalt);
  load_program(program);
  core_go();
  EXPECT_FALSE(context_saved());
  ASSERT_TRUE(wait_for_halt());
  EXPECT_EQ(core_state(), kCoreStateDebug);
  EXPECT_EQ(core_read_pc(), static_cast<std::int32_t>(kCode + 11));
}

TEST_F(exec_control_test, user_registers_go_back_before_the_core_runs) {
  load_program({kNop, kNop, kDebugHalt});
  ASSERT_TRUE(core_reg_set_cached(kRegR1, 0x000777));
  ASSERT_TRUE(core_reg_set_cached(kRegY0, 0x0999));
  core_go();
  ASSERT_TRUE(wait_for_halt());
  EXPECT_EQ(chip.reg(core_reg::r1), 0x000777u);
  EXPECT_EQ(chip.reg(core_reg::y0), 0x0999u);
  std::uint32_t v = 0;
  ASSERT_TRUE(core_reg_get_cached(kRegR1, v));
  EXPECT_EQ(v, 0x000777u);
  ASSERT_TRUE(core_reg_get_cached(kRegY0, v));
  EXPECT_EQ(v, 0x0999u);
}

TEST_F(exec_control_test, the_breakpoint_unit_stops_the_core_at_its_address) {
  load_program(std::vector<std::uint16_t>(32, kNop));
  hw_bp_set(kCode + 5, 1);
  jtag_queue_flush();
  EXPECT_EQ(chip.eonce_register(0x11), kBreakUnit1Armed);
  hw_bp_set(kCode + 6, 2);
  jtag_queue_flush();
  EXPECT_EQ(chip.eonce_register(0x11), kBreakUnit2Armed);  // the control register is shared
  hw_bp_clear(0);
  hw_bp_set(kCode + 9, 3);
  jtag_queue_flush();
  EXPECT_EQ(chip.eonce_register(0x11), kBreakUnit2Armed);
  core_go();
  ASSERT_TRUE(wait_for_halt());
  EXPECT_EQ(core_read_pc(), static_cast<std::int32_t>(kCode + 5));
  hw_bp_clear(1);
  jtag_queue_flush();
  EXPECT_EQ(chip.eonce_register(0x11), kBreakDisarmed);
}

TEST_F(exec_control_test, a_forced_halt_brings_a_running_core_back) {
  load_program({0xA9FF});  // bra *: spins
  core_go();
  EXPECT_FALSE(core_wait_halt());
  EXPECT_EQ(core_state(), kCoreStateRunning);
  ASSERT_TRUE(core_halt_resync());
  EXPECT_TRUE(context_saved());
  EXPECT_EQ(chip.state(), sim::run_state::debug);
}

// A failed read-back keeps the saved copies: the user's registers still come back at the go.
TEST_F(exec_control_test, a_failed_read_back_keeps_the_users_registers) {
  load_program({kNop, kDebugHalt});
  ASSERT_TRUE(core_reg_set_cached(kRegR1, 0x000321));
  chip.set_tdo_fault(sim::tdo_fault::stuck_low);
  EXPECT_FALSE(core_halt_resync());
  chip.set_tdo_fault(sim::tdo_fault::none);
  EXPECT_TRUE(context_saved());
  std::uint32_t v = 0;
  ASSERT_TRUE(core_reg_get_cached(kRegR1, v));
  EXPECT_EQ(v, 0x000321u);
  core_go();
  ASSERT_TRUE(wait_for_halt());
  EXPECT_EQ(chip.reg(core_reg::r1), 0x000321u);
}

// A key already pending is drained first, so the run is not ended at once by an old key.
TEST_F(exec_control_test, a_timed_run_drains_an_old_key_and_stops_at_the_halt) {
  std::vector<std::uint16_t> program(40, kNop);
  program.push_back(kDebugHalt);
  load_program(program);
  set_key_hit(true);
  core_go_timed();
  EXPECT_FALSE(key_hit());
  EXPECT_EQ(core_state(), kCoreStateDebug);
  EXPECT_EQ(core_read_pc(), static_cast<std::int32_t>(kCode + 41));
  EXPECT_GE(run_end_time() - run_start_time(), 0u);
}

// A key ends the wait; the abort form then forces the halt, the other leaves the core running.
TEST_F(exec_control_test, a_key_ends_the_waits) {
  load_program({0xA9FF});  // bra *: spins
  core_go();
  set_key_hit(true);
  set_stop_signal(1);
  core_wait_halt_or_key();
  EXPECT_EQ(stop_signal(), 0);
  EXPECT_EQ(chip.state(), sim::run_state::running);
  core_wait_halt_or_abort();
  EXPECT_EQ(chip.state(), sim::run_state::debug);
  EXPECT_TRUE(context_saved());
  set_key_hit(false);
}

TEST_F(exec_control_test, debug_mode_entry_gives_up_after_ten_captures) {
  chip.record().clear();
  chip.set_fault(sim::chip_fault::never_debug, true);
  core_go();
  EXPECT_FALSE(core_enter_debug_mode());
  jtag_queue_flush();  // the last shift's closing clocks
  int status_shifts = 0;
  for (const auto& s : chip.record().scans())
    if (s.kind == sim::scan_kind::ir && (s.tdi & 0xF) == kCoreStatus) ++status_shifts;
  EXPECT_EQ(status_shifts, 11);
}

}  // namespace
}  // namespace qdx::testing
