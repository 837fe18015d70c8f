#include "loaders/dwarf_readers.h"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>

#include "core/unit_state.h"

namespace qdx {

namespace {

constexpr std::size_t kTextMax = 255;
constexpr std::uint32_t kDwarf64Escape = 0xffffffffu;

struct readers_state {
  std::vector<debug_abbreviation_unit_type> abbreviation_units;
  std::vector<debug_information_unit_type> information_units;
  std::vector<debug_string_entry> strings;
  std::uint32_t info_size = 0;
};

constinit unit_state<readers_state> state;

// A value the readers cannot read without misreading everything after it.
struct dwarf_invalid {};

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string cut_text(std::string_view text) { return std::string(text.substr(0, kTextMax)); }

// A unit's values as they are read: each one is appended and closed.
class value_builder {
 public:
  value_builder(debug_information_unit_type& unit, byte_order order)
      : unit_(unit), order_(order) {}

  // A fixed-size field as it stands in the file, stored least significant byte first.
  void fixed(std::span<const std::uint8_t> field) {
    if (order_ == byte_order::big)
      unit_.value_bytes.insert(unit_.value_bytes.end(), field.rbegin(), field.rend());
    else
      raw(field);
  }
  void raw(std::span<const std::uint8_t> bytes) {
    unit_.value_bytes.insert(unit_.value_bytes.end(), bytes.begin(), bytes.end());
  }
  void text(std::string_view t) { raw(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size())); }
  // The low n bytes of a number, least significant first; bytes past the eighth repeat fill.
  void number(std::uint64_t v, std::size_t n, std::uint8_t fill) {
    for (std::size_t i = 0; i < n; ++i)
      unit_.value_bytes.push_back(i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : fill);
  }
  void close() { unit_.value_starts.push_back(static_cast<std::uint32_t>(unit_.value_bytes.size())); }

