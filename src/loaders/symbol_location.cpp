#include "loaders/symbol_location.h"

#include <optional>

#include "debugdb/debug_context.h"
#include "debugdb/symbol_evaluation.h"
#include "loaders/dwarf_expression.h"

namespace qdx {

namespace {

constexpr std::uint32_t kLowByte = 0xFF;

std::uint8_t low_byte(std::uint32_t v) { return static_cast<std::uint8_t>(v & kLowByte); }

// The location with the compile unit's address size that member locations are evaluated with:
// the list entry's when the location came from the list (the caller preset the more block's).
bool location_for_evaluation(const debug_symbol_record& symbol, std::int32_t pc, runtime_location& where) {
  if (!symbol_location_at_pc(symbol, pc, where.kind, where.value, where.frame_base)) return false;
  std::size_t index = 0;
  if (location_list_search(symbol.location_list(), pc, index))
    where.address_size = low_byte(symbol.location_list()[index].location_word);
  return true;
}

std::uint32_t evaluate_for_evaluation(std::span<const std::uint8_t> expression, std::uint8_t address_size,
                                      std::uint32_t frame_base, bool push_initial, std::uint32_t initial_value) {
  return dwarf_evaluate_expression(expression, address_size, frame_base, push_initial ? 1 : 0, initial_value);
}

constexpr dwarf_runtime kRuntime = {location_for_evaluation, evaluate_for_evaluation};

}  // namespace

bool location_list_search(std::span<const location_list_type> list, std::int32_t pc, std::size_t& index) {
  index = 0;
  if (list.empty()) return false;
  // The PC signed, the bounds unsigned: compared as 64-bit numbers.
  const std::int64_t at = pc;
  std::size_t lo = 0;
  std::size_t hi = list.size() - 1;
  while (lo <= hi) {
    const std::size_t mid = (lo + hi) / 2;
    const location_list_type& e = list[mid];
    if (std::int64_t{e.low_pc} <= at && at <= std::int64_t{e.high_pc}) {
      index = mid;
      return true;
    }
    if (at < std::int64_t{e.low_pc}) {
      if (mid == 0) return false;
      hi = mid - 1;
    } else {
      if (mid >= list.size() - 1) return false;
      lo = mid + 1;
    }
  }
  return false;
}

bool symbol_location_at_pc(const debug_symbol_record& symbol, std::int32_t pc, std::uint8_t& kind,
                           std::uint32_t& value, std::uint32_t& frame_base) {
  if (get_file_loader_number() != loader_number::elf_dwarf) return false;
  frame_base = 0;
  const location_list_type* entry = nullptr;
  std::uint8_t found_kind = symbol.attribute;
  if (!symbol.location_list().empty()) {
    std::size_t index = 0;
    if (!location_list_search(symbol.location_list(), pc, index)) {
      // No entry at the PC: the object of this scope is in no place there (gdb's
      // <optimized out>), and the name is its, not an outer one's.
      kind = LOCATION_UNAVAILABLE;
      value = 0;
      return true;
    }
    entry = &symbol.location_list()[index];
    found_kind = low_byte(entry->kind);
  }
  kind = found_kind;
  // An expression without a result gives no place, not the address 0.
  auto place = [&](std::optional<std::uint32_t> base, auto&& evaluate) {
    if (base) frame_base = *base;
    std::optional<std::uint32_t> address = base ? evaluate(*base) : std::nullopt;
    if (!address) {
      kind = LOCATION_UNAVAILABLE;
      frame_base = 0;
    }
    value = address.value_or(0);
    return true;
  };
  if (entry != nullptr) {
    const std::uint8_t address_size = low_byte(entry->location_word);
    auto expression = [&](std::uint32_t base) {
      return byte_array_result(entry->expression, address_size, base, 0, 0);
    };
    if (found_kind == LOCATION_FRAME_BASE)
      return place(byte_array_result(entry->frame_base_expression, address_size, 0, 0, 0),
                   expression);
    if (found_kind == LOCATION_EXPRESSION) return place(0U, expression);
    value = found_kind == LOCATION_UNAVAILABLE ? 0 : entry->value;
    return true;
  }
  if (found_kind == LOCATION_UNAVAILABLE) value = 0;
  if (found_kind != LOCATION_FRAME_BASE && found_kind != LOCATION_EXPRESSION) return true;
  if (!symbol.more || (found_kind == LOCATION_FRAME_BASE && !symbol.extra_info)) return false;
  const std::uint8_t address_size = symbol.more->more_flag;
  auto expression = [&](std::uint32_t base) {
    return dwarf_expression_result(symbol.more->bytes(), address_size, base, 0, 0);
  };
  if (found_kind == LOCATION_FRAME_BASE)
    return place(dwarf_expression_result(symbol.extra_info->data(), address_size, 0, 0, 0),
                 expression);
  return place(0U, expression);
}

void symbol_location_init() { install_dwarf_runtime(&kRuntime); }

void symbol_location_fini() { install_dwarf_runtime(nullptr); }

}  // namespace qdx
