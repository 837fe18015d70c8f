#include "loaders/dwarf_locations.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/unit_state.h"
#include "debugdb/debug_context.h"
#include "loaders/dwarf_expression.h"
#include "loaders/elf_loader.h"

namespace qdx {

namespace {

// Compiler kinds whose list entries are placed by rules of their own.
constexpr std::uint8_t kCompilerMwEabiPpc = 2;
constexpr std::uint8_t kCompilerCodewarriorS12 = 4;
// A kind-2 entry ending here is absolute, whatever the address size.
constexpr std::uint32_t kAbsoluteEnd = 0xFFFFFFFF;

enum class location_kind { static_address, in_register, expression, frame_base, unavailable };

struct classification {
  location_kind kind = location_kind::unavailable;
  std::uint32_t value = 0;  // the static address, or the register number
};

// A list entry as read, its base added; known holds its classification when that needs no run
// of the stack machine, whose values the classifications of a scope share in turn.
struct list_entry {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::span<const std::uint8_t> expression;
  std::optional<classification> known;
};

struct locations_state {
  std::array<location_list_type, kLocationTableSize> entries;
  std::uint32_t entry_count = 0;
  std::array<location_list_type, kLocationTableSize> frame_bases;
  std::uint32_t frame_base_count = 0;
  // The function whose frame bases the table holds, when find_frame_base_of_function filled it.
  bool function_kept = false;
  std::size_t kept_unit = 0;
  std::size_t kept_function = 0;
  std::uint32_t kept_count = 0;
  // Entries written since the tables were last cleared, so a clear touches no more.
  std::uint32_t entries_used = 0;
  std::uint32_t frame_bases_used = 0;
  // The list read_list_entries read last, which place_list_entries gives over a scope.
  std::array<list_entry, kLocationTableSize> read;
  std::uint32_t read_count = 0;
  std::uint32_t read_offset = 0;
  location_unit read_unit;
  // More entries in the scope read than the table holds; ended, its end-of-list entry met.
  bool read_overflowed = false;
  bool read_ended = false;
  // read_location_list_for_parts read the list for every part at once.
  bool read_for_parts = false;
};

constinit unit_state<locations_state> state;

// A classification needing more entries than the table holds.
struct table_full {};

// The classification an operation ends with when its code alone says it.
std::optional<classification> ending_by_code(std::uint8_t code) {
  if (code >= DW_OP_reg0 && code <= DW_OP_reg31)
    return classification{location_kind::in_register, static_cast<std::uint32_t>(code - DW_OP_reg0)};
  if (code >= DW_OP_breg0 && code <= DW_OP_breg31) return classification{location_kind::expression};
  if (code == DW_OP_fbreg) return classification{location_kind::frame_base};
  return std::nullopt;
}

// How the classification meets the operations that are not the stack machine's own: each ends it.
class classifying_operations final : public dwarf_operation_handler {
 public:
  dwarf_step operation(std::uint8_t code, dwarf_expression_run& run) override {
    if (const std::optional<classification> c = ending_by_code(code)) return end(c->kind, c->value);
    switch (code) {
      case DW_OP_regx: {
        std::optional<std::uint32_t> reg = run.uleb32();
        if (!reg) return dwarf_step::no_result;
        return end(location_kind::in_register, *reg);
      }
      case DW_OP_deref:
      case DW_OP_deref_size:
      case DW_OP_bregx:
        return end(location_kind::expression);
      default:  // DW_OP_call_frame_cfa as a variable's own place, and what no evaluator does
        return end(location_kind::unavailable);
    }
  }
  classification result;

