// The builders against a literal model of their insertion walk: a doubly linked list searched
// from the record inserted last, exactly as the design describes it, run side by side with the
// real builders on random sequences full of equal keys.
#include "debugdb/debug_builders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "debugdb/debug_trees.h"

namespace qdx {
namespace {

// The literal walk for records sorted by an unsigned key.
struct literal_address_list {
  struct node {
    std::uint32_t key;
    std::uint32_t id;
    node* lower = nullptr;
    node* higher = nullptr;
  };
  std::deque<node> nodes;
  node* head = nullptr;
  node* tail = nullptr;
  node* finger = nullptr;

  void insert(std::uint32_t key, std::uint32_t id) {
    node* r = &nodes.emplace_back(node{key, id});
    if (head == nullptr) {
      head = tail = finger = r;
      return;
    }
    node* f = finger;
    if (key < f->key) {
      while (f != nullptr && key < f->key) f = f->lower;
      if (f != nullptr) {
        r->lower = f;
        r->higher = f->higher;
        if (f->higher != nullptr) f->higher->lower = r; else tail = r;
        f->higher = r;
      } else {
        r->higher = head;
        head->lower = r;
        head = r;
      }
    } else {
      while (f != nullptr && key > f->key) f = f->higher;
      if (f != nullptr) {
        r->higher = f;
        r->lower = f->lower;
        if (f->lower != nullptr) f->lower->higher = r; else head = r;
        f->lower = r;
      } else {
        r->lower = tail;
        tail->higher = r;
        tail = r;
      }
    }
    finger = r;
  }
  node* by_id(std::uint32_t id) {
    for (node& n : nodes)
      if (n.id == id) return &n;
    return nullptr;
  }
  std::vector<std::uint32_t> order() const {
    std::vector<std::uint32_t> ids;
    for (const node* n = head; n != nullptr; n = n->higher) ids.push_back(n->id);
    return ids;
  }
};

// The literal walk for symbols: one main record per name, chains by scope size.
struct literal_symbol_list {
  struct node {
    std::string name;
    std::uint32_t size;
    std::uint32_t id;
    node* lower = nullptr;
    node* higher = nullptr;
    node* same = nullptr;
  };
  std::deque<node> nodes;
  node* head = nullptr;
  node* tail = nullptr;
  node* finger = nullptr;

  void chain(node* m, node* r) {
    node* before = nullptr;
    node* c = m;
    while (c != nullptr && c->size <= r->size) {
      before = c;
      c = c->same;
    }
    if (c == m) {
      r->lower = m->lower;
      r->higher = m->higher;
      if (r->lower != nullptr) r->lower->higher = r; else head = r;
      if (r->higher != nullptr) r->higher->lower = r; else tail = r;
      r->same = m;
      finger = r;
      return;
    }
    before->same = r;
    r->same = c;
    finger = m;
  }

