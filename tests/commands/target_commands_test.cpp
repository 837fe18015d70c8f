#include "commands/load_commands.h"
#include "commands/target_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_engine.h"
#include "core/messages.h"
#include "core/status.h"
#include "core/vlm_decl.h"
#include "host_capture.h"
#include "platform/tick.h"

namespace qdx {
namespace {

using lines = std::vector<std::string>;

class target_commands : public host_capture {
 protected:
  static lines output_of(const std::string& line) {
    texts().clear();
    execute_command_line(line);
    return texts();
  }
};

const std::string kNoSuchCommand = "UNo such command.\n";

TEST_F(target_commands, words_without_action) {
  struct {
    const char* line;
    lines output;
  } cases[] = {
      {"ver", {"UTVK QDXDSC       7.59.00.\n"}},
      {"version", {"UTVK QDXDSC       7.59.00.\n"}},
      {"io_delay_cnt 5", {kNoSuchCommand}},
      {"synch", {kNoSuchCommand}},
      {"confirmunsecure", {kNoSuchCommand}},
      {"systemdata", {kNoSuchCommand}},
      {"pci1", {kNoSuchCommand}},
      {"pci_delay", {kNoSuchCommand}},
      {"lptaddr", {kNoSuchCommand}},
      {"reset_delay", {kNoSuchCommand}},
      {"r", {}},
      {"serialon", {}},
      {"serialoff", {}},
      {"test1", {}},
      {"asciif3", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(output_of(c.line), c.output) << c.line;
}

TEST_F(target_commands, quiet_switches_and_toggles) {
  struct {
    const char* line;
    bool quiet;
  } steps[] = {
      {"quiet on", true},   {"quiet on", true},    {"quiet", false},          {"quiet", true},
      {"quiet off", false}, {"quiet maybe", true}, {"quiet on extra", false},
  };
  for (const auto& s : steps) {
    execute_command_line(s.line);
    EXPECT_EQ(quiet_mode(), s.quiet) << s.line;
    EXPECT_EQ(command_result_for_host(), kResultRefresh) << s.line;
  }
}

TEST_F(target_commands, serial_settings) {
  const lines usage = {
      "UProper use : SERIAL (1 or 2) (baud) (parity) (data bits) (stop bits) \n",
      "Uexample : SERIAL 1 9600 n 8 1\n",
      "USERIAL mode disabled.\n",
  };
  struct {
    const char* line;
    bool accepted;
    std::int32_t baud;
  } cases[] = {
      {"serial 1 9600 n 8 1", true, 9600},  // read again in decimal
      {"serial 2 115200 E 7 2", true, 115200}, {"serial 1 !300 o 8 1", true, 300},
      {"serial 1 2580 n 8 1", true, 9600},  // 0x2580 is a listed rate already
      {"serial 3 9600 n 8 1", false, 0},       {"serial 1 9601 n 8 1", false, 0},
      {"serial 1 9600 x 8 1", false, 0},       {"serial 1 9600 n 6 1", false, 0},
      {"serial 1 9600 n 8 3", false, 0},       {"serial 1 9600 n 8", false, 0},
      {"serial 1 9600 n 8 1 1", false, 0},
  };
  for (const auto& c : cases) {
    set_serial_mode_enabled(true);
    lines out = output_of(c.line);
    if (c.accepted) {
      EXPECT_TRUE(out.empty()) << c.line;
      EXPECT_EQ(serial_mode().baud, c.baud) << c.line;
      EXPECT_TRUE(serial_mode().enabled) << c.line;
    } else {
      EXPECT_EQ(out, usage) << c.line;
      EXPECT_FALSE(serial_mode().enabled) << c.line;
    }
  }
  output_of("serial 2 4800 o 7 2");
  EXPECT_EQ(serial_mode().port, 2);
  EXPECT_EQ(serial_mode().parity, 'O');
  EXPECT_EQ(serial_mode().data_bits, 7);
  EXPECT_EQ(serial_mode().stop_bits, 2);
}

TEST_F(target_commands, register_commands_without_a_value_show_message_one) {
  set_debugger_messages_enabled(true);
  const std::string message = "EUnrecognizable or improper parameter value.\n";
  // Apart by more than the repeat window, so no message is dropped as a repeat.
  std::uint32_t now = 0;
  platform::tick_double_install(now);
  for (const char* line : {"a2", "pc zz", "hws1 %2"}) {
    platform::tick_double_set(now += 1000);
    lines out = output_of(line);
    ASSERT_FALSE(out.empty()) << line;
    EXPECT_EQ(out.front(), message) << line;
  }
  // A valid value needs a core, and none is attached here.
  EXPECT_EQ(output_of("a2 12"), lines{"ETarget is not connected.\n"});
  platform::tick_double_remove();
}

TEST_F(target_commands, capture_answers_as_logfile) {
  EXPECT_EQ(output_of("capture out.log"), lines{"ULogfile command canceled. File not open.\n"});
  EXPECT_EQ(output_of("captureoff"), lines{});
}

// A debug file that is not there ends LOAD with the load driver's error and no image.
TEST_F(target_commands, load_of_a_missing_debug_file_fails_cleanly) {
  lines out = output_of("load no_such_file.elf");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "UError during load.\n");
  EXPECT_FALSE(image_loaded());
}

TEST_F(target_commands, a_parallel_port_that_is_not_there) {
  // The port driver may first report what its scan found; the answer is the last line.
  lines out = output_of("lpt4");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "ULPT4 does not exist, try again\n");
}

// Without an interface no core answers: every run and step word says so and ends instead of
// waiting for a halt that cannot come (reaching the end of this test is the check), and the run
// flag is clear. The breakpoint words keep the library's own tables.
TEST_F(target_commands, run_and_step_words_end_without_a_core) {
  set_debugger_messages_enabled(true);
  for (const char* line : {"go", "go 100 200", "time", "gotil 100", "step 100000", "steptil 100",
                           "stepfor", "trace", "gotilrom 100", "bgnd_time 3", "count", "goexit"}) {
    EXPECT_EQ(output_of(line), lines{"ETarget is not connected.\n"}) << line;
    EXPECT_FALSE(target_running_flag()) << line;
  }
  EXPECT_EQ(output_of("nobr 100"), lines{"UNo such breakpoint at location \"100\".\n"});
  EXPECT_EQ(output_of("br"), lines{"UNo breakpoints currently set.\n"});
}

}  // namespace
}  // namespace qdx
