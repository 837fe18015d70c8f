// The line program on hand-made .debug_line bytes: the rows each opcode produces, the header
// versions, the file paths and the malformed programs.
#include "loaders/dwarf_line.h"

#include <gtest/gtest.h>

#include "loader_support.h"
#include "loaders/conversion_pipeline.h"

namespace qdx {
namespace {

using test::recorded_row;
using test::recording_output;
using test::section_builder;

// The header fields the tests vary; the defaults describe a version 3 header with one directory
// and two files. With line_base -5, line_range 14 and opcode_base 13, a special opcode o gives n =
// o - 13, which moves the address by n / 14 instructions and the line by n % 14 - 5. Opcode 49
// gives n = 36, so address +2 and line +3.
struct header_spec {
  std::uint16_t version = 3;
  std::uint8_t min_inst = 1;
  std::int8_t line_base = -5;
  std::uint8_t line_range = 14;
  std::uint8_t opcode_base = 13;
  std::vector<std::string> dirs = {"inc"};
  std::vector<std::pair<std::string, int>> files = {{"a.c", 0}, {"b.h", 1}};
};

// How many operands each of the standard opcodes 1 to 12 takes, opcode 1 first.
const std::uint8_t kStandardLengths[] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};

// Lays out one whole line program: unit length, version, header length, header, opcodes. What
// follows the header length is built first in head, because both length fields are computed from
// its size. The unit length stands at byte 0 and the header length at byte 6, the two places that
// tests patch to make a program malformed.
section_builder line_program(const header_spec& h, const std::vector<std::uint8_t>& program) {
  section_builder head;
  head.u8(h.min_inst);
  // Version 4 adds the maximum operations per instruction between the instruction length and the
  // default is_stmt flag. Written for an older version, this byte would shift all the fields after
  // it by one.
  if (h.version >= 4) head.u8(1);
  head.u8(1).u8(static_cast<std::uint8_t>(h.line_base)).u8(h.line_range).u8(h.opcode_base);
  // The header carries opcode_base - 1 operand counts: nine for a base of 10, and none for a base
  // of 0. An opcode above 12 is declared with two operands, so a reader that does not know it can
  // still skip them.
  for (int i = 1; i < h.opcode_base; ++i) head.u8(i <= 12 ? kStandardLengths[i - 1] : 2);
  for (const std::string& d : h.dirs) head.text(d);
  // A zero byte where the next name would begin ends the directory list; the one after the files
  // does the same for the file list.
  head.u8(0);
  for (const auto& [name, dir] : h.files) head.text(name).uleb(static_cast<std::uint64_t>(dir)).uleb(0).uleb(0);
  head.u8(0);
  section_builder b;
  // The unit length leaves out its own four bytes but counts the 2-byte version and the 4-byte
  // header length. The header length counts only the bytes after itself.
  b.u32(2 + 4 + head.size() + program.size()).u16(h.version).u32(head.size());
  b.bytes.insert(b.bytes.end(), head.bytes.begin(), head.bytes.end());
  b.bytes.insert(b.bytes.end(), program.begin(), program.end());
  return b;
}

// Opcodes of a program.
struct ops {
  section_builder b;
  ops& set_address(std::uint64_t a) {
    // An extended opcode is a 0, a length and the opcode itself. The length of 9 covers the opcode
    // byte and the 8-byte address, in step with the address_size that add_unit sets. The whole
    // takes 11 bytes, which the tests that cut a program short count on.
    b.u8(0).uleb(9).u8(2).u64(a);
    return *this;
  }
  ops& copy() {
    b.u8(1);
    return *this;
  }
  ops& op(std::uint8_t o) {
    b.u8(o);
    return *this;
  }
  ops& uleb(std::uint64_t v) {
    b.uleb(v);
    return *this;
  }
  ops& sleb(std::int64_t v) {
    b.sleb(v);
    return *this;
  }
  ops& raw(std::initializer_list<std::uint8_t> r) {
    b.raw(r);
    return *this;
  }
  std::vector<std::uint8_t> bytes() const { return b.bytes; }
};

// The units and the line tables live outside the fixture, so they are cleared before and after
// each test. Tests that walk a table of cases also call SetUp for each case, because googletest
// runs it only once per test.
class line_program_test : public ::testing::Test {
 protected:
  void SetUp() override {
    dwarf_readers_clear();
    dwarf_line_clear();
  }
  void TearDown() override {
    dwarf_readers_clear();
    dwarf_line_clear();
  }
  // Adds a unit directly, without reading any .debug_info. Its line program begins at stmt_list
  // within the section; -1 stands for a unit that has none.
  debug_information_unit_type& add_unit(std::int64_t stmt_list, std::string name = "a.c",
                                        std::string comp_dir = "/home/u/proj") {
    debug_information_unit_type& u = information_units().emplace_back();
    u.address_size = 8;
    u.stmt_list = stmt_list;
    u.name = std::move(name);
    u.comp_dir = std::move(comp_dir);
    return u;
  }
  std::uint8_t run(const section_builder& section) {
    return ANALYZE_DEBUG_LINE(section.bytes, byte_order::little, output);
  }
  recording_output output;
};

struct row_case {
  const char* name;
  header_spec header;
  std::vector<std::uint8_t> program;
  std::vector<recorded_row> rows;  // file as the file-table number
};

TEST_F(line_program_test, opcodes_produce_the_rows_of_the_state_machine) {
  header_spec wide;
  // Instructions of 4 bytes tell scaled advances from plain ones: advance_pc 3 moves 0x100 to
  // 0x10C, stored halved as 0x86, while fixed_advance_pc 3 moves it to 0x103, stored as 0x81.
  wide.min_inst = 4;
  header_spec low_base;
  low_base.opcode_base = 10;  // opcodes 10 to 12 are special here
  header_spec many;
  many.opcode_base = 14;  // one standard opcode beyond the known ones, with two operands
  // const_add_pc moves as opcode 255 would: (255 - 13) / 14 = 17 instructions, which is 68 bytes
  // here and 34 once halved. The unknown extended opcode carries bytes of 1, each of which would
  // store a row if read as an opcode. The discriminator's length of 3 claims one byte more than
  // its number fills; that byte is the copy opcode, so its row appears only if reading resumes
  // right after the number.
  const row_case cases[] = {
      {"a row at 0x1235 is stored at 0x91A", {}, ops().set_address(0x1235).copy().bytes(), {{0x91A, 1, 1}}},
      {"special opcode: address +2, line +3", {}, ops().set_address(0x100).op((3 + 5) + 14 * 2 + 13).bytes(),
       {{0x81, 1, 4}}},
      {"no row while the line is 0", {}, ops().set_address(0x100).op(3).sleb(-1).copy().op(5 + 13).bytes(), {}},
      {"advance_pc is scaled", wide, ops().set_address(0x100).op(2).uleb(3).copy().bytes(), {{0x86, 1, 1}}},
      {"fixed_advance_pc is not", wide, ops().set_address(0x100).op(9).raw({3, 0}).copy().bytes(), {{0x81, 1, 1}}},
      {"const_add_pc adds 17 scaled", wide, ops().set_address(0x100).op(8).copy().bytes(), {{0x80 + 34, 1, 1}}},
      {"an unknown extended opcode of length 5 is passed over", {},
       ops().set_address(0x100).raw({0, 5, 0x80, 1, 1, 1, 1}).copy().bytes(), {{0x80, 1, 1}}},
      {"set_discriminator goes on right after its number", {},
       ops().set_address(0x100).raw({0, 3, 4, 5}).copy().bytes(), {{0x80, 1, 1}}},
      {"end_sequence resets without a row", {},
       ops().set_address(0x100).op(3).sleb(4).raw({0, 1, 1}).copy().bytes(), {{0, 1, 1}}},
      {"set_file and advance_line", {}, ops().set_address(0x10).op(4).uleb(2).op(3).sleb(41).copy().bytes(),
       {{8, 2, 42}}},
      {"set_column, negate_stmt, basic_block, prologue_end and set_isa leave rows alone", {},
       ops().set_address(0x10).op(5).uleb(300).op(6).op(7).op(10).op(12).uleb(0x81).copy().bytes(), {{8, 1, 1}}},
      {"a file index of 0 or past the table stores no row", {},
       ops().set_address(0x10).op(4).uleb(0).copy().op(4).uleb(9).copy().op(4).uleb(1).copy().bytes(),
       {{8, 1, 1}}},
      {"define_file registers the file at once", {},
       ops().set_address(0x10).raw({0, 8, 3, 'c', '.', 'c', 0, 0, 0, 0}).op(4).uleb(3).copy().bytes(),
       {{8, 3, 1}}},
      {"an opcode base of 10 makes 10 a special opcode", low_base,
       ops().set_address(0x10).op(10 + 5 + 1).bytes(), {{8, 1, 2}}},
      {"an unknown standard opcode skips its operands", many,
       ops().set_address(0x10).op(13).uleb(1000).uleb(2000).copy().bytes(), {{8, 1, 1}}},
  };
  for (const row_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh start, the units and headers of the case before would still be there and be
    // read again.
    SetUp();
    output = recording_output();
    add_unit(0);
    ASSERT_EQ(run(line_program(c.header, c.program)), 0);
    EXPECT_EQ(output.rows, c.rows);
  }
}

// A reader that missed the extra byte of version 4 would take every later field one byte too early
// and find 0xFB, the line base, as the line range. The check for 14 catches that. Version 1 is
// refused with its own code.
TEST_F(line_program_test, version_4_headers_read_the_maximum_operations_byte) {
  for (std::uint16_t version : {std::uint16_t{2}, std::uint16_t{3}, std::uint16_t{4}}) {
    SCOPED_TRACE(version);
    SetUp();
    output = recording_output();
    add_unit(0);
    header_spec h;
    h.version = version;
    ASSERT_EQ(run(line_program(h, ops().set_address(0x40).copy().bytes())), 0);
    EXPECT_EQ(output.rows, (std::vector<recorded_row>{{0x20, 1, 1}}));
    const state_register_header_type& header = line_program_headers().at(0);
    EXPECT_EQ(header.srh_version, version);
    EXPECT_EQ(header.srh_line_range, 14);
    EXPECT_EQ(header.srh_file_names.size(), 2u);
  }
  SetUp();
  add_unit(0);
  header_spec old;
  old.version = 1;
  EXPECT_EQ(run(line_program(old, {})), kElfErrorLineVersion);
}

TEST_F(line_program_test, file_paths_are_joined_with_backslashes) {
  header_spec h;
  h.dirs = {"src/lib"};
  // Only the first entry, in directory 0 and named as the unit is, gets the compilation directory
  // in front. Directory 1 is the first listed one, "src/lib". Directory 7 does not exist, so "c.c"
  // stays a bare name.
  h.files = {{"a.c", 0}, {"a.c", 1}, {"./b.c", 0}, {"other.c", 0}, {"deep/x.c", 0}, {"c.c", 7}};
  add_unit(0);
  ASSERT_EQ(run(line_program(h, {})), 0);
  EXPECT_EQ(output.files, (std::vector<std::string>{"\\home\\u\\proj\\a.c", "src\\lib\\a.c", ".\\b.c", "other.c",
                                                    "deep\\x.c", "c.c"}));
  // Building the full path must leave the unit's own name as it was.
  EXPECT_EQ(information_units()[0].name, "a.c");
}

section_builder joined(section_builder a, const section_builder& b) {
  a.bytes.insert(a.bytes.end(), b.bytes.begin(), b.bytes.end());
  return a;
}

TEST_F(line_program_test, units_naming_the_same_file_share_its_number) {
  // The same program stands twice in the section, each copy with its own unit, and a third unit
  // has no program. The two copies name the same two files, so two files are registered rather
  // than four, while equal rows are stored once for each program.
  const section_builder one = line_program({}, ops().set_address(0x10).copy().bytes());
  const section_builder section = joined(one, one);
  add_unit(0);
  add_unit(static_cast<std::int64_t>(one.size()));
  add_unit(-1);
  ASSERT_EQ(run(section), 0);
  EXPECT_EQ(output.files.size(), 2u);
  EXPECT_EQ(output.rows, (std::vector<recorded_row>{{8, 1, 1}, {8, 1, 1}}));
  EXPECT_EQ(line_program_headers().size(), 2u) << "a unit without a line program has no header";
  // Collects the file numbers of all headers in order, to compare them before and after
  // renumbering.
  auto header_numbers = [] {
    std::vector<std::int32_t> numbers;
    for (const state_register_header_type& h : line_program_headers())
      for (const line_file_entry& f : h.srh_file_names) numbers.push_back(f.internal_number);
    return numbers;
  };
  const std::vector<std::int32_t> numbers = header_numbers();
  // On two threads, as the conversion runs it: the same rows and files, and once renumbered the
  // headers keep the file table's numbers, not the run's own.
  dwarf_line_clear();
  // Only the line tables were cleared, so the same three units are read a second time, now through
  // the pipeline.
  recording_output converted;
  const pipeline_result r = run_pipelined(converted, refusal_rule::stop_at_refusal, [&](loader_output& o) {
    return ANALYZE_DEBUG_LINE(section.bytes, byte_order::little, o);
  });
  ASSERT_EQ(r.code, 0);
  // The pipelined run hands out provisional numbers, so the headers must differ here;
  // renumber_line_files then maps them through file_numbers. Without this check the comparison at
  // the end could pass with no renumbering done.
  EXPECT_NE(header_numbers(), numbers) << "the run's own numbers";
  renumber_line_files(r.file_numbers);
  EXPECT_EQ(converted.files, output.files);
  EXPECT_EQ(converted.rows, output.rows);
  EXPECT_EQ(header_numbers(), numbers);
}

// Each line program is read once, within its own bytes: a unit that names one read before
// shares it; one whose program begins, ends or lies around another's would read bytes again.
TEST_F(line_program_test, programs_are_read_once_each_within_their_own_bytes) {
  const section_builder one = line_program({}, ops().set_address(0x10).copy().bytes());
  const std::int64_t second = static_cast<std::int64_t>(one.size());
  section_builder around = joined(one, one);
  // The first program's length now spans the rest of the section, so it encloses the second one.
  around.patch32(0, around.size() - 4);
  section_builder short_length = one;
  short_length.patch32(0, 6);  // the version and the header length only
  struct {
    const char* name;
    section_builder section;
    std::vector<std::int64_t> units;  // their line programs' offsets
    std::uint8_t code;
    std::size_t rows;
    const char* status;  // the last status line, or the failure's reason
  } cases[] = {
      {"two units naming one program share it", one, {0, 0}, 0, 1, nullptr},
      {"one program after another", joined(one, one), {0, second}, 0, 2, nullptr},
      {"a program beginning inside one read before", joined(one, one), {0, 2}, kElfErrorDebugInfo, 1,
       "The line program of the compilation unit at .debug_info offset 0x00000000 (.debug_line offset "
       "0x00000002) shares bytes with one read before."},
      {"a program lying around one read before", around, {second, 0}, kElfErrorDebugInfo, 1,
       "The line program of the compilation unit at .debug_info offset 0x00000000 (.debug_line offset "
       "0x00000000) shares bytes with one read before."},
      {"a header reaching past its program's length", joined(short_length, one), {0}, kElfErrorDebugInfo, 0,
       "The line program at .debug_line offset 0x00000000 (of the compilation unit at .debug_info offset 0x00000000) "
       "runs past its own length."},
  };
  // The units are added in the order of their offsets in the case, and that order decides which
  // program counts as read before. For the enclosing program the inner one comes first, so its row
  // is stored before the outer one is refused. The messages name unit offset 0 for each unit,
  // because add_unit leaves it unset.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    output = recording_output();
    for (std::int64_t offset : c.units) add_unit(offset);
    EXPECT_EQ(run(c.section), c.code);
    EXPECT_EQ(output.rows.size(), c.rows);
    if (c.status == nullptr) continue;
    const std::string said = c.code == kElfErrorDebugInfo ? dwarf_failure_reason()
                                                          : output.status.empty() ? "" : output.status.back();
    EXPECT_EQ(said, c.status);
  }
}

