// Names of ELF/DWARF programs as small C lvalue expressions: a variable, members ("." and "->"),
// a dereference ("*"), an address ("&"), parentheses, and indices written inside a name (a[3]).
// An operator stack and an operand stack by priorities; identifiers resolved against the active
// context's debug database, member addresses from the members' location expressions, pointers
// through the read hooks, the result formatted as a value line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/short_string.h"
#include "debugdb/debug_records.h"

namespace qdx {

struct expression_operand {
  short_string name;  // as written, or as the operators built it: *p, &v, (*p).x, p->x
  std::uint32_t address = 0;
  const debug_type_record* type_record = nullptr;  // null until resolved
  std::uint32_t type_code = 0;
  const debug_symbol_record* symbol_record = nullptr;
  std::uint8_t location_kind = 0;
  std::uint8_t resolved_attribute = 0;
  std::uint8_t symbol_kind = 0;
  std::uint8_t out_of_scope = 0;
};

// What an evaluation gives besides its answer.
struct expression_result {
  short_string text;  // the value line
  std::uint8_t out_of_scope = 0;
  std::uint8_t symbol_kind = 0;
  std::uint8_t location_kind = 0;
  std::uint8_t resolved_attribute = 0;
  std::uint32_t address = 0;
  std::uint32_t type_code = 0;
  const debug_type_record* type_record = nullptr;
  const debug_symbol_record* symbol_record = nullptr;
};

// 1 when the expression denotes something, with its place and type and the value line cut to
// max_text; 0 with an empty text otherwise (only a name that fails to resolve passes its
// out-of-scope byte). Something without a location at the PC, or reached through one, is 1 with
// location kind LOCATION_UNAVAILABLE, address 0 and the line "NAME : [Not Available]"; nothing is
// read for it. Only CommandException leaves it.
std::uint8_t evaluate_symbol_expression(std::string_view expression, std::size_t max_text,
                                        std::uint8_t search_flags, expression_result& result);

using operator_stack = std::vector<std::string>;
using operand_stack = std::vector<expression_operand>;

// Pops the top operator and combines the operand(s) under it.
bool apply_operator(operator_stack& operators, operand_stack& operands, std::uint8_t search_flags,
                    std::uint8_t& out_of_scope);
// In-stack or incoming priority; error for a text that is no operator.
std::int32_t operator_priority(std::string_view op, bool in_stack, bool& error);

}  // namespace qdx
