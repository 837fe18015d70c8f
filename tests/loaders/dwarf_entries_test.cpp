// The entry conversion over hand-made DIE trees read by the real readers: compile-unit fields,
// functions, data objects by their locations, what makes no symbol, names from declarations and
// origins, formal parameters, what pass 1 passes over, and how a refused store ends the
// conversion.
#include "loaders/dwarf_entries.h"

#include <map>
#include <optional>

#include "debugdb/debug_context.h"
#include "loader_support.h"
#include "loaders/dwarf_expression.h"
#include "loaders/dwarf_frame.h"
#include "loaders/dwarf_readers.h"

namespace qdx {
namespace {

using bytes = std::vector<std::uint8_t>;
using test::dwarf_builder;
using test::recording_output;

// The unit spans 0x1000 to 0x1FFF. The length goes into the DIE as DW_AT_high_pc, while the high
// address here is inclusive because the converted records hold inclusive ends: 0x1000 + 0x1000 - 1
// = 0x1FFF.
constexpr std::uint32_t kUnitLow = 0x1000;
constexpr std::uint32_t kUnitLength = 0x1000;
constexpr std::uint32_t kUnitHigh = kUnitLow + kUnitLength - 1;
// The program range is wider than the unit's at both ends, so a scope that falls back to the
// program can be told from one taken from the unit.
constexpr std::uint32_t kProgramLow = 0x100;
constexpr std::uint32_t kProgramHigh = 0xFFFF;
// The function lies strictly inside the unit, at 0x1100 to 0x111F, so a wrong choice between the
// function's scope and the unit's shows at both ends.
constexpr std::uint32_t kFunctionLow = 0x1100;
constexpr std::uint32_t kFunctionLength = 0x20;
constexpr std::uint32_t kFunctionHigh = kFunctionLow + kFunctionLength - 1;

// Both sections default to empty for trees that use no lists. The parameters are spans and own
// nothing, so the caller's section bytes have to stay alive while the conversion reads them.
dwarf_conversion_sources sources_with(std::span<const std::uint8_t> debug_loc = {},
                                      std::span<const std::uint8_t> debug_ranges = {}) {
  dwarf_conversion_sources s;
  s.locations = {debug_loc, byte_order::little, 0, debug_ranges};
  s.program_low = kProgramLow;
  s.program_high = kProgramHigh;
  return s;
}

// Returns the conversion's code, 0 when no store was refused. The location bytes come before the
// line bytes here, while convert_debug_information takes the line bytes first; both are spans of
// the same type, so a swap would compile.
std::uint8_t convert(recording_output& out, std::span<const std::uint8_t> debug_loc = {},
                     std::span<const std::uint8_t> debug_line = {}) {
  return convert_debug_information(debug_line, out, sources_with(debug_loc));
}

// Reads what the builder made and converts it.
recording_output converted(dwarf_builder& b, std::span<const std::uint8_t> debug_loc = {}) {
  // The tree has to be read before the conversion: convert receives no tree and works on the units
  // the readers hold.
  b.read();
  recording_output out;
  EXPECT_EQ(convert(out, debug_loc), 0);
  return out;
}

// The current core's run-time object, its parameter lists emptied.
TElf_Dwarf_Runtime_Infomation_Class& emptied_parameter_lists() {
  // The parameter lists live in an object outside the test, so entries from an earlier conversion
  // would spoil the counts checked later. Callers therefore empty them before converting and keep
  // the reference to look at the result afterwards.
  TElf_Dwarf_Runtime_Infomation_Class* runtime = make_runtime_information(current_core());
  clear_formal_parameters(*runtime);
  return *runtime;
}

// The symbols of a name in arrival order.
std::vector<const debug_symbol_record*> symbols_named(const recording_output& out, std::string_view name) {
  // The results point into out.symbols, so they hold as long as the output lives and gains no
  // further symbols. Tests index them, relying on the order in which the conversion stored them.
  std::vector<const debug_symbol_record*> found;
  for (const debug_symbol_record& s : out.symbols)
    if (s.name == name) found.push_back(&s);
  return found;
}

// Matches records by the symbol's address in memory and not by its name, so two symbols of one
// name keep separate records. The pointer must come from the same output. The order of the records
// is kept, which lets a test check that a function's entry is recorded before its other parts.
std::vector<std::uint32_t> address_records_of(const recording_output& out, const debug_symbol_record* symbol) {
  std::vector<std::uint32_t> found;
  for (auto [address, s] : out.addresses)
    if (s == symbol) found.push_back(address);
  return found;
}

// The abbreviations most trees use: a unit with a DWARF 4 range, functions with a frame base,
// variables with a location block.
struct common_tree {
  // Members are initialised in the order of their declaration, so the four codes are made as unit,
  // function, variable, external_variable, and b_ is bound last. That is why the initialisers use
  // the parameter b. The attribute order in each list fixes the order in which a DIE's values must
  // be written.
  explicit common_tree(dwarf_builder& b)
      : unit(b.abbrev(DW_TAG_compile_unit, true,
                      {{DW_AT_name, DW_FORM_string}, {DW_AT_low_pc, DW_FORM_addr}, {DW_AT_high_pc, DW_FORM_data4}})),
        function(b.abbrev(DW_TAG_subprogram, true,
                          {{DW_AT_name, DW_FORM_string},
                           {DW_AT_low_pc, DW_FORM_addr},
                           {DW_AT_high_pc, DW_FORM_data4},
                           {DW_AT_frame_base, DW_FORM_exprloc}})),
        variable(b.abbrev(DW_TAG_variable, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_location, DW_FORM_exprloc}})),
        external_variable(b.abbrev(DW_TAG_variable, false,
                                   {{DW_AT_name, DW_FORM_string},
                                    {DW_AT_external, DW_FORM_flag_present},
                                    {DW_AT_location, DW_FORM_exprloc}})),
        b_(b) {}
  // Writes values alone: the caller has to start the DIE with b.die(t.unit) first. DW_AT_high_pc
  // is a data4 here, so its value is a length, added to the low PC to find the end.
  void open_unit() { b_.values().text("unit.c").u32(kUnitLow).u32(kUnitLength); }
  // A function over [kFunctionLow, kFunctionHigh] whose frame base is the CFA.
  std::uint32_t open_function(std::string_view name = "f") {
    // Starts the DIE itself, unlike open_unit, and leaves its children open, so the caller must
    // close it with end_children. The offset is what references and type numbers are built from.
    const std::uint32_t at = b_.die(function);
    b_.values().text(name).u32(kFunctionLow).u32(kFunctionLength);
    b_.block({DW_OP_call_frame_cfa});
    return at;
  }
  // Fits any code whose stored values are a name and then a location block. external_variable fits
  // as well, since DW_FORM_flag_present takes no bytes in the DIE.
  void variable_at(std::uint32_t code, std::string_view name, std::initializer_list<std::uint8_t> location) {
    b_.die(code);
    b_.values().text(name);
    b_.block(location);
  }
  // Abbreviation codes to pass to dwarf_builder::die. They must stay declared before b_, or the
  // constructor's initialiser list would no longer match the order in which it runs.
  std::uint32_t unit, function, variable, external_variable;

 private:
  // A reference, so the builder has to outlive the tree object.
  dwarf_builder& b_;
};

TEST(entry_conversion, compile_units_give_their_range_line_program_name_and_directory) {
  // stmt_want is wider than the 32-bit offset it is compared with, so -1 can mean that there is no
  // line program while 0 stays a real offset.
  struct unit_case {
    const char* name;
    std::uint16_t high_form;  // 0: no DW_AT_high_pc
    std::uint32_t high_value;
    bool stmt_list;
    std::uint32_t low_want, high_want;
    std::int64_t stmt_want;
  };
  // The first two cases state the same end in two ways. As a constant, 0x1000 + 0x800 - 1 =
  // 0x17FF; as an address one past the end, 0x1800 - 1 = 0x17FF. The form of the attribute decides
  // which sum applies. With no high PC the field stays 0 and is not made equal to the low PC.
  const unit_case cases[] = {
      {"DWARF 4: a length", DW_FORM_data4, 0x800, true, 0x1000, 0x17FF, 0x40},
      {"DWARF 2: an address past the end", DW_FORM_addr, 0x1800, true, 0x1000, 0x17FF, 0x40},
      {"no high PC and no line program", 0, 0, false, 0x1000, 0, -1},
  };
  for (const unit_case& c : cases) {
    SCOPED_TRACE(c.name);
    dwarf_builder b;
    dwarf_builder::attribute_list attributes = {
        {DW_AT_name, DW_FORM_string}, {DW_AT_comp_dir, DW_FORM_string}, {DW_AT_low_pc, DW_FORM_addr}};
    // The optional attributes are appended in the order in which their values are written further
    // down. Each condition here needs its twin there, or the reader would take one attribute's
    // bytes for another's.
    if (c.high_form != 0) attributes.push_back({DW_AT_high_pc, c.high_form});
    if (c.stmt_list) attributes.push_back({DW_AT_stmt_list, DW_FORM_sec_offset});
    const std::uint32_t code = b.abbrev(DW_TAG_compile_unit, false, attributes);
    b.die(code);
    b.values().text("src/main.c").text("/home/build").u32(0x1000);
    if (c.high_form != 0) b.values().u32(c.high_value);
    if (c.stmt_list) b.values().u32(0x40);
    recording_output out = converted(b);
    // Every case looks at unit 0, so reading a tree has to replace the units of the case before
    // it.
    const debug_information_unit_type& u = information_units()[0];
    EXPECT_EQ(u.low_pc, c.low_want);
    EXPECT_EQ(u.high_pc, c.high_want);
    EXPECT_EQ(u.stmt_list, c.stmt_want);
    EXPECT_EQ(u.name, "src/main.c");
    EXPECT_EQ(u.comp_dir, "/home/build");
  }
}


