// Whole sessions on the simulated pod and chip, as a host with two threads drives them: a
// close_interface from another thread ends the line that waits (each run and step word, DELAY,
// a load's loop, the update's reboot wait) at its next check and then closes; the run-control
// exports with no core to reach answer no success and no running state; STEP and GO over a pod
// pulled at each of their transfers never claim a core they did not reach.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/exports.h"
#include "commands/special_features.h"
#include "core/status.h"
#include "core/thread_objects.h"
#include "core/timer.h"
#include "core/vlm_decl.h"
#include "fwupdate/update_channel.h"
#include "link/port_driver.h"
#include "platform/clock.h"
#include "platform/tick.h"
#include "qdxdsc/qdxdsc.h"
#include "target/core_access.h"
#include "usb_fixture.h"

namespace qdx::testing {
namespace {

namespace o = host_double_offsets;
using namespace std::chrono_literals;
using sim::mem_space;
using sim::run_state;

constexpr std::uint32_t kLoop = 0x8000;  // program RAM
constexpr std::uint32_t kRamEnd = 0x87FF;
constexpr std::uint16_t kNop = 0xE700;
constexpr std::uint16_t kAddOneToX0 = 0x4601;
constexpr std::uint16_t kBraBack4 = 0xA97C;  // from the word after it back to kLoop
// loop: nop / add.w #1,X0 / nop / bra loop: it runs until something stops it.
const std::vector<std::uint16_t> kLoopProgram = {kNop, kAddOneToX0, kNop, kBraBack4};
constexpr std::uint32_t kBreakpoint = 0x8002;
constexpr std::uint32_t kImage = 0x8100;  // where the load rows' image goes
constexpr std::size_t kImageRecords = 64;

constexpr auto kDeadline = 60s;
// Transfers after the line began that show it polls or steps in its loop.
constexpr std::uint64_t kLoopTraffic = 400;
constexpr const char* kEnded = "Ended: the session is closing.";

// A wait that cannot be told from a hang ends the program: its threads cannot be taken back.
[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "session_end_test: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

template <class Condition>
bool wait_until(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The host's log, kept under a lock since the line's thread writes it. When a text holds the
// cue, the line is kept in the log call until a close has marked the session: it then reaches
// its next check with the close under way, whatever the scheduler does.
struct cued_log {
  std::mutex lock;
  std::vector<std::string> texts;
  std::string cue;
  std::atomic<bool> cued{false};

  void reset(std::string new_cue = {}) {
    std::lock_guard<std::mutex> hold(lock);
    texts.clear();
    cue = std::move(new_cue);
    cued = false;
  }
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> hold(lock);
    return texts;
  }
};

cued_log& the_log() {
  static cued_log l;
  return l;
}

void hold_until_the_close_marks() {
  the_log().cued = true;
  if (!wait_until([] { return application_terminating(); })) give_up("no close came");
}

std::uint8_t keep_log(const char* text) {
  cued_log& l = the_log();
  bool hold = false;
  {
    std::lock_guard<std::mutex> guard(l.lock);
    l.texts.emplace_back(text);
    hold = !l.cue.empty() && !l.cued && std::string_view(text).find(l.cue) != std::string::npos;
  }
  if (hold) hold_until_the_close_marks();
  return 1;
}

// The update's pauses as the cue: the first holds the line as the log's cue does.
void pause_cue(std::uint32_t /*ms*/) {
  if (!the_log().cued) hold_until_the_close_marks();
}

bool holds(const std::vector<std::string>& texts, std::string_view fragment) {
  for (const std::string& t : texts)
    if (t.find(fragment) != std::string::npos) return true;
  return false;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& t : texts) all += t;
  return all;
}

// A word-addressed S1 record of the words given.
std::string s1_record(std::uint32_t address, const std::vector<std::uint16_t>& words) {
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(2 + 2 * words.size() + 1),
                                     static_cast<std::uint8_t>(address >> 8),
                                     static_cast<std::uint8_t>(address)};
  for (std::uint16_t w : words) {
    bytes.push_back(static_cast<std::uint8_t>(w >> 8));
    bytes.push_back(static_cast<std::uint8_t>(w));
  }
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  bytes.push_back(static_cast<std::uint8_t>(~sum));
  std::string line = "S1";
  char hex[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    line += hex;
  }
  return line;
}

class session_end_test : public usb_fixture {
 protected:
  void SetUp() override {
    usb_fixture::SetUp();
    the_log().reset();
    host_double::put(host.record, o::kLogFn, &keep_log);
    host.set_shared_byte(o::kErrorFlag, 0);
    // Breakpoints and counters go only into the device record's RAM.
    host.device[o::kRamCount] = 1;
    std::uint32_t first = kLoop, last = kRamEnd;
    std::memcpy(host.device.data() + o::kRamStart, &first, 4);
    std::memcpy(host.device.data() + o::kRamEnd, &last, 4);
    host.attach_device();
  }
  void TearDown() override {
    set_reboot_pause(nullptr);
    usb_fixture::TearDown();
  }
  void start_over() {
    TearDown();
    pods.clear();
    SetUp();
  }
  bool init() {
    return init_interface(reinterpret_cast<const qdx_host_callback_record*>(host.record.data())) !=
           0;
  }
  // A session on a fresh pod, its core halted at the endless loop.
  simulated_pod& session() {
    simulated_pod& p = plug(pod_identity("SIMPOD1"));
    if (!init()) ADD_FAILURE() << joined(the_log().copy());
    p.chip.load(mem_space::program, kLoop, kLoopProgram);
    EXPECT_GE(execute_command("PC 8000"), 0);
    return p;
  }
  bool error_flag() const { return host.shared[o::kErrorFlag] != 0; }

