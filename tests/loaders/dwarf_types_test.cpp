// The type conversion over hand-made DIE trees read by the real readers: one table of type DIEs
// per kind with the record each must give, then the types that refer to themselves, enumerators
// that lack a part, and references that name nothing.
#include "loaders/dwarf_types.h"

#include <functional>
#include <optional>

#include "loader_support.h"
#include "loaders/dwarf_entries.h"
#include "loaders/dwarf_expression.h"
#include "loaders/dwarf_readers.h"

namespace qdx {
namespace {

using test::dwarf_builder;
using test::recording_output;
using dims = std::vector<std::uint32_t>;

struct type_want {
  std::int32_t code;
  std::string name;
  std::uint32_t size = 0;
  std::uint32_t target = 0;  // target_type, element_type or return_type, by the code
  std::uint32_t total = 0;
  dims dims_or_members = {};
  std::vector<bool> flags = {};
  std::vector<std::string> names = {};
  dims values = {};
  std::vector<dims> member_table = {};
};

struct type_row {
  const char* what;
  std::uint32_t die;
  std::optional<type_want> want;  // empty: no record at all
};

std::uint32_t number(std::uint32_t die) { return die + type_number_base; }

void expect_types(const recording_output& out, const std::vector<type_row>& rows) {
  for (const type_row& row : rows) {
    SCOPED_TRACE(row.what);
    const debug_type_draft* t = out.type(static_cast<std::int32_t>(number(row.die)));
    if (!row.want) {
      EXPECT_EQ(t, nullptr);
      continue;
    }
    ASSERT_NE(t, nullptr);
    const type_want& w = *row.want;
    const debug_more_draft& m = t->more;
    EXPECT_EQ(t->type_code, w.code);
    EXPECT_EQ(t->name, w.name);
    EXPECT_EQ(m.size, w.size);
    const std::uint32_t target = w.code == type_code::array       ? m.element_type
                                 : w.code == type_code::procedure ? m.return_type
                                                                  : m.target_type;
    EXPECT_EQ(target, w.target);
    EXPECT_EQ(m.total_size, w.total);
    EXPECT_EQ(m.dims_or_members, w.dims_or_members);
    EXPECT_EQ(m.dim_flags, w.flags);
    EXPECT_EQ(m.names, w.names);
    EXPECT_EQ(m.enum_values, w.values);
    EXPECT_EQ(m.member_table, w.member_table);
    EXPECT_EQ(m.more_length, 0);
  }
}

// Converts what the builder made (pass 2 stores every type).
recording_output converted(dwarf_builder& b) {
  b.read();
  recording_output out;
  dwarf_conversion_sources sources;
  EXPECT_EQ(convert_debug_information({}, out, sources), 0);
  return out;
}

TEST(type_conversion, base_types_by_encoding_and_size) {
  dwarf_builder b;
  const std::uint32_t unit = b.abbrev(DW_TAG_compile_unit, true, {});
  const std::uint32_t base = b.abbrev(DW_TAG_base_type, false,
                                      {{DW_AT_name, DW_FORM_string}, {DW_AT_encoding, DW_FORM_data1}, {DW_AT_byte_size, DW_FORM_data1}});
  const std::uint32_t without_encoding = b.abbrev(DW_TAG_base_type, false, {{DW_AT_name, DW_FORM_string}});
  struct base_case {
    const char* name;
    std::uint8_t encoding, size;
    std::int32_t code;
    std::uint32_t stored_size;
  };
  const base_case cases[] = {
      {"address", 1, 8, 15, 4},          {"boolean", 2, 4, type_code::boolean, 1},
      {"complex", 3, 8, type_code::untyped, 0},
      {"float", 4, 4, 10, 4},            {"double", 4, 8, 11, 8},
      {"long double", 4, 12, 12, 12},    {"float128", 4, 16, 13, 16},
      {"signed char", 5, 1, 2, 1},       {"short", 5, 2, 4, 2},
      {"int", 5, 4, 6, 4},               {"long long", 5, 8, 8, 8},
      {"char", 6, 4, 2, 1},              {"unsigned char", 7, 1, 3, 1},
      {"unsigned short", 7, 2, 5, 2},    {"unsigned", 7, 3, 7, 3},
      {"unsigned long long", 7, 8, 9, 8}, {"uchar", 8, 2, 3, 1},
      {"UTF", 0x10, 4, type_code::untyped, 0},
  };
  b.die(unit);
  std::vector<type_row> rows;
  for (const base_case& c : cases) {
    const std::uint32_t at = b.die(base);
    b.values().text(c.name).u8(c.encoding).u8(c.size);
    rows.push_back({c.name, at, type_want{c.code, c.name, c.stored_size}});
  }
  const std::uint32_t bare = b.die(without_encoding);
  b.values().text("bare");
  rows.push_back({"no encoding: not stored", bare, std::nullopt});
  b.end_children();
  expect_types(converted(b), rows);
}

TEST(type_conversion, pointers_qualifiers_typedefs_and_subroutine_types) {
  dwarf_builder b;
  const std::uint32_t unit = b.abbrev(DW_TAG_compile_unit, true, {});
  const std::uint32_t base = b.abbrev(DW_TAG_base_type, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_encoding, DW_FORM_data1}});
  const std::uint32_t pointer = b.abbrev(DW_TAG_pointer_type, false, {{DW_AT_type, DW_FORM_ref4}, {DW_AT_byte_size, DW_FORM_data1}});
  const std::uint32_t named_pointer =
      b.abbrev(DW_TAG_pointer_type, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_type, DW_FORM_ref4}});
  const std::uint32_t block_sized = b.abbrev(DW_TAG_pointer_type, false, {{DW_AT_type, DW_FORM_ref4}, {DW_AT_byte_size, DW_FORM_block1}});
  const std::uint32_t untargeted = b.abbrev(DW_TAG_pointer_type, false, {{DW_AT_byte_size, DW_FORM_data1}});
  const std::uint32_t qualifier = b.abbrev(DW_TAG_const_type, false, {{DW_AT_type, DW_FORM_ref4}});
  const std::uint32_t bare_volatile = b.abbrev(DW_TAG_volatile_type, false, {});
  const std::uint32_t type_name = b.abbrev(DW_TAG_typedef, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_type, DW_FORM_ref4}});
  const std::uint32_t unnamed_typedef = b.abbrev(DW_TAG_typedef, false, {});
  const std::uint32_t subroutine = b.abbrev(DW_TAG_subroutine_type, true, {{DW_AT_type, DW_FORM_ref4}});
  const std::uint32_t parameter = b.abbrev(DW_TAG_formal_parameter, false, {{DW_AT_type, DW_FORM_ref4}});
  b.die(unit);
  const std::uint32_t int_type = b.die(base);
  b.values().text("int").u8(5);
  auto pointer_to = [&](std::uint32_t code, std::uint32_t target, std::uint8_t size) {
    const std::uint32_t at = b.die(code);
    b.ref4(target).values().u8(size);
    return at;
  };
  const std::uint32_t large = pointer_to(pointer, int_type, 4);
  const std::uint32_t small = pointer_to(pointer, int_type, 2);
  const std::uint32_t wide = pointer_to(pointer, int_type, 8);
  const std::uint32_t zero = pointer_to(pointer, int_type, 0);
  const std::uint32_t unsized = b.die(named_pointer);
  b.values().text("intp");
  b.ref4(int_type);
  const std::uint32_t blocked = b.die(block_sized);
  b.ref4(int_type).block({4});
  const std::uint32_t to_nothing = b.die(untargeted);
  b.values().u8(4);
  const std::uint32_t constant = b.die(qualifier);
  b.ref4(int_type);
  const std::uint32_t bare = b.die(bare_volatile);
  const std::uint32_t word = b.die(type_name);
  b.values().text("word");
  b.ref4(int_type);
  const std::uint32_t nameless = b.die(unnamed_typedef);
  const std::uint32_t function = b.die(subroutine);
  b.ref4(int_type);
  b.die(parameter);
  b.ref4(int_type);
  b.end_children();
  b.end_children();
  const std::string f_name = std::to_string(function);
  expect_types(converted(b), {
      {"a pointer of the large size", large, type_want{type_code::large_pointer, "", 4, number(int_type)}},
      {"a pointer of the small size", small, type_want{type_code::small_pointer, "", 2, number(int_type)}},
      {"a pointer of another size", wide, type_want{type_code::unknown, "", 8}},
      {"a pointer of size 0", zero, type_want{type_code::unknown, "", 0}},
      {"a pointer of the unit's address size", unsized, type_want{type_code::large_pointer, "intp", 4, number(int_type)}},
      {"a pointer whose size is a block", blocked, type_want{type_code::unknown, "", 0}},
      {"a pointer to nothing", to_nothing, type_want{type_code::unknown, "", 4}},
      {"const", constant, type_want{type_code::qualifier, "", 0, number(int_type)}},
      {"volatile of nothing", bare, type_want{type_code::untyped, ""}},
      {"a typedef", word, type_want{type_code::type_name, "word", 0, number(int_type)}},
      {"a typedef of nothing, without a name", nameless, type_want{type_code::untyped, std::to_string(nameless)}},
      {"a subroutine type", function, type_want{type_code::procedure, f_name, 4, number(int_type)}},
  });
}

