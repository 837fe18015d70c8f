// The compilation units .debug_aranges names. A .debug_info whose end falls exactly between two
// units reads as whole, and the units after that end are simply gone: an address-range set that
// names one of them, at or beyond the end, is the trace such a cut leaves. The section is read
// only for this.
#pragma once

#include <cstdint>
#include <span>

#include "core/byte_cursor.h"
#include "loaders/loader_output.h"

namespace qdx {

// Reports, through dwarf_damage, the first unit a set names at or beyond info_size (as the damage
// of .debug_info) and a set the section's own end cuts (as its own, with the unit it names where
// its header holds that), which ends the reading.
void check_address_range_sets(std::span<const std::uint8_t> aranges, byte_order order, std::uint32_t info_size,
                              loader_output& out);

}  // namespace qdx
