#include "debugdb/debug_builders.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

#include "core/status.h"
#include "core/strkit.h"
#include "debugdb/debug_trees.h"

namespace qdx {

namespace {

constexpr std::size_t kMaxNameLength = 255;
constexpr std::string_view kOutOfMemory = "ERROR - Out of Memory";

std::string_view cut_name(std::string_view name) {
  return name.substr(0, std::min(name.size(), kMaxNameLength));
}

// The index mirrors the list; after a tree round trip it is gone and is made again from the
// list, with the finger's place noted.
template <class R>
void ensure_index(address_sorted_list<R>& list) {
  if (list.index_valid) return;
  list.index.clear();
  list.finger_position = list.index.end();
  for (R* r = list.head; r != nullptr; r = r->higher) {
    auto it = list.index.emplace_hint(list.index.end(), r->address, r);
    if (r == list.finger) list.finger_position = it;
  }
  list.index_valid = true;
}

// Links r where the walk from the finger would put it (see the header).
template <class R>
void insert_by_address(address_sorted_list<R>& list, R* r) {
  ensure_index(list);
  const std::uint32_t k = r->address;
  typename std::multimap<std::uint32_t, R*>::iterator hint;
  if (list.head == nullptr) {
    hint = list.index.end();
  } else if (unsigned_less(k, list.finger->address)) {
    hint = list.index.upper_bound(k);
  } else if (unsigned_greater(k, list.finger->address)) {
    hint = list.index.lower_bound(k);
  } else {
    hint = list.finger_position;
  }
  auto it = list.index.emplace_hint(hint, k, r);
  R* before = it == list.index.begin() ? nullptr : std::prev(it)->second;
  auto after_it = std::next(it);
  R* after = after_it == list.index.end() ? nullptr : after_it->second;
  r->lower = before;
  r->higher = after;
  if (before != nullptr) before->higher = r; else list.head = r;
  if (after != nullptr) after->lower = r; else list.tail = r;
  list.finger = r;
  list.finger_position = it;
}

void append_type(debug_database& db, debug_type_record& t) {
  if (db.type_tail == nullptr) {
    db.type_head = &t;
  } else {
    db.type_tail->next = &t;
  }
  db.type_tail = &t;
  db.type_index.emplace(t.type_number, &t);
}

debug_type_record& new_type(debug_database& db, std::string_view name, std::int32_t type_number,
                            std::int32_t type_code, std::uint16_t more_length,
                            std::span<const std::uint8_t> more_bytes) {
  debug_type_record& t = db.types.emplace_back();
  t.type_number = type_number;
  t.type_code = type_code;
  t.name = cut_name(name);
  t.more.more_length = more_length;
  t.more.more_bytes.assign(more_bytes.begin(), more_bytes.begin() + more_length);
  return t;
}

bool more_fits(std::uint16_t more_length, std::span<const std::uint8_t> more_bytes) {
  return more_length <= kMoreBytesRoom && more_length <= more_bytes.size();
}

// A new main record between its name neighbours in the list.
void link_main_record(debug_database& db, debug_symbol_record* r,
                      std::map<std::string_view, symbol_name_group>::iterator it) {
  debug_symbol_record* before = it == db.symbol_index.begin() ? nullptr : std::prev(it)->second.main;
  auto after_it = std::next(it);
  debug_symbol_record* after = after_it == db.symbol_index.end() ? nullptr : after_it->second.main;
  r->lower = before;
  r->higher = after;
  if (before != nullptr) before->higher = r; else db.symbol_head = r;
  if (after != nullptr) after->lower = r; else db.symbol_tail = r;
  db.symbol_finger = r;
}

// The new record r takes the list place of the group's main record m.
void replace_main_record(debug_database& db, debug_symbol_record* m, debug_symbol_record* r) {
  r->lower = m->lower;
  r->higher = m->higher;
  if (r->lower != nullptr) r->lower->higher = r; else db.symbol_head = r;
  if (r->higher != nullptr) r->higher->lower = r; else db.symbol_tail = r;
  m->lower = nullptr;
  m->higher = nullptr;
  db.symbol_finger = r;
}

void ensure_chain(symbol_name_group& group) {
  if (group.chain) return;
  auto chain = std::make_unique<std::multimap<std::uint32_t, debug_symbol_record*>>();
  for (debug_symbol_record* s = group.main; s != nullptr; s = s->same_name)
    chain->emplace_hint(chain->end(), scope_size(*s), s);
  group.chain = std::move(chain);
}

// Links r into its group's chain at the place of its scope size, behind the records of equal
// size; the first of the chain is the group's list record.
void link_into_chain(debug_database& db, symbol_name_group& group, debug_symbol_record* r) {
  auto it = group.chain->emplace(scope_size(*r), r);
  auto after_it = std::next(it);
  r->same_name = after_it == group.chain->end() ? nullptr : after_it->second;
  if (it == group.chain->begin()) {
    debug_symbol_record* m = group.main;
    replace_main_record(db, m, r);
    group.main = r;
  } else {
    std::prev(it)->second->same_name = r;
    db.symbol_finger = group.main;
  }
}

// A record of a name already in the list: on the chain before the first record of a greater
// scope size, so equal sizes stay in arrival order.
void chain_insert(debug_database& db, symbol_name_group& group, debug_symbol_record* r) {
  ensure_chain(group);
  link_into_chain(db, group, r);
}

// Takes r off its group's chain; the record after it takes its list place when it was first.
void unlink_from_chain(debug_database& db, symbol_name_group& group, debug_symbol_record* r) {
  auto [first, last] = group.chain->equal_range(scope_size(*r));
  auto it = std::find_if(first, last, [r](const auto& entry) { return entry.second == r; });
  if (it == last) return;
  debug_symbol_record* after = r->same_name;
  if (it == group.chain->begin()) {
    replace_main_record(db, r, after);
    group.main = after;
  } else {
    std::prev(it)->second->same_name = after;
  }
  group.chain->erase(it);
  r->same_name = nullptr;
}

}  // namespace

bool PUT_DEBUG_TYPE(debug_context& c, std::string_view name, std::int32_t type_number,
                    std::int32_t type_code, std::uint16_t more_length,
                    std::span<const std::uint8_t> more_bytes) {
  if (!more_fits(more_length, more_bytes)) return false;
  try {
    debug_database& db = c.db;
    debug_type_record& t = new_type(db, name, type_number, type_code, more_length, more_bytes);
    ++db.type_count;
    append_type(db, t);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool put_debug_type_ext(debug_context& c, std::string_view name, std::int32_t type_number,
                        std::int32_t type_code, std::uint16_t more_length,
                        std::span<const std::uint8_t> more_bytes, std::uint32_t target_type,
                        const dyn_lw_array& enum_values, const std::vector<std::string>& names,
                        std::uint32_t element_type, std::uint32_t size, std::uint32_t total_size,
                        const dyn_lw_array& dims_or_members, const dyn_bool_array& dim_flags,
                        std::uint32_t return_type, const array_dyn_lw_array& member_table) {
  if (!more_fits(more_length, more_bytes)) return false;
  debug_database& db = c.db;
  try {
    debug_type_record& t = new_type(db, name, type_number, type_code, more_length, more_bytes);
    debug_more_record& m = t.more;
    m.size = size;
    switch (type_code) {
      case type_code::enumeration:
        m.enum_values = enum_values;
        m.names = names;
        break;
      case type_code::array:
        m.element_type = element_type;
        m.dims_or_members = dims_or_members;
        m.dim_flags = dim_flags;
        m.names = names;
        m.total_size = total_size;
        break;
      case type_code::structure:
        m.names = names;
        m.dims_or_members = dims_or_members;
        m.member_table = member_table;
        break;
      case type_code::union_type:
        m.names = names;
        m.dims_or_members = dims_or_members;
        break;
      case type_code::small_pointer:
      case type_code::large_pointer:
        m.target_type = target_type;
        break;
      case type_code::qualifier:
      case type_code::type_name:
        m.target_type = target_type;
        m.size = 0;
        break;
      case type_code::procedure:
        m.return_type = return_type;
        break;
      default:
        break;
    }
    ++db.type_count;
    append_type(db, t);
    return true;
  } catch (const std::bad_alloc&) {
    // The record made before the failure stays unlinked in the store until the next free.
    status_line(kOutOfMemory);
    return false;
  }
}

std::uint32_t PUT_DEBUG_FILE(debug_context& c, std::string_view name, bool search) {
  debug_database& db = c.db;
  std::string stored(cut_name(name));
  std::replace(stored.begin(), stored.end(), '/', '\\');
  std::string key(upper_case(stored).view());
  if (search) {
    auto found = db.file_index.find(key);
    if (found != db.file_index.end()) return found->second;
  }
  if (db.files.size() >= kMaxDebugFiles) return 0;
  try {
    db.files.push_back(std::move(stored));
    auto number = static_cast<std::uint32_t>(db.files.size());
    db.file_index.emplace(std::move(key), number);
    return number;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

bool add_debug_file(debug_context& c, std::string_view name) {
  return PUT_DEBUG_FILE(c, name, false) > 0;
}

bool PUT_DEBUG_LINE(debug_context& c, std::uint32_t address, std::uint32_t file_number,
                    std::uint32_t line_number) {
  try {
    line_tree_to_list(c);
    debug_line_record& r = c.db.lines.records.emplace_back();
    r.address = address;
    r.file_number = file_number;
    r.line_number = line_number;
    insert_by_address(c.db.lines, &r);
    ++c.db.line_count;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool PUT_DEBUG_ADDRESS(debug_context& c, std::uint32_t address,
                       const debug_symbol_record* symbol) {
  try {
    address_tree_to_list(c);
    debug_address_record& r = c.db.addresses.records.emplace_back();
    r.address = address;
    r.symbol = symbol;
    insert_by_address(c.db.addresses, &r);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool PUT_DEBUG_SYMBOL(debug_context& c, std::uint8_t attribute, std::uint8_t flags,
                      std::uint32_t type_number, std::unique_ptr<symbol_more_block> more,
                      std::uint32_t scope_start, std::uint32_t scope_end, std::uint32_t address,
                      const dyn_location_list_array& location_list, std::string_view name,
                      std::unique_ptr<extra_info_record> extra_info) {
  debug_database& db = c.db;
  try {
    symbol_tree_to_list(c);
    debug_symbol_record& r = db.symbols.emplace_back();
    r.attribute = attribute;
    r.flags = flags;
    r.type_number = type_number;
    r.more = std::move(more);
    r.scope_start = scope_start;
    r.scope_end = scope_end;
    r.address = address;
    r.extra_info = std::move(extra_info);
    r.location_list = location_list;
    r.name = cut_name(name);
    auto [it, made] = db.symbol_index.try_emplace(std::string_view(r.name));
    if (made) {
      it->second.main = &r;
      link_main_record(db, &r, it);
    } else {
      chain_insert(db, it->second, &r);
    }
    ++db.symbol_count;
    db.new_symbol = &r;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void set_debug_symbol_scope(debug_context& c, const debug_symbol_record* symbol,
                            std::uint32_t scope_start, std::uint32_t scope_end) {
  if (symbol == nullptr) return;
  debug_database& db = c.db;
  // The database owns the record; the handle callers hold is const only to keep them from
  // changing what orders the lists.
  auto* r = const_cast<debug_symbol_record*>(symbol);
  auto group = db.symbol_index.find(std::string_view(r->name));
  if (group == db.symbol_index.end() || (group->second.main == r && r->same_name == nullptr)) {
    r->scope_start = scope_start;
    r->scope_end = scope_end;
    return;
  }
  symbol_tree_to_list(c);
  ensure_chain(group->second);
  unlink_from_chain(db, group->second, r);
  r->scope_start = scope_start;
  r->scope_end = scope_end;
  link_into_chain(db, group->second, r);
}

void reset_debug_counts(debug_context& c) {
  c.db.line_count = 0;
  c.db.symbol_count = 0;
  c.db.type_count = 0;
}

bool ctx_put_debug_type(std::string_view name, std::int32_t type_number, std::int32_t type_code,
                        std::uint16_t more_length, std::span<const std::uint8_t> more_bytes) {
  return PUT_DEBUG_TYPE(active_context(), name, type_number, type_code, more_length, more_bytes);
}

bool ctx_put_debug_type_ext(std::string_view name, std::int32_t type_number,
                            std::int32_t type_code, std::uint16_t more_length,
                            std::span<const std::uint8_t> more_bytes, std::uint32_t target_type,
                            const dyn_lw_array& enum_values, const std::vector<std::string>& names,
                            std::uint32_t element_type, std::uint32_t size,
                            std::uint32_t total_size, const dyn_lw_array& dims_or_members,
                            const dyn_bool_array& dim_flags, std::uint32_t return_type,
                            const array_dyn_lw_array& member_table) {
  return put_debug_type_ext(active_context(), name, type_number, type_code, more_length,
                            more_bytes, target_type, enum_values, names, element_type, size,
                            total_size, dims_or_members, dim_flags, return_type, member_table);
}

std::uint32_t ctx_put_debug_file(std::string_view name, bool search) {
  return PUT_DEBUG_FILE(active_context(), name, search);
}

bool ctx_add_debug_file(std::string_view name) {
  return add_debug_file(active_context(), name);
}

bool ctx_put_debug_line(std::uint32_t address, std::uint32_t file_number,
                        std::uint32_t line_number) {
  return PUT_DEBUG_LINE(active_context(), address, file_number, line_number);
}

bool ctx_put_debug_symbol(std::uint8_t attribute, std::uint8_t flags, std::uint32_t type_number,
                          std::unique_ptr<symbol_more_block> more, std::uint32_t scope_start,
                          std::uint32_t scope_end, std::uint32_t address,
                          const dyn_location_list_array& location_list, std::string_view name,
                          std::unique_ptr<extra_info_record> extra_info) {
  return PUT_DEBUG_SYMBOL(active_context(), attribute, flags, type_number, std::move(more),
                          scope_start, scope_end, address, location_list, name,
                          std::move(extra_info));
}

bool ctx_put_debug_address(std::uint32_t address, const debug_symbol_record* symbol) {
  return PUT_DEBUG_ADDRESS(active_context(), address, symbol);
}

void ctx_set_debug_symbol_scope(const debug_symbol_record* symbol, std::uint32_t scope_start,
                                std::uint32_t scope_end) {
  set_debug_symbol_scope(active_context(), symbol, scope_start, scope_end);
}

void ctx_reset_debug_counts() {
  reset_debug_counts(active_context());
}

}  // namespace qdx