TEST(type_conversion, enumerations_with_names_and_values_in_step) {
  dwarf_builder b;
  const std::uint32_t unit = b.abbrev(DW_TAG_compile_unit, true, {});
  const std::uint32_t sized = b.abbrev(DW_TAG_enumeration_type, true, {{DW_AT_name, DW_FORM_string}, {DW_AT_byte_size, DW_FORM_data1}});
  const std::uint32_t unsized = b.abbrev(DW_TAG_enumeration_type, true, {{DW_AT_name, DW_FORM_string}});
  const std::uint32_t empty = b.abbrev(DW_TAG_enumeration_type, false, {{DW_AT_name, DW_FORM_string}});
  const std::uint32_t enumerator = b.abbrev(DW_TAG_enumerator, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_const_value, DW_FORM_sdata}});
  const std::uint32_t nameless = b.abbrev(DW_TAG_enumerator, false, {{DW_AT_const_value, DW_FORM_sdata}});
  const std::uint32_t valueless = b.abbrev(DW_TAG_enumerator, false, {{DW_AT_name, DW_FORM_string}});
  const std::uint32_t two_values = b.abbrev(DW_TAG_enumerator, false,
                                            {{DW_AT_name, DW_FORM_string}, {DW_AT_const_value, DW_FORM_data1}, {DW_AT_const_value, DW_FORM_data1}});
  const std::uint32_t data_byte = b.abbrev(DW_TAG_enumerator, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_const_value, DW_FORM_data1}});
  auto value = [&](std::uint32_t code, const char* name, std::int64_t v) {
    b.die(code);
    if (name != nullptr) b.values().text(name);
    b.values().sleb(v);
  };
  b.die(unit);
  const std::uint32_t small = b.die(sized);
  b.values().text("small").u8(1);
  value(enumerator, "A", 1);
  value(enumerator, "B", 2);
  b.end_children();
  const std::uint32_t colour = b.die(unsized);
  b.values().text("colour");
  value(enumerator, "red", 1);
  value(enumerator, "minus", -1);
  value(enumerator, "far", -200);
  b.die(data_byte);
  b.values().text("byte").u8(0xFF);
  b.end_children();
  const std::uint32_t partial = b.die(unsized);
  b.values().text("partial");
  value(nameless, nullptr, 5);
  b.die(valueless);
  b.values().text("lost");
  value(enumerator, "kept", 6);
  b.die(two_values);
  b.values().text("first").u8(7).u8(8);
  b.end_children();
  const std::uint32_t none = b.die(empty);
  b.values().text("none");
  b.end_children();
  recording_output out = converted(b);
  expect_types(out, {
      {"sized", small, type_want{type_code::enumeration, "small", 1, 0, 0, {}, {}, {"A", "B"}, {1, 2}}},
      // sdata keeps its sign whatever its length; a data form is taken as it stands.
      {"unsized", colour,
       type_want{type_code::enumeration, "colour", 4, 0, 0, {}, {}, {"red", "minus", "far", "byte"},
                 {1, 0xFFFFFFFF, 0xFFFFFF38, 0xFF}}},
      {"enumerators lacking a part", partial,
       type_want{type_code::enumeration, "partial", 4, 0, 0, {}, {}, {"kept", "first"}, {6, 7}}},
      {"without enumerators", none, type_want{type_code::untyped, "none"}},
  });
  EXPECT_EQ(out.status, (std::vector<std::string>{"Error - Enumeration type specifies no enumerators.",
                                                  "Ignoring type and continuing to load"}));
}

