// A DIE's attributes as the DWARF conversion reads them, and the walk over a compile unit's DIE
// list: integer values by form (unit-relative references made section-relative), strings, the
// DIE a reference names, a DIE's subtree and its direct children, and the code range of a
// function, lexical block or compile unit. Everything is read from the tables of dwarf_readers.
//
// A reference names a DIE only when it is of a reference form and lies inside what it may name:
// a unit-relative one inside its own unit, a DW_FORM_ref_addr one inside .debug_info. Anything
// else (an offset past the unit that would wrap into another, a type signature of
// .debug_types, a number of a data form) names nothing, so no reference is ever read elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "loaders/dwarf_locations.h"
#include "loaders/dwarf_readers.h"
#include "loaders/elf_symbols.h"

namespace qdx {

inline constexpr std::uint16_t DW_TAG_array_type = 0x01;
inline constexpr std::uint16_t DW_TAG_class_type = 0x02;
inline constexpr std::uint16_t DW_TAG_enumeration_type = 0x04;
inline constexpr std::uint16_t DW_TAG_formal_parameter = 0x05;
inline constexpr std::uint16_t DW_TAG_label = 0x0A;
inline constexpr std::uint16_t DW_TAG_lexical_block = 0x0B;
inline constexpr std::uint16_t DW_TAG_member = 0x0D;
inline constexpr std::uint16_t DW_TAG_pointer_type = 0x0F;
inline constexpr std::uint16_t DW_TAG_reference_type = 0x10;
inline constexpr std::uint16_t DW_TAG_rvalue_reference_type = 0x42;
inline constexpr std::uint16_t DW_TAG_structure_type = 0x13;
inline constexpr std::uint16_t DW_TAG_subroutine_type = 0x15;
inline constexpr std::uint16_t DW_TAG_typedef = 0x16;
inline constexpr std::uint16_t DW_TAG_union_type = 0x17;
inline constexpr std::uint16_t DW_TAG_subrange_type = 0x21;
inline constexpr std::uint16_t DW_TAG_base_type = 0x24;
inline constexpr std::uint16_t DW_TAG_const_type = 0x26;
inline constexpr std::uint16_t DW_TAG_constant = 0x27;
inline constexpr std::uint16_t DW_TAG_enumerator = 0x28;
inline constexpr std::uint16_t DW_TAG_variable = 0x34;
inline constexpr std::uint16_t DW_TAG_volatile_type = 0x35;
inline constexpr std::uint16_t DW_TAG_namespace = 0x39;

inline constexpr std::uint16_t DW_AT_byte_size = 0x0B;
inline constexpr std::uint16_t DW_AT_const_value = 0x1C;
inline constexpr std::uint16_t DW_AT_inline = 0x20;
inline constexpr std::uint16_t DW_AT_start_scope = 0x2C;
inline constexpr std::uint16_t DW_AT_upper_bound = 0x2F;
inline constexpr std::uint16_t DW_AT_abstract_origin = 0x31;
inline constexpr std::uint16_t DW_AT_count = 0x37;
inline constexpr std::uint16_t DW_AT_data_member_location = 0x38;
inline constexpr std::uint16_t DW_AT_declaration = 0x3C;
inline constexpr std::uint16_t DW_AT_encoding = 0x3E;
inline constexpr std::uint16_t DW_AT_external = 0x3F;
inline constexpr std::uint16_t DW_AT_specification = 0x47;
inline constexpr std::uint16_t DW_AT_type = 0x49;
inline constexpr std::uint16_t DW_AT_linkage_name = 0x6E;
inline constexpr std::uint16_t DW_AT_MIPS_linkage_name = 0x2007;

// Type numbers of DWARF types: this plus the .debug_info offset of the type's DIE; 0 is no type.
inline constexpr std::uint32_t type_number_base = 1000;

// What the conversion reads besides the DIE tables.
struct dwarf_conversion_sources {
  location_sources locations;  // .debug_loc, the byte order and the compiler kind
  // The range of the program's loadable segments, for a unit that states none.
  std::uint32_t program_low = 0;
  std::uint32_t program_high = 0;
  // DW_FORM_ref_addr values of compiler kind 1 are file offsets; this turns them into offsets.
  std::uint32_t debug_info_file_offset = 0;
  // The file's function symbols, where a function DIE without code may need them; else null.
  const function_symbols* functions = nullptr;
};
// Those of the loaded file and the active context.
dwarf_conversion_sources loaded_conversion_sources();

struct attribute_at;

// One DIE of information_units(), by its unit's and its own position; entry is its abbreviation
// (null only for a code its table does not hold).
// Where its values lie is found through its abbreviation's plan when its unit's plans are made
// (plan_unit_values), else by one walk over its bytes (which the readers keep for the last few
// DIEs), when the first is read. Small, so a place is cheap to copy.
struct die_place {
  std::size_t unit_index = 0;
  std::size_t index = 0;
  debug_information_unit_type* unit = nullptr;
  const debug_information_type* die = nullptr;
  const debug_abbreviation_type* entry = nullptr;