 private:
  debug_information_unit_type& unit_;
  byte_order order_;
};

std::optional<std::string_view> table_string(std::uint32_t offset) {
  const auto& table = state->strings;
  if (table.size() <= 1) return std::nullopt;
  auto it = std::lower_bound(table.begin() + 1, table.end(), offset,
                             [](const debug_string_entry& e, std::uint32_t o) { return e.offset < o; });
  if (it == table.end() || it->offset != offset) return std::nullopt;
  return std::string_view(it->text);
}

void read_strp(byte_reader& r, const debug_information_unit_type& unit,
               const dwarf_section_places& places, value_builder& value, loader_output& out) {
  std::uint32_t offset = read_offset(r, unit.is_64bit != 0);
  require_in_range(r);
  if (offset != 0) {
    if (auto found = table_string(offset)) {
      value.text(*found);
      return;
    }
  }
  // An offset into the middle of a string, or past an empty string that ended the table.
  if (places.debug_str_present && offset < places.debug_str.size()) {
    byte_reader s(places.debug_str.subspan(offset));
    std::string_view text = s.cstring();
    value.text(s.ok() ? text : as_text(places.debug_str.subspan(offset)));
    return;
  }
  out.status_line("Warning - illegal string in debug_string section");
}

void read_value(byte_reader& r, debug_information_unit_type& unit, std::uint16_t form,
                const dwarf_section_places& places, value_builder& value, loader_output& out) {
  const std::size_t offset_size = unit.is_64bit != 0 ? 8 : 4;
  switch (form) {
    case DW_FORM_addr:
      value.fixed(r.bytes(unit.address_size));
      break;
    case DW_FORM_block2:
      value.raw(r.bytes(r.u16()));
      break;
    case DW_FORM_block4:
      value.raw(r.bytes(r.u32()));
      break;
    case DW_FORM_block:
    case DW_FORM_exprloc:
      value.raw(r.bytes(static_cast<std::size_t>(r.uleb128())));
      break;
    case DW_FORM_block1:
      value.raw(r.bytes(r.u8()));
      break;
    case DW_FORM_data1:
    case DW_FORM_flag:
    case DW_FORM_ref1:
      value.raw(r.bytes(1));
      break;
    case DW_FORM_data2:
    case DW_FORM_ref2:
      value.fixed(r.bytes(2));
      break;
    case DW_FORM_data4:
    case DW_FORM_ref4:
      value.fixed(r.bytes(4));
      break;
    case DW_FORM_data8:
    case DW_FORM_ref8:
    case DW_FORM_ref_sig8:
      value.fixed(r.bytes(8));
      break;
    case DW_FORM_sec_offset:
      value.fixed(r.bytes(offset_size));
      break;
    case DW_FORM_ref_addr:
      value.fixed(r.bytes(unit.version == 2 ? unit.address_size : offset_size));
      break;
    case DW_FORM_string: {
      std::string_view text = r.cstring();
      value.text(text.substr(0, kTextMax));
      break;
    }
    case DW_FORM_sdata: {
      std::size_t start = r.offset();
      std::int64_t v = r.sleb128();
      value.number(static_cast<std::uint64_t>(v), r.offset() - start, v < 0 ? 0xff : 0);
      break;
    }
    case DW_FORM_udata:
    case DW_FORM_ref_udata: {
      std::size_t start = r.offset();
      std::uint64_t v = r.uleb128();
      value.number(v, r.offset() - start, 0);
      break;
    }
    case DW_FORM_strp:
      read_strp(r, unit, places, value, out);
      break;
    case DW_FORM_flag_present:
      break;
    default:
      throw dwarf_invalid{};
  }
  require_in_range(r);
}

// DW_FORM_indirect names the real form in the DIE itself, possibly through further indirections.
void read_attribute(byte_reader& r, debug_information_unit_type& unit, std::uint16_t form,
                    const dwarf_section_places& places, value_builder& value, loader_output& out) {
  if (form == DW_FORM_indirect) {
    std::uint64_t real = DW_FORM_indirect;
    while (real == DW_FORM_indirect) {
      real = r.uleb128();
      require_in_range(r);
    }
    if (real > 0xffff) throw dwarf_invalid{};
    form = static_cast<std::uint16_t>(real);
    unit.indirect_forms.emplace_back(static_cast<std::uint32_t>(unit.value_starts.size() - 1), form);
  }
  read_value(r, unit, form, places, value, out);
  value.close();
}

// The abbreviation table of a compile unit, repairing offsets that some producers write as file
// offsets or addresses.
std::optional<std::uint32_t> choose_abbreviations(debug_information_unit_type& unit,
                                                  const dwarf_section_places& places,
                                                  loader_output& out) {
  auto& tables = state->abbreviation_units;
  const std::uint32_t value = unit.abbrev_offset;
  for (std::uint32_t i = 0; i < tables.size(); ++i)
    if (tables[i].abbrev_offset == value) return i;
  out.status_line("Warning - DWARF information not compliant with version 2.0");
  out.status_line("Invalid location specified for debug abbreviation information");
  out.status_line("Attempting to continue loading DWARF information");
  for (std::uint32_t base : {places.abbrev_file_offset, places.abbrev_address}) {
    for (std::uint32_t i = 0; i < tables.size(); ++i) {
      if (tables[i].abbrev_offset + base == value) {
        for (auto& t : tables) t.abbrev_offset += base;
        return i;
      }
    }
  }
  std::optional<std::uint32_t> chosen;
  if (tables.size() == 1 && value < places.abbrev_size) {
    chosen = 0;
  } else if (!tables.empty() && tables.back().abbrev_offset < value && value < places.abbrev_size) {
    chosen = static_cast<std::uint32_t>(tables.size() - 1);
  } else {
    for (std::uint32_t i = 0; i + 1 < tables.size(); ++i) {
      if (tables[i].abbrev_offset <= value && value < tables[i + 1].abbrev_offset) {
        chosen = i;
        break;
      }
    }
  }
  if (chosen) unit.abbrev_offset = tables[*chosen].abbrev_offset;
  return chosen;
}

void read_die_list(byte_reader& r, debug_information_unit_type& unit, std::size_t expected,
                   byte_order order, const dwarf_section_places& places, loader_output& out) {
  const debug_abbreviation_unit_type& table = state->abbreviation_units[unit.abbreviation_unit];
  value_builder value(unit, order);
  // The values take about as many bytes as the unit, and a DIE a few of them.
  // A length shorter than the header leaves no room for DIEs.
  const std::size_t unit_bytes = expected > r.offset() ? expected - r.offset() : 0;
  unit.value_bytes.reserve(unit_bytes);
  unit.value_starts.reserve(unit_bytes / 2);
  unit.dies.reserve(unit_bytes / 8);
  unit.value_starts.push_back(0);
  std::int32_t depth = 0;
  bool pending = false;
  const debug_abbreviation_type* last_entry = nullptr;
  while (r.offset() < expected) {
    std::uint32_t die_offset = static_cast<std::uint32_t>(r.offset());
    std::uint64_t code = r.uleb128();
    require_in_range(r);
    if (code == 0) {
      if (last_entry != nullptr && last_entry->has_children == 1 && !pending) {
        pending = true;
        --depth;
      } else if (!unit.dies.empty()) {
        unit.dies.back().last_before_null = 1;
        --depth;
        pending = false;
      }
      continue;
    }
    pending = false;
    const debug_abbreviation_type* entry =
        code > 0xffffffffu ? nullptr : table.find(static_cast<std::uint32_t>(code));
    if (entry == nullptr) throw dwarf_invalid{};
    debug_information_type& die = unit.dies.emplace_back();
    die.die_offset = die_offset;
    die.abbrev_code = static_cast<std::uint32_t>(code);
    die.first_value = static_cast<std::uint32_t>(unit.value_starts.size() - 1);
    die.depth = depth;
    for (std::uint16_t form : entry->attribute_forms) read_attribute(r, unit, form, places, value, out);
    if (entry->has_children == 1) ++depth;
    last_entry = entry;
  }
  unit.dies.shrink_to_fit();
  unit.value_bytes.shrink_to_fit();
  unit.value_starts.shrink_to_fit();
}

}  // namespace

