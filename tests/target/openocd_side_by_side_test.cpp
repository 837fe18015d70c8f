// Side by side with an independent peer: what this library writes through the simulated pod,
// OpenOCD's dsp5680xx driver reads back over remote_bitbang from the same simulated chip, and
// the reverse, in program and data space.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "link/interface_identification.h"
#include "sim/openocd_runner.h"
#include "target/chip_on_pod.h"

namespace qdx::testing {
namespace {

namespace fs = std::filesystem;
using sim::mem_space;

// OpenOCD's view of the 56F8013: data word w at 0x200000 + w, program word w at w.
constexpr std::uint32_t kOpenOcdDataBase = 0x200000;

// Each test drives one simulated chip from two sides: the inherited pod link writes or reads
// through this library, and openocd() serves the same chip to an OpenOCD process. Memory contents
// are the only thing the two sides share, so a word agrees only if both place it at the same
// address in the same byte order.
class openocd_side_by_side : public chip_on_pod {
 protected:
  void SetUp() override {
    // The search comes first because a skip leaves SetUp at once, before the pod is set up and
    // while dir_ is still empty.
    openocd_ = simtest::find_openocd();
    if (openocd_.empty()) GTEST_SKIP() << "openocd is not installed (tools/run-tests.sh installs it)";
    chip_on_pod::SetUp();
    // Process id and test name keep the directories of concurrent runs apart.
    dir_ = fs::temp_directory_path() /
           ("qdx_target_openocd_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    chip_on_pod::TearDown();
    // GoogleTest calls TearDown after a skipped SetUp too, and then there is no directory to
    // remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Runs body as Tcl between a prologue that halts the core and a closing shutdown. Each command
  // in body must end with a newline, or shutdown would join the last one.
  simtest::run_result openocd(const std::string& body) {
    // Created before the script, which needs its port, and kept until OpenOCD has ended.
    simtest::served_chip served(chip);
    EXPECT_TRUE(served.listening()) << served.error();
    fs::path script = dir_ / "peer.tcl";
    // The unnamed stream closes at the end of this statement, so the script is complete on disk
    // before OpenOCD starts.
    std::ofstream(script) << "adapter driver remote_bitbang\n"
                          << "remote_bitbang port " << served.port() << "\n"
                          << "remote_bitbang host 127.0.0.1\n"
                          << "source [find target/dsp568013.cfg]\n"
                          << "init\nhalt\n"
                          << body << "shutdown\n";
    auto r = simtest::run_bounded({openocd_, "-f", script.string()}, dir_ / "openocd.log");
    served.finish();
    return r;
  }
  // Returns the rest of the line after the first "key ", so "XS 0x1 0x2" gives "0x1 0x2"; an
  // absent key gives a marker that fails the comparison instead of throwing.
  static std::string value_of(const std::string& out, const std::string& key) {
    std::size_t at = out.find(key + " ");
    if (at == std::string::npos) return "<missing>";
    at += key.size() + 1;
    return out.substr(at, out.find('\n', at) - at);
  }
  // Matches the text read_memory returns: lower-case hex without padding, so 0x0042 becomes 0x42.
  static std::string openocd_words(const std::vector<std::uint16_t>& words) {
    std::ostringstream s;
    for (std::size_t i = 0; i < words.size(); ++i) s << (i ? " " : "") << "0x" << std::hex << words[i];
    return s.str();
  }
  static std::vector<std::uint8_t> big_endian(const std::vector<std::uint16_t>& words) {
    std::vector<std::uint8_t> b;
    for (std::uint16_t w : words) {
      b.push_back(static_cast<std::uint8_t>(w >> 8));
      b.push_back(static_cast<std::uint8_t>(w));
    }
    return b;
  }
  // OpenOCD's byte path, low byte of each word first.
  static std::string openocd_bytes(const std::vector<std::uint16_t>& words) {
    std::ostringstream s;
    s << "{";
    // 0x1357 becomes " 0x57 0x13"; the braces make the bytes one Tcl list argument.
    for (std::uint16_t w : words) s << " 0x" << std::hex << (w & 0xFF) << " 0x" << (w >> 8);
    s << " }";
    return s.str();
  }
  std::string openocd_;
  fs::path dir_;
};

TEST_F(openocd_side_by_side, what_one_writes_the_other_reads_in_both_spaces) {
  const std::vector<std::uint16_t> ours_x = {0x1111, 0x2222, 0xBEEF, 0x4444, 0x0042, 0xA5A5};
  const std::vector<std::uint16_t> ours_p = {0xE700, 0xCAFE, 0x1234, 0x8765};
  const std::vector<std::uint16_t> theirs_x = {0x0F0F, 0x7777, 0x1357};
  const std::vector<std::uint16_t> theirs_p = {0x2468, 0xABCD};

  connect();
  for (bool fast : {false, true}) {
    set_trennavar_framework(fast);
    // The slow pass fills 0x0180 and 0x8040, the fast pass 0x0190 and 0x8050, so neither can cover
    // up a failure of the other.
    std::uint32_t offset = fast ? 0x10 : 0;
    // The address counts words but the length counts bytes: six words are 12.
    ASSERT_TRUE(core_write_block(0x0180 + offset, static_cast<std::int32_t>(2 * ours_x.size()), 2,
                                 kSpaceData, big_endian(ours_x).data()));
    ASSERT_TRUE(core_write_block(0x8040 + offset, static_cast<std::int32_t>(2 * ours_p.size()), 2,
                                 kSpaceProgram, big_endian(ours_p).data()));
    // Writes still queued would not be in the chip when OpenOCD reads it.
    jtag_queue_flush();
  }
  std::ostringstream body;
  // Addresses go out in decimal (0x200180 as 2097536), which Tcl accepts; the leading keys are
  // what value_of looks for.
  body << "puts \"XS [read_memory " << (kOpenOcdDataBase + 0x180) << " 16 " << ours_x.size() << "]\"\n"
       << "puts \"XF [read_memory " << (kOpenOcdDataBase + 0x190) << " 16 " << ours_x.size() << "]\"\n"
       << "puts \"PS [read_memory " << 0x8040 << " 16 " << ours_p.size() << "]\"\n"
       << "puts \"PF [read_memory " << 0x8050 << " 16 " << ours_p.size() << "]\"\n"
       << "write_memory " << (kOpenOcdDataBase + 0x1C0) << " 8 " << openocd_bytes(theirs_x) << "\n"
       ;
  // OpenOCD 0.12 writes only the first word of a longer program-space byte write: one per word.
  for (std::size_t i = 0; i < theirs_p.size(); ++i)
    body << "write_memory " << (0x8060 + i) << " 8 " << openocd_bytes({theirs_p[i]}) << "\n";
  simtest::run_result r = openocd(body.str());
  ASSERT_TRUE(r.finished) << r.output;
  EXPECT_EQ(value_of(r.output, "XS"), openocd_words(ours_x)) << r.output;
  EXPECT_EQ(value_of(r.output, "XF"), openocd_words(ours_x)) << r.output;
  EXPECT_EQ(value_of(r.output, "PS"), openocd_words(ours_p)) << r.output;
  EXPECT_EQ(value_of(r.output, "PF"), openocd_words(ours_p)) << r.output;

  // Back to this library: connect again and read what OpenOCD wrote, on both paths.
  ASSERT_TRUE(core_connect());
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "slow");
    set_trennavar_framework(fast);
    std::vector<std::uint8_t> x(2 * theirs_x.size());
    std::vector<std::uint8_t> p(2 * theirs_p.size());
    ASSERT_TRUE(core_read_block(0x01C0, static_cast<std::int32_t>(x.size()), 2, kSpaceData,
                                x.data(), nullptr));
    ASSERT_TRUE(core_read_block(0x8060, static_cast<std::int32_t>(p.size()), 2, kSpaceProgram,
                                p.data(), nullptr));
    // OpenOCD was given 0x57 before 0x13, while a block read by words returns 0x13 first, so
    // equality shows that both mean the word 0x1357.
    EXPECT_EQ(x, big_endian(theirs_x));
    EXPECT_EQ(p, big_endian(theirs_p));
  }
}

}  // namespace
}  // namespace qdx::testing
