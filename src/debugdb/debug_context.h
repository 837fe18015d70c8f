// Debug contexts: the numbers current_core and selected_core, the three per-context instances of
// the debug database with its symbol-side and loader-side state, their getters and setters, the
// object-record iterator, and the dispatch rule (2 picks context 2, 3 context 3, anything else
// context 1). Code that is not per-context reaches the state only through the ctx_ operations
// here and in the builders, object store and tree units, and so always works on the context
// whose number is current_core. Only context 1 is ever current in this configuration.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/record_pool.h"
#include "core/short_string.h"
#include "core/sorted_index.h"
#include "debugdb/debug_records.h"

namespace qdx {

inline constexpr std::uint8_t kContextCount = 3;
inline constexpr std::uint32_t kMaxDebugFiles = 20000;
inline constexpr std::size_t kLoadDataRoom = 256;

// A few records of a sorted list by their key, so that an insertion far from the finger starts
// its walk near its place instead of walking there from the finger: every `every`-th record
// linked in, and the middle of any walk longer than that. Samples of equal keys lie in list
// order. The list keeps its order through a tree round trip, and so the samples stay good until
// the list is freed.
template <class K, class R, std::uint32_t Every, class Index>
struct list_samples {
  static constexpr std::uint32_t every = Every;
  Index by_key;
  std::uint32_t linked = 0;  // records linked in since the last sample was taken
};

// A list's samples are dense, so that a walk from one meets few records (each a cache miss in a
// large database, where records lie in arrival order), and kept in B+ tree nodes, so that finding
// one reads a few nodes.
template <class K, class R, class Less = std::less<K>>
using sorted_list_samples = list_samples<K, R, 8, sorted_index<K, record_link<R>, Less>>;

// Names in the list's order, so that a record's name can be a sample's key in 32 bits.
struct name_order {
  bool operator()(std::string_view a, std::string_view b) const { return name_less(a, b); }
};

// A sorted list of line or address records keyed by unsigned address. The records live in
// `records`; head/tail/finger/root are the design's list and tree handles.
template <class R>
struct address_sorted_list {
  record_pool<R> records;
  R* head = nullptr;
  R* tail = nullptr;
  R* finger = nullptr;
  R* root = nullptr;
  sorted_list_samples<std::uint32_t, R> samples;
};

// The type records by number, the first record of a number kept. Loaders store most types in
// rising number order (DIE offsets): those go to the end of a sorted run, which costs no random
// access; the others to open addressing over a mix of the number's bits, null a free slot, at
// most half the slots taken. A number below the run's last never joins the run, so a number's
// first record is in the run when the run has the number.
class type_number_index {
 public:
  using numbered = std::pair<std::int32_t, record_link<debug_type_record>>;

  debug_type_record* find(std::int32_t number) const;
  // Throws std::bad_alloc when it finds no room.
  void add(std::int32_t number, debug_type_record* record);
  // Gives back the room the run grew beyond its numbers, once no more are added.
  void trim() noexcept;
  void clear() noexcept;

 private:
  std::size_t slot_of(std::int32_t number) const;
  std::vector<numbered> run_;
  std::vector<numbered> slots_;
  std::size_t used_ = 0;
};

// A slot of the main records' hash: the record (null: free) and its name's tag, read together.
struct main_record_slot {
  record_link<debug_symbol_record> record;
  std::uint32_t tag = 0;
  bool taken() const { return record != nullptr; }
};

// The samples of one long chain of records of a name, by scope size, and the ends of its runs
// of equal size.
struct chain_index {
  // Sparse, in a multimap a record can leave when its scope changes; the run ends take most
  // insertions.
  list_samples<std::uint32_t, debug_symbol_record, 32,
               std::multimap<std::uint32_t, debug_symbol_record*>>
      samples;
  // The last record of each scope size on the chain: a record goes after the one of the
  // greatest size not above its own, found without a walk along the chain.
  std::map<std::uint32_t, debug_symbol_record*> run_ends;
};

struct debug_database {
  // Names, more bytes, arrays, extra information and location lists of the records below.
  arena storage;
  recent_blocks recent;  // of the storage
  location_list_index location_lists;  // of the storage
  // Source file names, number n at files[n - 1], '\' as the separator; their characters in
  // file_names, so that thousands of names are one block to free.
  arena file_names;
  std::vector<std::string_view> files;
  // Upper-cased name -> the first number that holds it: open addressing over the numbers, each
  // slot with its key's hash, the key compared with the stored name itself, so the index holds
  // no copy of a name.
  struct file_slot {
    std::uint32_t number = 0;  // 0: free
    std::uint32_t tag = 0;
    bool taken() const { return number != 0; }
  };
  std::vector<file_slot> file_index;
  std::size_t indexed_files = 0;

