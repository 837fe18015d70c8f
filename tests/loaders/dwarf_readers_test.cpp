// The DWARF section readers on hand-made sections: what each form reads and stores, the string
// table, the abbreviation repairs, the DIE tree's depths and the malformed cases.
#include "loaders/dwarf_readers.h"

#include <gtest/gtest.h>

#include "loader_support.h"

namespace qdx {
namespace {

using test::abbreviation_table;
using test::append_unit;
using test::attribute_spec;
using test::recording_output;
using test::section_builder;
using test::unit_spec;

// These constants are defined here for the hand-made tables; the other tag, attribute and form
// codes used below come from the included headers.
constexpr std::uint16_t DW_TAG_variable = 0x34;
constexpr std::uint16_t DW_TAG_subprogram = 0x2e;
constexpr std::uint16_t DW_AT_const_value = 0x1c;
constexpr std::uint16_t DW_TAG_member = 0x0d;

// The damage a DW_FORM_strp offset beyond .debug_str gives, in the first unit.
std::string beyond_str(std::uint32_t offset) {
  return "ERROR - .debug_str is damaged: the string at offset " + dwarf_offset_text(offset) +
         " (of the compilation unit at .debug_info offset 0x00000000) lies beyond the end of the "
         "section.";
}

// Each test fills str if it needs strings, builds its own abbreviation and info sections, and
// calls read. The results are then fetched through free functions such as information_units(),
// while messages collect in output.
class dwarf_readers : public ::testing::Test {
 protected:
  // The readers' results live outside the fixture object, so they are cleared before and after
  // each test; otherwise units or strings from one test could show up in the next.
  void SetUp() override { dwarf_readers_clear(); }
  void TearDown() override { dwarf_readers_clear(); }

  // Runs the three readers in the order they depend on each other and returns the first non-zero
  // code, skipping the readers after it. It does not clear earlier results, so a caller that reads
  // several times in one test decides for itself whether to call dwarf_readers_clear(). The
  // big_endian flag sets only how the bytes are read; a section with multi-byte fields must have
  // been built in the same order.
  std::uint8_t read(const section_builder& abbrev, const section_builder& info, bool big_endian = false) {
    byte_order order = big_endian ? byte_order::big : byte_order::little;
    std::uint8_t code = read_debug_str(str.bytes, order, output);
    // Strings and abbreviations go before .debug_info, because the DIEs are decoded through
    // abbreviation codes and refer to strings by offset.
    if (code == 0) code = read_debug_abbrev(abbrev.bytes, order, output);
    places.abbrev_size = static_cast<std::uint32_t>(abbrev.size());
    places.debug_str = str.bytes;
    // A test that adds nothing to str is read as having no .debug_str at all.
    places.debug_str_present = !str.bytes.empty();
    if (code == 0) code = read_debug_info(info.bytes, order, places, output);
    return code;
  }

