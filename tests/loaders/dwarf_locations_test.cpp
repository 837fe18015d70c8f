// The location classification: tables of hand-made location blocks, .debug_loc lists and
// frame bases (kinds, ranges, bases, clipping, order, frame-base expansion, the limits), then
// every location and frame base of files that gcc and clang made, against readelf's decoding of
// the same bytes.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <tuple>

#include "core/strkit.h"
#include "debugdb/debug_context.h"
#include "loader_support.h"
#include "loaders/dwarf_expression.h"
#include "loaders/dwarf_locations.h"
#include "loaders/dwarf_readers.h"
#include "loaders/elf_loader.h"

namespace qdx {
namespace {

using bytes = std::vector<std::uint8_t>;
using range = std::pair<std::uint32_t, std::uint32_t>;  // inclusive
using test::recording_output;
using test::section_builder;

// The opcode that pushes the constant n, for n from 0 to 31. The cast keeps the result a byte, so
// it can stand in the braced byte lists below without narrowing.
constexpr std::uint8_t lit(int n) { return static_cast<std::uint8_t>(DW_OP_lit0 + n); }
constexpr std::uint32_t S = LOCATION_STATIC, R = LOCATION_REGISTER, E = LOCATION_EXPRESSION, F = LOCATION_FRAME_BASE,
                        U = LOCATION_UNAVAILABLE;
// The scope most cases classify in, 0x1000 to 0x1FFF, both ends included.
constexpr std::uint32_t kScopeLow = 0x1000;
constexpr std::uint32_t kScopeHigh = 0x1FFF;
const bytes kCfa = {DW_OP_call_frame_cfa};
// The operand 0x7C is the signed LEB128 form of -4.
const bytes kFbreg = {DW_OP_fbreg, 0x7C};
// A frame base in a list: an expression (a list's DW_OP_call_frame_cfa entry would keep no bytes).
const bytes kBreg7 = {DW_OP_breg0 + 7, 8};

// What a classified entry should hold. The defaults suit a location that cannot be read; a case
// fills in only the fields its kind uses. Both ends of the range are inclusive, unlike those in
// .debug_loc.
struct entry_want {
  std::uint32_t kind;
  std::uint32_t low, high;
  std::uint32_t value = 0;  // the static address
  std::uint32_t reg = 0;    // register_or_offset
  bytes expression = {};
  bytes frame_base = {};
};

// One line of text for an entry, used in failure traces and, by reading_now, to compare whole
// readings. std::hex stays in force once set, so everything after the kind is hexadecimal, the
// sizes included.
std::string describe(const location_list_type& e) {
  std::ostringstream o;
  o << "kind " << e.kind << " [" << std::hex << e.low_pc << ", " << e.high_pc << "] value " << e.value << " reg "
    << e.register_or_offset << " expression " << e.expression.size() << " frame base " << e.frame_base_expression.size();
  return o.str();
}

// Compares the entries position by position, so order matters. The size check must come first and
// be fatal, or the loop could index past the end of got; it leaves this helper only, not the test
// that called it.
void expect_entries(std::span<const location_list_type> got, const std::vector<entry_want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const location_list_type& g = got[i];
    const entry_want& w = want[i];
    SCOPED_TRACE("entry " + std::to_string(i) + ": " + describe(g));
    EXPECT_EQ(g.kind, w.kind);
    EXPECT_EQ(g.low_pc, w.low);
    EXPECT_EQ(g.high_pc, w.high);
    EXPECT_EQ(g.value, w.value);
    EXPECT_EQ(g.register_or_offset, w.reg);
    EXPECT_EQ(bytes(g.expression.begin(), g.expression.end()), w.expression);
    EXPECT_EQ(bytes(g.frame_base_expression.begin(), g.frame_base_expression.end()), w.frame_base);
    // No case has a field for location_word, since it is expected to be 0 for every kind.
    EXPECT_EQ(g.location_word, 0U);
  }
}

// .debug_loc entries of 4-byte addresses (or of the size given), end exclusive as in the file.
struct loc_entry {
  std::uint64_t begin, end;
  bytes expression;
};
// Builds one list: for each entry the begin, the end, a 2-byte expression length and the
// expression. With 4-byte addresses the length stands at byte 8 and the expression at byte 10.
// Passing terminated as false leaves out the closing pair of zero addresses, which is how the cut
// lists are made.
bytes debug_loc(const std::vector<loc_entry>& entries, std::size_t address_size = 4, bool big = false,
                bool terminated = true) {
  section_builder b(big);
  auto address = [&](std::uint64_t v) {
    if (address_size == 2) b.u16(v); else if (address_size == 8) b.u64(v); else b.u32(v);
  };
  for (const loc_entry& e : entries) {
    address(e.begin);
    address(e.end);
    b.u16(e.expression.size());
    b.bytes.insert(b.bytes.end(), e.expression.begin(), e.expression.end());
  }
  if (terminated) {
    address(0);
    address(0);
  }
  return b.bytes;
}

// Compile units made by the real readers from hand-made .debug_abbrev and .debug_info (DWARF 4,
// 4-byte addresses): functions with a frame base in a block or in .debug_loc, lexical blocks and
// variables.
class hand_made_units {
 public:
  // These double as the abbreviation codes. Each is declared in the constructor with the
  // attributes noted here, and the functions that write a DIE must put its values in that same
  // order.
  enum code : std::uint8_t {
    unit = 1,
    function_block = 2,  // DW_AT_low_pc, DW_AT_high_pc as a length, DW_AT_frame_base exprloc
    function_list = 3,   // DW_AT_low_pc, DW_AT_high_pc an address, DW_AT_frame_base sec_offset
    variable = 4,        // DW_AT_location exprloc
    lexical_block = 5,
    function_bare = 6,   // no frame base
    function_padded = 7,  // as function_block, after more values than a walk keeps
  };
  hand_made_units() {
    // Writes one abbreviation declaration, ended by a pair of zeros. A DIE declared with children
    // takes the DIEs after it as its own until a null entry closes it.
    auto entry = [&](code c, std::uint16_t tag, bool children, std::initializer_list<std::pair<int, int>> attributes) {
      abbrev_.uleb(c).uleb(tag).u8(children ? 1 : 0);
      for (auto [name, form] : attributes) abbrev_.uleb(name).uleb(form);
      abbrev_.uleb(0).uleb(0);
    };
    entry(unit, DW_TAG_compile_unit, true, {});
    entry(function_block, DW_TAG_subprogram, true,
          {{DW_AT_low_pc, DW_FORM_addr}, {DW_AT_high_pc, DW_FORM_data4}, {DW_AT_frame_base, DW_FORM_exprloc}});
    entry(function_list, DW_TAG_subprogram, true,
          {{DW_AT_low_pc, DW_FORM_addr}, {DW_AT_high_pc, DW_FORM_addr}, {DW_AT_frame_base, DW_FORM_sec_offset}});
    entry(variable, 0x34, false, {{DW_AT_location, DW_FORM_exprloc}});
    entry(lexical_block, 0x0B, true, {});
    entry(function_bare, DW_TAG_subprogram, true, {});
    // Written by hand because the number of filler attributes comes from kMax. They push the low
    // PC, the high PC and the frame base beyond the values whose places a walk keeps.
    abbrev_.uleb(function_padded).uleb(DW_TAG_subprogram).u8(1);
    for (std::size_t i = 0; i < die_value_places::kMax; ++i) abbrev_.uleb(kDeclLine).uleb(DW_FORM_data1);
    abbrev_.uleb(DW_AT_low_pc).uleb(DW_FORM_addr).uleb(DW_AT_high_pc).uleb(DW_FORM_data4);
    abbrev_.uleb(DW_AT_frame_base).uleb(DW_FORM_exprloc).uleb(0).uleb(0);
    // A code of 0 ends the abbreviation table.
    abbrev_.uleb(0);
    // The unit header: a length that read() fills in, version 4, abbreviation offset 0 and 4-byte
    // addresses.
    info_.u32(0).u16(4).u32(0).u8(4);
    // The unit's own DIE takes position 0, so the first function or variable added gets 1.
    die(unit);
  }
  ~hand_made_units() { dwarf_readers_clear(); }
  hand_made_units(const hand_made_units&) = delete;
  hand_made_units& operator=(const hand_made_units&) = delete;

