#include "debugdb/debug_builders.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <new>
#include <type_traits>
#include <utility>

#include "core/interned_texts.h"
#include "core/record_region.h"
#include "core/status.h"
#include "core/strkit.h"
#include "debugdb/debug_trees.h"

namespace qdx {

namespace {

constexpr std::size_t kMaxNameLength = 255;
constexpr std::string_view kOutOfMemory = "ERROR - Out of Memory";

// File names are stored with '\\' between their parts.
char stored_separator(char ch) { return ch == '/' ? '\\' : ch; }

std::string_view cut_name(std::string_view name) {
  return name.substr(0, std::min(name.size(), kMaxNameLength));
}

// How far an insertion walks from the finger before it starts again from the nearest sample. A
// record seldom lands a few places from the one linked in before it: it lands next to it, or far
// away, and in a large database, whose records lie in arrival order, each step is a cache miss.
constexpr std::size_t kFingerSteps = 2;
// How far a walk goes along a name's chain before the chain gets an index of its own.
constexpr std::size_t kChainSteps = 8;

template <class Samples>
using sample_position = typename decltype(Samples::by_key)::iterator;

// Samples only speed the walks up: one that finds no room is not taken.
template <class Samples, class K, class R>
void add_sample(Samples& samples, sample_position<Samples> hint, const K& key, R* r) {
  try {
    samples.by_key.emplace_hint(hint, key, r);
  } catch (const std::bad_alloc&) {
  }
}

// The last record of a list or chain for which `within` holds (null when the first record
// fails), where `within` holds for a leading part of it: the walk starts at the sample before
// `bound`, the first sample that fails it, or at the first record. A long walk leaves its middle
// as a sample, so the next walk into that stretch is short.
template <class Samples, class R, class Next, class Within, class KeyOf>
R* last_within(Samples& samples, sample_position<Samples> bound, R* first, Next next,
               Within within, KeyOf key_of) {
  R* at = bound == samples.by_key.begin() ? first : static_cast<R*>(std::prev(bound)->second);
  if (at == nullptr || !within(*at)) return nullptr;
  R* middle = at;
  std::size_t steps = 0;
  for (R* n = next(*at); n != nullptr && within(*n); n = next(*at)) {
    at = n;
    if (++steps % 2 == 0) middle = next(*middle);
  }
  if (steps > Samples::every) add_sample(samples, bound, key_of(*middle), middle);
  return at;
}

// Counts a record linked in; every `every`-th becomes a sample, placed before or after the
// samples of its key as the record lies before or after the records of its key.
template <class Samples, class K, class R>
void note_linked(Samples& samples, const K& key, R* r, bool before_equal_keys) {
  if (++samples.linked < Samples::every) return;
  samples.linked = 0;
  // Records mostly come in key order: a key past the last sample's goes at the end without a
  // search of the samples.
  auto& by_key = samples.by_key;
  const bool at_end = by_key.empty() || by_key.key_comp()(std::prev(by_key.end())->first, key) ||
                      (!before_equal_keys && !by_key.key_comp()(key, std::prev(by_key.end())->first));
  add_sample(samples,
             at_end ? by_key.end() : before_equal_keys ? by_key.lower_bound(key) : by_key.upper_bound(key),
             key, r);
}

template <class R>
R* higher_of(R& r) {
  return r.higher;
}

template <class R>
std::uint32_t address_of(const R& r) {
  return r.address;
}

template <class R>
void link_after(R*& head, R*& tail, R* r, std::type_identity_t<R*> after) {
  r->lower = after;
  r->higher = after != nullptr ? after->higher.get() : head;
  if (after != nullptr) after->higher = r; else head = r;
  if (r->higher != nullptr) r->higher->lower = r; else tail = r;
}

// Links r where the walk from the finger would put it (see the header).
template <class R>
void insert_by_address(address_sorted_list<R>& list, R* r) {
  const std::uint32_t k = r->address;
  if (list.head == nullptr) {
    link_after(list.head, list.tail, r, static_cast<R*>(nullptr));
    list.finger = r;
    note_linked(list.samples, k, r, false);
    return;
  }
  R* f = list.finger;
  R* after = nullptr;
  if (k == f->address) {
    // Right before the finger: among its equal keys, which the samples cannot place.
    link_after(list.head, list.tail, r, f->lower);
    list.finger = r;
    return;
  }
  const bool below = unsigned_less(k, f->address);
  std::size_t steps = 0;
  if (below) {
    // After the last record not above k.
    while (f != nullptr && unsigned_less(k, f->address) && steps++ < kFingerSteps) f = f->lower;
    after = f == nullptr || !unsigned_less(k, f->address)
                ? f
                : last_within(list.samples, list.samples.by_key.upper_bound(k), list.head,
                              higher_of<R>, [k](const R& x) { return !unsigned_greater(x.address, k); },
                              address_of<R>);
  } else {
    // Before the first record not below k.
    while (f != nullptr && unsigned_greater(k, f->address) && steps++ < kFingerSteps) f = f->higher;
    if (f == nullptr)
      after = list.tail;
    else if (!unsigned_greater(k, f->address))
      after = f->lower;
    else
      after = last_within(list.samples, list.samples.by_key.lower_bound(k), list.head,
                          higher_of<R>, [k](const R& x) { return unsigned_less(x.address, k); },
                          address_of<R>);
  }
  link_after(list.head, list.tail, r, after);
  list.finger = r;
  note_linked(list.samples, k, r, !below);
}

void append_type(debug_database& db, debug_type_record& t) {
  if (db.type_tail == nullptr) {
    db.type_head = &t;
  } else {
    db.type_tail->next = &t;
  }
  db.type_tail = &t;
  db.type_index.add(t.type_number, &t);
}

debug_type_record& new_type(debug_database& db, std::string_view name, std::int32_t type_number,
                            std::int32_t type_code, std::uint16_t more_length,
                            std::span<const std::uint8_t> more_bytes) {
  debug_type_record t;
  t.type_number = type_number;
  t.type_code = type_code;
  t.name = store_name(db.storage, name);
  t.more.more_length = more_length;
  t.more.more_bytes = db.storage.copy(more_bytes.first(more_length), kRegionStepBytes).data();
  return db.types.emplace_back(t);
}

std::span<const record_name> stored_names(arena& storage, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  auto* to = static_cast<record_name*>(storage.allocate(names.size() * sizeof(record_name), alignof(record_name)));
  for (std::size_t i = 0; i < names.size(); ++i) ::new (&to[i]) record_name(store_name(storage, names[i]));
  return {to, names.size()};
}

std::span<const bool> stored_flags(arena& storage, const dyn_bool_array& flags) {
  if (flags.empty()) return {};
  auto* to = static_cast<bool*>(storage.allocate(flags.size(), alignof(bool)));
  std::copy(flags.begin(), flags.end(), to);
  return {to, flags.size()};
}

std::span<const std::span<const std::uint32_t>> stored_table(arena& storage, const array_dyn_lw_array& table) {
  if (table.empty()) return {};
  using row = std::span<const std::uint32_t>;
  auto* to = static_cast<row*>(storage.allocate(table.size() * sizeof(row), alignof(row)));
  for (std::size_t i = 0; i < table.size(); ++i) ::new (&to[i]) row(storage.copy(std::span<const std::uint32_t>(table[i])));
  return {to, table.size()};
}

bool more_fits(std::uint16_t more_length, std::span<const std::uint8_t> more_bytes) {
  return more_length <= kMoreBytesRoom && more_length <= more_bytes.size();
}

record_name name_of(const debug_symbol_record& r) {
  return r.name;
}

// The two tables the builders hash into (main records by name, files by upper-cased name) are
// open addressing over slots that keep their key's tag.
constexpr std::size_t kFirstSlots = 64;

// The taken slot whose tag agrees and whose key `matches`, or the free slot where it would go.
template <class Slot, class Matches>
std::size_t tagged_slot(const std::vector<Slot>& table, std::uint32_t tag, Matches matches) {
  const std::size_t mask = table.size() - 1;
  for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
    const Slot& slot = table[i];
    if (!slot.taken() || (slot.tag == tag && matches(slot))) return i;
  }
}

// Room for one more key, so that recording it cannot fail once what it names is stored. At most
// half the slots are taken, so a probe always ends (and the table, whose size stays far below
// 2^32, is indexed by a tag alone); the slots move by their tags, no key is hashed again.
template <class Slot>
void make_room_for_one_more(std::vector<Slot>& table, std::size_t taken) {
  if ((taken + 1) * 2 <= table.size()) return;
  std::vector<Slot> old = table_with_pages<Slot>(std::max(kFirstSlots, table.size() * 2));
  old.swap(table);
  const std::size_t mask = table.size() - 1;
  for (const Slot& slot : old) {
    if (!slot.taken()) continue;
    std::size_t i = slot.tag & mask;
    while (table[i].taken()) i = (i + 1) & mask;
    table[i] = slot;
  }
}

// A name's tag (symbol_name_tag) in the table of main records: its low bits pick the first slot
// probed, and the whole tag is kept beside the slot, so a probe reads a record's name only when
// the tags agree and the table grows without hashing any name again.
std::uint32_t name_tag(std::string_view name) { return symbol_name_tag(name); }

// The slot of the name's main record, or the free slot where it would go.
std::size_t name_slot(const debug_database& db, std::string_view name, std::uint32_t tag) {
  return tagged_slot(db.main_records, tag, [name](const main_record_slot& slot) { return slot.record->name == name; });
}

debug_symbol_record* indexed_main_record(const debug_database& db, std::string_view name) {
  if (db.main_records.empty()) return nullptr;
  return db.main_records[name_slot(db, name, name_tag(name))].record;
}

// The record takes the slot its name's probe found.
void fill_name_slot(debug_database& db, std::size_t slot, std::uint32_t tag, debug_symbol_record* r) {
  if (!db.main_records[slot].taken()) ++db.named;
  db.main_records[slot] = {r, tag};
}

// The record is now the main record of its name.
void index_main_record(debug_database& db, debug_symbol_record* r) {
  const std::uint32_t tag = name_tag(r->name);
  fill_name_slot(db, name_slot(db, r->name, tag), tag, r);
}

// The last main record whose name does not sort after the name: the main record of that name
// when there is one, else the record a new main record goes after (null: the new head).
debug_symbol_record* last_name_not_after(debug_database& db, std::string_view name) {
  debug_symbol_record* f = db.symbol_finger;
  std::size_t steps = 0;
  if (name_less(name, f->name)) {
    while (f != nullptr && name_less(name, f->name) && steps++ < kFingerSteps) f = f->lower;
    if (f == nullptr || !name_less(name, f->name)) return f;
  } else {
    while (f != nullptr && name_less(f->name, name) && steps++ < kFingerSteps) f = f->higher;
    if (f == nullptr) return db.symbol_tail;
    if (!name_less(f->name, name)) return f->name == name ? f : f->lower.get();
  }
  return last_within(db.symbol_samples, db.symbol_samples.by_key.upper_bound(name),
                     db.symbol_head, higher_of<debug_symbol_record>,
                     [name](const debug_symbol_record& x) { return !name_less(name, x.name); },
                     name_of);
}

// The main record of a name, in list or tree form; null when no record has the name.
debug_symbol_record* main_record_of(debug_database& db, std::string_view name) {
  return indexed_main_record(db, name);
}

// The record r takes the list place of the main record m (and its samples, and the finger when
// m held it).
void take_list_place(debug_database& db, debug_symbol_record* m, debug_symbol_record* r) {
  r->lower = m->lower;
  r->higher = m->higher;
  if (r->lower != nullptr) r->lower->higher = r; else db.symbol_head = r;
  if (r->higher != nullptr) r->higher->lower = r; else db.symbol_tail = r;
  m->lower = nullptr;
  m->higher = nullptr;
  auto [first, last] = db.symbol_samples.by_key.equal_range(m->name);
  for (auto it = first; it != last; ++it) it->second = r;
  // The finger stays where the last new name went, where the next one most likely goes: the
  // locals between a unit's functions bring no new names.
  if (db.symbol_finger == m) db.symbol_finger = r;
  index_main_record(db, r);
}

// The new record r takes the list place of the main record m, and m follows it on the chain.
void replace_main_record(debug_database& db, debug_symbol_record* m, debug_symbol_record* r) {
  take_list_place(db, m, r);
  r->same_name = m;
}

// Every record of a name shares the text of the name's first record: where that text lies is
// the name's key among the chains, found without reading the name.
const char* chain_key(const debug_symbol_record& m) {
  return m.name.view().data();
}

// A long chain gets samples and run ends of its own, taken along it. Without room, it has none.
chain_index* sample_chain(debug_database& db, debug_symbol_record* m) {
  try {
    chain_index& chain = db.chain_samples.try_emplace(chain_key(*m)).first->second;
    try {
      std::uint32_t n = 0;
      for (debug_symbol_record* c = m; c != nullptr; c = c->same_name) {
        if (++n % chain.samples.every == 0) add_sample(chain.samples, chain.samples.by_key.end(), scope_size(*c), c);
        chain.run_ends[scope_size(*c)] = c;
      }
    } catch (const std::bad_alloc&) {
      db.chain_samples.erase(chain_key(*m));
      return nullptr;
    }
    return &chain;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

chain_index* chain_samples_of(debug_database& db, const debug_symbol_record* m) {
  auto it = db.chain_samples.find(chain_key(*m));
  return it == db.chain_samples.end() ? nullptr : &it->second;
}

using run_end_position = std::map<std::uint32_t, debug_symbol_record*>::iterator;

// The last record of m's chain whose scope size is not above s (null: none, not even m), and
// the chain's samples when it has any, with the first run end past s.
debug_symbol_record* last_scope_not_above(debug_database& db, debug_symbol_record* m,
                                          std::uint32_t s, chain_index*& chain, run_end_position& past) {
  auto within = [s](const debug_symbol_record& x) { return scope_size(x) <= s; };
  chain = chain_samples_of(db, m);
  if (chain == nullptr) {
    if (!within(*m)) return nullptr;
    debug_symbol_record* at = m;
    std::size_t steps = 0;
    while (at->same_name != nullptr && within(*at->same_name) && steps++ < kChainSteps)
      at = at->same_name;
    if (at->same_name == nullptr || !within(*at->same_name)) return at;
    chain = sample_chain(db, m);
    if (chain == nullptr) {
      while (at->same_name != nullptr && within(*at->same_name)) at = at->same_name;
      return at;
    }
  }
  // The chain is sorted by scope size: the end of the run of the greatest size not above s.
  past = chain->run_ends.upper_bound(s);
  return past == chain->run_ends.begin() ? nullptr : std::prev(past)->second;
}

// The record before r on m's chain (null when r is m): a walk from the last of the chain's
// samples of a narrower scope than r's, or from m.
debug_symbol_record* chain_predecessor(debug_database& db, debug_symbol_record* m,
                                       const debug_symbol_record* r) {
  if (m == r) return nullptr;
  debug_symbol_record* at = m;
  chain_index* chain = chain_samples_of(db, m);
  if (chain == nullptr) {
    std::size_t steps = 0;
    while (at->same_name != nullptr && at->same_name != r && steps++ < kChainSteps)
      at = at->same_name;
    if (at->same_name == r || at->same_name == nullptr) return at;
    chain = sample_chain(db, m);
  }
  if (chain != nullptr) {
    auto bound = chain->samples.by_key.lower_bound(scope_size(*r));
    if (bound != chain->samples.by_key.begin()) at = std::prev(bound)->second;
  }
  while (at->same_name != nullptr && at->same_name != r) at = at->same_name;
  return at;
}

// Takes r off m's chain, and its samples with it; the record after it takes its list place when
// it was the main record. Gives the name's main record afterwards.
debug_symbol_record* unlink_from_chain(debug_database& db, debug_symbol_record* m,
                                       debug_symbol_record* r) {
  debug_symbol_record* before = chain_predecessor(db, m, r);
  if (chain_index* chain = chain_samples_of(db, m)) {
    auto& by_key = chain->samples.by_key;
    auto [first, last] = by_key.equal_range(scope_size(*r));
    for (auto it = first; it != last;) it = it->second == r ? by_key.erase(it) : std::next(it);
    const auto end = chain->run_ends.find(scope_size(*r));
    if (end != chain->run_ends.end() && end->second == r) {
      if (before != nullptr && scope_size(*before) == scope_size(*r))
        end->second = before;
      else
        chain->run_ends.erase(end);
    }
  }
  debug_symbol_record* after = r->same_name;
  r->same_name = nullptr;
  if (before != nullptr) {
    before->same_name = after;
    return m;
  }
  take_list_place(db, r, after);
  return after;
}

// A record of a name already in the list: on m's chain before the first record of a greater
// scope size, so equal sizes stay in arrival order.
void chain_insert(debug_database& db, debug_symbol_record* m, debug_symbol_record* r) {
  const std::uint32_t s = scope_size(*r);
  chain_index* chain = nullptr;
  run_end_position past;
  debug_symbol_record* before = last_scope_not_above(db, m, s, chain, past);
  if (chain != nullptr) {
    // r ends the run of its size, which lies just before the first run end past s. Without room
    // for that, the chain loses its index, which a later walk makes again.
    try {
      if (past != chain->run_ends.begin() && std::prev(past)->first == s)
        std::prev(past)->second = r;
      else
        chain->run_ends.emplace_hint(past, s, r);
    } catch (const std::bad_alloc&) {
      db.chain_samples.erase(chain_key(*m));
      chain = nullptr;
    }
  }
  if (before == nullptr) {
    replace_main_record(db, m, r);
    return;
  }
  r->same_name = before->same_name;
  before->same_name = r;
  if (chain != nullptr) note_linked(chain->samples, s, r, false);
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
    arena& storage = db.storage;
    debug_more_arrays arrays;
    switch (type_code) {
      case type_code::enumeration:
        arrays.enum_values = storage.copy(std::span<const std::uint32_t>(enum_values));
        arrays.names = stored_names(storage, names);
        break;
      case type_code::array:
        m.element_type = element_type;
        arrays.dims_or_members = storage.copy(std::span<const std::uint32_t>(dims_or_members));
        arrays.dim_flags = stored_flags(storage, dim_flags);
        arrays.names = stored_names(storage, names);
        m.total_size = total_size;
        break;
      case type_code::structure:
        arrays.names = stored_names(storage, names);
        arrays.dims_or_members = storage.copy(std::span<const std::uint32_t>(dims_or_members));
        arrays.member_table = stored_table(storage, member_table);
        break;
      case type_code::union_type:
        arrays.names = stored_names(storage, names);
        arrays.dims_or_members = storage.copy(std::span<const std::uint32_t>(dims_or_members));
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
    if (!arrays.enum_values.empty() || !arrays.names.empty() || !arrays.dims_or_members.empty() ||
        !arrays.dim_flags.empty() || !arrays.member_table.empty())
      m.arrays = storage.make<debug_more_arrays>(arrays);
    ++db.type_count;
    append_type(db, t);
    return true;
  } catch (const std::bad_alloc&) {
    // The record made before the failure stays unlinked in the store until the next free.
    status_line(kOutOfMemory);
    return false;
  }
}

namespace {

// Whether a stored name is the key, which is its upper-cased form.
bool file_has_key(std::string_view stored, std::string_view key) {
  if (stored.size() != key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i)
    if (upper_char(stored[i]) != key[i]) return false;
  return true;
}

// The slot of the key's file, or the free slot where it would go.
std::size_t file_slot_of(const debug_database& db, std::string_view key, std::uint32_t tag) {
  return tagged_slot(db.file_index, tag, [&db, key](const debug_database::file_slot& slot) {
    return file_has_key(db.files[slot.number - 1], key);
  });
}

}  // namespace

std::uint32_t PUT_DEBUG_FILE(debug_context& c, std::string_view name, bool search) {
  debug_database& db = c.db;
  const std::string_view kept = cut_name(name);
  // Every unit's line program names its files again: the key is made on the stack, so a name
  // found costs no allocation.
  std::array<char, kMaxNameLength> key_bytes;
  std::transform(kept.begin(), kept.end(), key_bytes.begin(), [](char ch) { return upper_char(stored_separator(ch)); });
  const std::string_view key(key_bytes.data(), kept.size());
  const auto tag = static_cast<std::uint32_t>(text_hash(key));
  if (search && !db.file_index.empty()) {
    const debug_database::file_slot& found = db.file_index[file_slot_of(db, key, tag)];
    if (found.taken()) return found.number;
  }
  if (db.files.size() >= kMaxDebugFiles) return 0;
  try {
    make_room_for_one_more(db.file_index, db.indexed_files);
    char* stored = static_cast<char*>(db.file_names.allocate(kept.size(), 1));
    std::transform(kept.begin(), kept.end(), stored, stored_separator);
    db.files.emplace_back(stored, kept.size());
    auto number = static_cast<std::uint32_t>(db.files.size());
    // A name stored again keeps the number it had first.
    debug_database::file_slot& slot = db.file_index[file_slot_of(db, key, tag)];
    if (!slot.taken()) {
      slot = {number, tag};
      ++db.indexed_files;
    }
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
  const debug_line_row row{address, file_number, line_number};
  return put_debug_lines(c, {&row, 1}) == 1;
}

std::size_t put_debug_lines(debug_context& c, std::span<const debug_line_row> rows) {
  std::size_t stored = 0;
  try {
    line_tree_to_list(c);
    debug_database& db = c.db;
    for (const debug_line_row& row : rows) {
      debug_line_record& r = db.lines.records.emplace_back();
      r.address = row.address;
      r.file_number = row.file_number;
      r.line_number = row.line_number;
      insert_by_address(db.lines, &r);
      ++db.line_count;
      ++stored;
    }
  } catch (const std::bad_alloc&) {
  }
  return stored;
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

bool PUT_DEBUG_SYMBOL(debug_context& c, const symbol_draft& symbol) {
  debug_database& db = c.db;
  try {
    symbol_tree_to_list(c);
    make_room_for_one_more(db.main_records, db.named);
    // One probe serves both ways: linking a new name changes no slot of the table. A name met
    // before is kept once, in its main record.
    const std::string_view name = kept_name(symbol.name);
    const std::uint32_t tag = symbol.name_tag ? *symbol.name_tag : name_tag(name);
    const std::size_t slot = name_slot(db, name, tag);
    debug_symbol_record* m = db.main_records[slot].record;
    debug_symbol_record& r = db.symbols.emplace_back(
        store_symbol(db.storage, symbol, &db.recent, m != nullptr ? &m->name : nullptr, &db.location_lists));
    if (m != nullptr) {
      chain_insert(db, m, &r);
    } else {
      debug_symbol_record* last = db.symbol_head == nullptr ? nullptr : last_name_not_after(db, r.name);
      link_after(db.symbol_head, db.symbol_tail, &r, last);
      db.symbol_finger = &r;
      note_linked(db.symbol_samples, name_of(r), &r, false);
      fill_name_slot(db, slot, tag, &r);
    }
    ++db.symbol_count;
    db.new_symbol = &r;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void fetch_symbol_slots(const debug_context& c, std::span<const std::uint32_t> name_tags) {
  const std::vector<main_record_slot>& slots = c.db.main_records;
  if (slots.empty()) return;
  const std::size_t mask = slots.size() - 1;
  // Plain loads, each independent of the others, so their misses overlap; the barrier keeps
  // the compiler from dropping loads whose values nothing uses.
  std::uint32_t seen = 0;
  for (const std::uint32_t tag : name_tags) seen |= slots[tag & mask].tag;
  asm volatile("" : : "r"(seen));
}

bool PUT_DEBUG_SYMBOL(debug_context& c, std::uint8_t attribute, std::uint8_t flags,
                      std::uint32_t type_number, const symbol_more_data* more,
                      std::uint32_t scope_start, std::uint32_t scope_end, std::uint32_t address,
                      std::span<const location_list_type> location_list, std::string_view name,
                      const extra_info_data* extra_info) {
  symbol_draft s;
  s.attribute = attribute;
  s.flags = flags;
  s.type_number = type_number;
  if (more != nullptr) s.more = *more;
  s.scope_start = scope_start;
  s.scope_end = scope_end;
  s.address = address;
  if (extra_info != nullptr) s.extra_info = {extra_info, 1};
  s.location_list = location_list;
  s.name = name;
  return PUT_DEBUG_SYMBOL(c, s);
}

void set_debug_symbol_scope(debug_context& c, const debug_symbol_record* symbol,
                            std::uint32_t scope_start, std::uint32_t scope_end) {
  if (symbol == nullptr) return;
  debug_database& db = c.db;
  // The database owns the record; the handle callers hold is const only to keep them from
  // changing what orders the lists.
  auto* r = const_cast<debug_symbol_record*>(symbol);
  debug_symbol_record* m = main_record_of(db, r->name);
  if (m == nullptr || (m == r && r->same_name == nullptr)) {
    r->scope_start = scope_start;
    r->scope_end = scope_end;
    return;
  }
  symbol_tree_to_list(c);
  m = unlink_from_chain(db, m, r);
  r->scope_start = scope_start;
  r->scope_end = scope_end;
  chain_insert(db, m, r);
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

std::size_t ctx_put_debug_lines(std::span<const debug_line_row> rows) {
  return put_debug_lines(active_context(), rows);
}

bool ctx_put_debug_symbol(std::uint8_t attribute, std::uint8_t flags, std::uint32_t type_number,
                          const symbol_more_data* more, std::uint32_t scope_start,
                          std::uint32_t scope_end, std::uint32_t address,
                          std::span<const location_list_type> location_list, std::string_view name,
                          const extra_info_data* extra_info) {
  return PUT_DEBUG_SYMBOL(active_context(), attribute, flags, type_number, more, scope_start, scope_end, address,
                          location_list, name, extra_info);
}

bool ctx_put_debug_symbol(const symbol_draft& symbol) {
  return PUT_DEBUG_SYMBOL(active_context(), symbol);
}

void ctx_fetch_symbol_slots(std::span<const std::uint32_t> name_tags) {
  fetch_symbol_slots(active_context(), name_tags);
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

void ctx_trim_type_index() {
  active_context().db.type_index.trim();
}

}  // namespace qdx
