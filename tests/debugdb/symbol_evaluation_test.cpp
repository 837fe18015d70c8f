#include "debugdb/symbol_evaluation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/host_capture.h"
#include "core/vlm_decl.h"
#include "evaluation_fixtures.h"

namespace qdx::testing {
namespace {

constexpr std::uint8_t kFlags = kSearchFunctionFallback;

struct place_case {
  const char* text;
  bool found;
  std::uint32_t address = 0;
  std::uint32_t type = 0;
  std::uint8_t location_kind = 0;
  std::uint8_t resolved_attribute = 0;
  std::uint8_t symbol_kind = 0;
};

class symbol_evaluation : public host_capture {
 protected:
  void SetUp() override {
    host_capture::SetUp();
    use_fake_memory();
  }
  void TearDown() override {
    install_target_memory_services(nullptr);
    host_capture::TearDown();
  }
  static evaluated_place resolve(const std::string& text, bool& found) {
    const debug_symbol_record* s = nullptr;
    evaluated_place p;
    found = ctx_resolve_symbol(text, fake_pc(), s, p, kFlags, kFreshSearch);
    return p;
  }
  static void check(const std::vector<place_case>& cases) {
    for (const place_case& c : cases) {
      bool found = false;
      evaluated_place p = resolve(c.text, found);
      EXPECT_EQ(found, c.found) << c.text;
      if (!found || !c.found) continue;
      EXPECT_EQ(p.address, c.address) << c.text;
      EXPECT_EQ(p.type, c.type) << c.text;
      EXPECT_EQ(p.location_kind, c.location_kind) << c.text;
      EXPECT_EQ(p.resolved_attribute, c.resolved_attribute) << c.text;
      EXPECT_EQ(p.symbol_kind, c.symbol_kind) << c.text;
    }
  }
};

TEST_F(symbol_evaluation, ieee695_form) {
  ieee::build();
  check({
      {"g", true, 0x20, 4, 8, 8, 0},
      {"&g", true, 0x20, 4, 8, 8, 1},
      {"*&g", true, 0x20, 4, 8, 8, 0},
      {"&*g", true, 0x20, 4, 8, 8, 0},
      {"&&g", false},
      {"&&&*g", false},
      {"*g", false},  // an int is no pointer
      {"*p", true, 0x80, 4, 8, 0, 0},
      {"**&p", true, 0x80, 4, 8, 0, 0},
      {"*q", true, 0x90, 5, 8, 0, 0},
      {"s.b", true, 0x42, 6, 8, 8, 0},
      {"s.p", true, 0x46, 'O', 8, 8, 0},
      // Members first, then the dereferences.
      {"*s.p", true, 0xB0, 4, 8, 0, 0},
      {"s.nosuch", false},
      {"s..b", false},
      {"empty_s.a", false},
      // A member of a pointer's structure follows the pointer first.
      {"ps.b", true, 0xA2, 6, 8, 8, 0},
      // A type name stops the walk in IEEE-695 information.
      {"t", true, 0x68, 'T', 8, 8, 0},
      // An automatic variable is read at its offset as memory.
      {"au", true, 0xFFFFFFFC, 4, 0, 1, 0},
      {"reg", true, 5, 4, 2, 2, 0},
      {"g[1]", false},  // no index groups in this form: the name is not known
      {"nothing", false},
  });
}

TEST_F(symbol_evaluation, dwarf_form_of_elf_information) {
  elf::build();
  check({
      // Through the const qualifier and the typedef to the structure.
      {"g_s", true, 0x100, 'S', 8, 8, 0},
      {"&g_s", true, 0x100, 'S', 8, 8, 1},
      {"&&g_s", false},
      {"g_s.c", true, 0x100, 3, 8, 8, 0},
      {"g_s.i", true, 0x102, 4, 8, 8, 0},
      {"g_s.arr", true, 0x104, 'Z', 8, 8, 1},
      {"*g_s.arr", true, 0x104, 4, 8, 8, 0},
      {"g_s.arr[2]", true, 0x108, 4, 8, 8, 0},
      {"g_s.next", true, 0x10A, 'P', 8, 8, 0},
      {"g_s.next->i", true, 0x652, 4, 8, 8, 0},
      {"g_ps->i", true, 0x602, 4, 8, 8, 0},
      {"*g_ps", true, 0x600, 'S', 8, 0, 0},
      {"g_ps[1]", true, 0x60E, 'S', 8, 8, 0},  // a whole structure further
      {"g_ps.i", false},                       // "->" is required
      {"g_s->i", false},
      {"u.y", true, 0x700, 6, 8, 8, 0},
      {"g_a2[1][2]", true, 0x30C, 4, 8, 8, 0},
      {"g_a2", true, 0x300, 'Z', 8, 8, 1},
      {"g_a2[1]", false},
      {"g_a2[1][2][0]", false},
      {"g_a2[][2]", false},
      {"g_a2[x][2]", false},
      {"g_a2[+1][2]", false},
      {"g_a2[ 1][2]", false},
      {"g_a2[1][2]x", false},
      // The inner bound is held in m (3): the bound 1 + 3 makes rows of 4.
      {"va2[1][2]", true, 0x50C, 4, 8, 8, 0},
      {"va_r[0]", true, 0xB10, 4, 8, 8, 0},  // a bound in a register reads 0 here
      {"va_s[0]", false},                    // a bound of a kind that is no variable's place
      {"va_f[0]", false},                    // a bound of a floating-point type
      {"va_m[0]", false},                    // a bound whose name is missing
      {"selfy[0]", false},                   // a bound that needs itself
      {"g_pp[1][2]", true, 0x844, 4, 8, 8, 0},
      {"pa[1][2]", true, 0x94C, 4, 8, 8, 0},
      {"loopy", false},  // the type chain loops
      {"g_s.", false},
      {"g_s..i", false},
      {"g_s.-i", false},
      {"g_s--", false},
      {"g_s-i", false},
      {"g_s-", false},
      // Locals of the function the PC is in.
      {"r", true, 3, 'P', 2, 2, 0},
      {"*r", true, 0, 4, 0, 0, 0},  // the register reads 0 here
      {"r[1]", true, 2, 4, 0, 8, 0},
      // A member through a pointer in a register lies in memory at the pointer (0 here).
      {"rps->i", true, 2, 4, 0, 8, 0},
      {"rps->arr[2]", true, 8, 4, 0, 8, 0},
      {"fl", true, kFrameLocal, 4, 98, 98, 0},
      {"xs.i", true, kExpressionLocal + 2, 4, 99, 99, 0},
      {"ll", true, 0xC00, 4, 8, 8, 0},
      {"main", true, elf::kFunctionStart, 'X', 4, 4, 0},
  });
  // The same list-located symbol where its register entry holds.
  memory().pc = 0x1090;
  check({{"ll", true, 5, 4, 2, 2, 0}});
  // Outside the function its locals are out of scope.
  memory().pc = 0x2000;
  bool found = true;
  evaluated_place p = resolve("fl", found);
  EXPECT_FALSE(found);
  EXPECT_EQ(p.out_of_scope, 1);
}

TEST_F(symbol_evaluation, elf_symbols_without_the_run_time_units_and_while_running) {
  elf::build();
  // What the records hold themselves still answers; nothing that needs an expression does.
  install_dwarf_runtime(nullptr);
  check({
      {"g_s", true, 0x100, 'S', 8, 8, 0},
      {"g_a2[1][2]", true, 0x30C, 4, 8, 8, 0},
      {"r", true, 3, 'P', 2, 2, 0},
      {"g_s.i", false},
      {"fl", false},
      {"ll", false},
  });
  restart_library();
  use_fake_memory();
  elf::build();
  set_target_running_flag(true);
  check({
      {"g_s.i", true, 0x102, 4, 8, 8, 0},
      {"r", false},
      {"fl", false},
      {"xs", false},
      {"ll", false},
  });
  set_target_running_flag(false);
}

TEST_F(symbol_evaluation, imagecraft_form) {
  imagecraft::build();
  check({
      {"is.b", true, 0x42, 6, 8, 8, 0},
      // Indexing a pointer steps by the size of what it points to, not by the pointer's.
      {"pl[1]", true, 0x104, 6, 8, 8, 0},
      {"pi[1]", true, 0x202, 4, 8, 8, 0},
      {"ia[1][2]", true, 0x6A, 4, 8, 8, 0},
      {"loc", true, 0xFFFFFFFE, 4, 98, 98, 0},
  });
  set_target_running_flag(true);
  check({{"loc", false}, {"is.a", true, 0x40, 4, 8, 8, 0}});
  set_target_running_flag(false);
}

TEST_F(symbol_evaluation, map_file_symbols) {
  map_file::build();
  check({
      {"counter", true, 0x20, 0, 0, 0, 0},
      {"&counter", true, 0x20, 0, 0, 0, 1},
      {"*counter", false},
      {"counter[1]", false},
      {"counter.x", false},
  });
}

TEST_F(symbol_evaluation, resolve_puts_the_evaluation_state_back) {
  elf::build();
  debug_context& c = active_context();
  const debug_symbol_record* s = nullptr;
  ASSERT_TRUE(lookup_symbol(c, "g_s.i", fake_pc(), kFlags, s, kFreshSearch));
  const symbol_evaluation_state before = c.evaluation;
  c.db.symbol_out_of_scope = 1;
  for (const char* text : {"g_a2[1][2]", "nothing", "g_s->i", "va2[1][2]"}) {
    evaluated_place p;
    const debug_symbol_record* found = nullptr;
    resolve_symbol(c, text, fake_pc(), found, p, kFlags, kFreshSearch);
    EXPECT_EQ(c.evaluation.current_address, before.current_address) << text;
    EXPECT_EQ(c.evaluation.current_type, before.current_type) << text;
    EXPECT_EQ(c.evaluation.current_type_record, before.current_type_record) << text;
    EXPECT_EQ(c.evaluation.current_more, before.current_more) << text;
    EXPECT_EQ(c.evaluation.current_symbol, before.current_symbol) << text;
    EXPECT_EQ(c.evaluation.more_cursor, before.more_cursor) << text;
    EXPECT_EQ(c.db.symbol_out_of_scope, 1) << text;
  }
  // With a nil type record nothing is selected and nothing changes.
  evaluated_place place;
  place.address = 0x1234;
  bool ok = true;
  std::uint32_t no_dereference = 0;
  EXPECT_FALSE(select_array_element(c, ok, "[1]", fake_pc(), kFlags, place, no_dereference));
  EXPECT_EQ(place.address, 0x1234u);
  EXPECT_EQ(c.evaluation.current_address, before.current_address);
}

TEST_F(symbol_evaluation, more_bytes_and_pointer_reads) {
  debug_context& c = active_context();
  arena storage;
  struct {
    std::vector<std::uint8_t> bytes;
    bool number;
    bool ok;
    std::int32_t value;
    std::uint16_t cursor;
  } reads[] = {
      {{0x7F}, true, true, 0x7F, 1},
      {{0x80}, true, true, 0, 1},
      {{0x82, 0x12, 0x34}, true, true, 0x1234, 3},
      {{0x85, 0x01, 0x02, 0x03, 0x04, 0x05}, true, true, 0x02030405, 6},
      {{0x89, 0x00}, true, false, 0, 0},
      {{0x82, 0x12}, true, false, 0, 0},  // runs past the bytes
      {{0x03, 'a', 'b', 'c'}, false, true, 0, 4},
      {{0x80, 'a'}, false, false, 0, 0},
      {{0x03, 'a'}, false, false, 0, 0},
  };
  for (const auto& r : reads) {
    symbol_draft d;
    d.more = symbol_more_data{static_cast<std::uint16_t>(r.bytes.size()), 0, r.bytes};
    c.evaluation.current_more = nullptr;
    c.evaluation.current_symbol_more = store_symbol(storage, d).more;
    c.evaluation.more_cursor = 0;
    c.evaluation.more_number = 0;
    bool ok = r.number ? read_more_number(c) : read_more_string(c);
    EXPECT_EQ(ok, r.ok);
    EXPECT_EQ(c.evaluation.more_cursor, r.cursor);
    if (!ok) continue;
    if (r.number) {
      EXPECT_EQ(c.evaluation.more_number, r.value);
    } else {
      EXPECT_EQ(c.evaluation.more_string, "abc");
    }
  }
  c.evaluation.current_symbol_more = nullptr;

  ieee::build();
  memory().put_long_at_byte(0x100, 0x12345678);
  std::uint8_t kind = 0;
  EXPECT_EQ(read_small_pointer_at(c, kind, 0x100), 0x5678u);
  EXPECT_EQ(read_large_pointer_at(c, kind, 0x100), 0x12345678u);
  c.small_pointer_size = 1;
  EXPECT_EQ(read_small_pointer_at(c, kind, 0x101), 0x56u);  // the high byte of the low word
  c.small_pointer_size = 2;
  // A pointer at an odd byte address (a packed member) takes each byte from its own word.
  memory().put_long_at_byte(0x104, 0x9ABCDEF0);
  EXPECT_EQ(read_small_pointer_at(c, kind, 0x103), 0xF012u);
  EXPECT_EQ(read_large_pointer_at(c, kind, 0x101), 0xF0123456u);
  c.small_pointer_size = 3;
  EXPECT_EQ(read_small_pointer_at(c, kind, 0x100), 0u);
  c.small_pointer_size = 2;
  // A pointer in a register is read through the register hook, and what follows is memory.
  kind = location_kind::locked_register;
  EXPECT_EQ(read_large_pointer_at(c, kind, 7), 0u);
  EXPECT_EQ(kind, location_kind::through_pointer);
}

TEST_F(symbol_evaluation, echo_and_trace_lines) {
  ieee::build();
  static std::vector<std::string> traced;
  traced.clear();
  install_evaluation_trace([](std::string_view line) { traced.emplace_back(line); });
  debug_context& c = active_context();
  c.trace_files = 1;
  c.show_symbol_evaluation = 1;
  texts().clear();
  const debug_symbol_record* s = nullptr;
  ASSERT_TRUE(lookup_symbol(c, "*p", 0, kFlags, s, kFreshSearch));
  c.show_symbol_evaluation = 0;
  c.trace_files = 0;
  std::vector<std::string> echoed;
  for (const std::string& t : texts()) echoed.push_back(t.substr(1, t.size() - 2));
  EXPECT_EQ(echoed, (std::vector<std::string>{
                        "derefernce count = 00000001",
                        "Symbol is a (0:Variable,1:Pointer,2:Constant) = 00",
                        "primary symbol : p",
                        "p is of type $08",
                        "  base attr = 08 type = 0100",
                        "  Global address  = 00000060",
                        "  Extended type for type 0100 is 004F",
                        "More: ",
                        "  04",
                        "Dereferencing",
                        "   Old Address = $00000060 New Address = $00000080",
                        "final type = 0004",
                        "type string = signed short int",
                    }));
  ASSERT_GE(traced.size(), 4u);
  EXPECT_EQ(traced[0], std::string(55, '*'));
  EXPECT_EQ(traced[1], "Look up symbol : *p");
  EXPECT_EQ(traced[2], "derefernce count = 1");
  EXPECT_EQ(traced.back(), "type string = signed short int");
  // A name that is not there says so in both.
  c.show_symbol_evaluation = 1;
  texts().clear();
  EXPECT_FALSE(lookup_symbol(c, "nix", 0, kFlags, s, kFreshSearch));
  EXPECT_EQ(texts().back(), "U  ERROR - Symbol(0003)nix not found\n");
  c.show_symbol_evaluation = 0;
  install_evaluation_trace(nullptr);
}

}  // namespace
}  // namespace qdx::testing
