#include "debugdb/debug_context.h"

#include <algorithm>

#include "core/record_region.h"
#include "core/unit_state.h"
#include "debugdb/debug_trees.h"
#include "debugdb/object_store.h"

namespace qdx {

namespace {

constexpr std::uint8_t kContextTwo = 2;
constexpr std::uint8_t kContextThree = 3;

struct context_numbers_state {
  std::uint8_t current_core = 1;
  std::uint8_t selected_core = 1;
  // One core: nothing ever makes another context current.
  std::uint8_t core_count = 1;
  std::uint8_t core_limit = 1;
  std::array<debug_context, kContextCount> contexts;
};

constinit unit_state<context_numbers_state> state;

debug_context& c() {
  return active_context();
}

}  // namespace

std::uint8_t current_core() {
  return state->current_core;
}

std::uint8_t selected_core() {
  return state->selected_core;
}

std::uint8_t core_count() {
  return state->core_count;
}

void select_core(std::uint8_t n) {
  context_numbers_state& s = *state;
  if (s.core_count >= 2 && n >= 1 && n <= s.core_count && n != s.selected_core) {
    s.current_core = n;
    s.selected_core = n;
  }
}

void set_current_core(std::uint8_t n) {
  if (n <= state->core_limit) state->current_core = n;
}

namespace {

debug_context& context_in(context_numbers_state& s, std::uint8_t number) {
  std::size_t index = 0;
  if (number == kContextTwo) index = 1;
  if (number == kContextThree) index = 2;
  return s.contexts[index];
}

}  // namespace

debug_context& context_for(std::uint8_t number) {
  return context_in(*state, number);
}

// Asked for by every record a load stores: the state is reached once.
debug_context& active_context() {
  context_numbers_state& s = *state;
  return context_in(s, s.current_core);
}

std::uint8_t get_pc_to_entry_after_load() { return c().pc_to_entry_after_load; }
std::uint8_t get_symbol_out_of_scope() { return c().db.symbol_out_of_scope; }
void set_symbol_out_of_scope(std::uint8_t value) { c().db.symbol_out_of_scope = value; }
std::uint32_t get_stored_object_bytes() { return c().objects.stored_object_bytes; }
std::uint8_t get_file_loader_number() { return c().file_loader_number; }
void set_file_loader_number(std::uint8_t number) { c().file_loader_number = number; }
std::uint8_t get_compiler_kind() { return c().compiler_kind; }
void set_compiler_kind(std::uint8_t kind) { c().compiler_kind = kind; }
std::uint8_t get_debug_info_loaded() { return c().debug_info_loaded; }
void set_debug_info_loaded(std::uint8_t value) { c().debug_info_loaded = value; }
std::uint8_t get_trace_files() { return c().trace_files; }
void set_trace_files(std::uint8_t value) { c().trace_files = value; }
std::uint8_t get_show_symbol_evaluation() { return c().show_symbol_evaluation; }
void set_show_symbol_evaluation(std::uint8_t value) { c().show_symbol_evaluation = value; }
std::uint8_t get_small_pointer_size() { return c().small_pointer_size; }
std::uint8_t get_large_pointer_size() { return c().large_pointer_size; }
short_string get_loaded_file_name() { return c().loaded_file_name; }
void set_loaded_file_name(std::string_view directory) { c().loaded_file_name = directory; }

std::uint32_t get_debug_file_count() {
  return static_cast<std::uint32_t>(c().db.files.size());
}

std::string_view get_debug_file_name(std::uint32_t n) {
  const std::vector<std::string_view>& files = c().db.files;
  if (n == 0 || n > files.size()) return {};
  return files[n - 1];
}

const debug_line_record* get_debug_line_list() {
  settle_trees(c());
  return c().db.lines.head;
}
const debug_symbol_record* get_debug_symbol_list() {
  settle_trees(c());
  return c().db.symbol_head;
}
const debug_symbol_record* get_symbol_tree() {
  settle_trees(c());
  return c().db.symbol_root;
}
const debug_symbol_record* get_new_debug_symbol() { return c().db.new_symbol; }
const debug_address_record* get_debug_address_list() {
  settle_trees(c());
  return c().db.addresses.head;
}
const debug_type_record* get_debug_type_list() { return c().db.type_head; }
const debug_symbol_record* get_found_symbol() { return c().found_symbol; }
void set_found_symbol(const debug_symbol_record* symbol) { c().found_symbol = symbol; }
std::uint32_t get_debug_line_count() { return c().db.line_count; }
std::uint32_t get_debug_symbol_count() { return c().db.symbol_count; }
std::uint32_t get_debug_type_count() { return c().db.type_count; }

void set_current_symbol(const debug_symbol_record* symbol) {
  c().evaluation.current_symbol = symbol;
}
std::int32_t get_current_address() { return c().evaluation.current_address; }
void set_current_address(std::int32_t address) { c().evaluation.current_address = address; }
std::uint32_t get_current_type() { return c().evaluation.current_type; }
void set_current_type(std::uint32_t type) { c().evaluation.current_type = type; }
void set_current_more(const debug_more_record* more) { c().evaluation.current_more = more; }
const debug_type_record* get_current_type_record() {
  return c().evaluation.current_type_record;
}
void set_current_type_record(const debug_type_record* record) {
  c().evaluation.current_type_record = record;
}
void set_location_kind(std::uint8_t kind) { c().evaluation.location_kind = kind; }
std::uint8_t get_resolved_attribute() { return c().evaluation.resolved_attribute; }
void set_resolved_attribute(std::uint8_t attribute) {
  c().evaluation.resolved_attribute = attribute;
}
std::uint8_t get_symbol_kind() { return c().evaluation.symbol_kind; }
void set_symbol_kind(std::uint8_t kind) { c().evaluation.symbol_kind = kind; }

const object_record* get_object_dump_cursor() { return c().dumps.object; }
void set_object_dump_cursor(const object_record* cursor) { c().dumps.object = cursor; }
const debug_line_record* get_line_dump_cursor() { return c().dumps.line; }
void set_line_dump_cursor(const debug_line_record* cursor) { c().dumps.line = cursor; }
const debug_symbol_record* get_symbol_dump_cursor() { return c().dumps.symbol; }
void set_symbol_dump_cursor(const debug_symbol_record* cursor) { c().dumps.symbol = cursor; }
const debug_symbol_record* get_symbol_group_cursor() { return c().dumps.symbol_group; }
void set_symbol_group_cursor(const debug_symbol_record* cursor) {
  c().dumps.symbol_group = cursor;
}
const debug_address_record* get_address_dump_cursor() { return c().dumps.address; }
void set_address_dump_cursor(const debug_address_record* cursor) { c().dumps.address = cursor; }
const debug_type_record* get_type_dump_cursor() { return c().dumps.type; }
void set_type_dump_cursor(const debug_type_record* cursor) { c().dumps.type = cursor; }
const debug_more_record* get_more_dump_cursor() { return c().dumps.more; }
void set_more_dump_cursor(const debug_more_record* cursor) { c().dumps.more = cursor; }

short_string get_load_file_name() { return c().loader.load_file_name; }
void set_load_file_name(std::string_view name) { c().loader.load_file_name = name; }
short_string get_loader_name() { return c().loader.loader_name; }
void store_loader_name(std::string_view name) { c().loader.loader_name = name; }
std::uint8_t get_loader_error_code() { return c().loader.loader_error_code; }
void set_loader_error_code(std::uint8_t code) { c().loader.loader_error_code = code; }
short_string get_loader_error_message() { return c().loader.loader_error_message; }
void set_loader_error_message(std::string_view text) {
  c().loader.loader_error_message = text;
}
std::uint32_t get_load_memory_space() { return c().loader.memory_space; }
void set_load_memory_space(std::uint32_t space) { c().loader.memory_space = space; }
object_address_unit get_object_address_unit() { return c().loader.object_unit; }
void set_object_address_unit(object_address_unit unit) { c().loader.object_unit = unit; }
std::uint16_t get_debug_dll_load_length() { return c().loader.debug_dll_load_length; }
void set_debug_dll_load_length(std::uint16_t length) {
  c().loader.debug_dll_load_length = length;
}
std::uint32_t get_debug_dll_load_address() { return c().loader.debug_dll_load_address; }
void set_debug_dll_load_address(std::uint32_t address) {
  c().loader.debug_dll_load_address = address;
}

void get_debug_dll_load_data(std::span<std::uint8_t, kLoadDataRoom> out) {
  std::copy(c().loader.debug_dll_load_data.begin(), c().loader.debug_dll_load_data.end(),
            out.begin());
}

void set_debug_dll_load_data(std::span<const std::uint8_t, kLoadDataRoom> data) {
  std::copy(data.begin(), data.end(), c().loader.debug_dll_load_data.begin());
}

std::uint8_t get_srec_checksum_ignored() { return c().loader.srec_checksum_ignored; }
std::uint8_t get_intel_hex_checksum_ignored() { return c().loader.intel_hex_checksum_ignored; }
std::uint32_t get_object_record_count() { return c().loader.object_record_count; }
void set_object_record_count(std::uint32_t count) { c().loader.object_record_count = count; }
std::uint32_t get_object_byte_count() { return c().loader.object_byte_count; }
void set_object_byte_count(std::uint32_t count) { c().loader.object_byte_count = count; }

short_string ctx_get_source_file_slot(std::int32_t n) {
  const std::vector<std::string>& slots = c().loader.source_file_slots;
  if (n < 1 || static_cast<std::size_t>(n) > slots.size()) return {};
  return slots[static_cast<std::size_t>(n) - 1];
}

bool ctx_set_source_file_slot(std::int32_t n, std::string_view name) {
  if (n < 1 || static_cast<std::uint32_t>(n) > kMaxDebugFiles) return false;
  std::vector<std::string>& slots = c().loader.source_file_slots;
  if (slots.size() < static_cast<std::size_t>(n)) slots.resize(static_cast<std::size_t>(n));
  // Cut where a short string cuts, without the copy through one.
  constexpr std::size_t kSlotNameMax = 255;
  slots[static_cast<std::size_t>(n) - 1].assign(name.substr(0, kSlotNameMax));
  return true;
}

void ctx_clear_source_file_slots() {
  c().loader.source_file_slots.clear();
}

std::int32_t get_source_file_slot_count() { return c().loader.source_file_slot_count; }
void set_source_file_slot_count(std::int32_t count) {
  c().loader.source_file_slot_count = count;
}

const object_record* ctx_first_object_record() {
  return first_object_record(c());
}

std::optional<std::uint32_t> ctx_program_record_past_end() {
  return c().objects.program_record_past_end;
}

void ctx_note_program_record_past_end(std::uint32_t address) {
  object_store& s = c().objects;
  if (!s.program_record_past_end) s.program_record_past_end = address;
}

std::optional<std::uint32_t> ctx_data_record_past_end() {
  return c().objects.data_record_past_end;
}

void ctx_note_data_record_past_end(std::uint32_t address) {
  object_store& s = c().objects;
  if (!s.data_record_past_end) s.data_record_past_end = address;
}

void ctx_begin_object_records() {
  debug_context& ctx = c();
  ctx.objects.read_cursor = first_object_record(ctx);
}

bool ctx_fetch_object_record(std::int32_t& address, std::uint16_t& length,
                             std::span<std::uint8_t, kLoadDataRoom> data) {
  object_store& s = c().objects;
  const object_record* r = s.read_cursor;
  if (r == nullptr) return false;
  address = r->address;
  length = r->length;
  std::copy(r->data.begin(), r->data.end(), data.begin());
  s.read_cursor = r->next;
  return true;
}

void ctx_release_object_records() {
  free_object_records(c());
}

void debug_context_init() {
  state.create();
}

void debug_context_fini() {
  const region_release_batch records_going;
  state.release();
}

namespace {
constexpr std::size_t kFirstTypeSlots = 64;
}  // namespace

std::size_t type_number_index::slot_of(std::int32_t number) const {
  // MurmurHash3's finalizer: every bit of the number moves every bit of the slot.
  constexpr std::uint32_t kMix1 = 0x85EBCA6Bu;
  constexpr std::uint32_t kMix2 = 0xC2B2AE35u;
  const std::size_t mask = slots_.size() - 1;
  auto h = static_cast<std::uint32_t>(number);
  h = (h ^ (h >> 16)) * kMix1;
  h = (h ^ (h >> 13)) * kMix2;
  h ^= h >> 16;
  for (std::size_t i = h & mask;; i = (i + 1) & mask)
    if (slots_[i].second == nullptr || slots_[i].first == number) return i;
}

debug_type_record* type_number_index::find(std::int32_t number) const {
  auto in_run = std::lower_bound(run_.begin(), run_.end(), number,
                                 [](const auto& entry, std::int32_t n) { return entry.first < n; });
  if (in_run != run_.end() && in_run->first == number) return in_run->second;
  if (slots_.empty()) return nullptr;
  return slots_[slot_of(number)].second;
}

void type_number_index::add(std::int32_t number, debug_type_record* record) {
  if (run_.empty() || number > run_.back().first) {
    // Not in the table either: every number there is at most the run's last.
    room_for_one_more(run_);
    run_.emplace_back(number, record);
    return;
  }
  if ((used_ + 1) * 2 > slots_.size()) {
    std::vector<numbered> old = table_with_pages<numbered>(std::max(kFirstTypeSlots, slots_.size() * 2));
    old.swap(slots_);
    for (const auto& entry : old)
      if (entry.second != nullptr) slots_[slot_of(entry.first)] = entry;
  }
  auto& slot = slots_[slot_of(number)];
  if (slot.second != nullptr) return;
  slot = {number, record};
  ++used_;
}

void type_number_index::trim() noexcept {
  try {
    run_.shrink_to_fit();
  } catch (const std::bad_alloc&) {
    // Kept as it is: the room only goes unused.
  }
}

void type_number_index::clear() noexcept {
  std::vector<type_number_index::numbered>().swap(run_);
  std::vector<type_number_index::numbered>().swap(slots_);
  used_ = 0;
}

}  // namespace qdx