void require_in_range(const byte_reader& r, out_of_range_kind kind) {
  if (!r.ok()) throw elf_out_of_range{kind};
}

std::uint8_t report_out_of_range(loader_output& out, out_of_range_kind kind) {
  out.status_line("Error Loading Elf/Dware : Object Data Out of Range " +
                  std::to_string(static_cast<int>(kind)) + ".");
  return kElfErrorMemory;
}

dwarf_initial_length read_initial_length(byte_reader& r) {
  dwarf_initial_length l;
  std::uint32_t first = r.u32();
  if (first == kDwarf64Escape) {
    l.full_length = r.u64();
    l.is_64bit = true;
  } else {
    l.full_length = first;
  }
  l.length = static_cast<std::uint32_t>(l.full_length);
  return l;
}

std::uint32_t read_offset(byte_reader& r, bool is_64bit) {
  return static_cast<std::uint32_t>(is_64bit ? r.u64() : r.u32());
}

std::uint64_t read_sized_value(byte_reader& r, std::size_t size) {
  switch (size) {
    case 1:
    case 2:
    case 4:
    case 8:
      return r.uint(size);
    default:
      return 0;
  }
}

dwarf_form_kind dwarf_form_class(std::uint16_t form) {
  switch (form) {
    case DW_FORM_addr:
      return dwarf_form_kind::address;
    case DW_FORM_block2:
    case DW_FORM_block4:
    case DW_FORM_block:
    case DW_FORM_block1:
      return dwarf_form_kind::block;
    case DW_FORM_data2:
    case DW_FORM_data4:
    case DW_FORM_data8:
    case DW_FORM_data1:
    case DW_FORM_sdata:
    case DW_FORM_udata:
      return dwarf_form_kind::constant;
    case DW_FORM_string:
    case DW_FORM_strp:
      return dwarf_form_kind::string;
    case DW_FORM_flag:
    case DW_FORM_flag_present:
      return dwarf_form_kind::flag;
    case DW_FORM_ref_addr:
    case DW_FORM_ref1:
    case DW_FORM_ref2:
    case DW_FORM_ref4:
    case DW_FORM_ref8:
    case DW_FORM_ref_udata:
    case DW_FORM_ref_sig8:
      return dwarf_form_kind::reference;
    case DW_FORM_indirect:
      return dwarf_form_kind::indirect;
    case DW_FORM_sec_offset:
      return dwarf_form_kind::section_offset;
    case DW_FORM_exprloc:
      return dwarf_form_kind::expression_location;
    default:
      return dwarf_form_kind::unknown;
  }
}

const debug_abbreviation_type* debug_abbreviation_unit_type::find(std::uint32_t code) const {
  auto it = code_index.find(code);
  return it == code_index.end() ? nullptr : &abbreviations[it->second];
}

std::ptrdiff_t debug_information_unit_type::find_die(std::uint32_t die_offset) const {
  auto it = std::lower_bound(dies.begin(), dies.end(), die_offset,
                             [](const debug_information_type& d, std::uint32_t o) { return d.die_offset < o; });
  if (it == dies.end() || it->die_offset != die_offset) return -1;
  return it - dies.begin();
}

