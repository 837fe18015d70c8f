#include "commands/hit_counters.h"

#include <string>
#include <vector>

#include "commands/breakpoints.h"
#include "commands/command_engine.h"
#include "commands/command_params.h"
#include "commands/target_commands.h"
#include "core/messages.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "debugdb/symbol_services.h"
#include "target/core_access.h"

namespace qdx {

namespace {

constexpr std::uint16_t kTooManyCounters = 14;
constexpr std::uint16_t kCouldNotWriteCounter = 15;
constexpr std::uint16_t kCounterOnBreakpoint = 18;
constexpr std::int32_t kListColumns = 4;
constexpr int kListFieldWidth = 19;
constexpr std::uint32_t kFileIndexMask = 0xFF;
constexpr std::string_view kNoCounters = "No counters exist.";
constexpr std::string_view kCounterHeading = "Existing counters are:";
constexpr std::string_view kHitsHeading = "Hits counted:";

struct counters_state {
  std::vector<counter_record> counters;
  std::int32_t current_index = 1;
};

constinit unit_state<counters_state> state;

}  // namespace

bool counter_find(std::uint32_t address) {
  const auto& c = state->counters;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i].address == address) {
      state->current_index = static_cast<std::int32_t>(i + 1);
      return true;
    }
  }
  state->current_index = static_cast<std::int32_t>(c.size() + 1);
  return false;
}

std::int32_t counter_current_index() {
  return state->current_index;
}

std::int32_t counter_count() {
  return static_cast<std::int32_t>(state->counters.size());
}

counter_record* counter_entry(std::int32_t index) {
  auto& c = state->counters;
  if (index < 1 || static_cast<std::size_t>(index) > c.size()) return nullptr;
  return &c[static_cast<std::size_t>(index - 1)];
}

bool counter_add(std::uint32_t address) {
  auto& c = state->counters;
  if (c.size() >= static_cast<std::size_t>(kMaxCounters)) {
    show_message_by_code(kTooManyCounters);
    return false;
  }
  counter_record r;
  r.address = address;
  if (find_source_position(address)) {
    r.source_file_index =
        static_cast<std::uint8_t>(current_source_location().source_file_number & kFileIndexMask);
    r.line = current_source_location().line;
  }
  c.push_back(r);
  return true;
}

void counter_delete() {
  counter_record* r = counter_entry(state->current_index);
  if (!r) return;
  if (r->planted) core_write_prog_word(r->address, r->saved_word);
  auto& c = state->counters;
  c.erase(c.begin() + (state->current_index - 1));
}

void counter_toggle(std::uint32_t address) {
  if (sw_bp_at(address)) {
    show_message_by_code(kCounterOnBreakpoint);
    return;
  }
  if (counter_find(address & address_mask)) {
    counter_delete();
  } else if (!counter_add(address)) {
    return;
  }
  request_view_refresh();
}

void counter_command() {
  convert_parameter_value(2);
  // A symbol without an address: its line says so, and no list hides that COUNTER failed.
  if (command_param_not_available()) return;
  if (!command_param_error()) {
    counter_toggle(static_cast<std::uint32_t>(command_param_value()) & address_mask);
    return;
  }
  const auto& c = state->counters;
  if (c.empty()) {
    status_line(kNoCounters);
    return;
  }
  status_line(kCounterHeading);
  std::int32_t column = 0;
  for (const counter_record& r : c) {
    short_string name;
    find_symbol_name(r.address, name);
    WRITE_TO_DEBUG(pad_right(name.view(), kListFieldWidth).view());
    if (++column == kListColumns) {
      status_line("");
      column = 0;
    }
  }
  if (column != 0) status_line("");
}

void counters_report_hits() {
  status_line(kHitsHeading);
  for (const counter_record& r : state->counters) {
    short_string name;
    find_symbol_name(r.address, name);
    status_line(std::string(pad_right(name.view(), kListFieldWidth).view()) + " " +
                std::to_string(r.hit_count));
  }
}

void counters_insert() {
  for (counter_record& r : state->counters) {
    if (r.planted) continue;
    if (!plant_opcode(r.address, r.saved_word)) {
      show_message_by_code(kCouldNotWriteCounter);
      return;
    }
    r.planted = true;
  }
}

void counters_remove() {
  for (counter_record& r : state->counters) {
    if (!r.planted) continue;
    core_write_prog_word(r.address, r.saved_word);
    r.planted = false;
  }
}

void counters_clear_hits() {
  for (counter_record& r : state->counters) r.hit_count = 0;
}

void hit_counters_init() {
  state.create();
}

void hit_counters_fini() {
  state.release();
}

}  // namespace qdx
