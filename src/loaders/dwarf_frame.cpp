#include "loaders/dwarf_frame.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "core/status.h"
#include "core/unit_state.h"
#include "debugdb/debug_context.h"
#include "loaders/dwarf_readers.h"

namespace qdx {

namespace {

constexpr std::size_t kInitialEntries = 512;
constexpr std::size_t kLookupGrain = 8;
constexpr std::uint32_t kCieIdLow = 0xFFFFFFFF;
constexpr std::uint32_t kLookupIndexMask = 0x00FFFFFF;
constexpr std::uint32_t kLookupMarkMask = 0xFF000000;
constexpr std::uint8_t kFirstVersionWithSizes = 4;
constexpr std::uint8_t kFirstVersionWithUlebReturnRegister = 3;
constexpr std::uint64_t kWholeProgram = std::numeric_limits<std::uint64_t>::max();

// Call-frame instructions: the high two bits of the primary ones, the low six bits of the rest.
constexpr std::uint8_t kPrimaryMask = 0xC0;
constexpr std::uint8_t kOperandMask = 0x3F;
constexpr std::uint8_t DW_CFA_advance_loc = 0x40;
constexpr std::uint8_t DW_CFA_offset = 0x80;
constexpr std::uint8_t DW_CFA_restore = 0xC0;
constexpr std::uint8_t DW_CFA_nop = 0x00;
constexpr std::uint8_t DW_CFA_set_loc = 0x01;
constexpr std::uint8_t DW_CFA_advance_loc1 = 0x02;
constexpr std::uint8_t DW_CFA_advance_loc2 = 0x03;
constexpr std::uint8_t DW_CFA_advance_loc4 = 0x04;
constexpr std::uint8_t DW_CFA_offset_extended = 0x05;
constexpr std::uint8_t DW_CFA_restore_extended = 0x06;
constexpr std::uint8_t DW_CFA_undefined = 0x07;
constexpr std::uint8_t DW_CFA_same_value = 0x08;
constexpr std::uint8_t DW_CFA_register = 0x09;
constexpr std::uint8_t DW_CFA_remember_state = 0x0A;
constexpr std::uint8_t DW_CFA_restore_state = 0x0B;
constexpr std::uint8_t DW_CFA_def_cfa = 0x0C;
constexpr std::uint8_t DW_CFA_def_cfa_register = 0x0D;
constexpr std::uint8_t DW_CFA_def_cfa_offset = 0x0E;
constexpr std::uint8_t DW_CFA_def_cfa_expression = 0x0F;
constexpr std::uint8_t DW_CFA_expression = 0x10;
constexpr std::uint8_t DW_CFA_offset_extended_sf = 0x11;
constexpr std::uint8_t DW_CFA_def_cfa_sf = 0x12;
constexpr std::uint8_t DW_CFA_def_cfa_offset_sf = 0x13;
constexpr std::uint8_t DW_CFA_val_offset = 0x14;
constexpr std::uint8_t DW_CFA_val_offset_sf = 0x15;
constexpr std::uint8_t DW_CFA_val_expression = 0x16;

constexpr std::string_view kExpressionWarning = "Warning : Elf Expression not supported in Frame infomation";

struct frame_state {
  std::array<std::unique_ptr<TElf_Dwarf_Runtime_Infomation_Class>, kLastRuntimeCore> objects;
};

constinit unit_state<frame_state> state;

bool runtime_core(std::uint8_t core) { return core >= kFirstRuntimeCore && core <= kLastRuntimeCore; }

// The products of the programs wrap at 64 bits.
std::uint64_t times(std::uint64_t a, std::uint64_t b) { return a * b; }
std::uint64_t times(std::int64_t a, std::int64_t b) {
  return static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b);
}

std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

// The fields of a CIE after its id, up to its instructions.
bool read_cie_fields(byte_reader& e, frame_CIE_fields& cie, std::uint8_t unit_address_size) {
  cie.cfi_version = e.u8();
  cie.augmentation = std::string(e.cstring());
  if (cie.cfi_version >= kFirstVersionWithSizes) {
    cie.cfi_address_size = e.u8();
    cie.segment_size = e.u8();
  } else {
    cie.cfi_address_size = unit_address_size;
    cie.segment_size = 0;
  }
  cie.code_alignment_factor = e.uleb128();
  cie.data_alignment_factor = e.sleb128();
  cie.return_address_register =
      cie.cfi_version < kFirstVersionWithUlebReturnRegister ? e.u8() : low32(e.uleb128());
  return e.ok();
}

// The rest of the entry.
void take_instructions(TElf_Dwarf_Runtime_Infomation_Class& object, byte_reader& e, frame_CIE_FDE_type& entry) {
  std::span<const std::uint8_t> rest = e.bytes(e.remaining());
  entry.instructions_start = static_cast<std::uint32_t>(object.instruction_bytes.size());
  entry.instructions_size = static_cast<std::uint32_t>(rest.size());
  object.instruction_bytes.insert(object.instruction_bytes.end(), rest.begin(), rest.end());
}

// A ULEB128 length and that many bytes; a block longer than what is left fails the reader.
void skip_block(byte_reader& r) {
  std::uint64_t n = r.uleb128();
  r.skip(n > r.remaining() ? r.remaining() + 1 : static_cast<std::size_t>(n));
}

// Where an entry whose length field ends at q ends: its length, cut at the section's end.
std::size_t entry_end(std::span<const std::uint8_t> section, std::size_t q, const dwarf_initial_length& length) {
  return q + static_cast<std::size_t>(std::min<std::uint64_t>(length.full_length, section.size() - q));
}

// The entries of the section that are long enough to be FDEs (an id and two addresses of at
// least two bytes), by their lengths alone as read_entries walks them: room for the FDEs is had
// once, without the copies and spare room of a table that grows.
constexpr std::uint64_t kShortestFde = 8;

std::size_t count_entries(std::span<const std::uint8_t> section, byte_order order) {
  byte_reader r(section, order);
  std::size_t count = 0;
  while (!r.at_end()) {
    const dwarf_initial_length length = read_initial_length(r);
    if (!r.ok()) break;
    const std::size_t q = r.offset();
    if (length.full_length >= kShortestFde) ++count;
    r.seek(entry_end(section, q, length));
  }
  return count;
}

// Reads the tables; false when an FDE's CIE pointer ends the reading.
bool read_entries(TElf_Dwarf_Runtime_Infomation_Class& object,
                  std::span<const std::uint8_t> section, byte_order order,
                  std::uint8_t unit_address_size, loader_output& out, const std::atomic<bool>* stop,
                  kept_reading* kept) {
  byte_reader r(section, order);
  while (!r.at_end()) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return true;
    const std::size_t p = r.offset();
    dwarf_initial_length length = read_initial_length(r);
    // An entry cut by the section's end is damage, read as far as it goes.
    if (!r.ok() || length.full_length > section.size() - r.offset())
      report_damaged_section(
          out, cut_by_end(damaged_section::debug_frame, static_cast<std::uint32_t>(p)), kept);
    if (!r.ok()) return true;  // a length cut by the section's end: nothing more to read
    const std::size_t q = r.offset();
    const std::size_t end = entry_end(section, q, length);
    byte_reader e(section.subspan(q, end - q), order);
    const std::uint64_t id = length.is_64bit ? e.u64() : e.u32();
    frame_CIE_FDE_type entry;
    entry.entry_length = length.length;
    entry.dwarf64 = length.is_64bit ? 1 : 0;
    entry.entry_offset = static_cast<std::uint32_t>(p);
    if (!e.ok()) {
      // Too short to say what it is.
    } else if (low32(id) == kCieIdLow) {
      const auto index = static_cast<std::uint32_t>(object.cie_table.size());
      entry.cie_index = index;
      frame_CIE_fields fields;
      // An index the lookup's 24 bits cannot hold is never found by an FDE.
      if (read_cie_fields(e, fields, unit_address_size) && index <= kLookupIndexMask) {
        take_instructions(object, e, entry);
        object.cie_fields.push_back(std::move(fields));
        object.cie_table.push_back(entry);
        object.cie_lookup[p / kLookupGrain] = kCieLookupMark + index;
        run_cfa_program(object, object.cie_table.back(), kWholeProgram);
      }
    } else {
      entry.is_fde = 1;
      // The whole pointer counts: in 64-bit DWARF its high half may lead outside the section.
      if (id / kLookupGrain >= object.cie_lookup.size()) {
        out.status_line("Warning - mismatch in Frame Base Table 11.");
        return false;
      }
      const std::uint32_t slot = object.cie_lookup[static_cast<std::size_t>(id / kLookupGrain)];
      if ((slot & kLookupMarkMask) != kCieLookupMark || (slot & kLookupIndexMask) >= object.cie_table.size()) {
        out.status_line("Warning - mismatch in Frame Base Table 22.");
        return false;
      }
      entry.cie_index = slot & kLookupIndexMask;
      const frame_CIE_fields& cie = object.cie_fields[entry.cie_index];
      e.skip(cie.segment_size);
      entry.initial_location = read_sized_value(e, cie.cfi_address_size);
      entry.address_range = low32(read_sized_value(e, cie.cfi_address_size));
      if (e.ok()) {
        take_instructions(object, e, entry);
        object.fde_table.push_back(entry);
        run_cfa_program(object, object.fde_table.back(), kWholeProgram);
      }
    }
    r.seek(end);
  }
  return true;
}

}  // namespace

