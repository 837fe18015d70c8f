// Any variable's DW_AT_location, as a block or as a list in .debug_loc, must classify without a
// crash, a hang or undefined behaviour, with the frame base of its enclosing function, and leave
// the location table within its size. The input (dwarf_sections.h): .debug_abbrev, .debug_loc,
// then .debug_info; the units and their DIEs are read by the real readers, and every location
// attribute goes through the entries the DIE conversion calls.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "dwarf_sections.h"
#include "fuzz_sink.h"
#include "loaders/dwarf_locations.h"
#include "loaders/dwarf_readers.h"

namespace {

// Kinds that place their list entries differently, and the plain kind.
constexpr std::uint8_t kCompilerKinds[] = {0, 2, 4, 0};

void check_table() {
  const std::size_t n = qdx::location_entries().size();
  if (n == 0 || n > qdx::kLocationTableSize) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<qdx::fuzzing::dwarf_sections> in = qdx::fuzzing::split_dwarf_sections({data, size});
  if (!in) return 0;
  fuzz_sink sink;
  qdx::dwarf_section_places places;
  places.abbrev_size = static_cast<std::uint32_t>(in->abbrev.size());
  if (qdx::read_debug_abbrev(in->abbrev, in->order, sink) == 0)
    qdx::read_debug_info(in->info, in->order, places, sink);
  const qdx::location_sources sources{in->second, in->order, kCompilerKinds[(data[0] >> 1) & 3]};
  const auto& units = qdx::information_units();
  for (std::size_t u = 0; u < units.size(); ++u) {
    const auto& unit = units[u];
    const std::uint32_t low = unit.low_pc;
    const std::uint32_t high = unit.high_pc != 0 ? unit.high_pc : 0xFFFFFFFF;
    for (std::size_t d = 0; d < unit.dies.size(); ++d) {
      const auto* entry = qdx::die_abbreviation(unit, unit.dies[d]);
      for (std::size_t a = 0; entry != nullptr && a < entry->attribute_names.size(); ++a) {
        if (entry->attribute_names[a] != qdx::DW_AT_location) continue;
        const std::uint16_t form = qdx::attribute_form(unit, unit.dies[d], a);
        qdx::clear_frame_base_entries();
        qdx::find_frame_base(u, d, sources);
        if (qdx::frame_base_entries().size() > qdx::kLocationTableSize) std::abort();
        if (qdx::is_location_block_form(form)) {
          qdx::classify_location_expression(u, d, a, low, high, sources);
          check_table();
        } else if (qdx::is_location_list_form(form)) {
          qdx::read_location_list(u, d, a, low, high, sources);
          check_table();
        }
      }
    }
  }
  qdx::dwarf_readers_clear();
  qdx::location_tables_clear();
  return 0;
}
