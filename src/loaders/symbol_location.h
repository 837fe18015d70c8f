// Where an ELF/DWARF symbol lives at a PC: its location kind (LOCATION_* or the static classes 1
// and 8), the location's value (an address, or for LOCATION_REGISTER a register number) and the
// frame base, from its single location or the entry of its location list that holds the PC,
// running the stored DWARF expressions through the evaluator. Symbol evaluation calls it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "debugdb/debug_records.h"

namespace qdx {

// The index of the entry of a list sorted by low_pc whose inclusive range holds pc; false (and
// index 0) when none does. pc compares as a signed number, so one of 0x80000000 or above lies in
// no entry.
bool location_list_search(std::span<const location_list_type> list, std::int32_t pc, std::size_t& index);

// False when the active context's debug information is not ELF/DWARF (nothing written), or when
// the symbol's list has no entry for pc (value and frame_base 0, kind not written). Otherwise
// true with kind and frame_base written, and value written unless the symbol has no list and its
// kind is neither LOCATION_FRAME_BASE, LOCATION_EXPRESSION nor LOCATION_UNAVAILABLE: the caller
// sets value to the symbol's address first. A location that is not available there (the kind of
// the symbol or of its entry, or a frame base or expression whose evaluation has no result) is
// true with kind LOCATION_UNAVAILABLE, value and frame_base 0. A single frame-base or expression
// location missing the bytes it needs (the more block, or the frame base's extra information)
// gives false, kind written.
bool symbol_location_at_pc(const debug_symbol_record& symbol, std::int32_t pc, std::uint8_t& kind,
                           std::uint32_t& value, std::uint32_t& frame_base);

// Symbol evaluation reaches the run-time location and the expression evaluator through these:
// the init installs them, the fini takes them away.
void symbol_location_init();
void symbol_location_fini();

}  // namespace qdx
