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
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  // A server that never closes must not hold the test: each read waits at most 10 s.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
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
  // Four clocks to Shift-DR and 32 shifting: the recorder counted every rising edge of TCK.
  EXPECT_EQ(c.record().tck_cycles(), 36u);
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
  // Every "PC value: 0x..." that OpenOCD's halt printed, in order.
  static std::vector<std::string> pc_values(const std::string& out) {
    std::vector<std::string> pcs;
    const std::string key = "PC value: ";
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
      at += key.size();
      pcs.push_back(out.substr(at, out.find_first_of(" \n", at) - at));
    }
    return pcs;
  }
  // A raw image of 16-bit words, low byte first as OpenOCD's driver stores them.
  fs::path word_image(const std::string& name, const std::vector<std::uint16_t>& words) {
    fs::path p = dir_ / name;
    std::ofstream out(p, std::ios::binary);
    for (std::uint16_t w : words) {
      out.put(static_cast<char>(w & 0xFF));
      out.put(static_cast<char>(w >> 8));
    }
    return p;
  }
  // OpenOCD reads OSR in 8 bits and OTX in 16, and its halt through reset shifts 16-bit
  // words into the 8-bit command register: the model reports those scans' lengths. Anything
  // else is a fault of the model.
  static void expect_only_known_errors(chip& c) {
    for (const auto& e : c.record().errors()) {
      bool short_scan =
          e.kind == protocol_error_kind::dr_length &&
          (e.text.find("OSR") != std::string::npos || e.text.find("OTX") != std::string::npos ||
           e.text.find("EOnCE command scan of 16 bits") != std::string::npos);
      EXPECT_TRUE(short_scan) << e.text;
    }
  }
  static bool has_event(chip& c, const std::string& text) {
    for (const auto& e : c.record().events())
      if (e.text.find(text) != std::string::npos) return true;
    return false;
  }
  static std::string hex8(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
  }
  std::string openocd_;
  fs::path dir_;
};

// EOnCE helpers in OpenOCD's Tcl: command scans, data scans and instruction injection, as
// its dsp5680xx driver does them.
constexpr const char* eonce_procs = R"(
proc cmd {c} { drscan dsp568013.cpu 8 $c }
proc exe1 {a} { cmd 0x44; drscan dsp568013.cpu 16 $a }
proc exe3 {a b c} {
  cmd 0x04; drscan dsp568013.cpu 16 $a
  cmd 0x04; drscan dsp568013.cpu 16 $b
  cmd 0x44; drscan dsp568013.cpu 16 $c
}
)";

// A branch to itself (bra *): the core spins on one word, so a halt finds an exact PC.
constexpr std::uint16_t branch_to_self = 0xA97F;

