#include "loaders/loader_registry.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <string>

#include "core/settings.h"
#include "core/status.h"
#include "core/strkit.h"
#include "core/unit_state.h"
#include "debugdb/debug_builders.h"
#include "debugdb/debug_context.h"
#include "debugdb/debug_dumps.h"
#include "debugdb/debug_trees.h"
#include "debugdb/object_store.h"
#include "debugdb/read_hooks.h"
#include "debugdb/symbol_evaluation.h"
#include "loaders/dwarf_readers.h"
#include "loaders/elf_loader.h"
#include "loaders/ieee695_loader.h"
#include "loaders/imagecraft_loader.h"
#include "loaders/intel_hex_loader.h"
#include "loaders/load_file_cache.h"
#include "loaders/loader_output.h"
#include "loaders/srec_loader.h"
#include "platform/diagnostic_file.h"
#include "platform/paths.h"

namespace qdx {

namespace {

constexpr std::string_view kProbeTraceName = "test.dat";
constexpr std::string_view kObjectTraceName = "load.dat";
constexpr int kTraceNameWidth = 16;
constexpr std::size_t kTraceBytesPerRow = 16;
constexpr std::size_t kFileNameTextLimit = 254;
constexpr std::uint32_t kProgramSpaceBit = 1;
constexpr std::uint8_t kNotThisFormat = 1;
constexpr std::uint8_t kSmallPointerSize = 2;
constexpr std::uint8_t kLargePointerSize = 4;

using trace_file = std::unique_ptr<platform::diagnostic_file>;

// A trace file that cannot be made or written is told once on the status output and dropped;
// the load it describes goes on.
void drop_failed(trace_file& f) {
  status_line(f->failure_text());
  f.reset();
}

trace_file create_trace_file(std::string_view directory, std::string_view name) {
  std::string path = directory.empty() ? std::string() : add_backslash(directory).str();
  path += name;
  auto f = std::make_unique<platform::diagnostic_file>(platform::native_path(path));
  if (!f->ok()) drop_failed(f);
  return f;
}

void close_trace_file(trace_file& f) {
  if (f && !f->close()) drop_failed(f);
  f.reset();
}

void write_text(trace_file* f, std::string_view text) {
  if (f != nullptr && *f && !(*f)->write(text)) drop_failed(*f);
}

void write_line(trace_file* f, std::string_view text) {
  write_text(f, text);
  write_text(f, "\r\n");
}

// Forwards what the ELF/DWARF loader finds to the active context.
class elf_adapter_output : public loader_output {
 public:
  void status_line(std::string_view text) override { qdx::status_line(text); }
  void execute_command_line(std::string_view line) override;
  std::uint32_t put_debug_file(std::string_view path, bool search) override {
    return ctx_put_debug_file(path, search);
  }
  bool put_debug_line(std::uint32_t address, std::uint32_t file, std::uint32_t line) override {
    return ctx_put_debug_line(address, file, line);
  }
  std::size_t put_debug_lines(std::span<const debug_line_row> rows) override { return ctx_put_debug_lines(rows); }
  bool put_debug_type(const debug_type_draft& t) override {
    const debug_more_draft& m = t.more;
    return ctx_put_debug_type_ext(t.name, t.type_number, t.type_code, m.more_length, m.bytes(), m.target_type,
                                  m.enum_values, m.names, m.element_type, m.size, m.total_size,
                                  m.dims_or_members, m.dim_flags, m.return_type, m.member_table);
  }
  void last_type_stored() override { ctx_trim_type_index(); }
  // The trace files' dumps read the lists, so with them on the trees wait for the dumps.
  void last_symbol_stored() override {
    if (get_trace_files() == 0) begin_symbol_and_address_trees(active_context());
  }
  const debug_symbol_record* put_debug_symbol(const symbol_draft& s) override {
    if (!ctx_put_debug_symbol(s)) return nullptr;
    return get_new_debug_symbol();
  }
  bool put_debug_address(std::uint32_t address, const debug_symbol_record* symbol) override {
    return ctx_put_debug_address(address, symbol);
  }
  void symbols_ahead(std::span<const std::uint32_t> name_tags) override { ctx_fetch_symbol_slots(name_tags); }
  void set_compiler_kind(std::uint8_t kind) override { qdx::set_compiler_kind(kind); }
  bool pc_to_entry_after_load() override { return get_pc_to_entry_after_load() != 0; }
  std::uint8_t small_pointer_size() override { return get_small_pointer_size(); }
  std::uint8_t large_pointer_size() override { return get_large_pointer_size(); }
};

struct context_registry {
  bool initialised = false;
  trace_file probe_trace;
  std::uint8_t loader_count = 0;
  std::array<file_loader_type, kLoaderCount> table{};
};

struct registry_state {
  std::array<context_registry, kContextCount> contexts;
  load_command_runner runner = nullptr;
  // A probe of this detection knew the file's format and refused it with a line saying why.
  bool format_refused = false;
  // The debug pass of this load found its file damaged and said where: its report must not say
  // it loaded properly.
  bool debug_damaged = false;
  // This load asked for debug information: a load of object records alone reads no DWARF.
  bool debug_asked = true;
  std::string library_directory;
  std::string current_directory;
  elf_adapter_output elf_output;
};

constinit unit_state<registry_state> state;

void elf_adapter_output::execute_command_line(std::string_view line) {
  if (state->runner != nullptr) state->runner(line);
}

std::size_t index_of(const debug_context& c) {
  for (std::uint8_t n = 1; n <= kContextCount; ++n)
    if (&context_for(n) == &c) return n - 1U;
  return 0;
}

context_registry& registry_of(const debug_context& c) {
  return state->contexts[index_of(c)];
}

context_registry& active_registry() {
  return registry_of(active_context());
}

std::string library_directory() {
  if (!state->library_directory.empty()) return state->library_directory;
  return just_pathname(module_file_path().view()).str();
}

// The probe trace while the flag is on.
trace_file* probe_trace() {
  context_registry& r = active_registry();
  return get_trace_files() != 0 ? &r.probe_trace : nullptr;
}

// The symbol evaluation's trace lines go to the probe trace. A failed write is not told here:
// the trace must never change what an evaluation answers; the load driver's next write or the
// close tells it.
void write_evaluation_trace(std::string_view line) {
  trace_file* f = probe_trace();
  if (f == nullptr || !*f) return;
  (*f)->write(line);
  (*f)->write("\r\n");
}

// The ELF/DWARF loader through the registry's operations.
void elf_probe() {
  set_loader_error_code(elf_probe_file(get_load_file_name().view()));
  if (get_loader_error_code() != 0 && elf_refused_an_elf_file()) state->format_refused = true;
}
void elf_set_name() { store_loader_name(kElfLoaderName); }
void elf_open() { set_loader_error_code(elf_parse_file(get_load_file_name().view(), state->debug_asked)); }
void elf_next() {
  loader_object_record record;
  set_loader_error_code(elf_next_object_record(record, get_object_address_unit()));
  // An executable segment's words are program memory's at their own address; the other loaders
  // give data memory's from kDataMemoryOffset on.
  if ((record.memory_space & kProgramSpaceBit) != 0 && get_object_address_unit() == object_address_unit::target_word &&
      std::uint64_t{record.address} + (record.length + 1u) / 2 > static_cast<std::uint64_t>(kDataMemoryOffset))
    ctx_note_program_record_past_end(record.address);
  set_debug_dll_load_address(record.address);
  set_debug_dll_load_length(record.length);
  set_debug_dll_load_data(record.data);
  set_load_memory_space(record.memory_space);
}
void elf_debug() {
  set_loader_error_code(elf_load_debug_information());
  if (dwarf_damage_reported() || elf_symbol_table_damaged()) state->debug_damaged = true;
}
void elf_close_file() { elf_close(); }
void elf_text() { set_loader_error_message(elf_error_text(get_loader_error_code()).view()); }

constexpr file_loader_type kSrecMapLoader = {srec_open_load_file,   srec_set_loader_name,
                                             srec_open_load_file,   srec_next_object_record,
                                             map_read_debug,        srec_close_load_file,
                                             srec_error_text};
// The open is the IEEE-695 loader's probe too.
constexpr file_loader_type kIeee695Loader = {DEBUG_DLL_OPEN_695,  ieee695_loader_name,
                                             DEBUG_DLL_OPEN_695,  DEBUG_DLL_LOAD_695,
                                             DEBUG_DLL_DEBUG_695, DEBUG_DLL_CLOSE_695,
                                             ieee695_error_text};
constexpr file_loader_type kElfLoader = {elf_probe, elf_set_name,   elf_open, elf_next,
                                         elf_debug, elf_close_file, elf_text};
constexpr file_loader_type kImageCraftLoader = {
    imagecraft_probe_file,         imagecraft_set_loader_name,        imagecraft_open,
    imagecraft_next_object_record, imagecraft_load_debug_information, imagecraft_close,
    imagecraft_error_text};
constexpr file_loader_type kIntelHexLoader = {
    intel_hex_test_file,            intel_hex_set_loader_name, intel_hex_open,
    intel_hex_next_object_record,   intel_hex_load_debug_information,
    intel_hex_close,                intel_hex_error_text};

void register_into(context_registry& r) {
  r.loader_count = kLoaderCount;
  r.table = {kSrecMapLoader, kIeee695Loader, kElfLoader, kImageCraftLoader, kIntelHexLoader};
}

const file_loader_type& loader(std::uint16_t number) {
  return active_registry().table[number - 1U];
}

// A close after a failure must not add a second one.
void close_quietly(const file_loader_type& l) noexcept {
  try {
    if (l.close_load_file != nullptr) l.close_load_file();
  } catch (...) {
  }
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what()[0] != '\0' ? x.what() : "ERROR - Unknown";
  } catch (...) {
    return "ERROR - Unknown";
  }
}

// One object record, as delivered, into the object trace.
void trace_object_record(trace_file* f, std::uint32_t address, std::uint16_t length,
                         const std::array<std::uint8_t, kLoadDataRoom>& data) {
  write_line(f, "");
  write_line(f, "debug_dll_load_address = " + hex_long(address).str());
  for (std::size_t i = 0; i < length; i += kTraceBytesPerRow) {
    std::string row = " ";
    for (std::size_t k = i; k < length && k < i + kTraceBytesPerRow; ++k)
      row += hex_byte(data[k]).view();
    write_line(f, row);
  }
}

// False when a record was refused or the loader reported an error.
bool object_pass(std::uint16_t detected, trace_file& object_trace) {
  const file_loader_type& l = loader(detected);
  debug_context& c = active_context();
  set_object_record_count(0);
  set_object_byte_count(0);
  set_debug_dll_load_length(1);
  bool failed = false;
  std::array<std::uint8_t, kLoadDataRoom> data{};
  while (get_debug_dll_load_length() != 0 && !failed) {
    l.next_object_record();
    if (get_loader_error_code() != 0) {
      l.make_error_text();
      status_line(get_loader_error_message().view());
      failed = true;
    }
    const std::uint16_t length = get_debug_dll_load_length();
    if (length == 0) continue;
    const std::uint32_t delivered = get_debug_dll_load_address();
    std::uint32_t address = delivered;
    if ((get_load_memory_space() & kProgramSpaceBit) == 0) {
      // Past 32 bits the image address would wrap round to program memory's.
      if (delivered > UINT32_MAX - static_cast<std::uint32_t>(kDataMemoryOffset)) {
        ctx_note_data_record_past_end(delivered);
        continue;
      }
      address += static_cast<std::uint32_t>(kDataMemoryOffset);
    }
    get_debug_dll_load_data(data);
    if (PUT_OBJECT_RECORD(c, static_cast<std::int32_t>(address), length, data)) {
      set_object_record_count(get_object_record_count() + 1);
      set_object_byte_count(get_object_byte_count() + length);
    } else {
      status_line("Error - out of memory.");
      failed = true;
    }
    if (object_trace) trace_object_record(&object_trace, delivered, length, data);
  }
  if (c.objects.unsorted != 0 && !sort_object_records(c)) failed = true;
  if (get_trace_files() != 0) dump_object_records_to(library_directory());
  return !failed;
}

bool debug_pass(std::uint16_t detected) {
  const file_loader_type& l = loader(detected);
  debug_context& c = active_context();
  bool failed = false;
  l.load_debug_information();
  if (get_loader_error_code() != 0) {
    write_line(probe_trace(), "");
    l.make_error_text();
    write_line(probe_trace(), get_loader_error_message().view());
    status_line(get_loader_error_message().view());
    failed = true;
  }
  if (get_trace_files() != 0) {
    const std::string directory = library_directory();
    dump_debug_files_to(directory);
    dump_debug_lines_to(directory);
    dump_debug_symbols_to(directory);
    dump_debug_addresses_to(directory);
    dump_debug_types_to(directory);
  }
  lists_to_trees(c);
  if (failed) {
    clear_debug_database(c);
    free_object_records(c);
  }
  return !failed;
}

// Steps from the emptying of the context on; an exception leaves with the loader still open.
bool run_load(std::string_view file_name, std::uint8_t load_mode, std::uint16_t detected) {
  const file_loader_type& l = loader(detected);
  state->debug_asked = load_mode != LOAD_OBJECT_RECORDS;
  l.open_load_file();
  if (get_loader_error_code() != 0) {
    write_line(probe_trace(), "");
    l.make_error_text();
    write_line(probe_trace(), get_loader_error_message().view());
    return false;
  }
  trace_file object_trace;
  if (get_trace_files() != 0)
    object_trace = create_trace_file(state->current_directory, kObjectTraceName);
  bool ok = true;
  if (load_mode == LOAD_OBJECT_RECORDS || load_mode == LOAD_OBJECT_AND_DEBUG)
    ok = object_pass(detected, object_trace);
  if (object_trace) write_line(&object_trace, "");
  close_trace_file(object_trace);
  if (ok && (load_mode == LOAD_DEBUG_INFORMATION || load_mode == LOAD_OBJECT_AND_DEBUG)) {
    ok = debug_pass(detected);
    set_loaded_file_name(just_pathname(file_name).view());
  }
  l.close_load_file();
  return ok;
}

void init_context(debug_context& c, context_registry& r) {
  if (c.trace_files != 0) r.probe_trace = create_trace_file(library_directory(), kProbeTraceName);
  free_debug_database(c);
  free_object_records(c);
  register_into(r);
  r.initialised = true;
  if (!check_ieee695_ini())
    status_line("Error loading register enumerations. Could not find IEEE695.INI");
}

void close_context(context_registry& r) {
  if (!r.initialised) return;
  close_trace_file(r.probe_trace);
  r.initialised = false;
}

}  // namespace

