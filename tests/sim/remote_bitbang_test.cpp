// The remote_bitbang server, and the independent check: OpenOCD's own dsp5680xx target and
// remote_bitbang adapter driving the simulated chip over loopback.
#include "remote_bitbang.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jtag_host.h"
#include "openocd_runner.h"

namespace {

using namespace simtest;
namespace fs = std::filesystem;

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SimRemoteBitbang, ProtocolReadsTheIdcode) {
  chip c;
  served_chip s(c);
  ASSERT_TRUE(s.listening()) << s.error();
  int fd = connect_loopback(s.port());
  ASSERT_GE(fd, 0);
  // TRST pulse, then Test-Logic-Reset -> Shift-DR by TMS, then 32 reads with TCK pulses.
  std::string req = "tr";
  auto clock = [&](int tms) {
    req += static_cast<char>('0' + (tms ? 2 : 0));
    req += static_cast<char>('0' + 4 + (tms ? 2 : 0));
  };
  clock(0);
  clock(1);
  clock(0);
  clock(0);  // Shift-DR
  for (int i = 0; i < 32; ++i) {
    req += static_cast<char>('0' + (i == 31 ? 2 : 0));
    req += 'R';
    req += static_cast<char>('0' + 4 + (i == 31 ? 2 : 0));
  }
  req += "sQ";  // SRST asserted, quit
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string reply;
  char buf[64];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  s.finish();
  ASSERT_EQ(reply.size(), 32u);
  std::uint32_t id = 0;
  for (int i = 0; i < 32; ++i)
    if (reply[static_cast<std::size_t>(i)] == '1') id |= 1u << i;
  EXPECT_EQ(id, 0x01F2401Du);
  EXPECT_TRUE(c.reset_asserted());
}

class SimOpenOcd : public ::testing::Test {
 protected:
  void SetUp() override {
    openocd_ = find_openocd();
    if (openocd_.empty())
      GTEST_SKIP() << "openocd is not installed (tools/run-tests.sh installs it); skipping the "
                      "independent OpenOCD check";
    dir_ = fs::temp_directory_path() /
           ("qdx_sim_openocd_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  run_result openocd(std::uint16_t port, const std::string& body) {
    fs::path script = dir_ / "check.tcl";
    std::ofstream(script) << "adapter driver remote_bitbang\n"
                          << "remote_bitbang port " << port << "\n"
                          << "remote_bitbang host 127.0.0.1\n"
                          << "source [find target/dsp568013.cfg]\n"
                          << "init\n"
                          << body << "shutdown\n";
    return run_bounded({openocd_, "-f", script.string()}, dir_ / "openocd.log");
  }
  // The rest of the first line after "key ".
  static std::string value_of(const std::string& out, const std::string& key) {
    std::size_t at = out.find(key + " ");
    if (at == std::string::npos) return "<missing>";
    at += key.size() + 1;
    return out.substr(at, out.find('\n', at) - at);
  }
  // Whether one line holds these blank-separated fields in this order (others may stand between).
  static bool has_line_with_fields(const std::string& out, const std::vector<std::string>& fields) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::size_t next = 0;
      for (std::string w; next < fields.size() && words >> w;)
        if (w == fields[next]) ++next;
      if (next == fields.size()) return true;
    }
    return false;
  }
  std::string openocd_;
  fs::path dir_;
};

// EOnCE helpers in OpenOCD's Tcl: command scans, data scans and instruction injection.
constexpr const char* eonce_procs = R"(
proc cmd {c} { drscan dsp568013.cpu 8 $c }
proc exe1 {a} { cmd 0x44; drscan dsp568013.cpu 16 $a }
proc exe3 {a b c} {
  cmd 0x04; drscan dsp568013.cpu 16 $a
  cmd 0x04; drscan dsp568013.cpu 16 $b
  cmd 0x44; drscan dsp568013.cpu 16 $c
}
)";

