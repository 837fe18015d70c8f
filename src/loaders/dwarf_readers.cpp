#include "loaders/dwarf_readers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>

#include "core/record_region.h"
#include "core/side_by_side.h"
#include "core/unit_state.h"

namespace qdx {

namespace {

constexpr std::size_t kTextMax = 255;
constexpr std::uint32_t kDwarf64Escape = 0xffffffffu;
constexpr std::size_t kDenseCodeSlack = 16;

// The DIEs walked last, for the readers that name a DIE by its table entry alone.
constexpr std::size_t kWalkedDies = 4;
struct walked_die {
  const debug_information_type* die = nullptr;
  die_value_places places;
};

// Per form up to DW_FORM_ref_sig8, its field size in a unit plus one; 0 for the forms whose
// values give their own size.
using field_step_table = std::array<std::uint16_t, DW_FORM_ref_sig8 + 1>;
// Units of one address size, offset size and version class (2, or later, for DW_FORM_ref_addr)
// share a table; few files hold two kinds.
constexpr std::size_t kUnitKinds = 256 * 2 * 2;
constexpr std::uint32_t kNoTable = 0xffffffffu;

// Where the DIEs of the .debug_info read last begin: a bit per byte, and the number of DIEs that
// begin before each word (per block of words, and within the block per word), so the DIEs
// before an offset (and with them a DIE's position in its unit) are counted in one step whatever
// the unit's size. DIE offsets rise through the whole section, unit after unit, so that count
// less the DIEs before the unit is the DIE's position.
class die_start_index {
 public:
  void start(std::size_t section_size) {
    starts_ = table_with_pages<std::uint64_t>((section_size + kWordBits - 1) / kWordBits);
    before_block_.clear();
    before_word_.clear();
  }
  static constexpr std::size_t kWordBits = 64;

  void mark(std::size_t offset) {
    starts_[offset / kWordBits] |= std::uint64_t{1} << (offset % kWordBits);
  }
  void mark_word(std::size_t word, std::uint64_t bits) { starts_[word] |= bits; }
  // Counts the DIEs once every one is marked.
  void finish() {
    before_block_ = table_with_pages<std::uint32_t>(starts_.size() / kBlockWords + 1);
    before_word_ = table_with_pages<std::uint8_t>(starts_.size());
    std::uint32_t count = 0;
    std::uint32_t in_block = 0;
    for (std::size_t w = 0; w < starts_.size(); ++w) {
      if (w % kBlockWords == 0) {
        before_block_[w / kBlockWords] = count;
        in_block = 0;
      }
      before_word_[w] = static_cast<std::uint8_t>(in_block);
      const auto here = static_cast<std::uint32_t>(std::popcount(starts_[w]));
      count += here;
      in_block += here;
    }
  }
  // The DIEs that begin before the offset; empty past the section or before finish.
  std::optional<std::uint32_t> dies_before(std::size_t offset) const {
    const std::size_t word = offset / kWordBits;
    if (word >= before_word_.size()) return std::nullopt;
    const std::uint64_t below = (std::uint64_t{1} << (offset % kWordBits)) - 1;
    return before_block_[word / kBlockWords] + before_word_[word] +
           static_cast<std::uint32_t>(std::popcount(starts_[word] & below));
  }
  void release() {
    std::vector<std::uint64_t>().swap(starts_);
    std::vector<std::uint32_t>().swap(before_block_);
    std::vector<std::uint8_t>().swap(before_word_);
  }

