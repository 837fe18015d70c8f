#include "core/record_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qdx {
namespace {

struct record {
  std::uint32_t number = 7;
  record* link = nullptr;
  std::uint64_t payload = 0;
};

// Across many chunks: every record stays where it was stored with what it was given, in order.
TEST(record_pool, keeps_every_record_in_place_across_chunks_until_cleared) {
  record_pool<record> pool;
  const std::size_t count = record_pool<record>::kPerChunk * 5 + 3;
  std::vector<record*> places;
  for (std::size_t n = 0; n < count; ++n) {
    record& r = pool.emplace_back(record{static_cast<std::uint32_t>(n), places.empty() ? nullptr : places.back(), n * 3});
    places.push_back(&r);
  }
  EXPECT_EQ(pool.emplace_back().number, 7U);  // value-initialised like a deque's
  ASSERT_EQ(pool.size(), count + 1);
  for (std::size_t n = 0; n < count; ++n) {
    ASSERT_EQ(&pool[n], places[n]);
    ASSERT_EQ(places[n]->number, n);
    ASSERT_EQ(places[n]->payload, n * 3);
    ASSERT_EQ(places[n]->link, n == 0 ? nullptr : places[n - 1]);
  }
  record_pool<record> moved(std::move(pool));
  EXPECT_TRUE(pool.empty());
  EXPECT_EQ(&moved[count - 1], places[count - 1]);
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.emplace_back(record{42, nullptr, 0}).number, 42U);
  EXPECT_EQ(moved.size(), 1U);
}

}  // namespace
}  // namespace qdx
