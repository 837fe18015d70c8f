// The library's own breakpoint table, one per core: software breakpoints that hold the
// breakpoint opcode in program memory only while the target runs, each with a pass count.
// Every operation works on the table of the selected core.
#pragma once

#include <cstdint>

namespace qdx {

// The program word planted at software breakpoints and hit counters; the core stops one word
// behind it.
inline constexpr std::uint16_t breakpoint_opcode = 0xE701;
inline constexpr std::int32_t kBreakpointCores = 10;
// The count of a core's breakpoints is a byte.
inline constexpr std::int32_t kMaxBreakpoints = 255;

struct breakpoint_record {
  std::uint32_t address = 0;
  std::uint32_t source_file_index = 0;
  std::uint16_t line = 0;
  std::uint16_t saved_word = 0;
  std::uint16_t pass_count_left = 0;
  std::uint16_t pass_count_reload = 0;
  std::uint8_t hardware = 0;
  // The opcode stands in program memory over saved_word: only such entries are restored.
  bool planted = false;
};

// Leaves the index of the first match (1-based; count + 1 without one) as the current index.
bool bp_find(std::uint32_t address);
std::int32_t bp_current_index();
bool sw_bp_at(std::uint32_t address);
bool breakpoints_present();
std::int32_t breakpoint_count();
// Entry 1..count of the selected core; nullptr outside.
const breakpoint_record* breakpoint_entry(std::int32_t index);
bool address_in_ram(std::uint32_t address);
bool bp_add(std::uint32_t address, std::int32_t pass_count);
void bp_delete(std::uint32_t address);
// The selected core's table emptied (NOBR, the start-up).
void bp_clear_all();
void bp_clear_core(std::int32_t core);
// BR: toggle the breakpoint at parameter 2 (pass count parameter 3), or list them.
void bp_toggle();
void bp_list();
// Each breakpoint of the selected core takes the source position of its address again (none
// while no debug information is loaded).
void bp_refresh_sources();
void bp_insert_all();
void bp_remove_all();
bool breakpoints_inserted();
bool pass_count_hit(std::uint32_t address);

// Plants the opcode at one address: the word there saved first, the opcode read back. False
// (nothing left planted) when the word cannot be read or the opcode does not read back.
bool plant_opcode(std::uint32_t address, std::uint16_t& saved_word);

void breakpoints_init();
void breakpoints_fini();

}  // namespace qdx
