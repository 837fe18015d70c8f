#include "loaders/dwarf_entries.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/strkit.h"
#include "debugdb/debug_records.h"
#include "loaders/conversion_pipeline.h"
#include "loaders/dwarf_expression.h"
#include "loaders/dwarf_frame.h"
#include "loaders/dwarf_line.h"
#include "loaders/dwarf_types.h"

namespace qdx {

namespace {

constexpr std::uint16_t DW_AT_ranges = 0x55;
// DW_AT_inline of a function that is no abstract instance.
constexpr std::uint32_t DW_INL_not_inlined = 0;
constexpr std::uint16_t kMoreLengthMax = 0xFFFF;
// About what the records of a few batches of pass 1 take.
constexpr std::size_t kSymbolPassReadyChunks = 16;

// A DIE visited by pass 1 whose subtree the walk is in, with the function nearest above it
// (itself included).
// A DIE above the one converted; its place keeps where its values were found, and its name and
// code range are found once for all its children.
struct ancestor {
  die_place place;
  std::int32_t depth;
  std::optional<std::size_t> function;
  // Its code range and name, found for its first child that needs them and kept for the others.
  std::optional<code_range> range;
  std::optional<std::string_view> name;

  code_range code_range_of(const dwarf_conversion_sources& sources) {
    if (!range) range = die_code_range(place, sources);
    return *range;
  }
  std::string_view name_of(const dwarf_conversion_sources& sources) {
    if (!name) name = die_name(place, sources);
    return *name;
  }
};

// Where pass 1 goes on after a DIE, and what its conversion reported.
struct step {
  std::uint8_t code = 0;
  std::size_t next = 0;
};

bool is_function_tag(std::uint16_t tag) { return tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine; }

code_range unit_range(const die_place& p) { return {p.unit->low_pc, p.unit->high_pc}; }

// The range in which a function or data object is visible: its unit's at depth 1, the
// enclosing scope's below (the unit's when that states none), the program's when still none;
// DW_AT_start_scope moves its start.
code_range visibility(const die_place& p, ancestor& parent, const dwarf_conversion_sources& sources) {
  code_range scope;
  if (p.die->depth == 1) {
    scope = unit_range(p);
  } else if (p.die->depth >= 2) {
    scope = parent.code_range_of(sources);
    if (scope.empty()) scope = unit_range(p);
  }
  if (scope.empty()) scope = {sources.program_low, sources.program_high};
  if (const std::optional<attribute_number> start = get_attribute_value(p, DW_AT_start_scope, sources))
    scope.low += start->value;
  return scope;
}

void convert_compile_unit(const die_place& p, const dwarf_conversion_sources& sources) {
  debug_information_unit_type& unit = *p.unit;
  const std::optional<attribute_number> low = get_attribute_value(p, DW_AT_low_pc, sources);
  if (low) unit.low_pc = low->value;
  if (const std::optional<attribute_number> high = get_attribute_value(p, DW_AT_high_pc, sources)) {
    std::uint32_t h = high->value;
    if (dwarf_form_class(high->at.form) == dwarf_form_kind::constant) h += low ? low->value : 0;
    if (h != 0) --h;
    unit.high_pc = h;
  }
  const std::optional<attribute_number> stmt_list = get_attribute_value(p, DW_AT_stmt_list, sources);
  unit.stmt_list = stmt_list ? std::int64_t{stmt_list->value} : -1;
  unit.name = get_attribute_string(p, DW_AT_name).value_or(std::string());
  unit.comp_dir = get_attribute_string(p, DW_AT_comp_dir).value_or(std::string());
}

// The abstract instance of an inlined function, which its inlined copies refer to: it has no
// code of its own.
bool is_abstract_instance(const die_place& p, const dwarf_conversion_sources& sources) {
  return get_attribute_u32(p, DW_AT_inline, DW_INL_not_inlined, sources) != DW_INL_not_inlined &&
         !find_attribute(p, DW_AT_low_pc) && !find_attribute(p, DW_AT_ranges);
}

// What pass 1 reuses from one DIE to the next, so a symbol costs no allocation of its own.
struct conversion_scratch {
  debug_type_draft procedure;
  // The walks of origins met in the unit being converted.
  origin_namings origins;
  std::vector<location_list_type> location_list;
  extra_info_data frame_base;
};

// The function's code range and name go to own_range and own_name, for its children.
step convert_function(const die_place& p, ancestor& parent, const dwarf_conversion_sources& sources,
                      conversion_scratch& scratch, loader_output& out,
                      std::optional<code_range>& own_range,
                      std::optional<std::string_view>& own_name) {
  // A declaration's parameters name nothing either.
  if (attribute_flag(p, DW_AT_declaration)) return {0, subtree_end(p)};
  const step next{0, p.index + 1};
  if (is_abstract_instance(p, sources)) return next;
  const code_range range = die_code_range(p, sources);
  own_range = range;
  std::string made;
  const die_naming naming = die_name_and_origin_type(p, sources, scratch.origins);
  own_name = naming.name;
  // An inlined copy answers to no name of its origin's: in that name's chain its scope (its
  // caller's code) would decide whether a look-up finds it before the real function.
  std::string_view name =
      p.tag() == DW_TAG_inlined_subroutine && naming.from_origin ? std::string_view() : naming.name;
  if (name.empty()) {
    made = range.low > 0 ? "0x" + hex_long(range.low).str() : "Unknown_Function_" + decimal_offset_name(p);
    name = made;
  }
  const code_range scope = visibility(p, parent, sources);
  const std::uint32_t type_number = p.offset() + type_number_base;

  debug_type_draft& procedure = scratch.procedure;
  procedure.clear();
  procedure.type_number = static_cast<std::int32_t>(type_number);
  procedure.type_code = type_code::procedure;
  procedure.name = name;
  procedure.more.size = range.low < range.high ? range.high - range.low + 1 : p.unit->address_size;
  procedure.more.return_type = die_type_number(p, naming, sources);
  if (!out.put_debug_type(procedure)) return {kElfErrorMemory, p.index};

  symbol_draft symbol;
  symbol.attribute = kAttributeFunction;
  symbol.flags = kSymbolFlagOrdinary;
  symbol.type_number = type_number;
  symbol.scope_start = scope.low;
  symbol.scope_end = scope.high;
  symbol.address = range.low;
  symbol.name = name;
  const debug_symbol_record* stored = out.put_debug_symbol(symbol);
  if (stored == nullptr || !out.put_debug_address(range.low, stored)) return {kElfErrorMemory, p.index};
  return next;
}

symbol_more_data more_block(std::span<const std::uint8_t> expression, std::uint8_t address_size) {
  return {static_cast<std::uint16_t>(std::min<std::size_t>(expression.size(), kMoreLengthMax)), address_size,
          expression};
}

// The location entries of the last classification into the symbol: one entry gives its kind,
// address and expressions to the symbol itself, several become its location list. The symbol
// views the entries' bytes and the scratch until it is stored.
void take_locations(symbol_draft& symbol, std::uint8_t symbol_class, std::uint8_t address_size,
                    conversion_scratch& scratch) {
  const std::span<const location_list_type> entries = location_entries();
  const bool single = entries.size() == 1;
  scratch.location_list.clear();
  for (const location_list_type& e : entries) {
    location_list_type item;
    item.low_pc = e.low_pc;
    item.high_pc = e.high_pc;
    item.register_or_offset = e.register_or_offset;
    item.location_word = address_size;
    switch (e.kind) {
      case LOCATION_REGISTER:
        symbol.flags = symbol_class == kAttributeLocal ? kSymbolFlagLocalRegister : kSymbolFlagGlobalRegister;
        if (single) {
          symbol.attribute = LOCATION_REGISTER;
          symbol.address = e.register_or_offset;
        }
        item.value = e.register_or_offset;
        item.kind = LOCATION_REGISTER;
        break;
      case LOCATION_FRAME_BASE:
      case LOCATION_EXPRESSION:
        if (single) {
          symbol.attribute = static_cast<std::uint8_t>(e.kind);
          symbol.address = 0;
          symbol.more = more_block(e.expression, address_size);
          if (e.kind == LOCATION_FRAME_BASE) {
            scratch.frame_base = {0, e.frame_base_expression};
            symbol.extra_info = {&scratch.frame_base, 1};
          }
        }
        item.kind = e.kind;
        item.expression = e.expression;
        if (e.kind == LOCATION_FRAME_BASE) item.frame_base_expression = e.frame_base_expression;
        break;
      case LOCATION_UNAVAILABLE:
        // No address at all, and no address record; a global one is still found from anywhere.
        if (single) {
          symbol.attribute = LOCATION_UNAVAILABLE;
          symbol.address = 0;
          if (symbol_class == kAttributeGlobal) symbol.flags = kSymbolFlagGlobalUnavailable;
        }
        item.kind = LOCATION_UNAVAILABLE;
        break;
      default:
        if (single) symbol.address = e.value;
        item.value = e.value;
        item.kind = symbol_class;
        break;
    }
    if (!single) scratch.location_list.push_back(item);
  }
  if (!single) {
    symbol.attribute = LOCATION_LIST;
    symbol.address = 0;
    symbol.location_list = scratch.location_list;
  }
}

step convert_data_object(const die_place& p, ancestor& parent, std::optional<std::size_t> function,
                         const dwarf_conversion_sources& sources, conversion_scratch& scratch, loader_output& out) {
  const step done{0, subtree_end(p)};
  const step failed{kElfErrorMemory, p.index};
  const std::int32_t depth = p.die->depth;
  std::string made;
  const die_naming naming = die_name_and_origin_type(p, sources, scratch.origins);
  std::string_view name = naming.name;
  if (name.empty()) {
    made = decimal_offset_name(p);
    name = made;
  }
  const std::uint8_t symbol_class =
      depth == 1 || find_attribute(p, DW_AT_external) ? kAttributeGlobal : kAttributeLocal;
  if (depth >= 2 && p.tag() == DW_TAG_formal_parameter) {
    const std::string_view function_name = parent.name_of(sources);
    if (!function_name.empty()) out.put_formal_parameter(function_name, name);
  }
  const code_range scope = visibility(p, parent, sources);
  // An object outside every function has no frame base, whatever an earlier one left.
  clear_frame_base_entries();
  if (depth > 1 && function) {
    const std::uint8_t code = find_frame_base_of_function(p.unit_index, *function, sources.locations);
    if (code != 0) return {code, p.index};
  }

  const std::optional<attribute_at> location = find_attribute(p, DW_AT_location);
  if (!location) return done;
  const bool block = is_location_block_form(location->form);
  if (!block && !is_location_list_form(location->form)) return done;
  if (evaluation_stack_size() > 1) empty_evaluation_stack();
  // The value's place is known from the walk: the classification reads its bytes directly.
  const location_unit unit = location_unit_of(*p.unit, sources.locations);
  const std::uint8_t code = block ? classify_location_block(value_bytes(p, *location), unit, scope.low, scope.high)
                                  : read_location_list_at(value_u32(p, *location), unit, scope.low, scope.high);
  if (code != 0) return {code, p.index};
  const std::span<const location_list_type> entries = location_entries();
  if (entries.empty()) return done;

  symbol_draft symbol;
  symbol.attribute = symbol_class;
  symbol.flags = kSymbolFlagOrdinary;
  symbol.type_number = die_type_number(p, naming, sources);
  symbol.name = name;
  take_locations(symbol, symbol_class, p.unit->address_size, scratch);
  if (entries.size() > 1) {
    symbol.scope_start = scope.low;
    symbol.scope_end = scope.high;
    return out.put_debug_symbol(symbol) != nullptr ? done : failed;
  }
  const location_list_type& e = entries.front();
  if (e.low_pc == 0 && e.high_pc == 0) return done;
  symbol.scope_start = e.low_pc;
  symbol.scope_end = e.high_pc;
  const std::uint32_t address = symbol.address;
  const debug_symbol_record* stored = out.put_debug_symbol(symbol);
  if (stored == nullptr) return failed;
  const bool has_address_record = e.kind != LOCATION_LIST && e.kind != LOCATION_FRAME_BASE &&
                                  e.kind != LOCATION_EXPRESSION && e.kind != LOCATION_UNAVAILABLE;
  if (has_address_record && !out.put_debug_address(address, stored)) return failed;
  return done;
}

// Pass 1 over one unit: symbols, and the procedure types of functions.
std::uint8_t convert_unit_symbols(std::size_t unit, const dwarf_conversion_sources& sources, conversion_scratch& scratch,
                                  loader_output& out) {
  plan_unit_values(information_units()[unit]);
  scratch.origins.clear();
  const unit_die_places dies(unit);
  const std::size_t count = dies.size();
  std::vector<ancestor> ancestors;
  ancestor unit_die{count != 0 ? dies.place(0) : die_place(), 0, std::nullopt, std::nullopt, std::nullopt};
  for (std::size_t k = 0; k < count;) {
    const die_place p = dies.place(k);
    while (!ancestors.empty() && ancestors.back().depth >= p.die->depth) ancestors.pop_back();
    // The nearest DIE above; the reader's depths rise by one at most, so it is the one of
    // depth one less, and the unit's DIE when there is none.
    ancestor& parent = ancestors.empty() ? unit_die : ancestors.back();
    const std::optional<std::size_t> enclosing = ancestors.empty() ? std::nullopt : ancestors.back().function;
    step s{0, k + 1};
    std::optional<code_range> range;
    std::optional<std::string_view> name;
    switch (p.tag()) {
      case DW_TAG_compile_unit:
        convert_compile_unit(p, sources);
        break;
      case DW_TAG_subprogram:
      case DW_TAG_inlined_subroutine:
        s = convert_function(p, parent, sources, scratch, out, range, name);
        break;
      case DW_TAG_variable:
      case DW_TAG_formal_parameter:
      case DW_TAG_constant:
        s = convert_data_object(p, parent, enclosing, sources, scratch, out);
        break;
      case DW_TAG_label:
      case DW_TAG_lexical_block:
        break;
      default:
        // Passed over with its subtree; a code the table lacks moves on by one.
        if (p.entry != nullptr) s.next = subtree_end(p);
        break;
    }
    if (s.code != 0) return s.code;
    // A DIE without children is above none: the next DIE would take it off at once.
    if (p.has_children())
      ancestors.push_back({p, p.die->depth,
                           is_function_tag(p.tag()) ? std::optional<std::size_t>(k) : enclosing,
                           range, name});
    k = s.next;
  }
  return 0;
}

// Pass 2 over one unit: every type DIE; the first error is kept and the pass goes on.
std::uint8_t convert_unit_types(std::size_t unit, const dwarf_conversion_sources& sources,
                                type_pass_walks& walks, loader_output& out) {
  std::uint8_t first_error = 0;
  const debug_information_unit_type& u = information_units()[unit];
  const std::size_t count = u.dies.size();
  const debug_abbreviation_unit_type* table = unit_abbreviations(u);
  if (table == nullptr) return 0;
  // Most DIEs are no types: which abbreviations name a type is found once, so a DIE costs a
  // look at its abbreviation's number alone.
  walks.begin_unit(unit);
  const std::vector<debug_abbreviation_type>& entries = table->abbreviations;
  std::vector<std::uint8_t> names_type(entries.size());
  for (std::size_t a = 0; a < entries.size(); ++a) names_type[a] = is_type_tag(entries[a].tag) ? 1 : 0;
  plan_unit_values(u);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t a = u.dies[k].abbreviation;
    if (a >= names_type.size() || names_type[a] == 0) continue;
    const std::uint8_t code = convert_type_die(place_of_die(unit, k), sources, walks, out);
    if (first_error == 0) first_error = code;
  }
  return first_error;
}

}  // namespace

