#include "loaders/dwarf_entries.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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

// DW_AT_inline of a function that is no abstract instance.
constexpr std::uint32_t DW_INL_not_inlined = 0;
constexpr std::uint16_t DW_AT_extension = 0x54;
constexpr std::uint16_t kMoreLengthMax = 0xFFFF;
// About what the records of a few batches of pass 1 take.
constexpr std::size_t kSymbolPassReadyChunks = 16;

// A DIE visited by pass 1 whose subtree the walk is in, with the function nearest above it
// (itself included). Its place keeps where its values were found, and its name and code are
// found once for all its children.
struct ancestor {
  die_place place;
  std::int32_t depth;
  std::optional<std::size_t> function;
  // Its code and name, found for its first child that needs them and kept for the others.
  std::optional<code_extent> code;
  std::optional<std::string_view> name;
  // The function nearest above that is no inlined copy: a copy runs in its frame, and has no
  // frame base of its own.
  std::optional<std::size_t> frame = std::nullopt;

  const code_extent& code_of(const dwarf_conversion_sources& sources) {
    if (!code) code = die_code_extent(place, sources);
    return *code;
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
bool is_class_tag(std::uint16_t tag) {
  return tag == DW_TAG_class_type || tag == DW_TAG_structure_type || tag == DW_TAG_union_type;
}

code_range unit_range(const die_place& p) {
  return {p.unit->code_low, p.unit->code_high};
}

// The ranges in which a function or data object is visible: its unit's code at depth 1, the
// enclosing scope's code below (the unit's when that states none), the program's when still
// none; DW_AT_start_scope moves the start of the first. An enclosing scope in parts (a hot and a
// cold part) gives each part.
struct visibility_parts {
  code_range first;
  std::span<const code_range> rest;  // the enclosing scope's other parts
};
visibility_parts visibility(const die_place& p, ancestor& parent,
                            const dwarf_conversion_sources& sources) {
  visibility_parts scope;
  if (p.die->depth == 1) {
    scope.first = unit_range(p);
  } else if (p.die->depth >= 2) {
    const code_extent& code = parent.code_of(sources);
    const std::span<const code_range> parts = code.each();
    scope.first = parts.front();
    scope.rest = parts.subspan(1);
    if (scope.first.empty() && scope.rest.empty()) scope.first = unit_range(p);
  }
  if (scope.first.empty() && scope.rest.empty())
    scope.first = {sources.program_low, sources.program_high};
  if (const std::optional<attribute_number> start = get_attribute_value(p, DW_AT_start_scope, sources))
    scope.first.low += start->value;
  return scope;
}

// A function is visible over the part of its enclosing scope that it is entered in.
code_range function_visibility(const die_place& p, ancestor& parent, std::uint32_t entry,
                               const dwarf_conversion_sources& sources) {
  const visibility_parts scope = visibility(p, parent, sources);
  if (scope.rest.empty() || scope.first.holds(entry)) return scope.first;
  for (const code_range& part : scope.rest)
    if (part.holds(entry)) return part;
  return scope.first;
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
  // A unit in parts keeps its low PC as the base of its lists; its objects are visible over the
  // span of its parts.
  unit.code_low = unit.low_pc;
  unit.code_high = unit.high_pc;
  if (find_attribute(p, DW_AT_ranges)) {
    const code_extent code = die_code_extent(p, sources);
    unit.code_low = code.range.low;
    unit.code_high = code.range.high;
  }
  const std::optional<attribute_number> stmt_list = get_attribute_value(p, DW_AT_stmt_list, sources);
  unit.stmt_list = stmt_list ? std::int64_t{stmt_list->value} : -1;
  unit.name = get_attribute_string(p, DW_AT_name).value_or(std::string());
  unit.comp_dir = get_attribute_string(p, DW_AT_comp_dir).value_or(std::string());
}

// Whether a DIE states code of its own (a low PC, or ranges).
bool states_code(const die_place& p) {
  return find_attribute(p, DW_AT_low_pc) || find_attribute(p, DW_AT_ranges);
}

// The abstract instance of an inlined function, which its inlined copies refer to: it has no
// code of its own.
bool is_abstract_instance(const die_place& p, const dwarf_conversion_sources& sources) {
  return get_attribute_u32(p, DW_AT_inline, DW_INL_not_inlined, sources) != DW_INL_not_inlined && !states_code(p);
}

// An object of a unit or namespace that its DIE does not place: a declaration (extern int x;),
// placed by the symbol table when x is defined in a unit built without debug information, and
// an object of a unit with no code of its own (-flto's early description) that no later DIE
// names as its origin, which the optimizer removed.
struct unplaced_object {
  die_place p;
  std::string_view name;
  std::uint32_t type_number;
  code_range scope;
  std::optional<std::uint32_t> address;
};

// What pass 1 reuses from one DIE to the next, so a symbol costs no allocation of its own.
// What an origin declares that its copies may leave out: its parameters and constants with no
// place of their own.
struct origin_object {
  std::uint32_t offset;
  std::string_view name;
  std::uint32_t type_number;
};

struct conversion_scratch {
  debug_type_draft procedure;
  // By origin offset, in every unit so far (-flto's copies name origins in other units).
  std::unordered_map<std::uint32_t, std::vector<origin_object>> origin_objects;
  std::vector<std::uint8_t> copied;
  // The walks of origins met in the unit being converted.
  origin_namings origins;
  std::vector<location_list_type> location_list;
  extra_info_data frame_base;
  // The unit's abstract instances of functions, by position, and the offsets of those that a
  // concrete function names as its origin.
  std::vector<std::size_t> abstract_instances;
  // The names of functions stored as inlined everywhere, in every unit so far.
  std::unordered_set<std::string> inlined_only;
  std::unordered_set<std::uint32_t> concrete_origins;
  // The origins that a function with code names, in every unit so far: -flto's early
  // description of a function is described again by its concrete copy in another unit.
  std::unordered_set<std::uint32_t> function_origins;
  // The units' declarations of objects, settled once every unit is converted by the names of
  // the external objects the units define; the early descriptions of objects, by the DIEs that
  // name them as their origin.
  bool declarations_described = false;
  std::vector<unplaced_object> declared;
  std::unordered_set<std::string_view> defined_globals;  // and the external functions'
  std::vector<unplaced_object> early;
  std::unordered_set<std::uint32_t> object_origins;
  // The code of the functions whose origins lie in another unit (-flto's partitions), by the
  // unit their origins lie in.
  std::unordered_map<std::size_t, std::vector<code_range>> source_code;
  // The units' own statics outside every namespace (objects and functions), for the external of
  // the name that only the symbol table knows (defined in a unit built without debug information,
  // or declared weak and defined nowhere, and described by no unit).
  std::vector<unplaced_object> statics;
  // The DIEs found above DIEs (by unit and position), so the walk back to a DIE's parent passes
  // over each earlier sibling's subtree once at most.
  std::unordered_map<std::uint64_t, std::size_t> parents;
};

// The DIE directly above d: the nearest before it one level less deep, or the one above an
// earlier sibling; the unit's own DIE, the first, at once for what lies in the unit directly (all
// of C), whatever came before it.
std::optional<die_place> parent_die(const die_place& d, conversion_scratch& scratch) {
  const std::int32_t depth = d.die->depth;
  const std::vector<debug_information_type>& dies = d.unit->dies;
  if (depth == 1 && !dies.empty() && dies.front().depth == 0) return d.in_unit(0);
  constexpr unsigned kPositionBits = 32;
  auto key = [&d](std::size_t position) {
    return (static_cast<std::uint64_t>(d.unit_index) << kPositionBits) | static_cast<std::uint64_t>(position);
  };
  std::vector<std::size_t> siblings{d.index};
  std::optional<std::size_t> above;
  for (std::size_t j = std::min(d.index, dies.size()); depth > 0 && j-- > 0;) {
    if (dies[j].depth == depth - 1) {
      above = j;
      break;
    }
    if (dies[j].depth != depth) continue;
    if (const auto known = scratch.parents.find(key(j)); known != scratch.parents.end()) {
      above = known->second;
      break;
    }
    siblings.push_back(j);
  }
  if (!above) return std::nullopt;
  for (const std::size_t j : siblings) scratch.parents.emplace(key(j), *above);
  return d.in_unit(*above);
}

// The declaration a definition completes, or the abstract instance an instance is of.
std::optional<die_place> completed_die(const die_place& d, const dwarf_conversion_sources& sources) {
  for (std::uint16_t code : {DW_AT_specification, DW_AT_abstract_origin})
    if (find_attribute(d, code)) return referenced_die(d, code, sources);
  return std::nullopt;
}

// The DIE's own linkage name, in DWARF 4's attribute or the older MIPS one.
std::optional<std::string> linkage_name(const die_place& p) {
  for (std::uint16_t code : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name})
    if (std::optional<std::string> linkage = get_attribute_string(p, code)) return linkage;
  return std::nullopt;
}

// A function's mangled name: its linkage name, that of the declaration or origin it names, else
// the symbol table's one name at its entry; empty when none is known.
std::string function_encoding(const die_place& f, const dwarf_conversion_sources& sources) {
  constexpr int kDiesWalked = 3;
  std::optional<die_place> at = f;
  for (int step = 0; at && step < kDiesWalked; ++step) {
    if (std::optional<std::string> linkage = linkage_name(*at)) return std::move(*linkage);
    at = completed_die(*at, sources);
  }
  const code_extent code = die_code_extent(f, sources);
  if (code.empty() || sources.functions == nullptr) return {};
  return std::string(sources.functions->mangled_name_at(code.entry));
}

// Where the name of a DIE (of any unit) is declared, as its mangled name says it: the namespaces
// and classes above it, and the function of a local class (its encoding kept in local). None
// where something above it is no part of a mangled name, or a namespace extension, which names
// its original only by reference.
std::optional<cxx_scope> cxx_scope_of(const die_place& d, const dwarf_conversion_sources& sources,
                                      conversion_scratch& scratch, std::string& local) {
  cxx_scope scope;
  for (std::optional<die_place> at = parent_die(d, scratch);; at = parent_die(*at, scratch)) {
    if (!at) return std::nullopt;
    const std::uint16_t tag = at->tag();
    if (tag == DW_TAG_compile_unit) break;
    if (tag == DW_TAG_lexical_block) continue;
    if (tag == DW_TAG_subprogram) {
      local = function_encoding(*at, sources);
      if (local.empty()) return std::nullopt;
      scope.local = local;
      break;
    }
    if (tag == DW_TAG_namespace && find_attribute(*at, DW_AT_extension)) return std::nullopt;
    if (tag != DW_TAG_namespace && !is_class_tag(tag)) return std::nullopt;
    scope.parts.insert(scope.parts.begin(), {own_name_text(*at), is_class_tag(tag)});
  }
  return scope;
}

// The function of the symbol table that a function DIE stands for: by the linkage name of the
// DIE or of the declaration or abstract instance it names (where C++ keeps it), else by its
// name; external when one of those DIEs says so. Without a linkage name, a C++ function of
// internal linkage, whose symbol is mangled all the same, in the scope of the last of those DIEs
// (a definition out of its namespace or class lies where its declaration does). Null when the
// table names no one function, or puts it at 0 where no code starts there (zero_is_code); settled then says whether the table was asked by a name the
// function's symbol would have (a linkage name, an external name, a mangled name it could make).
const function_symbol* symbol_table_function(const die_place& p, std::string_view name,
                                             const dwarf_conversion_sources& sources, conversion_scratch& scratch,
                                             bool* settled = nullptr, bool* at_zero = nullptr,
                                             bool zero_is_code = false) {
  if (settled != nullptr) *settled = false;
  if (at_zero != nullptr) *at_zero = false;
  if (sources.functions == nullptr) return nullptr;
  // An instance names its abstract instance, which may complete a declaration: three DIEs.
  constexpr int kDiesWalked = 3;
  std::optional<std::string> linkage;
  bool external = false;
  std::optional<die_place> at = p;
  die_place last = p;
  for (int step = 0; at && step < kDiesWalked; ++step) {
    last = *at;
    if (!linkage) linkage = linkage_name(*at);
    external = external || attribute_flag(*at, DW_AT_external);
    if (linkage && external) break;
    at = completed_die(*at, sources);
  }
  const function_symbol* f =
      sources.functions->find(linkage ? std::string_view(*linkage) : name, external, p.unit->name);
  bool asked = linkage || external;
  if (f == nullptr && !asked) {
    std::string local;
    if (const std::optional<cxx_scope> scope = cxx_scope_of(last, sources, scratch, local)) {
      asked = function_symbols::mangles(*scope, name);
      f = sources.functions->find_internal(*scope, name, p.unit->name);
    }
  }
  if (settled != nullptr) *settled = asked;
  if (at_zero != nullptr) *at_zero = f != nullptr && f->value == 0;
  return f != nullptr && (f->value != 0 || zero_is_code) ? f : nullptr;
}

// The code the symbol table gives a function, from its entry over its size.
code_extent symbol_table_code(const function_symbol& f) {
  code_extent code;
  code.range = {f.value, f.size > 1 ? f.value + f.size - 1 : f.value};
  code.entry = f.value;
  return code;
}

// How a function's symbol names its code.
enum class function_role : std::uint8_t {
  own,       // its name, and every part of its code
  clone,     // its code, but not its name, which the symbol table places elsewhere
  alias,     // its name, but not its code, which is another function's
  no_code,   // its name only
  dropped,   // its name, not available: it has no code anywhere
};

bool defines_external(const die_place& p, const dwarf_conversion_sources& sources);

// Stores a function's procedure type and symbol, and the address records its role gives.
step store_function(const die_place& p, std::string_view name, const code_extent& code, code_range scope,
                    function_role role, const die_naming& naming, const dwarf_conversion_sources& sources,
                    conversion_scratch& scratch, loader_output& out) {
  const std::uint32_t entry = code.entry;
  const std::uint32_t type_number = p.offset() + type_number_base;
  // The part it is entered in is the function the symbol table knows (its cold part a symbol of
  // its own).
  const code_range entered = code.part_holding(entry);

  debug_type_draft& procedure = scratch.procedure;
  procedure.clear();
  procedure.type_number = static_cast<std::int32_t>(type_number);
  procedure.type_code = type_code::procedure;
  procedure.name = name;
  procedure.more.size =
      entered.low < entered.high ? entered.high - entered.low + 1 : p.unit->address_size;
  procedure.more.return_type = die_type_number(p, naming, sources);
  if (!out.put_debug_type(procedure)) return {kElfErrorMemory, p.index};

  symbol_draft symbol;
  symbol.attribute = kAttributeFunction;
  symbol.flags = role == function_role::clone ? kSymbolFlagOrdinary | kSymbolFlagCodeOnly : kSymbolFlagOrdinary;
  // Outside every unit's code an external function is its name's answer, not another's static.
  if (role == function_role::own || role == function_role::alias) {
    if (defines_external(p, sources)) {
      symbol.flags |= kSymbolFlagExternal;
      if (!naming.name.empty()) scratch.defined_globals.insert(naming.name);
    } else if (p.die->depth == 1 && !naming.name.empty() && name == naming.name) {
      scratch.statics.push_back({p, naming.name, 0, {sources.program_low, sources.program_high}, {}});
    }
  }
  symbol.type_number = type_number;
  symbol.scope_start = scope.low;
  symbol.scope_end = scope.high;
  symbol.address = entry;
  symbol.name = name;
  if (role == function_role::dropped) {
    // As a variable the linker dropped: known by its name, with no place, never at 0.
    symbol.attribute = LOCATION_UNAVAILABLE;
    symbol.flags = kSymbolFlagNoCode;
    symbol.address = 0;
  }
  const debug_symbol_record* stored = out.put_debug_symbol(symbol);
  if (stored == nullptr) return {kElfErrorMemory, p.index};
  const step next{0, p.index + 1};
  if (role == function_role::alias || role == function_role::no_code || role == function_role::dropped) return next;
  // Each part is named by the function, so that a stop in its cold part is in it too.
  if (!out.put_debug_address(entry, stored)) return {kElfErrorMemory, p.index};
  for (const code_range& part : code.parts)
    if (part.low != entry && !out.put_debug_address(part.low, stored))
      return {kElfErrorMemory, p.index};
  return next;
}

// Whether a .debug_info offset lies in the unit (its header included).
bool in_unit(const debug_information_unit_type& unit, std::uint32_t offset) {
  const std::uint64_t end = std::uint64_t{unit.unit_offset} + unit.unit_length + (unit.is_64bit != 0 ? 12U : 4U);
  return offset >= unit.unit_offset && offset < end;
}

// The parameters and constants a copy with code leaves out of what its origin declares (clang
// writes no DIE for a parameter it removed from an inlined copy, gcc none for an inline
// function's static constant): in no place over the copy's code, where a namesake outside must
// not answer. Those with a place of their own (a static) and declarations are the origin's.
std::uint8_t store_objects_left_out(const die_place& p, std::uint32_t origin_offset, const code_extent& code,
                                    const dwarf_conversion_sources& sources, conversion_scratch& scratch,
                                    loader_output& out) {
  auto known = scratch.origin_objects.find(origin_offset);
  if (known == scratch.origin_objects.end()) {
    std::vector<origin_object> declared;
    const std::optional<die_place> origin = die_at_offset(origin_offset, &p);
    if (origin && origin->has_children()) {
      const std::size_t origin_end = subtree_end(*origin);
      for (std::size_t k = origin->index + 1; k < origin_end; ++k) {
        const die_place c = origin->in_unit(k);
        if (c.die->depth != origin->die->depth + 1) continue;
        // Of its variables, the constants: a variable the copy leaves out otherwise is one the
        // optimizer removed, common enough under gcc -O2 (a tenth more symbols for sqlite3) that
        // it is left to answer as before.
        if (c.tag() != DW_TAG_formal_parameter && !(c.tag() == DW_TAG_variable && find_attribute(c, DW_AT_const_value)))
          continue;
        if (attribute_flag(c, DW_AT_declaration) || find_attribute(c, DW_AT_location)) continue;
        const std::string_view name = die_name(c, sources);
        if (!name.empty()) declared.push_back({c.offset(), name, die_type_number(c, sources)});
      }
    }
    known = scratch.origin_objects.emplace(origin_offset, std::move(declared)).first;
  }
  if (known->second.empty()) return 0;
  const std::vector<origin_object>& declared = known->second;
  std::vector<std::uint8_t>& copied = scratch.copied;
  copied.assign(declared.size(), 0);
  std::size_t uncopied = declared.size();
  // Only the copy's children say what it copied, its parameters first: the scan ends once each
  // declared object is met, and the depths alone pass over the rest.
  const auto& dies = p.unit->dies;
  for (std::size_t k = p.index + 1; k < dies.size() && dies[k].depth > p.die->depth; ++k) {
    if (dies[k].depth != p.die->depth + 1) continue;
    const die_place c = p.in_unit(k);
    if (c.tag() != DW_TAG_formal_parameter && c.tag() != DW_TAG_variable) continue;
    const std::optional<std::uint32_t> o = reference_offset(c, DW_AT_abstract_origin, sources);
    if (!o) continue;
    for (std::size_t i = 0; i < declared.size(); ++i) {
      if (declared[i].offset != *o) continue;
      if (copied[i] == 0) {
        copied[i] = 1;
        if (--uncopied == 0) return 0;
      }
      break;
    }
  }
  for (std::size_t i = 0; i < declared.size(); ++i) {
    if (copied[i] != 0) continue;
    const origin_object& o = declared[i];
    for (const code_range& part : code.each()) {
      symbol_draft symbol;
      symbol.attribute = LOCATION_UNAVAILABLE;
      symbol.flags = kSymbolFlagOrdinary;
      symbol.type_number = o.type_number;
      symbol.name = o.name;
      symbol.scope_start = part.low;
      symbol.scope_end = part.high;
      if (out.put_debug_symbol(symbol) == nullptr) return kElfErrorMemory;
    }
  }
  return 0;
}

// The function's code and name go to own_code and own_name, for its children.
step convert_function(const die_place& p, ancestor& parent, const dwarf_conversion_sources& sources,
                      conversion_scratch& scratch, loader_output& out,
                      std::optional<code_extent>& own_code,
                      std::optional<std::string_view>& own_name) {
  // A declaration's parameters name nothing either.
  if (attribute_flag(p, DW_AT_declaration)) return {0, subtree_end(p)};
  const step next{0, p.index + 1};
  const bool subprogram = p.tag() == DW_TAG_subprogram;
  const std::optional<std::uint32_t> origin =
      subprogram ? reference_offset(p, DW_AT_abstract_origin, sources) : std::nullopt;
  if (origin) {
    scratch.concrete_origins.insert(*origin);
    if (states_code(p)) scratch.function_origins.insert(*origin);
  }
  if (is_abstract_instance(p, sources)) {
    // Settled once the unit's concrete functions are known.
    if (subprogram) scratch.abstract_instances.push_back(p.index);
    return next;
  }
  code_extent& code = own_code.emplace(die_code_extent(p, sources));
  const die_naming naming = die_name_and_origin_type(p, sources, scratch.origins);
  own_name = naming.name;
  function_role role = function_role::own;
  // A linker leaves a dropped function at 0: DWARF 4 over its length, before it from 0 to 0.
  const bool left_at_zero = code.entry == 0 && (!code.empty() || find_attribute(p, DW_AT_low_pc));
  if (subprogram && code.empty() && !left_at_zero) {
    // A function's early description, or another description without code of its origin (-flto
    // writes one for a clone's calls), whose concrete copy already named the function.
    if (scratch.function_origins.count(p.offset()) != 0 || (origin && scratch.function_origins.count(*origin) != 0))
      return next;
    // -flto's description of calls to a function of another unit whose code is another's (folded
    // as identical): the function's own DIE there stands for it.
    if (origin && !in_unit(*p.unit, *origin)) return next;
    // A folded twin: a jump to the other's code of its own, or an alias of it, whose address
    // keeps the other function's name.
    bool settled = false;
    if (const function_symbol* f = symbol_table_function(p, naming.name, sources, scratch, &settled, nullptr,
                                                         sources.locations.code_at_zero)) {
      code = symbol_table_code(*f);
      if (sources.functions->shares_entry(*f)) role = function_role::alias;
    } else if ((settled || sources.functions == nullptr) && !naming.name.empty()) {
      // One with no code anywhere (gcc folded it into another's clone, or inlined it
      // everywhere): not available. What it holds (a local class, -flto's) is still walked.
      return store_function(p, naming.name, code, function_visibility(p, parent, 0, sources),
                            function_role::dropped, naming, sources, scratch, out);
    }
  } else if (subprogram && left_at_zero) {
    // A copy the linker discarded (gold's duplicate of an inline function, lld's folded twin) is
    // left at 0: where the symbol table has the function elsewhere, its name goes there, and the
    // address records, parameters and locals are the kept copy's.
    bool settled = false;
    bool at_zero = false;
    if (const function_symbol* f = symbol_table_function(p, naming.name, sources, scratch, &settled, &at_zero)) {
      const code_extent kept = symbol_table_code(*f);
      step s = store_function(p, naming.name, kept, function_visibility(p, parent, kept.entry, sources),
                              function_role::alias, naming, sources, scratch, out);
      if (s.code == 0) s.next = subtree_end(p);
      return s;
    }
    // A function the linker dropped altogether has no code anywhere: its name is kept, not
    // available, and nothing else of it. Where code starts at 0, it is the one the symbol table
    // does not name there.
    if (!sources.locations.code_at_zero || (settled && !at_zero)) {
      if (naming.name.empty()) return {0, subtree_end(p)};
      step s = store_function(p, naming.name, code, function_visibility(p, parent, 0, sources),
                              function_role::dropped, naming, sources, scratch, out);
      if (s.code == 0) s.next = subtree_end(p);
      return s;
    }
  } else if (subprogram && naming.from_origin) {
    // A second concrete copy of one origin (gcc's partial inlining) is a clone where the symbol
    // table puts the function of that name at another entry.
    const function_symbol* f = symbol_table_function(p, naming.name, sources, scratch);
    if (f != nullptr && f->value != code.entry) role = function_role::clone;
  }
  // An inlined copy answers to no name of its origin's: in that name's chain its scope (its
  // caller's code) would decide whether a look-up finds it before the real function.
  std::string_view name =
      p.tag() == DW_TAG_inlined_subroutine && naming.from_origin ? std::string_view() : naming.name;
  if (code.empty()) {
    // A named function without code would answer its name with address 0, before the function
    // that has the code; a nameless one keeps its made name, but names no address.
    if (!name.empty()) return next;
    role = function_role::no_code;
  }
  const std::uint32_t entry = code.entry;
  std::string made;
  if (name.empty()) {
    made = entry > 0 ? "0x" + hex_long(entry).str() : "Unknown_Function_" + decimal_offset_name(p);
    name = made;
  }
  // An inlined copy's code is its caller's: the address it begins at (often its caller's first
  // instruction) is named by the function it lies in, never by the copy.
  if (p.tag() == DW_TAG_inlined_subroutine && role == function_role::own) role = function_role::no_code;
  step s = store_function(p, name, code, function_visibility(p, parent, entry, sources), role, naming, sources,
                          scratch, out);
  if (s.code == 0 && !code.empty())
    if (const std::optional<std::uint32_t> copied = subprogram ? origin : reference_offset(p, DW_AT_abstract_origin, sources))
      s.code = store_objects_left_out(p, *copied, code, sources, scratch, out);
  return s;
}

// The abstract instances of the unit that no concrete function completes (gcc keeps one for a
// function it inlined everywhere, and for one whose code is a copy or an alias of an identical
// function's), where the symbol table places them. An alias leaves its address to the function
// of the other name.
std::uint8_t settle_abstract_instances(const unit_die_places& dies, ancestor& unit_die,
                                       const dwarf_conversion_sources& sources, conversion_scratch& scratch,
                                       loader_output& out) {
  for (const std::size_t k : scratch.abstract_instances) {
    const die_place p = dies.place(k);
    if (scratch.concrete_origins.count(p.offset()) != 0 || scratch.function_origins.count(p.offset()) != 0) continue;
    const die_naming naming = die_name_and_origin_type(p, sources, scratch.origins);
    if (naming.name.empty()) continue;
    bool settled = false;
    const function_symbol* f =
        symbol_table_function(p, naming.name, sources, scratch, &settled, nullptr, sources.locations.code_at_zero);
    // With no symbol table to place it (none, or one too damaged to use), it has no place.
    if (sources.functions == nullptr) settled = true;
    if (f == nullptr) {
      // Inlined wherever it is called, with no code of its own: known by its name, not available.
      // One such name answers as well as a copy from each unit that inlines it.
      if (settled && scratch.inlined_only.insert(std::string(naming.name)).second) {
        const step s = store_function(p, naming.name, {}, function_visibility(p, unit_die, 0, sources),
                                      function_role::dropped, naming, sources, scratch, out);
        if (s.code != 0) return s.code;
      }
      continue;
    }
    const code_extent code = symbol_table_code(*f);
    const function_role role = sources.functions->shares_entry(*f) ? function_role::alias : function_role::own;
    const step s = store_function(p, naming.name, code, function_visibility(p, unit_die, code.entry, sources), role,
                                  naming, sources, scratch, out);
    if (s.code != 0) return s.code;
  }
  return 0;
}

symbol_more_data more_block(std::span<const std::uint8_t> expression, std::uint8_t address_size) {
  return {static_cast<std::uint16_t>(std::min<std::size_t>(expression.size(), kMoreLengthMax)), address_size,
          expression};
}

// The location entries of the last classification into the symbol: one entry gives its kind,
// address and expressions to the symbol itself, several (or one, as_list) become its location
// list. The symbol
// views the entries' bytes and the scratch until it is stored.
void take_locations(symbol_draft& symbol, std::uint8_t symbol_class, std::uint8_t address_size,
                    conversion_scratch& scratch, bool as_list) {
  const std::span<const location_list_type> entries = location_entries();
  const bool single = entries.size() == 1 && !as_list;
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

// What a data object's symbols share, whatever the scope they are stored for.
struct data_object {
  const die_place& p;
  std::string_view name;
  std::uint8_t symbol_class;
  std::uint32_t type_number;
  // The location: an expression block, or an offset into .debug_loc.
  bool block;
  std::span<const std::uint8_t> expression;
  std::uint32_t list_offset;
  // The list was read once for every part of the scope (read_location_list_for_parts).
  bool list_read_for_parts = false;
  // Flag bits the symbol takes besides its location's (kSymbolFlagExternal, kSymbolFlagOptimizedOut).
  std::uint8_t extra_flags = 0;
  // A function's object: the function's place in the unit, when known.
  bool in_function = false;
  std::optional<std::size_t> function = std::nullopt;
  // The unit its location is classified in (object_location_unit), made once for all its parts.
  std::optional<location_unit> unit = std::nullopt;
};

// The unit the object's location is classified in. Where data may lie at 0, the symbol table
// (where it has the object's kind of symbol) tells whether the object is the one there, or one
// the linker dropped and left there.
location_unit object_location_unit(const data_object& d, const dwarf_conversion_sources& sources) {
  location_unit unit = location_unit_of(*d.p.unit, sources.locations);
  const function_symbols* table = sources.functions;
  if (!unit.sources.data_at_zero || table == nullptr) return unit;
  std::optional<std::string> linkage = linkage_name(d.p);
  if (!linkage)
    if (const std::optional<die_place> declaration = completed_die(d.p, sources)) linkage = linkage_name(*declaration);
  const std::string_view function =
      d.function ? die_name(d.p.in_unit(*d.function), sources) : std::string_view();
  if (table->places_at_zero(d.name, linkage ? std::string_view(*linkage) : std::string_view(), d.in_function,
                            function, (d.extra_flags & kSymbolFlagExternal) != 0, d.p.unit->name))
    return unit;
  // Another object is at 0; or, for a static where the table may have lost its local symbols,
  // nothing tells.
  const bool may_be_unnamed = !table->has_locals && (d.extra_flags & kSymbolFlagExternal) == 0;
  unit.sources.data_at_zero = may_be_unnamed && !table->object_at_zero();
  return unit;
}

// Classifies the object's location over one scope and stores its symbol, and an address record
// for a static or register one; a loader error code.
std::uint8_t store_data_object(const data_object& d, code_range scope,
                               const dwarf_conversion_sources& sources, conversion_scratch& scratch,
                               loader_output& out) {
  if (evaluation_stack_size() > 1) empty_evaluation_stack();
  // The value's place is known from the walk: the classification reads its bytes directly.
  std::uint8_t code = 0;
  if (d.list_read_for_parts) {
    code = location_list_part(scope.low, scope.high);
  } else {
    const location_unit unit = d.unit ? *d.unit : object_location_unit(d, sources);
    code = d.block ? classify_location_block(d.expression, unit, scope.low, scope.high)
                   : read_location_list_at(d.list_offset, unit, scope.low, scope.high);
  }
  if (code != 0) return code;
  const std::span<const location_list_type> entries = location_entries();
  if (entries.empty()) return 0;

  symbol_draft symbol;
  symbol.attribute = d.symbol_class;
  symbol.flags = kSymbolFlagOrdinary;
  symbol.type_number = d.type_number;
  symbol.name = d.name;
  const location_list_type& e = entries.front();
  // A list's one entry over part of the scope leaves the object in the scope, in no place
  // elsewhere in it (gdb's <optimized out>), which a namesake outside must not answer for: it
  // stays a list over the whole scope.
  const bool part_of_scope = entries.size() == 1 && !d.block && !(e.low_pc == 0 && e.high_pc == 0) &&
                             (e.low_pc != scope.low || e.high_pc != scope.high);
  take_locations(symbol, d.symbol_class, d.p.unit->address_size, scratch, part_of_scope);
  symbol.flags |= d.extra_flags;
  if (entries.size() > 1 || part_of_scope) {
    symbol.scope_start = scope.low;
    symbol.scope_end = scope.high;
    return out.put_debug_symbol(symbol) != nullptr ? 0 : kElfErrorMemory;
  }
  if (e.low_pc == 0 && e.high_pc == 0) return 0;
  symbol.scope_start = e.low_pc;
  symbol.scope_end = e.high_pc;
  const std::uint32_t address = symbol.address;
  const debug_symbol_record* stored = out.put_debug_symbol(symbol);
  if (stored == nullptr) return kElfErrorMemory;
  const bool has_address_record = e.kind != LOCATION_LIST && e.kind != LOCATION_FRAME_BASE &&
                                  e.kind != LOCATION_EXPRESSION && e.kind != LOCATION_UNAVAILABLE;
  if (has_address_record && !out.put_debug_address(address, stored)) return kElfErrorMemory;
  return 0;
}

// A declaration of the unit's (or a namespace's) is kept with the place the symbol table gives
// its object, if any, for when no unit defines the object.
void note_declared_object(const die_place& p, ancestor& parent, std::string_view name, const die_naming& naming,
                          const dwarf_conversion_sources& sources, conversion_scratch& scratch) {
  std::optional<std::uint32_t> address;
  if (sources.functions != nullptr && !sources.functions->objects.empty()) {
    const std::optional<std::string> linkage = linkage_name(p);
    cxx_scope scope;
    std::string local;
    std::optional<cxx_scope> found;
    if (!linkage && p.die->depth > 1) found = cxx_scope_of(p, sources, scratch, local);
    if (linkage || p.die->depth == 1 || found) {
      if (found) scope = std::move(*found);
      const function_symbol* object =
          sources.functions->find_object(scope, name, linkage ? std::string_view(*linkage) : std::string_view());
      // A value the DWARF reader takes for a linker's mark of what it dropped is no place.
      if (object != nullptr && !is_dropped_address(object->value, p.unit->address_size)) address = object->value;
    }
  }
  scratch.declared.push_back(
      {p, name, die_type_number(p, naming, sources), visibility(p, parent, sources).first, address});
}

// Whether a unit-level object's or a function's DIE defines an external one: its own flag, or
// that of the declaration it completes.
bool defines_external(const die_place& p, const dwarf_conversion_sources& sources) {
  // A definition names its declaration; -flto's concrete object its early one, which may name a
  // declaration in turn.
  constexpr int kDiesWalked = 3;
  std::optional<die_place> at = p;
  for (int step = 0; at && step < kDiesWalked; ++step) {
    if (attribute_flag(*at, DW_AT_external)) return true;
    at = completed_die(*at, sources);
  }
  return false;
}

// -flto describes the units' objects in its <artificial> units: a static whose origin lies in a
// source unit is visible in the code of the functions whose origins lie there, not in all the
// code of the unit it is described in. Where no such function has code, the unit's scope stays.
void narrow_to_source_unit(const die_place& p, const dwarf_conversion_sources& sources, conversion_scratch& scratch,
                           visibility_parts& scope) {
  if (scratch.source_code.empty()) return;
  const std::optional<std::uint32_t> origin = reference_offset(p, DW_AT_abstract_origin, sources);
  if (!origin || in_unit(*p.unit, *origin)) return;
  const std::optional<die_place> source = die_at_offset(*origin, &p);
  if (!source) return;
  const auto it = scratch.source_code.find(source->unit_index);
  if (it == scratch.source_code.end() || it->second.empty()) return;
  scope.first = it->second.front();
  scope.rest = std::span<const code_range>(it->second).subspan(1);
}

// Each object declared and defined by no unit, once: a global symbol at the place the symbol
// table gives it, as DW_OP_addr would make it, else one that is not available; then each early
// description no DIE completes, not available, once a name.
std::uint8_t settle_unplaced_objects(const dwarf_conversion_sources& sources, conversion_scratch& scratch,
                                     loader_output& out) {
  constexpr std::uint8_t kOpAddr = 0x03;
  for (const unplaced_object& d : scratch.declared) {
    if (scratch.object_origins.count(d.p.offset()) != 0 || !scratch.defined_globals.insert(d.name).second) continue;
    const std::uint8_t size = d.p.unit->address_size == 8 ? 8 : 4;
    std::array<std::uint8_t, 9> expression{kOpAddr};
    for (std::uint8_t k = 0; k < size; ++k) {
      const unsigned shift = 8U * (sources.locations.order == byte_order::little ? k : size - 1U - k);
      expression[1U + k] = shift < 32 && d.address ? static_cast<std::uint8_t>(*d.address >> shift) : 0;
    }
    const std::size_t length = d.address ? 1U + size : 0U;
    data_object object{d.p, d.name, kAttributeGlobal, d.type_number, true,
                       std::span<const std::uint8_t>(expression.data(), length), 0};
    object.extra_flags = d.address ? kSymbolFlagExternal : kSymbolFlagOptimizedOut | kSymbolFlagExternal;
    if (std::uint8_t code = store_data_object(object, d.scope, sources, scratch, out)) return code;
  }
  // A global object in no place: its name, and no location.
  auto store_placeless = [&](const unplaced_object& d, std::uint8_t flags) {
    data_object object{d.p, d.name, kAttributeGlobal, d.type_number, true, {}, 0};
    object.extra_flags = flags;
    return store_data_object(object, d.scope, sources, scratch, out);
  };
  for (const unplaced_object& d : scratch.early) {
    if (scratch.object_origins.count(d.p.offset()) != 0 || !scratch.defined_globals.insert(d.name).second) continue;
    const std::uint8_t flags = defines_external(d.p, sources) ? kSymbolFlagOptimizedOut | kSymbolFlagExternal : 0;
    if (std::uint8_t code = store_placeless(d, flags)) return code;
  }
  // Outside its unit a static's name (an object's or a function's) means the external the symbol
  // table holds or refers to (an object or a function; a weak declaration nothing defines):
  // described nowhere, it is not available, and the static does not stand in.
  if (sources.functions != nullptr) {
    for (const unplaced_object& d : scratch.statics) {
      if (scratch.defined_globals.count(d.name) != 0) continue;
      const function_symbols& table = *sources.functions;
      if (!table.defines_global_function(d.name) && !table.refers_to(d.name) && table.find_object({}, d.name, {}) == nullptr)
        continue;
      scratch.defined_globals.insert(d.name);
      if (std::uint8_t code = store_placeless(d, kSymbolFlagOptimizedOut | kSymbolFlagExternal)) return code;
    }
  }
  scratch.declared.clear();
  scratch.early.clear();
  scratch.statics.clear();
  return 0;
}

// An object in a scope of several parts (the variables of a function in a hot and a cold part)
// gets a symbol for each part, so that it is found wherever the scope's code stops.
step convert_data_object(const die_place& p, ancestor& parent, std::optional<std::size_t> function,
                         std::optional<std::size_t> frame, const dwarf_conversion_sources& sources,
                         conversion_scratch& scratch, loader_output& out) {
  const step done{0, subtree_end(p)};
  const std::int32_t depth = p.die->depth;
  std::string made;
  const die_naming naming = die_name_and_origin_type(p, sources, scratch.origins);
  std::string_view name = naming.name;
  if (name.empty()) {
    made = decimal_offset_name(p);
    name = made;
  }
  // An object of a namespace is one of the unit's.
  const bool unit_level = depth == 1 || parent.place.tag() == DW_TAG_namespace;
  const std::uint8_t symbol_class =
      unit_level || find_attribute(p, DW_AT_external) ? kAttributeGlobal : kAttributeLocal;
  if (depth >= 2 && p.tag() == DW_TAG_formal_parameter) {
    const std::string_view function_name = parent.name_of(sources);
    if (!function_name.empty()) out.put_formal_parameter(function_name, name);
  }
  visibility_parts scope = visibility(p, parent, sources);
  // An object outside every function has no frame base, whatever an earlier one left.
  clear_frame_base_entries();
  if (depth > 1 && (frame || function)) {
    const std::uint8_t code = find_frame_base_of_function(p.unit_index, frame ? *frame : *function, sources.locations);
    if (code != 0) return {code, p.index};
  }

  const std::optional<attribute_at> location = find_attribute(p, DW_AT_location);
  const bool external = unit_level && location && made.empty() && defines_external(p, sources);
  if (depth == 1 && location && !external) narrow_to_source_unit(p, sources, scratch, scope);
  if (unit_level) {
    // What a DIE completes or is a copy of is placed by it.
    for (const std::uint16_t code : {DW_AT_specification, DW_AT_abstract_origin})
      if (const std::optional<std::uint32_t> origin = reference_offset(p, code, sources))
        scratch.object_origins.insert(*origin);
    if (scratch.declarations_described && made.empty() && !location && p.tag() == DW_TAG_variable &&
        attribute_flag(p, DW_AT_declaration)) {
      note_declared_object(p, parent, name, naming, sources, scratch);
      return done;
    }
    if (external) scratch.defined_globals.insert(name);
    if (depth == 1 && location && !external && made.empty() && p.tag() == DW_TAG_variable)
      scratch.statics.push_back({p, name, 0, {sources.program_low, sources.program_high}, {}});
  }
  if (!location) {
    // An object the optimizer removed keeps its name and no location: it is in no place, and its
    // name must not read as a number. A declaration is defined elsewhere; a scope with no code of its own (an abstract instance, -flto's early description, a
    // function folded into another's code) describes objects that other DIEs place.
    const bool scope_has_code = unit_level ? !unit_range(p).empty() : states_code(parent.place);
    if (!made.empty() || attribute_flag(p, DW_AT_declaration)) return done;
    // A function's constant has no place either, but its name is its scope's: a namesake outside
    // must not answer there (nor be written). A unit's or namespace's constants stay unstored.
    if (unit_level && find_attribute(p, DW_AT_const_value)) return done;
    if (!scope_has_code) {
      if (unit_level) scratch.early.push_back({p, name, die_type_number(p, naming, sources), scope.first, {}});
      return done;
    }
  } else if (!is_location_block_form(location->form) && !is_location_list_form(location->form)) {
    return done;
  }
  // No location is the empty expression: DWARF's own form of an object optimized away.
  const bool block = !location || is_location_block_form(location->form);
  data_object object{p,
                     name,
                     symbol_class,
                     die_type_number(p, naming, sources),
                     block,
                     location && block ? value_bytes(p, *location) : std::span<const std::uint8_t>(),
                     block ? 0 : value_u32(p, *location)};
  if (unit_level && !location)
    object.extra_flags = made.empty() && defines_external(p, sources) ? kSymbolFlagOptimizedOut | kSymbolFlagExternal
                                                                      : kSymbolFlagOptimizedOut;
  if (external) object.extra_flags = kSymbolFlagExternal;
  object.in_function = !unit_level;
  object.function = function;
  object.unit = object_location_unit(object, sources);
  if (!block && !scope.rest.empty()) {
    // A list is read once, and each part takes its entries from it.
    code_range hull = scope.first;
    for (const code_range& part : scope.rest) {
      hull.low = std::min(hull.low, part.low);
      hull.high = std::max(hull.high, part.high);
    }
    read_location_list_for_parts(object.list_offset, *object.unit, hull.low, hull.high);
    object.list_read_for_parts = true;
  }
  if (std::uint8_t code = store_data_object(object, scope.first, sources, scratch, out))
    return {code, p.index};
  for (const code_range& part : scope.rest)
    if (std::uint8_t code = store_data_object(object, part, sources, scratch, out))
      return {code, p.index};
  return done;
}

// Pass 1 over one unit: symbols, and the procedure types of functions.
std::uint8_t convert_unit_symbols(std::size_t unit, const dwarf_conversion_sources& sources, conversion_scratch& scratch,
                                  loader_output& out) {
  plan_unit_values(information_units()[unit]);
  scratch.origins.clear();
  scratch.abstract_instances.clear();
  scratch.concrete_origins.clear();
  scratch.parents.clear();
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
    const std::optional<std::size_t> frame = ancestors.empty() ? std::nullopt : ancestors.back().frame;
    step s{0, k + 1};
    std::optional<code_extent> code;
    std::optional<std::string_view> name;
    switch (p.tag()) {
      case DW_TAG_compile_unit:
        convert_compile_unit(p, sources);
        break;
      case DW_TAG_subprogram:
      case DW_TAG_inlined_subroutine:
        s = convert_function(p, parent, sources, scratch, out, code, name);
        break;
      case DW_TAG_variable:
      case DW_TAG_formal_parameter:
      case DW_TAG_constant:
        // A class gives its members' definitions only; a namespace its objects too (clang
        // defines them there, gcc at the unit's level, leaving their declarations there).
        if (is_class_tag(parent.place.tag()))
          s.next = subtree_end(p);
        else
          s = convert_data_object(p, parent, enclosing, frame, sources, scratch, out);
        break;
      case DW_TAG_label:
      case DW_TAG_lexical_block:
      case DW_TAG_namespace:
        break;
      case DW_TAG_class_type:
      case DW_TAG_structure_type:
      case DW_TAG_union_type:
        // gcc defines the members of a class local to a function inside the class; any other
        // class holds their declarations only, defined where the class's scope is.
        if (!enclosing) s.next = subtree_end(p);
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
                           std::move(code), name,
                           p.tag() == DW_TAG_subprogram ? std::optional<std::size_t>(k) : frame});
    k = s.next;
  }
  return settle_abstract_instances(dies, unit_die, sources, scratch, out);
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

// Whether a function's DIE may name its origin in another unit (-flto's partitions and early
// descriptions), so the origins named by functions with code are gathered before any unit is
// converted, whatever order the units come in.
bool origins_across_units() {
  for (const debug_abbreviation_unit_type& table : abbreviation_units())
    for (const debug_abbreviation_type& a : table.abbreviations) {
      if (a.tag != DW_TAG_subprogram) continue;
      const std::ptrdiff_t at = a.position_of(DW_AT_abstract_origin);
      if (at >= 0 && a.attribute_forms[static_cast<std::size_t>(at)] == DW_FORM_ref_addr) return true;
    }
  return false;
}

// The origins named by functions with code, and the code of those whose origins lie in another
// unit, by that unit.
void gather_function_origins(const dwarf_conversion_sources& sources, conversion_scratch& scratch) {
  for (std::size_t u = 0; u < information_units().size(); ++u) {
    const unit_die_places dies(u);
    for (std::size_t k = 0; k < dies.size(); ++k) {
      const die_place f = dies.place(k);
      if (f.tag() != DW_TAG_subprogram || !states_code(f)) continue;
      const std::optional<std::uint32_t> origin = reference_offset(f, DW_AT_abstract_origin, sources);
      if (!origin) continue;
      scratch.function_origins.insert(*origin);
      if (f.die->depth != 1 || in_unit(*f.unit, *origin)) continue;
      const std::optional<die_place> source = die_at_offset(*origin, &f);
      if (!source) continue;
      std::vector<code_range>& parts = scratch.source_code[source->unit_index];
      const code_extent code = die_code_extent(f, sources);
      for (const code_range& part : code.each())
        if (!part.empty()) parts.push_back(part);
    }
  }
}

bool declared_objects_described() {
  for (const debug_abbreviation_unit_type& table : abbreviation_units())
    for (const debug_abbreviation_type& a : table.abbreviations)
      if (a.tag == DW_TAG_variable && a.position_of(DW_AT_declaration) >= 0 && a.position_of(DW_AT_location) < 0)
        return true;
  return false;
}

std::uint8_t convert_debug_information(std::span<const std::uint8_t> debug_line, loader_output& out,
                                       const dwarf_conversion_sources& sources,
                                       const entries_converted_hook& entries_converted,
                                       const symbols_converted_hook& symbols_converted) {
  if (evaluation_stack_size() > 1) empty_evaluation_stack();
  forget_frame_base_function();
  const std::size_t units = information_units().size();
  // Each pass reads on a thread of its own while this one stores what it found.
  conversion_scratch scratch;
  scratch.declarations_described = declared_objects_described();
  // Where a program's records are many for its DIEs (C++), the calling thread is this pass's
  // longer side: the reading thread, when it would wait, readies the pages its records take.
  const pipeline_result symbols = run_pipelined(
      out, refusal_rule::stop_at_refusal,
      [&](loader_output& o) {
        // A location list cut by the end of .debug_loc is told among the pass's own lines.
        dwarf_conversion_sources symbol_sources = sources;
        symbol_sources.locations.damage_output = &o;
        if (origins_across_units()) gather_function_origins(symbol_sources, scratch);
        for (std::size_t u = 0; u < units; ++u)
          if (std::uint8_t code = convert_unit_symbols(u, symbol_sources, scratch, o)) return code;
        return settle_unplaced_objects(symbol_sources, scratch, o);
      },
      kSymbolPassReadyChunks);
  if (symbols.code != 0) return symbols.code;
  if (symbols.refused) return kElfErrorMemory;
  // The types read no location list: what holds them may go.
  dwarf_conversion_sources type_sources = sources;
  type_sources.functions = nullptr;
  type_sources.locations.debug_loc = {};
  type_sources.locations.debug_ranges = {};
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
    return ANALYZE_DEBUG_LINE(debug_line, sources.locations.order, o, sources.locations.code_at_zero);
  });
  renumber_line_files(lines.file_numbers);
  // The program ends at the first refusal, with the code of what was refused, whatever the
  // reading thread met after it.
  const std::uint8_t lines_error =
      !lines.refused ? lines.code : lines.refused_a_file ? kElfErrorFileTable : kElfErrorLineStore;
  return lines_error != 0 ? lines_error : types_error;
}

}  // namespace qdx