TElf_Dwarf_Runtime_Infomation_Class* runtime_information(std::uint8_t core) {
  if (!runtime_core(core)) return nullptr;
  return state->objects[core - kFirstRuntimeCore].get();
}

TElf_Dwarf_Runtime_Infomation_Class* make_runtime_information(std::uint8_t core) {
  if (!runtime_core(core)) return nullptr;
  auto& slot = state->objects[core - kFirstRuntimeCore];
  if (!slot) slot = std::make_unique<TElf_Dwarf_Runtime_Infomation_Class>();
  return slot.get();
}

void clear_frame_tables(TElf_Dwarf_Runtime_Infomation_Class& object) {
  std::vector<frame_CIE_FDE_type>().swap(object.cie_table);
  std::vector<frame_CIE_FDE_type>().swap(object.fde_table);
  std::vector<frame_CIE_fields>().swap(object.cie_fields);
  std::vector<std::uint8_t>().swap(object.instruction_bytes);
  std::vector<std::uint32_t>().swap(object.cie_lookup);
}

void take_frame_tables(TElf_Dwarf_Runtime_Infomation_Class& into, TElf_Dwarf_Runtime_Infomation_Class& from) {
  into.cie_table = std::move(from.cie_table);
  into.fde_table = std::move(from.fde_table);
  into.cie_fields = std::move(from.cie_fields);
  into.instruction_bytes = std::move(from.instruction_bytes);
  into.cie_lookup = std::move(from.cie_lookup);
  into.order = from.order;
  clear_frame_tables(from);
}