// A DIE keeps its abbreviation as the entry's position in the unit's table, in 31 bits: a DIE of
// an entry past the first 2^15 of a table is read and converted by that entry.
TEST(entry_conversion, a_die_of_an_entry_past_the_first_32768_of_its_table_is_converted_by_it) {
  // The four abbreviations of common_tree come first, so the entry made after the fillers stands
  // at position 4 + 32768 = 32772 counted from 0. Cut to 15 bits that position would be 4, the
  // first filler, and the variable would be read as a lexical block without attributes.
  constexpr std::uint32_t kFillers = 32768;
  dwarf_builder b;
  common_tree t(b);
  for (std::uint32_t i = 0; i < kFillers; ++i) b.abbrev(DW_TAG_lexical_block, false, {});
  const std::uint32_t last = b.abbrev(
      DW_TAG_variable, false,
      {{DW_AT_name, DW_FORM_string}, {DW_AT_external, DW_FORM_flag_present}, {DW_AT_location, DW_FORM_exprloc}});
  b.die(t.unit);
  t.open_unit();
  const std::uint32_t variable = b.die(last);
  b.values().text("past_the_first");
  // The operand of DW_OP_addr is four bytes, low byte first: 34 12 00 00 is 0x1234.
  b.block({DW_OP_addr, 0x34, 0x12, 0x00, 0x00});
  b.end_children();
  const recording_output out = converted(b);
  const debug_information_unit_type& unit = information_units().at(0);
  // Codes count up from 1 without gaps, so the table's size equals the last code made: 4 + 32768 +
  // 1 = 32773. A smaller table would mean that entries were dropped on reading.
  ASSERT_EQ(unit_abbreviations(unit)->abbreviations.size(), std::size_t{last});
  // The unit and its variable. The zero byte that closes the children does not count as a DIE, so
  // the variable is at index 1.
  ASSERT_EQ(unit.dies.size(), 2U);
  const debug_abbreviation_type* entry = die_abbreviation(unit, unit.dies[1]);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->code, last);
  EXPECT_EQ(entry->tag, DW_TAG_variable);
  EXPECT_EQ(die_name_at_offset(variable), "past_the_first");
  const debug_symbol_record* symbol = out.symbol("past_the_first");
  ASSERT_NE(symbol, nullptr);
  EXPECT_EQ(symbol->address, 0x1234U);
}

TEST(entry_conversion, functions_are_named_typed_and_visible_over_their_scope) {
  dwarf_builder b;
  common_tree t(b);
  const std::uint32_t base = b.abbrev(DW_TAG_base_type, false, {{DW_AT_name, DW_FORM_string}});
  // DW_AT_start_scope moves the start of the symbol's scope: 0x10 past the unit's low PC gives
  // 0x1010, while the end stays the unit's.
  const std::uint32_t typed = b.abbrev(DW_TAG_subprogram, true,
                                       {{DW_AT_name, DW_FORM_string},
                                        {DW_AT_low_pc, DW_FORM_addr},
                                        {DW_AT_high_pc, DW_FORM_data4},
                                        {DW_AT_type, DW_FORM_ref4},
                                        {DW_AT_start_scope, DW_FORM_data1}});
  // Neither of the next two kinds has a name. With a low PC the name is made from the address in
  // eight hexadecimal digits; with none it is made from the DIE's decimal offset.
  const std::uint32_t unnamed = b.abbrev(DW_TAG_subprogram, false, {{DW_AT_low_pc, DW_FORM_addr}});
  const std::uint32_t bare = b.abbrev(DW_TAG_subprogram, false, {});
  const std::uint32_t inlined = b.abbrev(DW_TAG_inlined_subroutine, false,
                                         {{DW_AT_name, DW_FORM_string}, {DW_AT_low_pc, DW_FORM_addr}, {DW_AT_high_pc, DW_FORM_addr}});
  b.die(t.unit);
  t.open_unit();
  const std::uint32_t int_type = b.die(base);
  b.values().text("int");
  const std::uint32_t sum = b.die(typed);
  b.values().text("sum").u32(0x1100).u32(0x20);
  // The values follow the abbreviation's order: the type reference, then the one-byte start scope.
  b.ref4(int_type).values().u8(0x10);
  const std::uint32_t copy = b.die(inlined);
  // The high PC is in address form here, so the size is a difference: 0x1110 - 0x1108 = 8.
  b.values().text("copy").u32(0x1108).u32(0x1110);
  b.end_children();
  const std::uint32_t at_1a2c = b.die(unnamed);
  b.values().u32(0x1A2C);
  const std::uint32_t nothing = b.die(bare);
  b.end_children();
  recording_output out = converted(b);

  // return_type is 0 for a function without DW_AT_type. names_its_address says whether an address
  // record must point at the symbol.
  struct function_want {
    std::string name;
    std::uint32_t die;
    std::uint32_t address, scope_start, scope_end, size, return_type;
    bool names_its_address;
  };
  // Type numbers are DIE offsets plus type_number_base, so the wanted numbers follow from the
  // offsets the builder returned. A function whose end is not stated gets the size 4, as the last
  // two rows show.
  const function_want wants[] = {
      {"sum", sum, 0x1100, kUnitLow + 0x10, kUnitHigh, 0x20, int_type + type_number_base, true},
      // Below a function: visible over the function's code. An inlined copy's code is its
      // caller's, which names its addresses.
      {"copy", copy, 0x1108, 0x1100, 0x111F, 8, 0, false},
      {"0x00001A2C", at_1a2c, 0x1A2C, kUnitLow, kUnitHigh, 4, 0, true},
      // No code: no address is its.
      {"Unknown_Function_" + std::to_string(nothing), nothing, 0, kUnitLow, kUnitHigh, 4, 0, false},
  };
  // The count is checked first, so an extra symbol, such as one for the base type, fails here even
  // though each lookup by name would succeed.
  ASSERT_EQ(out.symbols.size(), std::size(wants));
  for (const function_want& w : wants) {
    SCOPED_TRACE(w.name);
    const debug_symbol_record* s = out.symbol(w.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->attribute, kAttributeFunction);
    EXPECT_EQ(s->flags, kSymbolFlagOrdinary);
    EXPECT_EQ(s->address, w.address);
    EXPECT_EQ(s->scope_start, w.scope_start);
    EXPECT_EQ(s->scope_end, w.scope_end);
    // The symbol carries the number of a procedure type made for the same DIE, and the lookup by
    // that number further down must find it. Symbol and type are joined by this number alone.
    EXPECT_EQ(s->type_number, w.die + type_number_base);
    EXPECT_EQ(address_records_of(out, s), w.names_its_address
                                              ? std::vector<std::uint32_t>{w.address}
                                              : std::vector<std::uint32_t>{});
    const debug_type_draft* procedure = out.type(static_cast<std::int32_t>(w.die + type_number_base));
    ASSERT_NE(procedure, nullptr);
    EXPECT_EQ(procedure->type_code, type_code::procedure);
    EXPECT_EQ(procedure->name, w.name);
    EXPECT_EQ(procedure->more.size, w.size);
    EXPECT_EQ(procedure->more.return_type, w.return_type);
  }
}

TEST(entry_conversion, a_unit_without_a_range_makes_its_symbols_visible_over_the_program) {
  dwarf_builder b;
  // The unit has no attributes at all, so there is no low or high PC to take a scope from.
  const std::uint32_t unit = b.abbrev(DW_TAG_compile_unit, true, {});
  const std::uint32_t function = b.abbrev(DW_TAG_subprogram, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_low_pc, DW_FORM_addr}});
  b.die(unit);
  b.die(function);
  // 0x200 is inside the program range of 0x100 to 0xFFFF but below the range the other trees give
  // their unit, so it does not depend on those constants.
  b.values().text("main").u32(0x200);
  b.end_children();
  recording_output out = converted(b);
  ASSERT_NE(out.symbol("main"), nullptr);
  EXPECT_EQ(out.symbol("main")->scope_start, kProgramLow);
  EXPECT_EQ(out.symbol("main")->scope_end, kProgramHigh);
}

