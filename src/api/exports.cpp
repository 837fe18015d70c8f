// The C face of the library. Every export but getmem_prim runs inside the export frame (the
// library-wide lock and a guard that answers the export's failure value), so nothing is thrown
// into the host. Memory and register exports go through the access layer, byte blocks and
// program bytes through the read cache.
#include "api/exports.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "commands/breakpoints.h"
#include "commands/command_engine.h"
#include "commands/run_control.h"
#include "commands/special_features.h"
#include "commands/target_commands.h"
#include "commands/target_startup.h"
#include "api/export_frame.h"
#include "core/host_record.h"
#include "core/settings.h"
#include "core/shared_memory.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/timer.h"
#include "core/trace.h"
#include "core/vlm_decl.h"
#include "link/connection_settings.h"
#include "link/link_packet.h"
#include "link/osbdm_link.h"
#include "link/port_driver.h"
#include "link/port_table.h"
#include "link/udp_transport.h"
#include "link/usb_devices.h"
#include "platform/browser.h"
#include "commands/memory_cache.h"
#include "target/core_access.h"
#include "target/exec_control.h"
#include "target/once.h"
#include "target/jtag_queue.h"
#include "qdxdsc/qdxdsc.h"

namespace qdx {

namespace {

constexpr std::string_view kArchitectureName = "ARM";
constexpr std::int32_t kArchitectureCode = 8;
constexpr std::int32_t kWord257 = -1;
constexpr std::int32_t kWord261 = 0;
constexpr std::string_view kNewConfigurationText = "MCU Device Selection has been changed.";
constexpr std::string_view kAbortingText = "TKDEBUG module Aborting.";
constexpr std::int32_t kCommandFailed = kResultNotRun;
constexpr std::string_view kHelpLine = "HELP";
// The lines of the first command table that stepping and resetting the target run.
constexpr std::string_view kStepLine = "_ST";
constexpr std::string_view kResetLine = "_RESET";
constexpr std::string_view kHaltedText = "Target has halted.";
constexpr std::int32_t kNbitStatusException = 1;

// The host's menu entries that lead to the maker's pages; the addresses are settings.
struct menu_entry {
  std::string_view caption;
  std::int32_t id;
  std::string_view address_key;
};
constexpr std::string_view kWebSection = "WEB";
constexpr menu_entry kHomePage{"Tarvosk Homepage ...", 1, "HOME_PAGE"};
constexpr menu_entry kInterfacesPage{"Compatible Hardware Interfaces ...", 2, "INTERFACES_PAGE"};
constexpr menu_entry kOsbdmPage{"OSBDM Documentation ...", 3, "OSBDM_PAGE"};

struct exports_state {
  std::int32_t memory_result = QDX_MEM_DONE;
  interface_startup_fn startup_steps = nullptr;
  bool connection_released = false;
  std::uint8_t saved_device_kind = 0;
};

exports_state& st() {
  static exports_state s;
  return s;
}

// init_interface's two switches go back to what they were however its start-up ends, an
// exception included; otherwise every later command line would be taken for a re-entered one.
class startup_switches {
 public:
  startup_switches()
      : initializing_(interface_initializing()), assistant_(connection_assistant_enabled()) {
    set_interface_initializing(true);
    set_connection_assistant_enabled(true);
  }
  ~startup_switches() {
    set_connection_assistant_enabled(assistant_);
    set_interface_initializing(initializing_);
  }
  startup_switches(const startup_switches&) = delete;
  startup_switches& operator=(const startup_switches&) = delete;

 private:
  bool initializing_;
  bool assistant_;
};

void fill_shared_fields() {
  shared_set_architecture_name(kArchitectureName);
  shared_set_architecture_code(kArchitectureCode);
  shared_set_word_257(kWord257);
  shared_set_word_261(kWord261);
  shared_set_cache_callbacks(get_cache_valid, set_cache_valid_flag, get_cache_enabled,
                             set_cache_enabled_flag);
}

void connect_to_target() {
  read_script_settings();
  if (!exit_requested()) start_interface();
}

void run_startup() {
  state_queue_push(tgt_NewConfiguration, kNewConfigurationText);
  set_exit_requested(false);
  // A key of the last session (the one its end pressed) must not end this one's first run.
  set_key_hit(false);
  startup_switches switches;
  st().startup_steps();
}

// The read_data exports read straight from the target: the cache is off for the call and its
// switch goes back afterwards, an exception included, without invalidating it.
class cache_off_for_call {
 public:
  cache_off_for_call() : enabled_(cache_enabled()) { restore_cache_enabled(false); }
  ~cache_off_for_call() { restore_cache_enabled(enabled_); }
  cache_off_for_call(const cache_off_for_call&) = delete;
  cache_off_for_call& operator=(const cache_off_for_call&) = delete;

