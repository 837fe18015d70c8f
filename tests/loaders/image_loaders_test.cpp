// The S-record and Intel HEX loaders through the load driver: files made by objcopy and srec_cat
// against srec_cat's own binary output of the same file, read back through the object iterator
// that the image download uses; and malformed files as one table.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/host_capture.h"
#include "debugdb/debug_context.h"
#include "loader_support.h"
#include "loaders/intel_hex_loader.h"
#include "loaders/loader_registry.h"
#include "loaders/srec_loader.h"
#include "srec_reference.h"

namespace qdx {
namespace {

using test::scratch_folder;

std::string image_fixture(const std::string& name) {
  return std::string(QDX_IMAGE_FIXTURE_DIR) + "/" + name;
}

bool have_image_fixtures() {
  return std::ifstream(image_fixture("code.bin")).good();
}

// The object store as the download reads it: stored address -> byte.
struct stored_image {
  std::map<std::uint32_t, std::uint8_t> bytes;
  std::size_t records = 0;
  std::size_t longest = 0;
};

stored_image read_store() {
  stored_image image;
  std::array<std::uint8_t, kLoadDataRoom> data{};
  std::int32_t address = 0;
  std::uint16_t length = 0;
  ctx_begin_object_records();
  while (ctx_fetch_object_record(address, length, data)) {
    ++image.records;
    image.longest = std::max<std::size_t>(image.longest, length);
    for (std::size_t i = 0; i < length; ++i)
      image.bytes[static_cast<std::uint32_t>(address) + static_cast<std::uint32_t>(i)] = data[i];
  }
  return image;
}

class image_loaders : public host_capture {
 protected:
  static bool status_received(const std::string& text) { return received("U" + text + "\n"); }
};

TEST_F(image_loaders, real_tool_files_load_as_srec_cat_reads_them) {
  if (!have_image_fixtures()) GTEST_SKIP() << "objcopy or srec_cat missing";
  struct {
    const char* file;
    const char* format;     // srec_cat's input format
    std::uint8_t loader;
    std::uint32_t space_offset;  // data-memory records are stored 0x1000000 higher
    const char* warning;
  } cases[] = {
      {"s1.s19", "", LOADER_SREC_MAP, 0, nullptr},
      {"s2.s19", "", LOADER_SREC_MAP, 0, nullptr},
      {"s3.s19", "", LOADER_SREC_MAP, kDataMemoryOffset, nullptr},
      {"elf.srec", "", LOADER_SREC_MAP, 0, nullptr},
      {"i8.hex", "-intel", LOADER_INTEL_HEX, 0, nullptr},
      {"i16.hex", "-intel", LOADER_INTEL_HEX, 0, nullptr},
      {"i32.hex", "-intel", LOADER_INTEL_HEX, 0, "Warning - Start Linear Address Record ignored"},
      {"elf.hex", "-intel", LOADER_INTEL_HEX, 0, "Warning - Start Linear Address Record ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    texts().clear();
    ASSERT_TRUE(load_debug_file_with_report(image_fixture(c.file), LOAD_OBJECT_AND_DEBUG));
    EXPECT_EQ(get_file_loader_number(), c.loader);
    stored_image image = read_store();
    ASSERT_FALSE(image.bytes.empty());
    EXPECT_LE(image.longest, 256U);
    const std::uint32_t low = image.bytes.begin()->first;
    const std::uint32_t high = image.bytes.rbegin()->first;
    ASSERT_GE(low, c.space_offset);
    std::vector<std::uint8_t> reference =
        test::srec_cat_binary(QDX_SREC_CAT, image_fixture(c.file), c.format, low - c.space_offset);
    ASSERT_EQ(reference.size(), high - low + 1);
    for (std::uint32_t a = low; a <= high; ++a) {
      auto found = image.bytes.find(a);
      ASSERT_EQ(found == image.bytes.end() ? 0 : found->second, reference[a - low])
          << std::hex << a;
    }
    EXPECT_TRUE(status_received(std::to_string(image.bytes.size()) + " object bytes loaded."));
    EXPECT_TRUE(status_received("File loaded properly."));
    if (c.warning != nullptr) {
      EXPECT_TRUE(status_received(c.warning));
    }
    // Every record of the tools' files stands in its place.
    for (const std::string& t : texts()) {
      EXPECT_EQ(t.find("Warning - Line "), std::string::npos) << t;
      EXPECT_EQ(t.find("Warning - No "), std::string::npos) << t;
    }
  }
}

TEST_F(image_loaders, srec_cat_code_lands_at_its_address_in_one_piece) {
  if (!have_image_fixtures()) GTEST_SKIP() << "objcopy or srec_cat missing";
  std::vector<std::uint8_t> code = test::read_bytes(image_fixture("code.bin"));
  struct {
    const char* file;
    std::uint32_t address;
  } cases[] = {{"s1.s19", 0x1F00},
               {"s3.s19", 0x12345670 + kDataMemoryOffset},
               {"i16.hex", 0x1FF00},
               {"i32.hex", 0x2FFF80}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(load_debug_file(image_fixture(c.file), LOAD_OBJECT_RECORDS));
    stored_image image = read_store();
    ASSERT_EQ(image.bytes.size(), code.size());
    EXPECT_EQ(image.bytes.begin()->first, c.address);
    std::size_t i = 0;
    for (const auto& [address, byte] : image.bytes) {
      ASSERT_EQ(address, c.address + i);
      ASSERT_EQ(byte, code[i++]);
    }
    EXPECT_EQ(get_object_byte_count(), code.size());
    EXPECT_EQ(get_object_record_count(), image.records);
  }
}

// Hand-made files: each row a file text, the loader it is detected as (0: none), whether the
// load succeeds, the error line, and the bytes stored (address, first byte, count).
TEST_F(image_loaders, malformed_and_edge_files) {
  scratch_folder dir;
  struct row {
    const char* name;
    const char* file;
    const char* text;
    std::uint8_t detected;
    bool loads;
    const char* error;
    std::size_t bytes;
    std::uint32_t first_address;
  };
  const row rows[] = {
      {"hex length-0 data record keeps reading", "a.hex",
       ":0000000000\n:020100001122CA\n:00000001FF\n", LOADER_INTEL_HEX, true, nullptr, 2, 0x100},
      {"hex bases: type 02 then 04", "b.hex",
       ":020000021000EC\n:01001000AA45\n:020000040001F9\n:01002000BB24\n", LOADER_INTEL_HEX, true,
       nullptr, 2, 0x10010},
      {"hex blanks, lower case, CR LF, blank lines", "c.hex",
       "\r\n  : 02 0100 00 aa bb 98\r\n\r\n\r\n", LOADER_INTEL_HEX, true, nullptr, 2, 0x100},
      {"hex type 03 warns and reads on", "d.hex",
       ":0400000300001234B3\n:01000000AA55\n", LOADER_INTEL_HEX, true, nullptr, 1, 0},
      {"hex type 06 is unknown", "e.hex", ":0100000611E8\n", LOADER_INTEL_HEX, false,
       "ERROR - Unknown record type", 0, 0},
      {"hex S-record line", "f.hex", ":01000000AA55\nS9030000FC\n", LOADER_INTEL_HEX, false,
       "ERROR - Unexpected text in file ", 1, 0},
      {"hex short line", "g.hex", ":0400000011\n", LOADER_INTEL_HEX, false,
       "ERROR - Invalid record length in file ", 0, 0},
      {"hex bad digit", "h.hex", ":01000000GA55\n", LOADER_INTEL_HEX, false,
       "ERROR - Unexpected text in file ", 0, 0},
      {"hex type 04 without its two bytes", "i.hex", ":0000000400FC\n", LOADER_INTEL_HEX, false,
       "ERROR - Invalid record length in file ", 0, 0},
      // A record whose checksum fails stops the load with its line, counting every line; nothing
      // of it is stored, what came before it stays.
      {"hex bad checksum", "j.hex", ":01000000AA55\n\n:01000100BB00\n:01000200CC31\n",
       LOADER_INTEL_HEX, false, "UERROR - Invalid checksum in file. Line 3.\n", 1, 0},
      {"hex bad checksum of an extended linear address record", "u.hex",
       ":020000040100F8\n:01000000AA55\n", LOADER_INTEL_HEX, false,
       "UERROR - Invalid checksum in file. Line 1.\n", 0, 0},
      {"hex bad checksum of a start address record", "v.hex", ":0400000500001234B0\n",
       LOADER_INTEL_HEX, false, "UERROR - Invalid checksum in file. Line 1.\n", 0, 0},
      {"srec after S0 and blank lines; lower case", "k.s19",
       "S0030000FC\n\n \t\ns1050010aabb85\nS9030000FC\n", LOADER_SREC_MAP, true, nullptr, 2,
       0x10},
      {"srec S1 with count 03 delivers nothing", "l.s19",
       "S1030000FC\nS1040002AA4F\n", LOADER_SREC_MAP, true, nullptr, 1, 2},
      {"srec DATA header with trailing blanks", "m.s19",
       "S0090000000044415441DC   \nS1040100AA50\n", LOADER_SREC_MAP, true, nullptr, 1,
       0x100 + kDataMemoryOffset},
      {"srec other S0 keeps program space", "n.s19", "S0050000414277\nS1040100AA50\n",
       LOADER_SREC_MAP, true, nullptr, 1, 0x100},
      {"srec bad digit", "o.s19", "S1040000AA51\nS1040001ZZ50\n", LOADER_SREC_MAP, false,
       "UERROR - Invalid HEX character in S-Record file. Line 2.\n", 1, 0},
      {"srec short line", "p.s19", "S1040000AA51\nS1100002AA\n", LOADER_SREC_MAP, false,
       "UERROR - Invalid record length in S-Record file. Line 2.\n", 1, 0},
      {"srec count below address and checksum", "q.s19", "S1040000AA51\nS1020000\n",
       LOADER_SREC_MAP, false, "UERROR - Invalid record length in S-Record file. Line 2.\n", 1, 0},
      {"srec bad checksum of a record without data", "w.s19", "S1030000FD\nS1040001BB3F\n",
       LOADER_SREC_MAP, false, "UERROR - Invalid Checksum in S-Record file. Line 1.\n", 0, 0},
      {"srec damaged DATA header", "x.s19", "S0090000000044415441DD\nS1040100AA50\n",
       LOADER_SREC_MAP, false, "UERROR - Invalid Checksum in S-Record file. Line 1.\n", 0, 0},
      {"srec bad checksum", "r.s19", "S1040000AA51\n\nS1040001BB00\nS1040002CC2D\n",
       LOADER_SREC_MAP, false, "UERROR - Invalid Checksum in S-Record file. Line 3.\n", 1, 0},
      // No loader takes these two: the previous load's byte stays.
      {"only S0, S5 and S9 lines: no format", "s.s19", "S0030000FC\nS5030001FB\nS9030000FC\n", 0,
       false, ") : File not found -or- Unknown file type.", 1, 0},
      {"empty file: no format", "t.hex", "", 0, false,
       ") : File not found -or- Unknown file type.", 1, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir.file(r.file);
    std::ofstream(path, std::ios::binary) << r.text;
    texts().clear();
    set_file_loader_number(0);
    EXPECT_EQ(load_debug_file(path, LOAD_OBJECT_AND_DEBUG), r.loads);
    EXPECT_EQ(get_file_loader_number(), r.detected);
    if (r.error != nullptr) {
      bool found = false;
      for (const std::string& t : texts()) found = found || t.find(r.error) != std::string::npos;
      EXPECT_TRUE(found) << joined();
    }
    stored_image image = read_store();
    EXPECT_EQ(image.bytes.size(), r.bytes);
    if (r.bytes != 0) {
      EXPECT_EQ(image.bytes.begin()->first, r.first_address);
    }
  }
}

// A context that skips checksums (the update image loader's guard puts a caller's flags back)
// takes a damaged record as it stands.
TEST_F(image_loaders, a_context_that_skips_checksums_takes_damaged_records) {
  scratch_folder dir;
  const std::string hex = dir.file("x.hex");
  const std::string srec = dir.file("x.s19");
  std::ofstream(hex) << ":01000000AA00\n";
  std::ofstream(srec) << "S1040000AA00\n";
  active_context().loader.intel_hex_checksum_ignored = 1;
  active_context().loader.srec_checksum_ignored = 1;
  EXPECT_TRUE(load_debug_file(hex, LOAD_OBJECT_RECORDS));
  EXPECT_EQ(read_store().bytes.size(), 1U);
  EXPECT_TRUE(load_debug_file(srec, LOAD_OBJECT_RECORDS));
  EXPECT_EQ(read_store().bytes.size(), 1U);
  active_context().loader.intel_hex_checksum_ignored = 0;
  active_context().loader.srec_checksum_ignored = 0;
}

TEST_F(image_loaders, intel_hex_finds_the_name_with_its_extension) {
  scratch_folder dir;
  std::ofstream(dir.file("prog.hex")) << ":01000000AA55\n";
  for (const char* given : {"prog", "prog.bin"}) {
    SCOPED_TRACE(given);
    EXPECT_TRUE(load_debug_file(dir.file(given), LOAD_OBJECT_RECORDS));
    EXPECT_EQ(get_file_loader_number(), LOADER_INTEL_HEX);
  }
}

}  // namespace
}  // namespace qdx
