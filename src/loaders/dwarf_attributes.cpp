/*
 * Turns the raw attribute values of DIEs into numbers, texts, references, names and code ranges. A
 * unit_die_places looks up one unit's abbreviations and value plans and makes die_place values
 * from them; find_attribute on such a place yields a form and an offset, which the getters decode
 * by form class. References pass through reference_offset, which bounds them, and die_at_offset,
 * which finds the unit and then the DIE. Names and types a DIE lacks are sought along that path,
 * through a limited number of origins. Places point into the loaded unit tables, so they are
 * usable only while those tables stay put.
 */
#include "loaders/dwarf_attributes.h"

#include <algorithm>

#include "loaders/elf_loader.h"

namespace qdx {

namespace {

// Also bounds own_name_text, so a long name from there is shorter than get_attribute_string gives
// for the same attribute.
constexpr std::size_t kShortStringMax = 255;
// The producer of compiler kind 1 writes DW_FORM_ref_addr values as file offsets.
constexpr std::uint8_t kCompilerFileOffsetReferences = 1;
// The length of a unit's initial length field in each DWARF format.
constexpr std::uint64_t kInitialLength32 = 4;
// A 4-byte escape value followed by the 8-byte length.
constexpr std::uint64_t kInitialLength64 = 12;
// An instance names its origin, which may itself complete a declaration; under g++ -flto a
// constructor's copy names its early DIE first, which names that origin: three steps reach the
// name of every chain compilers write, and a reference loop ends there too.
constexpr int kOriginSteps = 3;

// Where a unit's bytes end in .debug_info (a length past the section ends at the section).
std::uint64_t unit_end(const debug_information_unit_type& u) {
  const std::uint64_t header = u.is_64bit != 0 ? kInitialLength64 : kInitialLength32;
  // unit_length counts from after the length field: a 32-bit unit at 0x100 with length 0x50 ends
  // at 0x100 + 4 + 0x50 = 0x154. That end is exclusive.
  return std::min<std::uint64_t>(std::uint64_t{u.unit_offset} + header + u.unit_length, debug_info_size());
}

// DW_FORM_ref_addr is left out because it counts from the section, and DW_FORM_ref_sig8 because it
// holds a type signature.
bool is_unit_relative(std::uint16_t form) {
  return form == DW_FORM_ref1 || form == DW_FORM_ref2 || form == DW_FORM_ref4 || form == DW_FORM_ref8 ||
         form == DW_FORM_ref_udata;
}

// A reference's number as number_at reads it; a DW_FORM_ref4 one that lies whole in the section
// (what compilers write for nearly every reference) straight from its bytes.
std::uint64_t reference_value(const die_place& p, const attribute_at& a) {
  constexpr std::size_t kRef4Size = 4;
  const std::span<const std::uint8_t> info = p.unit->info;
  // The offset is compared with the size first, since the unsigned subtraction after it would wrap
  // for an offset past the end.
  if (a.form != DW_FORM_ref4 || a.offset > info.size() || info.size() - a.offset < kRef4Size)
    return number_at(*p.unit, a.form, a.offset);
  const std::uint8_t* b = info.data() + a.offset;
  // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more never shifts
  // into a sign bit. Little-endian bytes 34 12 00 00 give 0x1234.
  if (p.unit->order == byte_order::little)
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
           std::uint32_t{b[3]} << 24;
  return std::uint32_t{b[3]} | std::uint32_t{b[2]} << 8 | std::uint32_t{b[1]} << 16 |
         std::uint32_t{b[0]} << 24;
}

// The DIE whose name or type stands in for this one's, if it names one.
std::optional<die_place> origin_of(const die_place& p, const dwarf_conversion_sources& sources) {
  // The first of the two attributes present decides. If its reference leads nowhere the result is
  // empty, and the other one is not tried.
  for (std::uint16_t code : {DW_AT_specification, DW_AT_abstract_origin})
    if (find_attribute(p, code)) return referenced_die(p, code, sources);
  return std::nullopt;
}

// The type number of a referenced offset; offset 0 names no type.
std::uint32_t type_number_of(std::optional<std::uint32_t> offset) {
  // Offset 0 holds the first unit's header, so no DIE begins there. A DIE at offset 45 gets type
  // number 1045.
  return offset && *offset != 0 ? *offset + type_number_base : 0;
}

// The name and the type number of a DIE that has none of its own, from its origins. Apart, so
// the DIEs that have their own (nearly all) make no place for an origin.
std::string_view origin_name(const die_place& p, const dwarf_conversion_sources& sources) {
  std::optional<die_place> at = origin_of(p, sources);
  // at is the origin reached after step references. At the last step the name is returned even
  // when empty, which also ends a loop of references.
  for (int step = 1; at; ++step) {
    const std::string_view name = own_name_text(*at);
    if (!name.empty() || step == kOriginSteps) return name;
    at = origin_of(*at, sources);
  }
  return {};
}

std::uint32_t origin_type_number(const die_place& p, const dwarf_conversion_sources& sources) {
  std::optional<die_place> at = origin_of(p, sources);
  for (int step = 1; at; ++step) {
    // The first DW_AT_type met ends the search even when its reference names nothing; the answer
    // is then 0. An empty name, by contrast, lets origin_name go on.
    if (const std::optional<attribute_at> type = find_attribute(*at, DW_AT_type))
      return type_number_of(reference_offset(*at, *type, sources));
    if (step == kOriginSteps) return 0;
    at = origin_of(*at, sources);
  }
  return 0;
}

// The characters of a string-form attribute.
std::optional<std::span<const std::uint8_t>> string_bytes(const die_place& p, std::uint16_t code) {
  const std::optional<attribute_at> a = find_attribute(p, code);
  if (!a || dwarf_form_class(a->form) != dwarf_form_kind::string) return std::nullopt;
  return value_bytes(p, *a);
}

}  // namespace

dwarf_conversion_sources loaded_conversion_sources() {
  // Filled by position, so the order must follow the fields of dwarf_conversion_sources; the two
  // addresses and the file offset share a type and would swap silently.
  return {loaded_location_sources(), program_low_address(), program_high_address(),
          debug_info_file_offset(), elf_function_symbols()};
}

// Looks up the unit's tables anew on each call; for many DIEs of one unit, keep a unit_die_places
// or use in_unit.
die_place place_of_die(std::size_t unit, std::size_t die) { return unit_die_places(unit).place(die); }

// The unit index is not checked and must be below the number of information units. unit_ is
// declared before plans_, so it is already set when the plans are looked up through it.
unit_die_places::unit_die_places(std::size_t unit)
    : unit_index_(unit), unit_(&information_units()[unit]), plans_(value_plans_of(*unit_)) {
  if (const debug_abbreviation_unit_type* table = unit_abbreviations(*unit_)) entries_ = table->abbreviations;
  if (entries_.empty()) plans_ = nullptr;
}

die_place unit_die_places::make(std::size_t unit_index, debug_information_unit_type* unit,
                                std::span<const debug_abbreviation_type> entries,
                                const die_value_plan* plans, std::size_t die) {
  const debug_information_type& d = unit->dies[die];
  die_place p;
  p.unit_index = unit_index;
  p.index = die;
  p.unit = unit;
  p.die = &d;
  p.entries_ = entries;
  p.plans_ = plans;
  // d.abbreviation is a position in entries, and plans is indexed alike. Outside the table entry
  // stays null, so the place has tag 0, no children and no attributes. A null runs_.plan makes
  // find_attribute search the abbreviation itself and attribute_at_index use the walk.
  if (d.abbreviation < entries.size()) {
    p.entry = &entries[d.abbreviation];
    if (plans != nullptr) {
      p.runs_.plan = &plans[d.abbreviation];
      start_value_runs(*unit, d, p.runs_);
    }
  }
  return p;
}

die_place unit_die_places::place(std::size_t die) const {
  return make(unit_index_, unit_, entries_, plans_, die);
}

// Hands on the tables this place already holds, which spares a lookup per DIE in for_each_child.
// The position must be below the unit's DIE count.
die_place die_place::in_unit(std::size_t position) const {
  return unit_die_places::make(unit_index, unit, entries_, plans_, position);
}

attribute_at die_place::walked_attribute(std::size_t position) const {
  const auto place = attribute_place(*unit, *die, position);
  // A failed walk still returns an attribute, with form 0 and the DIE's own offset, so
  // find_attribute reports it as present. The walk's pair holds the offset first and the form
  // second.
  if (!place) return {position, 0, die->die_offset};
  return {position, place->second, place->first};
}

std::span<const std::uint8_t> value_bytes(const die_place& p, const attribute_at& a) {
  return bytes_at(*p.unit, a.form, a.offset);
}

std::uint32_t value_u32(const die_place& p, const attribute_at& a) {
  return static_cast<std::uint32_t>(number_at(*p.unit, a.form, a.offset));
}

std::optional<attribute_number> get_attribute_value(const die_place& p, std::uint16_t code,
                                                    const dwarf_conversion_sources& sources) {
  const std::optional<attribute_at> a = find_attribute(p, code);
  if (!a) return std::nullopt;
  const std::uint64_t wide = number_at(*p.unit, a->form, a->offset);
  const auto raw = static_cast<std::uint32_t>(wide);
  switch (dwarf_form_class(a->form)) {
    case dwarf_form_kind::address:
      // kept_address gets the full 64-bit number along with the unit's address size; the other
      // cases use only the low 32 bits.
      return attribute_number{kept_address(wide, p.unit->address_size), *a};
    case dwarf_form_kind::constant:
    case dwarf_form_kind::flag:
    case dwarf_form_kind::section_offset:
      return attribute_number{raw, *a};
    case dwarf_form_kind::reference:
      // In a unit at 0x100 a value of 0x2D becomes 0x12D. The result is not held against the
      // unit's end here; reference_offset does that.
      if (is_unit_relative(a->form)) return attribute_number{raw + p.unit->unit_offset, *a};
      if (a->form == DW_FORM_ref_addr && sources.locations.compiler_kind == kCompilerFileOffsetReferences)
        return attribute_number{raw - sources.debug_info_file_offset, *a};
      return attribute_number{raw, *a};
    default:
      return std::nullopt;
  }
}

std::uint32_t get_attribute_u32(const die_place& p, std::uint16_t code, std::uint32_t fallback,
                                const dwarf_conversion_sources& sources) {
  const std::optional<attribute_number> n = get_attribute_value(p, code, sources);
  // The fallback also replaces an attribute that is present but of a block, string or unknown
  // form.
  return n ? n->value : fallback;
}

std::optional<std::string> get_attribute_string(const die_place& p, std::uint16_t code) {
  const auto bytes = string_bytes(p, code);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::optional<std::string> get_attribute_short_string(const die_place& p, std::uint16_t code) {
  std::optional<std::string> text = get_attribute_string(p, code);
  if (text && text->size() > kShortStringMax) text->resize(kShortStringMax);
  return text;
}

std::string_view own_name_text(const die_place& p) {
  const auto bytes = string_bytes(p, DW_AT_name);
  if (!bytes) return {};
  return {reinterpret_cast<const char*>(bytes->data()), std::min(bytes->size(), kShortStringMax)};
}

std::string own_name(const die_place& p) { return std::string(own_name_text(p)); }

bool attribute_flag(const die_place& p, std::uint16_t code) {
  const std::optional<attribute_at> a = find_attribute(p, code);
  return a && is_set_at(*p.unit, a->form, a->offset);
}

std::optional<std::uint32_t> reference_offset(const die_place& p, const attribute_at& a,
                                              const dwarf_conversion_sources& sources) {
  if (dwarf_form_class(a.form) != dwarf_form_kind::reference || a.form == DW_FORM_ref_sig8) return std::nullopt;
  std::uint64_t value = reference_value(p, a);
  std::uint64_t limit = 0;
  if (is_unit_relative(a.form)) {
    value += p.unit->unit_offset;
    // The bound is the unit's own end: in a unit from 0x100 to 0x154 a DW_FORM_ref4 value of 0x60
    // gives 0x160 and names nothing, though another unit may hold that offset.
    limit = unit_end(*p.unit);
  } else {
    limit = debug_info_size();
    if (sources.locations.compiler_kind == kCompilerFileOffsetReferences) {
      // A value before the section's file offset would wrap in the subtraction below.
      if (value < sources.debug_info_file_offset) return std::nullopt;
      value -= sources.debug_info_file_offset;
    }
  }
  // Tested while still 64 bits wide, so a large value is refused before the cast could cut it to a
  // plausible offset.
  if (value >= limit) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> reference_offset(const die_place& p, std::uint16_t code,
                                              const dwarf_conversion_sources& sources) {
  const std::optional<attribute_at> a = find_attribute(p, code);
  if (!a) return std::nullopt;
  return reference_offset(p, *a, sources);
}

std::optional<die_place> die_at_offset(std::uint32_t offset, const die_place* near) {
  std::size_t unit = 0;
  const debug_information_unit_type* u = nullptr;
  // Units follow each other in the section: the last that begins at or before the offset.
  if (near != nullptr && near->unit->unit_offset <= offset && offset < unit_end(*near->unit)) {
    unit = near->unit_index;
    u = near->unit;
  } else {
    const auto& units = information_units();
    // Needs the units sorted by unit_offset. With units at 0, 0x100 and 0x300, offset 0x150 finds
    // the one at 0x300, and one step back is the unit wanted.
    auto after = std::upper_bound(
        units.begin(), units.end(), offset,
        [](std::uint32_t o, const debug_information_unit_type& t) { return o < t.unit_offset; });
    if (after == units.begin()) return std::nullopt;
    unit = static_cast<std::size_t>(after - units.begin()) - 1;
    u = &units[unit];
    // The unit found begins early enough but may end before the offset, as with an offset past the
    // last unit.
    if (offset >= unit_end(*u)) return std::nullopt;
  }
  // The offset must be one that find_die knows; a negative position means no DIE for it.
  const std::ptrdiff_t die = u->find_die(offset);
  if (die < 0) return std::nullopt;
  if (near != nullptr && u == near->unit) return near->in_unit(static_cast<std::size_t>(die));
  return place_of_die(unit, static_cast<std::size_t>(die));
}

std::optional<die_place> referenced_die(const die_place& p, std::uint16_t code,
                                        const dwarf_conversion_sources& sources) {
  const std::optional<std::uint32_t> offset = reference_offset(p, code, sources);
  if (!offset) return std::nullopt;
  return die_at_offset(*offset, &p);
}

std::uint32_t type_reference(const die_place& p, std::uint16_t code, const dwarf_conversion_sources& sources) {
  return type_number_of(reference_offset(p, code, sources));
}

std::string_view die_name(const die_place& p, const dwarf_conversion_sources& sources) {
  const std::string_view name = own_name_text(p);
  if (name.empty()) return origin_name(p, sources);
  return name;
}

std::uint32_t die_type_number(const die_place& p, const dwarf_conversion_sources& sources) {
  if (const std::optional<attribute_at> type = find_attribute(p, DW_AT_type))
    return type_number_of(reference_offset(p, *type, sources));
  return origin_type_number(p, sources);
}

origin_naming origin_namings::walk_from(const die_place& origin,
                                        const dwarf_conversion_sources& sources) {
  origin_naming found;
  found.name = own_name_text(origin);
  std::optional<attribute_at> type = find_attribute(origin, DW_AT_type);
  if (type) found.type_number = type_number_of(reference_offset(origin, *type, sources));
  // The steps after the first: each origin answers what the ones before lack.
  std::optional<die_place> at = origin;
  // The origin passed in is already step 1, so counting starts at 2 and the reach equals that of
  // origin_name. type records that a DW_AT_type was met, not that it resolved, so a reference to
  // nothing ends the type search as in origin_type_number.
  for (int step = 2; step <= kOriginSteps && (found.name.empty() || !type); ++step) {
    at = origin_of(*at, sources);
    if (!at) break;
    if (found.name.empty()) found.name = own_name_text(*at);
    if (!type && (type = find_attribute(*at, DW_AT_type)))
      found.type_number = type_number_of(reference_offset(*at, *type, sources));
  }
  return found;
}

// The key is the offset alone, so clear() is needed before using other sources or newly loaded
// tables. The returned reference outlasts later insertions, since unordered_map keeps its elements
// in place, but not clear().
const origin_naming& origin_namings::of(const die_place& p, std::uint32_t offset,
                                        const dwarf_conversion_sources& sources) {
  if (const auto it = walked_.find(offset); it != walked_.end()) return it->second;
  const std::optional<die_place> origin = die_at_offset(offset, &p);
  // An offset with no DIE is kept as an empty naming, so it is not looked up again.
  return walked_.emplace(offset, origin ? walk_from(*origin, sources) : origin_naming{})
      .first->second;
}

die_naming die_name_and_origin_type(const die_place& p, const dwarf_conversion_sources& sources,
                                    origin_namings& origins) {
  die_naming naming{own_name_text(p), false, std::nullopt};
  // type_number stays unset here, which tells the die_type_number overload below to find the type
  // itself.
  if (!naming.name.empty()) return naming;
  naming.from_origin = true;
  const std::optional<attribute_at> own_type = find_attribute(p, DW_AT_type);
  naming.type_number = own_type ? type_number_of(reference_offset(p, *own_type, sources)) : 0;
  // The origin origin_of takes: the first of the two references present, if it names a place.
  for (std::uint16_t code : {DW_AT_specification, DW_AT_abstract_origin}) {
    const std::optional<attribute_at> a = find_attribute(p, code);
    if (!a) continue;
    if (const std::optional<std::uint32_t> offset = reference_offset(p, *a, sources)) {
      const origin_naming& found = origins.of(p, *offset, sources);
      naming.name = found.name;
      // A type attribute of the DIE's own wins over the origin's, even when it resolved to 0.
      if (!own_type) naming.type_number = found.type_number;
    }
    // Leaves after the first attribute present, resolved or not, so a DW_AT_specification that
    // names nothing still hides DW_AT_abstract_origin.
    break;
  }
  return naming;
}

std::uint32_t die_type_number(const die_place& p, const die_naming& naming,
                              const dwarf_conversion_sources& sources) {
  // Tests whether a number is held, not its value: a held 0 is a finished answer of no type.
  return naming.type_number ? *naming.type_number : die_type_number(p, sources);
}

std::string decimal_offset_name(const die_place& p) { return std::to_string(p.offset()); }

std::size_t subtree_end(const die_place& p) {
  if (!p.has_children()) return p.index + 1;
  // Relies on dies being in tree order, parents before children. For depths 1, 2, 3, 2, 1 the
  // subtree of position 0 ends at 4, the next DIE no deeper than it.
  const auto& dies = p.unit->dies;
  std::size_t k = p.index + 1;
  while (k < dies.size() && dies[k].depth > p.die->depth) ++k;
  return k;
}

code_range code_extent::part_holding(std::uint32_t address) const {
  for (const code_range& part : parts)
    if (part.holds(address)) return part;
  // Without parts the one range is returned whether or not it holds the address, so a caller that
  // needs certainty must test holds.
  return parts.empty() ? range : parts.front();
}

code_extent die_code_extent(const die_place& p, const dwarf_conversion_sources& sources) {
  code_extent e;
  // DW_AT_ranges takes precedence: once present, the low and high PC are not read, and a list that
  // yields nothing leaves the extent empty.
  if (find_attribute(p, DW_AT_ranges)) {
    if (const std::optional<attribute_number> offset =
            get_attribute_value(p, DW_AT_ranges, sources)) {
      range_list list =
          read_range_list(sources.locations.debug_ranges, offset->value, p.unit->address_size,
                          p.unit->low_pc, sources.locations.order);
      if (list.cut && sources.locations.damage_output != nullptr)
        report_damaged_section(
            *sources.locations.damage_output,
            offset->value >= sources.locations.debug_ranges.size()
                ? beyond_end(damaged_section::debug_ranges, offset->value, p.unit->unit_offset)
                : cut_by_end(damaged_section::debug_ranges, offset->value, p.unit->unit_offset));
      if (!list.ranges.empty()) {
        e.parts = std::move(list.ranges);
        // Seeds the minimum and maximum, since a default low of 0 would win every comparison.
        // Parts 0x100-0x11F and 0x40-0x4F give the span 0x40-0x11F with entry 0x100. The span
        // includes the gap between them, so membership is a question for the parts.
        e.range = e.parts.front();
        for (const code_range& part : e.parts) {
          e.range.low = std::min(e.range.low, part.low);
          e.range.high = std::max(e.range.high, part.high);
        }
        e.entry = e.parts.front().low;
        // Only an address-class DW_AT_entry_pc replaces the first part's start; a constant would
        // not be an address by itself.
        if (const std::optional<attribute_number> entry =
                get_attribute_value(p, DW_AT_entry_pc, sources);
            entry && dwarf_form_class(entry->at.form) == dwarf_form_kind::address)
          e.entry = entry->value;
      }
    }
    return e;
  }
  e.range.low = get_attribute_u32(p, DW_AT_low_pc, 0, sources);
  if (const std::optional<attribute_number> high = get_attribute_value(p, DW_AT_high_pc, sources)) {
    e.range.high = high->value;
    // A length since DWARF 4.
    if (dwarf_form_class(high->at.form) == dwarf_form_kind::constant) e.range.high += e.range.low;
  }
  // The high PC is exclusive in DWARF and inclusive here: low 0x1000 with length 0x20 gives
  // 0x1020, then 0x101F. The test keeps an absent high of 0 from wrapping to 0xFFFFFFFF.
  if (e.range.high != 0) --e.range.high;
  e.entry = e.range.low;
  return e;
}

}  // namespace qdx
