// The load's steps that run two halves at once: the whole-file read of a large file, the DIE
// tables of a large .debug_info and the lists' conversion into trees. Each gives what the same
// step on one thread gives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "debugdb/debug_builders.h"
#include "debugdb/debug_context.h"
#include "debugdb/debug_trees.h"
#include "core/record_region.h"
#include "loaders/dwarf_attributes.h"
#include "loaders/dwarf_readers.h"
#include "loaders/load_file_cache.h"
#include "loaders/section_builder.h"

namespace qdx {
namespace {

template <class R, class Key>
void in_order(const R* r, Key key, std::vector<decltype(key(*r))>& out) {
  // The trees are balanced, so the recursion stays shallow.
  if (r == nullptr) return;
  in_order(r->lower.get(), key, out);
  out.push_back(key(*r));
  in_order(r->higher.get(), key, out);
}

template <class R, class Key>
std::vector<decltype(std::declval<Key>()(std::declval<const R&>()))> listed(const R* head, Key key) {
  std::vector<decltype(key(*head))> out;
  for (const R* r = head; r != nullptr; r = r->higher) out.push_back(key(*r));
  return out;
}

TEST(load_steps, the_three_lists_become_trees_of_their_own_order) {
  debug_context c;
  // Out of order, so that the lists' order is the builders' and not the arrival's.
  for (std::uint32_t i = 0; i < 20000; ++i) {
    const std::uint32_t n = (i * 7919) % 20000;
    ASSERT_TRUE(PUT_DEBUG_LINE(c, n * 4, 1, i));
    ASSERT_TRUE(PUT_DEBUG_SYMBOL(c, 0, 1, 0, nullptr, 0, 0xFFFFFFFF, n, {}, "s" + std::to_string(n), nullptr));
    ASSERT_TRUE(PUT_DEBUG_ADDRESS(c, n * 2, c.db.new_symbol));
  }
  auto line_of = [](const debug_line_record& r) { return r.line_number; };
  auto address_of = [](const debug_address_record& r) { return r.address; };
  auto name_of = [](const debug_symbol_record& r) { return r.name.str(); };
  const auto lines = listed(c.db.lines.head, line_of);
  const auto addresses = listed(c.db.addresses.head, address_of);
  const auto names = listed(c.db.symbol_head, name_of);
  ASSERT_EQ(lines.size(), 20000U);
  ASSERT_EQ(addresses.size(), 20000U);
  ASSERT_EQ(names.size(), 20000U);

  lists_to_trees(c);
  settle_trees(c);
  EXPECT_EQ(c.db.lines.head, nullptr);
  EXPECT_EQ(c.db.addresses.head, nullptr);
  EXPECT_EQ(c.db.symbol_head, nullptr);
  std::vector<std::uint32_t> tree_lines;
  std::vector<std::uint32_t> tree_addresses;
  std::vector<std::string> tree_names;
  in_order(c.db.lines.root, line_of, tree_lines);
  in_order(c.db.addresses.root, address_of, tree_addresses);
  in_order(c.db.symbol_root, name_of, tree_names);
  EXPECT_EQ(tree_lines, lines);
  EXPECT_EQ(tree_addresses, addresses);
  EXPECT_EQ(tree_names, names);
}

// The symbols' and addresses' trees begun beside the line records: the lines keep coming while
// they are made, and whatever next reads or changes those lists waits for them.
TEST(load_steps, the_symbol_and_address_trees_are_made_beside_the_lines) {
  enum class next_step { trees, symbol_put, address_put, name_found };
  for (const next_step step : {next_step::trees, next_step::symbol_put, next_step::address_put, next_step::name_found}) {
    SCOPED_TRACE(static_cast<int>(step));
    debug_context c;
    for (std::uint32_t i = 0; i < 20000; ++i) {
      const std::uint32_t n = (i * 7919) % 20000;
      ASSERT_TRUE(PUT_DEBUG_SYMBOL(c, 0, 1, 0, nullptr, 0, 0xFFFFFFFF, n, {}, "s" + std::to_string(n), nullptr));
      ASSERT_TRUE(PUT_DEBUG_ADDRESS(c, n * 2, c.db.new_symbol));
    }
    auto name_of = [](const debug_symbol_record& r) { return r.name.str(); };
    auto address_of = [](const debug_address_record& r) { return r.address; };
    auto line_of = [](const debug_line_record& r) { return r.line_number; };
    std::vector<std::string> names = listed(c.db.symbol_head, name_of);
    std::vector<std::uint32_t> addresses = listed(c.db.addresses.head, address_of);
    begin_symbol_and_address_trees(c);
    EXPECT_TRUE(c.db.trees_beside.joinable());
    for (std::uint32_t i = 0; i < 20000; ++i) ASSERT_TRUE(PUT_DEBUG_LINE(c, ((i * 7919) % 20000) * 4, 1, i));
    const std::vector<std::uint32_t> lines = listed(c.db.lines.head, line_of);
    switch (step) {
      case next_step::trees: {
        lists_to_trees(c);
        settle_trees(c);
        std::vector<std::string> tree_names;
        std::vector<std::uint32_t> tree_addresses;
        std::vector<std::uint32_t> tree_lines;
        in_order(c.db.symbol_root, name_of, tree_names);
        in_order(c.db.addresses.root, address_of, tree_addresses);
        in_order(c.db.lines.root, line_of, tree_lines);
        EXPECT_EQ(tree_names, names);
        EXPECT_EQ(tree_addresses, addresses);
        EXPECT_EQ(tree_lines, lines);
        break;
      }
      case next_step::symbol_put:
        ASSERT_TRUE(PUT_DEBUG_SYMBOL(c, 0, 1, 0, nullptr, 0, 0xFFFFFFFF, 1, {}, "s10000a", nullptr));
        names.insert(std::upper_bound(names.begin(), names.end(), std::string("s10000a")), "s10000a");
        EXPECT_EQ(listed(c.db.symbol_head, name_of), names);
        break;
      case next_step::address_put:
        ASSERT_TRUE(PUT_DEBUG_ADDRESS(c, 3, nullptr));
        addresses.insert(std::upper_bound(addresses.begin(), addresses.end(), 3U), 3U);
        EXPECT_EQ(listed(c.db.addresses.head, address_of), addresses);
        break;
      case next_step::name_found: {
        const debug_symbol_record* found = find_symbol_by_name(c, "s1234", 0, 0);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->address, 1234U);
        break;
      }
    }
  }
}

// The trees are made beside what follows the load: whatever next reads or changes the line
// records waits for them.
TEST(load_steps, the_line_tree_is_made_beside_what_follows_the_load) {
  enum class next_step { line_found, line_put, cleared };
  for (const next_step step : {next_step::line_found, next_step::line_put, next_step::cleared}) {
    SCOPED_TRACE(static_cast<int>(step));
    debug_context c;
    for (std::uint32_t i = 0; i < 20000; ++i) ASSERT_TRUE(PUT_DEBUG_LINE(c, ((i * 7919) % 20000) * 4, 1, i));
    auto line_of = [](const debug_line_record& r) { return r.line_number; };
    std::vector<std::uint32_t> lines = listed(c.db.lines.head, line_of);
    lists_to_trees(c);
    switch (step) {
      case next_step::line_found: {
        const debug_line_record* found = find_line_by_address(c, 7919 * 4);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->line_number, 1U);
        break;
      }
      case next_step::line_put:
        ASSERT_TRUE(PUT_DEBUG_LINE(c, 2, 1, 99999));
        lines.insert(lines.begin() + 1, 99999U);
        EXPECT_EQ(listed(c.db.lines.head, line_of), lines);
        break;
      case next_step::cleared:
        clear_debug_database(c);
        EXPECT_EQ(c.db.lines.head, nullptr);
        EXPECT_EQ(c.db.lines.root, nullptr);
        EXPECT_EQ(c.db.line_count, 0U);
        break;
    }
  }
}