void register_file_loaders() {
  register_into(active_registry());
}

std::uint16_t detect_file_type() {
  context_registry& r = active_registry();
  state->format_refused = false;
  write_line(probe_trace(), "TESTING FOR VALID LOAD FILES FOR EACH EXISTING DLL");
  for (std::uint16_t i = 1; i <= r.loader_count; ++i) {
    const file_loader_type& l = r.table[i - 1U];
    // A probe that throws only says the file is not of its format.
    std::string cause;
    try {
      l.probe_load_file();
      l.set_loader_name();
    } catch (...) {
      cause = exception_text(std::current_exception());
      if (get_loader_error_code() == 0) set_loader_error_code(kNotThisFormat);
    }
    write_text(probe_trace(), hex_byte(i).str() + " - " +
                                  pad_right(get_loader_name().view(), kTraceNameWidth).str() +
                                  " - ");
    if (get_loader_error_code() == 0) {
      short_string line = get_load_file_name();
      line += " detected as file type '";
      line += trim_both(get_loader_name().view()).view();
      line += "'.";
      status_line(line.view());
      write_line(probe_trace(), "Valid file found.");
      close_quietly(l);
      set_file_loader_number(static_cast<std::uint8_t>(i));
      return i;
    }
    write_line(probe_trace(), "Valid file NOT found.");
    if (cause.empty()) {
      try {
        l.make_error_text();
        cause = get_loader_error_message().str();
      } catch (...) {
        cause = exception_text(std::current_exception());
      }
    }
    write_line(probe_trace(), " Cause = " + cause);
    close_quietly(l);
  }
  write_line(probe_trace(), "");
  return 0;
}