 private:
  // The words of a block hold fewer DIEs than a byte counts: a count per block and a byte per
  // word cost a sixty-fourth of the section each, beside the bits' eighth.
  static constexpr std::size_t kBlockWords = 4;
  static_assert((kBlockWords - 1) * kWordBits <= 0xff);
  std::vector<std::uint64_t> starts_;
  std::vector<std::uint32_t> before_block_;
  std::vector<std::uint8_t> before_word_;
};

struct readers_state {
  std::vector<debug_abbreviation_unit_type> abbreviation_units;
  std::vector<debug_information_unit_type> information_units;
  die_start_index die_starts;
  // The string table: the section read_debug_str read, its entries starting at 1 and after each
  // NUL below table_end.
  std::span<const std::uint8_t> strings;
  std::size_t table_end = 0;
  std::size_t table_entries = 1;
  std::uint32_t info_size = 0;
  std::vector<field_step_table> field_step_tables;
  std::array<std::uint16_t, kUnitKinds> table_of_kind{};  // its table's position + 1, 0 for none yet
  // The DIEs whose values were found last (the conversion reads a DIE and its parent in turn).
  std::array<walked_die, kWalkedDies> walked{};
  std::size_t next_walked = 0;
  // The value plans of one abbreviation table for one kind of unit (plan_unit_values).
  std::vector<die_value_plan> value_plans;
  std::uint32_t planned_table = kNoTable;
  std::uint16_t planned_steps = 0;
  std::string failure_reason;
};

constinit unit_state<readers_state> state;

// A value the readers cannot read without misreading everything after it.
struct dwarf_invalid {};

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string cut_text(std::string_view text) { return std::string(text.substr(0, kTextMax)); }

// The string at an offset: up to its NUL, or to the end of the bytes without one.
std::span<const std::uint8_t> string_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::span<const std::uint8_t> rest = bytes.subspan(offset);
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
  return rest.first(nul == nullptr ? rest.size() : static_cast<std::size_t>(nul - rest.data()));
}

bool is_table_entry(std::uint32_t offset) {
  const readers_state& s = *state;
  if (offset == 0 || s.table_entries <= 1 || offset >= s.table_end) return false;
  return offset == 1 || s.strings[offset - 1] == 0;
}

// Whether the table or a direct read of .debug_str has the text of a DW_FORM_strp offset. The
// offset's place is looked at first: the table's look at the byte before it is a cache miss
// per value, and within .debug_str the answer is yes either way.
bool strp_found(const debug_information_unit_type& unit, std::uint32_t offset) {
  return offset < unit.debug_str.size() || is_table_entry(offset);
}

// The text a DW_FORM_strp offset gives; empty when strp_found says none has it.
std::span<const std::uint8_t> strp_text(const debug_information_unit_type& unit, std::uint32_t offset) {
  if (is_table_entry(offset)) {
    std::span<const std::uint8_t> text = string_at(state->strings, offset);
    return text.first(std::min(text.size(), kTextMax));
  }
  // An offset into the middle of a string, or past an empty string that ended the table.
  if (offset < unit.debug_str.size()) return string_at(unit.debug_str, offset);
  return {};
}

// The field sizes of the forms up to DW_FORM_ref_sig8, with marks for the sizes the unit sets;
// 0 for the forms of other sizes. A table, so the walks over every value cost no switch.
constexpr std::uint8_t kAddressSized = 0xF0;
constexpr std::uint8_t kOffsetSized = 0xF1;
constexpr std::uint8_t kReferenceAddressSized = 0xF2;  // the address's in DWARF 2, else the offset's
constexpr auto kFormSizes = [] {
  std::array<std::uint8_t, DW_FORM_ref_sig8 + 1> sizes{};
  sizes[DW_FORM_addr] = kAddressSized;
  sizes[DW_FORM_data1] = sizes[DW_FORM_flag] = sizes[DW_FORM_ref1] = 1;
  sizes[DW_FORM_data2] = sizes[DW_FORM_ref2] = 2;
  sizes[DW_FORM_data4] = sizes[DW_FORM_ref4] = 4;
  sizes[DW_FORM_data8] = sizes[DW_FORM_ref8] = sizes[DW_FORM_ref_sig8] = 8;
  sizes[DW_FORM_sec_offset] = kOffsetSized;
  sizes[DW_FORM_ref_addr] = kReferenceAddressSized;
  return sizes;
}();

// The fixed size of a form's field, 0 for the forms of other sizes.
std::size_t fixed_size(const debug_information_unit_type& unit, std::uint16_t form) {
  const std::uint8_t size = form < kFormSizes.size() ? kFormSizes[form] : 0;
  if (size < kAddressSized) return size;
  if (size == kAddressSized || (size == kReferenceAddressSized && unit.version == 2)) return unit.address_size;
  return unit.is_64bit != 0 ? 8 : 4;
}

// How far a value of each form reaches in a unit when its size is fixed (DW_FORM_flag_present's
// reaches nowhere; a DW_FORM_strp offset is of the offset size), plus one; 0 for the others.
field_step_table make_field_steps(const debug_information_unit_type& unit) {
  field_step_table steps{};
  for (std::uint16_t form = 0; form < steps.size(); ++form) {
    std::size_t size = fixed_size(unit, form);
    if (form == DW_FORM_strp) size = unit.is_64bit != 0 ? 8 : 4;
    const bool fixed = size != 0 || form == DW_FORM_addr || form == DW_FORM_flag_present;
    steps[form] = fixed ? static_cast<std::uint16_t>(size + 1) : 0;
  }
  return steps;
}

void set_field_steps(debug_information_unit_type& unit) {
  readers_state& s = *state;
  const std::size_t kind = std::size_t{unit.address_size} * 4 + (unit.is_64bit != 0 ? 2 : 0) + (unit.version == 2 ? 1 : 0);
  if (s.table_of_kind[kind] == 0) {
    s.field_step_tables.push_back(make_field_steps(unit));
    s.table_of_kind[kind] = static_cast<std::uint16_t>(s.field_step_tables.size());
  }
  unit.field_steps = s.table_of_kind[kind];
}

// The unit's table, or the sizes worked out into spare when it has none.
const field_step_table& field_steps_of(const readers_state& s, const debug_information_unit_type& unit,
                                       field_step_table& spare) {
  const auto& tables = s.field_step_tables;
  if (unit.field_steps != 0 && unit.field_steps <= tables.size()) return tables[unit.field_steps - 1u];
  spare = make_field_steps(unit);
  return spare;
}

// The step of a form in a table, kNoFieldStep for a form of no fixed size.
constexpr std::size_t kNoFieldStep = ~std::size_t{0};
std::size_t field_step(const field_step_table& steps, std::uint16_t form) {
  const std::uint16_t step = form < steps.size() ? steps[form] : 0;
  return step == 0 ? kNoFieldStep : std::size_t{step} - 1;
}

// A value decoded from its place: its bytes as they stand, and for integer forms the number and
// the byte count of its least-significant-first array.
struct value_view {
  std::span<const std::uint8_t> bytes;
  bool integer = false;
  std::uint64_t number = 0;
  std::size_t width = 0;
  std::uint8_t fill = 0;  // bytes of an SLEB128 array past the eighth
  byte_order order = byte_order::little;

  // Byte i of the least-significant-first array of an integer form.
  std::uint8_t low_byte(std::size_t i) const {
    if (is_leb) return i < 8 ? static_cast<std::uint8_t>(number >> (8 * i)) : fill;
    return order == byte_order::little ? bytes[i] : bytes[width - 1 - i];
  }
  bool is_leb = false;
};

std::uint64_t le_first_eight(std::span<const std::uint8_t> bytes) {
  const std::size_t n = std::min<std::size_t>(bytes.size(), 8);
  std::uint64_t v = 0;
  // Most values are of 4 or 8 bytes: on a little-endian host those are one load.
  if constexpr (std::endian::native == std::endian::little) {
    if (n == 8) {
      std::memcpy(&v, bytes.data(), 8);
      return v;
    }
    if (n == 4) {
      std::uint32_t w = 0;
      std::memcpy(&w, bytes.data(), 4);
      return w;
    }
  }
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return v;
}

// The number of a fixed-size form's bytes (at most 8 of them) in the file's byte order.
std::uint64_t fixed_number(std::span<const std::uint8_t> bytes, byte_order order) {
  if (order == byte_order::little) return le_first_eight(bytes);
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 8); ++i) n = (n << 8) | bytes[i];
  return n;
}

// The bytes of a value of a block or string form, read straight from its place; empty (no
// optional) for the other forms.
std::optional<std::span<const std::uint8_t>> block_or_text(const debug_information_unit_type& unit,
                                                           std::uint16_t form, std::uint32_t offset) {
  byte_reader r(unit.info, unit.order);
  r.seek(offset);
  switch (form) {
    case DW_FORM_block2:
      return r.bytes(r.u16());
    case DW_FORM_block4:
      return r.bytes(r.u32());
    case DW_FORM_block:
    case DW_FORM_exprloc:
      return r.bytes(static_cast<std::size_t>(r.uleb128()));
    case DW_FORM_block1:
      return r.bytes(r.u8());
    case DW_FORM_string: {
      std::span<const std::uint8_t> text = string_at(unit.info, offset);
      return text.first(std::min(text.size(), kTextMax));
    }
    case DW_FORM_strp:
      return strp_text(unit, read_offset(r, unit.is_64bit != 0));
    default:
      return std::nullopt;
  }
}

