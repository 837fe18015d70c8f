// The running page write on the simulated chip's flash controllers: the page is erased, then
// programmed word by word (HFM), by longwords or by phrases (FTFx), and reads back as written,
// also to OpenOCD's dsp5680xx driver as an independent reader.
#include "target/flash_page_write.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/memory_cache.h"
#include "commands/special_features.h"
#include "core/status.h"
#include "core/timer.h"
#include "core/trace.h"
#include "link/interface_identification.h"
#include "platform/clock.h"
#include "qdxdsc/qdxdsc.h"
#include "sim/openocd_runner.h"
#include "target/core_access.h"
#include "target/device_bench.h"
#include "target/jtag_queue.h"

namespace qdx::testing {
namespace {

namespace fs = std::filesystem;
using sim::mem_space;

constexpr std::uint32_t kHfmStatus = 0xF400 + sim::hfm::ustat;
constexpr std::uint32_t kFtfxStatus = 0xE3C0;
constexpr std::uint32_t kHfmPage = 0x0400;   // 256 words
constexpr std::uint32_t kFtfxPage = 0x1000;  // 1024 words
constexpr std::uint16_t kHfmDivider = 0x2D;  // 8 MHz / 46: 174 kHz

std::vector<std::uint8_t> pattern_bytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8) + 1);
  return b;
}

std::uint16_t word_of(const std::vector<std::uint8_t>& b, std::size_t w) {
  return static_cast<std::uint16_t>(b[2 * w] << 8 | b[2 * w + 1]);
}

