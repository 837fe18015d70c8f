#include "debugdb/expression_evaluator.h"

#include <gtest/gtest.h>

#include <string>

#include "commands/host_capture.h"
#include "core/status.h"
#include "evaluation_fixtures.h"

namespace qdx::testing {
namespace {

constexpr std::uint8_t kFlags = kSearchFunctionFallback;
constexpr std::size_t kMaxText = 255;

class expression_evaluator : public host_capture {
 protected:
  void SetUp() override {
    host_capture::SetUp();
    use_fake_memory();
    set_max_address(0xFFFFFF);
    elf::build();
    memory().put_word_at_byte(0x402, 3);
    memory().put_word_at_byte(0xB00, 1);
  }
  void TearDown() override {
    install_target_memory_services(nullptr);
    host_capture::TearDown();
  }
};

TEST_F(expression_evaluator, expressions) {
  struct {
    const char* expression;
    std::uint8_t answer;
    std::string text;
    std::uint32_t address = 0;
    std::uint32_t type_code = 0;
    std::uint8_t symbol_kind = 0;
  } cases[] = {
      {"", 0, ""},
      {"   ", 0, ""},
      {"n m", 0, ""},    // two operands left
      {"g_s->", 0, ""},  // a member operator without its member
      {"n-m", 0, ""},
      {"(n", 0, ""},
      {"()", 0, ""},
      {"n)", 0, ""},
      {"1", 0, ""},  // a digit starts no identifier
      {"n+m", 0, ""},
      {"*n", 0, ""},  // not a pointer
      {"g_s.nosuch", 0, ""},
      {"nix", 0, ""},
      {"m", 1, "m : $0003", 0x402, 4},
      {" m ", 1, "m : $0003", 0x402, 4},
      {"&m", 1, "&m : $000402", 0x402, 4, 1},
      {"*&m", 0, ""},  // "&" gives an address, which has no pointer type
      {"g_s.i", 1, "g_s.i : $0000", 0x102, 4},
      {"g_s.arr", 1, "g_s.arr : $000104", 0x104, 'Z', 1},
      {"g_s.arr[2]", 1, "g_s.arr[2] : $0000", 0x108, 4},
      {"g_s.next", 1, "g_s.next : $00000650", 0x10A, 'P'},
      {"g_s.next->i", 1, "g_s.next->i : $0000", 0x652, 4},
      // "." binds tighter than "*": *g_s.next is *(g_s.next).
      {"*g_s.next", 1, "*g_s.next : [Structure] : $00 00 00 00 00 00 00 00 ", 0x650, 'S'},
      {"(*g_ps).i", 1, "(*g_ps).i : $0000", 0x602, 4},
      {"(*g_pps)->i", 1, "(*g_pps)->i : $0000", 0x602, 4},  // not *(g_pps->i)
      {"g_ps->i", 1, "g_ps->i : $0000", 0x602, 4},
      {"g_ps->next->i", 1, "g_ps->next->i : $0000", 2, 4},  // left to right
      {"g_ps.i", 0, ""},
      {"u.y", 1, "u.y : -$80000000", 0x700, 6},
      {"u.x", 1, "u.x : $0000", 0x700, 4},  // a union's members share its address
      {"g_a2[1][2]", 1, "g_a2[1][2] : $0000", 0x30C, 4},
      {"va2[1][2]", 1, "va2[1][2] : $0000", 0x50C, 4},
      {"e", 1, "e : ONE", 0xB00, 'N'},
      {"r", 1, "r : Register  : $00000000", 3, 'P'},
      {"*r", 1, "*r : $0000", 0, 4},
      // Read in memory at the pointer the register holds (0 here), not in a register.
      {"rps->arr[2]", 1, "rps->arr[2] : $5A5A", 8, 4},
      {"fl", 1, "fl : $0000", kFrameLocal, 4},
      {"xs.i", 1, "xs.i : $0000", kExpressionLocal + 2, 4},
  };
  memory().put_long_at_byte(0x700, 0x80000000);
  memory().put_word_at_byte(8, 0x5A5A);
  for (const auto& c : cases) {
    expression_result r;
    EXPECT_EQ(evaluate_symbol_expression(c.expression, kMaxText, kFlags, r), c.answer)
        << c.expression;
    EXPECT_EQ(r.text.str(), c.text) << c.expression;
    if (c.answer == 0) continue;
    EXPECT_EQ(r.address, c.address) << c.expression;
    EXPECT_EQ(r.type_code, c.type_code) << c.expression;
    EXPECT_EQ(r.symbol_kind, c.symbol_kind) << c.expression;
    EXPECT_NE(r.symbol_record, nullptr) << c.expression;
  }
  // The text is cut to the room the caller gives.
  expression_result r;
  ASSERT_EQ(evaluate_symbol_expression("m", 3, kFlags, r), 1);
  EXPECT_EQ(r.text.str(), "m :");
}

// A name without a location at the PC, and whatever is reached through it, is found but not
// available: no address, the line says so, and nothing is read for it, address 0 least of all.
TEST_F(expression_evaluator, what_has_no_location_is_not_available_and_reads_nothing) {
  struct {
    const char* expression;
    std::uint32_t type_code;
    std::uint8_t symbol_kind = 0;
    std::uint32_t pc = elf::kFunctionStart + 0x10;
  } cases[] = {
      {"gone", 'S'},
      {"&gone", 'S', 1},
      {"gone.i", 4},
      {"gone.arr[2]", 4},
      {"gone.next->i", 4},
      {"gone_p", 'P'},
      {"*gone_p", 'S'},
      {"gone_p->i", 4},
      {"(*gone_p).next", 'P'},
      {"faulty", 4},
      {"half", 4, 0, 0x1080},
  };
  memory().put_long_at_byte(0, 0x600);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    memory().pc = c.pc;
    memory().reads.clear();
    expression_result r;
    EXPECT_EQ(evaluate_symbol_expression(c.expression, kMaxText, kFlags, r), 1);
    EXPECT_EQ(r.text.str(), std::string(c.expression) + " : [Not Available]");
    EXPECT_EQ(r.location_kind, LOCATION_UNAVAILABLE);
    EXPECT_EQ(r.address, 0U);
    EXPECT_EQ(r.type_code, c.type_code);
    EXPECT_EQ(r.symbol_kind, c.symbol_kind);
    EXPECT_NE(r.symbol_record, nullptr);
    EXPECT_EQ(memory().reads, std::vector<std::uint32_t>{});
  }
  // The list's first half is memory.
  memory().pc = elf::kFunctionStart + 0x10;
  expression_result r;
  ASSERT_EQ(evaluate_symbol_expression("half", kMaxText, kFlags, r), 1);
  EXPECT_EQ(r.address, 0xC10U);
  EXPECT_EQ(r.text.str(), "half : $0000");
}

TEST_F(expression_evaluator, out_of_scope_names_and_failures) {
  memory().pc = 0x2000;
  expression_result r;
  EXPECT_EQ(evaluate_symbol_expression("fl", kMaxText, kFlags, r), 0);
  EXPECT_EQ(r.out_of_scope, 1);
  EXPECT_EQ(evaluate_symbol_expression("nix", kMaxText, kFlags, r), 0);
  EXPECT_EQ(r.out_of_scope, 0);
  // A link lost while reading ends the command; the evaluation does not swallow it.
  static constexpr target_memory_services lost = {
      fake_byte, [](std::uint32_t) -> std::uint16_t { throw CommandException(""); }, fake_long,
      fake_pc};
  install_target_memory_services(&lost);
  EXPECT_THROW(evaluate_symbol_expression("m", kMaxText, kFlags, r), CommandException);
}

TEST(operator_priorities, table) {
  struct {
    const char* op;
    std::int32_t in_stack;
    std::int32_t incoming;
  } cases[] = {{"(", -1, 15}, {")", 0, 0},    {"*", 13, 14},
               {"&", 13, 14}, {"->", 14, 14}, {".", 14, 14}};
  bool error = true;
  for (const auto& c : cases) {
    EXPECT_EQ(operator_priority(c.op, true, error), c.in_stack) << c.op;
    EXPECT_FALSE(error);
    EXPECT_EQ(operator_priority(c.op, false, error), c.incoming) << c.op;
  }
  operator_priority("+", true, error);
  EXPECT_TRUE(error);
}

}  // namespace
}  // namespace qdx::testing
