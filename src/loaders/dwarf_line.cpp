#include "loaders/dwarf_line.h"

#include <algorithm>
#include <array>
#include <exception>
#include <iterator>
#include <map>
#include <new>
#include <string>

#include "core/strkit.h"
#include "core/unit_state.h"
#include "loaders/dwarf_ranges.h"

namespace qdx {

namespace {

constexpr std::size_t kPathMax = 255;
constexpr std::size_t kJoinedPathMax = 254;
constexpr std::uint8_t kAddressSize64 = 8;
constexpr std::uint8_t kSpecialOpcodeTop = 255;

constexpr std::uint8_t DW_LNS_copy = 1;
constexpr std::uint8_t DW_LNS_advance_pc = 2;
constexpr std::uint8_t DW_LNS_advance_line = 3;
constexpr std::uint8_t DW_LNS_set_file = 4;
constexpr std::uint8_t DW_LNS_set_column = 5;
constexpr std::uint8_t DW_LNS_negate_stmt = 6;
constexpr std::uint8_t DW_LNS_set_basic_block = 7;
constexpr std::uint8_t DW_LNS_const_add_pc = 8;
constexpr std::uint8_t DW_LNS_fixed_advance_pc = 9;
constexpr std::uint8_t DW_LNS_extended = 0;
constexpr std::uint8_t DW_LNE_end_sequence = 1;
constexpr std::uint8_t DW_LNE_set_address = 2;
constexpr std::uint8_t DW_LNE_define_file = 3;
constexpr std::uint8_t DW_LNE_set_discriminator = 4;
constexpr std::uint16_t kLineVersion1 = 1;

struct line_state_type {
  std::vector<state_register_header_type> headers;
  line_state_registers registers;
  // Where the program has no code at address 0, a sequence placed there is code the linker
  // dropped (its relocations resolved to 0): its rows are passed over to its end.
  bool code_at_zero = true;
  bool dropping_sequence = false;
};

constinit unit_state<line_state_type> state;

// A failure that ends the whole analysis with its loader error code.
struct line_failure {
  std::uint8_t code;
};

// The loop's check, with the throw out of line: it runs after every opcode.
inline void check_in_range(const byte_reader& r) {
  if (!r.ok()) [[unlikely]]
    require_in_range(r);
}

void slashes_to_backslashes(std::string& text) { std::replace(text.begin(), text.end(), '/', '\\'); }

line_file_entry read_file_entry(byte_reader& r, std::string_view name) {
  line_file_entry e;
  e.name = name;
  e.directory_index = static_cast<std::int32_t>(r.uleb128());
  e.time = static_cast<std::int32_t>(r.uleb128());
  e.length = static_cast<std::int32_t>(r.uleb128());
  require_in_range(r);
  return e;
}

void register_file(state_register_header_type& header, line_file_entry& entry,
                   debug_information_unit_type& unit, loader_output& out) {
  const auto d = static_cast<std::uint32_t>(entry.directory_index);
  // A directory index past the table is taken as none: the name stands alone.
  short_string path;
  if (d != 0 && d <= header.srh_include_directories.size()) {
    path = add_backslash(header.srh_include_directories[d - 1]);
    path += entry.name;
  } else {
    path = entry.name;
  }
  normalise_source_path(path, kPathMax, unit);
  if (d == 0 || d > header.srh_include_directories.size()) entry.name = path.view();
  std::uint32_t number = out.put_debug_file(path, true);
  if (number < 1) throw line_failure{kElfErrorFileTable};
  entry.internal_number = static_cast<std::int32_t>(number);
}

void emit_row(const line_state_registers& s, const state_register_header_type& header, loader_output& out) {
  if (state->dropping_sequence) return;
  // A row of no file (index 0 or past the table) has nowhere to go.
  if (s.sr_file == 0 || s.sr_file > header.srh_file_names.size()) return;
  auto file = static_cast<std::uint32_t>(header.srh_file_names[s.sr_file - 1].internal_number);
  if (!out.put_debug_line(s.sr_address >> 1, file, s.sr_line)) throw line_failure{kElfErrorLineStore};
}

void run_extended_opcode(byte_reader& r, std::size_t program_end, state_register_header_type& header,
                         debug_information_unit_type& unit, loader_output& out) {
  line_state_registers& s = state->registers;
  std::uint64_t length = r.uleb128();
  require_in_range(r);
  const std::size_t at = r.offset();
  const std::size_t next =
      at + static_cast<std::size_t>(std::min<std::uint64_t>(length, program_end > at ? program_end - at : 0));
  std::uint8_t sub = r.u8();
  switch (sub) {
    case DW_LNE_end_sequence:
      reset_line_state(header);
      state->dropping_sequence = false;
      break;
    case DW_LNE_set_address:
      s.sr_address = header.srh_address_size_from_debug_info == kAddressSize64 ? kept_address(r.u64(), 8)
                                                                                : kept_address(r.u32(), 4);
      s.sr_op_index = 0;
      if (s.sr_address == 0 && !state->code_at_zero) state->dropping_sequence = true;
      break;
    case DW_LNE_define_file: {
      std::string_view name = r.cstring();
      require_in_range(r);
      header.srh_file_names.push_back(read_file_entry(r, name.substr(0, kPathMax)));
      register_file(header, header.srh_file_names.back(), unit, out);
      break;
    }
    case DW_LNE_set_discriminator:
      r.uleb128();
      break;
    default:
      r.seek(next);
      break;
  }
  require_in_range(r);
}

void run_program(byte_reader& r, std::size_t program_end, state_register_header_type& header,
                 debug_information_unit_type& unit, loader_output& out) {
  line_state_registers& s = state->registers;
  // An opcode base of 0 has no standard opcodes, as 1 has.
  const std::uint8_t base = std::max<std::uint8_t>(header.srh_opcode_base, 1);
  const std::uint32_t range = header.srh_line_range;
  const std::uint32_t min_length = header.srh_minimum_instruction_length;
  while (r.offset() < program_end) {
    std::uint8_t opcode = r.u8();
    check_in_range(r);
    if (opcode >= base) {
      std::uint32_t adjusted = opcode - base;
      s.sr_address += (adjusted / range) * min_length;
      s.sr_line += static_cast<std::uint32_t>(header.srh_line_base + static_cast<std::int32_t>(adjusted % range));
      if (s.sr_line != 0) emit_row(s, header, out);
      s.sr_basic_block = s.sr_prologue_end = s.sr_epilogue_begin = 0;
      continue;
    }
    switch (opcode) {
      case DW_LNS_extended:
        run_extended_opcode(r, program_end, header, unit, out);
        break;
      case DW_LNS_copy:
        if (s.sr_line != 0) emit_row(s, header, out);
        s.sr_basic_block = s.sr_prologue_end = s.sr_epilogue_begin = 0;
        break;
      case DW_LNS_advance_pc:
        s.sr_address += static_cast<std::uint32_t>(r.uleb128()) * min_length;
        break;
      case DW_LNS_advance_line:
        s.sr_line += static_cast<std::uint32_t>(r.sleb128());
        break;
      case DW_LNS_set_file:
        s.sr_file = static_cast<std::uint32_t>(r.uleb128());
        break;
      case DW_LNS_set_column:
        s.sr_column = static_cast<std::uint32_t>(r.uleb128());
        break;
      case DW_LNS_negate_stmt:
        s.sr_is_stmt ^= 1;
        break;
      case DW_LNS_set_basic_block:
        s.sr_basic_block = 1;
        break;
      case DW_LNS_const_add_pc:
        s.sr_address += ((kSpecialOpcodeTop - base) / range) * min_length;
        break;
      case DW_LNS_fixed_advance_pc:
        s.sr_address += r.u16();
        break;
      default:
        for (std::uint8_t i = 0; i < header.srh_standard_opcode_lengths[opcode - 1]; ++i) r.uleb128();
        break;
    }
    check_in_range(r);
  }
}

// Where the line programs read so far begin and end in .debug_line.
using program_places = std::map<std::size_t, std::size_t>;

// Whether [start, end) shares bytes with a program read before (none of which begins at start).
bool overlaps_one_read(const program_places& read, std::size_t start, std::size_t end) {
  const auto after = read.lower_bound(start);
  if (after != read.end() && after->first < end) return true;
  return after != read.begin() && std::prev(after)->second > start;
}

void read_unit_program(std::span<const std::uint8_t> debug_line, byte_order order, debug_information_unit_type& unit,
                       std::uint8_t address_size, program_places& read, loader_output& out, bool& cut) {
  const std::size_t start = static_cast<std::uint32_t>(unit.stmt_list);
  // A program the unit names where the section has ended is not there: the unit has no rows.
  if (start >= debug_line.size()) {
    report_damaged_section(out, beyond_end(damaged_section::debug_line,
                                           static_cast<std::uint32_t>(start), unit.unit_offset));
    return;
  }
  byte_reader whole(debug_line, order);
  whole.seek(start);
  dwarf_initial_length length = read_initial_length(whole);
  // A program cut by the section's end, or whose length runs past it (or wraps), is damage;
  // such a program ends at the section's end.
  cut = !whole.ok() || length.full_length > whole.remaining();
  if (cut)
    report_damaged_section(out, cut_by_end(damaged_section::debug_line,
                                           static_cast<std::uint32_t>(start), unit.unit_offset));
  require_in_range(whole);
  const std::size_t program_end =
      whole.offset() + static_cast<std::size_t>(std::min<std::uint64_t>(length.full_length, whole.remaining()));
  // Each program is read within its own bytes and those bytes once, so the programs of all units
  // together read no more than the section.
  if (overlaps_one_read(read, start, program_end)) {
    set_dwarf_failure_reason("The line program of the compilation unit at .debug_info offset " +
                             dwarf_offset_text(unit.unit_offset) + " (.debug_line offset " + dwarf_offset_text(start) +
                             ") shares bytes with one read before.");
    throw line_failure{kElfErrorDebugInfo};
  }
  read.emplace(start, program_end);
  byte_reader r(debug_line.first(program_end), order);
  r.seek(whole.offset());
  state_register_header_type& header = state->headers.emplace_back();
  header.srh_unit_length = length.length;
  header.srh_64bit_format = length.is_64bit ? 1 : 0;
  header.srh_version = r.u16();
  require_in_range(r);
  if (header.srh_version == kLineVersion1) throw line_failure{kElfErrorLineVersion};
  header.srh_header_length = read_offset(r, length.is_64bit);
  require_in_range(r);
  const std::size_t after = r.offset();
  const std::size_t program_start =
      after + std::min<std::size_t>(header.srh_header_length, program_end > after ? program_end - after : 0);
  header.srh_minimum_instruction_length = r.u8();
  if (header.srh_version >= 4) header.srh_maximum_operations_per_instruction = r.u8();
  header.srh_default_is_stmt = r.u8();
  header.srh_line_base = static_cast<std::int8_t>(r.u8());
  header.srh_line_range = r.u8();
  header.srh_opcode_base = r.u8();
  header.srh_address_size_from_debug_info = address_size;
  require_in_range(r);
  if (header.srh_opcode_base > 1) {
    auto lengths = r.bytes(header.srh_opcode_base - 1u);
    require_in_range(r);
    header.srh_standard_opcode_lengths.assign(lengths.begin(), lengths.end());
  }
  for (;;) {
    std::string_view dir = r.cstring();
    require_in_range(r);
    if (dir.empty()) break;
    header.srh_include_directories.emplace_back(dir.substr(0, kPathMax));
  }
  for (;;) {
    std::string_view name = r.cstring();
    require_in_range(r);
    if (name.empty()) break;
    header.srh_file_names.push_back(read_file_entry(r, name.substr(0, kPathMax)));
  }
  for (line_file_entry& entry : header.srh_file_names) register_file(header, entry, unit, out);
  reset_line_state(header);
  // No special opcode can be worked out over a line range of 0: such a program gives no rows.
  if (header.srh_line_range == 0) return;
  r.seek(program_start);
  require_in_range(r, out_of_range_kind::seek_past_end);
  if (!cut) {
    run_program(r, program_end, header, unit, out);
    return;
  }
  // The section's end may fall inside an instruction: the rows before it stand, said damaged.
  try {
    run_program(r, program_end, header, unit, out);
  } catch (const elf_out_of_range&) {
  }
}

// A program that the section's end cuts has said so; one that runs past its own length says it in
// the failure's reason.
void analyze_unit(std::span<const std::uint8_t> debug_line, byte_order order, debug_information_unit_type& unit,
                  std::uint8_t address_size, program_places& read, loader_output& out) {
  bool cut = false;
  try {
    read_unit_program(debug_line, order, unit, address_size, read, out, cut);
  } catch (const elf_out_of_range&) {
    if (!cut)
      set_dwarf_failure_reason("The line program at .debug_line offset " +
                               dwarf_offset_text(static_cast<std::uint32_t>(unit.stmt_list)) +
                               " (of the compilation unit at .debug_info offset " + dwarf_offset_text(unit.unit_offset) +
                               ") runs past its own length.");
    throw;
  }
}

}  // namespace

std::uint8_t ANALYZE_DEBUG_LINE(std::span<const std::uint8_t> debug_line, byte_order order,
                                loader_output& out, bool code_at_zero) {
  state->code_at_zero = code_at_zero;
  state->dropping_sequence = false;
  auto& units = information_units();
  std::uint8_t address_size = !units.empty() && units[0].address_size == kAddressSize64 ? kAddressSize64 : 4;
  try {
    program_places read;
    for (debug_information_unit_type& unit : units) {
      // A unit that names a program read before shares it: its rows are stored already.
      if (unit.stmt_list < 0 || read.contains(static_cast<std::uint32_t>(unit.stmt_list))) continue;
      analyze_unit(debug_line, order, unit, address_size, read, out);
    }
    return 0;
  } catch (const line_failure& f) {
    return f.code;
  } catch (const elf_out_of_range& e) {
    return report_out_of_range(out, e.kind);
  } catch (const std::exception&) {  // a table that could not be made: no memory, or too large
    return kElfErrorMemory;
  }
}

void reset_line_state(const state_register_header_type& header) {
  state->registers = line_state_registers{};
  state->registers.sr_is_stmt = header.srh_default_is_stmt;
}

const line_state_registers& line_state() { return state->registers; }

void normalise_source_path(short_string& path, std::size_t maximum_length,
                           debug_information_unit_type& unit) {
  // Thousands of files a program: the slashes are turned in a buffer on the stack, not the heap,
  // and the delimiters of just_pathname looked for on the way.
  std::array<char, kPathMax> chars;
  const std::string_view given = path.view().substr(0, std::min(maximum_length, chars.size()));
  bool has_directory = false;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const char ch = given[i] == '/' ? '\\' : given[i];
    chars[i] = ch;
    has_directory |= is_path_delimiter(ch);
  }
  const std::string_view p(chars.data(), given.size());
  slashes_to_backslashes(unit.name);
  // A path with a directory stays as it is.
  if (!has_directory || p[0] == '.') {
    if (p == unit.name) {
      // The compilation directory keeps its own "/" on Linux; the stored path has "\" throughout.
      std::string joined = add_backslash(unit.comp_dir).str() + std::string(p);
      slashes_to_backslashes(joined);
      path = std::string_view(joined).substr(0, std::min(kJoinedPathMax, maximum_length));
      return;
    }
  }
  path = p;
}

const std::vector<state_register_header_type>& line_program_headers() { return state->headers; }

void renumber_line_files(std::span<const std::uint32_t> numbers) {
  for (state_register_header_type& header : state->headers)
    for (line_file_entry& entry : header.srh_file_names)
      if (entry.internal_number >= 1 && static_cast<std::size_t>(entry.internal_number) <= numbers.size())
        entry.internal_number = static_cast<std::int32_t>(numbers[entry.internal_number - 1]);
}
void dwarf_line_clear() { std::vector<state_register_header_type>().swap(state->headers); }

void dwarf_line_init() { state.create(); }
void dwarf_line_fini() { state.release(); }

}  // namespace qdx
