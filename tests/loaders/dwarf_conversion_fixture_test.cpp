// Files made by gcc and clang (DWARF 2 to 4, -O0 to -O2, little- and big-endian) loaded whole
// through the load driver, and the debug database compared with what nm, readelf -s, readelf's
// and llvm-dwarfdump's readings of the same files say: every function and global at its
// address, every data object visible over its enclosing scope, the location bytes the symbols
// keep, the procedure sizes, the formal-parameter lists, and no symbol more.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "debugdb/debug_context.h"
#include "debugdb/debug_trees.h"
#include "debugdb/evaluation_fixtures.h"
#include "debugdb/symbol_evaluation.h"
#include "debugdb/symbol_services.h"
#include "debugdb/symbol_text.h"
#include "debugdb/value_format.h"
#include "commands/command_engine.h"
#include "commands/host_capture.h"
#include "core/status.h"
#include "fresh_library.h"
#include "loader_support.h"
#include "loaders/dwarf_entries.h"
#include "loaders/dwarf_frame.h"
#include "loaders/loader_registry.h"

namespace qdx {
namespace {

const char* const kFixtures[] = {
    "gcc_x64_dwarf2",
    "gcc_x64_dwarf3",
    "gcc_x64_dwarf4",
    "gcc_x64_dwarf4_64",
    "gcc_i386_dwarf2",
    "gcc_i386_dwarf4",
    "clang_x64_dwarf2",
    "clang_x64_dwarf3",
    "clang_x64_dwarf4",
    "clang_x64_dwarf4_64",
    "clang_i386_dwarf3",
    "clang_ppc32_dwarf4",
    "clang_ppc32_dwarf2",
    "clang_ppc64_dwarf3",
    "clang_ppc64_dwarf4_64",
    "gcc_x64_o2_dwarf2",
    "gcc_x64_o2_dwarf4",
    "gcc_i386_o2_dwarf4",
    "clang_x64_o2_dwarf4",
    "clang_ppc32_o2_dwarf2",
    "gcc_x64_dwarf4_paged",
    "gcc_x64_o2_split_dwarf2",
    "gcc_x64_o2_split_dwarf4",
    "clang_x64_o2_split_dwarf2",
    "clang_x64_o2_split_dwarf4",
};

std::uint32_t hex32(const std::string& s) { return static_cast<std::uint32_t>(std::stoull(s, nullptr, 16)); }

// The address of nm's row "TYPE NAME" (a pattern: "[Dd] twin"), none when nm lists no such row.
std::optional<std::uint32_t> nm_address(const std::string& symbols, const std::string& row) {
  std::smatch m;
  if (!std::regex_search(symbols, m, std::regex("(?:^|\\n)([0-9a-f]+) " + row + "\\n"))) return std::nullopt;
  return hex32(m[1]);
}

// A program's function and the global object that shares a name with its local, as nm places
// them: the function's first address and size, and the object's address.
struct function_and_namesake {
  std::uint32_t function = 0;
  std::uint32_t size = 0;
  std::uint32_t namesake = 0;
};
std::optional<function_and_namesake> nm_function_and_namesake(const std::string& path, const std::string& function,
                                                               const std::string& namesake_row) {
  std::smatch m;
  const std::string sized = test::tool_output(QDX_NM, "-S --defined-only", path);
  if (!std::regex_search(sized, m, std::regex("([0-9a-f]+) ([0-9a-f]+) T " + function + "\\n"))) return std::nullopt;
  const std::optional<std::uint32_t> namesake = nm_address(test::tool_output(QDX_NM, "--defined-only", path), namesake_row);
  if (!namesake) return std::nullopt;
  return function_and_namesake{hex32(m[1]), hex32(m[2]), *namesake};
}

using address_range = std::pair<std::uint32_t, std::uint32_t>;  // inclusive

// One DIE as llvm-dwarfdump prints it: its attributes' first lines, by name, and the parts
// (inclusive) its DW_AT_ranges lists, bases applied and empty pairs left out.
struct dumped_die {
  std::uint32_t offset = 0;
  int depth = 0;
  std::string tag;
  std::map<std::string, std::string> at;
  std::vector<address_range> ranges;
  std::vector<address_range> located;  // the ranges of its location list's entries
  int parent = -1;  // index in the list
  int unit = -1;    // index of its compile unit's DIE
};

std::vector<dumped_die> dump_dies(const std::string& text) {
  static const std::regex die_re(R"(^0x([0-9a-f]+):( +)(DW_TAG_\w+|NULL))");
  static const std::regex attr_re(R"(^\s+(DW_AT_\w+)\s+\((.*?)\)?$)");
  static const std::regex range_re(R"(^\s+\[0x([0-9a-f]+), 0x([0-9a-f]+)\)\)?$)");
  static const std::regex located_re(R"(^\s+\[0x([0-9a-f]+), 0x([0-9a-f]+)\): )");
  std::vector<dumped_die> dies;
  std::vector<int> open;  // the DIEs above, by depth
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  bool in_null = false;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, die_re)) {
      in_null = m[3] == "NULL";
      if (in_null) continue;
      dumped_die d;
      d.offset = hex32(m[1]);
      d.depth = static_cast<int>(m[2].length() - 1) / 2;
      d.tag = m[3];
      open.resize(static_cast<std::size_t>(d.depth));
      d.parent = d.depth > 0 ? open.back() : -1;
      d.unit = d.depth > 0 ? open.front() : static_cast<int>(dies.size());
      open.push_back(static_cast<int>(dies.size()));
      dies.push_back(std::move(d));
    } else if (!in_null && !dies.empty() && std::regex_search(line, m, located_re)) {
      const std::uint32_t begin = hex32(m[1]);
      const std::uint32_t end = hex32(m[2]);
      if (begin != end) dies.back().located.push_back({begin, end - 1});
    } else if (!in_null && !dies.empty() && std::regex_match(line, m, range_re)) {
      const std::uint32_t begin = hex32(m[1]);
      const std::uint32_t end = hex32(m[2]);
      if (begin != end) dies.back().ranges.push_back({begin, end - 1});
    } else if (!in_null && !dies.empty() && std::regex_match(line, m, attr_re)) {
      dies.back().at.emplace(m[1], m[2]);
    }
  }
  return dies;
}

// A quoted name: the attribute's own, or the one a reference's value names.
std::string quoted(const std::string& value) {
  const std::size_t first = value.find('"');
  const std::size_t last = value.rfind('"');
  return first == std::string::npos || last == first ? std::string() : value.substr(first + 1, last - first - 1);
}

std::string name_of(const dumped_die& d) {
  for (const char* a : {"DW_AT_name", "DW_AT_abstract_origin", "DW_AT_specification"})
    if (auto it = d.at.find(a); it != d.at.end()) return quoted(it->second);
  return {};
}

bool has(const dumped_die& d, const char* attribute) { return d.at.count(attribute) != 0; }

// The parts of a DIE's code: its low to high PC, or what DW_AT_ranges lists; none without either.
std::vector<address_range> parts_of(const dumped_die& d) {
  if (has(d, "DW_AT_ranges")) return d.ranges;
  if (!has(d, "DW_AT_low_pc") || !has(d, "DW_AT_high_pc")) return {};
  return {{hex32(d.at.at("DW_AT_low_pc")), hex32(d.at.at("DW_AT_high_pc")) - 1}};
}

// Where the code is entered: the low PC; in parts, DW_AT_entry_pc, else the first part listed.
std::uint32_t entry_of(const dumped_die& d) {
  if (!has(d, "DW_AT_ranges")) return has(d, "DW_AT_low_pc") ? hex32(d.at.at("DW_AT_low_pc")) : 0;
  if (has(d, "DW_AT_entry_pc")) return hex32(d.at.at("DW_AT_entry_pc"));
  return d.ranges.empty() ? 0 : d.ranges.front().first;
}

// The part that holds the address, else the first.
address_range part_holding(const std::vector<address_range>& parts, std::uint32_t address) {
  for (const address_range& r : parts)
    if (address >= r.first && address <= r.second) return r;
  return parts.front();
}

// A function's symbol name: an inlined copy keeps only a name of its own, else the one of a
// nameless function, so that it never answers to the name of the function it copies.
std::string function_name(const dumped_die& d) {
  if (d.tag != "DW_TAG_inlined_subroutine") return name_of(d);
  if (has(d, "DW_AT_name")) return quoted(d.at.at("DW_AT_name"));
  const std::uint32_t entry = entry_of(d);
  if (entry == 0) return "Unknown_Function_" + std::to_string(d.offset);
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", entry);
  return text;
}

// Location blocks as readelf's reading of .debug_info gives their bytes, by DIE offset.
std::map<std::uint32_t, std::vector<std::uint8_t>> location_blocks(const std::string& text) {
  static const std::regex die_re(R"(^ <\d+><([0-9a-f]+)>:)");
  static const std::regex block_re(R"(^\s+<[0-9a-f]+>\s+DW_AT_location\s*: \d+ byte block: ([0-9a-f ]+?)\s+\()");
  std::map<std::uint32_t, std::vector<std::uint8_t>> blocks;
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  std::uint32_t die = 0;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, die_re)) {
      die = hex32(m[1]);
    } else if (std::regex_search(line, m, block_re)) {
      std::istringstream bytes(m[1]);
      std::string b;
      while (bytes >> b) blocks[die].push_back(static_cast<std::uint8_t>(std::stoul(b, nullptr, 16)));
    }
  }
  return blocks;
}

// A name as nm or readelf gives it contains the DWARF name as one of its dot-separated parts
// ("values.0", "_start.values").
bool names_the_same(const std::string& symbol_table_name, const std::string& dwarf_name) {
  std::istringstream parts(symbol_table_name);
  std::string part;
  while (std::getline(parts, part, '.'))
    if (part == dwarf_name) return true;
  return false;
}

class conversion_fixture : public fresh_library, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    fresh_library::SetUp();
    path_ = test::fixture_path(GetParam());
    if (!std::filesystem::exists(path_)) GTEST_SKIP() << "fixture not built here: " << path_;
    ASSERT_TRUE(load_debug_file(path_, LOAD_DEBUG_INFORMATION));
    ctx_symbol_tree_to_list();
    for (const debug_symbol_record* group = get_debug_symbol_list(); group != nullptr; group = group->higher)
      for (const debug_symbol_record* s = group; s != nullptr; s = s->same_name) symbols_.emplace(s->name, s);
    ctx_symbol_list_to_tree();
    for (const debug_type_record* t = get_debug_type_list(); t != nullptr; t = t->next) types_.emplace(t->type_number, t);
    dies_ = dump_dies(test::tool_output(QDX_LLVM_DWARFDUMP, "--debug-info", path_));
    ASSERT_FALSE(dies_.empty());
  }

  std::vector<const debug_symbol_record*> named(const std::string& name) const {
    std::vector<const debug_symbol_record*> found;
    for (auto [it, end] = symbols_.equal_range(name); it != end; ++it) found.push_back(it->second);
    return found;
  }
  // The ranges a DIE's symbols are visible over: each part of its parent's code, else its
  // unit's code from its first to its last address; none when neither states code.
  std::vector<address_range> scopes_of(const dumped_die& d) const {
    if (d.depth >= 2) {
      std::vector<address_range> parts = parts_of(dies_[static_cast<std::size_t>(d.parent)]);
      if (!parts.empty()) return parts;
    }
    const std::vector<address_range> unit = parts_of(dies_[static_cast<std::size_t>(d.unit)]);
    if (unit.empty()) return {};
    address_range span = unit.front();
    for (const address_range& r : unit)
      span = {std::min(span.first, r.first), std::max(span.second, r.second)};
    return {span};
  }
  // Whether pass 1 reaches the DIE: only functions and lexical blocks lie above it.
  bool reached(const dumped_die& d) const {
    for (int p = d.parent; p >= 0; p = dies_[static_cast<std::size_t>(p)].parent) {
      const dumped_die& a = dies_[static_cast<std::size_t>(p)];
      if (a.tag != "DW_TAG_compile_unit" && a.tag != "DW_TAG_subprogram" && a.tag != "DW_TAG_inlined_subroutine" &&
          a.tag != "DW_TAG_lexical_block")
        return false;
      if (has(a, "DW_AT_declaration")) return false;
    }
    return true;
  }
  static bool is_function(const dumped_die& d) {
    return (d.tag == "DW_TAG_subprogram" || d.tag == "DW_TAG_inlined_subroutine") && !has(d, "DW_AT_declaration") &&
           !(has(d, "DW_AT_inline") && !has(d, "DW_AT_low_pc") && !has(d, "DW_AT_ranges"));
  }
  static bool is_located_object(const dumped_die& d) {
    return (d.tag == "DW_TAG_variable" || d.tag == "DW_TAG_formal_parameter" || d.tag == "DW_TAG_constant") &&
           has(d, "DW_AT_location");
  }
  // A named object the optimizer removed (gdb's <optimized out>): no location, yet neither a
  // declaration nor a constant, in a scope with code of its own (the unit's for one of the unit
  // or of a namespace), which an abstract instance has not.
  bool is_optimized_out_object(const dumped_die& d) const {
    if ((d.tag != "DW_TAG_variable" && d.tag != "DW_TAG_formal_parameter" && d.tag != "DW_TAG_constant") ||
        has(d, "DW_AT_location") || has(d, "DW_AT_declaration") || name_of(d).empty() || d.parent < 0)
      return false;
    const dumped_die* scope = &dies_[static_cast<std::size_t>(d.parent)];
    // A function's constant is no place either; a unit's or namespace's is not stored.
    const bool unit_level = scope->tag == "DW_TAG_namespace" || scope->tag == "DW_TAG_compile_unit";
    if (unit_level && has(d, "DW_AT_const_value")) return false;
    if (scope->tag == "DW_TAG_namespace") scope = &dies_[static_cast<std::size_t>(d.unit)];
    return has(*scope, "DW_AT_low_pc") || has(*scope, "DW_AT_ranges");
  }

  std::string path_;
  std::multimap<std::string, const debug_symbol_record*> symbols_;
  std::map<std::int32_t, const debug_type_record*> types_;
  std::vector<dumped_die> dies_;
};

