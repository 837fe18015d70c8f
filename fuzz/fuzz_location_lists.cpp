// Any units' locations, DW_AT_location blocks and lists in .debug_loc with their functions'
// frame bases, must convert without a crash, a hang or undefined behaviour, and leave the
// location tables within their size. The input (dwarf_sections.h): .debug_abbrev, .debug_loc
// (which also serves as .debug_ranges, for DIEs whose code lies in parts), then .debug_info, read
// by the real readers; the flag byte's bits 1-2 choose the compiler kind.
// The units go through the entry conversion, which classifies every location as a load does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "dwarf_sections.h"
#include "fuzz_sink.h"
#include "loaders/dwarf_entries.h"
#include "loaders/dwarf_locations.h"
#include "loaders/dwarf_readers.h"

namespace {

// Kinds that place their list entries differently, and the plain kind.
constexpr std::uint8_t kCompilerKinds[] = {0, 2, 4, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<qdx::fuzzing::dwarf_sections> in = qdx::fuzzing::split_dwarf_sections({data, size});
  if (!in) return 0;
  fuzz_sink sink;
  qdx::dwarf_section_places places;
  places.abbrev_size = static_cast<std::uint32_t>(in->abbrev.size());
  if (qdx::read_debug_abbrev(in->abbrev, in->order, sink) == 0 &&
      qdx::read_debug_info(in->info, in->order, places, sink) == 0) {
    qdx::dwarf_conversion_sources sources;
    sources.locations = {in->second, in->order, kCompilerKinds[(data[0] >> 1) & 3], in->second};
    qdx::convert_debug_information({}, sink, sources);
    if (qdx::location_entries().size() > qdx::kLocationTableSize ||
        qdx::frame_base_entries().size() > qdx::kLocationTableSize)
      std::abort();
  }
  qdx::dwarf_readers_clear();
  qdx::location_tables_clear();
  return 0;
}
