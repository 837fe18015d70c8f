// Command parameters: a word of the current line taken as a symbol first, else as a number in
// one of the radix notations ("!" "$" "%" "0x" "@" prefixes, H O Q T suffixes, default 16).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/short_string.h"
#include "debugdb/symbol_services.h"

namespace qdx {

inline constexpr std::uint8_t kDefaultRadix = 16;

// Converts word n of the current line into command_param_value / command_param_error. A missing
// word fails like an invalid one. No message is shown; the handler decides, but for a word that
// names a symbol whose location is not available at the PC: that fails with no number tried and
// the line "Error - Symbol NAME is not available.", since no value of it can be given.
void convert_parameter_value(std::int32_t n);
// The same without that line: the engine's conversion of every line's first parameter, which a
// command may not take as a value at all.
void convert_parameter_value_quietly(std::int32_t n);

std::int32_t command_param_value();
bool command_param_error();
// The last conversion failed on a symbol whose location is not available.
bool command_param_not_available();
// Set by every failed conversion and never cleared by the converter.
bool command_param_sticky_error();
void set_command_param_sticky_error(bool value);

std::uint8_t default_radix();
void set_default_radix(std::uint8_t radix);

// Converts any text by the same rules, quietly (it stands in for word 1 meanwhile) and answers
// the sticky flag; the results land in converted_value / converted_error /
// converted_sticky_error / converted_not_available.
bool convert_string_value(std::string_view text);
// As convert_string_value, but the current command's parameter state is kept, and a symbol in a
// register converts to its register's number (a value line reads the register).
bool convert_string_value_keep_state(std::string_view text);
std::int32_t converted_value();
bool converted_error();
bool converted_sticky_error();
bool converted_not_available();

// Cleared by a symbol look-up that finds no symbol of the name.
bool symbol_found();
void set_symbol_found(bool value);

// The symbol services' answer to a name: its value, or nothing when no symbol has that name or
// its symbol has no location at the PC. Until they exist every name is unknown.
using symbol_value_lookup = symbol_value (*)(std::string_view name);
// nullptr puts back the default that knows no symbol.
void install_symbol_lookup(symbol_value_lookup lookup);
// The value, or 0 with symbol_found cleared (and command_param_not_available set for a symbol
// without a location).
std::int32_t find_symbol_value(std::string_view name);

void command_params_init();
void command_params_fini();

}  // namespace qdx
