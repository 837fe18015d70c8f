// The input of the DWARF unit targets: a flag byte (bit 0 big-endian), the 16-bit little-endian
// lengths of two sections, those sections, and the rest as .debug_info; .debug_abbrev is always
// the first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/byte_cursor.h"

namespace qdx::fuzzing {

struct dwarf_sections {
  byte_order order = byte_order::little;
  std::span<const std::uint8_t> abbrev;
  std::span<const std::uint8_t> second;
  std::span<const std::uint8_t> info;
};

inline std::optional<dwarf_sections> split_dwarf_sections(std::span<const std::uint8_t> in) {
  constexpr std::size_t kHead = 5;
  if (in.size() < kHead) return std::nullopt;
  dwarf_sections s;
  s.order = (in[0] & 1) != 0 ? byte_order::big : byte_order::little;
  std::size_t abbrev_size = std::min<std::size_t>(in[1] | (in[2] << 8), in.size() - kHead);
  std::size_t second_size = std::min<std::size_t>(in[3] | (in[4] << 8), in.size() - kHead - abbrev_size);
  s.abbrev = in.subspan(kHead, abbrev_size);
  s.second = in.subspan(kHead + abbrev_size, second_size);
  s.info = in.subspan(kHead + abbrev_size + second_size);
  return s;
}

}  // namespace qdx::fuzzing