// A function is at the address it is entered by, sized by the part of its code it is entered in,
// visible over the part of its enclosing scope that holds its entry, and named at each part of
// its code; an inlined copy names no address, which its caller's code holds.
TEST_P(conversion_fixture, functions_are_stored_at_their_code_with_their_procedure_type) {
  for (const dumped_die& d : dies_) {
    if (!is_function(d) || !reached(d) || (!has(d, "DW_AT_low_pc") && !has(d, "DW_AT_ranges"))) continue;
    const std::string name = function_name(d);
    SCOPED_TRACE(name + " at DIE " + std::to_string(d.offset));
    const std::uint32_t entry = entry_of(d);
    const std::vector<address_range> parts = parts_of(d);
    const std::vector<address_range> scopes = scopes_of(d);
    const debug_symbol_record* found = nullptr;
    for (const debug_symbol_record* s : named(name))
      if (s->attribute == kAttributeFunction && s->type_number == d.offset + type_number_base) found = s;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->address, entry);
    if (!scopes.empty()) {
      const address_range scope = part_holding(scopes, entry);
      EXPECT_EQ(found->scope_start, scope.first);
      EXPECT_EQ(found->scope_end, scope.second);
    }
    const auto type = types_.find(static_cast<std::int32_t>(d.offset + type_number_base));
    ASSERT_NE(type, types_.end());
    EXPECT_EQ(type->second->type_code, type_code::procedure);
    if (!parts.empty()) {
      const address_range entered = part_holding(parts, entry);
      EXPECT_EQ(type->second->more.size, entered.second - entered.first + 1);
    }
    if (d.tag == "DW_TAG_inlined_subroutine") continue;
    std::vector<std::uint32_t> starts = {entry};
    for (const address_range& r : parts) starts.push_back(r.first);
    for (std::uint32_t at : starts) {
      const debug_address_record* record = ctx_find_address_record(at);
      ASSERT_NE(record, nullptr) << std::hex << at;
      EXPECT_EQ(record->symbol->name.view(), name) << std::hex << at;
    }
  }
}

// An object is stored for each part of its enclosing scope (the function in a hot and a cold
// part), each record within its part.
TEST_P(conversion_fixture, data_objects_are_visible_over_their_scope_with_their_location) {
  const auto blocks = location_blocks(test::tool_output(QDX_READELF, "--debug-dump=info", path_));
  static const std::regex address_re(R"(^DW_OP_addr 0x([0-9a-f]+)$)");
  for (const dumped_die& d : dies_) {
    if (!is_located_object(d) || !reached(d)) continue;
    const std::string name = name_of(d);
    const std::vector<address_range> scopes = scopes_of(d);
    for (std::size_t part = 0; part < std::max<std::size_t>(scopes.size(), 1); ++part) {
      SCOPED_TRACE(name + " at DIE " + std::to_string(d.offset) + ", part " + std::to_string(part));
      const std::optional<address_range> scope =
          scopes.empty() ? std::nullopt : std::optional<address_range>(scopes[part]);
      const std::string& location = d.at.at("DW_AT_location");
      std::smatch m;
      const bool static_address = std::regex_match(location, m, address_re);
      // Several objects may share the name: one record must fit this one in every respect.
      auto fits = [&](const debug_symbol_record* s) {
        if (scope && (s->scope_start < scope->first || s->scope_end > scope->second)) return false;
        if (s->attribute == LOCATION_LIST && scope &&
            (s->scope_start != scope->first || s->scope_end != scope->second))
          return false;
        if (static_address) {
          const std::uint8_t symbol_class =
              d.depth == 1 || has(d, "DW_AT_external") ? kAttributeGlobal : kAttributeLocal;
          const debug_address_record* record = ctx_find_address_record(s->address);
          return s->address == hex32(m[1]) && s->attribute == symbol_class && record != nullptr &&
                 record->symbol->name == name;
        }
        if ((s->attribute == LOCATION_FRAME_BASE || s->attribute == LOCATION_EXPRESSION) &&
            blocks.count(d.offset) != 0) {
          if (s->more == nullptr) return false;
          const std::span<const std::uint8_t> more = s->more->bytes();
          return std::vector<std::uint8_t>(more.begin(), more.end()) == blocks.at(d.offset);
        }
        return true;
      };
      const std::vector<const debug_symbol_record*> candidates = named(name);
      const bool found = std::any_of(candidates.begin(), candidates.end(), fits);
      std::ostringstream stored;
      for (const debug_symbol_record* c : candidates)
        stored << " [" << int{c->attribute} << " $" << std::hex << c->address << " "
               << c->scope_start << "-" << c->scope_end << std::dec << "]";
      EXPECT_TRUE(found) << location << "; stored:" << stored.str();
    }
  }
}

// A function is one symbol; a located object one for each part of its scope.
TEST_P(conversion_fixture, no_symbol_is_stored_beyond_the_functions_and_located_objects) {
  std::size_t expected = 0;
  for (const dumped_die& d : dies_) {
    if (!reached(d)) continue;
    if (is_function(d)) ++expected;
    if (is_located_object(d) || is_optimized_out_object(d))
      expected += std::max<std::size_t>(scopes_of(d).size(), 1);
  }
  // And a function inlined wherever it is called (an abstract instance no function completes,
  // which the symbol table does not name): one symbol for each such name.
  std::set<std::string> completed;
  for (const dumped_die& d : dies_)
    if (d.tag == "DW_TAG_subprogram" && has(d, "DW_AT_abstract_origin")) completed.insert(name_of(d));
  const std::string symbol_table = test::tool_output(QDX_NM, "--defined-only", path_);
  std::set<std::string> inlined_only;
  for (const dumped_die& d : dies_)
    if (d.tag == "DW_TAG_subprogram" && reached(d) && has(d, "DW_AT_inline") && !has(d, "DW_AT_low_pc") &&
        !has(d, "DW_AT_ranges") && completed.count(name_of(d)) == 0 &&
        symbol_table.find(" " + name_of(d) + "\n") == std::string::npos)
      inlined_only.insert(name_of(d));
  expected += inlined_only.size();
  // And the parameters and constants a copy with code leaves out of what its origin declares
  // (clang's inlined copies lose the parameters they do not use): one symbol, not available, for
  // each part of the copy.
  std::map<std::uint32_t, std::size_t> by_offset;
  for (std::size_t i = 0; i < dies_.size(); ++i) by_offset.emplace(dies_[i].offset, i);
  for (std::size_t i = 0; i < dies_.size(); ++i) {
    const dumped_die& d = dies_[i];
    if (!is_function(d) || !reached(d) || !has(d, "DW_AT_abstract_origin") || parts_of(d).empty()) continue;
    const auto origin = by_offset.find(hex32(d.at.at("DW_AT_abstract_origin")));
    if (origin == by_offset.end()) continue;
    std::set<std::uint32_t> copied;
    for (const dumped_die& c : dies_)
      if (c.parent == static_cast<int>(i) && has(c, "DW_AT_abstract_origin")) copied.insert(hex32(c.at.at("DW_AT_abstract_origin")));
    for (const dumped_die& c : dies_)
      if (c.parent == static_cast<int>(origin->second) &&
          (c.tag == "DW_TAG_formal_parameter" || (c.tag == "DW_TAG_variable" && has(c, "DW_AT_const_value"))) &&
          has(c, "DW_AT_name") && !has(c, "DW_AT_declaration") && !has(c, "DW_AT_location") && copied.count(c.offset) == 0)
        expected += parts_of(d).size();
  }
  EXPECT_EQ(get_debug_symbol_count(), expected);
  EXPECT_EQ(symbols_.size(), expected);
}

TEST_P(conversion_fixture, the_symbol_tables_names_are_found_at_their_addresses) {
  static const std::regex nm_re(R"(^([0-9a-f]+) ([A-Za-z]) (\S+)$)");
  static const std::set<std::string> linker_names = {"_edata", "_end", "__bss_start", "_GLOBAL_OFFSET_TABLE_", ".TOC."};
  std::set<std::string> dwarf_functions;
  // An object kept in pieces (clang's hooks.0 and hooks.1) has no one address to be named at.
  std::set<std::string> in_pieces;
  for (const dumped_die& d : dies_) {
    if (is_function(d)) dwarf_functions.insert(name_of(d));
    if (is_located_object(d) && d.at.at("DW_AT_location").find("DW_OP_piece") != std::string::npos)
      in_pieces.insert(name_of(d));
  }
  std::istringstream nm(test::tool_output("nm", "", path_));
  std::string line;
  std::smatch m;
  int checked = 0;
  while (std::getline(nm, line)) {
    if (!std::regex_match(line, m, nm_re)) continue;
    const std::string name = m[3];
    const char kind = static_cast<char>(std::tolower(m[2].str()[0]));
    const std::uint32_t address = hex32(m[1]);
    SCOPED_TRACE(line);
    // Thunks of the compiler have no DWARF; a 64-bit PowerPC function's symbol is its descriptor.
    if (linker_names.count(name) != 0 || name.rfind("__", 0) == 0 ||
        (kind != 't' && dwarf_functions.count(name) != 0) ||
        std::any_of(in_pieces.begin(), in_pieces.end(),
                    [&](const std::string& n) { return names_the_same(name, n); }))
      continue;
    if (kind == 't') {
      // gcc's cold part of a function (name.cold) is a part of that function, not one of its own.
      const bool cold_part = name.find(".cold") != std::string::npos;
      bool found = cold_part;
      for (const auto& [symbol_name, s] : symbols_)
        found = found || (s->attribute == kAttributeFunction && s->address == address && names_the_same(name, symbol_name));
      EXPECT_TRUE(found);
      // The address is named by that function, never by a copy inlined at its first instruction.
      const debug_address_record* record = ctx_find_address_record(address);
      ASSERT_NE(record, nullptr);
      EXPECT_TRUE(names_the_same(name, record->symbol->name.str())) << record->symbol->name.view();
    } else {
      const debug_address_record* record = ctx_find_address_record(address);
      ASSERT_NE(record, nullptr);
      EXPECT_TRUE(names_the_same(name, record->symbol->name.str())) << record->symbol->name.view();
    }
    ++checked;
  }
  EXPECT_GT(checked, 4);
}

TEST_P(conversion_fixture, procedure_sizes_are_the_symbol_tables_function_sizes) {
  static const std::regex func_re(R"(^\s+\d+: [0-9a-f]+\s+(\d+) FUNC\s+\w+\s+\w+\s+\S+ (\S+)$)");
  std::istringstream readelf(test::tool_output(QDX_READELF, "-sW", path_));
  std::string line;
  std::smatch m;
  int checked = 0;
  while (std::getline(readelf, line)) {
    // A cold part is sized with nothing: it is a part of its function.
    if (!std::regex_match(line, m, func_re) || m[2].str().rfind("__", 0) == 0 ||
        m[2].str().find(".cold") != std::string::npos)
      continue;
    SCOPED_TRACE(line);
    const std::uint32_t size = static_cast<std::uint32_t>(std::stoul(m[1]));
    bool found = false;
    for (const auto& [name, s] : symbols_) {
      if (s->attribute != kAttributeFunction || !names_the_same(m[2], name)) continue;
      const auto type = types_.find(static_cast<std::int32_t>(s->type_number));
      found = found || (type != types_.end() && type->second->more.size == size);
    }
    EXPECT_TRUE(found);
    ++checked;
  }
  EXPECT_GE(checked, 4);
}

TEST_P(conversion_fixture, formal_parameters_are_listed_under_their_functions) {
  std::map<std::string, std::vector<std::string>> expected;
  for (const dumped_die& d : dies_) {
    if (d.tag != "DW_TAG_formal_parameter" || d.depth < 2 || !reached(d)) continue;
    const std::string function = name_of(dies_[static_cast<std::size_t>(d.parent)]);
    if (function.empty()) continue;
    std::string name = name_of(d);
    if (name.empty()) name = std::to_string(d.offset);
    std::vector<std::string>& names = expected[function];
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  const TElf_Dwarf_Runtime_Infomation_Class* runtime = runtime_information(current_core());
  ASSERT_NE(runtime, nullptr);
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& [function, parameters] : runtime->formal_parameter_lists.lists()) got[function] = parameters.parameter_names;
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(got.empty());
}

// An object held in a register has an address record at the register's number, which no look-up
// of a memory address answers with it.
TEST_P(conversion_fixture, no_address_is_named_by_an_object_in_a_register) {
  set_debug_info_loaded(1);
  set_debug_info_active(1);
  std::size_t in_registers = 0;
  for (const auto& [name, s] : symbols_) {
    if (s->attribute != LOCATION_REGISTER) continue;
    ++in_registers;
    ASSERT_NE(ctx_find_address_record(s->address), nullptr) << name;
    short_string got;
    address_to_symbol(s->address, got);
    const bool named_by_it = ctx_find_address_record(s->address)->symbol == s;
    if (named_by_it) {
      EXPECT_NE(got.str(), name) << "register " << s->address;
    }
  }
  if (std::string_view(GetParam()).find("x64_o2") != std::string_view::npos) {
    EXPECT_GT(in_registers, 0U) << "no object is held in one register here";
  }
}