  // Each DIE's position in the unit's list.
  std::size_t die(code c) {
    info_.uleb(c);
    return dies_++;
  }
  std::size_t function_with_block(std::uint32_t low, std::uint32_t length, const bytes& frame_base) {
    std::size_t at = die(function_block);
    info_.u32(low).u32(length);
    block(frame_base);
    return at;
  }
  std::size_t function_padded_with_block(std::uint32_t low, std::uint32_t length, const bytes& frame_base) {
    std::size_t at = die(function_padded);
    // One byte for each filler attribute of the declaration. A different count here would make the
    // low PC and all values after it be read from the wrong place.
    for (std::size_t i = 0; i < die_value_places::kMax; ++i) info_.u8(1);
    info_.u32(low).u32(length);
    block(frame_base);
    return at;
  }
  // The high PC is the first address past the function, as an address and not a length; loc_offset
  // is where its list begins in .debug_loc.
  std::size_t function_with_list(std::uint32_t low, std::uint32_t high, std::uint32_t loc_offset) {
    std::size_t at = die(function_list);
    info_.u32(low).u32(high).u32(loc_offset);
    return at;
  }
  std::size_t variable_at(const bytes& location) {
    std::size_t at = die(variable);
    block(location);
    return at;
  }
  // Writes the null entry that closes the innermost open DIE. It takes no position in the DIE
  // list, so dies_ stays as it is.
  void end_children() { info_.uleb(0); }
  // Reads the sections into information_units().
  void read() {
    // The unit length does not count its own four bytes.
    info_.patch32(0, info_.size() - 4);
    test::recording_output out;
    dwarf_section_places places;
    places.abbrev_size = static_cast<std::uint32_t>(abbrev_.size());
    ASSERT_EQ(read_debug_abbrev(abbrev_.bytes, byte_order::little, out), 0);
    ASSERT_EQ(read_debug_info(info_.bytes, byte_order::little, places, out), 0);
    ASSERT_EQ(information_units().size(), 1U);
    ASSERT_EQ(information_units()[0].dies.size(), dies_);
  }

