// The library as a host sees it: the shared object's dynamic symbols, loading it with dlopen, and
// the host shell driving it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture_host.h"
#include "fwupdate/update_support.h"
#include "permission_checks.h"
#include "qdxdsc/qdxdsc.h"

namespace {

const std::set<std::string> kExports = {
    "init_interface",
    "close_interface",
    "execute_command",
    "target_step",
    "target_reset",
    "target_halt",
    "target_running",
    "target_resume",
    "get_target_state",
    "get_state_string",
    "get_cycles",
    "set_breakpoint",
    "rem_breakpoint",
    "read_data_long",
    "read_data_word",
    "read_data_byte",
    "write_data_long",
    "write_data_word",
    "write_data_byte",
    "mem_result",
    "read_bytes",
    "write_bytes",
    "test_write_bytes",
    "put_block",
    "get_block",
    "read_64bit_value",
    "read_32bit_value",
    "read_16bit_value",
    "read_8bit_value",
    "write_64bit_value",
    "write_32bit_value",
    "write_16bit_value",
    "write_8bit_value",
    "get_register",
    "set_register",
    "get_mcu_register",
    "set_mcu_register",
    "internal_refresh_cpu_values",
    "control_cache",
    "special_features",
    "save_connection_information_to_ini",
    "load_connection_information_from_ini",
    "show_communication_dialog",
    "debug_add_low_level_menus",
    "ZENLUK_Initialize",
    "ZENLUK_Enable",
    "ZENLUK_Update",
    "ZENLUK_Close",
    "getmem_prim",
};

struct run_result {
  int status = -1;
  std::string output;
};

// The output of a command started with popen, read to its end, and its exit status.
run_result finish(FILE* p) {
  run_result r;
  if (!p) return r;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
    r.output.append(buffer, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

run_result run(const std::string& command) {
  return finish(popen(command.c_str(), "r"));
}

// All commands started at once, then each read to its end in turn: shells that wait for their
// own pods' reboots do not wait for each other.
std::vector<run_result> run_all(const std::vector<std::string>& commands) {
  std::vector<FILE*> started;
  for (const std::string& c : commands) started.push_back(popen(c.c_str(), "r"));
  std::vector<run_result> results;
  for (FILE* p : started) results.push_back(finish(p));
  return results;
}

std::string shell_command(const std::string& arguments) {
  return std::string(QDX_HOST_SHELL) + " --library " QDX_SHARED_LIBRARY " " + arguments;
}

TEST(host_shell, the_shared_library_shows_exactly_the_exports) {
  run_result nm = run("nm -D --defined-only " QDX_SHARED_LIBRARY);
  ASSERT_EQ(nm.status, 0) << nm.output;
  std::set<std::string> defined;
  std::istringstream lines(nm.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, kind, name;
    fields >> address >> kind >> name;
    if (!name.empty()) defined.insert(name);
  }
  EXPECT_EQ(defined, kExports);
  EXPECT_EQ(kExports.size(), 49u);
}

TEST(host_shell, a_host_loads_the_library_and_hands_it_its_records) {
  void* lib = dlopen(QDX_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const std::string& name : kExports) EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
  auto init = reinterpret_cast<decltype(&::init_interface)>(dlsym(lib, "init_interface"));
  auto close = reinterpret_cast<decltype(&::close_interface)>(dlsym(lib, "close_interface"));
  auto read_long = reinterpret_cast<decltype(&::read_data_long)>(dlsym(lib, "read_data_long"));
  auto result = reinterpret_cast<decltype(&::mem_result)>(dlsym(lib, "mem_result"));
  ASSERT_TRUE(init && close && read_long && result);

  capture_host host;
  init(&host.record);
  EXPECT_EQ(host.byte_at(QDX_SR(ARCHITECTURE_NAME)), 3);
  EXPECT_EQ(std::memcmp(host.shared.data() + QDX_SR(ARCHITECTURE_NAME) + 1, "ARM", 3), 0);
  EXPECT_EQ(host.i32_at(QDX_SR(ARCHITECTURE_CODE)), 8);
  std::uint32_t value = 0;
  EXPECT_EQ(read_long(0xFFFFFD, &value), QDX_MEM_ABOVE_MAX_ADDRESS);
  EXPECT_EQ(result(), QDX_MEM_ABOVE_MAX_ADDRESS);
  close();
  EXPECT_EQ(dlclose(lib), 0);
}

TEST(host_shell, runs_lines_from_options_and_from_standard_input) {
  std::filesystem::path ini = std::filesystem::temp_directory_path() / "qdx-host-shell-test.ini";
  run_result from_options =
      run(shell_command("--ini " + ini.string() + " --keep-going -c help -c 'md 0'"));
  // No pod is there: the start-up fails with the library's reason, and the status says so.
  EXPECT_EQ(from_options.status, 1);
  EXPECT_NE(from_options.output.find("qdxhost: init_interface = false (Error - Port not found.)\n"),
            std::string::npos)
      << from_options.output;
  // HELP runs nothing and answers for the line before it; MD is a word without action, and its
  // result 0 is not shown.
  EXPECT_NE(from_options.output.find("> help\n"
                                     "qdxhost: not run: the word is in neither command table "
                                     "(docs/COMMANDS.md lists them), or the target runs\n"
                                     "> md 0\n"
                                     "qdxhost: close_interface\n"),
            std::string::npos)
      << from_options.output;

  run_result from_input = run("printf 'first\\nsecond\\n' | " +
                              shell_command("--ini " + ini.string() + " --keep-going"));
  EXPECT_EQ(from_input.status, 1);
  EXPECT_NE(from_input.output.find("> first\nqdxhost: not run"), std::string::npos)
      << from_input.output;
  EXPECT_NE(from_input.output.find("> second\nqdxhost: not run"), std::string::npos)
      << from_input.output;
  EXPECT_NE(from_input.output.find("qdxhost: 2 lines failed\n"), std::string::npos);
  std::filesystem::remove(ini);
}

TEST(host_shell, runs_the_command_language) {
  std::filesystem::path ini = std::filesystem::temp_directory_path() / "qdx-host-shell-cmd.ini";
  run_result r = run(shell_command("--ini " + ini.string() +
                                   " --keep-going -c VER -c frobnicate -c 'quiet on'"
                                   " -c 'delay 60000'"
                                   " --reenter 'Delaying for' sysinfo"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("> VER\n"
                          "TVK QDXDSC       7.59.00.\n"
                          "> frobnicate\n"
                          "qdxhost: not run"),
            std::string::npos)
      << r.output;
  // The line sent during the wait is not run; it ends the wait.
  EXPECT_NE(r.output.find("Delaying for 60000mS ...\n"
                          "qdxhost: sent during the line: sysinfo\n"
                          "Aborted.\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("Function not available"), std::string::npos) << r.output;
  std::filesystem::remove(ini);
}

// The main job's bench: the library's copy beside the simulated USB kit, one simulated pod.
std::string bench_command(const std::filesystem::path& folder, const std::string& arguments) {
  return "cd '" + folder.string() + "' && QDX_SIM_USB_DEVICES=42:0200:SIMPOD1 " QDX_HOST_SHELL
         " --library " QDX_DEMO_LIBRARY " " + arguments;
}

class host_shell_bench : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("qdx-shell-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  run_result run_bench(const std::string& arguments) const {
    return run(bench_command(folder_, arguments));
  }
  std::filesystem::path folder_;
};

// The library pads a REM's echo to its status window's 200 columns; a terminal shows no blanks
// at a line's end, and the raw output keeps the library's text as it is.
TEST_F(host_shell_bench, lines_are_shown_without_the_status_windows_padding) {
  run_result plain = run_bench("--ini bench.ini -c 'REM a remark' 2>/dev/null");
  EXPECT_NE(plain.output.find("\nREM a remark\nqdxhost: close_interface\n"), std::string::npos)
      << plain.output;
  EXPECT_EQ(plain.output.find("> REM"), std::string::npos) << plain.output;
  run_result raw = run_bench("--ini bench.ini --raw -c 'REM a remark' 2>/dev/null");
  EXPECT_NE(raw.output.find("UREM a remark" + std::string(188, ' ') + "\n"), std::string::npos)
      << raw.output;
}

// The shell as a separate process with its standard input and output at hand, to be sent
// Ctrl-C at a chosen moment.
class shell_session {
 public:
  // On the bench in the folder: the library's copy beside the simulated USB kit.
  shell_session(const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      if (::chdir(folder.c_str()) != 0) ::_exit(126);
      ::setenv("QDX_SIM_USB_DEVICES", "42:0200:SIMPOD1", 1);
      std::vector<char*> argv;
      std::string program = QDX_HOST_SHELL;
      argv.push_back(program.data());
      std::vector<std::string> copies = {"--library", QDX_DEMO_LIBRARY};
      copies.insert(copies.end(), arguments.begin(), arguments.end());
      for (std::string& a : copies) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_shell_ = in[1];
    from_shell_ = out[0];
  }
  ~shell_session() {
    close_input();
    if (from_shell_ >= 0) ::close(from_shell_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void send(const std::string& text) {
    [[maybe_unused]] auto n = ::write(to_shell_, text.data(), text.size());
  }
  void close_input() {
    if (to_shell_ >= 0) ::close(to_shell_);
    to_shell_ = -1;
  }
  void interrupt() { ::kill(pid_, SIGINT); }
  // Reads until the output holds the text `times` times (true), or the deadline passes or the
  // output ends.
  bool wait_for(const std::string& text, int times = 1) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (occurrences(text) < times) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // The exit status once the shell has ended (its output read to the end), or -1 when it did
  // not end within the deadline.
  int finish() {
    while (read_some(30'000)) {
    }
    if (!at_end_) ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return output_; }

 private:
  int occurrences(const std::string& text) const {
    int n = 0;
    for (std::size_t at = output_.find(text); at != std::string::npos;
         at = output_.find(text, at + text.size()))
      ++n;
    return n;
  }
  bool read_some(int timeout_ms) {
    pollfd p{from_shell_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    char buffer[4096];
    ssize_t n = ::read(from_shell_, buffer, sizeof buffer);
    if (n <= 0) {
      at_end_ = true;
      return false;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int to_shell_ = -1;
  int from_shell_ = -1;
  bool at_end_ = false;
  std::string output_;
};

// Ctrl-C is the key a waiting line watches (a run that never halts, a delay); one while no line
// runs ends the session through close_interface.
TEST_F(host_shell_bench, ctrl_c_ends_the_waiting_line_then_the_session) {
  shell_session shell(folder_, {"--ini", "bench.ini"});
  // A nop and a branch back to it, in the RAM program space sees at P:0x8000.
  shell.send("FILL.W 200 200 E700\nFILL.W 201 201 A97E\nPC 8200\nGO\n");
  ASSERT_TRUE(shell.wait_for("Waiting for keystroke or breakpoint ...")) << shell.output();
  shell.interrupt();
  ASSERT_TRUE(shell.wait_for("qdxhost: the line was cut short by Ctrl-C\n")) << shell.output();
  shell.send("delay 60000\n");
  ASSERT_TRUE(shell.wait_for("Delaying for 60000mS")) << shell.output();
  shell.interrupt();
  // Printed once the line is back; no line runs after it until one is sent.
  ASSERT_TRUE(shell.wait_for("qdxhost: the line was cut short by Ctrl-C\n", 2)) << shell.output();
  shell.interrupt();
  EXPECT_EQ(shell.finish(), 130);
  EXPECT_NE(shell.output().find("Aborted by user.\n"), std::string::npos) << shell.output();
  EXPECT_NE(shell.output().find("Aborted.\n"), std::string::npos) << shell.output();
  EXPECT_NE(shell.output().find("qdxhost: interrupt: the session ends\n"
                                "qdxhost: close_interface\n"),
            std::string::npos)
      << shell.output();
}

// The time limit presses the key for a line that would wait far longer, and the line fails.
TEST_F(host_shell_bench, the_time_limit_presses_the_key) {
  run_result r = run_bench("--ini bench.ini --time-limit 0.2 -c 'delay 600000' -c ver 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("qdxhost: time limit: the key is pressed for the running line\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Aborted.\nqdxhost: the line was cut short by the time limit\n"
                          "> ver\nTVK QDXDSC"),
            std::string::npos)
      << r.output;
}

TEST_F(host_shell_bench, connects_to_the_simulated_pod_and_ends_at_quit) {
  run_result r =
      run_bench("--ini bench.ini -c VER -c .registers -c 'FILL.W 100 101 55AA' -c quit -c VER");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("BDM QUILLMARK detected - Flash Version 3.07\n"
                          "qdxhost: init_interface = true\n"),
            std::string::npos)
      << r.output;
  // Erased flash at the reset vector: the core runs round the illegal-instruction vector, its
  // stack growing, until the connection halts it; the PC then goes to the start address.
  EXPECT_NE(r.output.find("> .registers\nPC=000000 SR=000300 SP="), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("> FILL.W 100 101 55AA\nFilling . done\n> quit\n"), std::string::npos)
      << r.output;
  // QUIT ends the session: the VER after it is not run.
  EXPECT_NE(r.output.find("> quit\nqdxhost: QUIT ends the session\nqdxhost: close_interface\n"),
            std::string::npos)
      << r.output;
  // The relative settings file lies where the shell was started, with the port it connected to.
  std::ifstream ini(folder_ / "bench.ini");
  std::string settings((std::istreambuf_iterator<char>(ini)), std::istreambuf_iterator<char>());
  EXPECT_NE(settings.find("PORT=21\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("PORT_NAME_STRING=SIMPOD1\n"), std::string::npos) << settings;

  // A second run reads it back: a port the file names that has nothing behind it fails.
  {
    std::ofstream(folder_ / "elsewhere.ini") << "[STARTUP]\nPORT=23\n";
  }
  run_result other = run_bench("--ini elsewhere.ini -c VER");
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.output.find("qdxhost: init_interface = false ("), std::string::npos)
      << other.output;
}

// A loop in the RAM program space sees at P:0x8000: a nop and a branch back to it. Breakpoints
// and the counting run need the device record's RAM; without one BR plants nothing and the
// runs go on until the time limit presses the key.
TEST_F(host_shell_bench, breakpoints_pass_counts_and_count_need_the_device_record) {
  const std::string program =
      " -c 'FILL.W 200 200 E700' -c 'FILL.W 201 201 A97E' -c 'PC 8200' -c 'BR 8200 3' -c BR"
      " -c GO -c .registers -c NOBR -c 'COUNTER 8201' -c 'COUNT 8200 8200' -c .registers";
  const struct {
    const char* name;
    const char* device;
    bool planted;
  } rows[] = {
      {"no device record", "--time-limit 0.3", false},
      {"the simulated part's record", "--time-limit 60 --simulated-part MC56F8013", true},
      {"RAM given as a range", "--time-limit 60 --ram 8000-87ff", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    run_result out = run_bench("--ini bench.ini " + std::string(r.device) + program + " 2>&1");
    EXPECT_EQ(out.status, r.planted ? 0 : 1) << out.output;
    EXPECT_NE(out.output.find(r.planted ? "> BR\n008200 : 0003\n"
                                        : "> BR\nNo breakpoints currently set.\n"),
              std::string::npos)
        << out.output;
    // Both runs end where the breakpoint stands, or are cut short.
    const std::string at_breakpoint = "> .registers\nPC=008200 ";
    std::size_t first = out.output.find(at_breakpoint);
    EXPECT_EQ(first != std::string::npos && out.output.find(at_breakpoint, first + 1) !=
                                                std::string::npos,
              r.planted)
        << out.output;
    EXPECT_EQ(out.output.find("cut short by the time limit") == std::string::npos, r.planted)
        << out.output;
  }
}

TEST_F(host_shell_bench, a_line_that_reports_a_failure_makes_the_status_1) {
  run_result r = run_bench(
      "--ini bench.ini --simulated-part MC56F8013 -c VER -c 'VERIFY nothere.s19'"
      " -c 'LOAD nothere.s19' -c 'FILL.W 100 100 1' -c frobnicate -c 'REM done'");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("> VERIFY nothere.s19\nLoad aborted - File not found.\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("qdxhost: close_interface\nqdxhost: 3 lines failed\n"),
            std::string::npos)
      << r.output;
}

// MAP lists a symbol's name at the start of its row: a name that begins with "Error", or is it,
// is no error text.
// A program named Error, its symbols' MAP rows and __FINDVAR's answers for them; then the
// failures among them: __FINDVAR of no symbol (its indented ERROR line and FALSE) and a DUMP.L
// past the end of memory.
TEST_F(host_shell_bench, a_symbol_named_like_an_error_fails_no_line) {
  const std::filesystem::path source = folder_ / "named.c";
  std::ofstream(source) << "int Errors_seen = 1; int Error = 2; int ERROR_count = 3;\n"
                           "int main(void) { return Errors_seen + Error + ERROR_count; }\n";
  ASSERT_EQ(std::system(("gcc -gdwarf-4 -O0 -no-pie -o '" + (folder_ / "Error").string() + "' '" +
                         source.string() + "'")
                            .c_str()),
            0);
  const std::filesystem::path templated = folder_ / "templated.cpp";
  std::ofstream(templated) << "template <class T> T Error(T t) { return t; }\nint main() { return Error(1); }\n";
  ASSERT_EQ(std::system(("g++ -gdwarf-4 -O0 -no-pie -o '" + (folder_ / "templated").string() + "' '" +
                         templated.string() + "'")
                            .c_str()),
            0);
  run_result r = run_bench("--ini bench.ini --simulated-part MC56F8013 -c 'HLOADMAP Error' -c MAP -c '__FINDVAR Error'"
                           " -c '__FINDVAR ERROR_count' -c 'HLOADMAP templated' -c MAP"
                           " -c 'REM x Load aborted - y' -c 'REM  Verify error at address 5'");
  for (const char* shown : {"\nError detected as file type", "\nErrors_seen ", "\nError ", "\nERROR_count ",
                            "\nError is of type", "\nError<int> "})
    EXPECT_NE(r.output.find(shown), std::string::npos) << shown << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  r = run_bench("--ini bench.ini --simulated-part MC56F8013 -c 'HLOADMAP templated' -c '__FINDVAR nosuch'"
                " -c 'DUMP.L FFFFFF FFFFFF'");
  EXPECT_NE(r.output.find("\n  ERROR - Symbol(0006)nosuch not found\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("qdxhost: 2 lines failed\n"), std::string::npos) << r.output;
}

// A C++ enumeration declared without its enumerators (an opaque declaration) is told as an
// error that the load says it goes on past: the load succeeds, and so does the line. A load
// that fails after it still fails.
TEST_F(host_shell_bench, a_type_the_load_goes_on_past_fails_no_line) {
  const std::filesystem::path source = folder_ / "opaque.cpp";
  std::ofstream(source) << "enum class later : int;\nlater* kept;\nint main() { return kept != nullptr; }\n";
  const std::string program = (folder_ / "opaque.elf").string();
  ASSERT_EQ(std::system(("g++ -gdwarf-4 -O0 -no-pie -o '" + program + "' '" + source.string() + "'").c_str()), 0);
  run_result r = run_bench("--ini bench.ini --simulated-part MC56F8013 -c 'HLOADMAP " + program + "'");
  EXPECT_NE(r.output.find("Error - Enumeration type specifies no enumerators.\nIgnoring type and continuing to load\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("File loaded properly.\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  r = run_bench("--ini bench.ini --simulated-part MC56F8013 -c 'HLOADMAP " + program + "' -c 'LOAD nothere.s19'");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("qdxhost: 1 line failed\n"), std::string::npos) << r.output;
}

// The pod pulled out in the middle of a load, a verify and an upload of the simulated MC56F8013's
// RAM, as a user runs them: the line says where it stopped and the shell counts it failed. The
// start-up takes about 130 transfers; the 2 KiB image's load some 350 after it and its verify
// some 200 more; each line of the upload's read cache about 10.
TEST_F(host_shell_bench, a_pod_pulled_out_during_a_load_fails_the_line) {
  const std::string image = (folder_ / "ram.s19").string();
  ASSERT_EQ(std::system(("srec_cat -generate 0x10000 0x10800 -repeat-string 'a RAM image ' -o '" +
                         image + "' -motorola 2")
                            .c_str()),
            0);
  const struct {
    std::string line;
    int unplug_after;
    std::string shown, not_shown;
  } rows[] = {
      {"LOADALL ram.s19", 250, "> LOADALL ram.s19\nLoading ...  Load aborted - Link lost at address ",
       " loaded."},
      {"LOADV ram.s19", 560,
       "Verifying ...  Verify aborted - Link lost at address 00008000.\nqdxhost: close_interface\n",
       " verified."},
      {"UPLOAD_SREC 8000 87FF", 300,
       "\nerror: Attempt to use invalid or uninitialized memory.\nqdxhost: close_interface\n",
       "done."},
  };
  // The sessions run side by side, each with a settings file of its own to save at its close.
  std::vector<std::string> commands;
  for (const auto& r : rows)
    commands.push_back("cd '" + folder_.string() + "' && QDX_SIM_USB_UNPLUG_AFTER=" +
                       std::to_string(r.unplug_after) +
                       " QDX_SIM_USB_DEVICES=42:0200:SIMPOD1 " QDX_HOST_SHELL
                       " --library " QDX_DEMO_LIBRARY " --ini bench-" +
                       std::to_string(commands.size()) + ".ini -c '" + r.line + "' 2>&1");
  const std::vector<run_result> results = run_all(commands);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].line);
    const run_result& out = results[i];
    EXPECT_EQ(out.status, 1) << out.output;
    EXPECT_NE(out.output.find("qdxhost: init_interface = true\n"), std::string::npos) << out.output;
    EXPECT_NE(out.output.find(rows[i].shown), std::string::npos) << out.output;
    EXPECT_EQ(out.output.find(rows[i].not_shown), std::string::npos) << out.output;
    EXPECT_NE(out.output.find("qdxhost: 1 line failed\n"), std::string::npos) << out.output;
  }
}

// The main job checks its arguments before it builds anything.
TEST(host_shell, the_main_job_refuses_bad_arguments_before_building) {
  const struct {
    const char* arguments;
    const char* complaint;
  } rows[] = {
      {"--ini", "run-main.sh: --ini needs a value\n"},
      {"--script", "run-main.sh: --script needs a value\n"},
      {"--script /nonexistent/demo.cmd", "run-main.sh: no script file /nonexistent/demo.cmd\n"},
      {"--ini /nonexistent/mistyped.ini", "run-main.sh: no settings file /nonexistent/mistyped.ini"},
      {"--scirpt x", "run-main.sh: unknown option --scirpt\n"},
      {"--reenter TEXT", "run-main.sh: --reenter needs 2 values\n"},
      {"--time-limit", "run-main.sh: --time-limit needs a value\n"},
      {"--time-limit abc", "run-main.sh: --time-limit abc: not a number of seconds above 0"},
      {"--time-limit 86401", "run-main.sh: --time-limit 86401: not a number of seconds"},
      {"--ram 9000-8000", "run-main.sh: --ram 9000-8000: not a range FIRST-LAST"},
      {"--pc-start 10000", "run-main.sh: --pc-start 10000: not a hexadecimal address up to FFFF"},
      {"--simulated-part MC9", "run-main.sh: --simulated-part MC9: not a simulated part"},
      {"--answer-box maybe", "run-main.sh: --answer-box maybe: not a button"},
      {"--answer-power yes", "run-main.sh: --answer-power yes: neither ok nor cancel"},
      {"--ram 0-1 --ram 2-3 --ram 4-5 --ram 6-7 --ram 8-9 --ram A-B --ram C-D --ram E-F "
       "--ram 10-11 --ram 12-13 --ram 14-15 --ram 16-17 --ram 18-19 --ram 1A-1B --ram 1C-1D "
       "--ram 1E-1F --ram 20-21",
       "run-main.sh: more than 16 RAM ranges"},
  };
  for (const auto& r : rows) {
    run_result out = run(std::string(QDX_SOURCE_DIR) + "/tools/run-main.sh " + r.arguments + " 2>&1");
    EXPECT_EQ(out.status, 2) << r.arguments;
    EXPECT_TRUE(out.output.starts_with(r.complaint)) << out.output;
    EXPECT_NE(out.output.find("\nusage: tools/run-main.sh [--real]"), std::string::npos)
        << out.output;
  }
  // Values the shell takes pass the check, in each of the forms it takes them.
  run_result good = run(std::string(QDX_SOURCE_DIR) +
                        "/tools/run-main.sh --time-limit 2.5 --ram 0x8000-\\$8FFF --ram 0-7fff "
                        "--pc-start 0FFFF --simulated-part MC56F8013 --answer-box YES "
                        "--answer-power ok --end-mark 2>&1");
  EXPECT_TRUE(good.output.starts_with("run-main.sh: unknown option --end-mark\n")) << good.output;
}

// Without --ini the settings live in the user's configuration folder, made for the user alone,
// never in the folder the shell was started from.
TEST_F(host_shell_bench, settings_live_in_the_users_configuration_folder) {
  const std::string top = folder_.string();
  const struct {
    const char* name;
    std::string environment;
    std::string arguments;
    std::string settings;
  } rows[] = {
      {"XDG_CONFIG_HOME", "XDG_CONFIG_HOME=" + top + "/xdg HOME=" + top + "/home", "",
       top + "/xdg/qdxhost/qdxhost.ini"},
      {"no XDG_CONFIG_HOME", "XDG_CONFIG_HOME= HOME=" + top + "/home", "",
       top + "/home/.config/qdxhost/qdxhost.ini"},
      {"a relative XDG_CONFIG_HOME is ignored", "XDG_CONFIG_HOME=xdg HOME=" + top + "/home", "",
       top + "/home/.config/qdxhost/qdxhost.ini"},
      {"--ini", "HOME=" + top + "/untouched", "--ini given.ini", "given.ini"},
  };
  std::vector<std::string> commands;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const std::filesystem::path start = folder_ / ("start" + std::to_string(i));
    std::filesystem::create_directories(start);
    commands.push_back("cd '" + start.string() + "' && env " + rows[i].environment + " " +
                       shell_command(rows[i].arguments) + " 2>&1");
  }
  const std::vector<run_result> results = run_all(commands);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const std::filesystem::path start = folder_ / ("start" + std::to_string(i));
    const std::filesystem::path settings = rows[i].settings.starts_with("/")
                                               ? std::filesystem::path(rows[i].settings)
                                               : start / rows[i].settings;
    EXPECT_EQ(results[i].status, 1) << results[i].output;
    // The library saves the connection settings when the session closes.
    std::ifstream in(settings);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[STARTUP]"), std::string::npos) << settings;
    EXPECT_EQ(std::filesystem::exists(start / "qdxhost.ini"), false);
    if (rows[i].settings.starts_with("/")) {
      EXPECT_EQ(std::filesystem::status(settings.parent_path()).permissions(),
                std::filesystem::perms::owner_all);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(folder_ / "untouched"));
}

// The main job names a mistyped shell option, or a value the shell would refuse, before it
// builds, so it knows each option the shell lists, with the values the shell's help names for it.
TEST(host_shell, the_main_job_knows_every_option_of_the_shell) {
  run_result help = run(std::string(QDX_HOST_SHELL) + " --help");
  ASSERT_EQ(help.status, 0);
  std::istringstream lines(help.output);
  std::vector<std::string> options;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  -")) continue;
    std::istringstream words(line);
    std::string option;
    words >> option;
    // The values are the upper-case words after the option.
    for (std::string word;
         words >> word && word.find_first_of("abcdefghijklmnopqrstuvwxyz(") == std::string::npos;)
      option += " VALUE";
    options.push_back(option);
  }
  EXPECT_EQ(options.size(), 14u) << help.output;
  std::vector<std::string> commands;
  for (const std::string& option : options)
    commands.push_back(std::string(QDX_SOURCE_DIR) + "/tools/run-main.sh " + option +
                       " --end-mark 2>&1");
  const std::vector<run_result> results = run_all(commands);
  for (std::size_t i = 0; i < options.size(); ++i) {
    EXPECT_EQ(results[i].status, 2) << options[i];
    // A known option is passed, or its placeholder value refused as the shell would.
    EXPECT_TRUE(results[i].output.starts_with("run-main.sh: unknown option --end-mark\n") ||
                results[i].output.starts_with("run-main.sh: " + options[i] + ": "))
        << options[i] << "\n" << results[i].output;
  }
}

TEST(host_shell, help_exits_0_on_standard_output) {
  run_result r = run(std::string(QDX_HOST_SHELL) + " --help 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("usage: qdxhost"), std::string::npos);
}

// A firmware newer than the simulated pod's 3.07, in the update block the legacy flow writes.
std::vector<std::uint8_t> firmware_4_20() {
  std::vector<std::uint8_t> b(0x3000);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 17 + 1);
  const std::string version = "4.20";
  std::copy(version.begin(), version.end(), b.begin() + 0x58);
  return b;
}

// The shell's stops and exit statuses: usage errors in one line, a start-up that fails (no pod,
// or a firmware update that failed or was abandoned) after which no line runs, and lines that
// fail as the user reads them. An update attempt fails when the key is pressed while it loads
// its file, which it judges before the dialog opens: the first load follows the identification's
// announcement, the second the first attempt's last line; the legacy flow tries twice.
TEST_F(host_shell_bench, stops_and_exit_statuses) {
  enum class bench { none, pod, pod_and_update, library_alone };
  const std::string key_at_first_load = " --reenter 'detected - Flash Version' key";
  const std::string key_at_second_load =
      " --reenter 'The Update File contains invalid data.' key";
  // Loads that fail with a text continuing "Loading ... ", and a record that fails its checksum,
  // judged alike in lines from -c and from a script.
  const std::string failing_loads =
      "LOADALL bad.s19\nLOADALL damaged.s19\nLOAD damaged.s19\nVERIFY damaged.s19\n"
      "LOADALL image.hex\nVERIFY nodata.s19\nver\n";
  const std::vector<std::string> failing_loads_shown = {
      "> LOADALL bad.s19\nLoading ... ERROR - Invalid HEX character in S-Record file. Line 1.\n"
      "error: Error reading hex from file.\n",
      "> LOADALL damaged.s19\nLoading ... ERROR - Invalid Checksum in S-Record file. Line 2.\n"
      "error: Error reading hex from file.\n",
      "> LOAD damaged.s19\n",
      "ERROR - Invalid Checksum in S-Record file. Line 2.\nError during load.\n",
      "> VERIFY damaged.s19\nVerifying ... ERROR - Invalid Checksum in S-Record file. Line 2.\n",
      "> LOADALL image.hex\nLoading ...  Load aborted - The file is Intel HEX; this command reads "
      "S-records.\n",
      "> VERIFY nodata.s19\nVerifying ...  Verify aborted - The file holds no data.\n", "> ver\n",
      "qdxhost: 6 lines failed\n"};
  const struct {
    const char* name;
    bench where;
    std::string arguments;
    int status;
    // In this order in standard output and error together.
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
    // In the file --trace named, when not empty.
    std::string traced = {};
  } rows[] = {
      {"an unknown option", bench::none, "--bogus", 2,
       {"qdxhost: unknown option --bogus (see qdxhost --help)\n"}, {"usage"}},
      {"an option without its value", bench::none, "--ini", 2,
       {"qdxhost: --ini needs a value (see qdxhost --help)\n"}, {"usage"}},
      {"a value the option does not take", bench::none, "--answer-box maybe", 2,
       {"qdxhost: --answer-box maybe: not a button: ok/yes/no/"}, {"usage"}},
      {"a library that is not there", bench::none, "--library /nonexistent/libqdxdsc.so", 1,
       {"/nonexistent/libqdxdsc.so"}, {"init_interface"}},
      {"no pod: no line runs after the failed start-up", bench::none, "--trace trace.txt -c ver", 1,
       // The connection assistant is asked for also where the shell offers no link: the shell
       // says what the library found and what the user can do.
       {"qdxhost: the library asks for its connection assistant: no interface answered on USB "
        "Quillmark - USB Port 1. It found USB Quillmark - USB Port: none; ",
        "The shell offers no assistant, so the start-up gives up: plug the pod in and give the "
        "user access to its device node (README.md, \"Real pods\"), or name the port in the "
        "settings (section STARTUP, key PORT)\n"
        "qdxhost: init_interface = false (Error - Port not found.)\n"
        "qdxhost: no line is run after a failed start-up (--keep-going runs them)\n"
        "qdxhost: close_interface\n"},
       {"> ver"},
       "QDX:windriver_load("},
      // Without its USB driver library beside it or on the search path the library finds no USB
      // pod at all: the advice names the library first.
      {"no USB driver library", bench::library_alone, "", 1,
       {"Notice - USB driver did not initialize.",
        "The shell offers no assistant, so the start-up gives up: put the USB driver library "
        "beside the library or on LD_LIBRARY_PATH (it said \"Notice - USB driver did not "
        "initialize."},
       {"init_interface = true"}},
      {"--keep-going runs them", bench::none, "--keep-going -c ver -c .registers", 1,
       {"init_interface = false", "> ver\nTVK QDXDSC",
        "> .registers\nPC=?????? SR=?????? SP=??????",
        "qdxhost: a register could not be read\n", "qdxhost: close_interface\n"},
       {"no line is run"}},
      // Files joined end to end load with a warning: the line succeeds.
      {"a session that succeeds", bench::pod, "-c ver -c 'LOADALL joined.s19'", 0,
       {"qdxhost: init_interface = true\n> ver\nTVK QDXDSC",
        "> LOADALL joined.s19\nLoading ... Warning - Line 3 follows the termination record at line "
        "2: read as a file joined on.\n loaded.\n"},
       {"failed"}},
      // The words that end the program end the session, and the shell says so.
      {"QUIT ends the session", bench::pod, "-c ver -c quit -c ver", 0,
       {"> quit\nqdxhost: QUIT ends the session\nqdxhost: close_interface\n"},
       {"not run", "error flag", "failed"}},
      {"GOEXIT ends the session with the target running", bench::pod, "-c 'GOEXIT' -c ver", 0,
       {"> GOEXIT\nqdxhost: GOEXIT started the target and ends the session; the target runs on\n"
        "qdxhost: close_interface\n"},
       {"> ver", "not run", "failed"}},
      {"failures' texts that continue the line", bench::pod,
       "-c 'LOADALL bad.s19' -c 'VERIFY differs.s19' -c ver", 1,
       {"> LOADALL bad.s19\nLoading ... ERROR - Invalid HEX character in S-Record file. Line 1.\n"
      "error: Error reading hex from file.\n",
        "> VERIFY differs.s19\nVerifying ...  Verify error at address 00000000.\n", "> ver\n",
        "qdxhost: 2 lines failed\n"},
       {}},
      {"failing loads from -c", bench::pod,
       "-c 'LOADALL bad.s19' -c 'LOADALL damaged.s19' -c 'LOAD damaged.s19'"
       " -c 'VERIFY damaged.s19' -c 'LOADALL image.hex' -c 'VERIFY nodata.s19' -c ver", 1,
       failing_loads_shown, {"loaded"}},
      {"failing loads from a script", bench::pod, "< lines.txt", 1, failing_loads_shown,
       {"loaded"}},
      {"plain status lines that say the line was not done", bench::pod,
       "-c 'SYMBOL FOO 100' -c 'SYMBOL FOO 200' -c 'NOBR 1234' -c SYSINFO -c _WATCHDOG -c ver", 1,
       {"> SYMBOL FOO 100\n> SYMBOL FOO 200\nCannot change value of pre-existing symbol.\n",
        "> NOBR 1234\nNo such breakpoint at location \"1234\".\n",
        "> SYSINFO\nFunction not available in 32-bit version.\n", "> _WATCHDOG\nNo such command.\n",
        "qdxhost: 4 lines failed\n"},
       {}},
      {"a breakpoint not set and a range past the end of memory", bench::pod,
       "--simulated-part MC56F8013 -c 'BR 8800' -c 'BR 8100 0' -c 'DUMP.L FFFFFF FFFFFF'"
       " -c 'BR 8100' -c ver",
       1,
       {"> BR 8800\nNo breakpoint set: 008800 lies outside every RAM range.\n",
        "> BR 8100 0\nCount value must be between 1 and $FFFF.\n",
        "> DUMP.L FFFFFF FFFFFF\n"
        "Error - The range passes the end of data memory at FFFFFF: nothing was done.\n",
        "> BR 8100\n> ver\n", "qdxhost: 3 lines failed\n"},
       {}},
      {"an update that succeeds", bench::pod_and_update, "-c ver", 0,
       {"qdxhost: update dialog: Updating firmware of TVK Interface... Interface hardware "
        "detected with old firmware. Updating...      (Please Wait)\n",
        "Current Firmware: 3.07, Update Firmware: 4.20\n", "\nLoading new Firmware data ...\n",
        "All steps completed successfully.\n"
        "qdxhost: update dialog: Firmware update successful. (firmware 4.20)\n"
        "qdxhost: init_interface = true\n> ver\n"},
       // Progress lines are not shown twice, also where they hold what no console prints.
       {"Hostwire request 7", "update dialog: Loading", "update dialog: Quillmark Cable"}},
      {"an update that fails once, then succeeds", bench::pod_and_update,
       key_at_first_load + " -c ver", 0,
       {"qdxhost: update dialog: Firmware update failed. (firmware 3.07)\n",
        "qdxhost: update dialog: Firmware update successful. (firmware 4.20)\n"
        "qdxhost: init_interface = true\n> ver\n"},
       {"the start-up counts as failed"}},
      {"an update abandoned after both attempts failed", bench::pod_and_update,
       key_at_first_load + key_at_second_load + " -c ver", 1,
       {"qdxhost: update dialog: Firmware update failed.", "qdxhost: update dialog: Updating",
        "qdxhost: update dialog: Firmware update failed. (firmware 3.07)\n"
        "qdxhost: init_interface = true\n"
        "qdxhost: the firmware update failed: the start-up counts as failed\n"
        "qdxhost: no line is run after a failed start-up (--keep-going runs them)\n"},
       {"> ver", "successful"}},
  };
  qdx::test::update_folder scratch;
  const std::string image =
      qdx::test::make_image(scratch, "usbqmdsc20_vqs.420",
                            qdx::test::srec_lines(2, 0xF8000, firmware_4_20()));
  ASSERT_FALSE(image.empty());
  const std::filesystem::path demo = std::filesystem::path(QDX_DEMO_LIBRARY).parent_path();
  std::vector<std::string> commands;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    const std::filesystem::path folder = folder_ / ("row" + std::to_string(i));
    std::filesystem::create_directories(folder);
    // The update takes files only from folders that no other user may write.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    std::ofstream(folder / "bad.s19") << "S1130000ZZ\nS9030000FC\n";
    // The bytes 12 34 at address 0 as srec_cat writes them; the bench's flash there is erased.
    std::ofstream(folder / "differs.s19") << "S10500001234B4\n";
    // The same record with its checksum's last digit changed.
    std::ofstream(folder / "damaged.s19") << "S00600004844521B\nS10500001234B5\n";
    std::ofstream(folder / "image.hex") << ":00000001FF\n";
    std::ofstream(folder / "nodata.s19") << "S00600004844521B\nS9030000FC\n";
    // Two files of one record each in the RAM at P:8000.
    std::ofstream(folder / "joined.s19")
        << "S1058000123434\nS9030000FC\nS105801056789C\nS9030000FC\n";
    std::ofstream(folder / "lines.txt") << failing_loads;
    std::string library = QDX_SHARED_LIBRARY;
    std::string pods;
    if (r.where != bench::none) {
      library = QDX_DEMO_LIBRARY;
      pods = "QDX_SIM_USB_DEVICES=42:0200:SIMPOD1 ";
    }
    if (r.where == bench::library_alone) {
      std::filesystem::copy_file(QDX_SHARED_LIBRARY, folder / "libqdxdsc.so");
      library = (folder / "libqdxdsc.so").string();
    }
    if (r.where == bench::pod_and_update) {
      // The update file lies beside the library, with the simulated kit.
      for (const char* file : {"libqdxdsc.so", "TKUSBMGR2.DLL"})
        std::filesystem::copy_file(demo / file, folder / file);
      std::filesystem::copy_file(image, folder / "usbqmdsc20_vqs.420");
      library = (folder / "libqdxdsc.so").string();
    }
    commands.push_back("cd '" + folder.string() + "' && " + pods + QDX_HOST_SHELL +
                       " --library '" + library + "' --ini settings.ini " + r.arguments +
                       " 2>&1");
  }
  const std::vector<run_result> results = run_all(commands);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    const run_result& out = results[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(out.status, r.status) << out.output;
    std::size_t from = 0;
    for (const std::string& text : r.shown) {
      std::size_t at = out.output.find(text, from);
      EXPECT_NE(at, std::string::npos) << text << "\n---\n" << out.output;
      if (at != std::string::npos) from = at + text.size();
    }
    for (const std::string& text : r.not_shown)
      EXPECT_EQ(out.output.find(text), std::string::npos) << text << "\n---\n" << out.output;
    if (!r.traced.empty()) {
      std::ifstream in(folder_ / ("row" + std::to_string(i)) / "trace.txt");
      std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(trace.find(r.traced), std::string::npos) << trace;
    }
  }
}

// Files another user could have put beside the library or changed are not used, and the status
// output names each with its reason. Judged as the user who runs the shell: under root, whose
// own files pass, the shell runs as nobody, the owner of the row's folder and files.
TEST_F(host_shell_bench, files_another_user_could_have_changed_are_named_and_not_used) {
  const judging_user judged_as;
  const bool as_nobody = judged_as.become_nobody;
  const uid_t user = judged_as.uid;
  const gid_t group = judged_as.gid;
  constexpr uid_t kThirdUser = judging_user::kThirdUser;
  enum class put { writable_image, hard_link, others_link, folder_sticky, folder_group, temp };
  const struct {
    const char* name;
    put what;
    bool needs_another_user;
    std::vector<std::string> shown;  // ROW stands for the row's folder
    std::vector<std::string> not_shown;
  } rows[] = {
      {"an update file the user's group may write", put::writable_image, false,
       {"Update file not used: ROW/usbqmdsc20_vqs.420 (others may write to it)\n",
        "qdxhost: init_interface = true\n"},
       {"update dialog"}},
      {"a hard link to another user's file", put::hard_link, true,
       {"Update file not used: ROW/usbqmdsc20_vqs.420 (it belongs to another user)\n"},
       {"update dialog"}},
      {"a link another user made", put::others_link, true,
       {"Update file not used: ROW/usbqmdsc20_vqs.420 (its link ROW/usbqmdsc20_vqs.420 belongs "
        "to another user)\n"},
       {"update dialog"}},
      {"the library's folder a sticky one of the user's that all may write", put::folder_sticky,
       false,
       {"Notice - Driver library not loaded: ROW/TKUSBMGR2.DLL (others may write to its folder "
        "ROW)\n",
        "Notice - USB driver did not initialize."},
       {"init_interface = true", "Update file not used"}},
      {"the library's folder one the user's group may write", put::folder_group, false,
       {"Notice - Driver library not loaded: ROW/TKUSBMGR2.DLL (others may write to its folder "
        "ROW)\n",
        "Notice - USB driver did not initialize."},
       {"init_interface = true"}},
      {"the private temporary folder's name made first by another user", put::temp, true,
       {"Warning - ROW/tmp/qdxdsc-" + std::to_string(user) +
            " belongs to user root (0); this process does not use it.\n",
        "qdxhost: init_interface = true\n"},
       {}},
  };
  qdx::test::update_folder scratch;
  const std::string image = qdx::test::make_image(
      scratch, "usbqmdsc20_vqs.420", qdx::test::srec_lines(2, 0xF8000, firmware_4_20()));
  ASSERT_FALSE(image.empty());
  const std::filesystem::path demo = std::filesystem::path(QDX_DEMO_LIBRARY).parent_path();
  const auto own = [&](const std::filesystem::path& p, mode_t mode) {
    EXPECT_EQ(::lchown(p.c_str(), user, group), 0) << p;
    EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
  };
  std::vector<std::string> commands;
  std::vector<std::string> folders;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    const std::filesystem::path folder = folder_ / ("trust" + std::to_string(i));
    folders.push_back(folder.string());
    std::filesystem::create_directories(folder);
    if (r.needs_another_user && !as_nobody) {
      commands.emplace_back("true");
      continue;
    }
    const std::filesystem::path update = folder / "usbqmdsc20_vqs.420";
    std::string library = QDX_DEMO_LIBRARY;
    if (r.what != put::temp) {
      for (const char* file : {"libqdxdsc.so", "TKUSBMGR2.DLL"}) {
        std::filesystem::copy_file(demo / file, folder / file);
        own(folder / file, 0755);
      }
      library = (folder / "libqdxdsc.so").string();
    }
    if (r.what == put::hard_link || r.what == put::others_link) {
      const std::filesystem::path theirs = folder_ / ("theirs" + std::to_string(i));
      std::filesystem::copy_file(image, theirs);
      ::chmod(theirs.c_str(), 0644);
      if (r.what == put::hard_link) {
        ASSERT_EQ(::chown(theirs.c_str(), kThirdUser, kThirdUser), 0);
        ASSERT_EQ(::link(theirs.c_str(), update.c_str()), 0);
      } else {
        ASSERT_EQ(::symlink(theirs.c_str(), update.c_str()), 0);
        ASSERT_EQ(::lchown(update.c_str(), kThirdUser, kThirdUser), 0);
      }
    } else if (r.what != put::temp) {
      std::filesystem::copy_file(image, update);
      own(update, r.what == put::writable_image ? 0664 : 0644);
    }
    const std::filesystem::path temp = folder / "tmp";
    std::filesystem::create_directories(temp);
    own(temp, 0700);
    if (r.what == put::temp) {
      // Root's folder, where root made the user's name first.
      ASSERT_EQ(::chown(temp.c_str(), 0, 0), 0);
      ::chmod(temp.c_str(), 0755);
      std::filesystem::create_directories(temp / ("qdxdsc-" + std::to_string(user)));
    }
    const mode_t folder_mode = r.what == put::folder_sticky ? 01777
                               : r.what == put::folder_group ? 0770
                                                             : 0700;
    own(folder, folder_mode);
    commands.push_back(
        "cd '" + folder.string() + "' && env -u XDG_RUNTIME_DIR TMPDIR='" + temp.string() +
        "' QDX_SIM_USB_DEVICES=42:0200:SIMPOD1 " +
        (as_nobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
        QDX_HOST_SHELL + " --library '" + library + "' --ini settings.ini -c ver 2>&1");
  }
  const std::vector<run_result> results = run_all(commands);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.name);
    if (r.needs_another_user && !as_nobody) {
      std::printf("skipped without another user: %s\n", r.name);
      continue;
    }
    const std::string& out = results[i].output;
    const auto in_row = [&](std::string text) {
      for (std::size_t at; (at = text.find("ROW")) != std::string::npos;)
        text.replace(at, 3, folders[i]);
      return text;
    };
    std::size_t from = 0;
    for (const std::string& text : r.shown) {
      const std::string wanted = in_row(text);
      const std::size_t at = out.find(wanted, from);
      EXPECT_NE(at, std::string::npos) << wanted << "\n---\n" << out;
      if (at != std::string::npos) from = at + wanted.size();
    }
    for (const std::string& text : r.not_shown)
      EXPECT_EQ(out.find(text), std::string::npos) << text << "\n---\n" << out;
  }
}

}  // namespace
