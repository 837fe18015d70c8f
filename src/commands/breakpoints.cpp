#include "commands/breakpoints.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "commands/command_engine.h"
#include "commands/command_params.h"
#include "commands/hit_counters.h"
#include "commands/target_commands.h"
#include "commands/tokenizer.h"
#include "core/host_record.h"
#include "core/messages.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "debugdb/debug_context.h"
#include "debugdb/symbol_services.h"
#include "target/core_access.h"

namespace qdx {

namespace {

constexpr std::size_t kTableGrowth = 25;
constexpr std::int32_t kMaxPassCount = 0xFFFF;
constexpr std::int32_t kListColumns = 3;
constexpr int kListFieldWidth = 25;
constexpr std::uint16_t kTooManyBreakpoints = 9;
constexpr std::uint16_t kCouldNotWriteBreakpoint = 11;
constexpr std::uint16_t kBreakpointOnCounter = 35;
constexpr std::int32_t kBadParameterError = 1;
constexpr std::string_view kPassCountRange = "Count value must be between 1 and $FFFF.";
constexpr std::string_view kNoBreakpoints = "No breakpoints currently set.";
// BR tells that nothing was set where the opcode could not be written.
constexpr std::string_view kNotSetPrefix = "No breakpoint set: ";
constexpr std::string_view kOutsideRam = " lies outside every RAM range.";

enum class add_outcome : std::uint8_t { added, bad_pass_count, outside_ram, table_full };

struct core_table {
  std::vector<breakpoint_record> entries;
  bool inserted = false;
};

struct breakpoints_state {
  std::array<core_table, kBreakpointCores> cores;
  std::int32_t current_index = 1;
  breakpoints_state() {
    for (core_table& t : cores) t.entries.reserve(kTableGrowth);
  }
};

constinit unit_state<breakpoints_state> state;

core_table& table_of(std::int32_t core) {
  auto& cores = state->cores;
  std::size_t i = core >= 1 && core <= kBreakpointCores ? static_cast<std::size_t>(core - 1) : 0;
  return cores[i];
}

core_table& selected() {
  return table_of(selected_core());
}

// The address as the breakpoint list shows it, in the digits of an address.
std::string address_text(std::uint32_t address) {
  short_string hex = hex_long(address);
  std::size_t digits = std::min<std::size_t>(address_digits(), hex.size());
  return std::string(hex.view().substr(hex.size() - digits));
}

add_outcome add_breakpoint(std::uint32_t address, std::int32_t pass_count) {
  if (pass_count < 1 || pass_count > kMaxPassCount) {
    status_line(kPassCountRange);
    return add_outcome::bad_pass_count;
  }
  if (!address_in_ram(address)) return add_outcome::outside_ram;
  core_table& t = selected();
  // The count is a byte: a 256th entry would wrap it to nothing.
  if (t.entries.size() >= static_cast<std::size_t>(kMaxBreakpoints)) {
    show_message_by_code(kTooManyBreakpoints);
    return add_outcome::table_full;
  }
  if (t.entries.size() + 1 >= t.entries.capacity())
    t.entries.reserve(t.entries.capacity() + kTableGrowth);
  breakpoint_record e;
  e.address = address;
  e.pass_count_left = static_cast<std::uint16_t>(pass_count);
  e.pass_count_reload = static_cast<std::uint16_t>(pass_count);
  if (find_source_position(address)) {
    e.source_file_index = current_source_location().source_file_number;
    e.line = current_source_location().line;
  }
  t.entries.push_back(e);
  return add_outcome::added;
}

void restore_planted(core_table& t) {
  for (breakpoint_record& e : t.entries) {
    if (!e.planted) continue;
    core_write_prog_word(e.address, e.saved_word);
    e.planted = false;
  }
}

}  // namespace

bool bp_find(std::uint32_t address) {
  const auto& entries = selected().entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].address == address) {
      state->current_index = static_cast<std::int32_t>(i + 1);
      return true;
    }
  }
  state->current_index = static_cast<std::int32_t>(entries.size() + 1);
  return false;
}

std::int32_t bp_current_index() {
  return state->current_index;
}

bool sw_bp_at(std::uint32_t address) {
  if (!bp_find(address)) return false;
  return breakpoint_entry(state->current_index)->hardware == 0;
}

bool breakpoints_present() {
  return !selected().entries.empty();
}

std::int32_t breakpoint_count() {
  return static_cast<std::int32_t>(selected().entries.size());
}

const breakpoint_record* breakpoint_entry(std::int32_t index) {
  const auto& entries = selected().entries;
  if (index < 1 || static_cast<std::size_t>(index) > entries.size()) return nullptr;
  return &entries[static_cast<std::size_t>(index - 1)];
}