class page_write_test : public device_bench {
 protected:
  // The library's clock moves on a microsecond at every reading, so that a wait's time bound
  // counts the reads made in it: the simulated flash's commands take clocks of the link, and no
  // case depends on how fast the machine runs the simulation.
  void open(const sim::chip_config& config, const std::string& part) {
    platform::clock_double_install(1'000'000, true, 1);
    timer_init();
    start(config, part);
    ASSERT_TRUE(core_connect());
    ASSERT_EQ(chip().state(), sim::run_state::debug);
  }
  // The divider a 56F8013 running from its 8 MHz oscillator needs (the host's set-up loads it);
  // an FTFx part has none.
  void load_divider() {
    if (chip().config().flash_kind != sim::flash_controller_kind::hfm) return;
    core_write_data_word(0xF400 + sim::hfm::clkdiv, kHfmDivider);
    jtag_queue_flush();
  }
  // What an old program left in the page: zeros, which only an erase brings back to ones.
  void dirty_page(std::uint32_t first, std::uint32_t words) {
    for (std::uint32_t i = 0; i < words; ++i) chip().poke(mem_space::program, first + i, 0);
  }
  flash_page_record record(std::uint32_t page, std::uint32_t fc, std::uint32_t variant,
                           const std::vector<std::uint8_t>& bytes) {
    flash_page_record r;
    r.page_address = page;
    r.length = static_cast<std::uint32_t>(bytes.size());
    r.controller_base = fc;
    r.variant = variant;
    r.bytes = bytes.data();
    return r;
  }
  // The page holds the bytes, and erased words after them up to `page_words`.
  void expect_page(std::uint32_t page, const std::vector<std::uint8_t>& bytes,
                   std::uint32_t page_words) {
    std::size_t mismatches = 0;
    for (std::uint32_t w = 0; w < page_words; ++w) {
      std::uint16_t want = 2 * w + 1 < bytes.size() ? word_of(bytes, w) : 0xFFFF;
      if (2 * w + 1 == bytes.size()) want = static_cast<std::uint16_t>(bytes[2 * w] << 8 | 0xFF);
      if (chip().peek(mem_space::program, page + w) != want && ++mismatches < 5)
        ADD_FAILURE() << "word " << w << ": " << std::hex << chip().peek(mem_space::program, page + w)
                      << " != " << want;
    }
    EXPECT_EQ(mismatches, 0u);
    for (const auto& e : chip().record().errors()) ADD_FAILURE() << e.text;
  }
  void TearDown() override {
    device_bench::TearDown();
    platform::clock_double_remove();
    timer_init();
  }
  bool host_saw(const std::string& text) const {
    for (const std::string& line : host.log)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::size_t events_with(const std::string& text) {
    std::size_t n = 0;
    for (const auto& e : chip().record().events()) n += e.text.find(text) != std::string::npos;
    return n;
  }
};

TEST_F(page_write_test, hfm_words) {
  open(sim::mc56f8013_config(), "MC56F8013");
  load_divider();
  dirty_page(kHfmPage, 256);
  auto bytes = pattern_bytes(512);
  flash_page_record r = record(kHfmPage, kHfmStatus, kPageWriteVariantHfm, bytes);
  set_default_data_space(1);
  ASSERT_TRUE(flash_page_write(r));
  expect_page(kHfmPage, bytes, 256);
  EXPECT_EQ(default_data_space(), 0);
  EXPECT_EQ(events_with("flash page erase P:0x400"), 1u);
}

// Only whoever runs the part knows its clock and so the divider that fits; without one the page
// write says so and touches nothing, the divider included (it could be written once only).
TEST_F(page_write_test, hfm_without_its_clock_divider_erases_nothing) {
  open(sim::mc56f8013_config(), "MC56F8013");
  dirty_page(kHfmPage, 256);
  auto bytes = pattern_bytes(512);
  flash_page_record r = record(kHfmPage, kHfmStatus, kPageWriteVariantHfm, bytes);
  EXPECT_FALSE(flash_page_write(r));
  EXPECT_TRUE(host_saw("the flash clock divider is not loaded"));
  EXPECT_EQ(chip().peek(mem_space::data, 0xF400 + sim::hfm::clkdiv) & sim::hfm::clkdiv_divld, 0);
  EXPECT_EQ(events_with("flash"), 0u);
  EXPECT_EQ(chip().peek(mem_space::program, kHfmPage), 0);
}

// The host reaches the page write through its special-features code, the record passed through;
// without a record or as a query the code refuses and programs nothing.
TEST_F(page_write_test, the_hosts_code_passes_its_record_through) {
  open(sim::mc56f8013_config(), "MC56F8013");
  load_divider();
  dirty_page(kHfmPage, 256);
  auto bytes = pattern_bytes(64);
  flash_page_record r = record(kHfmPage, kHfmStatus, kPageWriteVariantHfm, bytes);
  EXPECT_FALSE(run_special_feature(TK_DSC_PROGRAM_BLOCK_DURING_ERASE, true, nullptr));
  EXPECT_FALSE(run_special_feature(TK_DSC_PROGRAM_BLOCK_DURING_ERASE, false, &r));
  EXPECT_EQ(chip().peek(mem_space::program, kHfmPage), 0);
  ASSERT_TRUE(run_special_feature(TK_DSC_PROGRAM_BLOCK_DURING_ERASE, true, &r));
  expect_page(kHfmPage, bytes, 256);
}

TEST_F(page_write_test, hfm_keeps_a_divider_user_code_loaded_and_verifies_while_tracing) {
  open(sim::mc56f8013_config(), "MC56F8013");
  core_write_data_word(0xF400, 0x27);
  jtag_queue_flush();
  auto bytes = pattern_bytes(100);
  flash_page_record r = record(kHfmPage, kHfmStatus, kPageWriteVariantHfm, bytes);
  r.length = 99;  // an odd byte count: the last word's low byte stays erased
  attach_trace_callback([](const char*) {});
  EXPECT_TRUE(flash_page_write(r));
  detach_trace_callback();
  bytes.resize(99);
  expect_page(kHfmPage, bytes, 256);
  EXPECT_EQ(chip().peek(mem_space::data, 0xF400), sim::hfm::clkdiv_divld | 0x27);
}

TEST_F(page_write_test, ftfx_longwords_and_phrases_slow_and_fast) {
  struct variant_case {
    const char* name;
    const char* part;
    std::uint32_t variant;
    bool fast;
    std::size_t length;
    const char* program_event;
  };
  const variant_case cases[] = {
      {"longwords", "MC56F84789", kPageWriteVariantLongword, false, 2048, " x2"},
      {"phrases injected", "MC56F84789", kPageWriteVariantPhrase, false, 2048, " x4"},
      {"phrases by the pod", "MC56F84789", kPageWriteVariantPhrase, true, 2048, " x4"},
      {"pod, a short last chunk", "MC56F84789", kPageWriteVariantPhrase, true, 1500, " x4"},
      {"promoted to phrases", "MC56F83789", kPageWriteVariantLongword, false, 2048, " x4"},
  };
  for (const variant_case& c : cases) {
    SCOPED_TRACE(c.name);
    open(sim::mc56f84789_config(), c.part);
    dirty_page(kFtfxPage, 1024);
    set_trennavar_framework(c.fast);
    auto bytes = pattern_bytes(c.length);
    flash_page_record r = record(kFtfxPage, kFtfxStatus, c.variant, bytes);
    ASSERT_TRUE(flash_page_write(r));
    expect_page(kFtfxPage, bytes, 1024);
    EXPECT_EQ(events_with("flash sector erase P:0x1000"), 1u);
    EXPECT_GT(events_with(c.program_event), 0u);
    if (std::string(c.part) == "MC56F83789") {
      EXPECT_EQ(r.variant, kPageWriteVariantPhrase);
    }
    close_port_driver();
  }
}

// Every way out of a failed page write answers false and puts back what the write changed: the
// FTFx clock gates, the registers it borrowed; and the read cache shows the page as the chip now
// holds it (erased, partly programmed) instead of the words it held before.
TEST_F(page_write_test, every_failure_answers_false_and_puts_back_what_it_changed) {
  constexpr std::uint32_t kGateWord = 0xE2A0, kGateSource = 0xE42D, kPhraseGate = 0xC006;
  constexpr std::uint16_t kUserGate = 0x1234, kUserPhraseGate = 0x0011;
  constexpr std::uint32_t kUserR3 = 0x5A5A, kUserY1 = 0x3C3C;
  struct failure_case {
    const char* name;
    sim::chip_config (*config)();
    const char* part;
    std::uint32_t page, fc, variant, length;
    unsigned command_ticks;
    bool fast;
    bool link_fault;  // the pod's first phrase packet gets a wrong acknowledgement
    bool programs;    // some words go in before the failure
    bool refused;     // the record is refused before anything is touched
  };
  const failure_case cases[] = {
      {"variant 0 has no sequence", sim::mc56f84789_config, "MC56F84789", kFtfxPage, kFtfxStatus,
       0, 64, 8, false, false, false, true},
      {"variant 4 has no sequence", sim::mc56f84789_config, "MC56F84789", kFtfxPage, kFtfxStatus,
       4, 64, 8, false, false, false, true},
      {"an erase error (a page off its sector)", sim::mc56f84789_config, "MC56F84789",
       kFtfxPage + 1, kFtfxStatus, kPageWriteVariantLongword, 64, 8, false, false, false, false},
      {"an erase that never completes", sim::mc56f84789_config, "MC56F84789", kFtfxPage,
       kFtfxStatus, kPageWriteVariantPhrase, 64, 1u << 30, false, false, false, false},
      {"HFM words past the array", sim::mc56f8013_config, "MC56F8013", 0x1F00, kHfmStatus,
       kPageWriteVariantHfm, 1024, 8, false, false, true, false},
      {"FTFx longwords past the array", sim::mc56f84789_config, "MC56F84789", 0x1FC00,
       kFtfxStatus, kPageWriteVariantLongword, 2056, 8, false, false, true, false},
      // The phrase command's high address byte is set once per page.
      {"FTFx phrases across a 64 KiB boundary", sim::mc56f84789_config, "MC56F84789", 0x1FC00,
       kFtfxStatus, kPageWriteVariantPhrase, 2056, 8, false, false, false, true},
      {"a link failure ends the write with an exception", sim::mc56f84789_config, "MC56F84789",
       kFtfxPage, kFtfxStatus, kPageWriteVariantPhrase, 2048, 8, true, true, true, false},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::chip_config config = c.config();
    config.flash_command_ticks = c.command_ticks;
    open(config, c.part);
    load_divider();
    bool ftfx = config.flash_kind == sim::flash_controller_kind::ftfx;
    if (ftfx) {
      chip().poke(mem_space::data, kGateWord, kUserGate);
      chip().poke(mem_space::data, kGateSource, 0xA000);
      chip().poke(mem_space::data, kPhraseGate, kUserPhraseGate);
    }
    chip().set_reg(sim::core_reg::r3, kUserR3);
    chip().set_reg(sim::core_reg::y1, kUserY1);
    std::uint32_t words = c.length / 2 > 1024 ? 1024 : c.length / 2;
    dirty_page(c.page, words);
    set_trennavar_framework(c.fast);
    set_default_data_space(0);
    EXPECT_EQ(read_target_word_cached(c.page), 0);  // the cache holds the old word
    bool faulted = false;
    carrier().before = [&](std::span<const std::uint8_t> payload) {
      bool phrases = payload.size() > 1 && payload[0] == 7 && payload[1] == 0x44;
      pod().faults().wrong_acknowledge = c.link_fault && phrases && !faulted;
      faulted = faulted || pod().faults().wrong_acknowledge;
    };
    auto bytes = pattern_bytes(c.length);
    flash_page_record r = record(c.page, c.fc, c.variant, bytes);
    EXPECT_FALSE(special_features(TK_DSC_PROGRAM_BLOCK_DURING_ERASE, true, &r));
    EXPECT_EQ(faulted, c.link_fault);
    if (c.link_fault) {
      EXPECT_TRUE(host_saw("Warning - Exception Occured. (TK.438)"));
    }
    EXPECT_EQ(events_with("flash program") > 0, c.programs);
    if (ftfx) {
      EXPECT_EQ(chip().peek(mem_space::data, kGateWord), kUserGate);
      // The phrase gate is closed with its own closing bits once it was opened.
      bool closed = c.variant == kPageWriteVariantPhrase && !c.refused;
      EXPECT_EQ(chip().peek(mem_space::data, kPhraseGate),
                closed ? kUserPhraseGate | 0x0400 : kUserPhraseGate);
    }
    if (!c.refused) {
      EXPECT_EQ(chip().reg(sim::core_reg::r3), kUserR3);
      EXPECT_EQ(chip().reg(sim::core_reg::y1), kUserY1);
    }
    set_default_data_space(0);
    EXPECT_EQ(read_target_word_cached(c.page), chip().peek(mem_space::program, c.page));
    carrier().before = nullptr;
    close_port_driver();
  }
}

// A flash slower than the link: each program command takes longer than the words that follow
// it need to reach the controller, so a write that does not wait overruns the controller; and a
// flash slower still, whose commands take longer than 250 status reads (the HFM's wait for its
// two buffered commands, twice that): a slower flash clock is no error. The answer is true only
// with the words as written.
TEST_F(page_write_test, a_slow_flash_is_waited_for) {
  struct slow_case {
    const char* name;
    sim::chip_config (*config)();
    const char* part;
    std::uint32_t page, fc, variant, words;
    bool fast;
    unsigned command_ticks;
  };
  const slow_case cases[] = {
      {"HFM words", sim::mc56f8013_config, "MC56F8013", kHfmPage, kHfmStatus, kPageWriteVariantHfm,
       256, false, 1500},
      {"FTFx longwords", sim::mc56f84789_config, "MC56F84789", kFtfxPage, kFtfxStatus,
       kPageWriteVariantLongword, 1024, false, 1500},
      {"FTFx phrases injected", sim::mc56f84789_config, "MC56F84789", kFtfxPage, kFtfxStatus,
       kPageWriteVariantPhrase, 1024, false, 1500},
      {"FTFx phrases by the pod", sim::mc56f84789_config, "MC56F84789", kFtfxPage, kFtfxStatus,
       kPageWriteVariantPhrase, 1024, true, 1500},
      {"HFM words, slower still", sim::mc56f8013_config, "MC56F8013", kHfmPage, kHfmStatus,
       kPageWriteVariantHfm, 32, false, 30000},
      {"FTFx longwords, slower still", sim::mc56f84789_config, "MC56F84789", kFtfxPage, kFtfxStatus,
       kPageWriteVariantLongword, 32, false, 30000},
      {"FTFx phrases by the pod, slower still", sim::mc56f84789_config, "MC56F84789", kFtfxPage,
       kFtfxStatus, kPageWriteVariantPhrase, 32, true, 30000},
  };
  for (const slow_case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::chip_config config = c.config();
    config.flash_command_ticks = c.command_ticks;
    open(config, c.part);
    load_divider();
    std::uint32_t page_words = config.flash.page_words;
    dirty_page(c.page, page_words);
    set_trennavar_framework(c.fast);
    auto bytes = pattern_bytes(2 * c.words);
    flash_page_record r = record(c.page, c.fc, c.variant, bytes);
    EXPECT_TRUE(flash_page_write(r));
    expect_page(c.page, bytes, page_words);
    close_port_driver();
  }
}

// Protection in force (on the FTFx a write of ones cannot lift it in normal mode): the page is
// neither erased nor programmed and the page write answers false; the FTFx variants also say so.
// Words that run on from an unprotected page into a protected part are refused while they are
// programmed, and the write answers false all the same.
TEST_F(page_write_test, a_protected_sector_is_neither_erased_nor_programmed) {
  struct protected_case {
    const char* name;
    sim::chip_config (*config)();
    const char* part;
    std::uint32_t page, fc, variant, words;
    bool fast;
    std::uint32_t protection;  // the register, set to `value`
    std::uint16_t value;
    std::uint32_t protected_from = 0;  // the first of the words that lies in the protected part
  };
  // The HFM page lies in the array's third 1/16 (PROT bit 2), the FTFx page in its second 1/32
  // (FPROT bit 1).
  const protected_case cases[] = {
      {"HFM words", sim::mc56f8013_config, "MC56F8013", kHfmPage, kHfmStatus,
       kPageWriteVariantHfm, 256, false, 0xF400 + sim::hfm::prot, 0x0004},
      // The page at P:0500 ends the third 1/16; its second 256 words lie in the fourth (bit 3).
      {"HFM words past their page", sim::mc56f8013_config, "MC56F8013", 0x0500, kHfmStatus,
       kPageWriteVariantHfm, 512, false, 0xF400 + sim::hfm::prot, 0x0008, 256},
      {"longwords", sim::mc56f84789_config, "MC56F84789", kFtfxPage, kFtfxStatus,
       kPageWriteVariantLongword, 1024, false, kFtfxStatus + sim::ftfx::fprot_low, 0xFFFD},
      {"phrases injected", sim::mc56f84789_config, "MC56F84789", kFtfxPage, kFtfxStatus,
       kPageWriteVariantPhrase, 1024, false, kFtfxStatus + sim::ftfx::fprot_low, 0xFFFD},
      {"phrases by the pod", sim::mc56f84789_config, "MC56F84789", kFtfxPage, kFtfxStatus,
       kPageWriteVariantPhrase, 1024, true, kFtfxStatus + sim::ftfx::fprot_low, 0xFFFD},
  };
  for (const protected_case& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.config(), c.part);
    load_divider();
    dirty_page(c.page, c.words);
    set_trennavar_framework(c.fast);
    core_write_data_word(c.protection, c.value);
    jtag_queue_flush();
    auto bytes = pattern_bytes(2 * c.words);
    flash_page_record r = record(c.page, c.fc, c.variant, bytes);
    EXPECT_FALSE(flash_page_write(r));
    EXPECT_EQ(host_saw("Error during breakpoint page erase ($"),
              c.variant != kPageWriteVariantHfm);
    if (c.protected_from == 0) {
      EXPECT_EQ(events_with("erase") + events_with("flash program"), 0u);
    }
    for (std::uint32_t w = c.protected_from; w < c.words; ++w)
      ASSERT_EQ(chip().peek(mem_space::program, c.page + w), 0) << w;
    EXPECT_EQ(chip().peek(mem_space::data, c.protection), c.value);
    close_port_driver();
  }
}