TEST(entry_conversion, data_objects_become_symbols_of_their_location_kind) {
  // For an object in a register, address holds the register number. address_record is optional
  // because 0 is a real address: an empty optional wants no record, and a 0 wants a record at 0.
  // The two byte strings are empty where the symbol must carry no such data at all.
  struct object_case {
    const char* name;
    bool in_function;
    bool external;
    bytes location;
    std::uint8_t attribute, flags;
    std::uint32_t address;
    std::optional<std::uint32_t> address_record;
    bytes more = {};
    bytes frame_base = {};
  };
  // The operand 0x78 is a signed LEB128 value: bit 6 is its sign, so it stands for 0x78 - 0x80 =
  // -8, eight bytes below the frame base.
  const bytes fbreg = {DW_OP_fbreg, 0x78};
  const bytes breg = {DW_OP_breg0 + 1, 8};
  // Two pieces of four bytes, at 0x2000 and at 0x3000. Taking the first address alone would give
  // half of the object, so the whole location counts as unavailable.
  const bytes pieces = {DW_OP_addr, 0x00, 0x20, 0x00, 0x00, DW_OP_piece, 4, DW_OP_addr, 0x00, 0x30, 0x00, 0x00, DW_OP_piece, 4};
  // The same expression gives different results by where the object is declared. A register is
  // local inside a function unless DW_AT_external is set, which makes it global even there. The
  // fbreg expression works where a function supplies a frame base; at unit level there is none, so
  // the same bytes end as unavailable.
  const object_case cases[] = {
      {"a global at an address", false, false, {DW_OP_addr, 0x00, 0x20, 0x00, 0x00}, kAttributeGlobal,
       kSymbolFlagOrdinary, 0x2000, 0x2000},
      {"a static local", true, false, {DW_OP_addr, 0x00, 0x20, 0x00, 0x00}, kAttributeLocal, kSymbolFlagOrdinary,
       0x2000, 0x2000},
      {"a local in a register", true, false, {DW_OP_reg0 + 3}, LOCATION_REGISTER, kSymbolFlagLocalRegister, 3, 3},
      {"a global in a register", false, false, {DW_OP_reg0 + 3}, LOCATION_REGISTER, kSymbolFlagGlobalRegister, 3, 3},
      {"an external local in a register", true, true, {DW_OP_reg0 + 3}, LOCATION_REGISTER, kSymbolFlagGlobalRegister,
       3, 3},
      {"a local on the frame", true, false, fbreg, LOCATION_FRAME_BASE, kSymbolFlagOrdinary, 0, std::nullopt, fbreg,
       {DW_OP_call_frame_cfa}},
      {"a local by an expression", true, false, breg, LOCATION_EXPRESSION, kSymbolFlagOrdinary, 0, std::nullopt, breg},
      // What cannot be read has no address and no address record; a global one counts as global.
      {"a global on a frame", false, false, fbreg, LOCATION_UNAVAILABLE, kSymbolFlagGlobalUnavailable, 0, std::nullopt},
      {"a global in pieces", false, false, pieces, LOCATION_UNAVAILABLE, kSymbolFlagGlobalUnavailable, 0, std::nullopt},
      {"a local in pieces", true, false, pieces, LOCATION_UNAVAILABLE, kSymbolFlagOrdinary, 0, std::nullopt},
      {"a local of a computed value", true, false, {DW_OP_breg0 + 1, 8, DW_OP_stack_value}, LOCATION_UNAVAILABLE,
       kSymbolFlagOrdinary, 0, std::nullopt},
      // Data address 0 is memory: a real DW_OP_addr 0 stays there.
      {"a global at address 0", false, false, {DW_OP_addr, 0, 0, 0, 0}, kAttributeGlobal, kSymbolFlagOrdinary, 0, 0},
  };
  for (const object_case& c : cases) {
    SCOPED_TRACE(c.name);
    dwarf_builder b;
    common_tree t(b);
    b.die(t.unit);
    t.open_unit();
    // The function has a frame base in every case that opens one, but the symbol may carry it just
    // when its own location uses it. The other local cases check that it is left out.
    if (c.in_function) t.open_function();
    b.die(c.external ? t.external_variable : t.variable);
    // A DW_FORM_exprloc value is a ULEB128 length followed by that many bytes. Both are written by
    // hand from the case's vector.
    b.values().text("v").uleb(c.location.size());
    b.values().bytes.insert(b.values().bytes.end(), c.location.begin(), c.location.end());
    if (c.in_function) b.end_children();
    b.end_children();
    recording_output out = converted(b);
    const debug_symbol_record* s = out.symbol("v");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->attribute, c.attribute);
    EXPECT_EQ(s->flags, c.flags);
    EXPECT_EQ(s->address, c.address);
    // A local takes the range of the function around it and a global that of the unit. An external
    // local keeps the function's range: being external changes its flag and not its scope.
    EXPECT_EQ(s->scope_start, c.in_function ? kFunctionLow : kUnitLow);
    EXPECT_EQ(s->scope_end, c.in_function ? kFunctionHigh : kUnitHigh);
    // One location that holds over the whole scope is stored in the symbol itself and not as a
    // list of one entry.
    EXPECT_TRUE(s->location_list().empty());
    const std::vector<std::uint32_t> records = address_records_of(out, s);
    EXPECT_EQ(records, c.address_record ? std::vector<std::uint32_t>{*c.address_record} : std::vector<std::uint32_t>{});
    // The pointer has to be null when there is no expression to keep, so code that reads the
    // symbol can test the pointer and need not look at a length.
    if (c.more.empty()) {
      EXPECT_EQ(s->more, nullptr);
    } else {
      ASSERT_NE(s->more, nullptr);
      EXPECT_EQ(bytes(s->more->bytes().begin(), s->more->bytes().end()), c.more);
      EXPECT_EQ(s->more->more_flag, 4) << "the unit's address size";
    }
    if (c.frame_base.empty()) {
      EXPECT_EQ(s->extra_info, nullptr);
    } else {
      ASSERT_NE(s->extra_info, nullptr);
      // The frame base is the sole extra record, so the chain ends right after it.
      EXPECT_EQ(s->extra_info->kind, 0);
      EXPECT_EQ(bytes(s->extra_info->data().begin(), s->extra_info->data().end()), c.frame_base);
      EXPECT_EQ(s->extra_info->next, nullptr);
    }
  }
}

TEST(entry_conversion, a_location_of_several_ranges_becomes_the_symbols_location_list) {
  // .debug_loc: four entries relative to the unit's low PC, out of address order, one in pieces.
  test::section_builder loc;
  // An entry is a begin, an end past the last byte, a 16-bit length and the expression. The
  // addresses are offsets from the unit's low PC of 0x1000: 0x110 to 0x118 covers 0x1110 to
  // 0x1117.
  auto entry = [&](std::uint32_t begin, std::uint32_t end, std::initializer_list<std::uint8_t> expression) {
    loc.u32(begin).u32(end).u16(expression.size()).raw(expression);
  };
  entry(0x110, 0x118, {DW_OP_reg0 + 5});
  entry(0x100, 0x108, {DW_OP_addr, 0x00, 0x30, 0x00, 0x00});
  entry(0x118, 0x120, {DW_OP_fbreg, 0x70});
  entry(0x108, 0x110, {DW_OP_reg0 + 1, DW_OP_piece, 4, DW_OP_reg0 + 2, DW_OP_piece, 4});
  // A pair of zeros ends the list. Without it the reader would go on past the last entry.
  loc.u32(0).u32(0);
  dwarf_builder b;
  common_tree t(b);
  // The form tells the two uses of DW_AT_location apart: DW_FORM_sec_offset is an offset into
  // .debug_loc, while DW_FORM_exprloc holds the expression itself.
  const std::uint32_t listed = b.abbrev(DW_TAG_variable, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_location, DW_FORM_sec_offset}});
  b.die(t.unit);
  t.open_unit();
  t.open_function();
  b.die(listed);
  b.values().text("v").u32(0);
  b.end_children();
  b.end_children();
  // The steps of converted() are written out because the conversion needs a callback here, which
  // runs between the two passes.
  b.read();
  recording_output out;
  // Only pass 1 reads the list's bytes: once it is done they may go.
  bytes list = loc.bytes;
  std::optional<std::size_t> symbols_then;
  // The span passed in views list itself, so filling it with 0xFF changes the very bytes the
  // conversion was given. The expressions compared at the end come out right just if pass 1 kept
  // copies of them. symbols_then stays empty if the callback does not run, which fails the check
  // that follows.
  EXPECT_EQ(convert_debug_information({}, out, sources_with(list), {}, [&] {
              symbols_then = out.symbols.size();
              std::fill(list.begin(), list.end(), 0xFF);
            }),
            0);
  EXPECT_EQ(symbols_then, 2U) << "after the function and v";
  const debug_symbol_record* s = out.symbol("v");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->attribute, LOCATION_LIST);
  // The flag comes from the entries together and not from the first one: the entry at the lowest
  // address is a memory address, yet the register at 0x1110 makes the whole symbol a register
  // local.
  EXPECT_EQ(s->flags, kSymbolFlagLocalRegister) << "one entry is a register";
  EXPECT_EQ(s->address, 0U);
  EXPECT_EQ(s->scope_start, kFunctionLow);
  EXPECT_EQ(s->scope_end, kFunctionHigh);
  EXPECT_EQ(s->more, nullptr);
  // The symbol has no single address, so no record may point to it, not even for the entry that
  // lies at a fixed 0x3000.
  EXPECT_TRUE(address_records_of(out, s).empty());
  struct list_want {
    std::uint32_t low, high, value, kind;
    bytes expression, frame_base;
  };
  // The entries are wanted sorted by address, though the section holds them as 0x110, 0x100,
  // 0x118, 0x108. value is the address or the register number, and 0 where the entry has neither.
  // The entry in pieces keeps its range as unavailable, so the gap is known and not silently
  // dropped. The frame base goes with the fbreg entry alone.
  const list_want wants[] = {
      {0x1100, 0x1107, 0x3000, kAttributeLocal, {}, {}},
      {0x1108, 0x110F, 0, LOCATION_UNAVAILABLE, {}, {}},
      {0x1110, 0x1117, 5, LOCATION_REGISTER, {}, {}},
      {0x1118, 0x111F, 0, LOCATION_FRAME_BASE, {DW_OP_fbreg, 0x70}, {DW_OP_call_frame_cfa}},
  };
  // The size is asserted before the loop, since the loop indexes the list by the wanted count.
  ASSERT_EQ(s->location_list().size(), std::size(wants));
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(i);
    const location_list_type& e = s->location_list()[i];
    EXPECT_EQ(e.low_pc, wants[i].low);
    EXPECT_EQ(e.high_pc, wants[i].high);
    EXPECT_EQ(e.value, wants[i].value);
    EXPECT_EQ(e.kind, wants[i].kind);
    EXPECT_EQ(e.location_word, 4U);
    EXPECT_EQ(bytes(e.expression.begin(), e.expression.end()), wants[i].expression);
    EXPECT_EQ(bytes(e.frame_base_expression.begin(), e.frame_base_expression.end()), wants[i].frame_base);
  }
}