TEST_F(SimOpenOcd, ChainHaltResumeRegistersAndMemory) {
  chip c;
  // A nop and a branch back to it at the reset vector: the core runs in a loop.
  c.load(mem_space::program, 0x0000, std::vector<std::uint16_t>{0xE700, 0xA97E});
  c.load(mem_space::data, 0x0100, std::vector<std::uint16_t>{0xCAFE, 0x0042});
  c.set_reg(core_reg::x0, 0x1357);
  served_chip s(c);
  ASSERT_TRUE(s.listening()) << s.error();
  std::string body = std::string(eonce_procs) + R"(
puts "CHAIN [capture scan_chain]"
halt
irscan dsp568013.cpu 2
puts "COREID [drscan dsp568013.cpu 32 0]"
irscan dsp568013.cpu 0xf
puts "BYPASS [drscan dsp568013.cpu 8 0xa5]"
irscan dsp568013.cpu 6
exe3 0xE419 0x3456 0x0012
exe3 0xE37F 0xD97D 0xFFFF
cmd 0x87
puts "R1 [drscan dsp568013.cpu 32 0]"
exe3 0xE77F 0xD47C 0xFFFF
cmd 0x89
puts "X0 [drscan dsp568013.cpu 16 0]"
puts "P0 [read_memory 0x0 16 2]"
puts "X100 [read_memory 0x200100 16 2]"
write_memory 0x200110 8 {0x34 0x12 0xcd 0xab}
write_memory 0x8000 8 {0x78 0x56}
puts "X110 [read_memory 0x200110 16 2]"
resume
puts "RUNNING [capture poll]"
halt
)";
  run_result r = openocd(s.port(), body);
  s.finish();
  ASSERT_TRUE(r.finished) << "openocd did not finish in time\n" << r.output;
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;

  // Chain scan: the chip TAP with its ID; the core TAP enabled with a 4-bit IR and its ID.
  EXPECT_NE(r.output.find("tap/device found: 0x01f2401d"), std::string::npos) << r.output;
  EXPECT_TRUE(
      has_line_with_fields(r.output, {"dsp568013.chp", "n", "0x01f2401d", "0x01f2401d", "8"}))
      << r.output;
  EXPECT_TRUE(has_line_with_fields(r.output, {"dsp568013.cpu", "Y", "0x02211004", "4"}))
      << r.output;
  EXPECT_EQ(value_of(r.output, "COREID"), "02211004");
  EXPECT_EQ(value_of(r.output, "BYPASS"), "4a");
  // Registers: written and read through injected instructions, agreeing with the model.
  EXPECT_EQ(value_of(r.output, "R1"), "00123456");
  EXPECT_EQ(c.reg(core_reg::r1), 0x123456u);
  EXPECT_EQ(value_of(r.output, "X0"), "1357");
  // OpenOCD's halt reads the PC through the core; it is where the loop was.
  std::string pc = value_of(r.output, "PC value:");
  pc = pc.substr(0, pc.find_first_of(" .,"));
  EXPECT_TRUE(pc == "0x0" || pc == "0x00" || pc == "0x01") << r.output;
  // Memory both ways.
  EXPECT_EQ(value_of(r.output, "P0"), "0xe700 0xa97e");
  EXPECT_EQ(value_of(r.output, "X100"), "0xcafe 0x42");
  EXPECT_EQ(value_of(r.output, "X110"), "0x1234 0xabcd");
  EXPECT_EQ(c.peek(mem_space::data, 0x0110), 0x1234u);
  EXPECT_EQ(c.peek(mem_space::data, 0x0111), 0xABCDu);
  EXPECT_EQ(c.peek(mem_space::program, 0x8000), 0x5678u);
  // Resume ran the program and the second halt stopped it again.
  std::size_t program_steps = 0;
  for (const auto& i : c.record().instructions())
    if (i.source == instruction_source::program) ++program_steps;
  EXPECT_GT(program_steps, 10u);
  EXPECT_EQ(c.state(), run_state::debug);
  // OpenOCD reads OSR in 8 bits and OTX in 16; the model reports those short scans and
  // nothing else.
  for (const auto& e : c.record().errors()) {
    bool short_scan =
        e.kind == protocol_error_kind::dr_length &&
        (e.text.find("OSR") != std::string::npos || e.text.find("OTX") != std::string::npos);
    bool blank_flash = e.kind == protocol_error_kind::unknown_instruction;
    EXPECT_TRUE(short_scan || blank_flash) << e.text;
  }
}

TEST_F(SimOpenOcd, ServerProgramAnswersAChainScan) {
  fs::path port_file = dir_ / "port";
  pid_t pid = -1;
  std::vector<std::string> argv = {QDX_SIM_REMOTE_BITBANG, "--port-file", port_file.string(),
                                   "--once"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ASSERT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  std::uint16_t port = 0;
  for (int i = 0; i < 500 && port == 0; ++i) {
    std::ifstream in(port_file);
    unsigned p = 0;
    if (in >> p)
      port = static_cast<std::uint16_t>(p);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "the server did not start";
  }
  run_result r =
      openocd(port, "puts \"COREID [irscan dsp568013.cpu 2; drscan dsp568013.cpu 32 0]\"\n");
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(r.finished) << r.output;
  EXPECT_NE(r.output.find("tap/device found: 0x01f2401d"), std::string::npos) << r.output;
  EXPECT_EQ(value_of(r.output, "COREID"), "02211004");
}

}  // namespace
