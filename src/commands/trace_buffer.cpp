#include "commands/trace_buffer.h"

#include <array>
#include <memory>
#include <new>

#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "target/core_access.h"

namespace qdx {

namespace {

constexpr std::string_view kDumpHeading = "Dump of trace buffer.";
constexpr std::string_view kNewestMarker = "; PC  ";
constexpr std::string_view kOlderMarker = ";-";
constexpr std::string_view kUnknownInstruction = " : Unknown Instruction $";
constexpr std::int32_t kMaxDumpLines = 255;

struct trace_buffer_entry {
  std::uint32_t pc = 0;
  bool valid = false;
};

using trace_entries = std::array<trace_buffer_entry, kTraceEntries>;

struct trace_state {
  std::unique_ptr<trace_entries> entries;
  std::uint8_t write_index = 0;
  std::uint8_t read_index = 0;
};

constinit unit_state<trace_state> state;

}  // namespace

bool trace_buffer_allocate() {
  trace_state& s = *state;
  s.entries.reset(new (std::nothrow) trace_entries{});
  s.write_index = 0;
  s.read_index = 0;
  return s.entries != nullptr;
}

void trace_buffer_add(std::uint32_t pc) {
  trace_state& s = *state;
  if (!s.entries) return;
  (*s.entries)[s.write_index] = {pc, true};
  ++s.write_index;  // a byte: wraps from 255 to 0
}

short_string trace_instruction_line(std::uint32_t address) {
  short_string line = hex_long(address);
  line += kUnknownInstruction;
  line += hex_word(core_read_prog_word(address)).view();
  return line;
}

void trace_buffer_dump() {
  trace_state& s = *state;
  status_line(kDumpHeading);
  if (!s.entries) return;
  std::uint8_t kept = s.read_index;
  s.read_index = s.write_index;
  for (std::int32_t back = 0; back < kMaxDumpLines; ++back) {
    --s.read_index;
    const trace_buffer_entry& e = (*s.entries)[s.read_index];
    if (!e.valid) break;
    short_string line = trace_instruction_line(e.pc);
    if (back == 0) {
      line += kNewestMarker;
    } else {
      line += kOlderMarker;
      line += hex_word(static_cast<std::uint32_t>(back)).view();
    }
    status_line(line.view());
  }
  s.read_index = kept;
}

void trace_buffer_show() {
  trace_state& s = *state;
  if (!s.entries) return;
  std::uint8_t index = s.write_index;
  for (std::int32_t i = 0; i < kTraceEntries; ++i, ++index) {
    const trace_buffer_entry& e = (*s.entries)[index];
    if (e.valid) static_cast<void>(trace_instruction_line(e.pc));
  }
}

// Made at load as well, so TRACE records before the first start-up; each start-up makes it anew.
void trace_buffer_init() {
  state.create();
  trace_buffer_allocate();
}

void trace_buffer_fini() {
  state.release();
}

}  // namespace qdx