  // close_interface on a thread of its own, as the host's second thread calls it; the time it
  // took to return.
  static std::chrono::milliseconds close_from_another_thread() {
    std::promise<std::chrono::milliseconds> done;
    std::future<std::chrono::milliseconds> took = done.get_future();
    std::thread closer([&done] {
      const auto start = std::chrono::steady_clock::now();
      close_interface();
      done.set_value(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start));
    });
    if (took.wait_for(kDeadline) != std::future_status::ready)
      give_up("close_interface did not return");
    closer.join();
    return took.get();
  }
};

// What a line's wait is seen by: a text it writes before it (the line is held there until the
// close has marked the session), traffic of its loop, or the update's first pause.
enum class cue_kind : std::uint8_t { text, traffic, pause };

struct wait_row {
  const char* name;
  std::vector<std::string> setup;
  std::string line;  // empty: the update's reboot wait, through special_features
  cue_kind cue;
  std::string cue_text;
  std::optional<run_state> core_after;  // none: either
};

// The load rows' S-record image, in a folder of the test's own that goes with it.
class image_folder {
 public:
  image_folder()
      : dir_(std::filesystem::temp_directory_path() /
             ("qdx-session-end-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    std::ofstream out(file());
    for (std::size_t i = 0; i < kImageRecords; ++i)
      out << s1_record(static_cast<std::uint32_t>(kImage + 8 * i),
                       {kNop, kNop, kNop, kNop, kNop, kNop, kNop, kNop})
          << "\n";
    out << "S9030000FC\n";
  }
  ~image_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  image_folder(const image_folder&) = delete;
  image_folder& operator=(const image_folder&) = delete;
  std::string file() const { return (dir_ / "image.s19").string(); }

 private:
  std::filesystem::path dir_;
};

// Each waits for something that never comes (a halt, a PC, a key); the close ends it.
std::vector<wait_row> wait_rows(const std::string& image) {
  return {
      {"GO", {}, "GO", cue_kind::traffic, "", run_state::running},
      {"GOTIL to a PC never reached", {}, "GOTIL 8010", cue_kind::traffic, "", run_state::running},
      {"TIME", {}, "TIME", cue_kind::traffic, "", run_state::running},
      {"BGND_TIME", {}, "BGND_TIME", cue_kind::traffic, "", run_state::running},
      {"COUNT", {"COUNTER 8002"}, "COUNT", cue_kind::traffic, "", std::nullopt},
      {"GOTILROM to a PC never reached",
       {},
       "GOTILROM 8010",
       cue_kind::traffic,
       "",
       run_state::debug},
      {"STEP of a count never reached",
       {},
       "STEP 7FFFFFFF",
       cue_kind::traffic,
       "",
       run_state::debug},
      {"STEPFOR without a breakpoint", {}, "STEPFOR", cue_kind::traffic, "", run_state::debug},
      {"STEPTIL to a PC never reached",
       {},
       "STEPTIL 8010",
       cue_kind::traffic,
       "",
       run_state::debug},
      {"TRACE", {}, "TRACE", cue_kind::traffic, "", run_state::debug},
      {"DELAY", {}, "DELAY 60000", cue_kind::text, "Delaying for 60000mS", run_state::debug},
      {"LOADALL's loop", {}, "LOADALL " + image, cue_kind::text, "Loading ... ", run_state::debug},
      {"LOAD's download loop",
       {},
       "LOAD " + image,
       cue_kind::text,
       "Downloading object data",
       run_state::debug},
      {"the update's reboot wait", {}, "", cue_kind::pause, "", std::nullopt},
  };
}

bool run_waiting_call(const std::string& line) {
  if (!line.empty()) return execute_command(line.c_str()) != -1;
  std::uint32_t timeout_ms = 600000;
  return special_features(SF_REBOOT_INTERFACE, 1, &timeout_ms) != 0;
}

// Threads: the waiting line on one, the close on another.
using session_end_across_threads = session_end_test;

TEST_F(session_end_across_threads, close_interface_ends_each_waiting_line_and_closes) {
  const image_folder folder;
  for (const wait_row& r : wait_rows(folder.file())) {
    SCOPED_TRACE(r.name);
    start_over();
    simulated_pod& p = session();
    for (const std::string& s : r.setup) EXPECT_GE(execute_command(s.c_str()), 0) << s;
    the_log().reset(r.cue == cue_kind::text ? r.cue_text : std::string());
    if (r.cue == cue_kind::pause) set_reboot_pause(pause_cue);
    const std::uint64_t before = bus().transfer_count(p.handle);

    std::future<bool> succeeded =
        std::async(std::launch::async, run_waiting_call, std::string(r.line));
    const bool waiting =
        r.cue == cue_kind::traffic
            ? wait_until([&] { return bus().transfer_count(p.handle) > before + kLoopTraffic; })
            : wait_until([] { return the_log().cued.load(); });
    if (!waiting) {
      if (succeeded.wait_for(0s) != std::future_status::ready) give_up("the line never waited");
      ADD_FAILURE() << "the line ended before it waited: " << joined(the_log().copy());
      continue;
    }
    const std::chrono::milliseconds took = close_from_another_thread();
    if (succeeded.wait_for(kDeadline) != std::future_status::ready) give_up("the line went on");
    EXPECT_FALSE(succeeded.get());
    std::printf("[ close ] %-32s returned in %lld ms\n", r.name,
                static_cast<long long>(took.count()));

    const std::vector<std::string> texts = the_log().copy();
    EXPECT_TRUE(holds(texts, kEnded)) << joined(texts);
    if (!r.line.empty()) {
      ASSERT_FALSE(texts.empty());
      EXPECT_NE(texts.back().find(kEnded), std::string::npos) << "the last line says why";
      EXPECT_TRUE(error_flag());
    }
    EXPECT_EQ(thread_object_holds(api_lock_number()), 0);
    EXPECT_FALSE(target_running_flag()) << "no run is left under way";
    EXPECT_FALSE(port_open()) << "the close ran";
    if (r.core_after) {
      EXPECT_EQ(p.chip.state(), *r.core_after) << "left as the close found it";
    }
  }
}

// Nothing waits, two closes at once while a line waits, a close that meets a line just starting:
// each close returns and the session is closed once.
TEST_F(session_end_across_threads, closes_with_nothing_waiting_twice_and_racing_a_line) {
  session();
  close_from_another_thread();
  close_from_another_thread();
  EXPECT_FALSE(port_open());
  EXPECT_EQ(thread_object_holds(api_lock_number()), 0);

  start_over();
  simulated_pod& p = session();
  std::uint64_t before = bus().transfer_count(p.handle);
  std::future<std::int32_t> go =
      std::async(std::launch::async, [] { return execute_command("GO"); });
  if (!wait_until([&] { return bus().transfer_count(p.handle) > before + kLoopTraffic; }))
    give_up("GO never waited");
  std::future<std::chrono::milliseconds> second =
      std::async(std::launch::async, [] { return close_from_another_thread(); });
  close_from_another_thread();
  second.get();
  if (go.wait_for(kDeadline) != std::future_status::ready) give_up("GO went on");
  EXPECT_EQ(go.get(), -1);
  EXPECT_FALSE(port_open());

  // The line and the close set off together: whichever takes the lock first, both end (a GO
  // after the close finds no core).
  start_over();
  session();
  std::future<std::int32_t> line =
      std::async(std::launch::async, [] { return execute_command("GO"); });
  close_from_another_thread();
  if (line.wait_for(kDeadline) != std::future_status::ready) give_up("GO went on");
  line.get();
  EXPECT_FALSE(port_open());
  EXPECT_EQ(thread_object_holds(api_lock_number()), 0);
}

// The link's waits on a pod that is gone (its retries, a reply's time-out) pass on the clock
// double, not in real time; the millisecond tick moves on a second at each step, so no failure
// message is dropped as a repeat.
class fast_clock {
 public:
  fast_clock() {
    platform::clock_double_install(kCounterHz, true, kCountsPerRead);
    timer_init();
    platform::tick_double_install(tick_);
  }
  ~fast_clock() {
    platform::tick_double_remove();
    platform::clock_double_remove();
    timer_init();
  }
  void next_step() {
    tick_ += kTickStepMs;
    platform::tick_double_set(tick_);
  }
  fast_clock(const fast_clock&) = delete;
  fast_clock& operator=(const fast_clock&) = delete;

