// Command parameters: a word of the current line taken as a symbol first, else as a number in
// one of the radix notations ("!" "$" "%" "0x" "@" prefixes, H O Q T suffixes, default 16).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/short_string.h"

namespace qdx {

inline constexpr std::uint8_t kDefaultRadix = 16;

// Converts word n of the current line into command_param_value / command_param_error. A missing
// word fails like an invalid one. No message is shown; the handler decides.
void convert_parameter_value(std::int32_t n);

std::int32_t command_param_value();
bool command_param_error();
// Set by every failed conversion and never cleared by the converter.
bool command_param_sticky_error();
void set_command_param_sticky_error(bool value);

std::uint8_t default_radix();
void set_default_radix(std::uint8_t radix);

// Converts any text by the same rules (it stands in for word 1 meanwhile) and answers the
// sticky flag; the results land in converted_value / converted_error / converted_sticky_error.
bool convert_string_value(std::string_view text);
// As convert_string_value, but the current command's parameter state is kept.
bool convert_string_value_keep_state(std::string_view text);
std::int32_t converted_value();
bool converted_error();
bool converted_sticky_error();

// Cleared by a symbol look-up that finds no symbol of the name.
bool symbol_found();
void set_symbol_found(bool value);

// The symbol services' answer to a name: its value, or nothing when no symbol has that name.
// Until they exist every name is unknown.
using symbol_value_lookup = std::optional<std::int32_t> (*)(std::string_view name);
// nullptr puts back the default that knows no symbol.
void install_symbol_lookup(symbol_value_lookup lookup);
std::int32_t find_symbol_value(std::string_view name);

void command_params_init();
void command_params_fini();

}  // namespace qdx
