// What the DWARF readers found cut short or damaged, and its one status line per section: a
// unit, table, string, program, entry or list that runs past the end of its section, or that a
// DIE (or another section) names at or beyond that end. Each reader reports the place it met; the
// load's report asks whether any was met. Also the line of a file cut short: a part of it that its
// headers place past its end. Safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loaders/loader_output.h"

namespace qdx {

enum class damaged_section : std::uint8_t {
  debug_info,
  debug_abbrev,
  debug_str,
  debug_line,
  debug_frame,
  debug_loc,
  debug_ranges,
  debug_aranges
};
inline constexpr std::size_t kDamagedSections = 8;

struct damaged_place {
  damaged_section section = damaged_section::debug_info;
  std::uint32_t offset = 0;  // where it begins in its section
  // The compilation unit that names it, by its .debug_info offset.
  std::optional<std::uint32_t> unit_offset;
  // It begins at or beyond the section's end, so nothing of it is there.
  bool beyond_end = false;
  bool operator==(const damaged_place&) const = default;
};
// A place its section's end cuts, and one that begins at or beyond that end.
inline damaged_place cut_by_end(damaged_section section, std::uint32_t offset,
                                std::optional<std::uint32_t> unit_offset = std::nullopt) {
  return {section, offset, unit_offset, false};
}
inline damaged_place beyond_end(damaged_section section, std::uint32_t offset,
                                std::optional<std::uint32_t> unit_offset = std::nullopt) {
  return {section, offset, unit_offset, true};
}

// "ERROR - <section> is damaged: <what> at offset <offset> [(of the compilation unit at
// .debug_info offset <unit>)] runs past the end of the section." (or "lies beyond the end").
std::string damaged_line(const damaged_place& place);

// A part of the ELF file (its header, a header table, a section, a segment's bytes) that its
// headers place wholly or partly past the file's end.
struct cut_file_part {
  std::string what;  // "the section header table", "section 12 (.debug_loc)"
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool plural = false;  // "the bytes of ...": the verb agrees
};
// "ERROR - The file is cut short: <what>, <size> bytes at file offset <offset>, runs past its end
// at file offset <file_size>." (or "lies beyond its end"; "run", "lie" for a plural part).
std::string cut_file_line(const cut_file_part& part, std::uint64_t file_size);
// Whether the part lies wholly in a file of that size.
inline bool part_in_file(const cut_file_part& part, std::uint64_t file_size) {
  return part.offset <= file_size && part.size <= file_size - part.offset;
}
// Writes the part's line: the load then fails, so it is said once, where it was met.
void report_cut_file(loader_output& out, const cut_file_part& part, std::uint64_t file_size);

// A reading on another thread whose status lines and damage the thread that takes its result
// writes later, where the reading would have: the damage counts only once it is written.
class kept_reading final : public stores_nothing_output {
 public:
  void status_line(std::string_view text) override { lines_.emplace_back(text); }
  // The first place of each section only: no more lines are written for it.
  void keep(const damaged_place& place);
  // The lines to out, each kept place reported among them as it came.
  void write_to(loader_output& out) const;
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
  std::vector<std::pair<std::size_t, damaged_place>>
      damage_;  // with the count of lines before each
  std::array<bool, kDamagedSections> kept_{};
};

// Records that the section is damaged and, the first time since the last clear, writes the
// place's line to out; a section cut short names each of the many places beyond its end once.
// With kept, the place waits in kept for its write_to instead.
void report_damaged_section(loader_output& out, const damaged_place& place,
                            kept_reading* kept = nullptr);
// Whether damage was reported since the last clear.
bool dwarf_damage_reported();
// A new reading of a file (the loader's open and close).
void dwarf_damage_clear();

void dwarf_damage_init();
void dwarf_damage_fini();

}  // namespace qdx
