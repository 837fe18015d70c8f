// DUMP, MM, UPLOAD_SREC, DASM and EVAL on the simulated chip, as the host's log shows them.
#include "commands/memory_commands.h"
#include "commands/memory_cache.h"

#include <gtest/gtest.h>

#include <sstream>

#include "chip_commands.h"
#include "commands/command_params.h"
#include "core/status.h"
#include "qdxdsc/qdxdsc.h"
#include "debugdb/read_hooks.h"
#include "debugdb/symbol_services.h"
#include "target/core_access.h"

namespace qdx::testing {
namespace {

using sim::mem_space;

const std::string kBadValue = "E" + std::string(error_message_text(1)) + "\n";

class memory_commands_test : public chip_commands {
 protected:
  void SetUp() override {
    chip_commands::SetUp();
    // Data words 0x0000-0x000F: 0x0100, 0x0302, ... so byte b holds b (the odd byte high).
    for (std::uint16_t w = 0; w < 0x10; ++w)
      chip.poke(mem_space::data, w, static_cast<std::uint16_t>(((2 * w + 1) << 8) | (2 * w)));
  }
};

// The debug database reads the target the host's way: through the read cache in the default
// space, a failed byte as its failure value.
TEST_F(memory_commands_test, the_debug_databases_read_hooks_read_the_target) {
  ASSERT_EQ(default_data_space(), 1);
  EXPECT_EQ(default_read_word(3), 0x0706);
  EXPECT_EQ(default_read_long(2), 0x07060504u);
  EXPECT_EQ(default_read_byte(5), 5);
  pod.faults().silent = true;
  set_cache_valid(false);
  EXPECT_EQ(default_read_byte(5), kNoAnswerByte);
  pod.faults() = {};
}

TEST_F(memory_commands_test, dump_shows_bytes_words_and_longs_per_line) {
  struct {
    const char* line;
    text_lines out;
  } cases[] = {
      {"dump 0 1f",
       {"UDumping memory data, Press any key to abort.", "U\n",
        "U000000 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n",
        "U000010 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F\n"}},
      {"dump 0 7 4",
       {"UDumping memory data, Press any key to abort.", "U\n", "U000000 00 01 02 03\n",
        "U000004 04 05 06 07\n"}},
      // Data memory is word-addressed: words at 0, 1, ... F, longs at 0, 2, 4, 6, each at its
      // own address (a long's high half the word above).
      {"dump.w 0 f",
       {"UDumping memory data, Press any key to abort.", "U\n",
        "U000000 0100 0302 0504 0706 0908 0B0A 0D0C 0F0E\n",
        "U000008 1110 1312 1514 1716 1918 1B1A 1D1C 1F1E\n"}},
      {"dump.l 0 7",
       {"UDumping memory data, Press any key to abort.", "U\n",
        "U000000 03020100 07060504 0B0A0908 0F0E0D0C\n"}},
      {"dump 10 0", {"ESecond parameter unrecognizable or invalid.\n"}},
      {"dump 0 1f 8 1", {"E" + std::string(error_message_text(3)) + "\n"}},
      {"dump 0 1f zz", {"UError in width specifier\n"}},
      {"dump 0 1f 0", {"UError in width specifier\n"}},
      {"dump 1000000 1000001", {"E" + std::string(error_message_text(27)) + "\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.line), c.out) << c.line;
  EXPECT_EQ(default_data_space(), 1);
}

// A read that finds no interface answering shows the failure marks, never a value, and the
// dump ends saying why. (A pod silent before the command is found by its first status scan:
// nothing is dumped then.)
TEST_F(memory_commands_test, dump_marks_reads_that_failed) {
  struct {
    const char* line;
    const char* marks;
  } cases[] = {
      {"dump 0 3", "U000000 -- -- -- --\n"},
      {"dump.w 0 1", "U000000 ---- ----\n"},
      {"dump.l 0 0", "U000000 --------\n"},
  };
  for (const auto& c : cases) {
    pod.faults() = {};
    TearDown();
    SetUp();
    reentry() = [this](const std::string& text) {
      if (text.find("Dumping memory data") != std::string::npos) pod.faults().silent = true;
    };
    text_lines out = run(c.line);
    ASSERT_EQ(out.size(), 4u) << c.line;
    EXPECT_EQ(out[2], c.marks) << c.line;
    EXPECT_EQ(out[3], "ETarget is not connected.\n") << c.line;
  }
  pod.faults() = {};
}

// A fill whose writes stop reaching the core ends without " done".
TEST_F(memory_commands_test, a_fill_that_loses_the_core_says_so) {
  reentry() = [this](const std::string& text) {
    if (text.find("Filling .") != std::string::npos) pod.faults().silent = true;
  };
  text_lines out = run("fill.w 100 10f 1234");
  pod.faults() = {};
  reentry() = nullptr;
  EXPECT_EQ(out, (text_lines{"UFilling .", "U\n", "ETarget is not connected.\n"}));
}

TEST_F(memory_commands_test, dump_stops_at_a_key_with_error_five) {
  set_key_hit(true);
  text_lines out = run("dump 0 1f");
  EXPECT_EQ(out.back(), "EOperator interrupt.\n");
  EXPECT_FALSE(key_hit());
}

TEST_F(memory_commands_test, mm_writes_bytes_words_and_longs) {
  run("mm 100 1 2 3");
  EXPECT_EQ(chip.peek(mem_space::data, 0x80), 0x0201);
  EXPECT_EQ(chip.peek(mem_space::data, 0x81) & 0xFF, 0x03);

  run("mm.w 200 1234 5678");
  EXPECT_EQ(chip.peek(mem_space::data, 0x200), 0x1234);
  EXPECT_EQ(chip.peek(mem_space::data, 0x201), 0x5678);
  // DUMP.W shows them where MM.W put them, one word address apart.
  EXPECT_EQ(run("dump.w 200 201").back(), "U000200 1234 5678\n");

  run("mm.l 300 89abcdef 1");
  EXPECT_EQ(chip.peek(mem_space::data, 0x300), 0xCDEF);
  EXPECT_EQ(chip.peek(mem_space::data, 0x301), 0x89AB);
  EXPECT_EQ(chip.peek(mem_space::data, 0x302), 0x0001);

  // Out of range: error 1, skipped, the list goes on at the next address.
  chip.poke(mem_space::data, 0x400, 0);
  EXPECT_EQ(run("mm 800 1ff 7"), text_lines{kBadValue});
  EXPECT_EQ(chip.peek(mem_space::data, 0x400), 0x0700);

  // A terminator ends the list: "2." is 2, the 3 after it is dropped.
  chip.poke(mem_space::data, 0x500, 0);
  chip.poke(mem_space::data, 0x501, 0);
  text_lines out = run("mm a00 1 2. 3");
  EXPECT_EQ(out, (text_lines{"U\n", "UParameters ignored after terminator\n"}));
  EXPECT_EQ(chip.peek(mem_space::data, 0x500), 0x0201);
  EXPECT_EQ(chip.peek(mem_space::data, 0x501), 0x0000);

  EXPECT_EQ(run("mm 100"),
            text_lines{"UError : Please specify parameters. Syntax is  MM  ADDRESS  VALUE\n"});
}

// A range whose last element would go on past the last address of its space is one line and
// nothing else: the address registers would wrap round to 0. A range that ends on the last
// address is the command's own work.
TEST_F(memory_commands_test, a_range_past_the_end_of_the_space_does_nothing) {
  const std::string past_data =
      "UError - The range passes the end of data memory at FFFFFF: nothing was done.\n";
  const std::string past_program =
      "UError - The range passes the end of program memory at FFFFFF: nothing was done.\n";
  struct {
    const char* line;
    bool past_the_end;
    const std::string& line_shown;
  } cases[] = {
      {"dump.l ffffff ffffff", true, past_data},
      {"dump.l fffffd ffffff", true, past_data},  // the long at FFFFFF is the last one begun
      {"dump.l fffffe ffffff", false, past_data},
      {"dump.w ffffff ffffff", false, past_data},
      {"mm ffffff 1 2", true, past_data},  // byte addresses
      {"mm ffffff 1", false, past_data},
      {"mm.w ffffff 1 2", true, past_data},
      {"mm.w fffffe 1 2", false, past_data},
      {"mm.w ffffff 1 2.", true, past_data},  // a value before its terminator
      {"mm.w ffffff 1 .", false, past_data},  // a terminator alone is none
      {"mm.l ffffff 1", true, past_data},
      {"mm.l fffffe 1", false, past_data},
      {"fill.l ffffff ffffff 0", true, past_data},
      {"fill.l fffffe ffffff 0", false, past_data},
      {"fill.w ffffff ffffff 0", false, past_data},
      {"dasm ffffff 1000001", true, past_program},
      {"dasm fffffe 1000000", false, past_program},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    for (std::uint16_t w = 0; w < 4; ++w) {
      chip.poke(mem_space::data, w, 0x5A5A);
      chip.poke(mem_space::program, w, 0x5A5A);
    }
    // The command may ask the core's status and test the link afterwards; every memory access
    // goes through R0.
    const std::size_t injected = chip.record().instructions().size();
    text_lines out = run(c.line);
    if (c.past_the_end) {
      EXPECT_EQ(out, text_lines{c.line_shown});
      const auto& done = chip.record().instructions();
      for (std::size_t i = injected; i < done.size(); ++i)
        EXPECT_EQ(done[i].text.find("(R0"), std::string::npos) << "memory reached: " << done[i].text;
    } else {
      EXPECT_FALSE(has(out, "passes the end")) << joined(out);
      for (const std::string& t : out) EXPECT_NE(t.front(), 'E') << t;
    }
    for (std::uint16_t w = 0; w < 4; ++w) {
      EXPECT_EQ(chip.peek(mem_space::data, w), 0x5A5A) << w;
      EXPECT_EQ(chip.peek(mem_space::program, w), 0x5A5A) << w;
    }
  }
  for (const auto& e : chip.record().errors()) ADD_FAILURE() << e.text;
}

// The records are checked by srecord's own reader and compared with the records srec_cat makes
// of the same words at word addresses (-motorola 2), each word high byte first.
TEST_F(memory_commands_test, upload_srec_prints_records_srecord_reads_back) {
  scratch_dir dir;
  std::vector<std::uint8_t> image;
  constexpr std::uint32_t kFirstWord = 0x7FF0;
  for (std::uint32_t w = 0; w < 0x30; ++w) {
    auto v = static_cast<std::uint16_t>(0x1357 * (w + 3));
    chip.poke(mem_space::program, kFirstWord + w, v);
    image.push_back(static_cast<std::uint8_t>(v >> 8));
    image.push_back(static_cast<std::uint8_t>(v));
  }
  std::ofstream(dir.file("image.bin"), std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  text_lines out = run("upload_srec 7ff0 801f");
  ASSERT_EQ(out.size(), 9u);
  EXPECT_EQ(out.front(), "UUploading S records, Press any key to abort.\n");
  EXPECT_EQ(out[1].substr(0, 9), "US1137FF0");
  EXPECT_EQ(out[2].substr(0, 9), "US1137FF8");
  EXPECT_EQ(out[out.size() - 2], "US9030000FC\n");
  EXPECT_EQ(out.back(), "Udone.\n");
  std::string records;
  for (std::size_t i = 1; i + 1 < out.size(); ++i) records += out[i].substr(1);
  write_file(dir.file("upload.s19"), records);
  EXPECT_TRUE(tool("srec_info " + dir.file("upload.s19") + " -motorola 2"));
  ASSERT_TRUE(tool("srec_cat " + dir.file("image.bin") + " -binary -offset " +
                   std::to_string(2 * kFirstWord) + " -o " + dir.file("reference.s19") +
                   " -motorola 2"));
  EXPECT_TRUE(tool("srec_cmp " + dir.file("upload.s19") + " -motorola 2 " +
                   dir.file("reference.s19") + " -motorola 2"));
  EXPECT_EQ(default_data_space(), 1);
}

TEST_F(memory_commands_test, upload_srec_record_types_and_errors) {
  // Words FFF8-10007: the first record ends at 0xFFFF (S1), the second above it (S2).
  text_lines out = run("upload_srec fff8 10007");
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[1].substr(0, 9), "US113FFF8");
  EXPECT_EQ(out[2].substr(0, 11), "US214010000");
  // Data memory from 0x1000000 on, as an image file has it: S3 records of data words.
  out = run("upload_srec 1000000 1000007");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1], "US31501000000010003020504070609080B0A0D0C0F0E71\n");
  const text_lines bad_end = {"ESecond parameter unrecognizable or invalid.\n"};
  EXPECT_EQ(run("upload_srec 10 0"), bad_end);
  EXPECT_EQ(run("upload_srec fffff0 1000007"), bad_end) << "a range in both spaces";
  EXPECT_EQ(default_data_space(), 1);
  // Unreadable memory ends the records with error 47, and no end record or "done." follows.
  reentry() = [this](const std::string& text) {
    if (text.find("Uploading S records") != std::string::npos) pod.faults().silent = true;
  };
  out = run("upload_srec 0 f");
  pod.faults() = {};
  reentry() = nullptr;
  EXPECT_TRUE(has(out, "E" + std::string(error_message_text(47)) + "\n"));
  EXPECT_FALSE(has(out, "S9030000FC"));
  EXPECT_FALSE(has(out, "done."));
}

// A line the host sends while the records go out is a key: the upload ends with error 5 after the
// records so far, the key is read, and the next line knows nothing of it.
TEST_F(memory_commands_test, upload_srec_ends_at_a_key) {
  struct key_case {
    const char* name;
    const char* sent_on;  // the text during which the host sends its line
    text_lines records;   // what the upload printed before the error
  };
  const key_case cases[] = {
      {"during the opening line", "UUploading S records", {}},
      {"during the first record", "US1", {"US1130000"}},
  };
  for (const key_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sent_on = c.sent_on;
    reentry() = [sent_on](const std::string& text) {
      if (text.rfind(sent_on, 0) == 0) execute_command("ver");
    };
    text_lines out = run("upload_srec 0 3f");
    reentry() = nullptr;
    ASSERT_EQ(out.size(), 2 + c.records.size()) << ::testing::PrintToString(out);
    for (std::size_t i = 0; i < c.records.size(); ++i)
      EXPECT_EQ(out[1 + i].substr(0, c.records[i].size()), c.records[i]);
    EXPECT_EQ(out.back(), "EOperator interrupt.\n");
    EXPECT_FALSE(key_hit());
    EXPECT_EQ(run("ver"), text_lines{"UTVK QDXDSC       7.59.00.\n"});
  }
}

// The chip's own encodings: nop E700, debughlt E701, bra back A97E; listed from program memory.
TEST_F(memory_commands_test, dasm_lists_program_words_and_goes_on) {
  chip.load(mem_space::program, 0x100, std::vector<std::uint16_t>{0xE700, 0xE701, 0xA97E});
  chip.poke(mem_space::data, 0x100, 0x1111);
  EXPECT_EQ(run("dasm 100"), text_lines{"U00000100 : Unknown Instruction $E700\n"});
  EXPECT_EQ(run("dasm"), text_lines{"U00000101 : Unknown Instruction $E701\n"});
  EXPECT_EQ(run("dasm 101 103"), (text_lines{"U00000101 : Unknown Instruction $E701\n",
                                             "U00000102 : Unknown Instruction $A97E\n"}));
  EXPECT_EQ(run("dasm 103 101"), text_lines{"E" + std::string(error_message_text(22)) + "\n"});
  EXPECT_EQ(run("dasm zz"), text_lines{kBadValue});
}

TEST_F(memory_commands_test, eval_computes_and_shows_every_radix) {
  struct {
    const char* line;
    text_lines out;
  } cases[] = {
      {"eval 41", {"U0041H 65T 000101O 0000000001000001Q  \"A\"\n"}},
      {"eval 10+-2", {"U000EH 14T 000016O 0000000000001110Q \n"}},
      {"eval 3^5", {"U0007H 7T 000007O 0000000000000111Q \n"}},
      {"eval 12345", {"U00012345H 74565T 000000221505O 00000000000000010010001101000101Q \n"}},
      {"eval -1", {"UFFFFH -1T 177777O 1111111111111111Q \n"}},
      {"eval 7/0", {"E" + std::string(error_message_text(65)) + "\n"}},
      // The lowest value divided by -1 wraps to itself (a negative value shows as a word).
      {"eval -80000000/-1", {"U0000H -2147483648T 000000O 0000000000000000Q \n"}},
      {"eval 7 % 2", {"UUnknown operation attempted.\n", "U0000H 0T 000000O 0000000000000000Q \n"}},
      {"eval zz", {kBadValue}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.line), c.out) << c.line;
}

// A parameter naming a symbol that has no location gives no address: every command that takes
// one says so and ends there, reading and writing nothing at address 0.
symbol_value only_gone_has_no_location(std::string_view name) {
  if (name == "gone") return {std::nullopt, true};
  return {};
}

TEST_F(memory_commands_test, a_symbol_without_a_location_is_no_address) {
  install_symbol_lookup(only_gone_has_no_location);
  const std::string refused = "UError - Symbol gone is not available.\n";
  const std::string bad_value = "EUnrecognizable or improper parameter value.\n";
  const std::int32_t pc = core_read_pc();
  struct {
    const char* line;
    text_lines out;
  } cases[] = {
      {"dump gone 1f", {refused, "EError in starting address.\n"}},
      {"dump 0 gone", {refused, "EError in ending address.\n"}},
      {"mm gone 55", {refused, bad_value}},
      {"mm 0 gone", {refused, bad_value}},
      {"fill gone 3 55", {refused, bad_value, "U\n"}},
      {"eval gone", {refused}},
      {"br gone", {refused}},
      {"nobr gone", {refused}},
      {"counter gone", {refused}},
      {"gotil gone", {refused, bad_value, "U\n"}},
      {"gotilrom gone", {refused}},
      {"gotilrom zz", {bad_value, "U\n"}},
      {"steptil gone", {refused, bad_value, "U\n"}},
      {"pc gone", {refused, bad_value, "U\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.line), c.out) << c.line;
  // The run words refuse the word before they start or step the core; a run that started would
  // stop at once on the debughlt words (BGND_TIME makes 500 runs) and say it waited.
  for (std::int32_t a = 0; a < 600; ++a)
    chip.poke(mem_space::program, static_cast<std::uint32_t>(pc + a), 0xE701);
  struct {
    const char* line;
    text_lines out;
  } runs[] = {
      {"go gone", {refused}},
      {"go 0 gone", {refused}},
      {"hgo gone", {refused}},
      {"time 0 gone", {refused}},
      {"trace gone", {refused}},
      {"count gone", {refused}},
      {"bgnd_time gone", {refused}},
      {"step gone", {refused}},
      {"hstep gone", {refused}},
      {"ss gone", {refused}},
      {"goexit gone", {refused}},
      {"go zz", {bad_value, "U\n"}},
      {"go 0 zz", {bad_value, "U\n"}},
      {"step zz", {bad_value, "U\n"}},
      {"goexit zz", {bad_value, "U\n"}},
  };
  for (const auto& c : runs) EXPECT_EQ(run(c.line), c.out) << c.line;
  EXPECT_EQ(chip.peek(mem_space::data, 0), 0x0100);
  EXPECT_EQ(core_read_pc(), pc);
  EXPECT_EQ(run("br"), text_lines{"UNo breakpoints currently set.\n"});
  install_symbol_lookup(symbol_value_in_stores);
}

}  // namespace
}  // namespace qdx::testing