value_view view_value(const debug_information_unit_type& unit, std::uint16_t form, std::uint32_t offset) {
  byte_reader r(unit.info, unit.order);
  r.seek(offset);
  value_view v;
  v.order = unit.order;
  if (const std::size_t size = fixed_size(unit, form); size != 0 || form == DW_FORM_addr) {
    v.bytes = r.bytes(size);
    v.integer = true;
    v.width = v.bytes.size();
    v.number = fixed_number(v.bytes, unit.order);
    return v;
  }
  const std::size_t start = r.offset();
  switch (form) {
    case DW_FORM_sdata: {
      const std::int64_t n = r.sleb128();
      v.bytes = unit.info.subspan(start, r.offset() - start);
      v.integer = v.is_leb = true;
      v.width = v.bytes.size();
      v.fill = n < 0 ? 0xff : 0;
      const auto u = static_cast<std::uint64_t>(n);
      v.number = v.width >= 8 ? u : u & ((std::uint64_t{1} << (8 * v.width)) - 1);
      return v;
    }
    case DW_FORM_udata:
    case DW_FORM_ref_udata:
      v.number = r.uleb128();
      v.bytes = unit.info.subspan(start, r.offset() - start);
      v.integer = v.is_leb = true;
      v.width = v.bytes.size();
      return v;
    default:  // blocks, strings, DW_FORM_flag_present, and forms no value was read for
      v.bytes = block_or_text(unit, form, offset).value_or(std::span<const std::uint8_t>());
      break;
  }
  v.number = le_first_eight(v.bytes);
  return v;
}

// Where a reading of the DIEs says what it meets, and keeps its damage when its lines are kept.
struct reading_output {
  loader_output* out = nullptr;
  kept_reading* kept = nullptr;
};

// Passes over a DW_FORM_strp offset; while the DIEs are read (said given) one that nothing serves
// gets its warning, and .debug_str, which ends before it, is damaged.
void check_string_offset(byte_reader& r, const debug_information_unit_type& unit,
                         const reading_output* said) {
  const std::uint32_t offset = read_offset(r, unit.is_64bit != 0);
  require_in_range(r);
  if (said == nullptr || strp_found(unit, offset)) return;
  said->out->status_line("Warning - illegal string in debug_string section");
  report_damaged_section(
      *said->out, beyond_end(damaged_section::debug_str, offset, unit.unit_offset), said->kept);
}

// Passes over a value of a form of no fixed size, checking that it lies in the section; while
// the DIEs are read (said given) a DW_FORM_strp offset that nothing serves gets its warning.
void skip_variable_value(byte_reader& r, const debug_information_unit_type& unit,
                         std::uint16_t form, const reading_output* said) {
  switch (form) {
    case DW_FORM_block2:
      r.skip(r.u16());
      break;
    case DW_FORM_block4:
      r.skip(r.u32());
      break;
    case DW_FORM_block:
    case DW_FORM_exprloc: {
      const std::uint64_t n = r.uleb128();
      r.skip(n > r.remaining() ? r.remaining() + 1 : static_cast<std::size_t>(n));
      break;
    }
    case DW_FORM_block1:
      r.skip(r.u8());
      break;
    case DW_FORM_string:
      r.cstring();
      break;
    case DW_FORM_sdata:
      r.sleb128();
      break;
    case DW_FORM_udata:
    case DW_FORM_ref_udata:
      r.uleb128();
      break;
    case DW_FORM_strp:
      check_string_offset(r, unit, said);
      break;
    case DW_FORM_flag_present:
      break;
    default:
      throw dwarf_invalid{};
  }
  require_in_range(r);
}

// Passes over any value the same way; the fixed-size ones, most of every DIE, without a call.
inline void skip_value(byte_reader& r, const debug_information_unit_type& unit, std::uint16_t form,
                       const reading_output* said) {
  if (const std::size_t size = fixed_size(unit, form); size != 0 || form == DW_FORM_addr) {
    r.skip(size);
    require_in_range(r);
  } else {
    skip_variable_value(r, unit, form, said);
  }
}

// DW_FORM_indirect names the real form in the DIE itself, possibly through further indirections.
std::uint16_t real_form(byte_reader& r, std::uint16_t form) {
  std::uint64_t real = form;
  while (real == DW_FORM_indirect) {
    real = r.uleb128();
    require_in_range(r);
  }
  if (real > 0xffff) throw dwarf_invalid{};
  return static_cast<std::uint16_t>(real);
}

// The walk over a DIE's values from its code on; the DIE was read whole, so it stays in its
// bytes.
void walk_values(const readers_state& s, const debug_information_unit_type& unit, const debug_information_type& die,
                 const debug_abbreviation_type& entry, die_value_places& places) {
  places.count = 0;
  byte_reader r(unit.info, unit.order);
  r.seek(die.die_offset);
  r.uleb128();
  if (!r.ok()) return;
  // Fixed-size values move a plain offset; the reader takes over for the others.
  field_step_table spare;
  const field_step_table& steps = field_steps_of(s, unit, spare);
  const std::uint16_t* forms = entry.attribute_forms.data();
  const std::size_t end = unit.info.size();
  std::size_t at = r.offset();
  const std::size_t count = std::min(entry.attribute_forms.size(), die_value_places::kMax);
  std::size_t i = 0;
  try {
    for (; i < count; ++i) {
      std::uint16_t form = forms[i];
      if (form == DW_FORM_indirect) {
        places.count = i;
        r.seek(at);
        form = real_form(r, form);
        at = r.offset();
      }
      places.offsets[i] = static_cast<std::uint32_t>(at);
      places.forms[i] = form;
      if (const std::size_t step = field_step(steps, form); step != kNoFieldStep) {
        // A value past the section still counts; the walk ends with it.
        if (step > end - at) {
          ++i;
          break;
        }
        at += step;
      } else {
        places.count = i + 1;
        r.seek(at);
        skip_variable_value(r, unit, form, nullptr);
        at = r.offset();
      }
    }
    places.count = i;
  } catch (const elf_out_of_range&) {
  } catch (const dwarf_invalid&) {
  }
}

const die_value_places& walked_places(const debug_information_unit_type& unit, const debug_information_type& die,
                                      const debug_abbreviation_type& entry) {
  readers_state& s = *state;
  for (const walked_die& w : s.walked)
    if (w.die == &die) return w.places;
  walked_die& w = s.walked[s.next_walked];
  s.next_walked = (s.next_walked + 1) % kWalkedDies;
  walk_values(s, unit, die, entry, w.places);
  w.die = &die;
  return w.places;
}

// Reads one attribute's value for the check only.
void read_attribute(byte_reader& r, const debug_information_unit_type& unit, std::uint16_t form,
                    const reading_output& said) {
  skip_value(r, unit, real_form(r, form), &said);
}

// Also the value plans: the tables they were made for change too.
void forget_walked_dies() {
  readers_state& s = *state;
  for (walked_die& w : s.walked) w.die = nullptr;
  s.planned_table = kNoTable;
  s.planned_steps = 0;
}