  std::uint16_t tag() const { return entry != nullptr ? entry->tag : 0; }
  bool has_children() const { return entry != nullptr && entry->has_children == 1; }
  std::uint32_t offset() const { return die->die_offset; }
  // Another DIE of the same unit, through the tables this one was made with.
  die_place in_unit(std::size_t position) const;

 private:
  friend class unit_die_places;
  friend attribute_at attribute_at_index(const die_place& p, std::size_t index);
  friend std::optional<attribute_at> find_attribute(const die_place& p, std::uint16_t code);
  // Where the walk puts the value at the position.
  attribute_at walked_attribute(std::size_t position) const;
  // The unit's abbreviation entries and value plans (null when none are made for it).
  std::span<const debug_abbreviation_type> entries_;
  const die_value_plan* plans_ = nullptr;
  mutable die_value_runs runs_;
};
die_place place_of_die(std::size_t unit, std::size_t die);
// The places of one unit's DIEs, its tables looked up once for all; the unit's value plans
// (plan_unit_values) must stay those made while it is used.
class unit_die_places {
 public:
  explicit unit_die_places(std::size_t unit);
  std::size_t size() const { return unit_->dies.size(); }
  die_place place(std::size_t die) const;

 private:
  friend struct die_place;
  static die_place make(std::size_t unit_index, debug_information_unit_type* unit,
                        std::span<const debug_abbreviation_type> entries,
                        const die_value_plan* plans, std::size_t die);
  std::size_t unit_index_;
  debug_information_unit_type* unit_;
  std::span<const debug_abbreviation_type> entries_;
  const die_value_plan* plans_;
};

// An attribute of a DIE: its position in the abbreviation, its form (the one DW_FORM_indirect
// named, where it did) and where its value begins.
struct attribute_at {
  std::size_t index = 0;
  std::uint16_t form = 0;
  std::uint32_t offset = 0;
};
// The attribute at a position of the DIE's abbreviation (which must hold it).
inline attribute_at attribute_at_index(const die_place& p, std::size_t index) {
  if (p.runs_.plan != nullptr)
    if (const auto planned = planned_place(*p.unit, *p.die, *p.entry, p.runs_, index))
      return {index, planned->second, planned->first};
  return p.walked_attribute(index);
}
// The first attribute with the code.
inline std::optional<attribute_at> find_attribute(const die_place& p, std::uint16_t code) {
  if (p.entry == nullptr) return std::nullopt;
  const std::ptrdiff_t at = p.runs_.plan != nullptr ? p.runs_.plan->position_of(*p.entry, code) : p.entry->position_of(code);
  if (at < 0) return std::nullopt;
  return attribute_at_index(p, static_cast<std::size_t>(at));
}
// The value's bytes as they stand: a block's expression, a string's characters, any other
// field as the file holds it (dwarf_readers.h).
std::span<const std::uint8_t> value_bytes(const die_place& p, const attribute_at& a);
// The value bytes least significant first into 32 bits, whatever the form.
std::uint32_t value_u32(const die_place& p, const attribute_at& a);

// A value of an integer-like form (address, constant, flag, section offset, reference) in 32
// bits; unit-relative references come out section-relative (arithmetic wraps at 32 bits).
// Empty for a block, string or unknown form, and when the DIE has no such attribute.
struct attribute_number {
  std::uint32_t value = 0;
  attribute_at at;
};
std::optional<attribute_number> get_attribute_value(const die_place& p, std::uint16_t code,
                                                    const dwarf_conversion_sources& sources);
// The low 32 bits of get_attribute_value, or the default.
std::uint32_t get_attribute_u32(const die_place& p, std::uint16_t code, std::uint32_t fallback,
                                const dwarf_conversion_sources& sources);
// The text of a DW_FORM_string or DW_FORM_strp attribute.
std::optional<std::string> get_attribute_string(const die_place& p, std::uint16_t code);
// The same cut to 255 characters.
std::optional<std::string> get_attribute_short_string(const die_place& p, std::uint16_t code);
// Its own DW_AT_name, empty when it has none; the text views the DIE's section.
std::string_view own_name_text(const die_place& p);
std::string own_name(const die_place& p);
// A flag is set when present with a value other than 0 (DW_FORM_flag_present has none).
bool attribute_flag(const die_place& p, std::uint16_t code);

// The section-relative offset a reference attribute names, checked as the header says.
std::optional<std::uint32_t> reference_offset(const die_place& p, const attribute_at& a,
                                              const dwarf_conversion_sources& sources);
std::optional<std::uint32_t> reference_offset(const die_place& p, std::uint16_t code,
                                              const dwarf_conversion_sources& sources);
// The DIE at a .debug_info offset: in near's unit when the offset lies in it (where every
// unit-relative reference leads), else in the unit found by binary search; the DIE through the
// readers' index of where DIEs begin.
std::optional<die_place> die_at_offset(std::uint32_t offset, const die_place* near = nullptr);
// The DIE a reference attribute names, when there is one at that offset.
std::optional<die_place> referenced_die(const die_place& p, std::uint16_t code,
                                        const dwarf_conversion_sources& sources);
// A type reference as a type number (offset + 1000), 0 when it names nothing.
std::uint32_t type_reference(const die_place& p, std::uint16_t code, const dwarf_conversion_sources& sources);

// A DIE's name, its own or, when it has none, that of the declaration it completes
// (DW_AT_specification) or the instance it is a copy of (DW_AT_abstract_origin); empty when none
// of them has one; the text views the section. The type the same way, as a type number.
std::string_view die_name(const die_place& p, const dwarf_conversion_sources& sources);
std::uint32_t die_type_number(const die_place& p, const dwarf_conversion_sources& sources);
// die_name and, when that follows the DIE's origins, the type number die_type_number gives,
// found on the same steps (a concrete copy of an inlined function's variable names neither).
struct die_naming {
  std::string_view name;
  bool from_origin = false;  // the DIE has no name of its own
  std::optional<std::uint32_t> type_number;
};
// What the two steps of origins from a DIE give: the first name and the first type number met
// (empty and 0 for none). The copies of one inlined function name the same origins, so each
// walk is kept by the offset it starts from; the texts view the DIE tables' sections.
struct origin_naming {
  std::string_view name;
  std::uint32_t type_number = 0;
};
class origin_namings {
 public:
  // The walk from the DIE at the offset (p names it), walked the first time it is asked for.
  const origin_naming& of(const die_place& p, std::uint32_t offset,
                          const dwarf_conversion_sources& sources);
  void clear() { walked_.clear(); }

