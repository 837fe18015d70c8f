#include "commands/command_params.h"

#include <algorithm>

#include "commands/tokenizer.h"
#include "core/status.h"
#include "core/strkit.h"

namespace qdx {

namespace {

constexpr std::uint8_t kBinary = 2;
constexpr std::uint8_t kOctal = 8;
constexpr std::uint8_t kDecimal = 10;
constexpr std::uint8_t kHexadecimal = 16;
constexpr std::int32_t kScratchWord = 1;

symbol_value no_symbols(std::string_view) {
  return {};
}

struct params_state {
  std::int32_t value = 0;
  bool error = false;
  bool sticky_error = false;
  std::uint8_t radix = kDefaultRadix;
  bool symbol_found = false;
  // The last conversion met a symbol of the word without a location.
  bool not_available = false;
  std::int32_t converted_value = 0;
  bool converted_error = false;
  bool converted_sticky_error = false;
  bool converted_not_available = false;
  // The conversion is a value line's, which reads a register object's register.
  bool register_numbers = false;
  symbol_value_lookup lookup = no_symbols;
};

params_state state;

bool looked_up_symbol(std::string_view name, std::int32_t& value) {
  state.symbol_found = true;
  value = find_symbol_value(name);
  return state.symbol_found;
}

// A symbol of the name without a location: the conversion ends there, with no number tried.
bool known_without_value() {
  return state.not_available;
}

// Radix 2 and 8 digit by digit; digits beyond 32 bits shift out at the top.
bool shift_in_digits(std::string_view digits, std::uint8_t radix, std::uint32_t& value) {
  unsigned shift = radix == kBinary ? 1 : 3;
  char highest = radix == kBinary ? '1' : '7';
  value = 0;
  for (char c : digits) {
    if (c < '0' || c > highest) return false;
    value = (value << shift) + static_cast<std::uint32_t>(c - '0');
  }
  return true;
}

bool number_value(std::string_view text, std::int32_t& value) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::uint8_t radix = 0;
  if (!text.empty()) {
    switch (text.front()) {
      case '!':
        radix = kDecimal;
        break;
      case '$':
        radix = kHexadecimal;
        break;
      case '%':
        radix = kBinary;
        break;
      case '@':
        radix = kOctal;
        break;
      default:
        break;
    }
    if (radix != 0) {
      text.remove_prefix(1);
    } else if (text.size() >= 2 && text[0] == '0' && text[1] == 'X') {
      radix = kHexadecimal;
      text.remove_prefix(2);
    }
  }
  if (radix == 0 && !text.empty()) {
    switch (text.back()) {
      case 'H':
        radix = kHexadecimal;
        break;
      case 'O':
        radix = kOctal;
        break;
      case 'Q':
        radix = kBinary;
        break;
      case 'T':
        radix = kDecimal;
        break;
      default:
        break;
    }
    if (radix != 0) text.remove_suffix(1);
  }
  if (text.empty()) return false;
  if (radix == 0) radix = state.radix;

