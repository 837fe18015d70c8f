// The image road on the simulated chip, its memory as the reference: S-record files that
// srec_cat and objcopy made (word- and byte-addressed, S1/S2/S3, gaps, odd tails, a run longer
// than the buffer, data memory, flash, no memory at all) loaded by LOADALL and by LOAD, verified,
// uploaded back by UPLOAD_SREC and compared by srec_cmp; the object download after LOAD of an ELF
// file ld linked and of an IEEE-695 module; and every failure path.
#include "commands/image_load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "chip_commands.h"
#include "commands/load_commands.h"
#include "core/status.h"
#include "core/strkit.h"
#include "debugdb/object_store.h"
#include "loaders/ieee695_writer.h"
#include "srec_reference.h"

namespace qdx::testing {
namespace {

using sim::mem_space;

// What the loads must leave alone, both bytes srec_cat's fill byte of the reference reading, so
// that an odd tail's untouched low byte reads the same in the chip and in the reference.
constexpr std::uint8_t kFillByte = 0xA5;
constexpr std::uint16_t kUntouched = kFillByte << 8 | kFillByte;
constexpr std::uint32_t kDataImage = 0x1000000;  // data-memory records' offset
constexpr std::uint32_t kRamWords = 0x8000;

// Program RAM P:0000-7FFF, the HFM's flash P:8000-9FFF, no memory from P:A000 on; data RAM
// X:0000-7FFF apart from it.
sim::chip_config image_road_chip() {
  sim::chip_config c = sim::mc56f8013_config();
  c.regions = {
      {mem_space::program, 0x0000, 0x7FFF, sim::region_kind::ram, "program RAM"},
      {mem_space::program, 0x8000, 0x9FFF, sim::region_kind::flash, "program flash", 0xFFFF},
      {mem_space::data, 0x0000, 0x7FFF, sim::region_kind::ram, "data RAM"},
      {mem_space::data, 0xF000, 0xFFFF, sim::region_kind::registers, "peripherals"},
  };
  c.flash = {mem_space::program, 0x8000, 0x2000, 256};
  c.security_word = 0x9FF7;
  return c;
}

class image_load_test : public chip_commands {
 protected:
  image_load_test() : chip_commands(image_road_chip()) {}

  void SetUp() override {
    chip_commands::SetUp();
    fill_untouched();
  }

  void fill_untouched() {
    for (std::uint32_t w = 0; w < kRamWords; ++w) {
      chip.poke(mem_space::program, w, kUntouched);
      chip.poke(mem_space::data, w, kUntouched);
    }
  }

  // A file of n random bytes in the test's folder.
  std::string binary(const std::string& name, std::size_t n) {
    std::string path = dir.file(name);
    std::ofstream f(path, std::ios::binary);
    for (std::size_t k = 0; k < n; ++k) f.put(static_cast<char>(rng()));
    return path;
  }

  // Runs a shell command with $D standing for the test's folder.
  bool make(std::string command) {
    for (std::size_t at; (at = command.find("$D")) != std::string::npos;)
      command.replace(at, 2, dir.file(""));
    return tool("sh -c '" + command + "'");
  }

  // srec_cat's reading of a word-addressed file (-motorola 2: each address a word of two bytes,
  // the high byte first), words [first, first + n), holes as kUntouched.
  std::vector<std::uint16_t> reference_words(const std::string& file, std::uint32_t first,
                                             std::uint32_t n) {
    std::string out = dir.file("reference.bin");
    std::string from = std::to_string(2ull * first);
    std::string to = std::to_string(2ull * (first + n));
    EXPECT_TRUE(tool("srec_cat " + file + " -motorola 2 -crop " + from + " " + to + " -offset -" +
                     from + " -fill " + std::to_string(kFillByte) + " 0 " + std::to_string(2 * n) +
                     " -o " + out + " -binary"));
    std::vector<std::uint8_t> bytes = file_bytes(out);
    std::vector<std::uint16_t> words(n, kUntouched);
    for (std::size_t w = 0; w < n && 2 * w + 1 < bytes.size(); ++w)
      words[w] = static_cast<std::uint16_t>(bytes[2 * w] << 8 | bytes[2 * w + 1]);
    return words;
  }

  std::vector<std::uint16_t> chip_words(mem_space space, std::uint32_t first, std::uint32_t n) {
    std::vector<std::uint16_t> words(n);
    for (std::uint32_t w = 0; w < n; ++w) words[w] = chip.peek(space, first + w);
    return words;
  }

  // The records UPLOAD_SREC printed, as a file.
  std::string uploaded(const text_lines& out) {
    std::string records;
    for (const std::string& line : out)
      if (line.rfind("US", 0) == 0) records += line.substr(1);
    std::string file = dir.file("upload.s19");
    write_file(file, records);
    return file;
  }

  scratch_dir dir;
  std::mt19937 rng{2026};
};

// One case of the image road: how the file is made, the command that takes it, the words it may
// touch, and whether the chip holds it afterwards (else what it held before).
struct road_case {
  std::string name;
  std::string make;  // makes $D/file.s19, the reference, and the file the command takes
  const char* command;
  std::uint32_t first, words;  // image addresses: data memory from kDataImage on
  bool lands;
  std::string upload;  // the range of the UPLOAD_SREC round trip, when there is one
  std::string takes = "file.s19";
};

// An ELF file's two program segments, as ld links them: each segment's address (p_vaddr) a word
// address, the first segment 5001 bytes long (an odd tail), the second at the word after it.
// ld counts the addresses in bytes, so the sections overlap in its eyes.
constexpr std::uint32_t kElfFirst = 0x1F00;
constexpr std::uint32_t kElfSecond = kElfFirst + 5001 / 2 + 1;
std::string elf_script() {
  return "PHDRS { first PT_LOAD FLAGS(5); second PT_LOAD FLAGS(5); }\n"
         "SECTIONS {\n"
         "  .text " + std::to_string(kElfFirst) + " : { *long.bin(.data) } :first\n"
         "  .rodata " + std::to_string(kElfSecond) + " : { *a.bin(.data) } :second\n"
         "}\n";
}

// An IEEE-695 module's data part: a run of chunks of even and odd lengths, longer than an object
// record, and a run whose odd chunk is repeated three times, then one more chunk.
test::ieee695_program ieee695_image() {
  auto bytes = [](std::size_t n, std::uint8_t first) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + 7 * i);
    return b;
  };
  test::ieee695_program p;
  p.data = {{1, 0x6000, {bytes(16, 1), bytes(127, 2), bytes(5, 3), bytes(8, 4), bytes(127, 5),
                         bytes(127, 6), bytes(3, 7)}},
            {2, 0x6200, {bytes(7, 8), bytes(3, 9)}, 3}};
  return p;
}

std::string twice(std::uint32_t word) {
  return std::to_string(2ull * word);
}

