#include "commands/general_commands.h"

#include <string>
#include <vector>

#include "commands/command_engine.h"
#include "commands/command_params.h"
#include "commands/load_commands.h"
#include "commands/macro_files.h"
#include "commands/memory_commands.h"
#include "commands/target_commands.h"
#include "commands/tokenizer.h"
#include "core/host_record.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/timer.h"
#include "core/vlm_decl.h"
#include "debugdb/debug_context.h"
#include "debugdb/symbol_services.h"
#include "debugdb/value_format.h"
#include "loaders/loader_registry.h"
#include "platform/process.h"
#include "platform/sound.h"

namespace qdx {

namespace {

// Command codes of the second table.
enum general_code : std::int32_t {
  code_dasm = 1181,
  code_macrostop = 1182,
  code_macro = 1184,
  code_map = 1187,
  code_clearsymbol = 1188,
  code_clearmap = 1189,
  code_rem = 1190,
  code_bell = 1191,
  code_quit = 1192,
  code_symbol = 1198,
  code_whereis = 1200,
  code_info = 1202,
  code_eval = 1205,
  code_test = 1209,
  code_dump = 1210,
  code_dump_w = 1211,
  code_dump_l = 1212,
  code_logfile = 1214,
  code_macrostart = 1215,
  code_macroend = 1216,
  code_loaddesk = 1220,
  code_sysinfo = 1224,
  code_upload_srec = 1226,
  code_reg = 1228,
  code_lfr = 1230,
  code_mm = 1232,
  code_mm_w = 1233,
  code_mm_l = 1234,
  code_snapshot = 1239,
  code_sourcepath = 1241,
  code_findvar = 1245,
  code_debug1 = 1247,
  code_debugint = 1248,
  code_delay = 1250,
  code_hloadmap = 1251,
  code_showpopup = 1252,
};

constexpr std::int32_t kBadParameter = 1;
constexpr std::int32_t kTooManyParameters = 3;
constexpr std::int32_t kNoMapfileLoaded = 7;
constexpr std::int32_t kSymbolLooksHex = 33;
constexpr std::int32_t kInfoWhileRunning = 35;
constexpr std::int32_t kRegisterWhileRunning = 46;
constexpr std::int32_t kAbortedByUser = 55;
constexpr std::uint8_t kDelayRadix = 10;
constexpr std::int32_t kDelayStepMicroseconds = 1000;
constexpr std::uint32_t kMicrosecondsPerMillisecond = 1000;
constexpr int kLibrarySlot = 1;

constexpr std::string_view kSourcePathHelp[] = {
    "The sourcepath is a string that consists of multiple directory paths, separated by "
    "semicolons. Maximum length is 250 characters.",
    "Sourcepath can be specified multiple times from the status window or from a macro file.",
    "Example: sourcepath "
    "C:\\MyProject\\src\\module1;C:\\MyProject\\src\\module2;C:\\MyProject\\src\\module3;",
    "Result: C:\\MyProject\\src\\module1 and C:\\MyProject\\src\\module2 and "
    "C:\\MyProject\\src\\module3 are added to the list.",
};

// DELAY reads its count in decimal; the default radix comes back on every path.
class radix_scope {
 public:
  explicit radix_scope(std::uint8_t radix) : saved_(default_radix()) { set_default_radix(radix); }
  ~radix_scope() { set_default_radix(saved_); }
  radix_scope(const radix_scope&) = delete;
  radix_scope& operator=(const radix_scope&) = delete;