INSTANTIATE_TEST_SUITE_P(compilers, conversion_fixture, ::testing::ValuesIn(kFixtures));

// Structures are described only where member offsets are blocks: in the DWARF 2 builds.
class structure_fixture : public conversion_fixture {};

TEST_P(structure_fixture, a_member_of_an_array_element_resolves_through_the_stored_types) {
  const std::vector<const debug_symbol_record*> start = named("_start");
  const std::vector<const debug_symbol_record*> points = named("shared_points");
  ASSERT_EQ(start.size(), 1U);
  ASSERT_EQ(points.size(), 1U);
  const debug_symbol_record* found = nullptr;
  evaluated_place place;
  // struct point { int x; short y; unsigned char tag; }: 8 bytes, y at 4.
  ASSERT_TRUE(ctx_resolve_symbol("shared_points[2].y", start[0]->address, found, place, 0, kFreshSearch));
  EXPECT_EQ(found, points[0]);
  EXPECT_EQ(place.address, points[0]->address + 2 * 8 + 4);
}

INSTANTIATE_TEST_SUITE_P(dwarf2, structure_fixture,
                         ::testing::Values("gcc_x64_dwarf2", "gcc_i386_dwarf2", "clang_x64_dwarf2", "clang_ppc32_dwarf2",
                                           "gcc_x64_o2_dwarf2", "clang_ppc32_o2_dwarf2"));

// Optimised builds that keep a function out of line and inline it as well.
class inlined_fixture : public conversion_fixture {
 protected:
  void SetUp() override {
    conversion_fixture::SetUp();
    // What a load with its report marks, and the name services ask.
    set_debug_info_loaded(1);
  }
  void TearDown() override {
    install_target_memory_services(nullptr);
    conversion_fixture::TearDown();
  }
  // The functions of the symbol table, as nm lists them, that DWARF describes and that it names
  // once, at their address, with their size.
  struct function_symbol {
    std::uint32_t address, size;
  };
  std::map<std::string, function_symbol> symbol_table_functions() const {
    std::set<std::string> described;
    for (const dumped_die& d : dies_)
      if (d.tag == "DW_TAG_subprogram" && (has(d, "DW_AT_low_pc") || has(d, "DW_AT_ranges")))
        described.insert(name_of(d));
    static const std::regex func_re(R"(^([0-9a-f]+) ([0-9a-f]+) [Tt] (\S+)$)");
    std::map<std::string, function_symbol> found;
    std::set<std::string> repeated;
    std::istringstream nm(test::tool_output(QDX_NM, "-S --defined-only", path_));
    std::smatch m;
    for (std::string line; std::getline(nm, line);) {
      if (!std::regex_match(line, m, func_re) || described.count(m[3]) == 0) continue;
      if (!found.emplace(m[3], function_symbol{hex32(m[1]), hex32(m[2])}).second)
        repeated.insert(m[3]);
    }
    for (const std::string& name : repeated) found.erase(name);
    return found;
  }
  // The cold parts gcc moves out of functions (name.cold), as nm lists them.
  std::map<std::string, function_symbol> cold_parts() const {
    static const std::regex cold_re(R"(^([0-9a-f]+) ([0-9a-f]+) [Tt] (\S+)\.cold$)");
    std::map<std::string, function_symbol> found;
    std::istringstream nm(test::tool_output(QDX_NM, "-S --defined-only", path_));
    std::smatch m;
    for (std::string line; std::getline(nm, line);)
      if (std::regex_match(line, m, cold_re))
        found.emplace(m[3], function_symbol{hex32(m[1]), hex32(m[2])});
    return found;
  }
};

// Stopped anywhere in the program (in a function's cold part too), or outside it, a function's
// name means the function at its symbol-table address, never a copy inlined somewhere.
TEST_P(inlined_fixture, a_functions_name_finds_its_symbol_table_address_wherever_the_program_stops) {
  const std::map<std::string, function_symbol> functions = symbol_table_functions();
  std::size_t copies = 0;
  for (const dumped_die& d : dies_)
    if (d.tag == "DW_TAG_inlined_subroutine" && functions.count(name_of(d)) != 0) ++copies;
  ASSERT_GT(copies, 0U) << "no copy of an out-of-line function is inlined here";
  testing::use_fake_memory();
  std::vector<std::uint32_t> stops = {0};
  std::map<std::string, function_symbol> code = functions;
  for (const auto& [name, part] : cold_parts()) code.emplace(name + ".cold", part);
  for (const auto& [name, f] : code)
    for (std::uint32_t pc = f.address; pc < f.address + f.size; ++pc) stops.push_back(pc);
  for (std::uint32_t pc : stops) {
    testing::memory().pc = pc;
    for (const auto& [name, f] : functions)
      ASSERT_EQ(static_cast<std::uint32_t>(symbol_to_address(name)), f.address) << name << " at PC " << std::hex << pc;
  }
}

INSTANTIATE_TEST_SUITE_P(optimised, inlined_fixture,
                         ::testing::Values("gcc_i386_o2_inlined", "clang_i386_o2_inlined",
                                           "gcc_x64_o2_split_dwarf2", "gcc_x64_o2_split_dwarf4",
                                           "clang_x64_o2_split_dwarf2",
                                           "clang_x64_o2_split_dwarf4"));

class pointer_parameter_fixture : public inlined_fixture {};

// sum_list's parameter p where it lies in a register (registers read 0 here): p points at 0, and
// its members lie in memory from there.
TEST_P(pointer_parameter_fixture,
       a_member_through_a_pointer_held_in_a_register_is_read_from_memory) {
  std::optional<std::uint32_t> in_register;
  for (const debug_symbol_record* p : named("p")) {
    if (p->attribute == LOCATION_REGISTER) in_register = p->scope_start;
    for (const location_list_type& e : p->location_list())
      if (e.kind == LOCATION_REGISTER && !in_register) in_register = e.low_pc;
  }
  ASSERT_TRUE(in_register) << "p is in no register here";
  testing::use_fake_memory();
  testing::memory().pc = *in_register;
  // struct node { int value; struct node *next; }
  testing::memory().put_long_at_byte(0, 0x12345);
  testing::memory().put_long_at_byte(4, 0x804A008);
  const struct {
    const char* text;
    std::uint32_t address;
    const char* line;
  } cases[] = {
      {"p->value", 0, "p->value : $00012345"},
      {"p->next", 4, "p->next : $0804A008"},
      {"*p", 0, "*p : [Structure] : $08 04 A0 08 00 01 23 45 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(symbol_to_address(c.text), static_cast<std::int32_t>(c.address));
    short_string line;
    format_variable_line(c.text, true, false, line, true, false);
    EXPECT_EQ(line.str(), c.line);
  }
}

INSTANTIATE_TEST_SUITE_P(optimised, pointer_parameter_fixture,
                         ::testing::Values("gcc_i386_o2_inlined", "clang_i386_o2_inlined"));

// What the real readers answer for an address: gdb's `info symbol` for where a function begins (an
// inlined copy begins there too in changes), addr2line -f for a cold part, which gdb names apart.
// The library's look-up names each the function it is in.
class split_fixture : public inlined_fixture {
 protected:
  std::string gdb_symbol_at(std::uint32_t address) const {
    char command[64];
    std::snprintf(command, sizeof command, "-batch -ex 'info symbol 0x%x'", address);
    std::string answer = test::tool_output(QDX_GDB, command, path_);
    const std::size_t in = answer.find(" in section ");
    return in == std::string::npos ? answer : answer.substr(0, in);
  }
  std::string addr2line_function_at(std::uint32_t address) const {
    char args[64];
    std::snprintf(args, sizeof args, "-f -a 0x%x -e", address);
    std::istringstream lines(test::tool_output("addr2line", args, path_));
    std::string line;
    std::getline(lines, line);  // the address
    std::getline(lines, line);
    return line;
  }
};

TEST_P(split_fixture, each_function_and_cold_part_is_named_by_its_function) {
  const std::map<std::string, function_symbol> functions = symbol_table_functions();
  ASSERT_FALSE(functions.empty());
  for (const auto& [name, f] : functions) {
    SCOPED_TRACE(name);
    short_string got;
    address_to_symbol(f.address, got);
    EXPECT_EQ(got.str(), gdb_symbol_at(f.address));
    EXPECT_EQ(got.str(), name);
  }
  for (const auto& [name, part] : cold_parts()) {
    SCOPED_TRACE(name + ".cold");
    short_string got;
    address_to_symbol(part.address, got);
    EXPECT_EQ(got.str(), addr2line_function_at(part.address));
    EXPECT_EQ(got.str(), name);
  }
}

INSTANTIATE_TEST_SUITE_P(optimised, split_fixture,
                         ::testing::Values("gcc_x64_o2_split_dwarf2", "gcc_x64_o2_split_dwarf4",
                                           "clang_x64_o2_split_dwarf2",
                                           "clang_x64_o2_split_dwarf4"));

class cold_part_fixture : public split_fixture {};

// A stop in any part of a function's code, its cold part too, is inside it: each variable and
// parameter of a scope in parts is found by name wherever the reader says it has a location
// there (each entry of its list, or each part of its scope for a block).
TEST_P(cold_part_fixture, a_stop_in_any_part_of_a_function_finds_its_objects) {
  std::size_t in_later_parts = 0;
  for (const dumped_die& d : dies_) {
    if (!is_located_object(d) || !reached(d) || d.depth < 2) continue;
    const std::vector<address_range> scopes = scopes_of(d);
    const std::string name = name_of(d);
    if (scopes.size() < 2 || name.empty()) continue;
    for (std::size_t part = 0; part < scopes.size(); ++part) {
      std::vector<std::uint32_t> stops;
      if (d.located.empty()) stops = {scopes[part].first, scopes[part].second};
      for (const address_range& r : d.located)
        if (r.first >= scopes[part].first && r.first <= scopes[part].second)
          stops.push_back(r.first);
      for (std::uint32_t pc : stops) {
        SCOPED_TRACE(name + " at DIE " + std::to_string(d.offset));
        const debug_symbol_record* s = find_symbol_by_name(active_context(), name, pc, 0);
        ASSERT_NE(s, nullptr) << std::hex << pc;
        EXPECT_LE(s->scope_start, pc);
        EXPECT_GE(s->scope_end, pc);
        if (part > 0) ++in_later_parts;
      }
    }
  }
  EXPECT_GT(in_later_parts, 0U) << "no object has a location in a later part here";
}

INSTANTIATE_TEST_SUITE_P(gcc, cold_part_fixture,
                         ::testing::Values("gcc_x64_o2_split_dwarf2", "gcc_x64_o2_split_dwarf4"));
// A C++ function's name as the debugger keeps it (DWARF's DW_AT_name) from a demangled one:
// without the return type, the class or namespace, the parameters and a clone's note.
std::string unqualified_name(std::string demangled) {
  if (const std::size_t clone = demangled.find(" [clone "); clone != std::string::npos) demangled.resize(clone);
  // A member's qualifiers follow its parameters.
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view q : {" const", " volatile", " &&", " &"})
      if (demangled.ends_with(q)) {
        demangled.resize(demangled.size() - q.size());
        cut = true;
      }
  }
  // The parameters: from the parenthesis that closes the name back to the one that opens them.
  if (!demangled.empty() && demangled.back() == ')') {
    int depth = 0;
    for (std::size_t i = demangled.size(); i-- > 0;) {
      depth += demangled[i] == ')' ? 1 : demangled[i] == '(' ? -1 : 0;
      if (depth == 0) {
        demangled.resize(i);
        break;
      }
    }
  }
  // An operator's name holds the characters the scan below counts: its scope ends before it.
  if (const std::size_t op = demangled.rfind("::operator"); op != std::string::npos &&
      std::none_of(demangled.begin() + static_cast<std::ptrdiff_t>(op + 10), demangled.end(),
                   [](unsigned char c) { return std::isalnum(c) != 0 || c == ' '; }))
    return demangled.substr(op + 2);
  // The scope and a template's return type end at the last "::" or blank outside <>.
  int angle = 0;
  for (std::size_t i = demangled.size(); i-- > 0;) {
    angle += demangled[i] == '>' ? 1 : demangled[i] == '<' ? -1 : 0;
    if (angle == 0 && (demangled[i] == ' ' || (demangled[i] == ':' && i > 0 && demangled[i - 1] == ':')))
      return demangled.substr(i + 1);
  }
  return demangled;
}

// A template's name up to its arguments, which gcc's DWARF and the demangler spell differently
// (largest<short int>, largest<short>).
std::string template_stem(const std::string& name) { return name.substr(0, name.find('<')); }

// A whole program loaded into the host's capture, run with command lines over fake memory.
class command_fixture : public host_capture, public ::testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override {
    install_target_memory_services(nullptr);
    host_capture::TearDown();
  }
  static std::vector<std::string> output_of(const std::string& line) {
    texts().clear();
    execute_command_line(line);
    return texts();
  }
};

// A C++ program of members, an overload, templates, a partially inlined function and a function
// described by its abstract instance alone, loaded whole. nm -C is the reference for where each
// function is, addr2line -f -C for the name at each function's first address; WHEREIS is run
// as a user types it.
// A fixture program's debug information loaded, and commands run on it over fake memory.
class loaded_program_fixture : public command_fixture {
 protected:
  void SetUp() override {
    host_capture::SetUp();
    set_max_address(0xFFFFFF);
    path_ = test::fixture_path(GetParam());
    if (!std::filesystem::exists(path_)) GTEST_SKIP() << "fixture not built here: " << path_;
    ASSERT_TRUE(load_debug_file(path_, LOAD_DEBUG_INFORMATION));
    set_debug_info_loaded(1);
    set_debug_info_active(1);
    testing::use_fake_memory();
  }
  std::string path_;
};

