#include "core/interned_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qdx {
namespace {

// Enough texts for the table to grow many times, with prefixes, empty and one-character texts
// that probe into each other's slots.
std::vector<std::string> many_texts() {
  std::vector<std::string> texts{"", "a", "b", "ab", "ba"};
  for (int n = 0; n < 20000; ++n) texts.push_back("fn_" + std::to_string(n % 97) + "_" + std::to_string(n));
  return texts;
}

TEST(interned_texts, numbers_texts_in_arrival_order_through_every_growth) {
  const std::vector<std::string> texts = many_texts();
  interned_texts table;
  for (std::size_t n = 0; n < texts.size(); ++n) ASSERT_EQ(table.intern(texts[n]), n) << texts[n];
  ASSERT_EQ(table.size(), texts.size());
  for (std::size_t n = 0; n < texts.size(); ++n) {
    ASSERT_EQ(table.intern(texts[n]), n) << texts[n];
    ASSERT_EQ(table.find(texts[n]), n) << texts[n];
    ASSERT_EQ(table.text(static_cast<std::uint32_t>(n)), texts[n]);
  }
  EXPECT_EQ(table.size(), texts.size());
  for (const char* absent : {"c", "fn_", "fn_0_", "fn_0_97x", "aa"}) EXPECT_FALSE(table.find(absent)) << absent;
  table.clear();
  EXPECT_TRUE(table.empty());
  EXPECT_FALSE(table.find("a"));
  EXPECT_EQ(table.intern("b"), 0U);
}

}  // namespace
}  // namespace qdx