const frame_CIE_fields& cie_fields_of(const TElf_Dwarf_Runtime_Infomation_Class& object,
                                      const frame_CIE_FDE_type& entry) {
  return object.cie_fields[entry.cie_index];
}

void clear_formal_parameters(TElf_Dwarf_Runtime_Infomation_Class& object) {
  object.formal_parameter_lists.clear();
}

void read_debug_frame(TElf_Dwarf_Runtime_Infomation_Class& object,
                      std::span<const std::uint8_t> section, byte_order order,
                      std::uint8_t unit_address_size, loader_output& out,
                      const std::atomic<bool>* stop, kept_reading* kept) {
  clear_frame_tables(object);
  object.order = order;
  try {
    object.cie_table.reserve(kInitialEntries);
    object.fde_table.reserve(count_entries(section, order));
    object.instruction_bytes.reserve(section.size());
    object.cie_lookup.assign(section.size() / kLookupGrain + 1, 0);
    if (!read_entries(object, section, order, unit_address_size, out, stop, kept)) {
      clear_frame_tables(object);
      return;
    }
    // The tables are kept until the next load: only what they hold stays. The lookup finds
    // CIEs for the reading alone.
    // The CIEs among the entries leave a little room; only more than that goes.
    if (object.fde_table.capacity() - object.fde_table.size() > object.fde_table.size() / 8)
      object.fde_table.shrink_to_fit();
    // The instructions' room past what they hold was never written, so it holds no pages: a
    // shrink would only copy them.
    std::vector<std::uint32_t>().swap(object.cie_lookup);
  } catch (const std::bad_alloc&) {
    // No memory for the tables: the file has no call-frame information.
    clear_frame_tables(object);
  }
}