class cxx_fixture : public loaded_program_fixture {
 protected:
  struct nm_function {
    std::string name;  // unqualified
    std::uint32_t address;
    bool clone;        // gcc's name.part.0
  };
  void SetUp() override {
    loaded_program_fixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    static const std::regex func_re(R"(^([0-9a-f]+) [TtWw] (.+)$)");
    std::istringstream nm(test::tool_output(QDX_NM, "-C --defined-only", path_));
    std::smatch m;
    for (std::string line; std::getline(nm, line);)
      if (std::regex_match(line, m, func_re))
        functions_.push_back({unqualified_name(m[2]), hex32(m[1]), m[2].str().find(" [clone ") != std::string::npos});
    // -flto's markers of its units are weak symbols no debug information names.
    const std::map<std::uint32_t, std::string> reference = addr2line_names();
    std::erase_if(functions_, [&reference](const nm_function& f) { return reference.at(f.address) == "??"; });
    ASSERT_FALSE(functions_.empty());
  }
  // -flto drops what nothing calls before the link, and inlines more.
  static bool lto() { return std::string_view(GetParam()).find("_lto") != std::string_view::npos; }
  static std::string whereis_line(std::uint32_t address, const std::string& name) {
    char text[16];
    std::snprintf(text, sizeof text, "%06X", address);
    return "U" + std::string(text) + " = " + name + "\n";
  }
  // addr2line -f -C's function at each address, unqualified: the outermost of those -i lists
  // (a function may begin with an inlined copy).
  std::map<std::uint32_t, std::string> addr2line_names() const {
    std::string args = "-f -i -C -a";
    for (const nm_function& f : functions_) {
      char text[16];
      std::snprintf(text, sizeof text, " 0x%x", f.address);
      args += text;
    }
    std::istringstream lines(test::tool_output("addr2line", args + " -e", path_));
    std::map<std::uint32_t, std::string> names;
    std::uint32_t address = 0;
    for (std::string line, place; std::getline(lines, line);) {
      if (line.starts_with("0x")) {
        address = hex32(line);
      } else if (std::getline(lines, place)) {
        names[address] = unqualified_name(line);
      }
    }
    return names;
  }
  // The names nm gives one address, clones apart: what a user's name must find.
  std::map<std::string, std::uint32_t> unique_names() const {
    std::map<std::string, std::set<std::uint32_t>> at;
    for (const nm_function& f : functions_)
      if (!f.clone) at[f.name].insert(f.address);
    std::map<std::string, std::uint32_t> unique;
    for (const auto& [name, addresses] : at)
      if (addresses.size() == 1) unique.emplace(name, *addresses.begin());
    return unique;
  }

  // What has no place: the variables and functions the DWARF leaves at address 0 (the linker
  // dropped them) and the functions it describes with no code, no declaration or abstract
  // instance (gcc folded them into another's clone, or inlined them everywhere), that nm does
  // not list, by the name their DIE or the DIEs it refers to give.
  std::set<std::string> dropped_names() const {
    std::set<std::string> listed;
    for (const nm_function& f : functions_) listed.insert(f.name);
    std::istringstream objects(test::tool_output(QDX_NM, "-C --defined-only", path_));
    for (std::string line; std::getline(objects, line);)
      if (const std::size_t blank = line.rfind(' '); blank != std::string::npos) listed.insert(line.substr(blank + 1));
    const std::vector<dumped_die> dies = dump_dies(test::tool_output(QDX_LLVM_DWARFDUMP, "--debug-info", path_));
    std::map<std::uint32_t, const dumped_die*> at_offset;
    for (const dumped_die& d : dies) at_offset[d.offset] = &d;
    auto own_name = [&at_offset](const dumped_die& d) {
      const dumped_die* at = &d;
      for (int step = 0; at != nullptr && step < 3; ++step) {
        if (has(*at, "DW_AT_name")) return quoted(at->at.at("DW_AT_name"));
        const char* next = has(*at, "DW_AT_abstract_origin") ? "DW_AT_abstract_origin" : "DW_AT_specification";
        if (!has(*at, next)) break;
        const auto it = at_offset.find(hex32(at->at.at(next)));
        at = it == at_offset.end() ? nullptr : it->second;
      }
      return std::string();
    };
    std::set<std::string> dropped;
    for (const dumped_die& d : dies) {
      bool at_0 = false;
      if (d.tag == "DW_TAG_variable" && has(d, "DW_AT_location")) at_0 = d.at.at("DW_AT_location") == "DW_OP_addr 0x0";
      if (d.tag == "DW_TAG_subprogram" && has(d, "DW_AT_low_pc")) at_0 = hex32(d.at.at("DW_AT_low_pc")) == 0;
      if (d.tag == "DW_TAG_subprogram" && !has(d, "DW_AT_low_pc") && !has(d, "DW_AT_ranges") &&
          !has(d, "DW_AT_declaration") && !has(d, "DW_AT_inline"))
        at_0 = true;
      const std::string name = own_name(d);
      if (at_0 && !name.empty() && name.find('<') == std::string::npos && listed.count(name) == 0)
        dropped.insert(name);
    }
    return dropped;
  }
  // Where the program is stopped for each look-up: outside it, and at each function's start.
  std::vector<std::uint32_t> stops() const {
    std::vector<std::uint32_t> at = {0};
    for (const nm_function& f : functions_) at.push_back(f.address);
    return at;
  }

  std::vector<nm_function> functions_;
};

// Each function's first address is named as addr2line names it (a clone by its function, an
// alias by the function whose code it shares), and address 0, where no function has code, by
// none: neither by a function nor by what the linker dropped, which the DWARF leaves there.
TEST_P(cxx_fixture, each_function_is_named_at_its_first_address_and_none_at_0) {
  const std::map<std::uint32_t, std::string> reference = addr2line_names();
  std::map<std::uint32_t, std::size_t> names_at;
  for (const nm_function& f : functions_) ++names_at[f.address];
  std::size_t clones = 0;
  for (const nm_function& f : functions_) {
    SCOPED_TRACE(f.name);
    short_string got;
    address_to_symbol(f.address, got);
    ASSERT_EQ(reference.count(f.address), 1U);
    EXPECT_EQ(template_stem(got.str()), template_stem(reference.at(f.address)));
    if (names_at[f.address] == 1) {
      EXPECT_EQ(template_stem(got.str()), template_stem(f.name));
    }
    clones += f.clone ? 1 : 0;
  }
  if (std::string_view(GetParam()).starts_with("gxx")) {
    EXPECT_GT(clones, 0U) << "gcc split no function here";
  }
  short_string at_0;
  address_to_symbol(0, at_0);
  for (const nm_function& f : functions_) EXPECT_NE(at_0.str(), f.name);
  const std::set<std::string> dropped = dropped_names();
  std::set<std::string> no_place;
  if (!lto()) no_place = {"never_read_total", "never_called", "~never_made"};
  // gcc folds the second into the first's clone.
  if (!std::string_view(GetParam()).starts_with("clang")) no_place.insert("fold_second");
  for (const std::string& name : no_place) EXPECT_EQ(dropped.count(name), 1U) << name;
  for (const std::string& name : dropped) EXPECT_NE(at_0.str(), name);
}

// Stopped at any function, or outside the program, each name nm gives one address finds that
// address, a destructor's too, and WHEREIS answers each name the command language reads with
// the name addr2line gives the address; what the linker dropped is found nowhere.
TEST_P(cxx_fixture, each_name_finds_the_address_nm_gives_it_wherever_the_program_stops) {
  const std::map<std::uint32_t, std::string> reference = addr2line_names();
  std::map<std::string, std::uint32_t> names;
  // A template by the name the debugger gives its address, whose arguments gcc spells its own way.
  for (const auto& [name, address] : unique_names()) {
    short_string given;
    address_to_symbol(address, given);
    names.emplace(template_stem(given.str()) == template_stem(name) ? given.str() : name, address);
  }
  if (!lto()) {
    ASSERT_EQ(names.count("~counter"), 1U);
  }
  const std::set<std::string> dropped = dropped_names();
  for (std::uint32_t pc : stops()) {
    testing::memory().pc = pc;
    for (const auto& [name, address] : names) {
      SCOPED_TRACE(name + " at PC " + std::to_string(pc));
      EXPECT_EQ(static_cast<std::uint32_t>(symbol_to_address(name)), address);
      // A template's arguments hold a separator of the command language's words.
      if (name.find('<') == std::string::npos) {
        // An alias is named by the function whose code it shares.
        const std::string& at = reference.at(address);
        const std::string given = template_stem(at) == template_stem(name) ? name : at;
        EXPECT_EQ(output_of("whereis " + name), std::vector<std::string>{whereis_line(address, given)});
      }
    }
    // A function the linker dropped answers as a variable it dropped: known, not available.
    for (const std::string& name : dropped) {
      SCOPED_TRACE(name + " at PC " + std::to_string(pc));
      EXPECT_EQ(symbol_to_address(name), -1);
      EXPECT_TRUE(symbol_not_available());
      const std::vector<std::string> not_available = {"UError - Symbol " + name + " is not available.\n",
                                                      "EUnrecognizable or improper parameter value.\n"};
      EXPECT_EQ(output_of("whereis " + name), not_available);
    }
  }
}

// An object of a namespace is found where nm places it, wherever the program stops: clang
// describes it inside the namespace, gcc at the unit's level. One is of a class type, one a
// reference.
TEST_P(cxx_fixture, each_object_of_a_namespace_is_found_where_nm_places_it) {
  static const std::regex object_re(R"(^([0-9a-f]+) [DdRrBb] shapes::(\w+)$)");
  std::istringstream nm(test::tool_output(QDX_NM, "-C --defined-only", path_));
  std::map<std::string, std::uint32_t> objects;
  std::smatch m;
  for (std::string line; std::getline(nm, line);)
    if (std::regex_match(line, m, object_re)) objects.emplace(m[2], hex32(m[1]));
  ASSERT_EQ(objects.size(), 5U) << "spread_count, spread_seen, spread_tag, spread_box and spread_ref";
  for (std::uint32_t pc : stops()) {
    testing::memory().pc = pc;
    for (const auto& [name, address] : objects) {
      SCOPED_TRACE(name + " at PC " + std::to_string(pc));
      EXPECT_EQ(output_of("whereis " + name), std::vector<std::string>{whereis_line(address, name)});
    }
  }
  // Each is one row of MAP, declared in one unit and defined in another (-flto: in its early
  // description, which its concrete DIE completes).
  const std::vector<std::string> map = output_of("map");
  for (const auto& object : objects) {
    const std::string row_start = "U" + object.first + " ";
    EXPECT_EQ(std::count_if(map.begin(), map.end(), [&](const std::string& row) { return row.starts_with(row_start); }), 1)
        << object.first;
  }
}

// The line rows readelf decodes, by the address they begin at; the records keep an address as
// its word (the byte address halved).
TEST_P(cxx_fixture, the_lines_of_what_the_linker_dropped_are_at_no_address) {
  if (lto()) GTEST_SKIP() << "-flto leaves no rows of what nothing calls";
  static const std::regex row_re(R"(^\S+\s+\d+\s+0x([0-9a-f]+)\b.*$)");
  std::istringstream rows(test::tool_output(QDX_READELF, "--debug-dump=decodedline", path_));
  std::set<std::uint32_t> dropped;
  std::set<std::uint32_t> kept;
  std::smatch m;
  for (std::string line; std::getline(rows, line);)
    if (std::regex_match(line, m, row_re)) (hex32(m[1]) < 0x1000 ? dropped : kept).insert(hex32(m[1]));
  ASSERT_FALSE(dropped.empty()) << "no row of a dropped function here";
  ASSERT_FALSE(kept.empty());
  for (std::uint32_t at : dropped) EXPECT_EQ(ctx_find_line_by_address(at >> 1), nullptr) << std::hex << at;
  EXPECT_NE(ctx_find_line_by_address(*kept.begin() >> 1), nullptr);
}

INSTANTIATE_TEST_SUITE_P(cxx, cxx_fixture,
                         ::testing::Values("gxx_x64_o2_members", "clangxx_x64_o2_members", "gxx_x64_o2_members_gold",
                                           "gxx_x64_o2_members_lto", "gxx_x64_o2_members_lto_outlined"));

// A function or variable the linker dropped is known by its name and not available, whichever
// DWARF version leaves it at 0, and so is a function inlined everywhere; its name, a hex number
// too, is never read as one.
class dropped_fixture : public loaded_program_fixture {};