 private:
  static constexpr std::uint64_t kCounterHz = 1'000'000'000;
  static constexpr std::uint64_t kCountsPerRead = 10'000'000;  // 10 ms a reading
  static constexpr std::uint32_t kTickStepMs = 1000;
  std::uint32_t tick_ = 0;
};

bool not_connected(std::int32_t state) {
  return state == tgt_NotConnected || state == tgt_reserved2;
}

// Before a session, after one, and with its pod gone, no core answers: a step or a resume
// answers 0, and the state exports say not connected (10, or 11 for a link that failed), never
// running.
TEST_F(session_end_test, run_control_exports_with_no_core_to_reach) {
  fast_clock clock;
  struct row {
    const char* name;
    std::function<void()> prepare;
  };
  // The host has read what the session queued before the core went out of reach.
  auto drain = [] {
    while (get_target_state() != tgt_Nochange) {
    }
  };
  const row rows[] = {
      {"before init_interface", [] { clear_host_callbacks(); }},
      {"after close_interface",
       [&] {
         session();
         drain();
         close_interface();
       }},
      {"with the link failed",
       [&] {
         simulated_pod& p = session();
         drain();
         bus().unplug(p.handle);
         EXPECT_TRUE(bus().wait_events_delivered(kEventDeadlineMs));
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    start_over();
    r.prepare();
    for (auto call : {+[] { return target_resume(); }, +[] { return target_step(); }}) {
      EXPECT_EQ(call(), 0);
      EXPECT_EQ(target_running(), 0);
      const std::int32_t state = get_target_state();
      EXPECT_TRUE(not_connected(state)) << state;
      // The text is the state's just answered, never one queued before it.
      char text[64] = "";
      EXPECT_EQ(get_state_string(text, sizeof text), 1);
      EXPECT_STREQ(text, state == tgt_NotConnected ? "Target is not connected." : "tgt_reserved2");
      EXPECT_FALSE(target_running_flag());
    }
  }
}

// What the chip did since a mark in its record: program instructions run, and where the last ran.
struct chip_truth {
  std::size_t ran = 0;
  std::uint32_t last_pc = 0;
};
chip_truth since(sim::chip& chip, std::size_t mark) {
  chip_truth t;
  const auto& all = chip.record().instructions();
  for (std::size_t i = mark; i < all.size(); ++i) {
    if (all[i].source != sim::instruction_source::program) continue;
    ++t.ran;
    t.last_pc = all[i].pc;
  }
  return t;
}

// A line that did not do what it was asked says so, in one of these.
bool names_a_failure(const std::vector<std::string>& texts) {
  for (const char* f : {"Unable to go into background mode", "Target is not connected",
                        "Exception :", "Could not write breakpoint"})
    if (holds(texts, f)) return true;
  return false;
}

// The core as each sweep's operation finds it: the loop loaded, its PC at the loop's start, one
// breakpoint in it, the state queue read.
void ready_core(simulated_pod& p) {
  p.chip.load(mem_space::program, kLoop, kLoopProgram);
  EXPECT_GE(execute_command("NOBR"), 0);
  EXPECT_EQ(set_breakpoint(kBreakpoint), 1);
  EXPECT_GE(execute_command("PC 8000"), 0);
  while (get_target_state() != tgt_Nochange) {
  }
  p.chip.record().clear();
}

// The pod leaves the bus after the Nth transfer of the operation, for every N until the
// operation no longer reaches its Nth: a 1 from an export, or a line without a failure, only for
// what the chip did, and no running state once the pod is gone. Between runs the pod comes back
// and the next export brings the link back, as a host sees it.
TEST_F(session_end_test, step_and_go_over_a_pod_pulled_at_every_transfer) {
  struct operation {
    const char* name;
    std::function<bool()> run;  // answered success, or for a line: it ran
    bool line;
    // What the chip did that the success claims.
    std::function<bool(const sim::chip&, const chip_truth&)> done;
  };
  auto stepped = [](const sim::chip& c, const chip_truth& t) {
    return t.ran >= 1 && c.state() == run_state::debug;
  };
  auto started = [](const sim::chip& c, const chip_truth& t) {
    return t.ran >= 1 || c.state() == run_state::running;
  };
  auto at_breakpoint = [](const sim::chip& c, const chip_truth& t) {
    return t.ran >= 1 && t.last_pc == kBreakpoint && c.state() == run_state::debug;
  };
  const operation operations[] = {
      {"target_step", [] { return target_step() == 1; }, false, stepped},
      {"STEP", [] { return execute_command("STEP") != -1; }, true, stepped},
      {"target_resume", [] { return target_resume() == 1; }, false, started},
      {"GO to a breakpoint", [] { return execute_command("GO") != -1; }, true, at_breakpoint},
  };
  constexpr std::uint64_t kMostTransfers = 2000;
  fast_clock clock;
  for (const operation& op : operations) {
    SCOPED_TRACE(op.name);
    start_over();
    simulated_pod& p = session();
    bool completed = false;
    for (std::uint64_t n = 1; n <= kMostTransfers && !completed; ++n) {
      SCOPED_TRACE("pulled after transfer " + std::to_string(n));
      ready_core(p);
      clock.next_step();
      the_log().reset();
      bus().unplug_after_transfers(p.handle, n);
      const bool answered = op.run();
      const bool pulled = bus().device_count() == 0;
      const std::vector<std::string> texts = the_log().copy();
      const bool did = op.done(p.chip, since(p.chip, 0));
      if (op.line) {
        EXPECT_TRUE(did || names_a_failure(texts)) << "[" << joined(texts) << "]";
      } else if (answered) {
        EXPECT_TRUE(did) << "1 for what the chip did not do";
      }
      if (!pulled) {
        completed = true;
        EXPECT_TRUE(answered && did) << joined(texts);
        EXPECT_FALSE(names_a_failure(texts)) << joined(texts);
        continue;
      }
      EXPECT_EQ(target_running(), 0);
      EXPECT_FALSE(target_running_flag());
      const std::int32_t state = get_target_state();
      EXPECT_TRUE(not_connected(state)) << state;

      // The pod plugged back: the kit tells the link it arrived, and the next export's recovery
      // opens it again.
      p.handle = bus().plug(p.device->description(), p.device);
      ASSERT_TRUE(bus().wait_events_delivered(kEventDeadlineMs));
      ASSERT_EQ(target_halt(), 1) << "the link came back";
    }
    EXPECT_TRUE(completed) << "no run of it without a pulled pod";
  }
}

}  // namespace
}  // namespace qdx::testing
