// The running page write on the simulated chip's flash controllers: the page is erased, then
// programmed word by word (HFM), by longwords or by phrases (FTFx), and reads back as written,
// also to OpenOCD's dsp5680xx driver as an independent reader.
#include "target/flash_page_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <span>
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
    std::optional<sim::flash_refusal> controller_refuses = std::nullopt;
  };
  const failure_case cases[] = {
      {"variant 0 has no sequence", sim::mc56f84789_config, "MC56F84789", kFtfxPage, kFtfxStatus,
       0, 64, 8, false, false, false, true},
      {"variant 4 has no sequence", sim::mc56f84789_config, "MC56F84789", kFtfxPage, kFtfxStatus,
       4, 64, 8, false, false, false, true},
      {"a page off its sector", sim::mc56f84789_config, "MC56F84789", kFtfxPage + 1, kFtfxStatus,
       kPageWriteVariantLongword, 64, 8, false, false, false, true},
      {"an erase error", sim::mc56f84789_config, "MC56F84789", kFtfxPage, kFtfxStatus,
       kPageWriteVariantLongword, 64, 8, false, false, false, false,
       sim::flash_refusal{sim::ftfx::cmd_erase_sector, kFtfxPage, sim::ftfx::fstat_accerr}},
      {"an erase that never completes", sim::mc56f84789_config, "MC56F84789", kFtfxPage,
       kFtfxStatus, kPageWriteVariantPhrase, 64, 1u << 30, false, false, false, false},
      {"HFM words past the array", sim::mc56f8013_config, "MC56F8013", 0x1F00, kHfmStatus,
       kPageWriteVariantHfm, 1024, 8, false, false, false, true},
      {"HFM: the page's last word refused", sim::mc56f8013_config, "MC56F8013", 0x1F00,
       kHfmStatus, kPageWriteVariantHfm, 512, 8, false, false, true, false,
       sim::flash_refusal{sim::hfm::cmd_word_program, 0x1FFF, sim::hfm::ustat_pviol}},
      {"FTFx longwords past the array", sim::mc56f84789_config, "MC56F84789", 0x1FC00,
       kFtfxStatus, kPageWriteVariantLongword, 2056, 8, false, false, false, true},
      {"FTFx phrases past their sector", sim::mc56f84789_config, "MC56F84789", 0x1FC00,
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
    chip().refuse_flash_command(c.controller_refuses);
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
// neither erased nor programmed, and the page write answers false and says so.
// Words that would run on from an unprotected page into a protected part are refused with the
// request, before the first page is touched.
TEST_F(page_write_test, a_protected_sector_is_neither_erased_nor_programmed) {
  struct protected_case {
    const char* name;
    sim::chip_config (*config)();
    const char* part;
    std::uint32_t page, fc, variant, words;
    bool fast;
    std::uint32_t protection;  // the register, set to `value`
    std::uint16_t value;
  };
  // The HFM page lies in the array's third 1/16 (PROT bit 2), the FTFx page in its second 1/32
  // (FPROT bit 1).
  const protected_case cases[] = {
      {"HFM words", sim::mc56f8013_config, "MC56F8013", kHfmPage, kHfmStatus,
       kPageWriteVariantHfm, 256, false, 0xF400 + sim::hfm::prot, 0x0004},
      // The page at P:0500 ends the third 1/16; its second 256 words lie in the fourth (bit 3).
      {"HFM words past their page", sim::mc56f8013_config, "MC56F8013", 0x0500, kHfmStatus,
       kPageWriteVariantHfm, 512, false, 0xF400 + sim::hfm::prot, 0x0008},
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
    host.log.clear();
    EXPECT_FALSE(flash_page_write(r));
    // A request past its page is refused before the erase.
    EXPECT_EQ(host_saw("Error during breakpoint page erase ($"),
              std::string_view(c.name) != "HFM words past their page");
    EXPECT_EQ(events_with("erase") + events_with("flash program"), 0u);
    for (std::uint32_t w = 0; w < c.words; ++w)
      ASSERT_EQ(chip().peek(mem_space::program, c.page + w), 0) << w;
    EXPECT_EQ(chip().peek(mem_space::data, c.protection), c.value);
    close_port_driver();
  }
}

// ---- Requests, refusals and a lost link (the MC56F8013's pages of 256 words unless a row names
// another part) ----------------------------------------------------------------------------------

constexpr std::uint16_t kOldFlash = 0x0F0F;  // what an old program left in the flash
constexpr std::uint16_t kOldRam = 0x5A5A;
constexpr std::uint32_t kPageWords = 256;

std::vector<std::string>& traced() {
  static std::vector<std::string> lines;
  return lines;
}
void keep_trace(const char* line) {
  traced().emplace_back(line);
}

class page_request_test : public page_write_test {
 protected:
  // The part with its divider loaded (an HFM), its flash holding old words and its RAM a pattern.
  void open_part(const sim::chip_config& config, const std::string& part) {
    open(config, part);
    load_divider();
    host.log.clear();
    program_words_ = 0;
    for (const sim::region& r : chip().config().regions) {
      if (r.space != mem_space::program) continue;
      program_words_ = std::max(program_words_, r.last + 1);
      for (std::uint32_t a = r.first; a <= r.last; ++a)
        chip().poke(mem_space::program, a,
                    r.kind == sim::region_kind::flash ? kOldFlash : kOldRam);
    }
    before_.resize(program_words_);
    for (std::uint32_t a = 0; a < program_words_; ++a)
      before_[a] = chip().peek(mem_space::program, a);
  }
  void open_8013(const std::string& part = "MC56F8013") {
    open_part(sim::mc56f8013_config(), part);
  }
  // Every program word (the RAM's data words with them) as before, but for the words of the page
  // from `page`: [0, held) the request's bytes, [held, erased) erased, the rest as before.
  void expect_memory(std::uint32_t page, const std::vector<std::uint8_t>& bytes,
                     std::uint32_t held, std::uint32_t erased) {
    expect_words([&](std::uint32_t a, std::uint16_t old) -> std::optional<std::uint16_t> {
      if (a < page || a - page >= erased) return old;
      std::uint32_t w = a - page;
      if (w >= held || 2 * w >= bytes.size()) return 0xFFFF;
      if (2 * w + 1 == bytes.size()) return static_cast<std::uint16_t>(bytes[2 * w] << 8 | 0xFF);
      return word_of(bytes, w);
    });
  }
  // Every word outside the page from `page` as before.
  void expect_unchanged_outside(std::uint32_t page) {
    expect_words([&](std::uint32_t a, std::uint16_t old) -> std::optional<std::uint16_t> {
      if (a >= page && a - page < kPageWords) return std::nullopt;
      return old;
    });
  }

 private:
  // `want` gives each program word's expected value from its address and old value, or nothing.
  template <typename Want>
  void expect_words(Want&& want) {
    std::size_t mismatches = 0;
    for (std::uint32_t a = 0; a < program_words_; ++a) {
      std::optional<std::uint16_t> w = want(a, before_[a]);
      std::uint16_t now = chip().peek(mem_space::program, a);
      if (w && now != *w && ++mismatches <= 5)
        ADD_FAILURE() << "P:" << std::hex << a << " holds " << now << ", not " << *w;
    }
    EXPECT_EQ(mismatches, 0u);
    for (const auto& e : chip().record().errors()) ADD_FAILURE() << e.text;
  }

  std::uint32_t program_words_ = 0;  // up to the last word of the chip's program space
  std::vector<std::uint16_t> before_;
};

// The host's requests through its special-features code: a request that is one flash page of the
// part, or part of one from its first word, is written and answers 1; any other answers 0 with
// the code's trace line and why, and touches no word.
TEST_F(page_request_test, a_request_is_written_only_as_one_page_of_the_parts_flash) {
  struct request_case {
    const char* name;
    const char* part;
    std::uint32_t page, length;
    const char* why;  // the refusal's last trace line; null: the request reaches the flash
    bool written = true;
    std::uint32_t variant = kPageWriteVariantHfm;
    std::uint32_t space_flag = 0;
    bool no_bytes = false;
    std::uint16_t protection = 0;  // PROT: a set bit protects 1/16 of the array
    sim::chip_config (*config)() = sim::mc56f8013_config;
    std::uint32_t fc = kHfmStatus;
    std::uint32_t runs_as = 0;  // the variant the record reads after the call; 0: its own
  };
  constexpr std::uint32_t kLongword = kPageWriteVariantLongword;
  const request_case cases[] = {
      {"a whole page", "MC56F8013", 0x0800, 512, nullptr},
      {"part of a page", "MC56F8013", 0x0800, 100, nullptr},
      {"an odd length", "MC56F8013", 0x0800, 99, nullptr},
      {"one byte", "MC56F8013", 0x0800, 1, nullptr},
      {"one word", "MC56F8013", 0x0800, 2, nullptr},
      {"a length of 0", "MC56F8013", 0x0800, 0, "a length of 0 writes nothing.", false},
      {"the array's last page", "MC56F8013", 0x1F00, 512, nullptr},
      {"an MC56F8014's page", "MC56F8014", 0x0900, 512, nullptr},
      {"two pages", "MC56F8013", 0x0800, 1024,
       "1024 bytes from P:0800 run past its page of 256 words.", false},
      {"one byte past its page", "MC56F8013", 0x0800, 513,
       "513 bytes from P:0800 run past its page of 256 words.", false},
      {"off a page's first word", "MC56F8013", 0x0A80, 512,
       "P:0A80 is not the first word of a flash page.", false},
      {"one word off", "MC56F8013", 0x0801, 2, "P:0801 is not the first word of a flash page.",
       false},
      {"RAM", "MC56F8013", 0x8200, 512, "P:8200 is not in the part's flash.", false},
      {"no memory", "MC56F8013", 0x4000, 512, "P:4000 is not in the part's flash.", false},
      {"just past the array", "MC56F8013", 0x2000, 2, "P:2000 is not in the part's flash.", false},
      {"data-space moves where the part has program flash only", "MC56F8013", 0x0400, 512,
       "X:0400 is not in the part's flash.", false, kPageWriteVariantHfm, 1},
      {"no bytes", "MC56F8013", 0x0800, 512, "no bytes given.", false, kPageWriteVariantHfm, 0,
       true},
      {"a part whose flash is not known", "MC56F8367", 0x0800, 512,
       "no flash layout is known for the part \"MC56F8367\".", false},
      // An older part whose number the MC56F827xx's begin with.
      {"DSP56F827", "DSP56F827", 0x0800, 512,
       "no flash layout is known for the part \"DSP56F827\".", false},
      {.name = "a promoted part whose flash is not known", .part = "MC56F83689", .page = 0x0800,
       .length = 512, .why = "no flash layout is known for the part \"MC56F83689\".",
       .written = false, .variant = kLongword, .runs_as = kPageWriteVariantPhrase},
      // The page lies in the array's third 1/16: the HFM erases and programs nothing there.
      {"a protected sector", "MC56F8013", 0x0400, 512, nullptr, false, kPageWriteVariantHfm, 0,
       false, 0x0004},
      // The MC56F827xx's FTFA: sectors of 512 words up to P:7FFF.
      {.name = "an MC56F82748 sector", .part = "MC56F82748", .page = 0x0800, .length = 1024,
       .why = nullptr, .variant = kLongword, .config = sim::mc56f82748_config, .fc = kFtfxStatus},
      {.name = "the MC56F82748's last sector", .part = "MC56F82748", .page = 0x7E00,
       .length = 1024, .why = nullptr, .variant = kLongword, .config = sim::mc56f82748_config,
       .fc = kFtfxStatus},
      {.name = "off an MC56F82748 sector", .part = "MC56F82748", .page = 0x0900, .length = 512,
       .why = "P:0900 is not the first word of a flash page.", .written = false,
       .variant = kLongword, .config = sim::mc56f82748_config, .fc = kFtfxStatus},
      {.name = "one byte past an MC56F82748 sector", .part = "MC56F82748", .page = 0x0800,
       .length = 1025, .why = "1025 bytes from P:0800 run past its page of 512 words.",
       .written = false, .variant = kLongword, .config = sim::mc56f82748_config,
       .fc = kFtfxStatus},
      {.name = "just past the MC56F82748's array", .part = "MC56F82748", .page = 0x8000,
       .length = 2, .why = "P:8000 is not in the part's flash.", .written = false,
       .variant = kLongword, .config = sim::mc56f82748_config, .fc = kFtfxStatus},
      // The ten-character MC56F837xx, promoted to phrases; its FTFE: sectors of 1024 words up to
      // P:1FFFF.
      {.name = "an MC56F83789 sector", .part = "MC56F83789", .page = 0x1000, .length = 2048,
       .why = nullptr, .variant = kLongword, .config = sim::mc56f83789_config, .fc = kFtfxStatus,
       .runs_as = kPageWriteVariantPhrase},
      {.name = "the MC56F83789's last sector", .part = "MC56F83789", .page = 0x1FC00,
       .length = 2048, .why = nullptr, .variant = kLongword, .config = sim::mc56f83789_config,
       .fc = kFtfxStatus, .runs_as = kPageWriteVariantPhrase},
      {.name = "off an MC56F83789 sector", .part = "MC56F83789", .page = 0x1200, .length = 1024,
       .why = "P:1200 is not the first word of a flash page.", .written = false,
       .variant = kLongword, .config = sim::mc56f83789_config, .fc = kFtfxStatus,
       .runs_as = kPageWriteVariantPhrase},
      {.name = "one byte past an MC56F83789 sector", .part = "MC56F83789", .page = 0x1000,
       .length = 2049, .why = "2049 bytes from P:1000 run past its page of 1024 words.",
       .written = false, .variant = kLongword, .config = sim::mc56f83789_config,
       .fc = kFtfxStatus, .runs_as = kPageWriteVariantPhrase},
      {.name = "just past the MC56F83789's array", .part = "MC56F83789", .page = 0x20000,
       .length = 2, .why = "P:00020000 is not in the part's flash.", .written = false,
       .variant = kLongword, .config = sim::mc56f83789_config, .fc = kFtfxStatus,
       .runs_as = kPageWriteVariantPhrase},
  };
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.name);
    open_part(c.config(), c.part);
    if (c.protection != 0) {
      core_write_data_word(0xF400 + sim::hfm::prot, c.protection);
      jtag_queue_flush();
    }
    auto bytes = pattern_bytes(c.length);
    flash_page_record r = record(c.page, c.fc, c.variant, bytes);
    r.space_flag = c.space_flag;
    // A host's buffer, whatever the length says.
    const std::uint8_t kept_byte = 0x5A;
    if (c.length == 0) r.bytes = &kept_byte;
    if (c.no_bytes) r.bytes = nullptr;
    traced().clear();
    attach_trace_callback(keep_trace);
    bool result = special_features(TK_DSC_PROGRAM_BLOCK_DURING_ERASE, true, &r);
    std::vector<std::string> lines = traced();
    detach_trace_callback();
    EXPECT_EQ(result, c.written);
    bool refused = false;
    for (const std::string& line : lines)
      refused = refused || line.find("ACK TK_DSC_PROGRAM_BLOCK_DURING_ERASE BAD PARAMS") !=
                               std::string::npos;
    EXPECT_EQ(refused, c.why != nullptr);
    if (c.why) {
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.back().find(std::string("Page write refused: ") + c.why), std::string::npos)
          << lines.back();
      EXPECT_EQ(events_with("erase") + events_with("flash program"), 0u);
    }
    EXPECT_EQ(r.variant, c.runs_as != 0 ? c.runs_as : c.variant) << "promoted all the same";
    std::uint32_t page_words = c.written ? chip().config().flash.page_words : 0;
    expect_memory(c.page, bytes, page_words, page_words);
    close_port_driver();
  }
}