TEST_P(dropped_fixture, what_the_linker_dropped_is_known_and_not_available) {
  const std::string symbols = test::tool_output(QDX_NM, "--defined-only", path_);
  static const std::regex kept_re(R"((?:^|\n)([0-9a-f]+) T kept\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(symbols, m, kept_re));
  for (const char* gone : {"dead", "cab", "add", "beef", "face"})
    ASSERT_EQ(symbols.find(std::string(" ") + gone + "\n"), std::string::npos) << gone << " is kept here";
  const std::uint32_t kept_at = hex32(m[1]);
  const bool code_at_zero = std::string_view(GetParam()).ends_with("_at_zero");
  char kept[32];
  std::snprintf(kept, sizeof kept, "U%06X = kept\n", kept_at);
  // Where code alone starts at 0, the objects dropped and left there do not name it.
  EXPECT_EQ(output_of("whereis kept"), std::vector<std::string>{kept});
  // A function of the name of an object dropped elsewhere is the name's answer (where memory
  // starts at 0, that object has a place there).
  static const std::regex fade_re(R"((?:^|\n)([0-9a-f]+) t fade\n)");
  std::smatch f;
  ASSERT_TRUE(std::regex_search(symbols, f, fade_re));
  char fade[32];
  std::snprintf(fade, sizeof fade, "U%06X = fade\n", hex32(f[1]));
  if (!code_at_zero) {
    EXPECT_EQ(output_of("whereis fade"), std::vector<std::string>{fade});
    // Another unit's static object of the name of a dropped one is that unit's only.
    const std::optional<std::uint32_t> deaf = nm_address(symbols, "d deaf");
    const std::optional<std::uint32_t> fade_twice = nm_address(symbols, "T fade_twice");
    ASSERT_TRUE(deaf && fade_twice) << symbols;
    testing::memory().pc = kept_at;
    EXPECT_EQ(symbol_to_address("deaf"), -1);
    EXPECT_TRUE(symbol_not_available());
    testing::memory().pc = *fade_twice;
    EXPECT_EQ(symbol_to_address("deaf"), static_cast<std::int32_t>(*deaf));
    // So is a static function of the name of an external one: outside its unit, the external.
    const std::optional<std::uint32_t> kept_static = nm_address(symbols, "t kept");
    ASSERT_TRUE(kept_static) << symbols;
    char static_kept[32];
    std::snprintf(static_kept, sizeof static_kept, "U%06X = kept\n", *kept_static);
    EXPECT_EQ(output_of("whereis kept"), std::vector<std::string>{static_kept});
    for (const std::uint32_t pc : {kept_at, 0U}) {
      testing::memory().pc = pc;
      EXPECT_EQ(output_of("whereis kept"), std::vector<std::string>{kept}) << "at PC " << pc;
    }
    // And a static object of that name, in a third unit, is that unit's only.
    const std::optional<std::uint32_t> kept_object = nm_address(symbols, "d kept");
    const std::optional<std::uint32_t> read_third = nm_address(symbols, "T read_third");
    ASSERT_TRUE(kept_object && read_third) << symbols;
    testing::memory().pc = *read_third;
    EXPECT_EQ(symbol_to_address("kept"), static_cast<std::int32_t>(*kept_object));
    // A static function inlined everywhere is not at the code of another unit's static of its name.
    std::vector<std::string> fed_rows;
    for (const std::string& row : output_of("map"))
      if (row.starts_with("Ufed ")) fed_rows.push_back(row);
    ASSERT_EQ(fed_rows.size(), 2U);
    EXPECT_EQ(std::count_if(fed_rows.begin(), fed_rows.end(),
                            [](const std::string& row) { return row.find("(Not Available)") != std::string::npos; }),
              1);
  }
  // Where code starts at 0, a kept function is there: what was dropped and left at 0 too is not,
  // nor does it name it.
  if (code_at_zero) {
    EXPECT_EQ(kept_at, 0U) << "the fixture puts kept first";
    short_string at_0;
    address_to_symbol(0, at_0);
    EXPECT_EQ(at_0.str(), "kept");
  }
  // Nor are the lines of what was dropped anywhere: not at 0, nor where all ones or an address
  // past 32 bits would be cut to (words 7FFFFFFF and 80, 7FFFFFFF for all ones but the last bit).
  if (!code_at_zero) {
    for (const std::uint32_t word : {0x0U, 0x80U, 0x7FFFFFFFU}) EXPECT_EQ(ctx_find_line_by_address(word), nullptr) << word;
  }
  EXPECT_NE(ctx_find_line_by_address(kept_at >> 1), nullptr);
  for (const char* gone : {"dead", "cab", "add", "beef", "face"}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(output_of(std::string("whereis ") + gone),
              (std::vector<std::string>{"UError - Symbol " + std::string(gone) + " is not available.\n",
                                        "E" + std::string(error_message_text(1)) + "\n"}));
  }
}

INSTANTIATE_TEST_SUITE_P(versions, dropped_fixture,
                         ::testing::Values("gcc_x64_dwarf2_dropped", "gcc_x64_dwarf3_dropped",
                                           "clang_x64_dwarf2_dropped", "gcc_x64_dwarf4_dropped",
                                           "clang_x64_dwarf4_dropped_ones", "clang_x64_dwarf2_dropped_high",
                                           "clang_i386_dwarf4_dropped_ones", "clang_x64_dwarf4_dropped_ones32",
                                           "gcc_x64_dwarf4_dropped_at_zero", "clang_x64_dwarf4_dropped_at_zero"));

// Where data starts at 0, an object there is kept: a static place 0 stays a place. The dropped
// beef left there too is not, nor does it name address 0.
class data_at_zero_fixture : public loaded_program_fixture {};

TEST_P(data_at_zero_fixture, an_object_where_data_starts_at_0_is_there) {
  const std::optional<std::uint32_t> fee = nm_address(test::tool_output(QDX_NM, "--defined-only", path_), "D fee");
  ASSERT_TRUE(fee) << "no fee";
  ASSERT_EQ(*fee, 0U) << "the fixture puts fee first";
  EXPECT_EQ(symbol_to_address("fee"), 0);
  EXPECT_FALSE(symbol_not_available());
  EXPECT_EQ(output_of("whereis 0"), std::vector<std::string>{"U000000 = fee\n"});
  EXPECT_EQ(symbol_to_address("beef"), -1);
  EXPECT_TRUE(symbol_not_available());
  // No code is at 0: the lines of the functions dropped and left there are nowhere.
  EXPECT_EQ(ctx_find_line_by_address(0), nullptr);
  // Nor, with no symbol table to ask (its section made another kind), is a function entered at
  // 0; fee, which nothing tells from beef now, is still there.
  const std::string sections = test::tool_output(QDX_READELF, "-SW", path_);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sections, m, std::regex(R"(\[\s*(\d+)\] \.symtab )")));
  std::vector<std::uint8_t> bytes = test::read_bytes(path_);
  std::smatch h;
  const std::string header = test::tool_output(QDX_READELF, "-hW", path_);
  ASSERT_TRUE(std::regex_search(header, h, std::regex(R"(Start of section headers: +(\d+))")));
  const std::size_t headers = std::stoul(h[1]);
  const std::size_t symtab_type = headers + 64 * std::stoul(m[1]) + 4;
  ASSERT_EQ(bytes.at(symtab_type), 2) << "SHT_SYMTAB";
  bytes[symtab_type] = 1;  // SHT_PROGBITS
  test::scratch_folder dir;
  test::write_bytes(dir.file("no_symtab.elf"), bytes);
  ASSERT_TRUE(load_debug_file(dir.file("no_symtab.elf"), LOAD_DEBUG_INFORMATION));
  EXPECT_EQ(symbol_to_address("dead"), -1);
  EXPECT_TRUE(symbol_not_available());
  EXPECT_EQ(symbol_to_address("fee"), 0);
  // A function inlined everywhere is known by its name with no table too, never the number FACE.
  EXPECT_EQ(output_of("whereis face"),
            (std::vector<std::string>{"UError - Symbol face is not available.\n",
                                      "E" + std::string(error_message_text(1)) + "\n"}));
}

INSTANTIATE_TEST_SUITE_P(gcc, data_at_zero_fixture, ::testing::Values("gcc_x64_dwarf4_dropped_data_at_zero"));

// Where an object lies at 0 and the linker left a dropped one there too, the symbol table tells
// them apart: the object in the table at 0 (under its own name, gcc's counter.0, clang's
// count_calls.counter or g++'s _ZN2ns5levelE) is there and names address 0; the dropped ones are
// not available, the global counter too, which only a function's static of its name could stand
// for.
class objects_at_zero_fixture : public loaded_program_fixture {};

TEST_P(objects_at_zero_fixture, the_symbol_table_tells_the_object_at_0_from_a_dropped_one) {
  const std::string_view fixture = GetParam();
  const std::string name = fixture.ends_with("_code") ? "vectors" : fixture.starts_with("gxx") ? "level" : "counter";
  static const std::regex at_zero_re(R"((?:^|\n)0+ [a-zA-Z] (\S+)\n)");
  const std::string symbols = test::tool_output(QDX_NM, "--defined-only", path_);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(symbols, m, at_zero_re)) << symbols;
  ASSERT_NE(m[1].str().find(name), std::string::npos) << "nm has " << m[1] << " at 0";
  for (const char* gone : {" dropped_var\n", " counter\n"})
    ASSERT_EQ(symbols.find(gone), std::string::npos) << gone << " is kept here";
  EXPECT_EQ(output_of("whereis 0"), std::vector<std::string>{"U000000 = " + name + "\n"});
  EXPECT_EQ(output_of("whereis dropped_var"),
            (std::vector<std::string>{"UError - Symbol dropped_var is not available.\n",
                                      "E" + std::string(error_message_text(1)) + "\n"}));
  const std::optional<std::uint32_t> start = nm_address(symbols, "T _start");
  ASSERT_TRUE(start);
  testing::memory().pc = *start;
  EXPECT_EQ(symbol_to_address("counter"), -1);
  EXPECT_TRUE(symbol_not_available());
  // The object at 0, from where it is seen: the function's static in its function.
  if (name == "counter") {
    const std::optional<std::uint32_t> count_calls = nm_address(symbols, "T count_calls");
    ASSERT_TRUE(count_calls);
    testing::memory().pc = *count_calls;
  }
  EXPECT_EQ(symbol_to_address(name), 0);
}

INSTANTIATE_TEST_SUITE_P(compilers, objects_at_zero_fixture,
                         ::testing::Values("gcc_x64_objects_at_zero_code", "clang_x64_objects_at_zero_code",
                                           "gcc_x64_objects_at_zero_bss", "clang_x64_objects_at_zero_bss",
                                           "gxx_x64_objects_at_zero_bss"));

// Where code starts at 0, the symbol table's 0 is a place: gcc's folded twin, an alias of the
// copy there, is at 0 and leaves the address to that copy's name (as addr2line), which a
// parameter held in eax (register 0) does not take either.
class folded_at_zero_fixture : public loaded_program_fixture {};

TEST_P(folded_at_zero_fixture, a_folded_twin_where_code_starts_at_0_is_there) {
  const std::string symbols = test::tool_output(QDX_NM, "--defined-only", path_);
  for (const char* twin : {"t clear_a", "t clear_b"})
    ASSERT_EQ(nm_address(symbols, twin), std::optional<std::uint32_t>(0)) << twin;
  ASSERT_NE(test::tool_output(QDX_LLVM_DWARFDUMP, "--debug-info", path_).find("DW_OP_reg0 EAX"), std::string::npos);
  EXPECT_EQ(symbol_to_address("clear_b"), 0);
  EXPECT_FALSE(symbol_not_available());
  EXPECT_EQ(output_of("whereis clear_b"), std::vector<std::string>{"U000000 = clear_a\n"});
}

INSTANTIATE_TEST_SUITE_P(gcc, folded_at_zero_fixture, ::testing::Values("gcc_i386_o2_folded_at_zero"));

// An inlined copy's parameter is nobody's outside its scope: the function of its name answers,
// at nm's address, wherever the program stops.
class inlined_parameter_fixture : public loaded_program_fixture {};

TEST_P(inlined_parameter_fixture, a_parameter_hides_no_function_of_its_name) {
  const std::string symbols = test::tool_output(QDX_NM, "--defined-only", path_);
  const std::optional<std::uint32_t> address = nm_address(symbols, "T _Z7addressi");
  const std::optional<std::uint32_t> user3 = nm_address(symbols, "T _Z5user3i");
  ASSERT_TRUE(address && user3);
  const std::string info = test::tool_output(QDX_LLVM_DWARFDUMP, "--debug-info", path_);
  ASSERT_TRUE(std::regex_search(info, std::regex(R"(DW_TAG_formal_parameter\n\s+DW_AT_name\s+\("address"\))")))
      << "the fixture has the parameter";
  for (const std::uint32_t pc : {0U, *user3, *address}) {
    SCOPED_TRACE(pc);
    testing::memory().pc = pc;
    EXPECT_EQ(symbol_to_address("address"), static_cast<std::int32_t>(*address));
  }
}

INSTANTIATE_TEST_SUITE_P(gxx, inlined_parameter_fixture, ::testing::Values("gxx_x64_o2_inlined_parameter"));

// A local is its function's meaning of its name all over the function, in no place before its
// location list begins (gdb's <optimized out>); elsewhere the function of the name answers.
class late_local_fixture : public loaded_program_fixture {};

TEST_P(late_local_fixture, a_local_not_yet_placed_is_not_available_and_hides_the_function) {
  const std::optional<function_and_namesake> nm = nm_function_and_namesake(path_, "late", "T address");
  ASSERT_TRUE(nm);
  const std::uint32_t late = nm->function;
  const std::uint32_t size = nm->size;
  const std::optional<std::uint32_t> address = nm->namesake;
  std::smatch m;
  // The local's DIE, as llvm-dwarfdump prints it: a block of lines of its own.
  const std::string info = test::tool_output(QDX_LLVM_DWARFDUMP, "--debug-info", path_);
  std::optional<std::uint32_t> first_entry;
  for (std::size_t at = 0; at < info.size();) {
    const std::size_t end = std::min(info.find("\n\n", at), info.size());
    const std::string die = info.substr(at, end - at);
    if (die.find("DW_TAG_variable") != std::string::npos && die.find("(\"address\")") != std::string::npos &&
        std::regex_search(die, m, std::regex(R"(\[0x([0-9a-f]+),)")))
      first_entry = hex32(m[1]);
    at = end + 2;
  }
  ASSERT_TRUE(first_entry) << "the local has a location list";
  ASSERT_GT(*first_entry, late) << "the local's list begins after its function";
  // From its first entry on, wherever its list puts it, never at the function.
  for (std::uint32_t pc = late; pc < late + size; ++pc) {
    SCOPED_TRACE(pc);
    testing::memory().pc = pc;
    const symbol_value v = symbol_value_in_stores("address");
    if (pc < *first_entry) {
      EXPECT_TRUE(v.not_available);
    }
    EXPECT_NE(v.value, std::optional<std::int32_t>(static_cast<std::int32_t>(*address)));
  }
  for (const std::uint32_t pc : {0U, *address}) {
    testing::memory().pc = pc;
    EXPECT_EQ(symbol_to_address("address"), static_cast<std::int32_t>(*address)) << pc;
  }
}