die_value_plan make_value_plan(const field_step_table& steps, const debug_abbreviation_type& entry) {
  constexpr std::size_t kDistanceMax = 0xffff;
  die_value_plan plan;
  const auto& names = entry.attribute_names;
  if (names.size() < 0xff) {
    plan.named = true;
    for (std::size_t i = names.size(); i-- > 0;)
      plan.first_named[names[i] % die_value_plan::kNameSlots] = static_cast<std::uint8_t>(i + 1);
  }
  std::size_t run = 0;
  std::size_t distance = 0;
  const std::size_t count = std::min(entry.attribute_forms.size(), die_value_places::kMax);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t form = entry.attribute_forms[i];
    if (form == DW_FORM_indirect || distance > kDistanceMax) break;
    plan.run[i] = static_cast<std::uint8_t>(run);
    plan.distance[i] = static_cast<std::uint16_t>(distance);
    plan.covered = i + 1;
    if (const std::size_t step = field_step(steps, form); step != kNoFieldStep) {
      distance += step;
      continue;
    }
    // The values after the last run's end are left to the walk.
    if (run + 1 == die_value_plan::kRuns) break;
    plan.ender[run] = static_cast<std::uint8_t>(i);
    ++run;
    distance = 0;
  }
  return plan;
}

// The abbreviation table of a compile unit, repairing offsets that some producers write as file
// offsets or addresses.
std::optional<std::uint32_t> choose_abbreviations(debug_information_unit_type& unit,
                                                  const dwarf_section_places& places,
                                                  const reading_output& said) {
  loader_output& out = *said.out;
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
  if (chosen) {
    unit.abbrev_offset = tables[*chosen].abbrev_offset;
  } else if (value >= places.abbrev_size) {
    // The table the unit names would begin where .debug_abbrev has ended.
    report_damaged_section(out, beyond_end(damaged_section::debug_abbrev, value, unit.unit_offset),
                           said.kept);
  }
  return chosen;
}

// How the DIEs of one abbreviation are passed over in one unit: each step skips a run of values
// of fixed size (the unit's address and offset sizes set some) at once, then reads one value of
// another size, or a DW_FORM_strp offset that must be checked; the last step reads none. A
// value that leaves the section or cannot be read stops the walk where the value-by-value
// walk would, with the same outcome.
struct skip_step {
  std::uint32_t fixed = 0;
  std::uint16_t form = 0;  // 0 in the last step
};
constexpr std::uint16_t kNoValue = 0;
constexpr std::uint32_t kNoPlan = 0xffffffffu;

// The plans of a unit's abbreviations, made on first use; kept between units for their room.
// A new unit forgets only the plans the last one made, so many units of one large table cost
// no more than their DIEs.
struct skip_plans {
  std::vector<std::uint32_t> first_step;  // per abbreviation, kNoPlan until made
  std::vector<std::uint32_t> made;        // the abbreviations of the plans made in this unit
  std::vector<skip_step> steps;

  void start_unit(std::size_t abbreviations) {
    for (const std::uint32_t position : made) first_step[position] = kNoPlan;
    made.clear();
    steps.clear();
    if (first_step.size() < abbreviations) first_step.resize(abbreviations, kNoPlan);
  }
  const skip_step* plan_of(const debug_information_unit_type& unit, const debug_abbreviation_type& entry,
                           std::uint32_t position) {
    if (first_step[position] == kNoPlan) {
      first_step[position] = static_cast<std::uint32_t>(steps.size());
      made.push_back(position);
      field_step_table spare;
      const field_step_table& unit_steps = field_steps_of(*state, unit, spare);
      skip_step run;
      for (const std::uint16_t form : entry.attribute_forms) {
        // A string offset is checked as it is read.
        if (const std::size_t step = field_step(unit_steps, form); step != kNoFieldStep && form != DW_FORM_strp) {
          run.fixed += static_cast<std::uint32_t>(step);
        } else {
          run.form = form;
          steps.push_back(run);
          run = skip_step{};
        }
      }
      steps.push_back(run);
    }
    return &steps[first_step[position]];
  }
};

// The DIEs and bytes of the units read so far: a producer writes its DIEs about as densely in
// one unit as in the next.
struct die_density {
  std::size_t dies = 0;
  std::size_t bytes = 0;

  // About as many as the units before had in as many bytes (one in 8 bytes in the first unit,
  // a dense one).
  std::size_t likely_in(std::size_t unit_bytes) const {
    return dies == 0 ? unit_bytes / 8
                     : static_cast<std::size_t>(static_cast<double>(unit_bytes) * static_cast<double>(dies) /
                                                static_cast<double>(bytes));
  }
  // An eighth more, so that a table seldom grows by a copy.
  std::size_t room_for(std::size_t unit_bytes) const {
    const std::size_t likely = likely_in(unit_bytes);
    return likely + likely / 8 + 1;
  }
};

// Where a reading marks the DIEs it reads (nowhere without an index). A reading beside the one
// of the DIEs before it keeps apart the bits of the word where it begins, which may hold DIEs of
// both, until both have ended.
struct die_marks {
  static constexpr std::size_t kNoWord = ~std::size_t{0};
  die_start_index* index = nullptr;
  std::size_t kept_word = kNoWord;
  std::uint64_t kept_bits = 0;

  void mark(std::size_t offset) {
    if (index == nullptr) return;
    if (offset / die_start_index::kWordBits == kept_word)
      kept_bits |= std::uint64_t{1} << (offset % die_start_index::kWordBits);
    else
      index->mark(offset);
  }
};

// One reading of units: its plans and density, where it marks the DIEs, where its status lines
// go, where it says why it failed and, for a reading whose lines are kept, its damage.
struct unit_reading {
  skip_plans plans;
  die_density density;
  die_marks marks;
  reading_output said;
  std::string* failure_reason = nullptr;
};

