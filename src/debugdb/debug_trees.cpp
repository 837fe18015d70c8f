#include "debugdb/debug_trees.h"

#include <algorithm>
#include <array>
#include <exception>
#include <thread>
#include <vector>

#include "core/record_region.h"
#include "core/side_by_side.h"
#include "core/status.h"
#include "core/strkit.h"
#include "debugdb/debug_builders.h"

namespace qdx {

namespace {

// The design's stack room; the height bound keeps a conversion far below it.
constexpr std::size_t kTreeStackRoom = 256;

// One pass from the head along higher: leaf and parent steps alternate, starting with a leaf.
// A leaf is pushed as a subtree of level 0, and while the top subtree is one level below the
// one under it, it becomes that one's right child. A parent takes the top subtree as its left
// child and replaces it, one level higher. At the end the stack folds into right children.
template <class R>
R* list_to_tree_links(R* head) {
  struct subtree {
    R* root;
    int level;
  };
  std::array<subtree, kTreeStackRoom> stack{};
  std::size_t depth = 0;
  bool leaf_step = true;
  for (R* r = head; r != nullptr;) {
    R* next = r->higher;
    if (leaf_step) {
      r->lower = nullptr;
      r->higher = nullptr;
      stack[depth++] = {r, 0};
      while (depth > 1 && stack[depth - 1].level == stack[depth - 2].level - 1) {
        stack[depth - 2].root->higher = stack[depth - 1].root;
        --depth;
      }
    } else {
      r->lower = stack[depth - 1].root;
      r->higher = nullptr;
      stack[depth - 1] = {r, stack[depth - 1].level + 1};
    }
    leaf_step = !leaf_step;
    r = next;
  }
  while (depth > 1) {
    stack[depth - 2].root->higher = stack[depth - 1].root;
    --depth;
  }
  return depth == 0 ? nullptr : stack[0].root;
}

// In-order walk with an explicit stack, relinking the records as a list. A walk that meets more
// records than exist has met a broken tree and stops rather than loop.
template <class R>
void tree_to_list_links(R* root, R*& head, R*& tail, std::size_t record_count) {
  head = nullptr;
  tail = nullptr;
  std::vector<R*> stack;
  R* r = root;
  std::size_t visited = 0;
  while ((r != nullptr || !stack.empty()) && visited < record_count) {
    while (r != nullptr && stack.size() < record_count) {
      stack.push_back(r);
      r = r->lower;
    }
    if (stack.empty()) break;
    r = stack.back();
    stack.pop_back();
    ++visited;
    R* right = r->higher;
    r->lower = tail;
    r->higher = nullptr;
    if (tail == nullptr) head = r; else tail->higher = r;
    tail = r;
    r = right;
  }
}

template <class R>
void sorted_list_to_tree(address_sorted_list<R>& list) {
  if (list.head == nullptr) return;
  list.root = list_to_tree_links(list.head);
  list.head = nullptr;
}

template <class R>
void sorted_tree_to_list(address_sorted_list<R>& list) {
  if (list.root == nullptr) return;
  list.finger = list.root;
  tree_to_list_links(list.root, list.head, list.tail, list.records.size());
  list.root = nullptr;
}

template <class R>
const R* find_by_address(const R* node, std::uint32_t address) {
  while (node != nullptr) {
    if (node->address == address) return node;
    node = unsigned_less(address, node->address) ? node->lower : node->higher;
  }
  return nullptr;
}

// Records of one address lie on both sides of the first one met, as the sorted list they were
// built from had them side by side.
const debug_address_record* find_taken_address(const debug_address_record* node, std::uint32_t address,
                                               address_record_filter takes) {
  while (node != nullptr) {
    if (node->address == address) {
      if (takes(*node)) return node;
      if (const debug_address_record* r = find_taken_address(node->lower, address, takes)) return r;
      node = node->higher;
    } else {
      node = unsigned_less(address, node->address) ? node->lower : node->higher;
    }
  }
  return nullptr;
}

template <class R>
void clear_sorted_list(address_sorted_list<R>& list) {
  list.samples = {};
  list.records.clear();
  list.head = list.tail = list.finger = list.root = nullptr;
}

bool counts_as_global(const debug_symbol_record& s, std::uint8_t loader) {
  bool ieee_or_dwarf_or_imagecraft = loader == loader_number::ieee695 ||
                                     loader == loader_number::elf_dwarf ||
                                     loader == loader_number::imagecraft;
  if (ieee_or_dwarf_or_imagecraft && s.attribute == kAttributeGlobal) return true;
  if (loader != loader_number::elf_dwarf) return false;
  return (s.attribute == kAttributeRegister && (s.flags & kSymbolFlagGlobalRegister) != 0) ||
         (s.attribute == LOCATION_UNAVAILABLE && (s.flags & kSymbolFlagGlobalUnavailable) != 0);
}

void make_symbol_tree(debug_database& db) {
  if (db.symbol_head == nullptr) return;
  db.symbol_root = list_to_tree_links(db.symbol_head);
  db.symbol_head = nullptr;
}

}  // namespace

void settle_trees(const debug_context& c) {
  if (c.db.trees_beside.joinable()) c.db.trees_beside.join();
}

void line_list_to_tree(debug_context& c) {
  settle_trees(c);
  sorted_list_to_tree(c.db.lines);
}

void address_list_to_tree(debug_context& c) {
  settle_trees(c);
  sorted_list_to_tree(c.db.addresses);
}

void symbol_list_to_tree(debug_context& c) {
  settle_trees(c);
  make_symbol_tree(c.db);
}

void lists_to_trees(debug_context& c) {
  settle_trees(c);
  debug_database& db = c.db;
  // The symbols' tree is mostly made already, beside the line records.
  auto all = [&db] {
    make_symbol_tree(db);
    sorted_list_to_tree(db.addresses);
    sorted_list_to_tree(db.lines);
  };
  // What follows a load no longer needs the lists: the trees are made beside it, and whatever
  // reads them first waits (settle_trees).
  try {
    db.trees_beside = std::jthread(all);
  } catch (const std::exception&) {
    all();
  }
}

void begin_symbol_and_address_trees(debug_context& c) {
  settle_trees(c);
  debug_database& db = c.db;
  try {
    db.trees_beside = std::jthread([&db] {
      lower_this_thread_priority();
      make_symbol_tree(db);
      sorted_list_to_tree(db.addresses);
    });
  } catch (const std::exception&) {
    // No thread, or no room to hand it the work: lists_to_trees makes them.
  }
}

void line_tree_to_list(debug_context& c) {
  settle_trees(c);
  sorted_tree_to_list(c.db.lines);
}

void address_tree_to_list(debug_context& c) {
  settle_trees(c);
  sorted_tree_to_list(c.db.addresses);
}

void symbol_tree_to_list(debug_context& c) {
  settle_trees(c);
  debug_database& db = c.db;
  if (db.symbol_root == nullptr) return;
  db.symbol_finger = db.symbol_root;
  tree_to_list_links(db.symbol_root, db.symbol_head, db.symbol_tail, db.symbols.size());
  db.symbol_root = nullptr;
}

const debug_line_record* find_line_by_address(const debug_context& c, std::uint32_t address) {
  settle_trees(c);
  return find_by_address<debug_line_record>(c.db.lines.root, address);
}

const debug_address_record* find_address_record(const debug_context& c, std::uint32_t address,
                                                address_record_filter takes) {
  settle_trees(c);
  if (takes != nullptr) return find_taken_address(c.db.addresses.root, address, takes);
  return find_by_address<debug_address_record>(c.db.addresses.root, address);
}

const debug_symbol_record* find_symbol_by_name(debug_context& c, std::string_view name,
                                               std::uint32_t scope_address,
                                               std::uint8_t search_flags) {
  settle_trees(c);
  debug_database& db = c.db;
  db.symbol_out_of_scope = 0;
  const short_string wanted = trim_both(name);
  const debug_symbol_record* node = db.symbol_root;
  while (node != nullptr && trim_both(node->name).view() != wanted.view())
    node = name_less(name, node->name) ? node->lower : node->higher;
  if (node == nullptr) return nullptr;

  const std::uint8_t loader = c.file_loader_number;
  const bool elf = loader == loader_number::elf_dwarf;
  // A function the linker dropped, and a global object with no place (one it dropped, or one in
  // no memory), answer last: an overload or a namesake elsewhere that has a place is the one meant.
  auto placeless = [elf](const debug_symbol_record& s) {
    return elf && ((s.flags & kSymbolFlagNoCode) != 0 ||
                   (s.attribute == LOCATION_UNAVAILABLE && (s.flags & kSymbolFlagGlobalUnavailable) != 0));
  };
  auto answers = [elf, &placeless](const debug_symbol_record& s) {
    return (!elf || (s.flags & (kSymbolFlagCodeOnly | kSymbolFlagNoCode)) == 0) && !placeless(s);
  };
  const debug_symbol_record* no_code = nullptr;
  const debug_symbol_record* removed_here = nullptr;
  const debug_symbol_record* external = nullptr;
  const debug_symbol_record* external_removed = nullptr;
  const debug_symbol_record* external_function = nullptr;
  // Of a function's objects whose scopes are one range (gcc gives an inlined copy the range of
  // the block around it, clang a copy in a copy one part of the outer's), the inner one came
  // later: it answers. The chain keeps equal sizes in arrival order, other ranges of the size
  // between them.
  auto in_function = [elf, loader](const debug_symbol_record& s) {
    return elf && s.attribute != kAttributeFunction && !counts_as_global(s, loader);
  };
  for (const debug_symbol_record* s = node; s != nullptr; s = s->same_name) {
    if (no_code == nullptr && placeless(*s)) no_code = s;
    const bool here = unsigned_in_range(scope_address, s->scope_start, s->scope_end);
    const bool answering = answers(*s);
    if (answering && here) {
      if (in_function(*s))
        for (const debug_symbol_record* t = s->same_name; t != nullptr && scope_size(*t) == scope_size(*s);
             t = t->same_name)
          if (t->scope_start == s->scope_start && answers(*t) && in_function(*t)) s = t;
      return s;
    }
    if (!elf) continue;
    if (removed_here == nullptr && here && (s->flags & kSymbolFlagOptimizedOut) != 0) removed_here = s;
    if ((s->flags & kSymbolFlagExternal) == 0) continue;
    if (!answering) {
      if (external_removed == nullptr) external_removed = s;
    } else if (s->attribute == kAttributeFunction) {
      external_function = s;
    } else if (external == nullptr && counts_as_global(*s, loader)) {
      external = s;
    }
  }
  // The unit's own object, removed, is the one its code means; outside every scope an external
  // is, not another unit's static object: an external object, else an external function, else an
  // external object with no place (removed, dropped). A function still answers before an object
  // with no place.
  if (removed_here != nullptr) return removed_here;
  if (external != nullptr) return external;
  const debug_symbol_record* widest = nullptr;
  const debug_symbol_record* function = nullptr;
  for (const debug_symbol_record* s = node; s != nullptr; s = s->same_name) {
    if (!answers(*s)) continue;
    if (counts_as_global(*s, loader)) {
      if (external_function == nullptr) return external_removed != nullptr ? external_removed : s;
      db.symbol_out_of_scope = 1;
      return (search_flags & kSearchFunctionFallback) != 0 ? external_function : nullptr;
    }
    widest = s;
    if (s->attribute == kAttributeFunction) function = s;
  }
  if (widest == nullptr) return no_code;
  bool functions_answer = elf || loader == loader_number::imagecraft;
  // In ELF a function's local of the name (a parameter of an inlined copy) out of its scope does
  // not hide the function.
  if (elf && function != nullptr) widest = function;
  if (functions_answer && widest->attribute == kAttributeFunction &&
      (search_flags & kSearchFunctionFallback) != 0) {
    db.symbol_out_of_scope = 1;
    return external_function != nullptr ? external_function : widest;
  }
  if (no_code != nullptr) return no_code;
  db.symbol_out_of_scope = 1;
  return nullptr;
}

type_walk_result walk_type_chain(const debug_context& c, std::uint32_t& type,
                                 const debug_type_record*& record, type_walk_observer observer,
                                 void* observer_context) {
  const debug_database& db = c.db;
  // A chain that passes more records than the database holds has come back to one of them.
  std::size_t steps = 0;
  while (type >= kFirstTypeRecordNumber) {
    const debug_type_record* r = db.type_index.find(static_cast<std::int32_t>(type));
    if (r == nullptr) return type_walk_result::missing_type;
    if (++steps > db.types.size()) return type_walk_result::type_loop;
    std::uint32_t looked_up = type;
    record = r;
    type = static_cast<std::uint32_t>(r->type_code);
    if (c.file_loader_number == loader_number::elf_dwarf &&
        (r->type_code == type_code::type_name || r->type_code == type_code::qualifier))
      type = r->more.target_type;
    if (observer != nullptr) observer({looked_up, r, type}, observer_context);
  }
  return type_walk_result::resolved;
}

bool find_type_record(const debug_context& c, std::uint32_t type_number,
                      const debug_type_record*& record) {
  std::uint32_t type = type_number;
  const debug_type_record* found = nullptr;
  bool ok = walk_type_chain(c, type, found) == type_walk_result::resolved;
  record = ok ? found : nullptr;
  return ok;
}

void free_debug_database(debug_context& c) {
  const region_release_batch records_going;
  settle_trees(c);
  debug_database& db = c.db;
  reset_debug_counts(c);
  auto files = static_cast<std::int32_t>(db.files.size());
  c.loader.source_file_slot_count = std::max(0, c.loader.source_file_slot_count - files);
  db.files.clear();
  db.file_names.release();
  decltype(db.file_index)().swap(db.file_index);
  db.indexed_files = 0;
  db.type_index.clear();
  db.types.clear();
  db.type_head = db.type_tail = nullptr;
  clear_sorted_list(db.lines);
  clear_sorted_list(db.addresses);
  db.symbol_samples = {};
  decltype(db.main_records)().swap(db.main_records);
  db.named = 0;
  db.chain_samples.clear();
  db.symbols.clear();
  db.storage.release();
  db.recent.forget();
  db.location_lists.clear();
  db.symbol_head = db.symbol_tail = db.symbol_finger = db.symbol_root = nullptr;
  db.new_symbol = nullptr;
  // Nothing may keep pointing into the freed records.
  c.found_symbol = nullptr;
  c.evaluation.current_symbol = nullptr;
  c.evaluation.current_more = nullptr;
  c.evaluation.current_symbol_more = nullptr;
  c.evaluation.current_type_record = nullptr;
  const object_record* object_cursor = c.dumps.object;
  c.dumps = dump_cursors{};
  c.dumps.object = object_cursor;
  // What the source look-ups read of the directories lives as long as the load they serve.
  forget_source_directories();
}

void clear_debug_database(debug_context& c) {
  line_tree_to_list(c);
  symbol_tree_to_list(c);
  address_tree_to_list(c);
  free_debug_database(c);
}

const debug_line_record* ctx_find_line_by_address(std::uint32_t address) {
  return find_line_by_address(active_context(), address);
}

const debug_address_record* ctx_find_address_record(std::uint32_t address, address_record_filter takes) {
  return find_address_record(active_context(), address, takes);
}

void ctx_symbol_tree_to_list() {
  symbol_tree_to_list(active_context());
}

void ctx_symbol_list_to_tree() {
  symbol_list_to_tree(active_context());
}

bool ctx_find_type_record(std::uint32_t type_number, const debug_type_record*& record) {
  return find_type_record(active_context(), type_number, record);
}

void ctx_clear_debug_database() {
  clear_debug_database(active_context());
}

}  // namespace qdx