TEST(type_conversion, arrays_with_their_dimensions) {
  dwarf_builder b;
  const std::uint32_t unit = b.abbrev(DW_TAG_compile_unit, true, {});
  const std::uint32_t base = b.abbrev(DW_TAG_base_type, false,
                                      {{DW_AT_name, DW_FORM_string}, {DW_AT_encoding, DW_FORM_data1}, {DW_AT_byte_size, DW_FORM_data1}});
  const std::uint32_t array = b.abbrev(DW_TAG_array_type, true, {{DW_AT_type, DW_FORM_ref4}});
  const std::uint32_t sized_array = b.abbrev(DW_TAG_array_type, true, {{DW_AT_type, DW_FORM_ref4}, {DW_AT_byte_size, DW_FORM_data1}});
  const std::uint32_t childless = b.abbrev(DW_TAG_array_type, false, {{DW_AT_type, DW_FORM_ref4}});
  const std::uint32_t upper = b.abbrev(DW_TAG_subrange_type, false, {{DW_AT_upper_bound, DW_FORM_data1}});
  const std::uint32_t count = b.abbrev(DW_TAG_subrange_type, false, {{DW_AT_count, DW_FORM_data1}});
  const std::uint32_t held = b.abbrev(DW_TAG_subrange_type, false, {{DW_AT_upper_bound, DW_FORM_ref4}});
  const std::uint32_t computed = b.abbrev(DW_TAG_subrange_type, false, {{DW_AT_upper_bound, DW_FORM_exprloc}});
  const std::uint32_t type_name = b.abbrev(DW_TAG_typedef, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_type, DW_FORM_ref4}});
  const std::uint32_t variable = b.abbrev(DW_TAG_variable, false, {{DW_AT_name, DW_FORM_string}});
  const std::uint32_t structure = b.abbrev(DW_TAG_structure_type, true, {{DW_AT_name, DW_FORM_string}, {DW_AT_byte_size, DW_FORM_block1}});
  b.die(unit);
  const std::uint32_t int_type = b.die(base);
  b.values().text("int").u8(5).u8(4);
  const std::uint32_t n = b.die(variable);
  b.values().text("n");
  auto bound = [&](std::uint32_t code, std::uint8_t v) {
    b.die(code);
    b.values().u8(v);
  };
  auto array_of = [&](std::uint32_t code, std::uint32_t element) {
    const std::uint32_t at = b.die(code);
    b.ref4(element);
    return at;
  };
  const std::uint32_t matrix = array_of(array, int_type);
  bound(upper, 2);
  bound(upper, 3);
  b.end_children();
  const std::uint32_t inner = array_of(array, int_type);
  bound(upper, 3);
  b.end_children();
  const std::uint32_t outer = array_of(array, inner);
  bound(count, 3);
  b.end_children();
  const std::uint32_t row = b.die(type_name);
  b.values().text("row");
  b.ref4(inner);
  const std::uint32_t of_rows = array_of(array, row);
  bound(upper, 2);
  b.end_children();
  const std::uint32_t sized = array_of(sized_array, int_type);
  b.values().u8(48);
  bound(upper, 0);
  b.end_children();
  const std::uint32_t by_variable = array_of(array, int_type);
  b.die(held);
  b.ref4(n);
  b.end_children();
  const std::uint32_t by_expression = array_of(array, int_type);
  b.die(computed);
  b.block({0x30});
  b.end_children();
  const std::uint32_t no_subranges = array_of(childless, int_type);
  const std::uint32_t odd = b.die(structure);
  b.values().text("odd").uleb(1).u8(8);
  b.end_children();
  const std::uint32_t of_odd = array_of(array, odd);
  bound(upper, 1);
  b.end_children();
  b.end_children();
  const auto untyped = [](std::uint32_t die) { return type_want{type_code::untyped, std::to_string(die)}; };
  expect_types(converted(b), {
      {"int[3][4] in one DIE", matrix,
       type_want{type_code::array, std::to_string(matrix), 4, number(int_type), 48, {3, 4}, {false, false}, {"", ""}}},
      {"int[3][4] as an array of arrays", outer,
       type_want{type_code::array, std::to_string(outer), 4, number(int_type), 48, {3, 4}, {false, false}, {"", ""}}},
      {"row[3], row a typedef of int[4]: its dimension is not taken", of_rows,
       type_want{type_code::array, std::to_string(of_rows), 4, number(int_type), 12, {3}, {false}, {""}}},
      {"a byte size wins over the dimensions", sized,
       type_want{type_code::array, std::to_string(sized), 4, number(int_type), 48, {1}, {false}, {""}}},
      {"a bound in a variable", by_variable,
       type_want{type_code::array, std::to_string(by_variable), 4, number(int_type), 0, {1}, {true}, {"n"}}},
      {"a bound as an expression", by_expression, untyped(by_expression)},
      {"no subranges", no_subranges, untyped(no_subranges)},
      {"an element whose size is a block", of_odd, untyped(of_odd)},
  });
}

