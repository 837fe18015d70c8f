// A host's session on the simulated chip behind the simulated pod, listed by a pod source as
// port 21, so that the start-up, RESET and the link's recovery open it as they open a real pod:
// the read cache that never shows memory the chip no longer holds, the start-up's own steps, and
// the link that comes back after a fault has gone.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "commands/breakpoints.h"
#include "commands/command_engine.h"
#include "commands/command_params.h"
#include "commands/image_load.h"
#include "commands/memory_cache.h"
#include "commands/run_control.h"
#include "commands/special_features.h"
#include "commands/target_commands.h"
#include "commands/tokenizer.h"
#include "core/status.h"
#include "core/timer.h"
#include "platform/clock.h"
#include "core/vlm_decl.h"
#include "link/link_packet.h"
#include "link/port_table.h"
#include "qdxdsc/qdxdsc.h"
#include "target/core_access.h"
#include "target/device_bench.h"
#include "target/exec_control.h"
#include "target/flash_page_write.h"
#include "target/jtag_queue.h"

namespace qdx::testing {
namespace {

using sim::core_reg;
using sim::mem_space;

constexpr std::uint32_t kWord = 0x0100;     // data RAM, away from the program's cells
constexpr std::uint32_t kProgram = 0x8000;  // program RAM: X:0x0000 seen from program space
constexpr std::uint32_t kFlashPage = 0x0400;
constexpr std::uint32_t kHfmStatus = 0xF400 + sim::hfm::ustat;
constexpr std::uint16_t kNewValue = 0xBEEF;
constexpr const char* kAttachSection = "CWDBG";  // its key Connect: attach to a running target

// loop: add.w #1,X0 / brclr #$40,X0,loop; then move.w #$BEEF,X:(R0) / debughlt.
const std::vector<std::uint16_t> kStoringProgram = {0x4601, 0x8B44, 0x407D,
                                                    0x8640, kNewValue, 0xE701};
constexpr std::uint32_t kStore = kProgram + 3;
constexpr std::uint32_t kHalt = kProgram + 5;

// The pod as the one WinDriver pod a scan finds.
class bench_pod_source : public pod_source {
 public:
  explicit bench_pod_source(pod_carrier& carrier) : carrier_(carrier) {}
  std::int32_t enumerate() override { return 1; }
  std::int32_t count() const override { return 1; }
  short_string field(std::int32_t index, std::int32_t selector) const override {
    if (index != 1) return {};
    return selector == 1 ? short_string("SIMPOD1") : short_string("TVK,USB-QM-DSC,SIMPOD1,1");
  }
  pod_carrier* open(std::int32_t index) override { return index == 1 ? &carrier_ : nullptr; }
  void close() override {}

 private:
  pod_carrier& carrier_;
};

class session_test : public device_bench {
 protected:
  void SetUp() override {
    device_bench::SetUp();
    start(sim::mc56f8013_config(), "MC56F8013");
    host.device[host_double_offsets::kRamCount] = 1;
    std::uint32_t first = kProgram, last = 0x87FF;
    std::memcpy(host.device.data() + host_double_offsets::kRamStart, &first, 4);
    std::memcpy(host.device.data() + host_double_offsets::kRamEnd, &last, 4);
    host.profile[{"STARTUP", "PORT"}] = "21";
    host.set_shared_byte(host_double_offsets::kErrorFlag, 0);
    source_.emplace(carrier());
    set_pod_source(kPodWinDriver, &*source_);
    ASSERT_TRUE(init()) << ::testing::PrintToString(host.log);
    chip().load(mem_space::program, kProgram, kStoringProgram);
  }
  void TearDown() override {
    device_bench::TearDown();
    set_pod_source(kPodWinDriver, nullptr);
  }
  bool init() {
    return init_interface(reinterpret_cast<const qdx_host_callback_record*>(host.record.data())) !=
           0;
  }
  // The host's cached road: two words through read_bytes in the default space.
  std::uint32_t cached_read(std::uint32_t word_address) {
    std::uint8_t b[4] = {};
    std::int32_t done = 0;
    EXPECT_EQ(read_bytes(word_address, b, 4, &done), QDX_MEM_DONE);
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | b[2] << 8 | b[3];
  }
  std::uint32_t chip_words(mem_space space, std::uint32_t word_address) {
    return std::uint32_t{chip().peek(space, word_address)} << 16 | chip().peek(space, word_address + 1);
  }
  // The user's registers for the next run or step.
  void user_registers(std::uint32_t pc) {
    ASSERT_TRUE(core_reg_set_cached(kRegPC, pc));
    ASSERT_TRUE(core_reg_set_cached(kRegX0, 0));
    ASSERT_TRUE(core_reg_set_cached(kRegR0, kWord));
    jtag_queue_flush();
  }
  // A line straight to the target dispatcher, without the engine's own invalidation before it.
  static void dispatch_only(const std::string& line) {
    parse_command_line(short_string(line), line);
    convert_parameter_value(2);
    dispatch_target_command();
  }