void read_die_list(byte_reader& r, debug_information_unit_type& unit, std::size_t expected, unit_reading& reading) {
  skip_plans& plans = reading.plans;
  die_density& density = reading.density;
  const debug_abbreviation_unit_type& table = state->abbreviation_units[unit.abbreviation_unit];
  plans.start_unit(table.abbreviations.size());
  // A length shorter than the header leaves no room for DIEs.
  const std::size_t unit_bytes = expected > r.offset() ? expected - r.offset() : 0;
  unit.dies.reserve(density.room_for(unit_bytes));
  // The DIEs likely to come are written one after another: their pages are made at once, the
  // spare room's only if it is written.
  make_pages(unit.dies.data(), density.likely_in(unit_bytes) * sizeof(debug_information_type));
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
    if (entry == nullptr) {
      *reading.failure_reason = "Abbreviation code " + std::to_string(code) + " of the DIE at .debug_info offset " +
                                dwarf_offset_text(die_offset) + " is not in the table (at .debug_abbrev offset " +
                                dwarf_offset_text(table.abbrev_offset) + ") of the compilation unit at " +
                                dwarf_offset_text(unit.unit_offset) + ".";
      throw dwarf_invalid{};
    }
    // More DIEs than the room had: the table moves and grows with its pages made.
    if (unit.dies.size() == unit.dies.capacity()) move_with_pages(unit.dies, unit.dies.size() * 2);
    debug_information_type& die = unit.dies.emplace_back();
    die.die_offset = die_offset;
    reading.marks.mark(die_offset);
    // Below 2^31: the mask only tells the compiler so.
    const auto position = static_cast<std::uint32_t>(entry - table.abbreviations.data());
    die.abbreviation = position & 0x7fffffffu;
    die.depth = depth;
    for (const skip_step* step = plans.plan_of(unit, *entry, position);; ++step) {
      r.skip(step->fixed);
      require_in_range(r);
      if (step->form == kNoValue) break;
      // The forms of nearly every such value, read here without a call.
      switch (step->form) {
        case DW_FORM_strp:
          check_string_offset(r, unit, &reading.said);
          break;
        case DW_FORM_string:
          r.cstring();
          require_in_range(r);
          break;
        case DW_FORM_indirect:
          read_attribute(r, unit, step->form, reading.said);
          break;
        default:
          skip_variable_value(r, unit, step->form, &reading.said);
          break;
      }
    }
    if (entry->has_children == 1) ++depth;
    last_entry = entry;
  }
  density.dies += unit.dies.size();
  density.bytes += unit_bytes;
  // Room of more than a quarter of the table goes back, by a copy; less stays, never written,
  // and so takes no pages.
  if (unit.dies.capacity() - unit.dies.size() > unit.dies.size() / 4)
    move_with_pages(unit.dies, unit.dies.size());
}

}  // namespace

void require_in_range(const byte_reader& r, out_of_range_kind kind) {
  if (!r.ok()) throw elf_out_of_range{kind};
}

std::uint8_t report_out_of_range(loader_output& out, out_of_range_kind kind) {
  out.status_line("Error Loading Elf/Dware : Object Data Out of Range " +
                  std::to_string(static_cast<int>(kind)) + ".");
  return kElfErrorDebugInfo;
}

const std::string& dwarf_failure_reason() { return state->failure_reason; }
void set_dwarf_failure_reason(std::string reason) { state->failure_reason = std::move(reason); }

std::string dwarf_offset_text(std::uint64_t offset) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "0x";
  const int digits = std::max(8, static_cast<int>(std::bit_width(offset) + 3) / 4);
  for (int i = digits - 1; i >= 0; --i) text += kDigits[(offset >> (4 * i)) & 0xF];
  return text;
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

void debug_abbreviation_unit_type::index_codes() {
  // Room for every code up to twice the entries (and a few more), so a table numbered from 1
  // with a gap or two is still all in the vector; a far larger code goes to the map.
  const std::size_t dense_max = 2 * abbreviations.size() + kDenseCodeSlack;
  std::size_t dense_size = 0;
  for (const debug_abbreviation_type& e : abbreviations)
    if (e.code < dense_max) dense_size = std::max<std::size_t>(dense_size, std::size_t{e.code} + 1);
  dense_index.assign(dense_size, 0);
  for (std::uint32_t i = 0; i < abbreviations.size(); ++i) {
    const std::uint32_t code = abbreviations[i].code;
    if (code < dense_size) {
      if (dense_index[code] == 0) dense_index[code] = i + 1;
    } else {
      code_index.emplace(code, i);
    }
  }
}

const debug_abbreviation_type* debug_abbreviation_unit_type::find_sparse(std::uint32_t code) const {
  auto it = code_index.find(code);
  return it == code_index.end() ? nullptr : &abbreviations[it->second];
}

std::ptrdiff_t debug_information_unit_type::find_die(std::uint32_t die_offset) const {
  if (dies_before != kNotIndexed) {
    const std::optional<std::uint32_t> before = state->die_starts.dies_before(die_offset);
    if (!before || *before < dies_before) return -1;
    const std::size_t k = *before - dies_before;
    return k < dies.size() && dies[k].die_offset == die_offset ? static_cast<std::ptrdiff_t>(k)
                                                               : -1;
  }
  auto it = std::lower_bound(dies.begin(), dies.end(), die_offset,
                             [](const debug_information_type& d, std::uint32_t o) { return d.die_offset < o; });
  if (it == dies.end() || it->die_offset != die_offset) return -1;
  return it - dies.begin();
}

std::uint8_t read_debug_abbrev(std::span<const std::uint8_t> section, byte_order order,
                               loader_output& out) {
  std::uint32_t reading = 0;  // the table being read
  try {
    byte_reader r(section, order);
    auto& tables = state->abbreviation_units;
    // An entry's attributes are read here first, so its lists are made once at their size.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> attributes;
    while (!r.at_end()) {
      debug_abbreviation_unit_type& table = tables.emplace_back();
      table.abbrev_offset = static_cast<std::uint32_t>(r.offset());
      reading = table.abbrev_offset;
      for (;;) {
        std::uint64_t code = r.uleb128();
        require_in_range(r);
        if (code == 0) break;
        room_for_one_more(table.abbreviations);
        debug_abbreviation_type& entry = table.abbreviations.emplace_back();
        entry.code = static_cast<std::uint32_t>(code);
        entry.tag = static_cast<std::uint16_t>(r.uleb128());
        entry.has_children = r.u8();
        attributes.clear();
        for (;;) {
          std::uint64_t name = r.uleb128();
          std::uint64_t form = r.uleb128();
          require_in_range(r);
          if (name == 0 || form == 0) break;
          attributes.emplace_back(static_cast<std::uint16_t>(name),
                                  static_cast<std::uint16_t>(form));
        }
        entry.attribute_names.reserve(attributes.size());
        entry.attribute_forms.reserve(attributes.size());
        for (const auto& [name, form] : attributes) entry.add_attribute(name, form);
      }
      table.index_codes();
    }
    return 0;
  } catch (const elf_out_of_range& e) {
    // Every table ends with a code of 0: one without is cut by the section's end.
    report_damaged_section(out, cut_by_end(damaged_section::debug_abbrev, reading));
    return report_out_of_range(out, e.kind);
  } catch (const std::exception&) {  // a table that could not be made: no memory, or too large
    return kElfErrorMemory;
  }
}