  section_builder str;
  // A test may set fields here before calling read, which overwrites only the abbreviation size
  // and the two string fields.
  dwarf_section_places places;
  recording_output output;
};

// One attribute value as it lies in the DIE and as attribute_value must return it. Numbers are
// expected low byte first whatever the unit's byte order, while blocks and strings keep file order
// and lose their length prefix or terminating zero.
struct form_case {
  const char* name;
  std::uint16_t form;
  unit_spec unit;
  std::vector<std::uint8_t> in_file;
  std::vector<std::uint8_t> stored;
};

TEST_F(dwarf_readers, each_form_reads_its_bytes_and_stores_the_value) {
  // The values of a unit_spec are, in order, the DWARF version, whether it is 64-bit DWARF, the
  // offset of its abbreviation table, the address size and whether it is big-endian.
  unit_spec v2_addr8{2, false, 0, 8, false};
  unit_spec v3_addr8{3, false, 0, 8, false};
  unit_spec v4_64{4, true, 0, 8, false};
  unit_spec be_addr4{4, false, 0, 4, true};
  // LEB128 values keep as many bytes as they took in the file. For example 0xff 0x7e gives 127 +
  // (-2 * 128) = -129, which is 0xff7f in two bytes and so is stored as 0x7f 0xff; 0x80 0x01 is
  // 128 and keeps a zero high byte.
  const form_case cases[] = {
      {"udata 0x80 0x01 keeps its two bytes", DW_FORM_udata, {}, {0x80, 0x01}, {0x80, 0x00}},
      {"sdata -2", DW_FORM_sdata, {}, {0x7e}, {0xfe}},
      {"sdata -129", DW_FORM_sdata, {}, {0xff, 0x7e}, {0x7f, 0xff}},
      {"ref_udata", DW_FORM_ref_udata, {}, {0x05}, {0x05}},
      {"flag_present reads nothing", DW_FORM_flag_present, {}, {}, {}},
      {"flag", DW_FORM_flag, {}, {0x01}, {0x01}},
      {"data2 big-endian stored low byte first", DW_FORM_data2, be_addr4, {0x12, 0x34}, {0x34, 0x12}},
      {"data4 little-endian", DW_FORM_data4, {}, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"data8", DW_FORM_data8, {}, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"addr of a 4-byte big-endian unit", DW_FORM_addr, be_addr4, {0, 0, 0x12, 0x35}, {0x35, 0x12, 0, 0}},
      {"block1 in file order", DW_FORM_block1, be_addr4, {3, 'a', 'b', 'c'}, {'a', 'b', 'c'}},
      {"block2", DW_FORM_block2, {}, {2, 0, 9, 8}, {9, 8}},
      {"block4", DW_FORM_block4, {}, {1, 0, 0, 0, 7}, {7}},
      {"block", DW_FORM_block, {}, {2, 0x91, 0x7c}, {0x91, 0x7c}},
      {"exprloc", DW_FORM_exprloc, {}, {2, 0x91, 0x7c}, {0x91, 0x7c}},
      {"ref_addr in version 2 is address-sized", DW_FORM_ref_addr, v2_addr8, {1, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"ref_addr in version 3 is offset-sized", DW_FORM_ref_addr, v3_addr8, {1, 0, 0, 0}, {1, 0, 0, 0}},
      {"ref_addr in 64-bit DWARF", DW_FORM_ref_addr, v4_64, {1, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"sec_offset in 64-bit DWARF", DW_FORM_sec_offset, v4_64, {2, 0, 0, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0, 0, 0}},
      {"sec_offset", DW_FORM_sec_offset, {}, {2, 0, 0, 0}, {2, 0, 0, 0}},
      {"ref1", DW_FORM_ref1, {}, {9}, {9}},
      {"ref2", DW_FORM_ref2, be_addr4, {0, 9}, {9, 0}},
      {"ref4", DW_FORM_ref4, {}, {9, 0, 0, 0}, {9, 0, 0, 0}},
      {"ref8", DW_FORM_ref8, {}, {9, 0, 0, 0, 0, 0, 0, 0}, {9, 0, 0, 0, 0, 0, 0, 0}},
      {"ref_sig8 big-endian", DW_FORM_ref_sig8, be_addr4, {1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"string", DW_FORM_string, {}, {'h', 'i', 0}, {'h', 'i'}},
      {"indirect names data1", DW_FORM_indirect, {}, {DW_FORM_data1, 0x42}, {0x42}},
      {"indirect through indirect", DW_FORM_indirect, {}, {DW_FORM_indirect, DW_FORM_data2, 0x42, 0}, {0x42, 0}},
  };
  for (const form_case& c : cases) {
    SCOPED_TRACE(c.name);
    dwarf_readers_clear();
    // The value under test, then a data1 marker that shows where the reader went on.
    section_builder abbrev = abbreviation_table(
        {{1, DW_TAG_variable, false, {{DW_AT_const_value, c.form}, {DW_AT_name, DW_FORM_data1}}}});
    // The leading 1 is the abbreviation code, which selects the single entry of the table built
    // above.
    std::vector<std::uint8_t> die = {1};
    die.insert(die.end(), c.in_file.begin(), c.in_file.end());
    die.push_back(0x5A);
    // The builder takes the unit's byte order so that the header fields agree with the order given
    // to read; the in_file bytes are already spelled in that order.
    section_builder info(c.unit.big_endian);
    append_unit(info, c.unit, die);
    ASSERT_EQ(read(abbrev, info, c.unit.big_endian), 0);
    const auto& unit = information_units().at(0);
    ASSERT_EQ(unit.dies.size(), 1u);
    auto value = attribute_value(unit, unit.dies[0], 0);
    EXPECT_EQ(std::vector<std::uint8_t>(value.begin(), value.end()), c.stored);
    auto marker = attribute_value(unit, unit.dies[0], 1);
    ASSERT_EQ(marker.size(), 1u);
    EXPECT_EQ(marker[0], 0x5A);
    // The abbreviation says only DW_FORM_indirect, so the form reported for the DIE must be the
    // one found in its data, even after two indirections.
    if (c.form == DW_FORM_indirect) {
      EXPECT_NE(attribute_form(unit, unit.dies[0], 0), DW_FORM_indirect);
    }
  }
}

TEST_F(dwarf_readers, indirect_forms_are_kept_per_entry) {
  section_builder abbrev = abbreviation_table({{1, DW_TAG_variable, false, {{DW_AT_const_value, DW_FORM_indirect}}}});
  section_builder info;
  // Two DIEs use the same entry: code 1 with data1 and one byte, then code 1 with data2 and two
  // bytes. The resolved form therefore has to belong to the DIE; if it were kept in the
  // abbreviation, one DIE would be reported with the other's form.
  append_unit(info, {}, {1, DW_FORM_data1, 0x11, 1, DW_FORM_data2, 0x22, 0x33});
  ASSERT_EQ(read(abbrev, info), 0);
  const auto& unit = information_units().at(0);
  ASSERT_EQ(unit.dies.size(), 2u);
  EXPECT_EQ(attribute_form(unit, unit.dies[0], 0), DW_FORM_data1);
  EXPECT_EQ(attribute_form(unit, unit.dies[1], 0), DW_FORM_data2);
  auto second = attribute_value(unit, unit.dies[1], 0);
  EXPECT_EQ(std::vector<std::uint8_t>(second.begin(), second.end()), (std::vector<std::uint8_t>{0x22, 0x33}));
}

TEST_F(dwarf_readers, codes_are_found_where_compilers_number_them_densely_and_where_not) {
  // Codes 1 to 3, one far past them, and 2 given again (the first counts).
  section_builder abbrev = abbreviation_table({{1, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_data1}}},
                                               {2, DW_TAG_subprogram, false, {{DW_AT_name, DW_FORM_data1}}},
                                               {3, DW_TAG_compile_unit, false, {{DW_AT_name, DW_FORM_data2}}},
                                               {40000, DW_TAG_member, false, {{DW_AT_name, DW_FORM_data4}}},
                                               {2, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_data8}}}});
  struct code_case {
    const char* name;
    std::vector<std::uint8_t> die;  // its code as ULEB128, then its value
    std::uint8_t error;
    std::uint16_t tag;
    std::size_t value_size;
  };
  // The sparse code 40000 is written 0xC0 0xB8 0x02, that is 0x40 + (0x38 << 7) + (2 << 14), and
  // 0xBF in the first byte makes it 39999. The last case encodes 0x10 << 28, which is 2 to the
  // power 32: cut to 32 bits it would be 0 and pass for a null entry instead of failing.
  const code_case cases[] = {
      {"a dense code", {1, 7}, 0, DW_TAG_variable, 1},
      {"the last dense code", {3, 7, 0}, 0, DW_TAG_compile_unit, 2},
      {"a code given twice names its first entry", {2, 7}, 0, DW_TAG_subprogram, 1},
      {"a sparse code", {0xC0, 0xB8, 0x02, 1, 2, 3, 4}, 0, DW_TAG_member, 4},
      {"a code below the sparse one that the table lacks", {0xBF, 0xB8, 0x02, 1, 2, 3, 4}, kElfErrorDebugInfo, 0, 0},
      {"a code past every one", {0x80, 0x80, 0x80, 0x80, 0x10, 1}, kElfErrorDebugInfo, 0, 0},
  };
  for (const code_case& c : cases) {
    SCOPED_TRACE(c.name);
    dwarf_readers_clear();
    section_builder info;
    append_unit(info, {}, c.die);
    ASSERT_EQ(read(abbrev, info), c.error);
    // A failing case has no DIE whose entry could be checked.
    if (c.error != 0) continue;
    const auto& unit = information_units().at(0);
    ASSERT_EQ(unit.dies.size(), 1u);
    const debug_abbreviation_type* entry = die_abbreviation(unit, unit.dies[0]);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->tag, c.tag);
    // The sizes tell the entries apart. For code 2 the repeated entry declares data8, so a size of
    // 1 shows that the first entry was used.
    EXPECT_EQ(attribute_value(unit, unit.dies[0], 0).size(), c.value_size);
  }
}

