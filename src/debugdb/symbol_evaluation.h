// Symbol expression evaluation: a short text (a name with '*' and '&' in front, members after
// '.' or "->", index groups such as [3]) turned into the place on the target where the object
// lives and its type, over a context's debug database. It yields no value: the place (address
// or register number, location kind, storage attribute, symbol kind) and the type (type code,
// type record, more record) are left in the context's evaluation state. Pointers and array
// bounds held in variables are read through the read hooks.
//
// Two syntaxes, by the loader that made the database: the IEEE-695 form (members after '.',
// dereferences applied last) for the S-record/map, IEEE-695 and Intel HEX loaders; the
// DWARF/ImageCraft form ('.', "->" and index groups) for ELF/DWARF and ImageCraft.
//
// Units: the database's addresses are byte addresses, the unit of every size, member offset and
// index step the loaders store, except that the S-record/map loader's are the image's word
// addresses. Target values are read in whole words: a value of 2 bytes is the word that holds
// it, one of 4 bytes the long (the word at the higher address is its high half), one of 8 bytes
// two longs, the one at the higher address its high half.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "debugdb/debug_context.h"
#include "debugdb/debug_records.h"

namespace qdx {

// Attribute numbers as location kinds.
namespace location_kind {
inline constexpr std::uint8_t through_pointer = 0;
inline constexpr std::uint8_t stack_offset = 1;
inline constexpr std::uint8_t living_register = 2;
inline constexpr std::uint8_t static_address = 3;
inline constexpr std::uint8_t global_address = 8;
inline constexpr std::uint8_t locked_register = 10;
}  // namespace location_kind
// The address is a register number.
inline bool is_register_location(std::uint8_t kind) {
  return kind == location_kind::living_register || kind == location_kind::locked_register;
}

// Symbol kinds.
inline constexpr std::uint8_t kSymbolVariable = 0;
inline constexpr std::uint8_t kSymbolAddress = 1;

// The run-time location of an ELF/DWARF symbol, which the DWARF run-time units give.
struct runtime_location {
  std::uint8_t kind = 0;
  std::uint32_t value = 0;       // the caller presets the symbol's address
  std::uint32_t frame_base = 0;  // for member locations
  // The compile unit's address size for member locations: the caller presets the more block's
  // more_flag (0 without a block); a location taken from the list gives its entry's.
  std::uint8_t address_size = 0;
};
struct dwarf_runtime {
  // The symbol's location at the PC; false when it has none there.
  bool (*location_at_pc)(const debug_symbol_record& symbol, std::int32_t pc,
                         runtime_location& location);
  // A DWARF expression's value; push_initial puts initial_value on the stack first.
  std::uint32_t (*evaluate)(std::span<const std::uint8_t> expression, std::uint8_t address_size,
                            std::uint32_t frame_base, bool push_initial,
                            std::uint32_t initial_value);
};
// The DWARF run-time units install theirs at start-up; null takes it away. Without one, a symbol
// without a location list and of a kind that needs no expression (static, global, register,
// function) stands where its record says, every other ELF/DWARF symbol has no location, and no
// member location can be computed.
void install_dwarf_runtime(const dwarf_runtime* runtime);
bool runtime_location_at_pc(const debug_symbol_record& symbol, std::int32_t pc,
                            runtime_location& location);
// False (and nothing computed) without the run-time units.
bool evaluate_location_expression(std::span<const std::uint8_t> expression,
                                  std::uint8_t address_size, std::uint32_t frame_base,
                                  bool push_initial, std::uint32_t initial_value,
                                  std::uint32_t& value);

// Where the evaluation's trace lines go while the context's trace-files flag is on (the load
// driver's probe trace); null drops them.
using evaluation_trace_sink = void (*)(std::string_view line);
void install_evaluation_trace(evaluation_trace_sink sink);

// A place and type as the resolution hands them out and array selection takes them.
struct evaluated_place {
  const debug_type_record* type_record = nullptr;
  std::uint32_t type = 0;
  std::uint32_t address = 0;
  std::uint8_t location_kind = 0;
  std::uint8_t resolved_attribute = 0;
  std::uint8_t symbol_kind = 0;
  std::uint8_t out_of_scope = 0;
};

// Look-up mode: find the name in the symbol tree (any other mode takes the given record).
inline constexpr std::uint8_t kFreshSearch = 1;

// Evaluates the text into the context's evaluation state; true when the whole text resolved.
// With kFreshSearch the record found (or null) is stored in symbol.
bool lookup_symbol(debug_context& c, std::string_view text, std::uint32_t scope_address,
                   std::uint8_t search_flags, const debug_symbol_record*& symbol,
                   std::uint8_t lookup_mode);
// lookup_symbol inside a save and restore of the evaluation state; the results go to place.
bool resolve_symbol(debug_context& c, std::string_view text, std::uint32_t scope_address,
                    const debug_symbol_record*& symbol, evaluated_place& place,
                    std::uint8_t search_flags, std::uint8_t lookup_mode);

// The more-byte reader over the current more record, at the context's more cursor.
bool read_more_number(debug_context& c);
bool read_more_string(debug_context& c);
// Follows current_type to its type code (through type names and qualifiers for ELF/DWARF);
// false for a missing type or a chain that loops.
bool resolve_extended_type(debug_context& c);
// The record the walk from type_number ends on (null for a built-in type) and, when asked, the
// type code it ends on; the evaluation state is left as it was.
bool evaluation_find_type_record(debug_context& c, std::uint32_t type_number,
                                 const debug_type_record*& record,
                                 std::uint32_t* resolved_code = nullptr);

std::uint32_t read_symbol_register(debug_context& c);
// The pointer at current_address, or in the register it names (location_kind then becomes 0).
std::uint32_t read_small_pointer(debug_context& c);
std::uint32_t read_large_pointer(debug_context& c);
// The same at the given place; only the location kind argument changes.
std::uint32_t read_small_pointer_at(debug_context& c, std::uint8_t& kind, std::uint32_t address);
std::uint32_t read_large_pointer_at(debug_context& c, std::uint8_t& kind, std::uint32_t address);

// Applies the index groups of one word to the current place. ok is the verdict (the word was
// acceptable); the result is true only when something was applied.
bool evaluate_array_element(debug_context& c, bool& ok, std::string_view word,
                            std::uint32_t scope_address, std::uint32_t& dereference_count,
                            std::uint8_t search_flags);
// evaluate_array_element on a place the caller holds; the place is written back when something
// was applied (its symbol kind only when it changed). False at once without a type record.
bool select_array_element(debug_context& c, bool& ok, std::string_view word,
                          std::uint32_t scope_address, std::uint8_t search_flags,
                          evaluated_place& place, std::uint32_t& dereference_count);

// Target values at a database address: the byte address it stands for, and a value of 1, 2 or
// 4 bytes (1: the byte hook's answer, failure codes included); any other size reads 0. A value at
// an odd byte address takes each byte from the word that holds it.
std::uint32_t value_byte_address(const debug_context& c, std::uint32_t address);
std::uint32_t read_target_value(const debug_context& c, std::uint32_t address, std::uint8_t bytes);
// The byte at a byte address through the word read: the even byte is the word's low one.
std::uint8_t read_byte_in_word(std::uint32_t byte_address);
// Byte size of a built-in type code's value (0 for codes that are no scalar), and whether it is
// an integer type.
std::uint8_t builtin_type_size(std::uint32_t code);
bool builtin_integer_type(std::uint32_t code);

// The active context's instances.
bool ctx_lookup_symbol(std::string_view text, std::uint32_t scope_address,
                       std::uint8_t search_flags, const debug_symbol_record*& symbol,
                       std::uint8_t lookup_mode);
bool ctx_resolve_symbol(std::string_view text, std::uint32_t scope_address,
                        const debug_symbol_record*& symbol, evaluated_place& place,
                        std::uint8_t search_flags, std::uint8_t lookup_mode);
bool ctx_select_array_element(bool& ok, std::string_view word, std::uint32_t scope_address,
                              std::uint8_t search_flags, evaluated_place& place,
                              std::uint32_t& dereference_count);
std::uint32_t ctx_read_small_pointer_at(std::uint8_t& kind, std::uint32_t address);
std::uint32_t ctx_read_large_pointer_at(std::uint8_t& kind, std::uint32_t address);

void symbol_evaluation_init();
void symbol_evaluation_fini();

}  // namespace qdx
