#include "commands/run_control.h"

#include <array>
#include <vector>

#include "commands/breakpoints.h"
#include "commands/command_engine.h"
#include "commands/command_params.h"
#include "commands/hit_counters.h"
#include "commands/memory_cache.h"
#include "commands/target_commands.h"
#include "commands/trace_buffer.h"
#include "core/host_record.h"
#include "core/messages.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/timer.h"
#include "core/unit_state.h"
#include "core/vlm_decl.h"
#include "debugdb/debug_context.h"
#include "debugdb/symbol_services.h"
#include "target/core_access.h"
#include "target/exec_control.h"
#include "target/jtag_queue.h"
#include "target/once.h"

namespace qdx {

namespace {

constexpr std::uint16_t kBadParameter = 1;
constexpr std::uint16_t kNoBackgroundMode = 2;
constexpr std::uint16_t kCouldNotWriteBreakpoint = 11;
constexpr std::uint16_t kAbortedByUser = 12;
constexpr std::uint16_t kBreakpointOnCounter = 35;
constexpr std::uint16_t kNoTraceMemory = 19;
constexpr std::int32_t kStartParameter = 2;
constexpr std::int32_t kStopParameter = 3;
constexpr std::uint32_t kTraceDefaultStop = 1;
constexpr std::int32_t kMaxTimedRuns = 500;
constexpr std::uint32_t kRunCountMask = 0xFFFF;
constexpr std::int32_t kFirstCore = 1;

constexpr std::string_view kWaitingForBreakpoint = "Waiting for keystroke or breakpoint ...";
constexpr std::string_view kWaitingForGotil = "Waiting for keystroke or gotil location reached ...";
constexpr std::string_view kWaitingForGotilrom = "Waiting for keystroke or gotilrom value ... ";
constexpr std::string_view kGotilromAborted = "GOTILROM command aborted by user.";
constexpr std::string_view kStepsExecuted = " steps were executed.";
constexpr std::string_view kTracing = "Tracing until keystroke or breakpoint ... ";
constexpr std::string_view kViewTrace = "Press F7 to view trace buffer.";
constexpr std::string_view kNoCounters = "No counters exist.";
constexpr std::string_view kTotalTime = "Total time > ";
constexpr std::string_view kMilliseconds = " mSec.";
constexpr std::string_view kRecordingTimes =
    "Recording time between BGND instructions, Press any key to stop.";
constexpr std::string_view kTimesMayBeInaccurate = "First and last times may not be accurate!";
constexpr std::string_view kBreakpointEncountered = "Breakpoint Encountered.";

struct timed_run {
  std::uint32_t pc = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

struct run_control_state {
  bool step_off_before_run = true;
  std::array<bool, kBreakpointCores> stepped_onto_breakpoint{};
  std::uint32_t gotil_address = 0;
};

constinit unit_state<run_control_state> state;

bool& stepped_onto() {
  std::int32_t core = selected_core();
  std::size_t i = core >= 1 && core <= kBreakpointCores ? static_cast<std::size_t>(core - 1) : 0;
  return state->stepped_onto_breakpoint[i];
}

std::uint32_t behind(std::uint32_t pc) {
  return (pc - 1) & address_mask;
}

void move_pc_to(std::uint32_t address) {
  set_pc_mirror(static_cast<std::int32_t>(address));
  core_write_pc();
}

// The PC after a stop at a software breakpoint shows the breakpoint, not the word behind it.
bool move_pc_back_onto_breakpoint() {
  std::uint32_t at = behind(read_pc());
  if (!sw_bp_at(at)) return false;
  move_pc_to(at);
  return true;
}

// The key that ended a run: reported, and the core forced into debug mode.
void abort_by_key() {
  consume_key();
  show_message_by_code(kAbortedByUser);
  if (!core_halt_resync()) show_message_by_code(kNoBackgroundMode);
}

bool parameter(std::int32_t n, std::uint32_t& value) {
  convert_parameter_value(n);
  if (command_param_error()) return false;
  value = static_cast<std::uint32_t>(command_param_value());
  return true;
}

// The run frame's start: the stop address as a temporary breakpoint, the start address into the
// PC, the running flag, and the step off a breakpoint at the PC.
enum class frame_start { run, landed_on_breakpoint, step_failed, refused };

struct run_frame {
  bool temporary_added = false;
  std::uint32_t temporary_address = 0;