std::vector<road_case> road_cases() {
  const std::string to_words = " -o $D/file.s19 -motorola 2";
  std::vector<road_case> cases = {
      {"srec_cat S1: runs, an odd tail",
       "srec_cat $D/a.bin -binary -offset " + twice(0x100) + " $D/b.bin -binary -offset " +
           twice(0x400) + to_words + " -address-length=2",
       "loadall", 0x100, 0x312, true, ""},
      {"srec_cat S2: a run past the buffer, odd",
       "srec_cat $D/long.bin -binary -offset " + twice(0x1F00) + to_words + " -address-length=3",
       "loadall", 0x1F00, 2520, true, ""},
      {"srec_cat S3: data memory",
       "srec_cat $D/a.bin -binary -offset " + twice(kDataImage + 0x200) +
           " $D/b.bin -binary -offset " + twice(kDataImage + 0x800) + to_words +
           " -address-length=4",
       "loadall", kDataImage + 0x200, 0x620, true, ""},
      {"objcopy, byte-addressed, made word-addressed by srec_cat",
       "objcopy -I binary -O srec --srec-forceS3 --change-addresses " + twice(0x2601) +
           " $D/b.bin $D/bytes.s19 && srec_cat $D/bytes.s19" + to_words,
       "loadall", 0x2601, 20, true, ""},
      // Each record at its own address taken as a word address: 32 bytes, then a gap of 16 words.
      {"srec_cat, byte-addressed, as it is",
       "srec_cat $D/a.bin -binary -offset " + std::to_string(0x2A00) + " -o $D/file.s19", "loadall",
       0x2A00, 316, true, ""},
      {"round trip through UPLOAD_SREC, program memory",
       "srec_cat $D/a.bin -binary -offset " + twice(0x3000) + to_words, "loadall", 0x3000, 150,
       true, "3000 3095"},
      {"round trip through UPLOAD_SREC, data memory",
       "srec_cat $D/a.bin -binary -offset " + twice(kDataImage + 0x3000) + to_words, "loadall",
       kDataImage + 0x3000, 150, true, "1003000 1003095"},
      {"flash takes no plain stores",
       "srec_cat $D/a.bin -binary -offset " + twice(0x8400) + to_words, "loadall", 0x8400, 150,
       false, ""},
      {"no memory at all", "srec_cat $D/a.bin -binary -offset " + twice(0x10400) + to_words,
       "loadall", 0x10400, 150, false, ""},
      {"LOAD of a debug file downloads it",
       "srec_cat $D/a.bin -binary -offset " + twice(0x5000) + to_words, "load", 0x5000, 150, true,
       ""},
      {"LOAD of a debug file into flash",
       "srec_cat $D/a.bin -binary -offset " + twice(0x8800) + to_words, "load", 0x8800, 150, false,
       ""},
      // Every byte of both segments from the segment's address on, as objcopy reads them.
      {"LOAD of an ELF file: segments longer than a record and than the buffer",
       "ld --no-check-sections -T $D/image.ld -e " + std::to_string(kElfFirst) +
           " --oformat elf32-i386 -m elf_i386 -b binary $D/long.bin $D/a.bin -o $D/file.elf"
           " && objcopy -O binary -j .text $D/file.elf $D/first.bin"
           " && objcopy -O binary -j .rodata $D/file.elf $D/second.bin"
           " && srec_cat $D/first.bin -binary -offset " + twice(kElfFirst) +
           " $D/second.bin -binary -offset " + twice(kElfSecond) + to_words,
       "load", kElfFirst, kElfSecond + 150 - kElfFirst, true, "", "file.elf"},
      {"LOAD of an IEEE-695 module: chunks of even and odd lengths, a repetition",
       "srec_cat $D/run0.bin -binary -offset " + twice(0x6000) + " $D/run1.bin -binary -offset " +
           twice(0x6200) + to_words,
       "load", 0x6000, 0x210, true, "", "file.695"},
  };
  // Pairs of records of 4 words, 0x20 words apart, with a gap of 0 to 8 words inside each pair:
  // each record lands at its own address.
  std::string pairs = "srec_cat";
  for (std::uint32_t gap = 0; gap <= 8; ++gap)
    pairs += " $D/w4a.bin -binary -offset " + twice(0x4200 + 0x20 * gap) +
             " $D/w4b.bin -binary -offset " + twice(0x4204 + 0x20 * gap + gap);
  cases.push_back(
      {"gaps of 0 to 8 words", pairs + to_words + " -obs=8", "loadall", 0x4200, 0x120, true, ""});
  return cases;
}

TEST_F(image_load_test, the_image_road_lands_where_the_records_say) {
  binary("a.bin", 300);
  binary("b.bin", 33);
  binary("long.bin", 5001);
  binary("w4a.bin", 8);
  binary("w4b.bin", 8);
  write_file(dir.file("image.ld"), elf_script());
  const test::ieee695_program module = ieee695_image();
  write_bytes(dir.file("file.695"), test::ieee695_module_writer().encode(module));
  for (std::size_t r = 0; r < module.data.size(); ++r)
    write_bytes(dir.file("run" + std::to_string(r) + ".bin"), test::run_bytes(module.data[r]));
  const std::string file = dir.file("file.s19");
  for (const road_case& c : road_cases()) {
    SCOPED_TRACE(c.name);
    fill_untouched();
    ASSERT_TRUE(make(c.make));
    bool data = c.first >= kDataImage;
    mem_space space = data ? mem_space::data : mem_space::program;
    std::uint32_t word = c.first - (data ? kDataImage : 0);
    std::vector<std::uint16_t> before = chip_words(space, word, c.words);
    std::vector<std::uint16_t> image = reference_words(file, c.first, c.words);
    text_lines out = run(std::string(c.command) + " " + dir.file(c.takes));
    bool load = std::string(c.command) == "load";
    if (c.lands) {
      EXPECT_TRUE(has(out, load ? "UDone.\n" : "U loaded.\n")) << joined(out);
      EXPECT_EQ(chip_words(space, word, c.words), image);
      EXPECT_TRUE(has(run("verify " + file), "U verified.\n"));
    } else {
      // The first word the chip does not hold as the file says, in verify mode's two lines.
      std::size_t k = 0;
      while (k < c.words && before[k] == image[k]) ++k;
      ASSERT_LT(k, c.words);
      bool high = (before[k] >> 8) != (image[k] >> 8);
      auto byte_of = [high](std::uint16_t w) {
        return static_cast<std::uint8_t>(high ? w >> 8 : w);
      };
      EXPECT_TRUE(has(out, "U Verify error at address " +
                               hex_long(c.first + static_cast<std::uint32_t>(k)).str() + ".\n" +
                               "U Data was read as " + hex_byte(byte_of(before[k])).str() +
                               " and should be " + hex_byte(byte_of(image[k])).str() + ".\n"))
          << joined(out);
      EXPECT_FALSE(has(out, "U loaded.\n")) << joined(out);
      EXPECT_FALSE(has(out, "Done.")) << joined(out);
      EXPECT_EQ(has(out, "UDownloading object code to target failed.\n"), load);
      EXPECT_TRUE(load_error());
      EXPECT_EQ(chip_words(space, word, c.words), before);
    }
    if (!c.upload.empty()) {
      out = run("upload_srec " + c.upload);
      EXPECT_EQ(out.back(), "Udone.\n");
      std::string back = uploaded(out);
      EXPECT_TRUE(tool("srec_info " + back + " -motorola 2"));
      EXPECT_TRUE(tool("srec_cmp " + file + " -motorola 2 " + back + " -motorola 2"));
    }
  }
}

// One S1 record (S3 from a data-memory address on) with its checksum, as srec_cat writes it.
std::string srec_line(std::uint32_t address, const std::vector<std::uint8_t>& data) {
  const bool wide = address > 0xFFFF;
  std::vector<std::uint8_t> fields = {static_cast<std::uint8_t>(data.size() + (wide ? 5 : 3))};
  for (int shift = wide ? 24 : 8; shift >= 0; shift -= 8)
    fields.push_back(static_cast<std::uint8_t>(address >> shift));
  fields.insert(fields.end(), data.begin(), data.end());
  std::string line = wide ? "S3" : "S1";
  std::uint32_t sum = 0;
  for (std::uint8_t b : fields) {
    line += hex_byte(b).str();
    sum += b;
  }
  return line + hex_byte(~sum & 0xFF).str() + "\n";
}

