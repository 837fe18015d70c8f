// Files made by gcc and clang for little- and big-endian, 32- and 64-bit targets, in DWARF 2 to 4
// and the 64-bit DWARF format, loaded whole and compared with what readelf and llvm-dwarfdump
// read from the same files.
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "core/strkit.h"
#include "loader_support.h"
#include "loaders/dwarf_attributes.h"
#include "loaders/dwarf_line.h"
#include "loaders/dwarf_readers.h"
#include "loaders/elf_loader.h"

namespace qdx {
namespace {

using test::recording_output;

const char* const kFixtures[] = {
    "gcc_x64_dwarf2",    "gcc_x64_dwarf3",      "gcc_x64_dwarf4",     "gcc_x64_dwarf4_64",
    "gcc_i386_dwarf2",   "gcc_i386_dwarf4",     "clang_x64_dwarf2",   "clang_x64_dwarf3",
    "clang_x64_dwarf4",  "clang_x64_dwarf4_64", "clang_i386_dwarf3",  "clang_ppc32_dwarf4",
    "clang_ppc32_dwarf2", "clang_ppc64_dwarf3", "clang_ppc64_dwarf4_64",
    "gcc_x64_dwarf4_paged",
};

const std::map<std::string, std::uint16_t> kFormCodes = {
    {"DW_FORM_addr", 0x01},      {"DW_FORM_block2", 0x03},    {"DW_FORM_block4", 0x04},
    {"DW_FORM_data2", 0x05},     {"DW_FORM_data4", 0x06},     {"DW_FORM_data8", 0x07},
    {"DW_FORM_string", 0x08},    {"DW_FORM_block", 0x09},     {"DW_FORM_block1", 0x0a},
    {"DW_FORM_data1", 0x0b},     {"DW_FORM_flag", 0x0c},      {"DW_FORM_sdata", 0x0d},
    {"DW_FORM_strp", 0x0e},      {"DW_FORM_udata", 0x0f},     {"DW_FORM_ref_addr", 0x10},
    {"DW_FORM_ref1", 0x11},      {"DW_FORM_ref2", 0x12},      {"DW_FORM_ref4", 0x13},
    {"DW_FORM_ref8", 0x14},      {"DW_FORM_ref_udata", 0x15}, {"DW_FORM_indirect", 0x16},
    {"DW_FORM_sec_offset", 0x17}, {"DW_FORM_exprloc", 0x18},  {"DW_FORM_flag_present", 0x19},
    {"DW_FORM_ref_sig8", 0x20},
};

struct dumped_attribute {
  std::string form;
  std::string value;  // the text between the parentheses
};
struct dumped_die {
  std::uint32_t offset;
  int depth;
  std::vector<dumped_attribute> attributes;
};
struct dumped_unit {
  std::uint32_t offset;
  bool dwarf64;
  int version;
  std::uint32_t abbrev_offset;
  int address_size;
  std::vector<dumped_die> dies;
  std::string name, comp_dir;
};

std::uint64_t hex(const std::string& s) { return std::stoull(s, nullptr, 16); }

std::vector<dumped_unit> dump_units(const std::string& text) {
  static const std::regex unit_re(
      R"(^0x([0-9a-f]+): Compile Unit: length = 0x[0-9a-f]+, format = DWARF(32|64), version = 0x([0-9a-f]+), abbr_offset = 0x([0-9a-f]+), addr_size = 0x([0-9a-f]+))");
  static const std::regex die_re(R"(^0x([0-9a-f]+):( +)(DW_TAG_\w+|NULL))");
  // A location list's value runs over several lines; its first line holds the offset.
  static const std::regex attr_re(R"(^\s+(DW_AT_\w+) \[(DW_FORM_\w+)\]\s+\((.*?)\)?$)");
  std::vector<dumped_unit> units;
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  bool in_null = false;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, unit_re)) {
      units.push_back({static_cast<std::uint32_t>(hex(m[1])), m[2] == "64", static_cast<int>(hex(m[3])),
                       static_cast<std::uint32_t>(hex(m[4])), static_cast<int>(hex(m[5])), {}, {}, {}});
    } else if (std::regex_search(line, m, die_re) && !units.empty()) {
      in_null = m[3] == "NULL";
      if (!in_null)
        units.back().dies.push_back({static_cast<std::uint32_t>(hex(m[1])),
                                     static_cast<int>(m[2].length() - 1) / 2, {}});
    } else if (std::regex_match(line, m, attr_re) && !in_null && !units.empty() &&
               !units.back().dies.empty()) {
      dumped_unit& u = units.back();
      u.dies.back().attributes.push_back({m[2], m[3]});
      if (u.dies.size() == 1 && m[1] == "DW_AT_name") u.name = m[3].str().substr(1, m[3].length() - 2);
      if (u.dies.size() == 1 && m[1] == "DW_AT_comp_dir")
        u.comp_dir = m[3].str().substr(1, m[3].length() - 2);
    }
  }
  return units;
}

