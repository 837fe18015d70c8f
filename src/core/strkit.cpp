#include "core/strkit.h"

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qdx {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::size_t kMaxShort = short_string::capacity;

// Digits of x in base 2^bits_per_digit, most significant first, exactly width long.
short_string fixed_digits(std::uint64_t x, int width, int bits_per_digit) {
  char buf[64];
  std::uint64_t mask = (1u << bits_per_digit) - 1;
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = kHexDigits[x & mask];
    x >>= bits_per_digit;
  }
  return short_string(std::string_view(buf, static_cast<std::size_t>(width)));
}

bool is_blank(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

std::string_view strip(std::string_view t) {
  while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
  return t;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Hexadecimal digits up to 32 bits; a value that needs more fails.
bool parse_hex_digits(std::string_view d, std::uint32_t& out) {
  if (d.empty()) return false;
  std::uint64_t v = 0;
  for (char c : d) {
    int h = hex_value(c);
    if (h < 0) return false;
    v = (v << 4) | static_cast<unsigned>(h);
    if (v > 0xFFFFFFFFull) return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool parse_decimal(std::string_view d, std::int64_t& out) {
  bool negative = false;
  if (!d.empty() && (d.front() == '+' || d.front() == '-')) {
    negative = d.front() == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return false;
  std::int64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > 0x80000000ll) return false;
  }
  out = negative ? -v : v;
  return true;
}

// Shared by parse_long and parse_word: hex by "H" suffix, "$" or "0x" prefix, else signed decimal.
bool parse_integer(std::string_view text, std::int64_t& value, bool& was_hex) {
  std::string_view t = strip(text);
  was_hex = false;
  if (t.empty()) return false;
  std::string_view digits;
  if (t.back() == 'H' || t.back() == 'h') {
    digits = t.substr(0, t.size() - 1);
  } else if (t.front() == '$') {
    digits = t.substr(1);
  } else if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    digits = t.substr(2);
  } else {
    return parse_decimal(t, value) && value >= INT32_MIN && value <= INT32_MAX;
  }
  std::uint32_t h = 0;
  if (!parse_hex_digits(digits, h)) return false;
  was_hex = true;
  value = h;
  return true;
}

char locale_decimal_separator() {
  const std::lconv* lc = std::localeconv();
  return (lc && lc->decimal_point && lc->decimal_point[0]) ? lc->decimal_point[0] : '.';
}

// [sign] digits [. digits] [E [sign] digits], with digits on at least one side of the point.
bool valid_real_syntax(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    return i - start;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < t.size() && t[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < t.size() && (t[i] == 'E' || t[i] == 'e')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

std::size_t last_delimiter(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i)
    if (is_path_delimiter(path[i - 1])) return i - 1;
  return std::string_view::npos;
}

std::size_t capped_width(int n) {
  return n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), kMaxShort);
}

}  // namespace

std::uint8_t* put_be32(std::uint8_t* buffer, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) buffer[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  return buffer + 4;
}

const std::uint8_t* get_be32(const std::uint8_t* buffer, std::uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | buffer[i];
  return buffer + 4;
}

short_string hex_byte(std::uint32_t x) {
  return fixed_digits(x & 0xFF, 2, 4);
}
short_string hex_word(std::uint32_t x) {
  return fixed_digits(x & 0xFFFF, 4, 4);
}
short_string hex_long(std::uint32_t x) {
  return hex_word(hi16(x)) + hex_word(lo16(x)).view();
}
short_string hex_64(std::uint32_t low, std::uint32_t high) {
  return hex_long(high) + hex_long(low).view();
}
short_string hex_64_trimmed(std::uint32_t low, std::uint32_t high) {
  short_string full = hex_64(low, high);
  std::string_view v = full.view();
  std::size_t first = v.find_first_not_of('0');
  return short_string(first == std::string_view::npos ? v.substr(v.size() - 1) : v.substr(first));
}
short_string binary_byte(std::uint32_t x) {
  return fixed_digits(x & 0xFF, 8, 1);
}
short_string binary_word(std::uint32_t x) {
  return fixed_digits(x & 0xFFFF, 16, 1);
}
short_string binary_long(std::uint32_t x) {
  return fixed_digits(x, 32, 1);
}
short_string octal_byte(std::uint32_t x) {
  return fixed_digits(x & 0xFF, 3, 3);
}
short_string octal_word(std::uint32_t x) {
  return fixed_digits(x & 0xFFFF, 6, 3);
}
short_string octal_long(std::uint32_t x) {
  return fixed_digits(x, 12, 3);
}

