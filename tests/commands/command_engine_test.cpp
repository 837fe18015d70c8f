#include "commands/command_engine.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "commands/command_params.h"
#include "commands/target_commands.h"
#include "commands/tokenizer.h"
#include "core/status.h"
#include "host_capture.h"
#include "target/once.h"

namespace qdx {
namespace {

int communication_tests = 0;
bool count_communication_test() {
  ++communication_tests;
  return true;
}

class command_engine : public host_capture {
 protected:
  void SetUp() override {
    host_capture::SetUp();
    communication_tests = 0;
    install_communication_test(count_communication_test);
  }
  void TearDown() override {
    install_communication_test(nullptr);
    host_capture::TearDown();
  }

  // The line through the engine, and the result the export derives from it.
  static std::int32_t run(const std::string& line) {
    execute_command_line(line);
    return command_result_for_host();
  }
};

TEST_F(command_engine, results_for_the_host) {
  struct {
    const char* line;
    std::int32_t result;
    std::int32_t code;
  } cases[] = {
      {"ver", kResultDone, 319},
      {"quiet", kResultRefresh, 208},
      {"frobnicate", kResultNotRun, kCommandNotFound},
      {"", kResultDone, kCommandEmptyLine},
      {"   \t ", kResultDone, kCommandEmptyLine},
      {"; only a comment", kResultDone, kCommandEmptyLine},
      {";ver", kResultDone, kCommandEmptyLine},
      {"loaddesk", kResultRefresh, 1220},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.line), c.result) << c.line;
    EXPECT_EQ(command_code(), c.code) << c.line;
    EXPECT_FALSE(host_refresh_pending()) << c.line;
    EXPECT_FALSE(interface_initializing()) << c.line;
  }
}

TEST_F(command_engine, an_unknown_word_shows_nothing_and_keeps_a_pending_refresh) {
  request_view_refresh();
  EXPECT_EQ(run("frobnicate 1 2"), kResultNotRun);
  EXPECT_TRUE(texts().empty());
  EXPECT_TRUE(host_refresh_pending());
}

TEST_F(command_engine, the_comment_is_cut_before_the_line_runs) {
  run("ver ; sysinfo");
  EXPECT_EQ(texts(), (std::vector<std::string>{"UTVK QDXDSC       7.59.00.\n"}));
  EXPECT_EQ(command_raw_line(), "ver ; sysinfo");
}

TEST_F(command_engine, parameter_two_is_converted_before_dispatch) {
  run("sysinfo 1F");
  EXPECT_FALSE(command_param_error());
  EXPECT_EQ(command_param_value(), 0x1F);
}

// Fails for one name only, so that the handler meets it and the engine's own conversion of
// parameter 2 does not.
symbol_value failing_symbol_lookup(std::string_view name) {
  if (name == "boom") throw std::runtime_error("the symbol store failed");
  return {};
}

TEST_F(command_engine, a_failing_handler_becomes_a_warning_line) {
  install_symbol_lookup(failing_symbol_lookup);
  EXPECT_EQ(run("symbol x boom"), kResultDone);
  install_symbol_lookup(nullptr);
  ASSERT_FALSE(texts().empty());
  EXPECT_EQ(texts().back(), "UWARNING!!!! = the symbol store failed\n");
  EXPECT_FALSE(interface_initializing());
  EXPECT_EQ(run("ver"), kResultDone);
  EXPECT_EQ(texts().back(), "UTVK QDXDSC       7.59.00.\n");
}

TEST_F(command_engine, command_exception_passes_through) {
  EXPECT_THROW(execute_command_line("quit"), CommandException);
  EXPECT_FALSE(interface_initializing());
  EXPECT_TRUE(exit_requested());
}

TEST_F(command_engine, a_line_arriving_while_another_runs_only_sets_key_hit) {
  set_interface_initializing(true);
  set_command_code(319);
  execute_command_line("sysinfo");
  EXPECT_TRUE(key_hit());
  EXPECT_TRUE(texts().empty());
  EXPECT_TRUE(interface_initializing());
  EXPECT_EQ(command_code(), 319);
  set_interface_initializing(false);
}

TEST_F(command_engine, a_re_entered_line_aborts_a_delay) {
  reentry() = [](const std::string& text) {
    if (text.find("Delaying for") != std::string::npos) execute_command_line("sysinfo");
  };
  run("delay 100000");
  EXPECT_TRUE(received("UDelaying for 100000mS ... "));
  EXPECT_EQ(texts().back(), "UAborted.\n");
  EXPECT_FALSE(joined().find("Function not available") != std::string::npos);
  // The abort is consumed; the next wait runs to its end.
  reentry() = nullptr;
  run("delay 1");
  EXPECT_EQ(texts().back(), "UDone.\n");
}

// Only a halted core, its working registers saved, takes the test's register write.
TEST_F(command_engine, the_closing_work_tests_the_link_after_target_lines_and_empty_ones) {
  set_context_saved(true);
  run("");
  run("ver");
  run("sysinfo");
  EXPECT_EQ(communication_tests, 2);
  set_context_saved(false);
  run("ver");
  EXPECT_EQ(communication_tests, 2);
}

}  // namespace
}  // namespace qdx