std::uint8_t read_debug_str(std::span<const std::uint8_t> section, byte_order, loader_output& out) {
  readers_state& s = *state;
  // Every string ends with a NUL: a last one without is cut by the section's end.
  if (!section.empty() && section.back() != 0) {
    const auto last_nul = std::find(section.rbegin(), section.rend(), std::uint8_t{0});
    report_damaged_section(out, cut_by_end(damaged_section::debug_str,
                                           static_cast<std::uint32_t>(section.rend() - last_nul)));
  }
  s.strings = section;
  s.table_entries = 1;
  // Offset 0 is always served by the direct read; the entries run from 1 to the first empty one.
  std::size_t at = 1;
  while (at < section.size()) {
    const std::size_t length = string_at(section, at).size();
    if (length == 0) break;
    ++s.table_entries;
    at += length + 1;
  }
  s.table_end = std::min(at, section.size());
  return 0;
}

namespace {

// From this size of .debug_info on, a second thread reads the units from the middle on.
constexpr std::size_t kReadingBesideBytes = 256 * 1024;
// Read units up to the section's end.
constexpr std::size_t kAllUnits = ~std::size_t{0};

void say_unexpected_unit_start(loader_output& out) {
  out.status_line("Warning - DWARF compilation unit header begins or ends unexpectedly");
  out.status_line("Attempting to continue loading DWARF information");
}

// Reads units from the reader's place on, expected being where the next one begins, until the
// section ends or the next one would begin at stop.
std::uint8_t read_units(byte_reader& r, std::span<const std::uint8_t> section, byte_order order,
                        const dwarf_section_places& places, std::size_t& expected, std::size_t stop,
                        std::vector<debug_information_unit_type>& units, unit_reading& reading) {
  loader_output& out = *reading.said.out;
  while (r.offset() < section.size()) {
    if (expected == stop) break;
    if (r.offset() != expected) {
      say_unexpected_unit_start(out);
      r.seek(expected);
      if (r.at_end()) break;
    }
    debug_information_unit_type& unit = units.emplace_back();
    unit.unit_offset = static_cast<std::uint32_t>(r.offset());
    dwarf_initial_length length = read_initial_length(r);
    // A length cut by the section's end, or running past it (or wrapping), is damage; such a
    // unit ends at the section's end.
    std::size_t room = section.size() - r.offset();
    if (!r.ok() || length.full_length > room)
      report_damaged_section(out, cut_by_end(damaged_section::debug_info, unit.unit_offset),
                             reading.said.kept);
    require_in_range(r);
    unit.unit_length = length.length;
    unit.is_64bit = length.is_64bit ? 1 : 0;
    expected = r.offset() + static_cast<std::size_t>(std::min<std::uint64_t>(length.full_length, room));
    unit.version = r.u16();
    require_in_range(r);
    if (unit.version < 2 || unit.version > 4) {
      *reading.failure_reason = "The compilation unit at .debug_info offset " + dwarf_offset_text(unit.unit_offset) +
                                " is DWARF " + std::to_string(unit.version) + "; DWARF 2, 3 and 4 are read.";
      return kElfErrorDwarfVersion;
    }
    unit.abbrev_offset = read_offset(r, length.is_64bit);
    require_in_range(r);
    std::optional<std::uint32_t> table = choose_abbreviations(unit, places, reading.said);
    if (!table) return kElfErrorAbbreviations;
    unit.abbreviation_unit = *table;
    unit.address_size = r.u8();
    require_in_range(r);
    set_field_steps(unit);
    unit.info = section;
    unit.order = order;
    if (places.debug_str_present) unit.debug_str = places.debug_str;
    read_die_list(r, unit, expected, reading);
  }
  return 0;
}

// Where a second reading may begin: the first unit from the middle of a large section on, when
// every unit's header reads, is of a version read and names a table as it stands, so that neither
// reading repairs the tables the other one reads. Each unit kind's table of field sizes is made
// here in the order of the units, as their reading would make it.
std::optional<std::size_t> second_reading_start(std::span<const std::uint8_t> section, byte_order order) {
  if (section.size() < kReadingBesideBytes) return std::nullopt;
  const auto& tables = state->abbreviation_units;
  std::optional<std::size_t> start;
  for (std::size_t at = 0; at < section.size();) {
    byte_reader r(section, order);
    r.seek(at);
    debug_information_unit_type unit;
    const dwarf_initial_length length = read_initial_length(r);
    const std::size_t body = r.offset();
    unit.is_64bit = length.is_64bit ? 1 : 0;
    unit.version = r.u16();
    const std::uint32_t abbrev_offset = read_offset(r, length.is_64bit);
    unit.address_size = r.u8();
    if (!r.ok() || unit.version < 2 || unit.version > 4) return std::nullopt;
    const auto table =
        std::lower_bound(tables.begin(), tables.end(), abbrev_offset,
                         [](const debug_abbreviation_unit_type& t, std::uint32_t o) { return t.abbrev_offset < o; });
    if (table == tables.end() || table->abbrev_offset != abbrev_offset) return std::nullopt;
    set_field_steps(unit);
    if (!start && at >= section.size() / 2) start = at;
    at = body + static_cast<std::size_t>(std::min<std::uint64_t>(length.full_length, section.size() - body));
  }
  return start;
}

// The units before start here, those from start on beside; the status lines, the units and the
// marks of the second reading join the first's where one reading would have made them. When the
// second one fails, the first reads on past start, as one reading would.
std::uint8_t read_units_beside(byte_reader& r, std::span<const std::uint8_t> section, byte_order order,
                               const dwarf_section_places& places, std::size_t& expected, std::size_t start,
                               unit_reading& reading) {
  auto& units = state->information_units;
  kept_reading second_output;
  std::string second_reason;
  unit_reading second;
  second.said = {&second_output, &second_output};
  second.failure_reason = &second_reason;
  second.marks = {reading.marks.index, start / die_start_index::kWordBits, 0};
  std::vector<debug_information_unit_type> second_units;
  bool second_read = false;
  std::uint8_t first_code = 0;
  std::exception_ptr first_failure;
  run_side_by_side(
      [&] {
        try {
          byte_reader from_start(section, order);
          from_start.seek(start);
          std::size_t second_expected = start;
          second_read =
              read_units(from_start, section, order, places, second_expected, kAllUnits, second_units, second) == 0;
        } catch (...) {
        }
      },
      [&] {
        try {
          first_code = read_units(r, section, order, places, expected, start, units, reading);
        } catch (...) {
          first_failure = std::current_exception();
        }
      });
  if (first_failure) std::rethrow_exception(first_failure);
  if (first_code != 0) return first_code;
  if (!second_read) return read_units(r, section, order, places, expected, kAllUnits, units, reading);
  // One reading would have ended with a unit that ran to the section's end.
  if (r.offset() >= section.size()) return 0;
  if (r.offset() != expected) say_unexpected_unit_start(*reading.said.out);
  second_output.write_to(*reading.said.out);
  units.insert(units.end(), std::make_move_iterator(second_units.begin()),
               std::make_move_iterator(second_units.end()));
  reading.marks.index->mark_word(second.marks.kept_word, second.marks.kept_bits);
  return 0;
}

}  // namespace

