// Text and number kit: fixed-width digit texts, parsing, padding, words, file-name parts and
// big-endian packing. Stateless; every text result is a short string (cut at 255).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/short_string.h"

namespace qdx {

inline std::uint16_t hi16(std::uint32_t x) {
  return static_cast<std::uint16_t>(x >> 16);
}
inline std::uint16_t lo16(std::uint32_t x) {
  return static_cast<std::uint16_t>(x & 0xFFFF);
}

// Raw big-endian packing for buffers the caller has sized; outside data goes through
// byte_reader instead.
std::uint8_t* put_be32(std::uint8_t* buffer, std::uint32_t value);
const std::uint8_t* get_be32(const std::uint8_t* buffer, std::uint32_t& value);

short_string hex_byte(std::uint32_t x);
short_string hex_word(std::uint32_t x);
short_string hex_long(std::uint32_t x);
short_string hex_64(std::uint32_t low, std::uint32_t high);
short_string hex_64_trimmed(std::uint32_t low, std::uint32_t high);
short_string binary_byte(std::uint32_t x);
short_string binary_word(std::uint32_t x);
short_string binary_long(std::uint32_t x);
short_string octal_byte(std::uint32_t x);
short_string octal_word(std::uint32_t x);
short_string octal_long(std::uint32_t x);
short_string long_to_str(std::int32_t x);
short_string real_to_str(long double x, int width, int decimals);
short_string bool_to_str(std::uint8_t b);

// Each leaves value 0 on failure.
bool parse_long(std::string_view text, std::int32_t& value);
bool parse_word(std::string_view text, std::uint16_t& value);
bool parse_real(std::string_view text, long double& value);

char upper_char(char c);
short_string upper_case(std::string_view text);
short_string pad_right(std::string_view text, int n);
short_string pad_left(std::string_view text, int n);
short_string pad_left_char(std::string_view text, char c, int n);
short_string trim_trailing(std::string_view text);
short_string trim_both(std::string_view text);
short_string extract_word(int n, std::string_view text, std::string_view delimiters);
inline void copy_short_string(const short_string& source, short_string& dest) {
  dest = source;
}

short_string just_filename(std::string_view path);
short_string just_pathname(std::string_view path);
// A character that ends a directory or drive in a path ("\", "/", ":" or NUL).
inline bool is_path_delimiter(char c) { return c == '\\' || c == '/' || c == ':' || c == '\0'; }
short_string add_backslash(std::string_view directory);
short_string force_extension(std::string_view name, std::string_view ext);

}  // namespace qdx