bool load_debug_file(std::string_view file_name, std::uint8_t load_mode, object_address_unit unit) {
  context_registry& r = active_registry();
  if (!r.initialised) return false;
  if (load_mode > LOAD_OBJECT_AND_DEBUG) {
    status_line("Error - Load mode " + std::to_string(load_mode) + " is not supported.");
    return false;
  }
  debug_context& c = active_context();
  state->debug_damaged = false;
  bool emptied = false;
  std::uint16_t detected = 0;
  // Every probe and the open share what was read of the file.
  const load_file_scope files;
  try {
    set_load_file_name(file_name);
    detected = detect_file_type();
    c.loader.detected_loader = detected;
    // A file whose format a loader knew has had its reason said: "not found or of an unknown
    // type" would contradict it.
    if (detected == 0 && state->format_refused) return false;
    if (detected == 0) {
      short_string head("Error (");
      head += file_name;
      std::string line(head.view().substr(0, kFileNameTextLimit));
      line += ") : File not found -or- Unknown file type.";
      status_line(short_string(line).view());
      return false;
    }
    set_load_memory_space(kProgramSpaceBit);
    set_object_address_unit(unit);
    emptied = true;
    free_object_records(c);
    clear_debug_database(c);
    return run_load(file_name, load_mode, detected);
  } catch (const CommandException&) {
    // The command's own end (an exit request, a lost link) goes on, without a half-made load.
    if (detected != 0) close_quietly(loader(detected));
    if (emptied) {
      clear_debug_database(c);
      free_object_records(c);
    }
    throw;
  } catch (...) {
    status_line(exception_text(std::current_exception()));
    if (detected != 0) close_quietly(loader(detected));
    if (emptied) {
      clear_debug_database(c);
      free_object_records(c);
    }
    return false;
  }
}