short_string long_to_str(std::int32_t x) {
  return short_string(std::to_string(x));
}

short_string real_to_str(long double x, int width, int decimals) {
  char buf[512];
  int w = std::clamp(width, 0, 255);
  int d = std::clamp(decimals, 0, 64);
  std::snprintf(buf, sizeof buf, "%*.*Lf", w, d, x);
  return short_string(buf);
}

short_string bool_to_str(std::uint8_t b) {
  return short_string(b ? "TRUE" : "FALSE");
}

bool parse_long(std::string_view text, std::int32_t& value) {
  std::int64_t v = 0;
  bool hex = false;
  value = 0;
  if (!parse_integer(text, v, hex)) return false;
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return true;
}

bool parse_word(std::string_view text, std::uint16_t& value) {
  std::int64_t v = 0;
  bool hex = false;
  value = 0;
  if (!parse_integer(text, v, hex) || v < 0 || v > 0xFFFF) return false;
  value = static_cast<std::uint16_t>(v);
  return true;
}

bool parse_real(std::string_view text, long double& value) {
  value = 0;
  std::string t(strip(text));
  if (t.empty()) t = "0";
  char sep = locale_decimal_separator();
  std::size_t at = t.find(sep);
  if (at != std::string::npos) {
    if (at == t.size() - 1)
      t.erase(at);
    else
      t[at] = '.';
  }
  if (!valid_real_syntax(t)) return false;
  // strtold reads the point of the C locale; the text was normalised to it above.
  std::string c_text = t;
  if (locale_decimal_separator() != '.') {
    std::size_t p = c_text.find('.');
    if (p != std::string::npos) c_text[p] = locale_decimal_separator();
  }
  errno = 0;
  char* end = nullptr;
  long double v = std::strtold(c_text.c_str(), &end);
  if (end != c_text.c_str() + c_text.size() || errno == ERANGE) return false;
  value = v;
  return true;
}

char upper_char(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

short_string upper_case(std::string_view text) {
  short_string out;
  for (char c : text.substr(0, std::min(text.size(), kMaxShort))) out += upper_char(c);
  return out;
}

short_string pad_right(std::string_view text, int n) {
  short_string out(text);
  while (out.size() < capped_width(n)) out += ' ';
  return out;
}

short_string pad_left(std::string_view text, int n) {
  return pad_left_char(text, ' ', n);
}

short_string pad_left_char(std::string_view text, char c, int n) {
  std::size_t want = capped_width(n);
  if (text.size() >= want) return short_string(text);
  short_string out;
  while (out.size() < want - text.size()) out += c;
  return out + text;
}

short_string trim_trailing(std::string_view text) {
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return short_string(text);
}

short_string trim_both(std::string_view text) {
  return short_string(strip(text));
}

short_string extract_word(int n, std::string_view text, std::string_view delimiters) {
  int count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && delimiters.find(text[i]) != std::string_view::npos) ++i;
    if (i >= text.size()) break;
    std::size_t start = i;
    while (i < text.size() && delimiters.find(text[i]) == std::string_view::npos) ++i;
    if (++count == n) return short_string(text.substr(start, i - start));
  }
  return short_string();
}

short_string just_filename(std::string_view path) {
  std::size_t at = last_delimiter(path);
  return short_string(at == std::string_view::npos ? path : path.substr(at + 1));
}

short_string just_pathname(std::string_view path) {
  std::size_t at = last_delimiter(path);
  if (at == std::string_view::npos) return short_string();
  if (at == 0) return short_string(path.substr(0, 1));
  if (path[at] == '\\' && path[at - 1] != ':') return short_string(path.substr(0, at));
  return short_string(path.substr(0, at + 1));
}

short_string add_backslash(std::string_view directory) {
  if (directory == ".") return short_string(".\\");
  if (directory.size() == 2 && directory[1] == ':') return short_string(directory) + "\\";
  if (directory.size() < 3 || directory.back() == '\\') return short_string(directory);
  return short_string(directory) + "\\";
}

short_string force_extension(std::string_view name, std::string_view ext) {
  if (name.empty()) return short_string();
  std::size_t dot = name.rfind('.');
  bool has_extension =
      dot != std::string_view::npos && name.find('\\', dot + 1) == std::string_view::npos;
  short_string out(has_extension ? name.substr(0, dot) : name);
  out += '.';
  out += ext;
  return out;
}

}  // namespace qdx