// A declaration that no unit defines and no symbol table places is known and not available.
TEST(entry_conversion, what_has_no_location_or_no_code_makes_no_symbol_but_a_function_not_available) {
  dwarf_builder b;
  common_tree t(b);
  // A constant has a value but no location, so it gives no symbol. The entries after it lack a
  // location or code in other ways: a declared variable, a declared function and an abstract
  // instance.
  const std::uint32_t constant = b.abbrev(DW_TAG_constant, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_const_value, DW_FORM_data1}});
  const std::uint32_t declared = b.abbrev(DW_TAG_variable, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_declaration, DW_FORM_flag}});
  const std::uint32_t declaration = b.abbrev(DW_TAG_subprogram, true, {{DW_AT_name, DW_FORM_string}, {DW_AT_declaration, DW_FORM_flag_present}});
  const std::uint32_t abstract = b.abbrev(DW_TAG_subprogram, true, {{DW_AT_name, DW_FORM_string}, {DW_AT_inline, DW_FORM_data1}});
  const std::uint32_t parameter = b.abbrev(DW_TAG_formal_parameter, false, {});
  const std::uint32_t named_parameter = b.abbrev(DW_TAG_formal_parameter, false, {{DW_AT_name, DW_FORM_string}});
  b.die(t.unit);
  t.open_unit();
  b.die(constant);
  b.values().text("limit").u8(7);
  b.die(declared);
  b.values().text("elsewhere").u8(1);
  b.die(declaration);
  b.values().text("scale");
  b.die(parameter);
  b.end_children();
  b.die(abstract);
  b.values().text("inlined").u8(3);
  b.die(named_parameter);
  b.values().text("x");
  b.end_children();
  b.end_children();
  // Emptied before the conversion, since the count of lists at the end must come from this tree
  // alone.
  const TElf_Dwarf_Runtime_Infomation_Class& runtime = emptied_parameter_lists();
  recording_output out = converted(b);
  // The abstract instance no copy completes, with no symbol table to place it, is known by its
  // name and not available (inlined everywhere, or folded into code nothing here places).
  ASSERT_EQ(out.symbols.size(), 2U);
  // The order of arrival is not that of the tree: "elsewhere" stands before "inlined" in the unit
  // but is stored after it.
  EXPECT_EQ(out.symbols.front().name.view(), "inlined");
  EXPECT_EQ(out.symbols.front().attribute, LOCATION_UNAVAILABLE);
  EXPECT_NE(out.symbols.front().flags & kSymbolFlagNoCode, 0);
  EXPECT_EQ(out.symbols.back().name.view(), "elsewhere");
  EXPECT_EQ(out.symbols.back().attribute, LOCATION_UNAVAILABLE);
  // The one type belongs to "inlined". The declared function "scale" gives neither a symbol nor a
  // procedure type, and the declared variable adds no type.
  EXPECT_EQ(out.types.size(), 1U) << "its procedure type";
  EXPECT_TRUE(out.addresses.empty());
  // The abstract instance's parameters still name the function's parameters; the declaration's
  // unnamed ones are not recorded.
  ASSERT_EQ(runtime.formal_parameter_lists.size(), 1U);
  EXPECT_EQ(runtime.formal_parameter_lists.at("inlined").parameter_names, std::vector<std::string>{"x"});
}

TEST(entry_conversion, a_definition_or_instance_takes_the_name_and_type_of_what_it_names) {
  dwarf_builder b;
  common_tree t(b);
  const std::uint32_t base = b.abbrev(DW_TAG_base_type, false, {{DW_AT_name, DW_FORM_string}});
  // The declaration holds the name and type, and the definition below holds a reference and a
  // location. A usable symbol needs both DIEs.
  const std::uint32_t declared = b.abbrev(DW_TAG_variable, false,
                                          {{DW_AT_name, DW_FORM_string}, {DW_AT_type, DW_FORM_ref4}, {DW_AT_declaration, DW_FORM_flag}});
  const std::uint32_t definition = b.abbrev(DW_TAG_variable, false, {{DW_AT_specification, DW_FORM_ref4}, {DW_AT_location, DW_FORM_exprloc}});
  const std::uint32_t abstract = b.abbrev(DW_TAG_subprogram, true, {{DW_AT_name, DW_FORM_string}, {DW_AT_type, DW_FORM_ref4}, {DW_AT_inline, DW_FORM_data1}});
  const std::uint32_t parameter = b.abbrev(DW_TAG_formal_parameter, false, {{DW_AT_name, DW_FORM_string}});
  const std::uint32_t instance = b.abbrev(DW_TAG_subprogram, true,
                                          {{DW_AT_abstract_origin, DW_FORM_ref4}, {DW_AT_low_pc, DW_FORM_addr}, {DW_AT_high_pc, DW_FORM_data4}});
  const std::uint32_t instance_parameter = b.abbrev(DW_TAG_formal_parameter, false,
                                                    {{DW_AT_abstract_origin, DW_FORM_ref4}, {DW_AT_location, DW_FORM_exprloc}});
  const std::uint32_t inlined = b.abbrev(DW_TAG_inlined_subroutine, true,
                                         {{DW_AT_abstract_origin, DW_FORM_ref4}, {DW_AT_low_pc, DW_FORM_addr}, {DW_AT_high_pc, DW_FORM_data4}});
  // This copy has neither a low PC nor an entry PC, just an offset into .debug_ranges.
  const std::uint32_t inlined_in_ranges = b.abbrev(DW_TAG_inlined_subroutine, false,
                                                   {{DW_AT_abstract_origin, DW_FORM_ref4}, {DW_AT_ranges, DW_FORM_sec_offset}});
  b.die(t.unit);
  t.open_unit();
  // Offsets are kept as the DIEs are made, because a ref4 needs the offset of its target when it
  // is written. Whatever is referred to therefore has to come earlier in the tree.
  const std::uint32_t int_type = b.die(base);
  b.values().text("int");
  const std::uint32_t declaration = b.die(declared);
  b.values().text("counter");
  b.ref4(int_type).values().u8(1);
  b.die(definition);
  b.ref4(declaration).block({DW_OP_addr, 0x00, 0x20, 0x00, 0x00});
  const std::uint32_t origin = b.die(abstract);
  b.values().text("twice");
  b.ref4(int_type).values().u8(1);
  const std::uint32_t origin_parameter = b.die(parameter);
  b.values().text("n");
  b.end_children();
  const std::uint32_t copy = b.die(instance);
  // The instance covers 0x1200 to 0x1200 + 0x10 - 1 = 0x120F, which becomes the scope of the
  // parameter below it.
  b.ref4(origin).values().u32(0x1200).u32(0x10);
  b.die(instance_parameter);
  b.ref4(origin_parameter).block({DW_OP_reg0 + 1});
  // Copies inlined into the function: by a code range, and in ranges.
  b.die(inlined);
  // The inlined copy covers 0x1208 to 0x120B, inside the instance. Its parameter must take this
  // narrower range and not the instance's.
  b.ref4(origin).values().u32(0x1208).u32(4);
  b.die(instance_parameter);
  b.ref4(origin_parameter).block({DW_OP_reg0 + 2});
  b.end_children();
  const std::uint32_t in_ranges = b.die(inlined_in_ranges);
  // No .debug_ranges bytes are given to the conversion, so the list at offset 0 yields no address.
  // The copy is then named by its DIE offset, as a function without code is.
  b.ref4(origin).values().u32(0);
  b.end_children();
  b.end_children();
  recording_output out = converted(b);
  const debug_symbol_record* counter = out.symbol("counter");
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->address, 0x2000U);
  EXPECT_EQ(counter->type_number, int_type + type_number_base);
  const std::vector<const debug_symbol_record*> twice = symbols_named(out, "twice");
  ASSERT_EQ(twice.size(), 1U) << "the out-of-line instance, not its abstract instance or inlined copies";
  EXPECT_EQ(twice[0]->address, 0x1200U);
  // The type number comes from the instance's own DIE, although its name and return type come from
  // the origin.
  EXPECT_EQ(twice[0]->type_number, copy + type_number_base);
  ASSERT_NE(out.type(static_cast<std::int32_t>(copy + type_number_base)), nullptr);
  EXPECT_EQ(out.type(static_cast<std::int32_t>(copy + type_number_base))->more.return_type, int_type + type_number_base);
  // An inlined copy keeps the name of a nameless function; its parameters take their origin's.
  for (const std::string& copy_name : {std::string("0x00001208"), "Unknown_Function_" + std::to_string(in_ranges)}) {
    SCOPED_TRACE(copy_name);
    const debug_symbol_record* s = out.symbol(copy_name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->attribute, kAttributeFunction);
  }
  const std::vector<const debug_symbol_record*> n = symbols_named(out, "n");
  // Two parameters and not three: the abstract instance's own "n" has no location and gives no
  // symbol. The first found is the out-of-line instance's, the second the inlined copy's.
  ASSERT_EQ(n.size(), 2U);
  EXPECT_EQ(n[0]->attribute, LOCATION_REGISTER);
  EXPECT_EQ(n[0]->scope_start, 0x1200U);
  EXPECT_EQ(n[0]->scope_end, 0x120FU);
  EXPECT_EQ(n[1]->address, 2U);
  EXPECT_EQ(n[1]->scope_start, 0x1208U);
  EXPECT_EQ(n[1]->scope_end, 0x120BU);
}

