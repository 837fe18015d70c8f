// The library as a host sees it: the shared object's dynamic symbols, loading it with dlopen, and
// the host shell driving it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "capture_host.h"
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

run_result run(const std::string& command) {
  run_result r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
    r.output.append(buffer, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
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
  run_result from_options = run(shell_command("--ini " + ini.string() + " -c help -c 'md 0'"));
  // No pod is there: the start-up fails with the library's reason, and the status says so.
  EXPECT_EQ(from_options.status, 1);
  EXPECT_NE(from_options.output.find("qdxhost: init_interface = false (Error - Port not found.)\n"),
            std::string::npos)
      << from_options.output;
  // HELP runs nothing and answers for the line before it; MD is a word without action.
  EXPECT_NE(from_options.output.find("qdxhost: execute_command \"help\" = -1\n"
                                     "qdxhost: execute_command \"md 0\" = 0\n"
                                     "qdxhost: close_interface\n"),
            std::string::npos)
      << from_options.output;

  run_result from_input =
      run("printf 'first\\nsecond\\n' | " + shell_command("--ini " + ini.string()));
  EXPECT_EQ(from_input.status, 1);
  EXPECT_NE(from_input.output.find("qdxhost: execute_command \"first\" = -1\n"
                                   "qdxhost: execute_command \"second\" = -1\n"),
            std::string::npos)
      << from_input.output;
  std::filesystem::remove(ini);
}

TEST(host_shell, runs_the_command_language) {
  std::filesystem::path ini = std::filesystem::temp_directory_path() / "qdx-host-shell-cmd.ini";
  run_result r = run(shell_command("--ini " + ini.string() +
                                   " -c VER -c frobnicate -c 'quiet on' -c 'delay 60000'"
                                   " --reenter 'Delaying for' sysinfo"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("TVK QDXDSC       7.59.00.\n"
                          "qdxhost: execute_command \"VER\" = 0\n"
                          "qdxhost: execute_command \"frobnicate\" = -1\n"
                          "qdxhost: execute_command \"quiet on\" = 2\n"),
            std::string::npos)
      << r.output;
  // The line sent during the wait is not run; it ends the wait.
  EXPECT_NE(r.output.find("Delaying for 60000mS ... \n"
                          "qdxhost: execute_command \"sysinfo\" = 0\n"
                          "Aborted.\n"
                          "qdxhost: execute_command \"delay 60000\" = 0\n"),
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

TEST(host_shell, connects_to_the_simulated_pod_and_ends_at_quit) {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qdx-shell-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  run_result r = run(bench_command(
      folder, "--ini bench.ini -c VER -c .registers -c 'FILL.W 100 101 55AA' -c quit -c VER"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("BDM QUILLMARK detected - Flash Version 3.07\n"
                          "qdxhost: init_interface = true\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("PC=000000 SR=000300 SP=000000"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("qdxhost: .registers = ok\n"), std::string::npos);
  EXPECT_NE(r.output.find("qdxhost: execute_command \"FILL.W 100 101 55AA\" = 2\n"),
            std::string::npos);
  // QUIT ends the session: the VER after it is not run.
  EXPECT_NE(r.output.find("qdxhost: execute_command \"quit\" = -1\n"
                          "qdxhost: close_interface\n"),
            std::string::npos)
      << r.output;
  // The relative settings file lies where the shell was started, with the port it connected to.
  std::ifstream ini(folder / "bench.ini");
  std::string settings((std::istreambuf_iterator<char>(ini)), std::istreambuf_iterator<char>());
  EXPECT_NE(settings.find("PORT=21\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("PORT_NAME_STRING=SIMPOD1\n"), std::string::npos) << settings;

  // A second run reads it back: a port the file names that has nothing behind it fails.
  {
    std::ofstream(folder / "elsewhere.ini") << "[STARTUP]\nPORT=23\n";
  }
  run_result other = run(bench_command(folder, "--ini elsewhere.ini -c VER"));
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.output.find("qdxhost: init_interface = false ("), std::string::npos)
      << other.output;
  std::filesystem::remove_all(folder);
}

TEST(host_shell, help_exits_0_on_standard_output) {
  run_result r = run(std::string(QDX_HOST_SHELL) + " --help 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("usage: qdxhost"), std::string::npos);
}

TEST(host_shell, refuses_bad_options_and_a_missing_library) {
  EXPECT_EQ(run(shell_command("--answer-box maybe 2>/dev/null")).status, 2);
  EXPECT_EQ(run(shell_command("--bogus 2>/dev/null")).status, 2);
  EXPECT_EQ(
      run(std::string(QDX_HOST_SHELL) + " --library /nonexistent/libqdxdsc.so 2>/dev/null").status,
      1);
}

}  // namespace