std::uint8_t convert_debug_information(std::span<const std::uint8_t> debug_line, loader_output& out,
                                       const dwarf_conversion_sources& sources,
                                       const entries_converted_hook& entries_converted,
                                       const symbols_converted_hook& symbols_converted) {
  if (evaluation_stack_size() > 1) empty_evaluation_stack();
  forget_frame_base_function();
  const std::size_t units = information_units().size();
  // Each pass reads on a thread of its own while this one stores what it found.
  conversion_scratch scratch;
  // Where a program's records are many for its DIEs (C++), the calling thread is this pass's
  // longer side: the reading thread, when it would wait, readies the pages its records take.
  const pipeline_result symbols = run_pipelined(
      out, refusal_rule::stop_at_refusal,
      [&](loader_output& o) {
        for (std::size_t u = 0; u < units; ++u)
          if (std::uint8_t code = convert_unit_symbols(u, sources, scratch, o)) return code;
        return std::uint8_t{0};
      },
      kSymbolPassReadyChunks);
  if (symbols.code != 0) return symbols.code;
  if (symbols.refused) return kElfErrorMemory;
  // The types read no location list: what holds them may go.
  dwarf_conversion_sources type_sources = sources;
  type_sources.locations.debug_loc = {};
  if (symbols_converted) symbols_converted();
  const pipeline_result types = run_pipelined(out, refusal_rule::try_every_store, [&](loader_output& o) {
    std::uint8_t first_error = 0;
    type_pass_walks walks;
    for (std::size_t u = 0; u < units; ++u) {
      const std::uint8_t code = convert_unit_types(u, type_sources, walks, o);
      if (first_error == 0) first_error = code;
    }
    return first_error;
  });
  const std::uint8_t types_error = types.code != 0 ? types.code : types.refused ? kElfErrorMemory : 0;
  if (entries_converted) debug_line = entries_converted();
  // The line program too: it reads the rows, this thread stores them.
  const pipeline_result lines = run_pipelined(out, refusal_rule::stop_at_refusal, [&](loader_output& o) {
    return ANALYZE_DEBUG_LINE(debug_line, sources.locations.order, o);
  });
  renumber_line_files(lines.file_numbers);
  // The program ends at the first refusal, with the code of what was refused, whatever the
  // reading thread met after it.
  const std::uint8_t lines_error =
      !lines.refused ? lines.code : lines.refused_a_file ? kElfErrorFileTable : kElfErrorLineStore;
  return lines_error != 0 ? lines_error : types_error;
}

}  // namespace qdx
