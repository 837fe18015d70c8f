/*
 * Decodes one .debug_ranges list into inclusive 32-bit address ranges, marked cut when the section
 * ends before the terminating zero pair.
 */
#include "loaders/dwarf_ranges.h"

#include "loaders/dwarf_readers.h"

namespace qdx {

range_list read_range_list(std::span<const std::uint8_t> debug_ranges, std::uint32_t offset,
                           std::uint8_t address_size, std::uint32_t base, byte_order order) {
  range_list list;
  if (offset >= debug_ranges.size()) {
    list.cut = true;
    return list;
  }
  byte_reader r(debug_ranges, order);
  r.seek(offset);
  // Each pair takes bytes of the section, so the list ends within it.
  for (;;) {
    const std::uint64_t begin = read_sized_value(r, address_size);
    const std::uint64_t end = read_sized_value(r, address_size);
    if (!r.ok()) {
      // Ranges decoded before the cut stay in the list.
      list.cut = true;
      break;
    }
    if (begin == 0 && end == 0) break;
    // An all-ones begin is no range: its end replaces the base for the pairs after it.
    if (begin == largest_sized_value(address_size)) {
      base = static_cast<std::uint32_t>(end);
      continue;
    }
    // An empty pair would otherwise get a high one below its low.
    if (begin == end) continue;
    const auto low = static_cast<std::uint32_t>(begin + base);
    // The stored end is exclusive: base 0x1000 with pair 0x10, 0x20 gives 0x1010 to 0x101F.
    const auto high = static_cast<std::uint32_t>(end + base - 1);
    list.ranges.push_back({low, high});
  }
  return list;
}

}  // namespace qdx