// Sizes either side of where a read is split in two, with and without first bytes read before.
TEST(load_steps, a_large_file_is_read_whole_in_two_halves) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qdx_load_steps_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "large.bin").string();
  constexpr std::size_t kSplitFrom = 8 * 1024 * 1024;
  struct read_case {
    std::size_t size;
    std::size_t head;  // read first in the same load; 0: none
  };
  const read_case cases[] = {
      {kSplitFrom - 1, 0}, {kSplitFrom, 0}, {kSplitFrom + 4097, 0}, {kSplitFrom + 4097, 5}, {3 * kSplitFrom + 1, 4096},
  };
  for (const read_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes after " + std::to_string(c.head));
    std::vector<std::uint8_t> bytes(c.size);
    // No page and no half repeats another.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 12));
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const load_file_scope scope;
    if (c.head != 0) {
      ASSERT_EQ(read_file_head(path, c.head).size(), c.head);
    }
    const file_bytes got = read_whole_file(path);
    ASSERT_TRUE(got);
    ASSERT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got.span().begin()));
  }
  std::filesystem::remove_all(folder);
}

// A section large enough to be read in two halves at once: 2700 units of 101 bytes, so the
// second reading begins at unit 1350, inside a word of the DIE index that holds DIEs of both.
// Each unit: a compile unit named by a string offset, 28 variables, the null that closes them.
constexpr std::size_t kHalvedUnits = 2700;
constexpr std::size_t kUnitBytes = 101;
constexpr std::size_t kHeaderBytes = 11;
constexpr std::size_t kVariables = 28;
constexpr std::size_t kMiddleUnit = 1350;