  void insert(const std::string& name, std::uint32_t size, std::uint32_t id) {
    node* r = &nodes.emplace_back(node{name, size, id});
    if (head == nullptr) {
      head = tail = finger = r;
      return;
    }
    node* f = finger;
    if (name < f->name) {
      while (f != nullptr && name < f->name) f = f->lower;
      if (f == nullptr) {
        r->higher = head;
        head->lower = r;
        head = finger = r;
      } else if (f->name == name) {
        chain(f, r);
      } else {
        r->lower = f;
        r->higher = f->higher;
        if (f->higher != nullptr) f->higher->lower = r; else tail = r;
        f->higher = r;
        finger = r;
      }
    } else {
      while (f != nullptr && name > f->name) f = f->higher;
      if (f == nullptr) {
        r->lower = tail;
        tail->higher = r;
        tail = finger = r;
      } else if (f->name == name) {
        chain(f, r);
      } else {
        r->higher = f;
        r->lower = f->lower;
        if (f->lower != nullptr) f->lower->higher = r; else head = r;
        f->lower = r;
        finger = r;
      }
    }
  }
  // A stored record's scope changed: off its chain (the next record taking its list place when it
  // was the main one), and on again by its new size. A main record without a chain stays.
  void rescope(std::uint32_t id, std::uint32_t size) {
    node* r = nullptr;
    for (node& n : nodes)
      if (n.id == id) r = &n;
    node* m = head;
    while (m->name != r->name) m = m->higher;
    if (m == r && r->same == nullptr) {
      r->size = size;
      return;
    }
    if (m == r) {
      node* after = r->same;
      after->lower = r->lower;
      after->higher = r->higher;
      if (after->lower != nullptr) after->lower->higher = after; else head = after;
      if (after->higher != nullptr) after->higher->lower = after; else tail = after;
      r->lower = r->higher = nullptr;
      m = after;
    } else {
      node* before = m;
      while (before->same != r) before = before->same;
      before->same = r->same;
    }
    r->same = nullptr;
    r->size = size;
    chain(m, r);
  }
  // Every record: groups in list order, each main record and then its chain.
  std::vector<std::uint32_t> order() const {
    std::vector<std::uint32_t> ids;
    for (const node* n = head; n != nullptr; n = n->higher)
      for (const node* s = n; s != nullptr; s = s->same) ids.push_back(s->id);
    return ids;
  }
};

std::vector<std::uint32_t> line_order(const debug_context& c) {
  std::vector<std::uint32_t> ids;
  for (const debug_line_record* r = c.db.lines.head; r != nullptr; r = r->higher) {
    ids.push_back(r->line_number);
    if (r->higher != nullptr) {
      const debug_line_record* back_link = r->higher->lower;
      EXPECT_EQ(back_link, r);
    }
  }
  return ids;
}

std::vector<std::uint32_t> symbol_order(const debug_context& c) {
  std::vector<std::uint32_t> ids;
  for (const debug_symbol_record* r = c.db.symbol_head; r != nullptr; r = r->higher)
    for (const debug_symbol_record* s = r; s != nullptr; s = s->same_name)
      ids.push_back(s->address);
  return ids;
}

// Delivery orders of line records: a key for record id, given the finger's key.
using key_order = std::function<std::uint32_t(std::mt19937&, std::uint32_t id, std::uint32_t finger)>;

// Mostly random, with ascending runs and repeats of the finger's key as loaders give them.
key_order random_keys(std::uint32_t key_range) {
  return [key_range, run = std::uint32_t{0}](std::mt19937& random, std::uint32_t,
                                             std::uint32_t finger) mutable {
    int p = std::uniform_int_distribution<int>(0, 9)(random);
    return p < 6 ? std::uniform_int_distribution<std::uint32_t>(0, key_range)(random)
                 : p < 8 ? run++ : finger;
  };
}

// As a line program delivers them: unit after unit, each a sequence in a cold region below all
// others and one in the main region, every row's address repeated now and then (a sequence's
// end shares it with the next row).
std::uint32_t unit_sequences(std::mt19937& random, std::uint32_t id, std::uint32_t) {
  constexpr std::uint32_t kRowsPerUnit = 150;
  constexpr std::uint32_t kColdRows = 30;
  const std::uint32_t unit = (id - 1) / kRowsPerUnit;
  const std::uint32_t row = (id - 1) % kRowsPerUnit;
  const std::uint32_t step = std::uniform_int_distribution<std::uint32_t>(0, 3)(random) == 0 ? 0 : 1;
  const std::uint32_t at = (unit * kRowsPerUnit + row) * 2 - step;
  return row < kColdRows ? at : 0x100000 + at;
}

std::uint32_t descending_runs(std::mt19937& random, std::uint32_t id, std::uint32_t) {
  return 0x80000 - (id % 500) * 4 + std::uniform_int_distribution<std::uint32_t>(0, 1)(random) +
         (id / 500) * 7;
}

TEST(builders, line_order_matches_the_literal_walk) {
  struct row {
    const char* name;
    std::uint32_t count;
    key_order keys;
  };
  const row rows[] = {
      {"random keys of 0..3", 3000, random_keys(3)},
      {"random keys of 0..20", 3000, random_keys(20)},
      {"random keys of 0..1000", 3000, random_keys(1000)},
      {"random keys of any value", 3000, random_keys(0xFFFFFFFFu)},
      {"units' sequences, out of order across units", 6000, unit_sequences},
      {"descending runs", 4000, descending_runs},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::mt19937 random(1234);
    debug_context c;
    literal_address_list model;
    key_order keys = r.keys;
    for (std::uint32_t id = 1; id <= r.count; ++id) {
      const std::uint32_t k = keys(random, id, model.finger ? model.finger->key : 0);
      model.insert(k, id);
      ASSERT_TRUE(PUT_DEBUG_LINE(c, k, 1, id));
      // Now and then a tree round trip, which leaves the finger on the former root.
      if (id % 701 == 0) {
        line_list_to_tree(c);
        line_tree_to_list(c);
        model.finger = model.by_id(c.db.lines.finger->line_number);
      }
    }
    EXPECT_EQ(line_order(c), model.order());
    EXPECT_EQ(c.db.line_count, r.count);
  }
}

// Delivery orders of symbols: a name and a scope size for record id (0xFFFFFFFF: visible
// everywhere).
struct named_scope {
  std::string name;
  std::uint32_t size;
};
using symbol_order_rule = std::function<named_scope(std::mt19937&, std::uint32_t id)>;

named_scope few_names(std::mt19937& random, std::uint32_t) {
  static const std::vector<std::string> names = {"a", "ab", "B", "b", "main", "i", "x_1", "zz", "Z", ""};
  const std::uint32_t s = std::uniform_int_distribution<std::uint32_t>(0, 5)(random);
  return {names[std::uniform_int_distribution<std::size_t>(0, names.size() - 1)(random)],
          s == 5 ? 0xFFFFFFFFu : s};
}

// As an entry conversion delivers them: unit after unit, its variables and its functions, each
// with two parameters and a local named alike in every function, and now and then a global of a
// local's name.
named_scope dwarf_units(std::mt19937& random, std::uint32_t id) {
  const std::uint32_t unit = id / 200, k = id % 200;
  if (k < 40) return {"var_" + std::to_string(unit) + "_" + std::to_string(k), 0xFFFFFFFFu};
  const std::uint32_t function_size = 0x20 + std::uniform_int_distribution<std::uint32_t>(0, 0x40)(random);
  static const char* const locals[] = {"x", "y", "t"};
  if (k % 4 == 0) return {"fn_" + std::to_string(unit) + "_" + std::to_string(k), function_size};
  if (k % 50 == 1) return {locals[k % 3], 0xFFFFFFFFu};
  return {locals[k % 3], function_size};
}

// Many names in random order, each arriving again and again with any scope, so main records are
// taken over by narrower ones all along the list.
named_scope many_names(std::mt19937& random, std::uint32_t) {
  return {"n" + std::to_string(std::uniform_int_distribution<int>(0, 499)(random)),
          std::uniform_int_distribution<std::uint32_t>(0, 1000)(random)};
}

// One name's chain grown at its front (each scope narrower than the last), then records of any
// scope that land all along it.
named_scope front_then_anywhere(std::mt19937& random, std::uint32_t id) {
  const std::uint32_t size = id <= 300 ? 3000 - 10 * id
                                       : std::uniform_int_distribution<std::uint32_t>(0, 3000)(random);
  return {"i", size};
}

TEST(builders, symbol_order_matches_the_literal_walk) {
  struct row {
    const char* name;
    std::uint32_t count;
    symbol_order_rule order;
  };
  const row rows[] = {
      {"few names, many equal sizes", 2000, few_names},
      {"compile units in order", 6000, dwarf_units},
      {"one long chain grown at its front", 2000, front_then_anywhere},
      {"many names taken over by narrower scopes", 4000, many_names},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::mt19937 random(99);
    debug_context c;
    literal_symbol_list model;
    std::vector<const debug_symbol_record*> stored(1);
    // A scope of 0 to 0xFFFFFFFF has size 0xFFFFFFFF, the widest.
    auto scope_of = [](std::uint32_t id, std::uint32_t size) {
      const std::uint32_t start = size == 0xFFFFFFFFu ? 0 : 0x100 * id;
      return std::pair{start, start + size};
    };
    for (std::uint32_t id = 1; id <= r.count; ++id) {
      const named_scope symbol = r.order(random, id);
      const auto [start, end] = scope_of(id, symbol.size);
      model.insert(symbol.name, end - start, id);
      ASSERT_TRUE(PUT_DEBUG_SYMBOL(c, 1, 0, 0, nullptr, start, end, id, {}, symbol.name, nullptr));
      EXPECT_EQ(c.db.new_symbol->address, id);
      stored.push_back(c.db.new_symbol);
      // Now and then an earlier record learns its scope, as a block's end comes after it.
      if (id % 7 == 0) {
        const std::uint32_t earlier = std::uniform_int_distribution<std::uint32_t>(1, id)(random);
        const std::uint32_t size = r.order(random, earlier).size;
        const auto [new_start, new_end] = scope_of(earlier, size);
        model.rescope(earlier, size);
        set_debug_symbol_scope(c, stored[earlier], new_start, new_end);
      }
      if (id % 499 == 0) {
        symbol_list_to_tree(c);
        symbol_tree_to_list(c);
      }
    }
    EXPECT_EQ(symbol_order(c), model.order());
    EXPECT_EQ(c.db.symbol_count, r.count);
  }
}

TEST(builders, design_examples) {
  debug_context c;
  for (std::uint32_t a : {0x10u, 0x20u, 0x30u, 0x18u, 0x20u}) PUT_DEBUG_LINE(c, a, 1, a);
  std::vector<std::uint32_t> addresses;
  for (const debug_line_record* r = c.db.lines.head; r != nullptr; r = r->higher)
    addresses.push_back(r->address);
  EXPECT_EQ(addresses, (std::vector<std::uint32_t>{0x10, 0x18, 0x20, 0x20, 0x30}));

  struct symbol {
    const char* name;
    std::uint32_t start, end;
  };
  debug_context s;
  for (symbol x : std::initializer_list<symbol>{{"b", 0, 0},
                                                {"a", 0, 0},
                                                {"c", 0, 0},
                                                {"B", 0, 0},
                                                {"i", 0, 100},
                                                {"i", 0, 10},
                                                {"i", 0, 50},
                                                {"g", 0, 0xFFFFFFFF},
                                                {"g", 0x100, 0x1FF}})
    PUT_DEBUG_SYMBOL(s, 1, 0, 0, nullptr, x.start, x.end, x.end, {}, x.name, nullptr);
  std::vector<std::string> names;
  for (const debug_symbol_record* r = s.db.symbol_head; r != nullptr; r = r->higher)
    names.push_back(r->name.str());
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "c", "g", "i"}));
  const debug_symbol_record* i = s.db.symbol_tail;
  ASSERT_EQ(i->name, "i");
  EXPECT_EQ(i->scope_end, 10u);
  EXPECT_EQ(i->same_name->scope_end, 50u);
  EXPECT_EQ(i->same_name->same_name->scope_end, 100u);
  const debug_symbol_record* g = i->lower;
  EXPECT_EQ(g->scope_start, 0x100u);
  EXPECT_EQ(g->same_name->scope_end, 0xFFFFFFFFu);
}

