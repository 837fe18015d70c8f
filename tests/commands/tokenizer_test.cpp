#include "commands/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_capture.h"

namespace qdx {
namespace {

std::vector<std::string> words() {
  std::vector<std::string> w;
  for (std::int32_t n = 1; n <= command_word_count(); ++n) w.push_back(command_words(n).str());
  return w;
}

std::string words_line(int count, const std::string& first) {
  std::string line = first;
  for (int i = 2; i <= count; ++i) line += " w" + std::to_string(i);
  return line;
}

const std::string kExtraParameters = "EIgnoring extra parameters.\n";

using tokenizer = host_capture;

TEST_F(tokenizer, lines_split_into_words) {
  struct {
    const char* name;
    std::string line;
    std::int32_t code;
    std::vector<std::string> words;
  } cases[] = {
      {"blanks around and between", "   go    1000   ", 0, {"GO", "1000"}},
      {"tabs separate", "\tgo\t1000", 0, {"GO", "1000"}},
      {"dotted command word", "bf.w 100 200 5", 212, {"BF.W", "100", "200", "5"}},
      {"equals sign separates", "mm=5", 1232, {"MM", "5"}},
      {"comma separates, case kept after word 1", "load a,B", 4, {"LOAD", "a", "B"}},
      {"word characters", "x !$%&()*+-./:>?@[\\]^_~9", -1, {"X", "!$%&()*+-./:>?@[\\]^_~9"}},
      {"separator characters",
       "x\"a#b'c,d;e<f`g{h|i}j",
       -1,
       {"X", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
      {"bytes above the tilde separate",
       "x a\x7F"
       "b\xE9"
       "c",
       -1,
       {"X", "a", "b", "c"}},
      {"control characters separate",
       "x a\x01"
       "b",
       -1,
       {"X", "a", "b"}},
      {"empty line", "", -1, {}},
      {"all blanks", "      ", -1, {}},
      {"a word in neither table", "frobnicate 1", -1, {"FROBNICATE", "1"}},
      // A C++ operator's name is read whole through the separators it is spelt with, not cut
      // into another operator's name (operator+ for operator+=).
      {"operator names",
       "x operator+= operator!= operator== operator<<= operator, operator|| operator= operator<=>",
       -1,
       {"X", "operator+=", "operator!=", "operator==", "operator<<=", "operator,", "operator||", "operator=",
        "operator<=>"}},
      {"operator before a blank", "x operator= 5,6", -1, {"X", "operator=", "5", "6"}},
      {"other words still end there", "x operators=1 Operator=2 operator_x=3 a=operator", -1,
       {"X", "operators", "1", "Operator", "2", "operator_x", "3", "a", "operator"}},
  };
  for (const auto& c : cases) {
    tokenize_command_line(short_string(c.line));
    EXPECT_EQ(command_code(), c.code) << c.name;
    EXPECT_EQ(words(), c.words) << c.name;
    EXPECT_EQ(command_line_padded().size(), kCommandColumns) << c.name;
  }
  EXPECT_TRUE(texts().empty());
}

TEST_F(tokenizer, forty_words_at_most) {
  struct {
    const char* name;
    std::string line;
    bool warned;
  } cases[] = {
      {"forty words", words_line(40, "x"), false},
      {"forty-one words", words_line(41, "x"), true},
      {"a remark may run on", words_line(45, "REM"), false},
      {"the remark word is compared as typed", words_line(41, "rem"), true},
  };
  for (const auto& c : cases) {
    texts().clear();
    tokenize_command_line(short_string(c.line));
    EXPECT_EQ(command_word_count(), 40) << c.name;
    EXPECT_EQ(command_words(40).str(), "w40") << c.name;
    EXPECT_EQ(received(kExtraParameters), c.warned) << c.name;
  }
}

TEST_F(tokenizer, long_words_and_long_lines_are_cut) {
  tokenize_command_line(short_string(std::string(250, 'A')));
  EXPECT_EQ(command_word_count(), 1);
  EXPECT_EQ(command_words(1).str(), std::string(200, 'A'));
  EXPECT_EQ(command_word_lengths(1), 200);

  // Column 201 on is lost: the second word is cut at the line's end.
  tokenize_command_line(short_string("x " + std::string(197, 'b') + "cdef"));
  EXPECT_EQ(command_word_count(), 2);
  EXPECT_EQ(command_words(2).str(), std::string(197, 'b') + "c");
}

TEST_F(tokenizer, words_of_an_older_line_do_not_survive) {
  tokenize_command_line(short_string("go 1 2 3"));
  tokenize_command_line(short_string("go"));
  EXPECT_EQ(command_word_count(), 1);
  EXPECT_TRUE(command_words(2).empty());
  EXPECT_TRUE(command_words(41).empty());
  EXPECT_TRUE(command_words(0).empty());
}

TEST_F(tokenizer, parse_command_line_cuts_a_comment_after_column_one) {
  parse_command_line(short_string("go 100 ; run"), "go 100 ; run  ");
  EXPECT_EQ(words(), (std::vector<std::string>{"GO", "100"}));
  EXPECT_EQ(command_line().str(), "go 100 ; run");
  EXPECT_EQ(command_raw_line(), "go 100 ; run  ");

  parse_command_line(short_string(";go"), ";go");
  EXPECT_EQ(words(), (std::vector<std::string>{"GO"}));
}

TEST_F(tokenizer, next_raw_word_keeps_case_and_stops_at_blanks) {
  tokenize_command_line(short_string("load_bin  My,File.Bin 100"));
  EXPECT_EQ(next_raw_word(10).str(), "My,File.Bin");
  EXPECT_EQ(next_raw_word(1).str(), "load_bin");
  EXPECT_EQ(next_raw_word(300).str(), "");
}

}  // namespace
}  // namespace qdx
