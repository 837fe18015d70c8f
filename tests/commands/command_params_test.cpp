#include "commands/command_params.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands/host_capture.h"
#include "commands/tokenizer.h"
#include "fresh_library.h"

namespace qdx {
namespace {

// Parameter 2 of "x <word>".
struct converted {
  bool ok;
  std::int32_t value;
};

converted convert(const std::string& word) {
  tokenize_command_line(short_string("x " + word));
  convert_parameter_value(2);
  return {!command_param_error(), command_param_value()};
}

std::map<std::string, std::int32_t>& symbols() {
  static std::map<std::string, std::int32_t> s;
  return s;
}

// Names of symbols that have no location.
std::set<std::string>& unavailable() {
  static std::set<std::string> s;
  return s;
}

// Symbols held in a register, by the register's number.
std::map<std::string, std::int32_t>& in_registers() {
  static std::map<std::string, std::int32_t> s;
  return s;
}

symbol_value test_symbols(std::string_view name) {
  if (unavailable().count(std::string(name)) != 0) return {std::nullopt, true};
  if (auto it = in_registers().find(std::string(name)); it != in_registers().end()) return {it->second, false, true};
  auto it = symbols().find(std::string(name));
  if (it == symbols().end()) return {};
  return {it->second};
}

class command_params : public fresh_library {
 protected:
  void TearDown() override {
    install_symbol_lookup(nullptr);
    symbols().clear();
  }
};

TEST_F(command_params, radix_notations) {
  struct {
    const char* word;
    bool ok;
    std::int32_t value;
  } cases[] = {
      {"10", true, 16},
      {"!10", true, 10},
      {"10T", true, 10},
      {"$A", true, 10},
      {"0xA", true, 10},
      {"0XA", true, 10},
      {"AH", true, 10},
      {"ah", true, 10},
      {"%101", true, 5},
      {"101Q", true, 5},
      {"@17", true, 15},
      {"17O", true, 15},
      {"-10", true, -16},
      {"+10", true, 16},
      {"-!10", true, -10},
      {"-%1", true, -1},
      {"FFFFFFFF", true, -1},
      {"0", true, 0},
      {"$", false, 0},
      {"-", false, 0},
      {"0x", false, 0},
      {"%", false, 0},
      {"@", false, 0},
      {"H", false, 0},
      {"12G", false, 0},
      {"%102", false, 0},
      {"@18", false, 0},
      {"%101Q", false, 0},
      {"+-5", false, 0},
      {"100000000", false, 0},
      // Binary and octal digits beyond 32 bits shift out at the top.
      {"%100000000000000000000000000000001", true, 1},
      {"@7777777777777", true, static_cast<std::int32_t>(07777777777777ull & 0xFFFFFFFFu)},
      {"!2147483647", true, INT32_MAX},
      {"!2147483648", false, 0},
      // Decimal means decimal digits: no hexadecimal form, no second sign.
      {"!0x10", false, 0},
      {"!$10", false, 0},
      {"!1FH", false, 0},
      {"--5T", false, 0},
      {"!-5", false, 0},
      {"-5T", true, -5},
      {"!+5", false, 0},
  };
  for (const auto& c : cases) {
    converted got = convert(c.word);
    EXPECT_EQ(got.ok, c.ok) << c.word;
    if (c.ok) {
      EXPECT_EQ(got.value, c.value) << c.word;
    }
  }
}

TEST_F(command_params, a_missing_word_fails_like_an_invalid_one) {
  tokenize_command_line(short_string("x"));
  convert_parameter_value(2);
  EXPECT_TRUE(command_param_error());
  convert_parameter_value(0);
  EXPECT_TRUE(command_param_error());
  convert_parameter_value(41);
  EXPECT_TRUE(command_param_error());
}

TEST_F(command_params, the_sticky_flag_survives_later_successes) {
  EXPECT_FALSE(command_param_sticky_error());
  convert("1");
  EXPECT_FALSE(command_param_sticky_error());
  convert("zz");
  convert("1");
  EXPECT_FALSE(command_param_error());
  EXPECT_TRUE(command_param_sticky_error());
}

TEST_F(command_params, symbols_win_over_numbers) {
  install_symbol_lookup(test_symbols);
  symbols() = {{"ABC", 7}, {"lower", 9}, {"UPPER", 11}};
  struct {
    const char* word;
    std::int32_t value;
  } cases[] = {
      {"ABC", 7},    // not 0xABC
      {"abc", 7},    // found in upper case on the second attempt
      {"lower", 9},  // found as typed
      {"upper", 11}, {"ABD", 0xABD},
  };
  for (const auto& c : cases) {
    converted got = convert(c.word);
    EXPECT_TRUE(got.ok) << c.word;
    EXPECT_EQ(got.value, c.value) << c.word;
  }
  convert("ABD");
  EXPECT_FALSE(symbol_found());
  convert("ABC");
  EXPECT_TRUE(symbol_found());
}

TEST_F(command_params, the_default_radix_steers_plain_numbers) {
  set_default_radix(10);
  EXPECT_EQ(convert("10").value, 10);
  EXPECT_FALSE(convert("1F").ok);
  EXPECT_EQ(convert("1FH").value, 31);
  set_default_radix(kDefaultRadix);
}

TEST_F(command_params, converting_a_text_keeps_the_line) {
  tokenize_command_line(short_string("dump 100 200"));
  convert_parameter_value(3);
  EXPECT_FALSE(convert_string_value("!25"));
  EXPECT_EQ(converted_value(), 25);
  EXPECT_FALSE(converted_error());
  EXPECT_EQ(command_words(1).str(), "DUMP");
  EXPECT_EQ(command_word_lengths(1), 4);
  EXPECT_EQ(command_word_count(), 3);
  EXPECT_EQ(command_param_value(), 25);

  convert_parameter_value(3);
  EXPECT_TRUE(convert_string_value_keep_state("zz"));
  EXPECT_TRUE(converted_error());
  EXPECT_EQ(command_param_value(), 0x200);
  EXPECT_FALSE(command_param_error());
  EXPECT_FALSE(command_param_sticky_error());
}

// A word that names a symbol without a location gives no value: the symbol is the answer, so
// no number is tried (AB would be 0xAB), and a handler's conversion says so in one line, which
// the engine's conversion of every line and a text's conversion leave unsaid.
class symbols_without_a_location : public host_capture {
 protected:
  void SetUp() override {
    host_capture::SetUp();
    install_symbol_lookup(test_symbols);
    unavailable() = {"AB", "pieces"};
    symbols() = {{"here", 5}};
    in_registers() = {{"greg", 12}};
  }
  void TearDown() override {
    install_symbol_lookup(nullptr);
    symbols().clear();
    unavailable().clear();
    in_registers().clear();
    host_capture::TearDown();
  }
};

TEST_F(symbols_without_a_location, give_no_value_and_say_so_when_a_handler_converts_them) {
  const struct {
    const char* word;
    bool quietly;
    bool ok;
    bool not_available;
    std::vector<std::string> texts;
  } cases[] = {
      {"AB", false, false, true, {"UError - Symbol AB is not available.\n"}},
      {"ab", false, false, true, {"UError - Symbol AB is not available.\n"}},
      {"pieces", false, false, true, {"UError - Symbol pieces is not available.\n"}},
      {"pieces", true, false, true, {}},
      {"AC", false, true, false, {}},
      {"here", false, true, false, {}},
      {"zz", false, false, false, {}},
      // A parameter is an address, which an object in a register has not: not its register's number.
      {"greg", false, false, true, {"UError - Symbol greg is not available.\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + (c.quietly ? " quietly" : ""));
    texts().clear();
    tokenize_command_line(short_string(std::string("x ") + c.word));
    if (c.quietly)
      convert_parameter_value_quietly(2);
    else
      convert_parameter_value(2);
    EXPECT_EQ(!command_param_error(), c.ok);
    EXPECT_EQ(command_param_not_available(), c.not_available);
    EXPECT_EQ(texts(), c.texts);
  }
  // A text converts quietly; keeping the state keeps the command's own answer too.
  tokenize_command_line(short_string("x AB"));
  convert_parameter_value_quietly(2);
  texts().clear();
  EXPECT_TRUE(convert_string_value_keep_state("here"));
  EXPECT_FALSE(converted_not_available());
  EXPECT_TRUE(command_param_not_available());
  convert_string_value("pieces");
  EXPECT_TRUE(converted_error());
  EXPECT_TRUE(converted_not_available());
  EXPECT_EQ(texts(), std::vector<std::string>{});
  // A value line reads the register itself, by its number.
  convert_string_value_keep_state("greg");
  EXPECT_FALSE(converted_error());
  EXPECT_EQ(converted_value(), 12);
  convert_string_value("greg");
  EXPECT_TRUE(converted_not_available());
}

}  // namespace
}  // namespace qdx
