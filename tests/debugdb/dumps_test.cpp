/*
 * Checks the text that the debug database dump functions write, byte for byte. Each test gets its
 * own temporary directory, fills the database through the ctx_put builders, dumps into that
 * directory and compares the files read back with literal text. The builders and dumps share
 * global state, so records must be put before the dump that should show them.
 */
#include "debugdb/debug_dumps.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "debugdb/debug_builders.h"
#include "debugdb/debug_trees.h"
#include "debugdb/object_store.h"
#include "fresh_library.h"

namespace qdx {
namespace {

class dumps : public fresh_library {
 protected:
  void SetUp() override {
    fresh_library::SetUp();
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
    // becomes the directory's real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "qdxdumpsXXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string read(const char* name) const {
    // Binary mode keeps the \r\n line ends that the expected strings spell out.
    std::ifstream in(std::filesystem::path(dir_) / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string dir_;
};

TEST_F(dumps, every_file_in_its_format) {
  dump_debug_files_to(dir_);
  dump_object_records_to(dir_);
  EXPECT_EQ(read("file.dat"), "");
  EXPECT_EQ(read("datalist.dat"), "Total Records = 0\r\nTotal Bytes = 0\r\n\r\n");

  // Put with forward slashes, but expected with backslashes in the dumps.
  ctx_put_debug_file("C:/SRC/MAIN.C", false);
  ctx_put_debug_line(0x100, 1, 12);
  // Put after 0x100 yet expected first, as lines are dumped by address. Six digits overrun the
  // five-column line number, which pads 12 to "   12".
  ctx_put_debug_line(0x80, 1, 123456);
  ctx_put_debug_symbol(8, 0, 0x10, nullptr, 0, 0xFFFFFFFF, 0x1234, {}, "main", nullptr);
  // Must precede the next symbol: the address takes the newest one, hence 0008-0010 below.
  ctx_put_debug_address(0x1234, get_new_debug_symbol());
  ctx_put_debug_symbol(1, 0, 0x10, nullptr, 0, 0xF, 2, {}, "main", nullptr);
  // One byte more than a 16-byte dump row, so "point" wraps its last byte, 10, onto a second row,
  // while "row" with length 16 stops after 0F.
  std::vector<std::uint8_t> more(17);
  for (std::size_t i = 0; i < more.size(); ++i) more[i] = static_cast<std::uint8_t>(i);
  ctx_put_debug_type("point", 0x101, 'S', 17, more);
  ctx_put_debug_type("empty", 0x102, 'S', 0, {});
  ctx_put_debug_type("row", 0x103, 'S', 16, more);
  ctx_put_object_record(0x10 + kDataMemoryOffset, 4, more);
  set_object_record_count(1);
  set_object_byte_count(4);
  dump_debug_files_to(dir_);
  dump_debug_lines_to(dir_);
  dump_debug_symbols_to(dir_);
  dump_debug_addresses_to(dir_);
  dump_debug_types_to(dir_);
  dump_object_records_to(dir_);
  EXPECT_EQ(read("file.dat"), " 00000001  C:\\SRC\\MAIN.C\r\n");
  EXPECT_EQ(read("line.dat"),
            "00000080 C:\\SRC\\MAIN.C/123456\r\n00000100 C:\\SRC\\MAIN.C/   12\r\n");
  EXPECT_EQ(read("symbol.dat"),
            "01-0010 00000000...0000000F 00000002 main\r\n"
            "08-0010 00000000...FFFFFFFF 00001234 main\r\n");
  EXPECT_EQ(read("address.dat"), "00001234 0008-0010 main\r\n");
  EXPECT_EQ(read("type.dat"),
            "T0101(0053) point\r\n 000102030405060708090A0B0C0D0E0F\r\n 10\r\n"
            "T0102(0053) empty\r\n"
            "T0103(0053) row\r\n 000102030405060708090A0B0C0D0E0F\r\n");
  EXPECT_EQ(read("datalist.dat"),
            "Total Records = 1\r\nTotal Bytes = 4\r\n\r\n"
            "Address $01000010(length=0004) :\r\n 00010203\r\n");
  ctx_clear_debug_database();
  ctx_release_object_records();
}

// What the status output is told is checked with the load driver's trace files.
TEST_F(dumps, a_file_that_cannot_be_made_ends_nothing) {
  // Both directory levels are absent, and the dump must not create them.
  EXPECT_NO_THROW(dump_debug_files_to(dir_ + "/missing/deeper"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
}

}  // namespace
}  // namespace qdx