std::uint8_t read_debug_info(std::span<const std::uint8_t> section, byte_order order,
                             const dwarf_section_places& places, loader_output& out) {
  forget_walked_dies();
  try {
    byte_reader r(section, order);
    auto& units = state->information_units;
    state->info_size = static_cast<std::uint32_t>(section.size());
    // The index covers one section's units; those of another read before are searched.
    die_start_index* starts = units.empty() ? &state->die_starts : nullptr;
    if (starts != nullptr) starts->start(section.size());
    std::size_t expected = 0;
    unit_reading reading;
    reading.marks.index = starts;
    reading.said.out = &out;
    reading.failure_reason = &state->failure_reason;
    const std::optional<std::size_t> second_start =
        starts != nullptr ? second_reading_start(section, order) : std::nullopt;
    const std::uint8_t code = second_start
                                  ? read_units_beside(r, section, order, places, expected, *second_start, reading)
                                  : read_units(r, section, order, places, expected, kAllUnits, units, reading);
    if (code != 0) return code;
    // Only a section read whole is indexed; the units of one that failed are searched.
    if (starts != nullptr) {
      starts->finish();
      std::uint32_t before = 0;
      for (debug_information_unit_type& unit : units) {
        unit.dies_before = before;
        before += static_cast<std::uint32_t>(unit.dies.size());
      }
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
  if (table == nullptr || die.abbreviation >= table->abbreviations.size()) return nullptr;
  return &table->abbreviations[die.abbreviation];
}

namespace {

std::optional<value_view> value_of(const debug_information_unit_type& unit, const debug_information_type& die,
                                   std::size_t attribute) {
  const auto place = attribute_place(unit, die, attribute);
  if (!place) return std::nullopt;
  return view_value(unit, place->second, place->first);
}

}  // namespace

void plan_unit_values(const debug_information_unit_type& unit) {
  readers_state& s = *state;
  if (unit.field_steps == 0 || unit.field_steps > s.field_step_tables.size()) return;
  if (s.planned_table == unit.abbreviation_unit && s.planned_steps == unit.field_steps) return;
  const debug_abbreviation_unit_type* table = unit_abbreviations(unit);
  if (table == nullptr) return;
  const field_step_table& steps = s.field_step_tables[unit.field_steps - 1u];
  s.value_plans.clear();
  for (const debug_abbreviation_type& entry : table->abbreviations) s.value_plans.push_back(make_value_plan(steps, entry));
  s.planned_table = unit.abbreviation_unit;
  s.planned_steps = unit.field_steps;
}

const die_value_plan* value_plans_of(const debug_information_unit_type& unit) {
  const readers_state& s = *state;
  if (unit.abbreviation_unit != s.planned_table || unit.field_steps != s.planned_steps) return nullptr;
  return s.value_plans.data();
}

const die_value_plan* value_plan_of(const debug_information_unit_type& unit, const debug_information_type& die) {
  const die_value_plan* plans = value_plans_of(unit);
  if (plans == nullptr || die.abbreviation >= state->value_plans.size()) return nullptr;
  return &plans[die.abbreviation];
}

std::optional<std::pair<std::uint32_t, std::uint16_t>> find_planned_place(const debug_information_unit_type& unit,
                                                                          const debug_information_type& die,
                                                                          const debug_abbreviation_type& entry,
                                                                          die_value_runs& runs, std::size_t attribute) {
  const die_value_plan* plan = runs.plan;
  if (plan == nullptr || attribute >= plan->covered || attribute >= entry.attribute_forms.size()) return std::nullopt;
  // A value that runs past the section is left to the walk, which says what it keeps of it.
  const std::size_t end = unit.info.size();
  const std::size_t run = plan->run[attribute];
  if (runs.known == 0) {
    start_value_runs(unit, die, runs);
    if (runs.known == 0) return std::nullopt;
  }
  while (runs.known <= run) {
    const std::size_t ender = plan->ender[runs.known - 1];
    const std::size_t at = std::size_t{runs.start[runs.known - 1]} + plan->distance[ender];
    if (at > end) return std::nullopt;
    const std::uint16_t form = entry.attribute_forms[ender];
    if (form == DW_FORM_string) {
      // Most often a short name ends the first run.
      const std::span<const std::uint8_t> rest = unit.info.subspan(at);
      const auto* nul = static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
      if (nul == nullptr) return std::nullopt;
      runs.start[runs.known++] = static_cast<std::uint32_t>(at + static_cast<std::size_t>(nul - rest.data()) + 1);
      continue;
    }
    byte_reader r(unit.info, unit.order);
    r.seek(at);
    try {
      skip_variable_value(r, unit, form, nullptr);
    } catch (const elf_out_of_range&) {
      return std::nullopt;
    } catch (const dwarf_invalid&) {
      return std::nullopt;
    }
    runs.start[runs.known++] = static_cast<std::uint32_t>(r.offset());
  }
  const std::size_t at = std::size_t{runs.start[run]} + plan->distance[attribute];
  if (at > end) return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(at), entry.attribute_forms[attribute]);
}

std::optional<std::pair<std::uint32_t, std::uint16_t>> attribute_place(const debug_information_unit_type& unit,
                                                                       const debug_information_type& die,
                                                                       std::size_t attribute) {
  const debug_abbreviation_type* entry = die_abbreviation(unit, die);
  if (entry == nullptr || attribute >= entry->attribute_forms.size()) return std::nullopt;
  const die_value_places& w = walked_places(unit, die, *entry);
  if (attribute < w.count) return std::make_pair(w.offsets[attribute], w.forms[attribute]);
  if (w.count < die_value_places::kMax) return std::nullopt;
  // A DIE of more values than a walk keeps: this one is walked to alone.
  byte_reader r(unit.info, unit.order);
  r.seek(die.die_offset);
  r.uleb128();
  try {
    for (std::size_t i = 0;; ++i) {
      const std::uint16_t form = real_form(r, entry->attribute_forms[i]);
      if (i == attribute) return std::make_pair(static_cast<std::uint32_t>(r.offset()), form);
      skip_value(r, unit, form, nullptr);
    }
  } catch (const elf_out_of_range&) {
  } catch (const dwarf_invalid&) {
  }
  return std::nullopt;
}

// A fixed-size form's bytes when they lie whole in the unit's section; most values are such,
// and they need no reader.
std::optional<std::span<const std::uint8_t>> fixed_bytes(const debug_information_unit_type& unit,
                                                         std::uint16_t form, std::uint32_t offset) {
  const std::size_t size = fixed_size(unit, form);
  if (size == 0 || offset > unit.info.size() || size > unit.info.size() - offset) return std::nullopt;
  return unit.info.subspan(offset, size);
}

// The bytes of a name, or of a location of a length below 128, read without a reader; empty
// (no optional) for the other forms and lengths.
std::optional<std::span<const std::uint8_t>> short_bytes(const debug_information_unit_type& unit, std::uint16_t form,
                                                         std::uint32_t offset) {
  const std::span<const std::uint8_t> info = unit.info;
  switch (form) {
    case DW_FORM_string: {
      if (offset > info.size()) return std::nullopt;
      const std::span<const std::uint8_t> text = string_at(info, offset);
      return text.first(std::min(text.size(), kTextMax));
    }
    case DW_FORM_strp: {
      const std::size_t width = unit.is_64bit != 0 ? 8 : 4;
      if (offset > info.size() || width > info.size() - offset) return std::nullopt;
      return strp_text(unit, static_cast<std::uint32_t>(fixed_number(info.subspan(offset, width), unit.order)));
    }
    case DW_FORM_exprloc:
    case DW_FORM_block:
    case DW_FORM_block1: {
      if (offset >= info.size() || (info[offset] & kLeb128More) != 0) return std::nullopt;
      // A length past the section reads nothing, as the reader's does.
      const std::size_t length = info[offset];
      if (length > info.size() - offset - 1) return std::span<const std::uint8_t>();
      return info.subspan(offset + 1, length);
    }
    default:
      return std::nullopt;
  }
}

std::span<const std::uint8_t> bytes_at(const debug_information_unit_type& unit, std::uint16_t form,
                                       std::uint32_t offset) {
  if (const auto bytes = fixed_bytes(unit, form, offset)) return *bytes;
  if (const auto bytes = short_bytes(unit, form, offset)) return *bytes;
  if (const auto bytes = block_or_text(unit, form, offset)) return *bytes;
  return view_value(unit, form, offset).bytes;
}

std::uint64_t number_at(const debug_information_unit_type& unit, std::uint16_t form, std::uint32_t offset) {
  if (const auto bytes = fixed_bytes(unit, form, offset)) return fixed_number(*bytes, unit.order);
  return view_value(unit, form, offset).number;
}

bool is_set_at(const debug_information_unit_type& unit, std::uint16_t form, std::uint32_t offset) {
  const value_view v = view_value(unit, form, offset);
  if (v.is_leb) return v.number != 0 || (v.width > 8 && v.fill != 0);
  return v.bytes.empty() || std::any_of(v.bytes.begin(), v.bytes.end(), [](std::uint8_t b) { return b != 0; });
}

std::uint16_t attribute_form(const debug_information_unit_type& unit,
                             const debug_information_type& die, std::size_t attribute) {
  const debug_abbreviation_type* entry = die_abbreviation(unit, die);
  if (entry == nullptr || attribute >= entry->attribute_forms.size()) return 0;
  const std::uint16_t form = entry->attribute_forms[attribute];
  if (form != DW_FORM_indirect) return form;
  const auto place = attribute_place(unit, die, attribute);
  return place ? place->second : 0;
}

std::span<const std::uint8_t> attribute_bytes(const debug_information_unit_type& unit,
                                              const debug_information_type& die, std::size_t attribute) {
  const auto place = attribute_place(unit, die, attribute);
  return place ? bytes_at(unit, place->second, place->first) : std::span<const std::uint8_t>();
}

std::uint64_t attribute_as_number(const debug_information_unit_type& unit, const debug_information_type& die,
                               std::size_t attribute) {
  const auto place = attribute_place(unit, die, attribute);
  return place ? number_at(unit, place->second, place->first) : 0;
}

bool attribute_is_set(const debug_information_unit_type& unit, const debug_information_type& die,
                      std::size_t attribute) {
  const auto place = attribute_place(unit, die, attribute);
  return place && is_set_at(unit, place->second, place->first);
}

std::vector<std::uint8_t> attribute_value(const debug_information_unit_type& unit,
                                          const debug_information_type& die, std::size_t attribute) {
  const std::optional<value_view> v = value_of(unit, die, attribute);
  if (!v) return {};
  if (!v->integer) return {v->bytes.begin(), v->bytes.end()};
  std::vector<std::uint8_t> bytes(v->width);
  for (std::size_t i = 0; i < v->width; ++i) bytes[i] = v->low_byte(i);
  return bytes;
}

std::string read_producer() {
  const auto& units = state->information_units;
  if (state->abbreviation_units.empty() || units.empty() || units[0].dies.empty()) return {};
  const debug_information_unit_type& unit = units[0];
  const debug_information_type& die = unit.dies[0];
  const debug_abbreviation_type* entry = die_abbreviation(unit, die);
  if (entry == nullptr || entry->tag != DW_TAG_compile_unit) return {};
  for (std::size_t i = 0; i < entry->attribute_names.size(); ++i)
    if (entry->attribute_names[i] == DW_AT_producer) {
      const std::vector<std::uint8_t> producer = attribute_value(unit, die, i);
      return cut_text(as_text(producer));
    }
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
    std::string name = cut_text(as_text(attribute_bytes(*unit, die, i)));
    return name.empty() ? fallback : name;
  }
  return fallback;
}