// A function's constant, which has no place, is its scope's meaning of the name: the global of
// the name is neither read nor written from there, and answers everywhere else.
class local_constant_fixture : public loaded_program_fixture {};

TEST_P(local_constant_fixture, a_functions_constant_hides_the_global_of_its_name) {
  const std::optional<function_and_namesake> nm = nm_function_and_namesake(path_, "scaled", "D counter");
  ASSERT_TRUE(nm);
  const std::uint32_t scaled = nm->function;
  const std::uint32_t size = nm->size;
  const std::optional<std::uint32_t> counter = nm->namesake;
  const std::string info = test::tool_output(QDX_LLVM_DWARFDUMP, "--debug-info", path_);
  ASSERT_TRUE(std::regex_search(info, std::regex(R"(DW_AT_const_value\s+\((0x07|7)\))"))) << "the constant";
  for (std::uint32_t pc = scaled; pc < scaled + size; ++pc) {
    SCOPED_TRACE(pc);
    testing::memory().pc = pc;
    EXPECT_TRUE(symbol_value_in_stores("counter").not_available);
  }
  testing::memory().pc = 0;
  EXPECT_EQ(symbol_value_in_stores("counter").value, std::optional<std::int32_t>(static_cast<std::int32_t>(*counter)));
}

// Where an inlined copy has the range of the block around it, the copy's parameter is what the
// name means there (a constant, so not available), not the block's local of the name.
class nested_same_range_fixture : public loaded_program_fixture {};

TEST_P(nested_same_range_fixture, the_inner_of_two_scopes_of_one_range_answers) {
  const std::string info = test::tool_output(QDX_LLVM_DWARFDUMP, "--debug-info", path_);
  auto ranges_of = [&](const std::string& origin) {
    std::set<std::pair<std::uint32_t, std::uint32_t>> found;
    for (std::size_t k = info.find("DW_TAG_inlined_subroutine"); k != std::string::npos;
         k = info.find("DW_TAG_inlined_subroutine", k + 1)) {
      const std::size_t end = std::min(info.find("\n\n", k), info.size());
      const std::string die = info.substr(k, end - k);
      if (die.find("\"" + origin + "\")") == std::string::npos) continue;
      static const std::regex range_re(R"(\[0x([0-9a-f]+), 0x([0-9a-f]+)\))");
      for (auto it = std::sregex_iterator(die.begin(), die.end(), range_re); it != std::sregex_iterator(); ++it)
        found.emplace(hex32((*it)[1]), hex32((*it)[2]));
    }
    return found;
  };
  const auto inner = ranges_of("appendChar");
  const auto outer = ranges_of("appendSep");
  std::vector<std::pair<std::uint32_t, std::uint32_t>> shared;
  std::set_intersection(inner.begin(), inner.end(), outer.begin(), outer.end(), std::back_inserter(shared));
  ASSERT_FALSE(shared.empty()) << "no part of the copy has the block's range";
  for (const auto& [low, high] : shared)
    for (std::uint32_t pc = low; pc < high; ++pc) {
      SCOPED_TRACE(pc);
      testing::memory().pc = pc;
      EXPECT_TRUE(symbol_value_in_stores("c").not_available);
    }
}

// An inlined copy that leaves out a parameter its origin declares still means that parameter by
// the name over its code (gdb: optimized out): the global of the name answers only elsewhere.
class left_out_parameter_fixture : public loaded_program_fixture {};

TEST_P(left_out_parameter_fixture, a_copys_left_out_parameter_hides_the_global_of_its_name) {
  const std::optional<std::uint32_t> counter =
      nm_address(test::tool_output(QDX_NM, "--defined-only", path_), "D counter");
  ASSERT_TRUE(counter);
  const std::string info = test::tool_output(QDX_LLVM_DWARFDUMP, "--debug-info", path_);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> copies;
  static const std::regex copy_re(
      R"(DW_TAG_inlined_subroutine\n\s+DW_AT_abstract_origin\s+\(0x[0-9a-f]+ "h"\)\n\s+DW_AT_low_pc\s+\(0x([0-9a-f]+)\)\n\s+DW_AT_high_pc\s+\(0x([0-9a-f]+)\))");
  for (auto it = std::sregex_iterator(info.begin(), info.end(), copy_re); it != std::sregex_iterator(); ++it)
    copies.emplace_back(hex32((*it)[1]), hex32((*it)[2]));
  ASSERT_FALSE(copies.empty()) << "h is inlined";
  ASSERT_FALSE(std::regex_search(info, std::regex(R"(DW_AT_abstract_origin\s+\(0x[0-9a-f]+ "counter"\))")))
      << "a copy describes the parameter";
  for (const auto& [low, high] : copies)
    for (std::uint32_t pc = low; pc < high; ++pc) {
      SCOPED_TRACE(pc);
      testing::memory().pc = pc;
      EXPECT_TRUE(symbol_value_in_stores("counter").not_available);
    }
  testing::memory().pc = 0;
  EXPECT_EQ(symbol_value_in_stores("counter").value, std::optional<std::int32_t>(static_cast<std::int32_t>(*counter)));
}

INSTANTIATE_TEST_SUITE_P(clang, left_out_parameter_fixture, ::testing::Values("clang_x64_o2_left_out_parameter"));

// A local of an inlined copy kept in the frame is where the frame base of the function the copy
// lies in puts it: it sits as far from that function's own local as their offsets say.
class inlined_frame_local_fixture : public loaded_program_fixture {};

TEST_P(inlined_frame_local_fixture, a_copys_frame_local_takes_its_functions_frame_base) {
  const std::string info = test::tool_output(QDX_LLVM_DWARFDUMP, "--debug-info", path_);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(DW_AT_location\s+\(DW_OP_fbreg \+?(-?[0-9]+)\)\n\s+DW_AT_name\s+\("vout"\))")));
  const int vout = std::stoi(m[1]);
  ASSERT_TRUE(std::regex_search(
      info, m, std::regex(R"(DW_AT_location\s+\(DW_OP_fbreg \+?(-?[0-9]+)\)\n\s+DW_AT_abstract_origin\s+\(0x[0-9a-f]+ "vin"\))")));
  const int vin = std::stoi(m[1]);
  ASSERT_TRUE(std::regex_search(
      info, m,
      std::regex(R"(DW_TAG_inlined_subroutine\n\s+DW_AT_abstract_origin\s+\(0x[0-9a-f]+ "inner"\)\n\s+DW_AT_low_pc\s+\(0x([0-9a-f]+)\)\n\s+DW_AT_high_pc\s+\(0x([0-9a-f]+)\))")))
      << "inner is inlined into outer";
  for (std::uint32_t pc = hex32(m[1]); pc < hex32(m[2]); ++pc) {
    SCOPED_TRACE(pc);
    testing::memory().pc = pc;
    const symbol_value in_copy = symbol_value_in_stores("vin");
    const symbol_value in_function = symbol_value_in_stores("vout");
    ASSERT_FALSE(in_copy.not_available);
    ASSERT_TRUE(in_copy.value && in_function.value);
    EXPECT_EQ(*in_copy.value - *in_function.value, vin - vout);
  }
}

INSTANTIATE_TEST_SUITE_P(clang, inlined_frame_local_fixture, ::testing::Values("clang_x64_o2_inlined_frame_local"));

// At every PC of a function, a name means the object of the innermost scope holding the PC that
// declares it: a frame local where its offset puts it beside the function's own local, a
// constant not available. An inner copy may have exactly one part of the outer copy's range.
class nested_copy_ranges_fixture : public loaded_program_fixture {};

TEST_P(nested_copy_ranges_fixture, the_innermost_declaring_scope_answers_at_every_pc) {
  const std::vector<dumped_die> dies = dump_dies(test::tool_output(QDX_LLVM_DWARFDUMP, "--debug-info", path_));
  static const std::regex fbreg_re(R"(^DW_OP_fbreg \+?(-?[0-9]+)$)");
  auto frame_offset = [](const dumped_die& d) -> std::optional<int> {
    std::smatch m;
    auto it = d.at.find("DW_AT_location");
    if (it == d.at.end() || !std::regex_match(it->second, m, fbreg_re)) return std::nullopt;
    return std::stoi(m[1]);
  };
  const dumped_die* user = nullptr;
  const dumped_die* mine = nullptr;
  for (const dumped_die& d : dies) {
    if (d.tag == "DW_TAG_subprogram" && name_of(d) == "user" && has(d, "DW_AT_low_pc")) user = &d;
    if (d.tag == "DW_TAG_variable" && name_of(d) == "mine") mine = &d;
  }
  ASSERT_TRUE(user && mine && frame_offset(*mine));
  std::size_t frame_checks = 0;
  std::size_t constant_checks = 0;
  bool inner_shares_a_part = false;
  for (const std::string name : {"x", "gdrop"}) {
    // The scopes that declare the name, with what they declare.
    std::vector<std::pair<const dumped_die*, const dumped_die*>> declaring;
    for (const dumped_die& d : dies)
      if ((d.tag == "DW_TAG_variable" || d.tag == "DW_TAG_formal_parameter") && d.parent >= 0 && name_of(d) == name)
        declaring.emplace_back(&dies[static_cast<std::size_t>(d.parent)], &d);
    for (const auto& [scope, object] : declaring)
      for (const auto& [other, unused] : declaring)
        if (other->depth > scope->depth)
          for (const address_range& part : parts_of(*other))
            for (const address_range& outer : parts_of(*scope)) inner_shares_a_part |= part == outer;
    for (std::uint32_t pc = hex32(user->at.at("DW_AT_low_pc")); pc < hex32(user->at.at("DW_AT_high_pc")); ++pc) {
      const dumped_die* innermost = nullptr;
      int depth = -1;
      for (const auto& [scope, object] : declaring)
        for (const address_range& part : parts_of(*scope))
          if (pc >= part.first && pc <= part.second && scope->depth > depth) {
            innermost = object;
            depth = scope->depth;
          }
      if (innermost == nullptr) continue;
      SCOPED_TRACE(name + " at " + std::to_string(pc));
      testing::memory().pc = pc;
      const symbol_value v = symbol_value_in_stores(name);
      if (const std::optional<int> offset = frame_offset(*innermost)) {
        const symbol_value own = symbol_value_in_stores("mine");
        ASSERT_TRUE(v.value && own.value);
        EXPECT_EQ(*v.value - *own.value, *offset - *frame_offset(*mine));
        ++frame_checks;
      } else if (has(*innermost, "DW_AT_const_value")) {
        EXPECT_TRUE(v.not_available);
        ++constant_checks;
      }
    }
  }
  EXPECT_TRUE(inner_shares_a_part) << "no inner copy has a part of the outer's range";
  EXPECT_GT(frame_checks, 0U);
  EXPECT_GT(constant_checks, 0U);
}

INSTANTIATE_TEST_SUITE_P(clang, nested_copy_ranges_fixture, ::testing::Values("clangxx_x64_o2_nested_copy_ranges"));

INSTANTIATE_TEST_SUITE_P(gcc, nested_same_range_fixture, ::testing::Values("gcc_x64_o2_nested_same_range"));

INSTANTIATE_TEST_SUITE_P(compilers, local_constant_fixture,
                         ::testing::Values("gcc_x64_o2_local_constant", "clang_x64_o2_local_constant"));

INSTANTIATE_TEST_SUITE_P(compilers, late_local_fixture,
                         ::testing::Values("gcc_x64_o2_late_local", "clang_x64_o2_late_local"));

// An object the optimizer removed keeps its name and no location (gdb's <optimized out>): it is
// known and not available wherever the program stops, and its name, a hex number too, is never
// read as one, so nothing is read or written at BEAD for it.
class optimized_out_fixture : public loaded_program_fixture {};

TEST_P(optimized_out_fixture, an_object_with_no_location_is_known_and_not_available) {
  const std::string bead = test::tool_output(QDX_LLVM_DWARFDUMP, "--name=bead", path_);
  ASSERT_NE(bead.find("DW_TAG_variable"), std::string::npos);
  ASSERT_EQ(bead.find("DW_AT_location"), std::string::npos) << "bead keeps a location here";
  const std::string refused = "UError - Symbol bead is not available.\n";
  const debug_symbol_record* fed = find_symbol_by_name(active_context(), "fed", 0, kSearchFunctionFallback);
  ASSERT_NE(fed, nullptr);
  for (const std::uint32_t pc : {fed->address, 0U}) {
    SCOPED_TRACE("stopped at " + std::to_string(pc));
    testing::memory().pc = pc;
    testing::memory().reads.clear();
    EXPECT_EQ(symbol_to_address("bead"), -1);
    EXPECT_TRUE(symbol_not_available());
    short_string line;
    format_variable_line("bead", true, false, line, true, false);
    EXPECT_EQ(line.str(), "bead : [Not Available]");
    EXPECT_EQ(output_of("eval bead"), std::vector<std::string>{refused});
    EXPECT_EQ(output_of("eval bead+1"), std::vector<std::string>{refused});
    EXPECT_EQ(output_of("whereis bead"),
              (std::vector<std::string>{refused, "E" + std::string(error_message_text(1)) + "\n"}));
    EXPECT_EQ(testing::memory().reads, std::vector<std::uint32_t>{});
  }
}

