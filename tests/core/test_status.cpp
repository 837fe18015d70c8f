// Status lines, the log-file copy, numbered messages and the small start-up values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "capture_host.h"
#include "core/host_record.h"
#include "core/status.h"
#include "fresh_library.h"

namespace {

using namespace qdx;

struct numbered_text {
  int number;
  const char* text;
};

const numbered_text kNumbered[] = {
    {1, "Unrecognizable or improper parameter value."},
    {2, "UNDEFINED opcode encountered."},
    {3, "Too many parameters. See HELP."},
    {4, "Preset breakpoint encountered. "},
    {5, "Operator interrupt."},
    {6, "Gotil address encountered."},
    {7, "No mapfile currently loaded."},
    {8, "Invalid error call - consult system programmer."},
    {9, "RAM address too large."},
    {10, "Can't set counter in unimplemented (UU) memory."},
    {11, "Attempt to skip next unspecified instruction."},
    {12, "Can't set breakpoint in unimplemented (UU) memory."},
    {13, "ERROR - data does not fit in a word."},
    {14, "An illegal or unidentified operand was encountered."},
    {15, "Can't access memory while running."},
    {16, "Invalid command or parameter."},
    {17, "Command or Parameter Invalid."},
    {18, "MAP file also loaded."},
    {19, "Missing file name. "},
    {20, "No MAP file loaded."},
    {21, "Must open capture/log file first."},
    {22, "Second address must be greater than first."},
    {23, "ERROR - data does not fit in a byte."},
    {24, "ERROR - data must be in the range 1 to 8."},
    {25, "Instructions allowed only on even byte boundaries."},
    {26, "Assembly terminated - opcode form not valid."},
    {27, "First parameter unrecognizable or invalid."},
    {28, "Second parameter unrecognizable or invalid."},
    {29, "Warning: input value is being masked to proper size."},
    {30, "Must specify filename to capture too."},
    {31, "Macro recording already in progress."},
    {32, "Macrostart not allowed in a macro file."},
    {33, "Symbol name illegal - may be interpreted as a hex number."},
    {34, "No symbols currently defined."},
    {35, "Command invalid while in \"running\" mode."},
    {36, "Parameter invalid (required during MACRO playback)."},
    {37, "ERROR - data must be in the range 0 to 7."},
    {38, "Error : Can't find macro file."},
    {39, "Can not set both Z and N to 1."},
    {40, "Ignoring extra parameters."},
    {41, "Error writing to CPU register."},
    {42, "Warning - Breakpoints set before load. Use NOBR to clear."},
    {43, "Third parameter unrecognizable or invalid."},
    {44, "Debug information not currently loaded."},
    {45, "No breakpoints currently defined."},
    {46, "Cannot access register while processor is running."},
    {47, "Attempt to use invalid or uninitialized memory."},
    {48, "SNAPSHOT Aborted : A logfile is not currently open."},
    {49, "ERROR - opcode size not allowed."},
    {50, "Command not allowed during MACRO playback."},
    {51, "ERROR - relative address does not fit in a word."},
    {52, "ERROR - displacement does not fit in a word."},
    {53, "UNKNOWN INPUT -- \".\" to exit"},
    {54, "Command not allowed while RUNNING."},
    {55, "Command aborted by user."},
    {56, "No Help available - .HLP file not found"},
    {57, "Could not find source line."},
    {58, "Error Opening Window - Aborting."},
    {59, "Error loading S19 file - Aborting!!"},
    {60, "User Abort."},
    {61, "Code Window : No object code for this source line."},
    {62, "Out of Memory!!!"},
    {63, "Error in starting address."},
    {64, "Error in ending address."},
    {65, "Division by 0 not allowed."},
    {66, "Invalid key response in transmit routine. Test Error."},
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class status_test : public fresh_library {
 protected:
  void SetUp() override {
    fresh_library::SetUp();
    set_host_callbacks(&host.record);
    dir = std::filesystem::temp_directory_path() /
          ("qdx-status-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    log_path = dir / "out.log";
  }
  void TearDown() override {
    close_log_file();
    clear_host_callbacks();
    std::filesystem::remove_all(dir);
  }

  capture_host host;
  std::filesystem::path dir;
  std::filesystem::path log_path;
};

TEST_F(status_test, status_line_texts) {
  struct row {
    const char* name;
    std::string text;
    std::string window;
    std::string log;
  };
  const std::string long_text(300, 'x');
  const row rows[] = {
      {"plain", "Target is ready", "UTarget is ready\n", "Target is ready\n"},
      {"colour bytes", "a\001b\002c\003d", "Ua b c d\n", "abcd\n"},
      {"tab and bell", "a\tb\ac", "Ua b c\n", "a\tb\ac\n"},
      {"byte above 126", "caf\xe9!", "Ucaf !\n", "caf\xe9!\n"},
      {"delete", "x\x7fy", "Ux y\n", "x\x7fy\n"},
      // Prefix, text and line feed fill the host's 255 characters; the text is cut to fit.
      {"long", long_text, "U" + std::string(253, 'x') + "\n", std::string(255, 'x') + "\n"},
      {"empty", "", "U\n", "\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(open_log_file(log_path.string()));
    status_line(r.text);
    close_log_file();
    EXPECT_EQ(capture_host::take(), r.window);
    EXPECT_EQ(read_file(log_path), r.log);
  }
}

TEST_F(status_test, status_window_off_still_reaches_the_log_file) {
  ASSERT_TRUE(open_log_file(log_path.string()));
  set_status_window_enabled(false);
  status_line("only in the file");
  close_log_file();
  EXPECT_EQ(capture_host::take(), "");
  EXPECT_EQ(read_file(log_path), "only in the file\n");
}

TEST_F(status_test, write_to_debug_leaves_the_line_open) {
  ASSERT_TRUE(open_log_file(log_path.string()));
  WRITE_TO_DEBUG("Loading ");
  WRITE_TO_DEBUG("\bx");  // erases on a screen only
  status_line("done");
  close_log_file();
  EXPECT_EQ(capture_host::take(), "ULoading U xUdone\n");
  EXPECT_EQ(read_file(log_path), "Loading done\n");
}

TEST_F(status_test, failing_log_file_is_closed_and_reported_once) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  status_line("ends the open line");
  capture_host::take();
  ASSERT_TRUE(open_log_file("/dev/full"));
  status_line("first");
  EXPECT_FALSE(gui_status()->logfile_open());
  EXPECT_EQ(capture_host::take(), "U\nUError in Logfile - Closing\nUfirst\n");
  status_line("second");
  EXPECT_EQ(capture_host::take(), "Usecond\n");
}

TEST_F(status_test, log_frame_line_is_79_characters) {
  ASSERT_TRUE(open_log_file(log_path.string()));
  log_frame_line("");
  log_frame_line("REGISTERS");
  log_frame_line(std::string(100, 'r'));
  close_log_file();
  std::string expected = "*" + std::string(77, ' ') + "*\n";
  expected += "*REGISTERS" + std::string(68, ' ') + "*\n";
  expected += "*" + std::string(77, 'r') + "*\n";
  EXPECT_EQ(read_file(log_path), expected);
  EXPECT_EQ(capture_host::take(), "");
  log_frame_line("no file open");
  EXPECT_EQ(read_file(log_path), expected);
}

TEST_F(status_test, toggle_status_window_announces_both_ways) {
  toggle_status_window();
  EXPECT_FALSE(status_window_enabled());
  EXPECT_EQ(capture_host::take(),
            "UTurning off output to status window. This does not stop output to a logfile if one "
            "is set. To enable status updates run this command again.\n");
  toggle_status_window();
  EXPECT_TRUE(status_window_enabled());
  EXPECT_EQ(capture_host::take(),
            "UTurning on output to status window. Messages will now appear here. To disable "
            "status updates, run this command again.\n");
}

TEST_F(status_test, numbered_messages_verbatim_as_error_lines) {
  for (const numbered_text& m : kNumbered) {
    SCOPED_TRACE(m.number);
    EXPECT_EQ(error_message_text(m.number), m.text);
    show_error(m.number);
    EXPECT_EQ(capture_host::take(), "E" + std::string(m.text) + "\n");
  }
  for (int outside : {0, -1, 67, 1000}) {
    show_error(outside);
    EXPECT_EQ(capture_host::take(), "EInvalid error call - consult system programmer.\n");
  }
}

TEST_F(status_test, numbered_messages_skip_the_log_file_and_ignore_the_window_switch) {
  ASSERT_TRUE(open_log_file(log_path.string()));
  set_status_window_enabled(false);
  show_error(5);
  close_log_file();
  EXPECT_EQ(capture_host::take(), "EOperator interrupt.\n");
  EXPECT_EQ(read_file(log_path), "");
}

TEST_F(status_test, mask_address_warns_and_masks) {
  EXPECT_EQ(max_address(), 0xFFFFFFu);
  EXPECT_EQ(address_digits(), 6);
  EXPECT_EQ(mask_address(0x1234567), 0x234567u);
  EXPECT_EQ(capture_host::take(), "EWarning: input value is being masked to proper size.\n");
  EXPECT_EQ(mask_address(0xFFFFFF), 0xFFFFFFu);
  EXPECT_EQ(capture_host::take(), "");
}

TEST_F(status_test, address_digits_follow_max_address) {
  const std::pair<std::uint32_t, int> rows[] = {{0xFFFF, 4},     {0x10000, 5},   {0xFFFFF, 5},
                                                {0xFFFFFF, 6},   {0x1000000, 7}, {0xFFFFFFF, 7},
                                                {0x10000000, 8}, {0xFFFFFFFF, 8}};
  for (auto [highest, digits] : rows) {
    set_max_address(highest);
    EXPECT_EQ(address_digits(), digits) << std::hex << highest;
  }
}

TEST_F(status_test, memory_byte_texts) {
  const std::pair<std::uint32_t, const char*> rows[] = {
      {0, "00"}, {10, "0A"}, {255, "FF"}, {256, "uu"}, {257, "--"}, {258, "uu"}, {0xFFFF, "uu"}};
  for (auto [value, text] : rows) EXPECT_EQ(memory_byte_text(value).view(), text) << value;
}

TEST_F(status_test, terminate_program_ends_with_the_exit_message) {
  try {
    terminate_program(3);
    FAIL() << "terminate_program returned";
  } catch (const CommandException& e) {
    EXPECT_STREQ(e.what(), "Exiting Application...");
  }
  EXPECT_TRUE(exit_requested());
  EXPECT_TRUE(key_hit());
  EXPECT_TRUE(host.error_flag());
  EXPECT_EQ(library_exit_code(), 3);
  EXPECT_EQ(capture_host::take(), "");
}

// A close waits for the lock while the line or start-up it ends holds it; an init_interface that
// takes the lock first clears the flag of the close before, but not this one's.
TEST_F(status_test, a_close_under_way_ends_waits_even_after_the_flag_is_cleared) {
  EXPECT_FALSE(application_terminating());
  end_if_session_ending();
  pause_unless_session_ends(0);
  {
    session_closing closing;
    set_application_terminating(false);
    EXPECT_TRUE(application_terminating());
    const auto check = [] { end_if_session_ending(); };
    const auto pause = [] { pause_unless_session_ends(60000); };
    for (void (*wait)() : {+check, +pause}) {
      try {
        wait();
        ADD_FAILURE() << "the wait went on";
      } catch (const CommandException& e) {
        EXPECT_STREQ(e.what(), "Exiting Application...");
      }
      EXPECT_EQ(capture_host::take(), "UEnded: the session is closing.\n");
    }
    EXPECT_TRUE(host.error_flag());
  }
  EXPECT_FALSE(application_terminating());
}

TEST_F(status_test, start_up_values) {
  EXPECT_EQ(default_data_space(), 1);
  EXPECT_EQ(settings_file_name().view(), "DSCsetup.dsk");
  EXPECT_FALSE(interface_initializing());
  EXPECT_FALSE(key_hit());
  EXPECT_TRUE(status_window_enabled());
  EXPECT_FALSE(search_path_slot(1).empty());
  Tgui_status* gui = gui_status();
  ASSERT_NE(gui, nullptr);
  EXPECT_FALSE(gui->logfile_open() || gui->macro_recording() || gui->script_running());
  EXPECT_TRUE(gui->set_script_running(true));
  EXPECT_FALSE(gui->set_script_running(false));
}

TEST_F(status_test, wildcards_never_name_an_existing_file) {
  std::ofstream(dir / "a.mac") << "rem\n";
  EXPECT_TRUE(file_exists_no_wildcards((dir / "a.mac").string()));
  EXPECT_FALSE(file_exists_no_wildcards((dir / "*.mac").string()));
  EXPECT_FALSE(file_exists_no_wildcards((dir / "a.ma?").string()));
  EXPECT_FALSE(file_exists_no_wildcards(dir.string()));
  EXPECT_FALSE(file_exists_no_wildcards(""));
}

TEST_F(status_test, file_names_with_backslashes_and_other_letter_case_are_found) {
  std::filesystem::create_directories(dir / "Src");
  std::ofstream(dir / "Src" / "Main.mac") << "rem\n";
  std::string system_dir = dir.string();
  std::replace(system_dir.begin(), system_dir.end(), '/', '\\');
  EXPECT_TRUE(file_exists_no_wildcards(system_dir + "\\src\\MAIN.MAC"));
  EXPECT_TRUE(check_directory(system_dir + "\\SRC\\x.txt", false));
  EXPECT_TRUE(open_log_file(system_dir + "\\src\\Out.log"));
  close_log_file();
  EXPECT_TRUE(std::filesystem::exists(dir / "Src" / "Out.log"));
}

TEST_F(status_test, check_directory_reports_a_missing_path) {
  EXPECT_TRUE(check_directory((dir / "x.txt").string(), true));
  EXPECT_TRUE(check_directory("x.txt", true));
  std::string missing = (dir / "none" / "x.txt").string();
  EXPECT_FALSE(check_directory(missing, false));
  EXPECT_EQ(capture_host::take(), "");
  EXPECT_FALSE(check_directory(missing, true));
  EXPECT_EQ(capture_host::take(), "UError : Invalid Path.(" + missing + ")\n");
}

TEST_F(status_test, locate_file_keeps_a_name_with_a_directory) {
  std::ofstream(dir / "boot.s19") << "S9030000FC\n";
  short_string name = (dir / "boot.s19").string();
  EXPECT_TRUE(locate_file(name, false));
  EXPECT_EQ(name.view(), (dir / "boot.s19").string());
  short_string missing = "qdx-no-such-file.s19";
  EXPECT_FALSE(locate_file(missing, false));
  EXPECT_EQ(missing.view(), "qdx-no-such-file.s19");
}

TEST_F(status_test, source_paths_are_sorted_without_case_duplicates) {
  std::filesystem::create_directories(dir / "src");
  std::ofstream(dir / "src" / "main.c") << "int main;\n";
  std::ofstream(dir / "src" / "ma?n.c") << "int main;\n";
  source_path_add((dir / "src").string());
  source_path_add((dir / "lib").string());
  source_path_add((dir / "LIB").string());
  ASSERT_EQ(source_path_list().size(), 2u);
  EXPECT_EQ(source_path_list()[0], (dir / "lib").string());
  EXPECT_EQ(source_path_list()[1], (dir / "src").string());
  EXPECT_EQ(search_path_list("C:\\work\\main.c").view(), (dir / "src" / "main.c").string());
  EXPECT_EQ(search_path_list("other.c").view(), "");
  // A wildcard is never a name, even of a file that has one.
  EXPECT_EQ(search_path_list("ma?n.c").view(), "");
}

}  // namespace