std::uint64_t le_value(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return v;
}

class elf_fixture : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    path = test::fixture_path(GetParam());
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "fixture not built here: " << path;
    set_elf_loader_output(&output);
    ASSERT_EQ(elf_probe_file(path), 0);
    elf_close();
    ASSERT_EQ(elf_parse_file(path), 0) << elf_error_text(elf_parse_file(path)).str();
  }
  void TearDown() override {
    elf_close();
    set_elf_loader_output(nullptr);
  }
  std::string path;
  recording_output output;
};

TEST_P(elf_fixture, object_records_are_the_load_segments_readelf_lists) {
  std::string text = test::tool_output(QDX_READELF, "-lW", path);
  static const std::regex load_re(
      R"(^\s+LOAD\s+0x([0-9a-f]+) 0x([0-9a-f]+) 0x[0-9a-f]+ 0x([0-9a-f]+) 0x[0-9a-f]+ ([RWE ]+) 0x)");
  struct segment {
    std::uint64_t offset, address, size;
    bool executable;
  };
  std::vector<segment> expected;
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_search(line, m, load_re) && hex(m[3]) != 0)
      expected.push_back({hex(m[1]), hex(m[2]), hex(m[3]), m[4].str().find('E') != std::string::npos});
  ASSERT_FALSE(expected.empty()) << text;
  std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.address < b.address; });

  std::vector<std::uint8_t> file = test::read_bytes(path);
  // A record's address is its segment's p_vaddr plus the addresses its segment's bytes before it
  // fill: the target's words of two bytes, or bytes for the update images.
  for (object_address_unit unit : {object_address_unit::target_word, object_address_unit::byte}) {
    const std::uint32_t per_address = bytes_per_address(unit);
    SCOPED_TRACE(per_address);
    ASSERT_EQ(elf_parse_file(path), 0);
    std::size_t seg = 0;
    std::uint64_t done = 0;
    loader_object_record record;
    for (int guard = 0; guard < 1 << 20; ++guard) {
      ASSERT_EQ(elf_next_object_record(record, unit), 0);
      if (record.length == 0) break;
      ASSERT_LT(seg, expected.size());
      const segment& s = expected[seg];
      EXPECT_EQ(record.address, static_cast<std::uint32_t>(s.address + done / per_address))
          << "record at segment offset " << done;
      EXPECT_EQ((record.memory_space & 1) != 0, s.executable);
      ASSERT_LE(record.length, s.size - done) << "a record never crosses its segment's end";
      EXPECT_TRUE(std::equal(record.data.begin(), record.data.begin() + record.length,
                             file.begin() + static_cast<std::ptrdiff_t>(s.offset + done)));
      done += record.length;
      if (done != s.size) {
        EXPECT_EQ(record.length, kObjectRecordMax) << "only a segment's last record is short";
      }
      if (done == s.size) {
        ++seg;
        done = 0;
      }
    }
    EXPECT_EQ(seg, expected.size()) << "every segment delivered whole";
  }
}

