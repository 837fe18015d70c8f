#include "loaders/dwarf_aranges.h"

#include "loaders/dwarf_readers.h"

namespace qdx {

std::optional<std::uint32_t> unit_named_beyond_info(std::span<const std::uint8_t> aranges, byte_order order,
                                                    std::uint32_t info_size) {
  byte_reader r(aranges, order);
  while (!r.at_end()) {
    const dwarf_initial_length length = read_initial_length(r);
    const std::size_t body = r.offset();
    r.u16();  // version
    const std::uint32_t unit = read_offset(r, length.is_64bit);
    if (!r.ok() || length.full_length > aranges.size() - body) return std::nullopt;
    if (unit >= info_size) return unit;
    r.seek(body + static_cast<std::size_t>(length.full_length));
  }
  return std::nullopt;
}

}  // namespace qdx