// Code in parts (gcc's hot and cold parts, an inlined copy's pieces) listed in .debug_ranges: a
// function is entered at its first part, whatever its address, sized by that part and named at
// each; what is declared in it is stored for each part of its scope, its locations and frame base
// taken part by part; a unit in parts makes its objects visible over the span of its parts while
// its location lists stay based on its low PC.
TEST(entry_conversion, code_in_parts_is_entered_at_its_first_part_and_covers_each) {
  // With four-byte addresses a begin of all ones does not start a range: the pair's second value
  // becomes the base for the pairs after it.
  constexpr std::uint32_t kLargest = 0xFFFFFFFF;
  test::section_builder ranges;
  // Appends one list with its closing pair of zeros and returns the offset at which it starts,
  // taken before anything is written. That offset is the value DW_AT_ranges needs.
  auto pairs = [&](std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> list) {
    const auto at = static_cast<std::uint32_t>(ranges.size());
    for (auto [begin, end] : list) ranges.u32(begin).u32(end);
    ranges.u32(0).u32(0);
    return at;
  };
  // The span of the two parts is 0x1000 to 0x18FF, the end being 0x1900 - 1. The hole between them
  // counts as part of the span.
  const std::uint32_t unit_parts = pairs({{0x1000, 0x1010}, {0x1800, 0x1900}});
  // The cold part lies below the hot one, which the function is entered by.
  const std::uint32_t function_parts = pairs({{0x1800, 0x1820}, {0x1000, 0x1010}});
  // A base-address selection entry, an empty pair and a second base.
  const std::uint32_t block_parts =
      pairs({{kLargest, 0x1800}, {0x4, 0x8}, {0x10, 0x10}, {kLargest, 0x1000}, {0x2, 0x6}});
  // The first pair is at 0x1808 but the copy's DW_AT_entry_pc is 0x1004, in the second, so taking
  // the first part as the entry would give a different address.
  const std::uint32_t copy_parts = pairs({{0x1808, 0x180C}, {0x1004, 0x1008}});
  // A list at a place of the function's two parts and one entry outside them; the unit's low PC
  // of 0 makes its addresses absolute, whatever the span of the unit's parts.
  test::section_builder loc;
  // By parts of the function, the first and third entries fall in 0x1800 to 0x181F, the second in
  // 0x1000 to 0x100F and the fourth in neither. The last must not appear in any symbol.
  loc.u32(0x1800).u32(0x1810).u16(1).u8(DW_OP_reg0 + 1);
  loc.u32(0x1000).u32(0x1008).u16(1).u8(DW_OP_reg0 + 2);
  loc.u32(0x1810).u32(0x1820).u16(1).u8(DW_OP_reg0 + 3);
  loc.u32(0x3000).u32(0x3010).u16(1).u8(DW_OP_reg0 + 4);
  loc.u32(0).u32(0);

  dwarf_builder b;
  const std::uint32_t unit = b.abbrev(DW_TAG_compile_unit, true,
                                      {{DW_AT_name, DW_FORM_string},
                                       {DW_AT_low_pc, DW_FORM_addr},
                                       {DW_AT_ranges, DW_FORM_sec_offset}});
  // There is no low PC, so the entry address can come from the range list alone.
  const std::uint32_t function = b.abbrev(DW_TAG_subprogram, true,
                                          {{DW_AT_name, DW_FORM_string},
                                           {DW_AT_ranges, DW_FORM_sec_offset},
                                           {DW_AT_frame_base, DW_FORM_exprloc}});
  const std::uint32_t block =
      b.abbrev(DW_TAG_lexical_block, true, {{DW_AT_ranges, DW_FORM_sec_offset}});
  const std::uint32_t copy = b.abbrev(DW_TAG_inlined_subroutine, false,
                                      {{DW_AT_name, DW_FORM_string},
                                       {DW_AT_entry_pc, DW_FORM_addr},
                                       {DW_AT_ranges, DW_FORM_sec_offset}});
  const std::uint32_t variable = b.abbrev(
      DW_TAG_variable, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_location, DW_FORM_exprloc}});
  const std::uint32_t listed = b.abbrev(
      DW_TAG_variable, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_location, DW_FORM_sec_offset}});
  b.die(unit);
  // DW_AT_low_pc is 0 and is the base of the unit's lists, while DW_AT_ranges says where its code
  // is. The two must be kept apart: with 0x1000 as the base, the location entry at 0x1800 would
  // move to 0x2800.
  b.values().text("parts.c").u32(0).u32(unit_parts);
  const std::uint32_t split = b.die(function);
  b.values().text("split").u32(function_parts);
  b.block({DW_OP_call_frame_cfa});
  b.die(variable);
  b.values().text("in_register");
  b.block({DW_OP_reg0 + 3});
  b.die(variable);
  b.values().text("on_frame");
  b.block({DW_OP_fbreg, 0x70});
  b.die(listed);
  b.values().text("listed").u32(0);
  b.die(block);
  // The block's list works out as 0x1800 + 4 to 0x1800 + 8, which is 0x1804 to 0x1807, then an
  // empty pair that adds nothing, then 0x1000 + 2 to 0x1000 + 6, which is 0x1002 to 0x1005. An
  // object in the block is stored once for each of the two.
  b.values().u32(block_parts);
  b.die(variable);
  b.values().text("inner");
  b.block({DW_OP_reg0 + 5});
  b.end_children();
  b.die(copy);
  b.values().text("").u32(0x1004).u32(copy_parts);
  b.end_children();
  b.die(variable);
  b.values().text("global");
  b.block({DW_OP_addr, 0x00, 0x40, 0x00, 0x00});
  b.end_children();
  b.read();
  recording_output out;
  ASSERT_EQ(convert_debug_information({}, out, sources_with(loc.bytes, ranges.bytes)), 0);

  // low_pc and the code span are separate fields, and the scopes checked below must come from the
  // span.
  const debug_information_unit_type& u = information_units()[0];
  EXPECT_EQ(u.low_pc, 0U) << "the base of the unit's lists";
  EXPECT_EQ(u.code_low, 0x1000U);
  EXPECT_EQ(u.code_high, 0x18FFU);

  const debug_symbol_record* f = out.symbol("split");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->address, 0x1800U);
  // The function is itself declared in the unit, so its scope is the unit's whole span and not its
  // own parts.
  EXPECT_EQ(f->scope_start, 0x1000U);
  EXPECT_EQ(f->scope_end, 0x18FFU);
  // One record per part, in the order of the list: the entry at 0x1800 comes first though 0x1000
  // is lower. Sorting them would lose which part is entered.
  EXPECT_EQ(address_records_of(out, f), (std::vector<std::uint32_t>{0x1800, 0x1000}));
  ASSERT_NE(out.type(static_cast<std::int32_t>(split + type_number_base)), nullptr);
  EXPECT_EQ(out.type(static_cast<std::int32_t>(split + type_number_base))->more.size, 0x20U)
      << "the part entered";

  struct part_want {
    const char* name;
    std::uint32_t scope_start, scope_end;
    std::uint8_t attribute;
    std::vector<std::uint32_t> list_lows;  // a location list's entries
  };
  // Rows of one name stand in the order in which the symbols must arrive, which is the order of
  // the parts in the range list. "listed" is split as well: the first part keeps the entries at
  // 0x1800 and 0x1810, the second the one at 0x1000.
  const part_want wants[] = {
      {"in_register", 0x1800, 0x181F, LOCATION_REGISTER, {}},
      {"in_register", 0x1000, 0x100F, LOCATION_REGISTER, {}},
      {"on_frame", 0x1800, 0x181F, LOCATION_FRAME_BASE, {}},
      {"on_frame", 0x1000, 0x100F, LOCATION_FRAME_BASE, {}},
      {"listed", 0x1800, 0x181F, LOCATION_LIST, {0x1800, 0x1810}},
      // One entry over part of its scope: a list over the whole part, in no place elsewhere.
      {"listed", 0x1000, 0x100F, LOCATION_LIST, {0x1000}},
      {"inner", 0x1804, 0x1807, LOCATION_REGISTER, {}},
      {"inner", 0x1002, 0x1005, LOCATION_REGISTER, {}},
      {"global", 0x1000, 0x18FF, kAttributeGlobal, {}},
  };
  std::map<std::string, std::size_t> seen;
  for (const part_want& w : wants) {
    SCOPED_TRACE(std::string(w.name) + " from " + std::to_string(w.scope_start));
    const std::vector<const debug_symbol_record*> found = symbols_named(out, w.name);
    // The n-th row of a name is checked against the n-th symbol of that name. The index is tested
    // before use, so a part that was not stored fails here and is not read past the end.
    const std::size_t i = seen[w.name]++;
    ASSERT_LT(i, found.size());
    const debug_symbol_record& s = *found[i];
    EXPECT_EQ(s.scope_start, w.scope_start);
    EXPECT_EQ(s.scope_end, w.scope_end);
    EXPECT_EQ(s.attribute, w.attribute);
    std::vector<std::uint32_t> lows;
    for (const location_list_type& e : s.location_list()) lows.push_back(e.low_pc);
    EXPECT_EQ(lows, w.list_lows);
    if (w.attribute == LOCATION_FRAME_BASE) {
      ASSERT_NE(s.extra_info, nullptr) << "the frame base of this part";
      EXPECT_EQ(bytes(s.extra_info->data().begin(), s.extra_info->data().end()),
                bytes{DW_OP_call_frame_cfa});
    }
  }
  // The loop above would pass with extra symbols left over, so the number found for each name must
  // also equal the number of rows.
  for (const auto& [name, count] : seen) EXPECT_EQ(symbols_named(out, name).size(), count) << name;

  // The copy is entered where DW_AT_entry_pc says, in the cold part, which it is visible over.
  const debug_symbol_record* inlined = out.symbol("0x00001004");
  ASSERT_NE(inlined, nullptr);
  EXPECT_EQ(inlined->address, 0x1004U);
  // The copy's scope is the part of the enclosing function that holds its entry, 0x1000 to 0x100F,
  // and not the copy's own range of 0x1004 to 0x1007.
  EXPECT_EQ(inlined->scope_start, 0x1000U);
  EXPECT_EQ(inlined->scope_end, 0x100FU);
  EXPECT_TRUE(address_records_of(out, inlined).empty());
}