TEST_P(elf_fixture, entries_forms_and_values_match_llvm_dwarfdump) {
  std::vector<dumped_unit> expected =
      dump_units(test::tool_output(QDX_LLVM_DWARFDUMP, "--show-form --debug-info", path));
  const auto& units = information_units();
  ASSERT_EQ(units.size(), expected.size());
  for (std::size_t u = 0; u < units.size(); ++u) {
    const debug_information_unit_type& unit = units[u];
    const dumped_unit& want = expected[u];
    EXPECT_EQ(unit.unit_offset, want.offset);
    EXPECT_EQ(unit.is_64bit != 0, want.dwarf64);
    EXPECT_EQ(unit.version, want.version);
    EXPECT_EQ(unit.abbrev_offset, want.abbrev_offset);
    EXPECT_EQ(unit.address_size, want.address_size);
    ASSERT_EQ(unit.dies.size(), want.dies.size());
    for (std::size_t d = 0; d < unit.dies.size(); ++d) {
      const debug_information_type& die = unit.dies[d];
      const dumped_die& w = want.dies[d];
      SCOPED_TRACE("DIE at 0x" + hex_long(w.offset).str());
      EXPECT_EQ(die.die_offset, w.offset);
      EXPECT_EQ(die.depth, w.depth);
      const debug_abbreviation_type* entry = die_abbreviation(unit, die);
      ASSERT_NE(entry, nullptr);
      ASSERT_EQ(entry->attribute_forms.size(), w.attributes.size());
      for (std::size_t a = 0; a < w.attributes.size(); ++a) {
        const dumped_attribute& att = w.attributes[a];
        std::uint16_t form = attribute_form(unit, die, a);
        EXPECT_EQ(form, kFormCodes.at(att.form)) << att.form;
        auto bytes = attribute_value(unit, die, a);
        std::string value(bytes.begin(), bytes.end());
        switch (dwarf_form_class(form)) {
          case dwarf_form_kind::string:
            EXPECT_EQ("\"" + value + "\"", att.value);
            break;
          case dwarf_form_kind::flag:
            if (form == DW_FORM_flag_present) {
              EXPECT_TRUE(bytes.empty());
            }
            break;
          case dwarf_form_kind::reference: {
            std::uint64_t v = le_value(bytes) + (form == DW_FORM_ref_addr ? 0 : unit.unit_offset);
            EXPECT_EQ(v, hex(att.value.substr(2))) << att.value;
            break;
          }
          case dwarf_form_kind::address:
          case dwarf_form_kind::constant:
          case dwarf_form_kind::section_offset: {
            // Only plain numbers; enumerations and file names are shown by name.
            const std::string& t = att.value;
            if (t.rfind("0x", 0) == 0) {
              EXPECT_EQ(le_value(bytes), hex(t.substr(2))) << t;
            } else if (!t.empty() && (std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '-')) {
              std::int64_t v = static_cast<std::int64_t>(le_value(bytes));
              if (form == DW_FORM_sdata && bytes.size() < 8 && (bytes.back() & 0x80) != 0)
                v -= std::int64_t{1} << (8 * bytes.size());
              EXPECT_EQ(v, std::stoll(t)) << t;
            }
            break;
          }
          default:
            break;
        }
      }
    }
  }
}

TEST_P(elf_fixture, each_die_is_found_at_its_offset_and_nothing_between) {
  const std::vector<dumped_unit> expected =
      dump_units(test::tool_output(QDX_LLVM_DWARFDUMP, "--show-form --debug-info", path));
  std::map<std::uint32_t, std::size_t> unit_of_die;
  // Around each DIE, and the units' headers, the section's end and past it.
  std::set<std::uint32_t> offsets = {debug_info_size(), debug_info_size() + 1, 0xFFFFFFFFu};
  for (std::size_t u = 0; u < expected.size(); ++u) {
    for (std::uint32_t at = expected[u].offset; at < expected[u].offset + 12; ++at)
      offsets.insert(at);
    for (const dumped_die& d : expected[u].dies) {
      unit_of_die[d.offset] = u;
      for (std::uint32_t at = d.offset - 2; at != d.offset + 3; ++at) offsets.insert(at);
    }
  }
  ASSERT_EQ(information_units().size(), expected.size());
  // Asked from no DIE, and from one of each unit (the offset's own unit or another).
  for (std::size_t from = 0; from <= expected.size(); ++from) {
    const std::optional<die_place> near =
        from < expected.size() ? std::optional<die_place>(place_of_die(from, 0)) : std::nullopt;
    for (const std::uint32_t offset : offsets) {
      SCOPED_TRACE("offset 0x" + hex_long(offset).str() + " from unit " + std::to_string(from));
      const std::optional<die_place> found = die_at_offset(offset, near ? &*near : nullptr);
      const auto die = unit_of_die.find(offset);
      if (die == unit_of_die.end()) {
        EXPECT_FALSE(found);
        continue;
      }
      ASSERT_TRUE(found);
      EXPECT_EQ(found->offset(), offset);
      EXPECT_EQ(found->unit_index, die->second);
    }
  }
}

