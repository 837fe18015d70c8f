#include "commands/run_commands.h"

#include <string>

#include "commands/breakpoints.h"
#include "commands/command_engine.h"
#include "commands/command_params.h"
#include "commands/hit_counters.h"
#include "commands/memory_cache.h"
#include "commands/run_control.h"
#include "commands/target_commands.h"
#include "commands/tokenizer.h"
#include "commands/trace_buffer.h"
#include "core/host_record.h"
#include "core/messages.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/vlm_decl.h"
#include "debugdb/debug_context.h"
#include "debugdb/symbol_services.h"
#include "link/connection_settings.h"
#include "target/core_access.h"
#include "target/exec_control.h"

namespace qdx {

namespace {

enum run_code : std::int32_t {
  code_go = 0,
  code_hgo = 1,
  code_br = 2,
  code_gotil = 9,
  code_step = 10,
  code_trace = 12,
  code_steptil = 13,
  code_hstep = 17,
  code_gotilrom = 24,
  code_stepfor = 34,
  code_hstepfor = 35,
  code_nobr = 40,
  code_time = 41,
  code_count = 110,
  code_counter = 111,
  code_goexit = 193,
  code_bgnd_time = 201,
  code_dump_trace = 211,
  code_ss = 214,
  code_showtrace = 410,
};

constexpr std::uint16_t kBadParameter = 1;
constexpr std::uint16_t kNoBackgroundMode = 2;
constexpr std::int32_t kErrorCommandWhileRunning = 35;
constexpr std::uint16_t kSourceNotShowing = 61;
constexpr std::int32_t kSourceSteps = 750;
constexpr std::string_view kNoDebugInformation =
    "Error: No debug information loaded. Use the HLOAD or LOAD command.";
constexpr std::string_view kStepAborted = "Step command aborted by user.";
constexpr std::string_view kStepforAborted = "Stepfor command aborted by user.";
constexpr std::string_view kSourceStepAborted = "Source Step command aborted by user.";
constexpr std::string_view kPresetBreakpointReached = "Preset breakpoint reached.";
constexpr std::string_view kNoSuchBreakpoint = "No such breakpoint at location \"";

// One instruction; false (message 2) when the core does not come back. The command ends there:
// a core out of debug mode takes no further step, and the commands after it say where it is.
bool single_step() {
  bool back = core_single_step();
  set_cache_valid(false);
  if (back) return true;
  show_message_by_code(kNoBackgroundMode);
  return false;
}

void reread_pc() {
  read_pc();
}

void reread_pc_and_refresh() {
  read_pc();
  request_view_refresh_unless_quiet();
}

// A pending key (a line sent while the command steps) ends the loop; the key is consumed.
bool key_ends_loop() {
  if (!key_pressed()) return false;
  consume_key();
  return true;
}

bool debug_information_loaded() {
  if (get_debug_info_loaded() != 0) return true;
  status_line(kNoDebugInformation);
  return false;
}

bool at_source_line(std::uint32_t pc) {
  return find_source_position(pc);
}

std::int32_t step_count_parameter() {
  convert_parameter_value(2);
  return command_param_error() ? 1 : command_param_value();
}

// Every loop here polls the key, STEP too: a count of millions must still be endable.
void step_command() {
  for (std::int32_t n = step_count_parameter(); n > 0; --n) {
    if (!single_step()) break;
    reread_pc_and_refresh();
    if (n > 1 && key_ends_loop()) {
      status_line(kStepAborted);
      break;
    }
  }
}

void steptil_command() {
  convert_parameter_value(2);
  if (command_param_error()) {
    show_message_by_code(kBadParameter);
    return;
  }
  auto target = static_cast<std::uint32_t>(command_param_value()) & address_mask;
  while (static_cast<std::uint32_t>(pc_mirror()) != target) {
    if (!single_step()) break;
    reread_pc_and_refresh();
    if (key_ends_loop()) {
      status_line(kStepAborted);
      break;
    }
  }
  request_view_refresh();
}

void after_source_steps() {
  step_to_source(kSourceSteps, show_hstep_assembly_details());
  reread_pc();
  set_cache_valid(false);
  request_view_refresh_unless_quiet();
}

void hstep_command() {
  if (!debug_information_loaded()) return;
  for (std::int32_t n = step_count_parameter(); n > 0; --n) {
    if (!single_step()) return;
    read_pc();
    if (key_ends_loop()) {
      status_line(kStepAborted);
      n = 0;
    }
    if (show_hstep_assembly_details()) {
      reread_pc();
      request_view_refresh();
    }
  }
  after_source_steps();
}

void stepfor_command() {
  for (;;) {
    if (!single_step()) return;
    reread_pc_and_refresh();
    if (bp_find(static_cast<std::uint32_t>(pc_mirror()))) {
      status_line(kPresetBreakpointReached);
      return;
    }
    if (key_ends_loop()) {
      status_line(kStepforAborted);
      return;
    }
  }
}

void hstepfor_command() {
  if (!debug_information_loaded()) return;
  for (;;) {
    if (!single_step()) return;
    std::uint32_t pc = read_pc();
    if (show_hstep_assembly_details()) {
      reread_pc();
      request_view_refresh();
    }
    if (bp_find(pc)) {
      status_line(kPresetBreakpointReached);
      break;
    }
    if (at_source_line(pc)) {
      set_cache_valid(false);
      reread_pc_and_refresh();
    }
    if (key_ends_loop()) {
      status_line(kStepforAborted);
      break;
    }
  }
  after_source_steps();
}

void source_step_command() {
  if (get_debug_info_loaded() == 0) {
    show_message_by_code(kSourceNotShowing);
    return;
  }
  std::int32_t n = step_count_parameter();
  while (n != 0) {
    if (!single_step()) break;
    if (at_source_line(read_pc())) {
      --n;
      reread_pc_and_refresh();
    }
    if (key_ends_loop()) {
      status_line(kSourceStepAborted);
      n = 0;
    }
  }
  reread_pc_and_refresh();
}

void nobr_command() {
  if (command_word_count() <= 1) {
    bp_clear_all();
    request_view_refresh();
    bp_list();
    return;
  }
  convert_parameter_value(2);
  if (command_param_not_available()) return;
  if (!command_param_error() &&
      bp_find(static_cast<std::uint32_t>(command_param_value()) & address_mask)) {
    bp_toggle();
    return;
  }
  status_line(std::string(kNoSuchBreakpoint) +
              std::string(trim_both(command_words(2).view()).view()) + "\".");
}

void hgo_command() {
  if (!debug_information_loaded()) return;
  run_go();
  step_to_source(kSourceSteps, false);
  set_cache_valid(false);
  reread_pc_and_refresh();
}

// The words that run or step the core; the others (breakpoints, counters, the trace buffer)
// only keep the library's tables.
bool runs_the_core(std::int32_t code) {
  switch (code) {
    case code_go:
    case code_hgo:
    case code_gotil:
    case code_step:
    case code_trace:
    case code_steptil:
    case code_hstep:
    case code_gotilrom:
    case code_stepfor:
    case code_hstepfor:
    case code_time:
    case code_count:
    case code_goexit:
    case code_bgnd_time:
    case code_ss:
      return true;
    default:
      return false;
  }
}

// A word that runs or steps the core leaves the run gate clear however it ends: a lost link or
// the session's end throws out of its wait, and no one then follows the run it started.
class run_gate_closed_after {
 public:
  explicit run_gate_closed_after(bool runs) : runs_(runs) {}
  ~run_gate_closed_after() {
    if (runs_) set_target_running_flag(false);
  }
  run_gate_closed_after(const run_gate_closed_after&) = delete;
  run_gate_closed_after& operator=(const run_gate_closed_after&) = delete;

