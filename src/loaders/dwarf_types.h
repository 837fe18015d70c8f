// The DWARF type conversion: each type DIE becomes one type record of the debug database in its
// IEEE-695-style description, numbered 1000 + its .debug_info offset, every type it refers to
// numbered the same way: base types by encoding and size, pointers by the context's two pointer
// sizes ('O', 'P'), 'n' for const and volatile, 'T' typedefs, 'X' subroutine types, 'N'
// enumerations, 'Z' arrays with their dimensions (inner arrays flattened, typedefs and
// qualifiers looked through for the element), 'S' structures with member offsets as expression
// bytes, 'U' unions. What cannot be described is stored as 199 (untyped) under its own number.
//
// Besides what has no description: a type whose chain of typedefs, qualifiers or array elements
// comes back to a type it passed is untyped, so no walk over the records can loop; an enumerator
// gives its name and its value together or neither, so the two lists never fall out of step; a
// reference that names no DIE (see dwarf_attributes.h) gives no type.
#pragma once

#include <cstdint>

#include "loaders/dwarf_attributes.h"
#include "loaders/loader_output.h"

namespace qdx {

// The ten tags that make a type record.
bool is_type_tag(std::uint16_t tag);

// Stores the type of one DIE of a type tag through out. A loader error code: 0, or
// kElfErrorMemory when its lists found no memory (nothing stored) or the store refused it.
std::uint8_t convert_type_die(const die_place& p, const dwarf_conversion_sources& sources, loader_output& out);

}  // namespace qdx