bool load_debug_file_with_report(std::string_view file_name, std::uint8_t load_mode) {
  if (!load_debug_file(file_name, load_mode)) {
    status_line("Error during load.");
    set_debug_info_loaded(0);
    return false;
  }
  const std::int32_t base = get_source_file_slot_count();
  const std::uint32_t files = get_debug_file_count();
  for (std::uint32_t k = 1; k <= files; ++k)
    ctx_set_source_file_slot(base + static_cast<std::int32_t>(k), get_debug_file_name(k));
  set_source_file_slot_count(static_cast<std::int32_t>(
      std::min<std::int64_t>(std::int64_t{base} + files, kMaxDebugFiles)));
  status_line(std::to_string(get_debug_line_count()) + " source line records in " +
              std::to_string(files) + " files.");
  status_line(std::to_string(get_debug_symbol_count()) + " symbols defined.");
  status_line(std::to_string(get_stored_object_bytes()) + " object bytes loaded.");
  status_line(state->debug_damaged ? "File loaded, but its debug information is damaged." : "File loaded properly.");
  set_debug_info_loaded(1);
  return true;
}

bool ctx_load_debug_file(std::string_view file_name, std::uint8_t load_mode,
                         object_address_unit unit) {
  return load_debug_file(file_name, load_mode, unit);
}

