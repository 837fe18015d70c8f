/*
 * Turns a damaged place in a DWARF section, or a part of the file past its end, into one status
 * line, and remembers which sections have been reported. A report either goes straight to the
 * output, passing a flag per section shared under a lock, or waits in a kept_reading. Writing out
 * a kept_reading sends its places through the same direct path, so a section already reported by
 * another reading stays silent. The shared flags exist between dwarf_damage_init and
 * dwarf_damage_fini.
 */
#include "loaders/dwarf_damage.h"

#include <mutex>

#include "core/unit_state.h"
#include "loaders/dwarf_readers.h"

namespace qdx {

namespace {

struct damage_state {
  // The line program, the location lists and the call-frame entries report from the threads
  // they are read on.
  std::mutex lock;
  // Indexed by the value of damaged_section, so kDamagedSections must grow with that enumeration.
  std::array<bool, kDamagedSections> said{};
};

constinit unit_state<damage_state> state;

struct section_words {
  std::string_view name;
  std::string_view what;
};

section_words words_of(damaged_section section) {
  switch (section) {
    case damaged_section::debug_info:
      return {".debug_info", "the compilation unit"};
    case damaged_section::debug_abbrev:
      return {".debug_abbrev", "the abbreviation table"};
    case damaged_section::debug_str:
      return {".debug_str", "the string"};
    case damaged_section::debug_line:
      return {".debug_line", "the line program"};
    case damaged_section::debug_frame:
      return {".debug_frame", "the entry"};
    case damaged_section::debug_loc:
      return {".debug_loc", "the location list"};
    case damaged_section::debug_ranges:
      return {".debug_ranges", "the range list"};
    case damaged_section::debug_aranges:
      return {".debug_aranges", "the address-range set"};
  }
  return {};
}

}  // namespace

std::string damaged_line(const damaged_place& place) {
  const section_words words = words_of(place.section);
  std::string line = "ERROR - " + std::string(words.name) +
                     " is damaged: " + std::string(words.what) + " at offset " +
                     dwarf_offset_text(place.offset);
  // Tests presence, not value: a unit at offset 0 is still named.
  if (place.unit_offset)
    line += " (of the compilation unit at .debug_info offset " +
            dwarf_offset_text(*place.unit_offset) + ")";
  return line + (place.beyond_end ? " lies beyond the end of the section."
                                  : " runs past the end of the section.");
}

// Takes the part as already known not to fit. With a file of 100 bytes, a part at 90 of 20 bytes
// "runs past" the end, while one at 100 "lies beyond" it.
std::string cut_file_line(const cut_file_part& part, std::uint64_t file_size) {
  return "ERROR - The file is cut short: " + part.what + ", " + std::to_string(part.size) +
         " bytes at file offset " + dwarf_offset_text(part.offset) + "," +
         (part.offset >= file_size ? (part.plural ? " lie beyond its end" : " lies beyond its end")
                                   : (part.plural ? " run past its end" : " runs past its end")) +
         " at file offset " + dwarf_offset_text(file_size) + ".";
}

void report_cut_file(loader_output& out, const cut_file_part& part, std::uint64_t file_size) {
  out.status_line(cut_file_line(part, file_size));
}

void kept_reading::keep(const damaged_place& place) {
  bool& kept = kept_[static_cast<std::size_t>(place.section)];
  if (kept) return;
  kept = true;
  // The count of lines so far fixes the place's position: kept after two lines, it is stored with
  // 2 and reported before lines_[2].
  damage_.emplace_back(lines_.size(), place);
}

void kept_reading::write_to(loader_output& out) const {
  auto next = damage_.begin();
  // Goes one step past the last line, so that places kept after it, or with no lines at all, are
  // still reported.
  for (std::size_t i = 0; i <= lines_.size(); ++i) {
    for (; next != damage_.end() && next->first == i; ++next)
      report_damaged_section(out, next->second);
    if (i < lines_.size()) out.status_line(lines_[i]);
  }
}

void report_damaged_section(loader_output& out, const damaged_place& place, kept_reading* kept) {
  if (kept != nullptr) {
    kept->keep(place);
    return;
  }
  damage_state& s = *state;
  {
    const std::lock_guard hold(s.lock);
    bool& said = s.said[static_cast<std::size_t>(place.section)];
    if (said) return;
    said = true;
  }
  // Written after the lock is released, so output never runs under it; lines from different
  // threads may therefore come in either order.
  out.status_line(damaged_line(place));
}

bool dwarf_damage_reported() {
  damage_state& s = *state;
  const std::lock_guard hold(s.lock);
  for (const bool said : s.said)
    if (said) return true;
  return false;
}

void dwarf_damage_clear() {
  damage_state& s = *state;
  const std::lock_guard hold(s.lock);
  s.said.fill(false);
}

void dwarf_damage_init() {
  state.create();
}
void dwarf_damage_fini() {
  state.release();
}

}  // namespace qdx