std::uint8_t read_debug_abbrev(std::span<const std::uint8_t> section, byte_order order,
                               loader_output& out) {
  try {
    byte_reader r(section, order);
    auto& tables = state->abbreviation_units;
    while (!r.at_end()) {
      debug_abbreviation_unit_type& table = tables.emplace_back();
      table.abbrev_offset = static_cast<std::uint32_t>(r.offset());
      for (;;) {
        std::uint64_t code = r.uleb128();
        require_in_range(r);
        if (code == 0) break;
        debug_abbreviation_type& entry = table.abbreviations.emplace_back();
        entry.code = static_cast<std::uint32_t>(code);
        entry.tag = static_cast<std::uint16_t>(r.uleb128());
        entry.has_children = r.u8();
        for (;;) {
          std::uint64_t name = r.uleb128();
          std::uint64_t form = r.uleb128();
          require_in_range(r);
          if (name == 0 || form == 0) break;
          entry.attribute_names.push_back(static_cast<std::uint16_t>(name));
          entry.attribute_forms.push_back(static_cast<std::uint16_t>(form));
        }
      }
      table.code_index.reserve(table.abbreviations.size());
      for (std::uint32_t i = 0; i < table.abbreviations.size(); ++i)
        table.code_index.emplace(table.abbreviations[i].code, i);
    }
    return 0;
  } catch (const elf_out_of_range& e) {
    return report_out_of_range(out, e.kind);
  } catch (const std::exception&) {  // a table that could not be made: no memory, or too large
    return kElfErrorMemory;
  }
}

std::uint8_t read_debug_str(std::span<const std::uint8_t> section, byte_order order,
                            loader_output& out) {
  try {
    auto& table = state->strings;
    table.clear();
    table.emplace_back();
    if (section.empty()) return 0;
    byte_reader r(section, order);
    // Offset 0 is always served by the direct read.
    r.skip(1);
    while (!r.at_end()) {
      std::size_t at = r.offset();
      std::string_view text = r.cstring();
      // The last string may run to the section end without its NUL.
      if (!r.ok()) text = as_text(section.subspan(at));
      if (text.empty()) break;
      table.push_back({static_cast<std::uint32_t>(at), cut_text(text)});
      if (!r.ok()) break;
    }
    return 0;
  } catch (const elf_out_of_range& e) {
    return report_out_of_range(out, e.kind);
  } catch (const std::exception&) {  // a table that could not be made: no memory, or too large
    return kElfErrorMemory;
  }
}

std::uint8_t read_debug_info(std::span<const std::uint8_t> section, byte_order order,
                             const dwarf_section_places& places, loader_output& out) {
  try {
    byte_reader r(section, order);
    auto& units = state->information_units;
    state->info_size = static_cast<std::uint32_t>(section.size());
    std::size_t expected = 0;
    while (r.offset() < section.size()) {
      if (r.offset() != expected) {
        out.status_line("Warning - DWARF compilation unit header begins or ends unexpectedly");
        out.status_line("Attempting to continue loading DWARF information");
        r.seek(expected);
        if (r.at_end()) break;
      }
      debug_information_unit_type& unit = units.emplace_back();
      unit.unit_offset = static_cast<std::uint32_t>(r.offset());
      dwarf_initial_length length = read_initial_length(r);
      require_in_range(r);
      unit.unit_length = length.length;
      unit.is_64bit = length.is_64bit ? 1 : 0;
      // A length running past the section (or wrapping) ends the unit at the section's end.
      std::size_t room = section.size() - r.offset();
      expected = r.offset() + static_cast<std::size_t>(std::min<std::uint64_t>(length.full_length, room));
      unit.version = r.u16();
      require_in_range(r);
      if (unit.version < 2 || unit.version > 4) return kElfErrorDwarfVersion;
      unit.abbrev_offset = read_offset(r, length.is_64bit);
      require_in_range(r);
      std::optional<std::uint32_t> table = choose_abbreviations(unit, places, out);
      if (!table) return kElfErrorAbbreviations;
      unit.abbreviation_unit = *table;
      unit.address_size = r.u8();
      require_in_range(r);
      read_die_list(r, unit, expected, order, places, out);
    }
    return 0;
  } catch (const dwarf_invalid&) {
    return kElfErrorDebugInfo;
  } catch (const elf_out_of_range& e) {
    return report_out_of_range(out, e.kind);
  } catch (const std::exception&) {  // a table that could not be made: no memory, or too large
    return kElfErrorMemory;
  }
}

