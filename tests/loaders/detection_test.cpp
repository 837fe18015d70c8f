// Detection over short, long and borderline files: what each probe decides on the bytes it
// reads, and a load that reads each file from the disk once, the probes and the open sharing it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/host_capture.h"
#include "debugdb/debug_context.h"
#include "loader_support.h"
#include "loaders/load_file_cache.h"
#include "loaders/loader_registry.h"
#include "loaders/srec_loader.h"

namespace qdx {
namespace {

using test::scratch_folder;

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return {text.begin(), text.end()};
}

// The comment rows use this for 100000 lines of 18 bytes each, 1,800,000 bytes in which no line
// starts a record.
std::vector<std::uint8_t> repeated(const std::string& text, std::size_t times) {
  std::string all;
  for (std::size_t i = 0; i < times; ++i) all += text;
  return bytes_of(all);
}

std::vector<std::uint8_t> followed_by(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Gives 256 bytes for each repetition. The value 0x0A occurs once in each, so this data has line
// ends too, but each 'S' is followed by 'T' and stands inside a line: no record line can arise by
// chance.
std::vector<std::uint8_t> every_byte(std::size_t times) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < times; ++i)
    for (int b = 0; b < 256; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Cuts and never pads: a size past the file's end, such as SIZE_MAX, gives the whole file.
std::vector<std::uint8_t> fixture_head(const std::string& name, std::size_t size) {
  std::vector<std::uint8_t> bytes = test::read_bytes(test::fixture_path(name));
  if (size < bytes.size()) bytes.resize(size);
  return bytes;
}

class detection : public host_capture {};

TEST_F(detection, each_probe_decides_on_what_it_reads) {
  // The elf rows read built fixtures while the table is being filled, so without them the whole
  // test is skipped, the map, srec and hex rows too.
  if (!std::ifstream(test::fixture_path("gcc_x64_dwarf4")).good()) GTEST_SKIP() << "no fixtures";
  const std::string signature(kMapFileSignature);
  const std::vector<std::uint8_t> comments = repeated("; a comment line\r\n", 100000);
  // Binary files large enough to be looked at as two halves, cut at the first line end from the
  // middle on, with a record line in either half, across the middle, last, or nowhere.
  const std::vector<std::uint8_t> half = every_byte(16500);
  // The leading line end closes the binary line before it, so that S1 stands at a line's start.
  // The record is well formed: count 03, address 0000, and checksum FC, the complement of 03 + 00
  // + 00.
  const std::vector<std::uint8_t> record = bytes_of("\nS1030000FC\n");
  // Two halves of 4,224,000 bytes. With the 12-byte record put between them the file has 8,448,012
  // bytes, so its middle, 4,224,006, falls inside the record.
  const std::vector<std::uint8_t> large = followed_by(half, half);
  struct row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // What detect_file_type must return; 0 where no loader takes the file.
    std::uint16_t detected;
  };
  // The pairs stand on either side of a limit. Without its blanks "s1 23 45 6" has seven
  // characters and "s1 23 45 67" eight; the ELF heads are cut at 63 and 64 bytes, and at 51 and
  // 52, around the sizes of the two headers.
  const std::vector<row> rows = {
      {"map: the signature alone is no map file", bytes_of(signature), 0},
      {"map: the signature and one byte", bytes_of(signature + "\x1A"), LOADER_SREC_MAP},
      {"map: the signature's last character wrong", bytes_of(signature.substr(0, 25) + "F\x1A"), 0},
      {"map: a long file behind the signature", followed_by(bytes_of(signature + "\x1A"), every_byte(4000)),
       LOADER_SREC_MAP},
      {"srec: eight characters are a record line", bytes_of("S1234567\n"), LOADER_SREC_MAP},
      {"srec: seven are not", bytes_of("S123456\n"), 0},
      {"srec: blanks do not count", bytes_of("s1 23 45\t6   \n"), 0},
      {"srec: blanks taken out, eight remain", bytes_of(" s1 23 45 67\n"), LOADER_SREC_MAP},
      {"srec: a CR inside a line is no digit", bytes_of("S1\r234567\n"), 0},
      {"srec: the record line last, after 100000 others, its CR at the file's end",
       followed_by(comments, bytes_of("S1030000FC\r")), LOADER_SREC_MAP},
      {"srec: 100000 lines and none a record", comments, 0},
      {"srec: a binary file with one record line in it",
       followed_by(every_byte(1000), bytes_of("\nS1030000FC\n")), LOADER_SREC_MAP},
      {"srec: a large binary file without a record line", large, 0},
      {"srec: a large binary file, its record line early",
       followed_by(followed_by(every_byte(4000), record), followed_by(half, every_byte(12500))), LOADER_SREC_MAP},
      {"srec: a large binary file, its record line late",
       followed_by(followed_by(half, every_byte(12500)), followed_by(record, every_byte(4000))), LOADER_SREC_MAP},
      {"srec: a large binary file, its record line across the middle",
       followed_by(followed_by(half, record), half), LOADER_SREC_MAP},
      {"srec: a large binary file, its record line last without a line end",
       followed_by(large, bytes_of("\nS1030000FC")), LOADER_SREC_MAP},
      {"elf: an ELF64 header a byte short", fixture_head("gcc_x64_dwarf4", 63), 0},
      {"elf: the ELF64 header alone passes the probe", fixture_head("gcc_x64_dwarf4", 64),
       LOADER_ELF_DWARF},
      {"elf: an ELF32 header a byte short", fixture_head("gcc_i386_dwarf4", 51), 0},
      {"elf: the ELF32 header alone passes the probe", fixture_head("gcc_i386_dwarf4", 52),
       LOADER_ELF_DWARF},
      {"elf: a whole executable", fixture_head("gcc_i386_dwarf4", SIZE_MAX), LOADER_ELF_DWARF},
      {"hex: a first line that is no record", followed_by(comments, bytes_of(":00000001FF\n")), 0},
      {"hex: blank lines, then a colon", bytes_of("\r\n \t\r\n:00000001FF\n"), LOADER_INTEL_HEX},
  };
  scratch_folder dir;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // All rows overwrite one path, so bytes kept from the row before would show up as a wrong
    // detection.
    const std::string path = dir.file("file.bin");
    test::write_bytes(path, r.bytes);
    // Detection takes no argument: it works on the name set here, which must come first.
    set_load_file_name(path);
    EXPECT_EQ(detect_file_type(), r.detected);
  }
}

