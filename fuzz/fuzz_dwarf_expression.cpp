// Any DWARF expression must evaluate and classify without a crash, a hang or undefined
// behaviour, leaving the evaluation stack empty and the location tables within their size. The
// input: a flag byte (bit 0 big-endian, bits 1-3 the address size, bit 4 push an initial value),
// a 4-byte frame base, and the rest as the expression, which is also read as .debug_loc.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "debugdb/read_hooks.h"
#include "loaders/dwarf_expression.h"
#include "loaders/dwarf_locations.h"

namespace {

constexpr std::uint8_t kAddressSizes[] = {1, 2, 4, 8, 3, 0, 4, 8};

// A target whose every register and cell reads as a value made from its number.
constexpr qdx::read_hooks kHooks = {
    [](std::uint32_t n) { return n * 0x01000193u; },
    [](std::uint32_t a) { return static_cast<std::uint16_t>(a & 0xFF); },
    [](std::uint32_t a) { return static_cast<std::uint16_t>(a ^ 0xA5A5); },
    [](std::uint32_t a) { return a * 3u; },
    [] { return 0x1000u; },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const auto order = (data[0] & 1) != 0 ? qdx::byte_order::big : qdx::byte_order::little;
  const std::uint8_t address_size = kAddressSizes[(data[0] >> 1) & 7];
  const std::uint8_t push_initial = (data[0] >> 4) & 1;
  const std::uint32_t frame_base = data[1] | data[2] << 8 | data[3] << 16 | static_cast<std::uint32_t>(data[4]) << 24;
  const std::span<const std::uint8_t> expression(data + 5, size - 5);

  const std::uint32_t value = qdx::dwarf_evaluate_expression(
      expression, address_size, frame_base, push_initial, frame_base ^ 0x1234, {&kHooks, order});
  if (qdx::evaluation_stack_size() != 0) std::abort();
  // The form that tells a fault from a result agrees with the one that answers 0 for it.
  const std::optional<std::uint32_t> result = qdx::dwarf_expression_result(
      expression, address_size, frame_base, push_initial, frame_base ^ 0x1234, {&kHooks, order});
  if (result.value_or(0) != value || qdx::evaluation_stack_size() != 0) std::abort();
  qdx::evaluates_every_operation(expression, address_size);

  qdx::location_unit unit;
  unit.address_size = address_size;
  unit.low_pc = (data[0] & 0x20) != 0 ? 0x1000 : 0;
  unit.high_pc = (data[0] & 0x20) != 0 ? 0x1FFF : 0;
  unit.sources = {expression, order, static_cast<std::uint8_t>((data[0] & 0x40) != 0 ? 4 : 0)};
  qdx::classify_location_block(expression, unit, 0x1000, 0x1FFF);
  if (qdx::location_entries().empty() || qdx::location_entries().size() > qdx::kLocationTableSize) std::abort();
  qdx::read_location_list_at(data[1], unit, 0, 0xFFFFFFFF);
  if (qdx::location_entries().empty() || qdx::location_entries().size() > qdx::kLocationTableSize) std::abort();
  qdx::empty_evaluation_stack();
  return 0;
}