bool ctx_load_debug_file_with_report(std::string_view file_name, std::uint8_t load_mode) {
  return load_debug_file_with_report(file_name, load_mode);
}

void init_file_loaders() {
  debug_context& c = active_context();
  init_context(c, registry_of(c));
}

void close_file_loaders() {
  close_context(active_registry());
}

void install_load_command_runner(load_command_runner runner) {
  state->runner = runner;
}

void set_load_trace_directories(std::string_view library_directory,
                                std::string_view current_directory) {
  state->library_directory = library_directory;
  state->current_directory = current_directory;
}

void replace_file_loader(std::uint8_t number, const file_loader_type& loader) {
  if (number >= 1 && number <= kLoaderCount) active_registry().table[number - 1U] = loader;
}

void loader_registry_init() {
  state.create();
  set_elf_loader_output(&state->elf_output);
  install_evaluation_trace(write_evaluation_trace);
  for (std::uint8_t n = 1; n <= kContextCount; ++n) {
    debug_context& c = context_for(n);
    init_context(c, state->contexts[n - 1U]);
    c.show_symbol_evaluation = 0;
    c.small_pointer_size = kSmallPointerSize;
    c.large_pointer_size = kLargePointerSize;
    c.loader.source_file_slots.clear();
  }
}

void loader_registry_fini() {
  set_elf_loader_output(nullptr);
  install_evaluation_trace(nullptr);
  for (context_registry& r : state->contexts) close_context(r);
  state.release();
}

}  // namespace qdx