void run_cfa_program(TElf_Dwarf_Runtime_Infomation_Class& object, frame_CIE_FDE_type& entry,
                     std::uint64_t target) {
  entry.row_done = 0;
  entry.row_has_expression = 0;
  frame_register_result_array_type row;
  const frame_CIE_fields none;
  const frame_CIE_fields& fields = entry.cie_index < object.cie_fields.size() ? object.cie_fields[entry.cie_index] : none;
  if (entry.is_fde != 0 && entry.cie_index < object.cie_table.size()) {
    frame_CIE_FDE_type& cie = object.cie_table[entry.cie_index];
    if (cie.row_done == 0 || cie.row_has_expression != 0) run_cfa_program(object, cie, kWholeProgram);
    row = cie.row;
    row.row_location = entry.initial_location;
  }
  bool expression_seen = false;
  byte_reader r(std::span<const std::uint8_t>(object.instruction_bytes).subspan(entry.instructions_start,
                                                                              entry.instructions_size),
                object.order);
  while (!r.at_end()) {
    const std::uint8_t op = r.u8();
    std::optional<std::uint64_t> advanced_to;
    // Operands are read first; an operation cut by the program's end changes nothing.
    auto advance = [&](std::uint64_t delta) {
      if (r.ok()) advanced_to = row.row_location + times(delta, fields.code_alignment_factor);
    };
    auto define = [&](std::optional<std::uint64_t> reg, std::optional<std::uint64_t> offset) {
      if (!r.ok()) return;
      if (reg) row.cfa_register = low32(*reg);
      if (offset) row.cfa_offset = static_cast<std::int64_t>(*offset);
      row.cfa_rule = kCfaRuleRegisterOffset;
    };
    switch (op & kPrimaryMask) {
      case DW_CFA_advance_loc:
        advance(op & kOperandMask);
        break;
      case DW_CFA_offset:
        r.uleb128();
        break;
      case DW_CFA_restore:
        break;
      default:
        switch (op) {
          case DW_CFA_nop:
          case DW_CFA_remember_state:
          case DW_CFA_restore_state:
            break;
          case DW_CFA_set_loc: {
            r.skip(fields.segment_size);
            std::uint64_t location = read_sized_value(r, fields.cfi_address_size);
            if (r.ok()) advanced_to = location;
            break;
          }
          case DW_CFA_advance_loc1:
            advance(r.u8());
            break;
          case DW_CFA_advance_loc2:
            advance(r.u16());
            break;
          case DW_CFA_advance_loc4:
            advance(r.u32());
            break;
          case DW_CFA_offset_extended:
          case DW_CFA_register:
          case DW_CFA_val_offset:
            r.uleb128();
            r.uleb128();
            break;
          case DW_CFA_restore_extended:
          case DW_CFA_undefined:
          case DW_CFA_same_value:
            r.uleb128();
            break;
          case DW_CFA_offset_extended_sf:
          case DW_CFA_val_offset_sf:
            r.uleb128();
            r.sleb128();
            break;
          case DW_CFA_def_cfa: {
            std::uint64_t reg = r.uleb128();
            std::uint64_t offset = r.uleb128();
            define(reg, offset);
            break;
          }
          case DW_CFA_def_cfa_register:
            define(r.uleb128(), std::nullopt);
            break;
          case DW_CFA_def_cfa_offset:
            define(std::nullopt, r.uleb128());
            break;
          case DW_CFA_def_cfa_sf: {
            std::uint64_t reg = r.uleb128();
            std::int64_t factored = r.sleb128();
            define(reg, times(factored, fields.data_alignment_factor));
            break;
          }
          case DW_CFA_def_cfa_offset_sf:
            define(std::nullopt, times(r.sleb128(), fields.data_alignment_factor));
            break;
          case DW_CFA_def_cfa_expression:
            skip_block(r);
            if (r.ok()) row.cfa_rule = kCfaRuleExpression;
            expression_seen = true;
            break;
          case DW_CFA_expression:
          case DW_CFA_val_expression:
            r.uleb128();
            skip_block(r);
            expression_seen = true;
            break;
          default:  // unknown: no operand is skipped
            break;
        }
    }
    if (!r.ok()) break;
    if (advanced_to) {
      if (row.row_location <= target && *advanced_to > target) break;
      row.row_location = *advanced_to;
    }
  }
  entry.row = row;
  entry.row_done = 1;
  entry.row_has_expression = expression_seen ? 1 : 0;
}

std::uint64_t cfa_at_pc(TElf_Dwarf_Runtime_Infomation_Class& object, std::uint64_t pc, const read_hooks& hooks) {
  // An FDE covers address_range bytes from its start; one of range 0 covers none.
  auto fde = std::find_if(object.fde_table.begin(), object.fde_table.end(), [pc](const frame_CIE_FDE_type& f) {
    return pc >= f.initial_location && pc - f.initial_location < f.address_range;
  });
  if (fde == object.fde_table.end()) return 0;
  run_cfa_program(object, *fde, pc);
  const frame_register_result_array_type& row = fde->row;
  if (row.row_location > pc || row.cfa_rule == kCfaRuleNone) return 0;
  if (row.cfa_rule == kCfaRuleExpression) {
    status_line(kExpressionWarning);
    return 0;
  }
  return std::uint64_t{hooks.read_register_hook(row.cfa_register)} + static_cast<std::uint64_t>(row.cfa_offset);
}

std::uint64_t current_cfa_at_pc(std::uint64_t pc, const read_hooks& hooks) {
  TElf_Dwarf_Runtime_Infomation_Class* object = runtime_information(current_core());
  return object != nullptr ? cfa_at_pc(*object, pc, hooks) : 0;
}