struct halved_case {
  const char* name;
  std::size_t bad_string_unit;  // its compile unit's string offset points past .debug_str
  std::size_t overrun_unit;     // its closing null is a DIE whose value runs into the next header
  std::size_t unknown_code_unit;  // its first variable's code is not in the table
  std::uint8_t code;
  std::vector<std::string> status;
  std::size_t cut = 0;  // bytes the section's end cuts off the last unit, its length as written
  std::size_t also_bad_string_unit = ~std::size_t{0};
};

class lines_output final : public stores_nothing_output {
 public:
  void status_line(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

using test::abbreviation_table;
using test::append_unit;
using test::section_builder;

TEST(load_steps, a_large_debug_info_is_read_in_two_halves_as_one_reading_reads_it) {
  constexpr std::size_t kNone = ~std::size_t{0};
  constexpr std::uint8_t kOverrunCode = 4;
  constexpr std::uint8_t kUnknownCode = 9;
  section_builder abbrev =
      abbreviation_table({{1, DW_TAG_compile_unit, true, {{DW_AT_name, DW_FORM_strp}}},
                          {2, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_string}}},
                          {kOverrunCode, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_data4}}}});
  section_builder str;
  str.raw({0}).text("cu");
  dwarf_section_places places;
  places.abbrev_size = static_cast<std::uint32_t>(abbrev.size());
  places.debug_str = str.bytes;
  places.debug_str_present = true;
  const std::string unexpected = "Warning - DWARF compilation unit header begins or ends unexpectedly";
  const std::string go_on = "Attempting to continue loading DWARF information";
  const std::string illegal = "Warning - illegal string in debug_string section";
  const std::string damaged = "ERROR - .debug_info is damaged: the compilation unit at offset " +
                              dwarf_offset_text((kHalvedUnits - 1) * kUnitBytes) + " runs past the end of the section.";
  const std::string out_of_range = "Error Loading Elf/Dware : Object Data Out of Range 1.";
  constexpr std::size_t kLast = kHalvedUnits - 1;
  // .debug_str is said damaged once, at the first unit whose string lies beyond it.
  auto no_string = [](std::size_t unit) {
    return "ERROR - .debug_str is damaged: the string at offset 0x00010000 (of the compilation unit at .debug_info "
           "offset " + dwarf_offset_text(unit * kUnitBytes) + ") lies beyond the end of the section.";
  };
  const halved_case cases[] = {
      {"every unit as written", kNone, kNone, kNone, 0, {}},
      {"the unit before the middle running into it", kNone, kMiddleUnit - 1, kNone, 0, {unexpected, go_on}},
      {"warnings on both sides, in the order of their units", 100, 2000, kNone, 0,
       {illegal, no_string(100), unexpected, go_on}},
      {"warnings on both sides, the other way round", 2000, 100, kNone, 0, {unexpected, go_on, illegal, no_string(2000)}},
      {"strings beyond .debug_str on both sides", 100, kNone, kNone, 0, {illegal, no_string(100), illegal}, 0, 2000},
      {"an unknown code after the middle", kNone, kNone, 2000, kElfErrorDebugInfo, {}},
      {"an unknown code before the middle", kNone, kNone, 100, kElfErrorDebugInfo, {}},
      {"the last unit cut after its last DIE", kNone, kNone, kNone, 0, {damaged}, 1},
      {"a warning before the middle and the last unit cut", 100, kNone, kNone, 0, {illegal, no_string(100), damaged}, 1},
      {"a warning in the cut unit after its damage", kLast, kNone, kNone, 0, {damaged, illegal, no_string(kLast)}, 1},
      // The second reading fails, and the first, reading on past the middle, meets the damage.
      {"the last unit cut inside a DIE", kNone, kNone, kNone, kElfErrorDebugInfo, {damaged, out_of_range}, 2},
  };
  for (const halved_case& c : cases) {
    SCOPED_TRACE(c.name);
    dwarf_readers_clear();
    lines_output output;
    ASSERT_EQ(read_debug_str(str.bytes, byte_order::little, output), 0);
    ASSERT_EQ(read_debug_abbrev(abbrev.bytes, byte_order::little, output), 0);
    section_builder info;
    for (std::size_t u = 0; u < kHalvedUnits; ++u) {
      section_builder dies;
      dies.u8(1).u32(u == c.bad_string_unit || u == c.also_bad_string_unit ? 0x10000 : 1);
      for (std::size_t v = 0; v < kVariables; ++v)
        dies.u8(u == c.unknown_code_unit && v == 0 ? kUnknownCode : 2).text("v");
      dies.u8(u == c.overrun_unit ? kOverrunCode : 0);
      append_unit(info, {}, dies.bytes);
    }
    ASSERT_EQ(info.size(), kHalvedUnits * kUnitBytes);
    info.bytes.resize(info.size() - c.cut);
    ASSERT_EQ(read_debug_info(info.bytes, byte_order::little, places, output), c.code);
    EXPECT_EQ(output.lines, c.status);
    EXPECT_EQ(dwarf_damage_reported(), c.cut != 0 || c.bad_string_unit != kNone || c.also_bad_string_unit != kNone);
    const std::vector<debug_information_unit_type>& units = information_units();
    if (c.code != 0 && c.unknown_code_unit == kNone) {
      EXPECT_EQ(units.size(), kHalvedUnits);
      continue;
    }
    if (c.code != 0) {
      ASSERT_EQ(units.size(), c.unknown_code_unit + 1);
      const std::size_t die = c.unknown_code_unit * kUnitBytes + kHeaderBytes + 5;
      EXPECT_NE(dwarf_failure_reason().find("DIE at .debug_info offset " + dwarf_offset_text(die)), std::string::npos)
          << dwarf_failure_reason();
      continue;
    }
    ASSERT_EQ(units.size(), kHalvedUnits);
    for (std::size_t u = 0; u < kHalvedUnits; ++u) {
      const debug_information_unit_type& unit = units[u];
      SCOPED_TRACE(u);
      ASSERT_EQ(unit.unit_offset, u * kUnitBytes);
      ASSERT_EQ(unit.dies.size(), 1 + kVariables + (u == c.overrun_unit ? 1 : 0));
      for (std::size_t k = 0; k < unit.dies.size(); ++k) {
        const std::uint32_t offset = unit.dies[k].die_offset;
        ASSERT_EQ(offset, unit.unit_offset + kHeaderBytes + (k == 0 ? 0 : 5 + 3 * (k - 1)));
        ASSERT_EQ(unit.dies[k].depth, k == 0 ? 0 : 1);
        ASSERT_EQ(unit.find_die(offset), static_cast<std::ptrdiff_t>(k));
        ASSERT_EQ(unit.find_die(offset + 1), -1);
      }
    }
  }
  dwarf_readers_clear();
}