// The HFM refuses a command the way it refuses one it may not run: the flag is set, nothing is
// launched, and no later sequence begins until the flag is cleared. Whichever command it is, the
// page write answers 0, and the page holds the words before the refused one and erased words
// after it; a refused erase leaves the page as it was. No read-back (no trace) stands in for the
// status reads.
TEST_F(page_request_test, a_command_the_hfm_refuses_answers_0) {
  struct refusal_case {
    const char* name;
    std::uint16_t command;
    std::uint32_t word;  // of the page
    std::uint16_t flag;
  };
  const refusal_case cases[] = {
      {"the erase, ACCERR", sim::hfm::cmd_page_erase, 0, sim::hfm::ustat_accerr},
      {"the erase, PVIOL", sim::hfm::cmd_page_erase, 0, sim::hfm::ustat_pviol},
      {"the first word, PVIOL", sim::hfm::cmd_word_program, 0, sim::hfm::ustat_pviol},
      {"the first batch's last word, ACCERR", sim::hfm::cmd_word_program, 63,
       sim::hfm::ustat_accerr},
      {"a word of a middle batch, PVIOL", sim::hfm::cmd_word_program, 100, sim::hfm::ustat_pviol},
      {"a word of a middle batch, ACCERR", sim::hfm::cmd_word_program, 150,
       sim::hfm::ustat_accerr},
      {"the last word, ACCERR", sim::hfm::cmd_word_program, 255, sim::hfm::ustat_accerr},
      {"the last word, PVIOL", sim::hfm::cmd_word_program, 255, sim::hfm::ustat_pviol},
  };
  constexpr std::uint32_t kPage = 0x0800;
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    open_8013();
    chip().refuse_flash_command(sim::flash_refusal{c.command, kPage + c.word, c.flag});
    auto bytes = pattern_bytes(2 * kPageWords);
    flash_page_record r = record(kPage, kHfmStatus, kPageWriteVariantHfm, bytes);
    EXPECT_FALSE(special_features(TK_DSC_PROGRAM_BLOCK_DURING_ERASE, true, &r));
    bool erase = c.command == sim::hfm::cmd_page_erase;
    EXPECT_TRUE(host_saw(erase ? "Error during breakpoint page erase ($"
                               : "Error during breakpoint page write ($"));
    expect_memory(kPage, bytes, c.word, erase ? 0 : kPageWords);
    close_port_driver();
  }
}

