// Any .debug_frame must read without a crash, a hang or undefined behaviour, and every FDE must
// answer for the PCs it covers. The input: a flag byte (bit 0 big-endian, bits 1-2 the address
// size of a version 1-3 CIE), and the rest as .debug_frame.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_sink.h"
#include "loaders/dwarf_frame.h"

namespace {

constexpr std::uint8_t kAddressSizes[] = {4, 8, 2, 3};

constexpr qdx::read_hooks kHooks = {
    [](std::uint32_t n) { return n * 0x01000193u; },
    [](std::uint32_t) -> std::uint16_t { return 0; },
    [](std::uint32_t) -> std::uint16_t { return 0; },
    [](std::uint32_t) { return 0u; },
    [] { return 0u; },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto order = (data[0] & 1) != 0 ? qdx::byte_order::big : qdx::byte_order::little;
  fuzz_sink sink;
  qdx::TElf_Dwarf_Runtime_Infomation_Class object;
  qdx::read_debug_frame(object, std::span(data + 1, size - 1), order, kAddressSizes[(data[0] >> 1) & 3], sink);
  for (std::size_t i = 0; i < object.fde_table.size() && i < 64; ++i) {
    const std::uint64_t low = object.fde_table[i].initial_location;
    const std::uint64_t range = object.fde_table[i].address_range;
    for (std::uint64_t pc : {low, low + range / 2, low + range - 1, low + range}) qdx::cfa_at_pc(object, pc, kHooks);
  }
  qdx::cfa_at_pc(object, 0, kHooks);
  return 0;
}