 private:
  // An exprloc value is a ULEB128 length followed by that many bytes.
  void block(const bytes& b) {
    info_.uleb(b.size());
    info_.bytes.insert(info_.bytes.end(), b.begin(), b.end());
  }
  static constexpr std::uint16_t kDeclLine = 0x3B;
  section_builder abbrev_, info_;
  std::size_t dies_ = 0;
};

// The frame-base table of a function whose DW_AT_frame_base lists these ranges, each with the
// expression kBreg7.
void frame_bases_over(const std::vector<range>& ranges) {
  // The old table goes first because the bytes it views are replaced below. With no ranges it
  // stays empty, which is how a case says that there is no frame base.
  clear_frame_base_entries();
  if (ranges.empty()) return;
  std::vector<loc_entry> list;
  // The ranges are inclusive and the list's ends are exclusive. The sum is made in 64 bits so that
  // a high of 0xFFFFFFFF does not wrap to 0.
  for (auto [low, high] : ranges) list.push_back({low, std::uint64_t{high} + 1, kBreg7});
  // The table views the list's bytes, which must outlive the classification that reads it.
  static bytes loc;
  loc = debug_loc(list);
  hand_made_units units;
  units.function_with_list(0, 0xFFFFFFFF, 0);
  // Neither the function nor the unit is closed with a null entry; the unit's length ends the
  // tree.
  std::size_t variable = units.variable_at(kFbreg);
  units.read();
  ASSERT_EQ(find_frame_base(0, variable, {loc, byte_order::little, 0}), 0);
  ASSERT_EQ(frame_base_entries().size(), ranges.size());
}

// One location block, the entries it should give over the standard scope, and the frame bases in
// force. stack_after lists the values left on the evaluation stack, the last one pushed first;
// without it the stack is not checked.
struct block_case {
  const char* name;
  bytes expression;
  std::vector<entry_want> want;
  std::vector<range> frame_bases = {};
  std::optional<std::vector<std::uint32_t>> stack_after = std::nullopt;
  bool memory_at_zero = true;  // a loadable segment holds address 0
};

// Traces of the less plain cases: skip 0 continues at the next operation, so 5 and 6 are both
// pushed and 6 is the address. The branch pops its condition; taken, it passes over one byte,
// lit5, and leaves 7 alone, and not taken it leaves 7 above 5. The regx operand decodes to
// 0x100000000, one more than 32 bits hold. The operand 0x7F of consts is -1.
std::vector<block_case> block_cases() {
  const bytes addr = {DW_OP_addr, 0x00, 0x20, 0x00, 0x00};
  auto with = [](bytes a, std::initializer_list<std::uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // An fbreg entry keeps two expressions: its own bytes and those of the frame base in force over
  // its range.
  auto fb = [](std::uint32_t low, std::uint32_t high) { return entry_want{F, low, high, 0, 0, kFbreg, kBreg7}; };
  // A location that cannot be read still gives one entry over the whole scope, so the scope is
  // never left without an answer.
  const entry_want none = {U, kScopeLow, kScopeHigh};
  // An fbreg block gives one entry for each frame-base range that meets the scope, cut to the
  // scope: the range 0x1800 to 0x27FF gives 0x1800 to 0x1FFF. Ranges touching the scope in a
  // single address still count. One unreadable operation, such as a piece, makes the whole
  // location unavailable even where a register or an address came before it.
  return {
      {"an address alone", addr, {{S, kScopeLow, kScopeHigh, 0x2000}}, {}, {{0x2000}}},
      {"address 0 is memory too", {DW_OP_addr, 0, 0, 0, 0}, {{S, kScopeLow, kScopeHigh, 0}}, {}, {{0}}},
      // Where no segment holds address 0, a place there is what the linker dropped.
      {"address 0 of a program with no memory there", {DW_OP_addr, 0, 0, 0, 0}, {none}, {}, std::nullopt, false},
      {"a constant 0 of a program with no memory there", {DW_OP_lit0}, {none}, {}, std::nullopt, false},
      {"another address of a program with no memory at 0", addr, {{S, kScopeLow, kScopeHigh, 0x2000}}, {}, std::nullopt,
       false},
      {"constants and arithmetic", {lit(4), lit(3), DW_OP_plus}, {{S, kScopeLow, kScopeHigh, 7}}, {}, {{7}}},
      {"reg5", {DW_OP_reg0 + 5}, {{R, kScopeLow, kScopeHigh, 0, 5}}},
      {"regx 40", {DW_OP_regx, 40}, {{R, kScopeLow, kScopeHigh, 0, 40}}},
      {"breg1 8", {DW_OP_breg0 + 1, 8}, {{E, kScopeLow, kScopeHigh, 0, 0, {DW_OP_breg0 + 1, 8}}}},
      {"an address and deref", with(addr, {DW_OP_deref}), {{E, kScopeLow, kScopeHigh, 0, 0, with(addr, {DW_OP_deref})}}},
      {"deref_size", with(addr, {DW_OP_deref_size, 2}),
       {{E, kScopeLow, kScopeHigh, 0, 0, with(addr, {DW_OP_deref_size, 2})}}},
      // What cannot be read at any PC: not available, never memory at 0.
      {"an empty expression", {}, {none}},
      {"an expression that leaves nothing", {lit(1), DW_OP_drop}, {none}},
      {"piece", {DW_OP_piece, 4}, {none}},
      {"addresses in pieces", with(with(addr, {DW_OP_piece, 4}), {DW_OP_addr, 0, 0x30, 0, 0, DW_OP_piece, 4}), {none}},
      {"registers in pieces", {DW_OP_reg0, DW_OP_piece, 4, DW_OP_reg0 + 2, DW_OP_piece, 4}, {none}},
      {"a register before a piece", {DW_OP_reg0 + 1, DW_OP_piece, 4}, {none}},
      {"fbreg before a piece", {DW_OP_fbreg, 0x7C, DW_OP_piece, 4}, {none}, {{0x1800, 0x27FF}}},
      {"bit_piece", {DW_OP_reg0 + 1, DW_OP_bit_piece, 16, 0}, {none}},
      {"stack_value", {lit(5), DW_OP_stack_value}, {none}},
      {"stack_value after a register", {DW_OP_breg0 + 1, 8, DW_OP_stack_value}, {none}},
      {"implicit_value", {DW_OP_implicit_value, 4, 1, 2, 3, 4}, {none}},
      {"GNU entry value", {DW_OP_GNU_entry_value, 1, DW_OP_reg0 + 5, DW_OP_stack_value}, {none}},
      {"call_frame_cfa", {DW_OP_call_frame_cfa}, {none}},
      {"a user operation", {0xE0}, {none}},
      {"xderef", with(addr, {DW_OP_xderef}), {none}},
      {"xderef_size", with(addr, {DW_OP_xderef_size, 4}), {none}},
      {"fbreg in one frame-base range", kFbreg, {fb(0x1800, kScopeHigh)}, {{0x1800, 0x27FF}}},
      {"fbreg in three frame-base ranges", kFbreg, {fb(kScopeLow, 0x10FF), fb(0x1100, 0x11FF), fb(0x1200, kScopeHigh)},
       {{0x0F00, 0x10FF}, {0x1100, 0x11FF}, {0x1200, 0x2FFF}}},
      {"fbreg outside every frame-base range", kFbreg, {none}, {{0x3000, 0x3FFF}}},
      // Ranges that meet the scope in one address.
      {"fbreg in a frame-base range ending where the scope begins", kFbreg,
       {fb(kScopeLow, kScopeLow), fb(kScopeLow + 1, kScopeHigh)}, {{0x0F00, kScopeLow}, {kScopeLow + 1, 0x2FFF}}},
      {"fbreg in a frame-base range beginning where the scope ends", kFbreg,
       {fb(kScopeLow, kScopeHigh - 1), fb(kScopeHigh, kScopeHigh)}, {{0x0F00, kScopeHigh - 1}, {kScopeHigh, 0x2FFF}}},
      {"fbreg without a frame base", kFbreg, {none}},
      {"skip 0 goes on", {lit(5), DW_OP_skip, 0, 0, lit(6)}, {{S, kScopeLow, kScopeHigh, 6}}, {}, {{6, 5}}},
      {"a branch taken over lit5", {lit(1), DW_OP_bra, 1, 0, lit(5), lit(7)}, {{S, kScopeLow, kScopeHigh, 7}}, {}, {{7}}},
      {"a branch not taken", {DW_OP_lit0, DW_OP_bra, 1, 0, lit(5), lit(7)}, {{S, kScopeLow, kScopeHigh, 7}}, {}, {{7, 5}}},
      // No result: not available.
      {"plus on one value", {lit(9), DW_OP_plus}, {none}},
      {"a branch outside the expression", {lit(9), DW_OP_skip, 0x10, 0}, {none}},
      {"div of the smallest value by -1", {DW_OP_const4u, 0, 0, 0, 0x80, DW_OP_consts, 0x7F, DW_OP_div}, {none}},
      {"shl by 32", {lit(1), DW_OP_const1u, 32, DW_OP_shl}, {none}},
      {"regx of a register wider than 32 bits", {DW_OP_regx, 0x80, 0x80, 0x80, 0x80, 0x10}, {none}},
      {"an address cut by the end", {DW_OP_addr, 0, 0x20}, {none}},
  };
}

TEST(location_blocks, are_classified_by_their_operations) {
  for (const block_case& c : block_cases()) {
    SCOPED_TRACE(c.name);
    frame_bases_over(c.frame_bases);
    // The stack is shared between classifications, so values from the case before would change
    // both the result of an operation that pops and the stack checked below.
    empty_evaluation_stack();
    location_unit unit;
    unit.sources.memory_at_zero = unit.sources.data_at_zero = c.memory_at_zero;
    ASSERT_EQ(classify_location_block(c.expression, unit, kScopeLow, kScopeHigh), 0);
    expect_entries(location_entries(), c.want);
    if (c.stack_after) {
      EXPECT_EQ(evaluation_stack_values(), *c.stack_after) << "what the classification leaves on the stack";
    }
  }
}

// The second expression pushes only 1, so its plus takes the 5 left by the first and gives 6. On
// an empty stack, a plus with one value of its own has no result, as the block cases show.
TEST(location_blocks, a_value_left_on_the_stack_is_reached_only_by_popping_past_the_own) {
  empty_evaluation_stack();
  const bytes five = {lit(5)};
  const bytes plus_one = {lit(1), DW_OP_plus};
  ASSERT_EQ(classify_location_block(five, {}, kScopeLow, kScopeHigh), 0);
  ASSERT_EQ(classify_location_block(plus_one, {}, kScopeLow, kScopeHigh), 0);
  expect_entries(location_entries(), {{S, kScopeLow, kScopeHigh, 6}});
  // An evaluation releases what the classifications left.
  const bytes drop = {DW_OP_drop};
  EXPECT_EQ(dwarf_evaluate_expression(drop, 4, 0, 0, 0), 0U);
  // The evaluation must leave nothing behind, neither the values it found nor any of its own.
  EXPECT_EQ(evaluation_stack_size(), 0U);
}

// One list read at an offset for a unit and a scope, with the entries and damage lines expected.
// The defaults mean no frame base, a list at the start of the section and no damage.
struct list_case {
  const char* name;
  bytes loc;
  location_unit unit;
  range scope;
  std::vector<entry_want> want;
  std::vector<range> frame_bases = {};
  std::uint32_t offset = 0;
  std::vector<std::string> status = {};  // the damage told
};

// A unit with an inclusive PC range. With low and high both 0 the unit has no range, and the
// entries of its lists are then taken as absolute addresses.
location_unit unit_over(std::uint32_t low, std::uint32_t high, std::uint8_t address_size = 4,
                        std::uint8_t compiler_kind = 0) {
  location_unit u;
  u.address_size = address_size;
  u.low_pc = low;
  u.high_pc = high;
  u.sources.compiler_kind = compiler_kind;
  return u;
}

std::vector<list_case> list_cases() {
  const bytes reg5 = {DW_OP_reg0 + 5};
  const bytes breg = {DW_OP_breg0 + 7, 8};
  // Entries read in this unit are offsets from its low PC: 0x100 to 0x200 becomes 0x1100 to
  // 0x11FF.
  const location_unit in_unit = unit_over(0x1000, 0x1FFF);
  const location_unit absolute = unit_over(0, 0);
  const range everything = {0, 0xFFFFFFFF};
  // Makes n one-byte entries in a row from 0x1000, each the constant 1, to fill the location table
  // up to its limit and past it.
  auto many = [](std::size_t n) {
    std::vector<loc_entry> entries;
    for (std::size_t i = 0; i < n; ++i) entries.push_back({0x1000 + i, 0x1001 + i, {lit(1)}});
    return debug_loc(entries);
  };
  // The table holds 1001 entries. With one more, the list gives no entries at all but a single
  // unavailable one over the scope.
  std::vector<entry_want> table_full;
  for (std::uint32_t i = 0; i < 1001; ++i) table_full.push_back({S, 0x1000 + i, 0x1000 + i, 1});
  bytes cut_entry = debug_loc({{0x1100, 0x1200, reg5}}, 4, false, false);
  // Three bytes of another entry's begin address: too few for an address, so the list has to end
  // there with the first entry kept.
  cut_entry.insert(cut_entry.end(), {0x00, 0x13, 0x00});
  bytes cut_expression = debug_loc({{0x1100, 0x1200, reg5}}, 4, false, false);
  // Byte 8 is the low byte of the expression length, after two 4-byte addresses. The reader must
  // take only the byte that is there, which is why the register is still found.
  cut_expression[8] = 0x40;  // a length of 64 where one byte remains
  // A complete list followed by one without its end. The first is 20 bytes long: two addresses,
  // the length, a 2-byte expression and the closing pair. So the damaged list starts at 20, and
  // the same bytes also show that the list before it reads without a report.
  bytes second_unterminated = debug_loc({{0x1100, 0x1200, breg}});
  const auto second = static_cast<std::uint32_t>(second_unterminated.size());
  const bytes unterminated = debug_loc({{0x1100, 0x1200, reg5}}, 4, false, false);
  second_unterminated.insert(second_unterminated.end(), unterminated.begin(), unterminated.end());
  // Entries, a base-address selection entry (largest begin, base as end) and more entries.
  auto rebased = [](const std::vector<loc_entry>& before, std::uint64_t base, const std::vector<loc_entry>& after,
                    std::size_t address_size = 4) {
    const bool big = address_size == 8;  // as the cases read 8-byte units
    bytes list = debug_loc(before, address_size, big, false);
    // The largest address as begin marks a base-address selection, and the end field holds the new
    // base. Such an entry has no expression, so the 2-byte length that debug_loc writes is left
    // off when it is copied into the list.
    const bytes selection = debug_loc({{big ? ~0ULL : 0xFFFFFFFFULL, base, {}}}, address_size, big, false);
    list.insert(list.end(), selection.begin(), selection.end() - 2);  // no expression length
    const bytes rest = debug_loc(after, address_size, big);
    list.insert(list.end(), rest.begin(), rest.end());
    return list;
  };
  auto damaged = [](std::uint32_t at, const char* how = "runs past") {
    return "ERROR - .debug_loc is damaged: the location list at offset " + dwarf_offset_text(at) +
           " (of the compilation unit at .debug_info offset 0x00000000) " + how + " the end of the section.";
  };
  // One entry of each location that cannot be read, each over its own 0x10 bytes, and a real
  // address 0 last.
  const std::vector<bytes> cannot = {
      {DW_OP_addr, 0, 0x20, 0, 0, DW_OP_piece, 4, DW_OP_addr, 0, 0x30, 0, 0, DW_OP_piece, 4},
      {DW_OP_reg0, DW_OP_piece, 4, DW_OP_reg0 + 2, DW_OP_piece, 4},
      {DW_OP_fbreg, 0x7C, DW_OP_piece, 4},
      {DW_OP_reg0 + 1, DW_OP_bit_piece, 16, 0},
      {},
      {DW_OP_breg0 + 1, 8, DW_OP_stack_value},
      {DW_OP_implicit_value, 2, 1, 2},
      {DW_OP_GNU_entry_value, 1, DW_OP_reg0 + 5, DW_OP_stack_value},
      {DW_OP_call_frame_cfa},
  };
  std::vector<loc_entry> unreadable_entries;
  std::vector<entry_want> unreadable_want;
  for (std::uint32_t i = 0; i < cannot.size(); ++i) {
    unreadable_entries.push_back({0x1100 + 0x10 * i, 0x1110 + 0x10 * i, cannot[i]});
    unreadable_want.push_back({U, 0x1100 + 0x10 * i, 0x110F + 0x10 * i});
  }
  // With nine entries before it, the last one covers 0x1190 to 0x119F. Its address 0 is a real
  // static place and must not be mixed up with the unavailable ones, whose value is 0 too.
  const std::uint32_t last = 0x1100 + 0x10 * static_cast<std::uint32_t>(cannot.size());
  unreadable_entries.push_back({last, last + 0x10, {DW_OP_addr, 0, 0, 0, 0}});
  unreadable_want.push_back({S, last, last + 0xF, 0});
  const bytes unreadable = debug_loc(unreadable_entries);
  // With a single frame base, an fbreg entry of a list keeps its own range even where the two do
  // not meet: 0x1100 to 0x11FF stays whole beside a frame base ending at 0x10FF. With two or more
  // it is split by overlap, and with no overlap it is unavailable. For compiler kind 4, basing
  // 0x1800 on 0x1000 would give 0x2800, past the unit's high PC, so the entry stays at 0x1800.
  return {
      {"an entry on the unit's low PC, made inclusive", debug_loc({{0x100, 0x200, reg5}}), in_unit, everything,
       {{R, 0x1100, 0x11FF, 0, 5, reg5}}},
      {"clipped to the scope", debug_loc({{0x100, 0x200, reg5}}), in_unit, {0x1180, 0x1FFF},
       {{R, 0x1180, 0x11FF, 0, 5, reg5}}},
      {"an expression keeps its bytes, a static entry none", debug_loc({{0x100, 0x200, breg}, {0x200, 0x300, {lit(7)}}}),
       in_unit, everything, {{E, 0x1100, 0x11FF, 0, 0, breg}, {S, 0x1200, 0x12FF, 7}}},
      {"begin and end 0 end the list", debug_loc({{0, 0, reg5}, {0x100, 0x200, reg5}}), in_unit, {kScopeLow, kScopeHigh},
       {{U, kScopeLow, kScopeHigh}}},
      {"no entry in the scope", debug_loc({{0x100, 0x200, reg5}}), in_unit, {0x3000, 0x3FFF}, {{U, 0x3000, 0x3FFF}}},
      {"entries that cannot be read, and one at address 0", unreadable, absolute, everything, unreadable_want,
       {{0x1000, 0x1FFF}}},
      {"sorted by low_pc", debug_loc({{0x300, 0x400, reg5}, {0x100, 0x200, breg}}), in_unit, everything,
       {{E, 0x1100, 0x11FF, 0, 0, breg}, {R, 0x1300, 0x13FF, 0, 5, reg5}}},
      {"an end of the largest address is not based", debug_loc({{0x5000, 0xFFFFFFFF, reg5}}), in_unit, everything,
       {{R, 0x5000, 0xFFFFFFFE, 0, 5, reg5}}},
      {"with 2-byte addresses 0xFFFF is the largest", debug_loc({{0x10, 0xFFFF, reg5}}, 2), unit_over(0x1000, 0x1FFF, 2),
       everything, {{R, 0x10, 0xFFFE, 0, 5, reg5}}},
      {"a unit without a range: absolute", debug_loc({{0x1100, 0x1200, reg5}}), absolute, everything,
       {{R, 0x1100, 0x11FF, 0, 5, reg5}}},
      {"a base-address selection entry bases the entries after it",
       rebased({{0x10, 0x20, breg}}, 0x5000, {{0x100, 0x200, reg5}, {0x300, 0x400, {lit(3)}}}), in_unit, everything,
       {{E, 0x1010, 0x101F, 0, 0, breg}, {R, 0x5100, 0x51FF, 0, 5, reg5}, {S, 0x5300, 0x53FF, 3}}},
      {"a base-address selection entry in a unit without a range", rebased({}, 0x401010, {{0x107, 0x10A, reg5}}),
       absolute, everything, {{R, 0x401117, 0x401119, 0, 5, reg5}}},
      {"an 8-byte base-address selection entry keeps the low half of its base",
       rebased({}, 0x100005000ULL, {{0x100, 0x200, reg5}}, 8), unit_over(0, 0, 8), everything,
       {{R, 0x5100, 0x51FF, 0, 5, reg5}}},
      {"compiler kind 4: an entry past the unit's high PC is absolute", debug_loc({{0x1800, 0x1900, reg5}}),
       unit_over(0x1000, 0x1FFF, 4, 4), everything, {{R, 0x1800, 0x18FF, 0, 5, reg5}}},
      {"8-byte addresses, big-endian, keep their low halves",
       debug_loc({{0x100001100ULL, 0x100001200ULL, reg5}}, 8, true), unit_over(0, 0, 8), everything,
       {{R, 0x1100, 0x11FF, 0, 5, reg5}}},
      {"fbreg over one frame base keeps the entry's own range", debug_loc({{0x1100, 0x1200, kFbreg}}), absolute,
       everything, {{F, 0x1100, 0x11FF, 0, 0, kFbreg, kBreg7}}, {{0x1000, 0x10FF}}},
      {"fbreg over two frame bases: one entry per overlap", debug_loc({{0x1100, 0x1200, kFbreg}}), absolute, everything,
       {{F, 0x1100, 0x117F, 0, 0, kFbreg, kBreg7}, {F, 0x1180, 0x11FF, 0, 0, kFbreg, kBreg7}},
       {{0x1000, 0x117F}, {0x1180, 0x1FFF}}},
      {"fbreg over two frame bases elsewhere", debug_loc({{0x1100, 0x1200, kFbreg}}), absolute, everything,
       {{U, 0x1100, 0x11FF}}, {{0x3000, 0x30FF}, {0x3100, 0x31FF}}},
      {"fbreg over a frame base ending where the entry begins", debug_loc({{0x1100, 0x1200, kFbreg}}), absolute,
       everything, {{F, 0x1100, 0x1100, 0, 0, kFbreg, kBreg7}, {F, 0x1101, 0x11FF, 0, 0, kFbreg, kBreg7}},
       {{0x1000, 0x1100}, {0x1101, 0x1FFF}}},
      {"fbreg over a frame base beginning where the entry ends", debug_loc({{0x1100, 0x1200, kFbreg}}), absolute,
       everything, {{F, 0x1100, 0x11FE, 0, 0, kFbreg, kBreg7}, {F, 0x11FF, 0x11FF, 0, 0, kFbreg, kBreg7}},
       {{0x1000, 0x11FE}, {0x11FF, 0x1FFF}}},
      // Entries that meet the scope in one address keep it.
      {"an entry beginning at the scope's high address", debug_loc({{kScopeHigh, 0x2100, reg5}}), absolute,
       {kScopeLow, kScopeHigh}, {{R, kScopeHigh, kScopeHigh, 0, 5, reg5}}},
      {"an entry ending at the scope's low address", debug_loc({{0x0F00, kScopeLow + 1, reg5}}), absolute,
       {kScopeLow, kScopeHigh}, {{R, kScopeLow, kScopeLow, 0, 5, reg5}}},
      {"fbreg without a frame base", debug_loc({{0x1100, 0x1200, kFbreg}}), absolute, everything, {{U, 0x1100, 0x11FF}}},
      {"an entry cut by the section's end ends the list", cut_entry, absolute, everything,
       {{R, 0x1100, 0x11FF, 0, 5, reg5}}, {}, 0, {damaged(0)}},
      {"an expression length past the section is cut there", cut_expression, absolute, everything,
       {{R, 0x1100, 0x11FF, 0, 5, reg5}}, {}, 0, {damaged(0)}},
      {"a list whose end-of-list entry the section's end cuts off", second_unterminated, absolute, everything,
       {{R, 0x1100, 0x11FF, 0, 5, reg5}}, {}, second, {damaged(second)}},
      {"the whole list before it", second_unterminated, absolute, everything, {{E, 0x1100, 0x11FF, 0, 0, breg}}},
      {"an offset past the section", debug_loc({{0x1100, 0x1200, reg5}}), absolute, {kScopeLow, kScopeHigh},
       {{U, kScopeLow, kScopeHigh}}, {}, 0x100, {damaged(0x100, "lies beyond")}},
      {"1001 entries fill the table", many(1001), absolute, everything, table_full},
      {"a 1002nd entry has no result", many(1002), absolute, {kScopeLow, kScopeHigh}, {{U, kScopeLow, kScopeHigh}}},
  };
}

TEST(location_lists, are_placed_clipped_sorted_and_classified) {
  for (const list_case& c : list_cases()) {
    SCOPED_TRACE(c.name);
    // This also forgets which damage was reported, so each case can expect its own message.
    dwarf_readers_clear();
    frame_bases_over(c.frame_bases);
    // A copy, because the case is constant and the section, byte order and damage output are
    // attached here.
    location_unit unit = c.unit;
    recording_output damage;
    unit.sources.debug_loc = c.loc;
    // The table builds its 8-byte lists big-endian and the others little-endian; the reader has to
    // be told the same.
    unit.sources.order = c.unit.address_size == 8 ? byte_order::big : byte_order::little;
    unit.sources.damage_output = &damage;
    ASSERT_EQ(read_location_list_at(c.offset, unit, c.scope.first, c.scope.second), 0);
    expect_entries(location_entries(), c.want);
    EXPECT_EQ(damage.status, c.status);
  }
  dwarf_readers_clear();
}

// Every variable of a cut list reads it: the damage is told once in a reading of the file, and
// only where the sources name an output for it.
TEST(location_lists, a_cut_list_read_again_is_told_once) {
  const bytes loc = debug_loc({{0x1100, 0x1200, {DW_OP_reg0 + 5}}}, 4, false, false);
  dwarf_readers_clear();
  location_unit unit;
  // No damage output is set yet, so the first reading meets the cut silently. It must not use up
  // the one report either, which the loop below then expects.
  unit.sources.debug_loc = loc;
  ASSERT_EQ(read_location_list_at(0, unit, 0, 0xFFFFFFFF), 0);
  EXPECT_FALSE(dwarf_damage_reported());
  recording_output damage;
  unit.sources.damage_output = &damage;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(read_location_list_at(0, unit, 0, 0xFFFFFFFF), 0);
  EXPECT_EQ(damage.status.size(), 1U);
  EXPECT_TRUE(dwarf_damage_reported());
  dwarf_readers_clear();
  ASSERT_EQ(read_location_list_at(0, unit, 0, 0xFFFFFFFF), 0);
  EXPECT_EQ(damage.status.size(), 2U) << "told again in the next reading";
  dwarf_readers_clear();
}

// What each part of a scope gets from its list: the entries, and the values a classification
// leaves on the shared stack, which a later entry that pops past its own pushes reaches.
struct part_reading {
  std::vector<std::string> entries;
  std::vector<std::uint32_t> stack;
};

// Joins each entry's description with the bytes of both its expressions, since describe gives only
// their sizes.
part_reading reading_now() {
  auto text = [](std::span<const std::uint8_t> b) {
    std::ostringstream o;
    for (std::uint8_t x : b) o << ' ' << int{x};
    return o.str();
  };
  part_reading r;
  for (const location_list_type& e : location_entries())
    r.entries.push_back(describe(e) + text(e.expression) + " /" + text(e.frame_base_expression));
  r.stack = evaluation_stack_values();
  return r;
}

// A scope in parts (the middle third first, as a cold part before a hot one may come): the list
// read once for all of them gives each part what a reading for that part alone gives, and tells
// the same damage. Every case of the list table, and lists whose entries share the stack.
TEST(location_lists, read_once_for_a_scope_in_parts_give_each_part_its_own_reading) {
  std::vector<list_case> cases = list_cases();
  // A lone plus needs two values it did not push, so its result depends on which entries were
  // classified before it in the same part.
  const bytes pops_two = {DW_OP_plus};
  cases.push_back({"entries that share the stack across the parts",
                   debug_loc({{0x1000, 0x1400, {lit(5)}}, {0x1400, 0x1900, pops_two}, {0x1900, 0x2000, {lit(7)}},
                              {0x1A00, 0x1B00, pops_two}}),
                   unit_over(0, 0), {0x1000, 0x1FFF}, {}});
  cases.push_back({"an entry over every part", debug_loc({{0x0800, 0x3000, kFbreg}, {0x1200, 0x1300, {lit(3)}}}),
                   unit_over(0, 0), {0x1000, 0x1FFF}, {}, {{0x1000, 0x15FF}, {0x1600, 0x1FFF}}});
  std::vector<loc_entry> spread;
  // The 1002 entries of two bytes are one too many for the table. Split into parts, 683 fall in
  // 0x1000 to 0x1555, 319 in 0x1556 to 0x1AAA and none in the rest, so a limit wrongly applied to
  // the whole list would show up.
  for (std::uint32_t i = 0; i < 1002; ++i) spread.push_back({0x1000 + 2 * i, 0x1002 + 2 * i, {DW_OP_reg0 + 5}});
  cases.push_back({"more entries than the table holds, but fewer in each part", debug_loc(spread), unit_over(0, 0),
                   {0x1000, 0x1FFF}, {}});
  for (const list_case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the scope 0x1000 to 0x1FFF a third is 0x555, giving the parts 0x1556 to 0x1AAA, 0x1000
    // to 0x1555 and 0x1AAB to 0x1FFF. They meet without gap or overlap, and the last takes what
    // the division leaves over.
    const std::uint64_t third = (std::uint64_t{c.scope.second} - c.scope.first) / 3;
    const auto at = [&](std::uint64_t n) { return static_cast<std::uint32_t>(c.scope.first + n * third); };
    const std::vector<range> parts = {{at(1) + 1, at(2)}, {c.scope.first, at(1)}, {at(2) + 1, c.scope.second}};
    dwarf_readers_clear();
    frame_bases_over(c.frame_bases);
    location_unit unit = c.unit;
    unit.sources.debug_loc = c.loc;
    unit.sources.order = c.unit.address_size == 8 ? byte_order::big : byte_order::little;
    // As the entry conversion classifies: the stack holds one value at most before each.
    auto before_each = [] {
      if (evaluation_stack_size() > 1) empty_evaluation_stack();
    };
    recording_output alone_damage, parts_damage;
    std::vector<part_reading> alone, in_parts;
    unit.sources.damage_output = &alone_damage;
    empty_evaluation_stack();
    // The reference pass: the list is read afresh for each part alone.
    for (auto [low, high] : parts) {
      before_each();
      ASSERT_EQ(read_location_list_at(c.offset, unit, low, high), 0);
      alone.push_back(reading_now());
    }
    // The reports already made are forgotten, so the second pass must tell the damage itself. The
    // frame-base table must survive this call, since the second pass splits fbreg entries by it
    // too.
    dwarf_readers_clear();
    unit.sources.damage_output = &parts_damage;
    empty_evaluation_stack();
    // The list is read here for the whole scope; location_list_part then hands out each part from
    // that reading without going back to the section.
    read_location_list_for_parts(c.offset, unit, c.scope.first, c.scope.second);
    for (auto [low, high] : parts) {
      before_each();
      ASSERT_EQ(location_list_part(low, high), 0);
      in_parts.push_back(reading_now());
    }
    ASSERT_EQ(in_parts.size(), alone.size());
    for (std::size_t i = 0; i < alone.size(); ++i) {
      EXPECT_EQ(in_parts[i].entries, alone[i].entries) << "part " << i;
      EXPECT_EQ(in_parts[i].stack, alone[i].stack) << "part " << i;
    }
    EXPECT_EQ(parts_damage.status, alone_damage.status);
  }
  empty_evaluation_stack();
  dwarf_readers_clear();
}

TEST(location_lists, a_list_in_order_keeps_entries_of_equal_start_as_given) {
  const bytes a = {lit(1)}, b = {lit(2)};
  // The first entry is empty: its end equals its begin, so made inclusive it ends at 0xFF, below
  // its start. It is kept, and it stays before the longer entry that begins at the same address.
  const bytes loc = debug_loc({{0x100, 0x100, a}, {0x100, 0x200, b}});
  location_unit unit;
  unit.sources.debug_loc = loc;
  ASSERT_EQ(read_location_list_at(0, unit, 0, 0xFFFFFFFF), 0);
  expect_entries(location_entries(), {{S, 0x100, 0xFF, 1}, {S, 0x100, 0x1FF, 2}});
}

// One unit holds each situation: a variable directly in a function, one in a nested lexical block,
// one in a function with a list, one in a function without a frame base, and one outside any
// function.
TEST(frame_bases, come_from_the_enclosing_function) {
  const bytes breg = {DW_OP_breg0 + 7, 8}, reg6 = {DW_OP_reg0 + 6};
  // The last entry runs to 0x5000, past the function's end at 0x4000, so the table should stop it
  // at 0x3FFF. The nested lookup, by contrast, has to climb past the lexical block to the
  // function.
  const bytes loc = debug_loc({{0x3000, 0x3010, breg}, {0x3010, 0x3800, reg6}, {0x3800, 0x5000, kCfa}});
  const location_sources sources{loc, byte_order::little, 0};
  hand_made_units units;
  units.function_with_block(0x1000, 0x1000, kCfa);
  const std::size_t in_block = units.variable_at(kFbreg);
  units.die(hand_made_units::lexical_block);
  const std::size_t nested = units.variable_at(kFbreg);
  // The first null entry closes the lexical block and the second closes the function, so the next
  // function becomes a child of the unit.
  units.end_children();
  units.end_children();
  units.function_with_list(0x3000, 0x4000, 0);
  const std::size_t in_list = units.variable_at(kFbreg);
  units.end_children();
  units.die(hand_made_units::function_bare);
  const std::size_t in_bare = units.variable_at(kFbreg);
  units.end_children();
  const std::size_t at_unit_level = units.variable_at(kFbreg);
  units.read();

  clear_frame_base_entries();
  // The high PC is stored as a length: 0x1000 plus 0x1000, made inclusive, gives 0x1FFF.
  // Frame-base entries have kind 0 and carry their bytes in frame_base_expression only.
  ASSERT_EQ(find_frame_base(0, in_block, sources), 0);
  expect_entries(frame_base_entries(), {{0, 0x1000, 0x1FFF, 0, 0, {}, kCfa}});
  clear_frame_base_entries();
  ASSERT_EQ(find_frame_base(0, nested, sources), 0);
  expect_entries(frame_base_entries(), {{0, 0x1000, 0x1FFF, 0, 0, {}, kCfa}});
  // A list's entries clipped to the function, their expressions as the list keeps them.
  ASSERT_EQ(find_frame_base(0, in_list, sources), 0);
  expect_entries(frame_base_entries(), {{0, 0x3000, 0x300F, 0, 0, {}, breg},
                                        {0, 0x3010, 0x37FF, 0, 0, {}, reg6},
                                        {0, 0x3800, 0x3FFF, 0, 0, {}, {}}});
  // No frame base to find: the table stays.
  ASSERT_EQ(find_frame_base(0, in_bare, sources), 0);
  ASSERT_EQ(find_frame_base(0, at_unit_level, sources), 0);
  // Still the three entries of the function with the list: neither failed lookup cleared or
  // replaced them.
  EXPECT_EQ(frame_base_entries().size(), 3U);
  // A variable of a function with a list: one entry per frame-base range.
  ASSERT_EQ(find_frame_base(0, in_list, sources), 0);
  // The last range has empty frame-base bytes, because a call_frame_cfa entry in a list keeps
  // none, yet it still gives a frame-base entry of its own.
  ASSERT_EQ(classify_location_expression(0, in_list, 0, 0x3000, 0x3FFF, sources), 0);
  expect_entries(location_entries(), {{F, 0x3000, 0x300F, 0, 0, kFbreg, breg},
                                      {F, 0x3010, 0x37FF, 0, 0, kFbreg, reg6},
                                      {F, 0x3800, 0x3FFF, 0, 0, kFbreg, {}}});
}

// The lookup has to find attributes whose places lie beyond what a walk of the DIE records. The
// function is named by its own position, not by way of the variable, and the frame base is a
// block, so no .debug_loc is needed.
TEST(frame_bases, of_a_function_of_more_values_than_a_walk_keeps_come_from_past_them) {
  hand_made_units units;
  const std::size_t function = units.function_padded_with_block(0x1000, 0x100, kCfa);
  units.variable_at(kFbreg);
  units.end_children();
  units.read();
  forget_frame_base_function();
  ASSERT_EQ(find_frame_base_of_function(0, function, {{}, byte_order::little, 0}), 0);
  expect_entries(frame_base_entries(), {{0, 0x1000, 0x10FF, 0, 0, {}, kCfa}});
}

// Files made by real compilers: every DW_AT_location and DW_AT_frame_base, against readelf.
const char* const kLocationFixtures[] = {
    "gcc_x64_dwarf2",      "gcc_x64_o2_dwarf2", "gcc_x64_o2_dwarf4",    "gcc_i386_o2_dwarf4",
    "gcc_i386_dwarf2",     "clang_x64_dwarf4",  "clang_x64_o2_dwarf4",  "clang_i386_dwarf3",
    "clang_ppc32_o2_dwarf2", "clang_x64_dwarf4_64",
};

// Takes hexadecimal digits with or without a 0x prefix; std::stoull throws if there are none.
std::uint64_t hex(const std::string& s) { return std::stoull(s, nullptr, 16); }

// What the classification makes of readelf's text of an expression: the kind and the static
// address or register; empty where constants are combined (the test does not evaluate them). A
// location with an operation no evaluator here carries out (pieces, a value in no memory, a
// vendor's), an empty one and DW_OP_call_frame_cfa as a place of its own are not available.
struct readelf_location {
  std::uint32_t kind;
  std::uint32_t value;
};
// Works on text such as "DW_OP_addr: 2000", which gives a static place at 0x2000, while
// "DW_OP_addr: 2000; DW_OP_deref" gives an expression. The first operation that settles the kind
// returns at once; constants are only collected until the end.
std::optional<readelf_location> classification_of(const std::string& ops) {
  static const std::regex op_re(R"(DW_OP_(\w+)(?::\s*([-0-9a-fx]+))?)");
  std::vector<std::pair<std::string, std::string>> operations;
  std::istringstream in(ops);
  std::string part;
  while (std::getline(in, part, ';')) {
    std::smatch m;
    // Parts with no operation name in them are passed over, so empty text leaves the list empty
    // and counts as not available.
    if (!std::regex_search(part, m, op_re)) continue;
    operations.emplace_back(m[1], m[2]);
  }
  const readelf_location not_available{LOCATION_UNAVAILABLE, 0};
  if (operations.empty()) return not_available;
  // All operations are checked before any is classified. Otherwise "DW_OP_reg0; DW_OP_piece: 4"
  // would return as a register at its first operation.
  for (const auto& [name, arg] : operations)
    if (!test::evaluated_dwarf_operation(name)) return not_available;
  std::vector<std::uint32_t> pushed;
  bool combined = false;
  for (const auto& operation : operations) {
    const std::string& name = operation.first;
    const std::string& arg = operation.second;
    auto starts = [&](const char* p) { return name.rfind(p, 0) == 0; };
    if (name == "addr") {
      pushed.push_back(static_cast<std::uint32_t>(hex(arg)));
    } else if (starts("lit")) {
      pushed.push_back(static_cast<std::uint32_t>(std::stoul(name.substr(3))));
    } else if (starts("const")) {
      // The text may be negative, so it is read as a signed 64-bit number and then cut to 32 bits,
      // as the address is.
      pushed.push_back(static_cast<std::uint32_t>(std::stoll(arg)));
    } else if (name == "regx") {
      return readelf_location{LOCATION_REGISTER, static_cast<std::uint32_t>(std::stoul(arg))};
    } else if (starts("reg")) {
      return readelf_location{LOCATION_REGISTER, static_cast<std::uint32_t>(std::stoul(name.substr(3)))};
    } else if (starts("breg") || name == "deref" || name == "deref_size") {
      return readelf_location{LOCATION_EXPRESSION, 0};
    } else if (name == "fbreg") {
      return readelf_location{LOCATION_FRAME_BASE, 0};
    } else if (name == "call_frame_cfa") {
      return not_available;
    } else if (name != "nop") {
      combined = true;
    }
  }
  // Arithmetic was applied to the constants, as in "DW_OP_lit4; DW_OP_lit3; DW_OP_plus"; the
  // caller leaves such a location out of the comparison.
  if (combined) return std::nullopt;
  if (pushed.empty()) return not_available;
  // Only constants were pushed, so the last one is on top of the stack and is the address.
  return readelf_location{LOCATION_STATIC, pushed.back()};
}

struct readelf_loc_entry {
  std::uint64_t offset, begin, end;
  std::string ops;
  bool end_of_list = false;
};

// Reads readelf's listing line by line and keeps its order, which expected_list relies on to walk
// from an entry to the end of its list. Lines of no known form, such as headings, are skipped.
std::vector<readelf_loc_entry> readelf_loc(const std::string& path) {
  static const std::regex plain(R"(^\s+([0-9a-f]{8}) ([0-9a-f]+) ([0-9a-f]+) \((.*)\)$)");
  static const std::regex viewed(R"(^\s+([0-9a-f]{8}) v[0-9a-f]+ v[0-9a-f]+ views at [0-9a-f]+ for:$)");
  static const std::regex after_views(R"(^\s+([0-9a-f]+) ([0-9a-f]+) \((.*)\)$)");
  static const std::regex end_re(R"(^\s+([0-9a-f]{8}) <End of list>$)");
  std::vector<readelf_loc_entry> entries;
  std::istringstream in(test::tool_output(QDX_READELF, "--debug-dump=loc", path));
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, plain)) {
      entries.push_back({hex(m[1]), hex(m[2]), hex(m[3]), m[4]});
    } else if (std::regex_match(line, m, viewed)) {
      // The offset is converted before the next line is read, because the match refers into line
      // and the next getline overwrites it. The range and the expression stand on that following
      // line.
      std::uint64_t offset = hex(m[1]);
      if (std::getline(in, line) && std::regex_match(line, m, after_views))
        entries.push_back({offset, hex(m[1]), hex(m[2]), m[3]});
    } else if (std::regex_match(line, m, end_re)) {
      // The end of a list is kept as an entry of its own, so that walking one list does not run
      // into the next.
      entries.push_back({hex(m[1]), 0, 0, "", true});
    }
  }
  return entries;
}

