#include "target/exec_control.h"

#include "core/host_record.h"
#include "core/timer.h"
#include "core/trace.h"
#include "core/unit_state.h"
#include "link/connection_settings.h"
#include "link/link_packet.h"
#include "link/port_driver.h"
#include "platform/process.h"
#include "target/core_access.h"
#include "target/jtag_queue.h"
#include "target/once.h"

namespace qdx {

namespace {

constexpr int kHaltPolls = 10;
constexpr std::uint32_t kMissPauseMs = 1;
constexpr std::uint32_t kResyncPattern1 = 0x123455;
constexpr std::uint32_t kResyncPattern2 = 0x454321;
constexpr std::uint32_t kBreakAddressMask = 0xFFFFFF;
constexpr std::uint32_t kBreakMaskAll = 0xFFFFFFFF;

struct exec_state {
  std::uint8_t stop_signal = 0;
  std::uint32_t run_start_time = 0;
  std::uint32_t run_end_time = 0;
  power_down_step power_down = nullptr;
  std::uint32_t steps_completed = 0;
};

constinit unit_state<exec_state> state;

exec_state& st() {
  return state.get();
}

bool r0_reads_back(std::uint32_t pattern) {
  core_reg_write(kRegR0, pattern);
  return core_reg_read(kRegR0) == pattern;
}

}  // namespace

void core_go() {
  bool had_context = context_saved();
  core_context_restore();
  once_command_flush(kOnceGo);
  if (!link_failed_now()) forget_unknown_registers();
  // A restore lost with the link may not have reached the core, which may still hold the access
  // layer's working values: the saved copies stay the user's until a restore gets through.
  if (had_context && link_failed_now()) keep_context_after_lost_go();
}

bool core_single_step() {
  std::uint32_t control = core_reg_read(kRegStepControl);
  core_reg_write(kRegStepControl, kStepModeValue);
  core_reg_write(kRegStepCounter, 0);
  core_go();
  bool halted = core_wait_halt();
  core_reg_write(kRegStepControl, control);
  // Back only once the control is restored over a link that held and the core is found in
  // debug mode again: a halt seen before a link lost leaves its state unknown.
  halted = halted && core_status();
  if (halted) ++st().steps_completed;
  return halted;
}

bool core_wait_halt() {
  for (int i = 0; i < kHaltPolls; ++i)
    if (core_status()) return true;
  platform::sleep_ms(kMissPauseMs);
  return false;
}

void core_wait_halt_or_abort() {
  for (;;) {
    if (core_status() || core_unreachable()) return;
    if (key_pressed()) {
      core_halt_resync();
      return;
    }
  }
}

void core_wait_halt_or_key() {
  while (!key_pressed() && !core_status() && !core_unreachable()) {
  }
  clear_stop_signal();
}

void core_go_timed() {
  exec_state& s = st();
  while (key_pressed()) read_key();
  core_go();
  s.run_start_time = timer_microseconds32();
  while (!key_pressed() && !core_status() && !core_unreachable()) {
  }
  s.run_end_time = timer_microseconds32();
}

// A failed pattern leaves the saved copies alone: they still hold the user's registers.
bool core_halt_resync() {
  if (!core_enter_debug_mode()) return false;
  core_wait_halt();
  if (!r0_reads_back(kResyncPattern1)) return false;
  if (!r0_reads_back(kResyncPattern2)) return false;
  return true;
}

bool core_unreachable() {
  return HS_ERROR() == kLinkFailed || core_state() == kCoreStateNoAnswer;
}

void power_off_on_close() {
  power_settings p = connection_power_settings();
  if (!p.use_relays || !p.power_off_on_exit) return;
  if (HS_ERROR() == kLinkFailed || !port_open()) return;
  bool can_switch = interface_type() == kInterfaceHbx ||
                    (interface_type() == kInterfaceUsbPod && usb_pod_driver() == kPodWinDriver &&
                     (pod_is_mini() || pod_model() == kPodModelFx));
  if (can_switch && st().power_down) st().power_down();
}

void hw_bp_set(std::uint32_t address, std::int32_t unit) {
  if (unit == 1) {
    core_reg_write(kRegBreakCounter, 0);
    core_reg_write(kRegBreakAddress1, address & kBreakAddressMask);
    core_reg_write(kRegBreakControl, kBreakUnit1Armed);
  } else if (unit == 2) {
    core_reg_write(kRegBreakMask2, kBreakMaskAll);
    core_reg_write(kRegBreakAddress2, address);
    core_reg_write(kRegBreakControl, kBreakUnit2Armed);
  }
}

void hw_bp_clear(std::int32_t unit) {
  if (unit == 1 || unit == 2) core_reg_write(kRegBreakControl, kBreakDisarmed);
}

std::uint8_t stop_signal() {
  return st().stop_signal;
}

void set_stop_signal(std::uint8_t value) {
  st().stop_signal = value;
}

void clear_stop_signal() {
  st().stop_signal = 0;
}

std::uint32_t core_steps_completed() {
  return st().steps_completed;
}

std::uint32_t run_start_time() {
  return st().run_start_time;
}

std::uint32_t run_end_time() {
  return st().run_end_time;
}

void set_power_down_step(power_down_step step) {
  st().power_down = step;
}

void exec_control_init() {
  state.create();
}

void exec_control_fini() {
  trace_line("exec_control finalized");
  state.release();
}

}  // namespace qdx