// OpenOCD's dsp5680xx driver reads the page from the same chip.
class page_write_openocd : public page_write_test {
 protected:
  void SetUp() override {
    openocd_ = simtest::find_openocd();
    if (openocd_.empty()) GTEST_SKIP() << "openocd is not installed (tools/run-tests.sh installs it)";
    dir_ = fs::temp_directory_path() /
           ("qdx_page_openocd_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    page_write_test::TearDown();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // The words OpenOCD reads at program address `first`, as it prints them.
  std::string openocd_read(std::uint32_t chip_tap_id, std::uint32_t first, std::uint32_t count) {
    simtest::served_chip served(chip());
    EXPECT_TRUE(served.listening()) << served.error();
    fs::path script = dir_ / "peer.tcl";
    std::ofstream(script) << "adapter driver remote_bitbang\n"
                          << "remote_bitbang port " << served.port() << "\n"
                          << "remote_bitbang host 127.0.0.1\n"
                          << "set CPUTAPID 0x" << std::hex << chip_tap_id << std::dec << "\n"
                          << "source [find target/dsp568013.cfg]\n"
                          << "init\nhalt\n"
                          << "puts \"WORDS [read_memory " << first << " 16 " << count << "]\"\n"
                          << "shutdown\n";
    auto r = simtest::run_bounded({openocd_, "-f", script.string()}, dir_ / "openocd.log");
    served.finish();
    EXPECT_TRUE(r.finished) << r.output;
    std::size_t at = r.output.find("WORDS ");
    if (at == std::string::npos) return "<missing> " + r.output;
    at += 6;
    return r.output.substr(at, r.output.find('\n', at) - at);
  }
  static std::string openocd_words(const std::vector<std::uint8_t>& bytes, std::size_t first,
                                   std::size_t count) {
    std::ostringstream s;
    for (std::size_t i = 0; i < count; ++i)
      s << (i ? " " : "") << "0x" << std::hex << word_of(bytes, first + i);
    return s.str();
  }
  std::string openocd_;
  fs::path dir_;
};

TEST_F(page_write_openocd, reads_the_pages_as_written) {
  struct peer_case {
    const char* name;
    sim::chip_config (*config)();
    const char* part;
    std::uint32_t page, fc, variant;
    std::size_t length;
  };
  const peer_case cases[] = {
      {"HFM words", sim::mc56f8013_config, "MC56F8013", kHfmPage, kHfmStatus,
       kPageWriteVariantHfm, 512},
      {"FTFx phrases", sim::mc56f84789_config, "MC56F84789", kFtfxPage, kFtfxStatus,
       kPageWriteVariantPhrase, 2048},
  };
  for (const peer_case& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.config(), c.part);
    load_divider();
    dirty_page(c.page, static_cast<std::uint32_t>(c.length / 2));
    auto bytes = pattern_bytes(c.length);
    flash_page_record r = record(c.page, c.fc, c.variant, bytes);
    ASSERT_TRUE(flash_page_write(r));
    close_port_driver();
    std::size_t last = c.length / 2 - 16;
    EXPECT_EQ(openocd_read(c.config().chip_idcode, c.page, 16), openocd_words(bytes, 0, 16));
    EXPECT_EQ(openocd_read(c.config().chip_idcode, static_cast<std::uint32_t>(c.page + last), 16),
              openocd_words(bytes, last, 16));
  }
}

}  // namespace
}  // namespace qdx::testing
