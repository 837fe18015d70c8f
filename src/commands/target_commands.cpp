#include "commands/target_commands.h"

#include <array>
#include <string>
#include <string_view>

#include "commands/command_engine.h"
#include "commands/command_params.h"
#include "commands/load_commands.h"
#include "commands/macro_files.h"
#include "commands/memory_cache.h"
#include "commands/memory_commands.h"
#include "commands/run_commands.h"
#include "commands/tokenizer.h"
#include "core/host_record.h"
#include "core/messages.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/vlm_decl.h"
#include "link/port_driver.h"
#include "qdxdsc/qdxdsc_version.h"
#include "target/core_access.h"
#include "target/jtag_queue.h"
#include "target/once.h"

namespace qdx {

namespace {

// Command codes of the first table.
enum target_code : std::int32_t {
  code_go = 0,
  code_hgo = 1,
  code_br = 2,
  code_load = 4,
  code_gotil = 9,
  code_step = 10,
  code_fill = 11,
  code_trace = 12,
  code_steptil = 13,
  code_systemdata = 14,
  code_reset = 16,
  code_hstep = 17,
  code_lpt1 = 21,
  code_lpt2 = 22,
  code_lpt3 = 23,
  code_gotilrom = 24,
  code_watchdog = 29,
  code_stepfor = 34,
  code_hstepfor = 35,
  code_verify = 36,
  code_nobr = 40,
  code_time = 41,
  code_loadall = 42,
  code_pc = 48,
  code_first_register = 70,
  code_last_register = 104,
  code_last_register_like = 109,
  code_count = 110,
  code_counter = 111,
  code_serial = 140,
  code_serialon = 141,
  code_serialoff = 142,
  code_loadv = 144,
  code_asciif3 = 188,
  code_asciif6 = 189,
  code_running = 192,
  code_goexit = 193,
  code_load_bin = 196,
  code_loadv_bin = 197,
  code_r = 200,
  code_bgnd_time = 201,
  code_quiet = 208,
  code_io_delay_cnt = 209,
  code_dump_trace = 211,
  code_fill_w = 212,
  code_fill_l = 213,
  code_ss = 214,
  code_version = 319,
  code_reset_delay = 320,
  code_capture = 406,
  code_captureoff = 407,
  code_showtrace = 410,
  code_lpt4 = 424,
  code_lpt5 = 425,
  code_test1 = 500,
  code_test2 = 501,
  code_test3 = 502,
  code_pci1 = 511,
  code_pci_delay = 517,
  code_lptaddr = 530,
  code_synch = 552,
  code_confirmunsecure = 559,
};

constexpr std::string_view kVersionText = "TVK QDXDSC       7.59.00.";

// The numbers of the text's closing "MAJOR.MINOR.PATCH.".
constexpr bool text_names_version(std::string_view text, int major, int minor, int patch) {
  std::size_t at = text.rfind(' ') + 1;
  int parts[3] = {};
  for (int& part : parts) {
    while (at < text.size() && text[at] != '.') part = part * 10 + (text[at++] - '0');
    ++at;
  }
  return at == text.size() && parts[0] == major && parts[1] == minor && parts[2] == patch;
}
static_assert(text_names_version(kVersionText, QDXDSC_VERSION_MAJOR, QDXDSC_VERSION_MINOR,
                                 QDXDSC_VERSION_PATCH),
              "VER names the version the project gives the library");
constexpr std::string_view kNoSuchCommand = "No such command.";
constexpr std::uint16_t kBadParameterMessage = 1;
constexpr std::int32_t kErrorRegisterWhileRunning = 46;

constexpr std::int32_t kSerialWords = 6;
constexpr std::array<std::int32_t, 12> kSerialBauds = {110,  150,  300,   600,   1200,  2400,
                                                       4800, 9600, 14400, 28800, 57600, 115200};
constexpr std::string_view kSerialUsage[] = {
    "Proper use : SERIAL (1 or 2) (baud) (parity) (data bits) (stop bits) ",
    "example : SERIAL 1 9600 n 8 1",
    "SERIAL mode disabled.",
};

bool always_passes() {
  return true;
}

// Until the start-up installs its reset-and-connect with proof, the core connection alone.
void connect_core() {
  if (core_connect()) core_read_pc();
}

struct target_commands_state {
  bool quiet_mode = false;
  std::uint32_t mask_word = 0;
  serial_mode_settings serial;
  communication_test_fn communication_test = always_passes;
  target_connect_fn connect_target = connect_core;
};

target_commands_state state;

// Addresses typed for the PC and the run commands are 24 bits.
constexpr std::int32_t kAddressMask = 0xFFFFFF;

bool register_like(std::int32_t code) {
  return code >= code_pc && code <= code_last_register_like;
}

bool target_running() {
  return target_running_flag();
}

bool listed_baud(std::int32_t value) {
  for (std::int32_t b : kSerialBauds)
    if (b == value) return true;
  return false;
}

// One word of the SERIAL line as a number; -1 when it does not convert.
std::int32_t serial_number(std::int32_t word) {
  convert_parameter_value(word);
  return command_param_error() ? -1 : command_param_value();
}

void serial_command() {
  serial_mode_settings s = state.serial;
  bool ok = command_word_count() == kSerialWords;
  if (ok) {
    s.port = serial_number(2);
    s.baud = serial_number(3);
    // A rate written in decimal reads as no listed rate in the default radix.
    if (!listed_baud(s.baud)) {
      convert_string_value(short_string(command_words(3).view()) + "T");
      s.baud = converted_error() ? -1 : converted_value();
    }
    std::string_view parity = command_words(4).view();
    s.parity = parity.empty() ? ' ' : upper_char(parity.front());
    s.data_bits = serial_number(5);
    s.stop_bits = serial_number(6);
    ok = (s.port == 1 || s.port == 2) && listed_baud(s.baud) &&
         (s.parity == 'E' || s.parity == 'N' || s.parity == 'O') &&
         (s.data_bits == 7 || s.data_bits == 8) && (s.stop_bits == 1 || s.stop_bits == 2);
  }
  if (ok) {
    s.enabled = state.serial.enabled;
    state.serial = s;
    return;
  }
  for (std::string_view line : kSerialUsage) status_line(line);
  state.serial.enabled = false;
}

void quiet_command() {
  if (command_word_count() == 2) {
    short_string word = upper_case(trim_both(command_words(2).view()).view());
    if (word.view() == "ON") state.quiet_mode = false;
    if (word.view() == "OFF") state.quiet_mode = true;
  }
  state.quiet_mode = !state.quiet_mode;
  request_view_refresh();
}

void no_such_command_unless_empty() {
  if (!trim_both(command_words(1).view()).empty() && command_word_count() > 0)
    status_line(kNoSuchCommand);
}

void reread_pc_and_refresh() {
  jtag_queue_flush();
  core_read_pc();
  request_view_refresh();
}

// RESET: the reset line through the cable's registers, then the core reset and connected again.
void reset_command() {
  constexpr std::uint8_t kCableDataAtReset = 0xFC;
  constexpr std::uint8_t kCableControlAtReset = 0x04;
  constexpr std::uint16_t kControlRegister = 2;
  constexpr std::uint16_t kCpuResetMessage = 7;
  auto base = static_cast<std::uint16_t>(lpt_base_address());
  cable_port_write(base, kCableDataAtReset);
  cable_port_write(static_cast<std::uint16_t>(base + kControlRegister), kCableControlAtReset);
  set_cache_valid(false);
  state.connect_target();
  state_queue_replace_text(tgt_Reset, "A user initiated Reset has occured.");
  show_message_by_code(kCpuResetMessage);
  reread_pc_and_refresh();
}

// LPT1 to LPT5: ports 1 to 5 of the port table.
void select_parallel_port(std::int32_t code) {
  constexpr std::int32_t kPortCodeBase = 100;
  constexpr std::int32_t kFirstLptCode = 20;
  auto port = static_cast<std::uint16_t>(code % kPortCodeBase - kFirstLptCode);
  // A port the machine does not have leaves the open link as it was; the base address the
  // link leaves is that link's own, not the missing port's.
  if (LOAD_PORT_DRIVER(port) && lpt_base_address() != 0) {
    state.connect_target();
    return;
  }
  status_line("LPT" + std::to_string(port) + " does not exist, try again");
}

// The commands of image load and verify, reset and port selection; false for any other code.
bool run_load_or_port_command(std::int32_t code) {
  switch (code) {
    case code_load:
      load_command();
      return true;
    case code_verify:
      verify_command();
      return true;
    case code_loadall:
      loadall_command();
      return true;
    case code_loadv:
      loadv_command();
      return true;
    case code_load_bin:
      load_bin_command(false);
      return true;
    case code_loadv_bin:
      load_bin_command(true);
      return true;
    case code_reset:
      reset_command();
      return true;
    case code_lpt1:
    case code_lpt2:
    case code_lpt3:
    case code_lpt4:
    case code_lpt5:
      select_parallel_port(code);
      return true;
    default:
      return false;
  }
}

void run_command(std::int32_t code) {
  // Running, stepping, breakpoints, traces and counters.
  if (dispatch_run_command(code)) return;
  if (run_load_or_port_command(code)) return;
  switch (code) {
    case code_version:
      status_line(kVersionText);
      return;
    case code_serial:
      serial_command();
      return;
    case code_quiet:
      quiet_command();
      return;
    case code_capture:
      logfile_command();
      return;
    case code_captureoff:
      captureoff_command();
      return;
    case code_asciif3:
    case code_asciif6:
    case code_serialon:
    case code_serialoff:
    case code_r:
    case code_test1:
    case code_test2:
    case code_test3:
      return;
    case code_systemdata:
    case code_watchdog:
    case code_running:
    case code_io_delay_cnt:
    case code_reset_delay:
    case code_lptaddr:
    case code_synch:
    case code_confirmunsecure:
      status_line(kNoSuchCommand);
      return;
    default:
      break;
  }
  if (code >= code_pci1 && code <= code_pci_delay) {
    status_line(kNoSuchCommand);
    return;
  }
  if (code == code_fill || code == code_fill_w || code == code_fill_l) {
    fill_command(code == code_fill     ? fill_width::byte
                 : code == code_fill_w ? fill_width::word
                                       : fill_width::long_word);
    return;
  }
  if ((code == code_pc || (code >= code_first_register && code <= code_last_register)) &&
      !core_halted_for_command(kErrorRegisterWhileRunning))
    return;
  if (code == code_pc) {
    set_pc_mirror(command_param_value() & kAddressMask);
    core_write_pc();
    reread_pc_and_refresh();
    return;
  }
  if (code >= code_first_register && code <= code_last_register) {
    // A write that has no way into the core would keep nothing: the line says so.
    if (!register_writable(code - code_first_register)) {
      host_error_line("Error - The core has no transfer for this register: nothing was written.");
      return;
    }
    core_reg_set_cached(code - code_first_register,
                        static_cast<std::uint32_t>(command_param_value()));
    reread_pc_and_refresh();
    return;
  }
  no_such_command_unless_empty();
}

// The test writes and reads a core register: only a halted core can take it.
void closing_work(std::int32_t code) {
  if (command_param_error() && register_like(code)) show_message_by_code(kBadParameterMessage);
  if (!target_running() && context_saved()) state.communication_test();
}

}  // namespace

void dispatch_target_command() {
  std::int32_t code = command_code();
  // PC and the register commands take their first word as the value.
  if (register_like(code)) convert_parameter_value(2);
  // PC and the register commands never run on a bad value; the closing work reports it.
  if (!(command_param_error() && register_like(code))) run_command(code);
  closing_work(code);
}

// The core's own status, asked once per command: a core that stopped answering, or that halted
// on its own after a step that did not come back, is found as it is.
core_reach reach_core() {
  if (target_running_flag()) return core_reach::running;
  if (link_failed_now()) return core_reach::out_of_reach;
  if (core_status()) return core_reach::halted;
  std::uint8_t s = core_state();
  return s == kCoreStateRunning || s == kCoreStateThird ? core_reach::running
                                                        : core_reach::out_of_reach;
}

bool core_halted_for_command(std::int32_t while_running) {
  switch (reach_core()) {
    case core_reach::halted:
      return true;
    case core_reach::running:
      show_error(while_running);
      return false;
    case core_reach::out_of_reach:
      host_error_line(target_state_text(tgt_NotConnected));
      return false;
  }
  return false;
}

bool quiet_mode() {
  return state.quiet_mode;
}

std::uint32_t command_mask_word() {
  return state.mask_word;
}

void set_command_mask_word(std::uint32_t value) {
  state.mask_word = value;
}

void request_view_refresh_unless_quiet() {
  if (!state.quiet_mode) request_view_refresh();
}

const serial_mode_settings& serial_mode() {
  return state.serial;
}

void set_serial_mode_enabled(bool enabled) {
  state.serial.enabled = enabled;
}

void install_communication_test(communication_test_fn test) {
  state.communication_test = test ? test : always_passes;
}

void install_target_connect(target_connect_fn connect) {
  state.connect_target = connect ? connect : connect_core;
}

void target_commands_init() {
  state = target_commands_state{};
}

void target_commands_fini() {
  state = target_commands_state{};
}

}  // namespace qdx
