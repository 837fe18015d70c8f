#include "commands/general_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_engine.h"
#include "commands/command_params.h"
#include "commands/load_commands.h"
#include "core/status.h"
#include "core/timer.h"
#include "core/vlm_decl.h"
#include "host_capture.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sound.h"

namespace qdx {
namespace {

using lines = std::vector<std::string>;

class general_commands : public host_capture {
 protected:
  void SetUp() override {
    host_capture::SetUp();
    platform::beep_double_install();
  }
  void TearDown() override {
    platform::beep_double_remove();
    host_capture::TearDown();
  }
  static lines output_of(const std::string& line) {
    texts().clear();
    execute_command_line(line);
    return texts();
  }
};

// A load of debug information onto a core with breakpoints warns that they may now sit inside
// other code, whether or not the file loaded (LOAD does the same).
TEST_F(general_commands, hloadmap_warns_of_breakpoints_set_before) {
  const std::string warning = "E" + std::string(error_message_text(42)) + "\n";
  struct {
    const char* line;
    std::int32_t breakpoints;
    bool warned;
  } cases[] = {
      {"hloadmap no-such-file.elf", 0, false},
      {"hloadmap no-such-file.elf", 2, true},
      {"load no-such-file.elf", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " with " + std::to_string(c.breakpoints));
    static std::int32_t count;
    count = c.breakpoints;
    install_breakpoint_count([] { return count; });
    lines out = output_of(c.line);
    EXPECT_EQ(!out.empty() && out.back() == warning, c.warned) << ::testing::PrintToString(out);
  }
  install_breakpoint_count(nullptr);
}

TEST_F(general_commands, fixed_answers) {
  struct {
    const char* line;
    lines output;
  } cases[] = {
      {"sysinfo", {"UFunction not available in 32-bit version.\n"}},
      {"delay 1 2", {"UError: Too many parameters.\n"}},
      {"delay x", {"EUnrecognizable or improper parameter value.\n"}},
      {"delay", {"EUnrecognizable or improper parameter value.\n"}},
      {"whereis", {"EUnrecognizable or improper parameter value.\n"}},
      {"whereis 100 200", {"EToo many parameters. See HELP.\n"}},
      {"reg", {"ETarget is not connected.\n"}},
      {"help", {}},
      {"var x", {}},
      {"showpc", {}},
      {"showpopup Hello there", {}},
      {"beta", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(output_of(c.line), c.output) << c.line;
}

TEST_F(general_commands, delay_reads_decimal_and_puts_the_radix_back) {
  EXPECT_EQ(output_of("delay 10"), (lines{"UDelaying for 10mS ... ", "UDone.\n"}));
  EXPECT_EQ(default_radix(), kDefaultRadix);
  output_of("delay x");
  EXPECT_EQ(default_radix(), kDefaultRadix);
}

TEST_F(general_commands, delay_waits_past_its_time) {
  // 1 MHz, so each counter step is a microsecond; every read advances the clock by 7.
  platform::clock_double_install(1'000'000, true, 7);
  restart_library();
  std::uint64_t start = timer_microseconds();
  EXPECT_EQ(output_of("delay 10"), (lines{"UDelaying for 10mS ... ", "UDone.\n"}));
  std::uint64_t waited = timer_microseconds() - start;
  EXPECT_GT(waited, 10'000u);
  EXPECT_LT(waited, 12'000u);

  // Without a counter the clock stands still; the wait still ends.
  platform::clock_double_install(0, false, 0);
  restart_library();
  EXPECT_EQ(output_of("delay 3"), (lines{"UDelaying for 3mS ... ", "UDone.\n"}));
  platform::clock_double_remove();
  restart_library();
}

TEST_F(general_commands, rem_echoes_the_padded_line) {
  lines out = output_of("rem hello, world ; not a comment here");
  std::string padded = "rem hello, world";
  padded.resize(200, ' ');
  EXPECT_EQ(out, lines{"U" + padded + "\n"});
}

TEST_F(general_commands, test_shows_the_library_directory) {
  EXPECT_EQ(output_of("test"), lines{"USource Path = " + search_path_slot(1).str() + "\n"});
  // The directory part of the library's path keeps its last "/".
  std::string dir = platform::library_file_path();
  dir.erase(dir.rfind('/') + 1);
  EXPECT_EQ(search_path_slot(1).str(), dir);
}

TEST_F(general_commands, bell_beeps_and_stops_on_a_key) {
  output_of("bell");
  EXPECT_EQ(platform::beep_double_count(), 1u);
  platform::beep_double_install();
  output_of("bell 3");
  EXPECT_EQ(platform::beep_double_count(), 3u);
  EXPECT_EQ(output_of("bell zz"), lines{"EUnrecognizable or improper parameter value.\n"});

  platform::beep_double_install();
  set_key_hit(true);
  EXPECT_EQ(output_of("bell 3"), lines{"ECommand aborted by user.\n"});
  EXPECT_EQ(platform::beep_double_count(), 1u);
  EXPECT_FALSE(key_hit());
}

TEST_F(general_commands, sourcepath_adds_each_directory_once) {
  execute_command_line("sourcepath C:\\b\\;c:\\a;  C:\\b ;;C:\\My Project\\src");
  EXPECT_EQ(command_result_for_host(), kResultRefresh);
  execute_command_line("  sourcepath C:\\A;\"D:\\quoted dir\"");
  EXPECT_EQ(source_path_list(),
            (std::vector<std::string>{"c:\\a", "C:\\b", "C:\\My Project\\src", "D:\\quoted dir"}));

  lines out = output_of("sourcepath");
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out[0].rfind("UThe sourcepath is a string", 0), 0u);
  EXPECT_EQ(out[5], "UList of source paths: \n");
  EXPECT_EQ(out[6], "Uc:\\a\n");
}

TEST_F(general_commands, reg_refuses_while_the_target_runs) {
  set_target_running_flag(true);
  EXPECT_EQ(output_of("reg"), lines{"ECannot access register while processor is running.\n"});
  set_target_running_flag(false);
}

TEST_F(general_commands, quit_ends_the_line_with_the_exit_exception) {
  try {
    execute_command_line("exit");
    ADD_FAILURE() << "returned";
  } catch (const CommandException& e) {
    EXPECT_EQ(std::string(e.what()), kExitingApplication);
  }
}

TEST_F(general_commands, the_pop_up_service_never_answers) {
  EXPECT_EQ(ask_three_buttons("t", "x", "OK", "", "", 1), kNoAnswer);
}

}  // namespace
}  // namespace qdx