 private:
  bool enabled_;
};

// Last byte of an access of `size` bytes at address lies above max_address; in 64 bits so an
// address near the top cannot wrap round to a small one.
bool above_max_address(std::uint32_t address, std::uint32_t size) {
  return static_cast<std::uint64_t>(address) + (size - 1) > max_address();
}

// The memory result of an access just made: 2 when the access layer reported a failure (a
// refused access, or a link that failed on the way), else 0.
std::int32_t access_result() {
  return memory_error() != 0 ? QDX_MEM_ACCESS_FAILED : QDX_MEM_DONE;
}

bool link_failed() {
  if (!port_open()) return true;
  std::uint8_t kind = interface_type();
  return (kind == kInterfaceUsbPod || kind == kInterfaceHbx) && HS_ERROR() == kLinkFailed;
}

// No port, a failed link, or no core answering the last status scan: nothing reaches a core.
bool core_out_of_reach() {
  return link_failed() || core_state() == kCoreStateNoAnswer;
}

void queue_not_connected() {
  state_queue_push(tgt_NotConnected, target_state_text(tgt_NotConnected));
}

// A write that stays queued goes out now, so that its result is known before the export answers.
void send_queued_writes() {
  jtag_queue_flush();
  if (link_failed()) set_memory_error();
}

bool data_space_default() {
  return default_data_space() != 0;
}

// Space flags: 4 data space, 2 program space (4 wins), neither the default space.
std::int32_t space_of(std::uint32_t flags) {
  if (flags & QDX_SPACE_DATA) return kSpaceData;
  if (flags & QDX_SPACE_PROGRAM) return kSpaceProgram;
  return data_space_default() ? kSpaceData : kSpaceProgram;
}

// A program-space byte: the word at half the byte address, the odd address its high byte.
std::uint8_t program_byte(std::uint32_t byte_address) {
  std::uint16_t w = core_read_prog_word(byte_address / 2);
  auto b = static_cast<std::uint8_t>((byte_address & 1) ? w >> 8 : w);
  set_core_result_value(b);
  return b;
}

// getmem_prim's byte road (program bytes through the read cache); a failed byte reads as 0 and
// leaves memory_error set for the result.
std::uint8_t byte_at(std::uint32_t byte_address) {
  std::uint16_t v = read_target_byte(byte_address);
  return v > 0xFF ? std::uint8_t{0} : static_cast<std::uint8_t>(v);
}

// read_bytes while the cache is on: word by word through it, each word high byte first. A word
// that failed to read makes the whole call answer 2, so the host never takes its zeros for data.
std::int32_t read_bytes_cached(std::uint32_t word_address, std::uint8_t* buffer,
                               std::int32_t count, std::int32_t* done) {
  auto words = static_cast<std::uint32_t>(count / 2);
  bool failed = false;
  for (std::uint32_t k = 0; k < words; ++k) {
    std::uint16_t w = read_target_word_cached(word_address + k);
    if (memory_error() != 0) failed = true;
    buffer[2 * k] = static_cast<std::uint8_t>(w >> 8);
    buffer[2 * k + 1] = static_cast<std::uint8_t>(w);
    // The words before the first failure were read; none after it is known to be.
    if (done && !failed) *done += 2;
  }
  return failed ? QDX_MEM_ACCESS_FAILED : QDX_MEM_DONE;
}

// 3 (kept as the memory result) when the access's last byte lies above max_address; otherwise
// the access runs and its result is kept.
template <typename Access>
std::int32_t data_access(std::uint32_t address, std::uint32_t size, Access&& access) {
  exports_state& s = st();
  if (above_max_address(address, size)) {
    s.memory_result = QDX_MEM_ABOVE_MAX_ADDRESS;
    return QDX_MEM_ABOVE_MAX_ADDRESS;
  }
  clear_memory_error();
  access();
  s.memory_result = access_result();
  return s.memory_result;
}

// read_bytes and write_bytes: nothing done yet; a negative count is refused, an empty one is
// done, an odd one answers 5 (kept as the memory result).
bool byte_block_checked(std::int32_t count, std::int32_t* done, std::int32_t& result) {
  if (done) *done = 0;
  if (count < 0) {
    result = QDX_MEM_EXCEPTION;
    return false;
  }
  if (count == 0) {
    result = QDX_MEM_DONE;
    return false;
  }
  if (count <= 2) set_cache_valid(false);
  if (count % 2 != 0) {
    st().memory_result = QDX_MEM_BAD_COUNT;
    result = QDX_MEM_BAD_COUNT;
    return false;
  }
  return true;
}

// read_bytes, write_bytes and test_write_bytes: words that would pass the end of the space
// answer 3 (kept as the memory result), nothing read or written.
bool byte_block_in_space(std::uint32_t word_address, std::int32_t count, std::int32_t& result) {
  if (within_max_address(word_address, (static_cast<std::uint64_t>(count) + 1) / 2)) return true;
  st().memory_result = QDX_MEM_ABOVE_MAX_ADDRESS;
  result = QDX_MEM_ABOVE_MAX_ADDRESS;
  return false;
}

// An N-bit value whose words would pass the end of the space: status 3, nothing read or
// written. An 8-bit value is at a byte address, in the word at half of it.
template <typename T>
bool nbit_refused(std::uint32_t address, std::int32_t* status) {
  constexpr std::uint64_t kWords = sizeof(T) / sizeof(std::uint16_t);
  bool in_space = kWords == 0 ? within_max_address(address >> 1, 1)
                              : within_max_address(address, kWords);
  if (in_space) return false;
  if (status) *status = QDX_MEM_ABOVE_MAX_ADDRESS;
  return true;
}

template <typename T>
T nbit_read(std::int32_t* status, T value) {
  if (status) *status = access_result();
  return value;
}

void nbit_write_done(std::int32_t* status) {
  send_queued_writes();
  if (status) *status = access_result();
}

void copy_text(char* dest, std::int32_t size, std::string_view text) {
  std::size_t n = std::min(text.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(dest, text.data(), n);
  dest[n] = '\0';
}

template <typename T>
T nbit_read_failed(std::int32_t* status) {
  if (status) *status = kNbitStatusException;
  return T{0};
}

void nbit_write_failed(std::int32_t* status) {
  if (status) *status = kNbitStatusException;
}

// The frame of an export that reaches the target: a link that failed during an earlier call is
// brought back first (link_resume), so that a call made once the fault has gone succeeds.
template <typename Body, typename OnException>
auto target_frame(std::string_view routine, Body&& body, OnException&& on_exception) noexcept
    -> decltype(body()) {
  return export_frame(
      routine,
      [&] {
        link_resume();
        return body();
      },
      static_cast<OnException&&>(on_exception));
}

// A command line is also the user's request to try again: a pod that fell silent is asked again
// first (not for a line that arrives while another one runs).
template <typename Body, typename OnException>
auto command_frame(std::string_view routine, Body&& body, OnException&& on_exception) noexcept
    -> decltype(body()) {
  return export_frame(
      routine,
      [&] {
        if (!interface_initializing()) link_ask_pod_again();
        link_resume();
        return body();
      },
      static_cast<OnException&&>(on_exception));
}

// special_features reports under its code and adds two lines of its own; it leaves the error flag
// alone.
template <typename Body>
bool special_features_frame(std::uint32_t code, Body&& body) noexcept {
  frame_lock lock;
  try {
    return body();
  } catch (...) {
    try {
      std::string_view message = current_exception_message();
      report_exception(message, "special_features(" + hex_long(code).str() + ")");
      host_status_line("Warning - Exception Occured. (TK.438)");
      host_status_line(short_string("Exception Message : " + std::string(message)));
    } catch (...) {
    }
    return false;
  }
}

bool osbdm_pod_open() {
  return interface_type() == kInterfaceUsbPod && usb_pod_driver() == kPodOsbdm;
}

void QDX_REGISTER tarvosk_website_click(std::int32_t id, std::int32_t /*ignored*/) noexcept {
  guarded(
      "tarvosk_website_click", false,
      [id] {
        for (const menu_entry* entry : {&kHomePage, &kInterfacesPage, &kOsbdmPage}) {
          if (entry->id != id) continue;
          short_string address =
              GET_INI_STRING(settings_file_name(), kWebSection, entry->address_key, "");
          platform::open_web_page(address);
        }
      },
      [] {});
}

// The link failed: the host learns it once through the error flag and state 11, and nothing
// queued before it is delivered any more.
std::int32_t link_failed_state() {
  shared_set_error_flag();
  state_queue_clear();
  state_queue_set_last_run_state(tgt_reserved2);
  state_queue_set_current_text(target_state_text(tgt_reserved2));
  return std::int32_t{tgt_reserved2};
}

// The run state the core reports: halted (a run that was under way handled first), running or
// not connected, else no change. Without an open port no scan reaches a core, so nothing
// changes and the host receives what the start-up and the exports queued.
std::int32_t observed_run_state() {
  if (!port_open()) return tgt_Nochange;
  if (core_status()) {
    if (target_running_flag()) {
      target_stop_handling();
      set_target_running_flag(false);
    }
    return tgt_Halted;
  }
  set_target_running_flag(true);
  switch (core_state()) {
    case kCoreStateNoAnswer:
      return tgt_NotConnected;
    case kCoreStateDebug:
      return tgt_Halted;
    case kCoreStateRunning:
    case kCoreStateThird:
      return tgt_Running;
    default:
      return tgt_Nochange;
  }
}

void add_menu_entry(const menu_entry& entry) {
  host_add_menu_item(0, 0, entry.caption, tarvosk_website_click, entry.id);
}

}  // namespace

std::int32_t memory_result() {
  return st().memory_result;
}
void set_interface_startup_steps(interface_startup_fn steps) {
  st().startup_steps = steps ? steps : connect_to_target;
}

void exports_init() {
  st() = exports_state{};
  st().startup_steps = connect_to_target;
}

void exports_fini() {}

}  // namespace qdx

using namespace qdx;

extern "C" {

qdx_bool init_interface(const qdx_host_callback_record* host) noexcept {
  frame_lock lock;
  bool ok = guarded(
      "init_interface", true,
      [&] {
        set_application_terminating(false);
        set_host_callbacks(host);
        fill_shared_fields();
        run_startup();
        return true;
      },
      [] { return false; });
  bool result = false;
  try {
    // The map is opened at load and the slot lock's memory during the scan; the host hears of
    // what another user kept from this process once it is there.
    report_foreign_shared_objects();
    result = ok && !exit_requested() && !shared_error_flag();
    trace_line(result ? "INIT_INTERFACE = TRUE" : "INIT_INTERFACE = FALSE");
  } catch (...) {
  }
  return result;
}

void close_interface() noexcept {
  // Before the lock: a line or start-up that waits on another thread holds it, and ends at its
  // next check when it sees this. The count holds while this close waits, against an
  // init_interface that takes the lock first and clears the flag; the flag, set again at the
  // end, stays until the next init_interface.
  set_application_terminating(true);
  session_closing closing;
  export_frame(
      "close_interface",
      [] {
        power_off_on_close();
        close_usb_pods();
        usb_driver_unload();
        external_unload_osbdm_library();
        save_connection_settings();
        trace_close();
        clear_host_callbacks();
      },
      [] {
        trace_line("ERROR IN DE-ALLOCATION OF WINDOWS.");
        trace_close();
      });
  set_application_terminating(true);
}

std::int32_t execute_command(const char* line) noexcept {
  // A host without window messages sends the key from another thread while a line runs: that
  // line holds the library-wide lock until it ends, so waiting for the lock would wait for the
  // very run the key is to end. The line is not run, as a re-entered line is not.
  if (interface_initializing_elsewhere()) {
    set_key_hit(true);
    return kCommandFailed;
  }
  // After close_interface (until the next init_interface) no port is open and no text the line
  // printed would reach a host; while a close waits the session is ending: nothing is run.
  if (application_terminating()) return kCommandFailed;
  return command_frame(
      "execute_command",
      [&] {
        if (!line) return kCommandFailed;
        if (target_running_flag()) {
          // A line sent while a run command waits ends the run, as a key press does.
          if (interface_initializing()) set_key_hit(true);
          return kCommandFailed;
        }
        std::string_view text(line);
        // HELP runs nothing; the result then follows the previous line's code.
        if (upper_case(trim_both(text).view()).view() != kHelpLine) execute_command_line(text);
        return command_result_for_host();
      },
      [] { return kCommandFailed; });
}

qdx_bool target_step() noexcept {
  return target_frame(
      "target_step",
      [] {
        if (target_running_flag()) return false;
        if (trace_enabled()) {
          trace_line("STEPSTART");
          stopwatch_start();
        }
        std::uint32_t steps_before = core_steps_completed();
        execute_command_line(kStepLine);
        if (trace_enabled()) trace_line("STEPEND" + stopwatch_elapsed_text());
        // 1 only for a step that came back: the line also ends without one (no core, no link, a
        // line already running).
        if (core_steps_completed() != steps_before) return true;
        if (core_out_of_reach()) queue_not_connected();
        return false;
      },
      [] { return false; });
}

qdx_bool target_reset() noexcept {
  return target_frame(
      "target_reset",
      [] {
        bool was_running = target_running_flag();
        execute_command_line(kResetLine);
        if (was_running) {
          target_stop_handling();
          state_queue_push(tgt_Halted, kHaltedText);
        }
        return true;
      },
      [] { return false; });
}

qdx_bool target_halt() noexcept {
  return target_frame(
      "target_halt",
      [] {
        bool halted = core_halt_resync();
        if (target_running_flag()) {
          target_stop_handling();
          set_target_running_flag(false);
        }
        if (halted) state_queue_push(tgt_Halted, kHaltedText);
        set_cache_valid(false);
        return halted;
      },
      [] { return false; });
}

qdx_bool target_running() noexcept {
  return target_frame(
      "target_running",
      [] {
        if (target_running_flag() && core_status() && core_status()) {
          target_stop_handling();
          set_target_running_flag(false);
          state_queue_push(tgt_Halted, kHaltedText);
        }
        // A run that no status reaches any more (no port, a failed link, no core answering) is
        // not told as running; a link that comes back resets the core anyway.
        if (target_running_flag() && core_out_of_reach()) set_target_running_flag(false);
        return target_running_flag();
      },
      [] { return false; });
}

qdx_bool target_resume() noexcept {
  return target_frame(
      "target_resume",
      [] {
        if (target_running_flag()) return false;
        if (reach_core() == core_reach::out_of_reach) {
          queue_not_connected();
          return false;
        }
        target_resume_run();
        // The link failed on the way, or the core stopped answering: nothing says it started.
        if (core_out_of_reach()) {
          set_target_running_flag(false);
          queue_not_connected();
          return false;
        }
        // Queued after the start, which queues nothing itself, so a start that failed leaves no
        // running state behind.
        state_queue_push(tgt_Running, "");
        if (!target_running_flag()) {
          target_stop_handling();
          state_queue_push(tgt_Halted, kHaltedText);
        }
        return true;
      },
      [] { return false; });
}

std::int32_t get_target_state() noexcept {
  return target_frame(
      "get_target_state",
      [] {
        if (HS_ERROR() == kLinkFailed) return link_failed_state();
        std::int32_t state = observed_run_state();
        if (state == tgt_NotConnected) {
          if (HS_ERROR() == kLinkFailed) return link_failed_state();
          state_queue_clear();
          state_queue_set_last_run_state(tgt_NotConnected);
          state_queue_set_current_text(target_state_text(tgt_NotConnected));
          return std::int32_t{tgt_NotConnected};
        }
        if (state != tgt_Nochange && state != state_queue_last_run_state())
          state_queue_push(state, target_state_text(state));
        std::int32_t result = state_queue_pop();
        return HS_ERROR() == kLinkFailed ? link_failed_state() : result;
      },
      [] { return std::int32_t{tgt_NotConnected}; });
}

qdx_bool get_state_string(char* dest, std::int32_t size) noexcept {
  return export_frame(
      "get_state_string",
      [&] {
        if (size <= 0 || !dest) return false;
        short_string text = state_queue_current_text();
        copy_text(dest, size, text);
        return dest[0] != '\0';
      },
      [&] {
        if (size > 0 && dest) copy_text(dest, size, kAbortingText);
        return false;
      });
}

std::int32_t get_cycles() noexcept {
  return export_frame(
      "get_cycles", [] { return 0; }, [] { return 0; });
}

qdx_bool set_breakpoint(std::uint32_t address) noexcept {
  return export_frame(
      "set_breakpoint",
      [&] {
        if (target_running_flag()) return false;
        if (bp_find(address)) return true;
        return bp_add(address, 1);
      },
      [] { return false; });
}

qdx_bool rem_breakpoint(std::uint32_t address) noexcept {
  return export_frame(
      "rem_breakpoint",
      [&] {
        if (target_running_flag() || !bp_find(address)) return false;
        bp_delete(address);
        return true;
      },
      [] { return false; });
}

std::int32_t read_data_long(std::uint32_t address, std::uint32_t* out) noexcept {
  return target_frame(
      "read_data_long",
      [&] {
        if (!out) return QDX_MEM_EXCEPTION;
        cache_off_for_call off;
        return data_access(address, 4, [&] { *out = read_target_long_cached(address); });
      },
      [] { return QDX_MEM_EXCEPTION; });
}

std::int32_t read_data_word(std::uint32_t address, std::uint16_t* out) noexcept {
  return target_frame(
      "read_data_word",
      [&] {
        if (!out) return QDX_MEM_EXCEPTION;
        cache_off_for_call off;
        return data_access(address, 2, [&] { *out = read_target_word_cached(address); });
      },
      [] { return QDX_MEM_EXCEPTION; });
}

std::int32_t read_data_byte(std::uint32_t address, std::uint8_t* out) noexcept {
  return target_frame(
      "read_data_byte",
      [&] {
        if (!out) return QDX_MEM_EXCEPTION;
        cache_off_for_call off;
        return data_access(address, 1, [&] { *out = byte_at(address); });
      },
      [] { return QDX_MEM_EXCEPTION; });
}

std::int32_t write_data_long(std::uint32_t address, std::uint32_t value) noexcept {
  return target_frame(
      "write_data_long",
      [&] {
        return data_access(address, 4, [&] {
          write_target_long(address, value);
          send_queued_writes();
        });
      },
      [] { return QDX_MEM_EXCEPTION; });
}

std::int32_t write_data_word(std::uint32_t address, std::uint32_t value) noexcept {
  return target_frame(
      "write_data_word",
      [&] {
        return data_access(address, 2, [&] {
          write_target_word(address, static_cast<std::uint16_t>(value));
          send_queued_writes();
        });
      },
      [] { return QDX_MEM_EXCEPTION; });
}

std::int32_t write_data_byte(std::uint32_t address, std::uint32_t value) noexcept {
  return target_frame(
      "write_data_byte",
      [&] {
        return data_access(address, 1, [&] {
          write_target_byte(address, static_cast<std::uint8_t>(value));
          send_queued_writes();
        });
      },
      [] { return QDX_MEM_EXCEPTION; });
}

std::int32_t mem_result() noexcept {
  return export_frame(
      "mem_result", [] { return memory_result(); }, [] { return QDX_MEM_EXCEPTION; });
}

std::int32_t read_bytes(std::uint32_t word_address, std::uint8_t* buffer, std::int32_t count,
                        std::int32_t* done) noexcept {
  return target_frame(
      "read_bytes",
      [&] {
        std::int32_t result = QDX_MEM_DONE;
        if (!byte_block_checked(count, done, result)) return result;
        if (!buffer) return QDX_MEM_EXCEPTION;
        if (!byte_block_in_space(word_address, count, result)) return result;
        if (cache_enabled()) {
          result = read_bytes_cached(word_address, buffer, count, done);
          st().memory_result = result;
          return result;
        }
        bool ok = core_read_block(word_address, count, 4, space_of(0), buffer, nullptr);
        result = ok ? access_result() : link_failed() ? QDX_MEM_ACCESS_FAILED : QDX_MEM_BAD_COUNT;
        if (done) *done = result == QDX_MEM_DONE ? count : 0;
        st().memory_result = result;
        return result;
      },
      [] { return QDX_MEM_EXCEPTION; });
}

std::int32_t write_bytes(std::uint32_t word_address, const std::uint8_t* data,
                         std::int32_t count, std::int32_t* done) noexcept {
  return target_frame(
      "write_bytes",
      [&] {
        std::int32_t result = QDX_MEM_DONE;
        if (!byte_block_checked(count, done, result)) return result;
        if (!data) return QDX_MEM_EXCEPTION;
        if (!byte_block_in_space(word_address, count, result)) return result;
        bool ok = core_write_block(word_address, count, 2, space_of(0), data);
        if (ok) send_queued_writes();
        result = ok && memory_error() == 0 ? QDX_MEM_DONE : QDX_MEM_ACCESS_FAILED;
        set_cache_valid(false);
        if (done) *done = count;
        st().memory_result = result;
        return result;
      },
      [] { return QDX_MEM_EXCEPTION; });
}

std::int32_t test_write_bytes(std::uint32_t address, std::int32_t count,
                              std::int32_t* done) noexcept {
  return export_frame(
      "test_write_bytes",
      [&] {
        if (count < 0) return QDX_MEM_EXCEPTION;
        std::int32_t result = QDX_MEM_DONE;
        if (!byte_block_in_space(address, count, result)) {
          if (done) *done = 0;
          return result;
        }
        if (done) *done = count;
        st().memory_result = QDX_MEM_DONE;
        return QDX_MEM_DONE;
      },
      [] { return QDX_MEM_EXCEPTION; });
}

qdx_bool put_block(std::uint32_t space_flags, std::uint32_t address, std::int32_t count,
                   std::int32_t width, const std::uint8_t* data, std::uint8_t* status) noexcept {
  return target_frame(
      "put_block",
      [&] {
        if (count == 0) return true;
        std::int32_t space = space_of(space_flags);
        // Past the end of the space: refused before anything is sent or the host's status is
        // touched, whatever the count claims.
        if (!block_within_max_address(address, count, width, space)) return false;
        bool ok = core_write_block(address, count, width, space, data);
        if (ok) send_queued_writes();
        ok = ok && memory_error() == 0;
        // The cache would show the words as they were before.
        set_cache_valid(false);
        if (status && count > 0)
          std::memset(status, ok ? QDX_MEM_DONE : QDX_MEM_ACCESS_FAILED,
                      static_cast<std::size_t>(count));
        return ok;
      },
      [] { return false; });
}

qdx_bool get_block(std::uint32_t space_flags, std::uint32_t address, std::int32_t count,
                   std::int32_t width, std::uint8_t* data, std::uint8_t* status) noexcept {
  return target_frame(
      "get_block",
      [&] {
        std::int32_t space = space_of(space_flags);
        if (!block_within_max_address(address, count, width, space)) return false;
        bool ok = core_read_block(address, count, width, space, data, status);
        // A status left as it was could say that bytes no core gave were read.
        if (!ok && status && count > 0)
          std::memset(status, QDX_MEM_ACCESS_FAILED, static_cast<std::size_t>(count));
        return ok;
      },
      [] { return false; });
}

std::uint64_t read_64bit_value(std::uint32_t space_flags, std::uint32_t address,
                               std::int32_t* status) noexcept {
  auto failed = [&] { return nbit_read_failed<std::uint64_t>(status); };
  return target_frame(
      "read_64bit_value",
      [&] {
        if (nbit_refused<std::uint64_t>(address, status)) return std::uint64_t{0};
        std::uint64_t v = space_of(space_flags) == kSpaceData ? core_read_data_64(address)
                                                              : core_read_prog_64(address);
        return nbit_read(status, v);
      },
      failed);
}

std::uint32_t read_32bit_value(std::uint32_t space_flags, std::uint32_t address,
                               std::int32_t* status) noexcept {
  auto failed = [&] { return nbit_read_failed<std::uint32_t>(status); };
  return target_frame(
      "read_32bit_value",
      [&] {
        if (nbit_refused<std::uint32_t>(address, status)) return std::uint32_t{0};
        clear_memory_error();
        std::uint32_t v = space_of(space_flags) == kSpaceData ? core_read_data_long(address)
                                                              : core_read_prog_long(address);
        return nbit_read(status, v);
      },
      failed);
}

std::uint16_t read_16bit_value(std::uint32_t space_flags, std::uint32_t address,
                               std::int32_t* status) noexcept {
  auto failed = [&] { return nbit_read_failed<std::uint16_t>(status); };
  return target_frame(
      "read_16bit_value",
      [&] {
        if (nbit_refused<std::uint16_t>(address, status)) return std::uint16_t{0};
        clear_memory_error();
        std::uint16_t v = space_of(space_flags) == kSpaceData ? core_read_data_word(address)
                                                              : core_read_prog_word(address);
        return nbit_read(status, v);
      },
      failed);
}

std::uint8_t read_8bit_value(std::uint32_t space_flags, std::uint32_t address,
                             std::int32_t* status) noexcept {
  auto failed = [&] { return nbit_read_failed<std::uint8_t>(status); };
  return target_frame(
      "read_8bit_value",
      [&] {
        if (nbit_refused<std::uint8_t>(address, status)) return std::uint8_t{0};
        clear_memory_error();
        std::uint8_t v = space_of(space_flags) == kSpaceData ? core_read_data_byte(address)
                                                             : program_byte(address);
        return nbit_read(status, v);
      },
      failed);
}

void write_64bit_value(std::uint32_t space_flags, std::uint32_t address, std::uint64_t value,
                       std::int32_t* status) noexcept {
  auto failed = [&] { nbit_write_failed(status); };
  target_frame(
      "write_64bit_value",
      [&] {
        if (nbit_refused<std::uint64_t>(address, status)) return;
        set_cache_valid(false);
        clear_memory_error();
        auto high = static_cast<std::uint32_t>(value >> 32);
        auto low = static_cast<std::uint32_t>(value);
        // Data space reads its low half from the address, so the low half goes there: the value
        // reads back as it was written.
        if (space_of(space_flags) == kSpaceData)
          core_write_data_64(address, low, high);
        else
          core_write_prog_64(address, high, low);
        nbit_write_done(status);
      },
      failed);
}

void write_32bit_value(std::uint32_t space_flags, std::uint32_t address, std::uint32_t value,
                       std::int32_t* status) noexcept {
  auto failed = [&] { nbit_write_failed(status); };
  target_frame(
      "write_32bit_value",
      [&] {
        if (nbit_refused<std::uint32_t>(address, status)) return;
        set_cache_valid(false);
        clear_memory_error();
        if (space_of(space_flags) == kSpaceData)
          core_write_data_long(address, value);
        else
          core_write_prog_long(address, value);
        nbit_write_done(status);
      },
      failed);
}

void write_16bit_value(std::uint32_t space_flags, std::uint32_t address, std::uint32_t value,
                       std::int32_t* status) noexcept {
  auto failed = [&] { nbit_write_failed(status); };
  target_frame(
      "write_16bit_value",
      [&] {
        if (nbit_refused<std::uint16_t>(address, status)) return;
        set_cache_valid(false);
        clear_memory_error();
        auto w = static_cast<std::uint16_t>(value);
        if (space_of(space_flags) == kSpaceData)
          core_write_data_word(address, w);
        else
          core_write_prog_word(address, w);
        nbit_write_done(status);
      },
      failed);
}

void write_8bit_value(std::uint32_t space_flags, std::uint32_t address, std::uint32_t value,
                      std::int32_t* status) noexcept {
  auto failed = [&] { nbit_write_failed(status); };
  target_frame(
      "write_8bit_value",
      [&] {
        if (nbit_refused<std::uint8_t>(address, status)) return;
        set_cache_valid(false);
        clear_memory_error();
        // Program space takes no byte writes.
        if (space_of(space_flags) == kSpaceData)
          core_write_data_byte(address, static_cast<std::uint8_t>(value));
        else
          set_memory_error();
        nbit_write_done(status);
      },
      failed);
}

qdx_bool get_register(std::int32_t number, std::int32_t* out) noexcept {
  return target_frame(
      "get_register",
      [&] {
        if (!out) return false;
        if (target_running_flag()) {
          *out = 0;
          return false;
        }
        std::uint32_t v = 0;
        bool ok = core_reg_get_cached(number, v);
        *out = static_cast<std::int32_t>(v);
        return ok;
      },
      [] { return false; });
}

qdx_bool set_register(std::int32_t number, std::int32_t value) noexcept {
  return target_frame(
      "set_register",
      [&] {
        if (target_running_flag()) return false;
        bool ok = core_reg_set_cached(number, static_cast<std::uint32_t>(value));
        jtag_queue_flush();
        // A write lost with the link never reached the core.
        return ok && !link_failed();
      },
      [] { return false; });
}

// These two lock through the export they call; their own guard takes no lock.
qdx_bool get_mcu_register(std::int32_t /*ignored*/, std::int32_t number,
                          std::int32_t* out) noexcept {
  return guarded(
      "get_mcu_register", true, [&] { return get_register(number, out) != 0; },
      [&] {
        if (out) *out = 0;
        return false;
      });
}

qdx_bool set_mcu_register(std::int32_t /*ignored*/, std::int32_t number,
                          std::int32_t value) noexcept {
  return guarded(
      "Set_mcu_register", true, [&] { return set_register(number, value) != 0; },
      [] { return false; });
}

void internal_refresh_cpu_values() noexcept {
  target_frame(
      "internal_refresh_cpu_values",
      [] {
        if (target_running_flag()) return;
        set_cache_valid(false);
        core_read_pc();
      },
      [] {});
}

qdx_bool control_cache() noexcept {
  return export_frame(
      "control_cache", [] { return false; }, [] { return false; });
}

qdx_bool special_features(std::uint32_t code, qdx_bool set, void* data) noexcept {
  return special_features_frame(code, [&] {
    link_resume();
    return run_special_feature(code, set != 0, data);
  });
}

// The host lets another program use the interface for a while: the pod's connection is given up
// here and taken again by load_connection_information_from_ini.
void save_connection_information_to_ini() noexcept {
  export_frame(
      "save_connection_information_to_ini",
      [] {
        exports_state& s = st();
        s.saved_device_kind = hbx_device_kind();
        save_connection_settings();
        if (port_driver_kind() == kDriverUsbPod) {
          close_port_driver();
          close_usb_pods();
          s.connection_released = true;
        } else if (port_driver_kind() == kDriverHbxUsb) {
          usb_close();
          s.connection_released = true;
        } else if (port_driver_kind() == kDriverNetwork) {
          // The host may hand the network to someone else until it loads again.
          udp_suspend();
        }
      },
      [] {});
}

void load_connection_information_from_ini() noexcept {
  export_frame(
      "load_connection_information_from_ini",
      [] {
        exports_state& s = st();
        if (port_driver_kind() == kDriverNetwork) udp_resume();
        if (s.connection_released) {
          if (port_driver_kind() == kDriverUsbPod)
            open_usb_pod(current_port() - kUsbPodBase);
          else if (port_driver_kind() == kDriverHbxUsb)
            usb_open_by_name(false, port_identity(current_port()).view());
          s.connection_released = false;
        }
        set_target_running_flag(false);
        core_connect();
      },
      [] {});
}

void show_communication_dialog() noexcept {
  export_frame(
      "show_communication_dialog", [] { reconnect_loop(); }, [] {});
}

void debug_add_low_level_menus() noexcept {
  frame_lock lock;
  try {
    add_menu_entry(kInterfacesPage);
    if (osbdm_pod_open()) add_menu_entry(kOsbdmPage);
    add_menu_entry(kHomePage);
  } catch (...) {
    // This export sets the flag before it reports.
    try {
      shared_set_error_flag();
    } catch (...) {
    }
    report_exception(current_exception_message(), "debug_add_low_level_menus");
  }
}

std::int32_t ZENLUK_Initialize(std::int32_t /*a*/, std::int32_t /*b*/) noexcept {
  frame_lock lock;
  return 0;
}

std::int32_t ZENLUK_Enable(std::int32_t /*a*/) noexcept {
  frame_lock lock;
  return 0;
}

std::int32_t ZENLUK_Update(std::int32_t /*a*/, std::int32_t /*b*/, std::int32_t /*c*/) noexcept {
  frame_lock lock;
  return 0;
}

std::int32_t ZENLUK_Close() noexcept {
  frame_lock lock;
  return 0;
}

// No lock: it is called from inside locked exports and as the evaluator's byte-read hook. A
// failed read or a thrown exception answers a value above 255, which already tells the caller
// that no byte came; the error flag is left alone, since the export that called the hook may
// well succeed.
std::uint16_t getmem_prim(std::uint32_t byte_address) noexcept {
  return guarded(
      "getmem_prim", false, [&] { return read_target_byte(byte_address); },
      [] { return kBusErrorByte; });
}

}  // extern "C"