const debug_abbreviation_unit_type* unit_abbreviations(const debug_information_unit_type& unit) {
  const auto& tables = state->abbreviation_units;
  return unit.abbreviation_unit < tables.size() ? &tables[unit.abbreviation_unit] : nullptr;
}

const debug_abbreviation_type* die_abbreviation(const debug_information_unit_type& unit,
                                                const debug_information_type& die) {
  const debug_abbreviation_unit_type* table = unit_abbreviations(unit);
  return table == nullptr ? nullptr : table->find(die.abbrev_code);
}

std::span<const std::uint8_t> attribute_value(const debug_information_unit_type& unit,
                                              const debug_information_type& die,
                                              std::size_t attribute) {
  std::size_t k = die.first_value + attribute;
  if (k + 1 >= unit.value_starts.size()) return {};
  std::span<const std::uint8_t> all(unit.value_bytes);
  return all.subspan(unit.value_starts[k], unit.value_starts[k + 1] - unit.value_starts[k]);
}

std::uint16_t attribute_form(const debug_information_unit_type& unit,
                             const debug_information_type& die, std::size_t attribute) {
  std::uint32_t k = static_cast<std::uint32_t>(die.first_value + attribute);
  // Appended as the values are read, so in ascending order.
  auto it = std::lower_bound(unit.indirect_forms.begin(), unit.indirect_forms.end(), k,
                             [](const auto& entry, std::uint32_t index) { return entry.first < index; });
  if (it != unit.indirect_forms.end() && it->first == k) return it->second;
  const debug_abbreviation_type* entry = die_abbreviation(unit, die);
  if (entry == nullptr || attribute >= entry->attribute_forms.size()) return 0;
  return entry->attribute_forms[attribute];
}

std::string read_producer() {
  const auto& units = state->information_units;
  if (state->abbreviation_units.empty() || units.empty() || units[0].dies.empty()) return {};
  const debug_information_unit_type& unit = units[0];
  const debug_information_type& die = unit.dies[0];
  const debug_abbreviation_type* entry = die_abbreviation(unit, die);
  if (entry == nullptr || entry->tag != DW_TAG_compile_unit) return {};
  for (std::size_t i = 0; i < entry->attribute_names.size(); ++i)
    if (entry->attribute_names[i] == DW_AT_producer) return cut_text(as_text(attribute_value(unit, die, i)));
  return {};
}

std::string die_name_at_offset(std::uint32_t die_offset) {
  const auto& units = state->information_units;
  std::string fallback = std::to_string(die_offset);
  if (units.empty()) return fallback;
  const debug_information_unit_type* unit = &units[0];
  for (const auto& u : units) {
    if (!u.dies.empty() && u.dies.back().die_offset >= die_offset) {
      unit = &u;
      break;
    }
  }
  std::ptrdiff_t index = unit->find_die(die_offset);
  if (index < 0) return fallback;
  const debug_information_type& die = unit->dies[static_cast<std::size_t>(index)];
  const debug_abbreviation_type* entry = die_abbreviation(*unit, die);
  if (entry == nullptr) return fallback;
  for (std::size_t i = 0; i < entry->attribute_names.size(); ++i) {
    if (entry->attribute_names[i] != DW_AT_name) continue;
    if (dwarf_form_class(attribute_form(*unit, die, i)) != dwarf_form_kind::string) break;
    std::string name = cut_text(as_text(attribute_value(*unit, die, i)));
    return name.empty() ? fallback : name;
  }
  return fallback;
}

const std::vector<debug_abbreviation_unit_type>& abbreviation_units() {
  return state->abbreviation_units;
}
std::vector<debug_information_unit_type>& information_units() { return state->information_units; }
const std::vector<debug_string_entry>& debug_string_table() { return state->strings; }
std::uint32_t debug_info_size() { return state->info_size; }

void dwarf_readers_clear() {
  readers_state& s = *state;
  s.abbreviation_units = {};
  s.information_units = {};
  s.strings = {};
  s.info_size = 0;
}

void dwarf_readers_init() { state.create(); }
void dwarf_readers_fini() { state.release(); }

}  // namespace qdx