TEST_F(SimOpenOcd, ChainHaltResumeRegistersAndMemory) {
  chip c;
  c.load(mem_space::program, 0x0123, std::vector<std::uint16_t>{branch_to_self});
  c.set_reg(core_reg::pc, 0x0123);
  c.load(mem_space::program, 0x0140, std::vector<std::uint16_t>{0xE700, 0xA97E, 0x1357, 0x2468});
  c.load(mem_space::data, 0x0100, std::vector<std::uint16_t>{0xCAFE, 0x0042, 0xBEEF, 0x0007});
  served_chip s(c);
  ASSERT_TRUE(s.listening()) << s.error();
  // Registers are written and read with the very words OpenOCD's driver injects for its own
  // work: move.l #xxxxxxxx to Y (0xE417), R0-R4 (0xE418-0xE41C); move.w Y0 / Y1 to X:(R0)
  // (0xD514 / 0xD714) with R0 on the transmit register, which the host reads (command 0x87).
  std::string body = std::string(eonce_procs) + R"(
puts "CHAIN [capture scan_chain]"
halt
irscan dsp568013.cpu 2
puts "COREID [drscan dsp568013.cpu 32 0]"
irscan dsp568013.cpu 0xf
puts "BYPASS [drscan dsp568013.cpu 8 0xa5]"
irscan dsp568013.cpu 6
exe3 0xE417 0x5678 0x1234
exe3 0xE419 0x3456 0x0012
exe3 0xE41A 0x0001 0x00A0
exe3 0xE41B 0xFFFF 0x00FF
exe3 0xE41C 0x4321 0x0000
exe3 0xE418 0xFFFE 0x00FF
exe1 0xD514
cmd 0x87
puts "Y0 [drscan dsp568013.cpu 16 0]"
exe1 0xD714
cmd 0x87
puts "Y1 [drscan dsp568013.cpu 16 0]"
puts "P140 [read_memory 0x140 16 4]"
puts "P140L [read_memory 0x140 32 2]"
puts "X100 [read_memory 0x200100 16 4]"
puts "X100L [read_memory 0x200100 32 2]"
puts "X100B [read_memory 0x200100 8 4]"
write_memory 0x200110 8 {0x34 0x12 0xcd 0xab 0x01 0x00 0xff 0x7f 0x00 0x80 0x55 0xaa}
write_memory 0x8010 8 {0x78 0x56 0x21 0x43}
puts "X110 [read_memory 0x200110 16 6]"
puts "P8010 [read_memory 0x8010 16 2]"
resume
halt
)";
  run_result r = openocd(s.port(), body);
  s.finish();
  ASSERT_TRUE(r.finished) << "openocd did not finish in time\n" << r.output;
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;

  // Chain: the chip TAP with the model's ID, found by OpenOCD's own scan; the core TAP enabled
  // by the script's TLM event. OpenOCD never scans the core TAP's ID (it was disabled at the
  // chain scan, so the column reads 0): its ID is read through the core TAP's IDCODE instead.
  std::string chip_id = "0x" + hex8(c.config().chip_idcode);
  std::string core_id = hex8(c.config().core_idcode);
  EXPECT_NE(r.output.find("tap/device found: " + chip_id), std::string::npos) << r.output;
  EXPECT_TRUE(has_line_with_fields(r.output, {"dsp568013.chp", "n", chip_id, chip_id, "8"}))
      << r.output;
  EXPECT_TRUE(has_line_with_fields(r.output, {"dsp568013.cpu", "Y", "0x" + core_id, "4"}))
      << r.output;
  EXPECT_EQ(value_of(r.output, "COREID"), core_id);
  EXPECT_EQ(core_id, "02211004");  // the ID OpenOCD's target script expects
  EXPECT_EQ(value_of(r.output, "BYPASS"), "4a");
  // Registers: the model holds what OpenOCD's words wrote, and gives back Y0 and Y1. (The
  // last halt's PC read then left the PC in R4 and Y, through move.l PC,R4 and R4,Y.)
  EXPECT_EQ(value_of(r.output, "Y0"), "5678");
  EXPECT_EQ(value_of(r.output, "Y1"), "1234");
  EXPECT_EQ(c.reg(core_reg::r1), 0x123456u);
  EXPECT_EQ(c.reg(core_reg::r2), 0xA00001u);
  EXPECT_EQ(c.reg(core_reg::r3), 0xFFFFFFu);
  EXPECT_EQ(c.reg(core_reg::r0), 0xFFFFFEu);
  EXPECT_EQ(c.reg(core_reg::r4), 0x000123u);
  EXPECT_EQ(c.reg(core_reg::y0), 0x0123u);
  EXPECT_EQ(c.reg(core_reg::y1), 0x0000u);
  // Each halt read the PC through the core (move.l PC,R4 and the transmit register): the
  // branch the core was spinning on, every time.
  std::vector<std::string> pcs = pc_values(r.output);
  ASSERT_GE(pcs.size(), 2u) << r.output;
  for (const auto& pc : pcs) EXPECT_EQ(pc, "0x123") << r.output;
  // Reads of words and longs (low word first) in both spaces, and the byte path.
  EXPECT_EQ(value_of(r.output, "P140"), "0xe700 0xa97e 0x1357 0x2468");
  EXPECT_EQ(value_of(r.output, "P140L"), "0xa97ee700 0x24681357");
  EXPECT_EQ(value_of(r.output, "X100"), "0xcafe 0x42 0xbeef 0x7");
  EXPECT_EQ(value_of(r.output, "X100L"), "0x42cafe 0x7beef");
  EXPECT_EQ(value_of(r.output, "X100B"), "0xfe 0xca 0x42 0x0");
  // Block writes through the byte path (its 16- and 32-bit writes store one byte per word, a
  // fault of OpenOCD 0.12's driver), read back by OpenOCD and held by the model.
  EXPECT_EQ(value_of(r.output, "X110"), "0x1234 0xabcd 0x1 0x7fff 0x8000 0xaa55");
  EXPECT_EQ(value_of(r.output, "P8010"), "0x5678 0x4321");
  const std::uint16_t x110[] = {0x1234, 0xABCD, 0x0001, 0x7FFF, 0x8000, 0xAA55};
  for (std::uint32_t i = 0; i < 6; ++i)
    EXPECT_EQ(c.peek(mem_space::data, 0x0110 + i), x110[i]) << i;
  EXPECT_EQ(c.peek(mem_space::program, 0x8010), 0x5678u);
  EXPECT_EQ(c.peek(mem_space::program, 0x8011), 0x4321u);
  // Resume ran the program (the branch, over and over) and the second halt stopped it again.
  std::size_t program_steps = 0;
  for (const auto& i : c.record().instructions())
    if (i.source == instruction_source::program) ++program_steps;
  EXPECT_GT(program_steps, 10u);
  EXPECT_EQ(c.state(), run_state::debug);
  EXPECT_EQ(c.reg(core_reg::pc), 0x0123u);
  expect_only_known_errors(c);
}

