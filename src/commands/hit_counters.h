// Hit counters: program addresses where the breakpoint opcode counts each pass of a COUNT run
// while the run goes on, and the COUNTER command that sets, clears and lists them.
#pragma once

#include <cstdint>

namespace qdx {

inline constexpr std::int32_t kMaxCounters = 50;

struct counter_record {
  std::uint32_t address = 0;
  std::uint8_t source_file_index = 0;
  std::uint16_t line = 0;
  std::uint16_t saved_word = 0;
  std::uint32_t hit_count = 0;
  // The opcode stands in program memory over saved_word: only such counters are restored.
  bool planted = false;
};

// Leaves the index found (1-based; count + 1 without one) as the current counter index.
bool counter_find(std::uint32_t address);
std::int32_t counter_current_index();
std::int32_t counter_count();
// Counter 1..count; nullptr outside.
counter_record* counter_entry(std::int32_t index);
bool counter_add(std::uint32_t address);
// Deletes the current counter; later ones move down.
void counter_delete();
void counter_toggle(std::uint32_t address);
// COUNTER: toggle at parameter 2, or list the counters.
void counter_command();
void counters_insert();
void counters_remove();
void counters_clear_hits();
// After a COUNT run: "Hits counted:" and each counter's address (its symbol's name where one
// is there) with the hits of the run, one a line.
void counters_report_hits();

void hit_counters_init();
void hit_counters_fini();

}  // namespace qdx
