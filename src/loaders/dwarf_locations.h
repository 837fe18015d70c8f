// The load-time classification of DWARF locations: a DW_AT_location block or a .debug_loc list
// becomes location entries, each valid over an inclusive address range and of one kind (register,
// static address known now, frame-base-relative, or an expression for the run-time evaluator).
// Constant expressions are evaluated here on the evaluation stack; DW_OP_fbreg locations carry
// the frame-base expression of their function, one entry per frame-base range. Results go into
// two working tables of kLocationTableSize entries, overwritten by every call, which the DIE
// conversion copies into the symbol it builds. The entries' byte arrays view the bytes they were
// classified from (a DIE's value, .debug_loc), so they are good while those are.
//
// What cannot be read soundly (an empty expression, pieces anywhere in it, a value in no memory,
// an operation neither the classification nor the run-time evaluator does, DW_OP_call_frame_cfa
// as the object's own place, a fault of the stack machine, a DW_OP_fbreg without a frame base over
// its range, a list with no entry in the scope, or more entries than a table holds) is
// LOCATION_UNAVAILABLE over its range or the scope, never memory at 0; a real DW_OP_addr 0 is
// static at 0. A .debug_loc entry cut by the section's end ends its list; an expression length
// past the section is cut there. A list cut by the section's end, or that begins at or beyond
// it, is reported damaged to the sources' damage output, when they name one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/byte_cursor.h"
#include "debugdb/debug_records.h"
#include "loaders/dwarf_ranges.h"
#include "loaders/dwarf_readers.h"

namespace qdx {

inline constexpr std::size_t kLocationTableSize = 1001;

inline constexpr std::uint16_t DW_TAG_inlined_subroutine = 0x1D;
inline constexpr std::uint16_t DW_TAG_subprogram = 0x2E;
inline constexpr std::uint16_t DW_AT_location = 0x02;
inline constexpr std::uint16_t DW_AT_low_pc = 0x11;
inline constexpr std::uint16_t DW_AT_high_pc = 0x12;
inline constexpr std::uint16_t DW_AT_frame_base = 0x40;

// The forms a location is classified from: an expression block, or an offset into .debug_loc.
bool is_location_block_form(std::uint16_t form);
bool is_location_list_form(std::uint16_t form);

// The entries of the last classification (location_entries, location_entry_count) and the frame
// bases of the last find_frame_base (frame_base_entries, frame_base_entry_count); only low_pc,
// high_pc and frame_base_expression of a frame-base entry mean anything. Kinds are the
// LOCATION_* numbers; location_word is 0 here (the DIE conversion sets the address size).
std::span<const location_list_type> location_entries();
std::span<const location_list_type> frame_base_entries();
// Before the frame base of a variable below the compile-unit level is looked up.
void clear_frame_base_entries();

// What locations are read from besides their DIE: .debug_loc in the file's byte order, the
// compiler kind, some of which place their list entries differently, and .debug_ranges, where a
// function in parts lists them.
struct location_sources {
  std::span<const std::uint8_t> debug_loc;
  byte_order order = byte_order::little;
  std::uint8_t compiler_kind = 0;
  std::span<const std::uint8_t> debug_ranges = {};
  // Where a list cut by the end of .debug_loc or .debug_ranges is reported
  // (report_damaged_section); nowhere when null.
  loader_output* damage_output = nullptr;
  // Whether the program has memory at address 0, whether an object can lie there (where none can,
  // a static place there, DW_OP_addr 0, is what the linker dropped: no place), and whether code
  // can (where none can, a function or line sequence entered at 0 is what it dropped).
  bool memory_at_zero = true;
  bool data_at_zero = true;
  bool code_at_zero = true;
};
// The loaded file's .debug_loc, .debug_ranges and byte order, and the active context's compiler
// kind.
location_sources loaded_location_sources();

// A compile unit as its locations are classified: its address size and range (high inclusive;
// both 0 when the unit states none), and its .debug_info offset, which a damaged list's report
// names.
struct location_unit {
  std::uint8_t address_size = 4;
  std::uint32_t low_pc = 0;
  std::uint32_t high_pc = 0;
  location_sources sources;
  std::uint32_t unit_offset = 0;
};
location_unit location_unit_of(const debug_information_unit_type& unit,
                               const location_sources& sources = loaded_location_sources());

// Each gives a loader error code, 0 as things stand: the entries view their bytes, so nothing is
// allocated that could fail. Scopes are inclusive.
std::uint8_t classify_location_block(std::span<const std::uint8_t> expression, const location_unit& unit,
                                     std::uint32_t scope_low, std::uint32_t scope_high);
// The list at an offset into .debug_loc, its entries placed, clipped to the scope and sorted by
// low_pc.
std::uint8_t read_location_list_at(std::uint32_t offset, const location_unit& unit, std::uint32_t scope_low,
                                   std::uint32_t scope_high);
// The same for each part of a scope in several parts, the list read and its entries classified
// once: read_location_list_for_parts over the parts' hull (lowest start to highest end), then
// location_list_part for each part in turn gives what read_location_list_at would give for it,
// until the next classification.
void read_location_list_for_parts(std::uint32_t offset, const location_unit& unit, std::uint32_t hull_low,
                                  std::uint32_t hull_high);
std::uint8_t location_list_part(std::uint32_t part_low, std::uint32_t part_high);

// The same for an attribute of a DIE of information_units(), named by its positions in the
// units, the unit's dies and the DIE's abbreviation; the DIE conversion calls these.
std::uint8_t classify_location_expression(std::size_t unit, std::size_t die, std::size_t attribute,
                                          std::uint32_t scope_low, std::uint32_t scope_high,
                                          const location_sources& sources = loaded_location_sources());
std::uint8_t read_location_list(std::size_t unit, std::size_t die, std::size_t attribute,
                                std::uint32_t scope_low, std::uint32_t scope_high,
                                const location_sources& sources = loaded_location_sources());
// Fills the frame-base table from the DW_AT_frame_base of the function enclosing the DIE, over
// each part of the function's code; no enclosing function, or one without the attribute, leaves
// the table as it was.
std::uint8_t find_frame_base(std::size_t unit, std::size_t die,
                             const location_sources& sources = loaded_location_sources());
// The same from a function the caller has found (a walk that knows its ancestors). Asked for
// the same function again, with no other frame-base look-up between, it gives back the table it
// made without reading the function again, until forget_frame_base_function.
std::uint8_t find_frame_base_of_function(std::size_t unit, std::size_t function,
                                         const location_sources& sources = loaded_location_sources());
// Before the DIE tables that positions name change (a conversion starts).
void forget_frame_base_function();

// The order of location entries: by low_pc, unsigned.
int compare_location_low(const location_list_type& a, const location_list_type& b);

// Empties the tables (the loader's close), touching only the entries used since the last clear.
void location_tables_clear();

void dwarf_locations_init();
void dwarf_locations_fini();

}  // namespace qdx