TEST_F(SimOpenOcd, LoadAndVerifyImagesInBothSpaces) {
  chip c;
  c.load(mem_space::program, 0x0000, std::vector<std::uint16_t>{branch_to_self});
  std::vector<std::uint16_t> code(64), table(48);
  for (std::size_t i = 0; i < code.size(); ++i)
    code[i] = static_cast<std::uint16_t>(0x1000 + 7 * i);
  for (std::size_t i = 0; i < table.size(); ++i)
    table[i] = static_cast<std::uint16_t>(0xFFFF - 3 * i * i);
  fs::path code_file = word_image("code.bin", code);
  fs::path table_file = word_image("table.bin", table);
  fs::path dump_file = dir_ / "dump.bin";
  served_chip s(c);
  ASSERT_TRUE(s.listening()) << s.error();
  // P:0x8100 is program RAM; X:0x0400 data RAM (OpenOCD's data addresses start at 0x200000).
  std::string body = "set code {" + code_file.string() + "}\nset table {" + table_file.string() +
                     "}\nset dump {" + dump_file.string() + "}\n" + R"(
halt
puts "LP [capture {load_image $code 0x8100 bin}]"
puts "VP [capture {verify_image $code 0x8100 bin}]"
puts "LX [capture {load_image $table 0x200400 bin}]"
puts "VX [capture {verify_image $table 0x200400 bin}]"
puts "MISMATCH [catch {verify_image $code 0x8101 bin}]"
dump_image $dump 0x200400 96
puts "SHARED [read_memory 0x200100 16 4]"
puts "P8100L [read_memory 0x8100 32 2]"
)";
  run_result r = openocd(s.port(), body);
  s.finish();
  ASSERT_TRUE(r.finished) << "openocd did not finish in time\n" << r.output;
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;

  EXPECT_NE(value_of(r.output, "LP").find("128 bytes written at address 0x00008100"),
            std::string::npos)
      << r.output;
  EXPECT_NE(value_of(r.output, "LX").find("96 bytes written at address 0x00200400"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(value_of(r.output, "VP").substr(0, 18), "verified 128 bytes") << r.output;
  EXPECT_EQ(value_of(r.output, "VX").substr(0, 17), "verified 96 bytes") << r.output;
  // The same image one word off does not verify: verify_image compared what it read.
  EXPECT_NE(value_of(r.output, "MISMATCH"), "0") << r.output;
  for (std::uint32_t i = 0; i < code.size(); ++i)
    ASSERT_EQ(c.peek(mem_space::program, 0x8100 + i), code[i]) << i;
  for (std::uint32_t i = 0; i < table.size(); ++i)
    ASSERT_EQ(c.peek(mem_space::data, 0x0400 + i), table[i]) << i;
  // OpenOCD's block read of data space gives back the image's bytes.
  std::ifstream dumped(dump_file, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(dumped)), std::istreambuf_iterator<char>());
  std::ifstream original(table_file, std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(original)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, want);
  // The 56F8013's one RAM: the program loaded at P:0x8100 is X:0x0100.
  EXPECT_EQ(value_of(r.output, "SHARED"), "0x1000 0x1007 0x100e 0x1015");
  EXPECT_EQ(c.peek(mem_space::data, 0x0100), code[0]);
  EXPECT_EQ(value_of(r.output, "P8100L"), "0x10071000 0x1015100e");
  expect_only_known_errors(c);
}