INSTANTIATE_TEST_SUITE_P(compilers, optimized_out_fixture,
                         ::testing::Values("gcc_x64_o2_optimized_out", "gcc_x64_o2_optimized_out_dwarf2", "gcc_x64_o2_lto_optimized_out",
                                           "clang_x64_o2_optimized_out"));

// An object the program's C declares and only an assembly unit defines is where nm puts it, of
// the declaration's type, and an address alone (an absolute symbol) is one too: their names, hex
// numbers too, are not read as numbers. Another unit's static of the name is that unit's only;
// what is declared and defined nowhere (a weak reference) is not available.
class declared_fixture : public loaded_program_fixture {};

TEST_P(declared_fixture, an_object_only_declared_is_where_the_symbol_table_puts_it) {
  const std::string symbols = test::tool_output(QDX_NM, "--defined-only", path_);
  static const std::regex symbol_re(
      R"((?:^|\n)([0-9a-f]+) ([DdAT]) (cab|fab|eab|read_both|read_other|read_fab)(?=\n))");
  std::map<std::string, std::uint32_t> at;
  for (std::sregex_iterator it(symbols.begin(), symbols.end(), symbol_re), end; it != end; ++it)
    at[(*it)[3].str() + (*it)[2].str()] = hex32((*it)[1]);
  // The static fab of the other unit is in the symbol table only where it was not removed.
  const bool static_kept = at.count("fabd") != 0;
  ASSERT_EQ(at.size(), static_kept ? 8U : 7U) << symbols;
  for (const char* name : {"cab", "fab", "eab", "dab"})
    ASSERT_NE(test::tool_output(QDX_LLVM_DWARFDUMP, std::string("--name=") + name, path_).find("DW_AT_declaration"),
              std::string::npos)
        << name << " is not declared here";
  const std::uint32_t cab = at["cabD"];
  testing::memory().put_long_at_byte(cab, 7);
  testing::memory().put_long_at_byte(at["fabD"] + 4, 2);
  const struct {
    std::string text;
    std::uint32_t address;
    std::string line;
  } cases[] = {
      {"cab", cab, "cab : $00000007"},
      {"fab[1]", at["fabD"] + 4, "fab[1] : $00000002"},
      {"eab", at["eabA"], "eab : $00000000"},
  };
  for (const std::uint32_t pc : {at["read_bothT"], 0U}) {
    testing::memory().pc = pc;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text + " at PC " + std::to_string(pc));
      EXPECT_EQ(symbol_to_address(c.text), static_cast<std::int32_t>(c.address));
      short_string line;
      format_variable_line(c.text, true, false, line, true, false);
      EXPECT_EQ(line.str(), c.line);
    }
  }
  char whereis[32];
  std::snprintf(whereis, sizeof whereis, "U%06X = cab\n", cab);
  testing::memory().pc = at["read_bothT"];
  EXPECT_EQ(output_of("whereis cab"), std::vector<std::string>{whereis});
  testing::memory().pc = at["read_otherT"];
  EXPECT_EQ(symbol_to_address("cab"), static_cast<std::int32_t>(at["cabd"])) << "the static in its own unit";
  testing::memory().pc = at["read_fabT"];
  if (static_kept) {
    EXPECT_EQ(symbol_to_address("fab"), static_cast<std::int32_t>(at["fabd"]));
  } else {
    EXPECT_EQ(symbol_to_address("fab"), -1) << "the removed static in its own unit";
    EXPECT_TRUE(symbol_not_available());
  }
  testing::memory().pc = at["read_bothT"];
  EXPECT_EQ(symbol_to_address("dab"), -1);
  EXPECT_TRUE(symbol_not_available());
}

// With -flto the object defined in one unit and declared in the other is one symbol, where nm
// puts it, and a function is one row of MAP.
class lto_fixture : public command_fixture {};

TEST_P(lto_fixture, an_object_declared_and_defined_under_lto_is_one_symbol) {
  const std::string path = test::fixture_path(GetParam());
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "fixture not built here: " << path;
  set_max_address(0xFFFFFF);
  ASSERT_TRUE(load_debug_file(path, LOAD_DEBUG_INFORMATION));
  set_debug_info_loaded(1);
  set_debug_info_active(1);
  testing::use_fake_memory();
  std::smatch m;
  const std::string symbols = test::tool_output(QDX_NM, "--defined-only", path);
  ASSERT_TRUE(std::regex_search(symbols, m, std::regex(R"((?:^|\n)([0-9a-f]+) [Dd] shared_count\n)"))) << symbols;
  EXPECT_EQ(symbol_to_address("shared_count"), static_cast<std::int32_t>(hex32(m[1])));
  const std::vector<std::string> map = output_of("map");
  EXPECT_EQ(std::count_if(map.begin(), map.end(), [](const std::string& row) { return row.starts_with("Ushared_count "); }),
            1);
  // A function's early description, and the one -flto writes for a clone's calls, are no second
  // function beside its concrete copy.
  for (const char* function : {"U_start ", "Uscale ", "Uread_twin ", "Uzero_a ", "Uzero_b ", "Uuse_b "})
    EXPECT_EQ(std::count_if(map.begin(), map.end(), [&](const std::string& row) { return row.starts_with(function); }), 1)
        << function;
  // -flto describes both twins in one unit: the static is its own unit's function's only.
  auto at = [&symbols](const std::string& row) {
    const std::optional<std::uint32_t> address = nm_address(symbols, row);
    EXPECT_TRUE(address) << row;
    return address.value_or(0U);
  };
  testing::memory().pc = at("T _start");
  EXPECT_EQ(symbol_to_address("twin"), static_cast<std::int32_t>(at("[Dd] twin")));
  testing::memory().pc = at("[Tt] read_twin");
  EXPECT_EQ(symbol_to_address("twin"), static_cast<std::int32_t>(at("[Dd] twin\\.lto_priv\\.0")));
}

INSTANTIATE_TEST_SUITE_P(partitions, lto_fixture, ::testing::Values("gcc_x64_o2_lto_declared", "gcc_x64_o2_lto_max_declared"));

// clang describes no declaration of cab: the external is only in the symbol table, and outside
// its own unit the other unit's static cab is not what the name means.
TEST_F(command_fixture, a_static_does_not_stand_in_for_an_external_no_unit_describes) {
  const std::string path = test::fixture_path("clang_x64_dwarf4_declared");
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "fixture not built here: " << path;
  ASSERT_EQ(test::tool_output(QDX_LLVM_DWARFDUMP, "--name=cab", path).find("DW_AT_declaration"), std::string::npos)
      << "this clang describes the declaration";
  set_max_address(0xFFFFFF);
  ASSERT_TRUE(load_debug_file(path, LOAD_DEBUG_INFORMATION));
  set_debug_info_loaded(1);
  set_debug_info_active(1);
  testing::use_fake_memory();
  const std::string symbols = test::tool_output(QDX_NM, "--defined-only", path);
  auto at = [&symbols](const std::string& row) {
    const std::optional<std::uint32_t> address = nm_address(symbols, row);
    EXPECT_TRUE(address) << row;
    return address.value_or(0U);
  };
  for (const std::uint32_t pc : {at("T read_both"), 0U}) {
    SCOPED_TRACE(pc);
    testing::memory().pc = pc;
    EXPECT_EQ(symbol_to_address("cab"), -1);
    EXPECT_TRUE(symbol_not_available());
  }
  testing::memory().pc = at("T read_other");
  EXPECT_EQ(symbol_to_address("cab"), static_cast<std::int32_t>(at("d cab")));
  // Nor for an external function only the symbol table knows.
  EXPECT_EQ(symbol_to_address("deed"), static_cast<std::int32_t>(at("d deed")));
  testing::memory().pc = at("T read_both");
  EXPECT_EQ(symbol_to_address("deed"), -1);
  EXPECT_TRUE(symbol_not_available());
  // Nor a static function for an object only the symbol table knows.
  EXPECT_EQ(symbol_to_address("dace"), -1);
  EXPECT_TRUE(symbol_not_available());
  testing::memory().pc = at("T read_other");
  EXPECT_EQ(symbol_to_address("dace"), static_cast<std::int32_t>(at("t dace")));
}

INSTANTIATE_TEST_SUITE_P(compilers, declared_fixture,
                         ::testing::Values("gcc_x64_dwarf4_declared", "gcc_i386_o2_dwarf2_declared"));

// Where llvm-dwarfdump reads a located object, by DIE offset: one block, or a list's entries with
// their absolute ranges (end exclusive), each as the text of its operations.
struct dumped_location {
  struct entry {
    std::uint32_t begin, end;
    std::string ops;
  };
  bool list = false;
  std::string ops;
  std::vector<entry> entries;
};

std::map<std::uint32_t, dumped_location> dumped_locations(const std::string& text) {
  static const std::regex die_re(R"(^0x([0-9a-f]+):\s+DW_TAG_)");
  static const std::regex block_re(R"(^\s+DW_AT_location\s+\((.*)\)$)");
  static const std::regex list_re(R"(^\s+DW_AT_location\s+\(0x[0-9a-f]+: $)");
  static const std::regex entry_re(R"(^\s+\[0x([0-9a-f]+), 0x([0-9a-f]+)\): (.*)$)");
  std::map<std::uint32_t, dumped_location> found;
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  std::uint32_t die = 0;
  bool in_list = false;
  while (std::getline(in, line)) {
    if (in_list && std::regex_match(line, m, entry_re)) {
      found[die].entries.push_back({hex32(m[1]), hex32(m[2]), m[3]});
      continue;
    }
    in_list = false;
    if (std::regex_search(line, m, die_re)) {
      die = hex32(m[1]);
    } else if (std::regex_match(line, list_re)) {
      found[die].list = in_list = true;
    } else if (std::regex_match(line, m, block_re)) {
      found[die].ops = m[1];
    }
  }
  return found;
}

// Whether the system can read a location of these operations at some PC: every operation one it
// evaluates, and the first no DW_OP_call_frame_cfa, which is no place of an object's own.
bool readable(const std::string& ops) {
  static const std::regex op_re(R"(DW_OP_(\w+))");
  bool any = false;
  for (auto it = std::sregex_iterator(ops.begin(), ops.end(), op_re); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    if (!any && name == "call_frame_cfa") return false;
    if (!test::evaluated_dwarf_operation(name)) return false;
    any = true;
  }
  return any;
}

// Whether the location is memory at address 0: a constant 0 alone (clang's DWARF 2 and 3 give a
// constant value so, which a reader takes for an address), or what the linker dropped.
bool at_address_0(const std::string& ops) {
  static const std::regex zero_re(R"(^DW_OP_(lit0|addr 0x0|const\w* (\+0|0x0))\)?$)");  // a list's last closes it
  return std::regex_match(ops, zero_re);
}

// Whether a loadable segment of the file holds address 0, as readelf lists them.
bool memory_at_0(const std::string& path) {
  static const std::regex load_re(R"(^\s+LOAD\s+0x[0-9a-f]+ 0x0+ )");
  std::istringstream lines(test::tool_output(QDX_READELF, "-lW", path));
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, load_re)) return true;
  return false;
}

// A symbol's locations as ranges of kinds: its list's entries, or its one location over its scope.
std::vector<location_list_type> stored_locations(const debug_symbol_record& s) {
  if (s.attribute == LOCATION_LIST) return {s.location_list().begin(), s.location_list().end()};
  location_list_type e;
  e.low_pc = s.scope_start;
  e.high_pc = s.scope_end;
  e.kind = s.attribute;
  return {e};
}

// The optimised builds, the ones of a global in pieces among them.
const char* const kAvailabilityFixtures[] = {
    "gcc_x64_o2_dwarf2",       "gcc_x64_o2_dwarf4",       "gcc_i386_o2_dwarf4",       "clang_x64_o2_dwarf4",
    "clang_ppc32_o2_dwarf2",   "gcc_i386_o2_inlined",     "clang_i386_o2_inlined",    "gcc_x64_o2_split_dwarf2",
    "gcc_x64_o2_split_dwarf4", "clang_x64_o2_split_dwarf2", "clang_x64_o2_split_dwarf4", "gcc_x64_dwarf2",
    "clang_x64_dwarf4",
};

class availability_fixture : public conversion_fixture {};