TEST_F(detection, a_load_reads_each_file_once) {
  const std::string fixture = test::fixture_path("gcc_x64_dwarf4");
  if (!std::ifstream(fixture).good()) GTEST_SKIP() << "no fixtures";
  scratch_folder dir;
  // A copy, because the test empties the file it loads.
  const std::string elf = dir.file("program.elf");
  std::filesystem::copy_file(fixture, elf);
  ASSERT_TRUE(load_debug_file(elf, LOAD_OBJECT_AND_DEBUG));
  // The counts of an undisturbed load, which the second load must reach again.
  const std::uint32_t lines = get_debug_line_count();
  const std::uint32_t bytes = get_stored_object_bytes();
  // A probe between the first read and the ELF loader's probe and open empties the file: both
  // still see the bytes that were read first.
  static std::string emptied;
  // A lambda without captures can still name a static. It is assigned apart from its declaration,
  // since a static's initializer runs only once in a process.
  emptied = elf;
  replace_file_loader(LOADER_IEEE695,
                      {[] {
                         // The temporary stream is destroyed at the end of this statement, so the
                         // file is already empty on the disk when the probe returns.
                         std::ofstream(emptied, std::ios::trunc);
                         // The error code keeps this loader from claiming the file, so that the
                         // load goes on to the ELF loader.
                         set_loader_error_code(1);
                       },
                       [] { store_loader_name("EMPTIES"); }, [] {}, [] {}, [] {}, [] {},
                       [] { set_loader_error_message("emptied"); }});
  ASSERT_TRUE(load_debug_file(elf, LOAD_OBJECT_AND_DEBUG));
  EXPECT_EQ(get_debug_line_count(), lines);
  EXPECT_EQ(get_stored_object_bytes(), bytes);
  // Shows that the replaced probe did run: without it the equal counts above would prove nothing.
  EXPECT_EQ(std::filesystem::file_size(elf), 0U);
}

TEST_F(detection, the_file_cache_keeps_what_a_load_read) {
  scratch_folder dir;
  const std::string path = dir.file("f.bin");
  test::write_bytes(path, bytes_of("0123456789"));
  // Rewritten after each read: what a later read gives shows where its bytes came from.
  auto rewrite = [&] { test::write_bytes(path, bytes_of("abcdefghijklmnop")); };
  // When whole is set the entire file is read and head is not used.
  struct step {
    const char* name;
    bool whole;
    std::size_t head;
    std::string expected;
  };
  {
    // What is read is kept as long as this object lives, so the block's closing brace ends the
    // simulated load.
    const load_file_scope scope;
    // The steps build on each other and their order matters. The first keeps "0123" of the ten
    // digits; the third finds 16 letters on the disk and takes them from offset 4 on,
    // "efghijklmnop", behind the four bytes kept.
    const step steps[] = {
        {"the first bytes, from the disk", false, 4, "0123"},
        {"fewer of them, kept", false, 2, "01"},
        {"the whole file: only the rest from the disk", true, 0, "0123efghijklmnop"},
        {"the first bytes again, kept", false, 6, "0123ef"},
        {"the whole file again, kept", true, 0, "0123efghijklmnop"},
    };
    for (const step& s : steps) {
      SCOPED_TRACE(s.name);
      file_bytes got = s.whole ? read_whole_file(path) : read_file_head(path, s.head);
      ASSERT_TRUE(got);
      EXPECT_EQ(std::string(got.span().begin(), got.span().end()), s.expected);
      // Comes after the check, so the first step still sees the digits and each later one finds
      // letters on the disk.
      rewrite();
    }
    // Equal addresses: a head and the whole file are views of one kept buffer, not copies.
    EXPECT_EQ(read_whole_file(path).span().data(), read_file_head(path, 3).span().data());
  }
  // Outside a load every read goes to the disk.
  const file_bytes after = read_whole_file(path);
  EXPECT_EQ(std::string(after.span().begin(), after.span().end()), "abcdefghijklmnop");
  // The first result is still held in after, so its buffer cannot have been freed and used again:
  // a different address means a new read.
  EXPECT_NE(read_whole_file(path).span().data(), after.span().data());
  // A file that cannot be opened gives a result that tests false.
  EXPECT_FALSE(read_whole_file(dir.file("missing")));
}

}  // namespace
}  // namespace qdx
