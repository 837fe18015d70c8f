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

// Cut to fewer records, at a chunk's edge and inside one: the records kept stay, the chunks past
// them go back (the next one handed out is among them), and new records follow the kept ones.
TEST(record_pool, truncate_keeps_the_first_records_and_gives_back_the_chunks_past_them) {
  constexpr std::size_t kPer = record_pool<record>::kPerChunk;
  struct cut_case {
    std::size_t keep;
    std::size_t chunks_left;
  };
  for (const cut_case c : {cut_case{2 * kPer, 2}, cut_case{kPer + 1, 2}, cut_case{0, 0}}) {
    SCOPED_TRACE(c.keep);
    record_pool<record> pool;
    std::vector<record*> places;
    for (std::size_t n = 0; n < 4 * kPer; ++n) places.push_back(&pool.emplace_back(record{static_cast<std::uint32_t>(n), nullptr, 0}));
    pool.truncate(c.keep);
    ASSERT_EQ(pool.size(), c.keep);
    for (std::size_t n = 0; n < c.keep; ++n) ASSERT_EQ(&pool[n], places[n]);
    // The last chunk given back is handed out first.
    void* next = take_region_chunks();
    EXPECT_EQ(next, static_cast<void*>(places[(c.chunks_left) * kPer]));
    give_back_region_chunks(next);
    record& added = pool.emplace_back(record{99, nullptr, 0});
    EXPECT_EQ(&pool[c.keep], &added);
    if (c.keep % kPer != 0) {
      EXPECT_EQ(&added, places[c.keep]);
    }
    EXPECT_EQ(pool.back().number, 99U);
  }
}

}  // namespace
}  // namespace qdx