const std::vector<debug_abbreviation_unit_type>& abbreviation_units() {
  return state->abbreviation_units;
}
std::vector<debug_information_unit_type>& information_units() { return state->information_units; }
std::size_t debug_string_table_size() { return state->table_entries; }
std::uint32_t debug_info_size() { return state->info_size; }

void dwarf_readers_clear() {
  readers_state& s = *state;
  std::vector<debug_abbreviation_unit_type>().swap(s.abbreviation_units);
  std::vector<debug_information_unit_type>().swap(s.information_units);
  s.die_starts.release();
  s.strings = {};
  s.table_end = 0;
  s.table_entries = 1;
  s.info_size = 0;
  std::vector<field_step_table>().swap(s.field_step_tables);
  s.table_of_kind.fill(0);
  std::vector<die_value_plan>().swap(s.value_plans);
  forget_walked_dies();
  s.failure_reason.clear();
  dwarf_damage_clear();
}

void dwarf_readers_release_entries() {
  readers_state& s = *state;
  for (debug_information_unit_type& u : s.information_units) {
    std::vector<debug_information_type>().swap(u.dies);
    u.dies_before = debug_information_unit_type::kNotIndexed;
    u.info = {};
    u.debug_str = {};
  }
  s.die_starts.release();
  std::vector<debug_abbreviation_unit_type>().swap(s.abbreviation_units);
  s.strings = {};
  s.table_end = 0;
  s.table_entries = 1;
  std::vector<die_value_plan>().swap(s.value_plans);
  forget_walked_dies();
}

void dwarf_readers_init() { state.create(); }
void dwarf_readers_fini() { state.release(); }

}  // namespace qdx
