#include "debugdb/object_store.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "fresh_library.h"

namespace qdx {
namespace {

std::vector<std::int32_t> list_addresses(const debug_context& c) {
  std::vector<std::int32_t> out;
  for (const object_record* r = c.objects.head; r != nullptr; r = r->next) out.push_back(r->address);
  return out;
}

bool put(debug_context& c, std::int32_t address, std::uint16_t length = 2) {
  std::array<std::uint8_t, 300> bytes{};
  bytes.fill(static_cast<std::uint8_t>(address));
  return PUT_OBJECT_RECORD(c, address, length, bytes);
}

TEST(object_store, ordered_while_records_arrive_in_order) {
  debug_context c;
  for (std::int32_t a : {0x100, 0x200, 0x300, 0x300, 0x50, 0x50}) put(c, a);
  EXPECT_FALSE(c.objects.collection);
  EXPECT_EQ(c.objects.unsorted, 0);
  EXPECT_EQ(list_addresses(c), (std::vector<std::int32_t>{0x50, 0x50, 0x100, 0x200, 0x300, 0x300}));
  EXPECT_EQ(c.objects.stored_object_bytes, 12u);
}

TEST(object_store, sorted_on_first_read) {
  debug_context c;
  for (std::int32_t a : {0x100, 0x300, 0x200}) put(c, a);
  EXPECT_EQ(c.objects.unsorted, 1);
  ASSERT_TRUE(c.objects.collection);
  EXPECT_EQ(c.objects.collection->size(), 3u);
  EXPECT_EQ(first_object_record(c)->address, 0x100);
  EXPECT_EQ(c.objects.unsorted, 0);
  EXPECT_EQ(list_addresses(c), (std::vector<std::int32_t>{0x100, 0x200, 0x300}));
  EXPECT_EQ(c.objects.tail->next, nullptr);
}

TEST(object_store, records_added_after_a_sort_are_kept) {
  debug_context c;
  for (std::int32_t a : {0x100, 0x300, 0x200}) put(c, a);
  first_object_record(c);
  // One at each end (linked without the collection in the old scheme), then one in between.
  for (std::int32_t a : {0x400, 0x10, 0x250}) put(c, a);
  EXPECT_EQ(c.objects.collection->size(), 6u);
  first_object_record(c);
  EXPECT_EQ(list_addresses(c),
            (std::vector<std::int32_t>{0x10, 0x100, 0x200, 0x250, 0x300, 0x400}));
  free_object_records(c);
  EXPECT_TRUE(c.objects.records.empty());
}

TEST(object_store, lengths_and_signed_order) {
  debug_context c;
  EXPECT_TRUE(put(c, 0x8000, 0));
  EXPECT_TRUE(put(c, 0x10 + kDataMemoryOffset, 256));
  EXPECT_FALSE(put(c, 0x20, 257));
  EXPECT_TRUE(put(c, -4, 1));
  EXPECT_TRUE(put(c, 0x9000, 1));
  first_object_record(c);
  EXPECT_EQ(list_addresses(c), (std::vector<std::int32_t>{-4, 0x8000, 0x9000, 0x1000010}));
  EXPECT_EQ(c.objects.stored_object_bytes, 258u);
  EXPECT_EQ(c.objects.head->next->length, 0);
  EXPECT_EQ(compare_object_addresses(*c.objects.head, *c.objects.tail), -1);
  EXPECT_EQ(compare_object_addresses(*c.objects.tail, *c.objects.head), 1);
  EXPECT_EQ(compare_object_addresses(*c.objects.head, *c.objects.head), 0);
}

TEST(object_store, relink_needs_a_collection) {
  debug_context c;
  EXPECT_FALSE(relink_object_list(c));
  free_object_records(c);
  EXPECT_EQ(c.objects.head, nullptr);
  EXPECT_EQ(first_object_record(c), nullptr);
}

class object_iterator : public fresh_library {};

TEST_F(object_iterator, fetches_in_address_order_and_releases) {
  std::array<std::uint8_t, kLoadDataRoom> data{};
  std::int32_t address = 7;
  std::uint16_t length = 7;
  ctx_begin_object_records();
  EXPECT_FALSE(ctx_fetch_object_record(address, length, data));
  EXPECT_EQ(address, 7);
  const std::uint8_t bytes[] = {0xAA, 0xBB, 0xCC};
  ctx_put_object_record(0x300, 3, bytes);
  ctx_put_object_record(0x100, 1, bytes);
  ctx_put_object_record(0x10 + kDataMemoryOffset, 2, bytes);
  ctx_put_object_record(0x200, 2, bytes);
  ctx_begin_object_records();
  std::vector<std::int32_t> seen;
  while (ctx_fetch_object_record(address, length, data)) seen.push_back(address);
  EXPECT_EQ(seen, (std::vector<std::int32_t>{0x100, 0x200, 0x300, 0x1000010}));
  EXPECT_EQ(length, 2);
  EXPECT_EQ(data[1], 0xBB);
  EXPECT_EQ(get_stored_object_bytes(), 8u);
  ctx_begin_object_records();
  ctx_release_object_records();
  EXPECT_FALSE(ctx_fetch_object_record(address, length, data));
  EXPECT_EQ(ctx_first_object_record(), nullptr);
  EXPECT_EQ(get_stored_object_bytes(), 0u);
}

}  // namespace
}  // namespace qdx
