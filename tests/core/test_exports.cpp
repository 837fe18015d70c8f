// The export frame and the exports' own checks: failure values, the error flag, the status line
// of a caught exception, init_interface's start-up switches and range and count checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture_host.h"
#include "api/export_frame.h"
#include "api/exports.h"
#include "commands/memory_cache.h"
#include "core/host_record.h"
#include "core/status.h"
#include "core/thread_objects.h"
#include "core/trace.h"
#include "core/vlm_decl.h"
#include "fresh_library.h"
#include "link/link_packet.h"
#include "qdxdsc/qdxdsc.h"

namespace {

using namespace qdx;

std::vector<std::string>& trace_lines() {
  static std::vector<std::string> lines;
  return lines;
}
void keep_trace(const char* line) {
  trace_lines().emplace_back(line);
}

bool traced(std::string_view text) {
  for (const std::string& l : trace_lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// What the start-up steps saw of init_interface's switches.
struct seen_switches {
  bool initializing = false;
  bool assistant = false;
};
seen_switches& seen() {
  static seen_switches s;
  return s;
}
void note_switches() {
  seen().initializing = interface_initializing();
  seen().assistant = connection_assistant_enabled();
}

class exports_test : public fresh_library {
 protected:
  void SetUp() override {
    fresh_library::SetUp();
    trace_lines().clear();
    seen() = {};
  }
  void TearDown() override {
    detach_trace_callback();
    clear_host_callbacks();
  }

  capture_host host;
};

TEST_F(exports_test, a_thrown_start_up_gives_the_status_line_the_flag_and_false) {
  struct row {
    const char* name;
    interface_startup_fn steps;
    std::string line;
  };
  const row rows[] = {
      {"runtime error", [] { throw std::runtime_error("boom"); },
       "UException : boom at init_interface\n"},
      {"command exception", [] { throw CommandException("Port not open"); },
       "UException : Port not open at init_interface\n"},
      {"not a std::exception", [] { throw 42; },
       "UException : Unknown exception at init_interface\n"},
      {"an empty message", [] { throw CommandException(""); },
       "UException : Unknown exception at init_interface\n"},
      {"terminate_program", [] { terminate_program(); }, ""},
      {"long message", [] { throw std::runtime_error(std::string(300, 'm')); },
       "UException : " + std::string(241, 'm') + "\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    host.put_at<std::uint8_t>(QDX_SR(ERROR_FLAG), 0);
    set_interface_startup_steps(r.steps);
    EXPECT_EQ(init_interface(&host.record), 0);
    EXPECT_EQ(capture_host::take(), r.line);
    EXPECT_TRUE(host.error_flag());
    EXPECT_FALSE(interface_initializing());
    EXPECT_FALSE(connection_assistant_enabled());
    EXPECT_EQ(thread_object_holds(api_lock_number()), 0);
  }
}

TEST_F(exports_test, the_exit_message_still_shows_its_box_while_tracing) {
  attach_trace_callback(keep_trace);
  set_interface_startup_steps([] { terminate_program(); });
  EXPECT_EQ(init_interface(&host.record), 0);
  EXPECT_EQ(capture_host::take(), "");
  EXPECT_TRUE(traced("TKMessageDlg : Exception : Exiting Application... at init_interface"));
  EXPECT_TRUE(traced("INIT_INTERFACE = FALSE"));
}

TEST_F(exports_test, init_interface_fills_its_shared_fields_and_queues_the_new_configuration) {
  attach_trace_callback(keep_trace);
  set_interface_startup_steps(note_switches);
  EXPECT_EQ(init_interface(&host.record), 1);
  EXPECT_TRUE(seen().initializing);
  EXPECT_TRUE(seen().assistant);
  EXPECT_FALSE(interface_initializing());
  EXPECT_FALSE(connection_assistant_enabled());
  EXPECT_EQ(host.byte_at(QDX_SR(ARCHITECTURE_NAME)), 3);
  EXPECT_EQ(std::memcmp(host.shared.data() + QDX_SR(ARCHITECTURE_NAME) + 1, "ARM", 3), 0);
  EXPECT_EQ(host.i32_at(QDX_SR(ARCHITECTURE_CODE)), 8);
  EXPECT_EQ(host.i32_at(QDX_SR(WORD_257)), -1);
  EXPECT_EQ(host.i32_at(QDX_SR(WORD_261)), 0);
  EXPECT_FALSE(host.error_flag());
  EXPECT_EQ(state_queue_pop(), tgt_NewConfiguration);
  EXPECT_EQ(state_queue_current_text().view(), "MCU Device Selection has been changed.");
  EXPECT_TRUE(traced("INIT_INTERFACE = TRUE"));
}

TEST_F(exports_test, init_interface_answers_false_for_what_it_could_not_start) {
  struct row {
    const char* name;
    interface_startup_fn steps;
    bool flag_before;
    qdx_bool result;
  };
  const row rows[] = {
      {"started", [] {}, false, 1},
      {"no start-up steps", nullptr, false, 0},
      {"error flag left from before", [] {}, true, 0},
      {"exit requested", [] { set_exit_requested(true); }, false, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    host.put_at<std::uint8_t>(QDX_SR(ERROR_FLAG), r.flag_before ? 1 : 0);
    set_interface_startup_steps(r.steps);
    EXPECT_EQ(init_interface(&host.record), r.result);
  }
}

TEST_F(exports_test, init_interface_without_a_shared_record_or_host) {
  set_interface_startup_steps([] {});
  host.record.shared_record = nullptr;
  EXPECT_EQ(init_interface(&host.record), 1);
  EXPECT_FALSE(host_shared_record_present());
  status_line("still heard");
  EXPECT_EQ(capture_host::take(), "Ustill heard\n");
  EXPECT_EQ(init_interface(nullptr), 1);
  status_line("nobody hears this");
  EXPECT_EQ(capture_host::take(), "");
}

TEST_F(exports_test, switches_go_back_to_what_a_running_line_had_set) {
  set_interface_initializing(true);
  set_interface_startup_steps([] { throw std::runtime_error("port gone"); });
  EXPECT_EQ(init_interface(&host.record), 0);
  EXPECT_TRUE(interface_initializing());
}

TEST_F(exports_test, close_interface_drops_the_host) {
  set_interface_startup_steps([] {});
  init_interface(&host.record);
  capture_host::take();
  close_interface();
  status_line("after close");
  EXPECT_EQ(capture_host::take(), "");
  EXPECT_FALSE(host_shared_record_present());
}

// A read that reached nothing counts no byte read, through the read cache or past it; after
// close_interface there is no port and no host to tell, and a line is not run.
TEST_F(exports_test, without_a_session_nothing_runs_and_nothing_counts_as_read) {
  auto nothing_read = [](bool through_cache) {
    restore_cache_enabled(through_cache);
    std::uint8_t buffer[4] = {};
    std::int32_t done = 99;
    EXPECT_NE(read_bytes(0x100, buffer, 4, &done), QDX_MEM_DONE);
    EXPECT_EQ(done, 0) << (through_cache ? "through the cache" : "as one block");
  };
  nothing_read(true);
  nothing_read(false);
  set_interface_startup_steps([] {});
  init_interface(&host.record);
  close_interface();
  capture_host::take();
  for (const char* line : {"LOADV prog.s19", "VER", "DUMP.W 0 3"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(execute_command(line), -1);
  }
  nothing_read(true);
  EXPECT_EQ(capture_host::take(), "");
}

TEST_F(exports_test, the_frame_releases_the_lock_and_reports_under_its_routine) {
  set_host_callbacks(&host.record);
  int r = export_frame(
      "some_export", []() -> int { throw std::logic_error("bad state"); }, [] { return -7; });
  EXPECT_EQ(r, -7);
  EXPECT_EQ(capture_host::take(), "UException : bad state at some_export\n");
  EXPECT_TRUE(host.error_flag());
  EXPECT_EQ(thread_object_holds(api_lock_number()), 0);
  host.put_at<std::uint8_t>(QDX_SR(ERROR_FLAG), 0);
  r = guarded(
      "flagless", false, []() -> int { throw std::logic_error("x"); }, [] { return 0; });
  EXPECT_FALSE(host.error_flag());
}

TEST_F(exports_test, addresses_above_max_address_answer_3_without_wrapping) {
  struct row {
    const char* name;
    std::uint32_t max;
    std::int32_t (*access)(std::uint32_t);
    std::uint32_t address;
    bool above;
  };
  static std::uint32_t l;
  static std::uint16_t w;
  static std::uint8_t b;
  auto rl = [](std::uint32_t a) { return read_data_long(a, &l); };
  auto rw = [](std::uint32_t a) { return read_data_word(a, &w); };
  auto rb = [](std::uint32_t a) { return read_data_byte(a, &b); };
  auto wl = [](std::uint32_t a) { return write_data_long(a, 0); };
  auto ww = [](std::uint32_t a) { return write_data_word(a, 0); };
  auto wb = [](std::uint32_t a) { return write_data_byte(a, 0); };
  const row rows[] = {
      {"long past the end", 0xFFFFFF, rl, 0xFFFFFD, true},
      {"long at the end", 0xFFFFFF, rl, 0xFFFFFC, false},
      {"word past the end", 0xFFFFFF, rw, 0xFFFFFF, true},
      {"byte at the end", 0xFFFFFF, rb, 0xFFFFFF, false},
      {"byte past the end", 0xFFFFFF, rb, 0x1000000, true},
      {"long write past the end", 0xFFFFFF, wl, 0xFFFFFE, true},
      {"word write at the end", 0xFFFFFF, ww, 0xFFFFFE, false},
      {"byte write past the end", 0xFFFF, wb, 0x10000, true},
      {"long at the top of 32 bits", 0xFFFFFFFF, rl, 0xFFFFFFFE, true},
      {"word at the top of 32 bits", 0xFFFFFFFF, rw, 0xFFFFFFFF, true},
      {"long write at the top of 32 bits", 0xFFFFFFFF, wl, 0xFFFFFFFD, true},
      {"long below the top of 32 bits", 0xFFFFFFFF, rl, 0xFFFFFFFC, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    set_max_address(r.max);
    std::int32_t result = r.access(r.address);
    if (r.above) {
      EXPECT_EQ(result, QDX_MEM_ABOVE_MAX_ADDRESS);
      EXPECT_EQ(mem_result(), QDX_MEM_ABOVE_MAX_ADDRESS);
    } else {
      EXPECT_NE(result, QDX_MEM_ABOVE_MAX_ADDRESS);
    }
  }
}

TEST_F(exports_test, negative_counts_and_sizes_are_refused) {
  std::uint8_t buffer[8] = {};
  std::int32_t done = 99;
  char text[8] = "keep";
  EXPECT_EQ(read_bytes(0, buffer, -2, &done), QDX_MEM_EXCEPTION);
  EXPECT_EQ(write_bytes(0, buffer, -2, &done), QDX_MEM_EXCEPTION);
  done = 99;
  EXPECT_EQ(test_write_bytes(0, -1, &done), QDX_MEM_EXCEPTION);
  EXPECT_EQ(done, 99);
  EXPECT_EQ(put_block(QDX_SPACE_DATA, 0, -1, 2, buffer, nullptr), 0);
  EXPECT_EQ(get_block(QDX_SPACE_DATA, 0, -4, 2, buffer, nullptr), 0);
  EXPECT_EQ(get_state_string(text, -1), 0);
  EXPECT_STREQ(text, "keep");
  EXPECT_EQ(mem_result(), QDX_MEM_DONE);
}

TEST_F(exports_test, byte_counts) {
  std::uint8_t buffer[4] = {};
  std::int32_t done = 99;
  EXPECT_EQ(read_bytes(0x100, buffer, 0, &done), QDX_MEM_DONE);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(test_write_bytes(0x100, 8, &done), QDX_MEM_DONE);
  EXPECT_EQ(done, 8);
  EXPECT_EQ(read_bytes(0x100, buffer, 3, &done), QDX_MEM_BAD_COUNT);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(mem_result(), QDX_MEM_BAD_COUNT);
  EXPECT_EQ(test_write_bytes(0x100, 2, &done), QDX_MEM_DONE);
  EXPECT_EQ(mem_result(), QDX_MEM_DONE);
  EXPECT_EQ(write_bytes(0x100, buffer, 1, &done), QDX_MEM_BAD_COUNT);
  EXPECT_EQ(mem_result(), QDX_MEM_BAD_COUNT);
  EXPECT_EQ(read_bytes(0x100, buffer, 0, &done), QDX_MEM_DONE);
  EXPECT_EQ(mem_result(), QDX_MEM_BAD_COUNT);
  EXPECT_EQ(put_block(QDX_SPACE_DATA, 0, 0, 2, buffer, nullptr), 1);
}

TEST_F(exports_test, an_8bit_write_to_program_space_is_refused_with_status_2) {
  struct {
    const char* name;
    std::uint32_t flags;
    std::uint8_t default_space;
    std::int32_t status;
  } cases[] = {
      {"program flag", QDX_SPACE_PROGRAM, 1, 2},
      {"no flag, program by default", 0, 0, 2},
      // No interface is open here: the data-space write is tried and fails as an access.
      {"data wins over program", QDX_SPACE_DATA | QDX_SPACE_PROGRAM, 0, 2},
      {"no flag, data by default", 0, 1, 2},
  };
  for (const auto& c : cases) {
    set_default_data_space(c.default_space);
    std::int32_t status = -1;
    write_8bit_value(c.flags, 0x100, 0x5A, &status);
    EXPECT_EQ(status, c.status) << c.name;
  }
  set_default_data_space(1);
}

TEST_F(exports_test, get_state_string_cuts_to_the_size_given) {
  char text[16] = "untouched";
  EXPECT_EQ(get_state_string(text, 0), 0);
  EXPECT_STREQ(text, "untouched");
  state_queue_push(tgt_Halted, "Target has halted.");
  state_queue_pop();
  EXPECT_EQ(get_state_string(text, 1), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(get_state_string(text, 5), 1);
  EXPECT_STREQ(text, "Targ");
  EXPECT_EQ(get_state_string(nullptr, 5), 0);
}

TEST_F(exports_test, get_target_state_hands_out_the_queued_states_one_at_a_time) {
  set_interface_startup_steps([] { state_queue_push(tgt_Running, ""); });
  ASSERT_EQ(init_interface(&host.record), 1);
  char text[64] = "";
  EXPECT_EQ(get_target_state(), tgt_NewConfiguration);
  EXPECT_EQ(get_state_string(text, sizeof text), 1);
  EXPECT_STREQ(text, "MCU Device Selection has been changed.");
  // The queued run state carries an empty text.
  EXPECT_EQ(get_target_state(), tgt_Running);
  EXPECT_EQ(get_state_string(text, sizeof text), 0);
  EXPECT_EQ(get_target_state(), tgt_Nochange);
  EXPECT_EQ(get_target_state(), tgt_Nochange);
  EXPECT_FALSE(host.error_flag());
}

TEST_F(exports_test, get_target_state_with_a_failed_link_answers_11_and_empties_the_queue) {
  ASSERT_EQ(init_interface(&host.record), 0);
  state_queue_push(tgt_Halted, "Target has halted.");
  set_HS_ERROR(kLinkFailed);
  EXPECT_EQ(get_target_state(), tgt_reserved2);
  EXPECT_TRUE(host.error_flag());
  EXPECT_EQ(state_queue_last_run_state(), tgt_reserved2);
  reset_link_state();
  // What was queued before the failure is gone.
  EXPECT_EQ(get_target_state(), tgt_Nochange);
}

TEST_F(exports_test, execute_command_refuses_while_the_target_runs) {
  set_target_running_flag(true);
  EXPECT_EQ(execute_command("help"), -1);
  set_target_running_flag(false);
  EXPECT_EQ(execute_command(nullptr), -1);
}

// A host thread that sends a line while another thread's line waits: the running line holds
// the library-wide lock, so the new line only presses its key, as a re-entered line does.
class line_key_across_threads : public fresh_library {};

TEST_F(line_key_across_threads, a_line_from_another_thread_ends_the_waiting_one) {
  capture_host host;
  qdx::set_host_callbacks(&host.record);
  std::int32_t waited = 99;
  std::thread runner([&] { waited = execute_command("delay 60000"); });
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!interface_initializing() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  ASSERT_TRUE(interface_initializing());
  EXPECT_EQ(execute_command("ver"), -1);
  runner.join();
  EXPECT_EQ(waited, 0);
  const std::string said = capture_host::take();
  EXPECT_NE(said.find("UAborted.\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("QDXDSC"), std::string::npos) << said;
  // With no line running the next one runs as usual.
  EXPECT_EQ(execute_command("ver"), 0);
  EXPECT_NE(capture_host::take().find("QDXDSC"), std::string::npos);
  qdx::clear_host_callbacks();
}

// The log of a host whose second thread closes: the line's thread writes it, so under a lock.
// The line waits in the log call that shows its DELAY until the close has marked the session.
struct locked_log {
  std::mutex lock;
  std::vector<std::string> texts;
  std::atomic<bool> delaying{false};
};
locked_log& the_locked_log() {
  static locked_log l;
  return l;
}
std::uint8_t keep_locked(const char* text) {
  locked_log& l = the_locked_log();
  {
    std::lock_guard<std::mutex> hold(l.lock);
    l.texts.emplace_back(text);
  }
  if (std::string_view(text).find("Delaying for 60000") != std::string_view::npos) {
    l.delaying = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!application_terminating() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
  }
  return 1;
}
std::string take_locked() {
  locked_log& l = the_locked_log();
  std::lock_guard<std::mutex> hold(l.lock);
  std::string all;
  for (const std::string& t : l.texts) all += t;
  l.texts.clear();
  return all;
}

// A close from another thread ends the line that waits; the next session's first wait runs to
// its end, not ended at once by the key that the close pressed to end the last one.
class session_after_close : public fresh_library {};

TEST_F(session_after_close, the_next_session_waits_as_the_first_did) {
  capture_host host;
  host.record.host_log_fn = &keep_locked;
  take_locked();
  the_locked_log().delaying = false;
  set_interface_startup_steps([] {});
  ASSERT_EQ(init_interface(&host.record), 1);
  std::future<std::int32_t> line =
      std::async(std::launch::async, [] { return execute_command("delay 60000"); });
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!the_locked_log().delaying && std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  ASSERT_TRUE(the_locked_log().delaying);
  close_interface();
  ASSERT_EQ(line.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(line.get(), -1);
  EXPECT_NE(take_locked().find("UEnded: the session is closing.\n"), std::string::npos);

  host.put_at<std::uint8_t>(QDX_SR(ERROR_FLAG), 0);
  ASSERT_EQ(init_interface(&host.record), 1);
  EXPECT_FALSE(application_terminating());
  EXPECT_EQ(execute_command("delay 1"), 0);
  const std::string said = take_locked();
  EXPECT_NE(said.find("UDone.\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("Aborted"), std::string::npos) << said;
  set_interface_startup_steps(nullptr);
  clear_host_callbacks();
}

struct menu_call {
  std::string caption;
  std::int32_t id;
};
std::vector<menu_call>& menu_calls() {
  static std::vector<menu_call> calls;
  return calls;
}
qdx_menu_handler_fn menu_handler = nullptr;

std::int32_t QDX_REGISTER keep_menu_item(std::int32_t a, std::int32_t b,
                                         const std::uint8_t* caption, qdx_menu_handler_fn handler,
                                         std::int32_t id) {
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  menu_calls().push_back({std::string(reinterpret_cast<const char*>(caption + 1), caption[0]), id});
  menu_handler = handler;
  return 1;
}

TEST_F(exports_test, low_level_menus_in_order) {
  menu_calls().clear();
  host.put_at<qdx_host_menu_item_fn>(QDX_SR(HOST_MENU_ITEM_FN), keep_menu_item);
  set_host_callbacks(&host.record);
  debug_add_low_level_menus();
  ASSERT_EQ(menu_calls().size(), 2u);
  EXPECT_EQ(menu_calls()[0].caption, "Compatible Hardware Interfaces ...");
  EXPECT_EQ(menu_calls()[0].id, 2);
  EXPECT_EQ(menu_calls()[1].caption, "Tarvosk Homepage ...");
  EXPECT_EQ(menu_calls()[1].id, 1);
  ASSERT_NE(menu_handler, nullptr);
  // No address is configured, and 99 names no page: nothing opens, nothing is reported.
  menu_handler(1, 0);
  menu_handler(99, 0);
  EXPECT_EQ(capture_host::take(), "");
  EXPECT_FALSE(host.error_flag());
}

TEST_F(exports_test, zenluk_stubs_answer_0) {
  EXPECT_EQ(ZENLUK_Initialize(1, 2), 0);
  EXPECT_EQ(ZENLUK_Enable(1), 0);
  EXPECT_EQ(ZENLUK_Update(1, 2, 3), 0);
  EXPECT_EQ(ZENLUK_Close(), 0);
  EXPECT_EQ(thread_object_holds(api_lock_number()), 0);
}

}  // namespace