// A range list that the end of .debug_ranges cuts: the parts before the cut are kept and the list
// is said damaged once, however many DIEs name it.
TEST(entry_conversion, a_range_list_cut_by_the_section_end_is_said_once) {
  test::section_builder ranges;
  // The first pair is complete. The second has its begin and just two of the four bytes of its
  // end, so it gives no range, and no closing pair follows.
  ranges.u32(0x1800).u32(0x1820).u32(0x1000).u16(0x10);
  dwarf_builder b;
  const std::uint32_t unit = b.abbrev(DW_TAG_compile_unit, true, {{DW_AT_name, DW_FORM_string}});
  const std::uint32_t function = b.abbrev(
      DW_TAG_subprogram, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_ranges, DW_FORM_sec_offset}});
  b.die(unit);
  b.values().text("cut.c");
  // Both functions name the list at offset 0, so the same cut is met twice and could be told
  // twice.
  for (const char* name : {"first", "second"}) {
    b.die(function);
    b.values().text(name).u32(0);
  }
  b.end_children();
  // Damage is remembered by the readers and not by the test's own objects, so they are cleared to
  // make the message and the flag below depend on this tree alone.
  dwarf_readers_clear();
  b.read();
  recording_output out;
  ASSERT_EQ(convert_debug_information({}, out, sources_with({}, ranges.bytes)), 0);

  for (const char* name : {"first", "second"}) {
    const debug_symbol_record* f = out.symbol(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->address, 0x1800U) << name;
    // A single record shows that no address was made up from the bytes of the cut pair.
    EXPECT_EQ(address_records_of(out, f), (std::vector<std::uint32_t>{0x1800})) << name;
  }
  // The whole status list is compared, so a second message for the second function would fail just
  // as a different text would.
  EXPECT_EQ(
      out.status,
      (std::vector<std::string>{
          "ERROR - .debug_ranges is damaged: the range list at offset 0x00000000 (of the "
          "compilation unit at .debug_info offset 0x00000000) runs past the end of the section."}));
  EXPECT_TRUE(dwarf_damage_reported());
  // Cleared again so that the damage reported here does not carry over into what runs next.
  dwarf_readers_clear();
}

// One DIE of an origin chain: whether it has a name and a type of its own, and by which
// attribute it names the next.
struct chain_link {
  // next_by has an effect when the link refers to something; for the last link of a chain it is
  // not used.
  bool named = false;
  bool typed = false;
  std::uint16_t next_by = DW_AT_abstract_origin;
};
// The object is step 0 and the chain's first element is step 1, so name_from and type_from can be
// used directly as indexes into the DIEs and types built for the case.
struct origin_chain_case {
  const char* name;
  chain_link object;              // the located variable
  std::vector<chain_link> chain;  // what it names, then what that names, ...
  bool names_itself = false;      // the variable's reference leads back to it instead
  int name_from = -1;             // 0 the object, n the n-th link; -1 none (its offset)
  int type_from = -1;             // the same for the type; -1 none (0)
};