// Records of odd length in the target's words: a lone last byte is its word's high byte and the
// word's low byte stays; a record that begins at that word begins at its high byte again. The
// words' two bytes differ before the load, and srec_cat's reading of the file over them is the
// reference.
TEST_F(image_load_test, odd_records_fill_their_words_as_srec_cat_reads_them) {
  constexpr std::uint16_t kBytesApart = 0x5AA5;
  constexpr std::uint32_t kA = 0x300;
  constexpr std::uint32_t kWords = 4;
  using record = std::pair<std::uint32_t, std::vector<std::uint8_t>>;
  const struct {
    const char* name;
    std::uint32_t first;  // image address of the words compared
    std::vector<record> records;
  } cases[] = {
      {"a lone last byte keeps its word's low byte", kA, {{kA, {0x11, 0x22, 0x33}}}},
      {"in data memory too", kDataImage + kA, {{kDataImage + kA, {0x11, 0x22, 0x33}}}},
      // The second record's first byte is the first one's last, so srec_cat reads one value there.
      {"a record at the word of an odd tail begins at its high byte", kA,
       {{kA, {0x11, 0x22, 0x33}}, {kA + 1, {0x33, 0x44, 0x55}}}},
  };
  const std::string file = dir.file("odd.s19");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const record& r : c.records) text += srec_line(r.first, r.second);
    write_file(file, text + "S9030000FC\n");
    const bool data = c.first >= kDataImage;
    const mem_space space = data ? mem_space::data : mem_space::program;
    const std::uint32_t word = c.first - (data ? kDataImage : 0);
    for (std::uint32_t w = 0; w < kWords; ++w) chip.poke(space, word + w, kBytesApart);
    const auto reading = test::srec_cat_reading("srec_cat", file, "-motorola 2", 2ull * c.first,
                                                2 * kWords);
    ASSERT_EQ(reading.size(), 2 * kWords);
    std::vector<std::uint16_t> expected(kWords);
    for (std::uint32_t w = 0; w < kWords; ++w) {
      const std::uint8_t high = reading[2 * w].value_or(kBytesApart >> 8);
      const std::uint8_t low = reading[2 * w + 1].value_or(kBytesApart & 0xFF);
      expected[w] = static_cast<std::uint16_t>(high << 8 | low);
    }
    EXPECT_TRUE(has(run("loadall " + file), "U loaded.\n"));
    EXPECT_EQ(chip_words(space, word, kWords), expected);
    EXPECT_TRUE(has(run("verify " + file), "U verified.\n"));
  }
}

// A difference in the first buffer of a long run: the word of the first differing byte is
// reported, and nothing after it is compared (the buffer never grows past its end).
TEST_F(image_load_test, a_verify_mismatch_names_the_first_difference) {
  binary("long.bin", 9000);
  std::string file = dir.file("file.s19");
  ASSERT_TRUE(make("srec_cat $D/long.bin -binary -offset " + twice(0x1000) + " -o " + file +
                   " -motorola 2"));
  run("loadall " + file);
  std::uint16_t w = chip.peek(mem_space::program, 0x1010);
  chip.poke(mem_space::program, 0x1010, static_cast<std::uint16_t>(w ^ 0x0100));
  chip.poke(mem_space::program, 0x1900, static_cast<std::uint16_t>(w ^ 0x0001));
  text_lines out = run("verify " + file);
  EXPECT_EQ(out,
            (text_lines{"UVerifying ... ", "U Verify error at address 00001010.\n",
                        "U Data was read as " + std::string(hex_byte((w ^ 0x0100) >> 8).view()) +
                            " and should be " + std::string(hex_byte(w >> 8).view()) + ".\n"}));
  EXPECT_TRUE(load_error());
}

// The text with one bit of the hex digit at `position` of line `line` (from 1; a negative
// position counts from the line's end) flipped: still a digit, so only the checksum tells.
std::string with_flipped_digit(std::string text, std::size_t line, int position) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) start = text.find('\n', start) + 1;
  const std::size_t end = std::min(text.find('\n', start), text.size());
  const std::size_t at = position >= 0 ? start + static_cast<std::size_t>(position)
                                       : end - static_cast<std::size_t>(-position);
  const std::size_t value = kDigits.find(static_cast<char>(std::toupper(text[at])));
  EXPECT_NE(value, std::string_view::npos) << text;
  text[at] = kDigits[(value ^ 1) % kDigits.size()];
  return text;
}

// A record that fails its checksum is not loaded: the load stops at it with its line's number,
// and the target holds nothing of it. LOADALL still writes the records before it, as after any
// bad line; LOAD writes nothing of a file whose load failed. srec_cat's files, undamaged, load
// whole. Each file: the S0 or extended address record, three data records of 16 words, then the
// closing records.
TEST_F(image_load_test, a_record_that_fails_its_checksum_is_not_loaded) {
  constexpr std::uint32_t kAt = 0x200;
  constexpr std::uint32_t kRecordWords = 16;
  constexpr std::uint32_t kImageWords = 3 * kRecordWords;
  const std::vector<std::uint8_t> bytes = file_bytes(binary("image.bin", 2 * kImageWords));
  // The image's bytes in pairs, the high byte first, as the files place them from kAt on.
  std::vector<std::uint16_t> image(kImageWords);
  for (std::uint32_t w = 0; w < kImageWords; ++w)
    image[w] = static_cast<std::uint16_t>(bytes[2 * w] << 8 | bytes[2 * w + 1]);
  const struct {
    const char* name;
    std::string make;  // writes $D/file
    const char* error;
    int data_digit;             // where a data record's data begin on its line
    std::uint32_t record_step;  // from one record's address to the next
    bool srec;
  } formats[] = {
      {"S1",
       "srec_cat $D/image.bin -binary -offset " + twice(kAt) +
           " -o $D/file -motorola 2 -address-length=2",
       "UERROR - Invalid Checksum in S-Record file. Line ", 8, kRecordWords, true},
      {"S2",
       "srec_cat $D/image.bin -binary -offset " + twice(kAt) +
           " -o $D/file -motorola 2 -address-length=3",
       "UERROR - Invalid Checksum in S-Record file. Line ", 10, kRecordWords, true},
      {"S3",
       "srec_cat $D/image.bin -binary -offset " + twice(kAt) +
           " -o $D/file -motorola 2 -address-length=4",
       "UERROR - Invalid Checksum in S-Record file. Line ", 12, kRecordWords, true},
      // Its records' byte addresses are taken as word addresses, so each lands at its own with a
      // gap after it; the extended linear address record comes first.
      {"Intel HEX",
       "srec_cat $D/image.bin -binary -offset " + std::to_string(kAt) + " -o $D/file -intel",
       "UERROR - Invalid checksum in file. Line ", 9, 2 * kRecordWords, false},
  };
  const struct {
    const char* name;
    std::size_t line;  // 0: undamaged
    int position;      // 0: the format's first data digit
  } damages[] = {
      {"undamaged", 0, 0},
      {"a data digit of the second data record", 3, 0},
      {"a checksum digit of the second data record", 3, -2},
      // Its upper address 0000 read as 0100 would send the data to data memory.
      {"a digit of the extended linear address record", 1, 10},
  };
  const std::string file = dir.file("file");
  for (const auto& f : formats) {
    ASSERT_TRUE(make(f.make)) << f.name;
    const std::vector<std::uint8_t> made = file_bytes(file);
    const std::string good(made.begin(), made.end());
    for (const auto& d : damages) {
      if (f.srec && d.line == 1) continue;
      for (const char* command : {"loadall", "load"}) {
        if (!f.srec && std::string_view(command) == "loadall") continue;
        SCOPED_TRACE(std::string(f.name) + ", " + d.name + ", " + command);
        fill_untouched();
        write_file(file, d.line == 0
                             ? good
                             : with_flipped_digit(good, d.line,
                                                  d.position != 0 ? d.position : f.data_digit));
        const bool load = std::string_view(command) == "load";
        text_lines out = run(std::string(command) + " " + file);
        // The records the command leaves: all three, the first, or none.
        const std::uint32_t landed = d.line == 0 ? 3 : load ? 0 : 1;
        std::vector<std::uint16_t> program(kRamWords, kUntouched);
        for (std::uint32_t k = 0; k < landed; ++k)
          std::copy_n(image.begin() + kRecordWords * k, kRecordWords,
                      program.begin() + kAt + f.record_step * k);
        EXPECT_EQ(chip_words(mem_space::program, 0, kRamWords), program);
        EXPECT_EQ(chip_words(mem_space::data, 0, kRamWords),
                  std::vector<std::uint16_t>(kRamWords, kUntouched));
        if (d.line == 0) {
          EXPECT_TRUE(has(out, load ? "UDone.\n" : "U loaded.\n")) << joined(out);
          continue;
        }
        EXPECT_TRUE(has(out, f.error + std::to_string(d.line) + ".\n")) << joined(out);
        EXPECT_FALSE(has(out, "loaded")) << joined(out);
        EXPECT_FALSE(has(out, "Done.")) << joined(out);
        if (load) {
          EXPECT_TRUE(has(out, "UError during load.\n")) << joined(out);
          EXPECT_FALSE(image_loaded());
        } else {
          EXPECT_TRUE(load_error());
        }
      }
    }
  }
}