void formal_parameter_table::append(record_pool<parameter_entry>& parameters, function_entry& f, std::uint32_t name) {
  for (std::uint32_t p = f.first; p != kNone; p = parameters[p].next)
    if (parameters[p].name == name) return;
  parameters.emplace_back(parameter_entry{name});
  const auto added = static_cast<std::uint32_t>(parameters.size() - 1);
  if (f.last == kNone) f.first = added; else parameters[f.last].next = added;
  f.last = added;
}

std::uint32_t formal_parameter_table::parameter_number(std::string_view name) {
  const std::size_t known = std::min(recent_count_, kRecentNames);
  for (std::size_t i = 0; i < known; ++i) {
    const std::string_view text = recent_names_[i].text;
    // Most names met are short: the first character settles most misses without a call.
    if (text.size() == name.size() && (name.empty() || text[0] == name[0]) && text == name)
      return recent_names_[i].number;
  }
  const std::uint32_t number = parameter_names_.intern(name);
  recent_names_[recent_count_++ % kRecentNames] = {parameter_names_.text(number), number};
  return number;
}

void formal_parameter_table::add(std::string_view function_name, std::string_view parameter_name) {
  const std::uint32_t p_name = parameter_number(parameter_name);
  if (functions_.empty() || functions_.back().name != function_name)
    functions_.emplace_back(function_entry{function_names_.copy(function_name)});
  append(parameters_, functions_.back(), p_name);
}

void formal_parameter_table::merge() const {
  std::size_t kept = merged_;
  std::size_t n = merged_;
  try {
    for (; n < functions_.size(); ++n) {
      const function_entry run = functions_[n];
      const std::size_t before = merged_names_.size();
      const std::uint32_t at = merged_names_.intern(run.name);
      if (at == before) {
        functions_[kept++] = run;
        continue;
      }
      // The parameter entries of a merged run stay where they are, linked from no function.
      for (std::uint32_t p = run.first; p != kNone; p = parameters_[p].next)
        append(parameters_, functions_[at], parameters_[p].name);
    }
  } catch (const std::bad_alloc&) {
    // What was merged stays merged; the run that failed and those after it wait for the next
    // merge (merging a run twice adds nothing).
    const std::size_t waiting = functions_.size() - n;
    for (std::size_t i = 0; i < waiting; ++i) functions_[kept + i] = functions_[n + i];
    functions_.truncate(kept + waiting);
    merged_ = kept;
    throw;
  }
  functions_.truncate(kept);
  merged_ = kept;
}

void formal_parameter_table::clear() noexcept {
  function_names_.release();
  parameter_names_.clear();
  recent_count_ = 0;
  functions_.clear();
  parameters_.clear();
  merged_names_.clear();
  merged_ = 0;
}

std::size_t formal_parameter_table::size() const {
  merge();
  return functions_.size();
}

bool formal_parameter_table::contains(std::string_view function_name) const {
  merge();
  return merged_names_.find(function_name).has_value();
}

TformalParameterObject formal_parameter_table::at(std::string_view function_name) const {
  merge();
  const std::optional<std::uint32_t> n = merged_names_.find(function_name);
  if (!n) throw std::out_of_range("no formal parameters recorded for the function");
  TformalParameterObject object;
  for (std::uint32_t p = functions_[*n].first; p != kNone; p = parameters_[p].next)
    object.parameter_names.emplace_back(parameter_names_.text(parameters_[p].name));
  return object;
}

std::map<std::string, TformalParameterObject, std::less<>> formal_parameter_table::lists() const {
  merge();
  std::map<std::string, TformalParameterObject, std::less<>> all;
  for (std::size_t n = 0; n < functions_.size(); ++n) all.emplace(functions_[n].name, at(functions_[n].name));
  return all;
}

void add_formal_parameter(TElf_Dwarf_Runtime_Infomation_Class& object, std::string_view function_name,
                          std::string_view parameter_name) {
  object.formal_parameter_lists.add(function_name, parameter_name);
}

void add_formal_parameter(std::string_view function_name, std::string_view parameter_name) {
  if (TElf_Dwarf_Runtime_Infomation_Class* object = runtime_information(current_core()))
    add_formal_parameter(*object, function_name, parameter_name);
}

void loader_output::put_formal_parameter(std::string_view function_name, std::string_view parameter_name) {
  add_formal_parameter(function_name, parameter_name);
}

void dwarf_frame_init() { state.create(); }
void dwarf_frame_fini() { state.release(); }

}  // namespace qdx