// A block's symbols are stored before its end is known; as each learns its scope it moves along
// its name's chain, which keeps running from the narrowest scope for searches and insertions.
TEST(builders, a_scope_changed_in_place_keeps_the_chain_ordered) {
  debug_context c;
  auto put = [&](std::uint32_t start, std::uint32_t end) {
    PUT_DEBUG_SYMBOL(c, 1, 0, 0, nullptr, start, end, start, {}, "i", nullptr);
    return c.db.new_symbol;
  };
  // The list holds "a" and then the record of "i" that heads its chain.
  auto chain = [&] {
    std::vector<std::uint32_t> starts;
    for (const debug_symbol_record* r = c.db.symbol_head->higher; r != nullptr; r = r->same_name)
      starts.push_back(r->address);
    return starts;
  };
  PUT_DEBUG_SYMBOL(c, 1, 0, 0, nullptr, 0, 0, 0, {}, "a", nullptr);
  const debug_symbol_record* outer = put(0x100, 0xFFFFFFFF);
  const debug_symbol_record* inner = put(0x120, 0xFFFFFFFF);
  const debug_symbol_record* other = put(0x300, 0xFFFFFFFF);
  EXPECT_EQ(chain(), (std::vector<std::uint32_t>{0x300, 0x120, 0x100}));
  set_debug_symbol_scope(c, inner, 0x120, 0x13F);
  set_debug_symbol_scope(c, outer, 0x100, 0x17F);
  EXPECT_EQ(c.db.symbol_head->higher, inner);
  EXPECT_EQ(chain(), (std::vector<std::uint32_t>{0x120, 0x100, 0x300}));
  set_debug_symbol_scope(c, other, 0x300, 0x301);
  EXPECT_EQ(chain(), (std::vector<std::uint32_t>{0x300, 0x120, 0x100}));
  // The list around the name's record is whole; a new record takes its place by today's sizes.
  EXPECT_EQ(c.db.symbol_head->higher->lower, c.db.symbol_head);
  EXPECT_EQ(c.db.symbol_tail, c.db.symbol_head->higher);
  EXPECT_EQ(c.db.symbol_tail, other);
  put(0x200, 0x250);
  EXPECT_EQ(chain(), (std::vector<std::uint32_t>{0x300, 0x120, 0x200, 0x100}));
  symbol_list_to_tree(c);
  EXPECT_EQ(find_symbol_by_name(c, "i", 0x130, 0), inner);
  EXPECT_EQ(find_symbol_by_name(c, "i", 0x150, 0), outer);
}

