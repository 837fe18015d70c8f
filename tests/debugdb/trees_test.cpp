/*
 * Checks how the line, symbol and address lists of a debug database become search trees and lists
 * again, and what the searches and the type look-up answer. Both forms use the same two links: in
 * a list higher is the next record and lower the previous one, in a tree they are the two
 * children. A test stores records in a context of its own, converts them and then searches, since
 * a search in list form finds nothing. Storing another record turns a tree back into a list, so it
 * has to be converted again.
 */
#include "debugdb/debug_trees.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debugdb/debug_builders.h"

namespace qdx {
namespace {

// Counts levels, not links: an empty tree has height 0 and a single record height 1.
int height(const debug_line_record* r) {
  if (r == nullptr) return 0;
  return 1 + std::max(height(r->lower), height(r->higher));
}

// True only for a tree filled on exactly this many levels. At level 0 nothing may be left, so a
// branch that is too long fails as well as one that is too short.
bool complete(const debug_line_record* r, int levels) {
  if (levels == 0) return r == nullptr;
  return r != nullptr && complete(r->lower, levels - 1) && complete(r->higher, levels - 1);
}

// Visits the lower side, the record, then the higher side, which gives the records of a search
// tree in key order, ready to compare with the list they came from.
void in_order(const debug_line_record* r, std::vector<std::uint32_t>& out) {
  if (r == nullptr) return;
  in_order(r->lower, out);
  out.push_back(r->line_number);
  in_order(r->higher, out);
}

// Counts the shifts until nothing is left: 7 gives 2, 8 gives 3, and 0 gives -1, so callers handle
// an empty list before using the result as a shift count.
int floor_log2(std::uint32_t n) {
  int k = -1;
  while (n != 0) {
    n >>= 1;
    ++k;
  }
  return k;
}

// Walks through the sizes one by one, because the shape changes with the count and an error may
// show at a single size only.
TEST(trees, shapes_for_every_size_up_to_2000) {
  for (std::uint32_t n = 0; n <= 2000; ++n) {
    debug_context c;
    // Equal addresses in pairs: the shape, not the key, decides which one a search finds.
    for (std::uint32_t i = 1; i <= n; ++i) PUT_DEBUG_LINE(c, (i + 1) / 2, 1, i);
    // The expected order is read from the list itself, so the test does not fix how records of
    // equal address are ordered, only that conversion keeps that order.
    std::vector<std::uint32_t> expected;
    for (const debug_line_record* r = c.db.lines.head; r != nullptr; r = r->higher)
      expected.push_back(r->line_number);
    line_list_to_tree(c);
    const debug_line_record* root = c.db.lines.root;
    ASSERT_EQ(c.db.lines.head, nullptr);
    // An empty list gives no root, and the checks below would follow a null pointer.
    if (n == 0) {
      ASSERT_EQ(root, nullptr);
      continue;
    }
    // The least height possible for n records: 7 fit on 3 levels, 8 need 4.
    ASSERT_EQ(height(root), floor_log2(n) + 1) << n;
    std::vector<std::uint32_t> order;
    in_order(root, order);
    ASSERT_EQ(order, expected) << n;
    // The lower side of the root is full. With 10 records the root is the 8th, and the 7 before it
    // fill 3 levels.
    ASSERT_TRUE(complete(root->lower, height(root) - 1)) << n;
    // The root is the record at the highest power of two in the list.
    ASSERT_EQ(root->line_number, expected[(1u << floor_log2(n)) - 1]) << n;

    line_tree_to_list(c);
    ASSERT_EQ(c.db.lines.root, nullptr);
    // The finger is left on the record that was the root, not cleared and not moved to an end of
    // the list.
    ASSERT_EQ(c.db.lines.finger, root);
    std::vector<std::uint32_t> back;
    for (const debug_line_record* r = c.db.lines.head; r != nullptr; r = r->higher) {
      back.push_back(r->line_number);
      if (r->higher != nullptr) {
        // As a tree the lower link held a child; back in the list it must point to the previous
        // record again.
        const debug_line_record* back_link = r->higher->lower;
        ASSERT_EQ(back_link, r);
      }
    }
    ASSERT_EQ(back, expected) << n;
    ASSERT_EQ(c.db.lines.tail->line_number, expected.back());
  }
}

TEST(trees, seven_and_eight_records) {
  // Each row holds the record count, the line number at the root and the height. From 7 to 8
  // records the root moves from 4 to 8 and a level is added.
  for (auto [n, root, h] : {std::tuple{7u, 4u, 3}, std::tuple{8u, 8u, 4}, std::tuple{1u, 1u, 1}}) {
    debug_context c;
    for (std::uint32_t i = 1; i <= n; ++i) PUT_DEBUG_LINE(c, i * 0x10, 1, i);
    line_list_to_tree(c);
    EXPECT_EQ(c.db.lines.root->line_number, root);
    EXPECT_EQ(height(c.db.lines.root), h);
    for (std::uint32_t i = 1; i <= n; ++i)
      EXPECT_EQ(find_line_by_address(c, i * 0x10)->line_number, i);
    // 0x18 lies between the records at 0x10 and 0x20; the search takes exact addresses only and
    // does not fall back to the nearest lower one.
    EXPECT_EQ(find_line_by_address(c, 0x18), nullptr);
  }
}

// Which record of one address a search takes is left to the tree's shape; the one a filter takes
// is found wherever it lies among them.
TEST(trees, the_record_a_filter_takes_is_found_among_those_of_its_address) {
  // The filter captures nothing, so the name it compares with is kept in a static that the loops
  // set before a search.
  static std::string wanted;
  const address_record_filter takes = [](const debug_address_record& a) { return a.symbol->name.view() == wanted; };
  // The varying count moves the records of address 0x20 to different places in the tree, on both
  // sides of one another.
  for (std::uint32_t n = 1; n <= 20; ++n) {
    debug_context c;
    PUT_DEBUG_SYMBOL(c, 8, 0, 0, nullptr, 0, 0xFFFFFFFF, 0x10, {}, "below", nullptr);
    // new_symbol is the symbol stored last, so an address record has to follow its symbol
    // directly.
    PUT_DEBUG_ADDRESS(c, 0x10, c.db.new_symbol);
    for (std::uint32_t i = 0; i < n; ++i) {
      PUT_DEBUG_SYMBOL(c, 8, 0, 0, nullptr, 0, 0xFFFFFFFF, 0x20, {}, "r" + std::to_string(i), nullptr);
      PUT_DEBUG_ADDRESS(c, 0x20, c.db.new_symbol);
    }
    PUT_DEBUG_SYMBOL(c, 8, 0, 0, nullptr, 0, 0xFFFFFFFF, 0x30, {}, "above", nullptr);
    PUT_DEBUG_ADDRESS(c, 0x30, c.db.new_symbol);
    address_list_to_tree(c);
    for (std::uint32_t k = 0; k < n; ++k) {
      wanted = "r" + std::to_string(k);
      const debug_address_record* r = find_address_record(c, 0x20, takes);
      ASSERT_NE(r, nullptr) << n << " " << k;
      EXPECT_EQ(r->symbol->name, wanted) << n;
    }
    // The filter would accept below and above, but they belong to 0x10 and 0x30, so a search for
    // 0x20 must not reach them. No record is called none.
    for (const char* other : {"below", "above", "none"}) {
      wanted = other;
      EXPECT_EQ(find_address_record(c, 0x20, takes), nullptr) << n << " " << other;
    }
  }
}

TEST(trees, searches_need_tree_form) {
  debug_context c;
  PUT_DEBUG_LINE(c, 0x100, 1, 5);
  PUT_DEBUG_SYMBOL(c, 8, 0, 0, nullptr, 0, 0xFFFFFFFF, 0x100, {}, "main", nullptr);
  PUT_DEBUG_ADDRESS(c, 0x100, c.db.new_symbol);
  // The records are stored but still in list form, so there is no root to start from and the
  // searches answer null instead of walking the list.
  EXPECT_EQ(find_line_by_address(c, 0x100), nullptr);
  EXPECT_EQ(find_address_record(c, 0x100), nullptr);
  EXPECT_EQ(find_symbol_by_name(c, "main", 0, 0), nullptr);
  line_list_to_tree(c);
  symbol_list_to_tree(c);
  address_list_to_tree(c);
  EXPECT_EQ(find_line_by_address(c, 0x100)->line_number, 5u);
  EXPECT_EQ(find_address_record(c, 0x100)->symbol->name, "main");
  EXPECT_EQ(find_symbol_by_name(c, "main", 0, 0)->address, 0x100u);
  // A record stored into a tree turns it back into a list first and lands in order.
  PUT_DEBUG_LINE(c, 0x80, 1, 4);
  PUT_DEBUG_SYMBOL(c, 8, 0, 0, nullptr, 0, 0xFFFFFFFF, 0x80, {}, "a", nullptr);
  PUT_DEBUG_ADDRESS(c, 0x80, c.db.new_symbol);
  EXPECT_EQ(c.db.lines.root, nullptr);
  // The new record at 0x80 goes before the older one at 0x100, so the list stays sorted by
  // address; the symbols likewise stay sorted by name.
  EXPECT_EQ(c.db.lines.head->address, 0x80u);
  EXPECT_EQ(c.db.lines.tail->address, 0x100u);
  EXPECT_EQ(c.db.symbol_head->name, "a");
  EXPECT_EQ(c.db.symbol_tail->name, "main");
  EXPECT_EQ(c.db.addresses.head->symbol->name, "a");
  clear_debug_database(c);
  EXPECT_EQ(c.db.lines.head, nullptr);
}

// One symbol to store. The tag tells apart records that share a name, so a case can state which of
// them the search must return.
struct symbol_row {
  const char* name;
  std::uint8_t attribute;
  std::uint8_t flags;
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t tag;  // stored as the address
};

// One search and its expected answer. Tags start at 1 because 0 stands for no symbol found.
struct search_case {
  const char* what;
  std::uint8_t loader;
  std::vector<symbol_row> symbols;
  const char* name;
  std::uint32_t scope_address;
  // Search flags, not the symbol's own. With 2 set, ELF and ImageCraft searches may fall back to a
  // function's symbol when nothing is in scope.
  std::uint8_t flags;
  std::uint32_t found_tag;  // 0: none
  // 1 when the name exists but no record of it was accepted as in scope, which includes a function
  // found by the fallback. A name that does not exist leaves 0.
  std::uint8_t out_of_scope;
};

TEST(trees, symbol_search_cases) {
  const std::vector<symbol_row> local_and_global = {{"v", 1, 0, 0x100, 0x1FF, 1},
                                                    {"v", 8, 0, 0, 0xFFFFFFFF, 2}};
  // Neither range covers 0x300. ELF and ImageCraft still take the second record for its attribute
  // 8, as a global, while map files and Intel HEX find nothing.
  const std::vector<symbol_row> two_locals = {{"v", 1, 0, 0x100, 0x1FF, 1},
                                              {"v", 8, 0, 0x400, 0x4FF, 2}};
  // At 0x105 both ranges hold the address and the narrower one wins. At 0x900 neither does, so
  // only the fallback can give the function.
  const std::vector<symbol_row> local_and_function = {{"x", 1, 0, 0x100, 0x10F, 1},
                                                      {"x", 4, 0, 0x100, 0x1FF, 2}};
  // The 4 in the second number is the global bit; 0x900 is outside the scope, so ELF finds this
  // symbol by that bit alone.
  const std::vector<symbol_row> register_global = {{"r", 2, 4, 0x100, 0x10F, 1}};
  const std::vector<symbol_row> many = {{"alpha", 8, 0, 0, 0xFFFFFFFF, 1},
                                        {"beta", 8, 0, 0, 0xFFFFFFFF, 2},
                                        {"gamma", 8, 0, 0, 0xFFFFFFFF, 3},
                                        {"delta", 8, 0, 0, 0xFFFFFFFF, 4},
                                        {"Beta", 8, 0, 0, 0xFFFFFFFF, 5}};
  const search_case cases[] = {
      {"local in scope", 2, local_and_global, "v", 0x150, 0, 1, 0},
      {"global outside the local", 2, local_and_global, "v", 0x300, 0, 2, 0},
      {"global, ELF", 3, two_locals, "v", 0x300, 0, 2, 0},
      {"global, ImageCraft", 4, two_locals, "v", 0x300, 0, 2, 0},
      {"no global pass for map files", 1, two_locals, "v", 0x300, 0, 0, 1},
      {"no global pass for Intel HEX", 5, two_locals, "v", 0x300, 0, 0, 1},
      {"function fallback", 3, local_and_function, "x", 0x900, 2, 2, 1},
      {"function fallback, ImageCraft", 4, local_and_function, "x", 0x900, 2, 2, 1},
      {"no fallback without the flag", 3, local_and_function, "x", 0x900, 0, 0, 1},
      {"no fallback for IEEE-695", 2, local_and_function, "x", 0x900, 2, 0, 1},
      {"innermost first", 3, local_and_function, "x", 0x105, 2, 1, 0},
      {"ELF register symbol with the global bit", 3, register_global, "r", 0x900, 0, 1, 0},
      {"register bit means nothing to IEEE-695", 2, register_global, "r", 0x900, 0, 0, 1},
      {"absent name", 2, many, "epsilon", 0, 0, 0, 0},
      {"case counts", 2, many, "BETA", 0, 0, 0, 0},
      {"upper case sorts first", 2, many, "Beta", 0, 0, 5, 0},
      {"each name of a tree", 2, many, "delta", 0, 0, 4, 0},
      {"the argument is trimmed for the match", 2, many, "alpha ", 0, 0, 1, 0},
      {"scope ends are inclusive", 2, local_and_global, "v", 0x1FF, 0, 1, 0},
  };
  for (const search_case& t : cases) {
    debug_context c;
    c.file_loader_number = t.loader;
    for (const symbol_row& s : t.symbols)
      PUT_DEBUG_SYMBOL(c, s.attribute, s.flags, 0, nullptr, s.start, s.end, s.tag, {}, s.name,
                       nullptr);
    symbol_list_to_tree(c);
    // Set to a value no case expects, so a search that leaves the flag untouched is caught.
    c.db.symbol_out_of_scope = 7;
    const debug_symbol_record* found = find_symbol_by_name(c, t.name, t.scope_address, t.flags);
    EXPECT_EQ(found ? found->address : 0u, t.found_tag) << t.what;
    EXPECT_EQ(c.db.symbol_out_of_scope, t.out_of_scope) << t.what;
  }
}

TEST(trees, type_look_up_follows_names_and_stops_on_loops) {
  debug_context c;
  c.file_loader_number = loader_number::elf_dwarf;
  // Stores a type with just a number, a code and the number of the type it refers to; the other
  // arguments stay empty.
  auto type = [&](std::int32_t number, std::int32_t code, std::uint32_t target) {
    put_debug_type_ext(c, "", number, code, 0, {}, target, {}, {}, 0, 0, 0, {}, {}, 0, {});
  };
  type(1000, 'S', 0);
  type(1001, 'T', 1000);
  // 1002 leads to 1001 and that to 1000, the structure where the walk ends. The next two refer to
  // each other, and 1005 refers to a number with no record.
  type(1002, 'n', 1001);
  type(1003, 'T', 1004);
  type(1004, 'n', 1003);
  type(1005, 'T', 2000);
  type(1000, 'U', 0);  // a second record of one number: the first is found
  const debug_type_record* r = nullptr;
  ASSERT_TRUE(find_type_record(c, 1002, r));
  EXPECT_EQ(r->type_number, 1000);
  EXPECT_EQ(r->type_code, 'S');
  EXPECT_FALSE(find_type_record(c, 1003, r));
  // A failed look-up also clears the pointer, which still held record 1000 from the look-up
  // before.
  EXPECT_EQ(r, nullptr);
  std::uint32_t t = 1003;
  const debug_type_record* last = nullptr;
  // find_type_record answers a loop with plain false; the walk tells a loop and a missing type
  // apart.
  EXPECT_EQ(walk_type_chain(c, t, last), type_walk_result::type_loop);
  t = 1005;
  EXPECT_EQ(walk_type_chain(c, t, last), type_walk_result::missing_type);
  // The number 12 has no record here, yet the look-up succeeds with a null pointer, so a true
  // result does not mean that the pointer can be followed.
  EXPECT_TRUE(find_type_record(c, 12, r));
  EXPECT_EQ(r, nullptr);
  // Other loaders take the code of the first record as it stands.
  c.file_loader_number = loader_number::ieee695;
  ASSERT_TRUE(find_type_record(c, 1003, r));
  EXPECT_EQ(r->type_number, 1003);
}

TEST(trees, type_numbers_found_after_the_index_grows) {
  debug_context c;
  c.file_loader_number = loader_number::ieee695;
  // Numbers of one stride, as DIE offsets can be, and each given twice: the first record wins.
  constexpr std::int32_t kCount = 5000;
  // All these numbers have the same remainder by 4096, so an index that used only their low 12
  // bits would put them in one place. The largest, 1000 + 4999 * 4096 = 20476904, fits 32 bits.
  constexpr std::int32_t kStride = 4096;
  // The second round stores the same numbers again with another code, after the index has grown; a
  // look-up that returned the later record would show U.
  for (int round = 0; round < 2; ++round)
    for (std::int32_t n = 0; n < kCount; ++n)
      put_debug_type_ext(c, "", 1000 + n * kStride, round == 0 ? 'S' : 'U', 0, {}, 0, {}, {}, 0, 0, 0, {},
                         {}, 0, {});
  for (std::int32_t n = 0; n < kCount; ++n) {
    const debug_type_record* r = nullptr;
    ASSERT_TRUE(find_type_record(c, static_cast<std::uint32_t>(1000 + n * kStride), r));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type_code, 'S');
  }
  const debug_type_record* r = nullptr;
  EXPECT_FALSE(find_type_record(c, 1001, r));
}

TEST(trees, free_leaves_no_pointer_into_freed_records) {
  debug_context c;
  PUT_DEBUG_FILE(c, "a.c", false);
  // Differs from the 2 expected after the clear, so the check below shows that the clear changed
  // it.
  c.loader.source_file_slot_count = 3;
  PUT_DEBUG_TYPE(c, "t", 300, 'S', 0, {});
  PUT_DEBUG_LINE(c, 0x10, 1, 1);
  const symbol_more_data more;
  const extra_info_data extra;
  PUT_DEBUG_SYMBOL(c, 8, 0, 300, &more, 0, 9, 0x10, {}, "s", &extra);
  PUT_DEBUG_ADDRESS(c, 0x10, c.db.new_symbol);
  // Lines and symbols become trees while the addresses stay a list, so the clear has to free both
  // forms in one call.
  line_list_to_tree(c);
  symbol_list_to_tree(c);
  // These pointers lie outside the database but refer to its records. The clear must reset them
  // too, or they would point to freed memory.
  c.found_symbol = c.db.new_symbol;
  c.evaluation.current_symbol = c.db.new_symbol;
  c.evaluation.current_type_record = c.db.type_head;
  c.dumps.line = c.db.lines.root;
  clear_debug_database(c);
  EXPECT_EQ(c.db.new_symbol, nullptr);
  EXPECT_EQ(c.found_symbol, nullptr);
  EXPECT_EQ(c.evaluation.current_symbol, nullptr);
  EXPECT_EQ(c.evaluation.current_type_record, nullptr);
  EXPECT_EQ(c.dumps.line, nullptr);
  EXPECT_EQ(c.db.lines.finger, nullptr);
  // The counts are unsigned, so for these small numbers a sum of 0 means that each is 0.
  EXPECT_EQ(c.db.symbol_count + c.db.line_count + c.db.type_count, 0u);
  EXPECT_EQ(c.loader.source_file_slot_count, 2);
  // A fresh load after the free starts from an empty list.
  PUT_DEBUG_LINE(c, 0x20, 1, 2);
  EXPECT_EQ(c.db.lines.head->address, 0x20u);
}

}  // namespace
}  // namespace qdx