// readelf's text of each block location, by DIE offset.
std::map<std::uint64_t, std::string> readelf_block_locations(const std::string& path) {
  static const std::regex die_re(R"(^\s*<\d+><([0-9a-f]+)>:)");
  static const std::regex location_re(R"(^\s*<[0-9a-f]+>\s+DW_AT_location\s*:\s*\d+ byte block:[0-9a-f ]*\t\((.*)\)$)");
  std::map<std::uint64_t, std::string> blocks;
  std::istringstream in(test::tool_output(QDX_READELF, "--debug-dump=info", path));
  std::string line;
  std::smatch m;
  std::uint64_t die = 0;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, die_re)) die = hex(m[1]);
    else if (std::regex_match(line, m, location_re)) blocks[die] = m[1];
  }
  return blocks;
}

// Joins up to four bytes, lowest first. Of a longer value, such as an 8-byte address, only the low
// half is kept, and an empty one gives 0.
std::uint32_t le_value(std::span<const std::uint8_t> b) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < b.size() && i < 4; ++i) v |= std::uint32_t{b[i]} << (8 * i);
  return v;
}

class location_fixture : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    path_ = test::fixture_path(GetParam());
    if (!std::filesystem::exists(path_)) GTEST_SKIP() << "fixture not built here: " << path_;
    set_elf_loader_output(&output_);
    ASSERT_EQ(elf_parse_file(path_), 0);
    // .debug_loc as the debug pass views it (the pass itself lets the DIE tables go at its end).
    std::ifstream file(path_, std::ios::binary);
    const bytes image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (std::size_t i = 0; i < elf_section_names().size(); ++i) {
      const elf_section_header& h = elf_section_headers()[i];
      // An absent or empty section leaves debug_loc_ empty.
      if (elf_section_names()[i].view() == ".debug_loc" && h.sh_size != 0)
        debug_loc_.assign(image.begin() + h.sh_offset, image.begin() + h.sh_offset + h.sh_size);
    }
    // Made only after debug_loc_ is filled, so that the sources refer to the section's bytes.
    sources_ = {debug_loc_, elf_byte_order(), get_compiler_kind()};
    // The units' ranges, as the DIE conversion sets them from their compile-unit entries.
    for (debug_information_unit_type& unit : information_units()) {
      const debug_abbreviation_type* entry = die_abbreviation(unit, unit.dies[0]);
      std::optional<std::uint32_t> low, high;
      bool length = false;
      // The two attributes may come in either order, so the values are only collected here and
      // combined after the loop.
      for (std::size_t a = 0; a < entry->attribute_names.size(); ++a) {
        if (entry->attribute_names[a] == DW_AT_low_pc) low = le_value(attribute_value(unit, unit.dies[0], a));
        if (entry->attribute_names[a] == DW_AT_high_pc) {
          high = le_value(attribute_value(unit, unit.dies[0], a));
          // A high PC of a constant form is a length from the low PC; otherwise it is an address.
          length = dwarf_form_class(attribute_form(unit, unit.dies[0], a)) == dwarf_form_kind::constant;
        }
      }
      unit.low_pc = low.value_or(0);
      unit.high_pc = high.value_or(0) + (length ? unit.low_pc : 0);
      // Made inclusive: a low PC of 0x401000 and a length of 0x200 give 0x4011FF. A high of 0 is
      // left alone, since it means the unit has no range and subtracting would wrap it.
      if (unit.high_pc != 0) --unit.high_pc;
    }
  }
  void TearDown() override {
    elf_close();
    set_elf_loader_output(nullptr);
  }

  // The entries readelf reads at a list's offset, as the classification places them (end made
  // inclusive); false when readelf saw something the comparison leaves out.
  bool expected_list(const std::vector<readelf_loc_entry>& loc, std::uint64_t offset, std::uint8_t address_size,
                     std::vector<entry_want>& want) {
    auto it = std::find_if(loc.begin(), loc.end(), [&](const readelf_loc_entry& e) { return e.offset == offset; });
    EXPECT_NE(it, loc.end()) << "no list at 0x" << std::hex << offset;
    const std::span<const std::uint8_t> section = debug_loc_;
    for (; it != loc.end() && !it->end_of_list; ++it) {
      std::optional<readelf_location> c = classification_of(it->ops);
      // Gives up on the whole list if one entry combines constants or selects a base address; the
      // caller then skips the list.
      if (!c || it->ops.find("base address") != std::string::npos) return false;
      entry_want w{c->kind, static_cast<std::uint32_t>(it->begin), static_cast<std::uint32_t>(it->end) - 1};
      // The expression length follows the entry's two addresses. It is put together by hand in the
      // file's byte order, without going through the reader under test.
      const std::size_t at = it->offset + 2 * address_size;
      const byte_order order = elf_byte_order();
      const std::size_t length = order == byte_order::little ? section[at] | section[at + 1] << 8
                                                              : section[at] << 8 | section[at + 1];
      const bytes own(section.begin() + static_cast<std::ptrdiff_t>(at + 2),
                      section.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
      // The caller clears the frame-base table before it reads a list, so an fbreg entry has
      // nothing to stand on and becomes unavailable.
      if (c->kind == LOCATION_FRAME_BASE) {
        // No frame base is looked up for a list here.
        w.kind = LOCATION_UNAVAILABLE;
      } else if (c->kind == LOCATION_STATIC || c->kind == LOCATION_UNAVAILABLE) {
        w.value = c->value;
      } else {
        w.reg = c->kind == LOCATION_REGISTER ? c->value : 0;
        w.expression = own;
      }
      want.push_back(w);
    }
    // Sorted by the same three keys as the entries read, so that entries with equal starts line up
    // for the comparison by position.
    std::sort(want.begin(), want.end(), [](const entry_want& a, const entry_want& b) {
      return std::tie(a.low, a.high, a.kind) < std::tie(b.low, b.high, b.kind);
    });
    return true;
  }

  std::string path_;
  test::recording_output output_;
  bytes debug_loc_;
  location_sources sources_;
};