TEST_F(SimOpenOcd, FlashEraseWriteImageLockAndUnlock) {
  chip c;
  c.load(mem_space::program, 0x0000, std::vector<std::uint16_t>{branch_to_self});
  // Sectors of OpenOCD's bank are 0x200 bytes: 256 words. Sectors 1 and 2 hold old code.
  c.load(mem_space::program, 0x0100, std::vector<std::uint16_t>(0x200, 0x0F0F));
  std::vector<std::uint16_t> image(96);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<std::uint16_t>(0xA5A5 ^ (i * 0x0101));
  fs::path image_file = word_image("image.bin", image);
  served_chip s(c);
  ASSERT_TRUE(s.listening()) << s.error();
  // write_image's offset is in bytes (0x400: word 0x200, sector 2); its erase option erases
  // the sectors it covers; erasing sectors 0 to 31 is a mass erase. The lock programs the security word, which takes effect at the
  // next reset; the unlock is the chip TAP's mass erase.
  std::string body = "set image {" + image_file.string() + "}\n" + R"(
halt
puts "E1 [capture {flash erase_sector 0 1 1}]"
puts "S1 [read_memory 0x100 16 2] [read_memory 0x200 16 1]"
puts "W [capture {flash write_image erase $image 0x400 bin}]"
puts "S2 [read_memory 0x200 16 3]"
puts "V [capture {verify_image $image 0x200 bin}]"
flash erase_sector 0 0 31
puts "MASS [read_memory 0x200 16 1] [read_memory 0x1ff7 16 1]"
puts "LOCK [capture {flash protect 0 0 31 on}]"
puts "SECURED [catch halt]"
puts "UNLOCK [capture {flash protect 0 0 31 off}]"
reset run
halt
puts "AFTER [read_memory 0x200 16 2] [read_memory 0x1ff7 16 1]"
)";
  run_result r = openocd(s.port(), body);
  s.finish();
  ASSERT_TRUE(r.finished) << "openocd did not finish in time\n" << r.output;
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;

  // Sector erase: one page of the HFM, the next page untouched.
  EXPECT_NE(value_of(r.output, "E1").find("erased sectors 1 through 1"), std::string::npos)
      << r.output;
  EXPECT_EQ(value_of(r.output, "S1"), "0xffff 0xffff 0xf0f");
  EXPECT_TRUE(has_event(c, "flash page erase P:0x100"));
  // write_image: the image, padded with erased words to its sector (the erase option),
  // programmed by OpenOCD's RAM routine and checked by the HFM's data signature against
  // OpenOCD's own computation of it.
  EXPECT_NE(r.output.find("wrote 512 bytes"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("pviol"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("CRC check"), std::string::npos) << r.output;
  EXPECT_TRUE(has_event(c, "flash page erase P:0x200"));
  EXPECT_TRUE(has_event(c, "flash data signature P:0x200 x256"));
  char s2[64];
  std::snprintf(s2, sizeof s2, "0x%x 0x%x 0x%x", image[0], image[1], image[2]);
  EXPECT_EQ(value_of(r.output, "S2"), s2);
  EXPECT_EQ(value_of(r.output, "V").substr(0, 18), "verified 192 bytes") << r.output;
  // All sectors at once: the HFM's mass erase.
  EXPECT_TRUE(has_event(c, "flash mass erase"));
  EXPECT_EQ(value_of(r.output, "MASS"), "0xffff 0xffff");
  // Lock: the security word programmed (by the RAM routine left from the write), and the
  // reset that ends the lock secured the part, so OpenOCD could not enter debug mode.
  EXPECT_NE(value_of(r.output, "LOCK").find("set protection"), std::string::npos) << r.output;
  EXPECT_TRUE(has_event(c, "flash program P:" + hex_text(c.config().security_word)));
  EXPECT_TRUE(has_event(c, "reset released (secured)"));
  EXPECT_NE(value_of(r.output, "SECURED"), "0") << r.output;
  // Unlock: the mass erase through the chip TAP, reached from the core TAP by its TLM
  // instruction; after the next reset the part is open and erased.
  EXPECT_NE(value_of(r.output, "UNLOCK").find("cleared protection"), std::string::npos) << r.output;
  EXPECT_TRUE(has_event(c, "TLM: chip TAP linked"));
  EXPECT_TRUE(has_event(c, "JTAG mass erase"));
  EXPECT_EQ(value_of(r.output, "AFTER"), "0xffff 0xffff 0xffff");
  EXPECT_FALSE(c.secured());
  for (std::uint32_t a = 0; a < 0x2000; ++a) ASSERT_EQ(c.peek(mem_space::program, a), 0xFFFFu) << a;
  EXPECT_EQ(c.state(), run_state::debug);
  expect_only_known_errors(c);
}

TEST_F(SimOpenOcd, ResetRunsFromTheResetVector) {
  chip c;
  // At the reset vector a branch to P:0x0021, which spins; the core starts elsewhere.
  c.load(mem_space::program, 0x0000, std::vector<std::uint16_t>{0xA920});
  c.load(mem_space::program, 0x0021, std::vector<std::uint16_t>{branch_to_self});
  c.load(mem_space::program, 0x0123, std::vector<std::uint16_t>{branch_to_self});
  c.set_reg(core_reg::pc, 0x0123);
  served_chip s(c);
  ASSERT_TRUE(s.listening()) << s.error();
  run_result r = openocd(s.port(), "halt\nreset run\nhalt\n");
  s.finish();
  ASSERT_TRUE(r.finished) << "openocd did not finish in time\n" << r.output;
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
  std::vector<std::string> pcs = pc_values(r.output);
  ASSERT_GE(pcs.size(), 2u) << r.output;
  EXPECT_EQ(pcs.front(), "0x123") << r.output;
  EXPECT_EQ(pcs.back(), "0x021") << r.output;  // its format: high byte, then low byte
  // SRST went through the reset line: the core ran from the reset vector.
  EXPECT_TRUE(has_event(c, "reset asserted"));
  EXPECT_TRUE(has_event(c, "reset released"));
  EXPECT_FALSE(c.reset_asserted());
  EXPECT_EQ(c.state(), run_state::debug);
  EXPECT_EQ(c.reg(core_reg::pc), 0x0021u);
  expect_only_known_errors(c);
}

TEST_F(SimOpenOcd, ServerProgramAnswersAChainScanAndCountsTck) {
  fs::path port_file = dir_ / "port";
  fs::path server_log = dir_ / "server.log";
  pid_t pid = -1;
  std::vector<std::string> argv = {QDX_SIM_REMOTE_BITBANG, "--port-file", port_file.string(),
                                   "--once"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, server_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int spawned = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(spawned, 0);
  // Polls until the condition holds, for far longer than the server normally needs.
  auto within_limit = [](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + openocd_time_limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  auto stop_server = [&] {
    ::kill(pid, SIGTERM);
    if (within_limit([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; })) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };
  std::uint16_t port = 0;
  within_limit([&] {
    std::ifstream in(port_file);
    unsigned p = 0;
    if (in >> p) port = static_cast<std::uint16_t>(p);
    return port != 0;
  });
  if (port == 0) {
    stop_server();
    FAIL() << "the server did not start";
  }
  const std::string body = "puts \"COREID [irscan dsp568013.cpu 2; drscan dsp568013.cpu 32 0]\"\n";
  run_result r = openocd(port, body);
  // With --once the program ends by itself once OpenOCD has gone.
  if (within_limit([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; })) pid = -1;
  if (pid > 0) {
    stop_server();
    ADD_FAILURE() << "the server did not end after its one client";
  }
  ASSERT_TRUE(r.finished) << r.output;
  EXPECT_NE(r.output.find("tap/device found: 0x01f2401d"), std::string::npos) << r.output;
  EXPECT_EQ(value_of(r.output, "COREID"), "02211004");

  // The program reports the TCK cycles OpenOCD spent; the same script on a chip in this
  // process spends exactly as many (OpenOCD's JTAG traffic depends only on the answers).
  std::ifstream log(server_log);
  std::stringstream ss;
  ss << log.rdbuf();
  std::string reported = value_of(ss.str(), "TCK cycles:");
  chip c;
  served_chip s(c);
  ASSERT_TRUE(s.listening()) << s.error();
  run_result again = openocd(s.port(), body);
  s.finish();
  ASSERT_TRUE(again.finished) << again.output;
  EXPECT_GT(c.record().tck_cycles(), 100u);
  EXPECT_EQ(reported, std::to_string(c.record().tck_cycles())) << ss.str();
}

}  // namespace