bool address_in_ram(std::uint32_t address) {
  std::uint16_t n = device_ram_range_count();
  for (std::uint16_t i = 0; i < n; ++i)
    if (address >= device_ram_range_start(i) && address <= device_ram_range_end(i)) return true;
  return false;
}

// Outside every RAM range the host's set_breakpoint only answers false; BR says it.
bool bp_add(std::uint32_t address, std::int32_t pass_count) {
  return add_breakpoint(address, pass_count) == add_outcome::added;
}

void bp_delete(std::uint32_t address) {
  auto& entries = selected().entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->address != address) continue;
    // A planted opcode never stays behind in program memory without its entry.
    if (it->planted) core_write_prog_word(it->address, it->saved_word);
    entries.erase(it);
    return;
  }
}

void bp_clear_all() {
  bp_clear_core(selected_core());
}

void bp_clear_core(std::int32_t core) {
  core_table& t = table_of(core);
  restore_planted(t);
  t.entries.clear();
}

void bp_toggle() {
  convert_parameter_value(2);
  // A symbol without an address: its line says so, and no list hides that BR failed.
  if (command_param_not_available()) return;
  if (command_param_error()) {
    if (command_word_count() > 2) show_error(kBadParameterError);
    bp_list();
    return;
  }
  auto address = static_cast<std::uint32_t>(command_param_value()) & address_mask;
  if (counter_find(address)) {
    show_message_by_code(kBreakpointOnCounter);
    return;
  }
  if (bp_find(address)) {
    bp_delete(address);
  } else {
    convert_parameter_value(3);
    std::int32_t pass_count = command_param_error() ? 1 : command_param_value();
    add_outcome added = add_breakpoint(address, pass_count);
    if (added == add_outcome::outside_ram)
      status_line(std::string(kNotSetPrefix) + address_text(address) + std::string(kOutsideRam));
    if (added != add_outcome::added) return;
  }
  request_view_refresh();
}

void bp_list() {
  const auto& entries = selected().entries;
  if (entries.empty()) {
    status_line(kNoBreakpoints);
    return;
  }
  std::int32_t column = 0;
  for (const breakpoint_record& e : entries) {
    short_string name;
    find_symbol_name(e.address, name);
    short_string field = trim_trailing(name.view());
    field += " : ";
    field += hex_word(e.pass_count_left).view();
    WRITE_TO_DEBUG(pad_right(field.view(), kListFieldWidth).view());
    if (++column == kListColumns) {
      status_line("");
      column = 0;
    }
  }
  if (column != 0) status_line("");
}

bool plant_opcode(std::uint32_t address, std::uint16_t& saved_word) {
  clear_memory_error();
  std::uint16_t word = core_read_prog_word(address);
  if (memory_error()) return false;
  core_write_prog_word(address, breakpoint_opcode);
  clear_memory_error();
  std::uint16_t back = core_read_prog_word(address);
  if (memory_error() || back != breakpoint_opcode) {
    core_write_prog_word(address, word);
    return false;
  }
  saved_word = word;
  return true;
}

void bp_insert_all() {
  core_table& t = selected();
  for (breakpoint_record& e : t.entries) {
    if (e.planted) continue;
    if (!plant_opcode(e.address, e.saved_word)) {
      show_message_by_code(kCouldNotWriteBreakpoint);
      break;
    }
    e.planted = true;
  }
  t.inserted = true;
}

void bp_remove_all() {
  core_table& t = selected();
  if (!t.inserted) return;
  t.inserted = false;
  restore_planted(t);
}

bool breakpoints_inserted() {
  return selected().inserted;
}

bool pass_count_hit(std::uint32_t address) {
  if (!bp_find(address)) return true;
  auto& e = selected().entries[static_cast<std::size_t>(state->current_index - 1)];
  if (--e.pass_count_left > 0) return false;
  e.pass_count_left = e.pass_count_reload;
  return true;
}

void bp_refresh_sources() {
  for (breakpoint_record& e : selected().entries) {
    bool found = find_source_for_address(e.address);
    e.source_file_index = found ? current_source_location().source_file_number : 0;
    e.line = found ? current_source_location().line : 0;
  }
}

// Clearing the debug information clears the breakpoints' source positions too.
void breakpoints_init() {
  state.create();
  install_breakpoint_source_refresh(bp_refresh_sources);
}

void breakpoints_fini() {
  install_breakpoint_source_refresh(nullptr);
  state.release();
}

}  // namespace qdx
