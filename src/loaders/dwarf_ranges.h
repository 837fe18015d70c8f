// The code ranges a DIE lists with DW_AT_ranges, read from .debug_ranges (DWARF 2 to 4): pairs of
// addresses of the unit's address size, each relative to a base address, ended by a pair of
// zeros. The base is the compile unit's (its DW_AT_low_pc) until a base-address selection entry,
// whose first address is the largest one, names another with its second. A pair's second address
// lies just past its range; a pair of equal addresses names no code. Addresses are kept in 32
// bits, as everywhere in the loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/byte_cursor.h"

namespace qdx {

inline constexpr std::uint16_t DW_AT_ranges = 0x55;
inline constexpr std::uint16_t DW_AT_entry_pc = 0x52;

// An address a linker leaves for what it dropped, besides 0: all ones, or all ones but the last
// bit, of 32 bits or of 64 (lld's tombstones, -z dead-reloc-in-nonalloc), or any past 32 bits,
// where no segment of a loaded file lies. Each is read as 0, the address of nothing. A 1- or
// 2-byte address holds none of them.
constexpr bool is_dropped_address(std::uint64_t value, std::size_t address_size) {
  return address_size > 2 && value >= 0xFFFFFFFEu;
}
constexpr std::uint32_t kept_address(std::uint64_t value, std::size_t address_size) {
  return is_dropped_address(value, address_size) ? 0 : static_cast<std::uint32_t>(value);
}

// An inclusive range of addresses; 0 to 0 is no range.
struct address_range {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  bool empty() const { return low == 0 && high == 0; }
  bool holds(std::uint32_t address) const { return address >= low && address <= high; }
};

struct range_list {
  std::vector<address_range> ranges;  // in the list's order
  // The section ended before the list's end entry (or the offset lies past it).
  bool cut = false;
};
range_list read_range_list(std::span<const std::uint8_t> debug_ranges, std::uint32_t offset,
                           std::uint8_t address_size, std::uint32_t base, byte_order order);

}  // namespace qdx