// Walks every attribute of every DIE. Location lists are compared for locations and frame bases
// alike; blocks are compared for locations only, and a frame base in a block is checked through
// the fbreg entries that use it.
TEST_P(location_fixture, lists_and_blocks_match_readelf) {
  const std::vector<readelf_loc_entry> loc = readelf_loc(path_);
  const std::map<std::uint64_t, std::string> blocks = readelf_block_locations(path_);
  std::size_t lists = 0, compared_blocks = 0;
  for (std::size_t u = 0; u < information_units().size(); ++u) {
    const debug_information_unit_type& unit = information_units()[u];
    for (std::size_t d = 0; d < unit.dies.size(); ++d) {
      const debug_information_type& die = unit.dies[d];
      const debug_abbreviation_type* entry = die_abbreviation(unit, die);
      for (std::size_t a = 0; entry != nullptr && a < entry->attribute_names.size(); ++a) {
        const std::uint16_t name = entry->attribute_names[a];
        if (name != DW_AT_location && name != DW_AT_frame_base) continue;
        SCOPED_TRACE("DIE at 0x" + hex_long(die.die_offset).str());
        const std::uint16_t form = attribute_form(unit, die, a);
        if (is_location_list_form(form)) {
          std::vector<entry_want> want;
          if (!expected_list(loc, le_value(attribute_value(unit, die, a)), unit.address_size, want)) continue;
          clear_frame_base_entries();
          ASSERT_EQ(read_location_list(u, d, a, 0, 0xFFFFFFFF, sources_), 0);
          std::vector<location_list_type> got(location_entries().begin(), location_entries().end());
          // Entries of one start may stand in any order.
          std::sort(got.begin(), got.end(), [](const location_list_type& x, const location_list_type& y) {
            return std::tie(x.low_pc, x.high_pc, x.kind) < std::tie(y.low_pc, y.high_pc, y.kind);
          });
          // A list without entries should give one unavailable entry over the whole scope read.
          if (want.empty()) want.push_back({U, 0, 0xFFFFFFFF});
          expect_entries(got, want);
          ++lists;
        } else if (name == DW_AT_location && is_location_block_form(form)) {
          auto text = blocks.find(die.die_offset);
          ASSERT_NE(text, blocks.end());
          std::optional<readelf_location> c = classification_of(text->second);
          // Constants combined by arithmetic have no expected value here, so the block is not
          // counted as compared.
          if (!c) continue;
          clear_frame_base_entries();
          // The table was cleared just before, so what it holds now belongs to this DIE's
          // function, or it is empty if no frame base was found.
          ASSERT_EQ(find_frame_base(u, d, sources_), 0);
          ASSERT_EQ(classify_location_expression(u, d, a, 0, 0xFFFFFFFF, sources_), 0);
          const auto value = attribute_value(unit, die, a);
          const bytes own(value.begin(), value.end());
          std::vector<entry_want> want;
          if (c->kind == LOCATION_FRAME_BASE) {
            // The scope is the whole address range, so the frame-base ranges need no clipping and
            // the expected entries repeat them as they are.
            for (const location_list_type& f : frame_base_entries())
              want.push_back({F, f.low_pc, f.high_pc, 0, 0, own,
                              bytes(f.frame_base_expression.begin(), f.frame_base_expression.end())});
            if (want.empty()) want.push_back({U, 0, 0xFFFFFFFF});
          } else {
            want.push_back({c->kind, 0, 0xFFFFFFFF, c->kind == LOCATION_STATIC ? c->value : 0,
                            c->kind == LOCATION_REGISTER ? c->value : 0,
                            c->kind == LOCATION_EXPRESSION ? own : bytes{}});
          }
          expect_entries(location_entries(), want);
          ++compared_blocks;
        }
      }
    }
  }
  // A fixture where everything was skipped must not pass as a success.
  EXPECT_GT(lists + compared_blocks, 0U);
}