// The pod stops answering before its nth packet of a page write, for every n up to the packets
// of a whole write: the answer is 1 only with the page written whole, no word outside the page
// changes, and the words of the page are the request's, erased or as they were.
TEST_F(page_request_test, a_link_lost_at_any_packet_never_answers_1_for_a_page_not_written) {
  constexpr std::uint32_t kPage = 0x0800;
  auto bytes = pattern_bytes(2 * kPageWords);
  std::size_t packets = 0;
  std::size_t whole = 0;
  for (std::size_t cut = 0;; ++cut) {
    SCOPED_TRACE("lost at packet " + std::to_string(cut));
    ASSERT_LT(cut, 1000u) << "the write never ends";
    open_8013();
    packets = 0;
    carrier().before = [&](std::span<const std::uint8_t>) {
      if (packets++ == cut) pod().faults().silent = true;
    };
    flash_page_record r = record(kPage, kHfmStatus, kPageWriteVariantHfm, bytes);
    bool result = special_features(TK_DSC_PROGRAM_BLOCK_DURING_ERASE, true, &r);
    carrier().before = nullptr;
    bool lost = pod().faults().silent;
    std::uint32_t held = 0;
    while (held < kPageWords &&
           chip().peek(mem_space::program, kPage + held) == word_of(bytes, held))
      ++held;
    if (result) {
      EXPECT_EQ(held, kPageWords);
    } else {
      EXPECT_TRUE(host_saw("Error during breakpoint page write")) << "a failure that says nothing";
    }
    for (std::uint32_t w = 0; w < kPageWords; ++w) {
      std::uint16_t now = chip().peek(mem_space::program, kPage + w);
      ASSERT_TRUE(now == word_of(bytes, w) || now == 0xFFFF || now == kOldFlash) << w;
    }
    expect_unchanged_outside(kPage);
    close_port_driver();
    if (!lost) {
      EXPECT_TRUE(result) << "the whole write went through";
      whole = cut;
      break;
    }
  }
  EXPECT_GT(whole, 8u) << "a page write takes more than a few packets";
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
