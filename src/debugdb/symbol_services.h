// Symbol services of the command language: the user symbols of the SYMBOL command, names to
// values and addresses to names over the user symbols and the active context's debug database,
// source positions of addresses, the MAP listing, the clearing of the loaded debug information,
// and the front that chooses between the debug information and the (always empty) map lists by
// debug_info_active. Every look-up leaves its result in current_source_location.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/short_string.h"
#include "debugdb/debug_records.h"

namespace qdx {

struct source_location_record {
  std::uint32_t address = 0;
  std::uint32_t source_file_number = 0;  // 0: no file
  std::uint16_t line = 0;
  std::uint32_t scope_start = 0;
  std::uint32_t scope_end = 0xFFFFFFFF;
  std::uint16_t type_number = 0;
  std::uint8_t resolved_attribute = 0;
  std::uint8_t attribute = 0;
  std::uint8_t symbol_kind = 0;
  const debug_type_record* type_record = nullptr;
  const debug_symbol_record* symbol_record = nullptr;
  short_string name;
};

source_location_record& current_source_location();

// 1: the loaded debug information answers first; 0: the map lists. The load commands set it.
std::uint8_t debug_info_active();
void set_debug_info_active(std::uint8_t value);

// What clears the breakpoints' source positions when the debug information goes (the
// breakpoints install it); without one nothing is refreshed.
using breakpoint_source_refresh = void (*)();
void install_breakpoint_source_refresh(breakpoint_source_refresh refresh);

// User symbols. A later definition of a name comes first and hides the earlier one.
void add_user_symbol(std::string_view name, std::uint32_t value);
// Error 34 when there are none.
void clear_user_symbols();
void list_user_symbols();
bool find_user_symbol(std::string_view name, std::int32_t& value);
bool user_symbol_at_address(std::uint32_t address, short_string& name);

// The active context's debug information. Names of ELF/DWARF programs are evaluated as
// expressions, every other loader's as symbol expressions of its own form, at the PC. A symbol
// whose location is not available there gives false with symbol_not_available().
bool lookup_debug_symbol(std::string_view name, std::int32_t& value);
bool debug_symbol_at_address(std::uint32_t address, short_string& name);
bool find_source_for_address(std::uint32_t address);
void list_debug_symbols();
void clear_debug_information();
bool source_position_available();

// -1 with the found flag clear when the name is unknown, and when it names a symbol whose
// location is not available at the PC: such a name has no value, least of all address 0.
std::int32_t symbol_to_address(std::string_view name);
// The address in address_digits hex digits, or in as many as it needs where it lies past them
// (a wider host's program), so that the text never stands for another address.
short_string address_in_hex(std::uint32_t address);
// The name, or the address as address_in_hex writes it.
void address_to_symbol(std::uint32_t address, short_string& name);
// Whether the last symbol_to_address found the name.
bool symbol_to_address_found();
// Whether the last symbol_to_address or lookup_debug_symbol met a symbol of the name whose
// location is not available at the PC (current_source_location then holds it, its resolved
// attribute LOCATION_UNAVAILABLE).
bool symbol_not_available();

// The map lists: empty, so they answer nothing.
std::int32_t map_list_symbol_value(std::string_view name);
void map_list_symbol_name(std::uint32_t address, short_string& text);
bool map_list_source_position(std::uint32_t address);
bool clear_map_lists();
std::uint8_t map_list_core();

// The front over both sets.
bool find_source_position(std::uint32_t address);
// A name's value as the symbol stores answer it: a value, or none, when no symbol has the name
// or (not_available) the symbol of the name has no location at the PC.
struct symbol_value {
  std::optional<std::int32_t> value;
  bool not_available = false;
  // The symbol lives in a register: the value is the register's number, no address.
  bool in_register = false;
};
// The value the chosen set gives, the other set asked when the first knows no such name. This is
// the look-up the command parameters use.
symbol_value symbol_value_in_stores(std::string_view name);
void find_symbol_name(std::uint32_t address, short_string& name);
void clear_all_symbols();
// The map loader of this system only says that it is not active.
void load_map(std::string_view file_name);
// The directory of the file loaded last, searched for source files.
short_string map_file_directory();
void set_map_file_directory(std::string_view directory);
std::uint8_t symbol_store_core();

void symbol_services_init();
void symbol_services_fini();

}  // namespace qdx