 private:
  dwarf_step end(location_kind kind, std::uint32_t value = 0) {
    result = {kind, value};
    return dwarf_step::stop;
  }
};

// The classification when it needs no run of the stack machine.
std::optional<classification> classify_without_run(std::span<const std::uint8_t> expression,
                                                   const location_unit& unit) {
  // A location in pieces, after a register or a frame base too, a value in no memory and an
  // operation no evaluator here does leave nothing to read at any PC: not memory at 0.
  if (!evaluates_every_operation(expression, unit.address_size)) return classification{};
  // Most locations are one operation the stack machine leaves to the handler, a DW_OP_fbreg of
  // unoptimised code above all: its code decides before any run.
  return ending_by_code(expression.front());
}

// The classification by a run, which pushes onto the shared stack and may read what an earlier
// one left there.
classification classify_by_run(std::span<const std::uint8_t> expression, const location_unit& unit) {
  dwarf_expression_run run(expression, unit.address_size, unit.sources.order);
  classifying_operations operations;
  switch (run.run(operations)) {
    case dwarf_step::no_result:
      return {};
    case dwarf_step::next:  // constants alone: known now, read without popping
      if (const std::optional<std::uint32_t> top = run.top())
        return {location_kind::static_address, *top};
      return {};
    case dwarf_step::stop:
      break;
  }
  return operations.result;
}

classification classify(std::span<const std::uint8_t> expression, const location_unit& unit) {
  if (const std::optional<classification> c = classify_without_run(expression, unit)) return *c;
  return classify_by_run(expression, unit);
}

// What a location the system cannot read becomes over a range: no place there, not address 0.
location_list_type unavailable_entry(std::uint32_t low, std::uint32_t high) {
  location_list_type e;
  e.low_pc = low;
  e.high_pc = high;
  e.kind = LOCATION_UNAVAILABLE;
  return e;
}

location_list_type frame_base_entry(std::uint32_t low, std::uint32_t high, std::span<const std::uint8_t> expression,
                                    std::span<const std::uint8_t> frame_base_expression) {
  location_list_type e;
  e.low_pc = low;
  e.high_pc = high;
  e.kind = LOCATION_FRAME_BASE;
  e.expression = expression;
  e.frame_base_expression = frame_base_expression;
  return e;
}

void note_used(locations_state& s) {
  s.entries_used = std::max(s.entries_used, s.entry_count);
  s.frame_bases_used = std::max(s.frame_bases_used, s.frame_base_count);
}

void append(location_list_type entry) {
  locations_state& s = *state;
  if (s.entry_count >= kLocationTableSize) throw table_full{};
  s.entries[s.entry_count++] = entry;
  note_used(s);
}

bool overlaps(const location_list_type& f, std::uint32_t low, std::uint32_t high) {
  return f.high_pc >= low && f.low_pc <= high;
}

// One frame-base-relative entry per frame-base range overlapping [low, high], over their
// intersection; true when there was one.
bool append_frame_base_entries(std::span<const std::uint8_t> expression, std::uint32_t low, std::uint32_t high) {
  locations_state& s = *state;
  bool any = false;
  for (std::uint32_t i = 0; i < s.frame_base_count; ++i) {
    const location_list_type& f = s.frame_bases[i];
    if (!overlaps(f, low, high)) continue;
    append(frame_base_entry(std::max(f.low_pc, low), std::min(f.high_pc, high), expression, f.frame_base_expression));
    any = true;
  }
  return any;
}

// An entry of a kind a location has by itself, not relative to a frame base. A list's register
// entry keeps its bytes too: a frame-base list takes them as its expressions.
void fill_entry(location_list_type& e, const classification& c, std::span<const std::uint8_t> expression,
                bool register_keeps_bytes) {
  switch (c.kind) {
    case location_kind::static_address:
      e.kind = LOCATION_STATIC;
      e.value = c.value;
      break;
    case location_kind::in_register:
      e.kind = LOCATION_REGISTER;
      e.register_or_offset = c.value;
      if (register_keeps_bytes) e.expression = expression;
      break;
    case location_kind::expression:
      e.kind = LOCATION_EXPRESSION;
      e.expression = expression;
      break;
    case location_kind::frame_base:
    case location_kind::unavailable:
      break;
  }
}

// A static place at 0 where the program has no memory for data is what the linker dropped: no
// place.
classification placed(classification c, const location_unit& unit) {
  if (c.kind == location_kind::static_address && c.value == 0 && !unit.sources.data_at_zero)
    return classification{};
  return c;
}

void classify_block(std::span<const std::uint8_t> expression, const location_unit& unit, std::uint32_t low,
                    std::uint32_t high) {
  locations_state& s = *state;
  s.entry_count = 1;
  location_list_type& e = s.entries[0];
  e = unavailable_entry(low, high);
  const classification c = placed(classify(expression, unit), unit);
  if (c.kind != location_kind::frame_base) {
    fill_entry(e, c, expression, false);
    return;
  }
  s.entry_count = 0;
  if (!append_frame_base_entries(expression, low, high)) {
    s.entry_count = 1;
    e = unavailable_entry(low, high);
  }
}

// Classifies the entry place_list_entries has just reserved (the last counted).
void classify_list_entry(const list_entry& read, const location_unit& unit, std::uint32_t low,
                         std::uint32_t high) {
  locations_state& s = *state;
  location_list_type& e = s.entries[s.entry_count - 1];
  e = unavailable_entry(low, high);
  const std::span<const std::uint8_t> expression = read.expression;
  const classification c = placed(read.known ? *read.known : classify_by_run(expression, unit), unit);
  if (c.kind != location_kind::frame_base) {
    fill_entry(e, c, expression, true);
  } else if (s.frame_base_count > 1) {
    --s.entry_count;
    if (!append_frame_base_entries(expression, low, high)) append(unavailable_entry(low, high));
  } else if (s.frame_base_count == 1) {
    e = frame_base_entry(low, high, expression, s.frame_bases[0].frame_base_expression);
  }
}

// A value of the unit's address size, read in place for the sizes units have: a list's every
// entry begins with two.
std::uint64_t list_value(byte_reader& r, std::uint8_t size) {
  return size == 4 || size == 8 ? r.uint(size) : read_sized_value(r, size);
}

// An address of the unit's size: the low 32 bits of an 8-byte one.
std::uint32_t list_address(byte_reader& r, std::uint8_t size) {
  return static_cast<std::uint32_t>(list_value(r, size));
}

// The largest address of the size, cut to 32 bits as list addresses are.
std::uint32_t largest_address(std::uint8_t size) {
  return static_cast<std::uint32_t>(largest_sized_value(size));
}

// largest_end: largest_address of the unit's address size.
std::uint32_t list_base(const location_unit& unit, std::uint32_t begin, std::uint32_t end, std::uint32_t scope_low,
                        std::uint32_t largest_end) {
  std::uint32_t base = 0;
  if (unit.low_pc == 0 && unit.high_pc == 0) {
    if (unit.sources.compiler_kind == kCompilerMwEabiPpc && end != kAbsoluteEnd) base = section_base_of_address(scope_low);
  } else if (end != largest_end) {
    base = unit.low_pc;
  }
  if (unit.sources.compiler_kind == kCompilerCodewarriorS12 && unit.low_pc != 0 && unit.high_pc != 0 &&
      unit.high_pc < begin + base)
    base = 0;
  return base;
}

// Reads the list's entries that overlap [scope_low, scope_high] into the read table, each
// classified unless that needs a run.
void read_list_entries(std::uint32_t offset, const location_unit& unit, std::uint32_t scope_low,
                       std::uint32_t scope_high) {
  locations_state& s = *state;
  s.read_count = 0;
  s.read_offset = offset;
  s.read_unit = unit;
  s.read_overflowed = false;
  s.read_ended = false;
  s.read_for_parts = false;
  const std::span<const std::uint8_t> loc = unit.sources.debug_loc;
  if (loc.empty()) return;
  byte_reader r(loc, unit.sources.order);
  r.seek(offset);
  // A base-address selection entry (begin the largest address) carries no expression: the
  // entries after it are based on its end.
  std::optional<std::uint32_t> selected_base;
  const std::uint64_t largest = largest_sized_value(unit.address_size);
  const std::uint32_t largest_end = largest_address(unit.address_size);
  while (r.ok() && r.offset() < loc.size() - 1) {
    const std::uint64_t first = list_value(r, unit.address_size);
    std::uint32_t begin = static_cast<std::uint32_t>(first);
    std::uint32_t end = list_address(r, unit.address_size);
    if (!r.ok()) break;
    if (begin == 0 && end == 0) {
      s.read_ended = true;
      break;
    }
    if (first == largest) {
      selected_base = end;
      continue;
    }
    const std::size_t length = r.u16();
    if (!r.ok()) break;
    const std::size_t start = r.offset();
    const std::size_t stop = start + std::min(length, loc.size() - start);
    r.seek(stop);
    const std::uint32_t base =
        selected_base ? *selected_base : list_base(unit, begin, end, scope_low, largest_end);
    begin += base;
    end = end + base - 1;
    if (end < scope_low || begin > scope_high) continue;
    if (s.read_count >= kLocationTableSize) {
      s.read_overflowed = true;
      return;
    }
    list_entry& e = s.read[s.read_count++];
    e.begin = begin;
    e.end = end;
    e.expression = loc.subspan(start, stop - start);
    e.known = classify_without_run(e.expression, unit);
  }
}

// The entries of the list read last over [scope_low, scope_high], within the scope it was read
// for: clipped to the scope and sorted by low_pc.
void place_list_entries(std::uint32_t scope_low, std::uint32_t scope_high) {
  locations_state& s = *state;
  s.entry_count = 0;
  const location_unit& unit = s.read_unit;
  for (std::uint32_t i = 0; i < s.read_count; ++i) {
    const list_entry& read = s.read[i];
    if (read.end < scope_low || read.begin > scope_high) continue;
    if (s.entry_count >= kLocationTableSize) throw table_full{};
    ++s.entry_count;
    classify_list_entry(read, unit, std::max(read.begin, scope_low), std::min(read.end, scope_high));
  }
  if (s.read_overflowed) throw table_full{};
  // A list that the section's end cuts before its end-of-list entry, in an entry or an
  // expression, or that begins where the section has ended.
  const std::size_t loc_size = unit.sources.debug_loc.size();
  if (!s.read_ended && unit.sources.damage_output != nullptr)
    report_damaged_section(*unit.sources.damage_output,
                           s.read_offset >= loc_size
                               ? beyond_end(damaged_section::debug_loc, s.read_offset, unit.unit_offset)
                               : cut_by_end(damaged_section::debug_loc, s.read_offset, unit.unit_offset));
  if (s.entry_count == 0) {
    s.entry_count = 1;
    s.entries[0] = unavailable_entry(scope_low, scope_high);
  }
  auto first = s.entries.begin();
  auto last = first + s.entry_count;
  auto before = [](const location_list_type& a, const location_list_type& b) { return compare_location_low(a, b) < 0; };
  if (!std::is_sorted(first, last, before)) std::sort(first, last, before);
}

void read_list(std::uint32_t offset, const location_unit& unit, std::uint32_t scope_low, std::uint32_t scope_high) {
  read_list_entries(offset, unit, scope_low, scope_high);
  place_list_entries(scope_low, scope_high);
}

// Runs a classification; too many entries give the answer of no result over the scope.
template <class F>
std::uint8_t classified(F&& classification, std::uint32_t scope_low, std::uint32_t scope_high) {
  locations_state& s = *state;
  try {
    classification();
  } catch (const table_full&) {
    s.entry_count = 1;
    s.entries[0] = unavailable_entry(scope_low, scope_high);
  }
  note_used(s);
  return 0;
}

struct die_place {
  const debug_information_unit_type* unit = nullptr;
  const debug_information_type* die = nullptr;
  const debug_abbreviation_type* entry = nullptr;
};

die_place place_of(std::size_t unit, std::size_t die) {
  const auto& units = information_units();
  if (unit >= units.size() || die >= units[unit].dies.size()) return {};
  const debug_information_unit_type& u = units[unit];
  const debug_information_type& d = u.dies[die];
  return {&u, &d, die_abbreviation(u, d)};
}

// Through the DIE's value plan when it has one.
std::optional<std::size_t> first_attribute(const die_place& p, const die_value_plan* plan, std::uint16_t name) {
  if (p.entry == nullptr) return std::nullopt;
  const std::ptrdiff_t at = plan != nullptr ? plan->position_of(*p.entry, name) : p.entry->position_of(name);
  if (at < 0) return std::nullopt;
  return static_cast<std::size_t>(at);
}

std::span<const std::uint8_t> value_of(const die_place& p, std::size_t attribute) {
  return attribute_bytes(*p.unit, *p.die, attribute);
}

std::uint32_t number_of(const die_place& p, std::size_t attribute) {
  return static_cast<std::uint32_t>(attribute_as_number(*p.unit, *p.die, attribute));
}

// An attribute's form (the one DW_FORM_indirect named) and where its value begins; no place when
// the DIE's bytes do not reach it.
struct value_place {
  std::uint16_t form = 0;
  std::optional<std::uint32_t> offset;
};

// Through the DIE's value plan, or its one walk, which a function's three values share.
value_place place_in(const die_place& p, die_value_runs& runs, std::size_t attribute) {
  if (const auto place = planned_place(*p.unit, *p.die, *p.entry, runs, attribute)) return {place->second, place->first};
  if (const auto place = attribute_place(*p.unit, *p.die, attribute)) return {place->second, place->first};
  return {attribute_form(*p.unit, *p.die, attribute), std::nullopt};
}

std::uint32_t number_in(const die_place& p, const value_place& v) {
  return v.offset ? static_cast<std::uint32_t>(number_at(*p.unit, v.form, *v.offset)) : 0;
}

// The parts of a function's code: its one range (a DWARF 4 high PC is a length), or those its
// DW_AT_ranges lists (a hot and a cold part).
std::vector<address_range> code_parts_of(const die_place& f, die_value_runs& walked,
                                         const location_sources& sources) {
  if (const std::optional<std::size_t> ranges = first_attribute(f, walked.plan, DW_AT_ranges)) {
    const value_place v = place_in(f, walked, *ranges);
    return read_range_list(sources.debug_ranges, number_in(f, v), f.unit->address_size,
                           f.unit->low_pc, sources.order)
        .ranges;
  }
  const std::optional<std::size_t> low_attribute = first_attribute(f, walked.plan, DW_AT_low_pc);
  const std::optional<std::size_t> high_attribute = first_attribute(f, walked.plan, DW_AT_high_pc);
  const std::uint32_t low = low_attribute ? number_in(f, place_in(f, walked, *low_attribute)) : 0;
  std::uint32_t high = 0;
  if (high_attribute) {
    const value_place v = place_in(f, walked, *high_attribute);
    high = number_in(f, v);
    if (dwarf_form_class(v.form) == dwarf_form_kind::constant) high += low;
  }
  if (high != 0) --high;
  return {{low, high}};
}

// f is the place of DIE `function` of the unit.
std::uint8_t frame_base_of(const die_place& f, std::size_t unit, std::size_t function,
                           const location_sources& sources) {
  state->function_kept = false;
  if (f.entry == nullptr) return 0;
  die_value_runs walked{value_plan_of(*f.unit, *f.die)};
  const std::optional<std::size_t> frame_base = first_attribute(f, walked.plan, DW_AT_frame_base);
  if (!frame_base) return 0;
  const std::vector<address_range> parts = code_parts_of(f, walked, sources);
  const value_place base = place_in(f, walked, *frame_base);
  const std::uint16_t form = base.form;
  locations_state& s = *state;
  if (is_location_block_form(form)) {
    s.frame_base_count = 0;
    for (const address_range& part : parts) {
      if (s.frame_base_count >= kLocationTableSize) break;
      location_list_type& fb = s.frame_bases[s.frame_base_count++];
      fb = location_list_type{};
      fb.low_pc = part.low;
      fb.high_pc = part.high;
      if (base.offset) fb.frame_base_expression = bytes_at(*f.unit, form, *base.offset);
    }
    note_used(s);
    return 0;
  }
  if (!is_location_list_form(form)) {
    s.frame_base_count = 0;
    return 0;
  }
  // The list read over each part in turn, its entries gathered.
  std::uint32_t count = 0;
  for (const address_range& part : parts) {
    if (evaluation_stack_size() > 1) empty_evaluation_stack();
    s.frame_base_count = 0;
    if (std::uint8_t code =
            read_location_list(unit, function, *frame_base, part.low, part.high, sources))
      return code;
    for (std::uint32_t i = 0; i < s.entry_count && count < kLocationTableSize; ++i) {
      location_list_type& fb = s.frame_bases[count++];
      fb = location_list_type{};
      fb.low_pc = s.entries[i].low_pc;
      fb.high_pc = s.entries[i].high_pc;
      fb.frame_base_expression = s.entries[i].expression;
    }
  }
  s.frame_base_count = count;
  note_used(s);
  return 0;
}

}  // namespace

bool is_location_block_form(std::uint16_t form) {
  const dwarf_form_kind kind = dwarf_form_class(form);
  return kind == dwarf_form_kind::block || kind == dwarf_form_kind::expression_location;
}

bool is_location_list_form(std::uint16_t form) {
  const dwarf_form_kind kind = dwarf_form_class(form);
  return kind == dwarf_form_kind::constant || kind == dwarf_form_kind::section_offset ||
         (kind == dwarf_form_kind::reference && form != DW_FORM_ref_sig8);
}

std::span<const location_list_type> location_entries() {
  locations_state& s = *state;
  return {s.entries.data(), s.entry_count};
}

std::span<const location_list_type> frame_base_entries() {
  locations_state& s = *state;
  return {s.frame_bases.data(), s.frame_base_count};
}

void clear_frame_base_entries() { state->frame_base_count = 0; }

location_sources loaded_location_sources() {
  return {debug_loc_bytes(), elf_byte_order(), get_compiler_kind(), debug_ranges_bytes(), nullptr,
          elf_memory_at_zero(), elf_data_at_zero(), elf_code_at_zero()};
}

location_unit location_unit_of(const debug_information_unit_type& unit,
                               const location_sources& sources) {
  return {unit.address_size, unit.low_pc, unit.high_pc, sources, unit.unit_offset};
}

std::uint8_t classify_location_block(std::span<const std::uint8_t> expression, const location_unit& unit,
                                     std::uint32_t scope_low, std::uint32_t scope_high) {
  return classified([&] { classify_block(expression, unit, scope_low, scope_high); }, scope_low, scope_high);
}

std::uint8_t read_location_list_at(std::uint32_t offset, const location_unit& unit, std::uint32_t scope_low,
                                   std::uint32_t scope_high) {
  return classified([&] { read_list(offset, unit, scope_low, scope_high); }, scope_low, scope_high);
}

void read_location_list_for_parts(std::uint32_t offset, const location_unit& unit, std::uint32_t hull_low,
                                  std::uint32_t hull_high) {
  locations_state& s = *state;
  // Entries based on the section of the scope's start are placed part by part.
  if (unit.low_pc == 0 && unit.high_pc == 0 && unit.sources.compiler_kind == kCompilerMwEabiPpc) {
    s.read_offset = offset;
    s.read_unit = unit;
    s.read_for_parts = false;
    return;
  }
  read_list_entries(offset, unit, hull_low, hull_high);
  s.read_for_parts = !s.read_overflowed;
}

std::uint8_t location_list_part(std::uint32_t part_low, std::uint32_t part_high) {
  locations_state& s = *state;
  if (!s.read_for_parts) return read_location_list_at(s.read_offset, s.read_unit, part_low, part_high);
  return classified([&] { place_list_entries(part_low, part_high); }, part_low, part_high);
}

std::uint8_t classify_location_expression(std::size_t unit, std::size_t die, std::size_t attribute,
                                          std::uint32_t scope_low, std::uint32_t scope_high,
                                          const location_sources& sources) {
  const die_place p = place_of(unit, die);
  if (p.unit == nullptr) return classify_location_block({}, {}, scope_low, scope_high);
  return classify_location_block(value_of(p, attribute), location_unit_of(*p.unit, sources), scope_low, scope_high);
}

std::uint8_t read_location_list(std::size_t unit, std::size_t die, std::size_t attribute, std::uint32_t scope_low,
                                std::uint32_t scope_high, const location_sources& sources) {
  const die_place p = place_of(unit, die);
  if (p.unit == nullptr) return read_location_list_at(0, {}, scope_low, scope_high);
  return read_location_list_at(number_of(p, attribute), location_unit_of(*p.unit, sources), scope_low,
                               scope_high);
}

std::uint8_t find_frame_base(std::size_t unit, std::size_t die, const location_sources& sources) {
  const die_place start = place_of(unit, die);
  if (start.unit == nullptr) return 0;
  std::int32_t depth = start.die->depth;
  for (std::size_t i = die; i-- > 0;) {
    const die_place p = place_of(unit, i);
    if (p.die->depth >= depth) continue;
    if (p.entry != nullptr && (p.entry->tag == DW_TAG_subprogram || p.entry->tag == DW_TAG_inlined_subroutine))
      return frame_base_of(p, unit, i, sources);
    depth = p.die->depth;
  }
  return 0;
}

std::uint8_t find_frame_base_of_function(std::size_t unit, std::size_t function, const location_sources& sources) {
  locations_state& s = *state;
  if (s.function_kept && s.kept_unit == unit && s.kept_function == function) {
    s.frame_base_count = s.kept_count;
    return 0;
  }
  const die_place f = place_of(unit, function);
  if (f.unit == nullptr) return 0;
  const std::uint8_t code = frame_base_of(f, unit, function, sources);
  if (code == 0) {
    s.function_kept = true;
    s.kept_unit = unit;
    s.kept_function = function;
    s.kept_count = s.frame_base_count;
  }
  return code;
}

void forget_frame_base_function() { state->function_kept = false; }

int compare_location_low(const location_list_type& a, const location_list_type& b) {
  if (a.low_pc < b.low_pc) return -1;
  if (a.low_pc > b.low_pc) return 1;
  return 0;
}

void location_tables_clear() {
  locations_state& s = *state;
  std::fill_n(s.entries.begin(), s.entries_used, location_list_type{});
  std::fill_n(s.frame_bases.begin(), s.frame_bases_used, location_list_type{});
  s.entries_used = s.frame_bases_used = 0;
  s.entry_count = 0;
  s.frame_base_count = 0;
  s.function_kept = false;
  s.read_count = 0;
  s.read_unit = {};
  s.read_for_parts = false;
}

void dwarf_locations_init() { state.create(); }
void dwarf_locations_fini() { state.release(); }

}  // namespace qdx
