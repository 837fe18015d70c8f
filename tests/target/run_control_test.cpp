// Breakpoints with pass counts, hit counters, traces and runs of the command language and the
// run exports, on the simulated chip behind the simulated pod.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "commands/breakpoints.h"
#include "commands/command_engine.h"
#include "commands/hit_counters.h"
#include "commands/load_commands.h"
#include "core/host_record.h"
#include "core/messages.h"
#include "core/status.h"
#include "core/vlm_decl.h"
#include "qdxdsc/qdxdsc.h"
#include "target/chip_on_pod.h"

namespace qdx::testing {
namespace {

using sim::core_reg;
using sim::mem_space;

constexpr std::uint32_t kLoop = 0x8000;  // program RAM
constexpr std::uint16_t kNop = 0xE700;
constexpr std::uint16_t kAddOneToX0 = 0x4601;
constexpr std::uint16_t kBraBack4 = 0xA97C;  // from the word after it back to kLoop
constexpr std::uint32_t kRamEnd = 0x87FF;
constexpr std::uint32_t kFlashWord = 0x0010;

// loop: nop / add.w #1,X0 / nop / bra loop, then words the loop never reaches.
const std::vector<std::uint16_t> kProgram = {kNop,   kAddOneToX0, kNop, kBraBack4,
                                             0x1234, 0x5678,      kNop, kNop};

class run_control_test : public chip_on_pod {
 protected:
  void SetUp() override {
    chip_on_pod::SetUp();
    texts().clear();
    reentry() = nullptr;
    device_ = {};
    device_.ram_range_count = 1;
    device_.ram_range_start[0] = kLoop;
    device_.ram_range_end[0] = kRamEnd;
    shared_ = {};
    shared_.device_record = &device_;
    record_ = {};
    record_.host_log_fn = &collect;
    record_.shared_record = &shared_;
    set_host_callbacks(&record_);
    set_debugger_messages_enabled(true);
    connect();
    chip.load(mem_space::program, kLoop, kProgram);
    chip.set_reg(core_reg::x0, 0);
    ASSERT_TRUE(core_reg_set_cached(kRegX0, 0));
    ASSERT_TRUE(core_reg_set_cached(kRegPC, kLoop));
    jtag_queue_flush();
  }
  void TearDown() override {
    reentry() = nullptr;
    clear_host_callbacks();
    chip_on_pod::TearDown();
  }

  // The test starts over on a chip without faults.
  void start_over() {
    chip.set_fault(sim::chip_fault::never_debug, false);
    chip.set_tdo_fault(sim::tdo_fault::none);
    TearDown();
    SetUp();
  }
  std::vector<std::uint16_t> program_words() const {
    std::vector<std::uint16_t> w;
    for (std::uint32_t a = kLoop; a < kLoop + kProgram.size(); ++a)
      w.push_back(chip.peek(mem_space::program, a));
    return w;
  }
  std::uint32_t user_x0() {
    std::uint32_t v = 0;
    EXPECT_TRUE(core_reg_get_cached(kRegX0, v));
    return v;
  }
  static bool received(const std::string& text) {
    for (const auto& t : texts())
      if (t == text) return true;
    return false;
  }
  static std::vector<std::string>& texts() {
    static std::vector<std::string> t;
    return t;
  }
  static std::function<void(const std::string&)>& reentry() {
    static std::function<void(const std::string&)> f;
    return f;
  }

  qdx_host_device_record device_{};