// A DIE of fixed-size values between values of other sizes, read in units of each address and
// offset size: every value where it lies, the next DIE where the first ends, and a string offset
// checked between the fixed runs.
TEST_F(dwarf_readers, a_die_of_mixed_forms_is_passed_over_to_the_next_in_every_unit_kind) {
  // The leading zero byte puts "name" at offset 1, and the section is 6 bytes long, so of the two
  // offsets tried below 1 is found and 99 lies beyond the end.
  str.u8(0).text("name");
  section_builder abbrev = abbreviation_table({{1, DW_TAG_variable, false,
                                                {{DW_AT_name, DW_FORM_data1},
                                                 {DW_AT_name, DW_FORM_addr},
                                                 {DW_AT_name, DW_FORM_strp},
                                                 {DW_AT_name, DW_FORM_flag_present},
                                                 {DW_AT_name, DW_FORM_ref_addr},
                                                 {DW_AT_name, DW_FORM_string},
                                                 {DW_AT_name, DW_FORM_sec_offset},
                                                 {DW_AT_name, DW_FORM_exprloc},
                                                 {DW_AT_name, DW_FORM_data2}}},
                                               {2, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_data1}}}});
  // The three sizes are the expected byte counts of DW_FORM_addr, DW_FORM_sec_offset and
  // DW_FORM_ref_addr in that kind of unit.
  struct unit_kind {
    const char* name;
    unit_spec unit;
    std::size_t address;
    std::size_t offset;
    std::size_t reference;
  };
  // DW_FORM_ref_addr follows the address size in version 2 and the offset size from version 3 on,
  // so the second and third rows would fail if one rule served both versions.
  const unit_kind kinds[] = {
      {"version 2, 4-byte addresses", {2, false, 0, 4, false}, 4, 4, 4},
      {"version 2, 8-byte addresses", {2, false, 0, 8, false}, 8, 4, 8},
      {"version 4, 2-byte addresses", {4, false, 0, 2, false}, 2, 4, 4},
      {"version 3, 64-bit", {3, true, 0, 4, false}, 4, 8, 8},
  };
  for (const unit_kind& k : kinds) {
    SCOPED_TRACE(k.name);
    for (std::uint32_t string_offset : {1u, 99u}) {
      dwarf_readers_clear();
      // The messages belong to the fixture and not to the readers, so dwarf_readers_clear() leaves
      // them; without this the count at the end of the loop would include earlier rounds.
      output.status.clear();
      section_builder die;
      die.u8(1).u8(0x11);
      for (std::size_t i = 0; i < k.address; ++i) die.u8(0x22);
      die.u32(string_offset);
      // In 64-bit DWARF the string offset is eight bytes wide; the zero high half follows the low
      // half because these units are little-endian.
      if (k.offset == 8) die.u32(0);
      for (std::size_t i = 0; i < k.reference; ++i) die.u8(0x33);
      die.text("s");
      for (std::size_t i = 0; i < k.offset; ++i) die.u8(0x44);
      die.uleb(2).u8(0x91).u8(0x7c).u16(0x5566);
      // The second DIE starts here, counted from the first DIE; the header length is added when
      // its offset is checked.
      const std::size_t second = die.size();
      die.u8(2).u8(0x77);
      section_builder info;
      append_unit(info, k.unit, die.bytes);
      ASSERT_EQ(read(abbrev, info), 0);
      const auto& unit = information_units().at(0);
      ASSERT_EQ(unit.dies.size(), 2u);
      // A 32-bit header is 4 bytes of length, 2 of version, 4 of abbreviation offset and 1 of
      // address size, together 11. In 64-bit DWARF the length takes 12 bytes and the abbreviation
      // offset 8, which gives 23.
      const std::size_t header = k.unit.dwarf64 ? 23 : 11;
      EXPECT_EQ(unit.dies[1].die_offset, header + second);
      const debug_information_type& d = unit.dies[0];
      EXPECT_EQ(attribute_value(unit, d, 0), std::vector<std::uint8_t>{0x11});
      EXPECT_EQ(attribute_value(unit, d, 1), std::vector<std::uint8_t>(k.address, 0x22));
      // Positions count every attribute of the entry, including DW_FORM_flag_present at 3, which
      // takes no bytes in the DIE; that makes the reference position 4.
      EXPECT_EQ(attribute_value(unit, d, 4), std::vector<std::uint8_t>(k.reference, 0x33));
      EXPECT_EQ(attribute_value(unit, d, 5), std::vector<std::uint8_t>{'s'});
      EXPECT_EQ(attribute_value(unit, d, 6), std::vector<std::uint8_t>(k.offset, 0x44));
      EXPECT_EQ(attribute_value(unit, d, 7), (std::vector<std::uint8_t>{0x91, 0x7c}));
      EXPECT_EQ(attribute_value(unit, d, 8), (std::vector<std::uint8_t>{0x66, 0x55}));
      EXPECT_EQ(attribute_value(unit, unit.dies[1], 0), std::vector<std::uint8_t>{0x77});
      // An offset beyond the section gives two messages, a warning and the damage report, yet read
      // still returns 0 and the values after it are read normally.
      EXPECT_EQ(output.status.size(), string_offset == 1 ? 0u : 2u)
          << "a string offset nothing serves";
    }
  }
}