TEST(builders, file_table) {
  debug_context c;
  EXPECT_EQ(PUT_DEBUG_FILE(c, "src/main.c", true), 1u);
  EXPECT_EQ(c.db.files[0], "src\\main.c");
  EXPECT_EQ(PUT_DEBUG_FILE(c, "SRC\\MAIN.C", true), 1u);
  EXPECT_EQ(PUT_DEBUG_FILE(c, "SRC\\MAIN.C", false), 2u);
  EXPECT_EQ(PUT_DEBUG_FILE(c, "src/main.c", true), 1u);
  // A name is kept to 255 characters, and found by any name it was cut from.
  EXPECT_EQ(PUT_DEBUG_FILE(c, std::string(300, 'a'), true), 3u);
  EXPECT_EQ(c.db.files[2], std::string(255, 'a'));
  EXPECT_EQ(PUT_DEBUG_FILE(c, std::string(255, 'A') + "b", true), 3u);
  for (std::uint32_t n = 4; n <= kMaxDebugFiles; ++n)
    ASSERT_EQ(PUT_DEBUG_FILE(c, "f" + std::to_string(n), true), n);
  EXPECT_EQ(PUT_DEBUG_FILE(c, "one too many", false), 0u);
  EXPECT_FALSE(add_debug_file(c, "another"));
  EXPECT_EQ(PUT_DEBUG_FILE(c, "F20000", true), kMaxDebugFiles);
  // A freed database's names are no longer found.
  free_debug_database(c);
  EXPECT_EQ(PUT_DEBUG_FILE(c, "f7", true), 1u);
  EXPECT_EQ(PUT_DEBUG_FILE(c, "src/main.c", true), 2u);
  EXPECT_EQ(PUT_DEBUG_FILE(c, "F7", true), 1u);
}

