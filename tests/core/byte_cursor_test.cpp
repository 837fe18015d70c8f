#include "core/byte_cursor.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace qdx {
namespace {

TEST(byte_reader, reads_in_its_byte_order) {
  const std::uint8_t data[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  byte_reader be(data);
  EXPECT_EQ(be.u16(), 0x1234);
  EXPECT_EQ(be.u16(), 0x5678);
  byte_reader le(data, byte_order::little);
  EXPECT_EQ(le.u32(), 0x78563412u);
  EXPECT_EQ(le.u8(), 0x9A);
  EXPECT_TRUE(le.ok());
  EXPECT_TRUE(le.at_end());
}

TEST(byte_reader, reads_every_field_width_in_either_order) {
  const std::uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  struct field_case {
    byte_order order;
    std::size_t width;
    std::uint64_t want;
  };
  const field_case cases[] = {
      {byte_order::big, 1, 0x01},
      {byte_order::big, 2, 0x0102},
      {byte_order::big, 3, 0x010203},
      {byte_order::big, 4, 0x01020304},
      {byte_order::big, 8, 0x0102030405060708},
      {byte_order::little, 1, 0x01},
      {byte_order::little, 2, 0x0201},
      {byte_order::little, 3, 0x030201},
      {byte_order::little, 4, 0x04030201},
      {byte_order::little, 8, 0x0807060504030201},
  };
  for (const field_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << (c.order == byte_order::big ? " big" : " little"));
    byte_reader r(data, c.order);
    EXPECT_EQ(r.uint(c.width), c.want);
    EXPECT_EQ(r.offset(), c.width);
    EXPECT_TRUE(r.ok());
  }
  byte_reader le(data, byte_order::little);
  EXPECT_EQ(le.u16(), 0x0201u);
  EXPECT_EQ(le.u16(), 0x0403u);
  EXPECT_EQ(le.u32(), 0x08070605u);
  byte_reader be(data);
  EXPECT_EQ(be.u64(), 0x0102030405060708u);
  EXPECT_EQ(be.u64(), 0u) << "past the end";
  EXPECT_FALSE(be.ok());
}

TEST(byte_reader, overrun_sticks_and_records_offset) {
  const std::uint8_t data[] = {1, 2, 3};
  byte_reader r(data);
  EXPECT_EQ(r.u16(), 0x0102);
  EXPECT_EQ(r.u16(), 0) << "past the end reads zero";
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error_offset(), 2u);
  EXPECT_EQ(r.u8(), 0) << "a failed cursor stays failed";
  EXPECT_TRUE(r.bytes(1).empty());
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(byte_reader, short_text_and_huge_lengths) {
  const std::uint8_t data[] = {3, 'a', 'b', 'c', 200, 'x'};
  byte_reader r(data);
  EXPECT_EQ(r.short_text(), "abc");
  EXPECT_EQ(r.short_text(), "") << "length byte beyond the data";
  EXPECT_FALSE(r.ok());
  byte_reader s(data);
  s.skip(SIZE_MAX);
  EXPECT_FALSE(s.ok()) << "no wrap-around on a huge skip";
}

TEST(byte_writer, refuses_what_does_not_fit) {
  std::array<std::uint8_t, 5> buf{};
  byte_writer w(buf);
  w.u32(0xA1B2C3D4);
  EXPECT_TRUE(w.ok());
  w.u16(0xFFFF);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.size(), 4u);
  EXPECT_EQ(buf[4], 0) << "a refused write writes nothing";
  std::array<std::uint8_t, 8> t{};
  byte_writer tw(t, byte_order::little);
  tw.short_text("hi");
  tw.u16(0x0102);
  EXPECT_EQ(t[0], 2);
  EXPECT_EQ(t[1], 'h');
  EXPECT_EQ(t[3], 0x02);
}

TEST(byte_reader, leb128_numbers) {
  struct leb_case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint64_t unsigned_value;
    std::int64_t signed_value;
    bool ok;
  };
  const leb_case cases[] = {
      {"one byte", {0x02}, 2, 2, true},
      {"sign bit of the last byte", {0x7f}, 127, -1, true},
      {"two bytes", {0x80, 0x01}, 128, 128, true},
      {"-129", {0xff, 0x7e}, 16255, -129, true},
      {"ten bytes fill 64 bits", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       ~std::uint64_t{0}, -1, true},
      {"bits past the 64th are dropped",
       {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}, 1, 1, true},
      {"runs off the end", {0x80, 0x80}, 0, 0, false},
  };
  for (const leb_case& c : cases) {
    SCOPED_TRACE(c.name);
    byte_reader u(c.bytes);
    EXPECT_EQ(u.uleb128(), c.unsigned_value);
    EXPECT_EQ(u.ok(), c.ok);
    EXPECT_EQ(u.at_end(), true);
    byte_reader s(c.bytes);
    EXPECT_EQ(s.sleb128(), c.signed_value);
    EXPECT_EQ(s.ok(), c.ok);
  }
}

TEST(byte_reader, nul_terminated_texts_and_sized_fields) {
  const std::uint8_t data[] = {'a', 'b', 0, 0, 0x12, 0x34, 0x56, 'x'};
  byte_reader r(data, byte_order::little);
  EXPECT_EQ(r.cstring(), "ab");
  EXPECT_EQ(r.cstring(), "");
  EXPECT_EQ(r.uint(3), 0x563412u);
  EXPECT_EQ(r.uint(0), 0u) << "no field of size 0";
  EXPECT_EQ(r.cstring(), "") << "no NUL before the end";
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace qdx
