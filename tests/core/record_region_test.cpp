#include "core/record_region.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/arena.h"
#include "core/record_pool.h"

namespace qdx {
namespace {

struct node {
  std::uint32_t value = 0;
  record_link<node> next;
};

// Links between pool records and to arena pieces of every size, a row of chunks among them,
// stand for the places they were made from, and the pieces keep their bytes.
TEST(record_region, links_reach_pool_records_and_arena_pieces_of_every_size) {
  record_pool<node> pool;
  arena storage;
  const std::size_t sizes[] = {1, 4, 100, 4096, kRegionChunkBytes - 1, kRegionChunkBytes,
                               kRegionChunkBytes + 1, 3 * kRegionChunkBytes + 17, 8};
  std::vector<std::uint8_t*> pieces;
  for (std::size_t n = 0; n < std::size(sizes); ++n) {
    auto* p = static_cast<std::uint8_t*>(storage.allocate(sizes[n], kRegionStepBytes));
    std::memset(p, static_cast<int>(n + 1), sizes[n]);
    pieces.push_back(p);
  }
  const std::size_t count = record_pool<node>::kPerChunk * 3 + 5;
  for (std::size_t n = 0; n < count; ++n) {
    node& r = pool.emplace_back();
    r.value = static_cast<std::uint32_t>(n);
    r.next = n == 0 ? nullptr : &pool[n - 1];
  }
  for (std::size_t n = count - 1; n > 0; --n) {
    ASSERT_EQ(pool[n].next.get(), &pool[n - 1]);
    ASSERT_EQ(pool[n].next->value, n - 1);
  }
  EXPECT_TRUE(pool[0].next == nullptr);
  EXPECT_EQ(region_place(0), nullptr);
  EXPECT_EQ(region_step(nullptr), 0U);
  for (std::size_t n = 0; n < pieces.size(); ++n) {
    SCOPED_TRACE(sizes[n]);
    const std::uint32_t step = region_step(pieces[n]);
    ASSERT_NE(step, 0U);
    auto* back = static_cast<std::uint8_t*>(region_place(step));
    ASSERT_EQ(back, pieces[n]);
    EXPECT_EQ(back[0], n + 1);
    EXPECT_EQ(back[sizes[n] - 1], n + 1);
  }
}

// A chunk given back is the next one handed out, and a pool or arena emptied and filled again
// takes no new room.
TEST(record_region, chunks_given_back_are_handed_out_again) {
  void* first = take_region_chunks();
  give_back_region_chunks(first);
  void* again = take_region_chunks();
  EXPECT_EQ(again, first);
  give_back_region_chunks(again);

  record_pool<node> pool;
  std::vector<node*> places;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t n = 0; n < record_pool<node>::kPerChunk * 4; ++n) pool.emplace_back().value = 1;
    std::vector<node*> now;
    for (std::size_t c = 0; c < 4; ++c) now.push_back(&pool[c * record_pool<node>::kPerChunk]);
    std::sort(now.begin(), now.end());
    if (round > 0) {
      EXPECT_EQ(now, places) << round;
    }
    places = now;
    pool.clear();
  }
}

// More chunks given back than wait with their pages, while one stays out so the range does not
// start over: each comes back once, whole and writable, before any new room is taken.
TEST(record_region, chunks_that_lost_their_pages_come_back_whole) {
  void* held = take_region_chunks();
  constexpr std::size_t kCount = 3000;
  std::vector<std::uint8_t*> given;
  for (std::size_t n = 0; n < kCount; ++n) given.push_back(static_cast<std::uint8_t*>(take_region_chunks()));
  for (std::uint8_t* c : given) {
    c[0] = 1;
    c[kRegionChunkBytes - 1] = 2;
    give_back_region_chunks(c);
  }
  std::vector<std::uint8_t*> again;
  for (std::size_t n = 0; n < kCount; ++n) {
    auto* c = static_cast<std::uint8_t*>(take_region_chunks());
    c[0] = 3;  // writable, whether its pages stayed or went
    c[kRegionChunkBytes - 1] = 4;
    again.push_back(c);
  }
  std::sort(given.begin(), given.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, given);
  for (std::uint8_t* c : again) give_back_region_chunks(c);
  give_back_region_chunks(held);
}

// Chunks readied for another thread's records: none once as many wait as asked; each one is then
// handed out once and writable, and fewer waiting lets more be readied.
TEST(record_region, chunks_readied_beside_are_handed_out_once_each) {
  constexpr std::size_t kReady = 8;
  constexpr std::size_t kStep = 3;
  void* held = take_region_chunks();
  while (ready_region_chunks(kReady, kStep)) {
  }
  EXPECT_FALSE(ready_region_chunks(kReady, kStep));
  std::vector<std::uint8_t*> taken;
  for (std::size_t n = 0; n < kReady + 4; ++n) {
    auto* c = static_cast<std::uint8_t*>(take_region_chunks());
    c[0] = 1;
    c[kRegionChunkBytes - 1] = 2;
    taken.push_back(c);
  }
  taken.push_back(static_cast<std::uint8_t*>(held));
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end());
  EXPECT_TRUE(ready_region_chunks(kReady, kStep));
  for (std::uint8_t* c : taken) give_back_region_chunks(c);
}

