#include "commands/macro_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/command_engine.h"
#include "core/settings.h"
#include "api/startup.h"
#include "core/strkit.h"
#include "host_capture.h"
#include "platform/paths.h"

namespace qdx {
namespace {

using lines = std::vector<std::string>;

class macro_files : public host_capture {
 protected:
  static lines output_of(const std::string& line) {
    texts().clear();
    execute_command_line(line);
    return texts();
  }
};

TEST_F(macro_files, commands_end_with_their_cancel_texts) {
  struct {
    const char* line;
    lines output;
  } cases[] = {
      {"macro startup.qdx", {"UMacro aborted - No file specified.\n"}},
      {"script", {"UMacro aborted - No file specified.\n"}},
      {"macs x", {"UMacro aborted - No file specified.\n"}},
      {"macrostart rec.mac", {"UMacro recording aborted - No file specified.\n"}},
      {"macroend", {"UError : Macro recording not in progress.\n"}},
      {"macrostop", {}},
      {"logfile out.log", {"ULogfile command canceled. File not open.\n"}},
      {"lf out.log", {"ULogfile command canceled. File not open.\n"}},
      {"_lfr out.log", {"ULogfile command canceled. File not open.\n"}},
      {"snapshot", {"ESNAPSHOT Aborted : A logfile is not currently open.\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(output_of(c.line), c.output) << c.line;
}

std::vector<std::uint8_t>& trace_switches() {
  static std::vector<std::uint8_t> s;
  return s;
}
void record_trace_switch(std::uint8_t on) {
  trace_switches().push_back(on);
}

TEST_F(macro_files, debugint_leaves_one_log_with_the_unload_line) {
  trace_switches().clear();
  install_trace_files_switch(record_trace_switch);
  std::string path = platform::native_path(debug_log_path().view());
  std::filesystem::remove(path);

  EXPECT_EQ(output_of("debugint"), lines{});
  debug_log_line("first");
  EXPECT_EQ(output_of("debugint"), lines{});
  EXPECT_EQ(output_of("debug1"), lines{});
  EXPECT_EQ(trace_switches(), (std::vector<std::uint8_t>{1, 1, 1}));
  EXPECT_TRUE(debug_log_open());

  library_shutdown();
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "[00000000]    Done.\r\n");
  library_startup();
  std::filesystem::remove(path);
}

TEST_F(macro_files, the_debug_log_sits_in_the_library_directory) {
  short_string path = debug_log_path();
  EXPECT_EQ(just_filename(path.view()).str(), "ieee695.dat");
  EXPECT_EQ(std::filesystem::path(platform::native_path(path.view())).parent_path(),
            std::filesystem::path(
                platform::native_path(just_pathname(module_file_path().view()).view())));
}

TEST_F(macro_files, a_debug_log_that_cannot_be_created_is_told_and_nothing_fails) {
  texts().clear();
  EXPECT_NO_THROW(open_debug_log("/nonexistent-dir-qdx/x\\ieee695.dat"));
  EXPECT_FALSE(debug_log_open());
  EXPECT_EQ(texts(), lines{"UWarning - /nonexistent-dir-qdx/x/ieee695.dat could not be written "
                           "(No such file or directory).\n"});
}

}  // namespace
}  // namespace qdx