 private:
  std::uint8_t saved_;
};

bool is_gap(char c) {
  return c == ' ' || c == '\t';
}

// The text after the command word, trimmed.
std::string_view text_after_command_word(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_gap(line[i])) ++i;
  while (i < line.size() && !is_gap(line[i])) ++i;
  line.remove_prefix(i);
  while (!line.empty() && static_cast<unsigned char>(line.front()) <= ' ') line.remove_prefix(1);
  while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.remove_suffix(1);
  return line;
}

// Debug information alone; the load's own lines tell how it went.
void hloadmap_command() {
  clear_debug_information();
  set_debug_info_active(1);
  ctx_load_debug_file_with_report(text_after_command_word(command_line().view()),
                                  LOAD_DEBUG_INFORMATION);
  request_view_refresh();
  warn_breakpoints_before_load();
}

void consume_key() {
  read_key();
}

void rem_command() {
  status_line(command_line_padded().view());
}

void bell_command() {
  if (command_word_count() < 2) {
    platform::message_beep();
    return;
  }
  convert_parameter_value(2);
  if (command_param_error()) {
    show_error(kBadParameter);
    return;
  }
  for (std::int32_t n = command_param_value(); n > 0; --n) {
    platform::message_beep();
    if (key_pressed()) {
      show_error(kAbortedByUser);
      consume_key();
      return;
    }
  }
}

void whereis_command() {
  convert_parameter_value(2);
  if (command_param_error()) {
    show_error(kBadParameter);
    return;
  }
  if (command_word_count() > 2) {
    show_error(kTooManyParameters);
    return;
  }
  auto address = static_cast<std::uint32_t>(command_param_value());
  short_string name;
  address_to_symbol(address, name);
  status_line(address_in_hex(address).str() + " = " + name.str());
}

void symbol_command() {
  convert_parameter_value(3);
  if (command_word_count() < 2) {
    list_user_symbols();
    return;
  }
  if (command_param_error()) {
    show_error(kBadParameter);
    return;
  }
  std::int32_t value = command_param_value();
  short_string name = trim_both(command_words(2).view());
  std::int32_t existing = symbol_to_address(name.view());
  if (!symbol_to_address_found()) {
    name = upper_case(name.view());
    existing = symbol_to_address(name.view());
  }
  if (symbol_to_address_found() && existing != value) {
    status_line("Cannot change value of pre-existing symbol.");
    return;
  }
  std::int32_t as_hex = 0;
  if (parse_long("$" + name.str(), as_hex)) {
    show_error(kSymbolLooksHex);
    return;
  }
  add_user_symbol(name.view(), mask_address(static_cast<std::uint32_t>(value)));
  request_view_refresh();
}

void info_command() {
  if (target_running_flag()) {
    show_error(kInfoWhileRunning);
    return;
  }
  if (get_debug_info_loaded() == 0) {
    show_error(kNoMapfileLoaded);
    return;
  }
  status_line("No executable code generated for selected line.");
}

// The core itself is asked: one that runs without the library's flag (a step that did not come
// back, a start-up that attached to it) has no registers to show either.
void reg_command() {
  core_halted_for_command(kRegisterWhileRunning);
}

void sourcepath_list() {
  for (std::string_view line : kSourcePathHelp) status_line(line);
  status_line("");
  status_line("List of source paths: ");
  for (const std::string& path : source_path_list()) status_line(path);
}

// Items are split at ";" only, so a directory whose name holds blanks stays whole; quotes
// around an item are dropped.
void sourcepath_add(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find(';');
    std::string_view item = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    short_string path = trim_both(item);
    std::string_view p = path.view();
    if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
    if (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.remove_suffix(1);
    if (!p.empty()) source_path_add(p);
  }
}

void sourcepath_command() {
  if (command_word_count() < 2) {
    sourcepath_list();
    return;
  }
  sourcepath_add(text_after_command_word(command_raw_line()));
  request_view_refresh();
}

bool delay_step_and_key() {
  if (timer_has_counter()) {
    delay_in_microseconds_no_async(kDelayStepMicroseconds);
  } else {
    // Without the counter the clock stands still and the busy-wait returns at once.
    platform::sleep_ms(1);
  }
  return key_pressed();
}

void delay_command() {
  if (command_word_count() > 2) {
    status_line("Error: Too many parameters.");
    return;
  }
  {
    radix_scope decimal(kDelayRadix);
    convert_parameter_value(2);
  }
  if (command_param_error()) {
    show_error(kBadParameter);
    return;
  }
  std::int32_t ms = command_param_value();
  WRITE_TO_DEBUG("Delaying for " + std::to_string(ms) + "mS ... ");
  // A 32-bit product: counts above 2147483 ms wrap, as they always have.
  auto limit =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(ms) * kMicrosecondsPerMillisecond);
  std::uint64_t start = timer_microseconds();
  std::uint64_t waited_without_counter = 0;
  bool key = false;
  do {
    key = delay_step_and_key();
    if (!timer_has_counter()) waited_without_counter += kDelayStepMicroseconds;
  } while (!key && static_cast<std::int64_t>(
                       std::max(timer_microseconds() - start, waited_without_counter)) <= limit);
  if (key) {
    status_line("Aborted.");
    consume_key();
  } else {
    status_line("Done.");
  }
}

