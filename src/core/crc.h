// Table-driven CRC updates over a running value the caller keeps: CRC-8 (polynomial 0x07, MSB
// first) for the programmers' serial frames, CRC-32 (reflected 0xEDB88320) for firmware images.
#pragma once

#include <cstdint>

namespace qdx {

std::uint8_t crc8_update(const std::uint8_t* data, std::uint16_t length, std::uint8_t crc);
// Nothing happens for a length of 0 or less; no inversion inside.
std::uint32_t crc32_update(const std::uint8_t* data, std::int32_t length, std::uint32_t crc);

std::uint8_t crc8_table_entry(std::uint8_t i);
std::uint32_t crc32_table_entry(std::uint8_t i);

}  // namespace qdx
