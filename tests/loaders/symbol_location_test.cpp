// The run-time location of an ELF/DWARF symbol at a PC: the list search's bounds, each kind of
// list entry and of single location, those not available there (expressions whose evaluation has
// no result among them), and the answer for other loaders. Registers read as 0 through the
// library's hooks.
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <vector>
#include <optional>

#include "debugdb/debug_context.h"
#include "loaders/dwarf_expression.h"
#include "loaders/symbol_location.h"

namespace qdx {
namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kUntouched = 0xCAFE;

// Records are made as the database makes them; their parts live in this storage.
arena& storage() {
  static arena kept;
  return kept;
}

location_list_type entry(std::uint32_t low, std::uint32_t high, std::uint32_t kind, std::uint32_t value = 0,
                         const bytes& expression = {}, const bytes& frame_base = {}) {
  location_list_type e;
  e.low_pc = low;
  e.high_pc = high;
  e.kind = kind;
  e.value = value;
  e.location_word = 4;
  e.expression = storage().copy(std::span<const std::uint8_t>(expression));
  e.frame_base_expression = storage().copy(std::span<const std::uint8_t>(frame_base));
  return e;
}

debug_symbol_record with_list(const std::vector<location_list_type>& list) {
  symbol_draft s;
  s.attribute = LOCATION_LIST;
  s.location_list = list;
  return store_symbol(storage(), s);
}

debug_symbol_record single(std::uint8_t attribute, const std::optional<bytes>& more = std::nullopt,
                           const std::optional<bytes>& frame_base = std::nullopt) {
  symbol_draft s;
  s.attribute = attribute;
  if (more) s.more = symbol_more_data{static_cast<std::uint16_t>(more->size()), 4, *more};
  const extra_info_data extra{0, frame_base ? std::span<const std::uint8_t>(*frame_base) : std::span<const std::uint8_t>()};
  if (frame_base) s.extra_info = {&extra, 1};
  return store_symbol(storage(), s);
}

struct answer {
  bool found;
  std::uint32_t kind, value, frame_base;
  bool operator==(const answer&) const = default;
};

answer locate(const debug_symbol_record& s, std::int32_t pc) {
  std::uint8_t kind = 0xEE;
  std::uint32_t value = kUntouched, frame_base = kUntouched;
  bool found = symbol_location_at_pc(s, pc, kind, value, frame_base);
  return {found, kind, value, frame_base};
}

class symbol_location : public ::testing::Test {
 protected:
  void SetUp() override { set_file_loader_number(loader_number::elf_dwarf); }
  void TearDown() override { set_file_loader_number(loader_number::srecord_map); }
};

const bytes kFbregMinus4 = {DW_OP_fbreg, 0x7C};
const bytes kBreg0Plus16 = {DW_OP_breg0, 16};
// Expressions whose evaluation has no result: a fault, a piece, a value in no memory.
const bytes kPopBelowTheBottom = {DW_OP_drop};
const bytes kInPieces = {DW_OP_breg0, 0, DW_OP_piece, 4};
const bytes kComputed = {DW_OP_fbreg, 0x7C, DW_OP_stack_value};
constexpr std::uint32_t U = LOCATION_UNAVAILABLE;

TEST_F(symbol_location, from_the_list_entry_that_holds_the_pc) {
  const debug_symbol_record one = with_list({entry(0x100, 0x1FF, LOCATION_REGISTER, 5)});
  const debug_symbol_record two = with_list({entry(0x100, 0x1FF, 8, 0x2000), entry(0x300, 0x3FF, 1, 0x3000)});
  const debug_symbol_record whole = with_list({entry(0, 0xFFFFFFFF, 8, 0x2000)});
  location_list_type two_byte_addresses =
      entry(0x300, 0x3FF, LOCATION_EXPRESSION, 0, {DW_OP_addr, 0x12, 0x12, DW_OP_lit0 + 1, DW_OP_plus});
  // The low byte is the address size; the operand reads alike in either byte order.
  two_byte_addresses.location_word = 0x102;
  const debug_symbol_record kinds = with_list({
      entry(0x100, 0x1FF, LOCATION_FRAME_BASE, 0, kFbregMinus4, kBreg0Plus16),
      entry(0x200, 0x2FF, LOCATION_EXPRESSION, 0, {DW_OP_breg0, 0x20}),
      two_byte_addresses,
  });
  // Not available there: no address, least of all 0 to read memory at.
  const debug_symbol_record none = with_list({
      entry(0x100, 0x1FF, LOCATION_UNAVAILABLE),
      entry(0x200, 0x2FF, LOCATION_EXPRESSION, 0, kPopBelowTheBottom),
      entry(0x300, 0x3FF, LOCATION_EXPRESSION, 0, kInPieces),
      entry(0x400, 0x4FF, LOCATION_FRAME_BASE, 0, kComputed, kBreg0Plus16),
      entry(0x500, 0x5FF, LOCATION_FRAME_BASE, 0, kFbregMinus4, kPopBelowTheBottom),
      // A frame-base list's entry that kept no bytes.
      entry(0x600, 0x6FF, LOCATION_FRAME_BASE, 0, kFbregMinus4, {}),
  });
  const struct {
    const char* name;
    const debug_symbol_record& symbol;
    std::int32_t pc;
    answer want;
  } cases[] = {
      // Outside every entry the object (its record's scope holds the PC) is in no place.
      {"the first address of the range", one, 0x100, {true, LOCATION_REGISTER, 5, 0}},
      {"the last address of the range", one, 0x1FF, {true, LOCATION_REGISTER, 5, 0}},
      {"below the range", one, 0xFF, {true, LOCATION_UNAVAILABLE, 0, 0}},
      {"above the range", one, 0x200, {true, LOCATION_UNAVAILABLE, 0, 0}},
      {"between two ranges", two, 0x250, {true, LOCATION_UNAVAILABLE, 0, 0}},
      {"a static entry of the global class", two, 0x100, {true, 8, 0x2000, 0}},
      {"the end of the second range", two, 0x3FF, {true, 1, 0x3000, 0}},
      {"a PC of 0x80000000 is in no range", whole, static_cast<std::int32_t>(0x80000000), {true, LOCATION_UNAVAILABLE, 0, 0}},
      {"a PC of 0xFFFFFFFF is in no range", whole, -1, {true, LOCATION_UNAVAILABLE, 0, 0}},
      {"frame base relative", kinds, 0x180, {true, LOCATION_FRAME_BASE, 12, 16}},
      {"an expression", kinds, 0x280, {true, LOCATION_EXPRESSION, 0x20, 0}},
      {"an expression of the entry's address size", kinds, 0x380, {true, LOCATION_EXPRESSION, 0x1213, 0}},
      {"an entry not available", none, 0x180, {true, U, 0, 0}},
      {"an expression that faults", none, 0x280, {true, U, 0, 0}},
      {"an expression in pieces", none, 0x380, {true, U, 0, 0}},
      {"a computed value on the frame", none, 0x480, {true, U, 0, 0}},
      {"a frame base that faults", none, 0x580, {true, U, 0, 0}},
      {"an empty frame base", none, 0x680, {true, U, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(locate(c.symbol, c.pc), c.want);
  }
}

TEST_F(symbol_location, from_a_single_location) {
  const struct {
    const char* name;
    debug_symbol_record symbol;
    answer want;
  } cases[] = {
      {"local", single(1), {true, 1, kUntouched, 0}},
      {"in a register", single(LOCATION_REGISTER), {true, LOCATION_REGISTER, kUntouched, 0}},
      {"global", single(8), {true, 8, kUntouched, 0}},
      {"frame base relative", single(LOCATION_FRAME_BASE, kFbregMinus4, kBreg0Plus16), {true, LOCATION_FRAME_BASE, 12, 16}},
      {"an expression", single(LOCATION_EXPRESSION, bytes{DW_OP_breg0, 8}), {true, LOCATION_EXPRESSION, 8, 0}},
      {"an expression without its bytes", single(LOCATION_EXPRESSION), {false, LOCATION_EXPRESSION, kUntouched, 0}},
      {"frame base relative without its frame base", single(LOCATION_FRAME_BASE, kFbregMinus4),
       {false, LOCATION_FRAME_BASE, kUntouched, 0}},
      {"not available", single(LOCATION_UNAVAILABLE), {true, U, 0, 0}},
      {"an expression that faults", single(LOCATION_EXPRESSION, kPopBelowTheBottom), {true, U, 0, 0}},
      {"an expression in pieces", single(LOCATION_EXPRESSION, kInPieces), {true, U, 0, 0}},
      {"a computed value on the frame", single(LOCATION_FRAME_BASE, kComputed, kBreg0Plus16), {true, U, 0, 0}},
      {"a frame base that faults", single(LOCATION_FRAME_BASE, kFbregMinus4, kPopBelowTheBottom), {true, U, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(locate(c.symbol, 0x100), c.want);
  }
}

TEST_F(symbol_location, is_none_for_debug_information_of_other_loaders) {
  const debug_symbol_record s = with_list({entry(0x100, 0x1FF, LOCATION_REGISTER, 5)});
  set_file_loader_number(loader_number::ieee695);
  EXPECT_EQ(locate(s, 0x100), (answer{false, 0xEE, kUntouched, kUntouched}));
}

TEST(location_list_search, bisects_a_sorted_list) {
  std::vector<location_list_type> list;
  for (std::uint32_t i = 0; i < 7; ++i) list.push_back(entry(0x100 * (i + 1), 0x100 * (i + 1) + 0x7F, 2));
  std::size_t index = 99;
  EXPECT_FALSE(location_list_search({}, 0x100, index));
  EXPECT_EQ(index, 0U);
  for (std::uint32_t i = 0; i < 7; ++i) {
    index = 99;
    EXPECT_TRUE(location_list_search(list, static_cast<std::int32_t>(0x100 * (i + 1) + 0x40), index));
    EXPECT_EQ(index, i);
    EXPECT_FALSE(location_list_search(list, static_cast<std::int32_t>(0x100 * (i + 1) + 0x80), index));
    EXPECT_EQ(index, 0U);
  }
  EXPECT_FALSE(location_list_search(list, 0x50, index));
  EXPECT_FALSE(location_list_search(list, 0x10000, index));
}

}  // namespace
}  // namespace qdx