TEST_F(line_program_test, refusals_of_the_database_end_the_analysis) {
  // Two copy opcodes ask for two rows, so a limit of one accepts the first and refuses the second.
  section_builder section = line_program({}, ops().set_address(0x10).copy().copy().bytes());
  add_unit(0);
  output.refuse_files = true;
  EXPECT_EQ(run(section), kElfErrorFileTable);
  output.refuse_files = false;
  output.row_limit = 1;
  EXPECT_EQ(run(section), kElfErrorLineStore);
  EXPECT_EQ(output.rows.size(), 1u) << "rows stored before the failure stay";
}

// A program that begins in the section and runs past its end is reported damaged by its offset
// and its unit's, before whatever the rest of it gives.
TEST_F(line_program_test, malformed_programs_read_nothing_outside_the_section) {
  header_spec no_range;
  // Special opcodes and const_add_pc divide by the line range, so a range of 0 must be caught
  // before either runs; the case uses both and expects no row.
  no_range.line_range = 0;
  header_spec no_base;
  no_base.opcode_base = 0;
  constexpr std::uint32_t kUnitOffset = 0x2c;
  struct malformed_case {
    const char* name;
    section_builder section;
    std::int64_t stmt_list;
    std::uint8_t code;
    std::size_t rows;
    std::vector<std::string> status;
  };
  const section_builder one = line_program({}, ops().set_address(0x10).copy().bytes());
  const std::int64_t second = static_cast<std::int64_t>(one.size());
  // Builds the damage line expected for a program at this offset, always with kUnitOffset as its
  // unit. The second argument tells a program that starts inside the section from one that starts
  // beyond it.
  auto damaged = [](std::int64_t at, const char* how = "runs past") {
    return "ERROR - .debug_line is damaged: the line program at offset " +
           dwarf_offset_text(static_cast<std::uint64_t>(at)) + " (of the compilation unit at .debug_info offset " +
           dwarf_offset_text(kUnitOffset) + ") " + how + " the end of the section.";
  };
  const std::string out_of_range = "Error Loading Elf/Dware : Object Data Out of Range 1.";
  section_builder long_unit = line_program({}, ops().set_address(0x10).copy().bytes());
  // Patches the unit length at byte 0; the patch at byte 6 in the next program hits the header
  // length instead. The first is reported and its row still stored, while the second stores
  // nothing and reports nothing.
  long_unit.patch32(0, 0xfffffff0);
  section_builder long_header = line_program({}, ops().set_address(0x10).copy().bytes());
  long_header.patch32(6, 0xfffffff0);
  section_builder cut = line_program({}, ops().set_address(0x10).copy().bytes());
  // Drops the copy opcode and the last three address bytes. The length is then patched to agree
  // with the shorter section, so the program itself ends inside an opcode: the run fails and no
  // damage to the section is reported.
  cut.bytes.resize(cut.size() - 4);
  cut.patch32(0, cut.size() - 4);
  section_builder cut_after_a_row = line_program({}, ops().set_address(0x10).copy().set_address(0x20).copy().bytes());
  // Each address and copy take 12 bytes, so this removes the second pair exactly and the program
  // stops between two opcodes. Its length still claims the removed bytes.
  cut_after_a_row.bytes.resize(cut_after_a_row.size() - 12);
  section_builder cut_in_an_opcode =
      line_program({}, ops().set_address(0x10).copy().set_address(0x20).copy().bytes());
  cut_in_an_opcode.bytes.resize(cut_in_an_opcode.size() - 5);  // inside the second address
  section_builder cut_length;
  cut_length.raw({0x40, 0});
  malformed_case cases[] = {
      {"a line range of 0", line_program(no_range, ops().set_address(0x10).op(20).op(8).copy().bytes()), 0, 0, 0, {}},
      {"an opcode base of 0", line_program(no_base, ops().set_address(0x10).op(20).bytes()), 0, 0, 1, {}},
      {"a unit length past the section", long_unit, 0, 0, 1, {damaged(0)}},
      {"a second program whose length is cut by the section's end", joined(one, cut_after_a_row), second, 0, 1,
       {damaged(second)}},
      // The rows before the cut stand; the load goes on.
      {"a program cut inside an opcode by the section's end", joined(one, cut_in_an_opcode), second, 0, 1,
       {damaged(second)}},
      {"a length field cut by the section's end", joined(one, cut_length), second, kElfErrorDebugInfo, 0,
       {damaged(second), out_of_range}},
      {"a header length past the section", long_header, 0, 0, 0, {}},
      {"a program cut off inside an opcode", cut, 0, kElfErrorDebugInfo, 0, {out_of_range}},
      {"a line program offset past the section", line_program({}, {}), 4000, 0, 0, {damaged(4000, "lies beyond")}},
      {"a program named in an empty section", section_builder(), 0, 0, 0, {damaged(0, "lies beyond")}},
  };
  for (const malformed_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    output = recording_output();
    // A unit offset other than 0 shows that the message quotes the unit's offset and not a
    // default.
    add_unit(c.stmt_list).unit_offset = kUnitOffset;
    EXPECT_EQ(run(c.section), c.code);
    EXPECT_EQ(output.rows.size(), c.rows);
    EXPECT_EQ(output.status, c.status);
    // The flag is raised by damage to the section only. The program cut inside an opcode under a
    // matching length fails with another message and leaves the flag down.
    EXPECT_EQ(dwarf_damage_reported(), !c.status.empty() && c.status.front().starts_with("ERROR - .debug_line"));
  }
}

}  // namespace
}  // namespace qdx
