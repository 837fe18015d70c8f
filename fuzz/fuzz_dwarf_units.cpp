// Any .debug_abbrev, .debug_info and .debug_str must read, and the units read must convert into
// symbols and types, without a crash, a hang or a huge allocation. The input (dwarf_sections.h):
// .debug_abbrev, .debug_str, then .debug_info.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "dwarf_sections.h"
#include "fuzz_sink.h"
#include "loaders/dwarf_entries.h"
#include "loaders/dwarf_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<qdx::fuzzing::dwarf_sections> in = qdx::fuzzing::split_dwarf_sections({data, size});
  if (!in) return 0;
  const auto order = in->order;
  auto abbrev = in->abbrev;
  auto str = in->second;
  auto info = in->info;
  fuzz_sink sink;
  qdx::dwarf_section_places places;
  places.abbrev_file_offset = 0x40;
  places.abbrev_size = static_cast<std::uint32_t>(abbrev.size());
  places.debug_str = str;
  places.debug_str_present = !str.empty();
  if (qdx::read_debug_str(str, order, sink) == 0 && qdx::read_debug_abbrev(abbrev, order, sink) == 0)
    qdx::read_debug_info(info, order, places, sink);
  qdx::read_producer();
  for (const auto& unit : qdx::information_units()) {
    for (const auto& die : unit.dies) {
      const auto* entry = qdx::die_abbreviation(unit, die);
      for (std::size_t a = 0; entry != nullptr && a < entry->attribute_forms.size(); ++a) {
        qdx::attribute_value(unit, die, a);
        qdx::attribute_form(unit, die, a);
      }
    }
    if (!unit.dies.empty()) qdx::die_name_at_offset(unit.dies.back().die_offset);
  }
  qdx::die_name_at_offset(0x0b);
  qdx::dwarf_conversion_sources sources;
  sources.locations.order = order;
  qdx::convert_debug_information({}, sink, sources);
  qdx::dwarf_readers_clear();
  return 0;
}