TEST(type_conversion, structures_and_unions_with_their_members) {
  dwarf_builder b;
  const std::uint32_t unit = b.abbrev(DW_TAG_compile_unit, true, {});
  const std::uint32_t base = b.abbrev(DW_TAG_base_type, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_encoding, DW_FORM_data1}});
  const std::uint32_t structure = b.abbrev(DW_TAG_structure_type, true, {{DW_AT_name, DW_FORM_string}, {DW_AT_byte_size, DW_FORM_data1}});
  const std::uint32_t unsized = b.abbrev(DW_TAG_structure_type, true, {{DW_AT_name, DW_FORM_string}});
  const std::uint32_t childless = b.abbrev(DW_TAG_structure_type, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_byte_size, DW_FORM_data1}});
  const std::uint32_t union_type = b.abbrev(DW_TAG_union_type, true, {{DW_AT_name, DW_FORM_string}, {DW_AT_byte_size, DW_FORM_data1}});
  const std::uint32_t member = b.abbrev(DW_TAG_member, false,
                                        {{DW_AT_name, DW_FORM_string}, {DW_AT_type, DW_FORM_ref4}, {DW_AT_data_member_location, DW_FORM_block1}});
  const std::uint32_t constant_member = b.abbrev(DW_TAG_member, false,
                                                 {{DW_AT_name, DW_FORM_string}, {DW_AT_type, DW_FORM_ref4}, {DW_AT_data_member_location, DW_FORM_data1}});
  const std::uint32_t unnamed_member = b.abbrev(DW_TAG_member, false, {{DW_AT_type, DW_FORM_ref4}, {DW_AT_data_member_location, DW_FORM_block1}});
  const std::uint32_t union_member = b.abbrev(DW_TAG_member, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_type, DW_FORM_ref4}});
  b.die(unit);
  const std::uint32_t char_type = b.die(base);
  b.values().text("char").u8(6);
  const std::uint32_t int_type = b.die(base);
  b.values().text("int").u8(5);
  auto open = [&](std::uint32_t code, const char* name, std::optional<std::uint8_t> size) {
    const std::uint32_t at = b.die(code);
    b.values().text(name);
    if (size) b.values().u8(*size);
    return at;
  };
  auto block_member = [&](const char* name, std::uint32_t type, std::uint8_t offset) {
    b.die(member);
    b.values().text(name);
    b.ref4(type).block({0x23, offset});
  };
  const std::uint32_t pair = open(structure, "pair", 8);
  block_member("c", char_type, 0);
  block_member("i", int_type, 4);
  b.end_children();
  const std::uint32_t constants = open(structure, "constants", 8);
  b.die(constant_member);
  b.values().text("c");
  b.ref4(char_type).values().u8(0);
  b.end_children();
  const std::uint32_t anonymous = open(structure, "anonymous", 8);
  block_member("c", char_type, 0);
  b.die(unnamed_member);
  b.ref4(int_type).block({0x23, 4});
  b.end_children();
  const std::uint32_t only_types = open(structure, "only_types", 4);
  b.die(base);
  b.values().text("nested").u8(5);
  b.end_children();
  const std::uint32_t no_size = open(unsized, "no_size", std::nullopt);
  block_member("c", char_type, 0);
  b.end_children();
  const std::uint32_t no_children = open(childless, "no_children", 4);
  const std::uint32_t word = open(union_type, "word", 4);
  for (auto [name, type] : {std::pair{"whole", int_type}, std::pair{"low", char_type}}) {
    b.die(union_member);
    b.values().text(name);
    b.ref4(type);
  }
  b.end_children();
  const std::uint32_t hollow = open(union_type, "hollow", 4);
  b.die(base);
  b.values().text("inside").u8(5);
  b.end_children();
  b.end_children();
  expect_types(converted(b), {
      {"members with block offsets", pair,
       type_want{type_code::structure, "pair", 8, 0, 0, {number(char_type), number(int_type)}, {}, {"c", "i"}, {},
                 {{0x23, 0}, {0x23, 4}}}},
      {"a constant member offset", constants, type_want{type_code::untyped, "constants"}},
      {"an unnamed member", anonymous, type_want{type_code::untyped, "anonymous"}},
      {"no members", only_types, type_want{type_code::untyped, "only_types"}},
      {"no byte size", no_size, type_want{type_code::untyped, "no_size"}},
      {"no children", no_children, type_want{type_code::untyped, "no_children"}},
      {"a union", word,
       type_want{type_code::union_type, "word", 4, 0, 0, {number(int_type), number(char_type)}, {}, {"whole", "low"}}},
      {"a union without members", hollow, type_want{type_code::union_type, "hollow", 4}},
  });
}