  frame_start begin() {
    std::uint32_t stop = 0;
    if (parameter(kStopParameter, stop)) {
      stop &= address_mask;
      if (!bp_find(stop)) {
        if (counter_find(stop)) {
          show_message_by_code(kBreakpointOnCounter);
          return frame_start::refused;
        }
        if (bp_add(stop, 1)) {
          temporary_added = true;
          temporary_address = stop;
        }
      }
    }
    std::uint32_t start = 0;
    if (parameter(kStartParameter, start)) move_pc_to(start & address_mask);
    set_target_running_flag(true);
    request_view_refresh();
    if (bp_find(read_pc()) && step_off()) {
      if (!core_wait_halt()) {
        set_target_running_flag(false);
        show_message_by_code(kNoBackgroundMode);
        return frame_start::step_failed;
      }
      if (bp_find(read_pc())) return frame_start::landed_on_breakpoint;
    }
    return frame_start::run;
  }

  // After the run: breakpoints lifted and the PC moved back onto one the core stopped at.
  static void after_run() {
    set_target_running_flag(false);
    bp_remove_all();
    move_pc_back_onto_breakpoint();
  }

  void finish(frame_start how) const {
    if (how != frame_start::step_failed) {
      set_target_running_flag(false);
      read_pc();
    }
    if (temporary_added) bp_delete(temporary_address);
  }
};

// A wait that ended without a halt or a key: the core gave no answer or the link failed.
bool core_lost() {
  if (!core_unreachable()) return false;
  show_message_by_code(kNoBackgroundMode);
  return true;
}

// One instruction by the step control; false (message 2) when the core does not come back.
bool step_and_wait() {
  return core_single_step();
}

}  // namespace

bool step_off_before_run() {
  return state->step_off_before_run;
}

void set_step_off_before_run(bool value) {
  state->step_off_before_run = value;
}

bool stepped_onto_breakpoint() {
  return stepped_onto();
}

std::uint32_t read_pc() {
  jtag_queue_flush();
  return static_cast<std::uint32_t>(core_read_pc());
}

void consume_key() {
  if (read_key() == '\0') read_key();
}

bool step_off() {
  if (!state->step_off_before_run) return false;
  core_single_step();
  return true;
}

bool pass_count_check() {
  std::uint32_t at = behind(read_pc());
  if (pass_count_hit(at)) return true;
  if (sw_bp_at(at)) move_pc_to(at);
  auto pc = static_cast<std::uint32_t>(pc_mirror());
  if (!bp_find(pc)) return true;
  const breakpoint_record* bp = breakpoint_entry(bp_current_index());
  std::uint32_t address = bp->address;
  core_write_prog_word(address, bp->saved_word);
  if (!step_and_wait()) {
    show_message_by_code(kNoBackgroundMode);
    return false;
  }
  read_pc();
  core_write_prog_word(address, breakpoint_opcode);
  return false;
}

void run_go() {
  run_frame frame;
  frame_start how = frame.begin();
  if (how == frame_start::refused) return;
  if (how == frame_start::run) {
    WRITE_TO_DEBUG(kWaitingForBreakpoint);
    status_line("");
    bp_insert_all();
    for (;;) {
      core_go();
      core_wait_halt_or_key();
      if (key_pressed()) {
        abort_by_key();
        break;
      }
      if (core_lost()) break;
      if (pass_count_check()) break;
    }
    run_frame::after_run();
  }
  frame.finish(how);
}

void run_time() {
  run_frame frame;
  frame_start how = frame.begin();
  if (how == frame_start::refused) return;
  if (how == frame_start::run) {
    bp_insert_all();
    WRITE_TO_DEBUG(kWaitingForBreakpoint);
    core_go_timed();
    set_target_running_flag(false);
    status_line("");
    if (key_pressed())
      abort_by_key();
    else
      core_lost();
    run_frame::after_run();
  }
  frame.finish(how);
  if (how == frame_start::step_failed) return;
  status_line(std::string(kTotalTime) + elapsed_ms_text(run_start_time(), run_end_time()) +
              std::string(kMilliseconds));
}

void run_bgnd_time() {
  status_line(kRecordingTimes);
  set_target_running_flag(true);
  request_view_refresh();
  std::uint32_t n = kMaxTimedRuns;
  if (parameter(kStartParameter, n)) n &= kRunCountMask;
  if (n > static_cast<std::uint32_t>(kMaxTimedRuns)) n = kMaxTimedRuns;
  std::vector<timed_run> runs;
  runs.reserve(n);
  while (runs.size() < n && !key_pressed()) {
    core_go_timed();
    if (!key_pressed() && core_lost()) break;
    std::uint32_t pc = read_pc();
    runs.push_back({pc, run_start_time(), run_end_time()});
  }
  set_target_running_flag(false);
  if (key_pressed()) abort_by_key();
  status_line(kTimesMayBeInaccurate);
  for (const timed_run& r : runs) {
    status_line("PC=" + std::string(hex_long(r.pc).view()) +
                " DELTA_TIME=" + elapsed_ms_text(r.start, r.end) + std::string(kMilliseconds));
  }
  read_pc();
  request_view_refresh_unless_quiet();
}

void run_gotil() {
  std::uint32_t target = 0;
  if (!parameter(kStartParameter, target)) {
    show_message_by_code(kBadParameter);
    return;
  }
  std::uint32_t& gotil = state->gotil_address;
  gotil = target & address_mask;
  set_target_running_flag(true);
  request_view_refresh();
  if (read_pc() == gotil && step_off()) {
    if (!core_wait_halt()) {
      show_message_by_code(kNoBackgroundMode);
      set_target_running_flag(false);
      return;
    }
    read_pc();
  }
  std::uint16_t saved = 0;
  if (!plant_opcode(gotil, saved)) {
    show_message_by_code(kCouldNotWriteBreakpoint);
    set_target_running_flag(false);
    return;
  }
  core_go();
  WRITE_TO_DEBUG(kWaitingForGotil);
  core_wait_halt_or_abort();
  status_line("");
  set_target_running_flag(false);
  if (key_pressed()) {
    abort_by_key();
  } else if (!core_lost() && behind(read_pc()) == gotil) {
    move_pc_to(gotil);
  }
  core_write_prog_word(gotil, saved);
}

void run_gotilrom() {
  std::int32_t steps = 0;
  convert_parameter_value(kStartParameter);
  if (!command_param_error()) {
    set_target_running_flag(true);
    request_view_refresh();
    WRITE_TO_DEBUG(kWaitingForGotilrom);
    auto stop = static_cast<std::uint32_t>(command_param_value()) & address_mask;
    std::uint32_t pc = read_pc();
    if (pc == stop && step_off()) {
      if (!core_wait_halt()) {
        show_message_by_code(kNoBackgroundMode);
        set_target_running_flag(false);
        return;
      }
      ++steps;
      pc = read_pc();
    }
    while (pc != stop && !bp_find(pc)) {
      if (!step_and_wait()) {
        set_target_running_flag(false);
        show_message_by_code(kNoBackgroundMode);
        return;
      }
      ++steps;
      pc = read_pc();
      if (key_pressed()) {
        consume_key();
        status_line(kGotilromAborted);
        break;
      }
    }
    set_target_running_flag(false);
  }
  status_line(std::string(long_to_str(steps).view()) + std::string(kStepsExecuted));
}

void run_goexit() {
  std::uint32_t start = 0;
  if (parameter(kStartParameter, start)) move_pc_to(start & address_mask);
  core_go();
  // A start lost with the link left nothing running: the line fails and the program goes on.
  if (core_lost()) return;
  terminate_program();
}

void step_to_source(std::int32_t max_steps, bool display) {
  std::uint32_t pc = read_pc();
  if (bp_find(pc) || find_source_position(pc)) return;
  set_key_hit(false);
  for (std::int32_t made = 1;; ++made) {
    if (!step_and_wait()) {
      show_message_by_code(kNoBackgroundMode);
      return;
    }
    pc = read_pc();
    bool at_breakpoint = bp_find(pc);
    if (at_breakpoint) show_message_by_code(kNoBackgroundMode);
    bool at_source = find_source_position(pc);
    if (display) {
      read_pc();
      request_view_refresh();
    }
    if (at_breakpoint || at_source || made >= max_steps) return;
    if (key_pressed()) {
      consume_key();
      return;
    }
  }
}

void run_trace() {
  std::uint32_t stop = kTraceDefaultStop;
  if (parameter(kStopParameter, stop))
    stop &= address_mask;
  else
    stop = kTraceDefaultStop;
  std::uint32_t start = 0;
  if (parameter(kStartParameter, start)) move_pc_to(start & address_mask);
  set_target_running_flag(true);
  request_view_refresh();
  WRITE_TO_DEBUG(kTracing);
  std::uint32_t pc = read_pc();
  if (pc == stop || bp_find(pc)) {
    trace_buffer_add(pc);
    if (bp_find(pc) && step_off()) {
      if (!core_wait_halt()) {
        show_message_by_code(kNoBackgroundMode);
        set_target_running_flag(false);
        status_line(kViewTrace);
        return;
      }
      pc = read_pc();
    }
  }
  for (;;) {
    bool key = key_pressed();
    if (pc == stop || bp_find(pc) || key) {
      trace_buffer_add(pc);
      status_line("");
      if (key) {
        consume_key();
        show_message_by_code(kAbortedByUser);
      }
      break;
    }
    trace_buffer_add(pc);
    if (!step_and_wait()) {
      show_message_by_code(kNoBackgroundMode);
      break;
    }
    pc = read_pc();
  }
  set_target_running_flag(false);
  status_line(kViewTrace);
}

void run_count() {
  if (counter_count() == 0) {
    status_line(kNoCounters);
    return;
  }
  run_frame frame;
  frame_start how = frame.begin();
  if (how == frame_start::refused) return;
  if (how == frame_start::step_failed) {
    frame.finish(how);
    return;
  }
  counters_clear_hits();
  if (how == frame_start::run) {
    bp_insert_all();
    counters_insert();
    WRITE_TO_DEBUG(kWaitingForBreakpoint);
    for (;;) {
      core_go();
      core_wait_halt_or_abort();
      if (key_pressed()) {
        abort_by_key();
        break;
      }
      if (core_lost()) break;
      std::uint32_t at = behind(read_pc());
      if (!counter_find(at)) {
        if (pass_count_check()) break;
        continue;
      }
      counter_record* c = counter_entry(counter_current_index());
      ++c->hit_count;
      move_pc_to(at);
      core_write_prog_word(at, c->saved_word);
      if (!step_and_wait()) {
        // Nothing stays planted in program memory when the command ends here.
        c->planted = false;
        set_target_running_flag(false);
        show_message_by_code(kNoBackgroundMode);
        bp_remove_all();
        counters_remove();
        frame.finish(frame_start::step_failed);
        return;
      }
      read_pc();
      core_write_prog_word(at, breakpoint_opcode);
    }
    set_target_running_flag(false);
    status_line("");
    bp_remove_all();
    counters_remove();
    move_pc_back_onto_breakpoint();
    // Counts of a run whose core was lost end in the failure's own line.
    if (!core_unreachable()) counters_report_hits();
  }
  frame.finish(how);
  request_view_refresh_unless_quiet();
}

void target_resume_run() {
  stepped_onto() = false;
  set_cache_valid(false);
  bool stepped = bp_find(read_pc()) && step_off();
  if (stepped) {
    if (!core_wait_halt()) {
      set_target_running_flag(false);
      show_message_by_code(kNoBackgroundMode);
      return;
    }
    if (bp_find(read_pc()))
      stepped_onto() = true;
    else
      bp_insert_all();
  } else {
    bp_insert_all();
  }
  if (stepped_onto()) return;
  core_go();
  set_target_running_flag(true);
}

void target_stop_handling() {
  set_target_running_flag(false);
  set_cache_valid(false);
  bp_remove_all();
  read_pc();
  if (stepped_onto()) {
    state_queue_push(tgt_Breakpoint, kBreakpointEncountered);
  } else if (sw_bp_at(behind(static_cast<std::uint32_t>(pc_mirror())))) {
    state_queue_push(tgt_Breakpoint, kBreakpointEncountered);
    move_pc_to(behind(static_cast<std::uint32_t>(pc_mirror())));
  }
  stepped_onto() = false;
}

void run_state_reset_run_control() {
  bp_clear_core(kFirstCore);
  state->stepped_onto_breakpoint.fill(false);
  if (!trace_buffer_allocate()) show_message_by_code(kNoTraceMemory);
}

void run_control_init() {
  state.create();
}

void run_control_fini() {
  state.release();
}

}  // namespace qdx