// Both units use the table at offset 0, so one entry needs two layouts: 8 + 1 bytes after the code
// in the first unit and 4 + 1 in the second. Sizes worked out for one unit must not be reused for
// the other.
TEST_F(dwarf_readers, units_of_two_address_sizes_sharing_a_table_each_read_their_own) {
  section_builder abbrev =
      abbreviation_table({{1, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_addr}, {DW_AT_name, DW_FORM_data1}}}});
  section_builder info;
  append_unit(info, {4, false, 0, 8, false}, {1, 1, 2, 3, 4, 5, 6, 7, 8, 0x5A, 1, 8, 7, 6, 5, 4, 3, 2, 1, 0x5B});
  append_unit(info, {4, false, 0, 4, false}, {1, 1, 2, 3, 4, 0x5C, 1, 4, 3, 2, 1, 0x5D});
  ASSERT_EQ(read(abbrev, info), 0);
  // Each marker follows an address, so a wrong address size would put another byte in its place.
  const std::uint8_t markers[2][2] = {{0x5A, 0x5B}, {0x5C, 0x5D}};
  for (std::size_t u = 0; u < 2; ++u) {
    const auto& unit = information_units().at(u);
    ASSERT_EQ(unit.dies.size(), 2u);
    for (std::size_t d = 0; d < 2; ++d) {
      EXPECT_EQ(attribute_value(unit, unit.dies[d], 0).size(), u == 0 ? 8u : 4u);
      EXPECT_EQ(attribute_value(unit, unit.dies[d], 1), std::vector<std::uint8_t>{markers[u][d]});
    }
  }
}

TEST_F(dwarf_readers, a_die_cut_off_in_a_run_of_fixed_values_ends_after_the_warnings_before_it) {
  str.u8(0).text("name");
  section_builder abbrev = abbreviation_table(
      {{1, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_strp}, {DW_AT_name, DW_FORM_data4}, {DW_AT_name, DW_FORM_data8}}}});
  section_builder info;
  // After the code and the string offset 99 only seven bytes are left: data4 takes 1 to 4, and
  // data8 finds three of its eight bytes.
  append_unit(info, {}, {1, 99, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(read(abbrev, info), kElfErrorDebugInfo);
  // The order matters as well as the text: the string's two messages must come before the range
  // error, even though the data4 and data8 values after it could be checked as one block.
  EXPECT_EQ(output.status, (std::vector<std::string>{
                               "Warning - illegal string in debug_string section", beyond_str(99),
                               "Error Loading Elf/Dware : Object Data Out of Range 1."}));
}

TEST_F(dwarf_readers, a_long_string_keeps_255_characters_and_reading_goes_on_after_it) {
  section_builder abbrev = abbreviation_table(
      {{1, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_const_value, DW_FORM_data1}}}});
  std::string long_name(300, 'n');
  section_builder dies;
  // The name is written in full with its terminating zero. The reader must skip all 301 bytes, not
  // just the 255 it keeps, to find the 7 that follows.
  dies.u8(1).text(long_name).u8(7);
  section_builder info;
  append_unit(info, {}, dies.bytes);
  ASSERT_EQ(read(abbrev, info), 0);
  const auto& unit = information_units().at(0);
  EXPECT_EQ(attribute_value(unit, unit.dies[0], 0).size(), 255u);
  EXPECT_EQ(attribute_value(unit, unit.dies[0], 1)[0], 7);
}

