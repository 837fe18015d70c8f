/*
 * Turns names into addresses, and addresses into names or source lines, from two stores: a list of
 * user symbols, asked first, and the loaded debug database. A look-up leaves its details in one
 * shared source_location_record and its outcome in the found and not_available flags, so callers
 * read them before the next look-up overwrites them. symbol_value_in_stores() and
 * find_symbol_name() sit on top and choose by debug_info_active which set is asked first; the
 * map-list functions hold no symbols and answer not found. symbol_services_init() creates the
 * shared state, so it comes before any look-up.
 */
#include "debugdb/symbol_services.h"

#include <new>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "debugdb/debug_context.h"
#include "debugdb/debug_trees.h"
#include "debugdb/expression_evaluator.h"
#include "debugdb/object_store.h"
#include "debugdb/read_hooks.h"
#include "debugdb/symbol_evaluation.h"
#include "debugdb/symbol_text.h"

namespace qdx {

namespace {

constexpr std::int32_t kNoSymbolsDefined = 34;
constexpr std::int32_t kNotFound = -1;
constexpr std::size_t kShortNameLength = 16;
// Counts names, not records: symbols chained through same_name are listed together and count as
// one.
constexpr std::size_t kMaxGroupsListed = 10000;
// Follows the part shown of a name that is too long for its column: a name of 20 characters lists
// as its first 16 and this mark, one of 16 gets a space instead.
constexpr char kLongNameMarker = '\x04';
constexpr std::size_t kMaxNameLength = 255;

struct user_symbol {
  std::string name;
  std::uint32_t value;
};

struct services_state {
  source_location_record location;
  std::uint8_t debug_info_active = 0;
  short_string map_file_directory;
  // Oldest first; the newest is the first node the look-ups meet.
  std::vector<user_symbol> user_symbols;
  bool found = false;
  // The last look-up met a symbol of the name without a location at the PC.
  bool not_available = false;
  breakpoint_source_refresh refresh_breakpoints = nullptr;
};

constinit unit_state<services_state> state;

// Opens the scope to the whole address range and clears the type fields. source_file_number, line,
// type_record and symbol_record keep their old values; lookup_debug_symbol() clears the two record
// pointers itself.
void reset_location(source_location_record& l) {
  l.name.clear();
  l.address = 0;
  l.scope_start = 0;
  l.scope_end = 0xFFFFFFFF;
  l.type_number = 0;
  l.resolved_attribute = 0;
  l.attribute = 0;
  l.symbol_kind = 0;
}

// Restores the tree after a walk over the list, whatever ends the walk.
class symbol_list_scope {
 public:
  // From here to the destructor the symbols are linked as a list through higher, so nothing in
  // between may rely on the tree's order.
  symbol_list_scope() { ctx_symbol_tree_to_list(); }
  ~symbol_list_scope() { ctx_symbol_list_to_tree(); }
  symbol_list_scope(const symbol_list_scope&) = delete;
  symbol_list_scope& operator=(const symbol_list_scope&) = delete;
};

// The source look-ups ask the same few directories at every step: they read them once a load.
bool file_found(std::string_view path) {
  return source_file_exists(path);
}

// An ELF/DWARF name as an expression: its results become the evaluation state.
bool evaluate_elf_name(debug_context& c, std::string_view name,
                       const debug_type_record*& type_record) {
  expression_result r;
  // Only the result 1 counts as found. On any other, found_symbol is not written here and may
  // still be an earlier look-up's, so the caller must test the return value before using it.
  bool found = evaluate_symbol_expression(name, kMaxNameLength, kSearchFunctionFallback, r) == 1;
  if (found) {
    c.found_symbol = r.symbol_record;
    symbol_evaluation_state& e = c.evaluation;
    e.current_symbol = r.symbol_record;
    e.current_type_record = r.type_record;
    e.current_address = static_cast<std::int32_t>(r.address);
    e.current_type = r.type_code;
    if (r.type_record != nullptr) {
      // Points into the type record itself, not at a copy, so it is good only while that record
      // stays in the database.
      e.current_more = &r.type_record->more;
      e.current_symbol_more = nullptr;
    }
    e.location_kind = r.location_kind;
    e.resolved_attribute = r.resolved_attribute;
    e.symbol_kind = r.symbol_kind;
    type_record = r.type_record;
  }
  // Written on failure too, so the flag speaks of this look-up and not of the one before.
  c.db.symbol_out_of_scope = r.out_of_scope;
  return found;
}

// A C++ function's name that is no C expression (~counter, operator(), largest<int>): the
// function of that name, taken whole.
bool lookup_cxx_function(debug_context& c, std::string_view name) {
  const short_string whole = trim_both(name);
  const std::string_view text = whole.view();
  // A quick gate, not a proof: a<b and operator_count pass it too. They are turned down below
  // unless the whole text finds a record that is a function or carries kSymbolFlagNoCode.
  const bool cxx = text.find_first_of("~:<") != std::string_view::npos || text.starts_with("operator");
  if (!cxx) return false;
  const std::uint32_t pc = target_read_hooks().read_pc_hook();
  const debug_symbol_record* s = find_symbol_by_name(c, text, pc, kSearchFunctionFallback);
  const bool dropped = s != nullptr && (s->flags & kSymbolFlagNoCode) != 0;
  if (s == nullptr || (s->attribute != kAttributeFunction && !dropped)) return false;
  // The record found is evaluated as it stands: its name is parsed, not looked up again. An
  // operator's name holds what member and index syntax is spelt with (operator->, operator-,
  // operator[]), and a function has neither: its name alone is parsed.
  const std::string_view parsed = text.starts_with("operator") ? std::string_view("operator") : text;
  // Mode 0 is not kFreshSearch, so lookup_symbol() takes s as given. A fresh search would look for
  // the bare word operator and miss the record of operator->.
  if (!lookup_symbol(c, parsed, pc, kSearchFunctionFallback, s, 0)) return false;
  c.found_symbol = s;
  return true;
}

}  // namespace

// Hands out the shared record itself, not a copy: its contents change under the caller at the next
// look-up.
source_location_record& current_source_location() {
  return state->location;
}

std::uint8_t debug_info_active() {
  return state->debug_info_active;
}

void set_debug_info_active(std::uint8_t value) {
  state->debug_info_active = value;
}

// Null is allowed and means no refresh; clear_debug_information() tests for it before the call.
void install_breakpoint_source_refresh(breakpoint_source_refresh refresh) {
  state->refresh_breakpoints = refresh;
}

// Names are not checked for duplicates. A second entry is appended and hides the first, because
// the look-ups run from the newest back: after X = $10 and then X = $20, X reads $20. When memory
// runs out the list stays as it was.
void add_user_symbol(std::string_view name, std::uint32_t value) {
  try {
    state->user_symbols.push_back({std::string(short_string(name).view()), value});
  } catch (const std::bad_alloc&) {
    status_line("No more room for symbols.");
  }
}

void clear_user_symbols() {
  if (state->user_symbols.empty()) {
    show_error(kNoSymbolsDefined);
    return;
  }
  state->user_symbols.clear();
}

void list_user_symbols() {
  const std::vector<user_symbol>& symbols = state->user_symbols;
  if (symbols.empty()) {
    show_error(kNoSymbolsDefined);
    return;
  }
  // Holds the left entry until its partner comes, which gives two symbols a line. With three
  // symbols the third waits here and is printed after the loop, as is one left over when a key
  // press ends the loop early.
  std::string pending;
  for (auto it = symbols.rbegin(); it != symbols.rend() && !key_hit(); ++it) {
    short_string trimmed = trim_both(it->name);
    if (trimmed.empty()) continue;
    std::string entry(pad_left(std::string_view(it->name).substr(
                                   0, std::min(kShortNameLength, it->name.size())),
                               static_cast<int>(kShortNameLength))
                          .view());
    entry += trimmed.size() > kShortNameLength ? kLongNameMarker : ' ';
    entry += " $";
    entry += address_in_hex(it->value).view();
    if (pending.empty()) {
      pending = entry;
    } else {
      status_line(pending + " " + entry);
      pending.clear();
    }
  }
  if (!pending.empty()) status_line(pending);
}

// Names are trimmed on both sides and then compared exactly, so case counts. The location is reset
// even when nothing matches. found is set on a match and left alone on a miss; symbol_to_address()
// stores the final verdict.
bool find_user_symbol(std::string_view name, std::int32_t& value) {
  source_location_record& l = state->location;
  reset_location(l);
  const short_string wanted = trim_both(name);
  const std::vector<user_symbol>& symbols = state->user_symbols;
  for (auto it = symbols.rbegin(); it != symbols.rend(); ++it) {
    if (trim_both(it->name).view() != wanted.view()) continue;
    state->found = true;
    value = static_cast<std::int32_t>(it->value);
    l.address = it->value;
    l.source_file_number = 0;
    l.line = 0;
    l.name = it->name;
    l.scope_start = 0;
    l.scope_end = 0xFFFFFFFF;
    return true;
  }
  return false;
}

bool user_symbol_at_address(std::uint32_t address, short_string& name) {
  const std::vector<user_symbol>& symbols = state->user_symbols;
  for (auto it = symbols.rbegin(); it != symbols.rend(); ++it) {
    if (it->value != address) continue;
    // The newest symbol at the address decides: if its name is empty, an older one at the same
    // address is not tried.
    if (it->name.empty()) return false;
    name = trim_both(it->name);
    source_location_record& l = state->location;
    l.address = it->value;
    l.source_file_number = 0;
    l.line = 0;
    l.name = it->name;
    return true;
  }
  return false;
}

// Runs the name through the evaluator that fits the loader and copies the evaluation state into
// the location. There are three outcomes: true with value set; false with not_available set, when
// the symbol is known but has no place, the location still giving its name, scope and type; and
// plain false when the name does not resolve or no debug information is loaded. value is written
// only in the first case.
bool lookup_debug_symbol(std::string_view name, std::int32_t& value) {
  source_location_record& l = state->location;
  reset_location(l);
  l.type_record = nullptr;
  l.symbol_record = nullptr;
  state->found = false;
  state->not_available = false;
  if (get_debug_info_loaded() == 0) return false;
  debug_context& c = active_context();
  const debug_type_record* type_record = nullptr;
  bool found = false;
  if (c.file_loader_number == loader_number::elf_dwarf) {
    found = evaluate_elf_name(c, name, type_record);
    // Tried second, so a text that resolves as an expression keeps that meaning.
    if (!found && lookup_cxx_function(c, name)) {
      found = true;
      type_record = c.evaluation.current_type_record;
    }
  } else {
    const debug_symbol_record* s = nullptr;
    found = lookup_symbol(c, name, target_read_hooks().read_pc_hook(), kSearchFunctionFallback,
                          s, kFreshSearch);
    c.found_symbol = s;
  }
  const debug_symbol_record* s = c.found_symbol;
  if (!found || s == nullptr) return false;
  const symbol_evaluation_state& e = c.evaluation;
  // Either field alone can mark the place as missing, so both have to differ from
  // LOCATION_UNAVAILABLE.
  const bool has_place =
      e.location_kind != LOCATION_UNAVAILABLE && e.resolved_attribute != LOCATION_UNAVAILABLE;
  l.name = s->name.view();
  l.scope_start = s->scope_start;
  l.scope_end = s->scope_end;
  l.address = static_cast<std::uint32_t>(e.current_address);
  l.type_number = static_cast<std::uint16_t>(e.current_type);
  l.resolved_attribute = e.resolved_attribute;
  l.symbol_kind = e.symbol_kind;
  l.attribute = s->attribute;
  l.type_record = type_record;
  l.symbol_record = s;
  if (!has_place) {
    // Known, but no value to give: the address 0 the evaluation holds is no place of it.
    l.address = 0;
    l.resolved_attribute = LOCATION_UNAVAILABLE;
    state->not_available = true;
    return false;
  }
  value = e.current_address;
  state->found = true;
  return true;
}

bool debug_symbol_at_address(std::uint32_t address, short_string& name) {
  if (get_debug_info_loaded() == 0) return false;
  // A DWARF object held in a register has its address record at the register's number, which
  // is no place in memory: the address is not its, but may be another record's.
  const debug_address_record* r = ctx_find_address_record(address, [](const debug_address_record& a) {
    return a.symbol != nullptr && (active_context().file_loader_number != loader_number::elf_dwarf ||
                                   a.symbol->attribute != LOCATION_REGISTER);
  });
  if (r == nullptr) return false;
  name = r->symbol->name.view();
  source_location_record& l = state->location;
  l.name = r->symbol->name.view();
  l.address = r->address;
  l.scope_start = r->symbol->scope_start;
  l.scope_end = r->symbol->scope_end;
  // No type is evaluated for a bare address, so whatever an earlier look-up by name left in these
  // fields is wiped.
  l.type_number = 0;
  l.resolved_attribute = 0;
  l.attribute = 0;
  l.symbol_kind = 0;
  return true;
}

// True means that both the line and its source file were found; the file's path is not handed
// back. The location is filled before the file is looked for, so after a false answer it may
// already hold this line and its address.
bool find_source_for_address(std::uint32_t address) {
  if (get_debug_info_loaded() == 0) return false;
  const debug_line_record* line = ctx_find_line_by_address(address);
  if (line == nullptr) return false;
  source_location_record& l = state->location;
  l.address = line->address;
  l.source_file_number = line->file_number;
  l.line = static_cast<std::uint16_t>(line->line_number);
  const short_string candidate =
      upper_case(ctx_get_source_file_slot(static_cast<std::int32_t>(line->file_number)).view());
  if (candidate.empty()) return false;
  // The first hit ends the search. For SRC\MAIN.C the tries are that name as it stands, directory
  // followed by SRC\MAIN.C, directory followed by MAIN.C, and last the search path list.
  if (file_found(candidate)) return true;
  const short_string directory = add_backslash(trim_both(get_loaded_file_name()).view());
  const short_string file = just_filename(candidate);
  if (file_found(directory.str() + candidate.str())) return true;
  if (file_found(directory.str() + file.str())) return true;
  return !search_path_list(candidate).empty();
}

void list_debug_symbols() {
  if (get_symbol_tree() == nullptr) return;
  symbol_list_scope as_list;
  const debug_context& c = active_context();
  std::size_t groups = 0;
  const debug_symbol_record* g = get_debug_symbol_list();
  for (; g != nullptr && groups < kMaxGroupsListed; g = g->higher, ++groups)
    for (const debug_symbol_record* s = g; s != nullptr; s = s->same_name)
      status_line(format_symbol_line(c, s).view());
  // A list that stops short says so, or it would read as all the program holds.
  if (g != nullptr)
    status_line("MAP stopped after the first " + std::to_string(kMaxGroupsListed) +
                " names; the debug information holds " + std::to_string(get_debug_symbol_count()) + " symbols.");
}

void clear_debug_information() {
  // Goes first because find_source_for_address() and the debug look-ups return false once it is 0,
  // so a refresh that calls them does not reach into the emptied database.
  set_debug_info_loaded(0);
  ctx_clear_debug_database();
  ctx_release_object_records();
  // The flag is already clear, so every breakpoint loses its source position.
  if (state->refresh_breakpoints != nullptr) state->refresh_breakpoints();
  ctx_clear_source_file_slots();
}

bool source_position_available() {
  return false;
}

// User symbols win over debug symbols of the same name. If both miss, a name over 16 characters is
// tried again cut to 16, except with ELF/DWARF and ImageCraft databases: abcdefghijklmnopqrst is
// then sought as abcdefghijklmnop. A symbol known without a place stops the retry, since the cut
// name could hit a different symbol.
std::int32_t symbol_to_address(std::string_view name) {
  std::int32_t value = 0;
  // A matching user symbol ends look_up before lookup_debug_symbol() gets to clear this flag, so
  // without this line an old value would survive.
  state->not_available = false;
  auto look_up = [&value](std::string_view n) {
    return find_user_symbol(n, value) || lookup_debug_symbol(n, value);
  };
  bool found = look_up(name);
  std::uint8_t loader = get_file_loader_number();
  if (!found && !state->not_available && name.size() > kShortNameLength &&
      loader != loader_number::elf_dwarf && loader != loader_number::imagecraft)
    found = look_up(name.substr(0, kShortNameLength));
  state->found = found;
  return found ? value : kNotFound;
}

// Needed beside the returned value: a symbol at 0xFFFFFFFF yields -1, the same number as
// kNotFound.
bool symbol_to_address_found() {
  return state->found;
}

bool symbol_not_available() {
  return state->not_available;
}

// Shows at least address_digits() digits, and more when the value needs them, so no leading digit
// is lost. If hex_long() gives 00012345, first is 3 and needed is 5: with address_digits() at 4
// the result is 12345, at 6 it is 012345. An address of 0 has no nonzero digit and counts as
// needing one.
short_string address_in_hex(std::uint32_t address) {
  const short_string hex = hex_long(address);
  const std::size_t first = hex.view().find_first_not_of('0');
  const std::size_t needed = first == std::string_view::npos ? 1 : hex.size() - first;
  const std::size_t digits = std::min<std::size_t>(std::max<std::size_t>(address_digits(), needed), hex.size());
  return short_string(hex.view().substr(hex.size() - digits));
}

// A hit also moves the shared location to that symbol. On a miss name gets the plain hex text,
// which find_symbol_name() takes as the sign that nothing was found.
void address_to_symbol(std::uint32_t address, short_string& name) {
  if (user_symbol_at_address(address, name)) return;
  if (debug_symbol_at_address(address, name)) return;
  name = address_in_hex(address);
}

std::int32_t map_list_symbol_value(std::string_view name) {
  // Both lists are searched, and again with the name cut; each search resets the location.
  int searches = name.size() > kShortNameLength ? 4 : 2;
  for (int i = 0; i < searches; ++i) reset_location(state->location);
  state->found = false;
  return kNotFound;
}

void map_list_symbol_name(std::uint32_t address, short_string& text) {
  text = address_in_hex(address);
}

bool map_list_source_position(std::uint32_t) {
  return false;
}

bool clear_map_lists() {
  set_debug_info_loaded(0);
  return false;
}

std::uint8_t map_list_core() {
  return selected_core();
}

bool find_source_position(std::uint32_t address) {
  return state->debug_info_active == 1 ? find_source_for_address(address)
                                       : map_list_source_position(address);
}

// The second set is asked only while found is false. As map_list_symbol_value() finds nothing,
// symbol_to_address() supplies the answer in either order.
symbol_value symbol_value_in_stores(std::string_view name) {
  std::int32_t value = 0;
  if (state->debug_info_active == 1) {
    value = symbol_to_address(name);
    // A symbol known without a place is the answer: the other set is not asked for one.
    if (!state->found && !state->not_available) value = map_list_symbol_value(name);
  } else {
    value = map_list_symbol_value(name);
    if (!state->found) value = symbol_to_address(name);
  }
  if (!state->found) return {std::nullopt, state->not_available};
  // A user symbol has resolved_attribute 0 from reset_location() and so does not count as a
  // register; kinds 2 and 10 say that value is a register number.
  return {value, false, is_register_location(state->location.resolved_attribute)};
}

// The test for a miss is by text: a name equal to the address's own hex form means the first set
// had none, and the other is asked.
void find_symbol_name(std::uint32_t address, short_string& name) {
  if (state->debug_info_active == 1) {
    address_to_symbol(address, name);
    if (name == address_in_hex(address)) map_list_symbol_name(address, name);
  } else {
    map_list_symbol_name(address, name);
    if (name == address_in_hex(address)) address_to_symbol(address, name);
  }
}

// User symbols stay in both cases; clear_user_symbols() is what drops them.
void clear_all_symbols() {
  if (state->debug_info_active == 1) {
    clear_debug_information();
  } else {
    clear_map_lists();
  }
}

void load_map(std::string_view /*file_name*/) {
  status_line("Loadmap is not active in this version.");
}

short_string map_file_directory() {
  return state->map_file_directory;
}

void set_map_file_directory(std::string_view directory) {
  state->map_file_directory = short_string(directory);
}

std::uint8_t symbol_store_core() {
  return state->debug_info_active == 1 ? selected_core() : map_list_core();
}

void symbol_services_init() {
  state.create();
}

void symbol_services_fini() {
  state.release();
}

}  // namespace qdx