TEST_P(elf_fixture, line_rows_and_files_match_llvm_dwarfdump) {
  std::string text = test::tool_output(QDX_LLVM_DWARFDUMP, "--show-form --debug-info --debug-line", path);
  std::vector<dumped_unit> units = dump_units(text);
  static const std::regex program_re(R"(^debug_line\[0x([0-9a-f]+)\])");
  static const std::regex dir_re(R"(^include_directories\[\s*(\d+)\] = \"(.*)\"$)");
  static const std::regex name_re(R"(^\s+name: \"(.*)\"$)");
  static const std::regex index_re(R"(^\s+dir_index: (\d+)$)");
  static const std::regex row_re(R"(^0x([0-9a-f]+)\s+(\d+)\s+\d+\s+(\d+)\s+\d+\s+\d+\s*(.*)$)");
  std::vector<test::recorded_row> want_rows;
  std::vector<std::string> want_paths;  // per row
  std::vector<std::string> dirs, names;
  std::vector<int> dir_index;
  int program = -1;
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  auto expected_path = [&](std::size_t f) {
    const dumped_unit& u = units[static_cast<std::size_t>(program)];
    std::string p = dir_index[f] > 0 ? dirs[static_cast<std::size_t>(dir_index[f] - 1)] + "/" + names[f]
                    : names[f] == u.name ? u.comp_dir + "/" + names[f]
                                         : names[f];
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
  };
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, program_re)) {
      ++program;
      dirs.clear();
      names.clear();
      dir_index.clear();
    } else if (std::regex_match(line, m, dir_re)) {
      dirs.push_back(m[2]);
    } else if (std::regex_match(line, m, name_re)) {
      names.push_back(m[1]);
    } else if (std::regex_match(line, m, index_re)) {
      dir_index.push_back(std::stoi(m[1]));
    } else if (std::regex_match(line, m, row_re)) {
      std::uint32_t line_number = static_cast<std::uint32_t>(std::stoul(m[2]));
      std::size_t file = std::stoul(m[3]);
      if (line_number == 0 || m[4].str().find("end_sequence") != std::string::npos) continue;
      want_rows.push_back({static_cast<std::uint32_t>(hex(m[1])) >> 1, 0, line_number});
      want_paths.push_back(expected_path(file - 1));
    }
  }
  ASSERT_GE(program, 0) << text;
  ASSERT_FALSE(want_rows.empty());

  ASSERT_EQ(elf_load_debug_information(), 0);
  ASSERT_EQ(output.rows.size(), want_rows.size());
  for (std::size_t i = 0; i < want_rows.size(); ++i) {
    const test::recorded_row& got = output.rows[i];
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(got.address, want_rows[i].address);
    EXPECT_EQ(got.line, want_rows[i].line);
    ASSERT_GE(got.file, 1u);
    EXPECT_EQ(output.files.at(got.file - 1), want_paths[i]);
  }
  // Both units name the shared header: it is registered once.
  EXPECT_EQ(std::count_if(output.files.begin(), output.files.end(),
                          [](const std::string& f) { return f.ends_with("shapes.h"); }),
            1);
}

TEST_P(elf_fixture, the_debug_pass_ends_with_the_entry_point_command_lines) {
  std::string text = test::tool_output(QDX_READELF, "-h", path);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Entry point address:\s+0x([0-9a-f]+))")));
  ASSERT_EQ(elf_load_debug_information(), 0);
  ASSERT_EQ(output.commands.size(), 2u);
  EXPECT_EQ(output.commands[0], "pc " + hex_long(static_cast<std::uint32_t>(hex(m[1]))).str() +
                                    "   ;Setting PC to Elf/Dwarf entry point of application.");
  EXPECT_EQ(output.commands[1],
            "REM           ;Use the \"Gotil main\" command to run to the \"main\" routine. Requires debug "
            "information.");
  EXPECT_EQ(output.compiler_kind, -1) << "gcc and clang are no producer of the table";
}

INSTANTIATE_TEST_SUITE_P(compilers, elf_fixture, ::testing::ValuesIn(kFixtures));

}  // namespace
}  // namespace qdx