// A file of 41 chunks read into the region: the parts kept stay whole where they are, each chunk
// outside them goes back and is handed out next, and while a second holder remains nothing goes.
TEST(load_steps, a_file_in_region_chunks_keeps_only_its_parts) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qdx_load_parts_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "parts.bin").string();
  constexpr std::size_t kChunk = kRegionChunkBytes;
  constexpr std::size_t kChunks = 41;
  std::vector<std::uint8_t> bytes(40 * kChunk + 123);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 12));
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  file_bytes got = read_whole_file(path);
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(got.in_region_chunks());
  const std::uint8_t* base = got.span().data();
  const auto chunk_of = [base](const void* p) {
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - base) / kChunk;
  };
  const auto inside = [&](const void* p) { return p >= base && p < base + kChunks * kChunk; };
  // Across the first two chunks, the last byte of chunk 5, an empty part, the file's last bytes.
  const std::span<const std::uint8_t> across = got.span().subspan(kChunk - 10, 20);
  const std::span<const std::uint8_t> last_byte = got.span().subspan(6 * kChunk - 1, 1);
  const std::span<const std::uint8_t> empty = got.span().subspan(20 * kChunk, 0);
  const std::span<const std::uint8_t> tail = got.span().subspan(got.size() - 3);
  const auto unchanged = [&](std::span<const std::uint8_t> part) {
    const auto from = static_cast<std::ptrdiff_t>(part.data() - base);
    return std::equal(part.begin(), part.end(), bytes.begin() + from);
  };
  {
    file_parts shared(got);
    shared.keep_only({across});
    void* next = take_region_chunks();
    EXPECT_FALSE(inside(next));
    give_back_region_chunks(next);
  }
  file_parts parts(std::move(got));
  parts.keep_only({across, last_byte, empty, tail});
  std::vector<void*> taken;
  for (std::size_t i = 0; i < kChunks - 4; ++i) {
    void* chunk = take_region_chunks();
    ASSERT_TRUE(inside(chunk)) << i;
    const std::size_t n = chunk_of(chunk);
    EXPECT_TRUE(n != 0 && n != 1 && n != 5 && n != 40) << n;
    std::memset(chunk, 0xEE, kChunk);
    taken.push_back(chunk);
  }
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end());
  EXPECT_TRUE(unchanged(across));
  EXPECT_TRUE(unchanged(last_byte));
  EXPECT_TRUE(unchanged(tail));
  for (void* chunk : taken) give_back_region_chunks(chunk);
  // Less kept later: the chunks of the parts let go come next.
  parts.keep_only({last_byte});
  taken.clear();
  std::vector<std::size_t> freed;
  for (int i = 0; i < 3; ++i) {
    taken.push_back(take_region_chunks());
    ASSERT_TRUE(inside(taken.back()));
    freed.push_back(chunk_of(taken.back()));
  }
  for (void* chunk : taken) give_back_region_chunks(chunk);
  std::sort(freed.begin(), freed.end());
  EXPECT_EQ(freed, (std::vector<std::size_t>{0, 1, 40}));
  EXPECT_TRUE(unchanged(last_byte));
}

}  // namespace
}  // namespace qdx