// Tables moved into new room keep every entry in order, move-only ones too, and get room for at
// least as many entries as asked and as they hold.
TEST(record_region, tables_moved_with_pages_keep_their_entries) {
  struct move_case {
    std::size_t entries;
    std::size_t room;
  };
  for (const move_case& c : {move_case{0, 0}, move_case{1, 16}, move_case{5000, 2000},
                             move_case{5000, 5000}, move_case{5000, 40000}}) {
    SCOPED_TRACE(testing::Message() << c.entries << " entries, room " << c.room);
    std::vector<std::unique_ptr<std::size_t>> table;
    for (std::size_t i = 0; i < c.entries; ++i) table.push_back(std::make_unique<std::size_t>(i));
    const std::size_t* first = c.entries != 0 ? table.front().get() : nullptr;
    move_with_pages(table, c.room);
    ASSERT_EQ(table.size(), c.entries);
    EXPECT_GE(table.capacity(), std::max(c.entries, c.room));
    for (std::size_t i = 0; i < c.entries; ++i) ASSERT_EQ(*table[i], i);
    if (first != nullptr) {
      EXPECT_EQ(table.front().get(), first);
    }
  }
}

// The pages that [from, from + bytes) lies in, and how many of them are resident.
struct page_count {
  std::size_t all = 0;
  std::size_t resident = 0;
};
page_count pages_of(const void* from, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(from) & ~(page - 1);
  const std::size_t count =
      (reinterpret_cast<std::uintptr_t>(from) + bytes - start + page - 1) / page;
  std::vector<unsigned char> in(count);
  if (::mincore(reinterpret_cast<void*>(start), count * page, in.data()) != 0) return {count, 0};
  return {count, static_cast<std::size_t>(std::count_if(
                     in.begin(), in.end(), [](unsigned char b) { return (b & 1) != 0; }))};
}

// Chunks given back while a release batch lives keep their pages, more of them than may wait
// otherwise; at its end they lose them together. One stays out, so the range does not start over.
TEST(record_region, a_release_batch_drops_the_pages_of_its_chunks_once_at_its_end) {
  void* held = take_region_chunks();
  constexpr std::size_t kCount = 1500;  // more than wait with their pages outside a batch
  std::vector<std::uint8_t*> given;
  for (std::size_t n = 0; n < kCount; ++n) {
    given.push_back(static_cast<std::uint8_t*>(take_region_chunks()));
    given.back()[0] = 1;
  }
  const auto resident = [&given] {
    std::size_t count = 0;
    for (const std::uint8_t* c : given) count += pages_of(c, 1).resident;
    return count;
  };
  ASSERT_EQ(resident(), kCount);
  {
    const region_release_batch batch;
    for (std::uint8_t* c : given) give_back_region_chunks(c);
    EXPECT_EQ(resident(), kCount);
  }
  EXPECT_EQ(resident(), 0u);
  give_back_region_chunks(held);
}

// A table that grows one entry at a time has the pages of its next stretch made before it writes
// them, and none far beyond its end: its unused room takes no memory.
TEST(record_region, a_growing_table_has_its_next_pages_made_and_no_more) {
  // Room far above the allocator's largest heap block, so it is a fresh mapping none has touched.
  constexpr std::size_t kRoom = std::size_t{64} << 20;
  std::vector<std::uint64_t> table;
  table.reserve(kRoom / sizeof(std::uint64_t));
  const auto* block = reinterpret_cast<const std::uint8_t*>(table.data());
  // The allocator writes its own header in the first page.
  if (pages_of(block + 2 * kPagesAheadBytes, kRoom - 2 * kPagesAheadBytes).resident != 0) {
    GTEST_SKIP() << "the room was not a fresh mapping";
  }
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* probe =
      ::mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
  make_pages(probe, 4 * page);
  const std::size_t made = pages_of(probe, 4 * page).resident;
  ::munmap(probe, 4 * page);
  if (made == 0) {
    GTEST_SKIP() << "this system cannot make pages ahead of their use";
  }
  // Up to the start of the third stretch: its pages are made, and none far beyond it.
  const std::size_t entries = 2 * kPagesAheadBytes / sizeof(std::uint64_t) + 1;
  for (std::size_t i = 0; i < entries; ++i) {
    room_for_one_more(table);
    table.push_back(i);
  }
  ASSERT_EQ(reinterpret_cast<const std::uint8_t*>(table.data()), block);
  // The third stretch but its last page, which it shares with the fourth, is made; nothing
  // from the fifth on.
  const page_count third = pages_of(block + 2 * kPagesAheadBytes, kPagesAheadBytes - page);
  EXPECT_EQ(third.resident, third.all);
  EXPECT_EQ(pages_of(block + 4 * kPagesAheadBytes, kRoom - 5 * kPagesAheadBytes).resident, 0u);

  // A full table moves into twice its room with every entry.
  std::vector<std::uint64_t> full(40, 7);
  full.shrink_to_fit();
  room_for_one_more(full);
  EXPECT_GE(full.capacity(), 80u);
  EXPECT_EQ(full, std::vector<std::uint64_t>(40, 7));
}

}  // namespace
}  // namespace qdx