// A loader may hash the names on a thread of its own: a symbol with its tag lands on the main
// record one hashed here finds, also when its name is longer than a record keeps.
TEST(builders, a_name_tag_given_with_the_symbol_files_it_as_one_hashed_here) {
  for (const std::string& name : {std::string("x"), std::string(300, 'n')}) {
    debug_context c;
    symbol_draft tagged;
    tagged.name = name;
    tagged.scope_end = 20;
    tagged.name_tag = symbol_name_tag(name);
    symbol_draft hashed = tagged;
    hashed.scope_end = 10;
    hashed.name_tag.reset();
    ASSERT_TRUE(PUT_DEBUG_SYMBOL(c, tagged));
    ASSERT_TRUE(PUT_DEBUG_SYMBOL(c, hashed));
    const debug_symbol_record* main = c.db.symbol_head;
    ASSERT_EQ(main, c.db.symbol_tail) << name.size();
    EXPECT_EQ(main->scope_end, 10u);
    ASSERT_NE(main->same_name, nullptr);
    EXPECT_EQ(main->same_name->scope_end, 20u);
  }
}

TEST(builders, types) {
  debug_context c;
  const std::uint8_t more[] = {1, 2, 3};
  EXPECT_TRUE(PUT_DEBUG_TYPE(c, "t", 300, 'S', 3, more));
  EXPECT_FALSE(PUT_DEBUG_TYPE(c, "too long", 301, 'S', 4, more));
  EXPECT_TRUE(put_debug_type_ext(c, "name", 302, 'T', 0, {}, 300, {}, {}, 0, 8, 0, {}, {}, 0, {}));
  EXPECT_TRUE(put_debug_type_ext(c, "e", 303, 'N', 0, {}, 0, {1, 2}, {"one", "two"}, 0, 2, 0, {},
                                 {}, 0, {}));
  EXPECT_TRUE(put_debug_type_ext(c, "arr", 304, 'Z', 0, {}, 7, {9}, {"n"}, 303, 2, 20, {10},
                                 {false}, 5, {{1}}));
  ASSERT_EQ(c.db.type_count, 4u);
  const debug_type_record* t = c.db.type_head;
  EXPECT_EQ(t->more.more_length, 3);
  EXPECT_TRUE(t->more.names().empty());
  t = t->next;
  EXPECT_EQ(t->more.target_type, 300u);
  EXPECT_EQ(t->more.size, 0u);  // a type name keeps no size
  t = t->next;
  EXPECT_EQ(std::vector<std::string>(t->more.names().begin(), t->more.names().end()),
            (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(dyn_lw_array(t->more.enum_values().begin(), t->more.enum_values().end()), (dyn_lw_array{1, 2}));
  t = t->next;
  EXPECT_EQ(t->more.element_type, 303u);
  EXPECT_EQ(t->more.total_size, 20u);
  EXPECT_EQ(t->more.target_type, 0u);
  EXPECT_EQ(t->more.return_type, 0u);
  EXPECT_TRUE(t->more.enum_values().empty());
  EXPECT_TRUE(t->more.member_table().empty());
  EXPECT_EQ(t->next, nullptr);
  EXPECT_EQ(c.db.type_tail, t);
}

// A symbol's more block and one-record frame base are shared with a recent symbol that has the
// same ones, never with one that differs in any field; the bytes each symbol reads are its own.
TEST(builders, symbols_share_a_repeated_more_block_or_frame_base_and_read_their_own_bytes) {
  struct row {
    std::vector<std::uint8_t> more;
    std::uint16_t more_length;
    std::uint8_t more_flag;
    std::vector<extra_info_data> extra;
    int shares_more_of;  // the row whose block it shares, -1 for its own
    int shares_extra_of;
  };
  const std::vector<std::uint8_t> cfa{0x9c}, reg{0x56};
  const std::vector<row> rows{
      {{0x91, 0x6c}, 2, 0, {{0, cfa}}, -1, -1},
      {{0x91, 0x68}, 2, 0, {{0, cfa}}, -1, 0},
      {{0x91, 0x6c}, 2, 0, {{0, reg}}, 0, -1},
      {{0x91, 0x6c}, 2, 1, {{1, cfa}}, -1, -1},         // another flag, another kind
      {{0x91, 0x6c, 0x00}, 1, 0, {{0, cfa}, {0, cfa}}, -1, -1},  // kept shorter; a chain of two
      {{0x91}, 1, 0, {{0, cfa}}, 4, 0},
      {{0x91, 0x6c}, 2, 0, {{0, reg}}, 0, 2},
  };
  debug_context c;
  for (int round = 0; round < 2; ++round) {
    std::vector<const debug_symbol_record*> stored;
    for (const row& r : rows) {
      symbol_draft d;
      d.name = "v";
      d.more = symbol_more_data{r.more_length, r.more_flag, r.more};
      d.extra_info = r.extra;
      ASSERT_TRUE(PUT_DEBUG_SYMBOL(c, d));
      stored.push_back(c.db.new_symbol);
    }
    for (std::size_t n = 0; n < rows.size(); ++n) {
      SCOPED_TRACE(n);
      const row& r = rows[n];
      const debug_symbol_record& s = *stored[n];
      EXPECT_EQ(s.more->more_length, r.more_length);
      EXPECT_EQ(s.more->more_flag, r.more_flag);
      const std::vector<std::uint8_t> kept(r.more.begin(), r.more.begin() + std::min<std::size_t>(r.more_length, r.more.size()));
      EXPECT_EQ(std::vector<std::uint8_t>(s.more->bytes().begin(), s.more->bytes().end()), kept);
      const extra_info_record* e = s.extra_info;
      for (const extra_info_data& want : r.extra) {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, want.kind);
        EXPECT_TRUE(std::ranges::equal(e->data(), want.data));
        e = e->next;
      }
      EXPECT_EQ(e, nullptr);
      const auto more_group = [&](std::size_t k) { return rows[k].shares_more_of >= 0 ? std::size_t(rows[k].shares_more_of) : k; };
      const auto extra_group = [&](std::size_t k) { return rows[k].shares_extra_of >= 0 ? std::size_t(rows[k].shares_extra_of) : k; };
      for (std::size_t m = 0; m < n; ++m) {
        EXPECT_EQ(s.more == stored[m]->more, more_group(n) == more_group(m)) << m;
        EXPECT_EQ(s.extra_info == stored[m]->extra_info, extra_group(n) == extra_group(m)) << m;
      }
    }
    // The second round stores into a freed database, whose old blocks nothing may reuse.
    free_debug_database(c);
  }
}

// A location list equal in every field and byte to one stored before, however many lists ago,
// is that list; one that differs in any field, byte or entry is a list of its own. Each symbol
// reads the entries it was given, whatever buffers their bytes came from.
TEST(builders, symbols_share_an_equal_location_list_and_read_their_own_entries) {
  using bytes = std::vector<std::uint8_t>;
  struct entry {
    std::uint32_t low, high, value, kind, word, reg;
    bytes expression, frame_base;
  };
  const entry first{0x100, 0x10F, 0, LOCATION_FRAME_BASE, 4, 0, {0x91, 0x6C}, {0x9C}};
  const entry second{0x110, 0x11F, 5, LOCATION_REGISTER, 4, 5, {0x55}, {}};
  // The two entries, the second changed.
  const auto with = [&](auto change) {
    std::vector<entry> list{first, second};
    change(list[1]);
    return list;
  };
  struct row {
    std::vector<entry> list;
    int shares_of;  // the row whose stored list it is, -1 for its own
  };
  const std::vector<row> rows{
      {{first, second}, -1},
      {with([](entry& e) { e.low = 0x111; }), -1},
      {with([](entry& e) { e.high = 0x120; }), -1},
      {with([](entry& e) { e.value = 6; }), -1},
      {with([](entry& e) { e.kind = LOCATION_EXPRESSION; }), -1},
      {with([](entry& e) { e.word = 8; }), -1},
      {with([](entry& e) { e.reg = 6; }), -1},
      {with([](entry& e) { e.expression = {0x56}; }), -1},
      {with([](entry& e) { e.expression = {0x55, 0x00}; }), -1},
      {with([](entry& e) { e.frame_base = {0x55}; }), -1},
      {{first}, -1},
      {{first, second, second}, -1},
      {{second, first}, -1},
      {{first, second}, 0},
      {with([](entry& e) { e.low = 0x111; }), 1},
      {with([](entry& e) { e.expression = {0x55, 0x00}; }), 8},
  };
  debug_context c;
  for (int round = 0; round < 2; ++round) {
    std::vector<const debug_symbol_record*> stored;
    for (const row& r : rows) {
      // Every list views bytes of its own, so only what they hold can make two lists equal.
      std::vector<location_list_type> list;
      for (const entry& e : r.list)
        list.push_back({e.low, e.high, e.value, e.kind, e.word, e.reg, e.expression, e.frame_base});
      symbol_draft d;
      d.name = "v";
      d.attribute = LOCATION_LIST;
      d.location_list = list;
      ASSERT_TRUE(PUT_DEBUG_SYMBOL(c, d));
      stored.push_back(c.db.new_symbol);
    }
    for (std::size_t n = 0; n < rows.size(); ++n) {
      SCOPED_TRACE(n);
      const std::span<const location_list_type> list = stored[n]->location_list();
      ASSERT_EQ(list.size(), rows[n].list.size());
      for (std::size_t i = 0; i < list.size(); ++i) {
        const entry& want = rows[n].list[i];
        const location_list_type& e = list[i];
        EXPECT_EQ((std::array{e.low_pc, e.high_pc, e.value, e.kind, e.location_word, e.register_or_offset}),
                  (std::array{want.low, want.high, want.value, want.kind, want.word, want.reg}))
            << i;
        EXPECT_TRUE(std::ranges::equal(e.expression, want.expression)) << i;
        EXPECT_TRUE(std::ranges::equal(e.frame_base_expression, want.frame_base)) << i;
      }
      const auto group = [&](std::size_t k) { return rows[k].shares_of >= 0 ? std::size_t(rows[k].shares_of) : k; };
      for (std::size_t m = 0; m < n; ++m)
        EXPECT_EQ(list.data() == stored[m]->location_list().data(), group(n) == group(m)) << m;
    }
    // The second round stores into a freed database, whose old lists nothing may reuse.
    free_debug_database(c);
    EXPECT_EQ(c.db.location_lists.size(), 0U);
  }
}

// Numbers in rising order, then lower ones, repeats of both kinds and rising again: each number
// finds the first record added with it, also once the index has given back its spare room.
TEST(builders, the_type_index_finds_the_first_record_of_every_number) {
  const std::vector<std::int32_t> numbers{1000, 1010, 1020, 1020, 1005, 1010, 1030, 1005, 999, 5000, 4000, 1030,
                                          -7,   6000, -7,   1000, 4000, 7000, 6999, 7001};
  record_pool<debug_type_record> records;  // where a database's types live
  for (std::size_t n = 0; n < numbers.size(); ++n) records.emplace_back();
  std::map<std::int32_t, const debug_type_record*> first;
  type_number_index index;
  for (std::size_t n = 0; n < numbers.size(); ++n) {
    index.add(numbers[n], &records[n]);
    first.try_emplace(numbers[n], &records[n]);
  }
  index.trim();  // as after a load's last type
  for (const auto& [number, record] : first) EXPECT_EQ(index.find(number), record) << number;
  for (std::int32_t absent : {0, 998, 1001, 1015, 4500, 6001, 8000}) EXPECT_EQ(index.find(absent), nullptr) << absent;
  index.clear();
  for (const auto& entry : first) EXPECT_EQ(index.find(entry.first), nullptr) << entry.first;
}

TEST(builders, dispatchers_reach_the_active_context) {
  set_current_core(0);
  EXPECT_TRUE(ctx_put_debug_line(0x10, 1, 1));
  EXPECT_EQ(context_for(1).db.line_count, 1u);
  EXPECT_EQ(context_for(0).db.line_count, 1u);
  EXPECT_EQ(&context_for(4), &context_for(1));
  EXPECT_EQ(context_for(2).db.line_count, 0u);
  EXPECT_EQ(context_for(3).db.line_count, 0u);
  set_current_core(1);
  ctx_reset_debug_counts();
  EXPECT_EQ(get_debug_line_count(), 0u);
  ctx_clear_debug_database();
}

}  // namespace
}  // namespace qdx