TEST(entry_conversion, a_name_and_a_type_are_each_the_nearest_within_three_steps_of_origins) {
  const chain_link none;
  const chain_link named{true, false};
  const chain_link typed{false, true};
  const chain_link both{true, true};
  // Name and type are searched for separately: with the links {named, typed} the name comes from
  // step 1 and the type from step 2. The limit counts references followed: with {none, none, both}
  // the third step finds both, while one more empty link puts them at step 4, where neither is
  // taken.
  const origin_chain_case cases[] = {
      {"its own name and type", both, {both}, false, 0, 0},
      {"both from its origin", none, {both}, false, 1, 1},
      {"the name from its origin, the type a step on", none, {named, typed}, false, 1, 2},
      {"the type from its origin, the name a step on", none, {typed, named}, false, 2, 1},
      {"its own type and its origin's name", typed, {both}, false, 1, 0},
      {"its own name and its origin's type", named, {both}, false, 0, 1},
      {"from a declaration it completes", {false, false, DW_AT_specification}, {both}, false, 1, 1},
      // g++ -flto: a copy names its early DIE, which names the instance that completes a
      // declaration.
      {"three steps on", none, {none, none, both}, false, 3, 3},
      {"the name three steps on, the type two", none, {none, typed, named}, false, 3, 2},
      {"nothing past three steps", none, {none, none, none, both}, false, -1, -1},
      {"no origin", none, {}, false, -1, -1},
      {"a reference to itself", none, {}, true, -1, -1},
  };
  for (const origin_chain_case& c : cases) {
    SCOPED_TRACE(c.name);
    dwarf_builder b;
    common_tree t(b);
    const std::uint32_t base = b.abbrev(DW_TAG_base_type, false, {{DW_AT_name, DW_FORM_string}});
    // The order of the attributes is name, type, reference, location, and the values are written
    // in the same order further down. The declaration flag needs no value, as its form takes no
    // bytes.
    auto abbreviation = [&](const chain_link& link, bool refers, bool located) {
      dwarf_builder::attribute_list attributes;
      if (link.named) attributes.push_back({DW_AT_name, DW_FORM_string});
      if (link.typed) attributes.push_back({DW_AT_type, DW_FORM_ref4});
      if (refers) attributes.push_back({link.next_by, DW_FORM_ref4});
      if (located) attributes.push_back({DW_AT_location, DW_FORM_exprloc});
      // What the object names is declared here and defined by it, as compilers leave it.
      if (!located) attributes.push_back({DW_AT_declaration, DW_FORM_flag_present});
      return b.abbrev(DW_TAG_variable, false, attributes);
    };
    // Each DIE of the chain, and the object, with a name and a type of their own.
    const std::size_t count = c.chain.size() + 1;
    std::vector<std::uint32_t> codes(count);
    // The object refers to something if it has a chain or points at itself, and it is the DIE with
    // a location. In the loop below each link refers to the next except the last.
    codes[0] = abbreviation(c.object, !c.chain.empty() || c.names_itself, true);
    for (std::size_t k = 1; k < count; ++k)
      codes[k] = abbreviation(c.chain[k - 1], k + 1 < count, false);
    b.die(t.unit);
    t.open_unit();
    // Each position gets a type DIE even if its link does not use it, so the index in types is the
    // step it belongs to.
    std::vector<std::uint32_t> types(count);
    for (std::size_t k = 0; k < count; ++k) {
      types[k] = b.die(base);
      b.values().text("type" + std::to_string(k));
    }
    // The chain from its far end, so each names one made before it.
    std::vector<std::uint32_t> dies(count);
    // The test compares before it decrements, so the body sees count - 1 down to 0 and the
    // unsigned counter ends the loop correctly. By then dies[k + 1] holds an offset that can be
    // referred to.
    for (std::size_t k = count; k-- > 0;) {
      const chain_link& link = k == 0 ? c.object : c.chain[k - 1];
      dies[k] = b.die(codes[k]);
      if (link.named) b.values().text("name" + std::to_string(k));
      if (link.typed) b.ref4(types[k]);
      if (k + 1 < count) b.ref4(dies[k + 1]);
      // The offset of the DIE is known as soon as it is started, so it can refer to itself. The
      // search has to come to an end on such a loop and find nothing.
      if (k == 0 && c.names_itself) b.ref4(dies[0]);
      if (k == 0) b.block({DW_OP_addr, 0x00, 0x20, 0x00, 0x00});
    }
    b.end_children();
    recording_output out = converted(b);
    // The links are declarations that the object completes, so they add no symbols and the front
    // symbol is the object.
    ASSERT_EQ(out.symbols.size(), 1U);
    const debug_symbol_record& s = out.symbols.front();
    // A data object for which no name is found is named by its bare DIE offset in decimal, without
    // the prefix a function would get. Its type number is then plain 0, without type_number_base
    // added.
    const std::string expected_name =
        c.name_from < 0 ? std::to_string(dies[0]) : "name" + std::to_string(c.name_from);
    EXPECT_EQ(s.name.view(), expected_name);
    EXPECT_EQ(s.type_number, c.type_from < 0
                                 ? 0
                                 : types[static_cast<std::size_t>(c.type_from)] + type_number_base);
  }
}

TEST(entry_conversion, copies_naming_one_origin_each_keep_what_they_have_of_their_own) {
  dwarf_builder b;
  common_tree t(b);
  const std::uint32_t base = b.abbrev(DW_TAG_base_type, false, {{DW_AT_name, DW_FORM_string}});
  const std::uint32_t origin_code =
      b.abbrev(DW_TAG_variable, false,
               {{DW_AT_name, DW_FORM_string}, {DW_AT_type, DW_FORM_ref4}, {DW_AT_declaration, DW_FORM_flag_present}});
  // The three kinds of copy have nothing of their own, a type of their own, or a name of their
  // own. If what one copy found were kept with the overrides applied, the next copy of the same
  // origin would get the wrong name or type.
  const std::uint32_t bare =
      b.abbrev(DW_TAG_variable, false,
               {{DW_AT_abstract_origin, DW_FORM_ref4}, {DW_AT_location, DW_FORM_exprloc}});
  const std::uint32_t typed = b.abbrev(DW_TAG_variable, false,
                                       {{DW_AT_type, DW_FORM_ref4},
                                        {DW_AT_abstract_origin, DW_FORM_ref4},
                                        {DW_AT_location, DW_FORM_exprloc}});
  const std::uint32_t named = b.abbrev(DW_TAG_variable, false,
                                       {{DW_AT_name, DW_FORM_string},
                                        {DW_AT_abstract_origin, DW_FORM_ref4},
                                        {DW_AT_location, DW_FORM_exprloc}});
  b.die(t.unit);
  t.open_unit();
  std::uint32_t types[3];
  // The three types share one name, so it is the offset that shows which was taken.
  for (std::uint32_t& type : types) {
    type = b.die(base);
    b.values().text("type");
  }
  const std::uint32_t own_type = types[2];
  struct origin_die {
    const char* name;
    std::uint32_t type;
    std::uint32_t offset = 0;
  };
  // The offsets are filled in when the DIEs are made, just below, since the copies need them for
  // their references.
  origin_die origins[] = {{"n", types[0]}, {"m", types[1]}};
  for (origin_die& o : origins) {
    o.offset = b.die(origin_code);
    b.values().text(o.name);
    b.ref4(o.type);
  }
  // Three copies of each origin in turn, twice, so all but the first meet the origins' walks kept.
  struct expected_symbol {
    std::string name;
    std::uint32_t type;
  };
  std::vector<expected_symbol> expected;
  // Two rounds of two origins with three copies each give twelve symbols. Each expected name and
  // type is recorded next to the DIE that causes it, so the two lists run in the same order.
  for (int round = 0; round < 2; ++round) {
    for (const origin_die& o : origins) {
      b.die(bare);
      b.ref4(o.offset).block({DW_OP_addr, 0x00, 0x20, 0x00, 0x00});
      expected.push_back({o.name, o.type});
      b.die(typed);
      // The type reference is written before the origin's, as the abbreviation lists them. Both
      // are ref4 values, so a swap would be read without complaint and refer to the wrong DIEs.
      b.ref4(own_type).ref4(o.offset).block({DW_OP_addr, 0x04, 0x20, 0x00, 0x00});
      expected.push_back({o.name, own_type});
      b.die(named);
      b.values().text("own");
      b.ref4(o.offset).block({DW_OP_addr, 0x08, 0x20, 0x00, 0x00});
      expected.push_back({"own", o.type});
    }
  }
  b.end_children();
  recording_output out = converted(b);
  // Asserted before the loop, which indexes the symbols by the expected count.
  ASSERT_EQ(out.symbols.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(out.symbols[k].name.view(), expected[k].name);
    EXPECT_EQ(out.symbols[k].type_number, expected[k].type + type_number_base);
  }
}

TEST(entry_conversion, formal_parameters_are_recorded_under_their_function_once) {
  dwarf_builder b;
  common_tree t(b);
  const std::uint32_t parameter = b.abbrev(DW_TAG_formal_parameter, false, {{DW_AT_name, DW_FORM_string}});
  b.die(t.unit);
  t.open_unit();
  for (const char* function : {"init", "scale"}) {
    // Both functions cover the same addresses, so their parameters can be kept apart by the
    // function's name alone.
    t.open_function(function);
    // "count" comes twice in each function and must be listed once, with "base" still after it.
    for (const char* name : {"count", "count", "base"}) {
      b.die(parameter);
      b.values().text(name);
    }
    b.end_children();
  }
  b.end_children();
  // Taken before the conversion, so the count of two below is of lists made by this tree.
  const TElf_Dwarf_Runtime_Infomation_Class& runtime = emptied_parameter_lists();
  recording_output out = converted(b);
  ASSERT_EQ(runtime.formal_parameter_lists.size(), 2U);
  for (const char* function : {"init", "scale"})
    EXPECT_EQ(runtime.formal_parameter_lists.at(function).parameter_names, (std::vector<std::string>{"count", "base"}));
}