  // A decimal number is decimal digits only: the sign was taken above, and the general
  // parser's own sign and hexadecimal forms would make "!0x10" 16 and "--5T" 5.
  if (radix == kDecimal &&
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::uint32_t magnitude = 0;
  if (radix == kDecimal || radix == kHexadecimal) {
    std::int32_t parsed = 0;
    short_string digits = radix == kHexadecimal ? short_string("$") + text : short_string(text);
    if (!parse_long(digits.view(), parsed)) return false;
    magnitude = static_cast<std::uint32_t>(parsed);
  } else if (radix == kBinary || radix == kOctal) {
    if (!shift_in_digits(text, radix, magnitude)) return false;
  } else {
    return false;
  }
  value = static_cast<std::int32_t>(negative ? 0u - magnitude : magnitude);
  return true;
}

void convert_word(std::int32_t n, bool report) {
  state.error = true;
  state.not_available = false;
  short_string word = trim_both(command_words(n).view());
  bool ok = false;
  std::int32_t value = 0;
  std::string_view looked_up = word.view();
  short_string upper;
  if (!word.empty() && n <= command_word_count()) {
    upper = upper_case(word.view());
    ok = looked_up_symbol(word.view(), value);
    if (!ok && !known_without_value()) {
      looked_up = upper.view();
      ok = looked_up_symbol(upper.view(), value) ||
           (!known_without_value() && number_value(upper.view(), value));
    }
  }
  if (ok) {
    state.value = value;
    state.error = false;
    return;
  }
  state.sticky_error = true;
  if (report && known_without_value())
    status_line("Error - Symbol " + std::string(looked_up) + " is not available.");
}

}  // namespace

void convert_parameter_value(std::int32_t n) {
  convert_word(n, true);
}

void convert_parameter_value_quietly(std::int32_t n) {
  convert_word(n, false);
}

std::int32_t command_param_value() {
  return state.value;
}

bool command_param_error() {
  return state.error;
}

bool command_param_not_available() {
  return state.not_available;
}

bool command_param_sticky_error() {
  return state.sticky_error;
}

void set_command_param_sticky_error(bool value) {
  state.sticky_error = value;
}

std::uint8_t default_radix() {
  return state.radix;
}

void set_default_radix(std::uint8_t radix) {
  state.radix = radix;
}

bool convert_string_value(std::string_view text) {
  command_word saved_word = command_words(kScratchWord);
  std::int32_t saved_length = command_word_lengths(kScratchWord);
  std::int32_t saved_count = command_word_count();
  set_command_word(kScratchWord, text.substr(0, std::min(text.size(), kMaxWordLength)));
  set_command_word_count(1);
  convert_word(kScratchWord, false);
  set_command_word(kScratchWord, saved_word.view());
  set_command_word_length(kScratchWord, saved_length);
  set_command_word_count(saved_count);
  state.converted_value = state.value;
  state.converted_error = state.error;
  state.converted_sticky_error = state.sticky_error;
  state.converted_not_available = state.not_available;
  return state.converted_sticky_error;
}

bool convert_string_value_keep_state(std::string_view text) {
  std::int32_t value = state.value;
  bool error = state.error;
  bool sticky = state.sticky_error;
  bool not_available = state.not_available;
  struct register_numbers_taken {
    register_numbers_taken() { state.register_numbers = true; }
    ~register_numbers_taken() { state.register_numbers = false; }
    register_numbers_taken(const register_numbers_taken&) = delete;
    register_numbers_taken& operator=(const register_numbers_taken&) = delete;
  } taken;
  bool result = convert_string_value(text);
  state.value = value;
  state.error = error;
  state.sticky_error = sticky;
  state.not_available = not_available;
  return result;
}

std::int32_t converted_value() {
  return state.converted_value;
}

bool converted_error() {
  return state.converted_error;
}

bool converted_sticky_error() {
  return state.converted_sticky_error;
}

bool converted_not_available() {
  return state.converted_not_available;
}

bool symbol_found() {
  return state.symbol_found;
}

void set_symbol_found(bool value) {
  state.symbol_found = value;
}

void install_symbol_lookup(symbol_value_lookup lookup) {
  state.lookup = lookup ? lookup : no_symbols;
}

std::int32_t find_symbol_value(std::string_view name) {
  const symbol_value answer = state.lookup(name);
  state.not_available = answer.not_available;
  // A parameter is an address: an object in a register has none. Only a value line, which reads
  // the register itself, takes its number.
  if (answer.in_register && !state.register_numbers) {
    state.not_available = true;
    state.symbol_found = false;
    return 0;
  }
  if (!answer.value) state.symbol_found = false;
  return answer.value.value_or(0);
}

void command_params_init() {
  state = params_state{};
}

void command_params_fini() {
  state = params_state{};
}

}  // namespace qdx
