#include "core/crc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

namespace qdx {
namespace {

const std::uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(crc, crc32_table_matches_zlib) {
  const z_crc_t* zlib_table = get_crc_table();
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(crc32_table_entry(static_cast<std::uint8_t>(i)), zlib_table[i]) << i;
}

TEST(crc, crc32_check_value_and_zlib_agreement) {
  EXPECT_EQ(~crc32_update(kCheck, 9, 0xFFFFFFFFu), 0xCBF43926u);
  // Started at 0 and not inverted, as the update's CRC records and the devices' checks run it.
  EXPECT_EQ(crc32_update(kCheck, 9, 0), 0x2DFD2D88u);
  std::uint8_t data[1000];
  for (int i = 0; i < 1000; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // Carried across two calls, as callers do over file blocks.
  std::uint32_t ours = crc32_update(data + 400, 600, crc32_update(data, 400, 0xFFFFFFFFu));
  EXPECT_EQ(~ours, static_cast<std::uint32_t>(crc32(0, data, 1000)));
}

TEST(crc, crc32_nonpositive_length_is_a_no_op) {
  EXPECT_EQ(crc32_update(kCheck, 0, 0x1234u), 0x1234u);
  EXPECT_EQ(crc32_update(kCheck, -5, 0x1234u), 0x1234u);
}

TEST(crc, crc8_poly_07) {
  EXPECT_EQ(crc8_table_entry(0), 0x00);
  EXPECT_EQ(crc8_table_entry(1), 0x07);
  EXPECT_EQ(crc8_table_entry(2), 0x0E);
  EXPECT_EQ(crc8_table_entry(3), 0x09);
  const std::uint8_t one = 0x01;
  EXPECT_EQ(crc8_update(&one, 1, 0), 0x07);
  EXPECT_EQ(crc8_update(kCheck, 9, 0), 0xF4);
  EXPECT_EQ(crc8_update(kCheck, 0, 0x5A), 0x5A);
}

}  // namespace
}  // namespace qdx