TEST_F(dwarf_readers, strp_is_served_by_the_table_or_by_a_direct_read) {
  // Offsets: alpha 1, beta 7, an empty string at 12 that ends the table, gamma 13.
  str.u8(0).text("alpha").text("beta").text("").text("gamma");
  section_builder abbrev = abbreviation_table({{1, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_strp}}}});
  section_builder dies;
  // The offsets cover the start of a string (1), the middle of one (3), a string behind the end of
  // the table (13), a second table entry (7) and a place outside the section (200). Offset 7 comes
  // after 13 to show that a direct read does not disturb later lookups.
  for (std::uint32_t offset : {1u, 3u, 13u, 7u, 200u}) dies.u8(1).u32(offset);
  section_builder info;
  append_unit(info, {}, dies.bytes);
  ASSERT_EQ(read(abbrev, info), 0);
  ASSERT_EQ(debug_string_table_size(), 3u) << "entry 0, alpha and beta";
  const auto& unit = information_units().at(0);
  auto text = [&](std::size_t d) {
    auto v = attribute_value(unit, unit.dies[d], 0);
    return std::string(v.begin(), v.end());
  };
  EXPECT_EQ(text(0), "alpha");
  EXPECT_EQ(text(1), "pha") << "the middle of a string gives its tail";
  EXPECT_EQ(text(2), "gamma") << "after the empty string only the direct read finds it";
  EXPECT_EQ(text(3), "beta");
  EXPECT_EQ(text(4), "") << "an offset past the section";
  // Only offset 200 is reported; neither the lookup inside a string nor the direct read behind the
  // table's end gives a message.
  EXPECT_EQ(output.status,
            (std::vector<std::string>{"Warning - illegal string in debug_string section",
                                      beyond_str(200)}));
}

TEST_F(dwarf_readers, a_64bit_unit_reads_eight_byte_offsets) {
  str.u8(0).text("wide");
  section_builder abbrev = abbreviation_table(
      {{1, DW_TAG_compile_unit, false, {{DW_AT_producer, DW_FORM_strp}, {DW_AT_stmt_list, DW_FORM_sec_offset}}}});
  section_builder dies;
  // Both values are written with eight bytes. If the reader took four, the second value would
  // begin in the zero high half of the first.
  dies.u8(1).u64(1).u64(0x30);
  section_builder info;
  append_unit(info, {4, true, 0, 8, false}, dies.bytes);
  ASSERT_EQ(read(abbrev, info), 0);
  const auto& unit = information_units().at(0);
  EXPECT_EQ(unit.is_64bit, 1);
  EXPECT_EQ(read_producer(), "wide");
  EXPECT_EQ(attribute_value(unit, unit.dies[0], 1).size(), 8u);
}

// Depth rises after a DIE whose entry has children and falls at each null entry. Null entries are
// not stored as DIEs, so the tree's shape can only be told from depth and last_before_null.
TEST_F(dwarf_readers, depths_and_the_null_entries_of_the_die_tree) {
  section_builder abbrev = abbreviation_table({{1, DW_TAG_compile_unit, true, {}},
                                               {2, DW_TAG_subprogram, true, {{DW_AT_name, DW_FORM_string}}},
                                               {3, DW_TAG_variable, false, {}}});
  // unit { sub "f" { } sub "g" { var } var }
  section_builder dies;
  // In order: the unit at depth 0, "f" at 1, a null closing f, "g" at 1, a variable at 2, a null
  // closing g, a variable at 1, and a null closing the unit.
  dies.u8(1).u8(2).text("f").u8(0).u8(2).text("g").u8(3).u8(0).u8(3).u8(0);
  section_builder info;
  append_unit(info, {}, dies.bytes);
  ASSERT_EQ(read(abbrev, info), 0);
  const auto& unit = information_units().at(0);
  struct expected_die {
    std::int32_t depth;
    std::uint8_t last_before_null;
  };
  // Both variables are marked as the last before a null. "f" is not, although a null follows it
  // directly, because that null ends f's own empty list of children and not the list f is in.
  const expected_die want[] = {{0, 0}, {1, 0}, {1, 0}, {2, 1}, {1, 1}};
  ASSERT_EQ(unit.dies.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(unit.dies[i].depth, want[i].depth);
    EXPECT_EQ(unit.dies[i].last_before_null, want[i].last_before_null);
  }
  EXPECT_EQ(die_name_at_offset(unit.dies[1].die_offset), "f");
  EXPECT_EQ(die_name_at_offset(unit.dies[4].die_offset), std::to_string(unit.dies[4].die_offset))
      << "a DIE without a name is named by its offset";
}

// The units give their table's place as a file offset, 0x1000 plus the offset in the section,
// which is far past the end of this small section. Both tables use code 1, so only the tag shows
// which table a unit was matched with.
TEST_F(dwarf_readers, abbreviation_offsets_written_as_file_offsets_are_repaired) {
  section_builder abbrev = abbreviation_table({{1, DW_TAG_variable, false, {}}});
  // The size before the second table is appended is that table's offset in the joined section.
  std::size_t second = abbrev.size();
  section_builder table2 = abbreviation_table({{1, DW_TAG_subprogram, false, {}}});
  abbrev.bytes.insert(abbrev.bytes.end(), table2.bytes.begin(), table2.bytes.end());
  places.abbrev_file_offset = 0x1000;
  section_builder info;
  // The first unit names the second table and the second unit the first, so matching tables to
  // units merely in order would give the wrong tags.
  append_unit(info, {4, false, 0x1000 + second, 8, false}, {1});
  append_unit(info, {4, false, 0x1000, 8, false}, {1});
  ASSERT_EQ(read(abbrev, info), 0);
  EXPECT_EQ(output.status.size(), 3u) << "one warning, then the second unit matches directly";
  EXPECT_EQ(die_abbreviation(information_units()[0], information_units()[0].dies[0])->tag, DW_TAG_subprogram);
  EXPECT_EQ(die_abbreviation(information_units()[1], information_units()[1].dies[0])->tag, DW_TAG_variable);
}