 private:
  bool runs_;
};

// How many of the words after a run word are its addresses or its count (GOTIL and STEPTIL
// refuse a bad one themselves; GOTILROM would only count 0 steps).
std::int32_t run_parameter_count(std::int32_t code) {
  switch (code) {
    case code_go:
    case code_hgo:
    case code_time:
    case code_trace:
    case code_count:
      return 2;
    case code_step:
    case code_hstep:
    case code_ss:
    case code_goexit:
    case code_bgnd_time:
    case code_gotilrom:
      return 1;
    default:
      return 0;
  }
}

// A word given that is no number, or names a symbol that is not available, refuses the run:
// the core must not start from, or stop at, a place the user did not type.
bool run_parameters_usable(std::int32_t code) {
  std::int32_t last = 1 + run_parameter_count(code);
  for (std::int32_t n = 2; n <= last && n <= command_word_count(); ++n) {
    if (trim_both(command_words(n).view()).empty()) continue;
    convert_parameter_value(n);
    if (!command_param_error()) continue;
    if (!command_param_not_available()) show_message_by_code(kBadParameter);
    return false;
  }
  return true;
}

}  // namespace

bool dispatch_run_command(std::int32_t code) {
  if (runs_the_core(code) && !core_halted_for_command(kErrorCommandWhileRunning)) return true;
  if (!run_parameters_usable(code)) return true;
  run_gate_closed_after gate(runs_the_core(code));
  switch (code) {
    case code_go:
      run_go();
      reread_pc_and_refresh();
      return true;
    case code_hgo:
      hgo_command();
      return true;
    case code_br:
      bp_toggle();
      return true;
    case code_gotil:
      run_gotil();
      reread_pc_and_refresh();
      return true;
    case code_step:
      step_command();
      return true;
    case code_trace:
      run_trace();
      reread_pc_and_refresh();
      return true;
    case code_steptil:
      steptil_command();
      return true;
    case code_hstep:
      hstep_command();
      return true;
    case code_gotilrom:
      run_gotilrom();
      reread_pc_and_refresh();
      return true;
    case code_stepfor:
      stepfor_command();
      return true;
    case code_hstepfor:
      hstepfor_command();
      return true;
    case code_nobr:
      nobr_command();
      return true;
    case code_time:
      run_time();
      reread_pc_and_refresh();
      return true;
    case code_count:
      run_count();
      reread_pc_and_refresh();
      return true;
    case code_counter:
      counter_command();
      return true;
    case code_goexit:
      run_goexit();
      return true;
    case code_bgnd_time:
      run_bgnd_time();
      return true;
    case code_dump_trace:
      trace_buffer_dump();
      return true;
    case code_ss:
      source_step_command();
      return true;
    case code_showtrace:
      trace_buffer_show();
      return true;
    default:
      return false;
  }
}

}  // namespace qdx
