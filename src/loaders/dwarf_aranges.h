// The compilation units .debug_aranges names. A .debug_info whose end falls exactly between two
// units reads as whole, and the units after that end are simply gone: an address-range set that
// names one of them, at or beyond the end, is the trace such a cut leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/byte_cursor.h"

namespace qdx {

// The first unit offset (in section order of the sets) that lies at or beyond info_size; none
// when every set names a unit within it. A set cut short ends the search: the section is read
// only for this.
std::optional<std::uint32_t> unit_named_beyond_info(std::span<const std::uint8_t> aranges, byte_order order,
                                                    std::uint32_t info_size);

}  // namespace qdx
