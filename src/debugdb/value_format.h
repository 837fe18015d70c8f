// A variable's value as one text line: the name, " : " and the value read from target memory or
// a core register, formatted by the variable's debug type and a display radix. The value
// descriptor TVariable and its one instance, the reads through the read hooks, the formatting of
// scalars, floats, booleans, texts, addresses, enumerations and byte dumps, and the line builders.
// Formatting works on the active context's evaluation state (the place) and on
// current_source_location (the type), and leaves default_data_space on data memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/short_string.h"
#include "debugdb/debug_records.h"
#include "debugdb/symbol_services.h"

namespace qdx {

// How a value is read and formatted.
namespace base_type {
inline constexpr std::uint8_t unsigned8 = 0;
inline constexpr std::uint8_t unsigned16 = 1;
inline constexpr std::uint8_t unsigned32 = 2;
inline constexpr std::uint8_t text = 3;
inline constexpr std::uint8_t float32 = 4;
inline constexpr std::uint8_t signed8 = 5;
inline constexpr std::uint8_t signed16 = 6;
inline constexpr std::uint8_t signed32 = 7;
inline constexpr std::uint8_t boolean = 8;
inline constexpr std::uint8_t float64 = 9;
inline constexpr std::uint8_t by_debug_type = 10;
inline constexpr std::uint8_t bare_byte = 11;
inline constexpr std::uint8_t value32 = 12;
}  // namespace base_type

namespace display_radix {
inline constexpr std::uint8_t hexadecimal = 0;
inline constexpr std::uint8_t decimal = 1;
inline constexpr std::uint8_t octal = 2;
inline constexpr std::uint8_t binary = 3;
}  // namespace display_radix

struct TVariable {
  short_string name;
  std::uint8_t variable_base_type = 0;
  std::uint8_t display_radix = 0;
  std::uint8_t byte_count = 0;  // characters of a text value; nothing sets it
  std::uint8_t realtime = 0;    // read also while the target runs
  // Kept and copied for the views that own them; the line builder sets line_word and line_flag.
  std::uint32_t kept_word_1 = 0;
  std::uint8_t kept_byte_1 = 0;
  std::uint32_t line_word = 0;
  std::uint8_t line_flag = 0;
  std::uint8_t kept_byte_2 = 0;
  std::uint32_t kept_word_2 = 0;
  short_string label;  // the name, " : " and the prefixes added while formatting
  short_string value_text;
  short_string previous_text;
  std::uint8_t kept_byte_3 = 0;
};

TVariable& shared_variable();
// A null source leaves dest as it is.
void copy_variable(TVariable& dest, const TVariable* source);

// Byte index (1 = most significant) of a value of count bytes at the address of the evaluation
// state's place: for 1, 2, 4 and 8 bytes through the byte, word and long reads, for any other
// count byte by byte in memory order; in a register, the register's bytes. Values of 256 and
// above are the byte read's failure codes.
std::uint16_t fetch_value_byte(TVariable& v, std::uint32_t address, std::uint8_t count,
                               std::uint8_t index);
// False with the bracketed text for a failure code.
bool value_error_text(std::uint16_t fetched, short_string& text);
void format_hex_dump(TVariable& v, std::uint8_t count);
void format_text_value(TVariable& v);
bool fetch_value(TVariable& v, std::uint8_t count, std::uint32_t& value);
void format_scalar(TVariable& v);
void format_address_value(TVariable& v);
void format_by_debug_type(TVariable& v);

// The whole line into text (empty when there is nothing to show). With look_up the name is
// converted as a command parameter first; without, the place and type are the ones
// format_operand_line set up. A place of kind LOCATION_UNAVAILABLE, or a name that converts to a
// symbol without one, gives the name, " : " and "[Not Available]", ahead of "[Running]".
void format_variable_line(std::string_view name, bool separator, bool details, short_string& text,
                          bool look_up, bool braces);
// The line of an evaluated operand; everything it changes is put back on every way out, and
// only CommandException leaves it.
void format_operand_line(std::string_view name, bool details, bool braces, short_string& text,
                         std::uint32_t type_code, const debug_type_record* type_record,
                         std::uint8_t location_kind, std::uint8_t symbol_kind,
                         std::uint32_t address);

// How a name is converted as a command parameter (the command language installs its converter):
// its value, or none, and whether it named a symbol without a location at the PC, whose line then
// says "[Not Available]"; without one nothing converts.
using text_value_converter = symbol_value (*)(std::string_view text);
void install_text_value_converter(text_value_converter converter);

void value_format_init();
void value_format_fini();

}  // namespace qdx