using file_lines = std::vector<std::string>;

file_lines lines_of(const std::string& text) {
  file_lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string text_of(const file_lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// One file through the load words: how it is made from srec_cat's files A and B (B lies after A),
// the texts every word that reads it shows, the line the reading stops at (0: none), and the files
// whose srec_cat reading is what lands (A when none is named). A stop at a line is the format's
// damaged-file text: LOADALL keeps the records before it, LOAD none.
struct file_case {
  const char* name;
  std::function<file_lines(const file_lines& a, const file_lines& b)> make;
  std::vector<std::string> shown;  // "$F" stands for the file's path
  std::size_t stop = 0;
  std::function<std::vector<file_lines>(const file_lines& a, const file_lines& b)> lands = {};
  bool no_data = false;
  std::string load_shown = {};  // what LOAD shows of a file without data
};

// The line with its character at `at` replaced.
file_lines with_char(file_lines lines, std::size_t line, std::size_t at, char c) {
  lines[line - 1][at] = c;
  return lines;
}

// Ways of making a file that both formats share: B joined after A, and B's first data record
// alone after A.
file_lines joined_files(file_lines a, const file_lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<file_lines> both_files(const file_lines& a, const file_lines& b) {
  return {a, b};
}
file_lines record_after_end(file_lines a, const file_lines& b) {
  a.push_back(b[1]);
  return a;
}
std::vector<file_lines> file_and_record(const file_lines& a, const file_lines& b) {
  return {a, {b[1]}};
}
// The second data record (line 3) without its last digit pair, or with one more.
file_lines record_cut_short(file_lines a, const file_lines&) {
  a[2].resize(a[2].size() - 2);
  return a;
}
file_lines record_too_long(file_lines a, const file_lines&) {
  a[2] += "00";
  return a;
}

std::vector<file_case> srec_cases() {
  auto a_only = [](const file_lines& a, const file_lines&) { return a; };
  auto type = [](char t) {
    return [t](const file_lines& a, const file_lines&) { return with_char(a, 3, 1, t); };
  };
  const std::string bad_length = "ERROR - Invalid record length in S-Record file. Line ";
  const std::string bad_character = "ERROR - Invalid HEX character in S-Record file. Line 3.";
  const std::string joined = "Warning - Line 7 follows the termination record at line 6: read as a file joined on.";
  return {
      {"srec_cat's file", a_only, {}},
      {"CRLF line ends and blank lines",
       [](file_lines a, const file_lines&) {
         for (std::string& line : a) line += "\r";
         a.insert(a.begin() + 1, {"", " \t\r"});
         a.push_back("");
         return a;
       },
       {}},
      {"lower case", [](file_lines a, const file_lines&) {
         for (char& c : a[2]) c = static_cast<char>(std::tolower(c));
         return a;
       }, {}},
      {"two files joined end to end", joined_files, {joined}, 0, both_files},
      {"a data record after the termination record", record_after_end,
       {joined, "Warning - No termination record after line 7: the file may be cut short."}, 0,
       file_and_record},
      {"no count or termination record",
       [](file_lines a, const file_lines&) {
         a.resize(4);
         return a;
       },
       {"Warning - No termination record after line 4: the file may be cut short."}},
      {"S1 read as S9 (one bit)", type('9'), {bad_length + "3."}, 3},
      {"S1 read as S5 (one bit)", type('5'), {bad_length + "3."}, 3},
      {"S1 read as S7", type('7'), {bad_length + "3."}, 3},
      {"S1 read as S4", type('4'), {"ERROR - Unknown record type in S-Record file. Line 3."}, 3},
      // The checksum does not cover the type; the count record shows the record lost.
      {"S1 read as S0 (one bit)", type('0'),
       {"Warning - Line 3 holds a header record after the first record: reading goes on.",
        "ERROR - Record count 3 in S-Record file, but 2 data records before it. Line 5."},
       5},
      {"a leading blank", [](file_lines a, const file_lines&) {
         a[2] = " " + a[2];
         return a;
       }, {bad_character}, 3},
      {"a leading tab", [](file_lines a, const file_lines&) {
         a[2] = "\t" + a[2];
         return a;
       }, {bad_character}, 3},
      {"a line starting X1", [](const file_lines& a, const file_lines&) {
         return with_char(a, 3, 0, 'X');
       }, {bad_character}, 3},
      {"a record cut short", record_cut_short, {bad_length + "3."}, 3},
      {"a record longer than its count", record_too_long, {bad_length + "3."}, 3},
      {"a count record that disagrees", [](file_lines a, const file_lines&) {
         a[4] = "S5030002FA";
         return a;
       }, {"ERROR - Record count 2 in S-Record file, but 3 data records before it. Line 5."}, 5},
      {"a termination record with data", [](file_lines a, const file_lines&) {
         a[5] = "S9050000ABCD82";
         return a;
       }, {bad_length + "6."}, 6},
      // No loader takes a file without a data record.
      {"header, count and termination records alone",
       [](const file_lines& a, const file_lines&) {
         return file_lines{a[0], "S5030000FC", a[5]};
       },
       {}, 0, {}, true, "UError ($F) : File not found -or- Unknown file type.\n"},
  };
}

std::vector<file_case> intel_hex_cases() {
  auto a_only = [](const file_lines& a, const file_lines&) { return a; };
  const std::string bad_length = "ERROR - Invalid record length in file $F. Line ";
  const std::string joined = "Warning - Line 6 follows the end-of-file record at line 5: read as a file joined on.";
  return {
      {"srec_cat's file", a_only, {}},
      {"CRLF line ends, blank lines, blanks and lower case",
       [](file_lines a, const file_lines&) {
         for (std::string& line : a) line += "\r";
         for (char& c : a[2]) c = static_cast<char>(std::tolower(c));
         a[2] = " " + a[2].substr(0, 3) + " " + a[2].substr(3);
         a.insert(a.begin() + 1, {"", " \t\r"});
         return a;
       },
       {}},
      {"two files joined end to end", joined_files, {joined}, 0, both_files},
      {"a data record after the end-of-file record", record_after_end,
       {joined, "Warning - No end-of-file record after line 6: the file may be cut short."}, 0,
       file_and_record},
      {"no end-of-file record",
       [](file_lines a, const file_lines&) {
         a.pop_back();
         return a;
       },
       {"Warning - No end-of-file record after line 4: the file may be cut short."}},
      {"type 00 read as 01 (one bit)", [](const file_lines& a, const file_lines&) {
         return with_char(a, 3, 8, '1');
       }, {bad_length + "3."}, 3},
      {"type 00 read as 04 (one bit)", [](const file_lines& a, const file_lines&) {
         return with_char(a, 3, 8, '4');
       }, {bad_length + "3."}, 3},
      {"type 06", [](const file_lines& a, const file_lines&) {
         return with_char(a, 3, 8, '6');
       }, {"ERROR - Unknown record type. Line 3."}, 3},
      {"a line starting X", [](const file_lines& a, const file_lines&) {
         return with_char(a, 3, 0, 'X');
       }, {"ERROR - Unexpected text in file $F. Line 3."}, 3},
      {"a record cut short", record_cut_short, {bad_length + "3."}, 3},
      {"a record longer than its count", record_too_long, {bad_length + "3."}, 3},
      {"an end-of-file record with data", [](file_lines a, const file_lines&) {
         a[4] = ":02000001ABCD85";
         return a;
       }, {bad_length + "5."}, 5},
      {"the end-of-file record alone",
       [](const file_lines& a, const file_lines&) { return file_lines{a[4]}; }, {}, 0, {}, true,
       "UERROR - No data in file $F.\nUError during load.\n"},
  };
}

// Every load word takes every file as what it is: an S-record file's records whole, in their
// place, or the load stops at the line that is not; an Intel HEX file only through LOAD, the
// S-record words refusing it by name; a file without data loads and verifies nothing and says
// so. What each prints, whether its line failed, and every word of both memories, against
// srec_cat's reading of what lands.
TEST_F(image_load_test, every_load_word_reads_each_line_as_the_record_it_is) {
  constexpr std::uint32_t kSpan = 0x800;  // the words the files name
  binary("a.bin", 96);
  binary("b.bin", 96);
  auto replaced = [](std::string text, const std::string& path) {
    for (std::size_t at; (at = text.find("$F")) != std::string::npos;) text.replace(at, 2, path);
    return text;
  };
  for (const bool srec : {true, false}) {
    // A at word 0x200, B at 0x600: three records of 16 words each.
    const std::string ext = srec ? ".s19" : ".hex";
    ASSERT_TRUE(srec ? make("srec_cat $D/a.bin -binary -offset " + twice(0x200) +
                            " -o $D/a.s19 -motorola 2 -address-length=2 -obs=32"
                            " -execution-start-address=0 && srec_cat $D/b.bin -binary -offset " +
                            twice(0x600) +
                            " -o $D/b.s19 -motorola 2 -address-length=2 -obs=32"
                            " -execution-start-address=0")
                     : make("srec_cat $D/a.bin -binary -offset 512 -o $D/a.hex -intel -obs=32 &&"
                            " srec_cat $D/b.bin -binary -offset 1536 -o $D/b.hex -intel -obs=32"));
    auto lines_made = [&](const std::string& name) {
      const std::vector<std::uint8_t> bytes = file_bytes(dir.file(name + ext));
      return lines_of(std::string(bytes.begin(), bytes.end()));
    };
    const file_lines a = lines_made("a");
    const file_lines b = lines_made("b");
    ASSERT_EQ(a.size(), srec ? 6U : 5U);
    // srec_cat's reading of the files, the words they land at in program memory (each reading
    // made once).
    std::map<std::vector<file_lines>, std::vector<std::uint16_t>> readings;
    auto reading = [&](const std::vector<file_lines>& parts) {
      auto known = readings.find(parts);
      if (known != readings.end()) return known->second;
      std::string inputs;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string part = dir.file("part" + std::to_string(i) + ext);
        write_file(part, text_of(parts[i]));
        inputs += " " + part + (srec ? " -motorola 2" : " -intel");
      }
      // The files in one, their addresses as they are; an Intel HEX record's byte address is
      // taken as a word address.
      std::string words = dir.file("part0" + ext);
      if (!srec || parts.size() > 1) {
        words = dir.file("words.s19");
        EXPECT_TRUE(
            tool("srec_cat" + inputs + " -o " + words + (srec ? " -motorola 2" : " -obs=32")));
      }
      return readings[parts] = reference_words(words, 0, kSpan);
    };
    const std::vector<std::uint16_t> untouched(kRamWords, kUntouched);
    auto program_with = [&](const std::vector<std::uint16_t>& words) {
      std::vector<std::uint16_t> program = untouched;
      std::copy(words.begin(), words.end(), program.begin());
      return program;
    };
    for (const file_case& c : srec ? srec_cases() : intel_hex_cases()) {
      const std::string file = dir.file("file" + ext);
      const file_lines made = c.make(a, b);
      write_file(file, text_of(made));
      std::vector<std::uint16_t> whole = untouched;
      if (!c.no_data)
        whole = program_with(reading(c.lands ? c.lands(a, b) : std::vector<file_lines>{a}));
      // What LOADALL leaves: the records before the line the reading stops at.
      std::vector<std::uint16_t> kept = whole;
      if (!srec)
        kept = untouched;
      else if (c.stop != 0)
        kept = program_with(reading(
            {file_lines(made.begin(), made.begin() + static_cast<std::ptrdiff_t>(c.stop - 1))}));
      for (const char* word : {"loadall", "loadv", "verify", "load"}) {
        SCOPED_TRACE(std::string(srec ? "S-records, " : "Intel HEX, ") + c.name + ", " + word);
        const std::string command = word;
        const bool verify = command == "verify";
        const bool load = command == "load";
        fill_untouched();
        // A verify compares with what the load would have left.
        if (verify)
          for (std::uint32_t w = 0; w < kRamWords; ++w) chip.poke(mem_space::program, w, kept[w]);
        const std::string out = joined(run(command + " " + file));
        auto shows = [&](const std::string& text) {
          EXPECT_NE(out.find(replaced(text, file)), std::string::npos) << text << "\n" << out;
        };
        const bool reads = srec || load;
        if (reads)
          for (const std::string& text : c.shown) shows("U" + text + "\n");
        std::vector<std::uint16_t> after = untouched;
        bool failed = true;
        if (!reads) {
          shows(std::string(verify ? "U Verify aborted - " : "U Load aborted - ") +
                "The file is Intel HEX; this command reads S-records.\n");
          if (verify) after = kept;
        } else if (c.no_data) {
          shows(load ? c.load_shown
                     : std::string(verify ? "U Verify aborted - " : "U Load aborted - ") +
                           "The file holds no data.\n");
        } else if (load) {
          failed = c.stop != 0;
          shows(failed ? "UError during load.\n" : "UDone.\n");
          if (!failed) after = whole;
        } else {
          failed = c.stop != 0;
          after = kept;
          if (failed) shows("EError reading hex from file.\n");
          else shows(verify ? "U verified.\n" : "U loaded.\n");
          if (command == "loadv" && !failed) shows("U verified.\n");
        }
        if (failed) {
          EXPECT_EQ(out.find("loaded."), std::string::npos) << out;
          EXPECT_EQ(out.find("verified."), std::string::npos) << out;
          EXPECT_EQ(out.find("Done."), std::string::npos) << out;
          // LOADV verifies only what it loaded.
          if (command == "loadv") {
            EXPECT_EQ(out.find("Verifying"), std::string::npos) << out;
          }
        }
        EXPECT_EQ(load ? !image_loaded() : load_error(), failed);
        EXPECT_EQ(chip_words(mem_space::program, 0, kRamWords), after);
        EXPECT_EQ(chip_words(mem_space::data, 0, kRamWords), untouched);
      }
    }
  }
}

TEST_F(image_load_test, bad_and_missing_files_report_and_keep_what_came_before) {
  std::string bad = dir.file("bad.s19");
  write_file(bad, "S00600004844521B\nS1050010ABCD72\nS1050020ZZ\nS1050030EEFFDD\n");
  std::string empty = dir.file("empty.s19");
  write_file(empty, "S00600004844521B\r\nS9030000FC\r\n");
  const std::string bad_hex = "EError reading hex from file.\n";
  struct {
    std::string line;
    std::vector<std::string> shown;
    bool failed;
  } cases[] = {
      {"loadall " + bad, {"ULoading ... ", bad_hex}, true},
      // Nothing was written: no " loaded.".
      {"loadall " + empty, {"U Load aborted - The file holds no data.\n"}, true},
      {"loadall " + dir.file("none.s19"), {"ULoad aborted - File not found.\n", bad_hex}, true},
      {"verify " + dir.file("none.s19"), {"ULoad aborted - File not found.\n"}, true},
      {"verify", {"ULoad aborted - No file specified.\n"}, true},
      {"loadv", {"ULoad aborted - No file specified.\n"}, true},
      {"load_bin " + bad + " 100", {"ULoad aborted - No file specified.\n"}, true},
  };
  for (const auto& c : cases) {
    text_lines out = run(c.line);
    for (const auto& s : c.shown) EXPECT_TRUE(has(out, s)) << c.line << " lacks " << s;
    EXPECT_EQ(load_error(), c.failed) << c.line;
  }
  // The record before the bad line was written, the one after it was not.
  EXPECT_EQ(chip.peek(mem_space::program, 0x10), 0xABCD);
  EXPECT_EQ(chip.peek(mem_space::program, 0x30), kUntouched);
}

// Each line that fails says so, however quickly the same failure follows itself: the repeat rule
// of the messages holds within a line, not across lines.
TEST_F(image_load_test, every_failing_line_shows_its_failure) {
  const std::string bad = dir.file("bad.s19");
  write_file(bad, "S1050010ABCD72\nS1050020ZZ\n");
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(has(run("loadall " + bad), "EError reading hex from file.\n")) << "line " << i + 1;
}

// A verify ends at a line it cannot read as a load does, and says so: nothing more is compared.
TEST_F(image_load_test, a_verify_that_meets_an_unreadable_line_says_so) {
  const std::string bad = dir.file("bad.s19");
  write_file(bad, "S1050010ABCD72\nS1050020ZZ\n");
  EXPECT_EQ(run("verify " + bad),
            (text_lines{"UVerifying ... ",
                        "UERROR - Invalid HEX character in S-Record file. Line 2.\n",
                        "EError reading hex from file.\n", "U\n"}));
  EXPECT_TRUE(load_error());
}

TEST_F(image_load_test, a_failed_write_is_no_load) {
  binary("small.bin", 64);
  std::string file = dir.file("file.s19");
  ASSERT_TRUE(make("srec_cat $D/small.bin -binary -offset 512 -o " + file + " -motorola 2"));
  pod.faults().silent = true;
  text_lines out = run("loadall " + file);
  pod.faults() = {};
  EXPECT_FALSE(has(out, " loaded."));
  EXPECT_TRUE(load_error());
}

// The debug-file load as the load driver leaves it: the object records of the file stored.
bool loads_three_records(std::string_view, std::int32_t mode) {
  const std::uint8_t first[] = {1, 2, 3, 4, 5, 6};
  const std::uint8_t second[] = {7, 8, 9, 10, 11};
  const std::uint8_t data[] = {0x11, 0x22, 0x33};
  return mode == 2 && ctx_put_object_record(0x20, 6, first) &&
         ctx_put_object_record(0x23, 5, second) && ctx_put_object_record(0x1000040, 3, data);
}

// LOAD downloads the object records of the debug-file load: a record that begins at the word
// after the one before it joins its block, an odd tail is written, data records go to data
// memory.
TEST_F(image_load_test, load_downloads_the_object_records) {
  install_debug_file_load(loads_three_records);
  text_lines out = run("load app.elf");
  EXPECT_EQ(out.front(), "UDownloading object data ...          ");
  EXPECT_TRUE(has(out, "UDone.\n"));
  EXPECT_TRUE(has(out, "UDownload time was "));
  EXPECT_TRUE(image_loaded());
  EXPECT_EQ(
      chip_words(mem_space::program, 0x20, 7),
      (std::vector<std::uint16_t>{0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0x0BA5, kUntouched}));
  EXPECT_EQ(chip_words(mem_space::data, 0x40, 2), (std::vector<std::uint16_t>{0x1122, 0x33A5}));

  pod.faults().silent = true;
  out = run("load app.elf");
  pod.faults() = {};
  EXPECT_TRUE(has(out, "UDownloading object code to target failed.\n"));
  EXPECT_FALSE(has(out, "Done."));
  EXPECT_FALSE(image_loaded());
  install_debug_file_load(nullptr);
}

// The debug-file load of three records apart from each other, each a block of its own.
bool loads_three_blocks(std::string_view, std::int32_t mode) {
  const std::uint8_t bytes[] = {0x12, 0x34};
  return mode == 2 && ctx_put_object_record(0x20, 2, bytes) &&
         ctx_put_object_record(0x40, 2, bytes) && ctx_put_object_record(0x60, 2, bytes);
}

// The key goes down as the pod takes the first packet after the test arms it: the moment a
// block of the load is written, which no host callback reaches.
class key_at_next_packet : public pod_packet_carrier {
 public:
  using pod_packet_carrier::pod_packet_carrier;
  bool armed = false;

 protected:
  bool send_payload(std::span<const std::uint8_t> payload) override {
    if (armed) set_key_hit(true);
    armed = false;
    return pod_packet_carrier::send_payload(payload);
  }
};

// A key ends a load after the block it filled: message 12, then the line naming the first record
// left out (none when none was left); what came before the key is written, nothing after it. The
// key goes down as the first block goes out, so the load stops after the second.
TEST_F(image_load_test, a_key_stops_the_load_and_names_the_first_word_left) {
  key_at_next_packet keyboard{pod};
  attach_test_pod_carrier(keyboard, kPodWinDriver);
  ASSERT_TRUE(core_connect());
  const std::string three = dir.file("three.s19");
  write_file(three, srec_line(0x100, {1, 2}) + srec_line(0x200, {3, 4}) +
                        srec_line(0x300, {5, 6}) + "S9030000FC\n");
  const std::string two = dir.file("two.s19");
  write_file(two, srec_line(0x100, {1, 2}) + srec_line(0x200, {3, 4}) + "S9030000FC\n");
  install_debug_file_load(loads_three_blocks);
  const struct {
    const char* name;
    std::string line;
    const char* arm_at;  // the text after which the next packet presses the key
    std::string ending;  // what the line ends with
    std::uint32_t written, untouched;  // the last word the load wrote, the first it left alone
  } cases[] = {
      {"LOADALL", "loadall " + three, "ULoading ... ",
       "ULoading ... UAborted by user.U\nU Load aborted - User abort at address 00000300.\n",
       0x200, 0x300},
      {"VERIFY", "verify " + three, "UVerifying ... ",
       "UVerifying ... UAborted by user.U\nU Verify aborted - User abort at address 00000300.\n",
       0x200, 0x300},
      {"LOAD's download", "load app.elf", "UDownloading object data",
       "UAborted.\nU Load aborted - User abort at address 00000060.\n"
       "UDownloading object code to target failed.\n",
       0x40, 0x60},
      // Nothing was left to stop: the load is whole and says so.
      {"a key after the last record", "loadall " + two, "ULoading ... ",
       "ULoading ... U loaded.\nULoad time was #.\nUMap file does not exist.\n", 0x200, 0x300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill_untouched();
    const bool verify = std::string(c.name) == "VERIFY";
    if (verify) run("loadall " + three);
    const std::uint16_t untouched = chip.peek(mem_space::program, c.untouched);
    std::string arm_at = c.arm_at;
    reentry() = [&keyboard, arm_at](const std::string& text) {
      if (text.rfind(arm_at, 0) == 0) keyboard.armed = true;
    };
    // The time a line shows as #.
    const std::string out =
        std::regex_replace(joined(run(c.line)), std::regex("time was [0-9. ]+s"), "time was #");
    reentry() = nullptr;
    EXPECT_TRUE(out.ends_with(c.ending)) << out;
    EXPECT_EQ(out.find(" verified."), std::string::npos) << out;
    if (!verify) {
      EXPECT_NE(chip.peek(mem_space::program, c.written), kUntouched);
    }
    EXPECT_EQ(chip.peek(mem_space::program, c.untouched), untouched);
    EXPECT_FALSE(key_hit());
  }
  install_debug_file_load(nullptr);
}

// RAM at both ends of both spaces: a record at the last word lands where the chip keeps it, and
// one that wrapped round would show at the first words or at X:0300. The core's program space is
// 21 bits wide (P:FFFFFF is the chip's P:1FFFFF); the data space's last four words are the
// EOnCE registers the core reaches, not memory.
constexpr std::uint32_t kEndRamWords = 0x40;
constexpr std::uint32_t kWrappedWord = 0x300;
constexpr std::uint32_t kLastWord = 0xFFFFFF;
constexpr std::uint32_t kLastDataRam = 0xFFFFFB;
constexpr std::uint32_t kProgramWords = 0x200000;
sim::chip_config space_ends_chip() {
  sim::chip_config c = sim::mc56f8013_config();
  c.regions = {
      {mem_space::program, 0, kEndRamWords - 1, sim::region_kind::ram, "program start"},
      {mem_space::program, kProgramWords - kEndRamWords, kProgramWords - 1, sim::region_kind::ram,
       "program end"},
      {mem_space::data, 0, kWrappedWord + kEndRamWords - 1, sim::region_kind::ram, "data start"},
      {mem_space::data, kLastDataRam - (kEndRamWords - 1), kLastDataRam, sim::region_kind::ram,
       "data end"},
  };
  c.security = sim::security_family::none;
  return c;
}

class space_ends_load_test : public chip_commands {
 protected:
  space_ends_load_test() : chip_commands(space_ends_chip()) {}
  // Every word of the four RAMs as (space, address), in one order.
  std::vector<std::pair<mem_space, std::uint32_t>> every_word() const {
    std::vector<std::pair<mem_space, std::uint32_t>> all;
    for (const sim::region& r : chip.config().regions)
      for (std::uint32_t a = r.first; a <= r.last; ++a) all.emplace_back(r.space, a);
    return all;
  }
  // The place of a RAM word in that order.
  std::size_t index_of(mem_space space, std::uint32_t address) const {
    std::size_t base = 0;
    for (const sim::region& r : chip.config().regions) {
      if (r.space == space && address >= r.first && address <= r.last)
        return base + (address - r.first);
      base += r.last - r.first + 1;
    }
    ADD_FAILURE() << "no RAM at " << hex_long(address).str();
    return 0;
  }
  scratch_dir dir;
};

// One Intel HEX line: a data record (type 00) or an extended linear address record (04).
std::string hex_line(std::uint8_t type, std::uint16_t offset,
                     const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> fields = {static_cast<std::uint8_t>(data.size()),
                                      static_cast<std::uint8_t>(offset >> 8),
                                      static_cast<std::uint8_t>(offset), type};
  fields.insert(fields.end(), data.begin(), data.end());
  std::string line = ":";
  std::uint32_t sum = 0;
  for (std::uint8_t b : fields) {
    line += hex_byte(b).str();
    sum += b;
  }
  return line + hex_byte(-sum & 0xFF).str() + "\n";
}

// A record at the top of a space, between two records in program memory, through every load
// word, as S-records and (for LOAD) as Intel HEX, with the spaces ending at the core's last word
// and, so that data memory's last word is RAM, four words lower. One whose words end at or before
// the last word of its space lands; one that would go on past it (into the other space, or round
// to address 0) or that begins above its space is refused with the line that names it and its
// space's end: nothing of it is written or compared, nor anything after it; LOADALL and LOADV
// keep the record before it, as after any line that stops them; LOAD's download writes nothing.
TEST_F(space_ends_load_test, a_record_past_the_end_of_its_space_is_refused_whole) {
  const std::vector<std::uint8_t> before_bytes = {0xAB, 0xCD};
  const std::vector<std::uint8_t> after_bytes = {0xEF, 0x01};
  constexpr std::uint32_t kBefore = 0x10, kAfter = 0x20;
  const auto all = every_word();
  const std::string file = dir.file("file");
  for (std::uint32_t top : {kLastWord, kLastDataRam}) {
    set_max_address(top);
    const struct {
      const char* name;
      std::uint32_t address;  // image address: data memory from kDataImage on
      std::size_t bytes;
      bool lands;
    } records[] = {
        {"the last program word", top - 1, 4, true},
        {"an odd tail in the last program word", top, 1, true},
        {"crossing the last program word", top - 1, 8, false},
        {"an odd tail past the last program word", top, 3, false},
        {"the last data word", kDataImage + top, 2, true},
        {"crossing the last data word", kDataImage + top - 1, 8, false},
        {"an odd tail past the last data word", kDataImage + top, 3, false},
        {"just above data memory", kDataImage + top + 1, 2, false},
        {"wrapped to X:0300", 2 * kDataImage + kWrappedWord, 4, false},
        {"wrapped to X:0300 from the top", 0xFF000000 + kWrappedWord, 4, false},
    };
    for (const auto& r : records) {
      const bool data = r.address >= kDataImage;
      // The core's last data words hold no memory.
      if (r.lands && data && r.address - kDataImage + r.bytes / 2 > kLastDataRam) continue;
      std::vector<std::uint8_t> bytes(r.bytes);
      for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
      const std::string srec = srec_line(kBefore, before_bytes) + srec_line(r.address, bytes) +
                               srec_line(kAfter, after_bytes) + "S9030000FC\n";
      auto hex_record = [](std::uint32_t address, const std::vector<std::uint8_t>& b) {
        return hex_line(4, 0,
                        {static_cast<std::uint8_t>(address >> 24),
                         static_cast<std::uint8_t>(address >> 16)}) +
               hex_line(0, static_cast<std::uint16_t>(address), b);
      };
      const std::string hex = hex_record(kBefore, before_bytes) + hex_record(r.address, bytes) +
                              hex_record(kAfter, after_bytes) + ":00000001FF\n";
      const std::string refusal = "The record at address " + hex_long(r.address).str() +
                                  " passes the end of " + (data ? "data" : "program") +
                                  " memory at " + hex_long(top).str().substr(2) + ".\n";
      const struct {
        const char* command;
        const std::string& text;
      } commands[] = {
          {"loadall", srec}, {"loadv", srec}, {"verify", srec}, {"load", srec}, {"load", hex}};
      for (const auto& c : commands) {
        const std::string command = c.command;
        SCOPED_TRACE(std::string(r.name) + ", " + command +
                     (&c.text == &hex ? " (Intel HEX)" : "") + ", the last word " +
                     hex_long(top).str());
        write_file(file, c.text);
        // Both bytes of every word differ from the records' and from each other.
        std::vector<std::uint16_t> want;
        for (const auto& w : all) {
          const auto v = static_cast<std::uint16_t>(0x5000 | (w.second & 0x3FF) << 2 |
                                                    (w.first == mem_space::data ? 1 : 2));
          chip.poke(w.first, w.second, v);
          want.push_back(v);
        }
        // The words a record gives, high byte first, a lone last byte over its word's high byte.
        auto put = [&](std::uint32_t image, const std::vector<std::uint8_t>& b) {
          const bool in_data = image >= kDataImage;
          const std::uint32_t word = image - (in_data ? kDataImage : 0);
          for (std::size_t i = 0; i < b.size(); ++i) {
            const std::uint32_t a = word + static_cast<std::uint32_t>(i / 2);
            std::uint16_t& w = want[in_data ? index_of(mem_space::data, a)
                                            : index_of(mem_space::program, a % kProgramWords)];
            w = i % 2 == 0 ? static_cast<std::uint16_t>(b[i] << 8 | (w & 0xFF))
                           : static_cast<std::uint16_t>((w & 0xFF00) | b[i]);
          }
        };
        const bool verify = command == "verify";
        const bool load = command == "load";
        if (verify) {
          // The chip holds what the file says, as far as it can hold it.
          put(kBefore, before_bytes);
          if (r.lands) put(r.address, bytes);
          put(kAfter, after_bytes);
          for (std::size_t k = 0; k < all.size(); ++k)
            chip.poke(all[k].first, all[k].second, want[k]);
        } else {
          if (r.lands || !load) put(kBefore, before_bytes);
          if (r.lands) {
            put(r.address, bytes);
            put(kAfter, after_bytes);
          }
        }
        const text_lines out = run(command + " " + file);
        if (r.lands) {
          const char* done = load ? "UDone.\n" : verify ? "U verified.\n" : "U loaded.\n";
          EXPECT_TRUE(has(out, done)) << joined(out);
          EXPECT_FALSE(has(out, "passes the end")) << joined(out);
        } else {
          EXPECT_TRUE(
              has(out, std::string("U ") + (verify ? "Verify" : "Load") + " aborted - " + refusal))
              << joined(out);
          EXPECT_FALSE(has(out, "U loaded.")) << joined(out);
          EXPECT_FALSE(has(out, "verified.")) << joined(out);
          EXPECT_FALSE(has(out, "Done.")) << joined(out);
          EXPECT_FALSE(has(out, "Verify error")) << joined(out);
          if (load) {
            EXPECT_TRUE(has(out, "UDownloading object code to target failed.\n")) << joined(out);
            EXPECT_FALSE(image_loaded());
          } else {
            EXPECT_TRUE(load_error());
          }
        }
        std::size_t wrong = 0;
        for (std::size_t k = 0; k < all.size(); ++k) {
          const std::uint16_t now = chip.peek(all[k].first, all[k].second);
          if (now != want[k] && ++wrong <= 4)
            ADD_FAILURE() << (all[k].first == mem_space::data ? "X:" : "P:")
                          << hex_long(all[k].second).str() << " holds " << hex_word(now).str()
                          << ", not " << hex_word(want[k]).str();
        }
        EXPECT_EQ(wrong, 0u);
      }
    }
  }
  for (const auto& e : chip.record().errors()) ADD_FAILURE() << e.text;
}

// An ELF segment's flags say its space: an executable one is program memory's, however high
// ld places it. One whose words reach word 1000000 is refused by LOAD's download, nothing of it
// written, where its words would land in data memory; so is a data one whose image address
// would wrap round to program memory's.
TEST_F(space_ends_load_test, an_executable_elf_segment_past_program_memory_is_refused) {
  set_max_address(kLastWord);
  std::ofstream(dir.file("seg.bin"), std::ios::binary) << "\xA1\xB2\xC3\xD4";
  const struct {
    const char* name;
    std::uint32_t vaddr;
    const char* flags;  // PHDRS: 5 executable, 6 data
    bool lands;
  } rows[] = {
      {"program RAM", 0x10, "5", true},
      {"data RAM", 0x10, "6", true},
      {"just past program memory", kDataImage + kWrappedWord, "5", false},
      {"crossing the last program word", kLastWord, "5", false},
      // Its image address, kDataMemoryOffset on, would wrap round to P:0010.
      {"data memory's wrapping past 32 bits", 0xFF000010, "6", false},
  };
  // The words a segment lands on, and where one past program memory would.
  const std::pair<mem_space, std::uint32_t> watched[] = {
      {mem_space::program, 0x10}, {mem_space::program, 0x11}, {mem_space::data, 0x10},
      {mem_space::data, 0x11},    {mem_space::data, kWrappedWord}, {mem_space::data, kWrappedWord + 1},
      {mem_space::data, 0},       {mem_space::data, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (const auto& [space, a] : watched) chip.poke(space, a, 0x5A5A);
    {
      std::ofstream script(dir.file("seg.ld"));
      script << "PHDRS { one PT_LOAD FLAGS(" << r.flags << "); }\nSECTIONS {\n  .text " << r.vaddr
             << " : { *seg.bin(.data) } :one\n}\n";
    }
    ASSERT_TRUE(tool("sh -c 'cd " + dir.file("") + " && ld --no-check-sections -T seg.ld -e 0 --oformat elf32-i386 "
                     "-m elf_i386 -b binary seg.bin -o seg.elf'"));
    const text_lines out = run("load " + dir.file("seg.elf"));
    EXPECT_EQ(has(out, "UDone.\n"), r.lands) << joined(out);
    if (r.lands) {
      const mem_space space = std::string_view(r.flags) == "5" ? mem_space::program : mem_space::data;
      EXPECT_EQ(chip.peek(space, 0x10), 0xA1B2);
      EXPECT_EQ(chip.peek(space, 0x11), 0xC3D4);
      continue;
    }
    const char* space_name = std::string_view(r.flags) == "5" ? "program" : "data";
    EXPECT_TRUE(has(out, "U Load aborted - The record at address " + hex_long(r.vaddr).str() + " passes the end of " +
                             space_name + " memory at " + hex_long(kLastWord).str().substr(2) + ".\n"))
        << joined(out);
    EXPECT_TRUE(has(out, "UDownloading object code to target failed.\n")) << joined(out);
    for (const auto& [space, a] : watched) EXPECT_EQ(chip.peek(space, a), 0x5A5A) << a;
  }
}

// Bytes put from a record's address without its length checked first (a record road that does
// not ask) stop at the first word past the end of the record's space: what came before goes out,
// no word wraps round to X:0000 or runs on from program memory into data memory.
TEST_F(space_ends_load_test, bytes_put_past_the_end_stop_there) {
  const struct {
    const char* name;
    std::uint32_t top;      // max_address
    std::uint32_t address;  // image address of the record
    mem_space space;
    std::uint32_t last;     // the chip's word of the record's last word in its space
  } cases[] = {
      {"data memory", kLastDataRam, kDataImage + kLastDataRam, mem_space::data, kLastDataRam},
      {"program memory", kLastWord, kLastWord, mem_space::program, kProgramWords - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_load_error(false);
    set_max_address(c.top);
    for (mem_space s : {mem_space::program, mem_space::data}) chip.poke(s, 0, 0x5A5A);
    chip.poke(c.space, c.last, 0x5A5A);
    texts().clear();
    set_load_address(c.address);
    for (std::uint8_t b :
         {std::uint8_t{0x11}, std::uint8_t{0x22}, std::uint8_t{0x33}, std::uint8_t{0x44}})
      load_buffer_put(b);
    load_buffer_flush();
    EXPECT_TRUE(load_error());
    EXPECT_EQ(joined(texts()), "U Load aborted - The record at address " +
                                   hex_long(c.address).str() + " passes the end of " +
                                   (c.space == mem_space::data ? "data" : "program") +
                                   " memory at " + hex_long(c.top).str().substr(2) + ".\n");
    EXPECT_EQ(chip.peek(c.space, c.last), 0x1122);
    for (mem_space s : {mem_space::program, mem_space::data}) EXPECT_EQ(chip.peek(s, 0), 0x5A5A);
  }
}

TEST_F(image_load_test, reset_reconnects_and_says_so) {
  text_lines out = run("reset");
  EXPECT_TRUE(has(out, "CPU reset by debugger.")) << joined(out);
  EXPECT_EQ(chip.state(), sim::run_state::debug);
}

}  // namespace
}  // namespace qdx::testing