INSTANTIATE_TEST_SUITE_P(files, location_fixture, ::testing::ValuesIn(kLocationFixtures));

TEST(location_lists, of_compiler_kind_2_take_the_base_of_the_section_that_holds_the_scope) {
  const std::string path = test::fixture_path("gcc_x64_dwarf4");
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "fixture not built here: " << path;
  test::recording_output output;
  set_elf_loader_output(&output);
  ASSERT_EQ(elf_parse_file(path), 0);
  // The scope starts at the base of the section that holds the program's entry point, a place
  // known to lie in real code.
  const std::uint32_t text = section_base_of_address(static_cast<std::uint32_t>(elf_header().e_entry));
  // With a base of 0, based and absolute entries would look the same and the test would show
  // nothing.
  ASSERT_NE(text, 0U);
  const bytes reg5 = {DW_OP_reg0 + 5};
  const bytes loc = debug_loc({{0x10, 0x20, reg5}, {0x30, 0xFFFFFFFF, reg5}});
  // The unit has no range of its own, so the only base that can move the first entry is that of
  // the section.
  location_unit unit = unit_over(0, 0, 4, 2);
  unit.sources.debug_loc = loc;
  // The first entry is based: 0x10 to 0x20 becomes text + 0x10 to text + 0x1F. The second stays at
  // 0x30 to 0xFFFFFFFE and is clipped to the whole scope, so it starts lower and is sorted in
  // front.
  ASSERT_EQ(read_location_list_at(0, unit, text, text + 0x1000), 0);
  // An entry ending at 0xFFFFFFFF is absolute.
  expect_entries(location_entries(), {{R, text, text + 0x1000, 0, 5, reg5}, {R, text + 0x10, text + 0x1F, 0, 5, reg5}});
  elf_close();
  set_elf_loader_output(nullptr);
}

}  // namespace
}  // namespace qdx