TEST(type_conversion, a_type_reached_again_through_its_own_chain_is_untyped) {
  dwarf_builder b;
  const std::uint32_t unit = b.abbrev(DW_TAG_compile_unit, true, {});
  const std::uint32_t base = b.abbrev(DW_TAG_base_type, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_encoding, DW_FORM_data1}, {DW_AT_byte_size, DW_FORM_data1}});
  const std::uint32_t type_name = b.abbrev(DW_TAG_typedef, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_type, DW_FORM_ref4}});
  const std::uint32_t qualifier = b.abbrev(DW_TAG_const_type, false, {{DW_AT_type, DW_FORM_ref4}});
  const std::uint32_t array = b.abbrev(DW_TAG_array_type, true, {{DW_AT_type, DW_FORM_ref4}});
  const std::uint32_t upper = b.abbrev(DW_TAG_subrange_type, false, {{DW_AT_upper_bound, DW_FORM_data1}});
  const std::uint32_t pointer = b.abbrev(DW_TAG_pointer_type, false, {{DW_AT_type, DW_FORM_ref4}});
  b.die(unit);
  const std::uint32_t int_type = b.die(base);
  b.values().text("int").u8(5).u8(4);
  // loop_a -> const -> loop_a
  const std::uint32_t loop_a = b.die(type_name);
  b.values().text("loop_a");
  const std::size_t loop_a_target = b.ref4_later();
  const std::uint32_t loop_const = b.die(qualifier);
  b.ref4(loop_a);
  b.patch(loop_a_target, loop_const);
  // into -> loop_a: a chain that enters a loop without being part of it
  const std::uint32_t into = b.die(type_name);
  b.values().text("into");
  b.ref4(loop_a);
  // fine -> const -> int
  const std::uint32_t fine_const = b.die(qualifier);
  b.ref4(int_type);
  const std::uint32_t fine = b.die(type_name);
  b.values().text("fine");
  b.ref4(fine_const);
  // An array of itself, and an array of a typedef of itself.
  const std::uint32_t self = b.die(array);
  b.ref4(self);
  b.die(upper);
  b.values().u8(1);
  b.end_children();
  const std::uint32_t through = b.die(array);
  const std::size_t through_element = b.ref4_later();
  b.die(upper);
  b.values().u8(1);
  b.end_children();
  const std::uint32_t element_name = b.die(type_name);
  b.values().text("element");
  b.ref4(through);
  b.patch(through_element, element_name);
  // A pointer to itself describes nothing that loops: it keeps its target.
  const std::uint32_t self_pointer = b.die(pointer);
  b.ref4(self_pointer);
  b.end_children();
  expect_types(converted(b), {
      {"a typedef in a loop", loop_a, type_want{type_code::untyped, "loop_a"}},
      {"a qualifier in a loop", loop_const, type_want{type_code::untyped, ""}},
      {"a typedef leading into a loop", into, type_want{type_code::untyped, "into"}},
      {"a chain without a loop", fine, type_want{type_code::type_name, "fine", 0, number(fine_const)}},
      {"an array of itself", self, type_want{type_code::untyped, std::to_string(self)}},
      {"an array of a typedef of itself", through, type_want{type_code::untyped, std::to_string(through)}},
      {"a pointer to itself", self_pointer, type_want{type_code::large_pointer, "", 4, number(self_pointer)}},
  });
}