 private:
  std::optional<bench_pod_source> source_;
};

// Every writer and every event that changes target memory behind the read cache, each against a
// cached read made before, with the chip's own memory as the reference.
TEST_F(session_test, every_writer_and_event_drops_what_the_cache_held) {
  std::uint8_t two_bytes[2] = {0xBE, 0xEF};
  struct {
    std::uint32_t word_address, count;
    std::uint8_t* bytes;
  } block{2 * kWord, 2, two_bytes};
  struct {
    std::uint32_t word_address, selector, value;
  } odd_byte{kWord, 1, 0xBE};
  std::vector<std::uint8_t> page(512, 0x5A);
  flash_page_record page_write{kFlashPage, 512, kHfmStatus, 0, kPageWriteVariantHfm, 0,
                               page.data()};
  flash_page_record failed_page_write{0x1F00, 512, kHfmStatus, 0, kPageWriteVariantHfm, 0,
                                      page.data()};

  struct row {
    const char* name;
    std::uint8_t space;  // 1 data, 0 program
    std::uint32_t address;
    std::function<void()> change;
  };
  const row rows[] = {
      {"write_data_word", 1, kWord, [] { write_data_word(kWord, kNewValue); }},
      {"write_data_long", 1, kWord, [] { write_data_long(kWord, 0x1234BEEF); }},
      {"write_data_byte", 1, kWord, [] { write_data_byte(2 * kWord + 1, 0x77); }},
      {"write_bytes", 1, kWord, [&] { write_bytes(kWord, two_bytes, 2, nullptr); }},
      {"put_block", 1, kWord,
       [&] { put_block(QDX_SPACE_DATA, kWord, 2, 2, two_bytes, nullptr); }},
      {"write_16bit_value", 1, kWord,
       [] { write_16bit_value(QDX_SPACE_DATA, kWord, kNewValue, nullptr); }},
      {"MM.W", 1, kWord, [] { execute_command("MM.W 100 BEEF"); }},
      {"FILL.W", 1, kWord, [] { execute_command("FILL.W 100 101 BEEF"); }},
      {"special-feature byte write", 1, kWord,
       [&] { special_features(SF_WRITE_MEMORY_BYTE, 1, &odd_byte); }},
      {"special-feature block write", 1, kWord,
       [&] { special_features(SF_WRITE_MEMORY_BLOCK, 1, &block); }},
      {"special-feature invalidation", 1, kWord,
       [this] {
         chip().poke(mem_space::data, kWord, kNewValue);
         special_features(SF_INVALIDATE_CACHE, 1, nullptr);
       }},
      {"special-feature cache switched on", 1, kWord,
       [this] {
         chip().poke(mem_space::data, kWord, kNewValue);
         std::uint8_t on = 1;
         special_features(SF_CACHE_ENABLED, 1, &on);
       }},
      {"page write", 0, kFlashPage,
       [&] { EXPECT_TRUE(special_features(TK_DSC_PROGRAM_BLOCK_DURING_ERASE, 1, &page_write)); }},
      {"page write that fails after the erase", 0, 0x1F00,
       [&] {
         // The HFM refuses the page's last word.
         chip().refuse_flash_command(
             sim::flash_refusal{sim::hfm::cmd_word_program, 0x1FFF, sim::hfm::ustat_pviol});
         EXPECT_FALSE(special_features(TK_DSC_PROGRAM_BLOCK_DURING_ERASE, 1, &failed_page_write));
         chip().refuse_flash_command(std::nullopt);
       }},
      {"a resume that steps onto the next breakpoint", 1, kWord,
       [this] {
         user_registers(kStore);
         ASSERT_TRUE(set_breakpoint(kStore));
         ASSERT_TRUE(set_breakpoint(kHalt));
         target_resume_run();
         EXPECT_FALSE(target_running_flag());
       }},
      {"a stop the host finds", 1, kWord,
       [this] {
         user_registers(kProgram);
         core_go();
         std::int32_t state = tgt_Nochange;
         for (int i = 0; i < 10000 && state != tgt_Halted; ++i) state = get_target_state();
         EXPECT_EQ(state, tgt_Halted);
       }},
      {"a single step", 1, kWord,
       [this] {
         user_registers(kStore);
         dispatch_only("STEP");
       }},
      {"a halt", 1, kWord,
       [this] {
         user_registers(kStore);
         core_go();
         EXPECT_TRUE(target_halt());
       }},
      {"RESET", 1, kWord,
       [this] {
         chip().poke(mem_space::data, kWord, kNewValue);
         EXPECT_TRUE(target_reset());
       }},
      {"a second start-up", 1, kWord,
       [this] {
         chip().poke(mem_space::data, kWord, kNewValue);
         EXPECT_TRUE(init());
       }},
      {"a start-up that attaches to the running target", 1, kWord,
       [this] {
         chip().poke(mem_space::data, kWord, kNewValue);
         host.profile[{kAttachSection, "Connect"}] = "1";
         EXPECT_TRUE(init());
         host.profile.erase({kAttachSection, "Connect"});
       }},
      {"the link's recovery", 1, kWord,
       [this] {
         pod().faults().silent = true;
         std::uint16_t w = 0;
         EXPECT_EQ(read_data_word(kWord, &w), QDX_MEM_ACCESS_FAILED);
         chip().poke(mem_space::data, kWord, kNewValue);
         pod().faults().silent = false;
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    mem_space space = r.space ? mem_space::data : mem_space::program;
    chip().poke(space, r.address, 0x1111);
    chip().poke(space, r.address + 1, 0x2222);
    core_write_data_word(0xF400 + sim::hfm::clkdiv, 0x2D);  // the host's set-up of the HFM
    jtag_queue_flush();
    set_default_data_space(r.space);
    set_cache_valid(false);  // the pokes above went behind its back
    ASSERT_EQ(cached_read(r.address), 0x11112222u);
    ASSERT_TRUE(cache_valid());
    r.change();
    set_default_data_space(r.space);
    std::uint32_t now = chip_words(space, r.address);
    EXPECT_NE(now, 0x11112222u) << "the chip's memory changed";
    EXPECT_EQ(cached_read(r.address), now);
    bp_clear_all();
  }
}

// The pod's fault switches go on and off at random while the host works on (seeded, a fixed count
// of calls): every call returns, no write is reported done that the chip does not hold, no read
// reported done shows other words than the chip's, and every call made while no fault is on
// succeeds, the first after a fault included, since it brings the link back first.
TEST_F(session_test, the_link_comes_back_once_a_fault_has_gone) {
  // Waits pass at once: a cut answer's wait would otherwise take its whole second each time.
  platform::clock_double_install(1'000'000, true, 1000);
  timer_init();
  std::mt19937 random(25);
  constexpr int kCalls = 600;
  constexpr auto kCallBound = std::chrono::seconds(20);
  enum fault_switch { wrong_acknowledge, silence, cut_answer, stray_bytes, switch_count };
  std::array<bool, switch_count> on{};
  auto apply = [&] {
    sim::pod_faults& f = pod().faults();
    f.wrong_acknowledge = on[wrong_acknowledge];
    f.silent = on[silence];
    f.cut_answer_to = on[cut_answer] ? 3 : -1;
    f.stray_bytes = on[stray_bytes] ? std::vector<std::uint8_t>{0x5A, 0xEE} : std::vector<std::uint8_t>{};
  };
  int failed_calls = 0, clean_calls = 0;
  for (int call = 0; call < kCalls; ++call) {
    if (random() % 6 == 0) {
      std::size_t k = random() % switch_count;
      on[k] = !on[k];
    }
    if (random() % 10 == 0) on.fill(false);
    apply();
    // Stray bytes before a reply are drained: they break nothing.
    bool breaking = on[wrong_acknowledge] || on[silence] || on[cut_answer];
    auto address = static_cast<std::uint32_t>(kWord + random() % 0x80);
    auto value = static_cast<std::uint16_t>(random());
    std::int32_t result = QDX_MEM_ACCESS_FAILED;
    std::uint32_t seen = 0, expected = 0;
    bool reads = false;
    auto started = std::chrono::steady_clock::now();
    switch (random() % 3) {
      case 0:
        result = write_data_word(address, value);
        if (result == QDX_MEM_DONE) {
          EXPECT_EQ(chip().peek(mem_space::data, address), value) << call;
        }
        break;
      case 1: {
        std::uint16_t w = 0;
        result = read_data_word(address, &w);
        seen = w;
        expected = chip().peek(mem_space::data, address);
        reads = true;
        break;
      }
      default: {
        set_default_data_space(1);
        std::uint8_t b[4] = {};
        std::int32_t done = 0;
        result = read_bytes(address, b, 4, &done);
        seen = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | b[2] << 8 | b[3];
        expected = chip_words(mem_space::data, address);
        reads = true;
        break;
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, kCallBound) << call;
    if (reads && result == QDX_MEM_DONE) {
      EXPECT_EQ(seen, expected) << call;
    }
    if (!breaking) {
      EXPECT_EQ(result, QDX_MEM_DONE) << "call " << call << " with no fault on";
      ++clean_calls;
    } else if (result != QDX_MEM_DONE) {
      ++failed_calls;
    }
  }
  pod().faults() = {};
  platform::clock_double_remove();
  timer_init();
  // The seed gives both kinds in plenty.
  EXPECT_GT(failed_calls, 50);
  EXPECT_GT(clean_calls, 200);
}

// The start-up asks for the image file again and sets the dispatcher's mask word; RESET's
// connection sets the word too.
TEST_F(session_test, the_start_up_sets_its_switches) {
  set_ask_for_file(false);
  set_command_mask_word(0);
  ASSERT_TRUE(init());
  EXPECT_TRUE(ask_for_file());
  EXPECT_EQ(command_mask_word(), kCommandMaskAll);
  set_command_mask_word(0);
  EXPECT_TRUE(target_reset());
  EXPECT_EQ(command_mask_word(), kCommandMaskAll);
}

// docs/COMMANDS.md as a user acts on it: each row a line as the document writes it, the text it
// documents, and the words it names on the chip. The rows run in order in one session.
TEST_F(session_test, the_command_reference_holds_line_by_line) {
  // A nop and a branch back in the RAM program space sees at P:8200, for the counting run.
  chip().load(mem_space::program, 0x8200, std::vector<std::uint16_t>{0xE700, 0xA97E});
  chip().load(mem_space::program, 0x8202, std::vector<std::uint16_t>{0x1111, 0x2222});
  // One word that differs from the chip: P:8000 holds 4601.
  const std::string differs = ::testing::TempDir() + "differs.s19";
  {
    std::ofstream(differs) << "S1058000123434\n";
  }
  struct word {
    mem_space space;
    std::uint32_t address;
    std::uint16_t value;
  };
  const struct {
    std::string line;
    std::string shown;  // all the line printed, without the U/E prefixes
    bool error;         // an "E" text among it
    std::vector<word> words = {};
  } rows[] = {
      // A suffix is a radix: T decimal, O octal, Q binary.
      {"MM.W 100 10T 17O 101Q", "", false,
       {{mem_space::data, 0x100, 0x000A}, {mem_space::data, 0x101, 0x000F},
        {mem_space::data, 0x102, 0x0005}}},
      {"EVAL 41", "0041H 65T 000101O 0000000001000001Q  \"A\"\n", false},
      // MM and FILL take byte addresses: byte 100 is the low byte of X:0080.
      {"MM 100 11 22", "", false, {{mem_space::data, 0x80, 0x2211}}},
      {"FILL.B 102 103 5A", "Filling . done\n", false, {{mem_space::data, 0x81, 0x5A5A}}},
      // A dot each time the next address is a multiple of 0x100.
      {"FILL.W 400 5FF 7", "Filling ... done\n", false,
       {{mem_space::data, 0x400, 7}, {mem_space::data, 0x5FF, 7}, {mem_space::data, 0x600, 0}}},
      // DUMP.B takes byte addresses, DUMP.W words one address apart, DUMP.L longs two apart,
      // the word at the address their low half.
      {"DUMP 100 103", "Dumping memory data, Press any key to abort.\n000100 11 22 5A 5A\n", false},
      {"DUMP.W 80 81", "Dumping memory data, Press any key to abort.\n000080 2211 5A5A\n", false},
      {"DUMP.L 80 81", "Dumping memory data, Press any key to abort.\n000080 5A5A2211\n", false},
      // Program memory as S-records LOADALL takes back: P:8080 is X:0080.
      {"UPLOAD_SREC 8080 8081",
       "Uploading S records, Press any key to abort.\nS107808022115A5A11\nS9030000FC\ndone.\n",
       false},
      {"BR", "No breakpoints currently set.\n", false},
      {"NOBR 1234", "No such breakpoint at location \"1234\".\n", false},
      {"_WATCHDOG", "No such command.\n", false},
      {"ASCIIF3", "", false},
      // DASM's end is not included; alone it goes on at the last one's end.
      {"DASM 8202 8202", "", false},
      {"DASM 8202 8204",
       "00008202 : Unknown Instruction $1111\n00008203 : Unknown Instruction $2222\n", false},
      {"DASM", "00008204 : Unknown Instruction $0000\n", false},
      {"VERIFY " + differs,
       "Verifying ...  Verify error at address 00008000.\n Data was read as 46 and should be "
       "12.\n",
       false},
      {"SYMBOL", "No symbols currently defined.\n", true},
      {"INFO", "No mapfile currently loaded.\n", true},
      {"COUNTER 8201", "", false},
      {"COUNTER", "Existing counters are:\n008201" + std::string(13, ' ') + "\n", false},
      {"COUNT 8200 8200",
       "Waiting for keystroke or breakpoint ...\nHits counted:\n008201" + std::string(14, ' ') +
           "1\n",
       false},
      {"COUNTER 8201", "", false},
      // A register word writes the core's register; one the core has no transfer for says so.
      {"Y0 1FFFF", "", false},
      {"LA 5", "Error - The core has no transfer for this register: nothing was written.\n", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    host.log.clear();
    EXPECT_GE(execute_command(r.line.c_str()), 0);
    std::string shown;
    bool error = false;
    for (const std::string& t : host.log) {
      if (t.empty()) continue;
      error = error || t.front() == 'E';
      shown += t.substr(1);
    }
    EXPECT_EQ(shown, r.shown);
    EXPECT_EQ(error, r.error);
    for (const word& w : r.words)
      EXPECT_EQ(chip().peek(w.space, w.address), w.value) << std::hex << w.address;
  }
  std::remove(differs.c_str());

  // QUIT ends the program: -1, the error flag, no text; the next line is not ended by the key
  // that ended QUIT's own waits.
  host.log.clear();
  EXPECT_EQ(execute_command("QUIT"), -1);
  EXPECT_TRUE(host.log.empty()) << ::testing::PrintToString(host.log);
  EXPECT_NE(host.shared[host_double_offsets::kErrorFlag], 0);
  host.log.clear();
  EXPECT_GE(execute_command("DUMP.W 80 80"), 0);
  EXPECT_EQ(::testing::PrintToString(host.log).find("Operator interrupt"), std::string::npos)
      << ::testing::PrintToString(host.log);
  EXPECT_NE(::testing::PrintToString(host.log).find("000080 2211"), std::string::npos)
      << ::testing::PrintToString(host.log);
  // GOEXIT starts the core and ends the program the same way.
  host.log.clear();
  EXPECT_EQ(execute_command("GOEXIT"), -1);
  EXPECT_TRUE(host.log.empty()) << ::testing::PrintToString(host.log);
  EXPECT_EQ(chip().state(), sim::run_state::running);
}

}  // namespace
}  // namespace qdx::testing
