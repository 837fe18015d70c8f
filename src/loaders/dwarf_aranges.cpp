/*
 * Steps through the address-range sets by their length fields, reading no address pairs, and
 * compares the unit offset in each header with the size of .debug_info.
 */
#include "loaders/dwarf_aranges.h"

#include <optional>

#include "loaders/dwarf_damage.h"
#include "loaders/dwarf_readers.h"

namespace qdx {

void check_address_range_sets(std::span<const std::uint8_t> aranges, byte_order order, std::uint32_t info_size,
                              loader_output& out) {
  byte_reader r(aranges, order);
  while (!r.at_end()) {
    const auto set = static_cast<std::uint32_t>(r.offset());
    const dwarf_initial_length length = read_initial_length(r);
    const std::size_t body = r.offset();
    r.u16();  // version
    const std::uint32_t unit = read_offset(r, length.is_64bit);
    const bool header_read = r.ok();
    if (header_read && unit >= info_size) report_damaged_section(out, beyond_end(damaged_section::debug_info, unit));
    // The length is compared with the bytes left, so no sum with a large 64-bit length can
    // overflow.
    if (!header_read || length.full_length > aranges.size() - body) {
      report_damaged_section(out, cut_by_end(damaged_section::debug_aranges, set,
                                             header_read ? std::optional<std::uint32_t>(unit) : std::nullopt));
      return;
    }
    // With a 4-byte length field at 0 and a length of 44, the next set starts at 48.
    r.seek(body + static_cast<std::size_t>(length.full_length));
  }
}

}  // namespace qdx