// Against llvm-dwarfdump's reading of each located object: where its location holds a piece, is
// empty, uses an operation the system does not evaluate or is address 0 where the program has
// no memory, it is stored not available (with no address record); every other location is
// stored as something to read.
TEST_P(availability_fixture, only_locations_that_cannot_be_read_are_stored_not_available) {
  const auto locations = dumped_locations(test::tool_output(QDX_LLVM_DWARFDUMP, "--debug-info", path_));
  const bool memory_at_zero = memory_at_0(path_);
  auto readable_here = [&](const std::string& ops) { return readable(ops) && (memory_at_zero || !at_address_0(ops)); };
  std::size_t compared = 0;
  for (const dumped_die& d : dies_) {
    if (!is_located_object(d) || !reached(d) || name_of(d).empty()) continue;
    const auto where = locations.find(d.offset);
    ASSERT_NE(where, locations.end());
    const dumped_location& dumped = where->second;
    SCOPED_TRACE(name_of(d) + " at DIE " + std::to_string(d.offset) + ": " + dumped.ops);
    const std::vector<address_range> scopes = scopes_of(d);
    // What each stored range should be: not available where no entry of the reader's covers it
    // or the one that does cannot be read.
    auto expected_unavailable = [&](const location_list_type& e) {
      if (!dumped.list) return !readable_here(dumped.ops);
      for (const dumped_location::entry& r : dumped.entries)
        if (r.begin == e.low_pc && r.end - 1 == e.high_pc) return !readable_here(r.ops);
      for (const dumped_location::entry& r : dumped.entries)
        if (r.begin <= e.low_pc && e.high_pc < r.end) return !readable_here(r.ops);
      return true;
    };
    auto fits = [&](const debug_symbol_record* s) {
      if (!scopes.empty() && std::none_of(scopes.begin(), scopes.end(), [&](const address_range& r) {
            return s->scope_start >= r.first && s->scope_end <= r.second;
          }))
        return false;
      for (const location_list_type& e : stored_locations(*s))
        if ((e.kind == LOCATION_UNAVAILABLE) != expected_unavailable(e)) return false;
      // What has no place has no address record either.
      const debug_address_record* record = ctx_find_address_record(s->address);
      return s->attribute != LOCATION_UNAVAILABLE || record == nullptr || record->symbol != s;
    };
    const std::vector<const debug_symbol_record*> candidates = named(name_of(d));
    EXPECT_TRUE(std::any_of(candidates.begin(), candidates.end(), fits));
    ++compared;
  }
  EXPECT_GT(compared, 0U);
}

INSTANTIATE_TEST_SUITE_P(compilers, availability_fixture, ::testing::ValuesIn(kAvailabilityFixtures));

class list_availability_fixture : public inlined_fixture {};

// Stopped where an object's list gives it a location the system cannot read (gcc -O2: a value
// computed from the caller's registers, DW_OP_entry_value), the object is there but has no
// place: its name gives no address, and the look-up says it is not available.
TEST_P(list_availability_fixture, a_list_entry_that_cannot_be_read_gives_no_place_at_its_pc) {
  testing::use_fake_memory();
  std::size_t met = 0;
  for (const auto& [name, s] : symbols_) {
    if (s->attribute != LOCATION_LIST) continue;
    for (const location_list_type& e : s->location_list()) {
      if (e.kind != LOCATION_UNAVAILABLE) continue;
      testing::memory().pc = e.low_pc;
      if (find_symbol_by_name(active_context(), name, e.low_pc, 0) != s) continue;
      SCOPED_TRACE(name + " at PC " + std::to_string(e.low_pc));
      EXPECT_EQ(symbol_to_address(name), -1);
      EXPECT_TRUE(symbol_not_available());
      ++met;
    }
  }
  EXPECT_GT(met, 0U) << "no list here has an entry the system cannot read";
}

INSTANTIATE_TEST_SUITE_P(gcc, list_availability_fixture,
                         ::testing::Values("gcc_x64_o2_dwarf4", "gcc_i386_o2_dwarf4"));

// clang keeps each member of the static hooks in a global of its own, which DWARF describes as
// pieces: nothing the system reads is hooks, so it is shown as not available wherever the program
// stops, EVAL and a command that takes it as a value fail with a line that says so, and nothing
// is read at address 0 for it.
class pieces_fixture : public command_fixture {
 protected:
  void SetUp() override {
    host_capture::SetUp();
    set_max_address(0xFFFFFF);
    const std::string path = test::fixture_path(GetParam());
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "fixture not built here: " << path;
    ASSERT_TRUE(load_debug_file(path, LOAD_DEBUG_INFORMATION));
    set_debug_info_loaded(1);
    set_debug_info_active(1);
    const std::string info = test::tool_output(QDX_LLVM_DWARFDUMP, "--debug-info", path);
    ASSERT_NE(info.find("DW_OP_piece"), std::string::npos) << "hooks is in no pieces here";
    testing::use_fake_memory();
    // What a read at address 0 would show.
    testing::memory().put_long_at_byte(0, 0x12345678);
  }
};

TEST_P(pieces_fixture, a_global_in_pieces_is_not_available_and_gives_no_value) {
  const debug_symbol_record* hooks = find_symbol_by_name(active_context(), "hooks", 0, 0);
  ASSERT_NE(hooks, nullptr);
  EXPECT_EQ(hooks->attribute, LOCATION_UNAVAILABLE);
  EXPECT_EQ(hooks->flags, kSymbolFlagGlobalUnavailable);
  EXPECT_TRUE(format_symbol_line(active_context(), hooks).str().ends_with("(Not Available)"));
  const std::string refused = "UError - Symbol hooks is not available.\n";
  const struct {
    const char* line;
    std::vector<std::string> output;
  } commands[] = {
      {"eval hooks", {refused}},
      {"eval hooks+1", {refused}},
      {"eval 1+hooks", {refused}},
      {"whereis hooks", {refused, "E" + std::string(error_message_text(1)) + "\n"}},
  };
  // Stopped in the code that writes hooks, in the code that reads it, and outside the program.
  for (const char* stop : {"set_hooks", "read_hooks", ""}) {
    const debug_symbol_record* function = *stop != '\0' ? find_symbol_by_name(active_context(), stop, 0, 0) : nullptr;
    testing::memory().pc = function != nullptr ? function->address : 0;
    SCOPED_TRACE(std::string("stopped at ") + stop);
    testing::memory().reads.clear();
    // Members are named only where the structure is described: in DWARF 2.
    std::vector<std::string> names = {"hooks", "&hooks"};
    if (std::string_view(GetParam()).ends_with("dwarf2")) names.insert(names.end(), {"hooks.before", "hooks.after"});
    for (const std::string& text : names) {
      SCOPED_TRACE(text);
      short_string line;
      format_variable_line(text, true, false, line, true, false);
      EXPECT_EQ(line.str(), text + " : [Not Available]");
      EXPECT_EQ(symbol_to_address(text), -1);
      EXPECT_FALSE(symbol_to_address_found());
      EXPECT_TRUE(symbol_not_available());
    }
    for (const auto& c : commands) {
      SCOPED_TRACE(c.line);
      EXPECT_EQ(output_of(c.line), c.output);
    }
    EXPECT_EQ(testing::memory().reads, std::vector<std::uint32_t>{}) << "nothing is read for hooks";
  }
  // The global beside it, at an address, still reads.
  EXPECT_EQ(output_of("eval values").size(), 1U);
  EXPECT_EQ(output_of("eval values").front().front(), 'U');
}

INSTANTIATE_TEST_SUITE_P(clang, pieces_fixture,
                         ::testing::Values("clang_x64_o2_split_dwarf2", "clang_x64_o2_split_dwarf4"));


// A type by what it describes, not by its number: its code, name, sizes, lists and, in turn, the
// types it refers to. Offsets as names differ between builds and are left out. With
// structures_untyped a structure reads as the untyped record the conversion makes of one it
// cannot describe.
class type_describer {
 public:
  explicit type_describer(bool structures_untyped) : structures_untyped_(structures_untyped) {
    for (const debug_type_record* t = get_debug_type_list(); t != nullptr; t = t->next)
      types_.emplace(static_cast<std::uint32_t>(t->type_number), t);
  }
  std::string operator()(std::uint32_t number) {
    if (number < kFirstTypeRecordNumber) return "code " + std::to_string(number);
    auto it = types_.find(number);
    if (it == types_.end()) return "missing";
    const debug_type_record& t = *it->second;
    const std::string_view own = t.name;
    const bool offset_name = !own.empty() && std::all_of(own.begin(), own.end(), ::isdigit);
    const std::string name = offset_name ? "#" : t.name.str();
    if (!visiting_.insert(number).second) return "@" + name;
    const bool as_untyped = structures_untyped_ && t.type_code == type_code::structure;
    const std::int32_t code = as_untyped ? type_code::untyped : t.type_code;
    const debug_more_record& m = as_untyped ? untyped_more_ : t.more;
    std::ostringstream o;
    o << code << " " << name << " size " << m.size << " total " << m.total_size << " [";
    for (std::uint32_t d : m.dims_or_members()) o << (code == type_code::array ? std::to_string(d) : (*this)(d)) << ",";
    o << "] names";
    for (const record_name& n : m.names()) o << " " << n.view();
    o << " values";
    for (std::uint32_t v : m.enum_values()) o << " " << v;
    o << " members";
    for (std::span<const std::uint32_t> e : m.member_table()) o << " " << e.size();
    for (std::uint32_t ref : {m.target_type, m.element_type, m.return_type})
      if (ref != 0) o << " -> (" << (*this)(ref) << ")";
    visiting_.erase(number);
    return o.str();
  }
  std::size_t count(std::int32_t code) const {
    return static_cast<std::size_t>(
        std::count_if(types_.begin(), types_.end(), [&](const auto& e) { return e.second->type_code == code; }));
  }

 private:
  bool structures_untyped_;
  const debug_more_record untyped_more_{};
  std::map<std::uint32_t, const debug_type_record*> types_;
  std::set<std::uint32_t> visiting_;
};

class version_pair : public fresh_library, public ::testing::WithParamInterface<std::pair<const char*, const char*>> {
 protected:
  // The types of the symbols of each name (optimisation may keep a different number of them), and
  // how many structures the build has.
  std::map<std::string, std::set<std::string>> symbol_types(const char* fixture, bool structures_untyped,
                                                                 std::size_t& structures) {
    const std::string path = test::fixture_path(fixture);
    if (!std::filesystem::exists(path)) return {};
    EXPECT_TRUE(load_debug_file(path, LOAD_DEBUG_INFORMATION));
    type_describer describe(structures_untyped);
    structures = describe.count(type_code::structure);
    std::map<std::string, std::set<std::string>> found;
    ctx_symbol_tree_to_list();
    for (const debug_symbol_record* group = get_debug_symbol_list(); group != nullptr; group = group->higher)
      for (const debug_symbol_record* s = group; s != nullptr; s = s->same_name)
        found[s->name.str()].insert(describe(s->type_number));
    ctx_symbol_list_to_tree();
    return found;
  }
};

// Both versions describe every type alike, but for structures: DWARF 2 gives member offsets only
// as expression blocks, which make a structure record; DWARF 3 and 4 compilers give constants,
// which leave it untyped.
TEST_P(version_pair, dwarf_2_and_4_give_the_same_types_but_for_structures) {
  const auto [dwarf2, dwarf4] = GetParam();
  std::size_t structures2 = 0, structures4 = 0;
  const auto types2 = symbol_types(dwarf2, true, structures2);
  const auto types4 = symbol_types(dwarf4, false, structures4);
  if (types2.empty() || types4.empty()) GTEST_SKIP() << "fixtures not built here";
  EXPECT_GT(structures2, 0U);
  EXPECT_EQ(structures4, 0U);
  EXPECT_EQ(types2, types4);
}

INSTANTIATE_TEST_SUITE_P(builds, version_pair,
                         ::testing::Values(std::pair{"gcc_x64_dwarf2", "gcc_x64_o0_dwarf4"},
                                           std::pair{"clang_x64_dwarf2", "clang_x64_dwarf4"}));

}  // namespace
}  // namespace qdx

namespace qdx {
namespace {

// The five database dumps of one small fixture, checked once by hand against llvm-dwarfdump,
// kept as golden files. They hold for the compiler that made them: another producer skips the
// test (QDX_WRITE_GOLDEN=1 writes the files anew, to be checked again).
class golden_dumps : public fresh_library {};

TEST_F(golden_dumps, of_the_gcc_dwarf_2_fixture) {
  const std::string fixture = "gcc_x64_dwarf2";
  const std::string path = test::fixture_path(fixture);
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "fixture not built here";
  const std::string golden = std::string(QDX_GOLDEN_DIR) + "/" + fixture;
  static const std::regex producer_re(R"re(DW_AT_producer\s+\("([^"]*)"\))re");
  std::smatch m;
  const std::string info = test::tool_output(QDX_LLVM_DWARFDUMP, "--debug-info", path);
  ASSERT_TRUE(std::regex_search(info, m, producer_re));
  const bool write = std::getenv("QDX_WRITE_GOLDEN") != nullptr;
  if (write) {
    std::filesystem::create_directories(golden);
    std::ofstream(golden + "/producer.txt") << m[1] << "\n";
  }
  std::string producer;
  std::getline(std::ifstream(golden + "/producer.txt"), producer);
  if (producer != m[1]) GTEST_SKIP() << "golden files of " << producer << ", fixture of " << m[1];

  // The load driver writes the dumps while the trace files are on.
  test::scratch_folder dir;
  set_load_trace_directories(dir.file(""), dir.file(""));
  set_trace_files(1);
  ASSERT_TRUE(load_debug_file(path, LOAD_DEBUG_INFORMATION));
  set_trace_files(0);
  // Paths hold the folder the fixture was compiled in, which differs between checkouts.
  std::string folder = QDX_FIXTURE_SOURCE_DIR;
  std::replace(folder.begin(), folder.end(), '/', '\\');
  for (const char* name : {"file.dat", "line.dat", "symbol.dat", "address.dat", "type.dat"}) {
    SCOPED_TRACE(name);
    std::string got = test::read_text(dir.file(name));
    for (std::size_t at = got.find(folder); at != std::string::npos; at = got.find(folder, at))
      got.replace(at, folder.size(), "<fixtures>");
    if (write) std::ofstream(golden + "/" + name, std::ios::binary) << got;
    EXPECT_EQ(got, test::read_text(golden + "/" + name));
  }
}

}  // namespace
}  // namespace qdx