 private:
  static origin_naming walk_from(const die_place& origin, const dwarf_conversion_sources& sources);
  std::unordered_map<std::uint32_t, origin_naming> walked_;
};
die_naming die_name_and_origin_type(const die_place& p, const dwarf_conversion_sources& sources,
                                    origin_namings& origins);
// die_type_number, taken from the naming where it holds it.
std::uint32_t die_type_number(const die_place& p, const die_naming& naming,
                              const dwarf_conversion_sources& sources);
// The decimal offset, the name conversions give a DIE without one.
std::string decimal_offset_name(const die_place& p);

// The position after the DIE's subtree (its children's descendants included); a DIE whose
// abbreviation has no children ends at the next position.
std::size_t subtree_end(const die_place& p);
// Calls visit(child) for each direct child, in order; stops early when visit returns false.
template <class Visit>
void for_each_child(const die_place& p, Visit&& visit) {
  if (!p.has_children()) return;
  const std::size_t end = subtree_end(p);
  for (std::size_t k = p.index + 1; k < end;) {
    die_place child = p.in_unit(k);
    if (child.die->depth == p.die->depth + 1 && !visit(child)) return;
    k = subtree_end(child);
  }
}

// An inclusive code range [low, high]; 0 to 0 is none.
using code_range = address_range;
// The code of a function, lexical block or compile unit: the range its DW_AT_low_pc and
// DW_AT_high_pc give (a constant-class high PC is a length; a high of 0 stays 0), or the parts
// its DW_AT_ranges lists, based on its unit's base address (a hot and a cold part of a function,
// the pieces of an inlined copy). Empty without either. A list that the end of .debug_ranges cuts
// keeps the parts before the cut and is reported damaged to the sources' damage_output.
struct code_extent {
  code_range range;               // the one range, or the span of the parts
  std::vector<code_range> parts;  // the parts of DW_AT_ranges, in the list's order
  // Where the code is entered: the low PC; for parts, DW_AT_entry_pc where given, else the start
  // of the first part, which compilers list first.
  std::uint32_t entry = 0;

  bool empty() const { return range.empty(); }
  // Each part; the one range when there are no parts.
  std::span<const code_range> each() const {
    return parts.empty() ? std::span<const code_range>(&range, 1)
                         : std::span<const code_range>(parts);
  }
  // The part that holds the address, else the first.
  code_range part_holding(std::uint32_t address) const;
};
code_extent die_code_extent(const die_place& p, const dwarf_conversion_sources& sources);

}  // namespace qdx
