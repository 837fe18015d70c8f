#include "core/crc.h"

#include <array>

namespace qdx {

namespace {

constexpr std::uint8_t kCrc8Polynomial = 0x07;
constexpr std::uint32_t kCrc32Reflected = 0xEDB88320u;

constexpr std::array<std::uint8_t, 256> make_crc8_table() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int b = 0; b < 8; ++b) c = (c & 0x80) ? ((c << 1) ^ kCrc8Polynomial) : (c << 1);
    t[i] = static_cast<std::uint8_t>(c);
  }
  return t;
}

constexpr std::array<std::uint32_t, 256> make_crc32_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int b = 0; b < 8; ++b) c = (c & 1) ? ((c >> 1) ^ kCrc32Reflected) : (c >> 1);
    t[i] = c;
  }
  return t;
}

constexpr auto kCrc8Table = make_crc8_table();
constexpr auto kCrc32Table = make_crc32_table();

}  // namespace

std::uint8_t crc8_update(const std::uint8_t* data, std::uint16_t length, std::uint8_t crc) {
  for (std::uint16_t i = 0; i < length; ++i) crc = kCrc8Table[data[i] ^ crc];
  return crc;
}

std::uint32_t crc32_update(const std::uint8_t* data, std::int32_t length, std::uint32_t crc) {
  for (std::int32_t i = 0; i < length; ++i) crc = kCrc32Table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

std::uint8_t crc8_table_entry(std::uint8_t i) {
  return kCrc8Table[i];
}
std::uint32_t crc32_table_entry(std::uint8_t i) {
  return kCrc32Table[i];
}

}  // namespace qdx