// Types that chain or nest as deep as a file likes: each DIE is looked at a few times in the
// pass, never once for every DIE after it, and each type is the one the rules give. The
// types are converted as pass 2 does, with one pass's walks, whose count of DIEs looked at is
// the measure.
TEST(type_conversion, types_chained_or_nested_deeply_are_walked_a_few_times_each) {
  constexpr std::uint32_t kDepth = 1000;
  // An array of inner arrays walks one of them for each dimension it takes, the rest once.
  constexpr std::size_t kLooksPerDie = kMaxArrayDimensions + 8;
  struct shape {
    const char* name;
    // Lays out the DIEs after int; the rows to check.
    std::function<std::vector<type_row>(dwarf_builder&, std::uint32_t)> lay_out;
  };
  const auto upper_bound = [](dwarf_builder& b, std::uint32_t code, std::uint8_t bound) {
    b.die(code);
    b.values().u8(bound);
  };
  // An array of int whose n dimensions are 2 each.
  const auto array_of_int = [](std::uint32_t at, std::uint32_t int_type, std::uint32_t total,
                               std::size_t n) {
    type_want w{type_code::array, std::to_string(at), 4, number(int_type), total, dims(n, 2)};
    w.flags.assign(n, false);
    w.names.assign(n, "");
    return w;
  };
  const shape shapes[] = {
      {"typedefs of typedefs",
       [](dwarf_builder& b, std::uint32_t int_type) {
         const std::uint32_t type_name =
             b.abbrev(DW_TAG_typedef, false, {{DW_AT_type, DW_FORM_ref4}});
         std::vector<std::uint32_t> names;
         for (std::uint32_t k = 0; k < kDepth; ++k) {
           names.push_back(b.die(type_name));
           b.ref4(k == 0 ? int_type : names[k - 1]);
         }
         const auto of = [](std::uint32_t at, std::uint32_t target) {
           return type_want{type_code::type_name, std::to_string(at), 0, number(target)};
         };
         return std::vector<type_row>{
             {"the first", names.front(), of(names.front(), int_type)},
             {"the last", names.back(), of(names.back(), names[kDepth - 2])}};
       }},
      {"arrays of the last of a chain of typedefs",
       [&](dwarf_builder& b, std::uint32_t int_type) {
         const std::uint32_t type_name =
             b.abbrev(DW_TAG_typedef, false, {{DW_AT_type, DW_FORM_ref4}});
         const std::uint32_t array =
             b.abbrev(DW_TAG_array_type, true, {{DW_AT_type, DW_FORM_ref4}});
         const std::uint32_t upper =
             b.abbrev(DW_TAG_subrange_type, false, {{DW_AT_upper_bound, DW_FORM_data1}});
         std::uint32_t last = int_type;
         for (std::uint32_t k = 0; k < kDepth; ++k) {
           const std::uint32_t at = b.die(type_name);
           b.ref4(last);
           last = at;
         }
         std::uint32_t array_at = 0;
         for (std::uint32_t k = 0; k < kDepth; ++k) {
           array_at = b.die(array);
           b.ref4(last);
           upper_bound(b, upper, 1);
           b.end_children();
         }
         return std::vector<type_row>{
             {"an array", array_at, array_of_int(array_at, int_type, 8, 1)}};
       }},
      {"arrays of arrays of arrays",
       [&](dwarf_builder& b, std::uint32_t int_type) {
         const std::uint32_t array =
             b.abbrev(DW_TAG_array_type, true, {{DW_AT_type, DW_FORM_ref4}});
         const std::uint32_t upper =
             b.abbrev(DW_TAG_subrange_type, false, {{DW_AT_upper_bound, DW_FORM_data1}});
         std::vector<std::uint32_t> arrays;
         for (std::uint32_t k = 0; k < kDepth; ++k) {
           arrays.push_back(b.die(array));
           b.ref4(k == 0 ? int_type : arrays[k - 1]);
           upper_bound(b, upper, 1);
           b.end_children();
         }
         // The array of k + 1 arrays has k + 1 dimensions of 2; its total, 4 bytes times 2 to the
         // k + 1, wraps at 32 bits.
         const auto nested = [&](std::size_t k) {
           const std::size_t n = k + 1;
           const std::uint32_t total = n + 2 < 32 ? std::uint32_t{1} << (n + 2) : 0;
           return array_of_int(arrays[k], int_type, total, n);
         };
         const std::uint32_t beyond = arrays[kMaxArrayDimensions];
         return std::vector<type_row>{
             {"one dimension", arrays[0], nested(0)},
             {"as many as an expression indexes", arrays[kMaxArrayDimensions - 1],
              nested(kMaxArrayDimensions - 1)},
             {"one more", beyond, type_want{type_code::untyped, std::to_string(beyond)}},
             {"the outermost", arrays.back(),
              type_want{type_code::untyped, std::to_string(arrays.back())}}};
       }},
      {"arrays of one array of many other children",
       [&](dwarf_builder& b, std::uint32_t int_type) {
         const std::uint32_t array =
             b.abbrev(DW_TAG_array_type, true, {{DW_AT_type, DW_FORM_ref4}});
         const std::uint32_t upper =
             b.abbrev(DW_TAG_subrange_type, false, {{DW_AT_upper_bound, DW_FORM_data1}});
         const std::uint32_t other = b.abbrev(DW_TAG_enumerator, false, {});
         const std::uint32_t inner = b.die(array);
         b.ref4(int_type);
         for (std::uint32_t k = 0; k < kDepth; ++k) b.die(other);
         upper_bound(b, upper, 1);
         b.end_children();
         std::uint32_t outer = 0;
         for (std::uint32_t k = 0; k < kDepth; ++k) {
           outer = b.die(array);
           b.ref4(inner);
           upper_bound(b, upper, 1);
           b.end_children();
         }
         return std::vector<type_row>{
             {"the inner array", inner, array_of_int(inner, int_type, 8, 1)},
             {"an outer array", outer, array_of_int(outer, int_type, 16, 2)}};
       }},
      {"subranges of an abbreviation of many attributes",
       [&](dwarf_builder& b, std::uint32_t int_type) {
         const std::uint32_t array =
             b.abbrev(DW_TAG_array_type, true, {{DW_AT_type, DW_FORM_ref4}});
         dwarf_builder::attribute_list attributes(kDepth, {DW_AT_external, DW_FORM_flag_present});
         attributes.emplace_back(DW_AT_upper_bound, DW_FORM_data1);
         const std::uint32_t upper = b.abbrev(DW_TAG_subrange_type, false, attributes);
         std::uint32_t at = 0;
         for (std::uint32_t k = 0; k < kDepth; ++k) {
           at = b.die(array);
           b.ref4(int_type);
           upper_bound(b, upper, 1);
           b.end_children();
         }
         return std::vector<type_row>{{"an array", at, array_of_int(at, int_type, 8, 1)}};
       }},
      {"structures inside structures",
       [](dwarf_builder& b, std::uint32_t int_type) {
         const std::uint32_t structure =
             b.abbrev(DW_TAG_structure_type, true, {{DW_AT_byte_size, DW_FORM_data1}});
         const std::uint32_t member = b.abbrev(DW_TAG_member, false,
                                               {{DW_AT_name, DW_FORM_string},
                                                {DW_AT_type, DW_FORM_ref4},
                                                {DW_AT_data_member_location, DW_FORM_block1}});
         std::vector<std::uint32_t> structures;
         for (std::uint32_t k = 0; k < kDepth; ++k) {
           structures.push_back(b.die(structure));
           b.values().u8(4);
           b.die(member);
           b.values().text("m");
           b.ref4(int_type).block({DW_OP_plus_uconst, 0});
         }
         for (std::uint32_t k = 0; k < kDepth; ++k) b.end_children();
         const auto with_m = [&](std::uint32_t at) {
           type_want w{type_code::structure, std::to_string(at), 4, 0, 0, {number(int_type)}};
           w.names = {"m"};
           w.member_table = {{DW_OP_plus_uconst, 0}};
           return w;
         };
         return std::vector<type_row>{
             {"the outermost", structures.front(), with_m(structures.front())},
             {"the innermost", structures.back(), with_m(structures.back())}};
       }},
  };
  for (const shape& sh : shapes) {
    SCOPED_TRACE(sh.name);
    dwarf_builder b;
    const std::uint32_t unit = b.abbrev(DW_TAG_compile_unit, true, {});
    const std::uint32_t base = b.abbrev(DW_TAG_base_type, false,
                                        {{DW_AT_name, DW_FORM_string},
                                         {DW_AT_encoding, DW_FORM_data1},
                                         {DW_AT_byte_size, DW_FORM_data1}});
    b.die(unit);
    const std::uint32_t int_type = b.die(base);
    b.values().text("int").u8(5).u8(4);
    const std::vector<type_row> rows = sh.lay_out(b, int_type);
    b.end_children();
    b.read();
    recording_output out;
    type_pass_walks walks;
    const std::vector<debug_information_type>& dies = information_units()[0].dies;
    for (std::size_t k = 0; k < dies.size(); ++k) {
      const die_place p = place_of_die(0, k);
      if (!is_type_tag(p.tag())) continue;
      ASSERT_EQ(convert_type_die(p, dwarf_conversion_sources(), walks, out), 0);
    }
    expect_types(out, rows);
    EXPECT_LE(walks.dies_walked(), kLooksPerDie * dies.size());
  }
}