  record_pool<debug_type_record> types;
  debug_type_record* type_head = nullptr;
  debug_type_record* type_tail = nullptr;
  // Type number -> the first record of that number in creation order.
  type_number_index type_index;

  address_sorted_list<debug_line_record> lines;
  address_sorted_list<debug_address_record> addresses;

  record_pool<debug_symbol_record> symbols;
  debug_symbol_record* symbol_head = nullptr;
  debug_symbol_record* symbol_tail = nullptr;
  debug_symbol_record* symbol_finger = nullptr;
  debug_symbol_record* symbol_root = nullptr;
  debug_symbol_record* new_symbol = nullptr;
  // Samples of the main records by name, and of the chain of each name whose chain has grown
  // long by scope size. Keys are names of records, which live as long as the samples; a chain's
  // is where its name's text lies, which all records of the name share.
  sorted_list_samples<record_name, debug_symbol_record, name_order> symbol_samples;
  // The main record of every name, hashed by the name (open addressing; a slot without a record
  // is free), each with its name's tag.
  std::vector<main_record_slot> main_records;
  std::size_t named = 0;
  std::unordered_map<const char*, chain_index> chain_samples;

  std::uint32_t line_count = 0;
  std::uint32_t symbol_count = 0;
  std::uint32_t type_count = 0;
  std::uint8_t symbol_out_of_scope = 0;
  // Turns the lists into trees beside a load's line records and beside what follows the load
  // (see begin_symbol_and_address_trees, lists_to_trees). Last, so it is joined before the
  // records go.
  mutable std::jthread trees_beside;
};

struct object_store {
  std::deque<object_record> records;  // every stored record, in arrival order
  object_record* head = nullptr;
  object_record* tail = nullptr;
  // Made when a record first arrives out of place; while it exists it holds every record.
  std::unique_ptr<std::deque<object_record*>> collection;
  std::uint8_t unsorted = 0;
  std::uint32_t stored_object_bytes = 0;
  const object_record* read_cursor = nullptr;
  // The first program record whose words reach kDataMemoryOffset: stored there, they would be
  // read as data memory's.
  std::optional<std::uint32_t> program_record_past_end;
  // The first data record whose image address, kDataMemoryOffset on from its own, would pass 32
  // bits and wrap round to program memory's; it is not stored.
  std::optional<std::uint32_t> data_record_past_end;
};

// The symbol evaluator's inputs and results.
struct symbol_evaluation_state {
  const debug_symbol_record* current_symbol = nullptr;
  std::int32_t current_address = 0;
  std::uint32_t current_type = 0;
  // Whose more bytes are read: the symbol's own block right after a look-up, the more record of
  // the current type once the evaluation moves to a type. At most one of the two is set.
  const debug_more_record* current_more = nullptr;
  const symbol_more_block* current_symbol_more = nullptr;
  const debug_type_record* current_type_record = nullptr;
  std::uint8_t location_kind = 0;
  std::uint8_t resolved_attribute = 0;
  std::uint8_t symbol_kind = 0;
  // The more-byte reader: the next byte to read and what it read last.
  std::uint16_t more_cursor = 0;
  std::int32_t more_number = 0;
  std::string more_string;
};

// Positions of the database dumps while they walk the lists.
struct dump_cursors {
  const object_record* object = nullptr;
  const debug_line_record* line = nullptr;
  const debug_symbol_record* symbol = nullptr;
  const debug_symbol_record* symbol_group = nullptr;
  const debug_address_record* address = nullptr;
  const debug_type_record* type = nullptr;
  const debug_more_record* more = nullptr;
};

// The record through which the load driver and the loaders talk.
struct file_loader_state_type {
  std::uint32_t object_record_count = 0;
  std::uint32_t object_byte_count = 0;
  std::uint16_t debug_dll_load_length = 0;
  std::uint32_t debug_dll_load_address = 0;
  std::array<std::uint8_t, kLoadDataRoom> debug_dll_load_data{};
  std::uint16_t detected_loader = 0;
  short_string loader_name;
  short_string loader_error_message;
  short_string load_file_name;
  std::uint8_t loader_count = 0;
  std::uint8_t loader_error_code = 0;
  std::uint32_t memory_space = 1;
  // What the records' addresses count, as the load's caller asked.
  object_address_unit object_unit = object_address_unit::target_word;
  // Clear: a record whose checksum fails stops the load, so damaged data never reaches the target.
  std::uint8_t srec_checksum_ignored = 0;
  std::uint8_t intel_hex_checksum_ignored = 0;
  // Source file names of all loads since the last clear; slot k is source_file_slots[k - 1].
  std::vector<std::string> source_file_slots;
  std::int32_t source_file_slot_count = 0;
};

struct debug_context {
  std::uint8_t pc_to_entry_after_load = 1;
  std::uint8_t file_loader_number = loader_number::srecord_map;
  std::uint8_t compiler_kind = 0;
  std::uint8_t debug_info_loaded = 0;
  std::uint8_t trace_files = 0;
  std::uint8_t show_symbol_evaluation = 0;
  std::uint8_t small_pointer_size = 2;
  std::uint8_t large_pointer_size = 4;
  short_string loaded_file_name;
  debug_database db;
  object_store objects;
  file_loader_state_type loader;
  const debug_symbol_record* found_symbol = nullptr;
  dump_cursors dumps;
  symbol_evaluation_state evaluation;
};

// Context numbers.
std::uint8_t current_core();
std::uint8_t selected_core();
std::uint8_t core_count();
// Both numbers change only when the target has two cores or more and n is another of them.
void select_core(std::uint8_t n);
// Accepted up to the core limit (1); 0 is accepted and dispatches like 1.
void set_current_core(std::uint8_t n);

// The instance the dispatch rule picks for a context number, and for current_core.
debug_context& context_for(std::uint8_t number);
debug_context& active_context();

// Symbol side of the active context.
std::uint8_t get_pc_to_entry_after_load();
std::uint8_t get_symbol_out_of_scope();
void set_symbol_out_of_scope(std::uint8_t value);
std::uint32_t get_stored_object_bytes();
std::uint8_t get_file_loader_number();
// For the load driver's file detection only.
void set_file_loader_number(std::uint8_t number);
std::uint8_t get_compiler_kind();
void set_compiler_kind(std::uint8_t kind);
std::uint8_t get_debug_info_loaded();
void set_debug_info_loaded(std::uint8_t value);
std::uint8_t get_trace_files();
void set_trace_files(std::uint8_t value);
std::uint8_t get_show_symbol_evaluation();
void set_show_symbol_evaluation(std::uint8_t value);
std::uint8_t get_small_pointer_size();
std::uint8_t get_large_pointer_size();
short_string get_loaded_file_name();
void set_loaded_file_name(std::string_view directory);
std::uint32_t get_debug_file_count();
// The name of source file n; empty for 0 and any number beyond the table.
std::string_view get_debug_file_name(std::uint32_t n);
const debug_line_record* get_debug_line_list();
const debug_symbol_record* get_debug_symbol_list();
const debug_symbol_record* get_symbol_tree();
const debug_symbol_record* get_new_debug_symbol();
const debug_address_record* get_debug_address_list();
const debug_type_record* get_debug_type_list();
const debug_symbol_record* get_found_symbol();
void set_found_symbol(const debug_symbol_record* symbol);
std::uint32_t get_debug_line_count();
std::uint32_t get_debug_symbol_count();
std::uint32_t get_debug_type_count();

// Evaluation state of the active context.
void set_current_symbol(const debug_symbol_record* symbol);
std::int32_t get_current_address();
void set_current_address(std::int32_t address);
std::uint32_t get_current_type();
void set_current_type(std::uint32_t type);
void set_current_more(const debug_more_record* more);
const debug_type_record* get_current_type_record();
void set_current_type_record(const debug_type_record* record);
void set_location_kind(std::uint8_t kind);
std::uint8_t get_resolved_attribute();
void set_resolved_attribute(std::uint8_t attribute);
std::uint8_t get_symbol_kind();
void set_symbol_kind(std::uint8_t kind);

// Dump cursors of the active context.
const object_record* get_object_dump_cursor();
void set_object_dump_cursor(const object_record* cursor);
const debug_line_record* get_line_dump_cursor();
void set_line_dump_cursor(const debug_line_record* cursor);
const debug_symbol_record* get_symbol_dump_cursor();
void set_symbol_dump_cursor(const debug_symbol_record* cursor);
const debug_symbol_record* get_symbol_group_cursor();
void set_symbol_group_cursor(const debug_symbol_record* cursor);
const debug_address_record* get_address_dump_cursor();
void set_address_dump_cursor(const debug_address_record* cursor);
const debug_type_record* get_type_dump_cursor();
void set_type_dump_cursor(const debug_type_record* cursor);
const debug_more_record* get_more_dump_cursor();
void set_more_dump_cursor(const debug_more_record* cursor);

// Loader side of the active context.
short_string get_load_file_name();
void set_load_file_name(std::string_view name);
short_string get_loader_name();
void store_loader_name(std::string_view name);
std::uint8_t get_loader_error_code();
void set_loader_error_code(std::uint8_t code);
short_string get_loader_error_message();
void set_loader_error_message(std::string_view text);
std::uint32_t get_load_memory_space();
void set_load_memory_space(std::uint32_t space);
object_address_unit get_object_address_unit();
void set_object_address_unit(object_address_unit unit);
std::uint16_t get_debug_dll_load_length();
void set_debug_dll_load_length(std::uint16_t length);
std::uint32_t get_debug_dll_load_address();
void set_debug_dll_load_address(std::uint32_t address);
// Both copy all 256 bytes.
void get_debug_dll_load_data(std::span<std::uint8_t, kLoadDataRoom> out);
void set_debug_dll_load_data(std::span<const std::uint8_t, kLoadDataRoom> data);
std::uint8_t get_srec_checksum_ignored();
std::uint8_t get_intel_hex_checksum_ignored();
std::uint32_t get_object_record_count();
void set_object_record_count(std::uint32_t count);
std::uint32_t get_object_byte_count();
void set_object_byte_count(std::uint32_t count);

// Source-file slots of the active context (the load driver fills them after a load).
// Slot n's name; empty for a slot outside 1..20000 or never filled.
short_string ctx_get_source_file_slot(std::int32_t n);
// Stores a name in slot n (1..20000); false outside the table.
bool ctx_set_source_file_slot(std::int32_t n, std::string_view name);
void ctx_clear_source_file_slots();
std::int32_t get_source_file_slot_count();
void set_source_file_slot_count(std::int32_t count);

// Object-record iterator of the active context.
// The first record in address order: sorts the records first when they arrived out of order.
const object_record* ctx_first_object_record();
void ctx_begin_object_records();
// False at the end; otherwise the record's address, length and its bytes (room for 256).
bool ctx_fetch_object_record(std::int32_t& address, std::uint16_t& length,
                             std::span<std::uint8_t, kLoadDataRoom> data);
// The address of the first program record that passes the end of program memory, if any.
std::optional<std::uint32_t> ctx_program_record_past_end();
void ctx_note_program_record_past_end(std::uint32_t address);
// The same for a data record too high to be stored (its address as delivered).
std::optional<std::uint32_t> ctx_data_record_past_end();
void ctx_note_data_record_past_end(std::uint32_t address);
// Frees every object record of the active context.
void ctx_release_object_records();

void debug_context_init();
void debug_context_fini();

}  // namespace qdx