// For every DIE of every unit held, find_die must return its index, and for an offset where no DIE
// starts it must return -1. This has to be so whichever way the section came to be read.
TEST_F(dwarf_readers, each_die_is_found_by_its_offset_in_a_section_indexed_or_searched) {
  section_builder abbrev =
      abbreviation_table({{1, DW_TAG_compile_unit, true, {}},
                          {2, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_string}}},
                          {3, DW_TAG_subprogram, true, {}}});
  // unit { var "ab" sub { var "x" } var "" }, DIEs of 1 to 4 bytes between the nulls.
  const std::vector<std::uint8_t> dies = {1, 2, 'a', 'b', 0, 3, 2, 'x', 0, 0, 2, 0, 0};
  section_builder info;
  for (int unit = 0; unit < 3; ++unit) append_unit(info, {}, dies);
  // A copy of the three good units gets a fourth that fails at its third DIE; the two DIEs before
  // the failure stay and must still be found.
  section_builder failing = info;
  append_unit(failing, {}, {1, 2, 'y', 0, 9});  // a code the table lacks
  struct search_case {
    const char* name;
    std::vector<const section_builder*> sections;  // read in turn without a clear
    std::uint8_t last_code;
  };
  const search_case cases[] = {
      {"a section read whole", {&info}, 0},
      {"a section read after another", {&info, &info}, 0},
      {"a section whose reading failed", {&failing}, kElfErrorDebugInfo},
  };
  for (const search_case& c : cases) {
    SCOPED_TRACE(c.name);
    dwarf_readers_clear();
    std::uint8_t code = 0;
    // Only the code of the last section is kept, and nothing is cleared between the sections, so
    // the second reading meets the results of the first.
    for (const section_builder* section : c.sections) code = read(abbrev, *section);
    ASSERT_EQ(code, c.last_code);
    for (const debug_information_unit_type& unit : information_units()) {
      ASSERT_FALSE(unit.dies.empty());
      // The unit's own offset is where its header begins, and the first DIE lies after that.
      EXPECT_EQ(unit.find_die(unit.unit_offset), -1) << "a header";
      for (std::size_t k = 0; k < unit.dies.size(); ++k) {
        const std::uint32_t offset = unit.dies[k].die_offset;
        SCOPED_TRACE(offset);
        EXPECT_EQ(unit.find_die(offset), static_cast<std::ptrdiff_t>(k));
        // The next offset is a DIE only after a DIE of one byte, as with the unit DIE and the
        // subprogram, which have no attributes. In every other case it points into the same DIE.
        const bool next_is_die =
            k + 1 < unit.dies.size() && unit.dies[k + 1].die_offset == offset + 1;
        if (!next_is_die) {
          EXPECT_EQ(unit.find_die(offset + 1), -1) << "inside a DIE or a null";
        }
      }
    }
  }
}

// Each case must end with the code for its kind of fault: the version, the abbreviation table, or
// the DIE data.
TEST_F(dwarf_readers, malformed_units_end_with_their_error_code) {
  section_builder abbrev = abbreviation_table({{1, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_data4}}},
                                               {2, DW_TAG_variable, false, {{DW_AT_name, 0x1f}}}});
  struct malformed_case {
    const char* name;
    unit_spec unit;
    std::vector<std::uint8_t> dies;
    std::uint8_t code;
  };
  // Version 5 and version 1 lie just outside the versions 2 to 4 that the other tests read. Offset
  // 0x40 is past the end of the short abbreviation section, and in the last case data4 finds two
  // of its four bytes.
  const malformed_case cases[] = {
      {"version 5", {5, false, 0, 8, false}, {1, 0, 0, 0, 0}, kElfErrorDwarfVersion},
      {"version 1", {1, false, 0, 8, false}, {1, 0, 0, 0, 0}, kElfErrorDwarfVersion},
      {"no abbreviation table there", {4, false, 0x40, 8, false}, {1, 0, 0, 0, 0}, kElfErrorAbbreviations},
      {"a form no reader knows", {}, {2, 1, 2, 3, 4}, kElfErrorDebugInfo},
      {"a code the table lacks", {}, {9, 1, 2, 3, 4}, kElfErrorDebugInfo},
      {"a value cut off by the section end", {}, {1, 1, 2}, kElfErrorDebugInfo},
  };
  for (const malformed_case& c : cases) {
    SCOPED_TRACE(c.name);
    dwarf_readers_clear();
    output.status.clear();
    section_builder info;
    append_unit(info, c.unit, c.dies);
    EXPECT_EQ(read(abbrev, info), c.code);
  }
  // The messages are cleared for each case, so this looks at the last one, the value cut off by
  // the section's end.
  EXPECT_EQ(output.status.back(), "Error Loading Elf/Dware : Object Data Out of Range 1.");
}

