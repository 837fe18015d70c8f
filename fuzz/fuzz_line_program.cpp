// Any .debug_line must run without a crash, a hang or a huge allocation. The input: a flag byte
// (bit 0 big-endian, bit 1 8-byte addresses), the line-program offset of a second unit, and the
// rest as .debug_line (the first unit's program at offset 0).
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_sink.h"
#include "loaders/dwarf_line.h"
#include "loaders/dwarf_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto order = (data[0] & 1) != 0 ? qdx::byte_order::big : qdx::byte_order::little;
  for (std::int64_t stmt_list : {std::int64_t{0}, std::int64_t{data[1]}}) {
    qdx::debug_information_unit_type& unit = qdx::information_units().emplace_back();
    unit.address_size = (data[0] & 2) != 0 ? 8 : 4;
    unit.stmt_list = stmt_list;
    unit.name = "main.c";
    unit.comp_dir = "/src/project";
  }
  fuzz_sink sink;
  qdx::ANALYZE_DEBUG_LINE(std::span(data + 2, size - 2), order, sink);
  qdx::dwarf_readers_clear();
  qdx::dwarf_line_clear();
  return 0;
}