TEST(entry_conversion, pass_one_passes_over_unconverted_subtrees_and_pass_two_finds_every_type) {
  dwarf_builder b;
  common_tree t(b);
  const std::uint32_t space = b.abbrev(DW_TAG_namespace, true, {{DW_AT_name, DW_FORM_string}});
  const std::uint32_t structure = b.abbrev(DW_TAG_structure_type, true, {{DW_AT_name, DW_FORM_string}, {DW_AT_byte_size, DW_FORM_data1}});
  const std::uint32_t base = b.abbrev(DW_TAG_base_type, false,
                                      {{DW_AT_name, DW_FORM_string}, {DW_AT_encoding, DW_FORM_data1}, {DW_AT_byte_size, DW_FORM_data1}});
  const std::uint32_t block = b.abbrev(DW_TAG_lexical_block, true, {{DW_AT_low_pc, DW_FORM_addr}, {DW_AT_high_pc, DW_FORM_data4}});
  const std::uint32_t ranged_block = b.abbrev(DW_TAG_lexical_block, true, {{DW_AT_ranges, DW_FORM_sec_offset}});
  b.die(t.unit);
  t.open_unit();
  b.die(space);
  b.values().text("outer");
  // The structure and the base type inside it lie in the part of the tree that pass 1 skips, yet
  // both must appear as types. Pass 2 therefore cannot rely on what pass 1 visited.
  const std::uint32_t hidden = b.die(structure);
  b.values().text("hidden").u8(4);
  const std::uint32_t member_type = b.die(base);
  b.values().text("int").u8(5).u8(4);
  b.end_children();
  t.variable_at(t.variable, "in_namespace", {DW_OP_addr, 0x00, 0x20, 0x00, 0x00});
  b.end_children();
  t.open_function();
  b.die(block);
  // The block covers 0x1104 to 0x1104 + 8 - 1 = 0x110B, narrower than the function, and its object
  // must take this range.
  b.values().u32(0x1104).u32(0x8);
  t.variable_at(t.variable, "inner", {DW_OP_reg0 + 2});
  b.die(ranged_block);
  b.values().u32(0);
  t.variable_at(t.variable, "ranged", {DW_OP_reg0 + 4});
  b.end_children();
  b.end_children();
  b.end_children();
  // Three levels have been closed before it: the ranged block, the block and the function. The
  // variable must count as global, so the function's scope may not stay in force after its
  // children end.
  t.variable_at(t.variable, "after", {DW_OP_addr, 0x00, 0x30, 0x00, 0x00});
  b.end_children();
  recording_output out = converted(b);
  // A namespace's object is the unit's (clang describes it there); the class beside it is passed over.
  ASSERT_NE(out.symbol("in_namespace"), nullptr);
  EXPECT_EQ(out.symbol("in_namespace")->attribute, kAttributeGlobal);
  EXPECT_EQ(out.symbol("in_namespace")->address, 0x2000U);
  EXPECT_NE(out.type(static_cast<std::int32_t>(hidden + type_number_base)), nullptr);
  EXPECT_NE(out.type(static_cast<std::int32_t>(member_type + type_number_base)), nullptr);
  ASSERT_NE(out.symbol("inner"), nullptr);
  EXPECT_EQ(out.symbol("inner")->scope_start, 0x1104U);
  EXPECT_EQ(out.symbol("inner")->scope_end, 0x110BU);
  // A block of ranges states no range of its own: the unit's.
  ASSERT_NE(out.symbol("ranged"), nullptr);
  EXPECT_EQ(out.symbol("ranged")->scope_start, kUnitLow);
  ASSERT_NE(out.symbol("after"), nullptr) << "a sibling after a deeper subtree";
  EXPECT_EQ(out.symbol("after")->attribute, kAttributeGlobal);
}

// A line program of one file and the given number of rows (at 0x100, one per DW_LNS_copy);
// without rows it tells whether the program ran.
bytes one_file_line_program(int rows = 0) {
  // Both length fields are written as 0 and patched once the sizes are known.
  test::section_builder line;
  line.u32(0).u16(2);
  const std::size_t header_length_at = line.size();
  // The bytes are the minimum instruction length, the default statement flag, the line base 0xFB,
  // which is -5 as a signed byte, the line range 14 and the opcode base 13. An opcode base of 13
  // calls for 12 standard opcode lengths, which the loop below writes.
  line.u32(0).u8(1).u8(1).u8(0xFB).u8(14).u8(13);
  for (int i = 0; i < 12; ++i) line.u8(0);
  // The first zero ends an empty directory list. The file entry has its name and three ULEB128
  // values, for directory, time and length, and the last zero ends the file list.
  line.u8(0).text("a.c").uleb(0).uleb(0).uleb(0).u8(0);
  // The header length counts from the end of its own four-byte field to the first opcode, so it
  // must be patched before any opcode is appended.
  line.patch32(header_length_at, line.size() - header_length_at - 4);
  // An extended opcode is a 0, a length and the opcode. The length 5 covers the opcode byte and
  // the four address bytes.
  if (rows > 0) line.u8(0).uleb(5).u8(2).u32(0x100);  // DW_LNE_set_address
  for (int r = 0; r < rows; ++r) line.u8(1);
  // The unit length leaves out its own four bytes.
  line.patch32(0, line.size() - 4);
  return line.bytes;
}

// The line program reads on one thread and stores on the other, so a refusal of its last store
// comes after it has read everything: the code must still be the refused store's.
TEST(entry_conversion, a_refused_file_or_row_ends_the_line_program_with_its_code) {
  // A limit of SIZE_MAX refuses nothing. rows_kept equals the limit wherever a row is refused:
  // rows stored before the refusal stay and none is stored after it.
  struct refusal_case {
    const char* name;
    bool refuse_files;
    std::size_t row_limit;
    std::uint8_t code;
    std::size_t rows_kept;
  };
  // The count has to be high enough for the reading side to run on while the storing side is still
  // at work. The refusal at 1500 comes in the middle, the one at 2999 on the last row.
  constexpr int kRows = 3000;
  const refusal_case cases[] = {
      {"the file", true, SIZE_MAX, kElfErrorFileTable, 0},
      {"a row half-way", false, kRows / 2, kElfErrorLineStore, kRows / 2},
      {"the last row", false, kRows - 1, kElfErrorLineStore, kRows - 1},
      {"none", false, SIZE_MAX, 0, kRows},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    dwarf_builder b;
    const std::uint32_t unit = b.abbrev(DW_TAG_compile_unit, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_stmt_list, DW_FORM_sec_offset}});
    b.die(unit);
    b.values().text("a.c").u32(0);
    b.read();
    recording_output out;
    // The limits are set before the conversion starts, since the stores begin during it.
    out.refuse_files = c.refuse_files;
    out.row_limit = c.row_limit;
    EXPECT_EQ(convert(out, {}, one_file_line_program(kRows)), c.code);
    EXPECT_EQ(out.rows.size(), c.rows_kept);
  }
}

TEST(entry_conversion, a_refused_store_ends_pass_one_at_once_and_pass_two_only_with_its_code) {
  // lines_run tells where the conversion stopped: the line program runs after pass 1, so its file
  // is stored just when pass 1 got to its end.
  struct refusal_case {
    const char* name;
    bool refuse_types;
    std::size_t symbol_limit;
    bool with_function;
    bool lines_run;
  };
  // A limit of 0 refuses the first symbol. Refusing types stops pass 1 when there is a function,
  // as its procedure type is stored there. Without the function pass 1 stores no type, so the same
  // refusal is first met in pass 2, after the line program has run.
  const refusal_case cases[] = {
      {"a symbol in pass 1", false, 0, true, false},
      {"a procedure type in pass 1", true, SIZE_MAX, true, false},
      {"a type in pass 2", true, SIZE_MAX, false, true},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    dwarf_builder b;
    const std::uint32_t unit = b.abbrev(DW_TAG_compile_unit, true, {{DW_AT_name, DW_FORM_string}, {DW_AT_stmt_list, DW_FORM_sec_offset}});
    const std::uint32_t base = b.abbrev(DW_TAG_base_type, false, {{DW_AT_encoding, DW_FORM_data1}});
    const std::uint32_t function = b.abbrev(DW_TAG_subprogram, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_low_pc, DW_FORM_addr}});
    b.die(unit);
    b.values().text("a.c").u32(0);
    // Two base types, so that after the first is refused in pass 2 the second is seen to be absent
    // too.
    const std::uint32_t first = b.die(base);
    b.values().u8(5);
    const std::uint32_t second = b.die(base);
    b.values().u8(7);
    if (c.with_function) {
      b.die(function);
      b.values().text("f").u32(kFunctionLow);
    }
    b.end_children();
    b.read();
    recording_output out;
    out.refuse_types = c.refuse_types;
    out.symbol_limit = c.symbol_limit;
    // The code is the same for a refused symbol and a refused type in either pass, so the caller
    // cannot tell from it how far the conversion came.
    EXPECT_EQ(convert(out, {}, one_file_line_program()), kElfErrorMemory);
    EXPECT_EQ(out.type(static_cast<std::int32_t>(first + type_number_base)), nullptr);
    EXPECT_EQ(out.type(static_cast<std::int32_t>(second + type_number_base)), nullptr);
    EXPECT_TRUE(out.addresses.empty()) << "no address record without its symbol";
    EXPECT_EQ(out.files.size(), c.lines_run ? 1U : 0U);
  }
}

}  // namespace
}  // namespace qdx