// A unit whose length runs past the section, or is cut by its end, is reported damaged by its
// offset; what of it lies in the section is read, and a unit cut in its length or header fails.
TEST_F(dwarf_readers, a_unit_running_past_the_section_is_reported_and_ends_at_the_section_end) {
  section_builder abbrev = abbreviation_table({{1, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_data1}}}});
  section_builder whole;
  append_unit(whole, {}, {1, 5, 0});
  // The damaged unit follows a whole one, so the offset reported is the whole unit's size: an
  // 11-byte header and 3 bytes of DIEs make 14.
  const std::string second_damaged = "ERROR - .debug_info is damaged: the compilation unit at offset " +
                                     dwarf_offset_text(whole.size()) + " runs past the end of the section.";
  const std::string out_of_range = "Error Loading Elf/Dware : Object Data Out of Range 1.";
  struct past_case {
    const char* name;
    std::vector<std::uint8_t> second_unit;  // after a whole one
    std::uint8_t code;
    std::size_t second_dies;
    std::vector<std::string> status;
  };
  section_builder long_unit, wrapping, wide, cut_dies;
  // The length field ends at offset 18, and 18 + 0xfffffff0 is 2 when cut to 32 bits. An end
  // computed that way would seem to lie inside the section and the damage would go unreported.
  long_unit.u32(0xfffffff0).u16(4).u32(0).u8(8).raw({1, 5, 1, 6});
  // The value 0xffffffff announces 64-bit DWARF, so an eight-byte length follows and the
  // abbreviation offset is eight bytes too. Taken as a signed number this length would be -256.
  wide.u32(0xffffffff).u64(0xffffffffffffff00).u16(4).u64(0).u8(8).raw({1, 5, 1, 6});
  append_unit(cut_dies, {}, {1, 5, 1, 6, 1, 7});
  // Dropping two bytes removes exactly the third DIE, while the length in the header still counts
  // it. The cut falls between DIEs, so reading ends with code 0 and two DIEs.
  cut_dies.bytes.resize(cut_dies.size() - 2);
  // The first short unit has two of the four length bytes; the second has its length and version
  // but only two of the four bytes of the abbreviation offset. Both give the damage message first
  // and the range error after it.
  const past_case cases[] = {
      {"a 32-bit length past the section", long_unit.bytes, 0, 2, {second_damaged}},
      {"a 64-bit length past the section", wide.bytes, 0, 2, {second_damaged}},
      {"a unit cut between its DIEs", cut_dies.bytes, 0, 2, {second_damaged}},
      {"a length cut by the section's end", {0x20, 0}, kElfErrorDebugInfo, 0, {second_damaged, out_of_range}},
      {"a header cut by the section's end", {0x20, 0, 0, 0, 4, 0, 0}, kElfErrorDebugInfo, 0,
       {second_damaged, out_of_range}},
      {"a whole unit after it", whole.bytes, 0, 1, {}},
  };
  for (const past_case& c : cases) {
    SCOPED_TRACE(c.name);
    dwarf_readers_clear();
    output.status.clear();
    section_builder info = whole;
    info.bytes.insert(info.bytes.end(), c.second_unit.begin(), c.second_unit.end());
    ASSERT_EQ(read(abbrev, info), c.code);
    EXPECT_EQ(output.status, c.status);
    EXPECT_EQ(dwarf_damage_reported(), !c.status.empty());
    const std::vector<debug_information_unit_type>& units = information_units();
    // A unit whose length or header is cut still has its place in the list, with no DIEs.
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[1].dies.size(), c.second_dies);
  }
  dwarf_readers_clear();
  EXPECT_FALSE(dwarf_damage_reported()) << "a new reading starts with no damage";
}

TEST_F(dwarf_readers, a_unit_length_shorter_than_its_header_reads_no_dies) {
  section_builder abbrev = abbreviation_table({{1, DW_TAG_variable, false, {}}});
  section_builder info;
  // A length of 2 covers only the version field, so the unit ends at offset 6, before its own
  // header does, and the next header is looked for there.
  info.u32(2).u16(4).u32(0).u8(8);
  // The length 7 covers just the rest of this header, so its four DIE bytes lie outside the unit.
  info.u32(7).u16(4).u32(0).u8(8).raw({1, 0, 0, 0});
  EXPECT_NE(read(abbrev, info), 0) << "the second header starts inside the first";
  ASSERT_FALSE(information_units().empty());
  EXPECT_TRUE(information_units()[0].dies.empty());
}

TEST_F(dwarf_readers, a_unit_overrunning_its_length_is_followed_from_where_the_next_should_start) {
  section_builder abbrev = abbreviation_table({{1, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_data4}}}});
  section_builder info;
  // The first unit's length ends inside its only DIE, whose value runs into the next header.
  info.u32(8).u16(4).u32(0).u8(8).u8(1);
  // The first unit's length of 8 is 7 header bytes and the DIE's code, so this unit starts at
  // offset 12. The first DIE's data4 takes offsets 12 to 15, which are this unit's length field;
  // reading on from 16 would miss the header.
  append_unit(info, {}, {1, 9, 9, 9, 9});
  ASSERT_EQ(read(abbrev, info), 0);
  EXPECT_EQ(output.status.at(0), "Warning - DWARF compilation unit header begins or ends unexpectedly");
  EXPECT_EQ(information_units().size(), 2u);
}

TEST(dwarf_form_classes, follow_the_form_codes) {
  // The codes 0, 0x02 and 0x1f have no class here and must come out as unknown, not as the class
  // of a neighbouring code.
  const std::pair<std::uint16_t, dwarf_form_kind> cases[] = {
      {DW_FORM_addr, dwarf_form_kind::address},         {DW_FORM_block1, dwarf_form_kind::block},
      {DW_FORM_udata, dwarf_form_kind::constant},       {DW_FORM_strp, dwarf_form_kind::string},
      {DW_FORM_flag_present, dwarf_form_kind::flag},    {DW_FORM_ref_sig8, dwarf_form_kind::reference},
      {DW_FORM_indirect, dwarf_form_kind::indirect},    {DW_FORM_sec_offset, dwarf_form_kind::section_offset},
      {DW_FORM_exprloc, dwarf_form_kind::expression_location}, {0x02, dwarf_form_kind::unknown},
      {0, dwarf_form_kind::unknown},                    {0x1f, dwarf_form_kind::unknown},
  };
  for (auto [form, kind] : cases) EXPECT_EQ(dwarf_form_class(form), kind) << form;
}

