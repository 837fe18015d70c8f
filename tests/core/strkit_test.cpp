#include "core/strkit.h"

#include <gtest/gtest.h>

#include <string>

namespace qdx {
namespace {

struct text_case {
  const char* name;
  short_string got;
  const char* want;
};

TEST(strkit, digit_texts) {
  const text_case cases[] = {
      {"hex_byte", hex_byte(10), "0A"},
      {"hex_byte keeps low 8 bits", hex_byte(0x1FF), "FF"},
      {"hex_word", hex_word(0xBEEF), "BEEF"},
      {"hex_word keeps low 16 bits", hex_word(0x12345), "2345"},
      {"hex_long", hex_long(0x654321), "00654321"},
      {"hex_64", hex_64(0x89ABCDEF, 0x01234567), "0123456789ABCDEF"},
      {"hex_64_trimmed", hex_64_trimmed(0x10, 0), "10"},
      {"hex_64_trimmed zero keeps a digit", hex_64_trimmed(0, 0), "0"},
      {"hex_64_trimmed high half", hex_64_trimmed(0, 1), "100000000"},
      {"binary_byte", binary_byte(5), "00000101"},
      {"binary_word", binary_word(0x8001), "1000000000000001"},
      {"binary_long", binary_long(0x80000001u), "10000000000000000000000000000001"},
      {"octal_byte", octal_byte(255), "377"},
      {"octal_word", octal_word(0xFFFF), "177777"},
      {"octal_long", octal_long(0xFFFFFFFFu), "037777777777"},
      {"long_to_str negative", long_to_str(-5), "-5"},
      {"long_to_str minimum", long_to_str(INT32_MIN), "-2147483648"},
      {"real_to_str", real_to_str(3.14159L, 8, 2), "    3.14"},
      {"bool_to_str true", bool_to_str(7), "TRUE"},
      {"bool_to_str false", bool_to_str(0), "FALSE"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.str(), c.want) << c.name;
}

TEST(strkit, parse_long_cases) {
  struct {
    const char* text;
    bool ok;
    std::int32_t value;
  } cases[] = {
      {"1FH", true, 31},
      {"1fh", true, 31},
      {"0x1F", true, 31},
      {"0X1f", true, 31},
      {"$1F", true, 31},
      {"  -12  ", true, -12},
      {"+7", true, 7},
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"$FFFFFFFF", true, -1},
      {"", false, 0},
      {"   ", false, 0},
      {"12G", false, 0},
      {"H", false, 0},
      {"$", false, 0},
      {"0x", false, 0},
      {"2147483648", false, 0},
      {"$100000000", false, 0},
      {"1 2", false, 0},
      {"-", false, 0},
      {"-$1F", false, 0},
  };
  for (const auto& c : cases) {
    std::int32_t v = 99;
    EXPECT_EQ(parse_long(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(strkit, parse_word_range) {
  struct {
    const char* text;
    bool ok;
    std::uint16_t value;
  } cases[] = {
      {"65535", true, 65535}, {"FFFFH", true, 0xFFFF}, {"0", true, 0},
      {"70000", false, 0},    {"-1", false, 0},        {"$10000", false, 0},
  };
  for (const auto& c : cases) {
    std::uint16_t v = 99;
    EXPECT_EQ(parse_word(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(strkit, parse_real_cases) {
  struct {
    const char* text;
    bool ok;
    long double value;
  } cases[] = {
      {"", true, 0},        {" 1.5 ", true, 1.5L}, {"2.", true, 2},     {"-3e2", true, -300},
      {".25", true, 0.25L}, {"abc", false, 0},     {"1.2.3", false, 0}, {"inf", false, 0},
      {"0x10", false, 0},   {"1e", false, 0},
  };
  for (const auto& c : cases) {
    long double v = 99;
    EXPECT_EQ(parse_real(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(strkit, padding_and_trimming_cap_at_255) {
  EXPECT_EQ(pad_right("ab", 300).size(), 255u);
  EXPECT_EQ(pad_right("ab", 5).str(), "ab   ");
  EXPECT_EQ(pad_right("abcdef", 3).str(), "abcdef") << "never cut";
  EXPECT_EQ(pad_left("7", 3).str(), "  7");
  EXPECT_EQ(pad_left("abcd", 2).str(), "abcd");
  EXPECT_EQ(pad_left_char("42", '0', 8).str(), "00000042");
  EXPECT_EQ(pad_left_char("x", '0', 400).size(), 255u);
  EXPECT_EQ(trim_trailing(" a \t\r\n").str(), " a");
  EXPECT_EQ(trim_both("\x01 a b \x1f").str(), "a b");
  EXPECT_EQ(upper_case("abc:Z").str(), "ABC:Z");
  EXPECT_EQ(upper_case(std::string(400, 'q')).size(), 255u);
}

TEST(strkit, short_string_cuts_at_capacity) {
  short_string s(std::string(300, 'x'));
  EXPECT_EQ(s.size(), 255u);
  s += "more";
  EXPECT_EQ(s.size(), 255u);
  bounded_string<8> small("0123456789");
  EXPECT_EQ(small.str(), "01234567");
}

TEST(strkit, extract_word_cases) {
  EXPECT_EQ(extract_word(1, "  MD  x:100, 20", " ,").str(), "MD");
  EXPECT_EQ(extract_word(2, "  MD  x:100, 20", " ,").str(), "x:100");
  EXPECT_EQ(extract_word(3, "  MD  x:100, 20", " ,").str(), "20");
  EXPECT_EQ(extract_word(4, "  MD  x:100, 20", " ,").str(), "");
  EXPECT_EQ(extract_word(0, "a b", " ").str(), "");
  EXPECT_EQ(extract_word(1, "", " ").str(), "");
}

TEST(strkit, file_name_parts) {
  const text_case cases[] = {
      {"just_filename", just_filename("dir\\sub\\file.s"), "file.s"},
      {"just_filename slash", just_filename("a/b.c"), "b.c"},
      {"just_filename colon", just_filename("C:x.s"), "x.s"},
      {"just_filename none", just_filename("plain"), "plain"},
      {"just_pathname nested", just_pathname("dir\\sub\\file.s"), "dir\\sub"},
      {"just_pathname root", just_pathname("\\file.s"), "\\"},
      {"just_pathname drive root", just_pathname("C:\\x.s"), "C:\\"},
      {"just_pathname drive", just_pathname("C:x.s"), "C:"},
      {"just_pathname slash stays", just_pathname("a/b/c.s"), "a/b/"},
      {"just_pathname none", just_pathname("file.s"), ""},
      {"add_backslash dot", add_backslash("."), ".\\"},
      {"add_backslash drive", add_backslash("C:"), "C:\\"},
      {"add_backslash short", add_backslash("ab"), "ab"},
      {"add_backslash long", add_backslash("abc"), "abc\\"},
      {"add_backslash has one", add_backslash("abc\\"), "abc\\"},
      {"force_extension dotted dir", force_extension("a.b\\c", "s19"), "a.b\\c.s19"},
      {"force_extension replace", force_extension("dir\\x.elf", "map"), "dir\\x.map"},
      {"force_extension last point", force_extension("x.tar.gz", "s"), "x.tar.s"},
      {"force_extension empty", force_extension("", "s"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.str(), c.want) << c.name;
}

TEST(strkit, halves_and_big_endian) {
  EXPECT_EQ(hi16(0x12345678), 0x1234);
  EXPECT_EQ(lo16(0x12345678), 0x5678);
  std::uint8_t buf[4];
  EXPECT_EQ(put_be32(buf, 0xA1B2C3D4), buf + 4);
  EXPECT_EQ(buf[0], 0xA1);
  EXPECT_EQ(buf[3], 0xD4);
  std::uint32_t v = 0;
  EXPECT_EQ(get_be32(buf, v), buf + 4);
  EXPECT_EQ(v, 0xA1B2C3D4u);
}

}  // namespace
}  // namespace qdx