// The evaluation echoes its steps while the switch is on; it goes off again on every way out.
class symbol_echo_scope {
 public:
  symbol_echo_scope() { set_show_symbol_evaluation(1); }
  ~symbol_echo_scope() { set_show_symbol_evaluation(0); }
  symbol_echo_scope(const symbol_echo_scope&) = delete;
  symbol_echo_scope& operator=(const symbol_echo_scope&) = delete;
};

void findvar_command() {
  bool ok = false;
  {
    symbol_echo_scope echo;
    convert_parameter_value(2);
    ok = !command_param_error();
  }
  status_line(ok ? "TRUE. Symbol has evaluated." : "FALSE. Failure evaluating symbol.");
}

// A value line that looks its name up converts it as a command parameter, keeping the state of
// the command in progress.
symbol_value parameter_value_of(std::string_view text) {
  convert_string_value_keep_state(text);
  if (converted_error()) return {std::nullopt, converted_not_available()};
  return {converted_value(), false};
}

void showpopup_command() {
  ask_three_buttons("TVK Information Popup", text_after_command_word(command_line().view()), "OK",
                    "", "", 1);
}

}  // namespace

std::int32_t ask_three_buttons(std::string_view, std::string_view, std::string_view,
                               std::string_view, std::string_view, std::int32_t) {
  return kNoAnswer;
}

void dispatch_general_command() {
  switch (command_code()) {
    case code_macrostop:
      macrostop_command();
      return;
    case code_macro:
      macro_command();
      return;
    case code_rem:
      rem_command();
      return;
    case code_bell:
      bell_command();
      return;
    case code_quit:
      terminate_program();
    case code_whereis:
      whereis_command();
      return;
    case code_test:
      status_line("Source Path = " + search_path_slot(kLibrarySlot).str());
      return;
    case code_logfile:
    case code_lfr:
      logfile_command();
      return;
    case code_macrostart:
      macrostart_command();
      return;
    case code_macroend:
      macroend_command();
      return;
    case code_loaddesk:
      request_view_refresh();
      return;
    case code_sysinfo:
      status_line("Function not available in 32-bit version.");
      return;
    case code_reg:
      reg_command();
      return;
    case code_snapshot:
      snapshot_command();
      return;
    case code_sourcepath:
      sourcepath_command();
      return;
    case code_debug1:
      debug1_command();
      return;
    case code_debugint:
      debugint_command();
      return;
    case code_delay:
      delay_command();
      return;
    case code_showpopup:
      showpopup_command();
      return;
    case code_dasm:
      dasm_command();
      return;
    case code_dump:
      dump_command(element_size::byte);
      return;
    case code_dump_w:
      dump_command(element_size::word);
      return;
    case code_dump_l:
      dump_command(element_size::long_word);
      return;
    case code_upload_srec:
      upload_srec_command();
      return;
    case code_mm:
      mm_command(element_size::byte);
      return;
    case code_mm_w:
      mm_command(element_size::word);
      return;
    case code_mm_l:
      mm_command(element_size::long_word);
      return;
    case code_eval:
      eval_command();
      return;
    case code_map:
      list_debug_symbols();
      return;
    case code_clearsymbol:
      clear_user_symbols();
      request_view_refresh();
      return;
    case code_clearmap:
      clear_debug_information();
      request_view_refresh();
      return;
    case code_symbol:
      symbol_command();
      return;
    case code_info:
      info_command();
      return;
    case code_hloadmap:
      hloadmap_command();
      return;
    case code_findvar:
      findvar_command();
      return;
    default:
      return;
  }
}

// Command parameters are taken as symbols first: user symbols, then the debug information.
// DEBUG1 switches the active context's trace files on.
// The ELF/DWARF loader's entry-point lines run through the engine.
// Value lines that look names up convert them as command parameters.
void general_commands_init() {
  install_symbol_lookup(symbol_value_in_stores);
  install_text_value_converter(parameter_value_of);
  install_trace_files_switch(set_trace_files);
  install_load_command_runner(execute_command_line);
}

void general_commands_fini() {
  install_symbol_lookup(nullptr);
  install_text_value_converter(nullptr);
  install_trace_files_switch(nullptr);
  install_load_command_runner(nullptr);
}

}  // namespace qdx