// The value plans place every value where the walk does, in every unit kind, with the runs that
// values of other sizes end, and leave to the walk what they do not plan (past their last run,
// past an indirect form); they find an attribute's first position also when two names share a slot.
TEST_F(dwarf_readers, value_plans_place_each_value_where_the_walk_does) {
  str.u8(0).text("name");
  // This name is 64 above DW_AT_name and comes first in the mixed entry, so a lookup that trusted
  // the slot alone would return position 0 for DW_AT_name, which is at 1. The second entry has
  // only DW_AT_name, and there this name must not be found.
  constexpr std::uint16_t kSharesNameSlot = DW_AT_name + 64;
  const std::vector<attribute_spec> mixed = {
      {kSharesNameSlot, DW_FORM_data1}, {DW_AT_name, DW_FORM_string},    {DW_AT_name, DW_FORM_addr},
      {0x3a, DW_FORM_strp},              {0x3b, DW_FORM_udata},           {0x49, DW_FORM_ref_addr},
      {0x02, DW_FORM_exprloc},           {0x1c, DW_FORM_sdata},           {0x3c, DW_FORM_flag_present},
      {0x0b, DW_FORM_block1},            {0x10, DW_FORM_sec_offset},      {0x11, DW_FORM_data2},
      {0x13, DW_FORM_data4}};
  section_builder abbrev = abbreviation_table({{1, DW_TAG_subprogram, false, mixed},
                                               {2, DW_TAG_variable, false,
                                                {{DW_AT_name, DW_FORM_string}, {0x49, DW_FORM_ref4}, {0x12, DW_FORM_indirect}, {0x13, DW_FORM_data4}}}});
  const unit_spec kinds[] = {{2, false, 0, 4, false}, {4, false, 0, 2, false}, {3, true, 0, 4, false}, {4, false, 0, 8, false}};
  section_builder info;
  for (const unit_spec& k : kinds) {
    section_builder die;
    const std::size_t offset_size = k.dwarf64 ? 8 : 4;
    // The same rule as in the test of mixed forms: address-sized in version 2, offset-sized
    // afterwards.
    const std::size_t reference_size = k.version == 2 ? k.address_size : offset_size;
    die.u8(1).u8(7).text("pc");
    for (std::size_t i = 0; i < k.address_size; ++i) die.u8(0x22);
    die.u32(1);
    if (offset_size == 8) die.u32(0);
    // Both 300 here and -200 below take two bytes in LEB128, so a plan that assumed one byte would
    // misplace every value after them.
    die.uleb(300);
    for (std::size_t i = 0; i < reference_size; ++i) die.u8(0x33);
    die.uleb(2).raw({0x91, 0x7c}).sleb(-200);
    die.u8(3).raw({1, 2, 3});
    for (std::size_t i = 0; i < offset_size; ++i) die.u8(0x44);
    die.u16(0x5566).u32(0x778899aa);
    // The second DIE holds a string, a ref4, an indirect value that names data1, and a data4 whose
    // place depends on what the indirect form turns out to be.
    die.u8(2).text("n").u32(0x20).uleb(DW_FORM_data1).u8(9).u32(0x778899aa);
    append_unit(info, k, die.bytes);
  }
  ASSERT_EQ(read(abbrev, info, false), 0);
  ASSERT_EQ(information_units().size(), std::size(kinds));
  for (std::size_t u = 0; u < std::size(kinds); ++u) {
    SCOPED_TRACE(u);
    const debug_information_unit_type& unit = information_units()[u];
    // The plans are made for one unit at a time and must exist before value_plan_of is asked about
    // its DIEs.
    plan_unit_values(unit);
    ASSERT_EQ(unit.dies.size(), 2u);
    for (const debug_information_type& d : unit.dies) {
      const debug_abbreviation_type* entry = die_abbreviation(unit, d);
      const die_value_plan* plan = value_plan_of(unit, d);
      ASSERT_NE(plan, nullptr);
      // One runs object is started for each DIE and passed along through its positions in rising
      // order.
      die_value_runs runs{plan};
      for (std::size_t i = 0; i < entry->attribute_forms.size(); ++i) {
        const auto planned = planned_place(unit, d, *entry, runs, i);
        if (planned) {
          // The walk's answer is the reference here; a planned place is of use only if it is the
          // same.
          EXPECT_EQ(planned, attribute_place(unit, d, i)) << "value " << i;
        }
        // Past its last run, or an indirect form, the walk answers alone.
        EXPECT_EQ(planned.has_value(), i < (entry->code == 1 ? 8u : 2u)) << "value " << i;
      }
      // The names include one that neither entry has, 0x7f, so the plan must agree with the entry
      // on a miss as well as on a position.
      for (std::uint16_t name : {DW_AT_name, kSharesNameSlot, std::uint16_t{0x13}, std::uint16_t{0x49}, std::uint16_t{0x7f}})
        EXPECT_EQ(plan->position_of(*entry, name), entry->position_of(name)) << name;
    }
    // Another kind of unit's plans are not this one's.
    if (u > 0) {
      EXPECT_EQ(value_plan_of(information_units()[0], information_units()[0].dies[0]), nullptr);
    }
  }
}

}  // namespace
}  // namespace qdx