TEST(type_conversion, a_reference_that_names_no_die_gives_no_type) {
  dwarf_builder b;
  const std::uint32_t unit = b.abbrev(DW_TAG_compile_unit, true, {});
  const std::uint32_t base = b.abbrev(DW_TAG_base_type, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_encoding, DW_FORM_data1}, {DW_AT_byte_size, DW_FORM_data1}});
  const std::uint32_t by_ref4 = b.abbrev(DW_TAG_typedef, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_type, DW_FORM_ref4}});
  const std::uint32_t by_ref_addr = b.abbrev(DW_TAG_typedef, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_type, DW_FORM_ref_addr}});
  const std::uint32_t by_data = b.abbrev(DW_TAG_typedef, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_type, DW_FORM_data4}});
  const std::uint32_t by_signature = b.abbrev(DW_TAG_typedef, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_type, DW_FORM_ref_sig8}});
  const std::uint32_t array = b.abbrev(DW_TAG_array_type, true, {{DW_AT_type, DW_FORM_ref4}});
  const std::uint32_t upper = b.abbrev(DW_TAG_subrange_type, false, {{DW_AT_upper_bound, DW_FORM_data1}});
  b.die(unit);
  const std::uint32_t int_type = b.die(base);
  b.values().text("int").u8(5).u8(4);
  b.end_children();
  b.next_unit();
  const std::uint32_t second_unit = b.unit_start();
  b.die(unit);
  auto named = [&](std::uint32_t code, const char* name) {
    const std::uint32_t at = b.die(code);
    b.values().text(name);
    return at;
  };
  const std::uint32_t across = named(by_ref_addr, "across");
  b.values().u32(int_type);
  // 0xFFFFFFF0 past this unit's start would wrap round to the first unit.
  const std::uint32_t wrapping = named(by_ref4, "wrapping");
  b.values().u32(std::uint32_t{0} - second_unit + int_type);
  const std::uint32_t past_unit = named(by_ref4, "past_unit");
  b.values().u32(0x400);
  const std::uint32_t past_section = named(by_ref_addr, "past_section");
  b.values().u32(0x10000);
  const std::uint32_t data = named(by_data, "data");
  b.values().u32(int_type);
  const std::uint32_t signature = named(by_signature, "signature");
  b.values().u64(0x1122334455667788);
  const std::uint32_t of_nothing = b.die(array);
  b.values().u32(0x400);
  b.die(upper);
  b.values().u8(1);
  b.end_children();
  b.end_children();
  expect_types(converted(b), {
      {"another unit through DW_FORM_ref_addr", across, type_want{type_code::type_name, "across", 0, number(int_type)}},
      {"a unit-relative reference wrapping into another unit", wrapping, type_want{type_code::untyped, "wrapping"}},
      {"past its unit", past_unit, type_want{type_code::untyped, "past_unit"}},
      {"past .debug_info", past_section, type_want{type_code::untyped, "past_section"}},
      {"a data form", data, type_want{type_code::untyped, "data"}},
      {"a type signature", signature, type_want{type_code::untyped, "signature"}},
      {"an array of nothing", of_nothing, type_want{type_code::untyped, std::to_string(of_nothing)}},
  });
}

}  // namespace
}  // namespace qdx
