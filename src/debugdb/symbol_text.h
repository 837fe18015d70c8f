// Words for people about debug records: the name of a type code, the name of a symbol attribute
// (numbered one way by ELF/DWARF and ImageCraft and another by IEEE-695 and the map file), the
// fixed-column description line of a symbol that the MAP command prints, and register names.
#pragma once

#include <cstdint>

#include "core/short_string.h"
#include "debugdb/debug_context.h"
#include "debugdb/debug_records.h"

namespace qdx {

short_string type_code_name(std::uint16_t code);
// For an attribute it does not know, an ELF/DWARF or ImageCraft context leaves the text as given.
void attribute_name(const debug_context& c, std::uint16_t attribute, short_string& text);
// The register's name; every loader but ELF/DWARF and ImageCraft says "Unknown".
void register_name(const debug_context& c, std::uint32_t register_number, short_string& name);
// Empty for no symbol.
short_string format_symbol_line(const debug_context& c, const debug_symbol_record* symbol);

}  // namespace qdx