 private:
  static std::uint8_t collect(const char* text) {
    texts().emplace_back(text);
    if (auto f = reentry()) f(text);
    return 1;
  }
  qdx_host_shared_record shared_{};
  qdx_host_callback_record record_{};
};

TEST_F(run_control_test, a_pass_count_of_three_stops_on_the_third_hit_and_starts_over) {
  execute_command_line("br 8002 3");
  ASSERT_EQ(breakpoint_count(), 1);
  execute_command_line("go");
  EXPECT_EQ(chip.state(), sim::run_state::debug);
  EXPECT_EQ(pc_mirror(), 0x8002);  // moved back onto the breakpoint
  EXPECT_EQ(user_x0(), 3u);
  EXPECT_EQ(breakpoint_entry(1)->pass_count_left, 3);
  EXPECT_EQ(program_words(), kProgram);
  EXPECT_FALSE(target_running_flag());
  // The next GO starts on the breakpoint: it steps off it first and counts three more passes.
  execute_command_line("go");
  EXPECT_EQ(pc_mirror(), 0x8002);
  EXPECT_EQ(user_x0(), 6u);
  EXPECT_EQ(program_words(), kProgram);
  for (const auto& e : chip.record().errors()) ADD_FAILURE() << e.text;
}

// Pass counts run from 1 to $FFFF, both ends taken.
TEST_F(run_control_test, pass_counts_from_one_to_ffff) {
  struct {
    const char* line;
    bool taken;
  } cases[] = {{"br 8002 1", true}, {"br 8003 ffff", true}, {"br 8004 10000", false},
               {"br 8005 0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    texts().clear();
    std::int32_t before = breakpoint_count();
    execute_command_line(c.line);
    EXPECT_EQ(breakpoint_count(), before + (c.taken ? 1 : 0));
    EXPECT_EQ(received("UCount value must be between 1 and $FFFF.\n"), !c.taken);
  }
  EXPECT_EQ(breakpoint_entry(2)->pass_count_left, 0xFFFF);
}

TEST_F(run_control_test, gotil_and_stepfor_stop_at_their_address_and_leave_the_program_as_it_was) {
  struct {
    const char* name;
    std::vector<const char*> lines;
    std::uint32_t pc;
    const char* says;
  } cases[] = {
      {"gotil", {"gotil 8002"}, 0x8002, nullptr},
      {"stepfor", {"br 8002", "stepfor"}, 0x8002, "UPreset breakpoint reached.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(core_reg_set_cached(kRegPC, kLoop));
    texts().clear();
    for (const char* line : c.lines) execute_command_line(line);
    EXPECT_EQ(pc_mirror(), static_cast<std::int32_t>(c.pc));
    if (c.says) {
      EXPECT_TRUE(received(c.says));
    }
    EXPECT_EQ(program_words(), kProgram);
    execute_command_line("nobr");
  }
}

TEST_F(run_control_test, go_to_a_stop_address_leaves_no_breakpoint_behind) {
  execute_command_line("go 8000 8003");
  EXPECT_EQ(pc_mirror(), 0x8003);
  EXPECT_EQ(user_x0(), 1u);
  EXPECT_EQ(breakpoint_count(), 0);
  EXPECT_EQ(program_words(), kProgram);
}

TEST_F(run_control_test, counters_count_every_pass_while_the_run_goes_on) {
  execute_command_line("counter 8001");
  execute_command_line("br 8003 4");
  execute_command_line("br 8001");  // refused: a counter is there
  EXPECT_TRUE(received("EAttempt to set a breakpoint where a counter exists.\n"));
  ASSERT_EQ(counter_count(), 1);
  ASSERT_EQ(breakpoint_count(), 1);
  execute_command_line("count");
  EXPECT_EQ(pc_mirror(), 0x8003);
  EXPECT_EQ(counter_entry(1)->hit_count, 4u);
  EXPECT_EQ(user_x0(), 4u);  // the counted instruction itself ran each time
  EXPECT_EQ(program_words(), kProgram);
  // Each COUNT counts afresh.
  execute_command_line("count");
  EXPECT_EQ(counter_entry(1)->hit_count, 4u);
  texts().clear();
  execute_command_line("counter");
  EXPECT_EQ(texts().front(), "UExisting counters are:\n");
  execute_command_line("counter 8001");
  EXPECT_EQ(counter_count(), 0);
}

TEST_F(run_control_test, fifty_counters_and_no_more) {
  for (std::uint32_t i = 0; i < kMaxCounters; ++i)
    execute_command_line("counter " + std::to_string(8100 + i));
  EXPECT_EQ(counter_count(), kMaxCounters);
  EXPECT_FALSE(received("EToo many counters set.\n"));
  execute_command_line("counter 8200");
  EXPECT_EQ(counter_count(), kMaxCounters);
  EXPECT_TRUE(received("EToo many counters set.\n"));
}

TEST_F(run_control_test, a_trace_records_every_pc_and_dumps_newest_first) {
  execute_command_line("trace 8000 8003");
  EXPECT_EQ(pc_mirror(), 0x8003);
  EXPECT_TRUE(received("UPress F7 to view trace buffer.\n"));
  texts().clear();
  execute_command_line("dump_trace");
  const std::vector<std::string> want = {
      "UDump of trace buffer.\n",
      "U00008003 : Unknown Instruction $A97C; PC  \n",
      "U00008002 : Unknown Instruction $E700;-0001\n",
      "U00008001 : Unknown Instruction $4601;-0002\n",
      "U00008000 : Unknown Instruction $E700;-0003\n",
  };
  EXPECT_EQ(texts(), want);
}

TEST_F(run_control_test, three_hundred_traced_steps_dump_255_lines) {
  execute_command_line("br 8003 75");  // the trace stops at a breakpoint without counting it
  execute_command_line("nobr");
  for (int i = 0; i < 75; ++i) execute_command_line("trace 8000 8003");
  texts().clear();
  execute_command_line("dump_trace");
  ASSERT_EQ(texts().size(), 256u);
  EXPECT_EQ(texts()[1], "U00008003 : Unknown Instruction $A97C; PC  \n");
  EXPECT_EQ(texts()[255].substr(texts()[255].size() - 7), ";-00FE\n");
}

TEST_F(run_control_test, gotilrom_time_and_bgnd_time_report_their_counts_and_times) {
  execute_command_line("gotilrom");
  EXPECT_TRUE(received("U0 steps were executed.\n"));
  execute_command_line("gotilrom 8003");
  EXPECT_TRUE(received("U3 steps were executed.\n"));
  EXPECT_EQ(pc_mirror(), 0x8003);
  texts().clear();
  execute_command_line("time 8000 8002");
  EXPECT_EQ(pc_mirror(), 0x8002);
  ASSERT_FALSE(texts().empty());
  EXPECT_EQ(texts().back().rfind("UTotal time > ", 0), 0u);
  EXPECT_EQ(breakpoint_count(), 0);
  // A background instruction in the loop: each timed run ends one word past it.
  chip.poke(mem_space::program, kLoop + 2, breakpoint_opcode);
  texts().clear();
  execute_command_line("bgnd_time 3");
  std::size_t runs = 0;
  for (const auto& t : texts()) runs += t.rfind("UPC=00008003 DELTA_TIME=", 0) == 0 ? 1 : 0;
  EXPECT_EQ(runs, 3u);
  EXPECT_EQ(user_x0(), 4u);  // one add each by GOTILROM and TIME, two by the timed runs
  EXPECT_FALSE(target_running_flag());
}

TEST_F(run_control_test, a_line_from_the_host_ends_a_run_that_would_never_stop) {
  reentry() = [](const std::string& text) {
    if (text.find("Waiting for keystroke") != std::string::npos) execute_command("stop");
  };
  execute_command_line("go");
  EXPECT_TRUE(received("UAborted by user."));
  EXPECT_EQ(chip.state(), sim::run_state::debug);
  EXPECT_FALSE(target_running_flag());
  EXPECT_FALSE(key_hit());
  EXPECT_EQ(program_words(), kProgram);
}

TEST_F(run_control_test, a_line_from_the_host_ends_counted_steps_and_traces) {
  int sent = 0;
  reentry() = [&](const std::string& text) {
    if (text.find("Tracing") != std::string::npos && sent++ == 0) execute_command("stop");
  };
  execute_command_line("trace");  // no stop address: only a breakpoint or a key ends it
  EXPECT_TRUE(received("UAborted by user."));
  EXPECT_FALSE(target_running_flag());
  set_key_hit(true);
  execute_command_line("step 1000000");
  EXPECT_TRUE(received("UStep command aborted by user.\n"));
  set_key_hit(true);
  execute_command_line("stepfor");
  EXPECT_TRUE(received("UStepfor command aborted by user.\n"));
}

TEST_F(run_control_test, a_failed_plant_restores_only_the_words_that_were_planted) {
  device_.ram_range_count = 2;
  device_.ram_range_start[1] = 0;
  device_.ram_range_end[1] = 0x1FFF;  // flash: a plain write does not change it
  std::uint16_t flash_word = chip.peek(mem_space::program, kFlashWord);
  execute_command_line("br 8002");
  execute_command_line("br 10");
  execute_command_line("br 8005");
  ASSERT_EQ(breakpoint_count(), 3);
  execute_command_line("go");
  EXPECT_TRUE(received("ECould not write breakpoint to hardware.\n"));
  EXPECT_EQ(pc_mirror(), 0x8002);
  EXPECT_EQ(program_words(), kProgram);  // P:8005 keeps 0x5678, never a stale saved word
  EXPECT_EQ(chip.peek(mem_space::program, kFlashWord), flash_word);
}

// A core out of reach is never shown as data. After a step that does not come back the core
// runs and says so: every command answers as it does while the target runs; with no core
// answering, or no interface after a start-up that opened none, it is not connected. No command
// prints a value, "Filling ." or " done", nothing reaches memory, the exports fail, and the
// host's halt brings the running core back.
TEST_F(run_control_test, commands_after_a_failed_step_or_start_up_name_the_failure) {
  const std::string running_memory = "E" + std::string(error_message_text(15)) + "\n";
  const std::string running_command = "E" + std::string(error_message_text(35)) + "\n";
  const std::string running_register = "E" + std::string(error_message_text(46)) + "\n";
  const std::string not_connected = "ETarget is not connected.\n";
  // An image for the program the test runs, and a debug-file load that stores nothing: what a
  // load reports after the answer.
  const std::string image = (std::filesystem::temp_directory_path() /
                             ("qdx_run_control_" + std::to_string(::getpid()) + ".s19"))
                                .string();
  std::ofstream(image) << "S1078000FFFFFFFF7C\nS9030000FC\n";
  auto stores_nothing = [](std::string_view, std::int32_t) { return true; };
  struct row {
    std::string line;
    const std::string& while_running;
    std::vector<std::string> then = {};
  };
  const row rows[] = {
      {"loadall " + image, running_memory},
      {"verify " + image, running_memory},
      {"loadv " + image, running_memory},
      {"load " + image, running_memory, {"UDownloading object code to target failed.\n"}},
      {"dump 0 f", running_command},          {"dump.w 0 f", running_command},
      {"dump.l 0 7", running_command},        {"dasm 8000 8002", running_command},
      {"mm 200 1", running_memory},           {"mm.w 100 1 2", running_memory},
      {"mm.l 100 1", running_memory},         {"fill 200 21f 5a", running_memory},
      {"fill.w 100 107 1234", running_memory}, {"fill.l 100 107 1", running_memory},
      {"upload_srec 8000 800f", running_memory}, {"pc 8001", running_register},
      {"x0 1234", running_register},          {"sr 0", running_register},
      {"reg", running_register},
      {"step", running_command},              {"step 5", running_command},
      {"stepfor", running_command},           {"steptil 8003", running_command},
      {"go", running_command},                {"gotil 8002", running_command},
      {"trace", running_command},
  };
  enum class situation { step_failed, core_silent, no_interface };
  for (situation how : {situation::step_failed, situation::core_silent, situation::no_interface}) {
    SCOPED_TRACE(static_cast<int>(how));
    start_over();
    install_debug_file_load(stores_nothing);
    chip.poke(mem_space::data, 0x100, 0x0BAD);
    if (how == situation::step_failed) {
      chip.set_fault(sim::chip_fault::never_debug, true);
      texts().clear();
      execute_command_line("step");
      ASSERT_TRUE(received("EUnable to go into background mode.\n"));
      ASSERT_EQ(chip.state(), sim::run_state::running);
    } else if (how == situation::core_silent) {
      chip.set_tdo_fault(sim::tdo_fault::stuck_low);
    } else {
      close_port_driver();
    }
    // A command that went on to wait for the core would meet this key instead of waiting on.
    reentry() = [](const std::string&) { set_key_hit(true); };
    for (const row& r : rows) {
      texts().clear();
      execute_command_line(r.line);
      set_key_hit(false);
      std::vector<std::string> answer = {how == situation::step_failed ? r.while_running
                                                                        : not_connected};
      answer.insert(answer.end(), r.then.begin(), r.then.end());
      EXPECT_EQ(texts(), answer) << r.line;
      EXPECT_FALSE(target_running_flag()) << r.line;
    }
    reentry() = nullptr;
    std::uint16_t w = 0;
    EXPECT_EQ(read_data_word(0x100, &w), QDX_MEM_ACCESS_FAILED);
    EXPECT_EQ(write_data_word(0x100, 0x1234), QDX_MEM_ACCESS_FAILED);
    std::int32_t pc = 0;
    EXPECT_FALSE(get_register(kRegPC, &pc));
    EXPECT_EQ(chip.peek(mem_space::data, 0x100), 0x0BAD);
    EXPECT_EQ(program_words(), kProgram);
    for (const auto& e : chip.record().errors()) ADD_FAILURE() << e.text;
  }
  install_debug_file_load(nullptr);
  std::filesystem::remove(image);
  // A host that polls learns that the target runs; its halt brings the core back.
  start_over();
  chip.set_fault(sim::chip_fault::never_debug, true);
  execute_command_line("step");
  get_target_state();
  EXPECT_TRUE(target_running_flag());
  chip.set_fault(sim::chip_fault::never_debug, false);
  EXPECT_TRUE(target_halt());
  EXPECT_FALSE(target_running_flag());
  texts().clear();
  execute_command_line("dump.w 1 1");  // X:0001 is P:8001
  EXPECT_TRUE(received("U000001 4601\n"));
}

// A step that does not come back ends the stepping commands with message 2, once; GOTIL to the
// address the core stands on steps off it first.
TEST_F(run_control_test, a_failed_step_ends_the_stepping_commands) {
  for (const char* line :
       {"stepfor", "step 3", "steptil 8003", "gotilrom 8003", "trace 8000 8003", "gotil 8000"}) {
    SCOPED_TRACE(line);
    start_over();
    chip.set_fault(sim::chip_fault::never_debug, true);
    // A loop that went on after the failure would meet this key and say it was aborted.
    reentry() = [](const std::string& text) {
      if (text.find("Unable to go into background mode.") != std::string::npos) set_key_hit(true);
    };
    texts().clear();
    execute_command_line(line);
    reentry() = nullptr;
    EXPECT_EQ(std::count(texts().begin(), texts().end(), "EUnable to go into background mode.\n"),
              1);
    for (const auto& t : texts()) EXPECT_EQ(t.find("aborted by user"), std::string::npos) << t;
    set_key_hit(false);
  }
}

// The opcode goes only where the device record has RAM (here P:8000-87FF); BR says when it set
// nothing, and the host's set_breakpoint answers 0 there without a line.
TEST_F(run_control_test, br_outside_every_ram_range_says_no_breakpoint_was_set) {
  struct {
    const char* line;
    std::uint32_t address;
    bool set;
    const char* said;
  } cases[] = {
      {"br 8000", 0x8000, true, nullptr},
      {"br 87ff", 0x87FF, true, nullptr},
      {"br 8800", 0x8800, false, "UNo breakpoint set: 008800 lies outside every RAM range.\n"},
      {"br 7fff", 0x7FFF, false, "UNo breakpoint set: 007FFF lies outside every RAM range.\n"},
      {"br 0100", 0x0100, false, "UNo breakpoint set: 000100 lies outside every RAM range.\n"},
      {"br 1fff", 0x1FFF, false, "UNo breakpoint set: 001FFF lies outside every RAM range.\n"},
      {"br ffffff", 0xFFFFFF, false, "UNo breakpoint set: FFFFFF lies outside every RAM range.\n"},
      // The pass count is looked at first.
      {"br 8800 0", 0x8800, false, "UCount value must be between 1 and $FFFF.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    execute_command_line("nobr");
    texts().clear();
    execute_command_line(c.line);
    EXPECT_EQ(bp_find(c.address), c.set);
    if (c.said) {
      EXPECT_EQ(texts(), std::vector<std::string>{c.said});
    } else {
      EXPECT_TRUE(texts().empty()) << ::testing::PrintToString(texts());
    }
    execute_command_line("nobr");
    texts().clear();
    EXPECT_EQ(set_breakpoint(c.address) != 0, c.set);
    EXPECT_TRUE(texts().empty()) << ::testing::PrintToString(texts());
  }
  // Without a device record there is no RAM to plant in.
  device_.ram_range_count = 0;
  texts().clear();
  execute_command_line("br 8000");
  EXPECT_EQ(texts(), std::vector<std::string>{
                         "UNo breakpoint set: 008000 lies outside every RAM range.\n"});
  EXPECT_FALSE(breakpoints_present());
}

TEST_F(run_control_test, a_256th_breakpoint_is_refused) {
  for (std::uint32_t i = 0; i < 255; ++i) ASSERT_TRUE(set_breakpoint(0x8100 + i)) << i;
  EXPECT_TRUE(set_breakpoint(0x8100));  // already there
  EXPECT_FALSE(set_breakpoint(0x8300));
  EXPECT_TRUE(received("EToo many breakpoints set.\n"));
  EXPECT_EQ(breakpoint_count(), 255);
  EXPECT_FALSE(set_breakpoint(0x9000));  // outside every RAM range
  EXPECT_TRUE(rem_breakpoint(0x8100));
  EXPECT_FALSE(rem_breakpoint(0x8100));
  EXPECT_TRUE(set_breakpoint(0x8300));
}

TEST_F(run_control_test, resume_and_poll_as_a_host_does) {
  ASSERT_TRUE(set_breakpoint(0x8002));
  EXPECT_EQ(get_target_state(), tgt_Halted);  // the core reports debug mode
  EXPECT_EQ(get_target_state(), tgt_Nochange);
  ASSERT_TRUE(target_resume());
  EXPECT_FALSE(target_resume());  // already running
  bool running = true;
  for (int i = 0; i < 1000 && running; ++i) running = target_running();
  ASSERT_FALSE(running);
  EXPECT_EQ(get_target_state(), tgt_Running);
  EXPECT_EQ(get_target_state(), tgt_Breakpoint);
  char text[64] = "";
  ASSERT_TRUE(get_state_string(text, sizeof text));
  EXPECT_STREQ(text, "Breakpoint Encountered.");
  EXPECT_EQ(get_target_state(), tgt_Halted);
  EXPECT_EQ(get_target_state(), tgt_Nochange);
  EXPECT_EQ(pc_mirror(), 0x8002);
  EXPECT_EQ(program_words(), kProgram);

  // A resume of a loop without breakpoints runs until the host halts it.
  ASSERT_TRUE(rem_breakpoint(0x8002));
  ASSERT_TRUE(target_resume());
  EXPECT_TRUE(target_running());
  EXPECT_EQ(execute_command("ver"), -1);
  // Nothing reaches the core while it runs, and no export passes a 0 off as the target's value.
  const std::uint16_t before = chip.peek(mem_space::data, 0x100);
  std::uint8_t bytes[4] = {1, 2, 3, 4};
  std::int32_t status = 0;
  const struct {
    const char* name;
    std::function<std::int32_t()> call;
    std::int32_t failed;
  } while_running[] = {
      {"read_data_long", [] { std::uint32_t v; return read_data_long(0x100, &v); }, 2},
      {"read_data_word", [] { std::uint16_t v; return read_data_word(0x100, &v); }, 2},
      {"read_data_byte", [] { std::uint8_t v; return read_data_byte(0x200, &v); }, 2},
      {"write_data_long", [] { return write_data_long(0x100, 0x12345678); }, 2},
      {"write_data_word", [] { return write_data_word(0x100, 0x1234); }, 2},
      {"write_data_byte", [] { return write_data_byte(0x200, 0x12); }, 2},
      {"read_bytes", [&] { return read_bytes(0x100, bytes, 4, nullptr); }, 2},
      {"write_bytes", [&] { return write_bytes(0x100, bytes, 4, nullptr); }, 2},
      {"get_block", [&] { return std::int32_t{get_block(QDX_SPACE_DATA, 0x100, 4, 2, bytes,
                                                        nullptr)}; }, 0},
      {"put_block", [&] { return std::int32_t{put_block(QDX_SPACE_DATA, 0x100, 4, 2, bytes,
                                                        nullptr)}; }, 0},
      {"read_16bit_value", [&] { read_16bit_value(QDX_SPACE_DATA, 0x100, &status);
                                 return status; }, 2},
      {"write_16bit_value", [&] { write_16bit_value(QDX_SPACE_DATA, 0x100, 0x1234, &status);
                                  return status; }, 2},
  };
  for (const auto& c : while_running) EXPECT_EQ(c.call(), c.failed) << c.name;
  EXPECT_EQ(chip.peek(mem_space::data, 0x100), before);
  EXPECT_TRUE(target_halt());
  EXPECT_FALSE(target_running_flag());
  EXPECT_EQ(chip.state(), sim::run_state::debug);
  EXPECT_EQ(get_target_state(), tgt_Running);
  EXPECT_EQ(get_target_state(), tgt_Halted);
}

}  // namespace
}  // namespace qdx::testing
